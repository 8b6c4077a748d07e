"""End-to-end benchmark: command-to-pin latency, sustained rate, idle cost and
failsafe jitter of teleopd on the simulated board, measured in the same run
and on the same broker as two reference subscribers (plain C, and Python with
paho-mqtt). Prints one table and writes the same figures as JSON.

It exits non-zero only when the benchmark itself cannot run or measure (a
program missing, a broker or daemon that does not come up, a phase with no
data at all); a slow figure is reported, never judged.
"""
import argparse
import json
import os
import platform
import shutil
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
            step_s=2.0, step_first=1000, step_factor=1.25, step_limit=40)
QUICK = dict(bench_min_s=0.1, runs=1, idle_s=4, slow_rate=50, slow_s=3, fast_rate=1000, fast_s=2, jitter_s=2,
             step_s=0.5, step_first=1000, step_factor=2.0, step_limit=4)

SUBSCRIBERS = ("daemon", "c_ref", "py_ref")
LABELS = {"daemon": "teleopd", "c_ref": "C reference", "c_ahead": "C reference ahead", "py_ref": "Python reference"}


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
# Reference subscribers and the publisher.

class Reference:
    def __init__(self, processes, name, argv, folder):
        self.name = name
        self.out_path = os.path.join(folder, "%s-%d.txt" % (name, monotonic_ns()))
        self.console = open(self.out_path + ".log", "w+")
        self.processes = processes
        self.process = processes.start(argv + [self.out_path], stdout=self.console, stderr=subprocess.STDOUT)
        wait_for(self.ready, 10, "the %s to subscribe" % LABELS[name])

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


def publish(tools, port, rate, seconds, folder, kind="commands"):
    count = max(2, int(rate * seconds))
    out_path = os.path.join(folder, "sent-%d.txt" % monotonic_ns())
    argv = [tools["pub"], HOST, str(port), TOPIC, str(rate), str(count), out_path, kind]
    result = subprocess.run(argv, capture_output=True, text=True, timeout=seconds * 3 + 30)
    if result.returncode != 0:
        raise BenchBroken("the publisher failed: " + result.stderr.strip())
    sends = []
    with open(out_path) as text:
        for line in text:
            stamp, _, identity = line.rstrip("\n").partition(" ")
            sends.append((int(stamp), identity))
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
        "p99_ms": percentile(latencies, 0.99), "max_ms": latencies[-1] if latencies else None,
    }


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
        "private_kib": rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0),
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
        "pss_mib": after["pss_kib"] / 1024.0, "private_mib": after["private_kib"] / 1024.0,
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

    def references(self, port, which=("c_ref", "py_ref")):
        started = {}
        if "c_ref" in which:
            started["c_ref"] = Reference(self.processes, "c_ref", [self.tools["c_ref"], HOST, str(port), TOPIC],
                                         self.folder)
        if "py_ref" in which:
            started["py_ref"] = Reference(self.processes, "py_ref",
                                          [self.tools["python"], self.tools["py_ref"], HOST, str(port), TOPIC],
                                          self.folder)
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
        sends, achieved = publish(self.tools, port, rate, seconds, self.folder)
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
            ahead = Reference(self.processes, "c_ahead", [tools["c_ref"], HOST, str(plain.port), TOPIC], self.folder)
            traced = Daemon(self.processes, tools["teleopd"], os.path.join(self.folder, "daemon"), plain.port, True)
            traced_nd = Daemon(self.processes, tools["teleopd"], os.path.join(self.folder, "daemon-nodelay"),
                               nodelay.port, True)
            idle = Daemon(self.processes, tools["teleopd"], os.path.join(self.folder, "daemon-idle"), quiet.port,
                          False)
            log("  waiting for the daemons to connect (start-up waits shortened: sim.startup_scale = %g)"
                % STARTUP_SCALE)
            for daemon in (traced, traced_nd, idle):
                wait_for(daemon.connected, 90, "teleopd to connect to its broker")
            time.sleep(1.0)
            result = {}
            result["idle"], result["jitter_idle"] = self.idle_phase(traced, idle, quiet.port)
            log("  latency at %d/s for %g s" % (profile["slow_rate"], profile["slow_s"]))
            result["latency_slow"], _ = self.load(traced, plain.port, profile["slow_rate"], profile["slow_s"])
            slow_sends = self.last_sends
            log("  latency at %d/s for %g s" % (profile["fast_rate"], profile["fast_s"]))
            result["latency_fast"], _ = self.load(traced, plain.port, profile["fast_rate"], profile["fast_s"])
            fast_sends = self.last_sends
            ahead_outputs = ahead.stop() or []
            for phase, sends, end in (("latency_slow", slow_sends, fast_sends[0][0]),
                                      ("latency_fast", fast_sends, fast_sends[-1][0] + 5e9)):
                window = [output for output in ahead_outputs if sends[0][0] <= output[0] < end]
                result[phase]["c_ahead"] = match(sends, window)
            result["jitter_load"] = self.jitter_under_load(traced, plain.port)
            log("  sustained rate, broker defaults")
            result["rate_default"] = self.rate_steps(traced, plain.port)
            log("  sustained rate, set_tcp_nodelay true")
            result["rate_nodelay"] = self.rate_steps(traced_nd, nodelay.port)
            return result
        finally:
            self.processes.stop_all()

    def idle_phase(self, traced, idle, port):
        log("  idle cost for %g s" % self.profile["idle_s"])
        references = self.references(port)
        # The floor under the failsafe's 10 Hz tick, on this machine, now.
        loop = self.processes.start([self.tools["tick_loop"]], stdout=subprocess.DEVNULL)
        time.sleep(1.0)
        pids = {"daemon": idle.process.pid, "tick_loop": loop.pid}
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
    "idle.daemon.cpu_percent": 0.08, "idle.daemon.wakeups_per_s": 15, "idle.daemon.rss_mib": 5.0,
    "idle.daemon.private_mib": 1.0,
    "jitter_idle.p99_ms": 2.0, "jitter_load.p99_ms": 2.0,
}


