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
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import time

from browser_rig import (DEVICE, NEUTRAL, By, Failed, Keys, actions, by_failsafe, check, click_lamp,
                         forward_write, ms, neutral_write, open_page, press_and_push_forward, run_checks,
                         start_browser, text_of, wait_for, command_line)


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


def check_silent_pages(url, car):
    """A page that dies without letting go: its hold ends with its confirmations, or with its stream."""
    page = BarePage(url)
    start_ns = time.monotonic_ns()
    check(page.hold(FORWARD) == 200, 'the hold was refused')
    wait_for('the throttle forward from a bare page', 5, lambda: forward_write(car, start_ns), 0.005)
    quiet_ns = time.monotonic_ns()  # no more confirmations from here
    back_ns = wait_for('the throttle back once the page stopped confirming', 5, lambda: neutral_write(car, quiet_ns))
    print(f'page silent while holding to throttle neutral: {ms((back_ns - quiet_ns) / 1e9)}')
    check(page.hold(FORWARD) == 409, 'a lapsed hold was taken again without a new press')
    page.close_stream()

    page = BarePage(url)
    start_ns = time.monotonic_ns()
    check(page.hold(FORWARD) == 200, 'the hold was refused')
    wait_for('the throttle forward from a bare page', 5, lambda: forward_write(car, start_ns), 0.005)
    closed_ns = time.monotonic_ns()
    page.close_stream()
    refused = None
    for _ in range(40):  # it goes on confirming, 10 s at the most
        if page.hold(FORWARD) != 200:
            refused = time.monotonic_ns()
            break
        time.sleep(0.25)
    check(refused is not None, 'holds were still taken after the page\'s event stream had closed')
    back_ns = wait_for('the throttle back once the stream closed', 5, lambda: neutral_write(car, closed_ns))
    print(f'event stream closed while confirming to hold refused: {ms((refused - closed_ns) / 1e9)}, '
          f'to throttle neutral: {ms((back_ns - closed_ns) / 1e9)}')


def check_two_boards(driver, url, port):
    """One ID on two boards in turn: the page names the board, then warns of the two;
    a board that says another uses its ID is warned of while it says so."""
    twin = 'AB05TWIN'

    def retain(topic, payload):
        subprocess.run(['/usr/bin/mosquitto_pub', '-p', str(port), '-r', '-q', '1', '-t', topic, '-m', payload],
                       check=True, timeout=10)

    def state_from(board, address, **more):
        return json.dumps({'device': 'car', 'failsafe': True, 'board': {'id': board, 'address': address}, **more})

    retain(f'dev2app/{twin}/availability', 'online')
    retain(f'dev2app/{twin}/state', state_from('1111aaaa', '10.0.0.1'))
    open_page(driver, url, twin)
    wait_for('the board on the page', 10, lambda: 'board 1111aaaa at 10.0.0.1' in text_of(driver, 'meta'))
    check(not driver.find_element(By.ID, 'twins').is_displayed(), 'one board was taken for two')
    # The second board's address arrives as markup: the page shows it as text.
    retain(f'dev2app/{twin}/state', state_from('2222bbbb', '<b>10.0.0.2</b>'))
    wait_for('the second board on the page', 10, lambda: 'at <b>10.0.0.2</b>' in text_of(driver, 'meta'))
    check(driver.find_element(By.ID, 'twins').is_displayed(), 'two boards for one ID went unsaid')
    check(text_of(driver, 'twins') == 'two boards report this ID', 'the warning says something else')
    clash = 'AB06CLASH'
    retain(f'dev2app/{clash}/availability', 'online')
    retain(f'dev2app/{clash}/state', state_from('3333cccc', '10.0.0.3', clash=True))
    open_page(driver, url, clash)
    wait_for('the clash on the page', 10, lambda: driver.find_element(By.ID, 'twins').is_displayed())
    check(text_of(driver, 'twins') == 'another board uses this ID: both stopped', 'the clash is said as something else')
    retain(f'dev2app/{clash}/state', state_from('3333cccc', '10.0.0.3'))
    wait_for('the end of the clash on the page', 10, lambda: not driver.find_element(By.ID, 'twins').is_displayed())
    # A sender's clock step the board shows is said once in the message area.
    stepped = f"{clash}: sender phone-1's clock stepped by +5.0 s."
    step = {'sender': 'phone-1', 'step_ms': 5012}
    retain(f'dev2app/{clash}/state', state_from('3333cccc', '10.0.0.3', clock_step=step))
    wait_for('the clock step in the message area', 10, lambda: text_of(driver, 'message') == stepped)
    driver.execute_script("document.getElementById('message').textContent = ''")
    retain(f'dev2app/{clash}/state', state_from('3333cccc', '10.0.0.4', clock_step=step))
    wait_for('the next state on the page', 10, lambda: 'at 10.0.0.4' in text_of(driver, 'meta'))
    check(text_of(driver, 'message') == '', 'the same clock step was said again')
    for device in (twin, clash):
        for kind in ('availability', 'state'):
            retain(f'dev2app/{device}/{kind}', '')


