"""A three-node broker cluster for the fleet benchmark: the distribution's
RabbitMQ with its MQTT plugin (which speaks MQTT 3.1.1), each node a plain
process in a namespace of its own, the nodes joined through the classic peer
list. Accounts and per-device topic permissions come from a definitions file,
so that hundreds of accounts cost no management calls.

Losing a node, while every device is driven: node 1 killed as a crash would,
silent (every packet of it dropped), or cut off from nodes 2 and 3 while the
devices and the app still reach it. Its devices fail over to the next node of
their host list. The app's client stays on node 3, which is never touched.

The cluster is set up as the recipe in docs/fleet.md says: a node that finds itself
in a minority pauses (it closes its clients' connections, so that they go to
the majority) and rejoins by itself once it sees the others again; the nodes
tell each other's loss within net_ticktime.
"""
import base64
import importlib.machinery
import importlib.util
import json
import os
import pwd
import signal
import subprocess
import sys
import time

import fleetnet

NODES = 3
SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server"
CONTROL = "/usr/lib/rabbitmq/bin/rabbitmqctl"
USER = "rabbitmq"
START_TIMEOUT_S = 90
# The first node's import of the accounts, on top of its boot: 41 s was seen
# for 501 accounts on a loaded machine.
IMPORT_S_PER_ACCOUNT = 0.1
START_ATTEMPTS = 3
# What a node writes to its console once it has booted: the banner's last
# words. The log line "Server startup complete" that follows is sometimes
# never written by a node that serves.
BOOTED = b" completed with "
# As the fleet page's recipe: the nodes give a silent peer up before its
# devices do, so that the devices do not wait on it at the next node.
NET_TICKTIME_S = 4

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "python"))
from fleet_page import by_hand_recipe  # noqa: E402


