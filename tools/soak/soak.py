"""Leak and soak check: a bounded load of mixed command messages through a real
local broker into teleopd on the simulated board, then a quiet spell.

Each device type named runs at once with its own broker, folder and daemon.
For each: a warm-up cycle of commands (so that buffers touched the first time
are in "before"), a sample of the daemon's resident memory, descriptors,
threads and children, the load, and after the daemon has printed every
command and the idle time has passed, the same sample again.

It fails when a command that passed the envelope was not printed exactly once,
a bad-JSON message was not reported exactly once, a stand-in program did not
run as often as the commands asked, memory grew by more than the bound,
descriptors or threads differ, a zombie is left, or the soak itself cannot
run. It never fails on speed: the rate is only printed.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from child_processes import HOST, STARTUP_SCALE, Broken, Broker, Processes, wait_for  # noqa: E402
from stand_ins import write_stand_ins  # noqa: E402

DEVICES = {"car": "AB01SOAK", "boat": "AB03SOAK"}
RSS_BOUND_KIB = 1024
# The pins that pin commands use: not the power monitor's bus (0, 1), the PWM
# pins, nor outputs the failsafe resets on every quiet tick.
COMMAND_PINS = (3, 4, 8, 9, 11, 12, 13, 14, 15, 17, 18, 19)
WINDOW_IDS = ("41943041", "41943050")  # what stand-in xdotool's search finds
PRINTED = re.compile(rb"^message_type: (-?\d+)$", re.M)
BAD_JSON = re.compile(rb"^Error before:", re.M)
# Past its first hundred, the daemon bounds its lines about bad messages and
# counts the rest in one line: each bad message is then said or counted.
BAD_HELD = re.compile(rb"^(\d+) more bad message lines held back", re.M)
STALE = "正在处理过期消息".encode()
RELOAD_DONE = b"recam\n"
# A refresh that comes while a reload still runs becomes the one pending reload; said once for each.
RELOAD_FOLLOWS = b"a camera reload is still running"


class SoakBroken(Broken):
    """The soak could not run or measure."""


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# The command mix: one cycle of 1,000 messages, the same every time, so that
# what the daemon must print is known exactly.

def drive(mode, kind, val):
    return {"head": {"message_type": 3}, "body": {"pwm_ctrl": {"mode": mode, "type": kind, "val": val},
                                                  "pin_setctrl": {}}}


def pin(number, val):
    return {"head": {"message_type": 4}, "body": {"pwm_ctrl": {}, "pin_setctrl": {"pin": number, "val": val}}}


def bare(message_type):
    return {"head": {"message_type": message_type}, "body": {"pwm_ctrl": {}, "pin_setctrl": {}}}


BAD_JSON_PAYLOADS = (b"{", b"not json", b'{"head":{"message_type":3},"body":', b"\x00{}", b'{"head":{]}',
                     b"[1,2,", b'{"head" 3}', b"\xff\xfe")
FAILED_ENVELOPES = ({}, {"head": 3, "body": {}}, {"head": {"message_type": "3"}, "body": {}},
                    {"head": {"message_type": 3}}, {"head": {"message_type": 4}, "body": {"pwm_ctrl": {}}},
                    [1, 2, 3], {"head": {}, "body": {"pwm_ctrl": {}, "pin_setctrl": {}}})


def encode(message):
    return json.dumps(message, separators=(",", ":")).encode()


def command_cycle():
    """(payload, printed message type or None, counts as bad JSON) x 1,000."""
    entries = []
    for i in range(560):
        entries.append((encode(drive(1 + i % 4, i % 2, (0, 100, 150, 200)[i // 4 % 4])), 3, False))
    for i in range(360):
        entries.append((encode(pin(COMMAND_PINS[i % len(COMMAND_PINS)], (i // len(COMMAND_PINS)) % 2)), 4, False))
    # Pass the envelope, then dropped for a missing number: still printed once.
    for i in range(20):
        entries.append((encode({"head": {"message_type": 3}, "body": {"pwm_ctrl": {"mode": 1}, "pin_setctrl": {}}}),
                        3, False))
    for i in range(10):
        entries.append((encode({"head": {"message_type": 4}, "body": {"pwm_ctrl": {}, "pin_setctrl": {"val": 1}}}),
                        4, False))
    for _ in range(5):
        entries.append((encode(bare(2)), 2, False))
    entries.append((encode(bare(1)), 1, False))
    for i in range(24):
        entries.append((BAD_JSON_PAYLOADS[i % len(BAD_JSON_PAYLOADS)], None, True))
    for i in range(20):
        entries.append((encode(FAILED_ENVELOPES[i % len(FAILED_ENVELOPES)]), None, False))
    # Spread the rare kinds through the cycle rather than bunching them at its end.
    spread = [None] * len(entries)
    stride = 7  # coprime with 1,000: a permutation
    for index, entry in enumerate(entries):
        spread[(index * stride) % len(entries)] = entry
    return spread


def expected_counts(cycle, cycles):
    printed, bad_json = {}, 0
    for _, message_type, is_bad in cycle:
        if message_type is not None:
            printed[message_type] = printed.get(message_type, 0) + cycles
        bad_json += cycles if is_bad else 0
    return printed, bad_json


def start_broker(processes, folder):
    # The daemon subscribes at QoS 0; the broker drops QoS 0 messages for a
    # client whose queue is full, so the queue may hold a whole soak.
    return Broker(processes, folder, "max_queued_messages 1000000\nmax_queued_bytes 0\n").port


def write_recording_stand_ins(folder):
    """Stand-ins first on PATH: nothing the daemon starts is real. sudo and
    the window tool's reloads leave a line each, so that the soak can tell
    that every reboot and refresh command reached them."""
    record = os.path.join(folder, "stand-ins.log")
    bodies = {
        "sudo": 'echo "sudo $*" >>"%s"\nexit 0\n' % record,
        "xdotool": ('if [ "$1" = search ]; then printf "%s\\n"; exit 0; fi\n'
                    'echo "xdotool $*" >>"%s"\nexit 0\n' % ("\\n".join(WINDOW_IDS), record)),
    }
    return write_stand_ins(folder, bodies), record


def stand_in_counts(record):
    reboots = reloads = 0
    if os.path.exists(record):
        with open(record) as text:
            for line in text:
                reboots += line.startswith("sudo reboot")
                reloads += line.startswith("xdotool windowactivate")
    return reboots, reloads


# ---------------------------------------------------------------------------
# The daemon, its console read through pipes all the time so that it never
# blocks on a full pipe, and counted as it comes.

class Daemon:
    def __init__(self, processes, binary, folder, identity, broker_port):
        identity_file = os.path.join(folder, "Deviceld.txt")
        with open(identity_file, "w") as out:
            out.write(identity + "\n")
        settings = os.path.join(folder, "settings.ini")
        with open(settings, "w") as out:
            out.write("[broker]\nhost = %s\nport = %d\n[device]\nidentity_file = %s\n[recorder]\nfile = %s\n"
                      "[sim]\nstartup_scale = %g\n"
                      % (HOST, broker_port, identity_file, os.path.join(folder, "flight.ring"), STARTUP_SCALE))
        os.chmod(settings, 0o600)
        bin_dir, self.record = write_recording_stand_ins(folder)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        self.stdout_path = os.path.join(folder, "stdout.log")
        self.stderr_path = os.path.join(folder, "stderr.log")
        self.lock = threading.Lock()
        self.printed = {}
        self.bad_json = 0
        self.bad_held = 0
        self.stale = 0
        self.reloads_run = 0
        self.reloads_pending = 0
        self.connected = threading.Event()
        self.process = processes.start([binary, "--config", settings, "--gpio", "sim"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.pid = self.process.pid
        self.readers = [threading.Thread(target=self.read, args=(self.process.stdout, self.stdout_path, self.count_out),
                                         daemon=True),
                        threading.Thread(target=self.read, args=(self.process.stderr, self.stderr_path, self.count_err),
                                         daemon=True)]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def read(pipe, path, count):
        pending = b""
        with open(path, "wb") as out:
            while True:
                chunk = os.read(pipe.fileno(), 1 << 16)
                if not chunk:
                    return
                out.write(chunk)
                data = pending + chunk
                complete = data.rfind(b"\n") + 1
                pending = data[complete:]
                if complete:
                    count(data[:complete])

    def count_out(self, lines):
        types = PRINTED.findall(lines)
        with self.lock:
            for kind in types:
                self.printed[int(kind)] = self.printed.get(int(kind), 0) + 1
            self.stale += lines.count(STALE)
            self.reloads_run += lines.count(RELOAD_DONE)
        if not self.connected.is_set() and b"Connected to broker" in lines:
            self.connected.set()

    def count_err(self, lines):
        errors = len(BAD_JSON.findall(lines))
        held = sum(int(count) for count in BAD_HELD.findall(lines))
        with self.lock:
            self.bad_json += errors
            self.bad_held += held
            self.reloads_pending += lines.count(RELOAD_FOLLOWS)

    def counts(self):
        with self.lock:
            return dict(self.printed), self.bad_json + self.bad_held, self.stale

    def bad_lines(self):
        with self.lock:
            return self.bad_json, self.bad_held

    def reload_counts(self):
        with self.lock:
            return self.reloads_run, self.reloads_pending

    def alive(self):
        if self.process.poll() is not None:
            raise SoakBroken("teleopd exited with status %d; see %s and %s"
                             % (self.process.returncode, self.stdout_path, self.stderr_path))
        return True


def children_of(pid):
    """(pid, state) of each process whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as text:
                stat = text.read()
        except OSError:
            continue  # ended meanwhile
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append((int(entry), fields[0]))
    return found


