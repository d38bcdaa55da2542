#!/usr/bin/env node
// Times the offline lineage explorer in headless Chromium on a synthetic project.
//
//   node bench/lineage_explorer_bench.mjs [--chromium PATH] [--nuv PATH] [--models N] [--page FILE] [--peer FILE] [--runs N] [--columns 1]
//
// Without --page it writes a target directory with gen_manifest.py (--models, default 5,000, with
// 50 sources) and has `nuv lineage view --dialect generic` write the single offline page. Each run
// opens the page from file:// in a fresh browser context and prints:
//   first picture: navigation start to the frame from which the drawing rests (the stats line set
//     and the drawn parts the same over three more frames), with the nodes whole on the canvas;
//   wheel: the median and worst of 20 wheel steps over the canvas (10 out, 10 back in), each from
//     the wheel event to the next frame;
//   drag: the median and 95th-percentile frame of a 60-step drag across the canvas (with
//     --columns 1, in the column view, switched on first);
//   click: after Fit, a click on the head of a node drawn on the canvas to the next frame with the
//     redrawn graph and panel;
//   heap: the JS heap in use after those steps.
// With --peer FILE (a page written by another build, e.g. the one before a change) every run opens
// that page too, right after the first, so both are timed in the same loop on the same machine.
// Last it prints, per page, the median and min–max over the runs of each figure.
// The machine's load average is printed before and after. Needs playwright-core installed in
// testing/page-check (npm ci there) and Debian's chromium.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = dirname(here);
const usage = 'usage: node bench/lineage_explorer_bench.mjs [--chromium PATH] [--nuv PATH] [--models N] [--page FILE] [--peer FILE] [--runs N] [--columns 1]';
const args = process.argv.slice(2);
if (args.includes('--help') || args.includes('-h')) {
  console.log(usage);
  process.exit(0);
}
const options = { chromium: '/usr/bin/chromium', nuv: join(root, 'build/release/crates/nuv-cli/nuv'), models: '5000', runs: '3' };
for (let at = 0; at < args.length; at += 2) {
  const name = args[at];
  if (!['--chromium', '--nuv', '--models', '--page', '--peer', '--runs', '--columns'].includes(name) || args[at + 1] === undefined) {
    console.error(usage);
    process.exit(2);
  }
  options[name.slice(2)] = args[at + 1];
}
const require = createRequire(join(root, 'testing/page-check/package.json'));
const { chromium } = require('playwright-core');

let work = null;
let page = options.page;
if (!page) {
  work = mkdtempSync(join(tmpdir(), 'nuv-explorer-bench-'));
  const target = join(work, 'target');
  execFileSync('mkdir', ['-p', target]);
  execFileSync('python3', [join(here, 'gen_manifest.py'), join(target, 'manifest.json'), '--models', options.models, '--sources', '50']);
  page = join(work, 'lineage.html');
  execFileSync(options.nuv, ['lineage', 'view', '--target-dir', target, '--dialect', 'generic', '--output-file', page], { stdio: 'ignore' });
}
page = resolve(page);
const median = (list) => { const s = list.slice().sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN; };
const p95 = (list) => { const s = list.slice().sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * 0.95))] : NaN; };

