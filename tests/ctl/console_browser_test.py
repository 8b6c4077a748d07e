#!/usr/bin/env python3
"""The web console in a real headless browser, against a real car.

A mosquitto of its own on a free loopback port, teleopd as the car AB01DEMO
on the simulated board (trace on, start-up shortened), `teleopctl console`
between them, and Debian's chromium driven through chromium-driver. Judged
from the page and from the car's trace. Times are printed; the bounds that
fail the test are generous, so that a loaded machine does not fail it.

    console_browser_test.py --teleopd PATH --teleopctl PATH [--screenshot FILE]

Exits 77 (skipped) when chromium, chromedriver or python3-selenium is missing.
"""
import argparse
import http.client
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'python'))
from child_processes import STARTUP_SCALE, Broken, Broker, Processes  # noqa: E402

SKIPPED = 77
DEVICE = 'AB01DEMO'
THROTTLE_PIN = 21
NEUTRAL = 75
STAND_INS = ('sudo', 'pkill', 'su', 'chromium-browser', 'xdotool')


def skip(reason):
    print(f'skipped: {reason}')
    sys.exit(SKIPPED)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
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


class Rig:
    """The broker, the car and the console; everything stops on exit."""

    def __init__(self, teleopd, teleopctl, keep):
        self.teleopd = teleopd
        self.teleopctl = teleopctl
        self.keep = keep
        self.dir = tempfile.mkdtemp(prefix='teleopctl-console-')
        self.processes = Processes()
        self.logs = {}
        self.trace = os.path.join(self.dir, 'trace.jsonl')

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

    def start_car(self):
        bin_dir = os.path.join(self.dir, 'bin')
        os.mkdir(bin_dir)
        for name in STAND_INS:
            path = os.path.join(bin_dir, name)
            with open(path, 'w') as out:
                out.write('#!/bin/sh\nexit 0\n')
            os.chmod(path, 0o755)
        identity = os.path.join(self.dir, 'Deviceld.txt')
        with open(identity, 'w') as out:
            out.write(DEVICE + '\n')
        settings = os.path.join(self.dir, 'teleopd.conf')
        with open(settings, 'w') as out:
            out.write(f'[broker]\nhost = 127.0.0.1\nport = {self.port}\n[device]\nidentity_file = {identity}\n'
                      f'[sim]\ntrace = {self.trace}\nstartup_scale = {STARTUP_SCALE}\n')
        os.chmod(settings, 0o600)
        env = dict(os.environ, PATH=bin_dir + ':' + os.environ.get('PATH', '/usr/bin:/bin'))
        self.car = self.start('teleopd', [self.teleopd, '--config', settings, '--gpio', 'sim'], env)

    def wait_car_takes_commands(self):
        """The car drops commands while CLOCK_MONOTONIC's whole second is its start stamp's (the
        stale window, shortened to nothing); it connects after the stamp, so from the second after
        its connection line every command counts."""
        wait_for('the car connected', 30, lambda: 'Connected to broker' in self.log(self.car), 0.05)
        first = math.floor(time.monotonic()) + 1
        time.sleep(max(0.0, first - time.monotonic()))

    def start_console(self):
        console = self.start('teleopctl', [self.teleopctl, '--broker', f'127.0.0.1:{self.port}', 'console',
                                           '--listen', '127.0.0.1:0'])

        def address():
            check(console.poll() is None, 'teleopctl console stopped: ' + self.log(console))
            for word in self.log(console).split():
                if word.startswith('http://'):
                    return word
            return None
        self.url = wait_for('the console listening', 10, address, 0.05)

    def trace_lines(self, since_ns):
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

    def throttle_writes(self, since_ns):
        return [(line['t_ns'], line['value']) for line in self.trace_lines(since_ns)
                if line['call'] == 'pwmWrite' and line['pin'] == THROTTLE_PIN]


def start_browser(profile):
    chromium = shutil.which('chromium') or '/usr/bin/chromium'
    driver_path = shutil.which('chromedriver') or '/usr/bin/chromedriver'
    if not os.access(chromium, os.X_OK):
        skip('chromium is not installed')
    if not os.access(driver_path, os.X_OK):
        skip('chromium-driver is not installed')
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ('--headless=new', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--window-size=1280,960',
                 f'--user-data-dir={profile}'):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')  # the browser's sandbox refuses to run as root
    return webdriver.Chrome(service=Service(driver_path), options=options)


