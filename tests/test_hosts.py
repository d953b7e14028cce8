"""The domain-decomposed demo across simulated hosts (tools/simulated_hosts.py), launched
by hydra over ssh from a host file as on a cluster: it verifies against a single process,
its data crosses each host's network interface, and nothing is left behind."""
import contextlib
import pathlib
import shutil
import subprocess
import sys

import pytest

import simulated_hosts as hosts

pytestmark = pytest.mark.outside_leak_pass  # its work runs in other processes

DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "mpi_domain_decomposition.py"


@pytest.fixture(scope="module")
def mpiexec():
    pytest.importorskip("mpi4py", reason="mpi4py, the mpi extra, is not installed")
    why = hosts.missing()
    if why:
        pytest.skip(why)
    found = shutil.which("mpiexec")
    if found is None:
        pytest.skip("no mpiexec: install the mpi extra (pip install '.[mpi]')")
    return found


def leftovers(cluster):
    """What the simulated hosts left: their switch's namespace, processes that name their
    folder (the sshds and hydra's proxies do), mounts from it, the folder itself."""
    netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                           env=hosts.TOOLS_ENVIRONMENT).stdout
    processes = []
    for cmdline in pathlib.Path("/proc").glob("[0-9]*/cmdline"):
        with contextlib.suppress(OSError):
            processes.append(cmdline.read_bytes().replace(b"\0", b" ").decode(errors="replace"))
    mounts = pathlib.Path("/proc/self/mounts").read_text()
    folder = str(cluster.folder)
    return {"namespaces": [line for line in netns.splitlines() if cluster.switch in line],
            "processes": [line for line in processes if folder in line],
            "mounts": [line for line in mounts.splitlines() if folder in line],
            "folder": [folder] if cluster.folder.exists() else []}


@pytest.mark.parametrize("count, ranks_per_host, mode", [(2, 2, "x"), (2, 2, "y"), (3, 1, "x")])
def test_slabs_across_hosts_verify_and_their_data_crosses_the_network(mpiexec, count,
                                                                      ranks_per_host, mode):
    with hosts.Hosts(count) as cluster:
        sent = [cluster.sent_bytes(i) for i in range(count)]
        done = cluster.launch(mpiexec, ranks_per_host,
                              [sys.executable, DEMO, "--cells", "64", "--electrons", "65536",
                               "--periods", "2", "--mode", mode, "--verify"],
                              capture_output=True, text=True, timeout=120)
        sent = [cluster.sent_bytes(i) - s for i, s in enumerate(sent)]
    assert leftovers(cluster) == {"namespaces": [], "processes": [], "mounts": [], "folder": []}
    assert done.returncode == 0, done.stdout + done.stderr
    assert "verified: True" in done.stdout.splitlines()
    assert done.stdout.splitlines()[-1].startswith(f"ranks={count * ranks_per_host} cells=64x64")
    # Shared memory between the ranks of two hosts would leave a few kB on the wire.
    assert all(s > 1_000_000 for s in sent), sent
