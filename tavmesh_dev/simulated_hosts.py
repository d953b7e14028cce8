"""Simulated hosts on one machine, for what must cross a network: MPI across hosts.

Each host is a set of namespaces of its own: network, hostname, IPC, PID and mount, with
a private /dev/shm and /run. MPI takes ranks whose hostnames differ but whose shared
memory it can reach for one machine (UCX knows a machine by its boot id, which every
namespace shares), and moves their data through that memory; these hosts share no memory,
only the file system outside those folders, so the repository and its virtual environment
are at the same paths on every host, as a cluster's shared file system has them. The hosts' interfaces are joined by a bridge in a network namespace of its own, with
addresses from the benchmarking range 198.18.0.0/15, which exist only inside these
namespaces. Each host runs an sshd with keys made for the run, so that MPICH's hydra
launches its proxies over ssh from a host file, as on a cluster. Everything is torn down
by the processes it started: no namespace, daemon, mount or file is left behind.

Run as root, with iproute2 (`ip`), util-linux (`unshare`, `nsenter`) and OpenSSH's sshd.
"""
import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

SUBNET = "198.18.0"
# The tools that make and tear down the hosts run without what the caller preloads into
# its programs (a sanitizer's runtime, say), which is for the programs run on the hosts.
TOOLS_ENVIRONMENT = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
TOOLS = ("ip", "unshare", "nsenter", "ssh", "ssh-keygen")
SSHD = "/usr/sbin/sshd"


def missing():
    """Why simulated hosts cannot be made here, or None."""
    if os.geteuid() != 0:
        return "simulated hosts need root (network, PID and mount namespaces)"
    absent = [t for t in TOOLS if shutil.which(t) is None] + [SSHD] * (not os.path.exists(SSHD))
    if absent:
        return f"simulated hosts need {', '.join(absent)} (iproute2, util-linux, openssh-server)"
    return None


def name(index):
    return f"host{index}"


def address(index):
    return f"{SUBNET}.{index + 1}"