def ms(seconds):
    return f'{seconds * 1000:.0f} ms'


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


def forward_write(rig, since_ns):
    for t_ns, value in rig.throttle_writes(since_ns):
        if value < NEUTRAL:
            return t_ns
    return None


def neutral_write(rig, since_ns):
    for t_ns, value in rig.throttle_writes(since_ns):
        if value == NEUTRAL:
            return t_ns
    return None


class BarePage:
    """What a page does, over plain HTTP: an event stream and drive holds."""

    def __init__(self, url):
        host, port = url.split('//')[1].strip('/').split(':')
        self.address = (host, int(port))
        self.stream = http.client.HTTPConnection(*self.address, timeout=5)
        self.stream.request('GET', '/events')
        response = self.stream.getresponse()
        check(response.status == 200, f'event stream: {response.status}')
        while True:
            line = response.fp.readline().decode()
            if line.startswith('data: '):
                self.session = json.loads(line[6:])['session']
                return

    def hold(self, commands):
        connection = http.client.HTTPConnection(*self.address, timeout=5)
        # A page just gone may still hold the car's claim: this one takes over, as its operator would.
        body = json.dumps({'session': self.session, 'device': DEVICE, 'commands': commands, 'take_over': True})
        connection.request('POST', '/api/hold', body, {'Content-Type': 'application/json'})
        status = connection.getresponse().status
        connection.close()
        return status

    def close_stream(self):
        self.stream.sock.shutdown(socket.SHUT_RDWR)
        self.stream.close()


FORWARD = [{'direction': 'forward', 'value': 150}]


def check_silent_pages(rig):
    """A page that dies without letting go: its hold ends with its confirmations, or with its stream."""
    page = BarePage(rig.url)
    start_ns = time.monotonic_ns()
    check(page.hold(FORWARD) == 200, 'the hold was refused')
    wait_for('the throttle forward from a bare page', 5, lambda: forward_write(rig, start_ns), 0.005)
    quiet_ns = time.monotonic_ns()  # no more confirmations from here
    back_ns = wait_for('the throttle back once the page stopped confirming', 5, lambda: neutral_write(rig, quiet_ns))
    print(f'page silent while holding to throttle neutral: {ms((back_ns - quiet_ns) / 1e9)}')
    page.close_stream()

    page = BarePage(rig.url)
    start_ns = time.monotonic_ns()
    check(page.hold(FORWARD) == 200, 'the hold was refused')
    wait_for('the throttle forward from a bare page', 5, lambda: forward_write(rig, start_ns), 0.005)
    closed_ns = time.monotonic_ns()
    page.close_stream()
    refused = None
    for _ in range(40):  # it goes on confirming, 10 s at the most
        if page.hold(FORWARD) != 200:
            refused = time.monotonic_ns()
            break
        time.sleep(0.25)
    check(refused is not None, 'holds were still taken after the page\'s event stream had closed')
    back_ns = wait_for('the throttle back once the stream closed', 5, lambda: neutral_write(rig, closed_ns))
    print(f'event stream closed while confirming to hold refused: {ms((refused - closed_ns) / 1e9)}, '
          f'to throttle neutral: {ms((back_ns - closed_ns) / 1e9)}')


