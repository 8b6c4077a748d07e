"""Fleet benchmark: N teleopd devices on the simulated board, each in a
network namespace of its own with its own address on a bridge and its own
broker account, against a mosquitto in a namespace of its own.

It prints how long the fleet takes to come online, the command-to-pin latency
across the fleet with the app's 300 ms pace on every device at once, loss,
the broker's and the daemons' CPU and memory, how the fleet comes back after
the broker is lost (restarted, killed, silent or cut off: --fault), and what
teleopctl lists at the end. With --cluster it runs the same against a broker
cluster instead (see cluster.py beside this file).

Everything it makes (namespaces, the bridge, processes, files) is removed when
it ends, also when it fails or is interrupted. Every wait is bounded. It exits
non-zero only when it cannot run or measure; slow figures are reported, never
judged. Needs root (network namespaces).
"""
import argparse
import contextlib
import gc
import json
import os
import re
import signal
import statistics
import sys
import subprocess
import tempfile
import threading
import time

import fleetnet

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "python"))
from stand_ins import write_stand_ins  # noqa: E402

PACE_S = 0.3
# Pins that no device's start-up, failsafe or power monitor touches, so that
# each write of one in a trace is a command's.
COMMAND_PINS = (3, 4, 8, 9, 11, 12, 13, 14, 15, 17, 18, 19)
# The car's failsafe puts the throttle back to this duty on every tick it fires.
NEUTRAL_WRITE = (21, 75)
# One line of the simulated board's trace, as it writes them.
TRACE_WRITE = re.compile(rb'"t_ns":(\d+),"call":"(digitalWrite|pwmWrite)","pin":(\d+),"value":(-?\d+)')
FAILSAFE_LIMIT_MS = 500
REJOIN_TIMEOUT_S = 90


class BenchBroken(Exception):
    """The benchmark could not run or measure: the only way it fails."""


def log(text):
    print(text, file=sys.stderr, flush=True)


def monotonic_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    index = min(len(ordered) - 1, max(0, int(round(fraction * (len(ordered) - 1)))))
    return ordered[index]


def device_id(index):
    return "FL01D%04d" % index


def password_of(device):
    """Each device's own password, new for each run."""
    return "pw-%s-%d" % (device, os.getpid())


# ---------------------------------------------------------------------------
# Processes: their CPU time and memory, read from /proc.

def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return float("nan")


def memory_kib(pid):
    """Proportional and private memory (smaps_rollup), and the resident set."""
    figures = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as rollup:
            for line in rollup:
                name, _, rest = line.partition(":")
                if name in ("Rss", "Pss", "Private_Clean", "Private_Dirty"):
                    figures[name] = int(rest.split()[0])
    except OSError:
        return None
    figures["Private"] = figures.pop("Private_Clean", 0) + figures.pop("Private_Dirty", 0)
    return figures


# ---------------------------------------------------------------------------
# The app's side: one MQTT client in the broker's namespace.

