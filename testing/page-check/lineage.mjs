// Drives nuv's lineage explorer in headless Chromium as a reader would, and reports what happened
// as one JSON object on standard output.
//
//   node lineage.mjs --chromium PATH (--page FILE | --url URL) [--node NAME] [--column COLUMN]
//                    [--search TERMS] [--impact NAME] [--screenshot PNG]
//
// --page opens an offline page from the file system; --url a served page (nuv serve). Requests
// off the page's own origin (for a file page: anything but file:, data:, about: and blob:) are
// blocked and listed. The report:
//   "offsite", "errors" (uncaught errors and console errors), "dialogs";
//   "nodes" (the drawn #lin-nodes g.node), "total" (the graph's node count from the stats line),
//   "failed" (the panel's "Could not load…" text, or null);
//   "slash" (the id of what "/" focused);
//   "search" (with --search: the labels offered, the row Arrow Down made active, the panel's name
//     after Enter, and whether the chosen node lies inside the canvas);
//   "escape" (whether Escape left no selection);
//   "tab" (whether Tab reached a node, the panel's name after Enter, and whether focus stayed);
//   "link" (with --node: the page opened with node and column in its address: the selected row,
//     the counts of up/down rows, dimmed nodes and up/down/dimmed edges, the panel's name, and
//     "redrawn": whether the marks a few more selections changed in place equal a fresh drawing);
//   "impact" (with --impact, served only: the ids the Impact tab lists and the ids api/impact
//     answers);
//   "elements" (counts of script, img, iframe, dialog, object and embed elements at the end).
// Exit status 0 when the report was written, 2 on a usage error, 1 when the browser failed.
import { chromium } from 'playwright-core';
import { pathToFileURL } from 'node:url';
import { resolve } from 'node:path';

const args = process.argv.slice(2);
const usage = 'usage: node lineage.mjs --chromium PATH (--page FILE | --url URL) [--node NAME] [--column COLUMN] ' +
  '[--search TERMS] [--impact NAME] [--screenshot PNG]';
if (args.includes('--help') || args.includes('-h')) {
  console.log(usage);
  process.exit(0);
}
const known = ['--chromium', '--page', '--url', '--node', '--column', '--search', '--impact', '--screenshot'];
const options = {};
for (let at = 0; at < args.length; at += 2) {
  const name = args[at];
  const value = args[at + 1];
  if (value === undefined || !known.includes(name)) {
    console.error(usage);
    process.exit(2);
  }
  options[name.slice(2)] = value;
}
if (!options.chromium || (!options.page === !options.url)) {
  console.error(usage);
  process.exit(2);
}

const address = options.url ?? pathToFileURL(resolve(options.page)).href;
const served = options.url !== undefined;
const origin = served ? new URL(address).origin : null;
const local = (url) => (served ? url.startsWith(origin + '/') || /^(data|about|blob):/i.test(url) : /^(file|data|about|blob):/i.test(url));
const report = { offsite: [], errors: [], dialogs: [] };

