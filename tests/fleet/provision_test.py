"""The shipped provisioning script against a mosquitto of the test's own with
the shipped ACL: the devices' files, accounts that log in after a reload
that drops no connected client, and the cluster's definitions."""
import base64
import hashlib
import json
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import paho.mqtt.client as mqtt

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tools", "python"))
from fleet_page import by_hand_recipe  # noqa: E402

SCRIPT = os.path.join(SOURCE, "packaging", "fleet", "teleopd-provision")
ACL = os.path.join(SOURCE, "packaging", "fleet", "teleopd-fleet.acl")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def logs_in(port, user, password):
    """The broker's answer to a login: 0 accepted."""
    answer = {}
    done = threading.Event()
    client = mqtt.Client(protocol=mqtt.MQTTv311)
    client.username_pw_set(user, password)

    def on_connect(c, userdata, flags, rc):
        answer["rc"] = rc
        done.set()

    client.on_connect = on_connect
    client.connect("127.0.0.1", port)
    client.loop_start()
    done.wait(10)
    client.loop_stop()
    client.disconnect()
    return answer.get("rc")


def acl_allows(access, user, topic):
    """Whether the shipped ACL's pattern lines let user read or write topic."""
    def matches(pattern, levels):
        if pattern and pattern[0] == "#":
            return True
        if not pattern or not levels:
            return not pattern and not levels
        return pattern[0] in ("+", levels[0]) and matches(pattern[1:], levels[1:])

    with open(ACL) as acl:
        patterns = [line.split()[2].replace("%u", user) for line in acl
                    if line.split()[:2] == ["pattern", access]]
    return any(matches(pattern.split("/"), topic.split("/")) for pattern in patterns)


def settings_of(folder):
    with open(os.path.join(folder, "broker.conf")) as conf:
        return dict(line.strip().split(" = ", 1) for line in conf if " = " in line)


