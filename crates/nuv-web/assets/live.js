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
    // The caller may hand over the running nodes among `ids` and the queued ones (all of them, or
    // only those whose upstream in the run has finished, the only ones `next` takes); only those
    // of them that still run or wait count.
    const isRunning = (id) => run.nodes[id] && run.nodes[id].status === 'running';
    const running = (o.running ? o.running.filter((id) => (!scope || scope.has(id)) && isRunning(id)) : pool.filter(isRunning)).sort();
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
    const next = (o.queued ? o.queued.filter((id) => !scope || scope.has(id)) : pool).filter((id) => {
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

  // The tag in a node's corner while the view is on: "py" for a model whose SQL couldn't be read
  // (most often a Python model), else its kind. An opaque seed or snapshot is no Python model.
  function kindTag(node) {
    const kind = String((node && node.kind) || 'model');
    return node && node.opaque && kind === 'model' ? 'py' : kind;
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
    said, announcement, kindTag,
  };
  root.NuvLive = NuvLive;

  if (typeof document === 'undefined') return;
  if (!Array.isArray(root.NuvExplorerPlugins)) root.NuvExplorerPlugins = [];
  root.NuvExplorerPlugins.push(function (api) { livePlugin(api, NuvLive); });

  // ---------------------------------------------------------------------------------------------
  // The explorer plugin: connection, playback, drawing and panels
  // ---------------------------------------------------------------------------------------------

  function livePlugin(api, L) {
    if (!api.served) return;
    const SVGNS = 'http://www.w3.org/2000/svg';
    const doc = api.doc;
    const byId = api.byId;
    const nameOf = api.nameOf;
    const enc = api.enc || encodeURIComponent;
    const base = api.baseUrl || '';
    const canvas = api.canvas;
    const reduced = typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
    const hasSse = typeof root.EventSource === 'function';
    let overlay = null;
    try {
      const el = document.getElementById('nuv-overlay');
      const text = el ? el.textContent.trim() : '';
      if (text && text.indexOf('/*') !== 0) overlay = JSON.parse(text);
    } catch (e) { overlay = null; }
    const adj = L.adjacency(doc.node_edges || []);
    const nonSource = doc.nodes.filter((n) => n.kind !== 'source').map((n) => String(n.id));

    const WORDS = {
      queued: ['QUEUED', 'queued', 'waiting to run'],
      running: ['RUNNING', 'running', 'running now'],
      success: ['BUILT', 'built', 'built in this run'],
      error: ['FAILED', 'failed', 'failed in this run'],
      skipped: ['SKIPPED', 'skipped', 'skipped: something upstream failed'],
      kept: ['KEPT', 'kept earlier build', 'not selected: its last build is kept'],
      unknown: ['UNKNOWN', 'outcome unknown', null],
      source: ['SOURCE', 'source, read not built', 'a source: read, never built'],
      notrun: ['NOT RUN', 'not in this run', 'not selected, and no build of it is recorded'],
    };
    const HINTS = { pan: 'You moved the view', zoom: 'You zoomed', fit: 'You used Fit', select: 'You selected a node' };
    const NO_JOURNAL = (id) => 'No journal for run ' + id + ': it may have been pruned (the newest 50 are kept), or the id is wrong.';

    const S = {
      on: false, runId: null, run: L.newRun(null), source: null, done: false,
      follow: true, hint: null, focus: null, scope: null, scopeSet: null, mode: null,
      cam: null, lastMove: 0, dirty: new Set(), allDirty: false, edgesStale: true,
      liveIds: [], menu: null, card: { node: null, status: null, slot: null }, queue: [], saying: false,
      poll: { timer: null, since: null, backoff: 500, waiting: false }, jumped: false, replay: null,
      said: 0, frame: 0, tween: 0, panelKey: null, chipsKey: null, legendMode: undefined, generation: 0,
      pill: null, programmatic: false, later: [], laterAt: 0,
    };

    // --- small helpers ---
    function el(tag, cls, text) {
      const e = document.createElement(tag);
      if (cls) e.className = cls;
      if (text != null) e.textContent = String(text);
      return e;
    }
    function svgEl(tag, attrs, parent) {
      const e = document.createElementNS(SVGNS, tag);
      for (const k in attrs) e.setAttribute(k, String(attrs[k]));
      if (parent) parent.appendChild(e);
      return e;
    }
    function button(cls, text, title) {
      const b = el('button', cls, text);
      b.type = 'button';
      if (title) b.title = title;
      return b;
    }
    // Writes that leave the page as it is are skipped: each still costs the browser a look at
    // what the change touches.
    function setAttr(e, name, value) {
      if (e.getAttribute(name) !== value) e.setAttribute(name, value);
    }
    function setText(e, text) {
      if (e.textContent !== text) e.textContent = text;
    }
    function short(id) { return String(id || '').slice(0, 8); }
    function clock(ms) {
      if (ms == null) return '—';
      return new Date(ms).toISOString().slice(11, 19);
    }
    function fitText(text, px) {
      const max = Math.max(1, Math.floor(px / 5.9));
      const s = String(text);
      return s.length > max ? s.slice(0, Math.max(0, max - 1)) + '…' : s;
    }
    function now() { return S.replay ? S.replay.p : Date.now(); }
    function isControl(t) {
      if (!t || !t.closest) return false;
      return !!t.closest('button, a, [role="button"], [role="tab"], .hit, #lin-panel');
    }
    function isTyping(t) {
      if (!t) return false;
      const tag = t.tagName;
      return tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA' || t.isContentEditable === true;
    }
    function threadName(t) {
      const m = /^Thread-(\d+)/.exec(String(t));
      return m ? 'thread ' + m[1] : String(t);
    }
    function isTestRun() { return S.run.mode === 'test'; }
    function pillWord(status) {
      if (status === 'success' && isTestRun()) return 'TESTED';
      return (WORDS[status] || WORDS.unknown)[0];
    }
    function wordOf(status) { return (WORDS[status] || WORDS.unknown)[1]; }
    function shown(id) {
      const n = S.run.nodes[id];
      if (n) return n.status;
      const g = byId.get(id);
      if (g && g.kind === 'source') return 'source';
      const o = overlay && overlay.nodes ? overlay.nodes[id] : null;
      if (o && o.decision !== 'never_built' && (o.last_built || o.decision === 'reuse')) return 'kept';
      return 'notrun';
    }
    function inScope(id) { return !S.scopeSet || S.scopeSet.has(id); }
    // The canvas's size, read once until it changes: reading it after the drawing changed makes
    // the browser lay out the whole graph there and then, several times a frame.
    let canvasKnown = null;
    if (typeof ResizeObserver === 'function') new ResizeObserver(() => { canvasKnown = null; }).observe(canvas);
    root.addEventListener('resize', () => { canvasKnown = null; });
    function frame() {
      const inset = { top: 0, right: 0, bottom: S.done ? 0 : 190, left: 0 };
      if (S.replay) inset.bottom += 96;
      if (!canvasKnown) canvasKnown = { w: canvas.clientWidth || 800, h: canvas.clientHeight || 600 };
      return { w: canvasKnown.w, h: canvasKnown.h, inset };
    }
    function plural(n, one, many) { return n + (n === 1 ? one : many); }
    function requested() { return L.requestedCount(S.run); }
    function finishedCount(c) { return c.success + c.error + c.skipped + c.unknown; }

    // --- page parts, made once ---
    const body = document.body;
    const picker = document.getElementById('lin-overlay');
    let liveOpt = null;
    let replayOpt = null;
    if (picker) {
      liveOpt = el('option', null, 'Live run (none running)');
      liveOpt.value = 'live';
      liveOpt.disabled = true;
      picker.insertBefore(liveOpt, picker.firstChild);
      picker.disabled = false;
    }
    const bar = document.querySelector('.lin-bar');
    const offer = button('lv-offer lin-ui', 'Watch the run live');
    offer.hidden = true;
    const lvBar = el('span', 'lv-bar');
    const followBtn = button('lv-follow', null, 'Keep the running nodes in view (F)');
    followBtn.id = 'lv-follow';
    const followIcon = svgEl('svg', { width: 14, height: 14, viewBox: '0 0 16 16', 'aria-hidden': 'true' }, followBtn);
    svgEl('circle', { cx: 8, cy: 8, r: 6, fill: 'none', stroke: 'currentColor', 'stroke-width': 1.6 }, followIcon);
    svgEl('circle', { cx: 8, cy: 8, r: 2, fill: 'currentColor' }, followIcon);
    const followLabel = el('span', null, 'Follow run');
    followBtn.appendChild(followLabel);
    const scopeChip = el('span', 'lv-scope');
    scopeChip.id = 'lv-scope';
    scopeChip.hidden = true;
    const scopeText = el('span', 'lv-scope-text');
    const scopeClear = button('lv-scope-clear', '×');
    scopeClear.setAttribute('aria-label', 'Stop following this scope; follow the whole run');
    scopeChip.append(scopeText, scopeClear);
    const focusLine = el('span', 'lv-focus');
    focusLine.id = 'lv-focus';
    focusLine.hidden = true;
    focusLine.title = 'Running nodes are too far apart to show at a readable size, so follow keeps one in focus until it finishes, then moves to the running node blocking the most queued work (the nearest one on a tie).';
    lvBar.append(followBtn, scopeChip, focusLine);
    if (bar) {
      const after = picker ? picker : null;
      if (after && after.parentNode === bar) {
        after.after(offer);
        offer.after(lvBar);
      } else bar.append(offer, lvBar);
      const fitBtn = document.getElementById('lin-fit');
      const zoomOut = button('lv-zoom', '−');
      zoomOut.setAttribute('aria-label', 'Zoom out');
      const zoomIn = button('lv-zoom', '+');
      zoomIn.setAttribute('aria-label', 'Zoom in');
      if (fitBtn && fitBtn.parentNode) { fitBtn.before(zoomOut); fitBtn.before(zoomIn); } else bar.append(zoomOut, zoomIn);
      zoomOut.addEventListener('click', () => zoomBy(0.8));
      zoomIn.addEventListener('click', () => zoomBy(1.25));
    }
    const hint = el('div', 'lv-hint');
    hint.hidden = true;
    const hintText = el('span', null, 'Follow is off: you moved the view.');
    const hintBtn = button('lv-hint-follow', 'Follow run');
    hint.append(hintText, hintBtn);
    const toast = el('div', 'lv-toast');
    toast.setAttribute('role', 'status');
    toast.hidden = true;
    const chips = {};
    for (const side of ['right', 'left', 'top', 'bottom']) {
      const c = el('div', 'lv-chips lv-chips-' + side);
      c.id = 'lv-chips-' + side;
      c.hidden = true;
      chips[side] = c;
    }
    const mini = el('div', 'lv-mini');
    mini.setAttribute('role', 'group');
    mini.setAttribute('aria-label', 'Minimap of the whole run; click to move the view there (turns follow off)');
    mini.hidden = true;
    mini.appendChild(el('span', 'lv-mini-label', 'WHOLE RUN'));
    const miniCanvas = el('canvas');
    mini.appendChild(miniCanvas);
    const player = el('div', 'lv-player');
    player.setAttribute('role', 'group');
    player.setAttribute('aria-label', 'Replay controls');
    player.hidden = true;
    const playBtn = button('lv-play', null, 'Play or pause (Space or K)');
    playBtn.id = 'lv-play';
    playBtn.setAttribute('aria-label', 'Play');
    const playIcon = svgEl('svg', { width: 14, height: 14, viewBox: '0 0 16 16', 'aria-hidden': 'true' }, playBtn);
    const playPath = svgEl('path', { d: 'M4 2l10 6-10 6z', fill: 'currentColor' }, playIcon);
    const stepIcon = (b, d) => {
      const i = svgEl('svg', { width: 14, height: 14, viewBox: '0 0 16 16', 'aria-hidden': 'true' }, b);
      svgEl('path', { d, fill: 'currentColor' }, i);
    };
    const prevBtn = button('lv-prev', null, 'Previous event (,)');
    stepIcon(prevBtn, 'M3 2h2v12H3zM14 2v12L6 8z');
    prevBtn.id = 'lv-prev';
    prevBtn.setAttribute('aria-label', 'Previous event');
    const nextBtn = button('lv-next', null, 'Next event (.)');
    stepIcon(nextBtn, 'M11 2h2v12h-2zM2 2v12l8-6z');
    nextBtn.id = 'lv-next';
    nextBtn.setAttribute('aria-label', 'Next event');
    const ptime = el('span', 'lv-ptime mono', '0:00 / 0:00');
    ptime.id = 'lv-ptime';
    const track = el('div', 'lv-track');
    const band = el('canvas', 'lv-band');
    const markersEl = el('div', 'lv-markers');
    const scrub = el('input', 'lv-scrub');
    scrub.id = 'lv-scrub';
    scrub.type = 'range';
    scrub.min = '0';
    scrub.max = '0';
    scrub.step = '1';
    scrub.value = '0';
    scrub.setAttribute('aria-label', 'Playhead: time since the run started');
    track.append(band, markersEl, scrub);
    const speedSel = el('select', 'lv-speed');
    speedSel.id = 'lv-speed';
    speedSel.setAttribute('aria-label', 'Playback speed');
    speedSel.title = 'Playback speed (Shift+< slower, Shift+> faster)';
    for (const sp of L.SPEEDS) {
      const o = el('option', null, sp + '×');
      o.value = String(sp);
      speedSel.appendChild(o);
    }
    const pnote = el('span', 'lv-pnote');
    pnote.id = 'lv-pnote';
    const goLive = button('lv-golive', 'Go live', 'Watch the run live instead');
    goLive.hidden = true;
    const retry = button('lv-retry', 'Try again', "Load the run's journal again");
    retry.hidden = true;
    player.append(playBtn, prevBtn, nextBtn, ptime, track, speedSel, pnote, goLive, retry);
    if (canvas) {
      canvas.append(hint, toast, chips.right, chips.left, chips.top, chips.bottom, mini, player);
    }
    const menu = el('div', 'lv-menu');
    menu.setAttribute('role', 'menu');
    menu.hidden = true;
    if (canvas && canvas.parentNode) canvas.after(menu);
    const say = el('div', 'sr-only lv-say');
    say.id = 'lv-say';
    say.setAttribute('role', 'status');
    say.setAttribute('aria-live', 'polite');
    body.appendChild(say);
    const crumbHere = document.querySelector('header.top .crumb-here');
    const nodeCount = el('span', 'lv-node-count');
    if (crumbHere) crumbHere.after(nodeCount);
    body.dataset.liveLine = '0';
    body.dataset.liveQuiet = '1';

    // --- announcements: one message at most every two seconds ---
    function announce(text) {
      if (!text) return;
      S.queue.push(String(text));
      body.dataset.liveQuiet = '0';
    }
    function announceNewest() {
      const log = S.run.log;
      if (log.length > S.said) {
        S.said = log.length;
        announce(L.said(log[log.length - 1], nameOf));
      }
    }
    setInterval(() => {
      if (!S.queue.length) return;
      const message = L.announcement(S.queue);
      S.queue = [];
      S.saying = true;
      say.textContent = '';
      setTimeout(() => { say.textContent = message; }, 30);
      setTimeout(() => {
        say.textContent = '';
        S.saying = false;
        if (!S.queue.length) body.dataset.liveQuiet = '1';
      }, 1530);
    }, 2000);

    // --- scheduling ---
    function schedule() {
      if (S.frame || !S.on) return;
      S.frame = requestAnimationFrame(() => { S.frame = 0; draw(); });
    }
    function markAll() { S.allDirty = true; S.edgesStale = true; tally.run = null; miniAll = true; }
    function mark(ids) {
      for (const id of ids) {
        S.dirty.add(id);
        miniDirty.add(id);
        if (tally.run === S.run) count(id);
      }
      tally.rows = null;
    }

    // What the frame asks of the run (its counts, the running nodes, the queued ones ready to
    // start, how many are kept or not in it), kept up to date node by node as the run changes: a
    // replay at speed changes a few dozen nodes a frame, and a pass over all of them for each
    // frame grew with the project. Every change to the run's nodes goes through mark, which counts
    // the nodes it names again, or markAll or a new run, after which the next question counts
    // them all.
    const nonSourceSet = new Set(nonSource);
    const docOrder = new Map(doc.nodes.map((n, i) => [String(n.id), i]));
    // The nodes not in a run that show as kept (from the overlay, which this page doesn't reload).
    const keptLook = new Set(nonSource.filter((id) => {
      const o = overlay && overlay.nodes ? overlay.nodes[id] : null;
      return !!(o && o.decision !== 'never_built' && (o.last_built || o.decision === 'reuse'));
    }));
    const tally = {
      run: null, status: new Map(), counts: null, running: new Set(), errors: new Set(), ready: new Set(),
      inRun: 0, keptInRun: 0, rows: null, runningList: null,
    };
    // Whether a node is queued with everything upstream of it in the run finished: the nodes
    // follow frames when nothing runs.
    function isReady(id) {
      const n = S.run.nodes[id];
      if (!n || n.status !== 'queued' || !nonSourceSet.has(id)) return false;
      for (const p of adj.up.get(id) || []) {
        const ps = S.run.nodes[p];
        if (ps && L.FINISHED.indexOf(ps.status) < 0) return false;
      }
      return true;
    }
    function readyAgain(id) {
      if (isReady(id)) tally.ready.add(id); else tally.ready.delete(id);
    }
    function count(id) {
      const n = S.run.nodes[id];
      const was = tally.status.get(id);
      const now = n ? n.status : undefined;
      if (was === now) return;
      tally.runningList = null;
      if (was === undefined) {
        if (nonSourceSet.has(id)) tally.inRun += 1;
        if (keptLook.has(id)) tally.keptInRun += 1;
      } else tally.counts[was] -= 1;
      if (now !== undefined) {
        tally.status.set(id, now);
        tally.counts[now] = (tally.counts[now] || 0) + 1;
      }
      if (now === 'running') tally.running.add(id); else tally.running.delete(id);
      if (now === 'error') tally.errors.add(id); else tally.errors.delete(id);
      // A node that starts or finishes may make its readers ready, or no longer so.
      readyAgain(id);
      for (const c of adj.down.get(id) || []) readyAgain(c);
    }
    function tallyNow() {
      if (tally.run === S.run) return tally;
      tally.run = S.run;
      tally.status = new Map();
      tally.counts = L.counts(S.run);
      tally.running = new Set();
      tally.errors = new Set();
      tally.ready = new Set();
      tally.inRun = 0;
      tally.keptInRun = 0;
      tally.rows = null;
      tally.runningList = null;
      for (const id in S.run.nodes) {
        const status = S.run.nodes[id].status;
        tally.status.set(id, status);
        if (nonSourceSet.has(id)) tally.inRun += 1;
        if (keptLook.has(id)) tally.keptInRun += 1;
        if (status === 'running') tally.running.add(id);
        else if (status === 'error') tally.errors.add(id);
        else if (status === 'queued' && isReady(id)) tally.ready.add(id);
      }
      return tally;
    }
    function countsNow() { return tallyNow().counts; }
    // The running nodes of the graph, in the graph's order.
    function runningNow() {
      const t = tallyNow();
      if (!t.runningList) t.runningList = [...t.running].filter((id) => nonSourceSet.has(id)).sort((a, b) => docOrder.get(a) - docOrder.get(b));
      return t.runningList;
    }
    function rowsNow() {
      const t = tallyNow();
      if (!t.rows) t.rows = L.rows(S.run);
      return t.rows;
    }
    // The nodes out of the run shown as kept, and those not in it at all.
    function keptNow() { return keptLook.size - tallyNow().keptInRun; }
    function notInNow() { return nonSource.length - tallyNow().inRun; }
    function markRunning() { for (const id of runningNow()) S.dirty.add(id); }

    function draw() {
      if (!S.on) return;
      drawOnce();
    }

    function drawOnce() {
      body.dataset.liveLine = String(S.run.lastId);
      body.dataset.liveQuiet = S.queue.length || S.saying ? '0' : '1';
      let changed = S.allDirty || S.dirty.size > 0;
      const all = S.allDirty;
      if (all) {
        // The nodes on the screen are painted at once; the others (a group and its hit area, whose
        // class and spoken label are all there is to change) a batch a frame after, so a seek or a
        // new scope over thousands of nodes doesn't hold its frame for all of them.
        const later = [];
        for (const id of byId.keys()) {
          const g = api.nodeEl(id);
          if (!g) continue;
          if (isDrawn(g)) paintGroup(g, id, api.target(id));
          else later.push(id);
        }
        S.later = later;
        S.laterAt = 0;
      } else {
        for (const id of S.dirty) paintNode(id);
      }
      if (!all && S.laterAt < S.later.length) {
        const stop = Math.min(S.later.length, S.laterAt + LATER_BATCH);
        for (; S.laterAt < stop; S.laterAt++) paintNode(S.later[S.laterAt]);
      }
      if (S.laterAt < S.later.length) schedule();
      const touched = all ? null : S.dirty;
      S.allDirty = false;
      if (S.edgesStale || all) paintEdges(null);
      else if (changed) paintEdges(touched);
      S.dirty = new Set();
      followTick(false);
      header();
      controls();
      if (api.state.sel) cardPanel();
      else runPanel();
      if (S.legendMode !== S.run.mode) { S.legendMode = S.run.mode; api.legend(); }
      playerDraw();
      toastDraw();
    }

    // --- painting ---
    function metaOf(id, status) {
      const n = S.run.nodes[id];
      switch (status) {
        case 'kept': {
          const o = overlay && overlay.nodes ? overlay.nodes[id] : null;
          return o && o.last_built && o.last_built.run ? 'build of run ' + o.last_built.run : 'not selected';
        }
        case 'notrun': return 'not selected';
        case 'source': return 'read, not built';
        case 'queued': return 'waiting on upstream';
        case 'running': {
          const since = n && n.startedAt != null ? L.duration(Math.max(0, now() - n.startedAt)) : null;
          let t = since || 'running';
          if (n && n.thread) t += ' · ' + threadName(n.thread);
          return t;
        }
        case 'success': {
          const d = L.duration(L.took(n));
          const r = n && n.stats && typeof n.stats.rows_affected === 'number' ? n.stats.rows_affected + ' rows' : 'rows —';
          return (d || 'time —') + ' · ' + r;
        }
        case 'error': {
          const d = L.duration(L.took(n));
          return d ? 'after ' + d : 'failed';
        }
        case 'skipped': return 'upstream failed';
        default: return 'outcome not reported';
      }
    }

    function decorate(g, id, hit, size) {
      if (!S.on) return;
      g.setAttribute('data-node', id);
      // The new parts go in under the hit area, which stays the group's last child: moving the hit
      // area instead would take the keyboard focus off it, and a node is drawn like this whenever
      // the view comes to it (a Tab onto it, the follow camera).
      const under = (part) => {
        if (hit && hit.parentNode === g) g.insertBefore(part, hit);
        else g.appendChild(part);
        return part;
      };
      const tagText = L.kindTag(byId.get(id));
      const tag = under(svgEl('text', { class: 'lv-kind', x: size.w - 10, y: 21, 'text-anchor': 'end' }));
      tag.textContent = tagText;
      const name = g.querySelector('.name');
      if (name) name.textContent = api.fit(nameOf(id), size.w - 30 - 6.2 * tagText.length);
      const halo = svgEl('rect', { class: 'lv-halo', x: -6, y: -6, width: size.w + 12, height: size.h + 12, rx: 12 });
      g.insertBefore(halo, g.firstChild);
      const pill = under(svgEl('g', { class: 'lv-pill' }));
      svgEl('rect', { x: 12, y: 40, height: 17, rx: 4, width: 40 }, pill);
      svgEl('text', { x: 18, y: 52 }, pill);
      const meta = under(svgEl('text', { class: 'lv-meta', x: 60, y: 52 }));
      parts.set(g, { pill, meta });
      if (hit) {
        hit.setAttribute('height', String(size.h));
        if (hit.parentNode !== g) g.appendChild(hit);
      }
      // The pill and meta are new (the explorer draws a node again when the view comes back to
      // it): what the group was painted with before says nothing about them.
      painted.delete(g);
      paintGroup(g, id, hit);
    }

    // Undrawn nodes painted per frame after every node was marked.
    const LATER_BATCH = 600;
    function isDrawn(g) {
      const part = parts.get(g);
      return !!(part && part.pill.parentNode === g);
    }

    function paintNode(id) {
      const g = api.nodeEl(id);
      if (!g) return;
      paintGroup(g, id, api.target(id));
    }

    // What each group was last painted with: a repaint that would write the same is skipped, so
    // marking every node (a seek back, a new scope) costs only the nodes that changed.
    const painted = new WeakMap();
    // The pill and meta line decorate gave a group; the explorer takes them out with the rest of
    // the drawing when the view leaves the node, and decorates it again when the view comes back.
    const parts = new WeakMap();

    function paintGroup(g, id, hit) {
      const status = shown(id);
      const part = parts.get(g);
      const pill = part && part.pill.parentNode === g ? part.pill : null;
      const metaEl = pill ? part.meta : null;
      let mine = 'lv-node lv-' + status;
      if (S.scopeSet && !S.scopeSet.has(id)) mine += ' lv-faded';
      if (S.focus === id) mine += ' lv-focused';
      const meta = metaOf(id, status);
      const word = pillWord(status);
      const look = mine + '\n' + meta + '\n' + word + (pill ? '\npill' : '') + (hit ? '' : '\nno hit');
      const label = nameOf(id) + ', ' + wordOf(status) + ', ' + meta;
      const was = painted.get(g);
      const now = g.getAttribute('class') || '';
      // The explorer may have written its own classes or label over these since.
      if (was && was.look === look && was.cls === now && (!hit || hit.getAttribute('aria-label') === label)) return;
      // The classes that aren't the view's own (the explorer's) stay.
      const base = was && was.cls === now ? was.base : now.split(/\s+/).filter((c) => c && c.indexOf('lv-') !== 0).join(' ');
      const cls = base ? base + ' ' + mine : mine;
      painted.set(g, { look, cls, base });
      if (now !== cls) g.setAttribute('class', cls);
      if (pill) {
        const width = Math.round(word.length * 6.6 + 12);
        pill.firstChild.setAttribute('width', String(width));
        pill.lastChild.textContent = word;
        metaEl.setAttribute('x', String(12 + width + 7));
        metaEl.textContent = fitText(meta, 196 - 12 - width - 7 - 8);
      }
      if (hit) {
        if (hit.getAttribute('aria-label') !== label) hit.setAttribute('aria-label', label);
        if (!was) hit.setAttribute('aria-haspopup', 'menu');
        // The tooltip is for a node on the screen: one the view has left has no size to point at,
        // and gets its tooltip again when it is drawn.
        let tip = hit.firstChild;
        while (tip && tip.nodeName !== 'title') tip = tip.nextSibling;
        if (pill) {
          if (!tip) tip = svgEl('title', {}, hit);
          tip.textContent = nameOf(id) + '\n' + wordOf(status) + ' · ' + meta + '\nRight-click, Shift+F10 or the menu key: follow options';
        } else if (tip) tip.remove();
      }
    }

    // The drawn model edges by the nodes at their ends: made again by a full pass, added to as the
    // explorer draws more; an edge it has since taken out is dropped when it is come across.
    let edgesAt = new Map();
    // What each edge was last painted with: its ends, and its classes as written (the explorer
    // writes its own over them when a selection changes).
    const edgeLook = new WeakMap();
    function indexEdge(p, info) {
      for (const end of [info.from, info.to]) {
        const list = edgesAt.get(end);
        if (list) list.push(p); else edgesAt.set(end, [p]);
      }
    }
    function edgeInfo(p) {
      let info = edgeLook.get(p);
      if (!info) {
        const to = p.getAttribute('data-to');
        if (to == null) return null;
        info = { from: p.getAttribute('data-from'), to, cls: null, base: null };
        edgeLook.set(p, info);
      }
      return info;
    }
    function paintEdge(p, info) {
      const a = shown(info.from);
      const b = shown(info.to);
      let mine = '';
      if (b === 'running') mine = 'lv-into-running';
      else if (b === 'skipped') mine = 'lv-into-skipped';
      else if ((a === 'kept' || a === 'notrun' || a === 'source') && (b === 'kept' || b === 'notrun')) mine = 'lv-quiet';
      if (S.scopeSet && (!S.scopeSet.has(info.from) || !S.scopeSet.has(info.to))) mine += (mine ? ' ' : '') + 'lv-faded';
      const now = p.getAttribute('class') || '';
      // The classes that aren't the view's own (the explorer's) stay, in their order.
      const base = info.cls === now ? info.base : now.split(/\s+/).filter((c) => c && c.indexOf('lv-') !== 0).join(' ');
      const text = mine ? (base ? base + ' ' + mine : mine) : base;
      info.cls = text;
      info.base = base;
      if (now !== text) p.setAttribute('class', text);
    }
    // Paints the drawn model edges: all of them (and indexes them), or only those at the given
    // nodes; an edge whose classes stay the same is not written.
    function paintEdges(ids) {
      if (!ids) {
        S.edgesStale = false;
        edgesAt = new Map();
        for (const p of document.querySelectorAll('#lin-edges path.edge.model')) {
          const info = edgeInfo(p);
          if (!info) continue;
          indexEdge(p, info);
          paintEdge(p, info);
        }
        return;
      }
      const some = new Set();
      for (const id of ids) {
        const list = edgesAt.get(id);
        if (!list) continue;
        let gone = 0;
        for (const p of list) if (p.isConnected) some.add(p); else gone += 1;
        if (gone) edgesAt.set(id, list.filter((p) => p.isConnected));
      }
      for (const p of some) paintEdge(p, edgeInfo(p));
    }
    // Edges the explorer has just drawn: indexed and painted at once.
    function paintNewEdges(paths) {
      for (const p of paths) {
        if (!p || !p.classList || !p.classList.contains('model')) continue;
        const info = edgeInfo(p);
        if (!info) continue;
        indexEdge(p, info);
        paintEdge(p, info);
      }
    }

    // --- the camera and follow mode ---
    function followArgs() {
      return {
        ids: nonSource, running: runningNow(), queued: [...tallyNow().ready], run: S.run, adj, pos: api.pos(), size: api.size(), frame: frame(),
        camera: { x: api.view.x, y: api.view.y, k: api.view.k }, focus: S.focus, scope: S.scopeSet,
        root: S.scope ? S.scope.id : null, done: S.done,
      };
    }

    function followTick(force) {
      const r = L.follow(followArgs());
      if (r.focus !== S.focus) {
        if (S.focus) S.dirty.add(S.focus);
        if (r.focus) S.dirty.add(r.focus);
        S.focus = r.focus;
      }
      S.mode = r;
      if (S.follow && r.camera && L.moved(S.cam, r.camera)) {
        const t = Date.now();
        if (force || t - S.lastMove >= L.MOVE_EVERY) {
          S.cam = r.camera;
          S.lastMove = t;
          moveCamera(r.camera);
        }
      }
      drawChips();
      if (S.dirty.size) {
        for (const id of S.dirty) paintNode(id);
        S.dirty.clear();
      }
    }

    function moveCamera(c) {
      if (S.tween) { cancelAnimationFrame(S.tween); S.tween = 0; }
      const v = api.view;
      if (reduced) {
        v.x = c.x; v.y = c.y; v.k = c.k;
        api.apply();
        drawChips(true);
        drawMini();
        return;
      }
      const from = { x: v.x, y: v.y, k: v.k };
      const start = performance.now();
      const step = (t) => {
        const u = Math.min(1, (t - start) / 700);
        const e = u < 0.5 ? 2 * u * u : 1 - Math.pow(-2 * u + 2, 2) / 2;
        v.x = from.x + (c.x - from.x) * e;
        v.y = from.y + (c.y - from.y) * e;
        v.k = from.k + (c.k - from.k) * e;
        // The steps between move the painted picture (the explorer draws it at the camera when
        // the move goes far, and at the end): drawing every step again took most of a frame.
        if (u < 1 && api.glide) api.glide({ sketch: true }); else api.apply();
        if (u < 1) S.tween = requestAnimationFrame(step);
        else { S.tween = 0; drawChips(true); drawMini(); }
      };
      S.tween = requestAnimationFrame(step);
    }

    function setFollow(on, byPerson) {
      S.follow = on;
      if (!on) {
        // A flight stopped on the way is drawn in full where it stopped.
        if (S.tween) { cancelAnimationFrame(S.tween); S.tween = 0; api.apply(); }
        if (byPerson && !S.done) S.hint = S.hint || 'You moved the view';
      } else {
        S.hint = null;
        S.cam = null;
        S.focus = null;
        followTick(true);
      }
      mark(Object.keys(S.run.nodes));
      controls();
      schedule();
    }

    function zoomBy(f) {
      const v = api.view;
      const r = frame();
      const k = Math.max(0.2, Math.min(2, v.k * f));
      const cx = r.w / 2;
      const cy = r.h / 2;
      v.x = cx - ((cx - v.x) / v.k) * k;
      v.y = cy - ((cy - v.y) / v.k) * k;
      v.k = k;
      api.apply();
      api.user('zoom');
    }

    function onUser(kind) {
      if (!S.on) return;
      if (kind !== 'select') closeMenu(false);
      if (S.follow && !S.done) {
        S.hint = HINTS[kind] || 'You moved the view';
        setFollow(false, true);
      }
      viewChanged();
    }

    let viewFrame = 0;
    function viewChanged() {
      if (viewFrame) return;
      viewFrame = requestAnimationFrame(() => { viewFrame = 0; drawChips(true); drawMini(); });
    }

    // --- chips for running nodes off screen ---
    function drawChips(force) {
      if (!S.on) return;
      const running = S.scopeSet ? runningNow().filter(inScope) : runningNow();
      const list = L.offscreen({ ids: running, run: S.run, pos: api.pos(), size: api.size(), camera: api.view, frame: frame() });
      const focusMode = S.mode && S.mode.mode === 'focus';
      const key = JSON.stringify([list, focusMode]);
      if (!force && key === S.chipsKey) { tickChips(); return; }
      if (force && key === S.chipsKey) { tickChips(); return; }
      S.chipsKey = key;
      const by = { right: [], left: [], top: [], bottom: [] };
      for (const c of list) by[c.side].push(c.id);
      const arrows = { right: '→', left: '←', top: '↑', bottom: '↓' };
      const where = { right: 'to the right', left: 'to the left', top: 'above', bottom: 'below' };
      for (const side of ['right', 'left', 'top', 'bottom']) {
        const box = chips[side];
        const ids = by[side];
        const parts = [];
        if ((side === 'left' || side === 'right') && ids.length) parts.push(el('div', 'lv-chips-head', ids.length + ' RUNNING OFF SCREEN'));
        for (const id of ids) {
          const b = button('lv-chip');
          const time = el('span', 'lv-chip-time mono');
          const n = S.run.nodes[id];
          if (n && n.startedAt != null) time.dataset.since = String(n.startedAt);
          const t = n && n.startedAt != null ? L.duration(Math.max(0, now() - n.startedAt)) : '—';
          time.textContent = t;
          const arrow = el('span', 'lv-chip-arrow', arrows[side]);
          if (side === 'left') b.append(arrow, el('span', 'lv-chip-name', nameOf(id)), time);
          else b.append(el('span', 'lv-chip-name', nameOf(id)), time, arrow);
          b.setAttribute('aria-label', 'Show ' + nameOf(id) + ', running ' + t + ', off screen ' + where[side]);
          b.addEventListener('click', () => {
            S.focus = id;
            S.follow = true;
            S.hint = null;
            const fb = L.box([id], api.pos(), api.size());
            if (fb) {
              const c = L.fit(fb, L.MAX_FOLLOW, frame());
              S.cam = c;
              S.lastMove = Date.now();
              moveCamera(c);
            }
            mark(Object.keys(S.run.nodes));
            schedule();
          });
          parts.push(b);
        }
        if (side === 'right' && focusMode) parts.push(el('div', 'lv-chips-note', 'When the focus finishes, follow moves to the running node blocking the most queued work, then the nearest.'));
        box.replaceChildren(...parts);
        box.hidden = parts.length === 0;
      }
    }
    function tickChips() {
      for (const side in chips) {
        if (chips[side].hidden) continue;
        for (const t of chips[side].querySelectorAll('[data-since]')) setText(t, L.duration(Math.max(0, now() - Number(t.dataset.since))));
      }
    }

    // --- the minimap ---
    // The minimap's colours, read from its style sheet once per colour scheme: reading a computed
    // style after the drawing changed makes the browser work out the style of every changed node
    // there and then, in the middle of the frame.
    let miniColours = new Map();
    if (typeof matchMedia === 'function') {
      const scheme = matchMedia('(prefers-color-scheme: dark)');
      if (scheme.addEventListener) scheme.addEventListener('change', () => { miniColours = new Map(); });
    }
    function miniColour(s) {
      let c = miniColours.get(s);
      if (c === undefined) {
        c = (getComputedStyle(mini).getPropertyValue('--mini-' + s) || '').trim() || '#C9CFD8';
        miniColours.set(s, c);
      }
      return c;
    }

    // The boxes of every node are drawn once into a picture of their own, and a node's box again
    // there when what it shows changes (mark and markAll say which): filling thousands of boxes
    // every 120 ms, and rastering them, took a good part of the frames it fell in. Each redraw
    // copies that picture, then adds the running halos and the failed and running nodes on top.
    // Boxes sit on whole device pixels, so a box filled again covers the one it replaces.
    let miniBase = null;
    const miniDirty = new Set();
    let miniAll = true;
    function miniGeometry(pos, size, dpr, W, H) {
      const all = L.box(pos.keys(), pos, size);
      if (!all) return null;
      const pad = 10;
      const top = 26;
      const k = Math.min((W - 2 * pad) / Math.max(1, all.w), (H - top - pad) / Math.max(1, all.h));
      const ox = pad + (W - 2 * pad - all.w * k) / 2 - all.x * k;
      const oy = top + (H - top - pad - all.h * k) / 2 - all.y * k;
      return { k, ox, oy };
    }
    // A node's box in the minimap, in device pixels: at least 3 × 2 CSS pixels.
    function miniRect(g, p, size, dpr) {
      const x = Math.round((g.ox + p.x * g.k) * dpr);
      const y = Math.round((g.oy + p.y * g.k) * dpr);
      const w = Math.max(Math.round(3 * dpr), Math.round(size.w * g.k * dpr));
      const h = Math.max(Math.round(2 * dpr), Math.round((p.h || size.head) * g.k * dpr));
      return [x, y, w, h];
    }
    function miniBaseNow(pos, size, dpr, W, H) {
      const fresh = !miniBase || miniBase.pos !== pos || miniBase.w !== size.w || miniBase.head !== size.head ||
        miniBase.dpr !== dpr || miniBase.colours !== miniColours;
      if (fresh) {
        const picture = document.createElement('canvas');
        picture.width = W * dpr;
        picture.height = H * dpr;
        const g = miniGeometry(pos, size, dpr, W, H);
        miniBase = { pos, w: size.w, head: size.head, dpr, colours: miniColours, picture, ctx: picture.getContext && picture.getContext('2d'), g, shows: new Map() };
        miniAll = true;
      }
      const m = miniBase;
      if (!m.ctx || !m.g) return m;
      const fill = (id) => {
        const p = pos.get(id);
        if (!p) return;
        const st = shown(id);
        if (m.shows.get(id) === st) return;
        m.shows.set(id, st);
        const r = miniRect(m.g, p, size, dpr);
        m.ctx.fillStyle = miniColour(st);
        m.ctx.fillRect(r[0], r[1], r[2], r[3]);
      };
      if (miniAll) {
        miniAll = false;
        miniDirty.clear();
        m.ctx.clearRect(0, 0, m.picture.width, m.picture.height);
        m.shows = new Map();
        // The quiet ones first, as on the screen; failed and running boxes go on top each redraw.
        const last = [];
        for (const id of pos.keys()) {
          const st = shown(id);
          if (st === 'error' || st === 'running') last.push(id); else fill(id);
        }
        for (const id of last) fill(id);
      } else {
        for (const id of miniDirty) fill(id);
        miniDirty.clear();
      }
      return m;
    }
    function drawMini() {
      if (!S.on || S.done) return;
      const dpr = root.devicePixelRatio || 1;
      const W = 300;
      const H = 170;
      if (miniCanvas.width !== W * dpr) { miniCanvas.width = W * dpr; miniCanvas.height = H * dpr; miniCanvas.style.width = W + 'px'; miniCanvas.style.height = H + 'px'; }
      const ctx = miniCanvas.getContext && miniCanvas.getContext('2d');
      if (!ctx) return;
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, W * dpr, H * dpr);
      const pos = api.pos();
      const size = api.size();
      const m = miniBaseNow(pos, size, dpr, W, H);
      if (!m.g) return;
      ctx.drawImage(m.picture, 0, 0);
      const pulse = reduced ? 0.5 : 0.5 + 0.5 * Math.sin(performance.now() / 260);
      const t = tallyNow();
      const rects = (ids) => {
        const list = [];
        for (const id of ids) {
          const p = pos.get(id);
          if (p) list.push(miniRect(m.g, p, size, dpr));
        }
        return list;
      };
      const running = rects(t.running);
      const fillAll = (list, grow) => {
        ctx.beginPath();
        for (const r of list) ctx.rect(r[0] - grow, r[1] - grow, r[2] + 2 * grow, r[3] + 2 * grow);
        ctx.fill();
      };
      if (running.length) {
        ctx.globalAlpha = 0.25 + 0.35 * pulse;
        ctx.fillStyle = miniColour('halo');
        fillAll(running, 3 * dpr);
        ctx.globalAlpha = 1;
      }
      ctx.fillStyle = miniColour('error');
      fillAll(rects(t.errors), 0);
      ctx.fillStyle = miniColour('running');
      fillAll(running, 0);
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      const { k, ox, oy } = m.g;
      const v = api.view;
      const f = frame();
      let vx = ox + (-v.x / v.k) * k;
      let vy = oy + (-v.y / v.k) * k;
      let vw = (f.w / v.k) * k;
      let vh = (f.h / v.k) * k;
      // Kept inside the minimap, so all four sides of the outline show.
      const x1 = Math.max(2, Math.min(W - 2, vx + vw));
      const y1 = Math.max(2, Math.min(H - 2, vy + vh));
      vx = Math.max(2, Math.min(W - 4, vx));
      vy = Math.max(2, Math.min(H - 4, vy));
      vw = Math.max(2, x1 - vx);
      vh = Math.max(2, y1 - vy);
      ctx.strokeStyle = miniColour('view');
      ctx.lineWidth = 2;
      ctx.strokeRect(vx, vy, vw, vh);
      mini.lastScale = { k, ox, oy };
    }
    let miniTimer = 0;
    function miniLoop() {
      clearTimeout(miniTimer);
      if (!S.on) return;
      if (countsNow().running > 0 || !S.done) drawMini();
      miniTimer = setTimeout(miniLoop, reduced ? 1000 : 120);
    }
    miniCanvas.addEventListener('click', (event) => {
      const m = mini.lastScale;
      if (!m) return;
      const r = miniCanvas.getBoundingClientRect();
      const gx = (event.clientX - r.left - m.ox) / m.k;
      const gy = (event.clientY - r.top - m.oy) / m.k;
      const v = api.view;
      const f = frame();
      v.x = f.w / 2 - gx * v.k;
      v.y = f.h / 2 - gy * v.k;
      api.apply();
      api.user('pan');
    });

    // --- the header pill ---
    let pillLook = null;
    const nodeCountText = ' · ' + nonSource.length.toLocaleString('en') + ' nodes';
    function header() {
      setText(nodeCount, S.on ? nodeCountText : '');
      const pill = document.querySelector('.lin-status');
      if (!pill) return;
      if (S.pill == null) S.pill = { html: Array.from(pill.childNodes).map((n) => n.cloneNode(true)), cls: pill.className, title: pill.title };
      const c = countsNow();
      const fin = finishedCount(c);
      const sh = short(S.runId);
      const ended = S.run.ended;
      let text;
      let running = false;
      if (S.replay) {
        if (S.replay.tl) text = 'Replay · run ' + sh + ' · ' + (S.replay.playing ? 'playing' : 'paused') + ' · ' + fin + ' of ' + requested() + ' finished · ' + c.running + ' running';
        else if (S.replay.error) text = 'Replay · run ' + sh + " · couldn't load";
        else text = 'Loading run ' + sh + "'s journal";
      } else if (ended && ended.reason === 'missing') text = 'No journal · run ' + sh;
      else if (ended && ended.reason !== 'finished') text = 'Stopped? · run ' + sh;
      else if (S.done) text = 'Finished · run ' + sh;
      else if (S.poll.waiting) text = 'Waiting for run ' + sh + "'s journal";
      else { text = 'Live · run ' + sh + ' · ' + fin + ' of ' + requested() + ' finished · ' + c.running + ' running'; running = true; }
      const title = S.replay ? "A replay of the run's journal: nothing is running" : running ? 'Probably running: its journal is still being written' : ended && ended.note ? String(ended.note) : '';
      const key = text + '|' + running + '|' + title;
      if (pill.dataset.lvKey === key) return;
      // The counts change on most frames of a busy run: only the text is written then.
      const words = pill.lastChild;
      const look = running + '|' + title;
      const same = pill.dataset.lvKey !== undefined && pillLook === look;
      pill.dataset.lvKey = key;
      pillLook = look;
      if (same && words && words.nodeType === 3) {
        words.data = text;
        return;
      }
      pill.className = 'pill-snap lin-status lv-pill-status' + (running ? ' running' : '');
      pill.replaceChildren(el('span', running ? 'dot lv-dot' : 'dot lv-dot-done'), document.createTextNode(text));
      pill.title = title;
    }
    function restorePill() {
      const pill = document.querySelector('.lin-status');
      if (!pill || !S.pill) return;
      pill.className = S.pill.cls;
      pill.title = S.pill.title;
      pill.replaceChildren(...S.pill.html);
      delete pill.dataset.lvKey;
      S.pill = null;
    }

    // --- controls ---
    function controls() {
      const following = S.follow && !S.done;
      setAttr(followBtn, 'aria-pressed', following ? 'true' : 'false');
      if (followBtn.classList.contains('on') !== following) followBtn.classList.toggle('on', following);
      setText(followLabel, following ? 'Following run' : 'Follow run');
      if (followBtn.disabled !== S.done) followBtn.disabled = S.done;
      const followTitle = S.done ? 'The run finished' : 'Keep the running nodes in view (F)';
      if (followBtn.title !== followTitle) followBtn.title = followTitle;
      const show = (part, on) => { if (part.hidden === on) part.hidden = !on; };
      if (S.scope) {
        const n = S.scopeSet ? S.scopeSet.size - 1 : 0;
        let t = (S.done ? 'Scope: ' : 'Following ') + nameOf(S.scope.id);
        if (S.scope.dir === 'down') t += ' + ' + n + ' downstream';
        else if (S.scope.dir === 'up') t += ' + ' + n + ' upstream';
        setText(scopeText, t);
        show(scopeChip, true);
        if (scopeChip.classList.contains('static') !== S.done) scopeChip.classList.toggle('static', S.done);
        setAttr(scopeClear, 'aria-label', S.done ? 'Clear the scope' : 'Stop following this scope; follow the whole run');
      } else show(scopeChip, false);
      if (S.mode && S.mode.mode === 'focus' && following && S.mode.focus) {
        setText(focusLine, 'Focus: ' + nameOf(S.mode.focus) + ' · blocks ' + plural(S.mode.blocks, ' queued node', ' queued nodes'));
        show(focusLine, true);
      } else show(focusLine, false);
      if (S.hint && !S.follow && !S.done) {
        setText(hintText, 'Follow is off: ' + S.hint.replace('You', 'you') + '.');
        show(hint, true);
      } else show(hint, false);
    }
    followBtn.addEventListener('click', () => { if (S.on && !S.done) setFollow(!S.follow, true); });
    hintBtn.addEventListener('click', () => setFollow(true, true));
    scopeClear.addEventListener('click', () => setScope(null));
    offer.addEventListener('click', () => { if (S.liveIds.length) start(S.liveIds[0], {}); });

    // --- the toast ---
    function toastDraw() {
      const key = [S.done, S.jumped, S.mode && S.mode.mode, S.run.ended && S.run.ended.reason, !!S.replay, S.scope && S.scope.id].join('|') + '|' + JSON.stringify(countsNow());
      if (toast.dataset.key === key) return;
      toast.dataset.key = key;
      const parts = [];
      let failed = false;
      if (S.done) {
        const ended = S.run.ended || {};
        const c = countsNow();
        const missing = ended.reason === 'missing';
        const stopped = ended.reason && ended.reason !== 'finished';
        const took = S.run.startedAt != null && S.run.finishedAt != null ? L.duration(Math.max(0, S.run.finishedAt - S.run.startedAt)) : null;
        parts.push(el('strong', 'lv-toast-head', missing ? 'No journal for this run' : stopped ? "The run's journal stopped" : took ? 'Run finished in ' + took : 'Run finished'));
        let line;
        if (stopped) line = ended.note ? String(ended.note) : '';
        else {
          const bits = [c.success + (isTestRun() ? ' tested' : ' built')];
          if (c.error) bits.push(c.error + ' failed');
          if (c.skipped) bits.push(c.skipped + ' skipped');
          if (c.unknown) bits.push(c.unknown + ' unknown');
          bits.push(keptNow() + ' kept');
          line = bits.join(' · ');
        }
        parts.push(el('div', 'lv-toast-line', line));
        const acts = el('div', 'lv-toast-acts');
        if (c.error && !S.jumped) {
          const j = button('lv-jump', c.error === 1 ? 'Jump to failure' : 'Jump to failures (' + c.error + ')');
          j.addEventListener('click', jumpToFailure);
          acts.appendChild(j);
          failed = true;
        } else if (c.error) failed = true;
        if (!S.replay && !missing) {
          const r = button('lv-replay-btn', 'Replay', 'Play the run again from its journal, at any speed');
          r.addEventListener('click', () => start(S.runId, { replay: true, autoplay: true, scope: S.scope }));
          acts.appendChild(r);
        }
        if (acts.childNodes.length) parts.push(acts);
      } else if (S.scope && S.mode && S.mode.mode === 'scope-done') {
        const dir = S.scope.dir === 'down' ? ' and its downstream' : S.scope.dir === 'up' ? ' and its upstream' : '';
        parts.push(el('strong', 'lv-toast-head', nameOf(S.scope.id) + dir + ' finished'));
        const b = button('lv-whole', 'Follow whole run');
        b.addEventListener('click', () => setScope(null));
        parts.push(b);
      }
      toast.replaceChildren(...parts);
      toast.hidden = parts.length === 0;
      toast.classList.toggle('failed', failed);
    }

    function jumpToFailure() {
      const failed = Object.keys(S.run.nodes).filter((id) => S.run.nodes[id].status === 'error').sort((a, b) => (nameOf(a) < nameOf(b) ? -1 : nameOf(a) > nameOf(b) ? 1 : 0));
      if (!failed.length) return;
      const id = failed[0];
      S.jumped = true;
      S.follow = false;
      S.hint = null;
      api.select(id, null);
      const ids = [id];
      for (const d of L.reach(adj.down, id)) if (S.run.nodes[d] && S.run.nodes[d].status === 'skipped') ids.push(d);
      const b = L.box(ids, api.pos(), api.size());
      if (b) moveCamera(L.fitReadable(b, L.box([id], api.pos(), api.size()), frame()));
      const t = api.target(id);
      if (t) t.focus({ preventScroll: true });
      schedule();
    }

    // --- scopes and the node menu ---
    function setScope(scope) {
      S.scope = scope && scope.id ? { id: scope.id, dir: scope.dir || 'down' } : null;
      S.scopeSet = L.scopeSet(adj, S.scope);
      S.focus = null;
      S.cam = null;
      if (S.scope) S.follow = true;
      S.hint = null;
      markAll();
      api.remember();
      if (S.on) {
        followTick(true);
        controls();
        schedule();
      }
    }

    function closeMenu(refocus) {
      if (!S.menu) return;
      const id = S.menu.id;
      S.menu = null;
      menu.hidden = true;
      menu.replaceChildren();
      if (refocus) {
        const t = api.target(id);
        if (t) t.focus({ preventScroll: true });
      }
    }

    function openMenu(id, hit) {
      if (!S.on) return false;
      closeMenu(false);
      const down = L.reach(adj.down, id).size - 1;
      const up = L.reach(adj.up, id).size - 1;
      menu.replaceChildren();
      menu.setAttribute('aria-label', 'Actions for ' + nameOf(id));
      menu.appendChild(el('div', 'lv-menu-head', nameOf(id)));
      const items = [];
      const item = (text, sub, cls, act) => {
        const b = button('lv-menu-item' + (cls ? ' ' + cls : ''));
        b.setAttribute('role', 'menuitem');
        b.appendChild(el('span', 'lv-menu-text', text));
        if (sub) b.appendChild(el('span', 'lv-menu-sub', sub));
        b.addEventListener('click', () => { closeMenu(true); act(); });
        menu.appendChild(b);
        items.push(b);
      };
      item('Follow this node and its downstream', down + ' downstream node' + (down === 1 ? '' : 's') + '; the rest of the run fades', 'lv-menu-first', () => setScope({ id, dir: 'down' }));
      item('Follow this node and its upstream', up + ' upstream node' + (up === 1 ? '' : 's'), null, () => setScope({ id, dir: 'up' }));
      item('Follow just this node', null, null, () => setScope({ id, dir: 'self' }));
      const sep = el('div', 'lv-menu-sep');
      sep.setAttribute('role', 'separator');
      menu.appendChild(sep);
      item('Show node stats', null, null, () => api.select(id, null));
      item('Close', null, 'lv-menu-muted', () => {});
      menu.hidden = false;
      const host = canvas.getBoundingClientRect();
      const r = (hit || api.target(id) || canvas).getBoundingClientRect();
      const left = Math.min(host.width - 284, Math.max(8, r.right - host.left + 8));
      const top = Math.min(host.height - menu.offsetHeight - 8, Math.max(60, r.top - host.top));
      menu.style.left = (canvas.offsetLeft + left) + 'px';
      menu.style.top = (canvas.offsetTop + top) + 'px';
      S.menu = { id, items };
      items[0].focus();
      return true;
    }

    menu.addEventListener('keydown', (event) => {
      if (!S.menu) return;
      const items = S.menu.items;
      const i = items.indexOf(document.activeElement);
      let j = null;
      if (event.key === 'ArrowDown') j = (i + 1) % items.length;
      else if (event.key === 'ArrowUp') j = (i - 1 + items.length) % items.length;
      else if (event.key === 'Home') j = 0;
      else if (event.key === 'End') j = items.length - 1;
      else if (event.key === 'Escape' || event.key === 'Tab') {
        event.preventDefault();
        event.stopPropagation();
        closeMenu(true);
        return;
      }
      if (j != null) {
        event.preventDefault();
        event.stopPropagation();
        items[j].focus();
      }
    });
    document.addEventListener('mousedown', (event) => {
      if (S.menu && !menu.contains(event.target)) closeMenu(false);
    });

    // --- the run panel ---
    // While the run changes every frame (a replay at speed, a busy build), the panel is made
    // again at most every PANEL_EVERY ms, and once more when that time is up: made on every
    // frame, it took a good part of each. `force` (the explorer asking for the panel) makes it
    // at once.
    const PANEL_EVERY = 250;
    let panelAt = -Infinity;
    let panelTimer = 0;
    function runPanel(force) {
      const panelEl = api.panelEl;
      if (!panelEl) return;
      // Within the 250 ms after the panel was made, nothing of it is worked out: it is made again
      // once they are up, when what it shows has changed.
      const at = performance.now();
      if (!force && at - panelAt < PANEL_EVERY && panelEl.querySelector('.lv-run')) {
        if (!panelTimer) panelTimer = setTimeout(() => { panelTimer = 0; schedule(); }, PANEL_EVERY - (at - panelAt));
        return;
      }
      const c = countsNow();
      const rw = rowsNow();
      const running = runningNow().slice()
        .sort((a, b) => (S.run.nodes[a].startedAt || 0) - (S.run.nodes[b].startedAt || 0) || (a < b ? -1 : 1));
      const kept = keptNow();
      const notIn = notInNow();
      const key = JSON.stringify([c, kept, running.map((id) => [id, S.run.nodes[id].thread]), rw, S.run.log.length, S.done, S.run.unreadable + (S.replay ? S.replay.unreadable || 0 : 0), S.run.outcome, S.run.startedAt, S.replay ? Math.floor(S.replay.p / 1000) : 0, S.run.ended && S.run.ended.reason]);
      if (key === S.panelKey && panelEl.querySelector('.lv-run')) { tickTimes(panelEl); return; }
      panelAt = at;
      S.panelKey = key;
      const box = el('div', 'lv-run');
      const cmd = { build: 'nuv state build', run: 'nuv state run', test: 'nuv state test' }[S.run.mode] || 'a run';
      const head = el('div', 'lp-head');
      head.appendChild(el('div', 'lp-title mono', cmd));
      let sub = 'run ' + short(S.runId);
      if (S.run.scope) sub += ' · scope ' + S.run.scope;
      if (S.run.startedAt != null) sub += ' · started ' + clock(S.run.startedAt);
      const subEl = el('div', 'lv-sub', sub);
      subEl.title = String(S.runId || '');
      head.appendChild(subEl);
      box.appendChild(head);

      const fin = finishedCount(c);
      const req = requested();
      const ended = S.run.ended;
      let verdict;
      if (!S.done) verdict = S.run.startedAt == null && fin === 0 && c.running === 0 ? 'Starting' : 'Running';
      else if (ended && ended.reason && ended.reason !== 'finished') verdict = 'Probably stopped';
      else if (c.error) verdict = 'Finished with ' + plural(c.error, ' failure', ' failures');
      else if (S.run.outcome === 'succeeded') verdict = 'Succeeded';
      else verdict = 'Finished: ' + (S.run.outcome || 'outcome not said');
      const prog = el('div', 'lv-progress');
      const vline = el('div', 'lv-verdict');
      vline.appendChild(el('strong', null, verdict));
      const elapsed = el('span', 'lv-elapsed mono');
      if (S.run.startedAt != null) {
        const end = S.done && S.run.finishedAt != null ? S.run.finishedAt : now();
        elapsed.textContent = L.playTime(end - S.run.startedAt);
        if (!S.done && !S.replay) { elapsed.dataset.since = String(S.run.startedAt); elapsed.dataset.fmt = 'clock'; }
      }
      vline.appendChild(elapsed);
      prog.appendChild(vline);
      const trackEl = el('div', 'lv-bar-track');
      trackEl.setAttribute('role', 'progressbar');
      trackEl.setAttribute('aria-label', 'Selected nodes finished');
      const pct = req ? Math.round((100 * fin) / req) : 0;
      trackEl.setAttribute('aria-valuemin', '0');
      trackEl.setAttribute('aria-valuemax', '100');
      trackEl.setAttribute('aria-valuenow', String(pct));
      const fill = el('div', 'lv-bar-fill' + (c.error ? ' failed' : ''));
      fill.style.width = pct + '%';
      trackEl.appendChild(fill);
      prog.appendChild(trackEl);
      prog.appendChild(el('div', 'lv-progress-line', fin + ' of ' + req + ' selected nodes finished · ' + notIn + ' not selected'));
      box.appendChild(prog);

      const tiles = el('div', 'lv-counts');
      const tile = (label, n, status) => {
        const t = el('div', 'lv-count ' + status);
        t.appendChild(el('span', 'lv-count-n', n));
        t.appendChild(el('span', 'lv-count-l', label));
        tiles.appendChild(t);
      };
      tile('RUNNING', c.running, 'running');
      tile(isTestRun() ? 'TESTED' : 'BUILT', c.success, 'success');
      tile('FAILED', c.error, 'error');
      tile('QUEUED', c.queued, 'queued');
      tile('SKIPPED', c.skipped, 'skipped');
      tile('KEPT', kept, 'kept');
      if (c.unknown) tile('UNKNOWN', c.unknown, 'unknown');
      box.appendChild(tiles);

      box.appendChild(el('h3', 'lv-h', 'Now running'));
      const runningEl = el('div', 'lv-running');
      if (!running.length) {
        runningEl.appendChild(el('p', 'lv-muted', S.done ? 'Nothing: the run has finished.' : S.run.startedAt != null || fin ? 'Waiting for the next node to start.' : 'Starting: checking relations…'));
      } else {
        for (const id of running) {
          const n = S.run.nodes[id];
          const b = button('lv-running-node');
          b.appendChild(el('span', 'lv-name', nameOf(id)));
          if (n.thread) b.appendChild(el('span', 'lv-thread', threadName(n.thread)));
          const t = el('span', 'lv-time mono', n.startedAt != null ? L.duration(Math.max(0, now() - n.startedAt)) : '—');
          if (n.startedAt != null) t.dataset.since = String(n.startedAt);
          b.appendChild(t);
          b.dataset.node = id;
          runningEl.appendChild(b);
        }
      }
      box.appendChild(runningEl);

      box.appendChild(el('h3', 'lv-h', 'So far'));
      const kv = el('dl', 'lv-kv');
      kv.appendChild(el('dt', null, 'Rows affected'));
      const missing = rw.builtMissing + rw.failedMissing;
      kv.appendChild(el('dd', 'mono', rw.reported === 0 ? '—' : missing ? 'at least ' + rw.sum.toLocaleString('en') : rw.sum.toLocaleString('en')));
      box.appendChild(kv);
      let note;
      if (rw.finished === 0) note = 'No node has finished yet.';
      else if (rw.reported === 0) note = 'No node reported rows yet.';
      else if (missing) {
        const bits = [];
        if (rw.builtMissing) bits.push(rw.builtMissing + ' built node' + (rw.builtMissing === 1 ? '' : 's') + " didn't report rows (many adapters report none for views or merges)");
        if (rw.failedMissing) bits.push(rw.failedMissing + ' failed or unknown node' + (rw.failedMissing === 1 ? '' : 's') + ' may have written some');
        note = bits.join('; ') + ', so the total is a lower bound.';
      } else note = 'Every node that ran reported its rows.';
      box.appendChild(el('p', 'lv-note', note));
      const unreadable = S.run.unreadable + (S.replay ? S.replay.unreadable || 0 : 0);
      if (unreadable) box.appendChild(el('p', 'lv-warn', plural(unreadable, ' line', ' lines') + " of the journal couldn't be read (a newer version, or cut short)."));
      if (S.run.live === false) box.appendChild(el('p', 'lv-warn', "This run's events came from its final results only: no times, rows or threads while it ran."));

      box.appendChild(el('h3', 'lv-h', 'Events'));
      const log = el('ol', 'lv-log');
      for (const item of S.run.log.slice(-7).reverse()) {
        const li = el('li', 'lv-ev ' + item.kind);
        li.appendChild(el('span', 'lv-ev-at mono', clock(item.at)));
        let text;
        if (item.text != null) text = item.text;
        else {
          const name = nameOf(item.node);
          if (item.kind === 'started') text = name + ' started';
          else if (item.kind === 'success') text = name + (isTestRun() ? ' tested' : ' built') + (item.rows != null ? ', ' + item.rows + ' rows' : '');
          else if (item.kind === 'error') text = name + ' failed';
          else if (item.kind === 'skipped') text = name + ' skipped: upstream failed';
          else text = name + ': outcome not reported';
        }
        li.appendChild(el('span', 'lv-ev-text', text));
        log.appendChild(li);
      }
      box.appendChild(log);
      const links = el('div', 'lv-links');
      const a = el('a', null, "The run's page →");
      a.href = base + 'state/runs/' + encodeURIComponent(S.runId);
      links.appendChild(a);
      box.appendChild(links);
      // The panel as it is takes the new one's texts and attributes where the two are alike, so
      // a change to a count or the log rewrites a few texts, not the panel (whose layout, made
      // again four times a second, was a good part of a frame).
      const shownBox = panelEl.firstChild;
      if (shownBox && shownBox === panelEl.lastChild && shownBox.classList && shownBox.classList.contains('lv-run')) morph(shownBox, box);
      else {
        box.addEventListener('click', (event) => {
          const b = event.target && event.target.closest ? event.target.closest('.lv-running-node') : null;
          if (b && box.contains(b) && b.dataset.node != null) api.select(b.dataset.node, null);
        });
        panelEl.replaceChildren(box);
      }
    }

    // Makes `old` show what `fresh` shows, keeping the elements the two have alike (same tag, in
    // the same place): texts and attributes are written where they differ; the rest is replaced.
    function morph(old, fresh) {
      if (old.nodeType !== fresh.nodeType || old.nodeName !== fresh.nodeName || (old.nodeType !== 1 && old.nodeType !== 3)) {
        old.replaceWith(fresh);
        return;
      }
      if (old.nodeType === 3) {
        if (old.data !== fresh.data) old.data = fresh.data;
        return;
      }
      for (const a of Array.from(old.attributes)) if (!fresh.hasAttribute(a.name)) old.removeAttribute(a.name);
      for (const a of Array.from(fresh.attributes)) if (old.getAttribute(a.name) !== a.value) old.setAttribute(a.name, a.value);
      let o = old.firstChild;
      for (let f = fresh.firstChild; f;) {
        const nextFresh = f.nextSibling;
        if (o) {
          const nextOld = o.nextSibling;
          morph(o, f);
          o = nextOld;
        } else old.appendChild(f);
        f = nextFresh;
      }
      while (o) {
        const nextOld = o.nextSibling;
        old.removeChild(o);
        o = nextOld;
      }
    }

    function tickTimes(scope) {
      for (const t of scope.querySelectorAll('[data-since]')) {
        const since = Number(t.dataset.since);
        if (!Number.isFinite(since)) continue;
        const d = Math.max(0, now() - since);
        if (t.classList.contains('lv-so-far')) setText(t, L.duration(d) + ' so far');
        else if (t.dataset.fmt === 'clock') setText(t, L.playTime(d));
        else setText(t, L.duration(d));
      }
    }

    // --- the node card ---
    function cardPanel() {
      const panelEl = api.panelEl;
      const sel = api.state.sel;
      if (!panelEl || !sel) return;
      const id = sel.node;
      const status = shown(id);
      const settled = !S.replay || !S.replay.tl || (S.replay.tl.lastIndex[id] != null && S.replay.applied >= S.replay.tl.lastIndex[id]);
      const key = id + '|' + status + '|' + settled;
      if (S.card.node === id && S.card.key === key && panelEl.contains(S.card.slot)) { tickTimes(panelEl); return; }
      const head = el('div', 'lp-head');
      const title = el('div', 'lp-title');
      title.appendChild(el('span', 'lp-name', nameOf(id)));
      const close = button('lp-close', '×');
      close.setAttribute('aria-label', 'Close node stats');
      close.addEventListener('click', () => api.clearSel());
      title.appendChild(close);
      head.appendChild(title);
      const card = el('div', 'lv-card');
      const slot = el('div', 'lv-card-slot');
      card.appendChild(slot);
      const follow = button('lv-follow-down', 'Follow this node and its downstream');
      follow.addEventListener('click', () => setScope({ id, dir: 'down' }));
      card.appendChild(follow);
      const links = el('div', 'lv-links');
      const o = overlay && overlay.nodes ? overlay.nodes[id] : null;
      if (o && o.why_href) {
        const a = el('a', null, 'Why this decision');
        a.href = base + o.why_href;
        links.appendChild(a);
      }
      const model = el('a', null, 'Model page');
      model.href = base + 'catalog/' + enc(id);
      links.appendChild(model);
      const runA = el('a', null, 'Run page');
      runA.href = base + 'state/runs/' + encodeURIComponent(S.runId) + '?tab=nodes';
      links.appendChild(runA);
      card.appendChild(links);
      panelEl.replaceChildren(head, card);
      S.card = { node: id, status, slot, key };
      const inRun = !!S.run.nodes[id];
      if (!inRun || !settled) { slot.replaceChildren(localCard(id, status)); return; }
      slot.replaceChildren(localCard(id, status));
      const wanted = S.card;
      fetch(base + 'state/runs/' + encodeURIComponent(S.runId) + '/card?node=' + encodeURIComponent(id))
        .then((r) => { if (!r.ok) throw new Error('HTTP ' + r.status); return r.text(); })
        .then((html) => {
          if (S.card !== wanted || api.state.sel == null || api.state.sel.node !== id || !panelEl.contains(slot)) return;
          // The fragment comes from this page's own server, which escaped every value in it.
          const t = document.createElement('template');
          t.innerHTML = html;
          slot.replaceChildren(t.content);
          plannedBecause(slot, id);
          tickTimes(slot);
        })
        .catch(() => {});
    }

    function plannedBecause(slot, id) {
      const stats = slot.querySelector('.lv-stats');
      const o = overlay && overlay.nodes ? overlay.nodes[id] : null;
      if (!stats || !o || stats.querySelector('[data-stat="planned_because"]')) return;
      const row = el('div', 'lv-row');
      row.dataset.stat = 'planned_because';
      row.appendChild(el('dt', null, 'Planned because'));
      const dd = el('dd');
      const first = o.reasons && o.reasons[0] ? o.reasons[0].message : o.summary;
      dd.appendChild(el('span', 'lv-v', first == null ? '' : first));
      dd.appendChild(el('span', 'lv-sub', "the plan's reason when this page opened; the run records its own once it commits"));
      row.appendChild(dd);
      const tests = stats.querySelector('[data-stat="tests"]');
      if (tests) stats.insertBefore(row, tests);
      else stats.appendChild(row);
    }

    function localCard(id, status) {
      const sec = el('section', 'lv-card');
      sec.dataset.status = status;
      const pills = el('div', 'lv-card-pills');
      pills.appendChild(el('span', 'lv-pill ' + status, pillWord(status)));
      sec.appendChild(pills);
      const dl = el('dl', 'lv-stats');
      const row = (label, value, sub) => {
        const r = el('div', 'lv-row');
        r.dataset.stat = label.toLowerCase().replace(/ /g, '_');
        r.appendChild(el('dt', null, label));
        const dd = el('dd');
        if (value instanceof Node) dd.appendChild(value);
        else dd.appendChild(el('span', 'lv-v', value));
        if (sub) dd.appendChild(el('span', 'lv-sub', sub));
        r.appendChild(dd);
        dl.appendChild(r);
      };
      row('Status', wordOf(status));
      const n = S.run.nodes[id];
      if (!n) {
        const o = overlay && overlay.nodes ? overlay.nodes[id] : null;
        const text = status === 'kept' ? 'Not selected: its last build is kept' : status === 'source' ? 'A source: read, not built' : 'Not selected';
        row('This run', text, o && o.last_built && o.last_built.run ? 'build of run ' + o.last_built.run : null);
      } else {
        if (n.startedAt != null) row('Started', clock(n.startedAt));
        else row('Started', '—', 'not recorded yet');
        const d = L.duration(L.took(n));
        if (d) row('Time taken', d);
        else if (n.status === 'running' && n.startedAt != null) {
          const s = el('span', 'lv-v mono lv-so-far', L.duration(Math.max(0, now() - n.startedAt)) + ' so far');
          if (!S.replay) s.dataset.since = String(n.startedAt);
          row('Time taken', s);
        } else row('Time taken', '—', 'not timed yet');
        if (n.stats) {
          const r = n.stats.rows_affected;
          if (typeof r === 'number') row('Rows affected', String(r));
          else row('Rows affected', '—', 'not reported');
        }
      }
      sec.appendChild(dl);
      if (S.replay) sec.appendChild(el('p', 'lv-note', "As at the playhead: the run's full card for this node shows once the replay passes its last event."));
      return sec;
    }

    document.addEventListener('click', (event) => {
      const b = event.target && event.target.closest ? event.target.closest('.lv-card button[data-copy]') : null;
      if (!b || !navigator.clipboard) return;
      navigator.clipboard.writeText(b.getAttribute('data-copy') || '').then(() => {
        b.classList.add('copied');
        setTimeout(() => b.classList.remove('copied'), 1200);
      }, () => {});
    });

    // --- the legend ---
    function legendDraw(legendEl) {
      if (!S.on) return false;
      const items = [];
      const wanted = ['queued', 'running', 'success', 'error', 'skipped', 'kept'];
      let notrun = false;
      let source = false;
      for (const id of byId.keys()) {
        const s = shown(id);
        if (s === 'notrun') notrun = true;
        if (s === 'source') source = true;
      }
      if (notrun) wanted.push('notrun');
      if (source) wanted.push('source');
      for (const s of wanted) {
        const item = el('span', 'lg-item');
        const p = el('span', 'lv-pill ' + s, pillWord(s));
        p.title = WORDS[s][2];
        item.appendChild(p);
        items.push(item);
      }
      legendEl.replaceChildren(...items);
      return true;
    }

    // --- the stream ---
    function eventsUrl() { return base + 'api/runs/' + encodeURIComponent(S.runId) + '/events'; }
    function wantsPoll() {
      try { return new URLSearchParams(location.search).get('poll') === '1'; } catch (e) { return false; }
    }

    function connect() {
      if (!S.on || S.done) return;
      if (!hasSse || wantsPoll()) { pollFrom(S.run.lastId || 0); return; }
      const gen = S.generation;
      const source = new root.EventSource(eventsUrl());
      S.source = source;
      source.addEventListener('run_event', (m) => {
        if (gen !== S.generation) return;
        let data;
        try { data = JSON.parse(m.data); } catch (e) { unreadable(Number(m.lastEventId)); return; }
        receive(Number(m.lastEventId), data);
      });
      source.addEventListener('unreadable', (m) => { if (gen === S.generation) unreadable(Number(m.lastEventId)); });
      source.addEventListener('end', (m) => {
        if (gen !== S.generation) return;
        source.close();
        S.source = null;
        let data = {};
        try { data = JSON.parse(m.data); } catch (e) { data = {}; }
        end(data);
      });
      source.onerror = () => {
        if (gen !== S.generation) return;
        if (source.readyState === 2 && S.on && !S.done) {
          S.source = null;
          pollFrom(S.run.lastId || 0);
        }
        schedule();
      };
    }

    function unreadable(id) {
      S.run.unreadable += 1;
      if (Number.isFinite(id) && id > S.run.lastId) S.run.lastId = id;
      schedule();
    }

    function receive(id, ev) {
      if (!Number.isFinite(id) || id <= S.run.lastId) return;
      S.run.lastId = id;
      if (!ev || (ev.run_id != null && String(ev.run_id) !== String(S.runId))) {
        S.run.unreadable += 1;
        schedule();
        return;
      }
      mark(L.apply(S.run, ev));
      announceNewest();
      schedule();
    }

    function end(record) {
      const r = record && typeof record === 'object' ? record : {};
      S.done = true;
      body.classList.add('lv-done');
      S.run.ended = { reason: r.reason || 'finished', outcome: r.outcome == null ? null : r.outcome, inferred: !!r.inferred, note: r.note == null ? null : String(r.note) };
      const wasFollowing = S.follow;
      S.follow = false;
      S.hint = null;
      markAll();
      if (S.run.ended.reason !== 'finished' && S.run.ended.note) announce(S.run.ended.note);
      if (wasFollowing && S.run.ended.reason !== 'missing') {
        requestAnimationFrame(() => {
          const c = L.finalView({ ids: nonSource, run: S.run, pos: api.pos(), size: api.size(), frame: frame() });
          if (c) moveCamera(c);
        });
      }
      schedule();
    }

    function pollFrom(since) {
      if (!S.on || S.done) return;
      clearTimeout(S.poll.timer);
      const gen = S.generation;
      const next = (ms) => { if (gen === S.generation) S.poll.timer = setTimeout(() => pollFrom(S.run.lastId || 0), ms); };
      fetch(eventsUrl() + '?since=' + encodeURIComponent(String(since)))
        .then(async (r) => {
          if (gen !== S.generation || !S.on || S.done) return;
          if (r.status === 404 || r.status === 400) {
            const t = Date.now();
            if (r.status === 404 && (S.poll.since == null || t - S.poll.since <= 60000)) {
              if (S.poll.since == null) S.poll.since = t;
              S.poll.waiting = true;
              S.poll.backoff = Math.min(8000, S.poll.backoff * 2);
              schedule();
              next(S.poll.backoff);
              return;
            }
            S.poll.waiting = false;
            end({ reason: 'missing', outcome: null, inferred: false, note: NO_JOURNAL(S.runId) });
            return;
          }
          if (!r.ok) { next(1000); return; }
          if (S.poll.waiting && hasSse && !wantsPoll()) {
            S.poll.waiting = false;
            S.poll.since = null;
            connect();
            return;
          }
          S.poll.waiting = false;
          S.poll.since = null;
          const text = await r.text();
          if (gen !== S.generation) return;
          for (const line of text.split('\n')) {
            if (!line.trim()) continue;
            let m;
            try { m = JSON.parse(line); } catch (e) { continue; }
            if (m.event === 'run_event') receive(Number(m.id), m.data);
            else if (m.event === 'unreadable') unreadable(Number(m.id));
            else if (m.event === 'end') { end(m.data); return; }
          }
          next(1000);
        })
        .catch(() => next(1000));
    }

    // --- playback ---
    async function loadReplay() {
      const gen = S.generation;
      const rp = S.replay;
      rp.error = null;
      rp.retry = false;
      rp.offerLive = false;
      const entries = [];
      let since = 0;
      let unread = 0;
      let missing = false;
      let failed = null;
      let lastLine = 0;
      try {
        for (;;) {
          const r = await fetch(eventsUrl() + '?since=' + since);
          if (gen !== S.generation) return;
          if (r.status === 400 || r.status === 404) { missing = true; break; }
          if (!r.ok) { failed = 'the server answered ' + r.status; break; }
          const text = await r.text();
          if (gen !== S.generation) return;
          let got = 0;
          let ended = false;
          for (const line of text.split('\n')) {
            if (!line.trim()) continue;
            const m = JSON.parse(line);
            got += 1;
            const id = Number(m.id);
            if (Number.isFinite(id) && id > since) since = id;
            if (Number.isFinite(id) && id > lastLine) lastLine = id;
            if (m.event === 'run_event') {
              if (m.data && (m.data.run_id == null || String(m.data.run_id) === String(S.runId))) entries.push({ id, ev: m.data });
              else unread += 1;
            } else if (m.event === 'unreadable') unread += 1;
            else if (m.event === 'end') ended = true;
          }
          if (ended || got === 0) break;
        }
      } catch (e) {
        failed = "the connection failed or an answer couldn't be read";
      }
      if (gen !== S.generation) return;
      rp.unreadable = unread;
      S.run.lastId = lastLine;
      if (missing) {
        rp.error = NO_JOURNAL(S.runId);
        end({ reason: 'missing', outcome: null, inferred: false, note: rp.error });
      } else if (failed) {
        rp.error = "The run's journal couldn't be loaded: " + failed + '.';
        rp.retry = true;
      } else if (!entries.length && unread) {
        rp.error = "The run's journal is there, but none of its " + plural(unread, ' line', ' lines') + ' could be read (a newer version, or cut short).';
      } else if (!entries.length) {
        rp.error = "The run's journal has no events yet: the run may be starting.";
        rp.offerLive = true;
      } else {
        const tl = L.timeline(entries, S.runId);
        rp.tl = tl;
        const lid = S.run.lastId;
        S.run = L.stateAfter(tl, 0);
        S.run.lastId = lid;
        rp.applied = 0;
        rp.p = tl.t0;
        S.said = 0;
        bandDraw();
        markersDraw();
        seek(tl.t0 + (rp.at || 0), false);
        markAll();
        if (rp.autoplay) play();
        else announce('Replay of run ' + short(S.runId) + ' ready, paused at ' + L.playTime(rp.p - tl.t0) + '. Space plays.');
      }
      schedule();
    }

    function seek(t, byPerson, playing) {
      const rp = S.replay;
      if (!rp || !rp.tl) return;
      const tl = rp.tl;
      const p = Math.max(tl.t0, Math.min(tl.t1, t));
      const n = L.indexAt(tl, p);
      const lid = S.run.lastId;
      // Forward by at most a keyframe's stretch, the events are folded into the run as it is;
      // further on or back, the run is made from the nearest keyframe (at most that many events).
      // Playback always folds on what came due since its last frame: a slow frame makes the next
      // step longer, and making the run again would repaint every node and slow the next one too.
      if (n >= rp.applied && p >= rp.p && (playing || n - rp.applied <= L.KEYFRAME_EVERY)) {
        for (let i = rp.applied; i < n; i++) mark(L.apply(S.run, tl.items[i].ev));
      } else {
        const ended = S.run.ended;
        S.run = L.stateAfter(tl, n);
        S.run.ended = ended;
        markAll();
      }
      S.run.lastId = lid;
      rp.applied = n;
      rp.p = p;
      markRunning();
      const atEnd = tl.finished && p >= tl.t1 && n >= tl.items.length;
      if (atEnd && !S.done) {
        S.done = true;
        body.classList.add('lv-done');
        S.run.ended = { reason: 'finished', outcome: S.run.outcome, inferred: false, note: null };
        S.follow = false;
        S.hint = null;
        markAll();
      } else if (!atEnd && S.done) {
        S.done = false;
        body.classList.remove('lv-done');
        S.run.ended = null;
        markAll();
      }
      if (byPerson) rememberSoon();
      schedule();
    }

    let rememberTimer = 0;
    function rememberSoon() {
      clearTimeout(rememberTimer);
      rememberTimer = setTimeout(() => api.remember(), 250);
    }

    function play() {
      const rp = S.replay;
      if (!rp || !rp.tl || rp.playing) return;
      if (rp.p >= rp.tl.t1) {
        seek(rp.tl.t0, false);
        S.follow = true;
        S.cam = null;
        S.focus = null;
      }
      rp.playing = true;
      body.classList.add('lv-playing');
      announce('Playing at ' + rp.speed + '×');
      let last = performance.now();
      let lastTick = 0;
      const step = (t) => {
        if (!S.replay || S.replay !== rp || !rp.playing) return;
        const dt = Math.min(250, Math.max(0, t - last));
        last = t;
        seek(rp.p + dt * rp.speed, false, true);
        if (t - lastTick >= 100) { lastTick = t; markRunning(); }
        if (rp.p >= rp.tl.t1) {
          pause(true);
          announce(rp.tl.finished ? 'The replay reached the end of the run' : 'The replay reached the end of the journal');
          if (rp.tl.finished) {
            const c = L.finalView({ ids: nonSource, run: S.run, pos: api.pos(), size: api.size(), frame: frame() });
            if (c) moveCamera(c);
          }
          return;
        }
        rp.raf = requestAnimationFrame(step);
      };
      rp.raf = requestAnimationFrame(step);
      schedule();
    }

    function pause(quiet) {
      const rp = S.replay;
      if (!rp) return;
      rp.playing = false;
      if (rp.raf) cancelAnimationFrame(rp.raf);
      rp.raf = 0;
      body.classList.remove('lv-playing');
      if (!quiet && rp.tl) announce('Paused at ' + L.playTime(rp.p - rp.tl.t0));
      rememberSoon();
      schedule();
    }

    function toggle() {
      if (!S.replay || !S.replay.tl) return;
      if (S.replay.playing) pause(false);
      else play();
    }

    function stepEvent(dir) {
      const rp = S.replay;
      if (!rp || !rp.tl) return;
      pause(true);
      const items = rp.tl.items;
      let t;
      if (dir > 0) {
        const i = L.indexAt(rp.tl, rp.p);
        t = i < items.length ? items[i].at : rp.tl.t1;
      } else {
        let i = L.indexAt(rp.tl, rp.p - 1) - 1;
        t = i >= 0 ? items[i].at : rp.tl.t0;
        if (i < 0) i = 0;
      }
      seek(t, true);
      const log = S.run.log;
      if (log.length) announce(L.said(log[log.length - 1], nameOf));
    }

    function setSpeed(sp) {
      const rp = S.replay;
      if (!rp || L.SPEEDS.indexOf(sp) < 0) return;
      rp.speed = sp;
      speedSel.value = String(sp);
      announce('Speed ' + sp + '×');
      rememberSoon();
      schedule();
    }

    // --- the play bar ---
    function playerDraw() {
      const rp = S.replay;
      if (player.hidden !== !rp) player.hidden = !rp;
      if (!rp) return;
      const tl = rp.tl;
      const has = !!tl;
      // Drawn on every frame of a replay: only what changed is written.
      for (const c of [playBtn, prevBtn, nextBtn, scrub, speedSel]) if (c.disabled !== !has) c.disabled = !has;
      setAttr(playBtn, 'aria-label', rp.playing ? 'Pause' : 'Play');
      setAttr(playPath, 'd', rp.playing ? 'M4 2h3v12H4zM9 2h3v12H9z' : 'M4 2l10 6-10 6z');
      if (has) {
        const len = tl.t1 - tl.t0;
        const at = rp.p - tl.t0;
        setText(ptime, L.playTime(at) + ' / ' + L.playTime(len));
        const title = 'At ' + new Date(rp.p).toISOString().slice(0, 19).replace('T', ' ') + ' UTC';
        if (ptime.title !== title) ptime.title = title;
        if (scrub.max !== String(len)) scrub.max = String(len);
        if (!scrubbing && scrub.value !== String(Math.round(at))) scrub.value = String(Math.round(at));
        setAttr(scrub, 'aria-valuetext', L.playTime(at) + ' of ' + L.playTime(len) + ', ' + L.runningAt(tl, rp.p) + ' running');
        if (speedSel.value !== String(rp.speed)) speedSel.value = String(rp.speed);
      } else {
        setText(ptime, rp.error ? '—' : 'loading…');
        if (ptime.title !== '') ptime.title = '';
      }
      const notes = [];
      if (has) {
        if (tl.live === false) notes.push("Times from the run's final report: when each node finished, not when it started.");
        if (!tl.finished) notes.push("The journal ends here: the run hadn't finished when it was loaded, or it stopped.");
        if (tl.adjusted) {
          const one = tl.adjusted === 1;
          notes.push(tl.adjusted + (one ? ' event has' : ' events have') + ' no usable time (missing, or earlier than the event before): played at the time of the event before, so ' + (one ? 'its' : 'their') + ' time is inferred.');
        }
      } else if (rp.error) notes.push(rp.error);
      const noteText = notes.join(' ');
      if (pnote.textContent !== noteText) pnote.textContent = noteText;
      const liveHidden = has ? !!tl.finished : !rp.offerLive;
      if (goLive.hidden !== liveHidden) goLive.hidden = liveHidden;
      if (retry.hidden !== !rp.retry) retry.hidden = !rp.retry;
    }

    function bandDraw() {
      const rp = S.replay;
      if (!rp || !rp.tl) return;
      const tl = rp.tl;
      const w = Math.max(1, track.clientWidth || 600);
      const dpr = root.devicePixelRatio || 1;
      band.width = w * dpr;
      band.height = 22 * dpr;
      band.style.height = '22px';
      band.title = 'Nodes running over the run: at most ' + tl.peak + ' at once';
      const ctx = band.getContext && band.getContext('2d');
      if (!ctx) return;
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.clearRect(0, 0, w, 22);
      ctx.fillStyle = (getComputedStyle(player).getPropertyValue('--lv-band') || '').trim() || '#9DB8E8';
      const len = Math.max(1, tl.t1 - tl.t0);
      for (let i = 0; i < tl.steps.length; i++) {
        const [t, n] = tl.steps[i];
        const t2 = i + 1 < tl.steps.length ? tl.steps[i + 1][0] : tl.t1;
        if (!n || !tl.peak) continue;
        const x = ((t - tl.t0) / len) * w;
        const x2 = ((t2 - tl.t0) / len) * w;
        const h = (n / tl.peak) * 22;
        ctx.fillRect(x, 22 - h, Math.max(1, x2 - x), h);
      }
    }

    function markersDraw() {
      const rp = S.replay;
      if (!rp || !rp.tl) { markersEl.replaceChildren(); return; }
      const tl = rp.tl;
      const len = Math.max(1, tl.t1 - tl.t0);
      const parts = [];
      for (const m of tl.markers) {
        const when = m.inferred ? 'at about ' + L.playTime(m.at - tl.t0) + " (inferred: its time wasn't recorded usably)" : 'at ' + L.playTime(m.at - tl.t0);
        const label = m.kind === 'error' ? nameOf(m.node) + ' failed ' + when : 'The run finished (' + (m.outcome || 'outcome not said') + ') ' + when;
        const b = button('lv-marker ' + m.kind, null, label);
        b.setAttribute('aria-label', label + ': go there');
        b.style.left = ((100 * (m.at - tl.t0)) / len) + '%';
        b.addEventListener('click', () => {
          pause(true);
          seek(m.at, true);
          if (m.kind === 'error') api.select(m.node, null);
        });
        parts.push(b);
      }
      markersEl.replaceChildren(...parts);
    }

    let scrubbing = false;
    let scrubWasPlaying = false;
    scrub.addEventListener('pointerdown', () => {
      scrubbing = true;
      scrubWasPlaying = !!(S.replay && S.replay.playing);
      pause(true);
    });
    scrub.addEventListener('input', () => {
      if (S.replay && S.replay.tl) seek(S.replay.tl.t0 + Number(scrub.value), true);
    });
    const scrubDone = () => {
      if (!scrubbing) return;
      scrubbing = false;
      if (scrubWasPlaying) play();
    };
    scrub.addEventListener('pointerup', scrubDone);
    scrub.addEventListener('change', scrubDone);
    playBtn.addEventListener('click', toggle);
    prevBtn.addEventListener('click', () => stepEvent(-1));
    nextBtn.addEventListener('click', () => stepEvent(1));
    speedSel.addEventListener('change', () => setSpeed(Number(speedSel.value)));
    goLive.addEventListener('click', () => start(S.runId, { scope: S.scope }));
    retry.addEventListener('click', () => { if (S.replay) { S.replay.tl = null; S.generation += 1; loadReplay(); schedule(); } });
    root.addEventListener('resize', () => { bandDraw(); viewChanged(); });

    // --- keys ---
    document.addEventListener('keydown', (event) => {
      if (!S.on || event.defaultPrevented) return;
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      if (S.menu) return;
      const t = event.target;
      const typing = isTyping(t);
      const onScrub = t === scrub;
      if ((event.key === 'f' || event.key === 'F') && !typing && !event.shiftKey) {
        if (!S.done) { event.preventDefault(); setFollow(!S.follow, true); }
        return;
      }
      const rp = S.replay;
      if (!rp || !rp.tl || (typing && !onScrub)) return;
      const control = isControl(t) || onScrub;
      const k = event.key;
      const tl = rp.tl;
      let handled = true;
      if (k === ' ' && !control) toggle();
      else if (k === 'k' || k === 'K') toggle();
      else if (k === 'j' || k === 'J') seek(rp.p - 10000, true);
      else if (k === 'l' || k === 'L') seek(rp.p + 10000, true);
      else if (k === 'ArrowLeft' && !control) seek(rp.p - 5000, true);
      else if (k === 'ArrowRight' && !control) seek(rp.p + 5000, true);
      else if (k === 'Home' && !control) seek(tl.t0, true);
      else if (k === 'End' && !control) seek(tl.t1, true);
      else if (/^[0-9]$/.test(k) && !(isControl(t) && !onScrub)) seek(tl.t0 + ((tl.t1 - tl.t0) * Number(k)) / 10, true);
      else if (k === ',') stepEvent(-1);
      else if (k === '.') stepEvent(1);
      else if (k === '<') setSpeed(L.nextSpeed(rp.speed, -1));
      else if (k === '>') setSpeed(L.nextSpeed(rp.speed, 1));
      else handled = false;
      if (handled) event.preventDefault();
    });

    // --- discovery of live runs ---
    function liveOption() {
      if (!liveOpt) return;
      const any = S.liveIds.length > 0 || S.on;
      liveOpt.disabled = !any;
      liveOpt.textContent = any ? 'Live run' : 'Live run (none running)';
      offer.hidden = S.on || S.liveIds.length === 0;
    }
    function discover() {
      fetch(base + 'api/runs/live')
        .then((r) => (r.ok ? r.json() : null))
        .then((j) => {
          if (j && Array.isArray(j.runs)) S.liveIds = j.runs.map((r) => String(r.run_id)).filter(Boolean);
          liveOption();
        })
        .catch(() => {});
    }
    setInterval(() => { if (!S.on) discover(); }, 3000);

    // --- turning the view on and off ---
    function showReplayOption(on) {
      if (!picker) return;
      if (on && !replayOpt) {
        replayOpt = el('option', null, 'Replay');
        replayOpt.value = 'replay';
        liveOpt.after(replayOpt);
      } else if (!on && replayOpt) {
        replayOpt.remove();
        replayOpt = null;
      }
    }

    function setOn(replay) {
      S.on = true;
      body.classList.add('lv-on');
      body.classList.toggle('lv-replay', !!replay);
      showReplayOption(!!replay);
      liveOption();
      if (picker) picker.value = replay ? 'replay' : 'live';
      api.state.overlay = 'live';
      api.state.columns = false;
      const cols = document.getElementById('lin-columns');
      if (cols) cols.checked = false;
      api.setBox(196, 72, 54, 48);
      mini.hidden = false;
      offer.hidden = true;
    }

    function reset(runId, o) {
      S.generation += 1;
      S.runId = String(runId);
      S.run = L.newRun(S.runId);
      S.done = false;
      S.follow = true;
      S.hint = null;
      S.focus = null;
      S.cam = null;
      S.lastMove = 0;
      S.mode = null;
      S.said = 0;
      S.jumped = false;
      S.panelKey = null;
      S.chipsKey = null;
      S.legendMode = undefined;
      S.poll = { timer: null, since: null, backoff: 500, waiting: false };
      S.scope = o.scope && o.scope.id ? { id: o.scope.id, dir: o.scope.dir || 'down' } : null;
      S.scopeSet = L.scopeSet(adj, S.scope);
      S.card = { node: null, status: null, slot: null };
      S.replay = o.replay ? {
        tl: null, p: 0, applied: 0, playing: false, speed: L.SPEEDS.indexOf(o.speed) >= 0 ? o.speed : 1,
        at: o.at > 0 ? o.at : 0, autoplay: !!o.autoplay, error: null, retry: false, offerLive: false, unreadable: 0, raf: 0,
      } : null;
    }

    function start(runId, options) {
      const o = options || {};
      stop(true);
      reset(runId, o);
      setOn(!!o.replay);
      api.render();
      api.fitAll();
      api.panel();
      api.remember();
      if (S.replay) loadReplay();
      else connect();
      miniLoop();
      schedule();
    }

    function stop(quiet) {
      S.generation += 1;
      if (S.source) { S.source.close(); S.source = null; }
      clearTimeout(S.poll.timer);
      if (S.replay && S.replay.raf) cancelAnimationFrame(S.replay.raf);
      if (S.tween) { cancelAnimationFrame(S.tween); S.tween = 0; api.apply(); }
      showReplayOption(false);
      const was = S.on;
      if (S.on) {
        S.on = false;
        S.replay = null;
        body.classList.remove('lv-on', 'lv-done', 'lv-replay', 'lv-playing');
        closeMenu(false);
        restorePill();
        api.setBox(140, 52, 28, 34);
        for (const part of [hint, toast, mini, player, chips.right, chips.left, chips.top, chips.bottom]) part.hidden = true;
        nodeCount.textContent = '';
        focusLine.hidden = true;
        scopeChip.hidden = true;
      }
      liveOption();
      if (!quiet && was) {
        api.render();
        api.fitAll();
        api.panel();
        api.remember();
        if (root.nuvReloadPending) location.reload();
      }
    }

    // --- explorer hooks ---
    const hooks = api.hooks;
    hooks.decorate = decorate;
    hooks.legend = legendDraw;
    hooks.params = (q) => {
      if (!S.on) return;
      if (S.replay) {
        q.set('replay', S.runId);
        if (S.replay.tl && S.replay.p > S.replay.tl.t0) q.set('t', ((S.replay.p - S.replay.tl.t0) / 1000).toFixed(1));
        if (S.replay.speed !== 1) q.set('speed', String(S.replay.speed));
      } else q.set('live', S.runId);
      if (S.scope) {
        const name = nameOf(S.scope.id);
        const unique = doc.nodes.filter((n) => n.name === name).length === 1;
        q.set('follow', (unique ? name : S.scope.id) + ':' + S.scope.dir);
      }
    };
    hooks.panel = (panelEl, sel) => {
      if (!S.on) return false;
      S.panelKey = null;
      S.card = { node: null, status: null, slot: null };
      if (sel) cardPanel();
      else runPanel(true);
      return true;
    };
    hooks.overlay = (value) => {
      if (value === 'replay') {
        if (!S.replay && picker) picker.value = S.on ? 'live' : api.state.overlay;
        return true;
      }
      if (value === 'live') {
        const id = S.on ? S.runId : S.liveIds[0];
        if (!id) { if (picker) picker.value = api.state.overlay; return true; }
        if (!S.on || S.replay) start(id, { scope: S.scope });
        return true;
      }
      if (S.on) {
        api.state.overlay = value;
        stop(false);
        return true;
      }
      return false;
    };
    hooks.nodeMenu = (id, hit) => openMenu(id, hit);
    hooks.nodeKey = (event, id, hit) => {
      if (!S.on) return;
      if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
        event.preventDefault();
        openMenu(id, hit);
      }
    };
    hooks.afterRender.push(() => {
      if (!S.on) return;
      S.edgesStale = true;
      paintEdges();
      S.chipsKey = null;
      schedule();
    });
    // Nodes and edges the explorer draws as the view reaches them get the run's look too.
    if (hooks.afterCull) {
      hooks.afterCull.push((fresh) => {
        if (!S.on) return;
        if (fresh && Array.isArray(fresh.edges)) paintNewEdges(fresh.edges);
        else { S.edgesStale = true; schedule(); }
      });
    }
    hooks.user.push(onUser);
    // A node that gets the keyboard focus says what it shows now, even before its batch is painted.
    const nodesLayer = document.getElementById('lin-nodes');
    if (nodesLayer) {
      nodesLayer.addEventListener('focusin', (event) => {
        if (!S.on) return;
        const hit = event.target;
        const g = hit && hit.parentNode;
        const id = g && g.getAttribute ? g.getAttribute('data-id') : null;
        if (id != null && api.target(id) === hit) paintGroup(g, id, hit);
      });
    }
    root.nuvHoldReload = () => S.on;

    // Every second: the running nodes and the counting times.
    setInterval(() => {
      if (!S.on) return;
      markRunning();
      if (api.panelEl) tickTimes(api.panelEl);
      tickChips();
      schedule();
    }, 1000);

    // --- opening from a link ---
    const q = new URLSearchParams(location.search);
    const liveId = q.get('live');
    const replayId = q.get('replay');
    const wanted = replayId || liveId;
    discover();
    if (wanted) {
      let scope = null;
      const f = q.get('follow');
      if (f) {
        const i = f.indexOf(':');
        const who = i >= 0 ? f.slice(0, i) : f;
        const dir = i >= 0 ? f.slice(i + 1) : 'down';
        let id = byId.has(who) ? who : null;
        if (!id) {
          const named = doc.nodes.filter((n) => n.name === who);
          if (named.length === 1) id = String(named[0].id);
        }
        const d = dir === '' ? 'down' : dir;
        if (id && (d === 'down' || d === 'up' || d === 'self')) scope = { id, dir: d };
      }
      const o = { scope };
      if (replayId) {
        o.replay = true;
        const t = Number(q.get('t'));
        o.at = Number.isFinite(t) && t > 0 ? t * 1000 : 0;
        const sp = Number(q.get('speed'));
        o.speed = L.SPEEDS.indexOf(sp) >= 0 ? sp : 1;
      }
      reset(wanted, o);
      setOn(!!o.replay);
      setTimeout(() => {
        if (!S.on || S.runId !== String(wanted) || S.source) return;
        if (S.replay) { if (!S.replay.tl) loadReplay(); } else connect();
        miniLoop();
        schedule();
      }, 0);
    }
  }
})(typeof window !== 'undefined' ? window : globalThis);
