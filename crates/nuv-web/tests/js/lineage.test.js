// The explorer's page-free parts: the tracer, the layout choice and its cache, search ranking,
// the camera's fit and zoom limits, and deep-link parsing.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const assets = path.join(__dirname, '..', '..', 'assets');
const L = require(path.join(assets, 'lineage.js'));
const dagre = require(path.join(assets, 'dagre', 'dagre.min.js'));

const geometry = { w: 140, head: 52, gapx: 28, gapy: 34 };
const K = (node, column) => L.key(node, column);
const sorted = (set) => Array.from(set).sort();
const edge = (from, fromCol, to, toCol, type = 'direct', subtype = 'copy') => ({
  from: { node: from, column: fromCol }, to: { node: to, column: toCol }, kind: { type, subtype },
});

test('the global is defined without a page, and keys join with U+0000', () => {
  assert.equal(globalThis.NuvLineage, L);
  assert.equal(L.key('a', 'x'), 'a\u0000x');
  assert.equal(L.key('a', null), 'a\u0000');
  assert.equal(L.key('a', undefined), 'a\u0000');
});

// raw → stg → (opaque py) → mart → report, and stg → wide, which reads stg's rows.
const traced = {
  nodes: [
    { id: 'raw', name: 'raw', kind: 'source', columns: ['id', 'amount', 'flag'] },
    { id: 'up0', name: 'up0', kind: 'source', columns: ['id'] },
    { id: 'pre', name: 'pre', kind: 'model', opaque: true, columns: ['id'] },
    { id: 'stg', name: 'stg', kind: 'model', columns: ['id', 'amount'] },
    { id: 'py', name: 'py', kind: 'model', opaque: true, columns: ['id'] },
    { id: 'mart', name: 'mart', kind: 'model', columns: ['id'] },
    { id: 'report', name: 'report', kind: 'model', columns: [] },
    { id: 'wide', name: 'wide', kind: 'model', columns: ['a', 'b'] },
  ],
  node_edges: [
    { from: 'raw', to: 'stg', via: 'sql' }, { from: 'up0', to: 'pre', via: 'sql' },
    { from: 'pre', to: 'stg', via: 'sql' }, { from: 'stg', to: 'py', via: 'sql' },
    { from: 'py', to: 'mart', via: 'sql' }, { from: 'mart', to: 'report', via: 'sql' },
    { from: 'stg', to: 'wide', via: 'sql' },
  ],
  column_edges: [
    edge('raw', 'id', 'stg', 'id'),
    edge('raw', 'amount', 'stg', 'amount'),
    edge('raw', 'flag', 'stg', null, 'indirect', 'filter'),
    edge('pre', 'id', 'stg', 'id'),
    edge('up0', 'id', 'pre', 'id'),
    edge('stg', 'id', 'wide', null, 'indirect', 'join'),
    edge('stg', 'amount', 'wide', 'a', 'direct', 'transformation'),
  ],
};

test('tracing', async (t) => {
  const T = L.tracer(traced);
  const cases = [
    {
      name: 'a node reaches everything above and below it over node edges',
      run: () => T.traceNode('stg'),
      want: { up: ['pre', 'raw', 'up0'], down: ['mart', 'py', 'report', 'wide'], edgesUp: [], stopsUp: [], unknownDown: [] },
    },
    {
      name: 'upstream through an opaque node names it as a stop and everything above it as possibly affected',
      run: () => T.traceColumn('stg', 'id', true),
      want: {
        up: [K('pre', 'id'), K('raw', 'flag'), K('raw', 'id'), K('up0', 'id')],
        stopsUp: ['pre'], unknownUp: ['up0'],
      },
    },
    {
      name: 'downstream an opaque reader and everything below it may change; a row-level edge reaches every column',
      run: () => T.traceColumn('stg', 'id', true),
      want: {
        down: [K('wide', 'a'), K('wide', 'b')], edgesDown: [5],
        stopsDown: ['py'], unknownDown: ['mart', 'py', 'report'],
      },
    },
    {
      name: 'upstream, the row-level inputs of a node are inputs of every column',
      run: () => T.traceColumn('stg', 'amount', true),
      want: { up: [K('raw', 'amount'), K('raw', 'flag')], edgesUp: [1, 2], stopsUp: [], unknownUp: [] },
    },
    {
      name: 'with indirect edges off neither trail uses them',
      run: () => T.traceColumn('stg', 'id', false),
      want: { up: [K('pre', 'id'), K('raw', 'id'), K('up0', 'id')], down: [], edgesDown: [], edgesUp: [0, 3, 4] },
    },
    {
      name: 'an opaque selected node stops its own trail upstream',
      run: () => T.traceColumn('pre', 'id', true),
      want: { stopsUp: ['pre'], unknownUp: ['up0'], up: [K('up0', 'id')] },
    },
    {
      name: 'a column nothing reads or feeds has the empty trace but still its opaque readers',
      run: () => T.traceColumn('mart', 'id', true),
      want: { up: [], down: [], stopsDown: [], unknownDown: [], stopsUp: [] },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const trace = c.run();
      for (const [set, expected] of Object.entries(c.want)) {
        assert.deepEqual(sorted(trace[set]), expected.slice().sort(), set);
      }
    });
  }
});

