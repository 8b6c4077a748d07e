#!/usr/bin/env python3
"""The console never drives unseen, in real headless chromium as a phone.

A car on the simulated board, `teleopctl console` with a token, and a phone
(390x844 at scale 3, touch) with a faked gamepad. A table of the ways a drive
is left behind (the page hidden, the gamepad gone, STOP under a held stick, a
second finger), each judged from the car's trace: neutral within 150 ms of
the event and nothing but neutral after it. Then a crowd of idle and slow
connections at the console's cap while the operator drives, and token
guessers on the operator's own address while the operator signs in.

    console_failsafe_test.py --teleopd PATH --teleopctl PATH [--screenshot FILE]

Exits 77 (skipped) when chromium, chromedriver or python3-selenium is missing.
"""
import os
import resource
import signal
import socket
import sys
import threading
import time
import urllib.parse

from browser_rig import (NEUTRAL, THROTTLE_PIN, By, Failed, Keys, actions, check, command_line, forward_write, ms,
                         neutral_write, reverse_write, run_checks, start_browser, text_of, wait_for)

CAR = 'AB01SAFE'
TOKEN = 'failsafe-table-token-5c1d'
SETTLE_S = 1.0         # how long after the event only neutral may come
NEUTRAL_WITHIN_NS = 150_000_000
CROWD_SIGN_IN_S = 6
FAKE_GAMEPAD = """
window.fakePad = null;
Object.defineProperty(navigator, 'getGamepads', {configurable: true, value: () => (window.fakePad ? [window.fakePad] : [])});
window.plugPad = () => {
  window.fakePad = {id: 'faked', index: 0, connected: true, mapping: 'standard', axes: [0, 0, 0, 0],
                    buttons: [0, 1, 2, 3].map(() => ({pressed: false, value: 0}))};
};
"""


# ---- the phone -------------------------------------------------------------------

def touch(driver, kind, points):
    """CDP touches: points maps each finger's id to where it is; a touchEnd lifts those it names."""
    driver.execute_cdp_cmd('Input.dispatchTouchEvent', {
        'type': kind, 'touchPoints': [{'x': x, 'y': y, 'id': n} for n, (x, y) in points.items()]})


def centre(driver, element_id, up=0.0):
    place = driver.execute_script(f'return document.getElementById("{element_id}").getBoundingClientRect().toJSON()')
    return place['left'] + place['width'] / 2, place['top'] + place['height'] / 2 - up * place['height']


def sign_in(driver, url, token, name=''):
    driver.get(url)
    field = wait_for('the sign-in page', 15, lambda: driver.find_elements(By.ID, 'token'))[0]
    field.send_keys(token)
    driver.find_element(By.ID, 'name').send_keys(name)
    driver.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()


def open_car(driver, url):
    driver.get(url + '#' + CAR)
    wait_for(f'{CAR} online on the page', 30,
             lambda: text_of(driver, 'online') == 'online' and text_of(driver, 'device-id') == CAR)
    driver.execute_script(FAKE_GAMEPAD)


def judge(car, name, event_ns, still_pressed=''):
    """Neutral within the bound of the event, then nothing but neutral; returns the time to neutral."""
    back_ns = wait_for(f'{name}: the car at neutral', 5, lambda: neutral_write(car, event_ns), 0.005)
    time.sleep(max(0.0, event_ns / 1e9 + SETTLE_S - time.monotonic()))
    after = [v for t, v in car.pwm_writes(THROTTLE_PIN, back_ns) if v != NEUTRAL]
    check(back_ns - event_ns <= NEUTRAL_WITHIN_NS,
          f'{name}: neutral only {ms((back_ns - event_ns) / 1e9)} after the event')
    check(not after, f'{name}: the car drove again after neutral{still_pressed}: duties {after[:8]}')
    return back_ns - event_ns


def drive_by_touch(driver, car, finger=0):
    """A finger on the stick, pushed forward, until the car drives; the finger's point."""
    start_ns = time.monotonic_ns()
    touch(driver, 'touchStart', {finger: centre(driver, 'stick')})
    pushed = centre(driver, 'stick', up=0.3)
    touch(driver, 'touchMove', {finger: pushed})
    wait_for('the car forward by touch', 5, lambda: forward_write(car, start_ns), 0.005)
    return pushed


def drive_by_gamepad(driver, car):
    driver.execute_script('plugPad(); fakePad.axes[1] = -0.8;')
    start_ns = time.monotonic_ns()
    wait_for('the car forward by the gamepad', 5, lambda: forward_write(car, start_ns), 0.005)


