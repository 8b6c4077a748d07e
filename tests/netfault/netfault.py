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
import contextlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "fleetbench"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "python"))
import fleet  # noqa: E402
import fleetnet  # noqa: E402
from stand_ins import write_stand_ins  # noqa: E402

SKIPPED = 77
PACE_S = 0.1
# Commands of a backlog land within microseconds of each other; the app's are
# 100 ms apart (shown, not judged: a starved app sends in clumps).
BURST_NS = 15_000_000
# The failsafe takes over within 500 ms of the last command; a command may be
# up to the bound (1 s) on its way.
SETTLED_NS = 1_700_000_000
MAX_AGE_NS = 1_000_000_000
# How long the stick is held after a fault for the device to drive again.
DRIVEN_AGAIN_S = 20


def log(text):
    print(text, file=sys.stderr, flush=True)


def phone_pin_command(pin, value):
    """As the phone app sends it: no send time, so the daemon can only tell a
    backlog by how it arrives."""
    return json.dumps({"head": {"message_type": 4}, "body": {"pwm_ctrl": {}, "pin_setctrl": {"pin": pin, "val": value}}},
                      separators=(",", ":"))


class Driver:
    """The app holding the stick: a pin command every 100 ms until released;
    stamped with its send time as teleopctl does, or not, as the phone app."""

    def __init__(self, app, device, pace_s=PACE_S, stamped=False):
        self.app = app
        self.device = device
        self.pace_s = pace_s
        self.command = fleet.pin_command if stamped else phone_pin_command
        self.sends = []
        self.pin_sends = []  # (monotonic ns, pin, value)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        n = 0
        while not self.stop.is_set():
            pin = fleet.COMMAND_PINS[n % len(fleet.COMMAND_PINS)]
            value = (n // len(fleet.COMMAND_PINS)) % 2
            now = fleet.monotonic_ns()
            self.sends.append(now)
            self.pin_sends.append((now, pin, value))
            self.app.publish("app2dev/" + self.device.id, self.command(pin, value))
            n += 1
            self.stop.wait(self.pace_s)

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


@contextlib.contextmanager
def lossy(net, percent):
    """Each frame to or from the device dropped at random on the bridge."""
    switch = net.namespace("sw")
    address = net.device_address(0)
    if percent:
        fleetnet.run(["ip", "netns", "exec", switch, "nft", "-f", "-"],
                     "table bridge netfault {\n"
                     "  chain forward { type filter hook forward priority 0; policy accept;\n"
                     "    ip saddr %s numgen random mod 100 < %d drop\n"
                     "    ip daddr %s numgen random mod 100 < %d drop\n  }\n"
                     "}\n" % (address, percent, address, percent))
    try:
        yield
    finally:
        if percent:
            fleetnet.run(["ip", "netns", "exec", switch, "nft", "delete", "table", "bridge", "netfault"])


def bursts(writes):
    """Command writes that came within BURST_NS of the one before."""
    return sum(1 for a, b in zip(writes, writes[1:]) if b[0] - a[0] < BURST_NS)


def run_case(name, fault, seconds, release_at, stamped, net, device, app):
    """fault: "blackhole" or "sigstop"; release_at: seconds into the fault
    when the stick is let go, or None to hold it until after."""
    driver = Driver(app, device, stamped=stamped)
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
    if released is None:
        # A link that died during the fault comes back at the reconnect pace
        # (up to 10 s apart, each attempt up to the 5 s connect timeout).
        deadline = time.monotonic() + DRIVEN_AGAIN_S
        while time.monotonic() < deadline and not device.command_writes(back):
            time.sleep(0.1)
        time.sleep(1.0)
        released = driver.release()
    else:
        time.sleep(3.0)
    time.sleep(2.0)
    writes = device.command_writes(start)
    after_release = [w for w in writes if w[0] > released + SETTLED_NS]
    # More commands applied once the link was back than the app sent from a
    # bound before it on means that some of them were older: a backlog was
    # driven through. Counting, not timing, so that an app starved on a
    # loaded machine, whose commands then leave in clumps, passes.
    after_back = [w for w in writes if w[0] >= back]
    sent_lately = [t for t in driver.sends if t >= back - MAX_AGE_NS]
    stale = len(after_back) - len(sent_lately)
    in_bursts = bursts(after_back)
    first_after = after_back[0][0] if after_back else None
    log("%-34s %3d commands sent, %3d applied from the fault on; %d applied after the link came back "
        "of %d sent from 1 s before it (%d in bursts); %d applied later than 1.7 s after release; "
        "first applied %s after the link came back"
        % (name, len(driver.sends), len(writes), len(after_back), len(sent_lately), in_bursts,
           len(after_release), "%.2f s" % ((first_after - back) / 1e9) if first_after else "never"))
    failures = []
    if after_release:
        failures.append("%s: %d commands drove after the stick was released" % (name, len(after_release)))
    if stale > 0:
        failures.append("%s: at least %d commands older than the bound drove" % (name, stale))
    if release_at is None and first_after is None:
        failures.append("%s: the app's commands did not drive again within %d s" % (name, DRIVEN_AGAIN_S))
    return failures


def retained_availability(broker, device):
    """What a subscriber that comes now is handed first for the device's availability."""
    import paho.mqtt.client as mqtt

    got = []
    seen = threading.Event()
    client = mqtt.Client(client_id="netfault-look-%d" % os.getpid(), protocol=mqtt.MQTTv311)
    client.username_pw_set("app", broker.app_password)
    client.on_connect = lambda c, *_: c.subscribe("dev2app/%s/availability" % device.id, qos=1)
    client.on_message = lambda c, u, m: (got.append(m.payload.decode(errors="replace")), seen.set())
    client.connect(broker.address, fleetnet.BROKER_PORT, keepalive=10)
    client.loop_start()
    seen.wait(5)
    client.loop_stop()
    client.disconnect()
    return got[0] if got else None


def wait_online(app, device, since_ns, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if device.id in app.online_since(since_ns):
            return True
        time.sleep(0.1)
    return False


def power_loss_case(net, device, app, broker, binary):
    """The board loses power unseen (its link blackholed, the daemon killed)
    and boots again: the old connection's will must not mark it offline for
    good once the new one is up."""
    name = "power loss and reboot"
    blackhole(net, True)
    device.process.kill()
    device.process.wait()
    time.sleep(3)
    blackhole(net, False)
    restarted = fleet.monotonic_ns()
    device.start(binary, net.device_namespace(0))
    online = wait_online(app, device, restarted, 60)
    up = fleet.monotonic_ns()
    # Past the old connection's keep-alive at the broker (1.5 x 5 s) and the will's delay (5 s).
    time.sleep(15)
    final = retained_availability(broker, device)
    log("%-34s online again %s after the reboot; availability %s 15 s later"
        % (name, "%.1f s" % ((up - restarted) / 1e9) if online else "never", final))
    if not online or final != "online":
        return ["%s: availability %s at the end" % (name, final)]
    # The daemon drops commands for its first seconds.
    time.sleep(5)
    return []


def delay_case(net, device, app, folder, seconds):
    """200 +- 50 ms of delay each way on the device's link (a switch and a wire
    filter between two taps), the shipped broker settings, the app at its
    pace: the failsafe must never take over while the stick is held."""
    name = "delay 200 ms, stick held %d s" % seconds
    switch = net.namespace("sw")
    sock = os.path.join(folder, "vde")
    fleetnet.run(["ip", "-n", switch, "-b", "-"],
                 "link add br1 type bridge\nlink set br1 up\nlink set vd0 nomaster\nlink set vd0 master br1\n"
                 "tuntap add ta mode tap\nlink set ta master br1 up\ntuntap add tb mode tap\nlink set tb master br0 up\n")
    logs = open(os.path.join(folder, "vde.log"), "ab")
    # Both end when their standard input does: it is held open by a sleep of their process group.
    hub = fleetnet.start_in(switch, ["sh", "-c", "sleep infinity | vde_switch --hub --tap ta --sock %s" % sock], logs)
    deadline = time.monotonic() + 10
    while not os.path.exists(os.path.join(sock, "ctl")) and time.monotonic() < deadline:
        time.sleep(0.05)
    wire = fleetnet.start_in(switch, ["sh", "-c", "sleep infinity | wirefilter -v %s:tap://tb -d 200+50" % sock], logs)
    try:
        time.sleep(3)
        driver = Driver(app, device, pace_s=0.3)
        driver.start()
        time.sleep(seconds)
        released = driver.release()
        time.sleep(1.5)
        writes = device.trace_since(driver.sends[0] if driver.sends else released)
        commands = [w for w in writes if w[1] == "pin"]
        first = commands[0][0] if commands else released
        engaged = [w for w in writes if w[1] == "neutral" and first + 500_000_000 < w[0] < released]
        latencies, lost, _ = fleet.match_writes(driver.pin_sends, [(t, p, v) for t, _, p, v in commands])
        log("%-34s %3d commands sent, %d lost; latency p50 %.0f ms, max %.0f ms; failsafe engaged %d times"
            % (name, len(driver.sends), lost, fleet.percentile(latencies, 0.5),
               max(latencies) if latencies else float("nan"), len(engaged)))
        failures = []
        if engaged:
            failures.append("%s: the failsafe engaged while the stick was held" % name)
        if lost > len(driver.sends) // 10:
            failures.append("%s: %d of %d commands lost" % (name, lost, len(driver.sends)))
        return failures
    finally:
        fleetnet.stop_process(wire)
        fleetnet.stop_process(hub)
        fleetnet.run(["ip", "-n", switch, "-b", "-"],
                     "link set vd0 nomaster\nlink set vd0 master br0\nlink del ta\nlink del tb\nlink del br1\n")


# ---------------------------------------------------------------------------
# Every write judged by the age of the command that caused it: the app knows
# when it sent each command, and the trace when each was applied.

STALL_FAILSAFE_NS = 600_000_000  # the failsafe's 500 ms and one 100 ms tick
FRESH_AFTER_HEAL_NS = 500_000_000


class EchoWatch:
    """The board's probes through the broker as the app sees them: each
    carries its send time on the board's monotonic clock, which this
    machine's namespaces share, and the board sends one as soon as it hears
    a command. The first one sent after a heal says when the link was back."""

    def __init__(self, broker, device):
        import paho.mqtt.client as mqtt

        self.seen = []
        self.lock = threading.Lock()
        self.client = mqtt.Client(client_id="netfault-echo-%d" % os.getpid(), protocol=mqtt.MQTTv311)
        self.client.username_pw_set("app", broker.app_password)
        topic = "dev2app/%s/echo" % device.id
        self.client.on_connect = lambda c, *_: (fleetnet.set_nodelay(c), c.subscribe(topic))
        self.client.on_message = lambda c, u, m: self.note(m.payload)
        self.client.connect(broker.address, fleetnet.BROKER_PORT, keepalive=10)
        self.client.loop_start()

    def note(self, payload):
        words = payload.split()
        if len(words) == 3 and words[0] == b"path":
            with self.lock:
                self.seen.append((int(words[2]) * 1_000_000, fleet.monotonic_ns()))

    def first_sent_after(self, since_ns):
        """The send times are whole milliseconds: one in the millisecond of
        since_ns counts."""
        with self.lock:
            return min((t for t, _ in self.seen if t >= since_ns - since_ns % 1_000_000), default=None)

    def longest_way(self, since_ns, until_ns):
        """The longest a probe sent between the two took from the board to the app."""
        with self.lock:
            return max((got - sent for sent, got in self.seen if since_ns <= sent <= until_ns), default=0)

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def over_text(ages, sends):
    """The first few writes older than the bound, for the failure's line."""
    over = [(w, s) for w, s in ages if w - s > MAX_AGE_NS][:3]
    return "; ".join("sent at +%.2f s, applied %.2f s later" % ((s - sends[0][0]) / 1e9, (w - s) / 1e9)
                     for w, s in over)


def ages_of(sends, writes):
    """(write ns, send ns) for each command write: matched from the last write
    back, each to the latest send before it (and before the match of the write
    after it) with its pin and level. A pin and level come back every 24
    commands, so where that is ambiguous the match is the youngest the write
    can be: an age over the bound found this way is certain."""
    matched = []
    limit = len(sends)
    for t_ns, pin, value in reversed(writes):
        for index in range(limit - 1, -1, -1):
            sent_ns, s_pin, s_value = sends[index]
            if sent_ns <= t_ns and (s_pin, s_value) == (pin, value):
                matched.append((t_ns, sent_ns))
                limit = index
                break
    matched.reverse()
    return matched


class Fault:
    """One kind of fault, made and healed: the board's own host dropping its
    link both ways, the bridge dropping the board's frames, the broker
    frozen, or the phone's own link dropped."""

    def __init__(self, kind, net, broker):
        self.kind = kind
        device, phone = net.device_namespace(0), net.namespace("app")
        self.make, self.heal = {
            "board": (lambda: fleetnet.silence(device), lambda: fleetnet.heal(device)),
            "bridge": (lambda: blackhole(net, True), lambda: blackhole(net, False)),
            "broker": (lambda: os.kill(broker.process.pid, signal.SIGSTOP),
                       lambda: os.kill(broker.process.pid, signal.SIGCONT)),
            "phone": (lambda: fleetnet.silence(phone), lambda: fleetnet.heal(phone)),
        }[kind]


def judged_case(name, kind, pace_s, stamped, cut_s, release_s, cuts, every_s, net, device, app, broker, echoes):
    """cuts of cut_s, every_s apart, while the app drives at pace_s; with
    release_s, the stick is let go that far into each cut and pressed again
    as the fault heals. Judged: no write of a command older than the bound;
    the failsafe within 600 ms of each cut; a command sent after each heal
    drives within 0.5 s of the link's return (when the board first heard a
    command after the heal), and the app's pace: its next command may come
    that much later."""
    fault = Fault(kind, net, broker)
    sends = []
    driver = Driver(app, device, pace_s=pace_s, stamped=stamped)
    driver.start()
    time.sleep(1.0)
    start = fleet.monotonic_ns()
    cut_times, heal_times = [], []
    for n in range(cuts):
        cut_times.append(fleet.monotonic_ns())
        fault.make()
        try:
            if release_s is not None:
                time.sleep(release_s)
                driver.release()
                sends += driver.pin_sends
                time.sleep(cut_s - release_s)
            else:
                time.sleep(cut_s)
        finally:
            # Noted before the heal: the board may hear the broker again
            # before this process runs on.
            heal_times.append(fleet.monotonic_ns())
            fault.heal()
        if release_s is not None:
            driver = Driver(app, device, pace_s=pace_s, stamped=stamped)
            driver.start()
        time.sleep(every_s - cut_s if n + 1 < cuts else 3.0)
    driver.release()
    sends += driver.pin_sends
    time.sleep(1.5)
    sends.sort()
    writes = device.command_writes(start)
    neutral = [t for t, what, _, _ in device.trace_since(start) if what == "neutral"]
    ages = ages_of(sends, writes)
    over = [(w - s) / 1e9 for w, s in ages if w - s > MAX_AGE_NS]
    failures = []
    late_failsafe = [c for c in cut_times if not any(c <= t <= c + STALL_FAILSAFE_NS for t in neutral)]
    fresh = []
    for healed in heal_times:
        back = echoes.first_sent_after(healed) or healed
        first = next((w for w, s in ages if s >= healed), None)
        fresh.append(None if first is None else (first - back) / 1e9)
    oldest = max((w - s) / 1e9 for w, s in ages) if ages else 0.0
    log("%-46s %4d sent, %4d applied, %d over 1 s (oldest applied %.2f s); failsafe late on %d of %d cuts; "
        "after each heal a fresh command drove in %s"
        % (name, len(sends), len(writes), len(over), oldest, len(late_failsafe), len(cut_times),
           ", ".join("never" if f is None else "%.2f s" % f for f in fresh)))
    # A bare command held on the phone's side alone, arriving alone after the
    # stall, cannot be told from a fresh one: the first of each backlog.
    allowed = len(cut_times) if kind == "phone" and not stamped else 0
    if len(over) > allowed:
        failures.append("%s: %d commands older than the bound drove (up to %.2f s)%s: %s"
                        % (name, len(over), max(over), ", %d allowed" % allowed if allowed else "",
                           over_text(ages, sends)))
    if late_failsafe:
        failures.append("%s: the failsafe took longer than 600 ms after %d cuts" % (name, len(late_failsafe)))
    # The app's first command after the link's return may be a pace later.
    slow = [f for f in fresh if f is None or f > FRESH_AFTER_HEAL_NS / 1e9 + pace_s]
    if slow:
        failures.append("%s: a fresh command did not drive within 0.5 s of the link's return after %d of %d heals"
                        % (name, len(slow), len(fresh)))
    return failures


def steady_case(name, pace_s, seconds, loss_percent, net, device, app, echoes):
    """A healthy or lossy link (TCP resends what was lost, so commands come
    late and in pairs, but none is a backlog): every command is applied,
    unless the loss held the board's own probes up past the bound too (a
    resend lost again backs TCP off for seconds), when those held are not."""
    with lossy(net, loss_percent):
        driver = Driver(app, device, pace_s=pace_s)
        driver.start()
        time.sleep(seconds)
        driver.release()
        time.sleep(1.5)
    writes = device.command_writes(driver.pin_sends[0][0])
    latencies, lost, _ = fleet.match_writes(driver.pin_sends, writes)
    held_ns = echoes.longest_way(driver.pin_sends[0][0], driver.pin_sends[-1][0])
    log("%-46s %4d sent, %d not applied; latency p50 %.0f ms, p99 %.0f ms, max %.0f ms; the board's probes "
        "took up to %.0f ms to the app"
        % (name, len(driver.sends), lost, fleet.percentile(latencies, 0.5), fleet.percentile(latencies, 0.99),
           max(latencies) if latencies else float("nan"), held_ns / 1e6))
    if lost and held_ns <= MAX_AGE_NS:
        return ["%s: %d of %d commands not applied" % (name, lost, len(driver.sends))]
    return []


# name, fault, pace s, stamped, cut s, release at s, cuts, every s; the short
# run's count of cuts (0: left out).
JUDGED = [
    ("board's own link cut 3 s, released at 1 s, 300 ms", "board", 0.3, False, 3, 1.0, 1, 6, 0),
    ("board's own link cut 3 s, released at 1 s, 20 Hz", "board", 0.05, False, 3, 1.0, 1, 6, 1),
    ("board's own link cut 3 s, released at 1 s, stamped", "board", 0.05, True, 3, 1.0, 1, 6, 1),
    ("board's own link cut 2 s every 10 s, 20 Hz", "board", 0.05, False, 2, None, 12, 10, 0),
    ("network cut 2 s every 10 s, 20 Hz", "bridge", 0.05, False, 2, None, 12, 10, 2),
    ("network cut 2 s every 10 s, 20 Hz, stamped", "bridge", 0.05, True, 2, None, 12, 10, 0),
    ("broker frozen 3 s, released at 1 s, 20 Hz", "broker", 0.05, False, 3, 1.0, 1, 6, 1),
    ("broker frozen 3 s, released at 1 s, stamped", "broker", 0.05, True, 3, 1.0, 1, 6, 0),
    ("phone's own link cut 3 s, released at 1 s, 20 Hz", "phone", 0.05, False, 3, 1.0, 3, 6, 1),
    ("phone's own link cut 3 s, released at 1 s, stamped", "phone", 0.05, True, 3, 1.0, 1, 6, 0),
]


def loss_judged_case(percent, seconds, stamped, net, device, app):
    """Random loss each way on the board's frames: what TCP resends late
    must not drive once older than the bound."""
    name = "%d %% loss each way, 20 Hz%s" % (percent, ", stamped" if stamped else "")
    with lossy(net, percent):
        driver = Driver(app, device, pace_s=0.05, stamped=stamped)
        driver.start()
        start = fleet.monotonic_ns()
        time.sleep(seconds)
        driver.release()
        time.sleep(1.5)
    ages = ages_of(driver.pin_sends, device.command_writes(start))
    over = [(w - s) / 1e9 for w, s in ages if w - s > MAX_AGE_NS]
    log("%-46s %4d sent, %4d applied, %d over 1 s (oldest applied %.2f s)"
        % (name, len(driver.sends), len(ages), len(over), max(((w - s) / 1e9 for w, s in ages), default=0.0)))
    return ["%s: %d commands older than the bound drove (up to %.2f s)" % (name, len(over), max(over))] if over else []


CASES = [
    # name, fault, seconds, release at, stamped, in the short run
    ("blackhole 3 s, stick released at 1 s", "blackhole", 3, 1.0, False, False),
    ("blackhole 3 s, stick held", "blackhole", 3, None, False, False),
    ("blackhole 3 s, stick held, stamped", "blackhole", 3, None, True, False),
    ("SIGSTOP 5 s, stick held", "sigstop", 5, None, False, True),
    ("blackhole 30 s, stick released at 1 s", "blackhole", 30, 1.0, False, False),
    ("blackhole 30 s, stick held", "blackhole", 30, None, False, False),
    ("SIGSTOP 25 s, stick held", "sigstop", 25, None, False, False),
    ("SIGSTOP 25 s, stick held, stamped", "sigstop", 25, None, True, False),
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
    parser.add_argument("--only", default="", help="only the cases whose name holds this text")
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
        device.write_files(broker.address, "5", write_stand_ins(folder), None)
        device.start(os.path.abspath(args.daemon), net.device_namespace(0))
        app = fleet.App(broker.address, fleetnet.BROKER_PORT, "app", broker.app_password, "5")
        deadline = time.monotonic() + 60
        while device.id not in app.online_since(0) and time.monotonic() < deadline:
            time.sleep(0.1)
        if device.id not in app.online_since(0):
            raise RuntimeError("the device did not come online; see " + device.folder)
        # The daemon drops commands for its first seconds.
        time.sleep(5)
        echoes = EchoWatch(broker, device)
        # First, while the board's TCP has no loss of its own to recover from.
        for percent in (0, 5):
            for pace_s, pace in ((0.3, "300 ms"), (0.02, "50 Hz")):
                name = ("%d %% loss each way" % percent if percent else "healthy link") + ", " + pace
                if args.only not in name:
                    continue
                failures += steady_case(name, pace_s, 6 if args.short else 20, percent, net, device, app, echoes)
        for name, kind, pace_s, stamped, cut_s, release_s, cuts, every_s, short_cuts in JUDGED:
            if (args.short and not short_cuts) or args.only not in name:
                continue
            failures += judged_case(name, kind, pace_s, stamped, cut_s, release_s,
                                    short_cuts if args.short else cuts, every_s, net, device, app, broker, echoes)
            time.sleep(2)
        for stamped in (False, True):
            name = "30 % loss each way, 20 Hz" + (", stamped" if stamped else "")
            if (args.short and stamped) or args.only not in name:
                continue
            failures += loss_judged_case(30, 6 if args.short else 30, stamped, net, device, app)
            time.sleep(2)
        echoes.stop()
        for name, fault, seconds, release_at, stamped, short in CASES:
            if (args.short and not short) or args.only not in name:
                continue
            failures += run_case(name, fault, seconds, release_at, stamped, net, device, app)
            time.sleep(2)
        if args.only in "delay 200 ms":
            failures += delay_case(net, device, app, folder, 10 if args.short else 30)
        if args.only in "power loss and reboot":
            failures += power_loss_case(net, device, app, broker, os.path.abspath(args.daemon))
        with open(os.path.join(device.folder, "console.log"), errors="replace") as console:
            dropped = [line.strip() for line in console if line.startswith("Dropped ")]
        for line in dropped:
            log("daemon: " + line)
    finally:
        if app is not None:
            app.stop()
        fleetnet.stop_everything()
        net.remove()
        if not os.environ.get("NETFAULT_KEEP"):
            fleetnet.remove_folder(folder)
        else:
            log("kept " + folder)
    for failure in failures:
        log("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
