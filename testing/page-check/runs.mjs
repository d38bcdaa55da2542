// Loads nuv's runs page and one run's page in headless Chromium from a running `nuv serve` on
// 127.0.0.1 and reports what happened as one JSON object on standard output.
//
//   node runs.mjs --chromium PATH --base URL --run-id ID --marker ID
//
// URL is the dashboard's root as `nuv serve` reports it (http://127.0.0.1:PORT/ and the base path).
// The report: "offsite" (requests to any other origin: blocked); per page ("runs" with the run
// selected, "run", "nodes" its Nodes tab): "errors" (uncaught errors and console errors),
// "unreached" (links, buttons and menu summaries Tab never reached), "injected" (elements whose id
// is the marker: markup from a journal that became elements) and "texts" (how often the marker
// appears in the page's text); "copied" (the clipboard after "Copy as JSON" on the run page, and
// the run document from the API indented by two spaces); "facets" (after opening the first facet
// menu and then the second: whether each is open); "tab" (after following the Nodes tab: the path,
// whether the node table shows, and the current tab's text).
// Exit status 0 when the report was written, 2 on a usage error, 1 when the browser failed.
import { chromium } from 'playwright-core';

const names = ['--chromium', '--base', '--run-id', '--marker'];
const usage = 'usage: node runs.mjs --chromium PATH --base URL --run-id ID --marker ID';
const args = process.argv.slice(2);
if (args.includes('--help') || args.includes('-h')) {
  console.log(usage);
  process.exit(0);
}
const options = {};
for (let at = 0; at < args.length; at += 2) {
  const name = args[at];
  const value = args[at + 1];
  if (value === undefined || !names.includes(name)) {
    console.error(usage);
    process.exit(2);
  }
  options[name.slice(2)] = value;
}
if (names.some((name) => options[name.slice(2)] === undefined) || !options.base.startsWith('http://127.0.0.1:')) {
  console.error(usage);
  process.exit(2);
}
const base = options.base.endsWith('/') ? options.base : options.base + '/';
const origin = new URL(base).origin;
const runId = options['run-id'];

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
    const seen = { errors: [] };
    page.on('pageerror', (error) => seen.errors.push(`pageerror: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error') seen.errors.push(`console: ${message.text()}`);
    });
    await page.goto(base + path, { waitUntil: 'load' });
    await page.evaluate(() => document.fonts.ready);
    return { page, seen };
  };

  const inspect = async (name, page, seen) => {
    // Tab through the page and note every focusable control that was never reached.
    const total = await page.evaluate(() => {
      const all = [...document.querySelectorAll('a[href], button:not([disabled]), input, summary')]
        .filter((element) => element.checkVisibility());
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
    const marker = options.marker;
    const injected = await page.evaluate((id) => document.querySelectorAll(`[id="${id}"]`).length, marker);
    const texts = await page.evaluate((id) => document.body.textContent.split(id).length - 1, marker);
    report[name] = { errors: seen.errors, unreached, injected, texts };
  };

  const encoded = encodeURIComponent(runId);
  const runs = await open(`state/runs?run=${encoded}`);
  await inspect('runs', runs.page, runs.seen);
  // Opening one facet menu closes the others.
  const facets = runs.page.locator('details.st-facet');
  if (await facets.count() >= 2) {
    await facets.nth(0).locator('summary').click();
    await facets.nth(1).locator('summary').click();
    // The first closes on the second's toggle event: wait for it, for at most five minutes.
    await runs.page.waitForFunction(() => {
      const all = document.querySelectorAll('details.st-facet');
      return !all[0].open && all[1].open;
    }, null, { timeout: 300000 }).catch(() => {});
    report.facets = {
      first: await facets.nth(0).evaluate((element) => element.open),
      second: await facets.nth(1).evaluate((element) => element.open),
    };
  }

  const run = await open(`state/runs/${encoded}`);
  await inspect('run', run.page, run.seen);
  const copy = run.page.locator('button[data-copy-url]').first();
  if (await copy.count() > 0) {
    const expected = JSON.stringify(await (await fetch(`${base}api/state/runs/${encoded}`)).json(), null, 2);
    await copy.click();
    // The copy lands in the clipboard once the page's fetch and write have gone through: read it
    // until it holds the text, for at most five minutes.
    let clipboard = null;
    for (const deadline = Date.now() + 300000; Date.now() < deadline;) {
      clipboard = await run.page.evaluate(() => navigator.clipboard.readText());
      if (clipboard === expected) break;
      await run.page.waitForTimeout(100);
    }
    report.copied = { clipboard, expected };
  }
  await Promise.all([run.page.waitForURL('**/*tab=nodes', { timeout: 300000 }).catch(() => {}),
    run.page.locator('nav.st-tabs a', { hasText: 'Nodes' }).click()]);
  report.tab = {
    path: run.page.url().slice(origin.length),
    table: await run.page.locator('table.st-nodes').isVisible(),
    current: await run.page.evaluate(() => document.querySelector('nav.st-tabs [aria-current="page"]')?.textContent ?? null),
  };
  const nodes = await open(`state/runs/${encoded}?tab=nodes`);
  await inspect('nodes', nodes.page, nodes.seen);
  report.offsite = offsite;
  console.log(JSON.stringify(report));
  await browser.close();
} catch (error) {
  console.error(`browser failed: ${error.message}`);
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