def case_hidden(driver, car):
    """Another tab in front (as the lock screen would be) while a finger holds the stick."""
    pushed = drive_by_touch(driver, car)
    page = driver.current_window_handle
    event_ns = time.monotonic_ns()
    driver.switch_to.new_window('tab')
    took = judge(car, 'page hidden while held', event_ns)
    driver.close()
    driver.switch_to.window(page)
    touch(driver, 'touchMove', {0: (pushed[0], pushed[1] - 5)})  # the finger still there on return
    time.sleep(0.3)
    check(neutral_write(car, event_ns) and not forward_write(car, event_ns + took + 1),
          'page hidden while held: the finger left on the stick drove again on return')
    touch(driver, 'touchEnd', {})
    return took


def case_gamepad_gone(driver, car):
    drive_by_gamepad(driver, car)
    event_ns = time.monotonic_ns()
    driver.execute_script('fakePad = null; dispatchEvent(new Event("gamepaddisconnected"));')
    return judge(car, 'gamepad gone while pushed', event_ns)


def case_gamepad_stop_held(driver, car):
    drive_by_gamepad(driver, car)
    event_ns = time.monotonic_ns()
    driver.execute_script('fakePad.buttons[1] = {pressed: true, value: 1};')
    took = judge(car, 'gamepad STOP held with the stick pushed', event_ns, ', the stick still pushed')
    # STOP up, the stick still pushed: still latched until the stick is centred too.
    driver.execute_script('fakePad.buttons[1] = {pressed: false, value: 0};')
    time.sleep(0.3)
    check(not forward_write(car, event_ns + took + 1), 'STOP let go with the stick pushed: the car drove again')
    driver.execute_script('fakePad.axes[1] = 0;')
    time.sleep(0.1)
    driver.execute_script('fakePad.axes[1] = -0.8;')
    again_ns = time.monotonic_ns()
    wait_for('the gamepad driving again once all was at rest', 5, lambda: forward_write(car, again_ns), 0.005)
    driver.execute_script('fakePad = null;')
    wait_for('the car at neutral', 5, lambda: neutral_write(car, again_ns), 0.005)
    return took


def case_stop_second_finger(driver, car):
    pushed = drive_by_touch(driver, car)
    time.sleep(0.3)  # the state that answers the drive redrawn
    stop = centre(driver, 'stop')
    event_ns = time.monotonic_ns()
    touch(driver, 'touchStart', {0: pushed, 1: stop})
    touch(driver, 'touchEnd', {1: stop})
    touch(driver, 'touchMove', {0: (pushed[0], pushed[1] - 8)})  # the first finger goes on pushing
    took = judge(car, 'STOP tapped by a second finger', event_ns, ', the first finger still on the stick')
    touch(driver, 'touchEnd', {})
    return took


def case_second_finger_on_stick(driver, car):
    """The stick follows the finger that took it: a second finger neither reverses nor lets go."""
    pushed = drive_by_touch(driver, car)
    second_ns = time.monotonic_ns()
    reverse_at = centre(driver, 'stick', up=-0.3)
    touch(driver, 'touchStart', {0: pushed, 1: reverse_at})
    touch(driver, 'touchMove', {0: pushed, 1: (reverse_at[0], reverse_at[1] + 5)})
    time.sleep(0.3)
    touch(driver, 'touchEnd', {1: (reverse_at[0], reverse_at[1] + 5)})
    time.sleep(0.4)
    writes = car.pwm_writes(THROTTLE_PIN, second_ns)
    check(not reverse_write(car, second_ns), 'a second finger on the stick reversed the car')
    check(all(v < NEUTRAL for _, v in writes), f'the second finger lifting let go of the first\'s drive: {writes}')
    event_ns = time.monotonic_ns()
    touch(driver, 'touchEnd', {})
    return judge(car, 'the first finger lifted after a second one', event_ns)


CASES = [
    ('page hidden while held', case_hidden),
    ('gamepad gone while pushed', case_gamepad_gone),
    ('gamepad STOP held with the stick pushed', case_gamepad_stop_held),
    ('STOP tapped by a second finger', case_stop_second_finger),
    ('a second finger on the stick', case_second_finger_on_stick),
]


def check_table(driver, url, car):
    open_car(driver, url)
    for name, case in CASES:
        took = case(driver, car)
        print(f'{name}: neutral after {ms(took / 1e9)}, nothing but neutral for {SETTLE_S:.0f} s')
        time.sleep(0.6)  # the STOP latch and the page's claim let go before the next case


