// The front panel: live state from /events, requests to /api. Text from the
// board or the medium only ever goes into the page as text (textContent).
'use strict';

const UPLOAD_LIMIT = 4 * 1024 * 1024;
const $ = (id) => document.getElementById(id);
let state = null;
let strip = [];
let consoleText = '';
const csvPlots = new Map();  // file id -> canvas, kept across refreshes

function post(path, body, headers) {
  return fetch(path, { method: 'POST', body, headers: Object.assign({ 'X-Panel': '1' }, headers || {}) })
    .then(async (r) => {
      if (r.ok) return null;
      let msg = 'HTTP ' + r.status;
      try { msg = (await r.json()).error || msg; } catch (e) { /* not JSON */ }
      throw new Error(msg);
    });
}

function notice(text) { $('notice').textContent = text || ''; }

function press(n) {
  const el = $('btn-' + n);
  el.classList.add('pressed');
  setTimeout(() => el.classList.remove('pressed'), 150);
  post('/api/press/' + n).catch((e) => notice(e.message));
}

// ---- live state -----------------------------------------------------------

function setLamp(id, on) {
  const el = $(id);
  el.classList.toggle('on', !!on);
  el.dataset.on = on ? 'true' : 'false';
}

function showState(s) {
  state = s;
  setLamp('lamp-medium', s.lamps.medium);
  setLamp('lamp-failed', s.lamps.failed);
  setLamp('lamp-activity', s.lamps.activity);
  $('card-shape').classList.toggle('out', !s.card.in);
  $('card-label').textContent = s.card.in ? 'SD' : '';
  $('card-state').textContent = s.card.in ? 'in the socket: ' + s.card.name : 'empty socket';
  $('first-card').textContent = s.card.first;
  $('card-remove').disabled = !s.card.in;
  $('card-insert').disabled = s.card.in;
  $('card-new').disabled = s.card.in;
  $('stick-shape').classList.toggle('out', !s.stick.plugged);
  $('stick-state').textContent = s.stick.plugged ? 'plugged' : 'not plugged';
  $('stick-plug').disabled = s.stick.plugged;
  $('stick-pull').disabled = !s.stick.plugged;
  if (s.notice) notice(s.notice);
  $('link').textContent = 'live · board time ' + s.time_s.toFixed(1) + ' s';

  const c = s.capture;
  $('progress-blocks').max = Math.max(1, c.blocks_total);
  $('progress-blocks').value = c.blocks;
  $('blocks-text').textContent = c.blocks_total ? c.blocks + ' of ' + c.blocks_total : '–';
  $('progress-stored').max = Math.max(1, c.stored_total);
  $('progress-stored').value = c.stored;
  $('stored-text').textContent = c.stored_total ? c.stored.toLocaleString('en') + ' of ' + c.stored_total.toLocaleString('en') : '–';
  $('capture-stop').disabled = !c.active;
  const st = $('capture-status');
  st.textContent = c.status ? (c.source ? c.source + ': ' : '') + c.status : '';
  st.className = 'status' + (c.status.startsWith('stored') ? ' good' : c.active || !c.status ? '' : ' bad');
}