def sample(pid):
    rss_kib = None
    with open("/proc/%d/status" % pid) as text:
        for line in text:
            if line.startswith("VmRSS:"):
                rss_kib = int(line.split()[1])
    fds = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            fds[fd] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    children = children_of(pid)
    return {"rss_kib": rss_kib, "fds": fds, "threads": len(os.listdir("/proc/%d/task" % pid)),
            "children": len(children), "zombies": sum(1 for _, state in children if state == "Z")}


def settled(pid, quiet_s=1.0, timeout=15):
    """A sample taken once no child is left and the thread count has held
    still for a moment: reload children's waiter threads are short-lived."""
    last, since = None, time.monotonic()
    give_up = time.monotonic() + timeout
    while time.monotonic() < give_up:
        now = sample(pid)
        key = (now["threads"], now["children"])
        if key != last:
            last, since = key, time.monotonic()
        elif now["children"] == 0 and time.monotonic() - since >= quiet_s:
            return now
        time.sleep(0.1)
    return sample(pid)


# ---------------------------------------------------------------------------
# The publisher: paced, so that the broker's queue for the daemon stays short.

# Longer than a sender's own backlog takes to arrive whole, shorter than the
# silence after which the failsafe has taken over.
RESUME_PAUSE_S = 0.1


class Publisher:
    def __init__(self, port, topic):
        import paho.mqtt.client as mqtt
        self.topic = topic
        self.client = mqtt.Client(client_id="soak-pub-%d" % os.getpid() + topic.replace("/", "-"),
                                  protocol=mqtt.MQTTv311)
        self.client.max_queued_messages_set(0)
        self.ready = threading.Event()
        self.client.on_connect = lambda client, userdata, flags, result: result == 0 and self.ready.set()
        self.client.connect(HOST, port, keepalive=60)
        self.client.loop_start()
        if not self.ready.wait(10):
            raise SoakBroken("the publisher could not connect to the broker on port %d" % port)

    def send(self, payloads, rate):
        """Publishes every payload at about rate per second, as an app that
        resumes after a silence: its first command alone, the rest at the pace.
        A flood that begins with the silence is what a sender's own backlog
        looks like, all at once after its link came back, and the daemon drops
        such a run as held up. Returns seconds taken."""
        start = time.monotonic()
        if len(payloads) > 1:
            self.send(payloads[:1], rate)
            time.sleep(RESUME_PAUSE_S)
            payloads = payloads[1:]
        paced_from = time.monotonic()
        last = None
        for index, payload in enumerate(payloads):
            due = paced_from + index / rate
            ahead = due - time.monotonic()
            if ahead > 0.002:
                time.sleep(ahead)
            last = self.client.publish(self.topic, payload, qos=0)
            if last.rc != 0:
                raise SoakBroken("publishing failed (code %d) after %d messages" % (last.rc, index))
        if last is not None:
            last.wait_for_publish(30)
            if not last.is_published():
                raise SoakBroken("the publisher did not send its last message within 30 s")
        return time.monotonic() - start

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


