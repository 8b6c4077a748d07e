// The console page: devices and their live data from the event stream,
// commands back over HTTP. A held drive lives on the server only while this
// page keeps confirming it, so it ends with the page; letting go, STOP and
// leaving the page bring the device to neutral at once.
'use strict';

const HEARTBEAT_MS = 250;     // the server drops a hold it has not heard of for a second
const HOLD_ANSWER_MS = 1000;  // a hold not answered by then has lapsed on the server anyway
const PLOT_MINUTES = 10;
const SVG = 'http://www.w3.org/2000/svg';
const BOAT_LINES = {5: 'motor A forward', 7: 'motor A reverse', 24: 'motor B forward', 26: 'motor B reverse'};

const devices = new Map();    // id -> {id, online, state, report, power, claim, seen}
let session = null;
let chosen = idFromHash();
let brokerUp = false;
let brokerName = '';
let consoleUp = false;
// Who drives from this tab, across its reloads: claims are made in this name.
const driver = sessionStorage.getItem('driver') || crypto.getRandomValues(new Uint32Array(4)).join('-');
sessionStorage.setItem('driver', driver);

const $ = (id) => document.getElementById(id);

function idFromHash() {
  try {
    return decodeURIComponent(location.hash.slice(1)) || null;
  } catch {
    return null;
  }
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function svg(tag, attributes) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  return node;
}

const clock = (ms) => new Date(ms).toLocaleTimeString([], {hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false});

// ---- commands ---------------------------------------------------------------

// The server's answer: {ok, reached, refusal, error}; a refused command says
// why on the page. A limit (ms) gives up on an answer that long in coming.
async function post(path, body, quiet, limit) {
  try {
    const response = await fetch(path, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
      signal: limit ? AbortSignal.timeout(limit) : undefined,
    });
    if (response.ok) return {ok: true, reached: true};
    const answer = await response.json().catch(() => ({error: response.statusText}));
    const refusal = response.headers.get('X-Refusal');
    if (!quiet) say(answer.error || response.statusText, 'error');
    return {ok: false, reached: true, refusal, error: answer.error || response.statusText};
  } catch (error) {
    const why = error.name === 'TimeoutError' ? `no answer within ${limit / 1000} s` : error.message;
    if (!quiet) say('the console does not answer: ' + why, 'error');
    return {ok: false, reached: false, error: why};
  }
}

function say(text, kind) {
  const message = $('message');
  message.textContent = text;
  message.className = kind || '';
}

// A phone that can vibrates on what the driver must see at once, eyes on the machine.
function buzz() {
  if (navigator.vibrate) navigator.vibrate([200, 100, 200]);
}

// ---- the drive: joystick, thumb pads, arrow keys, gamepad ----------------

const stick = {x: 0, y: 0, held: false, sent: '[]', heartbeat: null, pointer: null, grip: 0, sentAt: 0};
const keys = new Set();
const pads = {x: null, y: null};   // the two thumb pads' pointers, landscape phones
let padDriving = false;            // the gamepad's stick holds the drive
// After STOP nothing drives again until every input has been let go: a
// gamepad's stick centred and its STOP up, every key and finger lifted.
let stopLatched = false;
const keysDown = new Set();        // arrow keys and the space bar, as the keyboard has them
const pointersDown = new Set();    // every finger or button on the page
let takeOverFor = null;            // the device the operator agreed to take over
let takenOver = null;              // the claim it was driven under then, with the device's id

const scaled = (amount, low, high) => Math.min(high, Math.round((low + amount * (high - low)) / 5) * 5);

// What a stick position asks of the device, as the server's words.
function driveCommands(type, x, y) {
  const dead = 0.12;
  if (type === 'pan-tilt') {
    const commands = [];
    if (y > 0.4) commands.push({direction: 'up', value: 1});
    if (y < -0.4) commands.push({direction: 'down', value: 1});
    if (x > 0.4) commands.push({direction: 'right', value: 1});
    if (x < -0.4) commands.push({direction: 'left', value: 1});
    return commands;
  }
  if (type === 'boat') {
    // The turn latch first, so that the drive after it runs the outer motor.
    const turn = x < -0.4 ? {direction: 'left', value: 1} : x > 0.4 ? {direction: 'right', value: 1}
                                                             : {direction: 'left', value: 0};
    const drive = y > dead ? {direction: 'forward', value: scaled(y, 51, 200)}
                : y < -dead ? {direction: 'reverse', value: scaled(-y, 51, 200)}
                : {direction: 'forward', value: 0};
    return [turn, drive];
  }
  // A car (or a device of unknown type): both channels every time, so that
  // letting one go centres it while the other still drives.
  const throttle = y > dead ? {direction: 'forward', value: scaled(y, 50, 200)}
                 : y < -dead ? {direction: 'reverse', value: scaled(-y, 50, 200)}
                 : {direction: 'forward', value: 0};
  const steering = x < -dead ? {direction: 'left', value: scaled(-x, 45, 100)}
                 : x > dead ? {direction: 'right', value: scaled(x, 45, 100)}
                 : {direction: 'left', value: 0};
  return [throttle, steering];
}

function chosenDevice() {
  return chosen ? devices.get(chosen) : undefined;
}

function canDrive(device) {
  return device && device.online !== false && consoleUp && brokerUp && typeOf(device) !== 'switch';
}

function sendHold(force) {
  const device = chosenDevice();
  const commands = stick.held && canDrive(device) && session
    ? driveCommands(typeOf(device) || 'car', stick.x, stick.y) : [];
  const text = JSON.stringify(commands);
  $('drive-now').textContent = commands.filter((c) => c.value > 0).map((c) => c.direction + ' ' + c.value).join(', ');
  if (!force && text === stick.sent) return;
  if (text === '[]' && stick.sent === '[]') return;
  const changed = text !== stick.sent;
  stick.sent = text;
  if (!session || !device) return;
  if (changed) stick.sentAt = performance.now();
  const body = {session, driver, device: device.id, commands, grip: stick.grip};
  if (takeOverFor === device.id && commands.length) body.take_over = true;
  post('/api/hold', body, true, HOLD_ANSWER_MS).then((answer) => refused(device.id, answer, body.grip));
}

