#!/usr/bin/env node
// Times the live-run view's replay on a synthetic run: a chain-and-fan graph of N models and a
// journal of about E events (queued, started, finished and a check per node).
//
//   node bench/live_replay_bench.mjs [--nodes 5000] [--events 20000] [--seeks 200]
//   node bench/live_replay_bench.mjs --chromium PATH --nuv PATH [--nodes 5000] [--events 20000] [--runs 5] [--assets DIR] [--profile]
//
// Without --chromium, NuvLive from crates/nuv-web/assets/live.js folds it with no page around it,
// and it prints the time to build the timeline, the median and worst seek (a fold from the
// nearest keyframe, at most 256 events), and the median step of playback at 16x on 16 ms frames,
// in ms.
//
// With --chromium it writes a project of N models (bench/gen_manifest.py) with the journal in
// its journal directory, starts `nuv serve` on it (127.0.0.1, a free port), and opens
// "lineage?replay=RUN" in headless Chromium through the pinned playwright-core (testing/page-check,
// npm ci there) --runs times, each in a fresh context. Per run it prints: first frame (navigation
// start to the replay loaded, the play bar's time shown and the next frame), seek (the median of
// ten scrubs across the run, each from the input event to the next frame), and the median frame
// at 16x (animation-frame intervals over 4 s of playback); then the median and min-max of each
// over the runs, and the load average before and after. With --assets DIR (a checkout's
// crates/nuv-web/assets), the page's inlined scripts and style sheets are swapped for DIR's as it
// is loaded, so an earlier version of the view is timed against the same server and journal.
// With --profile the first run's playback is profiled and the 15 functions with the most time of
// their own are printed.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import vm from 'node:vm';

const args = process.argv.slice(2);
if (args.includes('--help') || args.includes('-h')) {
  console.log('usage: node bench/live_replay_bench.mjs [--nodes N] [--events E] [--seeks S]\n' +
    '       node bench/live_replay_bench.mjs --chromium PATH --nuv PATH [--nodes N] [--events E] [--runs R] [--assets DIR]');
  process.exit(0);
}
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? Number(args[i + 1]) : dflt; };
const text = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : null; };
const N = opt('--nodes', 5000);
const E = opt('--events', 20000);
const SEEKS = opt('--seeks', 200);
const here = dirname(fileURLToPath(import.meta.url));
vm.runInThisContext(readFileSync(join(here, '..', 'crates', 'nuv-web', 'assets', 'live.js'), 'utf8'));
const L = globalThis.NuvLive;

const ids = Array.from({ length: N }, (_, i) => `model.bench.model_${String(i).padStart(5, '0')}`);
const t0 = Date.parse('2026-01-01T00:00:00Z');
const at = (ms) => new Date(t0 + ms).toISOString();
const RUN = '0b0b0b0b-1111-2222-3333-444455556666';
const base = { schema_version: { major: 1, minor: 2 }, run_id: RUN, scope: 'bench/dev' };
const events = [{ ...base, at: at(0), kind: 'run_started', nodes: ids, mode: 'build', live: true }];
const perNode = Math.max(1, Math.round(E / N));
for (let i = 0; i < N && events.length < E - 1; i++) {
  const s = i * 40;
  if (perNode >= 4) events.push({ ...base, at: at(s), kind: 'node_queued', node: ids[i] });
  events.push({ ...base, at: at(s + 1), kind: 'node_started', node: ids[i], thread: `Thread-${i % 8}` });
  events.push({ ...base, at: at(s + 300), kind: 'node_finished', node: ids[i], stats: { status: i % 97 ? 'success' : 'error', rows_affected: i, duration_ms: 299 } });
  if (perNode >= 4) events.push({ ...base, at: at(s + 320), kind: 'check_finished', check: 'check-000000000000', covers: [ids[i]], status: 'passed' });
}
events.push({ ...base, at: at(N * 40 + 400), kind: 'run_finished', outcome: 'failed' });
const entries = events.map((ev, i) => ({ id: i + 1, ev }));
if (text('--chromium')) {
  await inChromium(events);
  process.exit(0);
}

const now = () => Number(process.hrtime.bigint()) / 1e6;
let t = now();
const tl = L.timeline(entries, RUN);
const build = now() - t;
const seeks = [];
for (let i = 0; i < SEEKS; i++) {
  const p = tl.t0 + ((tl.t1 - tl.t0) * ((i * 7919) % SEEKS)) / SEEKS;
  t = now();
  L.stateAt(tl, p);
  seeks.push(now() - t);
}
seeks.sort((a, b) => a - b);
// Playback at 16x: each 16 ms frame folds the events its 256 ms of run time cover.
const frames = [];
let run = L.stateAfter(tl, 0);
let applied = 0;
for (let p = tl.t0; p < tl.t1 && frames.length < 2000; p += 16 * 16) {
  t = now();
  const n = L.indexAt(tl, p);
  for (; applied < n; applied++) L.apply(run, tl.items[applied].ev);
  L.counts(run);
  L.runningAt(tl, p);
  frames.push(now() - t);
}
frames.sort((a, b) => a - b);
const f = (x) => x.toFixed(2);
console.log(`nodes ${N}, events ${tl.items.length}, keyframes ${tl.keyframes.length}`);
console.log(`timeline built in ${f(build)} ms`);
console.log(`seek: median ${f(seeks[seeks.length >> 1])} ms, worst ${f(seeks[seeks.length - 1])} ms over ${SEEKS}`);
console.log(`playback at 16x: median fold per frame ${f(frames[frames.length >> 1])} ms over ${frames.length} frames`);