# ---------------------------------------------------------------------------
# One device's soak.

def wait_until_printed(daemon, printed, bad_json, stalled_s=10):
    """Waits until the daemon has printed what it was sent, or has printed
    nothing new for stalled_s (a slow machine only takes longer), then a
    moment more to see that nothing is printed twice. Returns the counts it
    ended with; what is missing then is lost."""
    last_total, last_change = -1, time.monotonic()
    while time.monotonic() - last_change < stalled_s:
        daemon.alive()
        seen, errors, _ = daemon.counts()
        if all(seen.get(kind, 0) >= count for kind, count in printed.items()) and errors >= bad_json:
            break
        total = sum(seen.values()) + errors
        if total != last_total:
            last_total, last_change = total, time.monotonic()
        time.sleep(0.1)
    time.sleep(1.0)
    return daemon.counts()


class Soak:
    def __init__(self, name, binary, folder, processes, args):
        self.name, self.binary, self.folder, self.processes, self.args = name, binary, folder, processes, args
        self.result = None
        self.error = None

    def run(self):
        try:
            self.result = self.soak()
        except Broken as broken:
            self.error = str(broken)
        except Exception as failure:  # a fault in this script is the soak breaking too
            self.error = "%s: %s" % (type(failure).__name__, failure)

    def soak(self):
        args = self.args
        identity = DEVICES[self.name]
        os.makedirs(self.folder)
        port = start_broker(self.processes, self.folder)
        started = time.monotonic()
        daemon = Daemon(self.processes, self.binary, self.folder, identity, port)
        # Even with its start-up waits shortened, the daemon drops commands as
        # stale while the clock still shows its start stamp's second.
        wait_for(lambda: daemon.alive() and daemon.connected.is_set(), 60, "teleopd to connect to the broker")
        time.sleep(1.0)
        ready_s = time.monotonic() - started

        cycle = command_cycle()
        publisher = Publisher(port, "app2dev/" + identity)
        try:
            warm_printed, warm_bad = expected_counts(cycle, args.warmup_cycles)
            publisher.send([payload for payload, _, _ in cycle] * args.warmup_cycles, args.rate)
            wait_until_printed(daemon, warm_printed, warm_bad)
            before = settled(daemon.pid)

            payloads = [payload for payload, _, _ in cycle] * args.cycles
            load_started = time.monotonic()
            send_s = publisher.send(payloads, args.rate)
            total_printed, total_bad = expected_counts(cycle, args.warmup_cycles + args.cycles)
            wait_until_printed(daemon, total_printed, total_bad)
            load_s = time.monotonic() - load_started
        finally:
            publisher.close()

        daemon.alive()
        time.sleep(args.idle)
        daemon.alive()
        after = settled(daemon.pid)
        reboots, reloads = stand_in_counts(daemon.record)
        cycles = args.warmup_cycles + args.cycles
        self.processes.stop(daemon.process)
        for reader in daemon.readers:
            reader.join(10)
        seen, errors, stale = daemon.counts()
        said, _ = daemon.bad_lines()
        reloads_run, reloads_pending = daemon.reload_counts()
        return {
            "device": "%s %s" % (self.name, identity), "sent": len(cycle) * cycles, "ready_s": ready_s,
            "expected": total_printed, "printed": seen, "bad_json_expected": total_bad, "bad_json": errors, "bad_json_said": said,
            "stale": stale, "reboots_expected": sum(1 for _, kind, _ in cycle if kind == 1) * cycles,
            "reboots": reboots, "refreshes": sum(1 for _, kind, _ in cycle if kind == 2) * cycles,
            "reloads_run": reloads_run, "reloads_pending": reloads_pending,
            "reloads_expected": reloads_run * len(WINDOW_IDS), "reloads": reloads,
            "send_rate": len(payloads) / send_s, "load_s": load_s,
            "before": before, "after": after, "stop_status": daemon.process.returncode,
        }


