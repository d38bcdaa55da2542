// The live-run view's decisions, run on their own: the script is loaded where there is no page,
// so only `NuvLive` comes to life.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

function load() {
  vm.runInThisContext(fs.readFileSync(path.join(__dirname, '..', '..', 'assets', 'live.js'), 'utf8'), { filename: 'live.js' });
  return globalThis.NuvLive;
}
const L = load();

const RUN = 'run-1';
const at = (s) => new Date(Date.UTC(2026, 0, 1, 0, 0, s)).toISOString();
const ev = (kind, s, fields) => Object.assign({ run_id: RUN, scope: 'shop/dev', at: s == null ? undefined : at(s), kind }, fields);
const started = (nodes, s = 0, extra = {}) => ev('run_started', s, Object.assign({ nodes, mode: 'build', live: true }, extra));
const fold = (events) => {
  const run = L.newRun(RUN);
  for (const e of events) L.apply(run, e);
  return run;
};
// A plain copy of a run, so two folds can be compared field by field.
const plain = (run) => JSON.parse(JSON.stringify(Object.assign({}, run, { nodes: Object.assign({}, run.nodes) })));

test('apply folds the events of a run', async (t) => {
  const cases = [
    {
      name: 'a second finish corrects the status and keeps what it does not repeat',
      events: [
        started(['a']),
        ev('node_started', 1, { node: 'a', thread: 'Thread-1' }),
        ev('node_finished', 3, { node: 'a', stats: { status: 'error', duration_ms: 1500, rows_affected: 7, compile_ms: 20 } }),
        ev('node_finished', 4, { node: 'a', stats: { status: 'success' } }),
      ],
      check(run) {
        const a = run.nodes.a;
        assert.equal(a.status, 'success');
        assert.equal(a.stats.duration_ms, 1500);
        assert.equal(a.stats.rows_affected, 7);
        assert.equal(a.stats.compile_ms, 20);
        assert.equal(a.thread, 'Thread-1');
        assert.equal(L.took(a), 1500);
      },
    },
    {
      name: 'run_finished turns unfinished nodes unknown, never success',
      events: [
        started(['a', 'b', 'c']),
        ev('node_started', 1, { node: 'a' }),
        ev('node_finished', 2, { node: 'b', stats: { status: 'success' } }),
        ev('run_finished', 5, { outcome: 'succeeded' }),
      ],
      check(run) {
        assert.equal(run.nodes.a.status, 'unknown');
        assert.equal(run.nodes.b.status, 'success');
        assert.equal(run.nodes.c.status, 'unknown');
        assert.equal(run.outcome, 'succeeded');
        assert.equal(run.finishedAt, Date.parse(at(5)));
        assert.deepEqual(L.counts(run), { queued: 0, running: 0, success: 1, error: 0, skipped: 0, unknown: 2 });
      },
    },
    {
      name: 'a check for a node outside the run changes nothing',
      events: [started(['a']), ev('check_finished', 2, { check: 'check-0123456789ab', covers: ['model.shop.other'], status: 'failed' })],
      check(run, changed) {
        assert.deepEqual(changed, []);
        assert.deepEqual(Object.keys(run.nodes), ['a']);
        assert.deepEqual(run.nodes.a.tests, { passed: 0, failed: 0, warned: 0, skipped: 0, unknown: 0 });
        assert.equal(run.log.length, 1);
      },
    },
    {
      name: 'a failed check counts on the nodes it covers and names its handle',
      events: [
        started(['model.shop.orders']),
        ev('check_finished', 2, { check: 'check-0123456789ab', covers: ['model.shop.orders'], status: 'failed' }),
        ev('check_finished', 2, { check: 'check-ba9876543210', covers: ['model.shop.orders'], status: 'odd' }),
      ],
      check(run) {
        assert.equal(run.nodes['model.shop.orders'].tests.failed, 1);
        assert.equal(run.nodes['model.shop.orders'].tests.unknown, 1);
        assert.equal(run.log[1].text, 'A test on orders failed (check-0123456789ab)');
      },
    },
    {
      name: 'a run without a requested list counts all its nodes',
      events: [
        ev('run_started', 0, { mode: 'build' }),
        ev('node_queued', 0, { node: 'a' }),
        ev('node_started', 1, { node: 'b' }),
      ],
      check(run) {
        assert.equal(L.requestedCount(run), 2);
        assert.equal(run.nodes.a.requested, true);
        assert.equal(run.nodes.b.requested, true);
      },
    },
    {
      name: 'a finish without a start takes it from the stats, and queued never undoes a finish',
      events: [
        started(['a'], 0, { live: false }),
        ev('node_finished', 9, { node: 'a', stats: { status: 'skipped', started_at: at(2), finished_at: at(4), thread: 'Thread-3' } }),
        ev('node_queued', 10, { node: 'a' }),
      ],
      check(run) {
        const a = run.nodes.a;
        assert.equal(a.status, 'skipped');
        assert.equal(a.startedAt, Date.parse(at(2)));
        assert.equal(a.finishedAt, Date.parse(at(4)));
        assert.equal(a.thread, 'Thread-3');
        assert.equal(run.live, false);
        assert.equal(L.took(a), 2000);
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const run = L.newRun(RUN);
      let changed = [];
      for (const e of c.events) changed = L.apply(run, e);
      c.check(run, changed);
    });
  }
});

