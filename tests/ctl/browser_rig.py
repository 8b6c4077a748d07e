"""What the console's browser tests share: a broker of their own on a free
loopback port, teleopd devices on the simulated board (trace on, start-up
shortened), `teleopctl console` between them, Debian's chromium driven
through chromium-driver, and the helpers that judge the page and the traces.
Everything started stops on exit."""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'python'))
from child_processes import STARTUP_SCALE, Broken, Broker, Processes  # noqa: E402,F401
from stand_ins import write_stand_ins  # noqa: E402

SKIPPED = 77
DEVICE = 'AB01DEMO'
THROTTLE_PIN = 21
NEUTRAL = 75


def skip(reason):
    print(f'skipped: {reason}')
    sys.exit(SKIPPED)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys  # noqa: F401
    from selenium.common.exceptions import StaleElementReferenceException
except ImportError:
    skip('python3-selenium is not installed')


class Failed(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failed(text)


def wait_for(what, limit, probe, step=0.02):
    """The probe's first true answer within limit seconds, else Failed."""
    deadline = time.monotonic() + limit
    while True:
        answer = probe()
        if answer:
            return answer
        if time.monotonic() > deadline:
            raise Failed(f'{what}: not within {limit} s')
        time.sleep(step)


def ms(seconds):
    return f'{seconds * 1000:.0f} ms'


class Device:
    """One teleopd on the simulated board, and its trace."""

    def __init__(self, process, trace):
        self.process = process
        self.trace = trace

    def lines(self, since_ns):
        lines = []
        try:
            with open(self.trace) as text:
                for line in text:
                    if line.endswith('\n'):
                        entry = json.loads(line)
                        if entry['t_ns'] >= since_ns:
                            lines.append(entry)
        except FileNotFoundError:
            pass
        return lines

    def pwm_writes(self, pin, since_ns):
        return [(line['t_ns'], line['value']) for line in self.lines(since_ns)
                if line['call'] == 'pwmWrite' and line['pin'] == pin]

    def pin_writes(self, pin, since_ns):
        return [(line['t_ns'], line['value']) for line in self.lines(since_ns)
                if line['call'] == 'digitalWrite' and line['pin'] == pin]


class Rig:
    """The broker, the devices and the consoles; everything stops on exit."""

    def __init__(self, teleopd, teleopctl, keep):
        self.teleopd = teleopd
        self.teleopctl = teleopctl
        self.keep = keep
        self.dir = tempfile.mkdtemp(prefix='teleopctl-console-')
        self.processes = Processes()
        self.logs = {}
        self.devices = {}
        self.consoles = {}  # its address -> the process
        self.bin_dir = None

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.processes.stop_all()
        if self.keep or failure[0] is not None and os.environ.get('TELEOPD_KEEP_SANDBOX'):
            print(f'files kept in {self.dir}')
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, name, argv, env=None):
        path = os.path.join(self.dir, name + '.log')
        with open(path, 'wb') as log:
            child = self.processes.start(argv, stdout=log, stderr=subprocess.STDOUT, env=env)
        self.logs[child.pid] = path
        return child

    def log(self, child):
        with open(self.logs[child.pid], errors='replace') as text:
            return text.read()

    def all_logs(self):
        for path in self.logs.values():
            with open(path, errors='replace') as text:
                yield os.path.basename(path), text.read()

    def start_broker(self):
        self.broker = Broker(self.processes, os.path.join(self.dir, 'broker'))
        self.port = self.broker.port

    def stand_ins(self):
        """Programs the daemon may start, as ones that do nothing."""
        if self.bin_dir is None:
            self.bin_dir = write_stand_ins(self.dir)
        return self.bin_dir

    def start_device(self, device_id):
        """teleopd as device_id: its type comes from the ID's third and fourth characters."""
        folder = os.path.join(self.dir, device_id)
        os.mkdir(folder)
        identity = os.path.join(folder, 'Deviceld.txt')
        with open(identity, 'w') as out:
            out.write(device_id + '\n')
        trace = os.path.join(folder, 'trace.jsonl')
        settings = os.path.join(folder, 'teleopd.conf')
        with open(settings, 'w') as out:
            out.write(f'[broker]\nhost = 127.0.0.1\nport = {self.port}\n[device]\nidentity_file = {identity}\n'
                      f'[sim]\ntrace = {trace}\nstartup_scale = {STARTUP_SCALE}\n'
                      f'[recorder]\nfile = {folder}/flight.ring\n')
        os.chmod(settings, 0o600)
        env = dict(os.environ, PATH=self.stand_ins() + ':' + os.environ.get('PATH', '/usr/bin:/bin'))
        process = self.start('teleopd-' + device_id, [self.teleopd, '--config', settings, '--gpio', 'sim'], env)
        self.devices[device_id] = Device(process, trace)
        return self.devices[device_id]

    def wait_takes_commands(self, device):
        """A device drops commands while CLOCK_MONOTONIC's whole second is its start stamp's (the
        stale window, shortened to nothing); it connects after the stamp, so from the second after
        its connection line every command counts."""
        wait_for('the device connected', 30, lambda: 'Connected to broker' in self.log(device.process), 0.05)
        first = math.floor(time.monotonic()) + 1
        time.sleep(max(0.0, first - time.monotonic()))

    def start_console(self, name='teleopctl', env=None):
        console = self.start(name, [self.teleopctl, '--broker', f'127.0.0.1:{self.port}', 'console',
                                    '--listen', '127.0.0.1:0'], env)

        def address():
            check(console.poll() is None, 'teleopctl console stopped: ' + self.log(console))
            for word in self.log(console).split():
                if word.startswith('http://'):
                    return word
            return None
        url = wait_for('the console listening', 10, address, 0.05)
        self.consoles[url] = console
        return url

    def teleopctl_run(self, *arguments, timeout=20):
        """teleopctl against this broker: (status, standard output, standard error)."""
        done = subprocess.run([self.teleopctl, '--broker', f'127.0.0.1:{self.port}', *arguments],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
        return done.returncode, done.stdout, done.stderr


def start_browser(profile, width=1280, height=960, touch=False):
    """Headless chromium; with touch, a phone's screen of that size that takes touches."""
    chromium = shutil.which('chromium') or '/usr/bin/chromium'
    driver_path = shutil.which('chromedriver') or '/usr/bin/chromedriver'
    if not os.access(chromium, os.X_OK):
        skip('chromium is not installed')
    if not os.access(driver_path, os.X_OK):
        skip('chromium-driver is not installed')
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ('--headless=new', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', f'--window-size={width},{height}',
                 f'--user-data-dir={profile}'):
        options.add_argument(flag)
    if touch:
        options.add_experimental_option('mobileEmulation', {
            'deviceMetrics': {'width': width, 'height': height, 'pixelRatio': 3.0, 'touch': True},
            'userAgent': 'Mozilla/5.0 (Linux; Android 14) Mobile'})
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')  # the browser's sandbox refuses to run as root
    return webdriver.Chrome(service=Service(driver_path), options=options)


def text_of(driver, element_id):
    try:
        return driver.find_element(By.ID, element_id).text
    except Exception:  # the page is being redrawn
        return ''


def actions(driver):
    """Pointer moves that happen at once, so that the times measured are the page's and the car's."""
    return ActionChains(driver, duration=0)


def press_and_push_forward(driver):
    """Holds the joystick's knob and pushes it forward; returns when it moved (monotonic ns)."""
    stick = driver.find_element(By.ID, 'stick')
    actions(driver).move_to_element(stick).click_and_hold().perform()
    pushed_ns = time.monotonic_ns()
    actions(driver).move_by_offset(0, -70).perform()
    return pushed_ns


def click_lamp(driver, pin):
    for _ in range(20):
        try:
            driver.find_element(By.CSS_SELECTOR, f'#lamps .lamp[data-pin="{pin}"]').click()
            return
        except StaleElementReferenceException:
            time.sleep(0.05)
    raise Failed(f'pin {pin}\'s lamp never stayed long enough to be clicked')


def forward_write(car, since_ns):
    for t_ns, value in car.pwm_writes(THROTTLE_PIN, since_ns):
        if value < NEUTRAL:
            return t_ns
    return None


def reverse_write(car, since_ns):
    for t_ns, value in car.pwm_writes(THROTTLE_PIN, since_ns):
        if value > NEUTRAL:
            return t_ns
    return None


def neutral_write(car, since_ns):
    for t_ns, value in car.pwm_writes(THROTTLE_PIN, since_ns):
        if value == NEUTRAL:
            return t_ns
    return None


def by_failsafe(car, t_ns):
    """Whether the write at t_ns was the failsafe's: it sets the plain outputs low in the same pass,
    where a command moves the throttle alone."""
    return any(abs(line['t_ns'] - t_ns) < 3_000_000 and line['call'] == 'digitalWrite' and line['pin'] == 27
               for line in car.lines(t_ns - 3_000_000))


def open_page(driver, url, device):
    """The console's page for the device, once it shows the device online."""
    driver.get('about:blank')
    driver.get(url + '#' + device)
    wait_for(f'{device} online on the page', 30,
             lambda: text_of(driver, 'online') == 'online' and text_of(driver, 'device-id') == device)


def command_line(doc, saves):
    """The test's command line: the two programs, where to save pictures (saves: its option and help)."""
    parser = argparse.ArgumentParser(description=doc.split('\n')[0])
    parser.add_argument('--teleopd', required=True)
    parser.add_argument('--teleopctl', required=True)
    parser.add_argument(saves[0], help=saves[1])
    parser.add_argument('--keep', action='store_true', help='keep the temporary folder')
    return parser.parse_args()


def run_checks(arguments, checks):
    """Runs checks(rig) with the logs of every process shown on a failure; the exit status."""
    if not os.path.exists('/usr/sbin/mosquitto'):
        skip('mosquitto is not installed')
    with Rig(arguments.teleopd, arguments.teleopctl, arguments.keep) as rig:
        try:
            checks(rig)
        except (Failed, Broken) as failure:
            print(f'FAILED: {failure}')
            for name, text in rig.all_logs():
                print(f'--- {name}\n{text[-3000:]}')
            return 1
    print('passed')
    return 0