# ---------------------------------------------------------------------------
# Judgement and the table.

def some_of(descriptors, shown=6):
    text = ", ".join("%s %s" % item for item in descriptors[:shown]) or "none"
    return text + (" and %d more" % (len(descriptors) - shown) if len(descriptors) > shown else "")


def findings(result):
    found = []
    for kind in sorted(set(result["expected"]) | set(result["printed"])):
        want, got = result["expected"].get(kind, 0), result["printed"].get(kind, 0)
        if got < want:
            found.append("%d of %d type %d commands never printed (lost)" % (want - got, want, kind))
        elif got > want:
            found.append("type %d printed %d times for %d commands" % (kind, got, want))
    # Every bad message is said or counted among the held-back lines (which
    # also count the other bad-message lines), and none is said twice.
    if result["bad_json_said"] > result["bad_json_expected"] or result["bad_json"] < result["bad_json_expected"]:
        found.append("bad JSON said %d times and %d said or held back for %d messages"
                     % (result["bad_json_said"], result["bad_json"], result["bad_json_expected"]))
    if result["stale"]:
        found.append("%d commands dropped as stale after the start" % result["stale"])
    if result["reboots"] != result["reboots_expected"]:
        found.append("sudo reboot ran %d times for %d reboot commands" % (result["reboots"], result["reboots_expected"]))
    if result["reloads"] != result["reloads_expected"]:
        found.append("%d window reloads for %d expected" % (result["reloads"], result["reloads_expected"]))
    # Refreshes that come while a reload runs join one pending reload, which
    # then runs: never more reloads than refreshes, never a pending one lost.
    if not result["reloads_pending"] <= result["reloads_run"] <= result["refreshes"] or (
            result["refreshes"] and not result["reloads_run"]):
        found.append("%d reloads ran for %d refresh commands, %d of them pending ones"
                     % (result["reloads_run"], result["refreshes"], result["reloads_pending"]))
    before, after = result["before"], result["after"]
    growth = after["rss_kib"] - before["rss_kib"]
    if growth > RSS_BOUND_KIB:
        found.append("resident memory grew by %d KiB (bound %d KiB)" % (growth, RSS_BOUND_KIB))
    if after["fds"] != before["fds"]:
        gained = sorted(set(after["fds"].items()) - set(before["fds"].items()), key=lambda item: int(item[0]))
        lost = sorted(set(before["fds"].items()) - set(after["fds"].items()), key=lambda item: int(item[0]))
        found.append("descriptors %d -> %d (new: %s; gone: %s)" % (
            len(before["fds"]), len(after["fds"]), some_of(gained), some_of(lost)))
    if after["threads"] != before["threads"]:
        found.append("threads %d -> %d" % (before["threads"], after["threads"]))
    if after["zombies"] or before["zombies"]:
        found.append("zombie children: %d before, %d after" % (before["zombies"], after["zombies"]))
    if after["children"]:
        found.append("%d children still running after the idle time" % after["children"])
    return found


