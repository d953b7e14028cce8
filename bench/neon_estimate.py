"""An estimate of what a NEON body would save on AArch64 CPUs, which no machine of the
project's has: each kernel's call on the NEON body and on the scalar body, cross-built
with Debian's aarch64 g++ as the module's files are, its instructions as qemu-user runs
them, timed by llvm-mca's models of the Neoverse N1 and V1. Writes bench/neon.md.

Run:  python -m bench.neon_estimate [--quick]

Needs g++-aarch64-linux-gnu, qemu-user-static and llvm-19 (llvm-mca-19). The call is
bench/neon_loops.cpp's: N particles on a 64 x 64 grid, scattered, in dense cell order or
in sparse cell order, through the traversal that the body's rule takes. The trace is
every instruction the call runs, in the order it runs them, branches taken or not as they
went; llvm-mca runs them once through its model of the core, with every load hitting the
first-level cache and every branch predicted, so the figures are estimates of the core's
work alone, not measurements: cycles per particle, the NEON body's against the scalar
body's.
"""
import argparse
import pathlib
import re
import subprocess
import tempfile

from bench.report import table

ROOT = pathlib.Path(__file__).resolve().parent.parent
CXX = "aarch64-linux-gnu-g++"
# The flags of the module's kernel files in meson's release build.
FLAGS = ["-std=c++20", "-O3", "-ffp-contract=off", "-static", f"-I{ROOT / 'pic'}"]
CPUS = ("neoverse-n1", "neoverse-v1")
CALLS = [("deposition", "scattered"), ("deposition", "dense"), ("deposition", "sparse"),
         ("interpolation", "scattered"), ("interpolation", "dense")]
# A fifth less time per particle on both models, for every call, lists the body.
PAYS = 0.8

BRANCH = re.compile(r"^(b|b\..*|bl|blr|br|ret|cbn?z|tbn?z)$")


def build(folder):
    program = folder / "neon_loops"
    sources = [ROOT / "bench" / "neon_loops.cpp", ROOT / "pic" / "neon.cpp", ROOT / "pic" / "scalar.cpp"]
    subprocess.run([CXX, *FLAGS, "-o", program, *sources], check=True)
    return program


def instructions(program):
    """Each instruction's address and text, from the cross objdump, with any address it
    names replaced by a label that llvm-mca can parse."""
    listing = subprocess.run(["aarch64-linux-gnu-objdump", "-d", "--no-show-raw-insn", program],
                             check=True, capture_output=True, text=True).stdout
    found = {}
    for line in listing.splitlines():
        m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)(?:\s+(.*))?$", line)
        if m:
            operands = re.sub(r"\b[0-9a-f]+ <[^>]*>", "target", m.group(3) or "").split("//")[0]
            found[int(m.group(1), 16)] = (m.group(2), operands.strip())
    return found


def symbol(program, name):
    listing = subprocess.run(["aarch64-linux-gnu-nm", program], check=True, capture_output=True,
                             text=True).stdout
    return next(int(line.split()[0], 16) for line in listing.splitlines() if line.endswith(" " + name))


def trace(program, folder, arguments, code, begin, end):
    """The instructions the call runs, from its first block after call_begins to the
    block of call_ends: qemu logs each block it runs, and a block runs from its address
    to its first branch, or to the end of its page."""
    log = folder / "trace.log"
    subprocess.run(["qemu-aarch64-static", "-d", "exec,nochain", "-D", log, program, *arguments],
                   check=True, capture_output=True)
    ran, inside = [], False
    for line in log.read_text().splitlines():
        m = re.search(r"/([0-9a-f]{16})/", line)
        if not m:
            continue
        address = int(m.group(1), 16)
        if address == begin:
            inside = True
            continue
        if address == end:
            break
        if not inside or address not in code:
            continue
        while True:
            mnemonic, operands = code[address]
            ran.append(f"{mnemonic} {operands}".strip())
            address += 4
            if BRANCH.match(mnemonic) or address % 4096 == 0:
                break
    return ran


def cycles(ran, cpu, folder):
    source = folder / "trace.s"
    source.write_text("target:\n" + "\n".join(ran) + "\n")
    report = subprocess.run(["llvm-mca-19", "-mtriple=aarch64-linux-gnu", f"-mcpu={cpu}",
                             "-iterations=1", source], check=True, capture_output=True,
                            text=True).stdout
    return int(re.search(r"Total Cycles:\s+(\d+)", report).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small call, for the tests")
    args = parser.parse_args()
    n = 256 if args.quick else 4096
    rows, pays = [], True
    with tempfile.TemporaryDirectory() as temporary:
        folder = pathlib.Path(temporary)
        program = build(folder)
        code = instructions(program)
        begin, end = symbol(program, "call_begins"), symbol(program, "call_ends")
        for kernel, order in CALLS:
            runs = {body: trace(program, folder, [body, kernel, order, str(n)], code, begin, end)
                    for body in ("scalar", "neon")}
            cells = [f"{kernel}, {order}"]
            for cpu in CPUS:
                per_particle = {body: cycles(ran, cpu, folder) / n for body, ran in runs.items()}
                ratio = per_particle["neon"] / per_particle["scalar"]
                pays = pays and ratio <= PAYS
                cells += [f"{per_particle['scalar']:.1f}", f"{per_particle['neon']:.1f}",
                          f"{ratio:.2f}"]
            cells += [f"{len(runs['scalar']) / n:.0f}", f"{len(runs['neon']) / n:.0f}"]
            rows.append(cells)
    header = ["call"] + [f"{cpu}: {what}" for cpu in CPUS
                         for what in ("scalar", "NEON", "NEON / scalar")] + [
        "instructions per particle, scalar", "NEON"]
    verdict = ("The NEON body takes at least a fifth less time per particle on both models, "
               "on every call: it is listed for aarch64." if pays else
               "The NEON body does not take a fifth less time per particle on both models on "
               "every call: it is not listed.")
    text = "\n".join([
        "Written by `python -m bench.neon_estimate`.",
        "",
        f"Estimated cycles per particle on {n} particles on a 64 x 64 grid (64 particles per "
        "cell in dense order, 2 in sparse), from llvm-mca-19's models, every load a "
        "first-level hit and every branch predicted: estimates, not measurements.",
        "",
        *table(header, "l" + "r" * (len(header) - 1), rows),
        "",
        verdict,
        "",
        "Commands: `" + " ".join([CXX, *FLAGS[:-1], "-Ipic"]) + " bench/neon_loops.cpp "
        "pic/neon.cpp pic/scalar.cpp`; `qemu-aarch64-static -d exec,nochain` on "
        "`neon_loops BODY KERNEL ORDER N`; `llvm-mca-19 -mtriple=aarch64-linux-gnu "
        "-mcpu=CPU -iterations=1` on the instructions traced between `call_begins` and "
        "`call_ends`.",
    ])
    print(text)
    if not args.quick:
        (ROOT / "bench" / "neon.md").write_text(text + "\n")


if __name__ == "__main__":
    main()
