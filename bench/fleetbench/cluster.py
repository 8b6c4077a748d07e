"""A three-node broker cluster for the fleet benchmark: the distribution's
RabbitMQ with its MQTT plugin (which speaks MQTT 3.1.1), each node a plain
process in a namespace of its own, the nodes joined through the classic peer
list. Accounts and per-device topic permissions come from a definitions file,
so that hundreds of accounts cost no management calls.

Losing a node: node 1 is stopped while every device is driven; its devices
fail over to the next node of their host list. The app's client stays on node
3, which is never stopped.
"""
import base64
import hashlib
import json
import os
import pwd
import signal
import time

import fleetnet

NODES = 3
SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server"
USER = "rabbitmq"
START_TIMEOUT_S = 120
# MQTT topics reach the permissions with their / as dots.
DEVICE_WRITE = r"^(dev2app\.{username}(\..*)?|{username})$"
DEVICE_READ = r"^app2dev\.{username}$"


def password_hash(password):
    """The broker's own stored form: a 4-byte salt, then SHA-256 of salt and password."""
    salt = os.urandom(4)
    return base64.b64encode(salt + hashlib.sha256(salt + password.encode()).digest()).decode()


def definitions(users, passwords, app_password):
    accounts = [("app", app_password)] + list(zip(users, passwords))
    topic_permissions = [{"user": "app", "vhost": "/", "exchange": "amq.topic", "write": "^app2dev\\..*$",
                          "read": ".*"}]
    for user in users:
        topic_permissions.append({"user": user, "vhost": "/", "exchange": "amq.topic", "write": DEVICE_WRITE,
                                  "read": DEVICE_READ})
    return {
        "users": [{"name": name, "password_hash": password_hash(password),
                   "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": []}
                  for name, password in accounts],
        "vhosts": [{"name": "/"}],
        "permissions": [{"user": name, "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"}
                        for name, _ in accounts],
        "topic_permissions": topic_permissions,
    }


class Node:
    def __init__(self, cluster, number):
        self.cluster = cluster
        self.number = number
        self.address = cluster.net.hosts["b%d" % number]
        self.name = "rabbit@" + self.address
        self.folder = os.path.join(cluster.folder, "node%d" % number)
        self.process = None

    def write_files(self, definitions_path, cookie):
        home = os.path.join(self.folder, "home")
        for sub in ("home", "mnesia", "log"):
            os.makedirs(os.path.join(self.folder, sub), exist_ok=True)
        cookie_path = os.path.join(home, ".erlang.cookie")
        with open(cookie_path, "w") as out:
            out.write(cookie)
        os.chmod(cookie_path, 0o400)
        with open(os.path.join(self.folder, "enabled_plugins"), "w") as out:
            out.write("[rabbitmq_mqtt].\n")
        peers = "".join("cluster_formation.classic_config.nodes.%d = %s\n" % (other.number, other.name)
                        for other in self.cluster.nodes)
        with open(os.path.join(self.folder, "rabbitmq.conf"), "w") as out:
            out.write("listeners.tcp = none\n"
                      "mqtt.listeners.tcp.default = %d\n"
                      "mqtt.allow_anonymous = false\n"
                      "mqtt.tcp_listen_options.nodelay = true\n"
                      "mqtt.tcp_listen_options.backlog = 1024\n"
                      "loopback_users = none\n"
                      "load_definitions = %s\n"
                      "cluster_formation.peer_discovery_backend = classic_config\n%s"
                      "log.console = true\nlog.file = false\n"
                      % (fleetnet.BROKER_PORT, definitions_path, peers))
        account = pwd.getpwnam(USER)
        for root, folders, files in os.walk(self.folder):
            for name in [root] + [os.path.join(root, entry) for entry in folders + files]:
                os.chown(name, account.pw_uid, account.pw_gid)

    def launch(self):
        env = {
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
        self.log_path = os.path.join(self.folder, "console.log")
        log = open(self.log_path, "ab")
        self.process = fleetnet.start_in(self.cluster.net.namespace("b%d" % self.number),
                                         ["setpriv", "--reuid=" + USER, "--regid=" + USER, "--init-groups", SERVER],
                                         log, env)

    def started(self):
        if self.process.poll() is not None:
            raise RuntimeError("%s exited; see %s" % (self.name, self.log_path))
        with open(self.log_path, "rb") as log:
            return b"Server startup complete" in log.read()

    def pids(self):
        """Every process of the node: the Erlang VM starts its helpers (and the
        port mapper) in sessions of their own, but they all carry its name."""
        mark = b"RABBITMQ_NODENAME=" + self.name.encode() + b"\0"
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as environ:
                    if mark in environ.read():
                        found.append(int(entry))
            except OSError:
                continue
        return found

    def vm_pids(self):
        vms = []
        for pid in self.pids():
            try:
                with open("/proc/%d/comm" % pid) as comm:
                    if comm.read().strip() == "beam.smp":
                        vms.append(pid)
            except OSError:
                continue
        return vms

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
        definitions_path = os.path.join(self.folder, "definitions.json")
        with open(definitions_path, "w") as out:
            json.dump(definitions(users, passwords, self.app_password), out)
        os.chmod(definitions_path, 0o644)
        cookie = base64.b32encode(os.urandom(15)).decode()
        for node in self.nodes:
            node.write_files(definitions_path, cookie)
        for node in self.nodes:
            node.launch()
        deadline = time.monotonic() + START_TIMEOUT_S
        while not all(node.started() for node in self.nodes):
            if time.monotonic() > deadline:
                raise RuntimeError("the broker cluster did not start within %d s" % START_TIMEOUT_S)
            time.sleep(0.2)

    loss_text = "node 1 of 3 stopped"

    def lose_one(self, devices):
        """Kills node 1 as a crash would; the devices whose host list starts
        with it lose their broker."""
        self.nodes[0].kill()
        return [index for index in range(devices) if index % len(self.nodes) == 0]

    def stop(self):
        for node in self.nodes:
            node.stop()