def table(results, args):
    columns = [result["device"] for result in results]
    rows = []

    def row(label, values):
        rows.append("%-34s" % label + "".join("%-20s" % value for value in values))

    row("soak", columns)
    row("  messages sent", ["{:,}".format(r["sent"]) for r in results])
    row("  printed (message_type)", ["{:,}".format(sum(r["printed"].values())) for r in results])
    row("  expected printed", ["{:,}".format(sum(r["expected"].values())) for r in results])
    row("  lost", ["{:,}".format(sum(max(0, want - r["printed"].get(kind, 0))
                                     for kind, want in r["expected"].items())) for r in results])
    row("  bad JSON said, +held / sent", ["%d, %d / %d" % (r["bad_json_said"], r["bad_json"], r["bad_json_expected"])
                                          for r in results])
    row("  reboots run / sent", ["%d / %d" % (r["reboots"], r["reboots_expected"]) for r in results])
    row("  window reloads / expected", ["%d / %d" % (r["reloads"], r["reloads_expected"]) for r in results])
    row("  reloads (pending) / refreshes",
        ["%d (%d) / %d" % (r["reloads_run"], r["reloads_pending"], r["refreshes"]) for r in results])
    row("  publish rate /s", ["%.0f" % r["send_rate"] for r in results])
    row("  load until all printed s (+1 s)", ["%.1f" % r["load_s"] for r in results])
    row("  start until ready s", ["%.1f" % r["ready_s"] for r in results])
    row("resident KiB before / after", ["%d / %d" % (r["before"]["rss_kib"], r["after"]["rss_kib"]) for r in results])
    row("  growth KiB (bound %d)" % RSS_BOUND_KIB,
        ["%+d" % (r["after"]["rss_kib"] - r["before"]["rss_kib"]) for r in results])
    row("descriptors before / after", ["%d / %d" % (len(r["before"]["fds"]), len(r["after"]["fds"])) for r in results])
    row("threads before / after", ["%d / %d" % (r["before"]["threads"], r["after"]["threads"]) for r in results])
    row("zombies before / after", ["%d / %d" % (r["before"]["zombies"], r["after"]["zombies"]) for r in results])
    row("daemon stop status", [str(r["stop_status"]) for r in results])
    rows.append("(\"before\" is taken after a warm-up of %s messages; \"after\" after %g s idle)"
                % ("{:,}".format(1000 * args.warmup_cycles), args.idle))
    return "\n".join(rows)