console.log(`page: ${page} (${(statSync(page).size / 1e6).toFixed(1)} MB); load ${loadavg()[0].toFixed(2)}`);
const browser = await chromium.launch({
  executablePath: options.chromium, headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--enable-precise-memory-info'],
});
const pages = [['page', page]].concat(options.peer ? [['peer', resolve(options.peer)]] : []);
const figures = new Map();
const note = (who, name, value) => {
  if (!figures.has(who)) figures.set(who, new Map());
  const of = figures.get(who);
  if (!of.has(name)) of.set(name, []);
  of.get(name).push(value);
};
try {
  for (let round = 0; round < Number(options.runs) * pages.length; round++) {
    const run = Math.floor(round / pages.length);
    const [who, file] = pages[round % pages.length];
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (error) => errors.push(error.message));
    tab.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
    await tab.goto(pathToFileURL(file).href, { waitUntil: 'commit' });
    await tab.waitForFunction(() => (document.getElementById('lin-stats')?.textContent ?? '') !== '', null, { timeout: 600000, polling: 50 });
    // The drawing follows the first camera a frame or more after the stats line is set (it draws
    // a budget of parts a frame): the first picture is the frame from which the drawn parts stay
    // the same over three more frames.
    const first = await tab.evaluate(async () => {
      const frame = () => new Promise((done) => requestAnimationFrame((now) => done(now)));
      const parts = () => document.querySelectorAll('#lin-nodes .nbox, #lin-nodes text, #lin-edges path').length;
      let at = await frame();
      let count = parts();
      for (let same = 0; same < 3;) {
        const now = await frame();
        const next = parts();
        if (next === count) same += 1;
        else { same = 0; count = next; at = now; }
      }
      const c = document.getElementById('lin-canvas').getBoundingClientRect();
      let whole = 0;
      for (const box of document.querySelectorAll('#lin-nodes .nbox')) {
        const b = box.getBoundingClientRect();
        if (b.left >= c.left && b.right <= c.right && b.top >= c.top && b.bottom <= c.bottom) whole += 1;
      }
      return { at, whole, nodes: document.querySelectorAll('#lin-nodes g.node').length, stats: document.getElementById('lin-stats').textContent };
    });

    const wheel = await tab.evaluate(async () => {
      const canvas = document.getElementById('lin-canvas');
      const r = canvas.getBoundingClientRect();
      const took = [];
      for (let step = 0; step < 20; step++) {
        const t0 = performance.now();
        canvas.dispatchEvent(new WheelEvent('wheel', {
          deltaY: step < 10 ? 100 : -100, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true,
        }));
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        took.push(performance.now() - t0);
      }
      return took;
    });
    if (options.columns === '1') {
      await tab.click('#lin-columns');
      await tab.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    }
    const box = await tab.locator('#lin-canvas').boundingBox();
    await tab.evaluate(() => {
      window.__frames = [];
      window.__framing = true;
      let last = performance.now();
      const tick = (now) => { window.__frames.push(now - last); last = now; if (window.__framing) requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
    });
    const x0 = box.x + box.width * 0.7;
    const y0 = box.y + box.height * 0.5;
    await tab.mouse.move(x0, y0);
    await tab.mouse.down();
    for (let step = 1; step <= 60; step++) {
      await tab.mouse.move(x0 - step * 8, y0 + (step % 2 === 0 ? 3 : -3) * Math.min(step, 20));
      await tab.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
    }
    await tab.mouse.up();
    const frames = await tab.evaluate(() => { window.__framing = false; return window.__frames.slice(1); });

    await tab.click('#lin-fit');
    await tab.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    // The click lands where a reader's would: on the middle of the head of a node drawn on the
    // canvas (the one nearest the canvas's middle), where that head is the topmost element. A hit
    // area out of view has no size and no place, and a click on it times nothing a reader can do.
    const click = await tab.evaluate(() => new Promise((done) => {
      const c = document.getElementById('lin-canvas').getBoundingClientRect();
      let best = null;
      for (const hit of document.querySelectorAll('#lin-nodes .hit')) {
        const b = hit.getBoundingClientRect();
        const x = b.left + b.width / 2;
        const y = b.top + b.height / 2;
        if (b.width === 0 || x < c.left || x > c.right || y < c.top || y > c.bottom) continue;
        if (document.elementFromPoint(x, y) !== hit) continue;
        const d = Math.abs(x - (c.left + c.right) / 2) + Math.abs(y - (c.top + c.bottom) / 2);
        if (!best || d < best.d) best = { d, x, y, hit };
      }
      if (!best) { done({ ms: NaN, selected: 'no node drawn on screen' }); return; }
      const t0 = performance.now();
      best.hit.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, clientX: best.x, clientY: best.y }));
      requestAnimationFrame(() => requestAnimationFrame(() => done({
        ms: performance.now() - t0,
        selected: document.querySelector('#lin-panel .lp-name')?.textContent ?? null,
      })));
    }));
    const cdp = await context.newCDPSession(tab);
    const heap = await cdp.send('Runtime.getHeapUsage');
    note(who, 'first picture s', first.at / 1000);
    note(who, 'wheel median ms', median(wheel));
    note(who, 'wheel worst ms', Math.max(...wheel));
    note(who, 'drag median ms', median(frames));
    note(who, 'drag p95 ms', p95(frames));
    note(who, 'click ms', click.ms);
    note(who, 'heap MB', heap.usedSize / 1e6);
    note(who, 'nodes whole on screen', first.whole);
    console.log(`${who} run ${run + 1}: first picture ${(first.at / 1000).toFixed(2)} s (${first.whole} nodes whole on screen of ${first.nodes}; ${first.stats}); ` +
      `wheel median ${median(wheel).toFixed(1)} ms, worst ${Math.max(...wheel).toFixed(1)} ms; ` +
      `drag median ${median(frames).toFixed(1)} ms, p95 ${p95(frames).toFixed(1)} ms over ${frames.length} frames; ` +
      `click ${click.ms.toFixed(0)} ms (${click.selected}); heap ${(heap.usedSize / 1e6).toFixed(0)} MB` +
      (errors.length ? `; errors: ${errors.join(' | ')}` : ''));
    await context.close();
  }
  for (const [who, of] of figures) {
    const parts = [];
    for (const [name, all] of of) {
      const digits = name.endsWith(' s') ? 2 : 1;
      // A click with no node on the canvas to land on times nothing.
      const list = all.filter((value) => Number.isFinite(value));
      if (list.length === 0) { parts.push(`${name} none`); continue; }
      parts.push(`${name} ${median(list).toFixed(digits)} (${Math.min(...list).toFixed(digits)}–${Math.max(...list).toFixed(digits)})` +
        (list.length < all.length ? ` in ${list.length} runs` : ''));
    }
    console.log(`${who} (${pages.find((p) => p[0] === who)[1]}), median (min–max) of ${of.values().next().value.length}: ${parts.join('; ')}`);
  }
} finally {
  await browser.close();
  if (work) rmSync(work, { recursive: true, force: true });
  console.log(`load ${loadavg()[0].toFixed(2)}`);
}
