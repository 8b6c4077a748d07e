// The console page: devices and their live data from the event stream,
// commands back over HTTP. A held drive lives on the server only while this
// page keeps confirming it, so it ends with the page.
'use strict';

const HEARTBEAT_MS = 250;     // the server drops a hold it has not heard of for a second
const PLOT_MINUTES = 10;
const SVG = 'http://www.w3.org/2000/svg';

const devices = new Map();    // id -> {id, online, state, report, power}
let session = null;
let chosen = decodeURIComponent(location.hash.slice(1)) || null;
let brokerUp = false;
let brokerName = '';

const $ = (id) => document.getElementById(id);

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

// ---- commands ---------------------------------------------------------------

async function post(path, body) {
  try {
    const response = await fetch(path, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
    });
    if (response.ok) return true;
    const answer = await response.json().catch(() => ({error: response.statusText}));
    say(answer.error || response.statusText);
  } catch (error) {
    say('the console does not answer: ' + error.message);
  }
  return false;
}

function say(text) {
  $('message').textContent = text;
}

// ---- the drive: joystick and arrow keys -----------------------------------

const stick = {x: 0, y: 0, held: false, sent: '[]', heartbeat: null, pointer: null};
const keys = new Set();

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
  return device && device.online !== false && !(device.state && device.state.device === 'switch');
}

function sendHold(force) {
  const device = chosenDevice();
  const commands = stick.held && canDrive(device) && session
    ? driveCommands(device.state ? device.state.device : 'car', stick.x, stick.y) : [];
  const text = JSON.stringify(commands);
  $('drive-now').textContent = commands.filter((c) => c.value > 0).map((c) => c.direction + ' ' + c.value).join(', ');
  if (!force && text === stick.sent) return;
  if (text === '[]' && stick.sent === '[]') return;
  stick.sent = text;
  if (session && device) post('/api/hold', {session, device: device.id, commands});
}

function setHeld(held) {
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
  sendHold(false);
  drawStick();
}

function stickPosition(event) {
  const canvas = $('stick');
  const box = canvas.getBoundingClientRect();
  const radius = box.width / 2 - 30;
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

function drawStick() {
  const canvas = $('stick');
  const context = canvas.getContext('2d');
  const size = canvas.width;
  const middle = size / 2;
  const radius = middle - 30;
  context.clearRect(0, 0, size, size);
  context.fillStyle = '#eef1f6';
  context.beginPath();
  context.arc(middle, middle, middle - 4, 0, 2 * Math.PI);
  context.fill();
  context.strokeStyle = '#c7ccd6';
  context.lineWidth = 1;
  context.beginPath();
  context.moveTo(middle, 14);
  context.lineTo(middle, size - 14);
  context.moveTo(14, middle);
  context.lineTo(size - 14, middle);
  context.stroke();
  context.fillStyle = '#6b7280';
  context.font = '12px sans-serif';
  context.textAlign = 'center';
  const type = chosenDevice() && chosenDevice().state ? chosenDevice().state.device : 'car';
  const words = type === 'pan-tilt' ? ['up', 'down'] : ['forward', 'reverse'];
  context.fillText(words[0], middle, 12);
  context.fillText(words[1], middle, size - 3);
  const knobX = middle + stick.x * radius;
  const knobY = middle - stick.y * radius;
  context.fillStyle = stick.held ? '#2563eb' : '#374151';
  context.beginPath();
  context.arc(knobX, knobY, 26, 0, 2 * Math.PI);
  context.fill();
}

function setUpStick() {
  const canvas = $('stick');
  canvas.addEventListener('pointerdown', (event) => {
    if (!canDrive(chosenDevice())) return;
    canvas.setPointerCapture(event.pointerId);
    stick.pointer = event.pointerId;
    stickPosition(event);
    setHeld(true);
  });
  canvas.addEventListener('pointermove', (event) => {
    if (event.pointerId !== stick.pointer) return;
    stickPosition(event);
    sendHold(false);
    drawStick();
  });
  const release = (event) => {
    if (event.pointerId !== stick.pointer) return;
    stick.pointer = null;
    setHeld(false);
  };
  canvas.addEventListener('pointerup', release);
  canvas.addEventListener('pointercancel', release);
  canvas.addEventListener('lostpointercapture', release);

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
    if (!(event.key in arrows) || event.target.tagName === 'INPUT') return;
    event.preventDefault();
    if (keys.has(event.key) || !canDrive(chosenDevice()) || stick.pointer !== null) return;
    keys.add(event.key);
    fromKeys();
    setHeld(true);
  });
  window.addEventListener('keyup', (event) => {
    if (!keys.delete(event.key)) return;
    fromKeys();
    if (keys.size === 0) setHeld(false);
    else sendHold(false);
    drawStick();
  });
  // Leaving the page lets go at once; a page that dies without a word is let
  // go by the console when its confirmations stop.
  window.addEventListener('pagehide', () => {
    if (!stick.held || !session || !chosen) return;
    fetch('/api/hold', {method: 'POST', keepalive: true, headers: {'Content-Type': 'application/json'},
                        body: JSON.stringify({session, device: chosen, commands: []})});
  });
  // A key let go while another window had the focus never comes back.
  window.addEventListener('blur', () => {
    keys.clear();
    if (stick.held) setHeld(false);
  });
  drawStick();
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
  const endLeft = svg('text', {x: 8, y: 106, 'font-size': 11, fill: '#6b7280'});
  endLeft.textContent = ends[0];
  const endRight = svg('text', {x: 162, y: 106, 'font-size': 11, fill: '#6b7280', 'text-anchor': 'end'});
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

