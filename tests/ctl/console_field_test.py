#!/usr/bin/env python3
"""The web console as operators in the field use it, in real headless chromium.

Four devices on the simulated board (a car, a switch board, a boat, a
pan-tilt head), two consoles on one broker, a browser on each, teleopctl in
between, phones upright and on their side, and a thousand devices arriving
while a drive is held. Judged from the pages and the devices' traces; times
are printed, and the bounds that fail the test are generous, so that a
loaded machine does not fail it.

    console_field_test.py --teleopd PATH --teleopctl PATH [--screenshots DIR]

Exits 77 (skipped) when chromium, chromedriver or python3-selenium is missing.
"""
import json
import math
import os
import socket
import subprocess
import sys
import time

from browser_rig import (NEUTRAL, By, Failed, Keys, actions, check, forward_write, ms, neutral_write, open_page,
                         reverse_write, run_checks, start_browser, text_of, wait_for, command_line)

CAR, SWITCH, BOAT, HEAD = 'AB01FIELD', 'AB02FIELD', 'AB03FIELD', 'AB04FIELD'
ACCESSIBILITY = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'accessibility', 'node_modules',
                             'axe-core', 'axe.min.js')
FLOOD = 1000


def page_state(driver, expression):
    return driver.execute_script('return ' + expression)


def key_hold(driver, key):
    actions(driver).key_down(key).perform()


def key_release(driver, key):
    actions(driver).key_up(key).perform()


# ---- accessibility ---------------------------------------------------------

def check_accessibility(driver, url, ids):
    """axe-core on every device page, light and dark; the list reached with Tab."""
    check(os.path.exists(ACCESSIBILITY),
          'axe-core is not installed: run tools/install-deps (npm ci in tests/ctl/accessibility)')
    with open(ACCESSIBILITY) as text:
        engine = text.read()
    found = []
    for scheme in ('light', 'dark'):
        driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                               {'features': [{'name': 'prefers-color-scheme', 'value': scheme}]})
        for device in ids:
            open_page(driver, url, device)
            time.sleep(0.3)
            driver.execute_script(engine)
            violations = driver.execute_async_script(
                'const done = arguments[arguments.length - 1];'
                'axe.run(document, {resultTypes: ["violations"]}).then((result) => done(result.violations.map('
                '(v) => v.id + " (" + v.nodes.length + "): " + v.nodes.slice(0, 3).map((n) => n.target.join(" "))'
                '.join(", "))));')
            found += [f'{device} {scheme}: {v}' for v in violations]
    driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})
    check(not found, 'accessibility violations:\n  ' + '\n  '.join(found))
    print(f'axe-core on {len(ids)} device pages, light and dark: no violations')

    open_page(driver, url, ids[0])
    driver.execute_script('document.activeElement.blur()')
    for presses in range(1, 10):
        actions(driver).send_keys(Keys.TAB).perform()
        if page_state(driver, 'document.activeElement.classList.contains("row")'):
            break
    check(page_state(driver, 'document.activeElement.classList.contains("row")'),
          'the device list cannot be reached with Tab')
    actions(driver).send_keys(Keys.ARROW_DOWN).perform()
    actions(driver).send_keys(Keys.ENTER).perform()
    wait_for('Enter on the second row choosing it', 15, lambda: text_of(driver, 'device-id') == ids[1])
    print(f'device list reached with {presses} Tab presses; arrow keys and Enter choose a device')


# ---- the boat ----------------------------------------------------------------

