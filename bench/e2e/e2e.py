"""End-to-end benchmark: command-to-pin latency, sustained rate, idle cost and
failsafe jitter of teleopd on the simulated board, measured in the same run
and on the same broker as two reference subscribers (plain C, and Python with
paho-mqtt). Prints one table and writes the same figures as JSON.

It exits non-zero only when the benchmark itself cannot run or measure (a
program missing, a broker or daemon that does not come up, a phase with no
data at all); a slow figure is reported, never judged.
"""
import argparse
import ctypes
import json
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "python"))
from child_processes import HOST, STARTUP_SCALE, Broken, Broker, Processes, wait_for  # noqa: E402
from stand_ins import write_stand_ins  # noqa: E402

DEVICE_ID = "AB01BENCH"
TOPIC = "app2dev/" + DEVICE_ID
# The failsafe writes the throttle's neutral duty first on every tick it fires.
TICK_PIN, TICK_DUTY = 21, 75
# Throttle duties of the two drive commands the publisher sends (values 150 and 200).
DRIVE_DUTIES = {60: "d150", 55: "d200"}
# The pins the publisher's pin commands use: not the power monitor's bus (0, 1),
# the PWM pins, nor the outputs that the failsafe resets.
COMMAND_PINS = {3, 4, 8, 9, 11, 12, 13, 14, 15, 17, 18, 19}
PASS_P99_MS = 10.0

FULL = dict(bench_min_s=1.0, runs=3, idle_s=60, slow_rate=50, slow_s=60, fast_rate=1000, fast_s=10, jitter_s=10,
            step_s=2.0, step_first=1000, step_factor=1.25, step_limit=40, pairs=80, pair_ms=250)
QUICK = dict(bench_min_s=0.1, runs=1, idle_s=3, slow_rate=50, slow_s=3, fast_rate=1000, fast_s=2, jitter_s=2,
             step_s=0.5, step_first=1000, step_factor=2.0, step_limit=4, pairs=4, pair_ms=50)

SUBSCRIBERS = ("daemon", "c_ref", "py_ref")
LABELS = {"daemon": "teleopd", "c_ref": "C reference", "c_ahead": "C reference ahead", "py_ref": "Python reference"}
# The pins of teleopctl's pairs: the first command of a pair sets the first.
PAIR_PINS = (3, 4)


class BenchBroken(Broken):
    """The benchmark could not run or measure: the only way it fails."""


def log(text):
    print(text, file=sys.stderr, flush=True)


def monotonic_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


# ---------------------------------------------------------------------------
# The daemon, with stand-ins for the programs it starts.

class Daemon:
    def __init__(self, processes, binary, folder, broker_port, traced):
        os.makedirs(folder)
        self.folder = folder
        identity = os.path.join(folder, "Deviceld.txt")
        with open(identity, "w") as out:
            out.write(DEVICE_ID + "\n")
        self.trace = os.path.join(folder, "trace.jsonl") if traced else None
        settings = os.path.join(folder, "settings.ini")
        with open(settings, "w") as out:
            out.write("[broker]\nhost = %s\nport = %d\n[device]\nidentity_file = %s\n" % (HOST, broker_port, identity))
            out.write("[recorder]\nfile = %s\n" % os.path.join(folder, "flight.ring"))
            out.write("[sim]\nstartup_scale = %g\n" % STARTUP_SCALE)
            if self.trace:
                out.write("trace = %s\n" % self.trace)
        os.chmod(settings, 0o600)
        env = dict(os.environ, PATH=write_stand_ins(folder) + os.pathsep + os.environ.get("PATH", ""))
        self.stdout_path = os.path.join(folder, "stdout.log")
        self.process = processes.start([binary, "--config", settings, "--gpio", "sim"], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, env=env)
        self.seen_connected = threading.Event()
        threading.Thread(target=self.keep_console, daemon=True).start()
        self.trace_offset = 0

    def keep_console(self):
        """The console goes through a pipe, as it reaches the journal on a
        board; a file on this machine's disk would add its own stalls."""
        tail = b""
        with open(self.stdout_path, "wb") as out:
            while True:
                chunk = os.read(self.process.stdout.fileno(), 1 << 16)
                if not chunk:
                    return
                out.write(chunk)
                if not self.seen_connected.is_set():
                    tail = (tail + chunk)[-4096:]
                    if b"Connected to broker" in tail:
                        self.seen_connected.set()

    def connected(self):
        if self.process.poll() is not None:
            raise BenchBroken("teleopd exited with status %d; see %s" % (self.process.returncode, self.stdout_path))
        return self.seen_connected.is_set()

    def new_trace_lines(self):
        """Trace lines written since the last call, as (t_ns, call, pin, value)."""
        with open(self.trace, "rb") as trace:
            trace.seek(self.trace_offset)
            data = trace.read()
        complete = data.rfind(b"\n") + 1
        self.trace_offset += complete
        lines = []
        for raw in data[:complete].splitlines():
            record = json.loads(raw)
            lines.append((record["t_ns"], record["call"], record["pin"], record["value"]))
        return lines


def command_outputs(lines, since_ns):
    """The trace lines that commands leave, as (t_ns, identity), from since_ns on."""
    outputs = []
    for t_ns, call, pin, value in lines:
        if t_ns < since_ns:
            continue
        if call == "digitalWrite" and pin in COMMAND_PINS:
            outputs.append((t_ns, "p%d=%d" % (pin, value)))
        elif call == "pwmWrite" and pin == TICK_PIN and value in DRIVE_DUTIES:
            outputs.append((t_ns, DRIVE_DUTIES[value]))
    return outputs


def tick_times(lines, start_ns, end_ns):
    return [t for t, call, pin, value in lines
            if call == "pwmWrite" and pin == TICK_PIN and value == TICK_DUTY and start_ns <= t <= end_ns]


# ---------------------------------------------------------------------------
# Nagle's algorithm on each client's connection, as the kernel holds it.
#
# With it on at a sender, a small message that follows another waits for the
# broker's acknowledgement of the first, which the broker may delay by 40 ms:
# a benchmark with it on somewhere measures that wait, not the subscriber.

_libc = ctypes.CDLL(None, use_errno=True)
SYS_PIDFD_GETFD = 438  # the same number on every architecture