// A hold the console would not take: someone else drives, or this page was
// not heard for a while. Either way the stick lets go here.
function refused(id, answer, grip) {
  if (answer.ok) {
    if (takeOverFor === id) takeOverFor = null;
    return;
  }
  // A confirmation that crossed its own press's let-go: nothing to tell.
  if (answer.refusal === 'lapsed' && (grip !== stick.grip || !stick.held)) return;
  if (stick.held) release(false);
  if (!answer.reached) {
    say(`A drive did not reach the console (${answer.error}); ${shownId(id)} is let go.`, 'error');
    return;
  }
  if (answer.refusal === 'busy') {
    $('take-over-text').textContent = answer.error + '. Take over?';
    $('take-over').hidden = false;
    $('take-over-yes').focus();
  } else if (answer.error) {
    say(answer.error, 'error');
  }
}

function setHeld(held) {
  if (held && !stick.held) stick.grip += 1;
  stick.held = held;
  if (held && !stick.heartbeat) {
    stick.heartbeat = setInterval(() => sendHold(true), HEARTBEAT_MS);
  } else if (!held && stick.heartbeat) {
    clearInterval(stick.heartbeat);
    stick.heartbeat = null;
  }
  if (!held) {
    stick.x = 0;
    stick.y = 0;
  }
  keepScreenOn(held);
  sendHold(false);
  drawStick();
}

// The screen stays on while a drive is held, so that it does not lock mid-drive.
let wakeLock = null;
function keepScreenOn(on) {
  if (on && !wakeLock && navigator.wakeLock && document.visibilityState === 'visible') {
    wakeLock = navigator.wakeLock.request('screen').catch(() => null);
  } else if (!on && wakeLock) {
    wakeLock.then((lock) => lock && lock.release()).catch(() => {});
    wakeLock = null;
  }
}

// Whether a press may start a drive now.
function mayDrive() {
  return !stopLatched && canDrive(chosenDevice());
}

function gamepadAtRest(pad) {
  return !pad || (Math.abs(pad.axes[0]) <= 0.15 && Math.abs(pad.axes[1]) <= 0.15 && !gamepadStop(pad));
}

function endStopLatch() {
  if (stopLatched && keysDown.size === 0 && pointersDown.size === 0 && gamepadAtRest(connectedGamepad()))
    stopLatched = false;
}

// Lets go of every input; tell: whether the server hears of it (it sends the
// device's neutral), which STOP does by itself.
function release(tell) {
  keys.clear();
  stick.pointer = null;
  pads.x = pads.y = null;
  padDriving = false;
  if (!tell) stick.sent = '[]';
  setHeld(false);
}

// The empty hold, sent so that it leaves even from a page going away.
function sendLetGo() {
  if (!stick.held || !session || !chosen) return;
  fetch('/api/hold', {method: 'POST', keepalive: true, headers: {'Content-Type': 'application/json'},
                      body: JSON.stringify({session, driver, device: chosen, commands: [], grip: stick.grip})})
    .catch(() => {});
}

// A page hidden, frozen or without the focus is driving unseen: it lets go at
// once, and forgets what was pressed, since the releases may never come.
function letGoUnseen() {
  keysDown.clear();
  pointersDown.clear();
  if (!stick.held) return;
  sendLetGo();
  release(false);
}

function stickPosition(event) {
  const canvas = $('stick');
  const box = canvas.getBoundingClientRect();
  const radius = box.width / 2 - box.width / 8;
  let x = (event.clientX - box.left - box.width / 2) / radius;
  let y = -(event.clientY - box.top - box.height / 2) / radius;
  const length = Math.hypot(x, y);
  if (length > 1) {
    x /= length;
    y /= length;
  }
  stick.x = x;
  stick.y = y;
}

function cssColour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '#888';
}

function drawStick() {
  const canvas = $('stick');
  const context = canvas.getContext('2d');
  const size = canvas.width;
  const middle = size / 2;
  const radius = middle - 30;
  context.clearRect(0, 0, size, size);
  context.fillStyle = cssColour('--pad');
  context.beginPath();
  context.arc(middle, middle, middle - 4, 0, 2 * Math.PI);
  context.fill();
  context.strokeStyle = cssColour('--line');
  context.lineWidth = 1;
  context.beginPath();
  context.moveTo(middle, 14);
  context.lineTo(middle, size - 14);
  context.moveTo(14, middle);
  context.lineTo(size - 14, middle);
  context.stroke();
  context.fillStyle = cssColour('--quiet');
  context.font = '12px sans-serif';
  context.textAlign = 'center';
  const words = typeOf(chosenDevice()) === 'pan-tilt' ? ['up', 'down'] : ['forward', 'reverse'];
  context.fillText(words[0], middle, 12);
  context.fillText(words[1], middle, size - 3);
  context.fillStyle = stick.held ? cssColour('--accent') : cssColour('--knob');
  context.beginPath();
  context.arc(middle + stick.x * radius, middle - stick.y * radius, 26, 0, 2 * Math.PI);
  context.fill();
  for (const axis of ['x', 'y']) {
    const pad = $('thumb-' + axis);
    const knob = pad && pad.querySelector('.knob');
    if (!knob) continue;
    const travel = Math.max(0, ((axis === 'x' ? pad.clientWidth : pad.clientHeight) - knob.offsetWidth) / 2);
    knob.style.transform = axis === 'x' ? `translateX(${stick.x * travel}px)` : `translateY(${-stick.y * travel}px)`;
  }
}

function press(event, target) {
  if (!mayDrive()) return false;
  target.setPointerCapture(event.pointerId);
  return true;
}

