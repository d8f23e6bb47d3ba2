// Operator-side intercom calls against a gate, from headless Chromium.
//
//   node intercom_call.mjs <signalling URL> [options]
//
// The page makes an offer with one audio track fed by a WebAudio oscillator,
// this script posts it (base64) to the gate's signalling route, hands the
// answer back to the page and checks the call: connection, the gate's audio
// arriving in the browser (energy and main frequency from an AnalyserNode),
// and optionally that a second offer during the call is refused as busy.
//
// Options:
//   --calls N            calls made one after the other (default 1)
//   --browser-tone HZ    tone the browser sends (default 660)
//   --tone-ms MS         how long the tone plays after the call connects,
//                        before the browser listens to the gate (default 1500)
//   --listen-ms MS       how long the browser listens to the gate (default 1500)
//   --expect-tone HZ     frequency the gate's microphone sends; sets "ok"
//   --listen             play the tone and listen as with --expect-tone, but
//                        without expecting a frequency (a gate whose
//                        microphone is silent still sends packets)
//   --busy-check         post a second offer during the first call
//   --bursts N           after listening, N tone bursts with their start times
//                        (for latency measurements by the gate's side)
//   --end close|browser  how a call ends: the page closes its peer connection
//                        (default for all but the last call) or the whole
//                        browser quits (default for the last call)
//   --recvonly           the operator only listens: the offer has a receive-only
//                        audio section and the browser sends no RTP at all
//   --busy-retry-ms MS   how long a refused "client busy" offer is retried
//                        while the gate ends the previous call (default 15000)
//   --chromium PATH      browser executable (default /usr/bin/chromium)
//
// Prints progress lines and, last, one line "RESULT <json>". Exit status 0
// when every call connected (and, with --expect-tone, the tone was heard);
// 1 otherwise; 2 on a usage error.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function parseArgs(argv) {
  const o = {
    url: '', calls: 1, browserTone: 660, toneMs: 1500, listenMs: 1500, expectTone: 0, listen: false, busyCheck: false,
    bursts: 0, end: '', busyRetryMs: 15000, chromium: '/usr/bin/chromium', recvonly: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--calls': o.calls = Number(next()); break;
      case '--browser-tone': o.browserTone = Number(next()); break;
      case '--tone-ms': o.toneMs = Number(next()); break;
      case '--listen-ms': o.listenMs = Number(next()); break;
      case '--expect-tone': o.expectTone = Number(next()); break;
      case '--listen': o.listen = true; break;
      case '--busy-check': o.busyCheck = true; break;
      case '--recvonly': o.recvonly = true; break;
      case '--bursts': o.bursts = Number(next()); break;
      case '--end': o.end = next(); break;
      case '--busy-retry-ms': o.busyRetryMs = Number(next()); break;
      case '--chromium': o.chromium = next(); break;
      default:
        if (a.startsWith('--') || o.url) throw new Error(`unknown argument ${a}`);
        o.url = a;
    }
  }
  if (!o.url) throw new Error('the signalling URL is missing');
  return o;
}

