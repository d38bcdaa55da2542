#!/usr/bin/env node
// Times the live-run view's replay on a synthetic run: a chain-and-fan graph of N models and a
// journal of about E events (queued, started, finished and a check per node).
//
//   node bench/live_replay_bench.mjs [--nodes 5000] [--events 20000] [--seeks 200]
//   node bench/live_replay_bench.mjs --chromium PATH --nuv PATH [--nodes 5000] [--events 20000] [--runs 5] [--base DIR] [--assets DIR]... [--profile] [--trace]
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
// crates/nuv-web/assets; may be given more than once), the page's inlined scripts and style
// sheets, those of --base DIR (default: this checkout's, which the --nuv build must serve), are
// swapped for DIR's as it is loaded, and every run times each DIR in turn: versions of the view
// are timed in the same loop against the same server and journal.
// With --profile the first run's playback is profiled and the 15 functions with the most time of
// their own are printed, then the 25 with the most time with what they called; with --trace every
// run's playback is traced, and the time of its own of each kind of work
// (script, style, layout, paint, raster...) on the renderer's busiest threads is printed, per frame
// (--trace-out FILE keeps the trace, for the browser's performance panel).
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import vm from 'node:vm';

const args = process.argv.slice(2);
if (args.includes('--help') || args.includes('-h')) {
  console.log('usage: node bench/live_replay_bench.mjs [--nodes N] [--events E] [--seeks S]\n' +
    '       node bench/live_replay_bench.mjs --chromium PATH --nuv PATH [--nodes N] [--events E] [--runs R] [--base DIR] [--assets DIR]... [--profile] [--trace [--trace-out FILE]]');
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

// What the renderer's threads spent the playback on: each trace event's own time (its length on the
// thread's clock less that of the events inside it), summed by thread and name, and divided by the
// frames counted.
function traceReport(trace, frames) {
  const events = trace.traceEvents || trace;
  const names = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') names.set(e.pid + ':' + e.tid, e.args.name);
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || typeof e.dur !== 'number') continue;
    const t = e.pid + ':' + e.tid;
    if (!byThread.has(t)) byThread.set(t, []);
    byThread.get(t).push(e);
  }
  const rows = [];
  for (const [t, list] of byThread) {
    const thread = names.get(t) || t;
    if (!/CrRendererMain|Compositor|Raster|TileWorker|VizCompositor|CrGpuMain/.test(thread)) continue;
    list.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    const items = [];
    const stack = [];
    let busy = 0;
    for (const e of list) {
      while (stack.length && stack[stack.length - 1].end <= e.ts) stack.pop();
      const parent = stack[stack.length - 1];
      // The thread's own clock where the event has it, so time the thread spent waiting for a
      // core on a busy machine doesn't count.
      const took = typeof e.tdur === 'number' ? e.tdur : e.dur;
      if (parent) parent.own -= took;
      else busy += took;
      const item = { name: e.name, end: e.ts + e.dur, own: took };
      stack.push(item);
      items.push(item);
    }
    const sum = new Map();
    for (const item of items) sum.set(item.name, (sum.get(item.name) || 0) + item.own);
    rows.push({ thread, busy, sum });
  }
  rows.sort((a, b) => b.busy - a.busy);
  // How much each style recalculation and layout had to do.
  const med = (list) => { const l = list.slice().sort((a, b) => a - b); return l.length ? l[l.length >> 1] : 0; };
  const styles = events.filter((e) => e.name === 'UpdateLayoutTree' && e.args && e.args.elementCount != null).map((e) => e.args.elementCount);
  const layouts = events.filter((e) => e.name === 'Layout' && e.args && e.args.beginData);
  console.log(`  style recalcs ${(styles.length / frames).toFixed(1)} a frame, elements median ${med(styles)} max ${Math.max(0, ...styles)}; ` +
    `layouts ${(layouts.length / frames).toFixed(1)} a frame, dirty objects median ${med(layouts.map((e) => e.args.beginData.dirtyObjects))} ` +
    `of ${med(layouts.map((e) => e.args.beginData.totalObjects))}`);
  for (const r of rows.slice(0, 6)) {
    console.log(`  ${r.thread}: busy ${(r.busy / 1000 / frames).toFixed(2)} ms a frame`);
    [...r.sum.entries()].sort((a, b) => b[1] - a[1]).slice(0, 12)
      .forEach(([name, us]) => console.log(`    ${(us / 1000 / frames).toFixed(2).padStart(7)} ms  ${name}`));
  }
}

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
  // The pages timed: the served one as it is, or, with --assets, each DIR's scripts and style
  // sheets in place of those of --base (default: this checkout's), one after the other in every
  // run, so all are timed in the same loop.
  const names = ['live.js', 'lineage.js', 'live.css', 'lineage.css', 'dashboard.css', 'state.css', 'dashboard.js'];
  const baseDir = text('--base') || join(here, '..', 'crates', 'nuv-web', 'assets');
  const dirs = args.flatMap((a, i) => (a === '--assets' ? [args[i + 1]] : []));
  const variants = dirs.length ? dirs.map((dir) => ({ label: dir, dir })) : [{ label: 'served', dir: null }];
  for (const v of variants) v.got = { first: [], seek: [], frame: [] };
  async function timeOne(v, run) {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const tab = await context.newPage();
    if (v.dir) {
      await tab.route((url) => url.pathname.endsWith('/lineage'), async (route) => {
        let body = await (await route.fetch()).text();
        for (const name of names) {
          const was = read(join(baseDir, name), 'utf8');
          const now = read(join(v.dir, name), 'utf8');
          if (was !== now) body = body.split(was).join(now);
        }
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
    const tracing = args.includes('--trace');
    if (tracing) {
      await browser.startTracing(tab, { categories: (text('--trace-categories') || 'devtools.timeline,disabled-by-default-devtools.timeline').split(',') });
    }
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
    if (tracing) {
      const trace = await browser.stopTracing();
      if (text('--trace-out')) writeFileSync(text('--trace-out'), trace);
      traceReport(JSON.parse(trace.toString()), frames.length);
    }
    if (cdp) {
      // Where playback spends its time: the script functions with the most time of their own.
      const { profile } = await cdp.send('Profiler.stop');
      // Then those with the most time with what they called, each counted once a sample.
      const self = new Map();
      const total = new Map();
      const gap = (profile.endTime - profile.startTime) / 1000 / Math.max(1, profile.samples.length);
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      const parent = new Map();
      for (const n of profile.nodes) for (const c of n.children || []) parent.set(c, n.id);
      const nameOf = (n) => `${n.callFrame.functionName || '(anonymous)'} ${n.callFrame.url.split('/').pop().slice(0, 12)}:${n.callFrame.lineNumber + 1}`;
      for (const id of profile.samples) {
        const name = nameOf(byId.get(id));
        self.set(name, (self.get(name) || 0) + gap);
        const seen = new Set();
        for (let at = id; at !== undefined; at = parent.get(at)) seen.add(nameOf(byId.get(at)));
        for (const s of seen) total.set(s, (total.get(s) || 0) + gap);
      }
      const top = (m, n) => [...m.entries()].sort((a, b) => b[1] - a[1]).slice(0, n);
      console.log('  own time:');
      top(self, 15).forEach(([name, ms]) => console.log(`  ${ms.toFixed(0).padStart(6)} ms  ${name}`));
      console.log('  with what they called:');
      top(total, Number(text('--top') || 25)).forEach(([name, ms]) => console.log(`  ${ms.toFixed(0).padStart(6)} ms  ${name}`));
    }
    const seek = median(seeks);
    const frame = median(frames);
    v.got.first.push(first); v.got.seek.push(seek); v.got.frame.push(frame);
    console.log(`run ${run + 1} ${v.label}: first frame ${(first / 1000).toFixed(2)} s; seek median ${seek.toFixed(0)} ms (worst ` +
      `${Math.max(...seeks).toFixed(0)}); frame at 16x median ${frame.toFixed(1)} ms over ${frames.length}` +
      (errors.length ? `; errors: ${errors.join(' | ')}` : ''));
    await context.close();
  }
  try {
    for (let run = 0; run < runs; run++) {
      for (const v of variants) {
        await timeOne(v, run);
      }
    }
    for (const v of variants) {
      console.log(`${v.label}: first frame ms ${span(v.got.first)}; seek ms ${span(v.got.seek)}; frame at 16x ms ${span(v.got.frame)}`);
    }
  } finally {
    await browser.close();
    serve.kill('SIGTERM');
    rmSync(work, { recursive: true, force: true });
    console.log(`load ${loadavg()[0].toFixed(2)}`);
  }
}