test('the log says what the run said', () => {
  const run = fold([started(['a']), ev('node_started', 1, { node: 'a' }), ev('node_finished', 2, { node: 'a', stats: { status: 'success', rows_affected: 3 } }), ev('run_finished', 3, { outcome: 'failed' })]);
  assert.deepEqual(run.log.map((i) => L.said(i, (id) => id.toUpperCase())), ['Run started: 1 node', 'A started', 'A built', 'Run finished: failed']);
  assert.equal(run.log[2].rows, 3);
  assert.equal(run.scope, 'shop/dev');
});

test('rows sums what was reported and counts what was not', () => {
  const run = fold([
    started(['a', 'b', 'c', 'd', 'e']),
    ev('node_finished', 1, { node: 'a', stats: { status: 'success', rows_affected: 10 } }),
    ev('node_finished', 1, { node: 'b', stats: { status: 'success' } }),
    ev('node_finished', 1, { node: 'c', stats: { status: 'error' } }),
    ev('node_finished', 1, { node: 'd', stats: { status: 'skipped' } }),
  ]);
  assert.deepEqual(L.rows(run), { finished: 3, reported: 1, sum: 10, builtMissing: 1, failedMissing: 1 });
});

test('duration and playTime', () => {
  const cases = [
    [L.duration, 850, '850ms'], [L.duration, 0, '0ms'], [L.duration, 4210, '4.2s'], [L.duration, 125000, '2m 05s'],
    [L.duration, 119700, '2m 00s'], [L.duration, null, null], [L.duration, undefined, null],
    [L.playTime, 65000, '1:05'], [L.playTime, 3725000, '1:02:05'], [L.playTime, -5, '0:00'], [L.playTime, 999, '0:00'],
  ];
  for (const [f, input, want] of cases) assert.equal(f(input), want, `${f.name}(${input})`);
});

test('nextSpeed stays within the speeds, and an unknown speed counts as 1', () => {
  const cases = [[1, 1, 2], [1, -1, 0.5], [64, 1, 64], [0.25, -1, 0.25], [3, 1, 2], [3, -1, 0.5], [16, 1, 64]];
  for (const [speed, dir, want] of cases) assert.equal(L.nextSpeed(speed, dir), want, `${speed} ${dir}`);
});

