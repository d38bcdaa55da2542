// Loads nuv's dashboard pages in headless Chromium from a small server on 127.0.0.1 that answers
// the routes the pages use, and reports what happened as one JSON object on standard output.
//
//   node dashboard.mjs --chromium PATH --home FILE --plan FILE --fonts DIR
//
// The server answers "/" with the home page, "/state/plan" with the plan page (both as the probe
// rendered them, with generation 1), "/assets/fonts/{file}" from DIR, "/api/version" with the
// current generation, "/api/runs/live" with no runs, "/lineage" with a stub, and 404 otherwise.
// The report, per page ("home", "plan"): "offsite" (requests to any other origin: blocked),
// "errors" (uncaught errors and console errors), "dialogs", "fonts" (the faces loaded), "relative"
// (the texts of the relative times), "unreached" (links and buttons Tab never reached),
// "elements" (the counts of script, img, iframe, dialog, object and embed elements); then
// "search" (where "/" and Enter led from the home page), "copied" (the clipboard after clicking
// the plan page's first copy button, and the button's data-copy), "reloaded" (the page reloaded
// on a new generation) and "held" (no reload while nuvHoldReload says so, and nuvReloadPending).
// Exit status 0 when the report was written, 2 on a usage error, 1 when the browser failed.
import { chromium } from 'playwright-core';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const args = process.argv.slice(2);
const usage = 'usage: node dashboard.mjs --chromium PATH --home FILE --plan FILE --fonts DIR';
if (args.includes('--help') || args.includes('-h')) {
  console.log(usage);
  process.exit(0);
}
const options = {};
for (let at = 0; at < args.length; at += 2) {
  const name = args[at];
  const value = args[at + 1];
  if (value === undefined || !['--chromium', '--home', '--plan', '--fonts'].includes(name)) {
    console.error(usage);
    process.exit(2);
  }
  options[name.slice(2)] = value;
}
if (!options.chromium || !options.home || !options.plan || !options.fonts) {
  console.error(usage);
  process.exit(2);
}

const pages = { '/': readFileSync(options.home), '/state/plan': readFileSync(options.plan) };
let generation = 1;
const server = createServer((request, response) => {
  const path = new URL(request.url, 'http://127.0.0.1').pathname;
  const send = (status, type, body) => {
    response.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    response.end(body);
  };
  if (pages[path]) return send(200, 'text/html; charset=utf-8', pages[path]);
  if (path === '/api/version') return send(200, 'application/json', JSON.stringify({ api: 1, generation }));
  if (path === '/api/runs/live') return send(200, 'application/json', '{"runs":[]}');
  if (path === '/lineage') return send(200, 'text/html; charset=utf-8', '<!doctype html><title>lineage</title>');
  const font = /^\/assets\/fonts\/([A-Za-z0-9-]+\.woff2)$/.exec(path);
  if (font) {
    try {
      return send(200, 'font/woff2', readFileSync(join(options.fonts, font[1])));
    } catch {
      return send(404, 'text/plain', '');
    }
  }
  return send(404, 'text/plain', '');
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const report = {};
let browser;
try {
  browser = await chromium.launch({
    executablePath: options.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const offsite = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(origin + '/') || url.startsWith('data:') || url.startsWith('about:')) return route.continue();
    offsite.push(url);
    return route.abort('blockedbyclient');
  });

  const open = async (path) => {
    const page = await context.newPage();
    const seen = { errors: [], dialogs: [], loads: 0 };
    page.on('pageerror', (error) => seen.errors.push(`pageerror: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error') seen.errors.push(`console: ${message.text()}`);
    });
    page.on('dialog', (dialog) => {
      seen.dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
    page.on('load', () => { seen.loads += 1; });
    await page.goto(origin + path, { waitUntil: 'load' });
    await page.evaluate(() => document.fonts.ready);
    return { page, seen };
  };

  const inspect = async (name, page, seen) => {
    const fonts = await page.evaluate(() =>
      [...document.fonts].filter((face) => face.status === 'loaded').map((face) => `${face.family} ${face.weight}`));
    const relative = await page.evaluate(() => [...document.querySelectorAll('time[data-relative]')].map((time) => time.textContent));
    // Tab through the page and note every focusable element that was never reached.
    const total = await page.evaluate(() => {
      const all = [...document.querySelectorAll('a[href], button, input')].filter((element) => element.checkVisibility());
      all.forEach((element, index) => { element.dataset.checkIndex = String(index); });
      return all.length;
    });
    const reached = new Set();
    await page.evaluate(() => document.activeElement?.blur());
    for (let step = 0; step < total + 5; step++) {
      await page.keyboard.press('Tab');
      const index = await page.evaluate(() => document.activeElement?.dataset?.checkIndex ?? null);
      if (index !== null) reached.add(index);
    }
    const unreached = await page.evaluate((seenIndexes) =>
      [...document.querySelectorAll('[data-check-index]')].filter((element) => !seenIndexes.includes(element.dataset.checkIndex))
        .map((element) => element.outerHTML.slice(0, 120)), [...reached]);
    const elements = await page.evaluate(() => {
      const counts = {};
      for (const tag of ['script', 'img', 'iframe', 'dialog', 'object', 'embed']) counts[tag] = document.getElementsByTagName(tag).length;
      return counts;
    });
    report[name] = { errors: seen.errors, dialogs: seen.dialogs, fonts, relative, unreached, elements };
  };

  // The home page: the checks, then the search shortcut.
  const home = await open('/');
  await inspect('home', home.page, home.seen);
  await home.page.keyboard.press('/');
  await home.page.keyboard.type('orders');
  await Promise.all([home.page.waitForURL('**/lineage**', { timeout: 300000 }).catch(() => {}),
    home.page.keyboard.press('Enter')]);
  report.search = home.page.url().slice(origin.length);

  // The plan page: the checks, a copy, then a new generation with and without a hold.
  const plan = await open('/state/plan');
  await inspect('plan', plan.page, plan.seen);
  const button = plan.page.locator('button[data-copy]').first();
  if (await button.count() > 0) {
    const expected = await button.getAttribute('data-copy');
    await button.click();
    // The copy lands in the clipboard when the page's write has gone through: read it until it
    // holds the text, for at most five minutes.
    let clipboard = null;
    for (const deadline = Date.now() + 300000; Date.now() < deadline;) {
      clipboard = await plan.page.evaluate(() => navigator.clipboard.readText());
      if (clipboard === expected) break;
      await plan.page.waitForTimeout(100);
    }
    report.copied = { clipboard, expected };
  }
  await plan.page.evaluate(() => { window.nuvHoldReload = () => true; });
  const loadsBefore = plan.seen.loads;
  generation = 2;
  // The page marks the reload pending when its poll meets the new generation while held: that
  // poll is where it would otherwise have reloaded.
  const pending = await plan.page.waitForFunction(() => window.nuvReloadPending === true, null, { timeout: 300000 })
    .then(() => true, () => false);
  report.held = { reloads: plan.seen.loads - loadsBefore, pending };
  await plan.page.evaluate(() => { window.nuvHoldReload = () => false; });
  const loaded = plan.page.waitForEvent('load', { timeout: 300000 }).catch(() => {});
  generation = 3;
  await loaded;
  report.reloaded = plan.seen.loads - loadsBefore > 0;
  report.offsite = offsite;
  console.log(JSON.stringify(report));
  await browser.close();
  server.close();
} catch (error) {
  console.error(`browser failed: ${error.message}`);
  if (browser) await browser.close().catch(() => {});
  server.close();
  process.exit(1);
}