class App:
    """Publishes the commands and notes when each device says it is online or offline."""

    # Short enough that every run crosses several of the app's keepalive pings.
    KEEPALIVE_S = 10

    def __init__(self, host, port, user, password, protocol, senders=1):
        import paho.mqtt.client as mqtt

        self.mqtt = mqtt
        self.online_at = {}  # device ID -> monotonic ns of the latest "online"
        self.offline_at = {}  # device ID -> monotonic ns of each "offline"
        self.lock = threading.Lock()
        version = mqtt.MQTTv311 if protocol == "3.1.1" else mqtt.MQTTv5
        self.client = mqtt.Client(client_id="fleet-app-%d" % os.getpid(), protocol=version)
        self.client.username_pw_set(user, password)
        self.client.on_message = self.on_message
        self.client.on_connect = self.on_connect
        self.client.reconnect_delay_set(1, 1)
        self.connected = threading.Event()
        self.own_loop = False
        self.client.connect_async(host, port, keepalive=self.KEEPALIVE_S)
        self.client.loop_start()
        # More connections to send the commands on, each with its own network
        # thread: the cluster handles each connection in processes of its own,
        # and one connection's share of a node tops out below the pace of a
        # couple of thousand devices. A fleet of phones sends on one each.
        self.senders = []
        for number in range(1, senders):
            sender = mqtt.Client(client_id="fleet-app-%d-%d" % (os.getpid(), number), protocol=version)
            sender.username_pw_set(user, password)
            sender.on_connect = lambda client, *_: fleetnet.set_nodelay(client)
            sender.reconnect_delay_set(1, 1)
            sender.connect_async(host, port, keepalive=self.KEEPALIVE_S)
            sender.loop_start()
            self.senders.append(sender)

    def on_connect(self, client, userdata, flags, rc, properties=None):
        fleetnet.set_nodelay(client)
        client.subscribe("dev2app/+/availability", qos=1)
        self.connected.set()

    def on_message(self, client, userdata, message):
        device = message.topic.split("/")[1]
        now = monotonic_ns()
        with self.lock:
            if message.payload == b"online":
                self.online_at[device] = now
            elif message.payload == b"offline":
                self.offline_at.setdefault(device, []).append(now)

    def senders_connected(self, timeout):
        deadline = time.monotonic() + timeout
        while not all(sender.is_connected() for sender in self.senders):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def online_since(self, since_ns):
        with self.lock:
            return {device: at for device, at in self.online_at.items() if at >= since_ns}

    def offline_between(self, since_ns, until_ns):
        with self.lock:
            return {device for device, times in self.offline_at.items()
                    if any(since_ns <= at <= until_ns for at in times)}

    def publish(self, topic, payload, index=0):
        """On the connection that sends for the index'th device."""
        clients = [self.client] + self.senders
        clients[index % len(clients)].publish(topic, payload, qos=0)

    def send_from_this_thread(self):
        """From here on the caller runs the client's network loop (wait()),
        and each publish is written to the socket by the thread that stamped
        it, as a phone app's is: with the client's own thread, every command
        would wait for a hand-over between two interpreter threads too."""
        self.client.loop_stop()
        self.own_loop = True

    def send_from_own_thread(self):
        """Back to the client's own thread, which also reconnects."""
        self.own_loop = False
        self.client.loop_start()

    def wait(self, seconds):
        """Sleeps, running the network loop meanwhile when it is this thread's."""
        if not self.own_loop:
            time.sleep(seconds)
            return
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self.client.loop(timeout=left)

    def stop(self):
        for client in [self.client] + self.senders:
            client.loop_stop()
            client.disconnect()


SENDER = "fleet-bench-%d" % os.getpid()


@contextlib.contextmanager
def no_collector_pauses():
    """The interpreter's cycle collector, run between a command's stamp and
    its write, would count a pause of the bench's own heap as latency of the
    link: in a drive of 1,000 devices it ran 96 times, once over the whole
    heap for 16 ms. What the drive allocates is freed by reference counting
    meanwhile."""
    gc.collect()
    gc.freeze()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()
        gc.unfreeze()