def check_boat(rig, driver, url, boat):
    """Its motors as motors: no direction lines offered, and none taken over HTTP either."""
    open_page(driver, url, BOAT)
    wait_for('the boat\'s motors', 15, lambda: 'Motor A' in text_of(driver, 'gauges'))
    offered = [int(lamp.get_attribute('data-pin')) for lamp in driver.find_elements(By.CSS_SELECTOR, '#lamps .lamp')]
    check(not set(offered) & {5, 7, 24, 26}, f'a boat\'s direction lines are offered as outputs: {offered}')
    answer = page_state(driver, 'fetch("/api/pin", {method: "POST", headers: {"Content-Type": "application/json"},'
                                '  body: JSON.stringify({device: "%s", pin: 7, on: true})}).then((r) => r.status)' % BOAT)
    check(answer == 400, f'the console took a pin command for a boat\'s direction line: {answer}')
    key_hold(driver, Keys.ARROW_UP)
    pressed_ns = time.monotonic_ns()
    wait_for('the boat\'s motors running', 5, lambda: [v for _, v in boat.pwm_writes(21, pressed_ns) if v > 0])
    time.sleep(0.5)
    released_ns = time.monotonic_ns()
    key_release(driver, Keys.ARROW_UP)
    stopped = wait_for('the boat\'s motors stopped', 5,
                       lambda: [t for t, v in boat.pwm_writes(21, released_ns) if v == 0], 0.005)
    # The turn latch decides what the next drive runs, though no output shows it: the state and page do.
    status, _, errors = rig.teleopctl_run(BOAT, 'drive', 'left', '1', '--take-over')
    check(status in (0, 1), f'teleopctl drive left: {status} {errors!r}')
    wait_for('the boat\'s turn latch on the page', 5, lambda: 'turn latch: left' in text_of(driver, 'motors'))
    driver.find_element(By.ID, 'stop').click()
    wait_for('the turn latch straight after STOP', 5, lambda: 'turn latch: straight' in text_of(driver, 'motors'))
    print(f'boat: direction lines not offered; release to motors stopped: {ms((stopped[0] - released_ns) / 1e9)}; '
          'its turn latch shown, straightened by STOP')


def check_motor_bars(rig, driver, url):
    """A motor's bar shows what turns it: a duty with neither direction line high is a motor stopped."""
    client = mqtt_client(rig.port)
    device = 'AB03BARS'
    motors = {'motor_a': {'duty': 850, 'forward': False, 'reverse': False},
              'motor_b': {'duty': 600, 'forward': True, 'reverse': False}}
    state = json.dumps({'device': 'boat', 'version': 'bars', 'failsafe': False, 'outputs': dict(motors, pins={})})
    try:
        client.publish(f'dev2app/{device}/availability', 'online', retain=True)
        client.publish(f'dev2app/{device}/state', state, retain=True).wait_for_publish(5)
        open_page(driver, url, device)
        shown = wait_for('the boat\'s bars', 15, lambda: page_state(
            driver, '[...document.querySelectorAll("#gauges .motor")].map((m) => [m.querySelector(".level").style.height,'
                    ' m.querySelector(".value").textContent])'))
        check(shown == [['0%', 'stopped'], ['60%', 'forward 60 %']], f'the motors\' bars: {shown}')
        print(f'a boat\'s motors at duty 850 with no line high and 600 forward: bars {shown}')
    finally:
        client.publish(f'dev2app/{device}/availability', '', retain=True)
        client.publish(f'dev2app/{device}/state', '', retain=True).wait_for_publish(5)
        client.loop_stop()
        client.disconnect()


# ---- two operators -----------------------------------------------------------