test('the tracer indexes edges by their ends', () => {
  const T = L.tracer(traced);
  assert.equal(T.byId.get('stg').name, 'stg');
  assert.deepEqual(T.inEdges.get(K('stg', 'id')), [0, 3]);
  assert.deepEqual(T.inEdges.get(K('stg', null)), [2]);
  assert.deepEqual(T.outEdges.get(K('stg', 'id')), [5]);
  assert.deepEqual(T.nodeIn.get('stg'), ['raw', 'pre']);
  assert.deepEqual(T.nodeOut.get('stg'), ['py', 'wide']);
});

test('tracing a long chain does not overflow the stack', () => {
  const n = 20000;
  const nodes = [];
  const column_edges = [];
  const node_edges = [];
  for (let i = 0; i < n; i++) nodes.push({ id: `m${i}`, name: `m${i}`, columns: ['c'] });
  for (let i = 1; i < n; i++) {
    node_edges.push({ from: `m${i - 1}`, to: `m${i}`, via: 'sql' });
    column_edges.push(edge(`m${i - 1}`, 'c', `m${i}`, 'c'));
  }
  const T = L.tracer({ nodes, node_edges, column_edges });
  assert.equal(T.traceColumn('m0', 'c', true).down.size, n - 1);
  assert.equal(T.traceNode(`m${n - 1}`).up.size, n - 1);
});

// n nodes in layers of ten, each reading one node of the layer before.
function layered(n) {
  const nodes = [];
  const node_edges = [];
  for (let i = 0; i < n; i++) {
    nodes.push({ id: `n${String(i).padStart(4, '0')}`, name: `n${i}`, kind: 'model', columns: ['a', 'b'].slice(0, i % 3), layer: Math.floor(i / 10) });
    if (i >= 10) node_edges.push({ from: nodes[i - 10 + ((i * 3) % 10)].id, to: nodes[i].id, via: 'sql' });
  }
  return { nodes, node_edges, column_edges: [] };
}

const picture = (result) => JSON.stringify(Array.from(result.pos.entries()));

test('layout choice', async (t) => {
  const cases = [
    { name: 'DAGRE_MAX visible nodes go to dagre', doc: layered(L.DAGRE_MAX), lib: dagre, engine: 'dagre', warned: false },
    { name: 'one more gets the layered layout', doc: layered(L.DAGRE_MAX + 1), lib: dagre, engine: 'layered', warned: false },
    { name: '300 visible nodes get the layered layout: dagre takes seconds there', doc: layered(300), lib: dagre, engine: 'layered', warned: false },
    {
      name: 'a dagre that throws gives the layered layout and a warning',
      doc: layered(40),
      lib: { graphlib: dagre.graphlib, layout: () => { throw new RangeError('Maximum call stack size exceeded'); } },
      engine: 'layered', warned: true,
    },
    { name: 'a missing dagre gives the layered layout and a warning', doc: layered(5), lib: undefined, engine: 'layered', warned: true },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const warnings = [];
      const opts = { doc: c.doc, geometry, columns: false, dagre: c.lib, warn: (text) => warnings.push(text) };
      const first = L.layout(opts);
      assert.equal(first.engine, c.engine);
      assert.deepEqual(warnings, c.warned ? ['dagre layout failed; using a simple layered layout'] : []);
      assert.equal(first.pos.size, c.doc.nodes.length);
      assert.equal(picture(L.layout({ ...opts, doc: structuredClone(c.doc) })), picture(first), 'the same graph, the same positions');
      const reversed = { ...c.doc, nodes: c.doc.nodes.slice().reverse(), node_edges: c.doc.node_edges.slice().reverse() };
      assert.equal(picture(L.layout({ ...opts, doc: reversed })), picture(first), 'input order does not matter');
    });
  }
});