function showConsole(text) {
  // Echoed noise from the instrument shows as middle dots.
  let clean = '';
  for (const ch of text) {
    const code = ch.charCodeAt(0);
    clean += ch === '\n' || (code >= 0x20 && code < 0x7f) ? ch : '\u00b7';
  }
  consoleText += clean;
  if (consoleText.length > 200000) consoleText = consoleText.slice(-150000);
  const pre = $('console');
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 20;
  pre.textContent = consoleText;
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

const hex = (b) => '0x' + b.toString(16).padStart(2, '0').toUpperCase().replace('0X', '');

function showStrip(bytes) {
  strip = strip.concat(bytes);
  if (strip.length > 4096) strip = strip.slice(-4096);
  const items = [];
  for (let i = 0; i < strip.length; i++) {
    const b = strip[i];
    if (b === 0x20) {
      let n = 1;
      while (i + 1 < strip.length && strip[i + 1] === 0x20) { n++; i++; }
      items.push({ text: n === 1 ? 'space' : 'space \u00d7' + n, cls: 'space', title: 'pacing: the adapter asks for the next block' });
    } else if (b === 0x02 && i + 1 < strip.length && strip[i + 1] >= 0x05 && strip[i + 1] <= 0x07) {
      const n = strip[i + 1] - 4;
      items.push({ text: hex(2) + ' ' + hex(strip[i + 1]), cls: 'code', title: 'button ' + n });
      i++;
    } else {
      items.push({ text: hex(b), cls: '', title: 'byte ' + b });
    }
  }
  const el = $('strip');
  el.replaceChildren();
  const shown = items.slice(-40);
  if (!shown.length) {
    const e = document.createElement('span');
    e.className = 'chip-byte empty';
    e.textContent = 'nothing yet: press a button or send a capture';
    el.append(e);
  }
  shown.forEach((it, k) => {
    if (k) el.append(' ');
    const e = document.createElement('span');
    e.className = 'chip-byte ' + it.cls;
    e.textContent = it.text;
    e.title = it.title;
    el.append(e);
  });
}

// ---- the gallery ----------------------------------------------------------

function plotCsv(canvas, text) {
  const rows = text.split(/\r?\n/).filter((l) => l.length).map((l) => l.split(';').map(Number));
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height;
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, w, h);
  if (!rows.length) return;
  const cols = rows[0].length;
  const colours = ['#1f6b45', '#b3261e', '#2b4f9e', '#c77700'];
  for (let c = 0; c < cols; c++) {
    ctx.strokeStyle = colours[c % colours.length];
    ctx.beginPath();
    for (let x = 0; x < w; x++) {
      const row = rows[Math.floor(x * rows.length / w)];
      const v = row && Number.isFinite(row[c]) ? row[c] : 0;
      const y = h - 2 - (v / 255) * (h - 4);
      if (x) ctx.lineTo(x, y); else ctx.moveTo(x, y);
    }
    ctx.stroke();
  }
}

function showFiles(msg) {
  $('medium-name').textContent = msg.medium ? 'on the ' + msg.medium : '(no medium)';
  const g = $('gallery');
  g.replaceChildren();
  if (!msg.files.length) {
    const e = document.createElement('div');
    e.className = 'empty';
    e.textContent = msg.medium ? 'No files yet: send a capture.' : 'No card in the socket and no stick plugged.';
    g.append(e);
  }
  for (const f of msg.files.slice().reverse()) {
    const box = document.createElement('figure');
    box.className = 'file';
    box.dataset.name = f.name;
    box.dataset.id = String(f.id);
    if (f.preview) {
      const img = document.createElement('img');
      img.src = '/files/' + f.id + '/preview.png';
      img.alt = f.name;
      box.append(img);
    } else if (f.kind === '.csv' && f.readable) {
      let canvas = csvPlots.get(f.id);
      if (!canvas) {
        canvas = document.createElement('canvas');
        canvas.width = 206;
        canvas.height = 155;
        csvPlots.set(f.id, canvas);
        fetch('/files/' + f.id).then((r) => r.text()).then((t) => plotCsv(canvas, t));
      }
      box.append(canvas);
    }
    const name = document.createElement('figcaption');
    name.className = 'name';
    name.textContent = f.name;
    box.append(name);
    const meta = document.createElement('div');
    meta.className = 'meta';
    const size = document.createElement('span');
    size.textContent = f.size.toLocaleString('en') + ' bytes';
    meta.append(size);
    if (f.readable) {
      const a = document.createElement('a');
      a.href = '/files/' + f.id + '?download=1';
      a.download = f.name;
      a.className = 'download';
      a.textContent = 'download';
      meta.append(a);
    }
    box.append(meta);
    g.append(box);
  }
}

// ---- sending a capture ----------------------------------------------------

function mode() { return document.querySelector('input[name=mode]:checked').value; }

function showModeOptions() {
  const m = mode();
  $('opt-threshold').style.display = m === 'bw' ? '' : 'none';
  $('opt-columns').style.display = m === 'samples' ? '' : 'none';
  $('drop-text').textContent = m === 'samples'
    ? 'Drop a samples file (65,536 or 32,768 values: raw bytes, or one number 0 to 255 a line) here, or click to choose one'
    : 'Drop a 640 \u00d7 480 picture (PNG, JPEG, BMP) here, or click to choose one';
}

