"""The fleet benchmark's test network and its mosquitto broker.

Every host is a network namespace of the run's own, linked by a veth pair to
one bridge that lives in a namespace of its own too, so that nothing of this
machine's own network is touched. Addresses are the run's own, inside those
namespaces only.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import time

SUBNET_PREFIX = "10.231"
APP_ADDRESS = SUBNET_PREFIX + ".0.250"
SHIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "fleet")
ACL_FILE = os.path.join(SHIPPED, "teleopd-fleet.acl")
SETTINGS_FILE = os.path.join(SHIPPED, "teleopd-fleet.conf")
APP_PASSWORD = "fleet-app-%d" % os.getpid()
BROKER_PORT = 18830

_started = []  # every process a run started, for stop_everything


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
        lines = ["link add br0 type bridge", "link set br0 up"]
        for short in self.hosts:
            lines.append("link add v%s type veth peer name eth0 netns %s" % (short, self.namespace(short)))
            lines.append("link set v%s master br0 up" % short)
        run(["ip", "-n", switch, "-b", "-"], "\n".join(lines) + "\n")
        for short, address in self.hosts.items():
            run(["ip", "-n", self.namespace(short), "-b", "-"],
                "addr add %s/16 dev eth0\nlink set eth0 up\nlink set lo up\n" % address)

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
        log = open(os.path.join(self.folder, "broker.log"), "ab")
        self.process = start_in(self.net.namespace("b1"), ["mosquitto", "-c", self.config], log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("mosquitto exited; see %s/broker.log" % self.folder)
            with open(os.path.join(self.folder, "broker.log"), "rb") as seen:
                if b"running" in seen.read():
                    return
            time.sleep(0.05)
        raise RuntimeError("mosquitto did not start; see %s/broker.log" % self.folder)

    loss_text = "a broker restart"

    def lose_one(self, devices):
        """Restarts the broker; every device loses it."""
        stop_process(self.process)
        self.launch()
        return list(range(devices))

    def stop(self):
        if self.process is not None:
            stop_process(self.process)
            self.process = None