def check_named(rig, driver, car):
    """The phone's drive is claimed in the name given at sign-in, so that two phones differ; another
    operator's STOP is told on the page and felt."""
    driver.execute_script('window.buzzes = []; navigator.vibrate = (pattern) => (buzzes.push(pattern), true);')
    drive_by_touch(driver, car)
    try:
        status, _, errors = rig.teleopctl_run(CAR, 'drive', 'forward', '100')
        rig.teleopctl_run(CAR, 'stop')
        wait_for('the page told of the other operator\'s STOP', 5,
                 lambda: 'stopped by another operator' in text_of(driver, 'message'))
    finally:
        touch(driver, 'touchEnd', {})
    check(status == 75 and 'driven by ana on ' in errors, f'the claim does not name the phone\'s operator: {errors!r}')
    buzzes = driver.execute_script('return buzzes.length')
    check(buzzes == 1, f'the phone vibrated {buzzes} times on another operator\'s STOP')
    print(f'teleopctl beside the phone\'s drive: {errors.strip()!r}; its stop told and felt on the phone')


def check_unanswered(rig, driver, url, car):
    """A console that stops answering mid-drive: the page says the press did not go through."""
    drive_by_touch(driver, car)
    console = rig.consoles[url]
    console.send_signal(signal.SIGSTOP)
    stopped = time.monotonic()
    try:
        told = wait_for('the page telling of a press that did not reach the console', 5,
                        lambda: 'did not reach' in text_of(driver, 'message'))
        took = time.monotonic() - stopped
    finally:
        console.send_signal(signal.SIGCONT)
        touch(driver, 'touchEnd', {})
    wait_for('the car at neutral', 5, lambda: neutral_write(car, int(stopped * 1e9)), 0.005)
    print(f'the console frozen mid-drive: the page told after {took:.2f} s: {text_of(driver, "message")!r}')
    return told


def check_status_bar(driver):
    """The link, the car's battery and the last word on screen, however far the phone scrolled."""
    driver.execute_script('scrollTo(0, document.documentElement.scrollHeight)')
    height = driver.execute_script('return innerHeight')
    scrolled = driver.execute_script('return scrollY')
    for element_id in ('broker', 'bar-device', 'message', 'stop-all'):
        place = driver.execute_script(f'return document.getElementById("{element_id}").getBoundingClientRect().toJSON()')
        check(0 <= place['top'] and place['bottom'] <= height,
              f'#{element_id} is off the screen scrolled down {scrolled} px: {place}')
    check('V' in text_of(driver, 'bar-device'), f'no battery in the status bar: {text_of(driver, "bar-device")!r}')
    driver.execute_script('scrollTo(0, 0)')
    print(f'status bar on screen scrolled down {scrolled} px: {text_of(driver, "bar-device")!r}, '
          f'{text_of(driver, "message")!r}')


# ---- a crowd at the cap -----------------------------------------------------------

class Crowd:
    """Idle connections and slow ones, each slow one writing a byte of its request now and then;
    each that the console cuts off comes back at once, as an attacker's would."""

    def __init__(self, port, idle, slow):
        self.port = port
        self.idle = [self.connect(b'') for _ in range(idle)]
        self.slow = [self.connect(b'GET / HTTP/1.1\r\n') for _ in range(slow)]
        self.going = True
        self.thread = threading.Thread(target=self.keep_up, daemon=True)
        self.thread.start()

    def connect(self, first):
        connection = socket.create_connection(('127.0.0.1', self.port), timeout=5)
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connection.setblocking(False)
        if first:
            connection.send(first)
        return connection

    @staticmethod
    def cut(connection):
        try:
            return connection.recv(1, socket.MSG_PEEK) == b''
        except BlockingIOError:
            return False
        except OSError:
            return True

    def renew(self, connections, first):
        for index, connection in enumerate(connections):
            if self.cut(connection):
                connection.close()
                connections[index] = self.connect(first)

    def keep_up(self):
        rounds = 0
        while self.going:
            self.renew(self.idle, b'')
            self.renew(self.slow, b'GET / HTTP/1.1\r\n')
            rounds += 1
            if rounds % 10 == 0:
                for connection in self.slow:
                    try:
                        connection.send(b'X')
                    except OSError:
                        pass
            time.sleep(0.1)

    def close(self):
        self.going = False
        self.thread.join()
        for connection in self.idle + self.slow:
            connection.close()