def release_to_neutral(driver, car, let_go, what):
    """Holds the stick forward, lets go by let_go(); the time to neutral, which a command brought."""
    pressed_ns = press_and_push_forward(driver)
    wait_for('the throttle moving forward', 5, lambda: forward_write(car, pressed_ns), 0.005)
    time.sleep(0.7)  # past the first repeats, so that the failsafe would be due soon after
    released_ns = time.monotonic_ns()
    let_go()
    back_ns = wait_for(f'{what}: the throttle back', 5, lambda: neutral_write(car, released_ns), 0.005)
    actions(driver).release().perform()
    check(not by_failsafe(car, back_ns), f'{what}: the throttle came back only with the failsafe')
    print(f'{what} to throttle neutral: {ms((back_ns - released_ns) / 1e9)} (the failsafe would take 0.4-0.5 s)')
    time.sleep(0.8)
    late = [value for _, value in car.pwm_writes(21, back_ns) if value < NEUTRAL]
    check(not late, f'{what}: the drive went on after it: {late}')


def check_gamepad(driver, car):
    """A gamepad's left stick drives like the joystick, and centred it stops at once."""
    driver.execute_script(
        'window.fakePad = {connected: true, axes: [0, 0], buttons: [{pressed: false}, {pressed: false}]};'
        'navigator.getGamepads = () => [window.fakePad];')
    pushed_ns = time.monotonic_ns()
    driver.execute_script('fakePad.axes = [0, -0.8];')
    moved_ns = wait_for('the throttle forward by the gamepad', 5, lambda: forward_write(car, pushed_ns), 0.005)
    time.sleep(0.7)
    centred_ns = time.monotonic_ns()
    driver.execute_script('fakePad.axes = [0, 0];')
    back_ns = wait_for('the throttle back with the gamepad centred', 5, lambda: neutral_write(car, centred_ns), 0.005)
    check(not by_failsafe(car, back_ns), 'the gamepad let the failsafe bring the throttle back')
    print(f'gamepad: stick to throttle {ms((moved_ns - pushed_ns) / 1e9)}, centred to neutral '
          f'{ms((back_ns - centred_ns) / 1e9)}')


def check_latched_output(driver, car):
    """An output kept on stays on past the failsafe, and never keeps a drive going: letting go and a
    page that stops confirming both still end at neutral while the output stays on."""
    driver.find_element(By.ID, 'latch').click()
    click_lamp(driver, 6)
    kept_ns = time.monotonic_ns()
    time.sleep(1.5)
    check(not [v for _, v in car.pin_writes(6, kept_ns) if v == 0], 'the kept output went off by itself')
    release_to_neutral(driver, car, lambda: actions(driver).release().perform(), 'release with an output kept on')
    # The page goes quiet while holding: its confirmations stop, the output's repeats do not.
    pressed_ns = press_and_push_forward(driver)
    wait_for('the throttle moving forward', 5, lambda: forward_write(car, pressed_ns), 0.005)
    driver.execute_script('clearInterval(stick.heartbeat); stick.heartbeat = null;')
    quiet_ns = time.monotonic_ns()
    back_ns = wait_for('the throttle back once the page went quiet', 5, lambda: neutral_write(car, quiet_ns))
    time.sleep(1.5)
    late = [value for _, value in car.pwm_writes(21, back_ns) if value != NEUTRAL]
    check(not late, f'an output kept on kept the car driving: {late}')
    check(not [v for _, v in car.pin_writes(6, quiet_ns) if v == 0], 'the kept output went off while the page was open')
    print(f'page quiet with an output kept on, to throttle neutral: {ms((back_ns - quiet_ns) / 1e9)}; '
          'the output stayed on, the throttle at neutral')
    actions(driver).release().perform()
    stopped_ns = time.monotonic_ns()
    actions(driver).send_keys(' ').perform()  # STOP ends what the page keeps on
    wait_for('the kept output off after STOP', 5,
             lambda: [t for t, v in car.pin_writes(6, stopped_ns) if v == 0])
    check(not driver.find_element(By.ID, 'latch').is_selected(), 'STOP left the outputs kept on')