// Runs in the page: one peer connection with an oscillator track, and an
// analyser on whatever the gate sends back.
function pageSetup(toneHz) {
  const ctx = new AudioContext({ sampleRate: 48000 });
  const osc = ctx.createOscillator();
  osc.frequency.value = toneHz;
  const level = ctx.createGain();
  level.gain.value = 0;
  const dest = ctx.createMediaStreamDestination();
  osc.connect(level).connect(dest);
  osc.start();

  const waitGathering = (pc) => new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    const t = setTimeout(resolve, 5000);
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') { clearTimeout(t); resolve(); }
    });
  });

  window.intercom = {
    ctx, level, pcs: [],
    async offer(recvonly) {
      const pc = new RTCPeerConnection({ iceServers: [] });
      this.pcs.push(pc);
      if (recvonly) {
        pc.addTransceiver('audio', { direction: 'recvonly' });
      } else {
        for (const t of dest.stream.getAudioTracks()) pc.addTrack(t, dest.stream);
      }
      pc.ontrack = (ev) => {
        const stream = ev.streams[0] || new MediaStream([ev.track]);
        // Chromium routes a remote WebRTC stream into WebAudio only while a
        // media element plays it.
        const el = new Audio();
        el.muted = true;
        el.srcObject = stream;
        el.play().catch(() => {});
        const an = ctx.createAnalyser();
        an.fftSize = 8192;
        an.smoothingTimeConstant = 0;
        ctx.createMediaStreamSource(stream).connect(an);
        this.analyser = an;
      };
      await pc.setLocalDescription(await pc.createOffer());
      await waitGathering(pc);
      return { index: this.pcs.length - 1, sdp: pc.localDescription.sdp };
    },
    async answer(index, sdp) { await this.pcs[index].setRemoteDescription({ type: 'answer', sdp }); },
    state(index) { return this.pcs[index].connectionState; },
    close(index) { this.pcs[index].close(); },
    tone(on) { level.gain.setValueAtTime(on ? 0.5 : 0, ctx.currentTime); },
    // Schedules a burst `delayMs` from now and returns its start in wall-clock ms.
    burst(delayMs, lengthMs) {
      const at = ctx.currentTime + delayMs / 1000;
      level.gain.setValueAtTime(0.5, at);
      level.gain.setValueAtTime(0, at + lengthMs / 1000);
      return performance.timeOrigin + performance.now() + delayMs;
    },
    // Main frequency and level of what the gate sent, over `ms`.
    async listen(ms) {
      const an = this.analyser;
      if (!an) return { freq: 0, peakDb: -Infinity, rms: 0 };
      const bins = new Float32Array(an.frequencyBinCount);
      const wave = new Float32Array(an.fftSize);
      const sum = new Float32Array(an.frequencyBinCount);
      let rmsSum = 0, n = 0;
      const end = performance.now() + ms;
      while (performance.now() < end) {
        await new Promise((r) => setTimeout(r, 100));
        an.getFloatFrequencyData(bins);
        an.getFloatTimeDomainData(wave);
        for (let i = 0; i < bins.length; i++) sum[i] += Math.pow(10, bins[i] / 10);
        let s = 0;
        for (const v of wave) s += v * v;
        rmsSum += Math.sqrt(s / wave.length);
        n++;
      }
      let best = 1;
      for (let i = 2; i < sum.length; i++) if (sum[i] > sum[best]) best = i;
      return {
        freq: (best * ctx.sampleRate) / an.fftSize,
        peakDb: 10 * Math.log10(sum[best] / Math.max(n, 1)),
        rms: rmsSum / Math.max(n, 1),
      };
    },
    async inboundStats(index) {
      const stats = await this.pcs[index].getStats();
      for (const s of stats.values()) {
        if (s.type === 'inbound-rtp' && s.kind === 'audio') {
          return { packets: s.packetsReceived || 0, energy: s.totalAudioEnergy || 0 };
        }
      }
      return { packets: 0, energy: 0 };
    },
  };
}

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');
const unb64 = (s) => Buffer.from(s, 'base64').toString('utf8');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const t0 = performance.now();
const log = (...a) => console.log(`[intercom-call +${Math.round(performance.now() - t0)} ms]`, ...a);

async function postOffer(url, sdp) {
  const started = performance.now();
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ sdp: b64(sdp) }),
  });
  const body = await res.json();
  return { http: res.status, body, ms: performance.now() - started };
}

async function waitState(page, index, wanted, timeoutMs) {
  const end = Date.now() + timeoutMs;
  let st = '';
  while (Date.now() < end) {
    st = await page.evaluate((i) => window.intercom.state(i), index);
    if (st === wanted || st === 'failed' || st === 'closed') break;
    await sleep(50);
  }
  return st;
}

async function launch(opts) {
  const profile = mkdtempSync(join(tmpdir(), 'intercom-chromium-'));
  // A persistent context on a fresh profile folder: the browser starts clean.
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: opts.chromium,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection', '--autoplay-policy=no-user-gesture-required',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
  const page = browser.pages()[0] || (await browser.newPage());
  await page.goto('about:blank');
  await page.evaluate(pageSetup, opts.browserTone);
  return { browser, page, profile };
}