def check_contention(rig, first, second, url_a, url_b, car):
    """Two consoles, one car: the second is refused and told who drives, takes over only when it
    agrees, and anyone can STOP; teleopctl honours the same claim."""
    open_page(first, url_a, CAR)
    open_page(second, url_b, CAR)
    key_hold(first, Keys.ARROW_UP)
    start_ns = time.monotonic_ns()
    wait_for('the first console driving forward', 5, lambda: forward_write(car, start_ns), 0.005)
    wait_for('the second page seeing the claim', 15, lambda: 'driven by' in text_of(second, 'claim'))
    key_hold(second, Keys.ARROW_DOWN)
    contended_ns = time.monotonic_ns()
    wait_for('the second page asked to take over', 15, lambda: text_of(second, 'take-over-text'))
    told = text_of(second, 'take-over-text')
    time.sleep(3)
    reverse = [v for _, v in car.pwm_writes(21, contended_ns) if v > NEUTRAL]
    forward = [v for _, v in car.pwm_writes(21, contended_ns) if v < NEUTRAL]
    check(not reverse, f'the second console drove against the first: {len(reverse)} reverse writes in 3 s')
    check(len(forward) >= 5, f'the first console\'s drive did not go on: {len(forward)} writes in 3 s')
    check('driven by' in told and 'since' in told, f'the second page was not told who drives: {told!r}')
    print(f'two consoles contending for 3 s: 0 reverse writes, {len(forward)} forward; the second told {told!r}')
    key_release(second, Keys.ARROW_DOWN)

    # The second agrees to take over and drives: the first page is told and its drive ends.
    second.find_element(By.ID, 'take-over-yes').click()
    key_hold(second, Keys.ARROW_DOWN)
    taken_ns = time.monotonic_ns()
    reversed_ns = wait_for('the second console driving reverse', 5, lambda: reverse_write(car, taken_ns), 0.005)
    wait_for('the first page told of the take-over', 15, lambda: 'taken over' in text_of(first, 'message'))
    told_ns = time.monotonic_ns()
    time.sleep(1)
    late = [t for t, v in car.pwm_writes(21, reversed_ns + 100_000_000) if v < NEUTRAL]
    check(not late, f'the first console went on driving after the take-over: {len(late)} forward writes')
    print(f'take over: to reverse {ms((reversed_ns - taken_ns) / 1e9)}, the first page told after '
          f'{ms((told_ns - taken_ns) / 1e9)}, no forward write after it')
    key_release(first, Keys.ARROW_UP)

    # teleopctl honours the claim, and stops the car whoever drives it.
    status, _, errors = rig.teleopctl_run(CAR, 'drive', 'forward', '100')
    check(status == 75 and 'driven by' in errors, f'teleopctl drove over a claim: {status} {errors!r}')
    print(f'teleopctl drive over the claim: exit 75, {errors.strip()!r}')
    stopped_ns = time.monotonic_ns()
    status, out, errors = rig.teleopctl_run(CAR, 'stop')
    check(status == 0, f'teleopctl stop: {status} {out!r} {errors!r}')
    back_ns = wait_for('the car at neutral after teleopctl stop', 5, lambda: neutral_write(car, stopped_ns), 0.005)
    wait_for('the second page told of the stop', 15,
             lambda: 'stopped by another operator' in text_of(second, 'message'))
    time.sleep(1)
    late = [v for _, v in car.pwm_writes(21, back_ns + 100_000_000) if v != NEUTRAL]
    check(not late, f'the console went on driving after another operator\'s STOP: {late}')
    print(f'teleopctl stop while a console drives: neutral after {ms((back_ns - stopped_ns) / 1e9)}, '
          f'{out.strip()!r}; the console\'s drive ended')
    key_release(second, Keys.ARROW_DOWN)


# ---- STOP ALL ----------------------------------------------------------------

