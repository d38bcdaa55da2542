// What a reader of nuv's lineage explorer sees at 1400 × 900 in headless Chromium when the page
// opens and when Fit is pressed, and reports it as one JSON object on standard output.
//
//   node explorer_view.mjs --chromium PATH (--page FILE | --url URL)...
//
// --page opens an offline page from the file system, --url a served page (nuv serve); each may be
// given more than once. For each page, under "pages" and its FILE or its URL's path and query
// (so a served page's key doesn't hold the server's port), five pictures, each
// once the drawing has caught up with the camera:
//   "load": as the page opens;
//   "away": after wheel steps zoomed far out (the view a reader leaves Fit to mend);
//   "fit": after Fit is pressed;
//   "picked": after a click on the node whole on screen nearest the canvas's middle ("node": its id);
//   "fitPicked": after zooming far out again and pressing Fit with that node selected.
// A picture: "whole" (nodes whose box lies fully inside the visible canvas, the canvas less the
// side panel, and drawn readably: their name drawn at a zoom of 0.85 or more), "columns" (the
// distinct left edges among them), "kinds" (their count by kind), "selWhole" (whether the
// selected node is among them), "scale" and "transform" (the camera's), and "stats" (the stats
// line). "errors" lists uncaught errors and console errors. Exit status 0 when the report was
// written, 2 on a usage error, 1 when the browser failed.
import { chromium } from 'playwright-core';
import { pathToFileURL } from 'node:url';
import { resolve } from 'node:path';

const usage = 'usage: node explorer_view.mjs --chromium PATH (--page FILE | --url URL)...';
const args = process.argv.slice(2);
if (args.includes('--help') || args.includes('-h')) {
  console.log(usage);
  process.exit(0);
}
let executable = null;
const targets = [];
for (let at = 0; at < args.length; at += 2) {
  const name = args[at];
  const value = args[at + 1];
  if (value === undefined) {
    console.error(usage);
    process.exit(2);
  }
  if (name === '--chromium') executable = value;
  else if (name === '--page') targets.push({ name: value, address: pathToFileURL(resolve(value)).href });
  else if (name === '--url' && URL.canParse(value)) {
    const url = new URL(value);
    targets.push({ name: url.pathname + url.search, address: value });
  }
  else {
    console.error(usage);
    process.exit(2);
  }
}
if (!executable || targets.length === 0) {
  console.error(usage);
  process.exit(2);
}

// Runs in the page: waits until the drawing rests (the svg's gesture transform put back and the
// drawn parts the same over three frames; the drawing adds at most a budget of parts a frame),
// for at most five minutes, then describes what is whole on screen.
async function picture() {
  const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
  const svg = document.getElementById('lin-svg');
  let last = -1;
  for (let same = 0, deadline = Date.now() + 300000; same < 3 && Date.now() < deadline;) {
    await frame();
    const parts = document.querySelectorAll('#lin-nodes .nbox, #lin-nodes text, #lin-edges path').length;
    same = svg.style.transform === '' && parts === last ? same + 1 : 0;
    last = parts;
  }
  const canvas = document.getElementById('lin-canvas').getBoundingClientRect();
  const panel = document.getElementById('lin-panel').getBoundingClientRect();
  const right = panel.width > 0 && panel.left > canvas.left ? Math.min(canvas.right, panel.left) : canvas.right;
  const transform = document.getElementById('lin-viewport').getAttribute('transform') || '';
  const scaled = /scale\(([^)]+)\)/.exec(transform);
  const scale = scaled ? Number(scaled[1]) : 1;
  let whole = 0;
  let selWhole = false;
  const lefts = new Set();
  const kinds = {};
  for (const group of document.querySelectorAll('#lin-nodes g.node')) {
    const box = group.querySelector('.nbox');
    if (!box || !group.querySelector('text.name') || scale < 0.85) continue;
    const b = box.getBoundingClientRect();
    if (b.left < canvas.left || b.right > right || b.top < canvas.top || b.bottom > canvas.bottom) continue;
    whole += 1;
    lefts.add(Math.round(b.left));
    const kind = ['source', 'seed', 'snapshot', 'model'].find((k) => group.classList.contains(k)) || 'other';
    kinds[kind] = (kinds[kind] || 0) + 1;
    if (group.classList.contains('sel')) selWhole = true;
  }
  return { whole, columns: lefts.size, kinds, selWhole, scale, transform, stats: document.getElementById('lin-stats').textContent };
}

// Zooms far out with the wheel over the canvas's middle.
async function away() {
  const canvas = document.getElementById('lin-canvas');
  const r = canvas.getBoundingClientRect();
  for (let step = 0; step < 6; step++) {
    canvas.dispatchEvent(new WheelEvent('wheel', {
      deltaY: 400, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true,
    }));
    await new Promise((done) => requestAnimationFrame(() => done()));
  }
}

// The middle of the head of the node whole on screen nearest the canvas's middle, where a click
// lands on the node itself; null when there is none.
function pick() {
  const canvas = document.getElementById('lin-canvas').getBoundingClientRect();
  const panel = document.getElementById('lin-panel').getBoundingClientRect();
  const right = panel.width > 0 && panel.left > canvas.left ? Math.min(canvas.right, panel.left) : canvas.right;
  const mx = (canvas.left + right) / 2;
  const my = (canvas.top + canvas.bottom) / 2;
  let best = null;
  for (const group of document.querySelectorAll('#lin-nodes g.node')) {
    const hit = group.querySelector('.hit');
    const b = hit.getBoundingClientRect();
    if (b.width === 0 || b.left < canvas.left || b.right > right || b.top < canvas.top || b.bottom > canvas.bottom) continue;
    const x = b.left + b.width / 2;
    const y = b.top + b.height / 2;
    if (document.elementFromPoint(x, y) !== hit) continue;
    const d = Math.abs(x - mx) + Math.abs(y - my);
    if (!best || d < best.d) best = { d, x, y, node: group.getAttribute('data-id') };
  }
  return best;
}

const report = { errors: [], pages: {} };
let browser;
try {
  browser = await chromium.launch({
    executablePath: executable,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  for (const target of targets) {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    page.on('pageerror', (error) => report.errors.push(`${target.name}: pageerror: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error') report.errors.push(`${target.name}: console: ${message.text()}`);
    });
    await page.goto(target.address, { waitUntil: 'load' });
    await page.waitForFunction(() => (document.getElementById('lin-stats')?.textContent ?? '') !== '', null, { timeout: 300000 });
    const seen = {};
    seen.load = await page.evaluate(picture);
    await page.evaluate(away);
    seen.away = await page.evaluate(picture);
    await page.click('#lin-fit');
    seen.fit = await page.evaluate(picture);
    const chosen = await page.evaluate(pick);
    if (chosen) {
      await page.mouse.click(chosen.x, chosen.y);
      seen.picked = { node: chosen.node, ...(await page.evaluate(picture)) };
      await page.evaluate(away);
      await page.click('#lin-fit');
      seen.fitPicked = await page.evaluate(picture);
    }
    report.pages[target.name] = seen;
    await context.close();
  }
  console.log(JSON.stringify(report));
  await browser.close();
} catch (error) {
  console.error(`browser failed: ${error && error.stack ? error.stack : error}`);
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
