// The live-run view of the lineage page: one run of `nuv state build`, `run` or `test` followed on
// the graph while it goes, or replayed from its journal afterwards.
//
// The first half is `NuvLive`: what the view decides, as plain functions with no page around them
// (folding run events, the replay timeline and its lookups, the graph walks of follow scopes and
// the camera of follow mode), so node can run them on their own. The second half is a plugin of the
// lineage explorer that connects to the run, plays it back and draws it; it runs only on the served
// page. Every value it writes goes in as text; the one piece of markup it inserts is the node card
// fragment that the page's own server escaped.
(function (root) {
  'use strict';

  // ---------------------------------------------------------------------------------------------
  // NuvLive: the run model and the camera decisions
  // ---------------------------------------------------------------------------------------------

  const MIN_READABLE = 0.6;
  const MAX_FOLLOW = 1.15;
  const PAD = 80;
  const MOVE_EVERY = 1000;
  const FINISHED = ['success', 'error', 'skipped', 'unknown'];
  const SPEEDS = [0.25, 0.5, 1, 2, 4, 8, 16, 64];
  const KEYFRAME_EVERY = 256;
  const STATUSES = ['queued', 'running', 'success', 'error', 'skipped', 'unknown'];
  const STAT_KEYS = ['started_at', 'finished_at', 'duration_ms', 'compile_ms', 'execute_ms', 'rows_affected', 'thread'];

  function isFinished(status) { return FINISHED.indexOf(status) >= 0; }

  function timeOf(at) {
    if (typeof at !== 'string' || at === '') return null;
    const t = Date.parse(at);
    return Number.isFinite(t) ? t : null;
  }

  function newRun(id) {
    return {
      id: id == null ? null : String(id), scope: null, mode: null, live: true,
      startedAt: null, finishedAt: null, outcome: null,
      requested: [], nodes: Object.create(null), log: [], unreadable: 0, lastId: 0, ended: null,
    };
  }

  function newNode(id, requested) {
    return {
      id, requested, status: 'queued', startedAt: null, finishedAt: null, thread: null, stats: null,
      tests: { passed: 0, failed: 0, warned: 0, skipped: 0, unknown: 0 },
    };
  }

  // The node's state in the run, made when the run first mentions it. A run that didn't say what
  // it was asked to do counts every node it mentions as requested.
  function nodeOf(run, id) {
    let n = run.nodes[id];
    if (!n) {
      n = newNode(id, run.requested.length === 0);
      run.nodes[id] = n;
    }
    return n;
  }

  function cloneRun(run) {
    const copy = Object.assign({}, run);
    copy.requested = run.requested.slice();
    copy.log = run.log.slice();
    copy.nodes = Object.create(null);
    for (const id in run.nodes) {
      const n = run.nodes[id];
      copy.nodes[id] = Object.assign({}, n, { tests: Object.assign({}, n.tests) });
    }
    return copy;
  }

  function lastPart(id) {
    const s = String(id);
    const i = s.lastIndexOf('.');
    return i >= 0 ? s.slice(i + 1) : s;
  }

  // Folds one event into the run; gives the ids of the nodes it changed.
  function apply(run, ev) {
    if (!ev || typeof ev !== 'object') return [];
    if (run.scope == null && typeof ev.scope === 'string' && ev.scope) run.scope = ev.scope;
    const t = timeOf(ev.at);
    const changed = [];
    switch (ev.kind) {
      case 'run_started': {
        run.mode = typeof ev.mode === 'string' ? ev.mode : null;
        run.live = ev.live !== false;
        run.startedAt = t;
        run.requested = Array.isArray(ev.nodes) ? ev.nodes.map(String) : [];
        for (const id of run.requested) {
          const n = run.nodes[id];
          if (n) n.requested = true;
          else run.nodes[id] = newNode(id, true);
          changed.push(id);
        }
        const count = run.requested.length;
        run.log.push({ at: t, kind: 'run_started', text: 'Run started: ' + count + (count === 1 ? ' node' : ' nodes') });
        break;
      }
      case 'node_queued': {
        if (ev.node == null) break;
        const n = nodeOf(run, String(ev.node));
        if (!isFinished(n.status)) n.status = 'queued';
        changed.push(n.id);
        break;
      }
      case 'node_started': {
        if (ev.node == null) break;
        const n = nodeOf(run, String(ev.node));
        n.status = 'running';
        n.startedAt = t;
        n.thread = ev.thread == null ? null : String(ev.thread);
        changed.push(n.id);
        run.log.push({ at: t, kind: 'started', node: n.id });
        break;
      }
      case 'node_finished': {
        if (ev.node == null) break;
        const n = nodeOf(run, String(ev.node));
        const given = ev.stats && typeof ev.stats === 'object' ? ev.stats : {};
        const merged = Object.assign({}, n.stats || {});
        for (const key of STAT_KEYS) if (given[key] != null) merged[key] = given[key];
        merged.status = typeof given.status === 'string' && given.status ? given.status : 'unknown';
        for (const key in given) if (!(key in merged)) merged[key] = given[key];
        n.stats = merged;
        n.status = STATUSES.indexOf(merged.status) >= 0 && isFinished(merged.status) ? merged.status : 'unknown';
        if (n.startedAt == null) n.startedAt = timeOf(merged.started_at);
        const finished = timeOf(merged.finished_at);
        n.finishedAt = finished != null ? finished : t;
        if (n.thread == null && merged.thread != null) n.thread = String(merged.thread);
        changed.push(n.id);
        run.log.push({ at: t, kind: n.status, node: n.id, rows: typeof merged.rows_affected === 'number' ? merged.rows_affected : null });
        break;
      }
      case 'check_finished': {
        const covers = Array.isArray(ev.covers) ? ev.covers.map(String) : [];
        const bucket = ['passed', 'failed', 'warned', 'skipped'].indexOf(ev.status) >= 0 ? ev.status : 'unknown';
        for (const id of covers) {
          const n = run.nodes[id];
          if (!n) continue;
          n.tests[bucket] += 1;
          changed.push(id);
        }
        if (ev.status === 'failed' && (covers.length === 0 || changed.length > 0)) {
          let text = 'A test';
          if (covers.length) text += ' on ' + covers.map(lastPart).join(', ');
          text += ' failed (' + String(ev.check == null ? '' : ev.check) + ')';
          run.log.push({ at: t, kind: 'test_failed', text });
        }
        break;
      }
      case 'run_finished': {
        run.outcome = ev.outcome == null ? null : String(ev.outcome);
        run.finishedAt = t;
        for (const id in run.nodes) {
          const n = run.nodes[id];
          if (!isFinished(n.status)) {
            n.status = 'unknown';
            changed.push(id);
          }
        }
        run.log.push({ at: t, kind: 'run_finished', text: 'Run finished: ' + (run.outcome == null ? 'outcome not said' : run.outcome) });
        break;
      }
      default:
        break;
    }
    return changed;
  }

  function requestedCount(run) {
    return run.requested.length || Object.keys(run.nodes).length;
  }

  function counts(run) {
    const c = { queued: 0, running: 0, success: 0, error: 0, skipped: 0, unknown: 0 };
    for (const id in run.nodes) c[run.nodes[id].status] = (c[run.nodes[id].status] || 0) + 1;
    return c;
  }

  function took(node) {
    if (!node) return null;
    const d = node.stats && node.stats.duration_ms;
    if (typeof d === 'number' && Number.isFinite(d)) return d;
    if (node.startedAt != null && node.finishedAt != null) return Math.max(0, node.finishedAt - node.startedAt);
    return null;
  }

  // Rows written so far: the sum over the nodes that ran to an end that may have written rows, and
  // how many of them didn't say.
  function rows(run) {
    const r = { finished: 0, reported: 0, sum: 0, builtMissing: 0, failedMissing: 0 };
    for (const id in run.nodes) {
      const n = run.nodes[id];
      if (n.status !== 'success' && n.status !== 'error' && n.status !== 'unknown') continue;
      r.finished += 1;
      const v = n.stats && n.stats.rows_affected;
      if (typeof v === 'number' && Number.isFinite(v)) {
        r.reported += 1;
        r.sum += v;
      } else if (n.status === 'success') r.builtMissing += 1;
      else r.failedMissing += 1;
    }
    return r;
  }

  function pad2(n) { return (n < 10 ? '0' : '') + n; }

  function duration(ms) {
    if (typeof ms !== 'number' || !Number.isFinite(ms)) return null;
    if (ms < 1000) return Math.round(ms) + 'ms';
    if (ms < 60000) return (ms / 1000).toFixed(1) + 's';
    let m = Math.floor(ms / 60000);
    let s = Math.round((ms - m * 60000) / 1000);
    if (s === 60) { m += 1; s = 0; }
    return m + 'm ' + pad2(s) + 's';
  }

  function playTime(ms) {
    const all = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
    const h = Math.floor(all / 3600);
    const m = Math.floor((all % 3600) / 60);
    const s = all % 60;
    return h > 0 ? h + ':' + pad2(m) + ':' + pad2(s) : m + ':' + pad2(s);
  }

  // The replay of a journal: entries {id, ev} in journal order. Events of another run are left out.
  function timeline(entries, runId) {
    const items = [];
    let prev = null;
    for (const entry of entries || []) {
      const ev = entry && entry.ev !== undefined ? entry.ev : entry;
      if (!ev || typeof ev !== 'object') continue;
      if (runId != null && ev.run_id != null && String(ev.run_id) !== String(runId)) continue;
      const t = timeOf(ev.at);
      const item = { id: entry && entry.id != null ? entry.id : items.length + 1, ev, at: t, adjusted: false };
      if (t == null || (prev != null && t < prev)) {
        item.at = prev;
        item.adjusted = true;
      } else prev = t;
      items.push(item);
    }
    let t0 = null;
    for (const it of items) if (it.ev.kind === 'run_started' && !it.adjusted && it.at != null) { t0 = it.at; break; }
    if (t0 == null) for (const it of items) if (it.at != null) { t0 = it.at; break; }
    if (t0 == null) t0 = 0;
    let adjusted = 0;
    for (const it of items) {
      if (it.at == null || it.at < t0) { it.at = t0; it.adjusted = true; }
      if (it.adjusted) {
        adjusted += 1;
        // Played at the time it was given, so the fold and the running curve agree with the bar.
        it.ev = Object.assign({}, it.ev, { at: new Date(it.at).toISOString() });
      }
    }
    const t1 = items.length ? Math.max(t0, items[items.length - 1].at) : t0;

    const run = newRun(runId);
    const keyframes = [{ index: 0, run: cloneRun(run) }];
    const markers = [];
    const lastIndex = Object.create(null);
    let finished = false;
    for (let i = 0; i < items.length; i++) {
      const it = items[i];
      const ev = it.ev;
      apply(run, ev);
      if (ev.node != null) lastIndex[String(ev.node)] = i + 1;
      if (ev.kind === 'check_finished' && Array.isArray(ev.covers)) for (const id of ev.covers) lastIndex[String(id)] = i + 1;
      if (ev.kind === 'node_finished' && ev.stats && ev.stats.status === 'error' && ev.node != null) {
        markers.push({ kind: 'error', node: String(ev.node), at: it.at, index: i + 1, inferred: it.adjusted });
      }
      if (ev.kind === 'run_finished' && !finished) {
        finished = true;
        markers.push({ kind: 'finished', outcome: ev.outcome == null ? null : String(ev.outcome), at: it.at, index: i + 1, inferred: it.adjusted });
      }
      if ((i + 1) % KEYFRAME_EVERY === 0) keyframes.push({ index: i + 1, run: cloneRun(run) });
    }

    // How many nodes run at once over the run.
    const changes = [];
    for (const id in run.nodes) {
      const n = run.nodes[id];
      if (n.startedAt == null) continue;
      const s = Math.max(t0, n.startedAt);
      const e = Math.max(s, n.finishedAt != null ? n.finishedAt : t1);
      changes.push([s, 1], [e, -1]);
    }
    changes.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    const steps = [[t0, 0]];
    let running = 0;
    let peak = 0;
    for (const [t, d] of changes) {
      running += d;
      const last = steps[steps.length - 1];
      if (last[0] === t) last[1] = running;
      else steps.push([t, running]);
      if (running > peak) peak = running;
    }
    return { items, t0, t1, keyframes, markers, steps, peak, finished, live: run.live, run, lastIndex, adjusted };
  }

  // The number of events at or before a time.
  function indexAt(tl, time) {
    let lo = 0;
    let hi = tl.items.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (tl.items[mid].at <= time) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  function stateAfter(tl, n) {
    const count = Math.max(0, Math.min(tl.items.length, n | 0));
    const k = Math.min(tl.keyframes.length - 1, Math.floor(count / KEYFRAME_EVERY));
    const frame = tl.keyframes[k];
    const run = cloneRun(frame.run);
    for (let i = frame.index; i < count; i++) apply(run, tl.items[i].ev);
    return run;
  }

  function stateAt(tl, time) { return stateAfter(tl, indexAt(tl, time)); }

  function runningAt(tl, time) {
    let lo = 0;
    let hi = tl.steps.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (tl.steps[mid][0] <= time) lo = mid + 1;
      else hi = mid;
    }
    return lo === 0 ? 0 : tl.steps[lo - 1][1];
  }

  function nextSpeed(speed, dir) {
    let i = SPEEDS.indexOf(speed);
    if (i < 0) i = SPEEDS.indexOf(1);
    const j = Math.max(0, Math.min(SPEEDS.length - 1, i + (dir < 0 ? -1 : 1)));
    return SPEEDS[j];
  }

  // --- the graph ---

  function adjacency(edges) {
    const down = new Map();
    const up = new Map();
    for (const e of edges || []) {
      if (!e || e.from == null || e.to == null) continue;
      const from = String(e.from);
      const to = String(e.to);
      if (!down.has(from)) down.set(from, []);
      if (!up.has(to)) up.set(to, []);
      down.get(from).push(to);
      up.get(to).push(from);
    }
    return { down, up };
  }

  function reach(links, id) {
    const seen = new Set([id]);
    const stack = [id];
    while (stack.length) {
      const next = links.get(stack.pop());
      if (!next) continue;
      for (const n of next) if (!seen.has(n)) { seen.add(n); stack.push(n); }
    }
    return seen;
  }

  // The nodes a follow scope covers, or null for the whole run.
  function scopeSet(adj, scope) {
    if (!scope || scope.id == null) return null;
    if (scope.dir === 'up') return reach(adj.up, scope.id);
    if (scope.dir === 'self') return new Set([scope.id]);
    return reach(adj.down, scope.id);
  }

  // The queued nodes downstream of a node: the work it holds up.
  function blocking(run, adj, id) {
    let count = 0;
    for (const n of reach(adj.down, id)) {
      if (n === id) continue;
      const s = run.nodes[n];
      if (s && s.status === 'queued') count += 1;
    }
    return count;
  }

  // --- the camera: screen = view + graph × zoom ---

  function posOf(pos, id) {
    if (!pos) return null;
    return typeof pos.get === 'function' ? pos.get(id) : pos[id];
  }

  // The bounds of the given nodes' boxes, or null when none has a place.
  function box(ids, pos, size) {
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (const id of ids) {
      const p = posOf(pos, id);
      if (!p) continue;
      const w = p.w != null ? p.w : size.w;
      const h = p.h != null ? p.h : size.head;
      x0 = Math.min(x0, p.x); y0 = Math.min(y0, p.y);
      x1 = Math.max(x1, p.x + w); y1 = Math.max(y1, p.y + h);
    }
    if (x0 === Infinity) return null;
    return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
  }

  // The view (its size and inset) as a centre and a size of at least 1.
  function region(frame) {
    const i = Object.assign({ top: 0, right: 0, bottom: 0, left: 0 }, frame.inset || {});
    const w = Math.max(1, frame.w - i.left - i.right);
    const h = Math.max(1, frame.h - i.top - i.bottom);
    return { cx: i.left + w / 2, cy: i.top + h / 2, w, h };
  }

  function centreOn(b, k, frame) {
    const r = region(frame);
    return { x: r.cx - (b.x + b.w / 2) * k, y: r.cy - (b.y + b.h / 2) * k, k };
  }

  function fit(b, limit, frame) {
    const r = region(frame);
    const pad = Math.min(PAD, r.w / 6, r.h / 6);
    let k = Math.min(limit, (r.w - 2 * pad) / Math.max(b.w, 1e-9), (r.h - 2 * pad) / Math.max(b.h, 1e-9));
    if (!(k > 0)) k = 0.01;
    return centreOn(b, k, frame);
  }

  function fitReadable(b, keep, frame) {
    const c = fit(b, MAX_FOLLOW, frame);
    if (c.k >= MIN_READABLE) return c;
    return centreOn(keep || b, MIN_READABLE, frame);
  }

  function screenCentre(id, pos, size, camera) {
    const p = posOf(pos, id);
    if (!p) return null;
    const w = p.w != null ? p.w : size.w;
    const h = p.h != null ? p.h : size.head;
    return { x: camera.x + (p.x + w / 2) * camera.k, y: camera.y + (p.y + h / 2) * camera.k };
  }

  // Of the running nodes, the one holding up the most queued work; then the one nearest the view's
  // centre, so the camera travels least; then the lower id, so the choice is always the same.
  function chooseFocus(o) {
    const r = region(o.frame);
    const cam = o.camera || { x: 0, y: 0, k: 1 };
    let best = null;
    for (const id of o.ids) {
      const s = o.run.nodes[id];
      if (!s || s.status !== 'running') continue;
      const blocks = blocking(o.run, o.adj, id);
      const c = screenCentre(id, o.pos, o.size, cam);
      const dist = c ? Math.hypot(c.x - r.cx, c.y - r.cy) : Infinity;
      if (!best || blocks > best.blocks || (blocks === best.blocks && (dist < best.dist || (dist === best.dist && id < best.id)))) {
        best = { id, blocks, dist };
      }
    }
    return best ? best.id : null;
  }

  // Where follow mode wants the camera, and why.
  function follow(o) {
    const run = o.run;
    const scope = o.scope || null;
    const pool = scope ? o.ids.filter((id) => scope.has(id)) : o.ids;
    const running = pool.filter((id) => run.nodes[id] && run.nodes[id].status === 'running').sort();
    if (running.length) {
      const b = box(running, o.pos, o.size);
      if (b) {
        const c = fit(b, MAX_FOLLOW, o.frame);
        if (c.k >= MIN_READABLE) return { mode: 'running', camera: c, ids: running, focus: null };
        const focus = o.focus && running.indexOf(o.focus) >= 0
          ? o.focus
          : chooseFocus({ ids: running, run, adj: o.adj, pos: o.pos, size: o.size, camera: o.camera, frame: o.frame });
        const fb = box([focus], o.pos, o.size);
        return { mode: 'focus', focus, camera: fb ? fit(fb, MAX_FOLLOW, o.frame) : null, blocks: blocking(run, o.adj, focus), ids: running };
      }
    }
    if (scope) {
      let open = false;
      for (const id of scope) {
        const s = run.nodes[id];
        if (s && (s.status === 'queued' || s.status === 'running')) { open = true; break; }
      }
      if (!open) {
        const b = box(pool, o.pos, o.size);
        const keep = o.root != null ? box([o.root], o.pos, o.size) : null;
        return { mode: 'scope-done', camera: b ? fitReadable(b, keep, o.frame) : null, focus: null };
      }
    }
    if (o.done) return { mode: 'done', camera: null, focus: null };
    const next = pool.filter((id) => {
      const s = run.nodes[id];
      if (!s || s.status !== 'queued') return false;
      for (const p of o.adj.up.get(id) || []) {
        const ps = run.nodes[p];
        if (ps && !isFinished(ps.status)) return false;
      }
      return true;
    }).sort();
    if (next.length) {
      const b = box(next, o.pos, o.size);
      if (b) return { mode: 'next', camera: fitReadable(b, null, o.frame), ids: next, focus: null };
    }
    return { mode: 'idle', camera: null, focus: null };
  }

  // The view at the end of a run: the whole graph, else what ran, else what failed, when readable.
  function finalView(o) {
    const all = box(o.ids, o.pos, o.size);
    if (all) {
      const c = fit(all, 1, o.frame);
      if (c.k >= MIN_READABLE) return c;
    }
    const ran = o.ids.filter((id) => {
      const s = o.run.nodes[id];
      return s && (s.status === 'success' || s.status === 'error' || s.status === 'unknown' || s.status === 'running');
    });
    const rb = box(ran, o.pos, o.size);
    if (rb) {
      const c = fit(rb, 1, o.frame);
      if (c.k >= MIN_READABLE) return c;
    }
    const bad = o.ids.filter((id) => {
      const s = o.run.nodes[id];
      return s && (s.status === 'error' || s.status === 'skipped');
    });
    const bb = box(bad, o.pos, o.size);
    return bb ? fitReadable(bb, null, o.frame) : null;
  }

  function moved(prev, next) {
    if (!next) return false;
    if (!prev) return true;
    return Math.abs(next.k - prev.k) > 0.01 * Math.abs(prev.k) || Math.abs(next.x - prev.x) > 4 || Math.abs(next.y - prev.y) > 4;
  }

  // The running nodes whose box lies wholly outside the view, with the side each is furthest past.
  function offscreen(o) {
    const out = [];
    const cam = o.camera;
    for (const id of o.ids) {
      const s = o.run.nodes[id];
      if (!s || s.status !== 'running') continue;
      const p = posOf(o.pos, id);
      if (!p) continue;
      const w = (p.w != null ? p.w : o.size.w) * cam.k;
      const h = (p.h != null ? p.h : o.size.head) * cam.k;
      const x = cam.x + p.x * cam.k;
      const y = cam.y + p.y * cam.k;
      const past = { left: -(x + w), right: x - o.frame.w, top: -(y + h), bottom: y - o.frame.h };
      let side = null;
      for (const k of ['left', 'right', 'top', 'bottom']) if (past[k] > 0 && (side == null || past[k] > past[side])) side = k;
      if (side) out.push({ id, side });
    }
    return out;
  }

  // What the announcer says of a log item: its text, or by its kind after the node's name.
  function said(item, nameOf) {
    if (item.text != null) return item.text;
    const name = nameOf ? nameOf(item.node) : String(item.node);
    switch (item.kind) {
      case 'started': return name + ' started';
      case 'success': return name + ' built';
      case 'error': return name + ' failed';
      case 'skipped': return name + ' skipped';
      default: return name + ': outcome not reported';
    }
  }

  // Everything queued for the announcer as one message: the last three and how many more.
  function announcement(queue) {
    if (!queue || !queue.length) return '';
    if (queue.length > 3) {
      return queue.slice(-3).join('. ') + '. And ' + (queue.length - 3) + ' more.';
    }
    return queue.join('. ') + '.';
  }

  const NuvLive = {
    MIN_READABLE, MAX_FOLLOW, MOVE_EVERY, FINISHED, SPEEDS, KEYFRAME_EVERY,
    newRun, apply, counts, took, rows, duration, requestedCount, timeOf,
    adjacency, reach, scopeSet, blocking,
    cloneRun, timeline, indexAt, stateAfter, stateAt, runningAt, nextSpeed, playTime,
    box, region, fit, fitReadable, chooseFocus, follow, finalView, moved, offscreen,
    said, announcement,
  };
  root.NuvLive = NuvLive;
})(typeof window !== 'undefined' ? window : globalThis);