def run(rig, driver, screenshot):
    rig.start_broker()
    rig.start_car()
    rig.start_console()
    started = time.monotonic()
    driver.get(rig.url + '#' + DEVICE)
    wait_for('the car online on the page', 30, lambda: text_of(driver, 'online') == 'online')
    print(f'car online on the page {time.monotonic() - started:.1f} s after the start of the car')
    wait_for('the car\'s state on the page', 10, lambda: driver.find_elements(By.ID, 'throttle'))
    rig.wait_car_takes_commands()

    # Forward: the throttle moves, and stays while the stick is held.
    pressed_ns = press_and_push_forward(driver)
    moved_ns = wait_for('the throttle moving forward', 5, lambda: forward_write(rig, pressed_ns), 0.005)
    latency = (moved_ns - pressed_ns) / 1e9
    print(f'drag forward to throttle in the trace: {ms(latency)} (goal 100 ms: {"met" if latency <= 0.1 else "not met"})')
    time.sleep(1.2)
    held = rig.throttle_writes(moved_ns)
    check(all(value < NEUTRAL for _, value in held), f'the throttle went back while the stick was held: {held}')
    check(len(held) >= 3, f'the held drive is repeated at the app\'s pace: {len(held)} writes in 1.2 s')

    # Let go: nothing more is sent, and the failsafe puts the throttle back.
    released_ns = time.monotonic_ns()
    actions(driver).release().perform()
    back_ns = wait_for('the failsafe putting the throttle back', 5, lambda: neutral_write(rig, released_ns))
    print(f'release to throttle neutral (the failsafe): {ms((back_ns - released_ns) / 1e9)}')

    # A pin toggle lights its lamp once the car's state shows it.
    lamp = '#lamps .lamp[data-pin="5"]'
    check(not driver.find_elements(By.CSS_SELECTOR, lamp + '.on'), 'pin 5 lit before the toggle')
    clicked = time.monotonic()
    click_lamp(driver, 5)
    wait_for('pin 5\'s lamp lighting', 5, lambda: driver.find_elements(By.CSS_SELECTOR, lamp + '.on'), 0.01)
    print(f'pin toggle to lamp lit from the state topic: {ms(time.monotonic() - clicked)}')

    # A held drive ends with the page: leave it while holding.
    driver.get(rig.url + '#' + DEVICE)
    wait_for('the page again', 10, lambda: text_of(driver, 'online') == 'online')
    pressed_ns = press_and_push_forward(driver)
    wait_for('the throttle moving forward again', 5, lambda: forward_write(rig, pressed_ns), 0.005)
    gone_ns = time.monotonic_ns()
    driver.get('about:blank')
    back_ns = wait_for('the throttle back after the page went away', 5, lambda: neutral_write(rig, gone_ns))
    time.sleep(1.5)
    late = [value for t_ns, value in rig.throttle_writes(back_ns) if value < NEUTRAL]
    check(not late, f'drive commands went on after the page had gone: {late}')
    print(f'page gone while holding to throttle neutral: {ms((back_ns - gone_ns) / 1e9)}')

    check_silent_pages(rig)

    driver.get(rig.url + '#' + DEVICE)
    wait_for('the page again', 10, lambda: text_of(driver, 'online') == 'online')
    if screenshot:
        shoot(rig, driver, screenshot)

    killed = time.monotonic()
    os.killpg(rig.car.pid, signal.SIGKILL)
    wait_for('the page showing the car offline', 10, lambda: text_of(driver, 'online') == 'offline')
    shown = time.monotonic() - killed
    print(f'kill -9 of the car to offline on the page: {ms(shown)} (goal 2 s: {"met" if shown <= 2 else "not met"})')


def shoot(rig, driver, path):
    """The console as a person sees it driving: arrow keys held, two outputs on."""
    # A few status reports for the plot.
    time.sleep(10)
    actions(driver).key_down(Keys.ARROW_UP).key_down(Keys.ARROW_LEFT).perform()
    for pin in (6, 22):
        click_lamp(driver, pin)
    wait_for('both lamps lit', 5, lambda: len(driver.find_elements(By.CSS_SELECTOR, '#lamps .lamp.on')) >= 2)
    wait_for('the throttle forward on the page', 5,
             lambda: int(driver.find_element(By.ID, 'throttle').get_attribute('data-duty')) < NEUTRAL)
    time.sleep(0.3)
    driver.save_screenshot(path)
    actions(driver).key_up(Keys.ARROW_UP).key_up(Keys.ARROW_LEFT).perform()
    print(f'screenshot: {path}')


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--teleopd', required=True)
    parser.add_argument('--teleopctl', required=True)
    parser.add_argument('--screenshot', help='also save a screenshot of the console driving the car here')
    parser.add_argument('--keep', action='store_true', help='keep the temporary folder')
    arguments = parser.parse_args()
    if not os.path.exists('/usr/sbin/mosquitto'):
        skip('mosquitto is not installed')
    with Rig(arguments.teleopd, arguments.teleopctl, arguments.keep) as rig:
        profile = os.path.join(rig.dir, 'browser-profile')
        driver = start_browser(profile)
        try:
            run(rig, driver, arguments.screenshot and os.path.abspath(arguments.screenshot))
        except (Failed, Broken) as failure:
            print(f'FAILED: {failure}')
            print(f'the page says: {text_of(driver, "message")!r}')
            for name, text in rig.all_logs():
                print(f'--- {name}\n{text[-3000:]}')
            return 1
        finally:
            driver.quit()
    print('passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
