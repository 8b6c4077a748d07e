"""Child processes of the end-to-end benchmark and the soak: each started
without a shell in a session of its own and stopped with its whole process
group, and only those that were started here; a mosquitto of their own on a
free loopback port; waits bounded in time.
"""
import os
import signal
import socket
import subprocess
import threading
import time

HOST = "127.0.0.1"
# The daemon's test-only sim.startup_scale: its start-up waits (20 s settle,
# 5 s before the link) are not what the benchmark or the soak measure.
STARTUP_SCALE = 0.01


class Broken(Exception):
    """The script could not run or measure."""


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def wait_for(predicate, timeout, what, step=0.05):
    give_up = time.monotonic() + timeout
    while time.monotonic() < give_up:
        if predicate():
            return
        time.sleep(step)
    raise Broken("timed out after %g s waiting for %s" % (timeout, what))


class Processes:
    """Each process runs in a session of its own, so that anything it left
    behind (a stand-in still running) goes with it."""

    def __init__(self):
        self.started = []
        self.lock = threading.Lock()

    def start(self, argv, **options):
        options.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(argv, start_new_session=True, **options)
        with self.lock:
            self.started.append(process)
        return process

    def stop(self, process, timeout=10):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout)
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        with self.lock:
            if process in self.started:
                self.started.remove(process)

    def stop_all(self):
        with self.lock:
            started = list(reversed(self.started))
        for process in started:
            self.stop(process)


class Broker:
    """mosquitto on a free loopback port (never 1883), its configuration and
    log in folder; extra_config is added to the configuration."""

    def __init__(self, processes, folder, extra_config=""):
        os.makedirs(folder, exist_ok=True)
        self.port = free_port()
        config = os.path.join(folder, "mosquitto.conf")
        with open(config, "w") as out:
            out.write("listener %d %s\nallow_anonymous true\npersistence false\n%s" % (self.port, HOST, extra_config))
        self.log = open(os.path.join(folder, "broker.log"), "w")
        self.process = processes.start(["mosquitto", "-c", config], stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(self.accepts, 10, "the broker on port %d" % self.port)

    def accepts(self):
        if self.process.poll() is not None:
            raise Broken("the broker exited; see " + self.log.name)
        try:
            socket.create_connection((HOST, self.port), 0.2).close()
            return True
        except OSError:
            return False
