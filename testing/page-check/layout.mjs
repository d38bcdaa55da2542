// Measures how pages of a running `nuv serve` on 127.0.0.1 lay out in headless Chromium, as a
// reader on a narrow phone or a laptop meets them, and reports as one JSON object on standard
// output.
//
//   node layout.mjs --chromium PATH --base URL [--narrow PATH,PATH] [--width W] [--toolbar PATH]
//                   [--slash PATH] [--first PATH] [--dark 1]
//
// URL is the dashboard's root; each PATH is relative to it. Every part asked for is one key:
//   "narrow": per PATH at 400 × 800 (W × 800 with --width): "page" (the document's scroll width) and "view" (the window's
//     width), "wide" (up to five elements whose right edge passes the window and that no element
//     scrolling sideways holds, as "tag.class width"), "cut" (up to twenty elements whose text
//     their box cuts: "what" as "tag.class", the lengths of their "text" and "title"), "title" (for a page with an h1: its
//     width, whether its text is cut, and the length of its title attribute), and "crumb" (the
//     header's last breadcrumb: whether it is cut, its title's length and its right edge);
//   "toolbar": the lineage page at 1280 × 800, before and after a node is selected: for "Fit" and
//     "Simulate impact", the element at the middle of each ("self" when it is the button itself);
//   "slash": the model page: "/" typed into the column filter: the filter's value and the id of the
//     element with the focus after it;
//   "first": the lineage page at 1400 × 900 once drawn: "inView" (node boxes inside the canvas),
//     "drawn" (node groups), "transform" (the viewport's), and "focusKept" (whether the first node
//     keeps the keyboard focus once wheel steps have zoomed in far from it and its box is gone),
//     and "glide": after one wheel step, whether the drawing kept its transform while the picture
//     moved ("during"), and once the wheel rested, whether the drawing followed ("after").
// Every part also lists "errors" (uncaught errors and console errors). Exit status 0 when the
// report was written, 2 on a usage error, 1 when the browser failed.
import { chromium } from 'playwright-core';

const names = ['--chromium', '--base', '--narrow', '--width', '--toolbar', '--slash', '--first', '--dark'];
const usage = 'usage: node layout.mjs --chromium PATH --base URL [--narrow PATH,PATH] [--width W] [--toolbar PATH] [--slash PATH] [--first PATH] [--dark 1]';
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
if (!options.chromium || options.base === undefined || !options.base.startsWith('http://127.0.0.1:')) {
  console.error(usage);
  process.exit(2);
}
const base = options.base.endsWith('/') ? options.base : options.base + '/';
const origin = new URL(base).origin;
const report = { errors: [] };

async function open(browser, width, height, path) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: options.dark === '1' ? 'dark' : 'light' });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    return url.startsWith(origin + '/') || url.startsWith('data:') ? route.continue() : route.abort('blockedbyclient');
  });
  const page = await context.newPage();
  page.on('pageerror', (error) => report.errors.push(`${path}: pageerror: ${error.message}`));
  page.on('console', (message) => { if (message.type() === 'error') report.errors.push(`${path}: console: ${message.text()}`); });
  await page.goto(base + path, { waitUntil: 'load' });
  if (await page.$('#lin-stats')) {
    await page.waitForFunction(() => (document.getElementById('lin-stats').textContent || '') !== '', null, { timeout: 300000 });
  }
  return { context, page };
}

