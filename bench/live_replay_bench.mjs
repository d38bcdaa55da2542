#!/usr/bin/env node
// Times the live-run view's replay decisions on a synthetic run: a chain-and-fan graph of N models
// and a journal of about E events (queued, started, finished and a check per node), folded by
// NuvLive from crates/nuv-web/assets/live.js with no page around it.
//
//   node bench/live_replay_bench.mjs [--nodes 5000] [--events 20000] [--seeks 200]
//
// Prints the time to build the timeline, the median and worst seek (a fold from the nearest
// keyframe, at most 256 events), and the median step of playback at 16x on 16 ms frames, in ms.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import vm from 'node:vm';

const args = process.argv.slice(2);
if (args.includes('--help') || args.includes('-h')) {
  console.log('usage: node bench/live_replay_bench.mjs [--nodes N] [--events E] [--seeks S]');
  process.exit(0);
}
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? Number(args[i + 1]) : dflt; };
const N = opt('--nodes', 5000);
const E = opt('--events', 20000);
const SEEKS = opt('--seeks', 200);
const here = dirname(fileURLToPath(import.meta.url));
vm.runInThisContext(readFileSync(join(here, '..', 'crates', 'nuv-web', 'assets', 'live.js'), 'utf8'));
const L = globalThis.NuvLive;

const ids = Array.from({ length: N }, (_, i) => `model.bench.m${i}`);
const t0 = Date.parse('2026-01-01T00:00:00Z');
const at = (ms) => new Date(t0 + ms).toISOString();
const base = { run_id: 'bench', scope: 'bench/dev' };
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

const now = () => Number(process.hrtime.bigint()) / 1e6;
let t = now();
const tl = L.timeline(entries, 'bench');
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