def provisioning():
    """The shipped provisioning script, whose cluster definitions the bench loads."""
    path = os.path.join(ROOT, "packaging", "fleet", "teleopd-provision")
    loader = importlib.machinery.SourceFileLoader("teleopd_provision", path)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class Node:
    def __init__(self, cluster, number):
        self.cluster = cluster
        self.number = number
        self.address = cluster.net.hosts["b%d" % number]
        # The run's own name, so that whatever matches it is this run's and no other's.
        self.name = "fleet%dn%d@%s" % (os.getpid(), number, self.address)
        self.folder = os.path.join(cluster.folder, "node%d" % number)
        self.process = None

    def write_files(self, definitions_path, cookie):
        """definitions_path: the accounts to load at boot, or None for a node
        that joins a running one and copies them from it."""
        fleetnet.remove_folder(self.folder)  # a start tried again begins afresh
        home = os.path.join(self.folder, "home")
        for sub in ("home", "mnesia", "log"):
            os.makedirs(os.path.join(self.folder, sub), exist_ok=True)
        cookie_path = os.path.join(home, ".erlang.cookie")
        with open(cookie_path, "w") as out:
            out.write(cookie)
        os.chmod(cookie_path, 0o400)
        with open(os.path.join(self.folder, "enabled_plugins"), "w") as out:
            out.write("[rabbitmq_mqtt].\n")
        # The first node forms the cluster: with peers to look for it would
        # wait 10 s for them before it did.
        peers = "".join("cluster_formation.classic_config.nodes.%d = %s\n" % (other.number, other.name)
                        for other in self.cluster.nodes) if definitions_path is None else ""
        with open(os.path.join(self.folder, "rabbitmq.conf"), "w") as out:
            out.write("listeners.tcp = none\n"
                      "mqtt.listeners.tcp.default = %d\n"
                      "mqtt.allow_anonymous = false\n"
                      "mqtt.tcp_listen_options.nodelay = true\n"
                      "mqtt.tcp_listen_options.backlog = 1024\n"
                      "loopback_users = none\n"
                      "%s"
                      "cluster_formation.peer_discovery_backend = classic_config\n%s"
                      "cluster_partition_handling = pause_minority\n"
                      "net_ticktime = %d\n"
                      "log.console = true\nlog.file = false\n"
                      % (fleetnet.BROKER_PORT, "load_definitions = %s\n" % definitions_path if definitions_path else "",
                         peers, NET_TICKTIME_S))
        account = pwd.getpwnam(USER)
        for root, folders, files in os.walk(self.folder):
            for name in [root] + [os.path.join(root, entry) for entry in folders + files]:
                os.chown(name, account.pw_uid, account.pw_gid)

    def environment(self):
        return {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": os.path.join(self.folder, "home"),
            "RABBITMQ_NODENAME": self.name,
            "RABBITMQ_USE_LONGNAME": "true",
            "RABBITMQ_CONFIG_FILE": os.path.join(self.folder, "rabbitmq.conf"),
            "RABBITMQ_MNESIA_BASE": os.path.join(self.folder, "mnesia"),
            "RABBITMQ_LOG_BASE": os.path.join(self.folder, "log"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(self.folder, "enabled_plugins"),
            "RABBITMQ_PID_FILE": os.path.join(self.folder, "pid"),
        }

    @staticmethod
    def as_broker_user(argv):
        return ["setpriv", "--reuid=" + USER, "--regid=" + USER, "--init-groups"] + argv

    def namespace(self):
        return self.cluster.net.namespace("b%d" % self.number)

    def launch(self):
        env = self.environment()
        self.log_path = os.path.join(self.folder, "console.log")
        log = open(self.log_path, "ab")
        self.process = fleetnet.start_in(self.namespace(), self.as_broker_user([SERVER]), log, env)

    def control(self, words, stdin_text):
        """One rabbitmqctl command of an operator's, run on this node."""
        argv = ["ip", "netns", "exec", self.namespace()] + self.as_broker_user([CONTROL, "-n", self.name] + words[1:])
        result = subprocess.run(argv, input=stdin_text, text=True, capture_output=True, timeout=120,
                                env=self.environment())
        if result.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(words[:3]), (result.stderr or result.stdout).strip()))

    def booted(self):
        if self.process.poll() is not None:
            raise RuntimeError("%s exited: %s" % (self.name, fleetnet.tail(self.log_path)))
        with open(self.log_path, "rb") as log:
            return BOOTED in log.read()

    def pids(self):
        """Every process of the node: the VM (its pid file) and the helpers it
        starts in sessions of their own (the port mapper among them), which
        all carry the run's own node name."""
        mark = b"RABBITMQ_NODENAME=" + self.name.encode() + b"\0"
        found = set(self.vm_pids())
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as environ:
                    if mark in environ.read():
                        found.add(int(entry))
            except OSError:
                continue
        return sorted(found)

    def vm_pids(self):
        try:
            with open(os.path.join(self.folder, "pid")) as pid_file:
                pid = int(pid_file.read().strip())
            with open("/proc/%d/comm" % pid) as comm:
                return [pid] if comm.read().strip() == "beam.smp" else []
        except (OSError, ValueError):
            return []

    def kill(self):
        """As a crash would: every process of the node at once."""
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def stop(self):
        for pid in self.vm_pids():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 30
        while self.vm_pids() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.kill()
        if self.process is not None:
            fleetnet.stop_process(self.process, timeout=5)
            self.process = None