def check_tools(binary):
    if not os.access(binary, os.X_OK):
        raise SoakBroken("missing %s: build the teleopd target first" % binary)
    if shutil.which("mosquitto") is None:
        raise SoakBroken("mosquitto is not installed")
    try:
        import paho.mqtt.client  # noqa: F401
    except ImportError:
        raise SoakBroken("paho-mqtt is missing for %s (Debian: python3-paho-mqtt)" % sys.executable)


def stop_on_signal(number, _frame):
    raise SystemExit(128 + number)


def on_deadline(_number, _frame):
    raise SoakBroken("the soak ran past its deadline")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="build folder holding teleopd")
    parser.add_argument("--devices", default="car,boat", help="comma-separated: car, boat (default both)")
    parser.add_argument("--cycles", type=int, default=100, help="cycles of 1,000 messages after the warm-up")
    # Two seconds at the default rate: the flight recorder's memory for the
    # events it writes once a second reaches its size at that rate in the first.
    parser.add_argument("--warmup-cycles", type=int, default=8)
    parser.add_argument("--rate", type=float, default=4000, help="messages per second per device")
    parser.add_argument("--idle", type=float, default=60, help="seconds idle before the last sample")
    parser.add_argument("--deadline", type=int, default=280, help="seconds after which the soak gives up")
    parser.add_argument("--keep", action="store_true", help="keep the work folder even when all is well")
    args = parser.parse_args()

    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stop_on_signal)
    signal.signal(signal.SIGALRM, on_deadline)
    signal.alarm(args.deadline)

    names = [name.strip() for name in args.devices.split(",") if name.strip()]
    unknown = [name for name in names if name not in DEVICES]
    if unknown or not names:
        parser.error("unknown device: %s" % ", ".join(unknown or ["(none)"]))
    binary = os.path.join(os.path.abspath(args.build), "teleopd")
    folder = tempfile.mkdtemp(prefix="teleopd-soak-")
    processes = Processes()
    keep = args.keep
    status = 1
    try:
        check_tools(binary)
        soaks = [Soak(name, binary, os.path.join(folder, name), processes, args) for name in names]
        threads = [threading.Thread(target=soak.run, daemon=True) for soak in soaks]
        log("soak of %s in %s" % (", ".join(names), folder))
        for thread in threads:
            thread.start()
        for thread in threads:
            while thread.is_alive():
                thread.join(0.5)
        broken = ["%s: %s" % (soak.name, soak.error) for soak in soaks if soak.error]
        if broken:
            raise SoakBroken("; ".join(broken))
        results = [soak.result for soak in soaks]
        print(table(results, args), flush=True)
        problems = ["%s: %s" % (result["device"], problem) for result in results for problem in findings(result)]
        for problem in problems:
            print("FAIL " + problem, flush=True)
        status = 1 if problems else 0
        if not problems:
            print("soak passed: nothing lost, no growth beyond %d KiB, no leaked descriptors, threads or "
                  "children" % RSS_BOUND_KIB, flush=True)
    except Broken as broken:
        log("soak broken: %s" % broken)
    finally:
        signal.alarm(0)
        processes.stop_all()
        if status != 0:
            keep = True
        if keep:
            log("work folder kept: " + folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
