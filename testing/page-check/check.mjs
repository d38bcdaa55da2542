// Loads one of nuv's pages in headless Chromium with every network request blocked, and reports
// what happened as one JSON object on standard output.
//
//   node check.mjs --chromium PATH --page FILE [--screenshot PNG] [--click-first-model]
//
// The report: "ready" (what the page set on <body data-ready>, else "true" once the explorer has
// drawn a node into #lin-nodes),
// "requests" (every URL the page asked for), "network" (those that were not file:, data: or
// about: URLs: blocked, and each one a failure of the page), "nodes" (the drawn nodes by kind),
// "edges" (the node edges drawn in the model view), "colours" (distinct colours in a sample of
// the screenshot),
// "details" (the first heading of the side panel #lin-panel after clicking the first model, with
// --click-first-model), "panel" (the side panel's text before any click: where the page says it
// couldn't load the graph), "errors" (the page's uncaught errors and console errors).
// Exit status 0 when the report was written, 2 on a usage error, 1 when the browser failed.
import { chromium } from 'playwright-core';
import { pathToFileURL } from 'node:url';
import { resolve } from 'node:path';

const args = process.argv.slice(2);
const usage = 'usage: node check.mjs --chromium PATH --page FILE [--screenshot PNG] [--click-first-model]';
if (args.includes('--help') || args.includes('-h')) {
  console.log(usage);
  process.exit(0);
}
const options = { clickFirstModel: false };
for (let at = 0; at < args.length; at++) {
  const name = args[at];
  if (name === '--click-first-model') { options.clickFirstModel = true; continue; }
  const value = args[++at];
  if (value === undefined || !['--chromium', '--page', '--screenshot'].includes(name)) {
    console.error(usage);
    process.exit(2);
  }
  options[name.slice(2)] = value;
}
if (!options.chromium || !options.page) {
  console.error(usage);
  process.exit(2);
}

const local = (url) => /^(file|data|about|blob):/i.test(url);
const report = {
  ready: null, requests: [], network: [], nodes: {}, edges: 0, colours: 0, details: null, panel: null, errors: [],
};
const kinds = ['model', 'seed', 'snapshot', 'source'];
let browser;
try {
  browser = await chromium.launch({
    executablePath: options.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, offline: true });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (local(url)) return route.continue();
    report.network.push(url);
    return route.abort('blockedbyclient');
  });
  const page = await context.newPage();
  page.on('request', (request) => {
    report.requests.push(request.url());
    if (!local(request.url()) && !report.network.includes(request.url())) report.network.push(request.url());
  });
  page.on('pageerror', (error) => report.errors.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') report.errors.push(`console: ${message.text()}`);
  });
  await page.goto(pathToFileURL(resolve(options.page)).href, { waitUntil: 'load' });
  await page.waitForFunction(
    () => document.body.dataset.ready !== undefined || document.querySelector('#lin-nodes g.node') !== null
      || (document.querySelector('#lin-panel')?.textContent ?? '') !== '',
    null, { timeout: 300000 }).catch(() => {});
  report.ready = await page.evaluate(
    () => document.body.dataset.ready ?? (document.querySelector('#lin-nodes g.node') ? 'true' : null));
  report.panel = await page.evaluate(() => document.querySelector('#lin-panel')?.textContent ?? null);
  report.nodes = await page.evaluate((names) => {
    const counts = {};
    for (const node of document.querySelectorAll('#lin-nodes g.node')) {
      const kind = names.find((name) => node.classList.contains(name)) ?? node.dataset.kind;
      counts[kind] = (counts[kind] ?? 0) + 1;
    }
    return counts;
  }, kinds);
  // The column view draws a node edge only where no column edge follows it: count them in the
  // model view, which draws every one.
  if (await page.locator('#lin-columns:checked').count() > 0) await page.click('#lin-columns');
  report.edges = await page.evaluate(() => document.querySelectorAll('#lin-edges path.edge.model').length);
  if (options.clickFirstModel) {
    const first = page.locator('#lin-nodes g.node.model').first();
    if (await first.count() > 0) {
      await first.click();
      report.details = await page.evaluate(
        () => document.querySelector('#lin-panel :is(h1, h2, h3)')?.textContent ?? null);
    }
  }
  if (options.screenshot) {
    const picture = await page.screenshot({ path: options.screenshot });
    // Count colours on a blank page of our own, which no page policy restricts.
    const blank = await context.newPage();
    report.colours = await blank.evaluate(async (base64) => {
      const image = new Image();
      image.src = `data:image/png;base64,${base64}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const drawing = canvas.getContext('2d');
      drawing.drawImage(image, 0, 0);
      const pixels = drawing.getImageData(0, 0, canvas.width, canvas.height).data;
      const seen = new Set();
      for (let at = 0; at < pixels.length; at += 4 * 7) seen.add((pixels[at] << 16) | (pixels[at + 1] << 8) | pixels[at + 2]);
      return seen.size;
    }, picture.toString('base64'));
  }
  console.log(JSON.stringify(report));
  await browser.close();
  process.exit(0);
} catch (error) {
  console.error(`check.mjs: ${error.message ?? error}`);
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