test('the layered layout keeps layers in columns and boxes apart', () => {
  const doc = layered(400);
  const result = L.layout({ doc, geometry, columns: true, dagre });
  const byId = new Map(doc.nodes.map((n) => [n.id, n]));
  const columns = new Map();
  for (const [id, p] of result.pos) {
    const n = byId.get(id);
    assert.equal(p.x, n.layer * (geometry.w + 90));
    assert.equal(p.h, geometry.head + (n.columns.length ? n.columns.length * 20 + 6 : 0));
    if (!columns.has(p.x)) columns.set(p.x, []);
    columns.get(p.x).push(p);
  }
  for (const list of columns.values()) {
    list.sort((a, b) => a.y - b.y);
    for (let i = 1; i < list.length; i++) assert.ok(list[i].y >= list[i - 1].y + list[i - 1].h + geometry.gapy - 1e-9);
  }
  assert.equal(result.routes.size, 0);
});

test('dagre positions are top-left corners of boxes of the view height, with routes per edge', () => {
  const doc = layered(20);
  const result = L.layout({ doc, geometry, columns: true, dagre });
  assert.equal(result.engine, 'dagre');
  const p = result.pos.get('n0011');
  assert.equal(p.h, 52 + 2 * 20 + 6);
  assert.equal(result.routes.size, doc.node_edges.length);
  const e = doc.node_edges[0];
  assert.ok(result.routes.get(L.key(e.from, e.to)).length >= 2);
});

test('the layout is computed once per visible set and view', () => {
  let runs = 0;
  const counting = { graphlib: dagre.graphlib, layout: (g) => { runs++; return dagre.layout(g); } };
  const cache = L.layoutCache(4);
  const doc = layered(30);
  const opts = { doc, geometry, columns: false, dagre: counting };
  const first = cache(opts);
  assert.equal(cache({ ...opts, visible: new Set(doc.nodes.map((n) => n.id)) }), first, 'every node visible is the same set');
  assert.equal(cache({ ...opts }), first);
  assert.equal(runs, 1);
  const columns = cache({ ...opts, columns: true });
  assert.notEqual(columns, first);
  const focused = cache({ ...opts, visible: new Set(['n0000', 'n0010']) });
  assert.equal(focused.pos.size, 2);
  const wider = cache({ ...opts, geometry: { ...geometry, w: 200 } });
  assert.notEqual(wider, first);
  assert.equal(runs, 4);
  assert.equal(cache(opts), first, 'a recent view comes back from the cache');
  assert.equal(runs, 4);
});

test('edge curves and routes are level at their ends', () => {
  assert.equal(L.curve({ x: 0, y: 0 }, { x: 100, y: 40 }), 'M0,0 C50,0 50,40 100,40');
  assert.equal(L.curve({ x: 0, y: 0 }, { x: 10, y: 0 }), 'M0,0 C24,0 -14,0 10,0');
  assert.equal(L.route({ x: 0, y: 0 }, { x: 100, y: 0 }, [{ x: 0, y: 0 }, { x: 100, y: 0 }]), L.curve({ x: 0, y: 0 }, { x: 100, y: 0 }));
  const d = L.route({ x: 0, y: 10 }, { x: 120, y: 50 }, [{ x: 5, y: 10 }, { x: 60, y: 30 }, { x: 115, y: 50 }]);
  assert.equal(d, 'M0,10 C20,10 40,23.33 60,30 C80,36.67 100,50 120,50');
});