def running(pid):
    """Whether the process is there and has not exited."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


class Hosts(contextlib.AbstractContextManager):
    """`count` simulated hosts, up from entering to leaving the context.

    run(index, argv) runs a command on a host, launch(...) an MPI program across them all,
    and sent_bytes(index) reads what a host's interface has sent."""

    def __init__(self, count):
        self.count = count
        self.holders = []  # one process per host, whose namespaces the host is
        self.switch = None  # the bridge's network namespace, named
        self.folder = None

    def __enter__(self):
        try:
            self._bring_up()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _bring_up(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="tavmesh-hosts-"))
        f = self.folder
        for key in ("client", "host"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f / key],
                           check=True, env=TOOLS_ENVIRONMENT)
        shutil.copy(f / "client.pub", f / "authorized_keys")
        (f / "hosts").write_text("127.0.0.1 localhost\n" + "".join(
            f"{address(i)} {name(i)}\n" for i in range(self.count)))
        self.hostfile = f / "hostfile"
        self.ssh = f / "ssh"
        # Asking the far end for a sign of life every second, ssh ends a session whose host
        # stopped answering in a few seconds, as hydra's launch of a proxy on a host cut
        # off from the first, which would otherwise wait on its connection long after the
        # job.
        self.ssh.write_text(
            "#!/bin/sh\n"
            f'exec ssh -F /dev/null -i {f}/client -o BatchMode=yes -o StrictHostKeyChecking=no '
            '-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR '
            '-o ServerAliveInterval=1 -o ServerAliveCountMax=3 "$@"\n')
        self.ssh.chmod(0o755)

        self.switch = f"tavmesh-switch-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", self.switch], check=True, env=TOOLS_ENVIRONMENT)
        self._switch("ip", "link", "add", "bridge", "type", "bridge")
        self._switch("ip", "link", "set", "bridge", "up")
        for i in range(self.count):
            self._host_up(i)
        # Each host takes an ssh login from the first before the first launch.
        deadline = time.monotonic() + 10
        for i in range(self.count):
            while self.run(0, [self.ssh, name(i), "true"], capture_output=True).returncode:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{name(i)} takes no ssh login")
                time.sleep(0.05)

    def _host_up(self, i):
        f = self.folder
        holder = subprocess.Popen(["unshare", "--net", "--uts", "--ipc", "--pid", "--mount",
                                   "--fork", "--kill-child", "--mount-proc", "sleep", "infinity"],
                                  env=TOOLS_ENVIRONMENT)
        self.holders.append(holder)
        # The host is unshare's child, the first process of the new PID namespace.
        deadline = time.monotonic() + 5
        children = pathlib.Path(f"/proc/{holder.pid}/task/{holder.pid}/children")
        while not children.read_text().split():
            if time.monotonic() > deadline:
                raise RuntimeError(f"{name(i)} did not start")
            time.sleep(0.01)
        holder.host_pid = int(children.read_text().split()[0])
        self._switch("ip", "link", "add", f"port{i}", "type", "veth", "peer", "name", "eth0",
                     "netns", str(holder.host_pid))
        self._switch("ip", "link", "set", f"port{i}", "master", "bridge", "up")
        setup = (f"hostname {name(i)} && "
                 "mount -t tmpfs tmpfs /dev/shm && mount -t tmpfs tmpfs /run && mkdir /run/sshd && "
                 f"mount --bind {f}/hosts /etc/hosts && "
                 "ip link set lo up && "
                 f"ip addr add {address(i)}/24 dev eth0 && ip link set eth0 up")
        self.run(i, ["sh", "-c", setup], check=True)
        config = f / f"sshd_config{i}"
        config.write_text(f"ListenAddress {address(i)}\nHostKey {f}/host\n"
                          f"AuthorizedKeysFile {f}/authorized_keys\nPermitRootLogin prohibit-password\n"
                          "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                          "StrictModes no\nPidFile none\n")
        self.run(i, [SSHD, "-f", str(config)], check=True)

    def _switch(self, *argv):
        subprocess.run(["ip", "netns", "exec", self.switch, *argv], check=True,
                       env=TOOLS_ENVIRONMENT)

    def enter(self, i):
        """The command prefix that runs in host i."""
        return ["nsenter", "-t", str(self.holders[i].host_pid), "-n", "-u", "-i", "-p", "-m"]

    def run(self, i, argv, **options):
        """Runs a command on host i, in the tools' environment unless given another."""
        options.setdefault("env", TOOLS_ENVIRONMENT)
        return subprocess.run([*self.enter(i), *map(str, argv)], **options)

    def launcher(self, mpiexec, ranks_per_host, program):
        """The command that runs the program, a list of its arguments, on ranks_per_host
        ranks of every host: MPICH's mpiexec on the first host, launching over ssh from a
        host file."""
        self.hostfile.write_text("".join(f"{name(i)}:{ranks_per_host}\n"
                                         for i in range(self.count)))
        return [*self.enter(0), *map(str, [mpiexec, "-launcher", "ssh", "-launcher-exec",
                                           self.ssh, "-f", self.hostfile,
                                           "-n", self.count * ranks_per_host, *program])]

    def launch(self, mpiexec, ranks_per_host, program, **options):
        """Runs the launcher's command to its end, in the caller's environment unless given
        another, for the ranks."""
        options.setdefault("env", os.environ)
        return subprocess.run(self.launcher(mpiexec, ranks_per_host, program), **options)

    def left_of_a_run(self, program):
        """On each host, what of an MPI run of the program (a path) is still there: its
        ranks, hydra's proxies and the launcher's ssh sessions. Zombies aside: a
        simulated host's first process reaps none, where a real host's init would."""
        left = {}
        for i in range(self.count):
            listing = self.run(i, ["ps", "-eo", "stat=,args="], capture_output=True,
                               text=True, check=True).stdout
            rows = (line.split(None, 1) for line in listing.splitlines() if line.strip())
            left[name(i)] = [args for stat, args in rows if not stat.startswith("Z") and (
                str(program) in args or "hydra_pmi_proxy" in args or args.startswith("ssh "))]
        return left

    def sent_bytes(self, i):
        """What host i's interface has sent so far."""
        shown = self.run(i, ["ip", "-s", "-j", "link", "show", "eth0"], capture_output=True,
                         text=True, check=True).stdout
        return json.loads(shown)[0]["stats64"]["tx"]["bytes"]

    def __exit__(self, *exception):
        for holder in self.holders:
            holder.kill()  # unshare takes its child, and with it the PID namespace, along
            holder.wait()
        # A PID namespace's first process exits, and is left for its parent to reap, only
        # once every other process in it has.
        deadline = time.monotonic() + 10
        for holder in self.holders:
            while hasattr(holder, "host_pid") and running(holder.host_pid):
                if time.monotonic() > deadline:
                    raise RuntimeError(f"the processes of a host outlived it: {holder.host_pid}")
                time.sleep(0.01)
        if self.switch is not None:
            subprocess.run(["ip", "netns", "del", self.switch], check=False,
                           env=TOOLS_ENVIRONMENT)
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
        return False
