#!/usr/bin/env python3
"""The service unit under a running systemd.

A systemd container boots over this machine's /usr (systemd-nspawn --volatile=yes: a tmpfs root
with an empty /etc, its own network namespace, the machine's own /etc and services untouched).
In it the unit the install writes (its golden copy, which SystemdBackendTest compares with the
install's output) starts `velto run --service` with every confinement setting applied by systemd
itself; a WireGuard server (wireguard-go) in a namespace of the container stands for the node.
The service then connects a configuration file in VPN mode: the TUN through DevicePolicy=closed
and DeviceAllow=, routes and the packet filter through the system-call filter and the capability
set, the tunnel's DNS into /etc/resolv.conf through ReadWritePaths= while the rest of the file
system is read-only; ping crosses the tunnel, a second connect replaces the first, the kill switch
goes on and off, and the disconnect and the stop leave the file and the links as they were.

Skipped (exit 77) when not root or without systemd-nspawn (Debian's systemd-container).
VELTO_BINARY: the velto program; VELTO_UNIT: the golden unit (with $ROOT for the prefix).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
DEADLINE = 120  # seconds for the container's boot and its halt (a busy CI machine)

SETUP = r"""#!/bin/sh
# Inside the container: the LAN's resolver file, a peer namespace on a veth with wireguard-go as
# the WireGuard server, and the client's configuration file for it.
set -eu
printf '# the LAN resolver\nnameserver 10.99.1.2\n' > /etc/resolv.conf
cp /etc/resolv.conf /share/resolv.before
ip netns add peer
ip link add veth0 type veth peer name veth1
ip link set veth1 netns peer
ip addr add 10.99.1.1/24 dev veth0
ip link set veth0 up
ip link set lo up
ip route add default via 10.99.1.2
ip netns exec peer sh -c 'ip addr add 10.99.1.2/24 dev veth1 && ip link set veth1 up && ip link set lo up'
umask 077
wg genkey > /share/peer.key
wg pubkey < /share/peer.key > /share/peer.pub
wg genkey > /share/client.key
wg pubkey < /share/client.key > /share/client.pub
ip netns exec peer wireguard-go wgpeer > /share/wireguard-go.log 2>&1
ip netns exec peer wg set wgpeer listen-port 51820 private-key /share/peer.key \
  peer "$(cat /share/client.pub)" allowed-ips 10.8.0.2/32
ip netns exec peer sh -c 'ip addr add 10.8.0.1/24 dev wgpeer && ip link set wgpeer up'
mkdir -p /root
cat > /root/wg.conf <<CONF
[Interface]
PrivateKey = $(cat /share/client.key)
Address = 10.8.0.2/32
DNS = 10.8.0.1