test('timeline: times that go backwards play in journal order, counted as inferred', () => {
  const entries = [
    started(['a', 'b'], 10),
    ev('node_started', 12, { node: 'a' }),
    ev('node_started', 11, { node: 'b' }),
    ev('node_finished', null, { node: 'a', stats: { status: 'error' } }),
    ev('node_queued', 5, { node: 'b', run_id: 'another' }),
    ev('node_finished', 15, { node: 'b', stats: { status: 'success' } }),
    ev('run_finished', 16, { outcome: 'failed' }),
  ].map((e, i) => ({ id: i + 1, ev: e }));
  const tl = L.timeline(entries, RUN);
  assert.equal(tl.items.length, 6, 'the other run is left out');
  assert.deepEqual(tl.items.map((i) => i.adjusted), [false, false, true, true, false, false]);
  assert.deepEqual(tl.items.map((i) => (i.at - tl.t0) / 1000), [0, 2, 2, 2, 5, 6]);
  assert.equal(tl.adjusted, 2);
  assert.equal(tl.t0, Date.parse(at(10)));
  assert.equal(tl.t1, Date.parse(at(16)));
  assert.equal(tl.finished, true);
  assert.deepEqual(tl.markers.map((m) => [m.kind, m.node || m.outcome, m.index, m.inferred]), [['error', 'a', 4, true], ['finished', 'failed', 6, false]]);
  assert.equal(tl.lastIndex.a, 4);
  assert.equal(tl.lastIndex.b, 5);
  // b's start is played at 12, the time before it; a's untimed finish at 12 too.
  assert.equal(L.runningAt(tl, tl.t0 - 1), 0);
  assert.equal(L.runningAt(tl, Date.parse(at(11))), 0);
  assert.equal(L.runningAt(tl, Date.parse(at(12))), 1);
  assert.equal(L.runningAt(tl, Date.parse(at(15))), 0);
  assert.equal(tl.peak, 1);
  assert.equal(tl.run.nodes.b.startedAt, Date.parse(at(12)));
  assert.equal(L.indexAt(tl, Date.parse(at(12))), 4);
  assert.equal(L.stateAt(tl, Date.parse(at(12))).nodes.a.status, 'error');
  assert.equal(L.stateAt(tl, Date.parse(at(12))).nodes.b.status, 'running');
});

test('timeline: events before the start or without any time are moved to the start', () => {
  const tl = L.timeline([{ id: 1, ev: ev('node_queued', null, { node: 'a' }) }, { id: 2, ev: ev('node_queued', 3, { node: 'a' }) }, { id: 3, ev: started(['a'], 5) }], RUN);
  assert.equal(tl.t0, Date.parse(at(5)));
  assert.deepEqual(tl.items.map((i) => [i.at === tl.t0, i.adjusted]), [[true, true], [true, true], [true, false]]);
  assert.equal(tl.finished, false);
  const empty = L.timeline([], RUN);
  assert.equal(empty.t0, 0);
  assert.equal(empty.t1, 0);
  assert.deepEqual(empty.steps, [[0, 0]]);
});

test('timeline: with more than 256 events a scrubbed-back state equals the state played up to it', () => {
  const ids = Array.from({ length: 300 }, (_, i) => `model.shop.m${String(i).padStart(3, '0')}`);
  const events = [started(ids, 0)];
  ids.forEach((id, i) => {
    events.push(ev('node_started', i, { node: id, thread: `Thread-${i % 4}` }));
    events.push(ev('node_finished', i + 2, { node: id, stats: { status: i % 37 === 0 ? 'error' : 'success', rows_affected: i } }));
    if (i % 9 === 0) events.push(ev('check_finished', i + 2, { check: 'check-aaaaaaaaaaaa', covers: [id], status: 'passed' }));
  });
  events.push(ev('run_finished', 400, { outcome: 'failed' }));
  const tl = L.timeline(events.map((e, i) => ({ id: i + 1, ev: e })), RUN);
  assert.equal(tl.keyframes.length, 1 + Math.floor(events.length / 256));
  assert.deepEqual(tl.keyframes.map((k) => k.index), tl.keyframes.map((_, i) => i * 256));
  for (const n of [0, 1, 255, 256, 257, 511, 512, 600, events.length]) {
    assert.deepEqual(plain(L.stateAfter(tl, n)), plain(fold(tl.items.slice(0, n).map((i) => i.ev))), `after ${n} events`);
  }
  // Played forward to the end, then scrubbed back: the same picture for the same time.
  const moment = Date.parse(at(150));
  const before = plain(L.stateAt(tl, moment));
  L.stateAt(tl, tl.t1);
  assert.deepEqual(plain(L.stateAt(tl, moment)), before);
  assert.deepEqual(plain(L.stateAfter(tl, events.length)), plain(tl.run));
  assert.equal(tl.markers.filter((m) => m.kind === 'error').length, ids.filter((_, i) => i % 37 === 0).length);
});

