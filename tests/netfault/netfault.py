#!/usr/bin/python3
"""The broker link on a network that fails: the daemon on the simulated board
and a mosquitto with the shipped fleet settings, each in a network namespace
of its own on one bridge; the app beside the broker. Each case cuts the
daemon's side of the link (an nftables blackhole in its namespace) or freezes
the daemon, while the app drives at its pace, and then reads the daemon's
trace: no command held up on the way may drive.

Everything it makes is removed on every exit. Without the rights to make
namespaces it exits 77 (skipped), saying why. --short runs the shorter cases
only, for CI.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "fleetbench"))
import fleet  # noqa: E402
import fleetnet  # noqa: E402

SKIPPED = 77
PACE_S = 0.1
# Commands of a backlog land within microseconds of each other; the app's are
# 100 ms apart, which a loaded machine may squeeze but never to this.
BURST_NS = 15_000_000
# The failsafe takes over within 500 ms of the last command; a command may be
# up to the bound (1 s) on its way.
SETTLED_NS = 1_700_000_000


def log(text):
    print(text, file=sys.stderr, flush=True)


class Driver:
    """The app holding the stick: a pin command every 100 ms until released."""

    def __init__(self, app, device):
        self.app = app
        self.device = device
        self.sends = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        n = 0
        while not self.stop.is_set():
            pin = fleet.COMMAND_PINS[n % len(fleet.COMMAND_PINS)]
            value = (n // len(fleet.COMMAND_PINS)) % 2
            self.sends.append(fleet.monotonic_ns())
            self.app.publish("app2dev/" + self.device.id, fleet.pin_command(pin, value))
            n += 1
            self.stop.wait(PACE_S)

    def start(self):
        self.thread.start()

    def release(self):
        self.stop.set()
        self.thread.join()
        return fleet.monotonic_ns()


def blackhole(net, on):
    """Every frame to or from the device dropped on the bridge, as a network
    that fails between the two ends drops them: each end still sends."""
    switch = net.namespace("sw")
    if on:
        address = net.device_address(0)
        fleetnet.run(["ip", "netns", "exec", switch, "nft", "-f", "-"],
                     "table bridge netfault {\n"
                     "  chain forward { type filter hook forward priority 0; policy accept;\n"
                     "    ip saddr %s drop\n    ip daddr %s drop\n  }\n"
                     "}\n" % (address, address))
    else:
        fleetnet.run(["ip", "netns", "exec", switch, "nft", "delete", "table", "bridge", "netfault"])


def bursts(writes):
    """Command writes that came within BURST_NS of the one before."""
    return sum(1 for a, b in zip(writes, writes[1:]) if b[0] - a[0] < BURST_NS)


def run_case(name, fault, seconds, release_at, net, device, app):
    """fault: "blackhole" or "sigstop"; release_at: seconds into the fault
    when the stick is let go, or None to hold it until after."""
    driver = Driver(app, device)
    driver.start()
    time.sleep(1.0)
    start = fleet.monotonic_ns()
    if fault == "blackhole":
        blackhole(net, True)
    else:
        os.kill(device.process.pid, signal.SIGSTOP)
    released = None
    if release_at is not None:
        time.sleep(release_at)
        released = driver.release()
        time.sleep(seconds - release_at)
    else:
        time.sleep(seconds)
    if fault == "blackhole":
        blackhole(net, False)
    else:
        os.kill(device.process.pid, signal.SIGCONT)
    back = fleet.monotonic_ns()
    time.sleep(3.0)
    if released is None:
        released = driver.release()
    time.sleep(2.0)
    writes = device.command_writes(start)
    after_release = [w for w in writes if w[0] > released + SETTLED_NS]
    in_bursts = bursts([w for w in writes if w[0] >= back])
    first_after = next((w[0] for w in writes if w[0] >= back), None)
    log("%-34s %3d commands sent, %3d applied from the fault on; %d in bursts after it; "
        "%d applied later than 1.7 s after release; first applied %s after the link came back"
        % (name, len(driver.sends), len(writes), in_bursts, len(after_release),
           "%.2f s" % ((first_after - back) / 1e9) if first_after else "never"))
    failures = []
    if after_release:
        failures.append("%s: %d commands drove after the stick was released" % (name, len(after_release)))
    if in_bursts:
        failures.append("%s: a backlog of %d commands was driven through" % (name, in_bursts))
    if release_at is None and first_after is None:
        failures.append("%s: the app's commands never drove again" % name)
    return failures


CASES = [
    # name, fault, seconds, release at, in the short run
    ("blackhole 3 s, stick released at 1 s", "blackhole", 3, 1.0, True),
    ("blackhole 3 s, stick held", "blackhole", 3, None, True),
    ("SIGSTOP 5 s, stick held", "sigstop", 5, None, True),
    ("blackhole 30 s, stick released at 1 s", "blackhole", 30, 1.0, False),
    ("blackhole 30 s, stick held", "blackhole", 30, None, False),
    ("SIGSTOP 25 s, stick held", "sigstop", 25, None, False),
]


def namespaces_usable():
    probe = "netfault-probe-%d" % os.getpid()
    result = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if result.returncode != 0:
        return result.stderr.strip() or "ip netns add failed"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    for tool in ("nft", "mosquitto"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            return tool + " is not installed"
    return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True, help="the teleopd binary")
    parser.add_argument("--short", action="store_true", help="only the shorter cases")
    args = parser.parse_args()
    why = namespaces_usable()
    if why:
        log("skipped: cannot make network namespaces here: " + why)
        return SKIPPED
    # A stop from outside (a test runner's timeout) still removes everything.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    folder = tempfile.mkdtemp(prefix="teleopd-netfault-")
    net = fleetnet.Network("nf%d" % os.getpid(), 1)
    broker = None
    app = None
    failures = []
    try:
        net.create(broker_nodes=1)
        # The app's client and the broker's probes open their sockets beside the broker.
        fleetnet.enter_namespace(net.namespace("app"))
        broker = fleetnet.Mosquitto(net, folder)
        device = fleet.Device(0, os.path.join(folder, "d0"))
        broker.start([device.id], [device.password])
        device.write_files(broker.address, "5", fleet.stand_in_folder(folder), None)
        device.start(os.path.abspath(args.daemon), net.device_namespace(0))
        app = fleet.App(broker.address, fleetnet.BROKER_PORT, "app", broker.app_password, "5")
        deadline = time.monotonic() + 60
        while device.id not in app.online_since(0) and time.monotonic() < deadline:
            time.sleep(0.1)
        if device.id not in app.online_since(0):
            raise RuntimeError("the device did not come online; see " + device.folder)
        # The daemon drops commands for its first seconds.
        time.sleep(5)
        for name, fault, seconds, release_at, short in CASES:
            if args.short and not short:
                continue
            failures += run_case(name, fault, seconds, release_at, net, device, app)
            time.sleep(2)
        with open(os.path.join(device.folder, "console.log"), errors="replace") as console:
            dropped = [line.strip() for line in console if line.startswith("Dropped ")]
        for line in dropped:
            log("daemon: " + line)
    finally:
        if app is not None:
            app.stop()
        fleetnet.stop_everything()
        net.remove()
        fleetnet.remove_folder(folder)
    for failure in failures:
        log("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