def run(rig, driver, screenshot):
    rig.start_broker()
    car = rig.start_device(DEVICE)
    url = rig.start_console()
    started = time.monotonic()
    driver.get(url + '#' + DEVICE)
    wait_for('the car online on the page', 30, lambda: text_of(driver, 'online') == 'online')
    print(f'car online on the page {time.monotonic() - started:.1f} s after the start of the car')
    wait_for('the car\'s state on the page', 10, lambda: driver.find_elements(By.ID, 'throttle'))
    rig.wait_takes_commands(car)
    check(' · board ' in text_of(driver, 'meta'), f'the car\'s board is not on the page: {text_of(driver, "meta")!r}')

    # Forward: the throttle moves, and stays while the stick is held.
    pressed_ns = press_and_push_forward(driver)
    moved_ns = wait_for('the throttle moving forward', 5, lambda: forward_write(car, pressed_ns), 0.005)
    latency = (moved_ns - pressed_ns) / 1e9
    print(f'drag forward to throttle in the trace: {ms(latency)} (goal 100 ms: {"met" if latency <= 0.1 else "not met"})')
    time.sleep(1.2)
    held = car.pwm_writes(21, moved_ns)
    check(all(value < NEUTRAL for _, value in held), f'the throttle went back while the stick was held: {held}')
    check(len(held) >= 3, f'the held drive is repeated at the app\'s pace: {len(held)} writes in 1.2 s')
    actions(driver).release().perform()

    # Letting go, the space bar and the STOP button each bring the throttle back at once.
    release_to_neutral(driver, car, lambda: actions(driver).release().perform(), 'release')
    release_to_neutral(driver, car, lambda: actions(driver).send_keys(' ').perform(), 'space bar (STOP)')
    release_to_neutral(driver, car, lambda: driver.execute_script('document.getElementById("stop").click()'),
                       'STOP button')

    check_gamepad(driver, car)

    # A pin toggle lights its lamp once the car's state shows it.
    lamp = '#lamps .lamp[data-pin="5"]'
    check(not driver.find_elements(By.CSS_SELECTOR, lamp + '.on'), 'pin 5 lit before the toggle')
    clicked = time.monotonic()
    click_lamp(driver, 5)
    wait_for('pin 5\'s lamp lighting', 5, lambda: driver.find_elements(By.CSS_SELECTOR, lamp + '.on'), 0.01)
    print(f'pin toggle to lamp lit from the state topic: {ms(time.monotonic() - clicked)}')
    check(driver.find_element(By.CSS_SELECTOR, lamp).get_attribute('aria-pressed') == 'true',
          'the lit output does not say it is on')

    check_latched_output(driver, car)

    # A held drive ends with the page: leave it while holding.
    driver.get(url + '#' + DEVICE)
    wait_for('the page again', 10, lambda: text_of(driver, 'online') == 'online')
    pressed_ns = press_and_push_forward(driver)
    wait_for('the throttle moving forward again', 5, lambda: forward_write(car, pressed_ns), 0.005)
    gone_ns = time.monotonic_ns()
    driver.get('about:blank')
    back_ns = wait_for('the throttle back after the page went away', 5, lambda: neutral_write(car, gone_ns))
    time.sleep(1.5)
    late = [value for t_ns, value in car.pwm_writes(21, back_ns) if value < NEUTRAL]
    check(not late, f'drive commands went on after the page had gone: {late}')
    print(f'page gone while holding to throttle neutral: {ms((back_ns - gone_ns) / 1e9)}')

    check_silent_pages(url, car)
    check_two_boards(driver, url, rig.port)

    driver.get(url + '#' + DEVICE)
    wait_for('the page again', 10, lambda: text_of(driver, 'online') == 'online')
    if screenshot:
        shoot(driver, screenshot)

    killed = time.monotonic()
    os.killpg(car.process.pid, signal.SIGKILL)
    wait_for('the page showing the car offline', 10, lambda: text_of(driver, 'online') == 'offline')
    shown = time.monotonic() - killed
    print(f'kill -9 of the car to offline on the page: {ms(shown)} (goal 2 s: {"met" if shown <= 2 else "not met"})')


def shoot(driver, path):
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
    arguments = command_line(__doc__, ('--screenshot', 'also save a screenshot of the console driving the car here'))

    def checks(rig):
        driver = start_browser(os.path.join(rig.dir, 'browser-profile'))
        try:
            run(rig, driver, arguments.screenshot and os.path.abspath(arguments.screenshot))
        except Failed:
            print(f'the page says: {text_of(driver, "message")!r}')
            raise
        finally:
            driver.quit()
    return run_checks(arguments, checks)


if __name__ == '__main__':
    sys.exit(main())