let browser;
try {
  browser = await chromium.launch({
    executablePath: options.chromium, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  if (options.narrow !== undefined) {
    report.narrow = {};
    for (const path of options.narrow.split(',')) {
      const { context, page } = await open(browser, Number(options.width ?? 400), 800, path);
      report.narrow[path] = await page.evaluate(() => {
        const view = window.innerWidth;
        const scrolls = (el) => {
          for (let at = el.parentElement; at; at = at.parentElement) {
            const style = getComputedStyle(at);
            if ((style.overflowX === 'auto' || style.overflowX === 'scroll' || style.overflowX === 'hidden') &&
                at !== document.documentElement && at !== document.body) return true;
          }
          return false;
        };
        const wide = [];
        for (const el of document.body.querySelectorAll('*')) {
          const box = el.getBoundingClientRect();
          if (box.right <= view + 1 || box.width === 0 || scrolls(el)) continue;
          wide.push(`${el.tagName.toLowerCase()}.${(el.getAttribute('class') || '').split(/\s+/).join('.')} ${Math.round(box.width)}`);
          if (wide.length === 5) break;
        }
        const h1 = document.querySelector('h1');
        const title = h1 ? {
          width: Math.round(h1.getBoundingClientRect().width),
          cut: h1.scrollWidth > h1.clientWidth + 1,
          titleLength: (h1.getAttribute('title') || '').length,
          textLength: h1.textContent.length,
        } : null;
        const here = document.querySelector('header.top .crumb-here');
        const crumb = here ? {
          cut: here.scrollWidth > here.clientWidth + 1,
          titleLength: (here.getAttribute('title') || '').length,
          right: Math.round(here.getBoundingClientRect().right),
        } : null;
        const cut = [];
        for (const el of document.body.querySelectorAll('*')) {
          if (cut.length === 20) break;
          const style = getComputedStyle(el);
          if (style.overflowX !== 'hidden' && style.overflowY !== 'hidden') continue;
          if (el.scrollWidth <= el.clientWidth + 1 && el.scrollHeight <= el.clientHeight + 1) continue;
          cut.push({
            what: `${el.tagName.toLowerCase()}.${(el.getAttribute('class') || '').split(/\s+/).join('.')}`,
            text: el.textContent.length,
            title: (el.getAttribute('title') || '').length,
          });
        }
        return { page: document.documentElement.scrollWidth, view, wide, cut, title, crumb };
      });
      await context.close();
    }
  }
  if (options.toolbar !== undefined) {
    const { context, page } = await open(browser, 1280, 800, options.toolbar);
    const hits = () => page.evaluate(() => Object.fromEntries(['lin-fit', 'lin-impact'].map((id) => {
      const el = document.getElementById(id);
      if (!el) return [id, 'absent'];
      const box = el.getBoundingClientRect();
      const at = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return [id, at === el || el.contains(at) ? 'self' : at ? `${at.tagName.toLowerCase()}#${at.id}.${at.className}` : 'nothing'];
    })));
    report.toolbar = { before: await hits() };
    await page.locator('#lin-nodes .hit').first().click();
    await page.waitForFunction(() => !!document.querySelector('#lin-panel .lp-name'), null, { timeout: 300000 });
    report.toolbar.after = await hits();
    await context.close();
  }
  if (options.slash !== undefined) {
    const { context, page } = await open(browser, 1400, 900, options.slash);
    await page.focus('#colfilter');
    await page.keyboard.type('a/b');
    report.slash = await page.evaluate(() => ({
      value: document.getElementById('colfilter').value,
      focus: document.activeElement ? document.activeElement.id : null,
    }));
    await context.close();
  }
  if (options.first !== undefined) {
    const { context, page } = await open(browser, 1400, 900, options.first);
    report.first = await page.evaluate(() => {
      const canvas = document.getElementById('lin-canvas').getBoundingClientRect();
      let inView = 0;
      const groups = document.querySelectorAll('#lin-nodes g.node');
      for (const g of groups) {
        const box = g.getBoundingClientRect();
        if (box.right > canvas.left && box.left < canvas.right && box.bottom > canvas.top && box.top < canvas.bottom) inView += 1;
      }
      return { inView, drawn: groups.length, transform: document.getElementById('lin-viewport').getAttribute('transform') };
    });
    // The first node holds the keyboard focus while wheel steps zoom in far from it, until it is
    // out of view and no longer drawn: the focus must stay on it.
    report.first.focusKept = await page.evaluate(async () => {
      const hit = document.querySelector('#lin-nodes .hit');
      hit.focus();
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      const canvas = document.getElementById('lin-canvas');
      const r = canvas.getBoundingClientRect();
      for (let step = 0; step < 12; step++) {
        canvas.dispatchEvent(new WheelEvent('wheel', { deltaY: -200, clientX: r.right - 20, clientY: r.bottom - 80, bubbles: true, cancelable: true }));
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      }
      return document.activeElement === hit && !hit.parentNode.querySelector('.nbox');
    });
    // A wheel step moves the painted picture (the svg's CSS transform) and leaves the drawing as
    // it is; once the wheel rests the drawing follows the camera and the picture is put back.
    report.first.glide = await page.evaluate(async () => {
      const canvas = document.getElementById('lin-canvas');
      const svg = document.getElementById('lin-svg');
      const viewport = document.getElementById('lin-viewport');
      const r = canvas.getBoundingClientRect();
      // Frame by frame until the picture is put back, for at most five minutes.
      const rested = async () => {
        for (const deadline = Date.now() + 300000; svg.style.transform !== '' && Date.now() < deadline;) {
          await new Promise((done) => requestAnimationFrame(done));
        }
      };
      await rested();
      const before = viewport.getAttribute('transform');
      // The wheel's handler runs within the dispatch: right after it, the picture has moved and
      // the drawing not yet, however slow the machine.
      canvas.dispatchEvent(new WheelEvent('wheel', { deltaY: 60, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true }));
      const during = { drawingKept: viewport.getAttribute('transform') === before, moved: svg.style.transform !== '' };
      await rested();
      const after = { drawingMoved: viewport.getAttribute('transform') !== before, putBack: svg.style.transform === '' };
      return { during, after };
    });
    await context.close();
  }
  console.log(JSON.stringify(report));
  await browser.close();
} catch (error) {
  console.error(`browser failed: ${error && error.stack ? error.stack : error}`);
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