async function oneCall(opts, session, n, last) {
  const { page } = session;
  const call = { n, connected: false };
  const offerStarted = performance.now();
  const offer = await page.evaluate((r) => window.intercom.offer(r), opts.recvonly);
  call.offerMs = Math.round(performance.now() - offerStarted);
  let post;
  const retryEnd = Date.now() + opts.busyRetryMs;
  for (;;) {
    post = await postOffer(opts.url, offer.sdp);
    if (post.body.code === 200 || !String(post.body.message).includes('client busy') || Date.now() > retryEnd) break;
    await sleep(100);
  }
  call.offerToAnswerMs = Math.round(post.ms);
  call.code = post.body.code;
  call.message = post.body.message;
  if (post.body.code !== 200) {
    log(`call ${n}: refused: ${post.body.code} ${post.body.message}`);
    return call;
  }
  await page.evaluate(([i, sdp]) => window.intercom.answer(i, sdp), [offer.index, unb64(post.body.sdp)]);
  const connectStarted = performance.now();
  const st = await waitState(page, offer.index, 'connected', 10000);
  call.connected = st === 'connected';
  call.connectMs = Math.round(performance.now() - connectStarted);
  log(`call ${n}: offer made in ${call.offerMs} ms, answer in ${call.offerToAnswerMs} ms, ${st} after ${call.connectMs} ms`);
  if (!call.connected) return call;

  // Right after connecting, while the call is surely up: on a loaded machine
  // the browser's audio may pause long enough later for the gate to end it.
  if (opts.busyCheck && n === 1) {
    const second = await page.evaluate(() => window.intercom.offer());
    const busy = await postOffer(opts.url, second.sdp);
    call.busy = { code: busy.body.code, message: busy.body.message };
    await page.evaluate((i) => window.intercom.close(i), second.index);
    log(`call ${n}: second offer: ${busy.body.code} ${busy.body.message}`);
  }

  if (opts.expectTone || opts.listen) {
    await page.evaluate(() => window.intercom.tone(true));
    await sleep(opts.toneMs);
    await page.evaluate(() => window.intercom.tone(false));
    // The gate mutes its microphone while its speaker is loud and for a
    // moment after; then its gain climbs back within about a second.
    await sleep(1200);
    call.heard = await page.evaluate((ms) => window.intercom.listen(ms), opts.listenMs);
    call.inbound = await page.evaluate((i) => window.intercom.inboundStats(i), offer.index);
    log(`call ${n}: heard ${call.heard.freq.toFixed(1)} Hz at ${call.heard.peakDb.toFixed(1)} dB, rms ${call.heard.rms.toFixed(4)}`);
  }
  if (opts.bursts > 0 && n === 1) {
    call.bursts = [];
    for (let i = 0; i < opts.bursts; i++) {
      call.bursts.push(await page.evaluate(() => window.intercom.burst(100, 300)));
      await sleep(1000);
    }
  }
  const end = opts.end || (last ? 'browser' : 'close');
  if (end === 'close' || !last) await page.evaluate((i) => window.intercom.close(i), offer.index);
  call.endedAt = Date.now();
  return call;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(`usage: node intercom_call.mjs <signalling URL> [options]: ${e.message}`);
    process.exit(2);
  }
  const result = { url: opts.url, calls: [] };
  let session;
  try {
    session = await launch(opts);
    log('browser ready');
    for (let n = 1; n <= opts.calls; n++) {
      result.calls.push(await oneCall(opts, session, n, n === opts.calls));
      if (!result.calls.at(-1).connected) break;
    }
  } catch (e) {
    result.error = String(e && e.stack ? e.stack : e);
  } finally {
    if (session) {
      await session.browser.close().catch(() => {});
      result.browserClosedAt = Date.now();
      rmSync(session.profile, { recursive: true, force: true });
    }
  }
  const first = result.calls[0];
  result.ok = !result.error && result.calls.length === opts.calls && result.calls.every((c) => c.connected);
  if (opts.expectTone && first) {
    result.ok = result.ok && !!first.heard && Math.abs(first.heard.freq - opts.expectTone) < 20 && first.heard.rms > 0.01;
  }
  console.log('RESULT ' + JSON.stringify(result));
  process.exit(result.ok ? 0 : 1);
}

main();