class Provision(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="provision-test.")
        self.out = os.path.join(self.folder, "devices")
        self.passwd = os.path.join(self.folder, "passwd")
        with open(self.passwd, "w") as out:
            out.write("app:app-pass\n")
        subprocess.run(["mosquitto_passwd", "-U", self.passwd], check=True)
        self.pid_file = os.path.join(self.folder, "mosquitto.pid")
        self.port = free_port()
        config = os.path.join(self.folder, "mosquitto.conf")
        with open(config, "w") as out:
            out.write("per_listener_settings false\nallow_anonymous false\npassword_file %s\nacl_file %s\n"
                      "pid_file %s\nlistener %d 127.0.0.1\n" % (self.passwd, ACL, self.pid_file, self.port))
            if os.geteuid() == 0:
                out.write("user root\n")
        self.broker = subprocess.Popen(["mosquitto", "-c", config], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.pid_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(logs_in(self.port, "app", "app-pass"), 0)

    def tearDown(self):
        self.broker.terminate()
        self.broker.wait(10)
        subprocess.run(["rm", "-rf", self.folder])

    def provision(self, *arguments):
        result = subprocess.run([sys.executable, SCRIPT, "--out", self.out] + list(arguments),
                                capture_output=True, text=True, timeout=60)
        return result

    def test_accounts_log_in_after_a_reload_that_drops_no_one(self):
        dropped = threading.Event()
        app = mqtt.Client(protocol=mqtt.MQTTv311)
        app.username_pw_set("app", "app-pass")
        app.on_disconnect = lambda *_: dropped.set()
        app.connect("127.0.0.1", self.port)
        app.loop_start()
        try:
            result = self.provision("--hosts", "b1, b2, b3", "--protocol", "3.1.1", "--mosquitto-passwd",
                                    self.passwd, "--reload", "--pid-file", self.pid_file, "AB01ONE", "AB01TWO")
            self.assertEqual(result.returncode, 0, result.stderr)
            one, two = (settings_of(os.path.join(self.out, device)) for device in ("AB01ONE", "AB01TWO"))
            for settings in (one, two):
                self.assertNotIn(settings["password"], result.stdout + result.stderr)
            self.assertEqual((one["user"], one["host"], two["host"]), ("AB01ONE", "b1, b2, b3", "b2, b3, b1"))
            self.assertNotEqual(one["password"], two["password"])
            for device in ("AB01ONE", "AB01TWO"):
                for name, content in (("Deviceld.txt", device + "\n"), ("broker.conf", None)):
                    path = os.path.join(self.out, device, name)
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
                    if content:
                        with open(path) as identity:
                            self.assertEqual(identity.read(), content)
            deadline = time.monotonic() + 10
            while logs_in(self.port, "AB01ONE", one["password"]) != 0 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(logs_in(self.port, "AB01ONE", one["password"]), 0)
            self.assertNotEqual(logs_in(self.port, "AB01ONE", two["password"]), 0)
            self.assertEqual(logs_in(self.port, "app", "app-pass"), 0, "the accounts already there stay")
            self.assertFalse(dropped.is_set(), "the reload dropped a connected client")

            again = self.provision("--mosquitto-passwd", self.passwd, "AB01ONE")
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertEqual(settings_of(os.path.join(self.out, "AB01ONE"))["password"], one["password"])
            rotated = self.provision("--mosquitto-passwd", self.passwd, "--new-password", "AB01ONE")
            self.assertEqual(rotated.returncode, 0, rotated.stderr)
            self.assertNotEqual(settings_of(os.path.join(self.out, "AB01ONE"))["password"], one["password"])
        finally:
            app.loop_stop()
            app.disconnect()

    def test_cluster_definitions_hold_each_account_and_its_topics(self):
        path = os.path.join(self.folder, "definitions.json")
        result = self.provision("--cluster-definitions", path, "AB01ONE")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as definitions:
            loaded = json.load(definitions)
        password = settings_of(os.path.join(self.out, "AB01ONE"))["password"]
        stored = base64.b64decode(loaded["users"][0]["password_hash"])
        self.assertEqual(stored[4:], hashlib.sha256(stored[:4] + password.encode()).digest())
        permissions = loaded["topic_permissions"][0]
        # The cluster's permissions let a device read and write exactly what
        # the shipped ACL does (its / a . there): a read it lacks closes the
        # device's connection at its subscription.
        topics = ["app2dev/AB01ONE", "app2dev/AB01ONE/claim", "app2dev/AB01ONE/record", "app2dev/AB01TWO",
                  "app2dev/AB01TWO/record", "dev2app/AB01ONE", "dev2app/AB01ONE/record/0a1b",
                  "dev2app/AB01ONE/availability", "dev2app/AB01ONE/echo", "dev2app/AB01ONE/state",
                  "dev2app/AB01TWO", "dev2app/AB01TWO/echo", "AB01ONE", "AB01TWO", "dev2app/AB01ONEX"]
        for access in ("read", "write"):
            pattern = permissions[access].replace("{username}", "AB01ONE")
            for topic in topics:
                self.assertEqual(bool(re.search(pattern, topic.replace("/", "."))),
                                 acl_allows(access, "AB01ONE", topic), "%s %s" % (access, topic))
        # The fleet page's by-hand recipe sets the same.
        by_hand = [words for words in by_hand_recipe() if words[1:2] == ["set_topic_permissions"]]
        self.assertEqual(len(by_hand), 1, "the fleet page's recipe sets no topic permissions")
        self.assertEqual(by_hand[0][-2:], [permissions["write"], permissions["read"]])

    def test_bad_ids_are_refused_in_one_line(self):
        for device in ("AB+01", "AB/01", "A" * 30):
            result = self.provision(device)
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stderr, r"^teleopd-provision: device ID [^\n]*\n$")
        self.assertFalse(os.path.exists(self.out))


if __name__ == "__main__":
    unittest.main()