def press_times(driver, car, presses):
    """Each press of the arrow key held 0.4 s: how long until the car drove."""
    times = []
    for _ in range(presses):
        start_ns = time.monotonic_ns()
        actions(driver).key_down(Keys.ARROW_UP).perform()
        moved = wait_for('a press reaching the car through the crowd', 5, lambda: forward_write(car, start_ns), 0.005)
        times.append(moved - start_ns)
        time.sleep(0.4)
        released_ns = time.monotonic_ns()
        actions(driver).key_up(Keys.ARROW_UP).perform()
        wait_for('the car at neutral through the crowd', 5, lambda: neutral_write(car, released_ns), 0.005)
        time.sleep(0.2)
    return times


def check_crowd(rig, url, car, port):
    """1,000 idle and 1,000 slow connections on loopback, the console's cap: an operator signs in
    from a browser of its own, every connection of it made in the crowd, and each press goes."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    crowd = Crowd(port, 1000, 1000)
    operator = start_browser(os.path.join(rig.dir, 'operator'), 1280, 800)
    try:
        start = time.monotonic()
        sign_in(operator, url, TOKEN)
        open_car(operator, url)
        signed_in = time.monotonic() - start
        # A crowd's members are cut off after 10 s without a whole request, so a page that merely
        # waited for them to go would take that long.
        check(signed_in < CROWD_SIGN_IN_S, f'signing in and opening the car took {signed_in:.1f} s in the crowd')
        times = press_times(operator, car, 6)
        said = text_of(operator, 'message')
    finally:
        operator.quit()
        crowd.close()
    slowest = max(times)
    check(slowest <= NEUTRAL_WITHIN_NS, f'a press through the crowd reached the car after {ms(slowest / 1e9)}')
    check('did not reach' not in said, f'the page lost a press in the crowd: {said!r}')
    print(f'1,000 idle and 1,000 slow connections: signed in and the car open after {signed_in:.2f} s, '
          f'{len(times)} presses reached the car after '
          f'{ms(min(times) / 1e9)}-{ms(slowest / 1e9)}')


# ---- guessers on the operator's address -------------------------------------------

def guess(port, stop):
    body = 'token=' + urllib.parse.quote('not-the-token-of-this-console')
    request = (f'POST /login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/x-www-form-urlencoded\r\n'
               f'Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}').encode()
    while not stop.is_set():
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=10) as connection:
                connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                connection.sendall(request)
                while connection.recv(65536):
                    pass
        except OSError:
            time.sleep(0.05)


def check_guessers(driver, url, port):
    """40 token guessers on the operator's own address: the operator, signed in before from this
    browser, signs in again."""
    stop = threading.Event()
    guessers = [threading.Thread(target=guess, args=(port, stop), daemon=True) for _ in range(40)]
    for guesser in guessers:
        guesser.start()
    try:
        time.sleep(2)  # the sign-in budget spent
        cookie = next(c for c in driver.get_cookies() if c['name'].startswith('teleopctl_session'))
        driver.delete_cookie(cookie['name'])
        start = time.monotonic()
        sign_in(driver, url, TOKEN)
        wait_for('the operator signed in through the guessers', 15,
                 lambda: driver.find_elements(By.ID, 'device-list'))
        took = time.monotonic() - start
    finally:
        stop.set()
        for guesser in guessers:
            guesser.join(15)
    print(f'40 token guessers on the operator\'s address: the operator signed in after {took:.2f} s')


def run(rig, arguments):
    rig.start_broker()
    car = rig.start_device(CAR)
    url = rig.start_console(env=dict(os.environ, TELEOPCTL_CONSOLE_TOKEN=TOKEN))
    port = int(url.rstrip('/').rsplit(':', 1)[1])
    rig.wait_takes_commands(car)
    phone = start_browser(os.path.join(rig.dir, 'phone'), 390, 844, touch=True)
    try:
        sign_in(phone, url, TOKEN, 'ana')
        check_table(phone, url, car)
        check_named(rig, phone, car)
        check_unanswered(rig, phone, url, car)
        check_status_bar(phone)
        if arguments.screenshot:
            phone.save_screenshot(arguments.screenshot)
        check_guessers(phone, url, port)
        check_crowd(rig, url, car, port)
    except Failed:
        print(f'the page says: {text_of(phone, "message")!r}')
        raise
    finally:
        phone.quit()


def main():
    arguments = command_line(__doc__, ('--screenshot', 'also save the phone\'s view in this file'))
    return run_checks(arguments, lambda rig: run(rig, arguments))


if __name__ == '__main__':
    sys.exit(main())
