// Drives a complete vehicle entry from the bench page's own controls in
// headless Chromium and checks what the page shows at each step: the
// customer display, the loops, relays, lamp and arm, the printed ticket, the
// prompts and the cloud timeline. Then shows a payment screen (posted to the
// display stand-in as the controller would) and saves a screenshot of its
// QRIS code for decoding.
//
//   node entry_page.mjs --url PAGE --display DISPLAY_URL --qris TEXT --shot FILE.png
//
// Exit status 0 when every check passed; otherwise 1 with the failed check on
// standard error and a screenshot of the whole page next to FILE.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function args() {
  const out = {};
  const a = process.argv.slice(2);
  for (let i = 0; i + 1 < a.length; i += 2) out[a[i].replace(/^--/, '')] = a[i + 1];
  for (const k of ['url', 'display', 'qris', 'shot']) {
    if (!out[k]) {
      console.error(`missing --${k}`);
      process.exit(2);
    }
  }
  return out;
}

const opt = args();
const LONG = 30000;
let step = 'start';

function log(text) {
  console.log(`[page] ${text}`);
}

async function expectAttr(page, selector, name, value, timeout = LONG) {
  step = `${selector} ${name}=${value}`;
  await page.waitForFunction(
    ([s, n, v]) => {
      const e = document.querySelector(s);
      return e && e.getAttribute(n) === v;
    },
    [selector, name, value],
    { timeout },
  );
}

async function expectText(page, selector, text, timeout = LONG) {
  step = `${selector} contains "${text}"`;
  await page.waitForFunction(
    ([s, t]) => [...document.querySelectorAll(s)].some((e) => e.textContent.includes(t)),
    [selector, text],
    { timeout },
  );
}

async function click(page, id) {
  step = `click ${id}`;
  log(`click ${id}`);
  await page.click(`#${id}`);
}

const userDir = mkdtempSync(join(tmpdir(), 'manless-chromium-'));
// A fresh profile for every run.
const browser = await chromium.launchPersistentContext(userDir, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1400, height: 1000 },
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
  ],
});
const page = browser.pages()[0] || (await browser.newPage());
page.on('pageerror', (e) => console.error(`[page error] ${e.message}`));

let status = 0;
try {
  step = 'load';
  await page.goto(opt.url);
  await expectAttr(page, '#stream', 'data-connected', 'true');
  await expectAttr(page, '#controller', 'data-running', 'true');
  await expectAttr(page, 'body', 'data-gate-type', 'in');
  await expectAttr(page, '#screen', 'data-screen', 'standby');
  await expectAttr(page, '#limit-down-state', 'data-on', 'true');
  await expectAttr(page, '#arm', 'data-position', 'down');
  await expectAttr(page, '#lamp', 'data-color', 'red');
  // The controller ignores edges in its first second.
  await page.waitForTimeout(1500);

  // A car on loop 1: plate check, the driver is asked for a card or the ticket.
  await click(page, 'ctl-loop1');
  await expectAttr(page, '#loop1-state', 'data-on', 'true');
  await expectAttr(page, '#screen', 'data-screen', 'alert');
  await expectAttr(page, '#screen', 'data-code', '111');
  await expectText(page, '#screen-message', 'tekan tombol tiket');
  await expectAttr(page, '#screen-icon', 'data-icon', 'TempelKartuAtauTekanTombolTiket');
  await expectText(page, '#cloud-timeline tr[data-path="/api/v2/gate/in/check-lpr"]', '111');
  step = 'instruction prompt';
  await page.waitForSelector('#prompts li[data-file$="silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3"]', {
    timeout: LONG,
  });

  // The ticket button: entry registered, ticket printed, barrier opened.
  await click(page, 'ctl-ticket');
  await expectAttr(page, '#relay1', 'data-pulses', '1');
  await expectAttr(page, '#screen', 'data-screen', 'gate_in');
  await expectText(page, '#screen-message', 'Selamat Datang');
  await expectText(page, '#screen', 'B1234CD');
  await expectText(page, '#cloud-timeline tr[data-path="/api/v2/gate/in"]', '200');
  await expectText(page, '#prints .paper .line.center.bold', 'TIKET MASUK');
  await expectText(page, '#prints .paper .line', 'ID           : TICKET-0001');
  step = 'ticket QR';
  await page.waitForSelector('#prints .paper .qr[data-qr*="TICKET-0001"] img', { timeout: LONG });

  // The arm lifts, the car crosses loop 2, the barrier closes behind it.
  await click(page, 'ctl-arm-up');
  await expectAttr(page, '#arm', 'data-position', 'up');
  await expectAttr(page, '#lamp', 'data-color', 'green');  // the lamp follows the arm
  await click(page, 'ctl-loop1');
  await expectAttr(page, '#loop1-state', 'data-on', 'false');
  await click(page, 'ctl-loop2');
  await expectAttr(page, '#loop2-state', 'data-on', 'true');
  await page.waitForTimeout(1200);
  await click(page, 'ctl-loop2');
  await expectAttr(page, '#loop2-state', 'data-on', 'false');
  await expectAttr(page, '#relay2', 'data-pulses', '1');
  await click(page, 'ctl-arm-down');
  await expectAttr(page, '#arm', 'data-position', 'down');
  await expectAttr(page, '#screen', 'data-screen', 'standby');
  await expectAttr(page, '#lamp', 'data-color', 'red');
  await expectAttr(page, '#relay1', 'data-pulses', '1');
  // The car's passage was reported when it left loop 1.
  await expectText(page, '#cloud-timeline tr[data-path="/api/v2/gate/in/response"]', '200');

  // No card reader simulator yet: the control says so.
  await click(page, 'ctl-card');
  await expectAttr(page, '#control-result', 'data-ok', 'false');
  await expectText(page, '#control-result', 'not available');

  // The payment screen, as the controller sends it at an exit gate.
  step = 'payment request';
  const res = await fetch(`${opt.display}/payment`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      message: 'Silahkan lakukan pembayaran', license_plate: 'B1234CD', time_in: '01 Maret 2025 | 07:15:02',
      time_out: '01 Maret 2025 | 09:20:05', duration: '2 jam 5 menit', price: 'Rp 5.000', fine: 'Rp 0',
      qris: opt.qris, qris_message: 'Scan QRIS untuk membayar', total_price: 'Rp 5.000',
    }),
  });
  if (!res.ok) throw new Error(`display stand-in answered ${res.status}`);
  await expectAttr(page, '#screen', 'data-screen', 'payment');
  await expectText(page, '#screen', 'Rp 5.000');
  await expectAttr(page, '#payment-qr', 'data-qris', opt.qris);
  step = 'QRIS image';
  await page.waitForFunction(() => {
    const img = document.querySelector('#payment-qr img');
    return img && img.complete && img.naturalWidth > 0;
  }, null, { timeout: LONG });
  await page.locator('#payment-qr').screenshot({ path: opt.shot });
  log(`payment QR saved to ${opt.shot}`);
  log('all checks passed');
} catch (e) {
  status = 1;
  console.error(`[page] failed at: ${step}\n${e.message}`);
  try {
    await page.screenshot({ path: opt.shot.replace(/\.png$/, '') + '.fail.png', fullPage: true });
    const notes = await page.$eval('#notes', (n) => n.innerText);
    console.error(`[page] bench timeline as shown:\n${notes}`);
  } catch (ignored) {
    // The page itself may be gone.
  }
} finally {
  await browser.close();
  rmSync(userDir, { recursive: true, force: true });
}
process.exit(status);