test('a curve cut to a window is the same curve, from where it enters the window to where it leaves', () => {
  const cubic = (d) => {
    const n = d.replace(/[MC]/g, ' ').trim().split(/[\s,]+/).map(Number);
    assert.equal(n.length, 8, d);
    return (t) => {
      const u = 1 - t;
      const w = [u * u * u, 3 * u * u * t, 3 * u * t * t, t * t * t];
      return { x: w[0] * n[0] + w[1] * n[2] + w[2] * n[4] + w[3] * n[6], y: w[0] * n[1] + w[1] * n[3] + w[2] * n[5] + w[3] * n[7] };
    };
  };
  const sample = (f, count) => Array.from({ length: count + 1 }, (_, i) => f(i / count));
  const near = (p, points) => Math.min(...points.map((q) => Math.hypot(p.x - q.x, p.y - q.y)));
  const cases = [
    // a long drop across a window on its middle, and the same climbing
    { a: { x: 0, y: 0 }, b: { x: 140, y: 20000 }, win: { x0: -500, y0: 9000, x1: 900, y1: 10500 }, cut: true },
    { a: { x: 0, y: 20000 }, b: { x: 140, y: 0 }, win: { x0: -500, y0: 9000, x1: 900, y1: 10500 }, cut: true },
    // a back edge (x goes right, then back left): cut on y alone
    { a: { x: 800, y: 0 }, b: { x: 0, y: 8000 }, win: { x0: -100, y0: 3000, x1: 1000, y1: 3500 }, cut: true },
    // a long run to the right past a window that holds only its first stretch
    { a: { x: 0, y: 0 }, b: { x: 30000, y: 300 }, win: { x0: -100, y0: -100, x1: 2000, y1: 500 }, cut: true },
    // wholly inside: the curve as it is
    { a: { x: 0, y: 0 }, b: { x: 100, y: 40 }, win: { x0: -100, y0: -100, x1: 500, y1: 500 }, cut: false },
  ];
  for (const { a, b, win, cut } of cases) {
    const whole = cubic(L.curve(a, b));
    const d = L.clipCurve(a, b, win);
    if (!cut) { assert.equal(d, L.curve(a, b)); continue; }
    assert.notEqual(d, L.curve(a, b));
    const part = sample(cubic(d), 200);
    const dense = sample(whole, 20000);
    const inWin = (p) => p.x >= win.x0 - 0.5 && p.x <= win.x1 + 0.5 && p.y >= win.y0 - 0.5 && p.y <= win.y1 + 0.5;
    // Every point of the piece lies on the curve, and inside the window (y always; x when the cut used it).
    for (const p of part) assert.ok(near(p, dense) < 2, `${JSON.stringify(p)} off the curve ${JSON.stringify({ a, b })}`);
    // Every point of the curve inside the window is on the piece.
    for (const p of sample(whole, 400).filter(inWin)) assert.ok(near(p, sample(cubic(d), 4000)) < 2, `${JSON.stringify(p)} missing from ${d}`);
    const ys = part.map((p) => p.y);
    assert.ok(Math.min(...ys) >= win.y0 - 0.5 && Math.max(...ys) <= win.y1 + 0.5, d);
  }
  assert.equal(L.clipCurve({ x: 0, y: 0 }, { x: 140, y: 2000 }, { x0: 0, y0: 3000, x1: 500, y1: 4000 }), null);
  assert.equal(L.clipCurve({ x: 0, y: 0 }, { x: 3000, y: 20 }, { x0: 4000, y0: -100, x1: 5000, y1: 100 }), null);
});

test('search ranking', async (t) => {
  const doc = {
    nodes: [
      { id: 'model.shop.customer_orders', name: 'customer_orders', kind: 'model', columns: ['order_id'] },
      { id: 'model.shop.orders', name: 'orders', kind: 'model', columns: ['order_id', 'customer_id'] },
      { id: 'model.shop.stg_orders', name: 'stg_orders', kind: 'model', columns: ['order_id'] },
      { id: 'source.shop.raw.ORDERS_X', name: 'orders_x', kind: 'source', columns: [] },
    ],
  };
  const index = L.searchIndex(doc);
  const labels = (q) => L.search(index, q).map((e) => e.label);
  const cases = [
    { q: 'ord cust', want: ['customer_orders', 'orders.customer_id', 'customer_orders.order_id'] },
    { q: 'cust ord', want: ['customer_orders', 'orders.customer_id', 'customer_orders.order_id'] },
    { q: 'orders.cust', want: ['orders.customer_id'] },
    { q: 'order', want: ['orders', 'orders_x', 'orders.order_id', 'orders.customer_id', 'stg_orders', 'customer_orders', 'stg_orders.order_id', 'customer_orders.order_id'] },
    { q: '  ORDERS ', want: ['orders', 'orders_x', 'orders.order_id', 'orders.customer_id', 'stg_orders', 'customer_orders', 'stg_orders.order_id', 'customer_orders.order_id'] },
    { q: 'raw.orders_x', want: ['orders_x'] },
    { q: 'nothing', want: [] },
    { q: '   ', want: [] },
  ];
  for (const c of cases) await t.test(JSON.stringify(c.q), () => assert.deepEqual(labels(c.q), c.want));
  await t.test('columns carry the kind "column" and their node', () => {
    const [hit] = L.search(index, 'stg_orders.order');
    assert.deepEqual({ kind: hit.kind, node: hit.node, column: hit.column }, { kind: 'column', node: 'model.shop.stg_orders', column: 'order_id' });
  });
  await t.test('at most 50 results', () => {
    const many = { nodes: Array.from({ length: 80 }, (_, i) => ({ id: `m${i}`, name: `m${i}`, columns: [] })) };
    assert.equal(L.search(L.searchIndex(many), 'm').length, 50);
  });
});