def check_stop_all(rig, first, second, url_a, url_b, devices):
    """Escape on one page stops all four: a car it drives, a boat teleopctl drives, a switch
    output it keeps on, a head the other console moves."""
    car, switch, boat, head = (devices[name] for name in (CAR, SWITCH, BOAT, HEAD))
    open_page(first, url_a, SWITCH)
    first.find_element(By.ID, 'latch').click()
    first.find_element(By.CSS_SELECTOR, '#lamps .lamp[data-pin="10"]').click()
    boat_drive = subprocess.Popen([rig.teleopctl, '--broker', f'127.0.0.1:{rig.port}', BOAT, 'drive', 'forward',
                                   '150', '--for', '20', '--take-over'], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
    try:
        open_page(second, url_b, HEAD)
        key_hold(second, Keys.ARROW_RIGHT)
        # The same page goes on to the car: what it keeps on lives as long as the page.
        first.find_element(By.CSS_SELECTOR, f'#device-list .row[data-id="{CAR}"]').click()
        wait_for('the car chosen', 15, lambda: text_of(first, 'device-id') == CAR)
        key_hold(first, Keys.ARROW_UP)
        start_ns = time.monotonic_ns()
        wait_for('the car driving', 5, lambda: forward_write(car, start_ns))
        def boat_driving():
            if boat_drive.poll() is not None:
                raise Failed(f'teleopctl drive ended early: {boat_drive.returncode} {boat_drive.stderr.read()!r}')
            return [v for _, v in boat.pwm_writes(21, start_ns) if v > 0]
        wait_for('the boat driving', 15, boat_driving)
        wait_for('the head moving', 5, lambda: head.pwm_writes(2, start_ns))
        check(not [v for _, v in switch.pin_writes(10, start_ns) if v == 0], 'the kept switch output went off')
        stop_ns = time.monotonic_ns()
        actions(first).send_keys(Keys.ESCAPE).perform()
        time.sleep(2)
        rest = {
            'car': [t for t, v in car.pwm_writes(21, stop_ns) if v != NEUTRAL],
            'boat': [t for t, v in boat.pwm_writes(21, stop_ns) if v != 0],
            'switch': [t for t, v in switch.pin_writes(10, stop_ns) if v != 0],
            'head': [t for t, _ in head.pwm_writes(2, stop_ns)],
        }
        settled = {
            'car': neutral_write(car, stop_ns),
            'boat': next((t for t, v in boat.pwm_writes(21, stop_ns) if v == 0), None),
            'switch': next((t for t, v in switch.pin_writes(10, stop_ns) if v == 0), None),
        }
        for name, when in settled.items():
            check(when is not None, f'STOP ALL: the {name} was not brought to rest')
        # A write already on its way when the stop came may land just after it; none may come later.
        for name, writes in rest.items():
            late = [t for t in writes if t > stop_ns + 600_000_000]
            if late:
                raise Failed(f'STOP ALL: the {name} went on {ms((late[-1] - stop_ns) / 1e9)} after the stop')
        last = max(max(settled.values()), *(max(writes, default=stop_ns) for writes in rest.values()))
        figures = ', '.join(f'{name} {ms((t - stop_ns) / 1e9)}' for name, t in settled.items())
        head = f'last moved {ms((max(rest["head"]) - stop_ns) / 1e9)} after it' if rest['head'] else 'no move after it'
        print(f'STOP ALL on four devices: at rest {figures}, the head {head}; all at rest after '
              f'{ms((last - stop_ns) / 1e9)}')
        key_release(first, Keys.ARROW_UP)
        key_release(second, Keys.ARROW_RIGHT)
        status = boat_drive.wait(10)
        errors = boat_drive.stderr.read()
        check(status == 75 and 'stopped by someone' in errors,
              f'teleopctl drive went on after STOP ALL: {status} {errors!r}')
        print(f'teleopctl driving the boat: {errors.strip()!r}')
    finally:
        if boat_drive.poll() is None:
            boat_drive.kill()
            boat_drive.wait()


# ---- phones ------------------------------------------------------------------

def touch(driver, kind, points):
    driver.execute_cdp_cmd('Input.dispatchTouchEvent', {
        'type': kind, 'touchPoints': [{'x': x, 'y': y, 'id': n} for n, (x, y) in enumerate(points)]})


def box(driver, element_id):
    return page_state(driver, f'document.getElementById("{element_id}").getBoundingClientRect().toJSON()')


def check_fits(driver, what, ids):
    width = page_state(driver, 'document.documentElement.scrollWidth')
    view = page_state(driver, '[innerWidth, innerHeight]')
    check(width <= view[0], f'{what}: the page lays out {width} px wide on {view[0]} px')
    for element_id in ids:
        place = box(driver, element_id)
        check(place['width'] > 0 and place['top'] >= 0 and place['bottom'] <= view[1] and place['right'] <= view[0],
              f'{what}: #{element_id} is not on the screen without scrolling: {place}, screen {view}')
    return view


def check_phones(rig, url, car, screenshots):
    """Upright: the stick and STOP within the first screen; on its side: throttle and steering under
    two thumbs. Touch drives without scrolling the page, and lifting the thumb stops at once."""
    for width, height, name in ((390, 844, 'portrait'), (844, 390, 'landscape')):
        phone = start_browser(os.path.join(rig.dir, 'phone-' + name), width, height, touch=True)
        try:
            open_page(phone, url, CAR)
            time.sleep(0.5)
            pads = ['stick'] if name == 'portrait' else ['thumb-y', 'thumb-x']
            view = check_fits(phone, name, pads + ['stop'])
            if screenshots:
                phone.save_screenshot(os.path.join(screenshots, f'console-phone-{name}.png'))
            first = box(phone, pads[0])
            x, y = first['left'] + first['width'] / 2, first['top'] + first['height'] / 2
            pushed = (x, y - first['height'] * 0.35)
            points = [pushed]
            if name == 'landscape':
                steer = box(phone, 'thumb-x')
                points.append((steer['left'] + steer['width'] * 0.85, steer['top'] + steer['height'] / 2))
            start_ns = time.monotonic_ns()
            touch(phone, 'touchStart', [(x, y)] + points[1:])
            touch(phone, 'touchMove', points)
            moved_ns = wait_for(f'{name}: the throttle forward by touch', 5, lambda: forward_write(car, start_ns), 0.005)
            if name == 'landscape':
                wait_for('the steering right by the second thumb', 5,
                         lambda: [v for _, v in car.pwm_writes(2, start_ns) if v < 70])
                # The knobs go where the thumbs hold them: up the throttle's pad, right along the steering's.
                moved = page_state(phone, '["y", "x"].map((axis) => { const pad = document.getElementById("thumb-" + axis)'
                                          '.getBoundingClientRect(), knob = document.querySelector(`#thumb-${axis} .knob`)'
                                          '.getBoundingClientRect(); return axis === "y" ? (pad.top + pad.bottom - knob.top'
                                          ' - knob.bottom) / (pad.height - knob.height) : (knob.left + knob.right - pad.left'
                                          ' - pad.right) / (pad.width - knob.width); })')
                check(all(share > 0.3 for share in moved), f'the thumb pads\' knobs stay near their centres: {moved}')
            time.sleep(0.5)
            scrolled = page_state(phone, '[scrollX, scrollY]')
            lifted_ns = time.monotonic_ns()
            touch(phone, 'touchEnd', [])
            back_ns = wait_for(f'{name}: the throttle back on lifting the thumb', 5,
                               lambda: neutral_write(car, lifted_ns), 0.005)
            check(scrolled == [0, 0], f'{name}: dragging the stick scrolled the page to {scrolled}')
            # A tap on STOP ends this phone's claim, so that the next phone drives without taking over.
            stop = box(phone, 'stop')
            tap = (stop['left'] + stop['width'] / 2, stop['top'] + stop['height'] / 2)
            touch(phone, 'touchStart', [tap])
            touch(phone, 'touchEnd', [])
            wait_for(f'{name}: STOP tapped', 15, lambda: 'Stopped' in text_of(phone, 'message'))
            print(f'phone {name} {view[0]}x{view[1]}: fits, {"/".join(pads)} and STOP on the first screen; '
                  f'touch to throttle {ms((moved_ns - start_ns) / 1e9)}, lift to neutral '
                  f'{ms((back_ns - lifted_ns) / 1e9)}, page not scrolled')
        finally:
            phone.quit()


# ---- a flood of devices --------------------------------------------------------

def mqtt_client(port):
    import paho.mqtt.client as mqtt
    client = mqtt.Client(client_id=f'flood-{os.getpid()}')
    client.connect('127.0.0.1', port)
    client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client.loop_start()
    return client


def longest_gap(writes, start_ns, end_ns):
    times = [start_ns] + [t for t, _ in writes] + [end_ns]
    return max(b - a for a, b in zip(times, times[1:]))


def check_flood(rig, driver, url, car):
    """A thousand devices arriving, then one device's report flood, while a drive is held: the page
    lists them all and its hold never lapses."""
    try:
        client = mqtt_client(rig.port)
    except ImportError:
        raise Failed('python3-paho-mqtt is not installed')
    open_page(driver, url, CAR)
    key_hold(driver, Keys.ARROW_UP)
    held_ns = time.monotonic_ns()
    wait_for('the car driving', 5, lambda: forward_write(car, held_ns))
    ids = [f'FL{n:05d}' for n in range(FLOOD)]
    state = json.dumps({'device': 'switch', 'version': 'flood', 'failsafe': True, 'outputs': {'pins': {'5': 0}}})
    try:
        arriving_ns = time.monotonic_ns()
        for device in ids:
            client.publish(f'dev2app/{device}/availability', 'online', retain=True)
            client.publish(f'dev2app/{device}/state', state, retain=True)
        listed = wait_for('a thousand devices on the page', 60,
                          lambda: page_state(driver, 'devices.size') >= FLOOD + 4, 0.05)
        listed_ns = time.monotonic_ns()
        report = json.dumps({'body': {'ip': '192.0.2.9', 'ID': 'app2dev/FL00001', 'V:': '11.90', 'I:': '0.40'},
                             'head': {'message_type': 1}})
        flood_ns = time.monotonic_ns()
        for n in range(2000):
            client.publish('dev2app/FL00001', report)
            if n % 100 == 99:
                time.sleep(0.05)
        time.sleep(1)
        end_ns = time.monotonic_ns()
        still = page_state(driver, 'stick.held')
        writes = car.pwm_writes(21, held_ns)
        check(still, 'the page let go of the held drive under the flood: ' + text_of(driver, 'message'))
        check(all(v < NEUTRAL for t, v in writes if t < end_ns), 'the held drive lapsed under the flood')
        gap = longest_gap([w for w in writes if w[0] < end_ns], held_ns, end_ns)
        check(gap < 1_500_000_000, f'the held drive paused {ms(gap / 1e9)} under the flood')
        print(f'{FLOOD} devices arriving while a drive is held: all listed after {ms((listed_ns - arriving_ns) / 1e9)}; '
              f'then 2000 reports of one device in {ms((end_ns - flood_ns) / 1e9 - 1)}; the hold never lapsed, '
              f'longest gap between throttle writes {ms(gap / 1e9)}')
        key_release(driver, Keys.ARROW_UP)
        # Their retained messages taken away, the devices leave the list.
        for device in ids:
            client.publish(f'dev2app/{device}/availability', '', retain=True)
            client.publish(f'dev2app/{device}/state', '', retain=True)
        # The one that reported stays: the broker still carries its reports.
        wait_for('the devices gone from the list', 30, lambda: page_state(driver, 'devices.size') == 5, 0.1)
        check(page_state(driver, 'rows.size === 5 && devices.has("FL00001")'), 'the wrong devices left the list')
        print(f'{FLOOD} devices removed from the broker: gone from the page after {ms((time.monotonic_ns() - end_ns) / 1e9)}')
    finally:
        client.loop_stop()
        client.disconnect()


def drive_payload(mode, value):
    return json.dumps({'head': {'message_type': 3}, 'body': {'pwm_ctrl': {'mode': mode, 'type': 0, 'val': value},
                                                              'pin_setctrl': {}}})


def check_daemon_conflict(rig, driver, url, car):
    """Two senders that honour no claim, forward and reverse interleaved at the app's pace: the
    daemon says so once in its journal and in its state while it lasts, and the page shows it."""
    client = mqtt_client(rig.port)
    try:
        open_page(driver, url, CAR)
        start = time.monotonic()
        for n in range(14):
            client.publish(f'app2dev/{CAR}', drive_payload(1 if n % 2 == 0 else 2, 150))
            time.sleep(0.15)
        shown = wait_for('the page showing two drivers at once', 5,
                         lambda: page_state(driver, '!document.getElementById("conflict").hidden'))
        seen = time.monotonic() - start
        wait_for('the conflict over on the page', 10,
                 lambda: page_state(driver, 'document.getElementById("conflict").hidden'), 0.1)
        said = rig.log(car.process).count('contradictory drives')
        check(shown and said == 1, f'the daemon said the conflict {said} times')
        print(f'contradictory drives from two senders without claims for {seen:.1f} s: shown on the page, '
              f'one journal line, over after they stopped')
    finally:
        client.loop_stop()
        client.disconnect()


def run(rig, arguments):
    rig.start_broker()
    devices = {device: rig.start_device(device) for device in (CAR, SWITCH, BOAT, HEAD)}
    url_a = rig.start_console('console-a')
    url_b = rig.start_console('console-b')
    for device in devices.values():
        wait_for('the device connected', 30, lambda: 'Connected to broker' in rig.log(device.process), 0.05)
    time.sleep(max(0.0, math.floor(time.monotonic()) + 1 - time.monotonic()))  # past their stale windows
    first = start_browser(os.path.join(rig.dir, 'browser-a'), 1280, 800)
    second = start_browser(os.path.join(rig.dir, 'browser-b'), 1280, 800)
    try:
        check_accessibility(first, url_a, [CAR, SWITCH, BOAT, HEAD])
        check_boat(rig, first, url_a, devices[BOAT])
        check_motor_bars(rig, first, url_a)
        check_contention(rig, first, second, url_a, url_b, devices[CAR])
        check_stop_all(rig, first, second, url_a, url_b, devices)
        check_phones(rig, url_a, devices[CAR], arguments.screenshots)
        check_daemon_conflict(rig, first, url_a, devices[CAR])
        check_flood(rig, first, url_a, devices[CAR])
    except Failed:
        print(f'first page says: {text_of(first, "message")!r}; second: {text_of(second, "message")!r}')
        raise
    finally:
        first.quit()
        second.quit()


def main():
    arguments = command_line(__doc__, ('--screenshots', 'also save the phone views in this folder'))
    return run_checks(arguments, lambda rig: run(rig, arguments))


if __name__ == '__main__':
    sys.exit(main())