async function inChromium(journal) {
  const { execFileSync, spawn } = await import('node:child_process');
  const { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync: read } = await import('node:fs');
  const { tmpdir, loadavg } = await import('node:os');
  const { createRequire } = await import('node:module');
  const root = join(here, '..');
  const { chromium } = createRequire(join(root, 'testing/page-check/package.json'))('playwright-core');
  const work = mkdtempSync(join(tmpdir(), 'nuv-live-bench-'));
  mkdirSync(join(work, 'target'));
  execFileSync('python3', [join(here, 'gen_manifest.py'), join(work, 'target/manifest.json'), '--models', String(N), '--sources', '50']);
  mkdirSync(join(work, '.nuv/state.db.runs'), { recursive: true });
  writeFileSync(join(work, '.nuv/state.db.runs', RUN + '.jsonl'), journal.map((e) => JSON.stringify(e)).join('\n') + '\n');
  const serve = spawn(text('--nuv'), ['--json', 'serve', '--port', '0', '--dialect', 'generic', '--no-watch', '--target-dir', 'target'],
    { cwd: work, stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  serve.stdout.on('data', (d) => { out += d; });
  const url = await new Promise((done, fail) => {
    serve.on('exit', () => fail(new Error('nuv serve stopped: ' + out)));
    const tick = setInterval(() => {
      try { done(JSON.parse(out).result.url); clearInterval(tick); } catch (e) { /* not yet */ }
    }, 100);
  });
  const median = (list) => { const s = list.slice().sort((a, b) => a - b); return s[s.length >> 1]; };
  const span = (list) => `${median(list).toFixed(0)} (${Math.min(...list).toFixed(0)}–${Math.max(...list).toFixed(0)})`;
  const runs = opt('--runs', 5);
  console.log(`nodes ${N}, events ${journal.length}; ${url}; load ${loadavg()[0].toFixed(2)}`);
  const browser = await chromium.launch({ executablePath: text('--chromium'), headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'] });
  const got = { first: [], seek: [], frame: [] };
  try {
    for (let run = 0; run < runs; run++) {
      const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
      const tab = await context.newPage();
      if (text('--assets')) {
        const own = join(here, '..', 'crates', 'nuv-web', 'assets');
        const names = ['live.js', 'lineage.js', 'live.css', 'lineage.css', 'dashboard.css', 'state.css', 'dashboard.js'];
        await tab.route((url) => url.pathname.endsWith('/lineage'), async (route) => {
          let body = await (await route.fetch()).text();
          for (const name of names) body = body.split(read(join(own, name), 'utf8')).join(read(join(text('--assets'), name), 'utf8'));
          await route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body });
        });
      }
      const errors = [];
      tab.on('pageerror', (error) => errors.push(error.message));
      await tab.goto(`${url}lineage?replay=${RUN}`, { waitUntil: 'commit', timeout: 600000 });
      await tab.waitForFunction(() => {
        const t = document.getElementById('lv-ptime');
        return t && t.textContent !== 'loading…' && t.textContent !== '0:00 / 0:00';
      }, null, { timeout: 600000, polling: 50 });
      const first = await tab.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())))));
      const seeks = await tab.evaluate(async () => {
        const scrub = document.getElementById('lv-scrub');
        const max = Number(scrub.max);
        const took = [];
        for (let i = 0; i < 10; i++) {
          const t0 = performance.now();
          scrub.value = String(Math.round(max * (((i * 7) % 10) + 0.5) / 10));
          scrub.dispatchEvent(new Event('input'));
          await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          took.push(performance.now() - t0);
        }
        return took;
      });
      let cdp = null;
      if (run === 0 && args.includes('--profile')) {
        cdp = await context.newCDPSession(tab);
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.start');
      }
      const frames = await tab.evaluate(async () => {
        const scrub = document.getElementById('lv-scrub');
        scrub.value = '0';
        scrub.dispatchEvent(new Event('input'));
        const speed = document.getElementById('lv-speed');
        speed.value = '16';
        speed.dispatchEvent(new Event('change'));
        document.getElementById('lv-play').click();
        const gaps = [];
        let last = performance.now();
        const until = last + 4000;
        await new Promise((done) => {
          const tick = (now) => { gaps.push(now - last); last = now; if (now < until) requestAnimationFrame(tick); else done(); };
          requestAnimationFrame(tick);
        });
        return gaps.slice(1);
      });
      if (cdp) {
        // Where playback spends its time: the script functions with the most time of their own.
        const { profile } = await cdp.send('Profiler.stop');
        const self = new Map();
        const gap = (profile.endTime - profile.startTime) / 1000 / Math.max(1, profile.samples.length);
        const byId = new Map(profile.nodes.map((n) => [n.id, n]));
        for (const id of profile.samples) {
          const f = byId.get(id).callFrame;
          const name = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
          self.set(name, (self.get(name) || 0) + gap);
        }
        [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 15)
          .forEach(([name, ms]) => console.log(`  ${ms.toFixed(0).padStart(6)} ms  ${name}`));
      }
      const seek = median(seeks);
      const frame = median(frames);
      got.first.push(first); got.seek.push(seek); got.frame.push(frame);
      console.log(`run ${run + 1}: first frame ${(first / 1000).toFixed(2)} s; seek median ${seek.toFixed(0)} ms (worst ` +
        `${Math.max(...seeks).toFixed(0)}); frame at 16x median ${frame.toFixed(1)} ms over ${frames.length}` +
        (errors.length ? `; errors: ${errors.join(' | ')}` : ''));
      await context.close();
    }
    console.log(`first frame ms ${span(got.first)}; seek ms ${span(got.seek)}; frame at 16x ms ${span(got.frame)}`);
  } finally {
    await browser.close();
    serve.kill('SIGTERM');
    rmSync(work, { recursive: true, force: true });
    console.log(`load ${loadavg()[0].toFixed(2)}`);
  }
}