# The daemon's idle CPU against a bare loop doing the same 10 Hz tick in the same run.
TICK_LOOP_GOAL = 1.5


def tick_loop_goal(summary):
    daemon, loop = summary.get("idle.daemon.cpu_percent"), summary.get("idle.tick_loop.cpu_percent")
    if daemon is None or loop is None or loop["median"] <= 0:
        return "-"
    times = daemon["median"] / loop["median"]
    return "%.2f x, %s" % (times, "met" if times <= TICK_LOOP_GOAL else "NOT met")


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


def c_ratio(summary, phase, stat):
    floor = c_mean(summary, phase, stat)
    daemon = summary.get("%s.daemon.%s" % (phase, stat))
    return "%.2f" % (daemon["median"] / floor) if daemon and floor else "-"


# At 1,000 commands/s the console's writes are off the command path, so the
# daemon keeps to the C floor at its place in the broker's line.
LATENCY_GOALS = {
    "latency_slow": dict(p50=1.25, p99=1.2, p99_plus_ms=0.5,
                         text="p99 <= 1.2 x C and <= C + 0.5 ms, p50 <= 1.25 x C, p99 <= Python's"),
    "latency_fast": dict(p50=1.1, p99=1.0, p99_plus_ms=None, text="p50 <= 1.1 x C, p99 <= 1.0 x C, p99 <= Python's"),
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
    met = d99 <= goal["p99"] * c99 and d50 <= goal["p50"] * c50 and (p99 is None or d99 <= p99)
    if goal["p99_plus_ms"] is not None:
        met = met and d99 <= c99 + goal["p99_plus_ms"]
    return "met" if met else "NOT met"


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
    rows.append("")
    wide = "%-24s %-22s %-22s %-22s %-22s %s"
    for phase, rate, seconds in (("latency_slow", profile["slow_rate"], profile["slow_s"]),
                                 ("latency_fast", profile["fast_rate"], profile["fast_s"])):
        rows.append(wide % ("latency ms, %d/s %gs" % (rate, seconds), "teleopd", "C, subscribed before",
                            "C, subscribed after", "Python, after", "teleopd/C (mean)"))
        for stat in ("p50_ms", "p90_ms", "p99_ms", "max_ms"):
            rows.append(wide % ("  " + stat[:-3], cell(summary, "%s.daemon.%s" % (phase, stat)),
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
    rows.append(head % ("idle %gs, trace off" % profile["idle_s"], "teleopd", "C reference", "Python reference",
                        "bare 10 Hz loop", "goal"))
    for stat, label, digits in (("cpu_percent", "  CPU % of one core", 3), ("wakeups_per_s", "  wake-ups /s", 1),
                                ("rss_mib", "  resident MiB", 2), ("peak_rss_mib", "  peak resident MiB", 2),
                                ("pss_mib", "  proportional (Pss) MiB", 2),
                                ("private_mib", "  private MiB", 2),
                                ("threads", "  threads", 0), ("fds", "  descriptors", 0)):
        key = "idle.daemon." + stat
        goal = ""
        if key in GOALS and key in summary:
            goal = "<= %g: %s" % (GOALS[key], "met" if summary[key]["median"] <= GOALS[key] else "NOT met")
        if key == "idle.daemon.cpu_percent":
            goal += ", <= %g x the loop: %s" % (TICK_LOOP_GOAL, tick_loop_goal(summary))
        rows.append(head % (label, cell(summary, key, digits), cell(summary, "idle.c_ref." + stat, digits),
                            cell(summary, "idle.py_ref." + stat, digits),
                            cell(summary, "idle.tick_loop." + stat, digits, spread=False), goal))
    rows.append("")
    rows.extend(thread_rows(summary, head))
    rows.append("")
    rows.append(head % ("failsafe tick jitter ms", "p99", "max", "ticks", "", "goal: p99 <= 2"))
    for phase, label in (("jitter_idle", "  idle"), ("jitter_load", "  %d/s inert commands" % profile["fast_rate"])):
        key = phase + ".p99_ms"
        goal = "-" if key not in summary else ("met" if summary[key]["median"] <= 2.0 else "NOT met")
        rows.append(head % (label, cell(summary, key), cell(summary, phase + ".max_ms"),
                            cell(summary, phase + ".ticks", 0), "", goal))
    return "\n".join(rows)


# The daemon's threads by name, in the order the idle breakdown shows them.
IDLE_THREADS = (("failsafe", "  failsafe tick"), ("report", "  report"), ("connection", "  connection"),
                ("console", "  console writer"))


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
    machine: the bare loop's wake-ups and the bus's waits, both measured in
    the same run. Where a wake-up is dear (a virtual machine) the floor alone
    can be over the idle goals, and the table says so rather than leave the
    daemon's own figure to carry it."""
    loop, waits = summary.get("idle.tick_loop.cpu_percent"), summary.get("idle.wire_waits.cpu_percent")
    if loop is None or waits is None or not loop["median"]:
        return []
    floor = loop["median"] + waits["median"]
    times = floor / loop["median"]
    goal = GOALS["idle.daemon.cpu_percent"]
    over = [text for text, is_over in (("<= %g" % goal, floor > goal),
                                       ("<= %g x the loop" % TICK_LOOP_GOAL, times > TICK_LOOP_GOAL)) if is_over]
    note = "the bare loop and the bus's waits: %.2f x the loop" % times
    if over:
        note += "; over %s before the daemon does anything else" % " and ".join(over)
    return [head % ("  the floor here", "%.3f" % floor, "", "", "", note)]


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
