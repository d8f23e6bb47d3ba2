// The bench page: replays the bench's event stream (server-sent events from
// /events) into a picture of the gate, and posts the hand controls to /api/*.
// Everything shown comes from the events: the display from the requests the
// display stand-in received, the gate from the GPIO word, the paper from the
// print job bytes, the prompts and milestones from the controller's console.
'use strict';

const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : String(c));
  }
  return e;
}

function qrImage(text, alt) {
  return el('img', { src: '/qr.svg?text=' + encodeURIComponent(text), alt: alt || 'QR code', 'data-text': text });
}

function fileName(url) {
  if (!url) return '';
  const path = String(url).split('?')[0];
  return path.substring(path.lastIndexOf('/') + 1);
}

const state = {
  gate: null,
  mode: 'light',
  inputs: {},
  devices: {},
};

// --- The customer display ----------------------------------------------------

function field(dl, label, value) {
  dl.append(el('dt', {}, label), el('dd', {}, value === undefined || value === null ? '' : value));
}

const screens = {
  '/standby': () => [
    el('p', { class: 'title' }, 'STANDBY'),
    el('p', { class: 'message' }, state.gate ? state.gate.name : ''),
    el('p', { class: 'small muted' }, new Date().toLocaleTimeString()),
  ],
  '/wait': (b) => [
    el('p', { class: 'message', id: 'screen-message' }, b.message || ''),
    b.custom_code ? el('span', { class: 'code' }, b.custom_code) : null,
  ],
  '/alert': (b) => {
    const icon = fileName(b.icon_url).replace(/\.svg$/, '');
    return [
      icon ? el('div', { class: 'icon', id: 'screen-icon', 'data-icon': icon }, '\u26A0 ' + icon) : null,
      el('p', { class: 'message', id: 'screen-message' }, b.message || ''),
      b.custom_code ? el('span', { class: 'code' }, b.custom_code) : null,
    ];
  },
  '/payment': (b) => {
    const dl = el('dl');
    field(dl, 'Plat nomor', b.license_plate);
    field(dl, 'Masuk', b.time_in);
    field(dl, 'Keluar', b.time_out);
    field(dl, 'Durasi', b.duration);
    field(dl, 'Tarif', b.price);
    field(dl, 'Denda', b.fine);
    field(dl, 'Total', b.total_price);
    const qr = b.qris
      ? el('div', { id: 'payment-qr', 'data-qris': b.qris }, qrImage(b.qris, 'QRIS'))
      : el('div', { id: 'payment-qr', 'data-qris': '' }, el('p', { class: 'small muted' }, 'QRIS belum tersedia'));
    return [
      el('p', { class: 'message', id: 'screen-message' }, b.message || ''),
      el('div', { class: 'pay' }, dl, el('div', {}, qr, el('p', { class: 'small' }, b.qris_message || ''))),
    ];
  },
  '/gate_in': (b) => {
    const dl = el('dl');
    field(dl, 'Plat nomor', b.license_plate);
    if (b.member_name) field(dl, 'Member', b.member_name);
    field(dl, 'Masuk', b.time_in);
    return [el('p', { class: 'title', id: 'screen-message' }, b.message || ''), dl, images(b)];
  },
  '/gate_out': (b) => {
    const dl = el('dl');
    field(dl, 'Plat nomor', b.license_plate);
    if (b.member_name) field(dl, 'Member', b.member_name);
    if (b.prepaid_balance) field(dl, 'Saldo', b.prepaid_balance);
    field(dl, 'Masuk', b.time_in);
    field(dl, 'Keluar', b.time_out);
    field(dl, 'Durasi', b.duration);
    field(dl, 'Tarif', b.price);
    field(dl, 'Total', b.total_price);
    return [el('p', { class: 'title', id: 'screen-message' }, b.message || ''), dl, images(b)];
  },
};

function images(b) {
  const names = ['image_1', 'image_2', 'image_3'].map((k) => b[k]).filter((u) => u && u !== '...');
  return el('div', { class: 'images' }, ...names.map((u) => el('span', { title: u }, '[' + fileName(u) + ']')));
}

function showScreen(path, body) {
  const render = screens[path];
  if (!render) return;
  const b = body && typeof body === 'object' ? body : {};
  const screen = $('screen');
  screen.dataset.screen = path.substring(1);
  screen.dataset.code = b.custom_code || '';
  $('screen-body').replaceChildren(...render(b).filter((n) => n));
}

function applyConfig(b) {
  state.mode = b.mode === 'dark' ? 'dark' : 'light';
  const screen = $('screen');
  screen.classList.toggle('dark', state.mode === 'dark');
  screen.classList.toggle('light', state.mode !== 'dark');
  screen.dataset.mode = state.mode;
  const ads = Array.isArray(b.ads_source) ? b.ads_source.filter((a) => a).join(', ') : '';
  $('display-config').textContent =
    'mode ' + state.mode + '; ads ' + (b.ads_status ? 'on' : 'off') + (ads ? ' (' + ads + ')' : '') +
    (b.logo_url ? '; logo ' + fileName(b.logo_url) : '');
}