function setUpStick() {
  const canvas = $('stick');
  // The stick follows the one finger that took it; others on it are ignored,
  // as is any press while another input drives.
  canvas.addEventListener('pointerdown', (event) => {
    if (stick.held || !press(event, canvas)) return;
    stick.pointer = event.pointerId;
    stickPosition(event);
    setHeld(true);
  });
  // Moves and the release are followed on the window, so that a pointer that
  // slips off the stick, or loses its capture, still ends where it is let go.
  window.addEventListener('pointermove', (event) => {
    if (event.pointerId !== stick.pointer) return;
    stickPosition(event);
    sendHold(false);
    drawStick();
  });
  const letGo = (event) => {
    if (event.pointerId !== stick.pointer) return;
    stick.pointer = null;
    setHeld(false);
  };
  for (const name of ['pointerup', 'pointercancel']) window.addEventListener(name, letGo);
  setUpThumbPads();
  setUpKeys();
  // Leaving the page lets go at once; a page that dies without a word is let
  // go by the console when its confirmations stop.
  window.addEventListener('pagehide', sendLetGo);
  // A page kept for the back button must not keep its stream: the browser
  // has only a few connections to the console.
  window.addEventListener('pagehide', () => events && events.close());
  window.addEventListener('pageshow', (event) => {
    if (event.persisted) connect();
  });
  // Another tab, the lock screen or another window in front: nobody sees the machine.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') letGoUnseen();
  });
  document.addEventListener('freeze', letGoUnseen);
  window.addEventListener('blur', letGoUnseen);
  window.addEventListener('gamepaddisconnected', () => {
    if (padDriving && !connectedGamepad()) release(true);
  });
  // Every finger and button, wherever it lands, until it lifts: the STOP latch waits for them.
  window.addEventListener('pointerdown', (event) => pointersDown.add(event.pointerId), true);
  for (const name of ['pointerup', 'pointercancel']) {
    window.addEventListener(name, (event) => {
      pointersDown.delete(event.pointerId);
      endStopLatch();
    });
  }
  drawStick();
}

// Landscape on a phone: throttle under the left thumb, steering under the right.
function setUpThumbPads() {
  for (const axis of ['x', 'y']) {
    const pad = $('thumb-' + axis);
    const place = (event) => {
      const box = pad.getBoundingClientRect();
      const along = axis === 'x' ? (event.clientX - box.left) / box.width : 1 - (event.clientY - box.top) / box.height;
      stick[axis] = Math.max(-1, Math.min(1, (along - 0.5) * 2.4));
    };
    pad.addEventListener('pointerdown', (event) => {
      const othersHold = stick.pointer !== null || keys.size > 0 || padDriving;
      if (pads[axis] !== null || othersHold || !press(event, pad)) return;
      pads[axis] = event.pointerId;
      place(event);
      if (stick.held) sendHold(false);
      else setHeld(true);
      drawStick();
    });
    window.addEventListener('pointermove', (event) => {
      if (event.pointerId !== pads[axis]) return;
      place(event);
      sendHold(false);
      drawStick();
    });
    const letGo = (event) => {
      if (event.pointerId !== pads[axis]) return;
      pads[axis] = null;
      stick[axis] = 0;
      if (pads.x === null && pads.y === null) setHeld(false);
      else sendHold(false);
      drawStick();
    };
    for (const name of ['pointerup', 'pointercancel']) window.addEventListener(name, letGo);
  }
}

function typing(event) {
  const target = event.target;
  return target.tagName === 'INPUT' || target.tagName === 'SELECT' || target.tagName === 'TEXTAREA';
}

function setUpKeys() {
  const arrows = {ArrowUp: [0, 0.67], ArrowDown: [0, -0.47], ArrowLeft: [-0.55, 0], ArrowRight: [0.55, 0]};
  const fromKeys = () => {
    stick.x = 0;
    stick.y = 0;
    for (const key of keys) {
      stick.x += arrows[key][0];
      stick.y += arrows[key][1];
    }
  };
  window.addEventListener('keydown', (event) => {
    if (event.key in arrows || event.key === ' ') keysDown.add(event.key);
    if (event.key === 'Escape') {
      event.preventDefault();
      stopAll();
      return;
    }
    if (typing(event)) return;
    if (event.key === ' ') {
      event.preventDefault();
      if (!event.repeat) stopChosen();
      return;
    }
    // Up and down in the list move between its rows.
    if (!(event.key in arrows) || event.target.closest('#device-list')) return;
    event.preventDefault();
    const othersHold = stick.pointer !== null || pads.x !== null || pads.y !== null || padDriving;
    if (keys.has(event.key) || !mayDrive() || othersHold) return;
    keys.add(event.key);
    fromKeys();
    setHeld(true);
  });
  window.addEventListener('keyup', (event) => {
    if (event.key === ' ' && !typing(event)) event.preventDefault();  // the space bar is STOP, never a click
    keysDown.delete(event.key);
    endStopLatch();
    if (!keys.delete(event.key)) return;
    fromKeys();
    if (keys.size === 0) setHeld(false);
    else sendHold(false);
    drawStick();
  });
}

function connectedGamepad() {
  return navigator.getGamepads ? [...navigator.getGamepads()].find((each) => each && each.connected) || null : null;
}

const gamepadStop = (pad) => !!(pad.buttons[1] && pad.buttons[1].pressed);
let gamepadStopWas = false;

// A gamepad's left stick drives like the joystick while it is off centre; its
// second button is STOP, once for each press.
function pollGamepad() {
  const pad = connectedGamepad();
  if (!pad && padDriving) release(true);  // gone while it drove
  if (pad) {
    const stopNow = gamepadStop(pad);
    if (stopNow && !gamepadStopWas) stopChosen();
    gamepadStopWas = stopNow;
    const othersHold = stick.pointer !== null || keys.size > 0 || pads.x !== null || pads.y !== null;
    const x = Math.abs(pad.axes[0]) > 0.15 ? pad.axes[0] : 0;
    const y = Math.abs(pad.axes[1]) > 0.15 ? -pad.axes[1] : 0;
    const moved = x !== 0 || y !== 0;
    if (moved && !othersHold && (padDriving || mayDrive())) {
      stick.x = x;
      stick.y = y;
      padDriving = true;
      if (!stick.held) setHeld(true);
      else sendHold(false);
      drawStick();
    } else if (!moved && padDriving) {
      padDriving = false;
      setHeld(false);
    }
  } else {
    gamepadStopWas = false;
  }
  endStopLatch();
  requestAnimationFrame(pollGamepad);
}

// ---- STOP ----------------------------------------------------------------

// STOP acts on the first touch of its button, whatever else is pressed, and
// holds every input off until all are let go.
function stopPressed() {
  stopLatched = true;
  release(false);
  stick.sentAt = performance.now();  // the state that follows answers the STOP
}

async function stopChosen() {
  if (!chosen) return;
  stopPressed();
  forgetKept(chosen);
  const answer = await post('/api/stop', {device: chosen});
  if (answer.ok) say('Stopped ' + shownId(chosen) + '.', 'done');
}