test('fit and zoom limits', async (t) => {
  const canvas = { w: 1032, h: 712 };
  await t.test('a box that fits at zoom 1 is centred in the room at zoom 1', () => {
    const v = L.showBox({ x0: 0, y0: 0, x1: 500, y1: 300 }, canvas);
    assert.deepEqual(v, { x: 16 + 250, y: 40 + 150, k: 1 });
  });
  await t.test('fit never goes below 0.85', () => {
    const box = { x0: 0, y0: 0, x1: 20000, y1: 300 };
    const v = L.showBox(box, canvas);
    assert.equal(v.k, 0.85);
    assert.equal(v.x, 16 + 500 - 10000 * 0.85, 'the centre of a box too big is shown');
    assert.equal(L.fitsReadable(box, canvas), false);
  });
  await t.test('a box needing 0.9 is shown whole at 0.9', () => {
    const v = L.showBox({ x0: 0, y0: 0, x1: 1000 / 0.9, y1: 100 }, canvas);
    assert.ok(Math.abs(v.k - 0.9) < 1e-9);
    assert.ok(L.fitsReadable({ x0: 0, y0: 0, x1: 1000 / 0.9, y1: 100 }, canvas));
  });
  await t.test('a graph too big to read opens on the densest readable part of its start', () => {
    const w = 140;
    const r = { w: canvas.w - 32, h: canvas.h - 112 };
    // Columns of the layered layout: `counts` nodes each, every column centred on the tallest.
    const layered = (counts, h = 52) => {
      const tallest = Math.max(...counts) * (h + 34) - 34;
      const pos = [];
      counts.forEach((n, c) => {
        const top = (tallest - (n * (h + 34) - 34)) / 2;
        for (let i = 0; i < n; i++) pos.push([`c${c}n${i}`, c * 168, top + i * (h + 34), h]);
      });
      return pos;
    };
    // Each case: node boxes [id, x, y, h]; a node of the first column must be whole in the room,
    // and at least `least` boxes are whole there, in `columns` columns or more.
    const cases = [
      {
        name: 'fifty sources in the first column, a column of 134 to their right (1,000 models)',
        pos: layered([50, 50, 46, 61, 68, 92, 114, 134, 130, 109, 80, 51]),
        least: 56, columns: 7,
      },
      {
        name: 'one root at the top, a tall column far to the right',
        pos: [['root', 0, 0, 52], ...Array.from({ length: 200 }, (_, i) => [`m${i}`, 3000, i * 86, 52])],
        least: 1, columns: 1,
      },
      {
        name: 'a left column taller than the room',
        pos: [['a0', 0, 0, 52], ...Array.from({ length: 60 }, (_, i) => [`a${i + 1}`, 0, (i + 1) * 86, 52]), ['far', 9000, 40000, 52]],
        least: 8, columns: 1,
      },
      {
        name: 'a short left column far below the middle',
        pos: [['low', 0, 30000, 52], ['low2', 168, 30100, 52], ['top', 1500, 0, 52], ['bottom', 1500, 31000, 52]],
        least: 2, columns: 2,
      },
      {
        name: 'column-view boxes of every height',
        pos: layered([30, 12, 12, 4, 8], 52 + 12 * 20 + 6).map((p, i) => [p[0], p[1], p[2], i % 3 === 0 ? 120 : p[3]]),
        least: 5, columns: 4,
      },
    ];
    for (const c of cases) {
      const pos = new Map(c.pos.map(([id, x, y, h]) => [id, { x, y, h }]));
      const ids = c.pos.map(([id]) => id);
      const v = L.openOn(pos, ids, w, canvas, null);
      assert.equal(v.k, 0.85, c.name);
      const inRoom = ids.filter((id) => {
        const p = pos.get(id);
        const sx = v.x + p.x * v.k;
        const sy = v.y + p.y * v.k;
        return sx >= 16 - 1e-6 && sx + w * v.k <= 16 + r.w + 1e-6 && sy >= 40 - 1e-6 && sy + p.h * v.k <= 40 + r.h + 1e-6;
      });
      const first = Math.min(...ids.map((id) => pos.get(id).x));
      assert.ok(inRoom.some((id) => pos.get(id).x === first), `${c.name}: a node of the start is whole`);
      assert.equal(v.shown, inRoom.length, `${c.name}: shown counts the boxes whole in the room`);
      assert.ok(v.shown >= c.least, `${c.name}: ${v.shown} boxes whole, at least ${c.least}`);
      assert.ok(new Set(inRoom.map((id) => pos.get(id).x)).size >= c.columns, `${c.name}: in ${c.columns} columns or more`);
    }
  });
  await t.test('the densest room holds as many boxes as the best of every window tried one by one', () => {
    // Small random layouts against a window tried at every top a box could have there.
    let seed = 7;
    const random = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
    const w = 140;
    const r = { w: canvas.w - 32, h: canvas.h - 112 };
    const W = r.w / 0.85;
    const H = r.h / 0.85;
    for (let round = 0; round < 40; round++) {
      const pos = new Map();
      const n = 5 + Math.floor(random() * 60);
      for (let i = 0; i < n; i++) pos.set(`n${i}`, { x: Math.floor(random() * 12) * 168, y: Math.floor(random() * 3000), h: 52 + Math.floor(random() * 5) * 120 });
      const ids = Array.from(pos.keys());
      const must = new Set(ids.filter((id) => pos.get(id).x === 0));
      if (must.size === 0) continue;
      const v = L.densest(pos, ids, w, canvas, { from: 0, to: 0, must, middle: { x: 0, y: 0 } });
      let best = 0;
      for (const id of ids) {
        const p = pos.get(id);
        for (const Y of [p.y, p.y + p.h - H]) {
          const whole = ids.filter((j) => { const q = pos.get(j); return q.x + w <= W && q.y >= Y && q.y + q.h <= Y + H; });
          if (whole.some((j) => must.has(j))) best = Math.max(best, whole.length);
        }
      }
      if (best === 0) assert.equal(v, null, `round ${round}: no room holds a node of the start`);
      else assert.equal(v.shown, best, `round ${round}`);
    }
  });
  await t.test('with a selection it opens on the selected node and what it connects to', () => {
    const w = 140;
    // A tall middle column; the selection's parent far up on the left, its reader on the right.
    const pos = new Map([['sel', { x: 168, y: 2000, h: 52 }], ['parent', { x: 0, y: 1700, h: 52 }], ['reader', { x: 336, y: 2300, h: 52 }]]);
    for (let i = 0; i < 80; i++) pos.set(`m${i}`, { x: 168 * (2 + (i % 5)), y: i * 86, h: 52 });
    const ids = Array.from(pos.keys());
    const v = L.openOn(pos, ids, w, canvas, { node: 'sel', near: new Set(['parent', 'reader']) });
    const whole = (id) => {
      const p = pos.get(id);
      const sx = v.x + p.x * v.k;
      const sy = v.y + p.y * v.k;
      return sx >= 16 && sx + w * v.k <= canvas.w - 16 && sy >= 40 && sy + p.h * v.k <= canvas.h - 72;
    };
    assert.equal(v.k, 0.85);
    assert.ok(whole('sel') && whole('parent') && whole('reader'), JSON.stringify(v));
    // A node taller than the room (a wide table in the column view): its head, across the middle.
    pos.set('wide', { x: 500, y: 100, h: 5000 });
    const tall = L.openOn(pos, Array.from(pos.keys()), w, canvas, { node: 'wide', near: new Set() });
    assert.equal(tall.shown, null);
    assert.equal(tall.y, 40 - 100 * 0.85);
    assert.equal(tall.x + 570 * 0.85, canvas.w / 2);
  });
  await t.test('wheel zoom stays between 0.03 and 3, about the pointer', () => {
    let v = { x: 0, y: 0, k: 1 };
    for (let i = 0; i < 100; i++) v = L.wheelZoom(v, 500, 100, 100);
    assert.equal(v.k, 0.03);
    for (let i = 0; i < 100; i++) v = L.wheelZoom(v, -500, 100, 100);
    assert.equal(v.k, 3);
    const one = L.wheelZoom({ x: 10, y: 20, k: 1 }, -100, 110, 220);
    assert.ok(Math.abs((110 - one.x) / one.k - 100) < 1e-9, 'the graph point under the pointer stays');
    assert.ok(Math.abs((220 - one.y) / one.k - 200) < 1e-9);
  });
  await t.test('centring leaves a node already in view alone, else puts it a third down at 0.85 or more', () => {
    const box = { x: 100, y: 100, w: 140, h: 52 };
    assert.equal(L.centerOn({ x: 0, y: 0, k: 1 }, box, canvas), null);
    assert.notEqual(L.centerOn({ x: 0, y: 600, k: 1 }, box, canvas), null, 'under the legend strip is not in view');
    const v = L.centerOn({ x: -1000, y: 0, k: 0.1 }, { x: 5000, y: 100, w: 140, h: 52 }, canvas);
    assert.equal(v.k, 0.85);
    assert.equal(v.x + 5070 * 0.85, canvas.w / 2);
    assert.ok(Math.abs(v.y + 126 * 0.85 - canvas.h / 3) < 1e-9);
  });
});