function motorBar(name, motor) {
  const box = element('div', 'gauge');
  const direction = motor.forward && !motor.reverse ? 'forward' : motor.reverse && !motor.forward ? 'reverse' : 'stopped';
  const bar = element('div', 'bar');
  const level = element('div', 'level' + (direction === 'reverse' ? ' reverse' : ''));
  level.style.height = Math.max(0, Math.min(100, motor.duty / 10)) + '%';
  bar.append(level);
  const speed = direction === 'stopped' || motor.duty === 0 ? 'stopped' : direction + ' ' + Math.round(motor.duty / 10) + ' %';
  box.append(element('div', 'label', name), bar, element('div', 'value', speed), element('div', 'raw', 'duty ' + motor.duty));
  return box;
}

function drawGauges(state) {
  const gauges = $('gauges');
  gauges.replaceChildren();
  const outputs = (state && state.outputs) || {};
  if (state && state.device === 'car') {
    if (typeof outputs.throttle === 'number') gauges.append(throttleDial(outputs.throttle));
    if (typeof outputs.steering === 'number') gauges.append(steeringDial(outputs.steering));
  } else if (state && state.device === 'boat') {
    if (outputs.motor_a) gauges.append(motorBar('Motor A', outputs.motor_a));
    if (outputs.motor_b) gauges.append(motorBar('Motor B', outputs.motor_b));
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

// The lamps stay the same elements while the state changes under them, so
// that a click is not lost to a redraw between its press and its release.
function drawLamps(device) {
  const lamps = $('lamps');
  const pins = pinLevels(device);
  const numbers = Object.keys(pins).map(Number).sort((a, b) => a - b);
  if (lamps.dataset.pins !== numbers.join(' ')) {
    lamps.replaceChildren();
    lamps.dataset.pins = numbers.join(' ');
    for (const pin of numbers) {
      const lamp = element('button', 'lamp');
      lamp.type = 'button';
      lamp.dataset.pin = pin;
      lamp.append(element('span', 'bulb'), element('span', 'pin', String(pin)));
      lamp.addEventListener('click', () => {
        const on = pinLevels(chosenDevice())[pin] === 1;
        post('/api/pin', {device: chosen, pin, on: !on});
      });
      lamps.append(lamp);
    }
  }
  for (const lamp of lamps.children) {
    const on = pins[lamp.dataset.pin] === 1;
    lamp.classList.toggle('on', on);
    lamp.title = 'pin ' + lamp.dataset.pin + (on ? ': on, click to switch off' : ': off, click to switch on');
  }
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
  context.fillStyle = '#6b7280';
  context.textAlign = 'center';
  const steps = 5;
  for (let step = 0; step <= steps; step++) {
    const ago = span * (1 - step / steps);
    const label = ago === 0 ? 'now' : span >= 120000 ? '-' + Math.round(ago / 60000) + ' min' : '-' + Math.round(ago / 1000) + ' s';
    context.textAlign = step === 0 ? 'left' : step === steps ? 'right' : 'center';
    context.fillText(label, left + (right - left) * step / steps, height - 3);
  }
  const band = (index, colour, top, low, unit) => {
    const bandBottom = low;
    context.strokeStyle = '#dde1e7';
    context.lineWidth = 1;
    context.strokeRect(left, top, right - left, bandBottom - top);
    const values = samples.map((sample) => sample[index]);
    if (values.length === 0) return;
    let least = Math.min(...values), most = Math.max(...values);
    const pad = Math.max((most - least) * 0.2, 0.05);
    least -= pad;
    most += pad;
    const y = (value) => bandBottom - 3 - (bandBottom - top - 6) * (value - least) / (most - least);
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
    context.fillText(least.toFixed(2), left - 3, bandBottom - 2);
  };
  const middle = (bottom - 4) / 2;
  band(1, '#2563eb', 4, middle - 2, 'V');
  band(2, '#b45309', middle + 4, bottom, 'A');
}

function reportAge(device) {
  if (!device.report) return 'no report yet';
  const seconds = Math.max(0, Math.round((Date.now() - device.report.at) / 1000));
  return 'last report ' + seconds + ' s ago';
}

// ---- the page --------------------------------------------------------------

function typeOf(device) {
  return device.state && device.state.device ? device.state.device : '';
}

function drawList() {
  const list = $('device-list');
  list.replaceChildren();
  const ids = [...devices.keys()].sort();
  $('no-devices').hidden = ids.length > 0;
  for (const id of ids) {
    const device = devices.get(id);
    const item = element('li', id === chosen ? 'chosen' : '');
    item.dataset.id = id;
    const dot = element('span', 'dot' + (device.online === true ? ' online' : device.online === false ? ' offline' : ''));
    dot.title = device.online === true ? 'online' : device.online === false ? 'offline' : 'availability unknown';
    item.append(dot, element('span', 'id', id), element('span', 'type', typeOf(device)));
    item.addEventListener('click', () => choose(id));
    list.append(item);
  }
}

function drawDevice() {
  const device = chosenDevice();
  $('device').hidden = !device;
  if (!device) return;
  const online = $('online');
  online.textContent = device.online === true ? 'online' : device.online === false ? 'offline' : 'availability unknown';
  online.className = 'badge' + (device.online === true ? ' online' : device.online === false ? ' offline' : '');
  $('device').classList.toggle('offline', device.online === false);
  const failsafe = $('failsafe');
  const state = device.state;
  failsafe.hidden = !state;
  if (state) {
    failsafe.textContent = state.failsafe ? 'failsafe engaged' : 'driven';
    failsafe.className = 'badge ' + (state.failsafe ? 'engaged' : 'released');
  }
  $('device-id').textContent = device.id;
  const meta = [typeOf(device) || 'type unknown'];
  if (state && state.version) meta.push('teleopd ' + state.version);
  if (device.report && device.report.ip) meta.push(device.report.ip);
  $('meta').textContent = meta.join(' · ');
  $('volts').textContent = device.report ? device.report.volts : '–';
  $('amps').textContent = device.report ? device.report.amps : '–';
  $('report-age').textContent = reportAge(device);
  $('reboot-name').textContent = device.id;
  $('stick').classList.toggle('disabled', !canDrive(device));
  $('stick-area').hidden = typeOf(device) === 'switch';
  drawGauges(state);
  drawLamps(device);
  drawPlot(device);
  drawStick();
  if (stick.held && !canDrive(device)) setHeld(false);
}

function choose(id) {
  if (stick.held) setHeld(false);
  chosen = id;
  history.replaceState(null, '', '#' + encodeURIComponent(id));
  $('reboot-confirm').hidden = true;
  say('');
  drawList();
  drawDevice();
}

function drawBroker() {
  $('broker').textContent = 'broker ' + brokerName + (brokerUp ? '' : ' · not connected');
}

function merge(update) {
  const known = devices.get(update.id) || {};
  if (!('power' in update)) update.power = known.power || [];
  devices.set(update.id, update);
  if (!chosen) chosen = update.id;
}

function connect() {
  const events = new EventSource('/events');
  events.addEventListener('hello', (message) => {
    const hello = JSON.parse(message.data);
    session = hello.session;
    brokerName = hello.broker;
    brokerUp = hello.up;
    devices.clear();
    for (const device of hello.devices) merge(device);
    if (chosen && !devices.has(chosen) && devices.size > 0) chosen = [...devices.keys()].sort()[0];
    drawBroker();
    drawList();
    drawDevice();
  });
  events.addEventListener('device', (message) => {
    const update = JSON.parse(message.data);
    merge(update);
    drawList();
    if (update.id === chosen) drawDevice();
  });
  events.addEventListener('broker', (message) => {
    brokerUp = JSON.parse(message.data).up;
    drawBroker();
  });
  events.onerror = () => {
    // The browser tries again by itself; the server has dropped this page's hold.
    session = null;
    if (stick.held) setHeld(false);
    $('broker').textContent = 'console not reachable · retrying';
  };
}

function setUpButtons() {
  $('reload').addEventListener('click', async () => {
    if (await post('/api/reload', {device: chosen})) say('');
  });
  $('reboot').addEventListener('click', () => {
    $('reboot-confirm').hidden = false;
  });
  $('reboot-no').addEventListener('click', () => {
    $('reboot-confirm').hidden = true;
  });
  $('reboot-yes').addEventListener('click', async () => {
    $('reboot-confirm').hidden = true;
    if (await post('/api/reboot', {device: chosen, confirmed: true})) say('Reboot sent to ' + chosen + '.');
  });
}

setUpStick();
setUpButtons();
connect();
setInterval(() => {
  const device = chosenDevice();
  if (!device) return;
  $('report-age').textContent = reportAge(device);
  drawPlot(device);
}, 1000);