async function stopAll() {
  stopPressed();
  forgetKept();
  const answer = await post('/api/stop', {all: true});
  if (answer.ok) say('Stopped every device.', 'done');
}

// ---- drawing the outputs ---------------------------------------------------

// A half dial from -1 (left end) to +1 (right end).
function dial(label, amount, valueText, rawText, ends) {
  const box = element('div', 'gauge');
  const picture = svg('svg', {viewBox: '0 0 170 110', role: 'img', 'aria-label': label + ' ' + valueText});
  const centreX = 85, centreY = 90, radius = 68;
  const point = (a) => {
    const angle = Math.PI * (1 - (a + 1) / 2);
    return [centreX + radius * Math.cos(angle), centreY - radius * Math.sin(angle)];
  };
  const arc = (from, to) => {
    const [x1, y1] = point(from);
    const [x2, y2] = point(to);
    return `M ${x1} ${y1} A ${radius} ${radius} 0 0 ${to > from ? 1 : 0} ${x2} ${y2}`;
  };
  picture.append(svg('path', {d: arc(-1, 1), class: 'track'}));
  const clamped = Math.max(-1, Math.min(1, amount));
  if (Math.abs(clamped) > 0.005) picture.append(svg('path', {d: arc(0, clamped), class: 'fill'}));
  const [tipX, tipY] = point(clamped);
  picture.append(svg('line', {x1: centreX, y1: centreY, x2: tipX, y2: tipY, class: 'needle'}));
  picture.append(svg('circle', {cx: centreX, cy: centreY, r: 5, class: 'hub'}));
  const endLeft = svg('text', {x: 8, y: 106, 'font-size': 11, class: 'end'});
  endLeft.textContent = ends[0];
  const endRight = svg('text', {x: 162, y: 106, 'font-size': 11, 'text-anchor': 'end', class: 'end'});
  endRight.textContent = ends[1];
  picture.append(endLeft, endRight);
  box.append(element('div', 'label', label), picture, element('div', 'value', valueText), element('div', 'raw', rawText));
  return box;
}

const percent = (amount) => Math.round(Math.abs(amount) * 100) + ' %';

// Throttle duty: neutral 75, full forward 55, full reverse 89.
function throttleDial(duty) {
  const amount = duty <= 75 ? (75 - duty) / 20 : -(duty - 75) / 14;
  const text = Math.abs(amount) < 0.01 ? 'neutral' : (amount > 0 ? 'forward ' : 'reverse ') + percent(amount);
  const picture = dial('Throttle', amount, text, 'duty ' + duty, ['reverse', 'forward']);
  picture.id = 'throttle';
  picture.dataset.duty = duty;
  return picture;
}

// Steering duty: centre 70, full left 105, full right 35.
function steeringDial(duty) {
  const amount = duty >= 70 ? -(duty - 70) / 35 : (70 - duty) / 35;
  const text = Math.abs(amount) < 0.01 ? 'centre' : (amount < 0 ? 'left ' : 'right ') + percent(amount);
  const picture = dial('Steering', amount, text, 'duty ' + duty, ['left', 'right']);
  picture.id = 'steering';
  picture.dataset.duty = duty;
  return picture;
}

// A boat's motor: its speed and direction as the bridge's two lines set it.
function motorBar(name, motor, lines) {
  const box = element('div', 'gauge motor');
  const direction = motor.forward && !motor.reverse ? 'forward' : motor.reverse && !motor.forward ? 'reverse'
                  : motor.forward && motor.reverse ? 'both lines high' : 'stopped';
  const bar = element('div', 'bar');
  bar.setAttribute('role', 'img');
  const level = element('div', 'level' + (direction === 'reverse' ? ' reverse' : ''));
  // The duty turns the motor only through a direction line: with neither (or both) high it stands.
  const turning = direction === 'forward' || direction === 'reverse';
  level.style.height = (turning ? Math.max(0, Math.min(100, motor.duty / 10)) : 0) + '%';
  bar.append(level);
  const speed = direction === 'stopped' || motor.duty === 0 ? 'stopped' : direction + ' ' + Math.round(motor.duty / 10) + ' %';
  bar.setAttribute('aria-label', name + ' ' + speed);
  box.append(element('div', 'label', name), bar, element('div', 'value', speed),
             element('div', 'raw', `duty ${motor.duty} · lines ${lines[0]} ${motor.forward ? 'high' : 'low'}, ${lines[1]} ${motor.reverse ? 'high' : 'low'}`));
  return box;
}

function drawGauges(state) {
  const gauges = $('gauges');
  const motors = $('motors');
  gauges.replaceChildren();
  motors.replaceChildren();
  const outputs = (state && state.outputs) || {};
  if (state && state.device === 'car') {
    if (typeof outputs.throttle === 'number') gauges.append(throttleDial(outputs.throttle));
    if (typeof outputs.steering === 'number') gauges.append(steeringDial(outputs.steering));
  } else if (state && state.device === 'boat') {
    if (outputs.motor_a) gauges.append(motorBar('Motor A', outputs.motor_a, [5, 7]));
    if (outputs.motor_b) gauges.append(motorBar('Motor B', outputs.motor_b, [24, 26]));
    const turn = state.turn || (outputs.turn) || null;
    if (turn) motors.append(element('p', 'readout', 'turn latch: ' + turn));
  } else if (state && state.device === 'pan-tilt') {
    if (typeof outputs.pan === 'number')
      gauges.append(dial('Pan', outputs.pan / 135 - 1, Math.round(outputs.pan) + '°', '0° to 270°', ['0°', '270°']));
    if (typeof outputs.tilt === 'number')
      gauges.append(dial('Tilt', (outputs.tilt - 90) / 20, Math.round(outputs.tilt) + '°', '70° to 110°', ['70°', '110°']));
  } else if (!state) {
    gauges.append(element('p', 'quiet', 'No state from this device yet.'));
  }
}

function pinLevels(device) {
  return (device && device.state && device.state.outputs && device.state.outputs.pins) || {};
}

// The outputs a person may switch: a boat's direction lines belong to its motors.
function switchablePins(device) {
  const numbers = Object.keys(pinLevels(device)).map(Number).sort((a, b) => a - b);
  return typeOf(device) === 'boat' ? numbers.filter((pin) => !(pin in BOAT_LINES)) : numbers;
}

