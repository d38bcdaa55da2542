// Drives the live-run view of nuv's served lineage page in headless Chromium, as a person watching
// or replaying a run would, and reports what happened as one JSON object on standard output.
//
//   node live.mjs --chromium PATH --url LINEAGE_URL (--replay RUN | --live RUN | --idle)
//                 [--poll 1] [--release FILE [--release-when events]] [--wait-ms N] [--dark 1] [--reduced 1] [--screenshot PNG]
//
// --url is the served lineage page (for example http://127.0.0.1:PORT/lineage). Requests off its
// origin are blocked and listed. The report always has "offsite", "errors" (uncaught errors and
// console errors), "dialogs" and "elements" (counts of img, iframe, object, embed and dialog
// elements at the end), and "screenshot" (the bytes of the PNG when one was asked for).
//   --replay: "start" (the address, speed, play time and done flag right after loading
//     "?replay=RUN&t=90&speed=3"), "keys" (the play time after each of End, Home, L, L, J, ".",
//     ",", "5", K and K again, and whether K made it play), "end" (the node pills at the end, with
//     the count of BUILT/TESTED), "again" (the pills after Home and then End once more), "note"
//     (the play bar's note), "refocus" (with the view zoomed in so a node is out of it: whether
//     that node's hit area still has the focus once focusing it brought the node into view and
//     had it drawn).
//   --live: "lines" (the distinct liveLine values seen while the run went), "running" (whether a
//     node was ever drawn running), "pill" (the header pill texts seen), "final" (liveLine,
//     liveQuiet, the body classes, the toast's text and the node pills once the run ended or the
//     wait ran out), "follow" (aria-pressed after F, and after F again), "menu" (with a node
//     focused: the menu's label after Shift+F10, the item focused after Arrow Down, Arrow Up twice,
//     and whether Escape closed it and gave the focus back to the node), "panel" (the name on the
//     run panel's first running node, the name on the card a click on it opened, and whether the
//     card's close button brought the run panel back). With --release, FILE is
//     removed once the page has drawn the run in progress (a running node, or with
//     --release-when events, for a run that starts none, its first events), so a run held at its
//     first node goes on from there.
//   --idle: "picker" (the options of the overlay picker, with "(disabled)" after disabled ones).
//   --look: "boxes" (after "?replay=RUN" is loaded and played to its end: per node id its status
//     class, the computed stroke and fill of its box, and its corner tag) and "plain" (the stroke
//     and fill a box has with the live view off, for comparison).
// Every wait is for something the page shows (a text, a class, a drawn frame), for at most
// --wait-ms (default five minutes); a wait that runs out is reported, not slept through.
// Exit status 0 when the report was written, 2 on a usage error, 1 when the browser failed.
import { rmSync } from 'node:fs';
import { chromium } from 'playwright-core';

const args = process.argv.slice(2);
const usage = 'usage: node live.mjs --chromium PATH --url LINEAGE_URL (--replay RUN | --live RUN | --idle 1 | --look RUN) ' +
  '[--poll 1] [--release FILE [--release-when events]] [--wait-ms N] [--dark 1] [--reduced 1] [--screenshot PNG]';
if (args.includes('--help') || args.includes('-h')) {
  console.log(usage);
  process.exit(0);
}
const known = ['--chromium', '--url', '--replay', '--live', '--idle', '--look', '--poll', '--release', '--release-when', '--wait-ms', '--dark', '--reduced', '--screenshot'];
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
if (!options.chromium || !options.url || [options.replay, options.live, options.idle, options.look].filter(Boolean).length !== 1) {
  console.error(usage);
  process.exit(2);
}
const waitMs = Number(options['wait-ms'] || 300000);
const origin = new URL(options.url).origin;

