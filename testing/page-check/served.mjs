// Loads pages of a running `nuv serve` on 127.0.0.1 in headless Chromium, then touches a file the
// server watches and waits for the open page to reload itself; reports as one JSON object on
// standard output.
//
//   node served.mjs --chromium PATH --base URL --pages PATH,PATH --touch FILE
//
// URL is the dashboard's root as `nuv serve` reports it; each PATH is relative to it ("" for the
// root). The report: "offsite" (requests to any other origin: blocked); per page path: "status"
// (of the page's answer), "errors" (uncaught errors and console errors), "csp" (the directives of
// Content-Security-Policy violations the page reported), "failed" (requests that failed, other than
// those a navigation aborted, or answered 400 and above, with their status), "fonts" (the faces
// loaded, as "family weight"), "generation" (the page's nuv-generation meta); then "reload" for
// the first page: the generation before, whether the page loaded again after FILE's modification
// time was set to now (waited for, for at most five minutes), and the generation after.
// Exit status 0 when the report was written, 2 on a usage error, 1 when the browser failed.
import { chromium } from 'playwright-core';
import { utimesSync } from 'node:fs';

const names = ['--chromium', '--base', '--pages', '--touch'];
const usage = 'usage: node served.mjs --chromium PATH --base URL --pages PATH,PATH --touch FILE';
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
const paths = options.pages.split(',');

const report = { pages: {} };
let browser;
try {
  browser = await chromium.launch({
    executablePath: options.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  // Every violation of the page's policy, as the page itself sees it.
  await context.addInitScript(() => {
    window.__nuvCsp = [];
    document.addEventListener('securitypolicyviolation', (event) => window.__nuvCsp.push(event.violatedDirective));
  });
  const offsite = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(origin + '/') || url.startsWith('data:') || url.startsWith('about:')) return route.continue();
    offsite.push(url);
    return route.abort('blockedbyclient');
  });

  const opened = [];
  for (const path of paths) {
    const page = await context.newPage();
    const seen = { errors: [], failed: [], loads: 0 };
    page.on('pageerror', (error) => seen.errors.push(`pageerror: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error') seen.errors.push(`console: ${message.text()}`);
    });
    // A request the page's own reload cut short (its polls, when the generation moves on) is no fault.
    page.on('requestfailed', (request) => {
      if (request.failure()?.errorText === 'net::ERR_ABORTED') return;
      seen.failed.push(`${request.url().slice(origin.length)} failed`);
    });
    page.on('response', (response) => {
      if (response.status() >= 400) seen.failed.push(`${response.url().slice(origin.length)} ${response.status()}`);
    });
    page.on('load', () => { seen.loads += 1; });
    const answer = await page.goto(base + path, { waitUntil: 'load' });
    await page.evaluate(() => document.fonts.ready);
    // The faces a page uses load when text needs them; ask for the five the pages name.
    await page.evaluate(async () => {
      const faces = [...document.fonts];
      await Promise.all(faces.map((face) => face.load().catch(() => null)));
    });
    // A violation is reported by an event of its own: once the page has drawn two more frames and
    // run a task queued after them, the events of what it loaded have been dispatched.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)))));
    const fonts = await page.evaluate(() =>
      [...document.fonts].filter((face) => face.status === 'loaded').map((face) => `${face.family} ${face.weight}`));
    const generation = await page.evaluate(() => document.querySelector('meta[name="nuv-generation"]')?.content ?? null);
    const csp = await page.evaluate(() => window.__nuvCsp);
    report.pages[path] = { status: answer.status(), errors: seen.errors, csp, failed: seen.failed, fonts, generation };
    opened.push({ page, seen });
  }

  // A change the server sees: the first page reloads itself on the new generation.
  const { page, seen } = opened[0];
  const before = await page.evaluate(() => document.querySelector('meta[name="nuv-generation"]')?.content ?? null);
  const loadsBefore = seen.loads;
  const loaded = page.waitForEvent('load', { timeout: 300000 }).then(() => true, () => false);
  const now = new Date();
  utimesSync(options.touch, now, now);
  await loaded;
  await page.waitForLoadState('load');
  const after = await page.evaluate(() => document.querySelector('meta[name="nuv-generation"]')?.content ?? null);
  report.reload = { before, reloaded: seen.loads > loadsBefore, after, errors: seen.errors };
  report.offsite = offsite;
  console.log(JSON.stringify(report));
  await browser.close();
} catch (error) {
  console.error(`browser failed: ${error.message}`);
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