const latched = new Set();   // "ID pin" of the outputs this page keeps on
const kept = (id, pin) => latched.has(id + ' ' + pin);

// STOP ends what the page keeps on, of one device or of all.
function forgetKept(id) {
  for (const key of [...latched]) if (id === undefined || key.startsWith(id + ' ')) latched.delete(key);
  $('latch').checked = false;
}

// The lamps stay the same elements while the state changes under them, so
// that a click is not lost to a redraw between its press and its release.
function drawLamps(device) {
  const lamps = $('lamps');
  const pins = pinLevels(device);
  const numbers = switchablePins(device);
  if (lamps.dataset.pins !== numbers.join(' ')) {
    lamps.replaceChildren();
    lamps.dataset.pins = numbers.join(' ');
    for (const pin of numbers) {
      const lamp = element('button', 'lamp');
      lamp.type = 'button';
      lamp.dataset.pin = pin;
      lamp.append(element('span', 'bulb'), element('span', 'pin', 'pin ' + pin));
      lamp.addEventListener('click', () => clickLamp(pin));
      lamps.append(lamp);
    }
  }
  for (const lamp of lamps.children) {
    const pin = Number(lamp.dataset.pin);
    const on = pins[pin] === 1;
    lamp.classList.toggle('on', on);
    lamp.setAttribute('aria-pressed', String(on));
    lamp.setAttribute('aria-label', `output pin ${pin}, ${on ? 'on' : 'off'}${kept(device.id, pin) ? ', kept on' : ''}`);
    lamp.classList.toggle('kept', kept(device.id, pin));
  }
  const type = typeOf(device);
  $('lamp-hint').textContent = type === 'pan-tilt'
    ? 'An output stays as set: the head has no failsafe.'
    : $('latch').checked ? 'An output switched on stays on while this page is open; STOP or closing the page ends it.'
                         : 'An output switched on goes off again about half a second later (the failsafe), unless kept on.';
  $('latch').parentElement.hidden = type === 'pan-tilt';
}

async function clickLamp(pin) {
  const device = chosenDevice();
  if (!device) return;
  const on = !(pinLevels(device)[pin] === 1 || kept(device.id, pin));
  const latch = on && $('latch').checked;
  const answer = await post('/api/pin', {session, device: device.id, pin, on, latch});
  if (!answer.ok) return;
  if (latch) latched.add(device.id + ' ' + pin);
  else latched.delete(device.id + ' ' + pin);
  drawLamps(device);
}

// Voltage above, current below, each on its own scale, over the last 10
// minutes (or since the first report, at least a minute).
function drawPlot(device) {
  const canvas = $('plot');
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth || 420;
  const height = canvas.clientHeight || 150;
  canvas.width = width * ratio;
  canvas.height = height * ratio;
  const context = canvas.getContext('2d');
  context.scale(ratio, ratio);
  context.clearRect(0, 0, width, height);
  const now = Date.now();
  const all = device.power || [];
  const oldest = all.length ? all[0][0] : now;
  const span = Math.min(PLOT_MINUTES * 60000, Math.max(60000, Math.ceil((now - oldest) / 60000) * 60000));
  const from = now - span;
  const samples = all.filter((sample) => sample[0] >= from);
  const left = 44, right = width - 6, bottom = height - 16;
  const x = (t) => left + (right - left) * (t - from) / span;
  context.font = '10px sans-serif';
  context.fillStyle = cssColour('--quiet');
  // As many time labels as fit, each about 60 px wide.
  const steps = Math.max(1, Math.min(5, Math.floor((right - left) / 60)));
  for (let step = 0; step <= steps; step++) {
    const ago = span * (1 - step / steps);
    const label = ago === 0 ? 'now' : span >= 120000 ? '-' + Math.round(ago / 60000) + ' min' : '-' + Math.round(ago / 1000) + ' s';
    context.textAlign = step === 0 ? 'left' : step === steps ? 'right' : 'center';
    context.fillText(label, left + (right - left) * step / steps, height - 3);
  }
  const band = (index, colour, top, low, unit) => {
    context.strokeStyle = cssColour('--line');
    context.lineWidth = 1;
    context.strokeRect(left, top, right - left, low - top);
    const values = samples.map((sample) => sample[index]);
    if (values.length === 0) return;
    let least = Math.min(...values), most = Math.max(...values);
    const pad = Math.max((most - least) * 0.2, 0.05);
    least -= pad;
    most += pad;
    const y = (value) => low - 3 - (low - top - 6) * (value - least) / (most - least);
    context.strokeStyle = colour;
    context.lineWidth = 2;
    context.beginPath();
    samples.forEach((sample, at) => {
      if (at === 0) context.moveTo(x(sample[0]), y(sample[index]));
      else context.lineTo(x(sample[0]), y(sample[index]));
    });
    if (samples.length === 1) context.lineTo(x(samples[0][0]) + 2, y(samples[0][index]));
    context.stroke();
    context.fillStyle = colour;
    context.textAlign = 'right';
    context.fillText(most.toFixed(2) + ' ' + unit, left - 3, top + 9);
    context.fillText(least.toFixed(2), left - 3, low - 2);
  };
  const middle = (bottom - 4) / 2;
  band(1, cssColour('--accent'), 4, middle - 2, 'V');
  band(2, cssColour('--warn'), middle + 4, bottom, 'A');
}

function ago(ms) {
  const seconds = Math.max(0, Math.round((Date.now() - ms) / 1000));
  return seconds < 120 ? seconds + ' s ago' : Math.round(seconds / 60) + ' min ago';
}

function reportAge(device) {
  return device.report ? 'last report ' + ago(device.report.at) : 'no report yet';
}

// ---- the device list: one row per device, each updated on its own ---------

function typeOf(device) {
  return device && device.state && device.state.device ? device.state.device : '';
}

function claimNow(device) {
  return device.claim && device.claim.until > Date.now() ? device.claim : null;
}

function claimText(claim) {
  if (!claim) return '';
  return claim.holder === driver ? 'you drive it' : `driven by ${claim.name || 'someone'} since ${clock(claim.since)}`;
}

function availability(device) {
  if (!consoleUp || !brokerUp) return 'unknown';
  return device.online === true ? 'online' : device.online === false ? 'offline' : 'unknown';
}