test('adjacency, reach, scopeSet and blocking', () => {
  const adj = L.adjacency([{ from: 'a', to: 'b' }, { from: 'b', to: 'c' }, { from: 'a', to: 'd' }, { from: 'x', to: 'c' }]);
  assert.deepEqual([...L.reach(adj.down, 'a')].sort(), ['a', 'b', 'c', 'd']);
  assert.deepEqual([...L.scopeSet(adj, { id: 'c', dir: 'up' })].sort(), ['a', 'b', 'c', 'x']);
  assert.deepEqual([...L.scopeSet(adj, { id: 'c', dir: 'self' })], ['c']);
  assert.equal(L.scopeSet(adj, null), null);
  const run = fold([started(['a', 'b', 'c', 'd']), ev('node_started', 1, { node: 'a' }), ev('node_finished', 1, { node: 'd', stats: { status: 'success' } })]);
  assert.equal(L.blocking(run, adj, 'a'), 2);
});

test('chooseFocus: most queued work blocked, then nearest the centre, then the lower id', async (t) => {
  const frame = { w: 1000, h: 600 };
  const size = { w: 196, head: 72 };
  const camera = { x: 0, y: 0, k: 1 };
  const cases = [
    {
      name: 'most queued nodes downstream',
      edges: [{ from: 'far', to: 'q1' }, { from: 'far', to: 'q2' }, { from: 'near', to: 'q3' }],
      pos: { far: { x: 5000, y: 5000 }, near: { x: 402, y: 264 } },
      want: 'far',
    },
    {
      name: 'a tie goes to the node nearest the centre',
      edges: [{ from: 'zed', to: 'q1' }, { from: 'abe', to: 'q2' }],
      pos: { abe: { x: 3000, y: 0 }, zed: { x: 402, y: 264 } },
      want: 'zed',
    },
    {
      name: 'then to the lower id',
      edges: [],
      pos: { m2: { x: -1598, y: 264 }, m1: { x: 2402, y: 264 } },
      want: 'm1',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const ids = Object.keys(c.pos);
      const run = fold([started(ids.concat(['q1', 'q2', 'q3']))].concat(ids.map((id) => ev('node_started', 1, { node: id }))));
      const adj = L.adjacency(c.edges);
      assert.equal(L.chooseFocus({ ids, run, adj, pos: c.pos, size, camera, frame }), c.want);
      // Follow keeps the current focus while it still runs, even when another blocks more.
      const other = ids.find((id) => id !== c.want);
      const f = L.follow({ ids, run, adj, pos: c.pos, size, camera, frame, focus: other, scope: null, done: false });
      assert.equal(f.mode, 'focus');
      assert.equal(f.focus, other);
    });
  }
});