function send(file) {
  const st = $('capture-status');
  if (file.size > UPLOAD_LIMIT) {
    st.textContent = file.name + ': too large (' + Math.round(file.size / 1024) + ' KB); the panel takes files up to 4 MB';
    st.className = 'status bad';
    return;
  }
  const q = new URLSearchParams({ mode: mode() });
  if (mode() === 'bw') q.set('threshold', $('threshold').value);
  if (mode() === 'samples') q.set('columns', $('columns').value);
  st.textContent = file.name + ': uploading';
  st.className = 'status';
  post('/api/capture?' + q, file, { 'X-File-Name': encodeURIComponent(file.name).slice(0, 200) })
    .catch((e) => { st.textContent = file.name + ': ' + e.message; st.className = 'status bad'; });
}

// A capture to try the board with, made here: colour bars with a caption
// (for colour and black and white), or a sine wave for samples.
function testPattern() {
  if (mode() === 'samples') {
    const n = $('columns').value === '2' ? 32768 : 65536;
    const lines = [];
    for (let i = 0; i < n; i++) lines.push(Math.round(127.5 + 120 * Math.sin(i / 160) * Math.cos(i / 2900)));
    send(new File([lines.join('\n') + '\n'], 'test-signal.txt', { type: 'text/plain' }));
    return;
  }
  const c = document.createElement('canvas');
  c.width = 640;
  c.height = 480;
  const g = c.getContext('2d');
  const bars = ['#a0a0a0', '#ffff00', '#00ff00', '#32abff', '#ff0000', '#ff96f6', '#ff6700', '#000000'];
  bars.forEach((col, i) => { g.fillStyle = col; g.fillRect(i * 80, 0, 80, 330); });
  g.fillStyle = '#ffffff';
  g.fillRect(0, 330, 640, 150);
  g.fillStyle = '#000000';
  g.font = 'bold 40px sans-serif';
  g.fillText('adapter front panel', 40, 400);
  g.font = '24px sans-serif';
  g.fillText(new Date().toISOString().slice(0, 19).replace('T', ' '), 40, 445);
  c.toBlob((b) => send(new File([b], 'test-pattern.png', { type: 'image/png' })), 'image/png');
}

// ---- wiring ---------------------------------------------------------------

function connect() {
  const es = new EventSource('/events');
  es.addEventListener('open', () => {
    // Each connection replays the board from the start of what it keeps.
    strip = [];
    consoleText = '';
    $('link').className = 'link live';
  });
  es.addEventListener('state', (e) => showState(JSON.parse(e.data)));
  es.addEventListener('files', (e) => showFiles(JSON.parse(e.data)));
  es.addEventListener('console', (e) => showConsole(JSON.parse(e.data)));
  es.addEventListener('strip', (e) => showStrip(JSON.parse(e.data)));
  es.addEventListener('error', () => {
    $('link').className = 'link down';
    $('link').textContent = 'no connection to the board (has the session ended?)';
  });
}

document.addEventListener('DOMContentLoaded', () => {
  for (const n of [1, 2, 3]) {
    const el = $('btn-' + n);
    el.addEventListener('click', () => press(n));
    el.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); press(n); } });
  }
  document.addEventListener('keydown', (e) => {
    const t = e.target.tagName;
    if (t === 'INPUT' || t === 'SELECT' || t === 'TEXTAREA' || e.ctrlKey || e.altKey || e.metaKey) return;
    if (e.key === '1' || e.key === '2' || e.key === '3') press(Number(e.key));
  });
  $('card-remove').addEventListener('click', () => post('/api/card/remove').catch((e) => notice(e.message)));
  $('card-insert').addEventListener('click', () => post('/api/card/insert').catch((e) => notice(e.message)));
  $('card-new').addEventListener('click', () =>
    post('/api/card/insert?size_mb=' + $('card-size').value).catch((e) => notice(e.message)));
  $('capture-test').addEventListener('click', testPattern);
  $('capture-stop').addEventListener('click', () => post('/api/capture/stop').catch((e) => notice(e.message)));
  $('stick-plug').addEventListener('click', () => post('/api/stick/plug').catch((e) => notice(e.message)));
  $('stick-pull').addEventListener('click', () => post('/api/stick/pull').catch((e) => notice(e.message)));
  document.querySelectorAll('input[name=mode]').forEach((r) => r.addEventListener('change', showModeOptions));
  showModeOptions();
  const input = $('capture-file');
  input.addEventListener('change', () => { if (input.files.length) send(input.files[0]); input.value = ''; });
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    if (e.dataTransfer.files.length) send(e.dataTransfer.files[0]);
  });
  showStrip([]);
  connect();
});