const rows = new Map();       // id -> row element
let sortedIds = [];
const dirty = new Set();
let deviceDirty = false;
let listDirty = false;
let frame = 0;

function schedule() {
  if (!frame) frame = requestAnimationFrame(render);
}

function render() {
  frame = 0;
  if (listDirty) {
    for (const id of rows.keys()) dirty.add(id);
    listDirty = false;
  }
  for (const id of dirty) drawRow(id);
  dirty.clear();
  drawCounts();
  if (deviceDirty) {
    deviceDirty = false;
    drawDevice();
  }
}

// An ID from the network as the page shows it: a device's own is at most 29
// bytes, so a longer one is cut before it pushes the panel away, and
// bidirectional controls, which could make one ID pass for another, show as
// their code points.
const ID_SHOWN = 40;
function shownId(id) {
  const plain = id.replace(/[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g,
                           (c) => '\\u' + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0'));
  const characters = [...plain];
  return characters.length > ID_SHOWN ? characters.slice(0, ID_SHOWN).join('') + '...' : plain;
}

function makeRow(id) {
  const item = element('li');
  const button = element('button', 'row');
  button.type = 'button';
  button.dataset.id = id;
  button.append(element('span', 'dot'), element('span', 'id', shownId(id)), element('span', 'status'),
                element('span', 'type'), element('span', 'tag'));
  button.addEventListener('click', (event) => {
    choose(id);
    // Chosen with the mouse or a finger, the arrow keys drive again; with the keyboard, they go on moving in the list.
    if (event.detail > 0) button.blur();
  });
  button.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    let next = item;
    do next = event.key === 'ArrowDown' ? next.nextElementSibling : next.previousElementSibling;
    while (next && next.hidden);
    if (next) next.firstElementChild.focus();
  });
  item.append(button);
  return item;
}

function insertRow(id) {
  let low = 0, high = sortedIds.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (sortedIds[middle] < id) low = middle + 1;
    else high = middle;
  }
  const item = makeRow(id);
  $('device-list').insertBefore(item, low < sortedIds.length ? rows.get(sortedIds[low]) : null);
  sortedIds.splice(low, 0, id);
  rows.set(id, item);
}

function removeRow(id) {
  const item = rows.get(id);
  if (!item) return;
  item.remove();
  rows.delete(id);
  sortedIds.splice(sortedIds.indexOf(id), 1);
}

function alarmOf(device) {
  return device.alarm || null;
}

function matches(device) {
  const search = $('search').value.trim().toLowerCase();
  if (search && !device.id.toLowerCase().includes(search) && !typeOf(device).includes(search)) return false;
  switch ($('filter').value) {
    case 'online': return device.online === true;
    case 'offline': return device.online === false;
    case 'engaged': return !!(device.state && device.state.failsafe);
    case 'driven': return !!(device.state && !device.state.failsafe);
    case 'alarm': return !!alarmOf(device);
    default: return true;
  }
}

function drawRow(id) {
  const device = devices.get(id);
  const item = rows.get(id);
  if (!device || !item) return;
  const button = item.firstElementChild;
  const [dot, , status, type, tag] = button.children;
  const shown = availability(device);
  dot.className = 'dot ' + shown;
  status.textContent = shown;
  type.textContent = typeOf(device);
  const claim = claimNow(device);
  const alarm = alarmOf(device);
  tag.textContent = alarm ? 'battery low' : claim ? (claim.holder === driver ? 'yours' : 'driven by ' + (claim.name || 'someone')) : '';
  tag.className = 'tag' + (alarm ? ' alarm' : claim ? ' claimed' : '');
  item.hidden = !matches(device);
  if (id === chosen) button.setAttribute('aria-current', 'true');
  else button.removeAttribute('aria-current');
}

function drawCounts() {
  let online = 0, offline = 0, engaged = 0, driven = 0, alarm = 0, shown = 0;
  for (const [id, device] of devices) {
    if (device.online === true) online++;
    if (device.online === false) offline++;
    if (device.state && device.state.failsafe) engaged++;
    if (device.state && !device.state.failsafe) driven++;
    if (alarmOf(device)) alarm++;
    if (!rows.get(id).hidden) shown++;
  }
  $('counts').textContent = `${devices.size} device${devices.size === 1 ? '' : 's'}: ${online} online, ${offline} offline, ${engaged} engaged, ` +
    `${driven} driven, ${alarm} alarm` + (shown < devices.size ? ` · ${shown} shown` : '');
  $('no-devices').hidden = devices.size > 0;
}

// ---- the chosen device -----------------------------------------------------

function healthText(device) {
  if (!consoleUp) return 'console not reachable: what is shown may be old';
  if (!brokerUp) return 'the console lost the broker: what is shown may be old';
  const parts = [];
  if (device.online === false) parts.push('device offline');
  if (device.seen) parts.push('last heard ' + ago(device.seen));
  if (device.rtt !== undefined) parts.push('command to state ' + Math.round(device.rtt) + ' ms');
  return parts.join(' · ');
}