def nodelay_of(pid, port):
    """TCP_NODELAY (1: Nagle off) of each of the process's TCP connections to the port."""
    found = []
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return found
    try:
        for name in os.listdir("/proc/%d/fd" % pid):
            try:
                if not os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                    continue
            except OSError:
                continue
            fd = _libc.syscall(SYS_PIDFD_GETFD, pidfd, int(name), 0)
            if fd < 0:
                continue
            copy = socket.socket(fileno=fd)
            try:
                if copy.type == socket.SOCK_STREAM and copy.family in (socket.AF_INET, socket.AF_INET6) and \
                        copy.getpeername()[1] == port:
                    found.append(copy.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
            except OSError:
                pass
            finally:
                copy.close()
    finally:
        os.close(pidfd)
    return found


def check_nagle(nagle, label, process, port, timeout=5.0):
    """Notes in nagle whether the process's connection to the broker has Nagle off
    (1), on (0), or was not seen; waits for a connection still being made."""
    give_up = time.monotonic() + timeout
    while True:
        found = nodelay_of(process.pid, port)
        if found or process.poll() is not None or time.monotonic() > give_up:
            break
        time.sleep(0.005)
    seen = nagle.setdefault(label, [])
    seen.append(min(found) if found else -1)


# ---------------------------------------------------------------------------
# Reference subscribers and the publisher.

class Reference:
    def __init__(self, processes, name, argv, folder, nagle=None):
        self.name = name
        self.out_path = os.path.join(folder, "%s-%d.txt" % (name, monotonic_ns()))
        self.console = open(self.out_path + ".log", "w+")
        self.processes = processes
        self.process = processes.start(argv + [self.out_path], stdout=self.console, stderr=subprocess.STDOUT)
        wait_for(self.ready, 10, "the %s to subscribe" % LABELS[name])
        if nagle is not None:
            check_nagle(nagle, "C references" if name.startswith("c_") else LABELS[name], self.process,
                        int(argv[2 if name.startswith("c_") else 3]))

    def ready(self):
        if self.process.poll() is not None:
            raise BenchBroken("the %s exited; see %s" % (LABELS[self.name], self.console.name))
        self.console.seek(0)
        return "ready" in self.console.read()

    def stop(self):
        """Its outputs as (t_ns, identity); None if it could not write them."""
        self.processes.stop(self.process, timeout=60)
        if not os.path.exists(self.out_path):
            return None
        outputs = []
        with open(self.out_path) as text:
            for line in text:
                stamp, _, rest = line.rstrip("\n").partition(" ")
                outputs.append((int(stamp), rest if self.name == "py_ref" else identity_of_payload(rest)))
        return outputs


def identity_of_payload(payload):
    try:
        command = json.loads(payload)
        kind = command["head"]["message_type"]
        if kind == 4:
            control = command["body"]["pin_setctrl"]
            return "p%d=%d" % (control["pin"], 1 if control["val"] else 0)
        if kind == 3:
            return "d%d" % command["body"]["pwm_ctrl"]["val"]
    except (ValueError, KeyError, TypeError):
        pass
    return "n"


def finish(process, timeout, what):
    """Waits for a program that sends; it must end well within the bound."""
    try:
        output, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise BenchBroken(what + " did not finish")
    if process.returncode != 0:
        raise BenchBroken(what + " failed: " + output.strip())


def read_sends(path):
    """A sender's record: (t_ns, identity) per command."""
    sends = []
    with open(path) as text:
        for line in text:
            stamp, _, identity = line.rstrip("\n").partition(" ")
            sends.append((int(stamp), identity))
    return sends


def publish(tools, port, rate, seconds, folder, kind="commands", nagle=None):
    count = max(2, int(rate * seconds))
    out_path = os.path.join(folder, "sent-%d.txt" % monotonic_ns())
    argv = [tools["pub"], HOST, str(port), TOPIC, str(rate), str(count), out_path, kind]
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if nagle is not None:
        check_nagle(nagle, "publisher", process, port)
    finish(process, seconds * 3 + 30, "the publisher")
    sends = read_sends(out_path)
    span = (sends[-1][0] - sends[0][0]) / 1e9
    return sends, (len(sends) - 1) / span if span > 0 else float(rate)


# ---------------------------------------------------------------------------
# Figures.

def percentile(sorted_values, fraction):
    if not sorted_values:
        return None
    index = min(len(sorted_values) - 1, max(0, int(round(fraction * len(sorted_values) + 0.5)) - 1))
    return sorted_values[index]


MATCH_WINDOW = 25  # within one cycle of 26 commands every output is unique


def match(sends, outputs):
    """Pairs each output with the command that made it, in order: a command
    skipped over is lost, an output that fits no command still due is out of
    order (or foreign). Latencies in ms."""
    latencies, lost, disorder, due = [], 0, 0, 0
    for t_ns, identity in outputs:
        found = None
        for j in range(due, min(due + MATCH_WINDOW, len(sends))):
            if sends[j][1] == identity and sends[j][0] <= t_ns:
                found = j
                break
        if found is None:
            disorder += 1
            continue
        lost += found - due
        latencies.append((t_ns - sends[found][0]) / 1e6)
        due = found + 1
    lost += len(sends) - due
    latencies.sort()
    return {
        "sent": len(sends), "matched": len(latencies), "lost": lost, "out_of_order": disorder,
        "p50_ms": percentile(latencies, 0.50), "p90_ms": percentile(latencies, 0.90),
        "p99_ms": percentile(latencies, 0.99), "p999_ms": percentile(latencies, 0.999),
        "max_ms": latencies[-1] if latencies else None,
    }


def second_of_pairs(sends, lines):
    """teleopctl's pairs: each command matched to its pin write in order, and
    the second's delivery (ms from the pair's send) with the worst of them."""
    outputs = [(t_ns, "p%d=%d" % (pin, value)) for t_ns, call, pin, value in lines
               if call == "digitalWrite" and pin in PAIR_PINS and t_ns >= sends[0][0]]
    firsts, seconds, due, lost = [], [], 0, 0
    for index, (sent_ns, identity) in enumerate(sends):
        found = next((j for j in range(due, len(outputs)) if outputs[j][1] == identity), None)
        if found is None:
            lost += 1
            continue
        due = found + 1
        (seconds if index % 2 == 1 else firsts).append((outputs[found][0] - sent_ns) / 1e6)
    seconds.sort()
    # The first of a pair never waits for Nagle: its worst is what the machine
    # and the path add by themselves in the same minute.
    return {"pairs": len(sends) // 2, "lost": lost, "second_p50_ms": percentile(seconds, 0.5),
            "second_max_ms": seconds[-1] if seconds else None, "first_max_ms": max(firsts) if firsts else None,
            "within_2ms": sum(1 for value in seconds if value <= PAIR_GOAL_MS)}


PAIR_GOAL_MS = 2.0


def kept_up(figures):
    return (figures["lost"] == 0 and figures["out_of_order"] == 0 and figures["p99_ms"] is not None
            and figures["p99_ms"] < PASS_P99_MS)


def jitter(ticks):
    deviations = sorted(abs((b - a) / 1e6 - 100.0) for a, b in zip(ticks, ticks[1:]))
    return {"ticks": len(ticks), "p99_ms": percentile(deviations, 0.99),
            "max_ms": deviations[-1] if deviations else None}


# ---------------------------------------------------------------------------
# Process cost, from /proc.

def proc_sample(pid):
    cpu_ns, switches = 0, 0
    by_thread = {}  # thread name: [CPU ns, context switches], threads of one name summed
    task_root = "/proc/%d/task" % pid
    for task in os.listdir(task_root):
        try:
            with open(os.path.join(task_root, task, "comm")) as text:
                name = text.read().strip()
            with open(os.path.join(task_root, task, "schedstat")) as text:
                task_cpu_ns = int(text.read().split()[0])
            task_switches = 0
            with open(os.path.join(task_root, task, "status")) as text:
                for line in text:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        task_switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue  # a thread that ended meanwhile
        cpu_ns += task_cpu_ns
        switches += task_switches
        figures = by_thread.setdefault(name, [0, 0])
        figures[0] += task_cpu_ns
        figures[1] += task_switches
    status = {}
    with open("/proc/%d/status" % pid) as text:
        for line in text:
            key, _, value = line.partition(":")
            status[key] = value.split()
    # VmRSS counts in full the library pages that every process using the
    # library shares; the proportional share and the private pages say what
    # this process really adds to the machine.
    rollup = {}
    with open("/proc/%d/smaps_rollup" % pid) as text:
        for line in text:
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                rollup[key] = int(value.split()[0])
    return {
        "t": time.monotonic(), "cpu_ns": cpu_ns, "switches": switches,
        "rss_kib": int(status["VmRSS"][0]), "hwm_kib": int(status["VmHWM"][0]),
        "pss_kib": rollup.get("Pss", 0),
        # Private_Clean counts a library's pages whenever no other process
        # maps that library yet (MiBs on a fresh machine), so the pages the
        # process wrote are its figure.
        "private_dirty_kib": rollup.get("Private_Dirty", 0), "private_clean_kib": rollup.get("Private_Clean", 0),
        "threads": int(status["Threads"][0]), "fds": len(os.listdir("/proc/%d/fd" % pid)),
        "by_thread": by_thread,
    }


def rss_by_mapping(pid):
    """Resident KiB per mapped file (libraries by their base name), heap, stacks and the rest."""
    sizes, current = {}, "anonymous"
    with open("/proc/%d/smaps" % pid) as text:
        for line in text:
            fields = line.split()
            if not fields:
                continue
            if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
                name = fields[5] if len(fields) >= 6 else "anonymous"
                current = os.path.basename(name) if name.startswith("/") else name
            elif fields[0] == "Rss:":
                sizes[current] = sizes.get(current, 0) + int(fields[1])
    return dict(sorted(sizes.items(), key=lambda item: -item[1]))


def idle_cost(before, after):
    seconds = after["t"] - before["t"]
    by_thread = {}
    for name, (cpu_ns, switches) in after["by_thread"].items():
        cpu_before, switches_before = before["by_thread"].get(name, (0, 0))
        by_thread[name] = {"cpu_percent": (cpu_ns - cpu_before) / 1e9 / seconds * 100.0,
                           "wakeups_per_s": (switches - switches_before) / seconds}
    return {
        "cpu_percent": (after["cpu_ns"] - before["cpu_ns"]) / 1e9 / seconds * 100.0,
        "wakeups_per_s": (after["switches"] - before["switches"]) / seconds,
        "rss_mib": after["rss_kib"] / 1024.0, "peak_rss_mib": after["hwm_kib"] / 1024.0,
        "pss_mib": after["pss_kib"] / 1024.0, "private_dirty_mib": after["private_dirty_kib"] / 1024.0,
        "private_clean_mib": after["private_clean_kib"] / 1024.0,
        "threads": after["threads"], "fds": after["fds"], "by_thread": by_thread,
    }


def wire_waits(lines, start_ns, end_ns):
    """The power monitor's bus waits that the wire's timing fixes, from the
    traced daemon's record: each one spins for its whole length."""
    waits = [value for t, call, pin, value in lines if call == "delayMicroseconds" and start_ns <= t <= end_ns]
    seconds = (end_ns - start_ns) / 1e9
    return {"cpu_percent": sum(waits) / 1e6 / seconds * 100.0, "waits_per_s": len(waits) / seconds}


# ---------------------------------------------------------------------------
# One run: brokers, daemons, and every phase.

class Run:
    def __init__(self, tools, profile, folder):
        self.tools, self.profile, self.folder = tools, profile, folder
        self.processes = Processes()
        self.nagle = {}  # client: TCP_NODELAY of its broker connection at each check

    def references(self, port, which=("c_ref", "py_ref")):
        started = {}
        if "c_ref" in which:
            started["c_ref"] = Reference(self.processes, "c_ref", [self.tools["c_ref"], HOST, str(port), TOPIC],
                                         self.folder, self.nagle)
        if "py_ref" in which:
            started["py_ref"] = Reference(self.processes, "py_ref",
                                          [self.tools["python"], self.tools["py_ref"], HOST, str(port), TOPIC],
                                          self.folder, self.nagle)
        return started

    def drain_daemon(self, daemon, expected, since_ns):
        """Trace lines until the daemon has acted on every command or stopped acting."""
        lines, last_count, quiet_since = [], -1, time.monotonic()
        give_up = time.monotonic() + 10
        while time.monotonic() < give_up:
            time.sleep(0.1)
            lines += daemon.new_trace_lines()
            count = len(command_outputs(lines, since_ns))
            if count >= expected:
                break
            if count != last_count:
                last_count, quiet_since = count, time.monotonic()
            elif time.monotonic() - quiet_since > 1.0:
                break
        return lines

    def load(self, daemon, port, rate, seconds, which=SUBSCRIBERS):
        """Commands at a steady rate; figures per subscriber, and the rate the publisher kept."""
        references = self.references(port, [name for name in which if name != "daemon"])
        daemon.new_trace_lines()  # only what this load makes counts
        sends, achieved = publish(self.tools, port, rate, seconds, self.folder,
                                  nagle=None if "publisher" in self.nagle else self.nagle)
        self.last_sends = sends
        lines = self.drain_daemon(daemon, len(sends), sends[0][0]) if "daemon" in which else []
        results = {}
        if "daemon" in which:
            results["daemon"] = match(sends, command_outputs(lines, sends[0][0]))
        for name, reference in references.items():
            outputs = reference.stop()
            results[name] = match(sends, outputs) if outputs is not None else None
        return results, achieved

    def run(self):
        profile, tools = self.profile, self.tools
        try:
            plain = Broker(self.processes, os.path.join(self.folder, "broker-default"))
            nodelay = Broker(self.processes, os.path.join(self.folder, "broker-nodelay"), "set_tcp_nodelay true\n")
            quiet = Broker(self.processes, os.path.join(self.folder, "broker-idle"))
            # The broker hands each message to its subscribers in the order they
            # subscribed, and the first in line is ahead by tens of microseconds.
            # One C reference subscribes before the daemon and one after it, so
            # the daemon is compared with the floor on both sides of its place.
            # Latency is measured with Nagle off end to end: the publisher, the
            # broker (set_tcp_nodelay) and every subscriber.
            ahead = Reference(self.processes, "c_ahead", [tools["c_ref"], HOST, str(nodelay.port), TOPIC],
                              self.folder, self.nagle)
            traced = Daemon(self.processes, tools["teleopd"], os.path.join(self.folder, "daemon"), plain.port, True)
            traced_nd = Daemon(self.processes, tools["teleopd"], os.path.join(self.folder, "daemon-nodelay"),
                               nodelay.port, True)
            idle = Daemon(self.processes, tools["teleopd"], os.path.join(self.folder, "daemon-idle"), quiet.port,
                          False)
            log("  waiting for the daemons to connect (start-up waits shortened: sim.startup_scale = %g)"
                % STARTUP_SCALE)
            for daemon, port in ((traced, plain.port), (traced_nd, nodelay.port), (idle, quiet.port)):
                wait_for(daemon.connected, 90, "teleopd to connect to its broker")
                check_nagle(self.nagle, "teleopd", daemon.process, port)
            time.sleep(1.0)
            result = {}
            result["idle"], result["jitter_idle"] = self.idle_phase(traced, idle, quiet.port)
            log("  latency at %d/s for %g s" % (profile["slow_rate"], profile["slow_s"]))
            result["latency_slow"], _ = self.load(traced_nd, nodelay.port, profile["slow_rate"], profile["slow_s"])
            slow_sends = self.last_sends
            log("  latency at %d/s for %g s" % (profile["fast_rate"], profile["fast_s"]))
            result["latency_fast"], _ = self.load(traced_nd, nodelay.port, profile["fast_rate"], profile["fast_s"])
            fast_sends = self.last_sends
            ahead_outputs = ahead.stop() or []
            for phase, sends, end in (("latency_slow", slow_sends, fast_sends[0][0]),
                                      ("latency_fast", fast_sends, fast_sends[-1][0] + 5e9)):
                window = [output for output in ahead_outputs if sends[0][0] <= output[0] < end]
                result[phase]["c_ahead"] = match(sends, window)
            result["jitter_load"] = self.jitter_under_load(traced, plain.port)
            log("  teleopctl's pairs, %d of them every %d ms, Nagle off and on" % (profile["pairs"], profile["pair_ms"]))
            result["ctl_pairs"] = self.ctl_pairs(traced, plain.port)
            log("  sustained rate, broker defaults")
            result["rate_default"] = self.rate_steps(traced, plain.port)
            log("  sustained rate, set_tcp_nodelay true")
            result["rate_nodelay"] = self.rate_steps(traced_nd, nodelay.port)
            result["nagle"] = {label: min(seen) for label, seen in self.nagle.items()}
            return result
        finally:
            self.processes.stop_all()

    def idle_phase(self, traced, idle, port):
        log("  idle cost for %g s" % self.profile["idle_s"])
        references = self.references(port)
        # The floor under the failsafe's 10 Hz tick, on this machine, now, and
        # under the daemon: the same loop spending the bus's waits every 3 s.
        loop = self.processes.start([self.tools["tick_loop"]], stdout=subprocess.DEVNULL)
        floor = self.processes.start([self.tools["tick_loop"], "bus"], stdout=subprocess.DEVNULL)
        time.sleep(1.0)
        pids = {"daemon": idle.process.pid, "tick_loop": loop.pid, "floor": floor.pid}
        pids.update({name: reference.process.pid for name, reference in references.items()})
        before = {name: proc_sample(pid) for name, pid in pids.items()}
        traced.new_trace_lines()
        start_ns = monotonic_ns()
        time.sleep(self.profile["idle_s"])
        end_ns = monotonic_ns()
        after = {name: proc_sample(pid) for name, pid in pids.items()}
        costs = {name: idle_cost(before[name], after[name]) for name in pids}
        for name, pid in pids.items():
            costs[name]["rss_by_mapping_kib"] = rss_by_mapping(pid)
        for reference in references.values():
            reference.stop()
        self.processes.stop(loop)
        self.processes.stop(floor)
        time.sleep(0.2)  # the trace writer's last batch
        lines = traced.new_trace_lines()
        costs["wire_waits"] = wire_waits(lines, start_ns, end_ns)
        return costs, jitter(tick_times(lines, start_ns, end_ns))

    def jitter_under_load(self, traced, port):
        """Commands that the daemon parses, prints and dispatches but that drive
        nothing: a pin or drive command would hold the failsafe off, and the
        neutral writes it makes on every tick are the tick's only trace."""
        rate, seconds = self.profile["fast_rate"], self.profile["jitter_s"]
        log("  failsafe jitter under %d/s for %g s" % (rate, seconds))
        traced.new_trace_lines()
        sends, _ = publish(self.tools, port, rate, seconds, self.folder, kind="inert")
        time.sleep(0.2)
        figures = jitter(tick_times(traced.new_trace_lines(), sends[0][0], sends[-1][0]))
        if figures["ticks"] < 2:
            raise BenchBroken("no failsafe ticks in the trace under load")
        return figures

    def ctl_pairs(self, traced, port):
        """Two commands back to back through teleopctl's broker link, over many
        pairs: as built (Nagle off), then with Nagle on as it sent before."""
        profile, results = self.profile, {}
        for setting in ("nagle-off", "nagle-on"):
            traced.new_trace_lines()
            out_path = os.path.join(self.folder, "pairs-%s-%d.txt" % (setting, monotonic_ns()))
            process = subprocess.Popen([self.tools["ctl_pairs"], HOST, str(port), DEVICE_ID, str(profile["pairs"]),
                                        str(profile["pair_ms"]), setting, out_path],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if setting == "nagle-off":
                check_nagle(self.nagle, "teleopctl", process, port)
            finish(process, profile["pairs"] * profile["pair_ms"] / 1e3 * 3 + 30, "teleopctl's pairs")
            time.sleep(0.2)  # the trace writer's last batch
            results[setting.replace("-", "_")] = second_of_pairs(read_sends(out_path), traced.new_trace_lines())
        return results

    def rate_steps(self, daemon, port):
        """Steps the rate up; each subscriber's figure is the highest step it kept
        up with (nothing lost or reordered, p99 under 10 ms). A subscriber that
        falls behind is left out of the steps above."""
        profile = self.profile
        active, best, steps = set(SUBSCRIBERS), {name: None for name in SUBSCRIBERS}, []
        rate = float(profile["step_first"])
        for _ in range(profile["step_limit"]):
            results, achieved = self.load(daemon, port, rate, profile["step_s"],
                                          which=[name for name in SUBSCRIBERS if name in active])
            if achieved < 0.95 * rate:
                steps.append({"rate": rate, "achieved": achieved, "publisher_limited": True})
                log("    %.0f/s: the publisher kept only %.0f/s; stepping stops" % (rate, achieved))
                break
            step = {"rate": rate, "achieved": achieved}
            for name, figures in results.items():
                if name not in active:
                    continue
                ok = figures is not None and kept_up(figures)
                step[name] = {"kept_up": ok, "p99_ms": figures and figures["p99_ms"],
                              "lost": figures and figures["lost"]}
                if ok:
                    best[name] = rate
                else:
                    active.discard(name)
            steps.append(step)
            log("    %.0f/s: %s" % (rate, ", ".join("%s %s" % (name, "ok" if step[name]["kept_up"] else "behind")
                                                   for name in SUBSCRIBERS if name in step)))
            if not active & {"daemon", "c_ref"}:
                break
            rate = round(rate * profile["step_factor"])
        return {"sustained": best, "steps": steps}


# ---------------------------------------------------------------------------
# Summary over runs: the median of each figure with its spread.

def flatten(value, prefix=""):
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            out.update(flatten(item, prefix + "." + key if prefix else key))
        return out
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return {prefix: value}
    return {}


def summarise(runs):
    keys = {}
    for run in runs:
        for key, value in flatten({k: v for k, v in run.items()}).items():
            if ".steps" in key or "rss_by_mapping" in key:
                continue
            keys.setdefault(key, []).append(value)
    return {key: {"median": statistics.median(values), "min": min(values), "max": max(values), "runs": values}
            for key, values in keys.items()}


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as text:
            for line in text:
                if line.lower().startswith(("model name", "hardware")):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cores": os.cpu_count(), "cpu": model, "arch": platform.machine(), "kernel": platform.release(),
            "load_before": list(os.getloadavg())}


# ---------------------------------------------------------------------------
# The table.

GOALS = {
    "idle.daemon.wakeups_per_s": 11.5, "idle.daemon.private_dirty_mib": 1.0,
    "jitter_idle.p99_ms": 2.0, "jitter_load.p99_ms": 2.0,
}


# The daemon's idle CPU against the floor in the same run: a C loop with the
# same 10 Hz tick that spends the bus's waits every 3 s. A share of a core
# would judge the machine's wake-ups, which cost what they cost where it runs.
FLOOR_GOAL = 1.25


def floor_goal(summary):
    daemon, floor = summary.get("idle.daemon.cpu_percent"), summary.get("idle.floor.cpu_percent")
    if daemon is None or floor is None or floor["median"] <= 0:
        return "-"
    times = daemon["median"] / floor["median"]
    spread = [d / f for d, f in zip(daemon["runs"], floor["runs"]) if f > 0]
    text = "%.2f x" % times
    if len(spread) > 1:
        text += " (%.2f-%.2f by run)" % (min(spread), max(spread))
    return "<= %g x the floor: %s, %s" % (FLOOR_GOAL, text, "met" if times <= FLOOR_GOAL else "NOT met")


def cell(summary, key, digits=3, spread=True):
    figure = summary.get(key)
    if figure is None:
        return "-"
    text = "%.*f" % (digits, figure["median"])
    if spread and figure["min"] != figure["max"]:
        text += " (%.*f-%.*f)" % (digits, figure["min"], digits, figure["max"])
    return text


def ratio(summary, key_a, key_b):
    a, b = summary.get(key_a), summary.get(key_b)
    if a is None or b is None or not b["median"]:
        return "-"
    return "%.2f" % (a["median"] / b["median"])


def c_mean(summary, phase, stat):
    """The C floor at the daemon's place in line: the mean of the references before and after it."""
    values = [summary["%s.%s.%s" % (phase, name, stat)]["median"] for name in ("c_ahead", "c_ref")
              if "%s.%s.%s" % (phase, name, stat) in summary]
    return sum(values) / len(values) if values else None


def c_ratios(summary, phase, stat):
    """The daemon's figure over the C mean: the median of the runs' own ratios
    (each run's subscribers shared one window) and their range; None without."""
    floor = c_mean(summary, phase, stat)
    daemon = summary.get("%s.daemon.%s" % (phase, stat))
    if not daemon or not floor:
        return None
    by_run = []
    for index, value in enumerate(daemon["runs"]):
        references = [summary["%s.%s.%s" % (phase, name, stat)]["runs"] for name in ("c_ahead", "c_ref")
                      if "%s.%s.%s" % (phase, name, stat) in summary]
        if all(len(runs) == len(daemon["runs"]) for runs in references) and references:
            mean = sum(runs[index] for runs in references) / len(references)
            if mean:
                by_run.append(value / mean)
    if not by_run:
        by_run = [daemon["median"] / floor]
    return statistics.median(by_run), min(by_run), max(by_run)


def c_ratio(summary, phase, stat):
    ratios = c_ratios(summary, phase, stat)
    if ratios is None:
        return "-"
    median, low, high = ratios
    return "%.2f" % median if low == high else "%.2f (%.2f-%.2f)" % (median, low, high)


# At 1,000 commands/s the console's writes are off the command path, so the
# daemon keeps to the C subscriber that parses the same JSON, at its place in
# the broker's line.
LATENCY_GOALS = {
    "latency_slow": dict(p50=1.25, p99=1.2, p999=None, p99_plus_ms=0.5,
                         text="p99 <= 1.2 x C and <= C + 0.5 ms, p50 <= 1.25 x C, p99 <= Python's"),
    "latency_fast": dict(p50=1.05, p99=1.0, p999=1.2, p99_plus_ms=None,
                         text="p50 <= 1.05 x C, p99 <= 1.0 x C, p99.9 <= 1.2 x C, p99 <= Python's"),
}


def latency_goal(summary, phase):
    """The phase's goal against the mean of the two C references, and p99 no worse than Python's."""
    def m(name, stat):
        figure = summary.get("%s.%s.%s" % (phase, name, stat))
        return figure["median"] if figure else None
    goal = LATENCY_GOALS[phase]
    d99, c99, p99, d50, c50 = m("daemon", "p99_ms"), c_mean(summary, phase, "p99_ms"), m("py_ref", "p99_ms"), \
        m("daemon", "p50_ms"), c_mean(summary, phase, "p50_ms")
    if None in (d99, c99, d50, c50):
        return "-"
    # Judged on the ratios as the table shows them, the median over the runs.
    verdicts = [("p50", c_ratios(summary, phase, "p50_ms")[0] <= goal["p50"]),
                ("p99", c_ratios(summary, phase, "p99_ms")[0] <= goal["p99"]),
                ("p99 against Python's", p99 is None or d99 <= p99)]
    if goal["p99_plus_ms"] is not None:
        verdicts.append(("p99 + 0.5 ms", d99 <= c99 + goal["p99_plus_ms"]))
    p999 = c_ratios(summary, phase, "p999_ms")
    if goal["p999"] is not None and p999 is not None:
        verdicts.append(("p99.9", p999[0] <= goal["p999"]))
    missed = [name for name, met in verdicts if not met]
    return "met" if not missed else "NOT met (%s)" % ", ".join(missed)


# command_bench's cases, the CPU time per command of the benchmark's thread.
# The boat's case waits for its drive worker, so its time holds the hand-over
# and is shown without the goal.
COMMAND_BENCH_CASES = (("BM_CarDrive", "car drive"), ("BM_CarPin", "car pin"),
                       ("BM_SwitchBoardPin", "switch pin"), ("BM_PanTiltDrive", "pan-tilt drive"),
                       ("BM_BoatDrive/real_time", "boat drive (waits for its worker)"))
COMMAND_BENCH_GOAL_US = 2.0


def command_bench_figures(build_dir, profile):
    """CPU microseconds per command by case, or {} where command_bench was not built."""
    binary = os.path.join(build_dir, "bench", "command_bench")
    if not os.access(binary, os.X_OK):
        log("command_bench not built (no Google Benchmark?): its figures are left out")
        return {}
    # Its own display is the console table; the figures come from the file it writes beside it.
    with tempfile.TemporaryDirectory(prefix="teleopd-command-bench-") as folder:
        out_path = os.path.join(folder, "command_bench.json")
        done = subprocess.run([binary, "--benchmark_out=" + out_path, "--benchmark_out_format=json",
                               "--benchmark_min_time=%g" % profile["bench_min_s"]],
                              capture_output=True, text=True)
        try:
            with open(out_path) as out:
                cases = json.load(out)["benchmarks"]
        except (OSError, ValueError, KeyError) as error:
            log("command_bench gave no figures (%s, status %d): %s" % (error, done.returncode, done.stderr[-400:]))
            return {}
    figures = {}
    for case in cases:
        unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[case.get("time_unit", "ns")]
        figures[case["name"]] = case["cpu_time"] * unit
    return figures


def command_bench_lines(figures):
    if not figures:
        return []
    rows = ["command_bench, CPU us per command (goal <= %g us but the boat's)" % COMMAND_BENCH_GOAL_US]
    for name, label in COMMAND_BENCH_CASES:
        if name not in figures:
            continue
        goal = "" if name.startswith("BM_BoatDrive") else (
            "met" if figures[name] <= COMMAND_BENCH_GOAL_US else "NOT met")
        rows.append("  %-36s %8.3f   %s" % (label, figures[name], goal))
    return rows


def table(summary, info, profile):
    rows = []
    rows.append("teleopd end-to-end benchmark: median of %d run(s), (min-max) where runs differ" % len(
        summary.get("idle.daemon.threads", {"runs": [0]})["runs"]))
    rows.append("machine: %d cores, %s (%s), load %s before, %s after" % (
        info["cores"], info["cpu"], info["arch"], " ".join("%.2f" % x for x in info["load_before"]),
        " ".join("%.2f" % x for x in info["load_after"])))
    rows.append(nagle_line(summary))
    rows.append("")
    wide = "%-24s %-22s %-22s %-22s %-22s %s"
    for phase, rate, seconds in (("latency_slow", profile["slow_rate"], profile["slow_s"]),
                                 ("latency_fast", profile["fast_rate"], profile["fast_s"])):
        rows.append(wide % ("latency ms, %d/s %gs" % (rate, seconds), "teleopd", "C parsing, before",
                            "C parsing, after", "Python, after", "teleopd/C (mean; median by run)"))
        for stat, label in (("p50_ms", "p50"), ("p90_ms", "p90"), ("p99_ms", "p99"), ("p999_ms", "p99.9"),
                            ("max_ms", "max")):
            rows.append(wide % ("  " + label, cell(summary, "%s.daemon.%s" % (phase, stat)),
                                cell(summary, "%s.c_ahead.%s" % (phase, stat)),
                                cell(summary, "%s.c_ref.%s" % (phase, stat)),
                                cell(summary, "%s.py_ref.%s" % (phase, stat)), c_ratio(summary, phase, stat)))
        rows.append(wide % ("  lost / out of order", *[
            "%s / %s" % (cell(summary, "%s.%s.lost" % (phase, name), 0),
                         cell(summary, "%s.%s.out_of_order" % (phase, name), 0))
            for name in ("daemon", "c_ahead", "c_ref", "py_ref")], ""))
        rows.append("  goal (%s): " % LATENCY_GOALS[phase]["text"] + latency_goal(summary, phase))
        rows.append("")
    head = "%-26s %-24s %-24s %-24s %-16s %s"
    rows.append(head % ("sustained rate /s", "teleopd", "C reference", "Python reference", "teleopd/C",
                        "goal: >= 0.9 x C"))
    for phase, label in (("rate_default", "  broker defaults"), ("rate_nodelay", "  set_tcp_nodelay true")):
        d = "%s.sustained.daemon" % phase
        c = "%s.sustained.c_ref" % phase
        r = ratio(summary, d, c)
        goal = "-" if r == "-" else ("met" if float(r) >= 0.9 else "NOT met")
        rows.append(head % (label, cell(summary, d, 0), cell(summary, c, 0),
                            cell(summary, "%s.sustained.py_ref" % phase, 0), r, goal))
    rows.append("")
    idle = "%-26s %-22s %-20s %-22s %-20s %-22s %s"
    rows.append(idle % ("idle %gs, trace off" % profile["idle_s"], "teleopd", "C reference", "Python reference",
                        "bare 10 Hz loop", "floor: loop + bus", "goal"))
    for stat, label, digits in (("cpu_percent", "  CPU % of one core", 3), ("wakeups_per_s", "  wake-ups /s", 1),
                                ("rss_mib", "  resident MiB", 2), ("peak_rss_mib", "  peak resident MiB", 2),
                                ("pss_mib", "  proportional (Pss) MiB", 2),
                                ("private_dirty_mib", "  private dirty MiB", 2),
                                ("private_clean_mib", "  private clean MiB", 2),
                                ("threads", "  threads", 0), ("fds", "  descriptors", 0)):
        key = "idle.daemon." + stat
        goal = ""
        if key in GOALS and key in summary:
            goal = "<= %g: %s" % (GOALS[key], "met" if summary[key]["median"] <= GOALS[key] else "NOT met")
        if key == "idle.daemon.cpu_percent":
            goal = floor_goal(summary)
        rows.append(idle % (label, cell(summary, key, digits), cell(summary, "idle.c_ref." + stat, digits),
                            cell(summary, "idle.py_ref." + stat, digits),
                            cell(summary, "idle.tick_loop." + stat, digits),
                            cell(summary, "idle.floor." + stat, digits), goal))
    rows.append("")
    rows.extend(thread_rows(summary, head))
    rows.append("")
    rows.append(head % ("failsafe tick jitter ms", "p99", "max", "ticks", "", "goal: p99 <= 2"))
    for phase, label in (("jitter_idle", "  idle"), ("jitter_load", "  %d/s inert commands" % profile["fast_rate"])):
        key = phase + ".p99_ms"
        goal = "-" if key not in summary else ("met" if summary[key]["median"] <= 2.0 else "NOT met")
        rows.append(head % (label, cell(summary, key), cell(summary, phase + ".max_ms"),
                            cell(summary, phase + ".ticks", 0), "", goal))
    rows.append("")
    rows.extend(pair_rows(summary, profile))
    return "\n".join(rows)


# The daemon's threads by name, in the order the idle breakdown shows them.
IDLE_THREADS = (("failsafe", "  failsafe tick"), ("report", "  report"), ("connection", "  connection"),
                ("console", "  console writer"), ("recorder", "  flight recorder"))


def thread_rows(summary, head):
    """Where the daemon's idle CPU goes: the tick beside the bare loop that
    does the same 10 Hz wake-up, and the bus's waits, which the wire's timing
    fixes, apart from the rest of the report thread."""
    prefix = "idle.daemon.by_thread."
    rows = [head % ("teleopd idle by thread", "CPU % of one core", "wake-ups /s", "CPU us per wake-up", "", "")]

    def median(key):
        return summary[key]["median"] if key in summary else None

    def per_wakeup(name):
        cpu, wakeups = median(prefix + name + ".cpu_percent"), median(prefix + name + ".wakeups_per_s")
        return "-" if not cpu or not wakeups else "%.1f" % (cpu / 100.0 * 1e6 / wakeups)

    for name, label in IDLE_THREADS:
        note = ""
        loop = median("idle.tick_loop.cpu_percent")
        tick = median(prefix + name + ".cpu_percent")
        if name == "failsafe" and loop and tick is not None:
            note = "%.2f x the bare 10 Hz loop (%.3f)" % (tick / loop, loop)
        rows.append(head % (label, cell(summary, prefix + name + ".cpu_percent"),
                            cell(summary, prefix + name + ".wakeups_per_s", 1), per_wakeup(name), "", note))
        if name == "report":
            rows.append(head % ("    of it the bus's waits", cell(summary, "idle.wire_waits.cpu_percent"),
                                "", "", "", "%s waits/s, each as long as the wire's timing asks" %
                                cell(summary, "idle.wire_waits.waits_per_s", 0, spread=False)))
    named = {name for name, _ in IDLE_THREADS}
    others = sorted({key[len(prefix):].rsplit(".", 1)[0] for key in summary if key.startswith(prefix)} - named)
    rest = sum(median(prefix + name + ".cpu_percent") or 0.0 for name in others)
    rows.append(head % ("  the others", "%.3f" % rest, "", "", "", ", ".join(others)))
    rows.extend(floor_rows(summary, head))
    return rows


def floor_rows(summary, head):
    """What no daemon with this 10 Hz tick and this bus can go under on this
    machine, measured in the same run: the loop that spends the bus's waits
    every 3 s, beside the bare loop and the bus's waits as the daemon's
    record has them."""
    floor, loop = summary.get("idle.floor.cpu_percent"), summary.get("idle.tick_loop.cpu_percent")
    waits = summary.get("idle.wire_waits.cpu_percent")
    if floor is None or loop is None or not loop["median"]:
        return []
    note = "the loop with the bus's waits: %.2f x the bare loop" % (floor["median"] / loop["median"])
    if waits is not None:
        note += "; bare loop + the daemon's recorded waits %.3f" % (loop["median"] + waits["median"])
    return [head % ("  the floor here", cell(summary, "idle.floor.cpu_percent"), "", "", "", note)]


def nagle_line(summary):
    """Whether every client's connection to the broker had Nagle off, as read from the kernel."""
    prefix = "nagle."
    seen = {key[len(prefix):]: summary[key]["min"] for key in summary if key.startswith(prefix)}
    if not seen:
        return "Nagle: not checked"
    off = sorted(name for name, value in seen.items() if value == 1)
    on = sorted(name for name, value in seen.items() if value == 0)
    unseen = sorted(name for name, value in seen.items() if value < 0)
    text = "Nagle (TCP_NODELAY as each process's socket holds it): off on " + ", ".join(off) if off else "Nagle:"
    if on:
        text += "; ON on " + ", ".join(on)
    if unseen:
        text += "; connection not seen for " + ", ".join(unseen)
    return text + "; the latency brokers set_tcp_nodelay true"


def pair_rows(summary, profile):
    """teleopctl's two commands back to back: the second's delivery to the pin."""
    head = "%-26s %-24s %-24s %-24s %-24s %s"
    rows = [head % ("teleopctl pairs, %d every %d ms" % (profile["pairs"], profile["pair_ms"]),
                    "second: p50 ms", "second: worst ms", "second within %g ms" % PAIR_GOAL_MS,
                    "first: worst ms", "goal: worst <= %g ms" % PAIR_GOAL_MS)]
    for setting, label in (("nagle_off", "  Nagle off (as built)"), ("nagle_on", "  Nagle on (as before)")):
        key = "ctl_pairs.%s." % setting
        worst = summary.get(key + "second_max_ms")
        goal = "" if setting == "nagle_on" or worst is None else (
            "met" if worst["median"] <= PAIR_GOAL_MS else "NOT met")
        rows.append(head % (label, cell(summary, key + "second_p50_ms"), cell(summary, key + "second_max_ms"),
                            "%s of %s" % (cell(summary, key + "within_2ms", 0), cell(summary, key + "pairs", 0)),
                            cell(summary, key + "first_max_ms"), goal))
    return rows


def mapping_lines(runs):
    """Where the resident memory is, so that what each library adds can be counted."""
    lines = []
    for name in ("daemon", "c_ref"):
        sizes = runs[-1]["idle"][name].get("rss_by_mapping_kib", {})
        top = [item for item in sizes.items() if item[1] > 0][:10]
        lines.append("%s resident KiB by mapping (last run): %s" % (
            LABELS[name], ", ".join("%s %d" % item for item in top)))
    return "\n".join(lines)


# ---------------------------------------------------------------------------

def find_tools(build_dir):
    here = os.path.dirname(os.path.abspath(__file__))
    tools = {
        "teleopd": os.path.join(build_dir, "teleopd"),
        "pub": os.path.join(build_dir, "bench", "e2e", "bench_pub"),
        "c_ref": os.path.join(build_dir, "bench", "e2e", "bench_ref_sub"),
        "tick_loop": os.path.join(build_dir, "bench", "e2e", "bench_tick_loop"),
        "ctl_pairs": os.path.join(build_dir, "bench", "e2e", "bench_ctl_pairs"),
        "py_ref": os.path.join(here, "ref_sub.py"),
        "python": sys.executable,
    }
    for name, path in tools.items():
        if not os.access(path, os.X_OK if name != "py_ref" else os.R_OK):
            raise BenchBroken("missing %s (%s): build first" % (name, path))
    if shutil.which("mosquitto") is None:
        raise BenchBroken("mosquitto is not installed")
    try:
        import paho.mqtt.client  # noqa: F401  (the Python reference needs it)
    except ImportError:
        raise BenchBroken("paho-mqtt is missing for %s (Debian: python3-paho-mqtt)" % sys.executable)
    return tools


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="build folder holding teleopd and bench/e2e")
    parser.add_argument("--quick", action="store_true", help="a few seconds per step, one run (for CI)")
    parser.add_argument("--runs", type=int, help="number of runs (default 3, quick 1)")
    parser.add_argument("--json", help="where to write the figures (default BUILD/bench-e2e.json)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder (logs, traces)")
    args = parser.parse_args()
    profile = dict(QUICK if args.quick else FULL)
    if args.runs:
        profile["runs"] = args.runs
    json_path = args.json or os.path.join(args.build, "bench-e2e.json")
    try:
        tools = find_tools(os.path.abspath(args.build))
        # A program just linked has its pages dirty in the page cache until
        # they are written back, and they count as its Private_Dirty (some
        # 400 KiB for the daemon) while that lasts.
        os.sync()
        info = machine()
        runs = []
        for number in range(profile["runs"]):
            folder = tempfile.mkdtemp(prefix="teleopd-bench-")
            log("run %d of %d in %s" % (number + 1, profile["runs"], folder))
            try:
                runs.append(Run(tools, profile, folder).run())
            finally:
                if args.keep:
                    log("kept " + folder)
                else:
                    shutil.rmtree(folder, ignore_errors=True)
        micro = command_bench_figures(os.path.abspath(args.build), profile)
        info["load_after"] = list(os.getloadavg())
        summary = summarise(runs)
        for needed in ("latency_slow.daemon.p50_ms", "latency_slow.c_ref.p50_ms", "latency_slow.py_ref.p50_ms",
                       "idle.daemon.cpu_percent", "jitter_idle.p99_ms"):
            if needed not in summary:
                raise BenchBroken("no figure for " + needed)
    except Broken as broken:
        log("benchmark broken: %s" % broken)
        return 1
    print(table(summary, info, profile))
    for line in command_bench_lines(micro):
        print(line)
    print(mapping_lines(runs))
    with open(json_path, "w") as out:
        json.dump({"machine": info, "profile": profile, "summary": summary, "runs": runs,
                   "command_bench_cpu_us": micro}, out, indent=1)
    print("figures as JSON: " + json_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