const report = { offsite: [], errors: [], dialogs: [] };
let browser;
try {
  browser = await chromium.launch({ executablePath: options.chromium, args: ['--no-sandbox'] });
  const context = await browser.newContext({
    viewport: { width: 1400, height: 900 },
    colorScheme: options.dark === '1' ? 'dark' : 'light',
    reducedMotion: options.reduced === '1' ? 'reduce' : 'no-preference',
  });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (new URL(url).origin === origin) return route.continue();
    report.offsite.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') report.errors.push(m.text()); });
  page.on('pageerror', (e) => report.errors.push(String(e && e.stack ? e.stack : e)));
  page.on('dialog', (d) => { report.dialogs.push(d.message()); d.dismiss().catch(() => {}); });

  const pills = () => page.evaluate(() => [...document.querySelectorAll('#lin-nodes g.lv-node')].map((g) => {
    const t = g.querySelector('.lv-pill text');
    return [g.getAttribute('data-node'), t ? t.textContent : null];
  }));
  const ptime = () => page.evaluate(() => document.getElementById('lv-ptime').textContent);
  // Two animation frames of the page: whatever a key or an event scheduled has been drawn.
  const frames = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  // Waits until `fn` holds in the page; false (not an exception) when --wait-ms runs out first.
  const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: waitMs }).then(() => true, (error) => {
    if (error && error.name === 'TimeoutError') return false;
    throw error;
  });
  // The play time once it reads as wanted: 'end' (the time is the length), 'start' (0:00) or any.
  const playedTo = async (where) => {
    if (where) {
      await until((w) => {
        const [at, length] = document.getElementById('lv-ptime').textContent.split(' / ');
        return w === 'end' ? at === length : at === '0:00';
      }, where);
    }
    await frames();
    return ptime();
  };

  if (options.replay) {
    const run = options.replay;
    await page.goto(`${options.url}?replay=${encodeURIComponent(run)}&t=90&speed=3`);
    await page.waitForFunction(() => {
      const t = document.getElementById('lv-ptime');
      return t && t.textContent !== 'loading…';
    }, null, { timeout: waitMs });
    report.start = await page.evaluate(() => ({
      speed: document.getElementById('lv-speed').value,
      ptime: document.getElementById('lv-ptime').textContent,
      done: document.body.classList.contains('lv-done'),
      error: document.getElementById('lv-pnote').textContent,
    }));
    await page.locator('#lin-svg').click({ position: { x: 5, y: 5 } });
    const keys = {};
    const goes = { End: 'end', Home: 'start' };
    for (const key of ['End', 'Home', 'l', 'l', 'j', '.', ',', '5']) {
      await page.keyboard.press(key);
      keys[Object.keys(keys).length + ':' + key] = await playedTo(goes[key]);
    }
    await page.keyboard.press('k');
    keys.playing = await until(() => document.body.classList.contains('lv-playing'));
    await page.keyboard.press('k');
    keys.paused = await until(() => !document.body.classList.contains('lv-playing'));
    report.keys = keys;
    await page.keyboard.press('End');
    await playedTo('end');
    const end = await pills();
    report.end = { pills: end, built: end.filter(([, p]) => p === 'BUILT' || p === 'TESTED').length };
    await page.keyboard.press('Home');
    await playedTo('start');
    report.home = await pills();
    await page.keyboard.press('End');
    await playedTo('end');
    report.again = await pills();
    report.note = await page.evaluate(() => document.getElementById('lv-pnote').textContent);
    report.address = await page.evaluate(() => location.search);
    // Zoomed in on the middle, some node is out of the view and drawn as its hit area alone;
    // focusing that hit area brings the node into view, where it is drawn in full.
    const refocus = {};
    const box = await page.locator('#lin-canvas').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const bare = () => page.evaluate(() => {
      // A node out of the view keeps only its hit area, of no size.
      const g = [...document.querySelectorAll('#lin-nodes g[data-id]')].find((n) => {
        const hit = n.querySelector('.hit');
        return hit && hit.getAttribute('width') === '0' && !n.querySelector('.lv-pill');
      });
      return g ? g.getAttribute('data-id') : null;
    });
    for (let step = 0; step < 12 && !refocus.node; step++) {
      await page.mouse.wheel(0, -400);
      // The drawing follows the wheel once it rests: wait for a drawn frame after that.
      await until(() => !document.getElementById('lin-svg').style.transform);
      await frames();
      refocus.node = await bare();
    }
    if (refocus.node) {
      await page.evaluate((id) => document.querySelector(`#lin-nodes g[data-id="${CSS.escape(id)}"] .hit`).focus(), refocus.node);
      refocus.drawn = await until((id) => !!document.querySelector(`#lin-nodes g[data-id="${CSS.escape(id)}"] .lv-pill`), refocus.node);
      await frames();
      refocus.kept = await page.evaluate((id) => {
        const a = document.activeElement;
        return !!a && a.classList.contains('hit') && a.parentNode.getAttribute('data-id') === id;
      }, refocus.node);
      refocus.active = await page.evaluate(() => {
        const a = document.activeElement;
        return a ? a.tagName + (a.getAttribute('class') ? '.' + a.getAttribute('class') : '') : null;
      });
    }
    report.refocus = refocus;
  } else if (options.live) {
    const run = options.live;
    await page.goto(`${options.url}?live=${encodeURIComponent(run)}${options.poll === '1' ? '&poll=1' : ''}`);
    const lines = new Set();
    const pillTexts = new Set();
    let running = false;
    let followed = false;
    let released = !options.release;
    const release = () => {
      if (released) return;
      released = true;
      rmSync(options.release, { force: true });
    };
    const deadline = Date.now() + waitMs;
    while (Date.now() < deadline) {
      const s = await page.evaluate(() => ({
        line: document.body.dataset.liveLine,
        quiet: document.body.dataset.liveQuiet,
        done: document.body.classList.contains('lv-done'),
        running: document.querySelectorAll('#lin-nodes g.lv-running').length,
        pill: (document.querySelector('.lin-status') || {}).textContent,
      }));
      lines.add(s.line);
      pillTexts.add(s.pill);
      if (s.running) running = true;
      if (!followed && s.running) {
        followed = true;
        const pressed = [];
        await page.locator('#lin-svg').click({ position: { x: 5, y: 5 } });
        await page.keyboard.press('f');
        pressed.push(await page.evaluate(() => document.getElementById('lv-follow').getAttribute('aria-pressed')));
        await page.keyboard.press('f');
        pressed.push(await page.evaluate(() => document.getElementById('lv-follow').getAttribute('aria-pressed')));
        report.follow = pressed;
        const hit = page.locator('#lin-nodes g.lv-node .hit').first();
        await hit.focus();
        // Focusing a node brings it into view, where it is drawn in full on a later frame.
        await frames();
        const before = await page.evaluate(() => document.activeElement.getAttribute('aria-label'));
        await page.keyboard.press('Shift+F10');
        const menu = { focused: before };
        menu.label = await page.evaluate(() => {
          const m = document.querySelector('.lv-menu');
          return m && !m.hidden ? m.getAttribute('aria-label') : null;
        });
        menu.first = await page.evaluate(() => document.activeElement.textContent);
        await page.keyboard.press('ArrowDown');
        menu.down = await page.evaluate(() => document.activeElement.textContent);
        await page.keyboard.press('ArrowUp');
        await page.keyboard.press('ArrowUp');
        menu.wrapped = await page.evaluate(() => document.activeElement.textContent);
        await page.keyboard.press('Escape');
        menu.closed = await page.evaluate(() => document.querySelector('.lv-menu').hidden);
        menu.back = await page.evaluate((label) => document.activeElement.classList.contains('hit') &&
          document.activeElement.getAttribute('aria-label').split(', ')[0] === label.split(', ')[0], before);
        report.menu = menu;
        // The run panel's "Now running" list selects the node it names, and the card's close
        // button brings the run panel back.
        const chosen = { name: null };
        await page.waitForFunction(() => document.querySelector('#lin-panel .lv-running-node .lv-name'), null, { timeout: waitMs, polling: 50 })
          .then(async () => {
            chosen.name = await page.evaluate(() => document.querySelector('#lin-panel .lv-running-node .lv-name').textContent);
            await page.locator('#lin-panel .lv-running-node').first().click();
            await frames();
            chosen.card = await page.evaluate(() => {
              const name = document.querySelector('#lin-panel .lp-title .lp-name');
              return name && document.querySelector('#lin-panel .lv-card') ? name.textContent : null;
            });
            await page.locator('#lin-panel .lp-close').click();
            await frames();
            chosen.back = await page.evaluate(() => !!document.querySelector('#lin-panel .lv-run'));
          })
          .catch(() => { chosen.waited = 'no running node was listed in the run panel'; });
        report.panel = chosen;
      }
      if (s.running || (options['release-when'] === 'events' && s.line && s.line !== '0')) release();
      if (s.done && s.quiet === '1') break;
      // Only paces the samples: the loop itself waits for the run's end, for at most --wait-ms.
      await page.waitForTimeout(150);
    }
    release();
    report.lines = [...lines];
    report.running = running;
    report.pill = [...pillTexts];
    report.final = await page.evaluate(() => ({
      line: document.body.dataset.liveLine,
      quiet: document.body.dataset.liveQuiet,
      classes: document.body.className,
      toast: (document.querySelector('.lv-toast') || {}).textContent,
    }));
    report.final.pills = await pills();
  } else if (options.look) {
    const boxes = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#lin-nodes g.node')].map((g) => {
      const box = g.querySelector('.nbox');
      const style = box ? getComputedStyle(box) : null;
      const status = (g.getAttribute('class') || '').split(/\s+/).find((c) => c.startsWith('lv-') && c !== 'lv-node') || null;
      const tag = g.querySelector('.lv-kind');
      return [g.getAttribute('data-id'), { status, stroke: style && style.stroke, fill: style && style.fill, tag: tag ? tag.textContent : null }];
    })));
    await page.goto(options.url);
    await page.waitForFunction(() => (document.getElementById('lin-stats') || {}).textContent, null, { timeout: waitMs });
    report.plain = await boxes();
    await page.goto(`${options.url}?replay=${encodeURIComponent(options.look)}`);
    await page.waitForFunction(() => {
      const t = document.getElementById('lv-ptime');
      return t && t.textContent !== 'loading…' && t.textContent !== '0:00 / 0:00';
    }, null, { timeout: waitMs });
    await page.locator('#lin-svg').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('End');
    // The end is drawn on the next animation frame: wait until the play bar reads the end.
    await page.waitForFunction(() => {
      const [at, length] = document.getElementById('lv-ptime').textContent.split(' / ');
      return at === length;
    }, null, { timeout: waitMs });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    report.boxes = await boxes();
  } else {
    // What the picker reads is known once the page has had the server's list of live runs and
    // handled it: the page's own fetch counts the answers it has finished with.
    await page.addInitScript(() => {
      const fetched = window.fetch.bind(window);
      window.__liveAnswers = 0;
      window.fetch = (url, init) => fetched(url, init).then((answer) => {
        if (!String(url).endsWith('api/runs/live')) return answer;
        const json = answer.json.bind(answer);
        answer.json = () => json().finally(() => setTimeout(() => { window.__liveAnswers += 1; }, 0));
        return answer;
      });
    });
    await page.goto(options.url);
    report.asked = await until(() => window.__liveAnswers > 0);
    report.picker = await page.evaluate(() => [...document.querySelectorAll('#lin-overlay option')]
      .map((o) => o.textContent + (o.disabled ? ' (disabled)' : '')));
  }
  if (options.screenshot) report.screenshot = (await page.screenshot({ path: options.screenshot })).length;
  report.elements = await page.evaluate(() => Object.fromEntries(['img', 'iframe', 'object', 'embed', 'dialog']
    .map((t) => [t, document.getElementsByTagName(t).length])));
  await browser.close();
  console.log(JSON.stringify(report));
} catch (error) {
  console.error(String(error && error.stack ? error.stack : error));
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