test('deep links', async (t) => {
  const doc = {
    nodes: [
      { id: 'model.shop.stg_orders', name: 'stg_orders', columns: ['order_id'] },
      { id: 'model.shop.dup', name: 'dup', columns: [] },
      { id: 'model.other.dup', name: 'dup', columns: [] },
      { id: 'model.shop.dup2', name: 'model.shop.stg_orders', columns: [] },
    ],
  };
  const resolve = L.resolver(doc);
  const byId = new Map(doc.nodes.map((n) => [n.id, n]));
  const follow = (text, fallback = null) => L.followLink(L.linkParams(text), fallback, resolve, byId);
  const cases = [
    ['?node=stg_orders&column=order_id', null, { select: { node: 'model.shop.stg_orders', column: 'order_id' } }],
    ['#node=model.shop.stg_orders', null, { select: { node: 'model.shop.stg_orders', column: null } }],
    ['node=stg_orders&column=nope', null, { select: { node: 'model.shop.stg_orders', column: null } }],
    ['?node=dup', null, { notice: 'No node `dup` in this graph.' }],
    ['?node=model.other.dup', null, { select: { node: 'model.other.dup', column: null } }],
    ['?node=model.shop.stg_orders', null, { select: { node: 'model.shop.stg_orders', column: null } }],
    ['?node=%3C%2Fscript%3E', null, { notice: 'No node `</script>` in this graph.' }],
    ['?live=abc', 'stg_orders', { select: { node: 'model.shop.stg_orders', column: null } }],
    ['?node=', '', {}],
    ['?node=', null, {}],
    ['#q=ord+cust', null, { q: 'ord cust' }],
    ['#node=stg_orders&q=x', null, { select: { node: 'model.shop.stg_orders', column: null } }],
    ['', null, {}],
  ];
  for (const [text, fallback, want] of cases) {
    await t.test(`${JSON.stringify(text)} with ${JSON.stringify(fallback)}`, () => assert.deepEqual(follow(text, fallback), want));
  }
});

test('percent-encoding keeps letters, digits and -._~', () => {
  assert.equal(L.enc('model.shop.a-b_c~d'), 'model.shop.a-b_c~d');
  assert.equal(L.enc("a b/c?d&e'(é)"), 'a%20b%2Fc%3Fd%26e%27%28%C3%A9%29');
});

test('text fitting cuts at 7.2px a character and ends in an ellipsis', () => {
  assert.equal(L.fitText('abcdefghij', 72), 'abcdefghij');
  assert.equal(L.fitText('abcdefghijk', 72), 'abcdefghi\u2026');
  assert.equal(L.fitText('abc', 0), '\u2026');
});
