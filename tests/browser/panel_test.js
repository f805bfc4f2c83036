// The front panel in a real browser: Debian's Chromium, headless, driven by
// playwright-core. Starts `adapter-sim --panel 0` with a fresh card and goes
// through what a person would do: buttons, a colour capture to the card, the
// card pulled and a capture refused, the stick plugged and a samples capture
// stored there. Every wait is on the page's state, bounded.
//
// usage: node panel_test.js ADAPTER_SIM WORK_DIR SCREENSHOT
// Exit 0 passed, 1 failed, 77 skipped (Chromium cannot start here).
'use strict';

const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const [sim, work, screenshot] = process.argv.slice(2);
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// Quiet on a closed network; the sandbox needs a user other than root.
const FLAGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'].concat(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []);
const WAIT = 20000;  // ms, for any one page state
// A capture takes a few seconds of the board's time; a loaded machine or a
// sanitizer build runs the board slower than the wall clock.
const STORED = 60000;
const stored = (page, name) => page.waitForFunction((n) =>
  document.getElementById('capture-status').textContent.includes(n + ': stored as'), name, { timeout: STORED });

// ---- pictures and samples ---------------------------------------------------

// The instrument's colour table (index 0..14).
const TABLE = [
  [160, 160, 160], [126, 126, 126], [0, 0, 0], [230, 230, 131], [255, 253, 238],
  [255, 255, 0], [0, 255, 0], [50, 171, 255], [255, 0, 0], [255, 150, 246],
  [255, 103, 0], [255, 103, 0], [63, 63, 63], [0, 0, 0], [255, 255, 255],
];

function nearest([r, g, b]) {
  let best = 0, dist = Infinity;
  TABLE.forEach(([tr, tg, tb], i) => {
    const d = (r - tr) ** 2 + (g - tg) ** 2 + (b - tb) ** 2;
    if (d < dist) { dist = d; best = i; }
  });
  return TABLE[best];
}

const CRC = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});
function crc32(buf) {
  let c = -1;
  for (const byte of buf) c = CRC[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function png(w, h, pixel) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const [r, g, b] = pixel(x, y);
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = r; raw[o + 1] = g; raw[o + 2] = b;
    }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 2;  // 8 bits, RGB
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// Bands of colours that are near, not on, the table's, and a stripe across.
const BANDS = [[250, 10, 12], [12, 240, 20], [60, 160, 240], [140, 140, 140], [240, 240, 20],
  [30, 30, 30], [250, 140, 235], [245, 110, 10]];
function picture(x, y) {
  if (y >= 200 && y < 240) return [235, 235, 120];
  return BANDS[Math.floor(x / 80)];
}

function decodeBmp(buf) {
  if (buf.toString('ascii', 0, 2) !== 'BM') throw new Error('not a BMP');
  const off = buf.readUInt32LE(10), w = buf.readInt32LE(18), hs = buf.readInt32LE(22), bpp = buf.readUInt16LE(28);
  if (bpp !== 24) throw new Error('BMP of ' + bpp + ' bits');
  const h = Math.abs(hs), stride = Math.ceil(w * 3 / 4) * 4;
  return { w, h, at(x, y) {
    const row = hs < 0 ? y : h - 1 - y;
    const o = off + row * stride + x * 3;
    return [buf[o + 2], buf[o + 1], buf[o]];
  } };
}

// ---- the run ----------------------------------------------------------------

let board = null;
let browser = null;
const failures = [];

function step(name) { console.log('- ' + name); }

async function startBoard() {
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  board = spawn(sim, ['--panel', '0', '--out', path.join(work, 'session'), '--console', path.join(work, 'console.txt'),
    '--state', path.join(work, 'rtc.state')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  board.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('adapter-sim printed no address within 20 s: ' + err)), WAIT);
    board.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/panel: (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    board.on('exit', (code) => reject(new Error('adapter-sim ended (' + code + '): ' + err)));
  });
}