function drawDevice() {
  const device = chosenDevice();
  $('device').hidden = !device;
  if (!device) return;
  const shown = availability(device);
  const online = $('online');
  online.textContent = shown === 'unknown' ? (consoleUp && brokerUp ? 'availability unknown' : 'link lost') : shown;
  online.className = 'badge ' + shown;
  const stale = shown !== 'online';
  $('device').classList.toggle('stale', stale);
  const failsafe = $('failsafe');
  const state = device.state;
  failsafe.hidden = !state;
  if (state) {
    failsafe.textContent = state.failsafe ? 'failsafe engaged' : 'driven';
    failsafe.className = 'badge ' + (state.failsafe ? 'engaged' : 'released');
  }
  const claim = claimNow(device);
  $('claim').hidden = !claim;
  $('claim').textContent = claimText(claim);
  $('conflict').hidden = !(state && state.conflict);
  const twins = device.boards && device.boards.size > 1;
  $('twins').hidden = !(twins || device.clash === true);
  $('twins').textContent = twins ? 'two boards report this ID' : 'another board uses this ID: both stopped';
  $('device-id').textContent = shownId(device.id);
  const meta = [typeOf(device) || 'type unknown'];
  if (state && state.version) meta.push('teleopd ' + state.version);
  if (boardText(state)) meta.push(boardText(state));
  if (device.report && device.report.ip) meta.push(device.report.ip);
  $('meta').textContent = meta.join(' · ');
  $('health').textContent = healthText(device);
  $('volts').textContent = device.report ? device.report.volts : '–';
  $('amps').textContent = device.report ? device.report.amps : '–';
  const alarm = alarmOf(device);
  $('alarm').hidden = !alarm;
  $('alarm').textContent = alarm ? alarm : '';
  drawBar(device, shown, alarm);
  $('volts').classList.toggle('low', !!alarm);
  $('report-age').textContent = reportAge(device);
  $('reboot-name').textContent = shownId(device.id);
  const drivable = canDrive(device);
  $('stick').classList.toggle('disabled', !drivable);
  $('stick').setAttribute('aria-disabled', String(!drivable));
  $('stick-area').hidden = typeOf(device) === 'switch';
  const type = typeOf(device);
  $('drive-hint').textContent = type === 'pan-tilt'
    ? 'Drag the knob or hold the arrow keys; the head stays where you leave it. Space bar: STOP, Escape: STOP ALL.'
    : 'Drag the knob or hold the arrow keys; letting go stops at once. Space bar: STOP, Escape: STOP ALL.';
  drawGauges(state);
  drawLamps(device);
  drawPlot(device);
  drawStick();
  if (stick.held && !drivable) release(true);
}

// The status bar's word on the chosen device: whether it is there, its battery.
let alarmed = null;  // the device whose alarm was last buzzed
function drawBar(device, shown, alarm) {
  const battery = alarm || (device.report ? device.report.volts + ' V' : '');
  $('bar-device').textContent = [shownId(device.id), shown === 'online' ? '' : shown, battery].filter(Boolean).join(' · ');
  $('bar-device').classList.toggle('alarm', !!alarm || shown === 'offline');
  if (alarm && alarmed !== device.id) buzz();
  alarmed = alarm ? device.id : null;
}

function choose(id) {
  if (id === chosen && !$('device').hidden) return;
  if (stick.held) release(true);
  $('latch').checked = [...latched].some((key) => key.startsWith(id + ' '));
  const previous = chosen;
  chosen = id;
  if (decodeURIComponent(location.hash.slice(1)) !== id) history.replaceState(null, '', '#' + encodeURIComponent(id));
  $('reboot-confirm').hidden = true;
  $('take-over').hidden = true;
  if (id !== previous) $('record-plot').replaceChildren();
  say('');
  if (previous) dirty.add(previous);
  dirty.add(id);
  deviceDirty = true;
  schedule();
}

function drawBroker() {
  const text = !consoleUp ? 'console not reachable · retrying'
             : brokerUp ? 'broker ' + brokerName : 'broker ' + brokerName + ' · console lost the broker';
  $('broker').textContent = text;
  $('broker').className = 'link-state' + (consoleUp && brokerUp ? '' : ' lost');
  document.body.classList.toggle('link-lost', !(consoleUp && brokerUp));
}

// A claim that now names someone else ends this page's drive of that device.
function noteClaim(previous, update) {
  const claim = update.claim;
  if (!stick.held || update.id !== chosen) return;
  if (claim && claim.holder !== driver) {
    // A renewal of the claim taken over, sent before the take-over reached its console, is nobody new.
    const renewed = takenOver && takenOver.id === update.id && takenOver.holder === claim.holder &&
                    takenOver.since === claim.since;
    if (renewed) return;
    release(false);
    say(`${shownId(update.id)} was taken over: ${claimText(claim)}.`, 'error');
    buzz();
  } else if (!claim && previous && previous.claim && previous.claim.holder === driver) {
    release(false);
    say(`${shownId(update.id)} was stopped by another operator.`, 'error');
    buzz();
  }
}

// Two boards seen for one ID within this long are one SD card cloned onto
// both, taking the ID over in turn; a board replaced once ages out of it.
const TWIN_WINDOW_MS = 60000;

// When each board last sent this device's state, by board id.
function noteBoard(known, update) {
  const boards = new Map(known && known.boards ? known.boards : []);
  const board = update.state && update.state.board;
  if (board && typeof board.id === 'string' && board.id) boards.set(board.id, Date.now());
  for (const [id, at] of boards) if (Date.now() - at > TWIN_WINDOW_MS) boards.delete(id);
  update.boards = boards;
}

// A board shows a sender's clock step in its states for a while: said once
// for each step, for the device on show.
function noteClockStep(known, update) {
  const step = update.state && update.state.clock_step;
  update.clockStepSaid = known ? known.clockStepSaid : undefined;
  if (!step || typeof step.step_ms !== 'number') return;
  const key = `${step.sender}\u0000${step.step_ms}`;
  if (key === update.clockStepSaid) return;
  update.clockStepSaid = key;
  if (update.id !== chosen) return;
  const seconds = (step.step_ms >= 0 ? '+' : '') + (step.step_ms / 1000).toFixed(1);
  say(`${shownId(update.id)}: sender ${shownId(String(step.sender))}'s clock stepped by ${seconds} s.`, 'error');
}

function boardText(state) {
  const board = state && state.board;
  if (!board || typeof board.id !== 'string' || !board.id) return '';
  const address = typeof board.address === 'string' && board.address ? shownId(board.address) : 'address unknown';
  return 'board ' + shownId(board.id) + ' at ' + address;
}

function merge(update) {
  const known = devices.get(update.id);
  if (known) {
    update.power = update.power || known.power || [];
    update.rtt = known.rtt;
  } else {
    update.power = update.power || [];
  }
  noteBoard(known, update);
  if (update.sample) {
    const last = update.power[update.power.length - 1];
    if (!last || last[0] < update.sample[0]) {
      update.power.push(update.sample);
      const oldest = Date.now() - PLOT_MINUTES * 60000 - 60000;
      while (update.power.length && update.power[0][0] < oldest) update.power.shift();
    }
    delete update.sample;
  }
  // The round trip this page sees: its last change of command to the state that followed it.
  if (update.id === chosen && stick.sentAt && update.state && (!known || known.state !== update.state)) {
    if (JSON.stringify(update.state) !== JSON.stringify(known && known.state)) {
      update.rtt = performance.now() - stick.sentAt;
      stick.sentAt = 0;
    }
  }
  devices.set(update.id, update);
  if (!rows.has(update.id)) insertRow(update.id);
  dirty.add(update.id);
  if (!chosen) chosen = update.id;
  if (update.id === chosen) deviceDirty = true;
  noteClaim(known, update);
  noteClockStep(known, update);
}