class Cluster:
    protocol = "3.1.1"
    app_password = fleetnet.APP_PASSWORD

    def __init__(self, net, folder):
        if not os.access(SERVER, os.X_OK):
            raise RuntimeError("no broker cluster: %s is not installed (Debian's rabbitmq-server)" % SERVER)
        self.net = net
        self.folder = os.path.join(folder, "cluster")
        os.makedirs(self.folder)
        # The nodes run as their own user, which must reach their folders.
        os.chmod(folder, 0o711)
        os.chmod(self.folder, 0o711)
        self.nodes = [Node(self, number) for number in range(1, NODES + 1)]

    def describe(self):
        return "a %d-node broker cluster (MQTT 3.1.1, per-device accounts and topic permissions)" % NODES

    def app_host(self):
        return self.nodes[-1].address

    def app_port(self):
        return fleetnet.BROKER_PORT

    def pids(self):
        return [pid for node in self.nodes if node.process is not None for pid in node.vm_pids()]

    def start(self, users, passwords):
        """Every account but the last from the provisioning script's
        definitions; the last is added by hand on the running cluster, as
        the fleet page says."""
        definitions_path = os.path.join(self.folder, "definitions.json")
        accounts = list(zip(users, passwords))
        with open(definitions_path, "w") as out:
            json.dump(provisioning().definitions(accounts[:-1], self.app_password), out)
        os.chmod(definitions_path, 0o644)
        # A node may say it has started while its vhost never comes up; such a
        # start is tried again from scratch.
        problems = []
        for attempt in range(1, START_ATTEMPTS + 1):
            try:
                self.start_once(definitions_path, len(users))
                break
            except RuntimeError as problem:
                problems.append(str(problem))
                fleetnet.log_line("broker cluster start %d of %d failed: %s" % (attempt, START_ATTEMPTS, problem))
                self.stop()
        else:
            raise RuntimeError("the broker cluster did not start in %d attempts: %s"
                               % (START_ATTEMPTS, problems[-1]))
        if accounts:
            self.add_by_hand(*accounts[-1])

    def add_by_hand(self, device, password):
        """The fleet page's recipe, followed on node 1: a recipe that locks the
        device out leaves it offline and fails the run."""
        for words in by_hand_recipe(device):
            if words[0] != "rabbitmqctl":
                continue
            asks_password = words[1] == "add_user" and len(words) == 3
            self.nodes[0].control(words, password + "\n" if asks_password else None)

    def start_once(self, definitions_path, accounts):
        """Node 1 first, alone: it forms the cluster and loads the accounts.
        The others then join it one at a time and copy its tables. Started
        all at once, every node imported the same accounts at the same time,
        each import slowed by the others' (41 s for 501 accounts on one
        node), and most starts at 500 devices ran out of time; two nodes
        joining at once sometimes left one waiting for ever for the leader
        of the MQTT plugin's client-id registry, its boot never ending."""
        cookie = base64.b32encode(os.urandom(15)).decode()
        first, others = self.nodes[0], self.nodes[1:]
        for node in self.nodes:
            node.write_files(definitions_path if node is first else None, cookie)
        first.launch()
        self.wait_booted(first, START_TIMEOUT_S + accounts * IMPORT_S_PER_ACCOUNT)
        for node in others:
            node.launch()
            self.wait_booted(node, START_TIMEOUT_S)
        deadline = time.monotonic() + START_TIMEOUT_S
        for node in self.nodes:
            fleetnet.wait_serving(node.name, node.address, fleetnet.BROKER_PORT, self.protocol, True,
                                  max(10, deadline - time.monotonic()))

    @staticmethod
    def wait_booted(node, timeout):
        deadline = time.monotonic() + timeout
        while not node.booted():
            if time.monotonic() > deadline:
                raise RuntimeError("%s not booted within %.0f s: %s"
                                   % (node.name, timeout, fleetnet.tail(node.log_path)))
            time.sleep(0.2)

    faults = ("kill", "silent", "partition")

    def lose_one(self, devices, fault):
        """Node 1 killed as a crash would, silent, or cut off from the other
        nodes; the devices whose host list starts with it lose their broker."""
        node = self.nodes[0]
        if fault == "silent":
            fleetnet.silence(self.net.namespace("b1"))
        elif fault == "partition":
            fleetnet.cut_off(self.net.namespace("b1"), [other.address for other in self.nodes[1:]])
        else:
            node.kill()
        return [index for index in range(devices) if index % len(self.nodes) == 0]

    def heal_all(self, fault):
        if fault in ("silent", "partition"):
            fleetnet.heal(self.net.namespace("b1"))

    def routes_again(self, timeout):
        """Seconds until node 1 routes to node 3 again (after a heal), or None."""
        started = time.monotonic()
        first, last = self.nodes[0], self.nodes[-1]
        while time.monotonic() - started < timeout:
            if fleetnet.serves(first.address, fleetnet.BROKER_PORT, "app", self.app_password, self.protocol, True,
                               3.0, echo_host=last.address):
                return time.monotonic() - started
            time.sleep(0.5)
        return None

    def stop(self):
        for node in self.nodes:
            node.stop()