async function stopBoard() {
  if (!board || board.exitCode !== null) return null;
  const done = new Promise((resolve) => board.on('exit', (code) => resolve(code)));
  board.kill('SIGTERM');
  const timer = setTimeout(() => board.kill('SIGKILL'), 10000);
  const code = await done;
  clearTimeout(timer);
  return code;
}

const textOf = (page, sel) => page.$eval(sel, (e) => e.textContent);

async function main() {
  const { chromium } = require('playwright-core');
  const url = await startBoard();
  try {
    browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS, timeout: WAIT });
  } catch (e) {
    console.log('SKIPPED: Chromium cannot start here (' + CHROMIUM + '): ' + e.message.split('\n')[0]);
    return 77;
  }
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => failures.push('page error: ' + e.message));
  page.setDefaultTimeout(WAIT);

  step('load the page; the board starts and selects the card');
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('console').textContent.includes('LPC2103-Dravonel'));
  await page.waitForSelector('#lamp-medium[data-on=true]');

  step('button 2 by click, button 3 by key: the strip shows their codes');
  await page.click('#btn-2');
  await page.waitForFunction(() => document.getElementById('strip').textContent.includes('0x02 0x06'));
  await page.keyboard.press('3');
  await page.waitForFunction(() => document.getElementById('strip').textContent.includes('0x02 0x07'));

  step('a second tab sees the same board');
  const tab2 = await context.newPage();
  tab2.setDefaultTimeout(WAIT);
  await tab2.goto(url);
  await tab2.waitForFunction(() => document.getElementById('strip').textContent.includes('0x02 0x06'));

  step('a PNG as a colour capture: the gallery shows its BMP, nearest colours');
  const pngPath = path.join(work, 'bands.png');
  fs.writeFileSync(pngPath, png(640, 480, picture));
  await page.check('input[name=mode][value=colour]');
  await page.setInputFiles('#capture-file', pngPath);
  await stored(page, 'bands.png');
  const bmpBox = await page.waitForSelector('#gallery figure[data-name$=".BMP" i]');
  const bmpId = await bmpBox.getAttribute('data-id');
  await page.waitForFunction((id) => {
    const img = document.querySelector('#gallery figure[data-id="' + id + '"] img');
    return img && img.complete && img.naturalWidth === 640;
  }, bmpId);
  const bmp = decodeBmp(await (await page.request.get(url + 'files/' + bmpId)).body());
  if (bmp.w !== 640 || bmp.h !== 480) failures.push('BMP is ' + bmp.w + 'x' + bmp.h);
  let wrong = 0;
  for (let y = 0; y < 480; y++)
    for (let x = 0; x < 640; x++) {
      const want = nearest(picture(x, y)), got = bmp.at(x, y);
      if (want.some((v, i) => v !== got[i]) && wrong++ < 3)
        failures.push('pixel ' + x + ',' + y + ' is ' + got + ', the nearest colour is ' + want);
    }
  await tab2.waitForSelector('#gallery figure[data-id="' + bmpId + '"]');

  step('pull the card: the medium lamp goes off and a capture is refused with No MEM');
  await page.click('#card-remove');
  await page.waitForSelector('#lamp-medium[data-on=false]');
  await page.setInputFiles('#capture-file', pngPath);
  await page.waitForFunction(() => document.getElementById('capture-status').textContent.includes('No MEM'), null,
    { timeout: STORED });
  await page.waitForFunction(() => /No MEM/.test(document.getElementById('console').textContent));

  step('plug the stick (a file with markup in its name on it) and store a CSV there');
  const markup = '<img src=x onerror="window.__pwned=1">.txt';
  fs.writeFileSync(path.join(work, 'session', 'stick', markup), 'hello');
  await page.click('#stick-plug');
  await page.waitForSelector('#lamp-medium[data-on=true]');
  const values = Array.from({ length: 32768 }, (_, i) => Math.round(127 + 120 * Math.sin(i / 300)) + (i % 2) * 3);
  const samplesPath = path.join(work, 'sine.txt');
  fs.writeFileSync(samplesPath, values.join('\n') + '\n');
  await page.check('input[name=mode][value=samples]');
  await page.selectOption('#columns', '2');
  await page.setInputFiles('#capture-file', samplesPath);
  await stored(page, 'sine.txt');
  const csvBox = await page.waitForSelector('#gallery figure[data-name$=".csv" i] canvas');
  const csvId = await (await csvBox.evaluateHandle((c) => c.closest('figure'))).getAttribute('data-id');
  const csv = (await (await page.request.get(url + 'files/' + csvId)).text()).split('\r\n');
  const pad = (v) => String(v).padStart(3, '0');
  for (const row of [0, 1, 8191, 16383]) {
    const want = pad(values[2 * row]) + ';' + pad(values[2 * row + 1]);
    if (csv[row] !== want) failures.push('CSV line ' + row + ' is ' + JSON.stringify(csv[row]) + ', want ' + want);
  }
  const names = await page.$$eval('#gallery figcaption', (els) => els.map((e) => e.textContent));
  if (!names.includes(markup)) failures.push('the gallery does not show the name ' + markup + ' as text: ' + names);
  if (await page.evaluate(() => window.__pwned)) failures.push('a file name from the medium ran as markup');
  if (await page.$('#gallery img[src="x"]')) failures.push('a file name from the medium made an element');

  if (!fs.readdirSync(path.join(work, 'session', 'stick')).some((n) => /^w0000001\.csv$/i.test(n)))
    failures.push('the CSV is not in the stick\'s directory');

  step('a new 64 MB card made on the spot goes in and is selected');
  await page.selectOption('#card-size', '64');
  await page.click('#card-new');
  await page.waitForFunction(() => document.getElementById('card-state').textContent.includes('card-1.img'));
  await page.waitForFunction(() => document.getElementById('medium-name').textContent.includes('card-1.img'));
  const blank = await textOf(page, '#gallery');
  if (!blank.includes('No files yet')) failures.push('the new card shows files: ' + blank);

  step('the page\'s own test pattern goes to the new card as a colour capture');
  await page.check('input[name=mode][value=colour]');
  await page.click('#capture-test');
  await stored(page, 'test-pattern.png');
  await page.waitForFunction(() => {
    const img = document.querySelector('#gallery figure img');
    return img && img.complete && img.naturalWidth === 640;
  });
  await page.evaluate(() => { document.getElementById('console').scrollTop = 1e9; });
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log('screenshot: ' + screenshot);
  return 0;
}

main()
  .then(async (code) => {
    if (browser) await browser.close();
    const exit = await stopBoard();
    if (code === 0 && exit !== 0) failures.push('adapter-sim ended with status ' + exit + ' on SIGTERM');
    for (const card of ['card.img', 'card-1.img']) {
      try {
        execFileSync('fsck.fat', ['-n', path.join(work, 'session', card)], { stdio: 'pipe' });
      } catch (e) {
        failures.push('fsck.fat -n ' + card + ': ' + String(e.stdout || e.message).trim());
      }
    }
    if (code === 77) process.exit(77);
    if (failures.length) {
      console.log('FAILED:\n  ' + failures.join('\n  '));
      process.exit(1);
    }
    console.log('passed');
    process.exit(0);
  })
  .catch(async (e) => {
    console.log('FAILED: ' + e.message);
    if (failures.length) console.log('  ' + failures.join('\n  '));
    try { if (browser) await browser.close(); } catch (_) { /* gone */ }
    await stopBoard();
    try { console.log('console of the board:\n' + fs.readFileSync(path.join(work, 'console.txt'), 'latin1').slice(-2000)); } catch (_) { /* none */ }
    process.exit(1);
  });