function applyIndicator(form) {
  const keys = ['loop_1', 'loop_2', 'limit_top', 'limit_bottom', 'network', 'payment_reader', 'qr_reader',
    'printer', 'button_1', 'button_2'];
  const strip = $('indicator');
  strip.replaceChildren(...keys.map((k) =>
    el('span', { 'data-key': k, 'data-on': String(form[k] === 'true') }, k.replace('_', ' '))));
  if (form.version) strip.append(el('span', {}, 'v' + form.version));
}

// --- The gate ------------------------------------------------------------------

function setOn(id, on) {
  const e = $(id);
  if (e) e.dataset.on = String(!!on);
}

function applyGpio(e) {
  const i = e.inputs || {};
  const o = e.outputs || {};
  state.inputs = i;
  setOn('loop1-state', i.loop1);
  setOn('loop2-state', i.loop2);
  setOn('limit-up-state', i.limit_up);
  setOn('limit-down-state', i.limit_down);
  setOn('ticket-state', i.ticket);
  setOn('help-state', i.help);
  setOn('relay1', o.relay1);
  setOn('relay2', o.relay2);
  const p = e.pulses || {};
  $('relay1').dataset.pulses = p.relay1 || 0;
  $('relay2').dataset.pulses = p.relay2 || 0;
  $('relay1-pulses').textContent = p.relay1 || 0;
  $('relay2-pulses').textContent = p.relay2 || 0;
  $('lamp').dataset.color = o.lamp ? 'green' : 'red';
  $('arm').dataset.position = i.limit_up && !i.limit_down ? 'up' : i.limit_down && !i.limit_up ? 'down' : 'moving';
  // Toggle buttons follow the real inputs, whoever changed them.
  toggleLabel('ctl-loop1', i.loop1, 'Free loop 1', 'Occupy loop 1');
  toggleLabel('ctl-loop2', i.loop2, 'Free loop 2', 'Occupy loop 2');
  toggleLabel('ctl-limit-up', i.limit_up, 'Open upper switch', 'Make upper switch');
  toggleLabel('ctl-limit-down', i.limit_down, 'Open lower switch', 'Make lower switch');
}

function toggleLabel(id, on, onText, offText) {
  const b = $(id);
  b.dataset.on = String(!!on);
  b.textContent = on ? onText : offText;
}

function applyDevice(device, attached) {
  state.devices[device] = attached;
  setOn(device + '-state', attached);
  toggleLabel('ctl-' + device, attached, 'Unplug ' + device, 'Plug in ' + device);
}

// --- Records -------------------------------------------------------------------

function addPrint(e) {
  const box = $('prints');
  if (box.querySelector('p.muted')) box.replaceChildren();
  const paper = el('div', { class: 'paper', 'data-file': e.file });
  paper.append(el('div', { class: 'paper-head' }, e.file + ' \u2022 ' + e.size + ' bytes \u2022 ' + e.device));
  let blanks = 0;
  for (const item of (e.paper && e.paper.items) || []) {
    if (item.kind === 'text') {
      // Long feeds at the end of a job are just paper.
      blanks = item.text ? 0 : blanks + 1;
      if (blanks > 2) continue;
      const cls = ['line', item.align || 'left', item.bold ? 'bold' : ''].join(' ');
      paper.append(el('div', { class: cls }, item.text));
    } else if (item.kind === 'qr') {
      paper.append(el('div', { class: 'line qr ' + (item.align || 'left'), 'data-qr': item.text }, qrImage(item.text)));
    } else if (item.kind === 'cut') {
      paper.append(el('div', { class: 'cut', title: 'cut' }));
    } else {
      paper.append(el('div', { class: 'line unknown' }, '[command ' + item.text + ']'));
    }
  }
  box.prepend(paper);
}

function fmtTime(t) {
  return (t || 0).toFixed(2) + ' s';
}

function addCloud(e) {
  const detail = [];
  for (const k of ['plate_number', 'type', 'order', 'cred_type', 'transaction_id', 'id']) {
    if (e.form && e.form[k]) detail.push(k + '=' + e.form[k]);
  }
  const row = el('tr', { 'data-path': e.path, 'data-code': e.code === undefined ? '' : String(e.code) },
    el('td', {}, fmtTime(e.t)),
    el('td', {}, e.method + ' ' + e.path + (detail.length ? ' ' + detail.join(' ') : '')),
    el('td', {}, e.code === undefined ? 'HTTP ' + e.status : String(e.code)));
  $('cloud-timeline').tBodies[0].append(row);
}

function addNote(text, t) {
  const list = $('notes');
  list.append(el('li', {}, fmtTime(t) + '  ' + text));
  list.scrollTop = list.scrollHeight;
}

function addConsole(line) {
  const pre = $('console');
  pre.append(line + '\n');
  // Keep the page light on a long run.
  while (pre.childNodes.length > 2000) pre.removeChild(pre.firstChild);
  pre.scrollTop = pre.scrollHeight;
}