let browser;
try {
  browser = await chromium.launch({
    executablePath: options.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (local(url)) return route.continue();
    report.offsite.push(url);
    return route.abort('blockedbyclient');
  });
  const page = await context.newPage();
  page.on('pageerror', (error) => report.errors.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') report.errors.push(`console: ${message.text()}`);
  });
  page.on('dialog', (dialog) => {
    report.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });

  const ready = async () => {
    await page.waitForFunction(() => {
      const stats = document.getElementById('lin-stats');
      const panel = document.getElementById('lin-panel');
      return (stats && stats.textContent !== '') || (panel && panel.textContent.startsWith('Could not load'));
    }, null, { timeout: 300000 });
  };
  // Two drawn frames of the page: what a key or a click scheduled has been drawn.
  const frames = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const panelName = () => page.evaluate(() => document.querySelector('#lin-panel .lp-name')?.textContent ?? null);
  const insideCanvas = (id) => page.evaluate((wanted) => {
    const group = [...document.querySelectorAll('#lin-nodes g.node')].find((g) => g.getAttribute('data-id') === wanted);
    if (!group) return false;
    const box = group.getBoundingClientRect();
    const canvas = document.getElementById('lin-canvas').getBoundingClientRect();
    return box.left >= canvas.left && box.top >= canvas.top && box.right <= canvas.right && box.bottom <= canvas.bottom;
  }, id);
  const selectedId = () => page.evaluate(() => {
    const sel = document.querySelector('#lin-nodes g.node.sel') ?? document.querySelector('#lin-nodes .row.sel')?.closest('g.node');
    return sel ? sel.getAttribute('data-id') : null;
  });

  await page.goto(address, { waitUntil: 'load' });
  await ready();
  report.failed = await page.evaluate(() => {
    const text = document.getElementById('lin-panel')?.textContent ?? '';
    return text.startsWith('Could not load') ? text : null;
  });
  report.nodes = await page.evaluate(() => document.querySelectorAll('#lin-nodes g.node').length);
  report.total = await page.evaluate(() => {
    const m = /of (\d+) nodes/.exec(document.getElementById('lin-stats')?.textContent ?? '');
    return m ? Number(m[1]) : null;
  });

  if (report.failed === null) {
    await page.locator('#lin-canvas').click({ position: { x: 5, y: 300 } });
    await page.keyboard.press('/');
    report.slash = await page.evaluate(() => document.activeElement?.id ?? null);

    if (options.search) {
      await page.keyboard.type(options.search);
      await frames();
      const offered = await page.evaluate(() => [...document.querySelectorAll('#lin-results [role=option]')].map((row) => row.firstChild.textContent));
      await page.keyboard.press('ArrowDown');
      const active = await page.evaluate(() => {
        const id = document.getElementById('lin-search').getAttribute('aria-activedescendant');
        return id ? document.getElementById(id)?.firstChild.textContent ?? null : null;
      });
      await page.keyboard.press('Enter');
      await frames();
      const chosen = await selectedId();
      report.search = {
        offered, active, selected: await panelName(), centred: chosen ? await insideCanvas(chosen) : false,
        expanded: await page.evaluate(() => document.getElementById('lin-search').getAttribute('aria-expanded')),
      };
      await page.keyboard.press('Escape');
      report.escape = await page.evaluate(() => document.querySelector('#lin-panel .lp-head') === null &&
        document.querySelector('#lin-nodes g.node.sel, #lin-nodes .row.sel') === null);
    }

    await page.focus('#lin-search');
    let reached = false;
    for (let step = 0; step < 40 && !reached; step++) {
      await page.keyboard.press('Tab');
      reached = await page.evaluate(() => document.activeElement?.classList?.contains('hit') === true);
    }
    const focused = reached ? await page.evaluate(() => document.activeElement.closest('g.node').getAttribute('data-id')) : null;
    if (reached) await page.keyboard.press('Enter');
    report.tab = {
      reached,
      selected: await panelName(),
      kept: reached ? await page.evaluate((id) => document.activeElement?.classList?.contains('hit') === true &&
        document.activeElement.closest('g.node').getAttribute('data-id') === id, focused) : false,
    };
    await page.keyboard.press('Escape');

    if (options.node) {
      const params = new URLSearchParams({ node: options.node });
      if (options.column) params.set('column', options.column);
      const linked = served ? `${address.split('?')[0]}?${params}` : `${address.split('#')[0]}#${params}`;
      await page.goto('about:blank');
      await page.goto(linked, { waitUntil: 'load' });
      await ready();
      await frames();
      report.link = await page.evaluate(() => {
        const count = (selector) => document.querySelectorAll(selector).length;
        return {
          row: document.querySelector('#lin-nodes .row.sel')?.getAttribute('aria-label') ?? null,
          up: count('#lin-nodes .row.up'),
          down: count('#lin-nodes .row.down'),
          dimmed: count('#lin-nodes g.node.dimmed'),
          nodes: count('#lin-nodes g.node'),
          edgesUp: count('#lin-edges path.edge.up'),
          edgesDown: count('#lin-edges path.edge.down'),
          edgesDimmed: count('#lin-edges path.edge.dimmed'),
          name: document.querySelector('#lin-panel .lp-name')?.textContent ?? null,
          address: location.search + location.hash,
        };
      });
      // Marks changed in place must match a drawing made afresh: select other columns and
      // nodes, then have the graph drawn anew (the indirect setting off and on again).
      // A selection may move the camera, which glides, settles and then draws what came into view
      // over a few frames: the drawing is read once the picture is put back and two readings a
      // drawn frame apart agree, for at most five minutes.
      const drawing = async () => {
        let last = null;
        for (const deadline = Date.now() + 300000; Date.now() < deadline;) {
          await frames();
          const [moving, now] = await page.evaluate(() =>
            [document.getElementById('lin-svg').style.transform !== '', document.getElementById('lin-viewport').innerHTML]);
          if (!moving && now === last) return now;
          last = moving ? null : now;
        }
        return last;
      };
      for (const selector of ['#lin-nodes .hit', '#lin-nodes .row:not(.sel)']) {
        const target = page.locator(selector).last();
        if (await target.count() > 0) await target.dispatchEvent('click');
      }
      const updated = await drawing();
      await page.click('#lin-indirect');
      await page.click('#lin-indirect');
      report.link.redrawn = (await drawing()) === updated;
    }

    if (options.impact && served) {
      const params = new URLSearchParams({ node: options.impact });
      await page.goto(`${address.split('?')[0]}?${params}`, { waitUntil: 'load' });
      await ready();
      await page.click('#lin-impact');
      await page.click('#lin-tabpanel .lin-impact button');
      await page.waitForFunction(() => {
        const out = document.querySelector('#lin-tabpanel .lin-impact-out');
        return out && out.textContent !== '' && out.textContent !== '\u2026';
      }, null, { timeout: 300000 });
      const listed = await page.evaluate(() => [...document.querySelectorAll('#lin-tabpanel .lin-impact-out li a')].map((a) =>
        new URLSearchParams(a.getAttribute("href").slice(1)).get("node")));
      const selected = await selectedId();
      const answer = await page.evaluate(async (id) => {
        const response = await fetch(`api/impact?node=${encodeURIComponent(id)}`);
        return response.json();
      }, selected);
      report.impact = {
        listed,
        api: Object.keys(answer?.impact?.nodes ?? {}).sort(),
        summary: await page.evaluate(() => document.querySelector('#lin-tabpanel .lp-count')?.textContent ?? null),
      };
    }
  }

  report.elements = await page.evaluate(() => {
    const counts = {};
    for (const tag of ['script', 'img', 'iframe', 'dialog', 'object', 'embed']) counts[tag] = document.getElementsByTagName(tag).length;
    return counts;
  });
  if (options.screenshot) await page.screenshot({ path: options.screenshot });
  console.log(JSON.stringify(report));
  await browser.close();
  process.exit(0);
} catch (error) {
  console.error(`lineage.mjs: ${error.message ?? error}`);
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
