// The lineage explorer: draws the graph document left to right, traces a node or a column up and
// down, explains the selection in the side panel and lets the reader search, pan and zoom. The
// tracing, layout, search, camera and deep-link rules are plain functions on the global
// NuvLineage, usable without a page; the page part starts only when a document exists. Every text
// taken from the graph or the overlay is set as text, never as markup.
(function (root) {
  'use strict';

  var SVGNS = 'http://www.w3.org/2000/svg';
  var LARGE = 300;
  // dagre lays out at most this many visible nodes; past it the layered layout does. dagre costs
  // hundreds of times the layered sweeps at every size, and past about a hundred nodes it takes
  // most of a second, then seconds (bench/explorer_layout_bench.mjs): every layout the reader
  // waits on (opening, Focus, the column view) would take that long.
  var DAGRE_MAX = 100;
  var ROW = 20;
  var FOOT = 6;
  var COLUMN_RANKSEP = 90;
  var READABLE = 0.85;
  var SWEEPS = 4;
  var MAX_RESULTS = 50;
  var PART = 64;

  // ---- keys and the tracer -------------------------------------------------------------------

  function key(node, column) {
    return column === null || column === undefined ? node + '\u0000' : node + '\u0000' + column;
  }

  function nodeOfKey(k) {
    var at = k.indexOf('\u0000');
    return at < 0 ? k : k.slice(0, at);
  }

  function emptyTrace() {
    return {
      up: new Set(), down: new Set(), edgesUp: new Set(), edgesDown: new Set(),
      unknownUp: new Set(), unknownDown: new Set(), stopsUp: new Set(), stopsDown: new Set()
    };
  }

  function pushTo(map, k, value) {
    var list = map.get(k);
    if (list) list.push(value); else map.set(k, [value]);
  }

  function tracer(doc) {
    var nodes = (doc && doc.nodes) || [];
    var nodeEdges = (doc && doc.node_edges) || [];
    var columnEdges = (doc && doc.column_edges) || [];
    var byId = new Map();
    var inEdges = null;
    var outEdges = null;
    var nodeIn = new Map();
    var nodeOut = new Map();
    nodes.forEach(function (n) { byId.set(n.id, n); });
    // The column-edge indexes are built once, when a column is first traced or listed: a large
    // graph has many times more column edges than nodes, and the first picture needs none.
    function columnIndexes() {
      if (inEdges) return;
      inEdges = new Map();
      outEdges = new Map();
      columnEdges.forEach(function (e, i) {
        pushTo(inEdges, key(e.to.node, e.to.column), i);
        pushTo(outEdges, key(e.from.node, e.from.column), i);
      });
    }
    nodeEdges.forEach(function (e) {
      pushTo(nodeIn, e.to, e.from);
      pushTo(nodeOut, e.from, e.to);
    });

    // Every node reachable from `start` over `links`, `start` excluded, added to `into`. A node
    // already in `into` had its own reach added with it, so the walk doesn't go past it.
    function reachInto(start, links, into) {
      var stack = [start];
      while (stack.length > 0) {
        var next = links.get(stack.pop());
        if (!next) continue;
        for (var i = 0; i < next.length; i++) {
          var id = next[i];
          if (id === start || into.has(id)) continue;
          into.add(id);
          stack.push(id);
        }
      }
      return into;
    }

    function traceNode(id) {
      var t = emptyTrace();
      reachInto(id, nodeIn, t.up);
      reachInto(id, nodeOut, t.down);
      return t;
    }

    function traceColumn(node, column, indirect) {
      columnIndexes();
      var t = emptyTrace();
      var useIndirect = indirect !== false;
      var skip = function (e) { return !useIndirect && e.kind && e.kind.type === 'indirect'; };

      var stack = [[node, column]];
      while (stack.length > 0) {
        var item = stack.pop();
        var n = item[0];
        var nodeDoc = byId.get(n);
        if (nodeDoc && nodeDoc.opaque && !t.stopsUp.has(n)) {
          t.stopsUp.add(n);
          reachInto(n, nodeIn, t.unknownUp);
        }
        var lists = [inEdges.get(key(n, item[1])), item[1] === null ? null : inEdges.get(key(n, null))];
        for (var l = 0; l < lists.length; l++) {
          var list = lists[l];
          if (!list) continue;
          for (var i = 0; i < list.length; i++) {
            var e = columnEdges[list[i]];
            if (skip(e)) continue;
            t.edgesUp.add(list[i]);
            var from = key(e.from.node, e.from.column);
            if (t.up.has(from)) continue;
            t.up.add(from);
            stack.push([e.from.node, e.from.column]);
          }
        }
      }

      stack = [[node, column]];
      var walkedReaders = new Set();
      while (stack.length > 0) {
        var at = stack.pop();
        var outs = outEdges.get(key(at[0], at[1]));
        if (outs) {
          for (var j = 0; j < outs.length; j++) {
            var edge = columnEdges[outs[j]];
            if (skip(edge)) continue;
            t.edgesDown.add(outs[j]);
            var target = edge.to.node;
            var reached;
            if (edge.to.column === null || edge.to.column === undefined) {
              var targetDoc = byId.get(target);
              reached = (targetDoc && targetDoc.columns) || [];
            } else {
              reached = [edge.to.column];
            }
            for (var r = 0; r < reached.length; r++) {
              var k = key(target, reached[r]);
              if (t.down.has(k)) continue;
              t.down.add(k);
              stack.push([target, reached[r]]);
            }
          }
        }
        if (walkedReaders.has(at[0])) continue;
        walkedReaders.add(at[0]);
        var readers = nodeOut.get(at[0]) || [];
        for (var q = 0; q < readers.length; q++) {
          var reader = byId.get(readers[q]);
          if (!reader || !reader.opaque || t.stopsDown.has(readers[q])) continue;
          t.stopsDown.add(readers[q]);
          t.unknownDown.add(readers[q]);
          reachInto(readers[q], nodeOut, t.unknownDown);
        }
      }
      return t;
    }

    return {
      byId: byId, nodeIn: nodeIn, nodeOut: nodeOut,
      get inEdges() { columnIndexes(); return inEdges; },
      get outEdges() { columnIndexes(); return outEdges; },
      traceNode: traceNode, traceColumn: traceColumn
    };
  }

  // ---- layout ----------------------------------------------------------------------------------

  function byText(a, b) { return a < b ? -1 : a > b ? 1 : 0; }

  // The visible node ids sorted, and the node edges with both ends visible sorted by (from, to).
  function layoutInput(doc, visible) {
    var ids = [];
    (doc.nodes || []).forEach(function (n) { if (!visible || visible.has(n.id)) ids.push(n.id); });
    ids.sort(byText);
    var shown = visible || new Set(ids);
    var edges = [];
    var seen = new Set();
    (doc.node_edges || []).forEach(function (e) {
      if (!shown.has(e.from) || !shown.has(e.to)) return;
      var k = key(e.from, e.to);
      if (seen.has(k)) return;
      seen.add(k);
      edges.push(e);
    });
    edges.sort(function (a, b) { return byText(a.from, b.from) || byText(a.to, b.to); });
    return { ids: ids, edges: edges };
  }

  function dagreLayout(lib, input, g, heightOf) {
    var graph = new lib.graphlib.Graph();
    graph.setGraph({
      rankdir: 'LR', ranksep: g.columns ? COLUMN_RANKSEP : g.gapx, nodesep: g.gapy, marginx: 0, marginy: 0
    });
    graph.setDefaultEdgeLabel(function () { return {}; });
    input.ids.forEach(function (id) { graph.setNode(id, { width: g.w, height: heightOf(id) }); });
    input.edges.forEach(function (e) { graph.setEdge(e.from, e.to); });
    lib.layout(graph);
    var pos = new Map();
    input.ids.forEach(function (id) {
      var n = graph.node(id);
      var h = heightOf(id);
      if (!n || !isFinite(n.x) || !isFinite(n.y)) throw new Error('no position for ' + id);
      pos.set(id, { x: n.x - g.w / 2, y: n.y - h / 2, h: h });
    });
    var routes = new Map();
    input.edges.forEach(function (e) {
      var label = graph.edge(e.from, e.to);
      if (label && label.points) routes.set(key(e.from, e.to), label.points.map(function (p) { return { x: p.x, y: p.y }; }));
    });
    return { pos: pos, routes: routes };
  }

  // Layer columns from the nodes' `layer`, ordered inside each column by a few barycentre sweeps:
  // each node moves toward the mean place of its neighbours in the columns before it (then
  // after it). Everything starts in id order and ties keep the earlier place, so the same graph
  // always gets the same picture; the cost is a few passes over the edges.
  function layeredLayout(doc, input, g, heightOf, byId) {
    var layerOf = new Map();
    input.ids.forEach(function (id) {
      var n = byId.get(id);
      var layer = n && typeof n.layer === 'number' && isFinite(n.layer) && n.layer >= 0 ? n.layer : 0;
      layerOf.set(id, layer);
    });
    var values = Array.from(new Set(layerOf.values())).sort(function (a, b) { return a - b; });
    var column = new Map();
    values.forEach(function (v, i) { column.set(v, i); });
    var order = values.map(function () { return []; });
    input.ids.forEach(function (id) { order[column.get(layerOf.get(id))].push(id); });
    var parents = new Map();
    var children = new Map();
    input.edges.forEach(function (e) { pushTo(parents, e.to, e.from); pushTo(children, e.from, e.to); });
    var place = new Map();
    var renumber = function (members) { members.forEach(function (id, at) { place.set(id, at); }); };
    order.forEach(renumber);
    var sweep = function (members, links) {
      var weight = new Map();
      members.forEach(function (id) {
        var near = links.get(id);
        if (!near || near.length === 0) { weight.set(id, place.get(id)); return; }
        var sum = 0;
        for (var i = 0; i < near.length; i++) sum += place.get(near[i]);
        weight.set(id, sum / near.length);
      });
      members.sort(function (a, b) { return weight.get(a) - weight.get(b) || place.get(a) - place.get(b); });
      renumber(members);
    };
    for (var round = 0; round < SWEEPS; round++) {
      var at;
      if (round % 2 === 0) for (at = 1; at < order.length; at++) sweep(order[at], parents);
      else for (at = order.length - 2; at >= 0; at--) sweep(order[at], children);
    }
    var step = g.w + (g.columns ? COLUMN_RANKSEP : g.gapx);
    var heights = order.map(function (members) {
      var total = 0;
      members.forEach(function (id, i) { total += heightOf(id) + (i > 0 ? g.gapy : 0); });
      return total;
    });
    var tallest = Math.max.apply(null, [0].concat(heights));
    var pos = new Map();
    order.forEach(function (members, c) {
      var y = (tallest - heights[c]) / 2;
      members.forEach(function (id) {
        var h = heightOf(id);
        pos.set(id, { x: c * step, y: y, h: h });
        y += h + g.gapy;
      });
    });
    return { pos: pos, routes: new Map() };
  }

  // Lays out the visible nodes. Graphs of at most LARGE visible nodes go to dagre; larger ones,
  // and any that dagre fails on, get the layered layout. `opts`: doc, visible (a Set, or null for
  // every node), geometry {w, head, gapx, gapy}, columns (the column view), byId, dagre (the
  // library), warn (a console-like function).
  function layout(opts) {
    var doc = opts.doc;
    var byId = opts.byId || new Map((doc.nodes || []).map(function (n) { return [n.id, n]; }));
    var g = { w: opts.geometry.w, head: opts.geometry.head, gapx: opts.geometry.gapx, gapy: opts.geometry.gapy, columns: !!opts.columns };
    var heightOf = function (id) {
      var n = byId.get(id);
      var cols = n && n.columns ? n.columns.length : 0;
      return g.head + (g.columns && cols > 0 ? cols * ROW + FOOT : 0);
    };
    var input = layoutInput(doc, opts.visible || null);
    var result = null;
    var engine = 'layered';
    var dagreMax = typeof opts.dagreMax === 'number' ? opts.dagreMax : DAGRE_MAX;
    if (input.ids.length <= dagreMax) {
      try {
        if (!opts.dagre) throw new Error('dagre is not loaded');
        result = dagreLayout(opts.dagre, input, g, heightOf);
        engine = 'dagre';
      } catch (error) {
        if (opts.warn) opts.warn('dagre layout failed; using a simple layered layout', error);
        result = null;
      }
    }
    if (!result) result = layeredLayout(doc, input, g, heightOf, byId);
    result.engine = engine;
    result.ids = input.ids;
    result.edges = input.edges;
    return result;
  }

  // The same layout is handed back while the visible set and the view's geometry stay the same,
  // so a change of selection, classes or camera costs no layout.
  function layoutCache(limit) {
    var entries = [];
    return function (opts) {
      var ids = [];
      // Every node: the visible set needs no listing, as the document never changes.
      if (opts.visible) (opts.doc.nodes || []).forEach(function (n) { if (opts.visible.has(n.id)) ids.push(n.id); });
      ids.sort(byText);
      var g = opts.geometry;
      var all = !opts.visible || ids.length === (opts.doc.nodes || []).length;
      var k = [opts.columns ? 'c' : 'm', g.w, g.head, g.gapx, g.gapy].join(',') + '\u0001' + (all ? '*' : ids.join('\u0000'));
      for (var i = 0; i < entries.length; i++) {
        if (entries[i].key === k) return entries[i].value;
      }
      var value = layout(opts);
      entries.unshift({ key: k, value: value });
      if (entries.length > (limit || 4)) entries.pop();
      return value;
    };
  }

  // ---- drawing helpers ------------------------------------------------------------------------

  function fitText(text, px) {
    var s = String(text);
    var max = Math.floor(px / 7.2);
    if (s.length <= max) return s;
    return s.slice(0, Math.max(0, max - 1)) + '\u2026';
  }

  function num(v) { return Math.round(v * 100) / 100; }

  function curve(a, b) {
    var dx = Math.max(24, Math.abs(b.x - a.x) / 2);
    return 'M' + num(a.x) + ',' + num(a.y) + ' C' + num(a.x + dx) + ',' + num(a.y) + ' ' +
      num(b.x - dx) + ',' + num(b.y) + ' ' + num(b.x) + ',' + num(b.y);
  }

  // The part of curve(a, b) that passes through a window {x0, y0, x1, y1}: the same curve, cut
  // where it enters the window and where it leaves it, so a curve thousands of pixels long that
  // only crosses the view costs the browser the stretch it shows. Its y only ever goes one way;
  // its x does too when the curve runs left to right over at least 48px. The cut is made on the
  // span of t inside the window on y (and on x when x goes one way), so a curve that leaves and
  // comes back on x keeps its whole stretch between. Null when the curve misses the window.
  function clipCurve(a, b, win) {
    var dx = Math.max(24, Math.abs(b.x - a.x) / 2);
    var p = [a.x, a.y, a.x + dx, a.y, b.x - dx, b.y, b.x, b.y];
    var at = function (t, i) {
      var u = 1 - t;
      return u * u * u * p[i] + 3 * u * u * t * p[i + 2] + 3 * u * t * t * p[i + 4] + t * t * t * p[i + 6];
    };
    // The span of t where the coordinate i (0 x, 1 y), which only rises or only falls, lies in [lo, hi].
    var span = function (i, lo, hi) {
      var start = at(0, i);
      var end = at(1, i);
      var rising = end >= start;
      if (Math.max(start, end) < lo || Math.min(start, end) > hi) return null;
      var cross = function (v) {
        var l = 0;
        var h = 1;
        for (var k = 0; k < 30; k++) {
          var mid = (l + h) / 2;
          if ((at(mid, i) < v) === rising) l = mid; else h = mid;
        }
        return (l + h) / 2;
      };
      var t0 = rising ? (start >= lo ? 0 : cross(lo)) : (start <= hi ? 0 : cross(hi));
      var t1 = rising ? (end <= hi ? 1 : cross(hi)) : (end >= lo ? 1 : cross(lo));
      return [t0, t1];
    };
    var s = span(1, win.y0, win.y1);
    if (!s) return null;
    if (b.x - a.x >= 48) {
      var sx = span(0, win.x0, win.x1);
      if (!sx) return null;
      s = [Math.max(s[0], sx[0]), Math.min(s[1], sx[1])];
      if (s[0] > s[1]) return null;
    }
    if (s[0] <= 0 && s[1] >= 1) return curve(a, b);
    // de Casteljau: the piece of the cubic over [t0, t1].
    var split = function (q, t) {
      var l = function (m, n) { return [q[m] + (q[n] - q[m]) * t, q[m + 1] + (q[n + 1] - q[m + 1]) * t]; };
      var a1 = l(0, 2); var b1 = l(2, 4); var c1 = l(4, 6);
      var ab = [a1[0] + (b1[0] - a1[0]) * t, a1[1] + (b1[1] - a1[1]) * t];
      var bc = [b1[0] + (c1[0] - b1[0]) * t, b1[1] + (c1[1] - b1[1]) * t];
      var m = [ab[0] + (bc[0] - ab[0]) * t, ab[1] + (bc[1] - ab[1]) * t];
      return { left: [q[0], q[1], a1[0], a1[1], ab[0], ab[1], m[0], m[1]], right: [m[0], m[1], bc[0], bc[1], c1[0], c1[1], q[6], q[7]] };
    };
    var q = s[1] < 1 ? split(p, s[1]).left : p;
    if (s[0] > 0) q = split(q, s[0] / s[1]).right;
    return 'M' + num(q[0]) + ',' + num(q[1]) + ' C' + num(q[2]) + ',' + num(q[3]) + ' ' +
      num(q[4]) + ',' + num(q[5]) + ' ' + num(q[6]) + ',' + num(q[7]);
  }

  // A Catmull-Rom spline through the anchors and dagre's inner points, level at both ends.
  function route(a, b, points) {
    if (!points || points.length < 3) return curve(a, b);
    var p = [a].concat(points.slice(1, points.length - 1), [b]);
    var d = 'M' + num(a.x) + ',' + num(a.y);
    for (var i = 0; i + 1 < p.length; i++) {
      var p1 = p[i];
      var p2 = p[i + 1];
      var p0 = i > 0 ? p[i - 1] : { x: 2 * p1.x - p2.x, y: p2.y };
      var p3 = i + 2 < p.length ? p[i + 2] : { x: 2 * p2.x - p1.x, y: p1.y };
      d += ' C' + num(p1.x + (p2.x - p0.x) / 6) + ',' + num(p1.y + (p2.y - p0.y) / 6) + ' ' +
        num(p2.x - (p3.x - p1.x) / 6) + ',' + num(p2.y - (p3.y - p1.y) / 6) + ' ' + num(p2.x) + ',' + num(p2.y);
    }
    return d;
  }

  // ---- camera ----------------------------------------------------------------------------------

  function clamp(v, lo, hi) { return Math.min(hi, Math.max(lo, v)); }

  function room(canvas) { return { w: Math.max(1, canvas.w - 32), h: Math.max(1, canvas.h - 40 - 72) }; }

  // The camera that shows the box (x0, y0)-(x1, y1) in a canvas {w, h}.
  function showBox(box, canvas) {
    var r = room(canvas);
    var bw = Math.max(1, box.x1 - box.x0);
    var bh = Math.max(1, box.y1 - box.y0);
    var k = clamp(Math.min(r.w / bw, r.h / bh), READABLE, 1);
    if (bw * k <= r.w + 0.001 && bh * k <= r.h + 0.001) {
      return { x: 16 + (r.w - bw * k) / 2 - box.x0 * k, y: 40 + (r.h - bh * k) / 2 - box.y0 * k, k: k };
    }
    var cx = (box.x0 + box.x1) / 2;
    var cy = (box.y0 + box.y1) / 2;
    return { x: 16 + r.w / 2 - cx * k, y: 40 + r.h / 2 - cy * k, k: k };
  }

  // Whether the whole box can be read at the readable zoom.
  function fitsReadable(box, canvas) {
    var r = room(canvas);
    var bw = Math.max(1, box.x1 - box.x0);
    var bh = Math.max(1, box.y1 - box.y0);
    return Math.min(r.w / bw, r.h / bh) >= READABLE;
  }

  // The camera that puts a node box {x, y, w, h} in view, or null when it already is.
  function centerOn(view, nodeBox, canvas) {
    var sx = view.x + nodeBox.x * view.k;
    var sy = view.y + nodeBox.y * view.k;
    var inside = sx >= 0 && sy >= 0 && sx + nodeBox.w * view.k <= canvas.w && sy + nodeBox.h * view.k <= canvas.h - 72;
    if (inside) return null;
    var k = Math.max(view.k, READABLE);
    return {
      x: canvas.w / 2 - (nodeBox.x + nodeBox.w / 2) * k,
      y: canvas.h / 3 - (nodeBox.y + nodeBox.h / 2) * k,
      k: k
    };
  }

  // The camera after a wheel step of deltaY at the canvas point (px, py).
  function wheelZoom(view, deltaY, px, py) {
    var k = clamp(view.k * Math.exp(-deltaY * 0.0015), 0.03, 3);
    var f = k / view.k;
    return { x: px - (px - view.x) * f, y: py - (py - view.y) * f, k: k };
  }

  function bounds(pos, ids, w) {
    var box = null;
    ids.forEach(function (id) {
      var p = pos.get(id);
      if (!p) return;
      if (!box) box = { x0: p.x, y0: p.y, x1: p.x + w, y1: p.y + p.h };
      else {
        box.x0 = Math.min(box.x0, p.x); box.y0 = Math.min(box.y0, p.y);
        box.x1 = Math.max(box.x1, p.x + w); box.y1 = Math.max(box.y1, p.y + p.h);
      }
    });
    return box;
  }

  // The camera at the readable zoom whose room holds the most node boxes whole, for a graph too
  // big to read at once. The room's left edge (in graph units) lies between `opts.from` and
  // `opts.to`, and the room holds one of the nodes of `opts.must` (the graph's start, or the
  // selection) whole; a node of `opts.near` (what the selection connects to) counts for more
  // than all the others together; of rooms that hold as much, the one whose middle is nearest
  // `opts.middle` wins. A node is whole in the room at (X, Y) when X is in [x + w - W, x] and Y
  // in [y + h - H, y]: the boxes in reach are sorted once by where their span of Y starts and
  // once by where it ends, and for each left edge worth trying (`from`, `to` and the left edges
  // of nodes between) one walk through both finds the best top. The result is {x, y, k, shown}
  // with the boxes whole in the room framed in its middle, or null when no node of `must` fits.
  function densest(pos, ids, w, canvas, opts) {
    var k = READABLE;
    var r = room(canvas);
    var W = r.w / k;
    var H = r.h / k;
    var near = opts.near || null;
    var worth = near ? ids.length + 1 : 1;
    var wantX = opts.middle.x - W / 2;
    var wantY = opts.middle.y - H / 2;
    var lefts = new Set([opts.from, opts.to]);
    var spans = [];
    ids.forEach(function (id) {
      var p = pos.get(id);
      if (!p) return;
      if (p.x > opts.from && p.x < opts.to) lefts.add(p.x);
      if (p.x < opts.from || p.x + w > opts.to + W || p.h > H) return;
      spans.push({ x: p.x, lo: p.y + p.h - H, hi: p.y, value: near && near.has(id) ? worth : 1, mark: opts.must.has(id) ? 1 : 0 });
    });
    var starts = spans.slice().sort(function (a, b) { return a.lo - b.lo; });
    var ends = spans.sort(function (a, b) { return a.hi - b.hi; });
    var best = null;
    lefts.forEach(function (X) {
      var inside = function (span) { return span.x >= X && span.x + w <= X + W; };
      var sum = 0;
      var marks = 0;
      // Every top in [lo, hi] holds `sum`; the one nearest the wanted top is tried.
      var consider = function (lo, hi) {
        if (marks <= 0) return;
        var Y = clamp(wantY, lo, hi);
        var off = Math.abs(Y - wantY) + Math.abs(X - wantX);
        if (!best || sum > best.sum || (sum === best.sum && off < best.off)) best = { sum: sum, off: off, x: X, y: Y };
      };
      // Spans are closed: at one y the spans that start there count with those that end there.
      var i = 0;
      var j = 0;
      while (j < ends.length) {
        var y = i < starts.length ? Math.min(starts[i].lo, ends[j].hi) : ends[j].hi;
        for (; i < starts.length && starts[i].lo === y; i++) {
          if (inside(starts[i])) { sum += starts[i].value; marks += starts[i].mark; }
        }
        consider(y, y);
        for (; j < ends.length && ends[j].hi === y; j++) {
          if (inside(ends[j])) { sum -= ends[j].value; marks -= ends[j].mark; }
        }
        if (j < ends.length) consider(y, i < starts.length ? Math.min(starts[i].lo, ends[j].hi) : ends[j].hi);
      }
    });
    if (!best) return null;
    var eps = 1e-6;
    var whole = ids.filter(function (id) {
      var p = pos.get(id);
      return p && p.x >= best.x - eps && p.x + w <= best.x + W + eps && p.y >= best.y - eps && p.y + p.h <= best.y + H + eps;
    });
    var b = bounds(pos, whole, w);
    if (!b) return null;
    return {
      x: 16 + (r.w - (b.x1 - b.x0) * k) / 2 - b.x0 * k,
      y: 40 + (r.h - (b.y1 - b.y0) * k) / 2 - b.y0 * k,
      k: k,
      shown: whole.length
    };
  }

  // The camera that opens a graph too big to read whole, at the readable zoom. Without a
  // selection it shows where the graph starts: the room's left edge at the graph's left end, on
  // the densest part that holds a node of the first column (the layered layout centres every
  // column on the tallest one's middle, so the top of the left end is mostly empty). With one
  // (`focus`: {node, near}) it shows the densest part that holds the selected node, most of
  // `near` first. {x, y, k, shown}; `shown` is null when no box fitted the room and the view
  // falls back to the top of the start, or to the selected node's head.
  function openOn(pos, ids, w, canvas, focus) {
    var box = bounds(pos, ids, w);
    if (!box) return { x: 16, y: 16, k: 1, shown: null };
    var k = READABLE;
    var W = room(canvas).w / k;
    var v;
    if (focus && pos.has(focus.node)) {
      var p = pos.get(focus.node);
      v = densest(pos, ids, w, canvas, {
        from: p.x + w - W, to: p.x, must: new Set([focus.node]), near: focus.near, middle: { x: p.x + w / 2, y: p.y + p.h / 2 }
      });
      if (v) return v;
      // Taller than the room (the column view of a wide table): its head, across the middle.
      return { x: canvas.w / 2 - (p.x + w / 2) * k, y: 40 - p.y * k, k: k, shown: null };
    }
    var start = ids.filter(function (id) { var q = pos.get(id); return q && q.x < box.x0 + w / 2; });
    var top = bounds(pos, start, w);
    v = densest(pos, ids, w, canvas, { from: box.x0, to: box.x0, must: new Set(start), middle: { x: box.x0, y: (top.y0 + top.y1) / 2 } });
    if (v) return v;
    return { x: 16 - box.x0 * k, y: 40 - top.y0 * k, k: k, shown: null };
  }

  // ---- search ----------------------------------------------------------------------------------

  function searchIndex(doc) {
    var entries = [];
    (doc.nodes || []).forEach(function (n) {
      var name = String(n.name === undefined || n.name === null ? n.id : n.name);
      entries.push({ text: name.toLowerCase() + ' ' + String(n.id).toLowerCase(), label: name, kind: n.kind, node: n.id, column: null });
      (n.columns || []).forEach(function (c) {
        var label = name + '.' + c;
        entries.push({ text: label.toLowerCase(), label: label, kind: 'column', node: n.id, column: c });
      });
    });
    return entries;
  }

  function search(index, text) {
    var query = String(text || '').trim().toLowerCase();
    if (query === '') return [];
    var terms = query.split(/\s+/);
    var hits = [];
    for (var i = 0; i < index.length; i++) {
      var e = index[i];
      var all = true;
      for (var t = 0; t < terms.length; t++) {
        if (e.text.indexOf(terms[t]) < 0) { all = false; break; }
      }
      if (all) hits.push({ entry: e, first: e.text.indexOf(query) === 0 ? 0 : 1, at: i });
    }
    hits.sort(function (a, b) {
      return a.first - b.first || a.entry.label.length - b.entry.label.length || a.at - b.at;
    });
    return hits.slice(0, MAX_RESULTS).map(function (h) { return h.entry; });
  }

  // ---- deep links ------------------------------------------------------------------------------

  function resolver(doc) {
    var ids = new Set();
    var names = new Map();
    (doc.nodes || []).forEach(function (n) {
      ids.add(n.id);
      names.set(n.name, (names.get(n.name) || 0) + 1);
    });
    var idOfName = new Map();
    (doc.nodes || []).forEach(function (n) { if (names.get(n.name) === 1) idOfName.set(n.name, n.id); });
    return function (wanted) {
      if (wanted === null || wanted === undefined) return null;
      if (ids.has(wanted)) return wanted;
      return idOfName.has(wanted) ? idOfName.get(wanted) : null;
    };
  }

  // What a set of link parameters asks for: {select: {node, column}}, {notice}, {q} or {}.
  function followLink(params, fallback, resolve, byId) {
    var wanted = params.get('node');
    if (wanted === null || wanted === '') wanted = fallback === undefined || fallback === '' ? null : fallback;
    if (wanted !== null) {
      var id = resolve(wanted);
      if (id === null) return { notice: 'No node `' + wanted + '` in this graph.' };
      var column = params.get('column');
      var n = byId.get(id);
      var has = column !== null && n && (n.columns || []).indexOf(column) >= 0;
      return { select: { node: id, column: has ? column : null } };
    }
    var q = params.get('q');
    if (q !== null && q !== '') return { q: q };
    return {};
  }

  function linkParams(text) {
    var s = String(text || '');
    if (s.charAt(0) === '?' || s.charAt(0) === '#') s = s.slice(1);
    return new URLSearchParams(s);
  }

  function percent(text) {
    var bytes = new TextEncoder().encode(String(text));
    var out = '';
    for (var i = 0; i < bytes.length; i++) {
      var b = bytes[i];
      if ((b >= 48 && b <= 57) || (b >= 65 && b <= 90) || (b >= 97 && b <= 122) || b === 45 || b === 46 || b === 95 || b === 126) {
        out += String.fromCharCode(b);
      } else {
        out += '%' + (b < 16 ? '0' : '') + b.toString(16).toUpperCase();
      }
    }
    return out;
  }

  var NuvLineage = {
    key: key,
    tracer: tracer,
    layout: layout,
    layoutCache: layoutCache,
    fitText: fitText,
    curve: curve,
    clipCurve: clipCurve,
    route: route,
    showBox: showBox,
    fitsReadable: fitsReadable,
    densest: densest,
    openOn: openOn,
    bounds: bounds,
    centerOn: centerOn,
    wheelZoom: wheelZoom,
    searchIndex: searchIndex,
    search: search,
    resolver: resolver,
    followLink: followLink,
    linkParams: linkParams,
    enc: percent,
    LARGE: LARGE,
    DAGRE_MAX: DAGRE_MAX
  };
  root.NuvLineage = NuvLineage;
  if (typeof module === 'object' && module && module.exports) module.exports = NuvLineage;

  if (typeof document === 'undefined' || typeof window === 'undefined') return;

  // ---- the page --------------------------------------------------------------------------------

  var LABEL = { build: 'BUILD', reuse: 'REUSE', never_built: 'NEVER BUILT', unknown: 'UNKNOWN' };
  var MEANS = {
    build: 'will run',
    reuse: 'last build kept; relation not checked here',
    never_built: 'no build recorded: builds',
    unknown: 'no evidence: builds'
  };
  var STATE_SENTENCE = {
    no_store: 'No state store yet, so no build is recorded: every node shows as never built. Record a first run with `nuv state build`.',
    no_runs: 'No run is recorded for this project yet: every node shows as never built. Record a first run with `nuv state build`.',
    unreadable: "The state store can't be read, so the plan couldn't be made: every node shows as unknown, and would build.",
    project_unreadable: "The project can't be read, so the plan couldn't be made: every node shows as unknown, and would build."
  };
  var MAYBE_LABEL = "may be affected: the trail can't be followed past an opaque node";

  function labelOf(decision) {
    return Object.prototype.hasOwnProperty.call(LABEL, decision) ? LABEL[decision] : String(decision).toUpperCase();
  }
  function builds(decision) { return decision !== 'reuse'; }
  function upperFirst(s) { s = String(s); return s.charAt(0).toUpperCase() + s.slice(1); }

  function $(id) { return document.getElementById(id); }

  function h(tag, text, cls) {
    var el = document.createElement(tag);
    if (cls) el.className = cls;
    if (text !== undefined && text !== null) el.textContent = String(text);
    return el;
  }

  function rich(text, cls) {
    var span = h('span', null, cls);
    String(text).split('`').forEach(function (part, i) {
      if (part === '') return;
      span.appendChild(i % 2 === 1 ? h('code', part) : document.createTextNode(part));
    });
    return span;
  }

  function svg(tag, attrs, parent) {
    var el = document.createElementNS(SVGNS, tag);
    for (var name in attrs) el.setAttribute(name, String(attrs[name]));
    if (parent) parent.appendChild(el);
    return el;
  }

  function readJson(id) {
    var el = $(id);
    if (!el) return undefined;
    var text = el.textContent.trim();
    if (text === '' || text.indexOf('/*') === 0) return undefined;
    return JSON.parse(text);
  }

  function isTyping(el) {
    if (!el) return false;
    var tag = el.tagName;
    return tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA' || el.isContentEditable === true;
  }

  function safeUrl(url) { return typeof url === 'string' && url.indexOf('https://') === 0 ? url : null; }

  async function start() {
    var meta = document.querySelector('meta[name="nuv-source"]');
    var source = meta ? meta.getAttribute('content') : 'embedded';
    var served = source === 'api';
    var path = location.pathname;
    var baseUrl = path.slice(0, path.lastIndexOf('/') + 1);
    var panelEl = $('lin-panel');

    // A served page of a large project carries neither the graph nor the overlay: each element
    // names where to fetch it (the graph under the document's tag, so the browser keeps it
    // across reloads of the page). Both are asked for at once; the overlay's text goes into its
    // element, where the plugins read it too.
    var overlayEl = served ? $('nuv-overlay') : null;
    var overlaySrc = overlayEl && overlayEl.textContent.trim() === '' ? overlayEl.getAttribute('data-src') : null;
    var overlayFetch = overlaySrc ? fetch(baseUrl + overlaySrc).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status + ' ' + r.statusText);
      return r.text();
    }) : null;
    if (overlayFetch) overlayFetch.catch(function () {});
    var doc;
    try {
      doc = readJson('nuv-graph');
      if (doc === undefined) {
        var graphEl = $('nuv-graph');
        var src = graphEl ? graphEl.getAttribute('data-src') : null;
        var response = await fetch(baseUrl + (src || (served ? 'api/graph' : 'graph.json')));
        if (!response.ok) throw new Error('HTTP ' + response.status + ' ' + response.statusText);
        doc = JSON.parse(await response.text());
      }
      if (!doc || !Array.isArray(doc.nodes)) throw new Error('the document has no nodes');
    } catch (error) {
      if (panelEl) {
        panelEl.replaceChildren(h('p', 'Could not load the lineage graph: ' + (error && error.message ? error.message : String(error)), 'lp-body'));
      }
      return;
    }
    if (!doc.node_edges) doc.node_edges = [];
    if (!doc.column_edges) doc.column_edges = [];

    var overlay = null;
    if (served) {
      try {
        if (overlayFetch) overlayEl.textContent = await overlayFetch;
        overlay = readJson('nuv-overlay') || null;
      } catch (error) { console.warn('lineage overlay unreadable', error); }
    }
    var embeddedSel = null;
    try { embeddedSel = readJson('nuv-selected'); } catch (error) { embeddedSel = null; }
    if (typeof embeddedSel !== 'string') embeddedSel = null;

    var T = tracer(doc);
    var byId = T.byId;
    var resolve = resolver(doc);
    var nameOf = function (id) { var n = byId.get(id); return n && n.name !== undefined && n.name !== null ? String(n.name) : String(id); };
    // Where each column's row sits in its node, made when the column view first needs it: the
    // model view never does, and a large project has tens of thousands of columns.
    var colIndex = null;
    function columnRow(id, column) {
      if (!colIndex) {
        colIndex = new Map();
        doc.nodes.forEach(function (n) { (n.columns || []).forEach(function (c, i) { if (!colIndex.has(key(n.id, c))) colIndex.set(key(n.id, c), i); }); });
      }
      return colIndex.get(key(id, column));
    }
    var declared = new Set();
    var readsSql = new Set();
    doc.node_edges.forEach(function (e) { (e.via === 'declared' ? declared : readsSql).add(key(e.from, e.to)); });
    var large = doc.nodes.length > LARGE;

    var state = {
      indirect: true,
      columns: !served && !large,
      focus: false,
      overlay: overlay ? 'state' : 'none',
      sel: null,
      trace: emptyTrace(),
      tab: 'why'
    };
    var hooks = {
      decorate: null, panel: null, legend: null, params: null, overlay: null, nodeKey: null, nodeMenu: null,
      user: [], afterRender: [], afterCull: []
    };
    var geometry = { w: 140, head: 52, gapx: 28, gapy: 34 };
    var view = { x: 16, y: 16, k: 1 };

    var searchEl = $('lin-search');
    var resultsEl = $('lin-results');
    var overlayEl = $('lin-overlay');
    var columnsEl = $('lin-columns');
    var indirectEl = $('lin-indirect');
    var fitEl = $('lin-fit');
    var impactEl = $('lin-impact');
    var canvas = $('lin-canvas');
    var viewportEl = $('lin-viewport');
    var edgesEl = $('lin-edges');
    var nodesEl = $('lin-nodes');
    var legendEl = $('lin-legend');
    var statsEl = $('lin-stats');
    var focusEl = $('lin-focus');

    var cachedLayout = layoutCache(4);
    var placed = { pos: new Map(), routes: new Map(), ids: [], edges: [] };
    var groups = new Map();
    var targets = new Map();
    var targetInfo = new WeakMap();
    var notice = null;

    function decisionOf(id) {
      if (state.overlay !== 'state' || !overlay || !overlay.nodes) return null;
      var d = overlay.nodes[id];
      return d && typeof d === 'object' ? d : null;
    }

    // The canvas's size, read once until it changes: reading it after the drawing changed would
    // make the browser lay the whole graph out there and then, in the middle of a click.
    var sizeKnown = null;
    function canvasSize() {
      if (!sizeKnown) sizeKnown = { w: canvas.clientWidth || 800, h: canvas.clientHeight || 600 };
      return sizeKnown;
    }
    // Read before the first drawing, while the page is still small to lay out. The observer hands
    // over the new size itself (the canvas has no padding, border or scroll bars), so a change
    // needs no read of the drawn page either.
    canvasSize();
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(function (entries) {
        var box = entries.length ? entries[entries.length - 1].contentRect : null;
        var next = box ? { w: box.width || 800, h: box.height || 600 } : null;
        if (next && sizeKnown && next.w === sizeKnown.w && next.h === sizeKnown.h) return;
        sizeKnown = next;
        cullSoon();
      }).observe(canvas);
    }
    window.addEventListener('resize', function () { sizeKnown = null; });

    // The camera the drawing was last made for. While the reader turns the wheel or drags, the
    // drawing isn't made again: the whole picture is moved by a CSS transform of the svg element,
    // which the browser composes from what it already painted, and the drawing is moved to the
    // camera (and culled) once the gesture rests, or sooner when it went so far that the parts
    // drawn around the view no longer cover it.
    var drawnView = { x: view.x, y: view.y, k: view.k };
    var settleTimer = 0;
    // The svg keeps a layer of its own for good (will-change), so a gesture's first step and its
    // end don't paint the whole drawing again to make the layer and to drop it.
    var svgEl = $('lin-svg');
    if (svgEl && svgEl.style) { svgEl.style.transformOrigin = '0 0'; svgEl.style.willChange = 'transform'; }
    // While a plugin's camera flies (glide with {sketch: true}), nodes the view comes to on the
    // way are drawn as their boxes alone, and the edges there and the texts once the camera lands:
    // most of what it passes is on the screen for a frame or two, and drawing (and painting) it
    // all made each step of the flight slow.
    var sketching = false;
    function apply() {
      noteFit('');
      sketching = false;
      if (settleTimer) { clearTimeout(settleTimer); settleTimer = 0; }
      if (svgEl && svgEl.style) svgEl.style.transform = '';
      drawnView = { x: view.x, y: view.y, k: view.k };
      viewportEl.setAttribute('transform', 'translate(' + num(view.x) + ',' + num(view.y) + ') scale(' + view.k + ')');
      cullSoon();
    }
    function glide(options) {
      noteFit('');
      var s = view.k / drawnView.k;
      var dx = view.x - s * drawnView.x;
      var dy = view.y - s * drawnView.y;
      // A pan past the drawn margin would show undrawn ground; a zoom shows some at the edges until
      // it rests, but not past half or twice the drawn scale.
      var c = canvasSize();
      var sketch = !!(options && options.sketch);
      var far = s === 1 || sketch ? CULL_MARGIN : Math.max(c.w, c.h);
      if (!svgEl || !svgEl.style || s < 0.5 || s > 2) {
        apply();
        sketching = sketch;
        return;
      }
      if (Math.abs(dx) > far || Math.abs(dy) > far) {
        if (!sketch) {
          apply();
          return;
        }
        // A flight that went past what is drawn moves the drawing there at its drawn scale, the
        // rest of the zoom staying with the svg's transform: a new scale in the drawing lays out
        // every element of it again (thousands of stand-ins too), a move doesn't, so the flight
        // can draw where it goes as often as it passes the drawn margin.
        drawnView = { x: view.x / s, y: view.y / s, k: drawnView.k };
        viewportEl.setAttribute('transform', 'translate(' + num(drawnView.x) + ',' + num(drawnView.y) + ') scale(' + drawnView.k + ')');
        dx = 0;
        dy = 0;
        sketching = true;
        cullSoon();
      }
      svgEl.style.transform = 'translate(' + num(dx) + 'px,' + num(dy) + 'px) scale(' + s + ')';
      if (settleTimer) clearTimeout(settleTimer);
      settleTimer = setTimeout(apply, SETTLE_MS);
    }
    function setView(v) {
      if (!v) return;
      view.x = v.x; view.y = v.y; view.k = v.k;
      apply();
    }

    function user(kind) {
      hooks.user.forEach(function (fn) {
        try { fn(kind); } catch (error) { console.error('lineage plugin failed', error); }
      });
    }

    // ---- rendering ----

    function visibleSet() {
      if (!state.focus || !state.sel) return null;
      var t = state.trace;
      var vis = new Set([state.sel.node]);
      t.unknownUp.forEach(function (id) { vis.add(id); });
      t.unknownDown.forEach(function (id) { vis.add(id); });
      if (state.sel.column === null) {
        t.up.forEach(function (id) { vis.add(id); });
        t.down.forEach(function (id) { vis.add(id); });
      } else {
        t.up.forEach(function (k) { vis.add(nodeOfKey(k)); });
        t.down.forEach(function (k) { vis.add(nodeOfKey(k)); });
      }
      return vis;
    }

    function anchor(id, column, side) {
      var p = placed.pos.get(id);
      var x = side === 'out' ? p.x + geometry.w : p.x;
      var y = p.y + geometry.head / 2;
      if (state.columns && column !== null && column !== undefined) {
        var i = columnRow(id, column);
        if (i !== undefined) y = p.y + geometry.head + i * ROW + 10;
      }
      return { x: x, y: y };
    }

    // What the selection marks, worked out once per render.
    function marks() {
      var t = state.trace;
      var sel = state.sel;
      var m = {
        t: t, sel: sel, colSel: !!(sel && sel.column !== null), nodeSel: !!(sel && sel.column === null),
        touched: new Set(), maybe: new Set()
      };
      if (m.colSel) {
        m.touched.add(sel.node);
        t.unknownUp.forEach(function (id) { m.touched.add(id); m.maybe.add(id); });
        t.unknownDown.forEach(function (id) { m.touched.add(id); m.maybe.add(id); });
        t.up.forEach(function (k) { m.touched.add(nodeOfKey(k)); });
        t.down.forEach(function (k) { m.touched.add(nodeOfKey(k)); });
      }
      return m;
    }

    function onNodePath(m, from, to) {
      var s = m.sel.node;
      var up = function (id) { return id === s || m.t.up.has(id); };
      var down = function (id) { return id === s || m.t.down.has(id); };
      return (up(from) && up(to)) || (down(from) && down(to));
    }

    function modelEdgeClass(m, e) {
      var cls = 'edge model' + (e.via === 'declared' ? ' declared' : '');
      if (m.colSel) cls += m.touched.has(e.from) && m.maybe.has(e.to) ? ' maybe' : ' dimmed';
      else if (m.nodeSel && onNodePath(m, e.from, e.to)) cls += ' path';
      return cls;
    }

    function columnEdgeClass(m, e, i) {
      var cls = 'edge ' + (e.kind && e.kind.type ? e.kind.type : 'direct');
      var t = m.t;
      if (m.colSel) {
        if (t.edgesUp.has(i)) cls += ' up';
        else if (t.edgesDown.has(i)) cls += ' down';
        else if (m.maybe.has(e.to.node) && m.touched.has(e.from.node)) cls += ' maybe';
        else cls += ' dimmed';
      } else if (m.nodeSel) {
        var f = e.from.node;
        var to = e.to.node;
        var s = m.sel.node;
        var on = (to === s && t.up.has(f)) || (f === s && t.down.has(to)) ||
          (t.up.has(f) && t.up.has(to)) || (t.down.has(f) && t.down.has(to));
        if (!on) cls += ' dimmed';
      }
      return cls;
    }

    // A node's classes, the extra parts of its label and title, and its rows' classes and texts.
    function nodeLook(m, id) {
      var n = byId.get(id);
      var d = decisionOf(id);
      var kind = String(n.kind || 'model');
      var isMaybe = m.colSel && m.maybe.has(id);
      var cls = 'node ' + kind;
      if (n.opaque) cls += ' opaque';
      if (m.nodeSel && m.sel.node === id) cls += ' sel';
      if (m.nodeSel && m.t.down.has(id) && d && builds(d.decision)) cls += ' builds';
      if (isMaybe) cls += ' unknown';
      else if (m.colSel && !m.touched.has(id)) cls += ' dimmed';
      var parts = [nameOf(id), kind];
      if (d) parts.push(labelOf(d.decision) + ': ' + d.summary);
      if (n.opaque) parts.push('opaque, column lineage unknown');
      if (isMaybe) parts.push(MAYBE_LABEL);
      return {
        cls: cls, d: d, kind: kind, isMaybe: isMaybe,
        label: parts.join(', '),
        tip: [nameOf(id), kind + ' \u00b7 ' + n.relation].concat(parts.slice(2)).join('\n')
      };
    }

    function rowLook(m, id, c, isMaybe) {
      var ck = key(id, c);
      if (m.colSel && m.sel.node === id && m.sel.column === c) return { cls: 'row sel', mark: '' };
      if (m.colSel && m.t.up.has(ck)) return { cls: 'row up', mark: '\u2191 ' };
      if (m.colSel && m.t.down.has(ck)) return { cls: 'row down', mark: '\u2193 ' };
      return { cls: isMaybe ? 'row maybe' : 'row', mark: '' };
    }

    // What is drawn: the layout and view it was drawn for, and per node and edge a record of the
    // classes and texts it was given, so that a render that only changes marks touches only what
    // changed. Every node keeps a group with its focusable hit area, in reading order, so the tab
    // order and the plugins' handles are there for all of them; the box, its texts and its rows,
    // and the edges, are drawn only where the view reaches (and a margin), and dropped again when
    // the view leaves them, so a graph of thousands of nodes costs what is on the screen.
    var drawn = null;
    // Titles of hit areas and edges are made when the pointer first comes over them: a large
    // graph would otherwise carry one more element per node and per edge that is rarely read.
    var lazyTips = new WeakMap();
    // Below this zoom a name is under 4px high: boxes are drawn without their texts and rows.
    var SKETCH_BELOW = 0.35;
    // How far past the canvas, in screen pixels, the drawing reaches, so a short pan shows drawn nodes.
    var CULL_MARGIN = 240;
    // How long the wheel or a drag rests before the drawing follows the camera.
    var SETTLE_MS = 140;

    // Lays the visible nodes out (the cached layout while the visible set and view are the same).
    function place() {
      var vis = visibleSet();
      placed = cachedLayout({
        doc: doc, visible: vis, geometry: geometry, columns: state.columns, byId: byId, dagre: root.dagre,
        warn: function (text, error) { console.warn(text, error); }
      });
      return vis;
    }

    function render() {
      var vis = place();
      var m = marks();
      var same = drawn && drawn.placed === placed && drawn.columns === state.columns &&
        drawn.indirect === state.indirect && drawn.overlay === state.overlay && drawn.decorate === hooks.decorate;
      if (same) update(m); else build(m, vis);
      cull();
      stats();
      legend();
      hooks.afterRender.forEach(function (fn) {
        try { fn(); } catch (error) { console.error('lineage plugin failed', error); }
      });
    }

    function stats() {
      if (statsEl && drawn) statsEl.textContent = drawn.shown.size + ' of ' + doc.nodes.length + ' nodes \u00b7 ' + doc.column_edges.length + ' column edges' + fitNote;
    }

    // The classes a plugin gave a group (the live view's status) stay when the explorer's change.
    function groupClass(r, cls) {
      var own = new Set(r.cls.split(' '));
      var kept = (r.group.getAttribute('class') || '').split(/\s+/).filter(function (c) { return c && !own.has(c); });
      return kept.length ? cls + ' ' + kept.join(' ') : cls;
    }

    function update(m) {
      drawn.m = m;
      drawn.edges.forEach(function (r) {
        if (!r.el) { r.cls = null; return; }
        var cls = r.column ? columnEdgeClass(m, r.e, r.i) : modelEdgeClass(m, r.e);
        if (cls !== r.cls) { r.el.setAttribute('class', cls); r.cls = cls; }
      });
      drawn.nodes.forEach(function (r) {
        var look = nodeLook(m, r.id);
        if (look.cls !== r.cls) { r.group.setAttribute('class', groupClass(r, look.cls)); r.cls = look.cls; }
        if (look.label !== r.label) { r.hit.setAttribute('aria-label', look.label); r.label = look.label; }
        if (look.tip !== r.tip) { r.tip = look.tip; if (r.tipEl) r.tipEl.textContent = look.tip; }
        r.isMaybe = look.isMaybe;
        r.rows.forEach(function (row) {
          var rl = rowLook(m, r.id, row.c, look.isMaybe);
          if (rl.cls !== row.cls) { row.el.setAttribute('class', rl.cls); row.cls = rl.cls; }
          if (rl.mark !== row.mark) { row.textEl.textContent = rl.mark + fitText(row.c, geometry.w - 34); row.mark = rl.mark; }
        });
      });
    }

    // An edge's record: what it joins, its path's bounds (a curve bends at most 24px past its
    // ends across and never past them down) and, once drawn, its element.
    function edgeRecord(e, i, column, a, b, points) {
      var x0 = Math.min(a.x, b.x) - 24;
      var x1 = Math.max(a.x, b.x) + 24;
      var y0 = Math.min(a.y, b.y);
      var y1 = Math.max(a.y, b.y);
      (points || []).forEach(function (p) {
        x0 = Math.min(x0, p.x); x1 = Math.max(x1, p.x); y0 = Math.min(y0, p.y); y1 = Math.max(y1, p.y);
      });
      return { e: e, i: i, column: column, a: a, b: b, points: points, box: { x0: x0, y0: y0, x1: x1, y1: y1 }, el: null, cls: null, tipEl: null, tip: null, win: null };
    }

    function build(m, vis) {
      var shown = vis || new Set(placed.ids);
      drawn = {
        placed: placed, columns: state.columns, indirect: state.indirect, overlay: state.overlay, decorate: hooks.decorate,
        shown: shown, edges: [], nodes: [], m: m
      };
      var modelEdge = function (e, asRoute) {
        var record = edgeRecord(e, -1, false, anchor(e.from, null, 'out'), anchor(e.to, null, 'in'),
          asRoute ? placed.routes.get(key(e.from, e.to)) : null);
        record.asRoute = asRoute;
        record.tip = e.via === 'declared'
          ? nameOf(e.to) + ' declares ' + nameOf(e.from) + "; how it's used is unknown"
          : nameOf(e.to) + ' reads ' + nameOf(e.from);
        drawn.edges.push(record);
      };
      if (state.columns) {
        var followed = new Set();
        doc.column_edges.forEach(function (e, i) {
          var type = e.kind && e.kind.type ? e.kind.type : 'direct';
          if (type === 'indirect' && !state.indirect) return;
          if (!shown.has(e.from.node) || !shown.has(e.to.node)) return;
          followed.add(key(e.from.node, e.to.node));
          var whole = e.to.column === null || e.to.column === undefined;
          var record = edgeRecord(e, i, true, anchor(e.from.node, e.from.column, 'out'), anchor(e.to.node, whole ? null : e.to.column, 'in'), null);
          record.tip = e.from.node + '.' + e.from.column + ' \u2192 ' + e.to.node +
            (whole ? ' (rows)' : '.' + e.to.column) + ': ' + type + ' ' + (e.kind && e.kind.subtype ? e.kind.subtype : '');
          drawn.edges.push(record);
        });
        placed.edges.forEach(function (e) {
          if (!followed.has(key(e.from, e.to))) modelEdge(e, false);
        });
      } else {
        placed.edges.forEach(function (e) { modelEdge(e, true); });
      }

      var order = placed.ids.slice();
      order.sort(function (a, b) {
        var pa = placed.pos.get(a);
        var pb = placed.pos.get(b);
        return pa.x - pb.x || pa.y - pb.y || byText(a, b);
      });
      var nodeFrag = document.createDocumentFragment();
      // The groups go into plain groups of PART, still in reading order: the browser passes over
      // a part none of whose nodes is drawn as one empty thing when it paints the picture, rather
      // than over each node's stand-in.
      var part = null;
      groups = new Map();
      targets = new Map();
      // Thousands of groups are made at once: copies of one made-up group cost far less than
      // elements made and set attribute by attribute.
      var model = svg('g', {});
      // A hit area out of view has no size, so the browser has nothing of it to paint; it takes
      // the head's size when the node is drawn (a Tab onto it brings the node into view first).
      // Nor has its group a place until then: a group moved by a transform costs the browser a
      // step of its own in every painting and rastering of the picture, drawn or not.
      svg('rect', { class: 'hit', width: 0, height: 0, rx: 6, tabindex: 0, role: 'button' }, model);
      order.forEach(function (id) {
        var p = placed.pos.get(id);
        var look = nodeLook(m, id);
        var group = model.cloneNode(true);
        group.setAttribute('class', look.cls);
        group.setAttribute('data-id', id);
        if (!part || part.childNodes.length >= PART) { part = svg('g', {}); nodeFrag.appendChild(part); }
        part.appendChild(group);
        groups.set(id, group);
        var hit = group.firstChild;
        hit.setAttribute('aria-label', look.label);
        targets.set(key(id, null), hit);
        targetInfo.set(hit, { node: id, column: null });
        var record = { id: id, p: p, group: group, cls: look.cls, hit: hit, label: look.label, tipEl: null, tip: look.tip, rows: [], level: 0, isMaybe: look.isMaybe };
        lazyTips.set(hit, record);
        drawn.nodes.push(record);
      });
      edgesEl.replaceChildren();
      nodesEl.replaceChildren(nodeFrag);
    }

    // Draws a node at a level: 0 its group and hit area only, 1 also its box and stripe, 2 all of
    // it (texts, pill, the plugin's decoration and, in the column view, its rows).
    function setLevel(r, level) {
      var group = r.group;
      var hit = r.hit;
      if (level < r.level) {
        var keep = document.activeElement;
        // A row with the keyboard focus stays, so the focus isn't lost under the reader.
        var holdsFocus = keep && keep !== hit && group.contains(keep);
        if (holdsFocus) return;
        // The hit area stays where it is: taking it out of the page, even for a moment, would
        // drop the keyboard focus it may hold.
        for (var child = group.firstChild; child;) {
          var next = child.nextSibling;
          if (child !== hit) group.removeChild(child);
          child = next;
        }
        hit.setAttribute('width', '0');
        hit.setAttribute('height', '0');
        group.removeAttribute('transform');
        r.rows.forEach(function (row) { targets.delete(key(r.id, row.c)); });
        r.rows = [];
        r.level = 0;
      }
      if (level === 0 || level === r.level) return;
      var n = byId.get(r.id);
      var m = drawn.m;
      var w = geometry.w;
      var head = geometry.head;
      var kind = String(n.kind || 'model');
      if (r.level === 0) {
        group.setAttribute('transform', 'translate(' + num(r.p.x) + ',' + num(r.p.y) + ')');
        hit.setAttribute('width', String(w));
        hit.setAttribute('height', String(head));
        group.insertBefore(svg('rect', { class: 'nbox', width: w, height: r.p.h, rx: 6 }), hit);
        group.insertBefore(svg('rect', { class: 'stripe ' + kind, x: 0.5, y: 0.5, width: 4, height: Math.max(0, r.p.h - 1) }), hit);
        r.level = 1;
      }
      if (level < 2) return;
      var name = svg('text', { class: 'name', x: 12, y: 21 });
      name.textContent = fitText(nameOf(r.id), w - 22);
      group.insertBefore(name, hit);
      var d = decisionOf(r.id);
      if (d) {
        var label = labelOf(d.decision);
        group.insertBefore(svg('rect', { class: 'pill-bg ' + d.decision, x: 12, y: 29, height: 16, rx: 8, width: Math.round(label.length * 6.4 + 16) }), hit);
        var pill = svg('text', { class: 'pill-text ' + d.decision, x: 20, y: 41 });
        pill.textContent = label;
        group.insertBefore(pill, hit);
      } else if (!hooks.decorate) {
        var tag = svg('text', { class: 'kindtag', x: 12, y: 41 });
        tag.textContent = kind + (n.opaque ? ' \u00b7 opaque' : '');
        group.insertBefore(tag, hit);
      }
      if (hooks.decorate) {
        try { hooks.decorate(group, r.id, hit, { w: w, h: r.p.h }); } catch (error) { console.error('lineage plugin failed', error); }
      }
      if (state.columns && n.columns && n.columns.length > 0) {
        svg('line', { class: 'rule', x1: 0, y1: head, x2: w, y2: head }, group);
        n.columns.forEach(function (c, i) {
          var rl = rowLook(m, r.id, c, r.isMaybe);
          var row = svg('g', { class: rl.cls, transform: 'translate(0,' + (head + i * ROW) + ')', tabindex: 0, role: 'button' }, group);
          row.setAttribute('aria-label', nameOf(r.id) + '.' + c + ', column');
          svg('rect', { x: 4, y: 0, width: w - 8, height: ROW }, row);
          var text = svg('text', { x: 14, y: 14 }, row);
          text.textContent = rl.mark + fitText(c, w - 34);
          targets.set(key(r.id, c), row);
          targetInfo.set(row, { node: r.id, column: c });
          r.rows.push({ c: c, el: row, cls: rl.cls, textEl: text, mark: rl.mark });
        });
      }
      r.level = 2;
    }

    // A curve is drawn only over the window of the view it was drawn for (see clipCurve); a
    // route through dagre's points (a small graph) is drawn whole.
    function isCurve(r) { return r.column || !r.asRoute || !r.points || r.points.length < 3; }
    function edgePath(r, win) {
      r.win = null;
      if (!isCurve(r)) return route(r.a, r.b, r.points);
      if (win && (r.box.x0 < win.x0 || r.box.x1 > win.x1 || r.box.y0 < win.y0 || r.box.y1 > win.y1)) {
        r.win = win;
        return clipCurve(r.a, r.b, win) || 'M' + num(r.a.x) + ',' + num(r.a.y);
      }
      return curve(r.a, r.b);
    }

    function drawEdge(r, into, win) {
      var m = drawn.m;
      var cls = r.column ? columnEdgeClass(m, r.e, r.i) : modelEdgeClass(m, r.e);
      var d = edgePath(r, win);
      var path = svg('path', { class: cls, d: d }, into);
      if (!r.column) {
        path.setAttribute('data-from', r.e.from);
        path.setAttribute('data-to', r.e.to);
      }
      r.el = path;
      r.cls = cls;
      lazyTips.set(path, r);
    }

    // Brings the drawing in line with the view: what the view reaches is drawn, what it left is
    // dropped. Tells the `afterCull` hooks when it drew something new, with the edges it drew
    // ({edges: [path elements]}; new nodes go through `decorate`). Called for a frame, it
    // draws at most CULL_BUDGET new nodes and edges and leaves the rest to the frames after, so a
    // wheel step out over thousands of nodes never holds one frame for all of them.
    function cull(budget) {
      if (cullFrame) cancelAnimationFrame(cullFrame);
      cullFrame = 0;
      if (!drawn) return;
      var left = typeof budget === 'number' ? budget : Infinity;
      var c = canvasSize();
      var k = view.k;
      var x0 = (-view.x - CULL_MARGIN) / k;
      var x1 = (c.w - view.x + CULL_MARGIN) / k;
      var y0 = (-view.y - CULL_MARGIN) / k;
      var y1 = (c.h - view.y + CULL_MARGIN) / k;
      var level = k < SKETCH_BELOW || sketching ? 1 : 2;
      var w = geometry.w;
      var added = false;
      var pending = false;
      for (var i = 0; i < drawn.nodes.length; i++) {
        var r = drawn.nodes[i];
        var inside = r.p.x + w >= x0 && r.p.x <= x1 && r.p.y + r.p.h >= y0 && r.p.y <= y1;
        // A node drawn in full stays so while the camera flies.
        var want = inside ? (sketching && r.level > level ? r.level : level) : 0;
        if (want === r.level) continue;
        if (want > r.level) {
          if (left <= 0) { pending = true; continue; }
          left -= want === 2 ? 4 : 1;
          added = true;
        }
        setLevel(r, want);
      }
      var frag = document.createDocumentFragment();
      // A long curve is cut to the drawn part of the view and half as much again on each side, and
      // cut again once the view leaves that window.
      var sx = (x1 - x0) / 2;
      var sy = (y1 - y0) / 2;
      var win = { x0: x0 - sx, y0: y0 - sy, x1: x1 + sx, y1: y1 + sy };
      var fresh = [];
      for (var j = 0; j < drawn.edges.length; j++) {
        var e = drawn.edges[j];
        var reached = e.box.x1 >= x0 && e.box.x0 <= x1 && e.box.y1 >= y0 && e.box.y0 <= y1;
        if (reached && !e.el) {
          if (sketching) continue;
          if (left <= 0) { pending = true; continue; }
          left -= 1;
          drawEdge(e, frag, win);
          fresh.push(e.el);
          added = true;
        } else if (!reached && e.el) { e.el.remove(); e.el = null; e.tipEl = null; }
        else if (reached && e.win && !sketching && (x0 < e.win.x0 || x1 > e.win.x1 || y0 < e.win.y0 || y1 > e.win.y1)) {
          e.el.setAttribute('d', edgePath(e, win));
        }
      }
      if (frag.firstChild) edgesEl.appendChild(frag);
      if (pending) cullSoon();
      if (!added) return;
      var news = { edges: fresh };
      hooks.afterCull.forEach(function (fn) {
        try { fn(news); } catch (error) { console.error('lineage plugin failed', error); }
      });
    }
    var cullFrame = 0;
    var CULL_BUDGET = 800;
    function cullSoon() {
      if (!cullFrame) cullFrame = requestAnimationFrame(function () { cull(CULL_BUDGET); });
    }

    // ---- legend ----

    function legendPill(decision, compact) {
      var item = h('span', null, 'lg-item');
      var pill = h('span', labelOf(decision), 'pill ' + decision);
      item.appendChild(pill);
      if (compact) pill.title = MEANS[decision];
      else item.appendChild(h('span', MEANS[decision], 'lg-means'));
      return item;
    }

    function legend() {
      if (!legendEl) return;
      if (hooks.legend) {
        try { if (hooks.legend(legendEl) === true) return; } catch (error) { console.error('lineage plugin failed', error); }
      }
      var compact = state.columns;
      var items = [];
      if (state.overlay === 'state' && overlay) {
        var counts = overlay.counts || {};
        ['build', 'reuse', 'never_built', 'unknown'].forEach(function (d) {
          if (d === 'build' || d === 'unknown' || counts[d] > 0) items.push(legendPill(d, compact));
        });
      }
      if (!compact) {
        var kinds = new Set(doc.nodes.map(function (n) { return n.kind; }));
        ['seed', 'source', 'snapshot', 'model'].forEach(function (k) {
          if (!kinds.has(k)) return;
          var item = h('span', null, 'lg-item');
          item.appendChild(h('span', null, 'lg-stripe ' + k));
          item.appendChild(document.createTextNode(k));
          items.push(item);
        });
        if (doc.nodes.some(function (n) { return n.opaque; })) {
          var op = h('span', null, 'lg-item');
          op.appendChild(h('span', null, 'lg-box dashed'));
          op.appendChild(document.createTextNode('opaque'));
          items.push(op);
        }
        if (declared.size > 0) {
          var dec = h('span', null, 'lg-item');
          dec.title = 'a parent the node declares; how it uses it is unknown';
          dec.appendChild(h('span', null, 'lg-line declared'));
          dec.appendChild(document.createTextNode('declared'));
          items.push(dec);
        }
      } else {
        [['direct', 'direct', null], ['indirect', 'indirect', 'shapes rows: joins, filters, grouping'],
          ['up', '\u2191 upstream', null], ['down', '\u2193 downstream', null],
          ['maybe', 'may change', 'past an opaque node, whose column lineage is unknown']].forEach(function (e) {
          var item = h('span', null, 'lg-item');
          if (e[2]) item.title = e[2];
          item.appendChild(h('span', null, 'lg-line ' + e[0]));
          item.appendChild(document.createTextNode(e[1]));
          items.push(item);
        });
      }
      legendEl.replaceChildren.apply(legendEl, items);
    }

    // ---- camera actions ----

    // A graph too big to read whole shows a part of it; the stats line says which, until the
    // camera moves (apply and glide clear it).
    var fitNote = '';
    function noteFit(text) {
      if (text === fitNote) return;
      fitNote = text;
      stats();
    }

    // The nodes a column trace reaches (with the selected node and those past an opaque node);
    // for a node trace, every node upstream and downstream.
    function traceNodes() {
      var t = state.trace;
      var ids = new Set([state.sel.node]);
      t.unknownUp.forEach(function (id) { ids.add(id); });
      t.unknownDown.forEach(function (id) { ids.add(id); });
      t.up.forEach(function (k) { ids.add(nodeOfKey(k)); });
      t.down.forEach(function (k) { ids.add(nodeOfKey(k)); });
      return ids;
    }

    // What the camera keeps beside the selection: a node's parents and readers, or the nodes
    // a column's trace reaches.
    function nearSelection() {
      if (state.sel.column !== null) return traceNodes();
      var near = new Set(T.nodeIn.get(state.sel.node) || []);
      (T.nodeOut.get(state.sel.node) || []).forEach(function (id) { near.add(id); });
      return near;
    }

    // The readable part openOn chose, named in the stats line.
    function showPart(v, around) {
      setView(v);
      var where = around ? 'the selection' : 'the start';
      noteFit(' \u00b7 Fit: ' + (v.shown === null ? where : v.shown + ' around ' + where) + ', too many to read whole');
    }

    function fitAll() {
      var box = bounds(placed.pos, placed.ids, geometry.w);
      if (!box) { setView({ x: 16, y: 16, k: 1 }); return; }
      var c = canvasSize();
      if (fitsReadable(box, c)) { setView(showBox(box, c)); return; }
      var sel = state.sel && placed.pos.has(state.sel.node) ? state.sel.node : null;
      showPart(openOn(placed.pos, placed.ids, geometry.w, c, sel ? { node: sel, near: nearSelection() } : null), sel !== null);
    }

    function fitTrace() {
      var ids = traceNodes();
      var box = bounds(placed.pos, ids, geometry.w);
      if (!box) return;
      var c = canvasSize();
      if (fitsReadable(box, c) || !placed.pos.has(state.sel.node)) { setView(showBox(box, c)); return; }
      showPart(openOn(placed.pos, placed.ids, geometry.w, c, { node: state.sel.node, near: ids }), true);
    }

    function center(id) {
      var p = placed.pos.get(id);
      if (!p) return;
      setView(centerOn(view, { x: p.x, y: p.y, w: geometry.w, h: p.h }, canvasSize()));
    }

    // ---- selection ----

    function select(node, column, options) {
      var opts = options || {};
      if (!byId.has(node)) return;
      var col = column === undefined ? null : column;
      if (col !== null && !state.columns) {
        state.columns = true;
        if (columnsEl) columnsEl.checked = true;
      }
      state.sel = { node: node, column: col };
      notice = null;
      if (col === null) state.trace = T.traceNode(node);
      else { state.trace = T.traceColumn(node, col, state.indirect); state.tab = 'columns'; }
      render();
      panel();
      if (col !== null) fitTrace();
      else if (opts.fit) fitAll();
      else if (opts.center) center(node);
      remember();
      if (opts.refocus) {
        cull();
        var el = targets.get(key(node, col));
        if (el) el.focus({ preventScroll: true });
      }
    }

    function clearSel() {
      state.sel = null;
      state.trace = emptyTrace();
      render();
      panel();
      remember();
    }

    function remember() {
      var params = new URLSearchParams();
      if (hooks.params) {
        try { hooks.params(params); } catch (error) { console.error('lineage plugin failed', error); }
      }
      if (state.sel) {
        params.set('node', state.sel.node);
        if (state.sel.column !== null) params.set('column', state.sel.column);
      }
      var q = params.toString();
      try {
        if (served) history.replaceState(history.state, '', location.pathname + (q ? '?' + q : ''));
        else history.replaceState(history.state, '', location.pathname + location.search + (q ? '#' + q : ''));
      } catch (error) {
        // A sandboxed file page may refuse to rewrite its address; the selection still works.
      }
    }

    function nodeHref(id, column) {
      var q = 'node=' + percent(id) + (column !== null && column !== undefined ? '&column=' + percent(column) : '');
      return served ? '?' + q : '#' + q;
    }

    function nodeLink(id, column, text) {
      var a = h('a', text === undefined ? nameOf(id) : text);
      a.href = nodeHref(id, column);
      a.addEventListener('click', function (event) {
        event.preventDefault();
        select(id, column === undefined ? null : column, { center: true });
      });
      return a;
    }

    // ---- side panel ----

    function relationLink(n, text) {
      var url = safeUrl(n.relation_url);
      if (!url) return null;
      var a = h('a', text);
      a.href = url;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      a.setAttribute('data-relation-link', '');
      a.title = (n.relation_url_label || 'Open in warehouse') + '. ' +
        "Where the project's manifest says the relation is. NUV hasn't checked that it exists.";
      return a;
    }

    function cube(kind) {
      var icon = svg('svg', { width: 18, height: 18, viewBox: '0 0 24 24', fill: 'none', 'stroke-width': 2, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true', class: 'lp-cube ' + kind });
      svg('path', { d: 'M12 2.5l8.5 4.75v9.5L12 21.5l-8.5-4.75v-9.5z' }, icon);
      svg('path', { d: 'M3.5 7.25L12 12l8.5-4.75M12 12v9.5' }, icon);
      return icon;
    }

    function tabsOffered() {
      var tabs = [];
      if (state.overlay === 'state' && overlay) tabs.push(['why', 'Why']);
      tabs.push(['general', 'General'], ['columns', 'Columns']);
      if (served) tabs.push(['impact', 'Impact']);
      return tabs;
    }

    function panel(withNotice) {
      if (withNotice !== undefined) notice = withNotice;
      if (!panelEl) return;
      if (hooks.panel) {
        try { if (hooks.panel(panelEl, state.sel, notice) === true) return; } catch (error) { console.error('lineage plugin failed', error); }
      }
      if (!state.sel) { emptyPanel(); return; }
      var id = state.sel.node;
      var column = state.sel.column;
      var n = byId.get(id);
      var d = decisionOf(id);
      var kind = String(n.kind || 'model');
      var parts = [];

      var headEl = h('div', null, 'lp-head');
      var title = h('div', null, 'lp-title');
      title.appendChild(cube(kind));
      title.appendChild(h('span', column === null ? nameOf(id) : nameOf(id) + '.' + column, 'lp-name'));
      if (served) {
        var open = h('a', 'Open', 'lp-open');
        open.href = d && d.model_href ? d.model_href : 'catalog/' + percent(id);
        open.title = 'The model page';
        title.appendChild(open);
      }
      var wh = relationLink(n, 'Open in warehouse \u2197');
      if (wh) title.appendChild(wh);
      var close = h('button', '\u00d7', 'lp-close');
      close.type = 'button';
      close.setAttribute('aria-label', 'Clear the selection');
      close.addEventListener('click', function () { clearSel(); panelEl.focus(); });
      title.appendChild(close);
      headEl.appendChild(title);

      var pills = h('div', null, 'lp-pills');
      if (d) {
        pills.appendChild(h('span', d.decision === 'never_built' ? 'NEVER BUILT' : labelOf(d.decision) + ' \u00b7 ' + d.summary, 'pill decision ' + d.decision));
      }
      pills.appendChild(h('span', kind, 'pill plain'));
      if (n.confidence) pills.appendChild(h('span', 'lineage ' + n.confidence, 'pill plain'));
      if (n.opaque) pills.appendChild(h('span', 'opaque', 'pill plain dashed'));
      headEl.appendChild(pills);

      var tabs = tabsOffered();
      if (!tabs.some(function (t) { return t[0] === state.tab; })) state.tab = tabs[0][0];
      var bar = h('div', null, 'lp-tabs');
      bar.setAttribute('role', 'tablist');
      bar.setAttribute('aria-label', 'Details');
      tabs.forEach(function (t, i) {
        var b = h('button', t[1]);
        b.type = 'button';
        b.id = 'lin-tab-' + t[0];
        b.setAttribute('role', 'tab');
        b.setAttribute('aria-controls', 'lin-tabpanel');
        b.setAttribute('aria-selected', t[0] === state.tab ? 'true' : 'false');
        b.tabIndex = t[0] === state.tab ? 0 : -1;
        b.addEventListener('click', function () { state.tab = t[0]; panel(); focusTab(); });
        b.addEventListener('keydown', function (event) {
          var to = null;
          if (event.key === 'ArrowRight') to = (i + 1) % tabs.length;
          else if (event.key === 'ArrowLeft') to = (i + tabs.length - 1) % tabs.length;
          else if (event.key === 'Home') to = 0;
          else if (event.key === 'End') to = tabs.length - 1;
          if (to === null) return;
          event.preventDefault();
          state.tab = tabs[to][0];
          panel();
          focusTab();
        });
        bar.appendChild(b);
      });
      headEl.appendChild(bar);
      parts.push(headEl);

      var body = h('div', null, 'lp-body');
      body.id = 'lin-tabpanel';
      body.setAttribute('role', 'tabpanel');
      body.setAttribute('aria-labelledby', 'lin-tab-' + state.tab);
      if (state.tab === 'why') whyTab(body, id, d);
      else if (state.tab === 'general') generalTab(body, id, n);
      else if (state.tab === 'columns') columnsTab(body, id, column, n);
      else impactTab(body, id, column);
      parts.push(body);
      parts.push(foot(n, column, d));
      panelEl.replaceChildren.apply(panelEl, parts);
    }

    function focusTab() {
      var b = $('lin-tab-' + state.tab);
      if (b) b.focus();
    }

    function warn(text) { var p = h('p', null, 'lin-warn'); p.appendChild(rich(text)); return p; }
    function para(text, cls) { var p = h('p', null, cls); p.appendChild(rich(text)); return p; }
    function heading(text) { return h('h3', text, 'lp-h'); }

    function nodeTraceOf(id) {
      return state.sel && state.sel.column === null && state.sel.node === id ? state.trace : T.traceNode(id);
    }

    function sortedByName(ids) {
      return ids.slice().sort(function (a, b) { return byText(nameOf(a), nameOf(b)) || byText(a, b); });
    }

    function whyTab(body, id, d) {
      var n = byId.get(id);
      if (!d) {
        body.appendChild(para(n.kind === 'source'
          ? 'Sources are read, never built, so the plan has no decision for them.'
          : 'The plan has no decision for this node.'));
        return;
      }
      var list = h('ol', null, 'why');
      var item = function (head, line) {
        var li = h('li');
        li.appendChild(h('strong', head));
        if (line !== null && line !== undefined) {
          var div = h('div', null, 'why-line');
          if (typeof line === 'string') div.appendChild(rich(line)); else div.appendChild(line);
          li.appendChild(div);
        }
        list.appendChild(li);
        return li;
      };
      var lb = d.last_built;
      if (lb) {
        item('Last successful build', 'run ' + lb.run + ' \u00b7 snapshot ' + lb.snapshot + (lb.target !== null && lb.target !== undefined ? ' \u00b7 target ' + lb.target : ''));
      } else if (d.decision === 'never_built') {
        item('Last successful build', 'none recorded');
      } else {
        item('Last successful build', null);
      }
      var comps = d.components || [];
      var changed = d.changed_components || [];
      if (comps.length > 0) {
        var ch = comps.filter(function (c) { return c.changed; }).map(function (c) { return c.name; });
        var un = comps.filter(function (c) { return !c.changed; }).map(function (c) { return c.name; });
        var bits = [];
        if (ch.length) bits.push(ch.join(', ') + ' changed');
        if (un.length) bits.push(un.join(', ') + ' unchanged');
        item('Fingerprint compared', bits.join(' \u00b7 '));
      } else if (changed.length > 0) {
        item('Fingerprint compared', changed.join(', ') + ' changed');
      }
      if (changed.length > 0) {
        item('What changed', changed.join(', ') + ": the code text isn't recorded; `git diff` shows it");
      }
      if (d.relation) item('Relation', d.relation);
      var decisionLi = item('Decision: ' + (d.decision === 'never_built' ? 'BUILD (never built)' : labelOf(d.decision)), null);
      (d.reasons || []).forEach(function (r) {
        if (r.code === 'code_changed' && changed.length > 0) return;
        decisionLi.appendChild(para(r.message, 'why-line'));
      });
      if (d.decision === 'reuse') {
        decisionLi.appendChild(para('Its last successful build is kept.', 'why-line'));
      } else {
        var readers = [];
        nodeTraceOf(id).down.forEach(function (r) {
          var rd = decisionOf(r);
          if (rd && builds(rd.decision)) readers.push(r);
        });
        if (readers.length > 0) {
          var line = h('p', readers.length === 1 ? 'A reader builds too: ' : 'Readers build too: ', 'why-line');
          sortedByName(readers).forEach(function (r, i) {
            if (i > 0) line.appendChild(document.createTextNode(', '));
            line.appendChild(nodeLink(r));
          });
          decisionLi.appendChild(line);
        } else {
          decisionLi.appendChild(para('No reader builds.', 'why-line'));
        }
      }
      body.appendChild(list);
      if (d.opaque) body.appendChild(warn(d.opaque + '. Any change to what it reads makes it run.'));
      if (d.why_href) {
        var a = h('a', 'Full reason chain and evidence in State \u00b7 Why \u2192', 'lp-why');
        a.href = d.why_href;
        body.appendChild(h('p')).appendChild(a);
      }
      var warnings = (overlay && overlay.warnings) || [];
      if (warnings.length > 0) {
        body.appendChild(heading('What qualifies the plan'));
        var ul = h('ul', null, 'lp-list lp-notes');
        warnings.forEach(function (w) { ul.appendChild(h('li')).appendChild(rich(w)); });
        body.appendChild(ul);
      }
    }

    function generalTab(body, id, n) {
      var where = h('p', n.kind + ' \u00b7 ' + n.relation, 'mono');
      body.appendChild(where);
      var link = relationLink(n, (n.relation_url_label || 'Open in warehouse') + ' \u2197');
      if (link) {
        var p = h('p');
        p.appendChild(link);
        p.appendChild(document.createTextNode(' \u00b7 expected location, not checked'));
        body.appendChild(p);
      } else if (n.relation_url_unavailable) {
        body.appendChild(para(upperFirst(n.relation_url_unavailable), 'lin-muted'));
      }
      if (n.confidence) body.appendChild(h('p', 'Lineage confidence: ' + n.confidence));
      if (n.opaque) body.appendChild(warn('Opaque: the SQL could not be analyzed, so every input is assumed to affect every column.'));
      (n.diagnostics || []).forEach(function (text) { body.appendChild(warn(text)); });
      var t = nodeTraceOf(id);
      var list = function (title, set, up) {
        body.appendChild(heading(title));
        var ul = h('ul', null, 'lp-list');
        Array.from(set).sort(byText).forEach(function (other) {
          var li = h('li');
          li.appendChild(nodeLink(other));
          if (up && declared.has(key(other, id)) && !readsSql.has(key(other, id))) li.appendChild(h('span', ' declared only', 'lin-muted'));
          ul.appendChild(li);
        });
        body.appendChild(ul);
      };
      list('\u2191 Upstream (' + t.up.size + ')', t.up, true);
      list('\u2193 Downstream (' + t.down.size + ')', t.down, false);
    }

    function namesOf(set) {
      return sortedByName(Array.from(set)).map(nameOf);
    }

    function columnsTab(body, id, column, n) {
      var cols = n.columns || [];
      if (column === null) {
        body.appendChild(heading('Columns (' + cols.length + ')'));
        if (cols.length === 0) {
          body.appendChild(para('Unknown: no catalog lists them (`dbt docs generate`).'));
          return;
        }
        body.appendChild(para('Pick a column to trace it through the graph.'));
        var ul = h('ul', null, 'lp-list lp-cols');
        cols.forEach(function (c) { ul.appendChild(h('li')).appendChild(nodeLink(id, c, c)); });
        body.appendChild(ul);
        return;
      }
      var t = state.trace;
      Array.from(t.stopsDown).sort(byText).forEach(function (stop) {
        var others = new Set(t.unknownDown);
        others.delete(stop);
        var names = namesOf(others);
        body.appendChild(warn('Trail stops at ' + nameOf(stop) + ' (opaque): it and everything downstream of it may change' +
          (names.length ? ': ' + names.join(', ') + '.' : '.')));
      });
      Array.from(t.stopsUp).sort(byText).forEach(function (stop) {
        var names = namesOf(t.unknownUp);
        body.appendChild(warn('Trail stops at ' + nameOf(stop) + ' (opaque): any of its inputs may feed it' +
          (names.length ? ': ' + names.join(', ') + '.' : '.')));
      });
      body.appendChild(heading('Inputs'));
      var inputs = [];
      (T.inEdges.get(key(id, column)) || []).forEach(function (i) { inputs.push(i); });
      (T.inEdges.get(key(id, null)) || []).forEach(function (i) { inputs.push(i); });
      if (inputs.length === 0) {
        body.appendChild(para(n.opaque ? "unknown: its lineage can't be read" : 'none (a literal, or a source column)', 'lin-muted'));
      } else {
        var ins = h('ul', null, 'lp-list');
        inputs.forEach(function (i) {
          var e = doc.column_edges[i];
          var li = h('li');
          li.appendChild(nodeLink(e.from.node, e.from.column, nameOf(e.from.node) + '.' + e.from.column));
          var whole = e.to.column === null || e.to.column === undefined;
          li.appendChild(h('span', ' ' + (e.kind ? e.kind.type + ' ' + e.kind.subtype : '') + (whole ? ' (shapes rows)' : ''), 'lin-muted'));
          ins.appendChild(li);
        });
        body.appendChild(ins);
      }
      var colList = function (title, set) {
        body.appendChild(heading(title));
        var ul = h('ul', null, 'lp-list');
        Array.from(set).sort(byText).forEach(function (k) {
          var node = nodeOfKey(k);
          var col = k.slice(node.length + 1);
          ul.appendChild(h('li')).appendChild(nodeLink(node, col, nameOf(node) + '.' + col));
        });
        body.appendChild(ul);
      };
      colList('\u2191 Upstream columns (' + t.up.size + ')', t.up);
      colList('\u2193 Downstream columns (' + t.down.size + '): would change', t.down);
    }

    function impactTab(body, id, column) {
      body.appendChild(h('p', column === null ? 'What must run if its rows change?' : 'What must run if ' + nameOf(id) + '.' + column + ' changes?', 'lp-q'));
      var buttons = h('div', null, 'lin-impact');
      var out = h('div', null, 'lin-impact-out');
      out.setAttribute('aria-live', 'polite');
      var ask = function (kind) {
        out.replaceChildren(h('p', '\u2026'));
        var url = baseUrl + 'api/impact?node=' + percent(id) + (column === null ? '' : '&column=' + percent(column) + '&kind=' + kind);
        fetch(url, { cache: 'no-store' }).then(function (response) { return response.json(); }).then(function (answer) {
          if (!answer || typeof answer !== 'object') throw new Error('no answer');
          if (answer.error !== undefined && answer.error !== null) { out.replaceChildren(warn(String(answer.error))); return; }
          var impact = answer.impact || {};
          var nodes = impact.nodes || {};
          var ids = Object.keys(nodes).sort(byText);
          var pruned = new Set((impact.pruned || []).map(function (p) { return p.node; }));
          var parts = [h('p', ids.length + ' model(s) must run \u00b7 ' + pruned.size + ' skipped', 'lp-count')];
          var ul = h('ul', null, 'lp-list');
          ids.forEach(function (other) {
            var li = h('li');
            li.appendChild(nodeLink(other));
            var info = nodes[other] || {};
            li.appendChild(h('span', ' ' + (info.rows_changed ? 'all rows may change' : (info.changed_columns || []).join(', ')), 'lin-muted'));
            ul.appendChild(li);
          });
          parts.push(ul);
          out.replaceChildren.apply(out, parts);
        }).catch(function (error) {
          out.replaceChildren(warn('Impact failed: ' + (error && error.message ? error.message : String(error))));
        });
      };
      var button = function (text, kind) {
        var b = h('button', text, 'lin-btn');
        b.type = 'button';
        b.addEventListener('click', function () { ask(kind); });
        buttons.appendChild(b);
      };
      if (column === null) button('Its rows change', null);
      else { button('Modified', 'modified'); button('Removed', 'removed'); }
      body.appendChild(buttons);
      body.appendChild(out);
      body.appendChild(para('Computed from column lineage; nothing runs. `nuv lineage impact` gives the same answer in a terminal.', 'lin-muted'));
    }

    function foot(n, column, d) {
      var f = h('div', null, 'lin-foot');
      var note = h('span', '', 'lin-copied');
      note.setAttribute('aria-live', 'polite');
      var timer = null;
      var copy = function (text) {
        var done = function (said) {
          note.textContent = said;
          if (timer) clearTimeout(timer);
          timer = setTimeout(function () { note.textContent = ''; }, 2000);
        };
        try {
          if (!navigator.clipboard || !navigator.clipboard.writeText) throw new Error('no clipboard');
          navigator.clipboard.writeText(text).then(function () { done('Copied'); }, function () { done("Copy isn't allowed here"); });
        } catch (error) {
          done("Copy isn't allowed here");
        }
      };
      var asJson = h('button', 'Copy as JSON', 'lin-btn');
      asJson.type = 'button';
      asJson.addEventListener('click', function () {
        var value = { node: n };
        if (column !== null) value.column = column;
        if (d) value.decision = d;
        copy(JSON.stringify(value, null, 2));
      });
      var selector = h('button', 'Copy selector', 'lin-btn');
      selector.type = 'button';
      selector.addEventListener('click', function () { copy('+' + n.name + '+'); });
      f.appendChild(asJson);
      f.appendChild(selector);
      f.appendChild(note);
      return f;
    }

    function emptyPanel() {
      var parts = [];
      var body = h('div', null, 'lp-body lp-empty');
      if (notice) body.appendChild(warn(notice));
      if (state.overlay === 'state' && overlay) {
        body.appendChild(heading('State overlay'));
        var sentence = STATE_SENTENCE[overlay.state];
        if (sentence === undefined) {
          sentence = overlay.based_on !== null && overlay.based_on !== undefined
            ? 'Each node shows what `nuv state plan` decides against snapshot ' + overlay.based_on + '.'
            : 'Each node shows what `nuv state plan` decides.';
        }
        body.appendChild(para(sentence));
        if (overlay.error) body.appendChild(warn(upperFirst(overlay.error)));
        var counts = overlay.counts || {};
        var ul = h('ul', null, 'lp-counts');
        ['build', 'never_built', 'unknown', 'reuse'].forEach(function (dname) {
          var c = counts[dname];
          if (!c) return;
          var li = h('li');
          li.appendChild(h('span', labelOf(dname), 'pill ' + dname));
          li.appendChild(document.createTextNode(' ' + c + ' ' + (c === 1 ? 'node' : 'nodes')));
          ul.appendChild(li);
        });
        body.appendChild(ul);
        var warnings = overlay.warnings || [];
        if (warnings.length) {
          var wl = h('ul', null, 'lp-list lp-notes');
          warnings.forEach(function (w) { wl.appendChild(h('li')).appendChild(rich(w)); });
          body.appendChild(wl);
        }
        body.appendChild(para('Click a node to see why it builds or is reused, and a column to trace it upstream and downstream.'));
      } else {
        body.appendChild(para('Click a node to see its lineage, and a column to trace it upstream and downstream.'));
      }
      if (!served) body.appendChild(para('This offline page has the graph only: the State overlay and impact need `nuv serve`.', 'lin-muted'));
      parts.push(body);
      panelEl.replaceChildren.apply(panelEl, parts);
    }

    // ---- search ----

    // The search's texts are made on the first search, not before the first picture.
    var index = null;
    var found = [];
    var active = -1;
    var hideTimer = null;

    function showResults(list) {
      found = list;
      active = list.length > 0 ? 0 : -1;
      var rows = list.map(function (e, i) {
        var row = h('div', e.label, 'lin-opt');
        row.id = 'lin-opt-' + i;
        row.setAttribute('role', 'option');
        row.setAttribute('aria-selected', i === active ? 'true' : 'false');
        row.appendChild(h('span', e.kind, 'kind'));
        row.addEventListener('mousedown', function (event) { event.preventDefault(); choose(i); });
        return row;
      });
      resultsEl.replaceChildren.apply(resultsEl, rows);
      var open = list.length > 0;
      resultsEl.classList.toggle('open', open);
      resultsEl.hidden = !open;
      searchEl.setAttribute('aria-expanded', open ? 'true' : 'false');
      markActive();
    }

    function hideResults() {
      resultsEl.classList.remove('open');
      resultsEl.hidden = true;
      searchEl.setAttribute('aria-expanded', 'false');
      searchEl.removeAttribute('aria-activedescendant');
    }

    function markActive() {
      var rows = resultsEl.children;
      for (var i = 0; i < rows.length; i++) {
        rows[i].setAttribute('aria-selected', i === active ? 'true' : 'false');
        rows[i].classList.toggle('active', i === active);
      }
      if (active >= 0 && rows[active]) {
        searchEl.setAttribute('aria-activedescendant', rows[active].id);
        if (rows[active].scrollIntoView) rows[active].scrollIntoView({ block: 'nearest' });
      } else {
        searchEl.removeAttribute('aria-activedescendant');
      }
    }

    function runSearch() {
      if (!index) index = searchIndex(doc);
      var list = search(index, searchEl.value);
      if (list.length === 0 && searchEl.value.trim() === '') { found = []; active = -1; hideResults(); resultsEl.replaceChildren(); return; }
      showResults(list);
    }

    function choose(i) {
      var e = found[i];
      if (!e) return;
      hideResults();
      searchEl.blur();
      select(e.node, e.column, { center: true, refocus: true });
    }

    if (searchEl && resultsEl) {
      hideResults();
      searchEl.addEventListener('input', runSearch);
      searchEl.addEventListener('keydown', function (event) {
        if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
          event.preventDefault();
          if (found.length === 0) return;
          active = event.key === 'ArrowDown' ? (active + 1) % found.length : (active + found.length - 1) % found.length;
          markActive();
        } else if (event.key === 'Enter') {
          event.preventDefault();
          if (active >= 0) choose(active);
        } else if (event.key === 'Escape') {
          event.preventDefault();
          event.stopPropagation();
          searchEl.value = '';
          found = [];
          active = -1;
          resultsEl.replaceChildren();
          hideResults();
          searchEl.blur();
        }
      });
      searchEl.addEventListener('blur', function () {
        if (hideTimer) clearTimeout(hideTimer);
        hideTimer = setTimeout(hideResults, 100);
      });
      searchEl.addEventListener('focus', function () { if (hideTimer) clearTimeout(hideTimer); });
    }

    // ---- toolbar ----

    if (columnsEl) {
      columnsEl.checked = state.columns;
      columnsEl.addEventListener('change', function () {
        state.columns = columnsEl.checked;
        if (!state.columns && state.sel && state.sel.column !== null) select(state.sel.node, null);
        else render();
        fitAll();
      });
    }
    if (indirectEl) {
      indirectEl.checked = state.indirect;
      indirectEl.addEventListener('change', function () {
        state.indirect = indirectEl.checked;
        if (state.sel && state.sel.column !== null) {
          state.trace = T.traceColumn(state.sel.node, state.sel.column, state.indirect);
          render();
          panel();
        } else {
          render();
        }
      });
    }
    if (focusEl) {
      focusEl.checked = state.focus;
      focusEl.addEventListener('change', function () {
        state.focus = focusEl.checked;
        render();
        if (state.sel) center(state.sel.node); else fitAll();
      });
    }
    if (fitEl) fitEl.addEventListener('click', function () { user('fit'); fitAll(); });
    if (overlayEl) {
      overlayEl.disabled = !overlay;
      overlayEl.addEventListener('change', function () {
        var value = overlayEl.value;
        if (hooks.overlay) {
          try { if (hooks.overlay(value) === true) return; } catch (error) { console.error('lineage plugin failed', error); }
        }
        state.overlay = value;
        render();
        panel();
      });
    }
    if (impactEl) {
      impactEl.addEventListener('click', function () {
        if (!state.sel) {
          if (searchEl) { searchEl.focus(); runSearch(); }
          panel('Pick a node or a column first, then simulate what must run if it changes.');
          return;
        }
        state.tab = 'impact';
        panel();
        focusTab();
      });
    }

    // ---- canvas: nodes, pan and zoom ----

    var drag = null;
    var overCanvasUi = function (el) { return !!(el && el.closest && el.closest('.lin-legend, .lin-corner, .lin-ui')); };

    function infoOf(el) {
      var at = el;
      while (at && at !== nodesEl) {
        var info = targetInfo.get(at);
        if (info) return { info: info, el: at };
        at = at.parentNode;
      }
      return null;
    }

    canvas.addEventListener('pointerover', function (event) {
      var record = lazyTips.get(event.target);
      if (!record || record.tipEl) return;
      record.tipEl = svg('title', {}, event.target);
      record.tipEl.textContent = record.tip;
    });
    canvas.addEventListener('pointerdown', function (event) {
      if (event.button !== 0 || overCanvasUi(event.target)) return;
      drag = { x: event.clientX, y: event.clientY, sum: 0, moved: false };
      canvas.classList.add('dragging');
    });
    window.addEventListener('pointermove', function (event) {
      if (!drag) return;
      var dx = event.clientX - drag.x;
      var dy = event.clientY - drag.y;
      if (!drag.moved) {
        drag.sum = Math.abs(dx) + Math.abs(dy);
        if (drag.sum < 4) return;
        drag.moved = true;
        user('pan');
      }
      drag.x = event.clientX;
      drag.y = event.clientY;
      view.x += dx;
      view.y += dy;
      glide();
    });
    window.addEventListener('pointerup', function () {
      if (!drag) return;
      if (drag.moved) apply();
      canvas.classList.remove('dragging');
      setTimeout(function () { drag = null; }, 0);
    });
    canvas.addEventListener('click', function (event) {
      if (drag && drag.moved) return;
      if (overCanvasUi(event.target)) return;
      var hit = infoOf(event.target);
      if (hit) {
        user('select');
        select(hit.info.node, hit.info.column, { center: true });
        return;
      }
      if (state.sel) clearSel();
    });
    // Tabbing onto a node out of view brings it in (and so has it drawn); the canvas itself never
    // scrolls, whatever the browser does to show a focused element.
    nodesEl.addEventListener('focusin', function (event) {
      var hit = infoOf(event.target);
      if (hit && hit.info.column === null) center(hit.info.node);
      canvas.scrollTop = 0;
      canvas.scrollLeft = 0;
    });
    nodesEl.addEventListener('keydown', function (event) {
      var hit = infoOf(event.target);
      if (!hit) return;
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        user('select');
        select(hit.info.node, hit.info.column, { center: true, refocus: true });
        return;
      }
      if (hit.info.column === null && hooks.nodeKey) {
        try { hooks.nodeKey(event, hit.info.node, hit.el); } catch (error) { console.error('lineage plugin failed', error); }
      }
    });
    nodesEl.addEventListener('contextmenu', function (event) {
      var hit = infoOf(event.target);
      if (!hit || !hooks.nodeMenu) return;
      try {
        var group = groups.get(hit.info.node);
        var hitArea = targets.get(key(hit.info.node, null)) || (group && group.querySelector('.hit'));
        if (hooks.nodeMenu(hit.info.node, hitArea, event) === true) event.preventDefault();
      } catch (error) { console.error('lineage plugin failed', error); }
    });
    canvas.addEventListener('wheel', function (event) {
      if (overCanvasUi(event.target)) return;
      event.preventDefault();
      var r = canvas.getBoundingClientRect();
      var v = wheelZoom(view, event.deltaY, event.clientX - r.left, event.clientY - r.top);
      view.x = v.x; view.y = v.y; view.k = v.k;
      glide();
      user('zoom');
    }, { passive: false });

    window.addEventListener('keydown', function (event) {
      if (event.defaultPrevented) return;
      var typing = isTyping(document.activeElement);
      if (event.key === '/' && !typing && searchEl) {
        event.preventDefault();
        searchEl.focus();
        searchEl.select();
      } else if (event.key === 'Escape' && !typing && state.sel) {
        clearSel();
      }
    });

    // ---- plugins, first paint and deep links ----

    var api = {
      doc: doc, byId: byId, T: T, served: served, baseUrl: baseUrl, state: state, hooks: hooks, view: view,
      canvas: canvas, panelEl: panelEl,
      h: h, rich: rich, fit: fitText, nameOf: nameOf, enc: percent, apply: apply, glide: glide,
      render: render, fitAll: fitAll, center: center, select: select, clearSel: clearSel, panel: panel,
      legend: legend, remember: remember, user: user,
      pos: function () { return placed.pos; },
      size: function () { return { w: geometry.w, head: geometry.head }; },
      nodeEl: function (id) { return groups.get(id) || null; },
      target: function (id) { return targets.get(key(id, null)) || null; },
      setBox: function (w, head, gapx, gapy) {
        geometry = { w: w, head: head, gapx: gapx === undefined ? geometry.gapx : gapx, gapy: gapy === undefined ? geometry.gapy : gapy };
      }
    };
    var plugins = Array.isArray(root.NuvExplorerPlugins) ? root.NuvExplorerPlugins : [];
    plugins.forEach(function (plugin) {
      try { plugin(api); } catch (error) { console.error('lineage plugin failed', error); }
    });

    // The camera goes where Fit puts it before anything is drawn, so the first drawing is the
    // first picture, made at once, not a budget a frame after a drawing at the default camera.
    place();
    fitAll();
    render();

    function follow(params, fallback) {
      var asked = followLink(params, fallback, resolve, byId);
      // The link's node opens with what it connects to, as Fit shows a selection.
      if (asked.select) { select(asked.select.node, asked.select.column, { fit: true }); return; }
      if (asked.notice) { panel(asked.notice); return; }
      if (asked.q && searchEl) {
        searchEl.value = asked.q;
        searchEl.focus();
        runSearch();
      }
      panel();
    }

    var query = linkParams(location.search);
    if (served && (query.has('node') || (embeddedSel !== null && embeddedSel !== ''))) follow(query, embeddedSel);
    else follow(linkParams(location.hash), null);
    window.addEventListener('hashchange', function () { follow(linkParams(location.hash), null); });
    window.addEventListener('resize', function () { apply(); });
  }

  function boot() {
    start().catch(function (error) { console.error('lineage explorer failed', error); });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
})(typeof window !== 'undefined' ? window : globalThis);