function hello(message) {
  const data = JSON.parse(message.data);
  session = data.session;
  brokerName = data.broker;
  brokerUp = data.up;
  consoleUp = true;
  // Devices the broker no longer holds leave the list.
  const list = $('device-list');
  list.replaceChildren();
  rows.clear();
  const before = new Map(devices);  // the boards seen stay across a reconnect
  devices.clear();
  const fresh = [...data.devices].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  sortedIds = fresh.map((device) => device.id);
  const fragment = document.createDocumentFragment();
  for (const device of fresh) {
    device.power = device.power || [];
    noteBoard(before.get(device.id), device);
    noteClockStep(before.get(device.id), device);
    devices.set(device.id, device);
    const item = makeRow(device.id);
    rows.set(device.id, item);
    fragment.append(item);
  }
  list.append(fragment);
  if (chosen && !devices.has(chosen) && devices.size > 0) chosen = sortedIds[0];
  if (!chosen && devices.size > 0) chosen = sortedIds[0];
  listDirty = true;
  deviceDirty = true;
  drawBroker();
  schedule();
}

let events = null;

function connect() {
  const stream = new EventSource('/events');
  events = stream;
  stream.addEventListener('hello', hello);
  stream.addEventListener('device', (message) => {
    merge(JSON.parse(message.data));
    schedule();
  });
  stream.addEventListener('gone', (message) => {
    const id = JSON.parse(message.data).id;
    devices.delete(id);
    removeRow(id);
    if (id === chosen) chosen = sortedIds[0] || null;
    deviceDirty = true;
    schedule();
  });
  stream.addEventListener('broker', (message) => {
    brokerUp = JSON.parse(message.data).up;
    if (!brokerUp && stick.held) release(false);
    drawBroker();
    listDirty = true;
    deviceDirty = true;
    schedule();
  });
  stream.onerror = () => {
    // The server has dropped this page's hold; a stream it refused (too many
    // pages open) is closed for good by the browser, so it is opened again here.
    session = null;
    consoleUp = false;
    if (stick.held) release(false);
    drawBroker();
    listDirty = true;
    deviceDirty = true;
    schedule();
    if (stream.readyState === EventSource.CLOSED && events === stream) setTimeout(connect, 2000);
  };
}

// The board's flight record of its last minutes, drawn by the console as
// teleopctl record --plot draws it; the picture is the console's own SVG.
async function showRecord() {
  const id = chosen;
  const plot = $('record-plot');
  plot.textContent = 'fetching the record of ' + shownId(id) + '…';
  try {
    const response = await fetch('/api/record', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({device: id, minutes: 5}),
    });
    if (!response.ok) {
      const answer = await response.json().catch(() => ({error: response.statusText}));
      plot.textContent = answer.error || response.statusText;
      return;
    }
    const drawn = new DOMParser().parseFromString(await response.text(), 'image/svg+xml').documentElement;
    if (id !== chosen || drawn.nodeName !== 'svg') return;
    drawn.setAttribute('width', '100%');
    drawn.removeAttribute('height');
    plot.replaceChildren(document.importNode(drawn, true));
  } catch (error) {
    plot.textContent = 'the console does not answer: ' + error.message;
  }
}

// A button that acts as it is touched: a second finger's tap makes no click
// while the first holds the stick. One press brings both a touch and a
// pointer event; Enter on the focused button brings a click of its own.
function actOnPress(button, act) {
  let pressedAt = -Infinity;
  const once = (event) => {
    if (event.timeStamp - pressedAt < 500) return;
    pressedAt = event.timeStamp;
    act();
  };
  button.addEventListener('touchstart', once, {passive: true});
  button.addEventListener('pointerdown', once);
  button.addEventListener('click', (event) => {
    if (event.detail === 0) once(event);
  });
}

function setUpButtons() {
  actOnPress($('stop'), stopChosen);
  $('record-show').addEventListener('click', showRecord);
  actOnPress($('stop-all'), stopAll);
  $('take-over-yes').addEventListener('click', () => {
    takeOverFor = chosen;
    const claim = (chosenDevice() || {}).claim;
    takenOver = claim ? {id: chosen, holder: claim.holder, since: claim.since} : null;
    $('take-over').hidden = true;
    say('Drive again to take ' + shownId(chosen) + ' over.', 'done');
  });
  $('take-over-no').addEventListener('click', () => {
    $('take-over').hidden = true;
  });
  $('latch').addEventListener('change', () => {
    if (!$('latch').checked) {
      for (const key of [...latched]) {
        if (!key.startsWith(chosen + ' ')) continue;
        post('/api/pin', {session, device: chosen, pin: Number(key.slice(chosen.length + 1)), on: false});
        latched.delete(key);
      }
    }
    drawLamps(chosenDevice());
  });
  $('reload').addEventListener('click', async () => {
    if ((await post('/api/reload', {device: chosen})).ok) say('Reload sent to ' + shownId(chosen) + '.', 'done');
  });
  $('reboot').addEventListener('click', () => {
    $('reboot-confirm').hidden = false;
  });
  $('reboot-no').addEventListener('click', () => {
    $('reboot-confirm').hidden = true;
  });
  $('reboot-yes').addEventListener('click', async () => {
    $('reboot-confirm').hidden = true;
    if ((await post('/api/reboot', {device: chosen, confirmed: true})).ok) say('Reboot sent to ' + shownId(chosen) + '.', 'done');
  });
  $('search').addEventListener('input', () => {
    listDirty = true;
    schedule();
  });
  $('filter').addEventListener('change', () => {
    listDirty = true;
    schedule();
  });
  window.addEventListener('hashchange', () => {
    const id = idFromHash();
    if (id && id !== chosen) choose(id);
  });
}

setUpStick();
setUpButtons();
connect();
requestAnimationFrame(pollGamepad);
setInterval(() => {
  const device = chosenDevice();
  if (!device) return;
  $('report-age').textContent = reportAge(device);
  $('health').textContent = healthText(device);
  drawPlot(device);
}, 1000);
matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
  deviceDirty = true;
  schedule();
});
