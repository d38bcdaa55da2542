// Runs axe-core (pinned beside playwright-core) over pages of a running `nuv serve` on 127.0.0.1
// in headless Chromium, in the light and the dark scheme, and reports as one JSON object on
// standard output.
//
//   node axe.mjs --chromium PATH --base URL --pages PATH,PATH [--tags wcag2a,wcag2aa,...]
//
// URL is the dashboard's root as `nuv serve` reports it; each PATH is relative to it ("" for the
// root). The report: "offsite" (requests to any other origin: blocked), then per page path and
// scheme ("light", "dark"): "status" (of the page's answer), "errors" (uncaught errors and console
// errors, a failed favicon among them), "failed" (requests answered 400 and above, or that failed),
// and "violations": per impact ("critical", "serious", "moderate", "minor") the ids of the rules
// broken with the number of elements each, as "color-contrast ×3", and under "nodes" the first
// five elements of each rule (selector, the failure summary), so a failure says what it saw.
// Exit status 0 when the report was written, 2 on a usage error, 1 when the browser failed.
import { chromium } from 'playwright-core';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const names = ['--chromium', '--base', '--pages', '--tags'];
const usage = 'usage: node axe.mjs --chromium PATH --base URL --pages PATH,PATH [--tags wcag2a,wcag2aa]';
const args = process.argv.slice(2);
if (args.includes('--help') || args.includes('-h')) {
  console.log(usage);
  process.exit(0);
}
const options = { tags: 'wcag2a,wcag2aa,wcag21a,wcag21aa,best-practice' };
for (let at = 0; at < args.length; at += 2) {
  const name = args[at];
  const value = args[at + 1];
  if (value === undefined || !names.includes(name)) {
    console.error(usage);
    process.exit(2);
  }
  options[name.slice(2)] = value;
}
if (!options.chromium || options.base === undefined || options.pages === undefined || !options.base.startsWith('http://127.0.0.1:')) {
  console.error(usage);
  process.exit(2);
}
const base = options.base.endsWith('/') ? options.base : options.base + '/';
const origin = new URL(base).origin;
const paths = options.pages.split(',');
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const report = { offsite: [], pages: {} };
let browser;
try {
  browser = await chromium.launch({
    executablePath: options.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  for (const scheme of ['light', 'dark']) {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, colorScheme: scheme, reducedMotion: 'reduce' });
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(origin + '/') || url.startsWith('data:') || url.startsWith('about:')) return route.continue();
      report.offsite.push(url);
      return route.abort('blockedbyclient');
    });
    for (const path of paths) {
      const page = await context.newPage();
      const seen = { errors: [], failed: [] };
      page.on('pageerror', (error) => seen.errors.push(`pageerror: ${error.message}`));
      page.on('console', (message) => { if (message.type() === 'error') seen.errors.push(`console: ${message.text()}`); });
      page.on('requestfailed', (request) => {
        if (request.failure()?.errorText === 'net::ERR_ABORTED') return;
        seen.failed.push(`${request.url().slice(origin.length)} failed`);
      });
      page.on('response', (response) => {
        if (response.status() >= 400) seen.failed.push(`${response.url().slice(origin.length)} ${response.status()}`);
      });
      const answer = await page.goto(base + path, { waitUntil: 'load' });
      // The explorer draws after the load; axe judges the page as a reader first sees it.
      if (await page.$('#lin-stats')) {
        await page.waitForFunction(() => (document.getElementById('lin-stats').textContent || '') !== '', null, { timeout: 300000 });
      }
      await page.evaluate(() => document.fonts.ready);
      // Evaluated through the debugging protocol, so the page's own script policy doesn't refuse it.
      await page.evaluate(axeSource);
      const result = await page.evaluate((tags) => window.axe.run(document, {
        runOnly: { type: 'tag', values: tags.split(',') },
        resultTypes: ['violations'],
      }), options.tags);
      const violations = { critical: [], serious: [], moderate: [], minor: [], nodes: {} };
      for (const v of result.violations) {
        (violations[v.impact] || (violations[v.impact] = [])).push(`${v.id} ×${v.nodes.length}`);
        violations.nodes[v.id] = v.nodes.slice(0, 5).map((n) => `${n.target.join(' ')}: ${(n.failureSummary || '').replace(/\s+/g, ' ')}`);
      }
      // The browser asks for the icon on its own, after the load; wait for that answer.
      await page.waitForLoadState('networkidle').catch(() => {});
      (report.pages[path] || (report.pages[path] = {}))[scheme] = {
        status: answer.status(), errors: seen.errors, failed: seen.failed, violations,
      };
      await page.close();
    }
    await context.close();
  }
  console.log(JSON.stringify(report));
  await browser.close();
} catch (error) {
  console.error(`browser failed: ${error && error.stack ? error.stack : error}`);
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
