"""The fleet benchmark's test network and its mosquitto broker.

Every host is a network namespace of the run's own, linked by a veth pair to
a bridge (one per thousand hosts, all joined) that lives in a namespace of
its own too, so that nothing of this
machine's own network is touched. Addresses are the run's own, inside those
namespaces only.
"""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

SUBNET_PREFIX = "10.231"
APP_ADDRESS = SUBNET_PREFIX + ".0.250"
SHIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "fleet")
ACL_FILE = os.path.join(SHIPPED, "teleopd-fleet.acl")
SETTINGS_FILE = os.path.join(SHIPPED, "teleopd-fleet.conf")
APP_PASSWORD = "fleet-app-%d" % os.getpid()
BROKER_PORT = 18830
# Hosts on each bridge, with room on the first for the links to the others.
PORTS_PER_BRIDGE = 1000

_started = []  # every process a run started, for stop_everything


def log_line(text):
    print(text, file=sys.stderr, flush=True)


def run(argv, stdin_text=None):
    result = subprocess.run(argv, input=stdin_text, text=True, capture_output=True)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(argv[:4]), result.stderr.strip()))
    return result.stdout


def start_in(namespace, argv, stdout, env=None):
    """argv in a network namespace, in a process group of its own; ip execs
    it there, so the process's pid is the program's."""
    process = subprocess.Popen(["ip", "netns", "exec", namespace] + argv, stdout=stdout, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    _started.append(process)
    return process


def stop_process(process, timeout=10):
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    if process in _started:
        _started.remove(process)


def stop_everything():
    """Every process still running: SIGTERM to all at once, then SIGKILL."""
    for process in _started:
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + 10
    for process in list(_started):
        try:
            process.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
    _started.clear()


def set_nodelay(client):
    """Each command leaves at once, not behind the acknowledgement of the one before."""
    sock = client.socket()
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def serves(host, port, user, password, protocol, echo, timeout=5.0, echo_host=None):
    """True once a broker takes a login and acknowledges a QoS 1 publish (and,
    with echo, delivers it back, through echo_host when given): a broker that
    only says it has started may still refuse logins while its own set-up
    goes on, and a cluster node may serve its own clients but route nothing
    to the other nodes."""
    import paho.mqtt.client as mqtt

    version = mqtt.MQTTv311 if protocol == "3.1.1" else mqtt.MQTTv5
    topic = "app2dev/fleet-probe-%d" % os.getpid()
    deadline = time.monotonic() + timeout
    connected, acked, echoed = threading.Event(), threading.Event(), threading.Event()
    subscribed = threading.Event()

    def client_for(name, on_connected):
        client = mqtt.Client(client_id="fleet-probe-%s-%d" % (name, os.getpid()), protocol=version)
        client.username_pw_set(user, password)
        client.on_connect = lambda c, u, f, rc, p=None: rc == 0 and on_connected.set()
        return client

    sender = client_for("send", connected)
    sender.on_publish = lambda *_: acked.set()
    receiver = None
    receiver_up = threading.Event()
    if echo:
        receiver = sender if echo_host is None else client_for("receive", receiver_up)
        receiver.on_message = lambda *_: echoed.set()
        receiver.on_subscribe = lambda *_: subscribed.set()
    clients = [sender] + ([receiver] if receiver not in (None, sender) else [])
    remaining = lambda: max(0.0, deadline - time.monotonic())  # noqa: E731
    try:
        sender.connect(host, port, keepalive=10)
        sender.loop_start()
        if receiver is not None and receiver is not sender:
            receiver.connect(echo_host, port, keepalive=10)
            receiver.loop_start()
            if not receiver_up.wait(remaining()):
                return False
        if not connected.wait(remaining()):
            return False
        if receiver is not None:
            receiver.subscribe(topic, qos=1)
            if not subscribed.wait(remaining()):
                return False
        sender.publish(topic, b"probe", qos=1)
        if not acked.wait(remaining()):
            return False
        return receiver is None or echoed.wait(remaining())
    except OSError:
        return False
    finally:
        for client in clients:
            client.loop_stop()
            try:
                client.disconnect()
            except OSError:
                pass


def wait_serving(what, host, port, protocol, echo, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if serves(host, port, "app", APP_PASSWORD, protocol, echo, min(5.0, max(0.5, deadline - time.monotonic()))):
            return
        time.sleep(0.2)
    raise RuntimeError("%s did not take a login and a publish within %.0f s" % (what, timeout))


def nft(namespace, script):
    run(["ip", "netns", "exec", namespace, "nft", "-f", "-"], script)


def silence(namespace):
    """Every packet of the host dropped, as a hung machine or a dead switch port would."""
    nft(namespace, "table inet fleetfault {\n chain in { type filter hook input priority 0; iifname \"eth0\" drop; }\n"
                   " chain out { type filter hook output priority 0; oifname \"eth0\" drop; }\n}\n")


def cut_off(namespace, addresses):
    """The host cut off from these addresses only; the rest still reach it."""
    peers = ", ".join(addresses)
    nft(namespace, "table inet fleetfault {\n"
                   " chain in { type filter hook input priority 0; ip saddr { %s } drop; }\n"
                   " chain out { type filter hook output priority 0; ip daddr { %s } drop; }\n}\n" % (peers, peers))


def heal(namespace):
    nft(namespace, "delete table inet fleetfault\n")


def tail(path, lines=5):
    """The last lines of a log, for a one-line error: the run's files are removed after it."""
    try:
        with open(path, "rb") as log:
            text = log.read()[-4000:].decode(errors="replace")
    except OSError:
        return "(no log)"
    return " | ".join(line.strip() for line in text.strip().splitlines()[-lines:])


def remove_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)


def enter_namespace(name):
    """This thread (and the threads it starts later) into a namespace: the
    app's client then opens its sockets there."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    fd = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(fd, clone_newnet) != 0:
            raise OSError(ctypes.get_errno(), "setns into " + name)
    finally:
        os.close(fd)


class Network:
    """A bridge and one namespace per host: brokers, the app, the devices."""

    def __init__(self, prefix, devices):
        self.prefix = prefix
        self.devices = devices
        self.hosts = {}  # short name -> address
        self.made = []  # namespaces that exist, for remove

    def namespace(self, short):
        return "%s-%s" % (self.prefix, short)

    def device_namespace(self, index):
        return self.namespace("d%d" % index)

    @staticmethod
    def device_address(index):
        return "%s.%d.%d" % (SUBNET_PREFIX, 1 + index // 200, 1 + index % 200)

    def create(self, broker_nodes=3):
        self.hosts = {"app": APP_ADDRESS}
        for node in range(1, broker_nodes + 1):
            self.hosts["b%d" % node] = "%s.0.%d" % (SUBNET_PREFIX, node)
        for index in range(self.devices):
            self.hosts["d%d" % index] = self.device_address(index)
        switch = self.namespace("sw")
        names = [switch] + [self.namespace(short) for short in self.hosts]
        run(["ip", "-b", "-"], "".join("netns add %s\n" % name for name in names))
        self.made = names
        # No IPv6 on the bench's links: every interface that comes up with a
        # link-local address sends router solicitations and multicast reports
        # again for minutes, and the bridge floods each one into all the
        # other namespaces. With 1,000 devices that flooding, done in the
        # softirq of whichever process sent last, held the app's sends up by
        # as much as 24 ms at a time.
        lines = []
        for position, short in enumerate(self.hosts):
            bridge = position // PORTS_PER_BRIDGE
            if position % PORTS_PER_BRIDGE == 0:
                lines += self.bridge_lines(bridge)
            lines.append("link add v%s type veth peer name eth0 netns %s" % (short, self.namespace(short)))
            lines.append("link set v%s addrgenmode none" % short)
            lines.append("link set v%s master br%d up" % (short, bridge))
        run(["ip", "-n", switch, "-b", "-"], "\n".join(lines) + "\n")
        for short, address in self.hosts.items():
            run(["ip", "-n", self.namespace(short), "-b", "-"],
                "link set eth0 addrgenmode none\naddr add %s/16 dev eth0\nlink set eth0 up\nlink set lo up\n"
                % address)

    @staticmethod
    def bridge_lines(bridge):
        """A bridge holds at most 1,024 ports ("Exchange full" past that): each
        one after the first is joined to the first by a veth pair of its own,
        a star with no loop, so that every host stays on one link, one subnet."""
        name = "br%d" % bridge
        lines = ["link add %s type bridge" % name, "link set %s addrgenmode none" % name, "link set %s up" % name]
        if bridge > 0:
            lines += ["link add up%d type veth peer name down%d" % (bridge, bridge),
                      "link set up%d addrgenmode none" % bridge, "link set down%d addrgenmode none" % bridge,
                      "link set up%d master br0 up" % bridge, "link set down%d master %s up" % (bridge, name)]
        return lines

    def remove(self):
        if self.made:
            subprocess.run(["ip", "-b", "-"], input="".join("netns del %s\n" % name for name in self.made),
                           text=True, capture_output=True)
            self.made = []


def write_accounts(folder, users, passwords):
    """A mosquitto password file: the app's account and one per device."""
    path = os.path.join(folder, "passwords")
    with open(path, "w") as out:
        out.write("app:%s\n" % APP_PASSWORD)
        for user, password in zip(users, passwords):
            out.write("%s:%s\n" % (user, password))
    os.chmod(path, 0o600)
    run(["mosquitto_passwd", "-U", path])
    return path


def shipped_settings(passwords_file):
    """The package's fleet broker settings, with this run's files in place of
    the broker's own paths, so that the bench measures what operators run."""
    lines = []
    with open(SETTINGS_FILE) as shipped:
        for line in shipped:
            key = line.split(None, 1)[0] if line.strip() else ""
            if key == "password_file":
                line = "password_file %s\n" % passwords_file
            elif key == "acl_file":
                line = "acl_file %s\n" % os.path.abspath(ACL_FILE)
            lines.append(line)
    return "".join(lines)


class Mosquitto:
    """One mosquitto in the namespace of broker node 1, with the shipped ACL."""

    protocol = "5"
    app_password = APP_PASSWORD

    def __init__(self, net, folder):
        self.net = net
        self.folder = os.path.join(folder, "broker")
        os.makedirs(self.folder)
        self.process = None
        self.address = net.hosts["b1"]
        self.nodes = [self]

    def describe(self):
        return "one mosquitto (MQTT 5, per-device accounts and ACL)"

    def app_host(self):
        return self.address

    def app_port(self):
        return BROKER_PORT

    def pids(self):
        return [self.process.pid] if self.process else []

    def start(self, users, passwords):
        passwords_file = write_accounts(self.folder, users, passwords)
        config = os.path.join(self.folder, "mosquitto.conf")
        with open(config, "w") as out:
            out.write(shipped_settings(passwords_file))
            out.write("listener %d %s\npersistence false\nmax_connections -1\n" % (self.app_port(), self.address))
            if os.geteuid() == 0:
                out.write("user root\n")
        self.config = config
        self.launch()

    def launch(self):
        path = os.path.join(self.folder, "broker.log")
        # The log grows across restarts: only what this start wrote counts.
        offset = os.path.getsize(path) if os.path.exists(path) else 0
        self.process = start_in(self.net.namespace("b1"), ["mosquitto", "-c", self.config], open(path, "ab"))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("mosquitto exited: %s" % tail(path))
            with open(path, "rb") as seen:
                seen.seek(offset)
                if b"running" in seen.read():
                    break
            time.sleep(0.05)
        else:
            raise RuntimeError("mosquitto did not start: %s" % tail(path))
        wait_serving("mosquitto", self.address, self.app_port(), self.protocol, False, 10)

    faults = ("restart", "silent")

    def lose_one(self, devices, fault):
        """Every device loses the one broker: restarted, or silent until heal_all."""
        if fault == "silent":
            silence(self.net.namespace("b1"))
        else:
            stop_process(self.process)
            self.launch()
        return list(range(devices))

    def heal_all(self, fault):
        if fault == "silent":
            heal(self.net.namespace("b1"))

    def stop(self):
        if self.process is not None:
            stop_process(self.process)
            self.process = None
