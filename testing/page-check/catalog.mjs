// Loads nuv's catalog page and one node's page in headless Chromium from a running `nuv serve` on
// 127.0.0.1 and reports what happened as one JSON object on standard output.
//
//   node catalog.mjs --chromium PATH --base URL --node ID --column NAME --marker ID
//
// URL is the dashboard's root as `nuv serve` reports it. The report: "offsite" (requests to any
// other origin: blocked); per page ("catalog", "overview" and "columns", the node's page and its
// Columns tab): "errors" (uncaught errors and console errors), "dialogs" (alerts and the like),
// "unreached" (links, buttons, inputs and summaries Tab never reached), "injected" (elements whose
// id is the marker), "elements" (how many img, iframe, object, embed and script elements the page
// has); "facet" (after pressing Space on the second Resource type checkbox: the path and query,
// the focused element's id, and whether that box is checked); "slash" (whether "/" focused the
// search field); "filter" (the Columns tab's visible rows before and after typing NAME into the
// column filter, and whether every row left shows a name holding it).
// Exit status 0 when the report was written, 2 on a usage error, 1 when the browser failed.
import { chromium } from 'playwright-core';

const names = ['--chromium', '--base', '--node', '--column', '--marker'];
const usage = 'usage: node catalog.mjs --chromium PATH --base URL --node ID --column NAME --marker ID';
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

const report = {};
let browser;
try {
  browser = await chromium.launch({
    executablePath: options.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const offsite = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(origin + '/') || url.startsWith('data:') || url.startsWith('about:')) return route.continue();
    offsite.push(url);
    return route.abort('blockedbyclient');
  });

  const open = async (path) => {
    const page = await context.newPage();
    const seen = { errors: [], dialogs: [] };
    page.on('pageerror', (error) => seen.errors.push(`pageerror: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error') seen.errors.push(`console: ${message.text()}`);
    });
    page.on('dialog', async (dialog) => {
      seen.dialogs.push(`${dialog.type()}: ${dialog.message()}`);
      await dialog.dismiss().catch(() => {});
    });
    await page.goto(base + path, { waitUntil: 'load' });
    await page.evaluate(() => document.fonts.ready);
    // Two drawn frames and a task after them: what the page's scripts set going on load has run.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)))));
    return { page, seen };
  };

  const inspect = async (name, page, seen) => {
    // Tab through the page and note every focusable control that was never reached.
    const total = await page.evaluate(() => {
      const all = [...document.querySelectorAll('a[href], button:not([disabled]), input:not([type=hidden]), summary')]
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
    const injected = await page.evaluate((id) => document.querySelectorAll(`[id="${id}"]`).length, options.marker);
    const elements = await page.evaluate(() => Object.fromEntries(['img', 'iframe', 'object', 'embed', 'script']
      .map((tag) => [tag, document.getElementsByTagName(tag).length])));
    report[name] = { errors: seen.errors, dialogs: seen.dialogs, unreached, injected, elements, total };
  };

  const catalog = await open('catalog');
  await inspect('catalog', catalog.page, catalog.seen);
  // "/" jumps to the search field from anywhere but a field.
  await catalog.page.evaluate(() => document.activeElement?.blur());
  await catalog.page.keyboard.press('/');
  report.slash = await catalog.page.evaluate(() => document.activeElement?.id === 'catq');
  // A facet checkbox applies at once, and the focus comes back to it after the reload.
  const box = catalog.page.locator('#f-type-1');
  await box.focus();
  await Promise.all([catalog.page.waitForURL((url) => url.search.length > 0, { timeout: 300000 }).catch(() => {}),
    catalog.page.keyboard.press('Space')]);
  await catalog.page.waitForLoadState('load');
  // The page gives the focus back once it has loaded again: wait for that, for at most five minutes.
  await catalog.page.waitForFunction(() => document.activeElement?.id === 'f-type-1', null, { timeout: 300000 }).catch(() => {});
  report.facet = {
    path: catalog.page.url().slice(origin.length),
    focused: await catalog.page.evaluate(() => document.activeElement?.id ?? null),
    checked: await catalog.page.evaluate(() => document.getElementById('f-type-1')?.checked ?? null),
    shown: await catalog.page.evaluate(() => document.querySelectorAll('table.cat tbody tr[data-node]').length),
    errors: catalog.seen.errors,
  };

  const node = encodeURIComponent(options.node);
  const overview = await open(`catalog/${node}`);
  await inspect('overview', overview.page, overview.seen);
  const columns = await open(`catalog/${node}?tab=columns`);
  await inspect('columns', columns.page, columns.seen);
  const visible = () => columns.page.evaluate(() =>
    [...document.querySelectorAll('tr[data-column]')].filter((row) => !row.hidden).map((row) => row.dataset.column));
  const before = await visible();
  await columns.page.locator('#colfilter').focus();
  await columns.page.keyboard.type(options.column);
  const after = await visible();
  report.filter = {
    before: before.length,
    after: after.length,
    matching: after.every((name) => name.toLowerCase().includes(options.column.toLowerCase())),
  };
  report.offsite = offsite;
  console.log(JSON.stringify(report));
  await browser.close();
} catch (error) {
  console.error(`browser failed: ${error.message}`);
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