test('the camera decisions', () => {
  const frame = { w: 1000, h: 600, inset: { top: 0, right: 0, bottom: 190, left: 0 } };
  const size = { w: 196, head: 72 };
  const pos = { a: { x: 0, y: 0 }, b: { x: 300, y: 100 } };
  assert.deepEqual(L.box(['a', 'b', 'missing'], pos, size), { x: 0, y: 0, w: 496, h: 172 });
  assert.equal(L.box(['missing'], pos, size), null);
  assert.equal(L.fit(L.box(['a', 'b'], pos, size), L.MAX_FOLLOW, frame).k, L.MAX_FOLLOW);
  const b = L.box(['a', 'b'], { a: pos.a, b: { x: 300, y: 400 } }, size);
  const c = L.fit(b, L.MAX_FOLLOW, frame);
  // Region 1000 × 410: padding 410 / 6; zoom = min(1.15, (1000 − 2 × pad) / 496, (410 − 2 × pad) / 472).
  assert.ok(Math.abs(c.k - (410 - 2 * 410 / 6) / 472) < 1e-9);
  assert.ok(Math.abs(c.x + 248 * c.k - 500) < 1e-9 && Math.abs(c.y + 236 * c.k - 205) < 1e-9);
  const wide = L.fitReadable({ x: 0, y: 0, w: 10000, h: 100 }, { x: 9000, y: 0, w: 196, h: 72 }, frame);
  assert.equal(wide.k, L.MIN_READABLE);
  assert.ok(Math.abs(wide.x + 9098 * 0.6 - 500) < 1e-9);
  assert.equal(L.moved(null, c), true);
  assert.equal(L.moved(c, { x: c.x + 4, y: c.y - 4, k: c.k * 1.005 }), false);
  assert.equal(L.moved(c, { x: c.x + 5, y: c.y, k: c.k }), true);
  assert.equal(L.moved(c, { x: c.x, y: c.y, k: c.k * 1.02 }), true);

  const run = fold([started(['a', 'b', 'c']), ev('node_started', 1, { node: 'a' }), ev('node_started', 1, { node: 'b' })]);
  const far = { a: { x: -900, y: 0 }, b: { x: 5000, y: 100 }, c: { x: 400, y: 300 } };
  assert.deepEqual(L.offscreen({ ids: ['a', 'b', 'c'], run, pos: far, size, camera: { x: 0, y: 0, k: 1 }, frame }), [{ id: 'a', side: 'left' }, { id: 'b', side: 'right' }]);

  const adj = L.adjacency([{ from: 'a', to: 'c' }]);
  const near = L.follow({ ids: ['a', 'b', 'c'], run, adj, pos, size, frame, camera: { x: 0, y: 0, k: 1 }, scope: null, done: false });
  assert.equal(near.mode, 'running');
  // The running nodes a caller hands over give the same decision, in a scope too, and only those
  // of them that still run count.
  const handed = (o) => L.follow({ ...o, running: ['b', 'a', 'c'] });
  const base = { ids: ['a', 'b', 'c'], run, adj, pos, size, frame, camera: { x: 0, y: 0, k: 1 }, scope: null, done: false };
  assert.deepEqual(handed(base), near);
  assert.deepEqual(handed({ ...base, pos: far }), L.follow({ ...base, pos: far }));
  assert.deepEqual(handed({ ...base, scope: new Set(['b']), root: 'b' }), L.follow({ ...base, scope: new Set(['b']), root: 'b' }));
  assert.deepEqual(handed({ ...base, scope: new Set(['b']), root: 'b' }).ids, ['b']);
  const done = fold([started(['a', 'c']), ev('node_finished', 1, { node: 'a', stats: { status: 'success' } })]);
  const next = L.follow({ ids: ['a', 'c'], run: done, adj, pos: { a: pos.a, c: { x: 0, y: 300 } }, size, frame, camera: null, scope: null, done: false });
  assert.deepEqual([next.mode, next.ids], ['next', ['c']]);
  // Handed the queued nodes (one of them no longer queued), follow makes the same choice.
  assert.deepEqual(L.follow({ ids: ['a', 'c'], running: [], queued: ['c', 'a'], run: done, adj, pos: { a: pos.a, c: { x: 0, y: 300 } }, size, frame, camera: null, scope: null, done: false }), next);
  const scoped = L.follow({ ids: ['a', 'c'], run: done, adj, pos: { a: pos.a, c: pos.b }, size, frame, camera: null, scope: new Set(['a']), root: 'a', done: false });
  assert.equal(scoped.mode, 'scope-done');
  const over = fold([started(['a']), ev('run_finished', 2, { outcome: 'succeeded' })]);
  assert.equal(L.follow({ ids: ['a'], run: over, adj, pos, size, frame, scope: null, done: true }).mode, 'done');
  assert.ok(L.finalView({ ids: ['a', 'b'], run: over, pos, size, frame }).k <= 1);
});

test('announcements: more than three within the wait read as the last three and a count', () => {
  const cases = [
    [['a started'], 'a started.'],
    [['a started', 'b built', 'c failed'], 'a started. b built. c failed.'],
    [['a started', 'b built', 'c failed', 'd skipped', 'e started'], 'c failed. d skipped. e started. And 2 more.'],
    [[], ''],
  ];
  for (const [queue, want] of cases) assert.equal(L.announcement(queue), want);
});

test('the corner tag reads "py" for an opaque model only, else the kind', () => {
  const cases = [
    [{ kind: 'model', opaque: true }, 'py'],
    [{ kind: 'model', opaque: false }, 'model'],
    [{ kind: 'snapshot', opaque: true }, 'snapshot'],
    [{ kind: 'seed', opaque: true }, 'seed'],
    [{ kind: 'source' }, 'source'],
    [{ opaque: true }, 'py'],
    [undefined, 'model'],
  ];
  for (const [node, want] of cases) assert.equal(L.kindTag(node), want, JSON.stringify(node));
});