// --- The event stream ------------------------------------------------------------

function apply(e) {
  switch (e.kind) {
    case 'display':
      if (e.path === '/config') applyConfig(e.body || {});
      else if (e.path === '/indicator') applyIndicator(e.body || {});
      else showScreen(e.path, e.body);
      if (e.path !== '/indicator') addNote('display ' + e.line, e.t);
      break;
    case 'gpio':
      applyGpio(e);
      break;
    case 'cloud':
      addCloud(e);
      break;
    case 'prompt':
      $('prompts').append(el('li', { 'data-file': e.file }, fmtTime(e.t) + '  ' + fileName(e.file)));
      break;
    case 'print':
      addPrint(e);
      addNote('printed ' + e.file, e.t);
      break;
    case 'console':
      addConsole(e.line);
      break;
    case 'device':
      applyDevice(e.device, e.attached);
      addNote(e.device + (e.attached ? ' plugged in' : ' unplugged'), e.t);
      break;
    case 'scan':
      addNote('scanned ' + e.code, e.t);
      break;
    case 'cloud-answer':
      addNote('cloud answers ' + e.operation + ' with ' + e.code, e.t);
      refreshOperations();
      break;
    case 'process':
      $('controller').dataset.running = String(!!e.running);
      $('controller').textContent = e.running ? 'controller running' : 'controller ended';
      break;
    case 'note':
      addNote(e.text, e.t);
      break;
  }
}

function connect() {
  const source = new EventSource('/events');
  source.onopen = () => { $('stream').dataset.connected = 'true'; };
  source.onerror = () => { $('stream').dataset.connected = 'false'; };
  source.onmessage = (m) => {
    let e;
    try { e = JSON.parse(m.data); } catch (err) { return; }
    apply(e);
    document.body.dataset.seq = e.seq;
  };
}

// --- Controls ----------------------------------------------------------------------

async function post(path, body) {
  const result = $('control-result');
  try {
    const res = await fetch(path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const answer = await res.json().catch(() => ({}));
    result.dataset.ok = String(res.ok);
    result.textContent = res.ok ? 'done: ' + path.replace('/api/', '') : answer.error || 'HTTP ' + res.status;
    return res.ok;
  } catch (err) {
    result.dataset.ok = 'false';
    result.textContent = String(err);
    return false;
  }
}

function on(id, fn) {
  $(id).addEventListener('click', (ev) => { ev.preventDefault(); fn(); });
}

function wireControls() {
  on('ctl-loop1', () => post('/api/loop', { loop: 1, occupied: !state.inputs.loop1 }));
  on('ctl-loop2', () => post('/api/loop', { loop: 2, occupied: !state.inputs.loop2 }));
  on('ctl-ticket', () => post('/api/button', { button: 'ticket' }));
  on('ctl-help', () => post('/api/button', { button: 'help' }));
  on('ctl-arm-up', () => post('/api/arm', { to: 'up' }));
  on('ctl-arm-down', () => post('/api/arm', { to: 'down' }));
  on('ctl-limit-up', () => post('/api/limit', { switch: 'up', made: !state.inputs.limit_up }));
  on('ctl-limit-down', () => post('/api/limit', { switch: 'down', made: !state.inputs.limit_down }));
  on('ctl-printer', () => post('/api/device', { device: 'printer', attached: !state.devices.printer }));
  on('ctl-scanner', () => post('/api/device', { device: 'scanner', attached: !state.devices.scanner }));
  $('scan-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    post('/api/scan', { code: $('ctl-scan-code').value });
  });
  $('card-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    post('/api/card', { number: $('ctl-card-number').value, balance: Number($('ctl-card-balance').value || 0) });
  });
  $('cloud-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    post('/api/cloud', { operation: $('ctl-cloud-op').value, code: Number($('ctl-cloud-code').value) });
  });
  $('ctl-cloud-op').addEventListener('change', () => {
    const op = (state.operations || []).find((o) => o.name === $('ctl-cloud-op').value);
    if (op && op.code !== null) $('ctl-cloud-code').value = op.code;
  });
}

async function refreshOperations() {
  const d = await (await fetch('/api/state')).json();
  state.operations = d.operations;
  const select = $('ctl-cloud-op');
  const chosen = select.value;
  select.replaceChildren(...d.operations.map((o) =>
    el('option', { value: o.name }, o.name + (o.code === null ? '' : ' (' + o.code + ')'))));
  if (chosen) select.value = chosen;
  return d;
}

async function start() {
  wireControls();
  const d = await refreshOperations();
  state.gate = d.gate;
  $('gate-name').textContent = d.gate.name + ' \u2022 ' + d.gate.location;
  $('gate-type').textContent = d.gate.type === 'out' ? 'exit gate' : 'entry gate';
  document.body.dataset.gateType = d.gate.type;
  applyDevice('printer', d.devices.printer.attached);
  applyDevice('scanner', d.devices.scanner.attached);
  $('ctl-card').title = d.devices.card_reader.available ? '' : 'cards are taken at an exit gate';
  connect();
}

start();