def pin_command(pin, value):
    """Stamped with its send time, as teleopctl and the console stamp theirs:
    a daemon then judges each command by how long it took, not by a pause in
    its own scheduling, which a loaded machine makes look like a frozen link."""
    head = {"message_type": 4, "sent": monotonic_ns() // 1_000_000, "sender": SENDER}
    return json.dumps({"head": head, "body": {"pwm_ctrl": {}, "pin_setctrl": {"pin": pin, "val": value}}},
                      separators=(",", ":"))


# ---------------------------------------------------------------------------
# The devices.

class Device:
    def __init__(self, index, folder):
        self.id = device_id(index)
        self.password = password_of(self.id)
        self.folder = folder
        self.trace = os.path.join(folder, "trace.jsonl")
        self.sends = []  # (monotonic ns, pin, value)
        self.process = None
        self.trace_offset = 0  # how far trace_since has read
        self.writes = []  # what it found so far

    def write_files(self, hosts, protocol, bin_dir, keepalive):
        os.makedirs(self.folder)
        identity = os.path.join(self.folder, "Deviceld.txt")
        with open(identity, "w") as out:
            out.write(self.id + "\n")
        settings = os.path.join(self.folder, "settings.ini")
        with open(settings, "w") as out:
            out.write("[broker]\nhost = %s\nport = %d\nprotocol = %s\nuser = %s\npassword = %s\n"
                      % (hosts, fleetnet.BROKER_PORT, protocol, self.id, self.password))
            if keepalive:
                out.write("keepalive = %d\n" % keepalive)
            out.write("[device]\nidentity_file = %s\n[recorder]\nfile = %s\n[sim]\ntrace = %s\n"
                      % (identity, os.path.join(os.path.dirname(identity), "flight.ring"), self.trace))
        os.chmod(settings, 0o600)
        self.settings = settings
        self.bin_dir = bin_dir

    def start(self, binary, namespace):
        env = dict(os.environ, PATH=self.bin_dir + os.pathsep + os.environ.get("PATH", ""))
        console = open(os.path.join(self.folder, "console.log"), "wb")
        self.process = fleetnet.start_in(namespace, [binary, "--config", self.settings, "--gpio", "sim"],
                                         console, env)

    def trace_since(self, since_ns):
        """(t_ns, what, pin, value) of the writes that commands and the
        failsafe make, from since_ns on: what is "pin" for a command pin's
        level and "neutral" for the failsafe's throttle duty. The trace also
        holds every bit of the power monitor's bus, so it is read once, from
        where the last read ended, and only the lines that matter are parsed."""
        try:
            with open(self.trace, "rb") as trace:
                trace.seek(self.trace_offset)
                chunk = trace.read()
        except FileNotFoundError:
            chunk = b""
        complete = chunk.rfind(b"\n") + 1
        self.trace_offset += complete
        for t_ns, call, pin, value in TRACE_WRITE.findall(chunk[:complete]):
            pin, value = int(pin), int(value)
            if call == b"digitalWrite" and pin in COMMAND_PINS:
                self.writes.append((int(t_ns), "pin", pin, value))
            elif call == b"pwmWrite" and (pin, value) == NEUTRAL_WRITE:
                self.writes.append((int(t_ns), "neutral", pin, value))
        return [write for write in self.writes if write[0] >= since_ns]

    def command_writes(self, since_ns):
        return [(t_ns, pin, value) for t_ns, what, pin, value in self.trace_since(since_ns) if what == "pin"]


def match_writes(sends, writes):
    """Each write of a command pin matched to the send it applies: the first
    send not yet matched, in order, with its pin and level, sent before the
    write. Sends passed over are lost; a write that matches no such send
    applied one a second time. The order of the sends is each command's
    sequence number, so a pattern of levels that repeats after an outage
    counts as the new commands it is, not as old ones applied again.
    Returns (latencies in ms, sends lost, writes applied twice)."""
    latencies = []
    matched = [False] * len(sends)
    twice = 0
    at = 0
    for t_ns, pin, value in writes:
        found = None
        for probe in range(at, len(sends)):
            sent_ns, s_pin, s_value = sends[probe]
            if sent_ns > t_ns:
                break
            if (s_pin, s_value) == (pin, value):
                found = probe
                break
        if found is None:
            twice += 1
            continue
        matched[found] = True
        latencies.append((t_ns - sends[found][0]) / 1e6)
        at = found + 1
    return latencies, matched.count(False), twice


# ---------------------------------------------------------------------------
# The run.

class FleetRun:
    def __init__(self, args, folder, net, brokers):
        self.args = args
        self.folder = folder
        self.net = net
        self.brokers = brokers  # fleetnet.Mosquitto or cluster nodes
        self.devices = [Device(i, os.path.join(folder, "devices", device_id(i))) for i in range(args.devices)]
        self.figures = {}

    def hosts_for(self, index):
        """Each device lists every broker, starting at its own share of them."""
        addresses = [broker.address for broker in self.brokers.nodes]
        first = index % len(addresses)
        return ", ".join(addresses[first:] + addresses[:first])

    def start_devices(self):
        bin_dir = write_stand_ins(self.folder)
        for index, device in enumerate(self.devices):
            device.write_files(self.hosts_for(index), self.brokers.protocol, bin_dir, self.args.keepalive)
        started = monotonic_ns()
        for index, device in enumerate(self.devices):
            device.start(self.args.binary, self.net.device_namespace(index))
        return started

    def wait_all_online(self, app, since_ns, timeout, what, devices=None):
        """When each of the devices (all by default) said "online" since since_ns."""
        devices = self.devices if devices is None else devices
        deadline = time.monotonic() + timeout
        wanted = {device.id for device in devices}
        while time.monotonic() < deadline:
            online = app.online_since(since_ns)
            if wanted <= set(online):
                return [online[device] for device in sorted(wanted)]
            for device in devices:
                if device.process.poll() is not None:
                    raise BenchBroken("%s exited with status %d; see %s/console.log"
                                      % (device.id, device.process.returncode, device.folder))
            time.sleep(0.05)
        missing = sorted(wanted - set(app.online_since(since_ns)))
        raise BenchBroken("%s: %d of %d devices not online after %.0f s (%s...)"
                          % (what, len(missing), len(wanted), timeout, ", ".join(missing[:5])))

    def drive(self, app, seconds, on_round=None):
        """The app's pace on every device at once: each device gets a command
        every 300 ms, the devices spread evenly over each period. on_round is
        called with the seconds driven so far at the start of each round."""
        rounds = max(1, int(seconds / PACE_S))
        count = len(self.devices)
        start = monotonic_ns() + 200_000_000
        for round_index in range(rounds):
            if on_round is not None:
                on_round(round_index * PACE_S)
            for index, device in enumerate(self.devices):
                due = start + int((round_index * PACE_S + index * PACE_S / count) * 1e9)
                delay = (due - monotonic_ns()) / 1e9
                if delay > 0:
                    app.wait(delay)
                pin = COMMAND_PINS[round_index % len(COMMAND_PINS)]
                value = (round_index // len(COMMAND_PINS) + index) % 2
                device.sends.append((monotonic_ns(), pin, value))
                app.publish("app2dev/" + device.id, pin_command(pin, value), index)
        return start

    def measure_commands(self, app):
        pids = [device.process.pid for device in self.devices]
        broker_pids = self.brokers.pids()
        # The drive without a fault: nothing to reconnect, so the sends can
        # leave from the thread that stamps them.
        app.send_from_this_thread()
        try:
            cpu_before = [cpu_seconds(pid) for pid in pids]
            broker_before = [cpu_seconds(pid) for pid in broker_pids]
            started = time.monotonic()
            with no_collector_pauses():
                since = self.drive(app, self.args.seconds)
            elapsed = time.monotonic() - started
            app.wait(1.0)  # the last commands reach their pins and the traces
        finally:
            app.send_from_own_thread()
        cpu_after = [cpu_seconds(pid) for pid in pids]
        broker_after = [cpu_seconds(pid) for pid in broker_pids]

        latencies, lost, sent = [], 0, 0
        for device in self.devices:
            device_latencies, device_lost, _ = match_writes(device.sends, device.command_writes(since))
            latencies += device_latencies
            lost += device_lost
            sent += len(device.sends)
        memory = [m for m in (memory_kib(pid) for pid in pids) if m]
        daemon_cpu = [(after - before) / elapsed * 100 for before, after in zip(cpu_before, cpu_after)]
        self.figures["commands"] = {
            "sent": sent, "lost": lost, "rate_per_s": round(sent / elapsed, 1),
            "latency_ms": {"p50": percentile(latencies, 0.5), "p99": percentile(latencies, 0.99),
                           "max": max(latencies) if latencies else float("nan")},
            "broker_cpu_percent": round(sum(after - before for before, after in zip(broker_before, broker_after))
                                        / elapsed * 100, 1),
            "broker_memory_kib": [memory_kib(pid) for pid in broker_pids],
            "daemon_cpu_percent_mean": round(statistics.mean(daemon_cpu), 2),
            "daemon_pss_kib_mean": round(statistics.mean(m["Pss"] for m in memory)),
            "daemon_private_kib_mean": round(statistics.mean(m["Private"] for m in memory)),
            "daemon_rss_kib_mean": round(statistics.mean(m["Rss"] for m in memory)),
        }

    @staticmethod
    def first_neutral_after_loss(device, since_ns, lost_at):
        """The failsafe's first neutral write after the loss, and the last
        command that reached the device before it (t_ns each)."""
        last_command = None
        for t_ns, what, _, _ in device.trace_since(since_ns):
            if what == "pin":
                last_command = t_ns
            elif t_ns >= lost_at and last_command is not None:
                return last_command, t_ns
        return last_command, None

    @staticmethod
    def driven_again_at(device, since_ns, neutral_at):
        """The first command that reached the device after the failsafe took
        over (t_ns), or None."""
        for t_ns, what, _, _ in device.trace_since(since_ns):
            if t_ns > neutral_at and what == "pin":
                return t_ns
        return None

    @staticmethod
    def driven_for_good_at(device, lost_at, drive_ended):
        """When the device's last outage of the drive ended: the first command
        after the failsafe's last neutral write between the loss and the end
        of the drive (t_ns); 0 for a device never cut off, None for one not
        driven again. A device that fails over twice is back only after the
        second."""
        writes = device.trace_since(lost_at)
        neutral = [t_ns for t_ns, what, _, _ in writes if what == "neutral" and t_ns <= drive_ended]
        if not neutral:
            return 0
        return next((t_ns for t_ns, what, _, _ in writes if what == "pin" and t_ns > neutral[-1]), None)

    def lose_and_heal(self, loss):
        """The fault a second into the drive, in a thread of its own so that
        the drive keeps the app's pace meanwhile; a silent or cut-off node is
        healed after --fault-seconds."""
        fault = self.args.fault
        try:
            loss["affected"] = self.brokers.lose_one(len(self.devices), fault)
            if fault in ("silent", "partition"):
                time.sleep(max(0.0, self.args.fault_seconds - (monotonic_ns() - loss["at"]) / 1e9))
                self.brokers.heal_all(fault)
                loss["healed"] = monotonic_ns()
        except Exception as problem:  # said by measure_loss, on the main thread
            loss["problem"] = problem

    def measure_loss(self, app):
        """Drives every device, loses a broker a second in, and sees how the
        fleet comes back."""
        for device in self.devices:
            device.sends = []
        loss = {}
        worker = []

        def lose_at_one_second(elapsed_s):
            if "at" not in loss and elapsed_s >= 1.0:
                loss["at"] = monotonic_ns()
                worker.append(threading.Thread(target=self.lose_and_heal, args=(loss,)))
                worker[0].start()

        since = self.drive(app, self.args.loss_seconds, lose_at_one_second)
        drive_ended = monotonic_ns()
        for thread in worker:
            thread.join()
        if "problem" in loss:
            raise BenchBroken("the fault could not be made: %s" % loss["problem"])
        time.sleep(1.0)  # the last commands reach their pins and the traces
        lost_at = loss["at"]
        affected = [self.devices[index] for index in loss["affected"]]
        # Back is the first sign of either kind: "online" reaching the app, or
        # commands reaching the pins again after the failsafe took over. A
        # cluster keeps retained messages per node, so an app that reconnected
        # meanwhile can miss the former.
        neutral = {}
        after_command, after_loss = [], []
        for device in affected:
            last_command, neutral_at = self.first_neutral_after_loss(device, since, lost_at)
            neutral[device.id] = neutral_at
            if neutral_at is not None and last_command is not None:
                after_command.append((neutral_at - last_command) / 1e6)
                after_loss.append((neutral_at - lost_at) / 1e6)
        never_lost = [device for device in affected if neutral[device.id] is None]
        driven = {device.id: self.driven_again_at(device, since, neutral[device.id])
                  for device in affected if neutral[device.id] is not None}
        waiting = [device for device in affected if device.id in driven and driven[device.id] is None]
        if waiting:
            log("%d devices not driven again yet; waiting for their online" % len(waiting))
            self.wait_all_online(app, lost_at, self.args.online_timeout, "after the loss", waiting)
        online = app.online_since(lost_at)
        back = [min(t for t in (online.get(device.id), driven[device.id]) if t is not None)
                for device in affected if device.id in driven]
        lost_affected = lost_others = twice = 0
        ids = {device.id for device in affected}
        for device in self.devices:
            _, lost, repeated = match_writes(device.sends, device.command_writes(since))
            twice += repeated
            if device.id in ids:
                lost_affected += lost
            else:
                lost_others += lost
        for_good = [self.driven_for_good_at(device, lost_at, drive_ended) for device in self.devices]
        for_good = [at for at in for_good if at != 0]
        shown_offline = app.offline_between(lost_at, monotonic_ns()) & ids
        rejoined = None
        if "healed" in loss and hasattr(self.brokers, "routes_again"):
            waited = self.brokers.routes_again(REJOIN_TIMEOUT_S)
            if waited is not None:
                rejoined = round((monotonic_ns() - loss["healed"]) / 1e9, 1)
        self.figures["broker_loss"] = {
            "what": self.fault_text(), "devices_affected": len(affected),
            "devices_never_cut_off": len(never_lost),
            "all_back_s": round((max(back) - lost_at) / 1e9, 2) if back else 0.0,
            "reconnect_spread_s": round((max(back) - min(back)) / 1e9, 2) if back else 0.0,
            "devices_cut_off": len(for_good),
            "never_driven_again": for_good.count(None),
            "all_driven_for_good_s": round((max(at for at in for_good if at) - lost_at) / 1e9, 2)
            if any(for_good) else 0.0,
            "failsafe_after_last_command_ms_max": round(max(after_command), 1) if after_command else 0.0,
            "failsafe_after_loss_ms_max": round(max(after_loss), 1) if after_loss else 0.0,
            "failsafe_later_than_500_ms_after_loss": sum(1 for delay in after_loss if delay > FAILSAFE_LIMIT_MS),
            "commands_lost_affected": lost_affected, "commands_lost_others": lost_others,
            "offline_shown": len(shown_offline),
            "applied_twice": twice,
            "healed": "healed" in loss,
        }
        if "healed" in loss and hasattr(self.brokers, "routes_again"):
            self.figures["broker_loss"]["routes_again_after_heal_s"] = rejoined

    def fault_text(self):
        what = {"restart": "broker restarted", "kill": "node 1 of 3 killed",
                "silent": "%s silent for %.0f s", "partition": "node 1 cut off from nodes 2 and 3 for %.0f s"}
        text = what[self.args.fault]
        if self.args.fault == "silent":
            return text % ("node 1 of 3" if len(self.brokers.nodes) > 1 else "the broker", self.args.fault_seconds)
        if self.args.fault == "partition":
            return text % self.args.fault_seconds
        return text

    def run(self):
        app = App(self.brokers.app_host(), self.brokers.app_port(), "app", self.brokers.app_password,
                  self.brokers.protocol, self.args.app_connections)
        if not app.connected.wait(30) or not app.senders_connected(30):
            raise BenchBroken("the app could not connect to the broker")
        started = self.start_devices()
        online = self.wait_all_online(app, started, self.args.online_timeout, "start")
        self.figures["start"] = {"devices": len(self.devices),
                                 "all_online_s": round((max(online) - started) / 1e9, 2)}
        log("all %d devices online %.1f s after they started" % (len(self.devices), self.figures["start"]["all_online_s"]))
        self.measure_commands(app)
        log("commands measured; now %s" % self.fault_text())
        self.measure_loss(app)
        app.stop()
        if self.args.teleopctl:
            self.measure_listing()
        return self.figures

    def teleopctl(self, settings, arguments, counted=False):
        """(exit status, rows by status, seconds) of one teleopctl run; counted:
        the devices by version instead, from versions' lines."""
        started = time.monotonic()
        result = subprocess.run([self.args.teleopctl, "--config", settings] + arguments, capture_output=True,
                                text=True, timeout=120, stdin=subprocess.DEVNULL)
        statuses = {}
        for line in result.stdout.splitlines()[0 if counted else 1:]:
            fields = line.split()
            if counted and len(fields) > 1:
                statuses["version " + fields[0]] = int(fields[1])
            elif len(fields) > 1:
                statuses[fields[1]] = statuses.get(fields[1], 0) + 1
        return result.returncode, statuses, round(time.monotonic() - started, 2)

    def measure_listing(self):
        """The operator's view of the fleet after the loss: a plain listing,
        and one that asks for every device by name and listens for reports."""
        settings = self.teleopctl_settings("teleopctl.conf", [self.brokers.app_host()])
        # versions asks every broker of its list: the app's first, then the rest.
        every = self.teleopctl_settings("teleopctl-every.conf", [self.brokers.app_host()] + [
            node.address for node in self.brokers.nodes if node.address != self.brokers.app_host()])
        expected = os.path.join(self.folder, "expected.txt")
        with open(expected, "w") as out:
            out.write("".join(device.id + "\n" for device in self.devices))
        plain = self.teleopctl(settings, ["list"])
        full = self.teleopctl(settings, ["list", "--expect", expected, "--wait", "4"])
        versions = self.teleopctl(every, ["versions", "--expect", expected], counted=True)
        self.figures["listing"] = {
            "plain": {"status": plain[0], "rows": plain[1], "seconds": plain[2]},
            "expect_wait_4": {"status": full[0], "rows": full[1], "seconds": full[2]},
            "versions_every_broker": {"status": versions[0], "rows": versions[1], "seconds": versions[2]},
        }

    def teleopctl_settings(self, name, hosts):
        path = os.path.join(self.folder, name)
        with open(path, "w") as out:
            out.write("[broker]\nhost = %s\nport = %d\nprotocol = %s\nuser = app\npassword = %s\n"
                      % (", ".join(hosts), self.brokers.app_port(), self.brokers.protocol, self.brokers.app_password))
        os.chmod(path, 0o600)
        return path


# ---------------------------------------------------------------------------
# Output.

def table(figures, info):
    start = figures["start"]
    commands = figures["commands"]
    loss = figures["broker_loss"]
    latency = commands["latency_ms"]
    lines = [
        "fleet benchmark: %d devices, %s, %s" % (start["devices"], info["brokers"], info["machine"]),
        "the app's clients: %d, TCP_NODELAY, keepalive %d s; the devices' keepalive: %s" % (
            info["app_connections"], App.KEEPALIVE_S, info["device_keepalive"]),
        "",
        "| figure | value |",
        "|---|---|",
        "| all online after start | %.2f s |" % start["all_online_s"],
        "| commands (300 ms pace per device) | %d sent, %d lost, %.0f/s |" % (commands["sent"], commands["lost"],
                                                                           commands["rate_per_s"]),
        "| command-to-pin latency p50 / p99 / max | %.2f / %.2f / %.2f ms |" % (latency["p50"], latency["p99"],
                                                                            latency["max"]),
        "| broker CPU while driving | %.1f %% of a core |" % commands["broker_cpu_percent"],
        "| broker memory (Pss / Private / Rss) | %s |" % " + ".join(
            "%d / %d / %d KiB" % (m["Pss"], m["Private"], m["Rss"]) for m in commands["broker_memory_kib"] if m),
        "| daemon CPU while driving (mean) | %.2f %% of a core |" % commands["daemon_cpu_percent_mean"],
        "| daemon memory (mean Pss / Private / Rss) | %d / %d / %d KiB |" % (
            commands["daemon_pss_kib_mean"], commands["daemon_private_kib_mean"], commands["daemon_rss_kib_mean"]),
    ]
    lines += [
        "| %s: devices on it | %d (%d never cut off) |" % (loss["what"], loss["devices_affected"],
                                                           loss["devices_never_cut_off"]),
        "| all back after it (online, or driven again) | %.2f s |" % loss["all_back_s"],
        "| every device driven again for good (after its last outage) | %.2f s; %d devices cut off, %d not "
        "driven again |" % (loss["all_driven_for_good_s"], loss["devices_cut_off"], loss["never_driven_again"]),
        "| spread of their reconnections (first to last) | %.2f s |" % loss["reconnect_spread_s"],
        "| failsafe after the loss (max) | %.0f ms, %d devices later than 500 ms |" % (
            loss["failsafe_after_loss_ms_max"], loss["failsafe_later_than_500_ms_after_loss"]),
        "| failsafe after each one's last command (max) | %.0f ms |" % loss["failsafe_after_last_command_ms_max"],
        "| commands lost meanwhile: its devices / the others | %d / %d |" % (
            loss["commands_lost_affected"], loss["commands_lost_others"]),
        "| its devices shown offline to the app | %d of %d |" % (loss["offline_shown"], loss["devices_affected"]),
        "| commands applied twice | %d |" % loss["applied_twice"],
    ]
    if loss["healed"] and "routes_again_after_heal_s" in loss:
        rejoined = loss["routes_again_after_heal_s"]
        lines.append("| node 1 routes to the others again | %s |" % (
            "%.1f s after the heal" % rejoined if rejoined is not None else
            "not within %d s of the heal" % REJOIN_TIMEOUT_S))
    listing = figures.get("listing")
    if listing:
        for name, text in (("plain", "teleopctl list"), ("expect_wait_4", "teleopctl list --expect (all) --wait 4"),
                           ("versions_every_broker", "teleopctl versions --expect (all), every broker listed")):
            seen = listing[name]
            rows = ", ".join("%d %s" % (count, status) for status, count in sorted(seen["rows"].items())) or "no rows"
            lines.append("| %s after the loss | %s; exit %d in %.2f s |" % (text, rows, seen["status"], seen["seconds"]))
    return "\n".join(lines)


def machine_text():
    try:
        load = os.getloadavg()[0]
    except OSError:
        load = float("nan")
    return "%d cores, load %.1f at start" % (os.cpu_count() or 0, load)


def interrupted(*_):
    """SIGTERM ends the run through the same clean-up as Ctrl-C."""
    raise KeyboardInterrupt()


def main():
    machine = machine_text()  # before the run adds its own load
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--devices", type=int, default=250, help="how many devices (default 250)")
    parser.add_argument("--seconds", type=float, default=20.0, help="how long to drive every device (default 20)")
    parser.add_argument("--loss-seconds", type=float, default=0,
                        help="how long to drive while a broker is lost a second in (default 10, or the "
                             "fault's length and 20 s more)")
    parser.add_argument("--fault", default="",
                        help="how the broker is lost: restart (one mosquitto's default), kill (the cluster's), "
                             "silent (every packet of it dropped) or partition (cluster node 1 cut off from the "
                             "others)")
    parser.add_argument("--fault-seconds", type=float, default=20.0,
                        help="how long a silent or cut-off node stays so (default 20)")
    parser.add_argument("--keepalive", type=int, default=0, help="the devices' [broker] keepalive (default theirs)")
    parser.add_argument("--quick", action="store_true", help="10 devices for 5 s, as CI runs it")
    parser.add_argument("--cluster", action="store_true", help="a three-node broker cluster instead of one broker")
    parser.add_argument("--binary", default="", help="teleopd to run (bench/fleet builds one)")
    parser.add_argument("--teleopctl", default="", help="teleopctl, to list the fleet at the end (bench/fleet builds one)")
    parser.add_argument("--app-connections", type=int, default=0,
                        help="connections the app sends the commands on (default 1, on the cluster one per "
                             "500 devices)")
    parser.add_argument("--json", default="", help="also write the figures to this file")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder (logs, traces) at the end")
    parser.add_argument("--online-timeout", type=float, default=120.0, help="longest wait for all to be online")
    args = parser.parse_args()
    faults = ("kill", "silent", "partition") if args.cluster else ("restart", "silent")
    args.fault = args.fault or faults[0]
    if args.fault not in faults:
        raise SystemExit("bench/fleet: --fault must be one of %s here, not %s" % (", ".join(faults), args.fault))
    if not args.loss_seconds:
        args.loss_seconds = 10.0 if args.fault in ("restart", "kill") else args.fault_seconds + 20.0
    if args.quick:
        args.devices, args.seconds = min(args.devices, 10), 5.0
    if args.app_connections <= 0:
        args.app_connections = max(1, -(-args.devices // 500)) if args.cluster else 1
    if os.geteuid() != 0:
        raise SystemExit("bench/fleet: needs root, for network namespaces")
    if not args.binary or not os.access(args.binary, os.X_OK):
        raise SystemExit("bench/fleet: no teleopd binary; pass --binary")
    args.binary = os.path.abspath(args.binary)

    folder = tempfile.mkdtemp(prefix="teleopd-fleet.")
    net = fleetnet.Network("tf%d" % (os.getpid() % 100000), args.devices)
    signal.signal(signal.SIGTERM, interrupted)
    brokers = None
    status = 0
    try:
        net.create()
        # This thread's sockets (the app's client, the brokers' probes) open
        # in a namespace of its own on the bridge.
        fleetnet.enter_namespace(net.namespace("app"))
        if args.cluster:
            import cluster
            brokers = cluster.Cluster(net, folder)
        else:
            brokers = fleetnet.Mosquitto(net, folder)
        devices = [device_id(i) for i in range(args.devices)]
        brokers.start(devices, [password_of(device) for device in devices])
        figures = FleetRun(args, folder, net, brokers).run()
        info = {"brokers": brokers.describe(), "machine": machine, "app_connections": args.app_connections,
                "device_keepalive": "%d s" % args.keepalive if args.keepalive else "their default"}
        print(table(figures, info), flush=True)
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"figures": figures, "info": info}, out, indent=2)
    except (BenchBroken, RuntimeError) as error:
        log("bench/fleet: " + str(error))
        status = 1
    finally:
        fleetnet.stop_everything()
        if brokers is not None:
            brokers.stop()
        net.remove()
        if args.keep:
            log("bench/fleet: files kept in " + folder)
        else:
            fleetnet.remove_folder(folder)
    return status


if __name__ == "__main__":
    sys.exit(main())