[Peer]
PublicKey = $(cat /share/peer.pub)
Endpoint = 10.99.1.2:51820
AllowedIPs = 0.0.0.0/0
CONF
"""

# The sanitizer build's LeakSanitizer stops the threads at exit with ptrace, which the unit's
# system-call filter refuses; the leak check is off for the service (the fast suite runs it).
SANITIZER_DROPIN = "[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n"


class Failure(Exception):
    pass


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def main():
    if os.geteuid() != 0:
        print("skipped: needs root for the container")
        return SKIP
    nspawn = shutil.which("systemd-nspawn")
    if nspawn is None:
        print("skipped: systemd-nspawn is not installed (Debian's systemd-container)")
        return SKIP
    binary = os.environ["VELTO_BINARY"]
    with open(os.environ["VELTO_UNIT"]) as f:
        unit = f.read().replace("$ROOT", "")
    machine = f"velto-unit-{os.getpid()}"
    share = tempfile.mkdtemp(prefix="velto-unit-")
    try:
        with open(os.path.join(share, "veltod.service"), "w") as f:
            f.write(unit)
        with open(os.path.join(share, "sanitizer.conf"), "w") as f:
            f.write(SANITIZER_DROPIN)
        with open(os.path.join(share, "setup.sh"), "w") as f:
            f.write(SETUP)
        os.chmod(os.path.join(share, "setup.sh"), 0o755)
        log = open(os.path.join(share, "boot.log"), "w")
        container = subprocess.Popen(
            [nspawn, "-q", "--keep-unit", "--register=no", "--volatile=yes", "-D", "/",
             "--private-network", f"--machine={machine}", "--bind=/dev/net/tun",
             f"--bind-ro={binary}:/opt/VeltoCLI/velto", f"--bind={share}:/share",
             "--boot", "systemd.unit=basic.target", "systemd.mask=systemd-firstboot.service"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True)
        try:
            return run_checks(container, share)
        finally:
            halt(container)
            log.close()
    finally:
        shutil.rmtree(share, ignore_errors=True)
        # nspawn leaves the folder of its mount propagation where /run is not a tmpfs.
        shutil.rmtree(f"/run/systemd/nspawn/propagate/{machine}", ignore_errors=True)


def halt(container):
    if container.poll() is None:
        container.send_signal(signal.SIGTERM)  # the container's systemd halts
        try:
            container.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            os.killpg(container.pid, signal.SIGKILL)
            container.wait()


def run_checks(container, share):
    # The container's init: nspawn's child once it runs systemd.
    end = time.monotonic() + DEADLINE
    leader = None
    while leader is None:
        if container.poll() is not None or time.monotonic() > end:
            raise Failure("the container did not start:\n" + read(share, "boot.log"))
        for c in children(container.pid):
            try:
                if os.readlink(f"/proc/{c}/exe").endswith("/systemd"):
                    leader = c
            except OSError:
                pass
        if leader is None:
            time.sleep(0.05)

    def inside(*argv, check=True):
        r = subprocess.run(["nsenter", "-t", str(leader), "-a", *argv], capture_output=True,
                           text=True, timeout=DEADLINE)
        if check and r.returncode != 0:
            raise Failure(f"{' '.join(argv)}: exit {r.returncode}\n{r.stdout}{r.stderr}")
        return r

    def velto(*args):
        return inside("/opt/VeltoCLI/velto", *args).stdout

    # Boot: systemctl answers once the manager's bus is up; --wait until the start-up job ends.
    while True:
        r = inside("systemctl", "is-system-running", "--wait", check=False)
        state = r.stdout.strip()
        if state in ("running", "degraded"):
            break
        if time.monotonic() > end:
            raise Failure("the container's systemd: " + r.stdout + r.stderr)
        time.sleep(0.1)
    print("container systemd:", state)

    inside("cp", "/share/veltod.service", "/etc/systemd/system/veltod.service")
    inside("mkdir", "-p", "/etc/systemd/system/veltod.service.d")
    inside("cp", "/share/sanitizer.conf", "/etc/systemd/system/veltod.service.d/sanitizer.conf")
    verify = inside("systemd-analyze", "verify", "/etc/systemd/system/veltod.service")
    if verify.stdout + verify.stderr:
        raise Failure("systemd-analyze verify: " + verify.stdout + verify.stderr)
    inside("/share/setup.sh")
    inside("systemctl", "daemon-reload")
    # Type=notify: the start returns once the daemon said READY=1.
    inside("systemctl", "start", "veltod")
    pid = inside("systemctl", "show", "-p", "MainPID", "--value", "veltod").stdout.strip()
    print("veltod main pid", pid)

    # The confinement as the kernel shows it for the service's process.
    mounts = {}
    for line in inside("cat", f"/proc/{pid}/mountinfo").stdout.splitlines():
        fields = line.split()
        mounts[fields[4]] = fields[5].split(",")[0]
    for path, want in (("/", "ro"), ("/usr", "ro"), ("/proc/sys", "ro"), ("/etc/resolv.conf", "rw"),
                       ("/var/lib/velto", "rw"), ("/var/log/velto", "rw"), ("/run/velto", "rw")):
        if mounts.get(path) != want:
            raise Failure(f"{path} is {mounts.get(path)} to the service, not {want}")
    status = inside("cat", f"/proc/{pid}/status").stdout
    for want in ("NoNewPrivs:\t1", "Seccomp:\t2"):
        if want not in status:
            raise Failure(f"the service's process has no {want!r}:\n{status}")
    print("mounts, no-new-privileges and the system-call filter in force")

    out = velto("connect", "--config", "/root/wg.conf", "--type", "wireguard")
    print(out, end="")
    if "connected via config" not in out:
        raise Failure("connect: " + out)
    resolv = inside("cat", "/etc/resolv.conf").stdout
    if "nameserver 10.8.0.1" not in resolv:
        raise Failure("resolv.conf while connected:\n" + resolv)
    inside("ip", "link", "show", "Velto")
    inside("ping", "-c", "2", "-W", "10", "10.8.0.1")
    st = velto("status")
    if "tunnel_state:         connected" not in st or "s ago" not in st:
        raise Failure("status while connected:\n" + st)
    print("connected: the TUN, resolv.conf names 10.8.0.1, ping through the tunnel, a handshake")

    # A second connect over the first: the old TUN must be gone before the new one is made.
    out = velto("connect", "--config", "/root/wg.conf", "--type", "wireguard")
    if "connected via config" not in out:
        raise Failure("the second connect: " + out)
    inside("ping", "-c", "1", "-W", "10", "10.8.0.1")

    velto("kill-switch", "on")
    inside("nft", "list", "table", "inet", "velto_killswitch")
    inside("ping", "-c", "1", "-W", "10", "10.8.0.1")
    velto("kill-switch", "off")
    print("a connect over the first and the kill switch on and off")

    out = velto("disconnect")
    if not out.startswith("disconnected"):
        raise Failure("disconnect: " + out)
    if inside("ip", "link", "show", "Velto", check=False).returncode == 0:
        raise Failure("Velto is still there after the disconnect")
    if inside("cat", "/etc/resolv.conf").stdout != read(share, "resolv.before"):
        raise Failure("resolv.conf after the disconnect:\n" + inside("cat", "/etc/resolv.conf").stdout)

    inside("systemctl", "stop", "veltod")
    result = inside("systemctl", "show", "-p", "Result", "--value", "veltod").stdout.strip()
    journal = inside("journalctl", "-u", "veltod", "--no-pager").stdout
    if result != "success":
        raise Failure(f"the service ended with {result}:\n{journal}")
    for bad in ("Operation not permitted", "[ERROR]", "Bad system call"):
        if bad in journal:
            raise Failure(f"the service's journal has {bad!r}:\n{journal}")
    print("disconnected: resolv.conf and the links as before; stopped with result", result)
    return 0


def read(share, name):
    with open(os.path.join(share, name)) as f:
        return f.read()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print("FAILED:", e)
        sys.exit(1)
