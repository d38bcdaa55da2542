// The lineage explorer: reads the graph document (embedded in the page, or graph.json beside it),
// lays the nodes out left to right by their layer, and lets the reader find a model or column,
// follow its lineage up and down, and read what is known of it. It loads nothing from the network
// and writes every text of the document as text, never as markup.
(() => {
  'use strict';

  const SVG = 'http://www.w3.org/2000/svg';
  const NODE_W = 210;
  const NODE_H = 34;
  const GAP_X = 90;
  const GAP_Y = 14;
  const MAX_LABEL = 27;
  const SWEEPS = 4;
  const MAX_HITS = 40;
  const $ = (id) => document.getElementById(id);

  function loadDocument() {
    const holder = $('nuv-graph');
    const source = holder.dataset.source;
    if (source === 'embedded') return Promise.resolve(JSON.parse(holder.textContent));
    return fetch(source).then((response) => {
      if (!response.ok) throw new Error(`${source}: HTTP ${response.status}`);
      return response.json();
    });
  }

  function element(name, attributes, parent) {
    const node = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
    if (parent) parent.appendChild(node);
    return node;
  }

  function html(name, text, parent, className) {
    const node = document.createElement(name);
    if (text !== undefined && text !== null) node.textContent = text;
    if (className) node.className = className;
    if (parent) parent.appendChild(node);
    return node;
  }

  function label(text) {
    return text.length > MAX_LABEL ? `${text.slice(0, MAX_LABEL - 1)}…` : text;
  }

  // Indexes of the document: node positions by id, node-edge neighbours, and column edges by the
  // endpoint they leave from and the node they reach.
  function indexDocument(doc) {
    const nodes = doc.nodes || [];
    const byId = new Map();
    nodes.forEach((node, index) => byId.set(node.id, index));
    const parents = nodes.map(() => []);
    const children = nodes.map(() => []);
    const edges = [];
    for (const edge of doc.node_edges || []) {
      const from = byId.get(edge.from);
      const to = byId.get(edge.to);
      if (from === undefined || to === undefined) continue;
      parents[to].push(from);
      children[from].push(to);
      edges.push({ from, to, declared: edge.via === 'declared' });
    }
    const columnsOut = new Map();
    const columnsInto = nodes.map(() => []);
    for (const edge of doc.column_edges || []) {
      const key = `${edge.from.node}\u0000${edge.from.column}`;
      if (!columnsOut.has(key)) columnsOut.set(key, []);
      columnsOut.get(key).push(edge);
      const to = byId.get(edge.to.node);
      if (to !== undefined) columnsInto[to].push(edge);
    }
    return { nodes, byId, parents, children, edges, columnsOut, columnsInto };
  }

  // Left to right by layer; inside a layer, a few sweeps move each node toward the mean place of
  // its neighbours in the layer before (then after), which untangles most crossings.
  function layout(graph) {
    const layers = new Map();
    graph.nodes.forEach((node, index) => {
      const layer = Number.isInteger(node.layer) && node.layer >= 0 ? node.layer : 0;
      if (!layers.has(layer)) layers.set(layer, []);
      layers.get(layer).push(index);
    });
    const order = [...layers.keys()].sort((a, b) => a - b).map((layer) => layers.get(layer));
    const place = new Float64Array(graph.nodes.length);
    const renumber = (members) => members.forEach((index, at) => { place[index] = at; });
    order.forEach(renumber);
    const sweep = (members, neighbours) => {
      const weight = new Map();
      for (const index of members) {
        const near = neighbours[index];
        if (near.length === 0) { weight.set(index, place[index]); continue; }
        let sum = 0;
        for (const other of near) sum += place[other];
        weight.set(index, sum / near.length);
      }
      members.sort((a, b) => weight.get(a) - weight.get(b) || place[a] - place[b]);
      renumber(members);
    };
    for (let round = 0; round < SWEEPS; round++) {
      if (round % 2 === 0) for (let at = 1; at < order.length; at++) sweep(order[at], graph.parents);
      else for (let at = order.length - 2; at >= 0; at--) sweep(order[at], graph.children);
    }
    const tallest = Math.max(1, ...order.map((members) => members.length));
    const positions = new Array(graph.nodes.length);
    order.forEach((members, column) => {
      const offset = ((tallest - members.length) * (NODE_H + GAP_Y)) / 2;
      members.forEach((index, row) => {
        positions[index] = { x: column * (NODE_W + GAP_X), y: offset + row * (NODE_H + GAP_Y) };
      });
    });
    return { positions, width: order.length * (NODE_W + GAP_X) - GAP_X, height: tallest * (NODE_H + GAP_Y) - GAP_Y };
  }

  function render(graph, placed, svg) {
    svg.replaceChildren();
    const edgeLayer = element('g', { class: 'edges' }, svg);
    const nodeLayer = element('g', { class: 'nodes' }, svg);
    const edgeEls = graph.edges.map((edge) => {
      const a = placed.positions[edge.from];
      const b = placed.positions[edge.to];
      const x1 = a.x + NODE_W;
      const y1 = a.y + NODE_H / 2;
      const x2 = b.x;
      const y2 = b.y + NODE_H / 2;
      const bend = Math.max(40, Math.abs(x2 - x1) / 2);
      return element('path', {
        class: edge.declared ? 'edge declared' : 'edge',
        d: `M${x1},${y1} C${x1 + bend},${y1} ${x2 - bend},${y2} ${x2},${y2}`,
      }, edgeLayer);
    });
    const nodeEls = graph.nodes.map((node, index) => {
      const at = placed.positions[index];
      const kind = ['model', 'seed', 'snapshot', 'source'].includes(node.kind) ? node.kind : 'model';
      const group = element('g', {
        class: `node kind-${kind}${node.opaque ? ' opaque' : ''}`,
        transform: `translate(${at.x},${at.y})`,
        'data-index': index,
        'data-kind': node.kind,
      }, nodeLayer);
      group.dataset.id = node.id;
      element('rect', { width: NODE_W, height: NODE_H }, group);
      const text = element('text', { x: 10, y: NODE_H / 2 + 4 }, group);
      text.textContent = label(node.name || node.id);
      const title = element('title', {}, group);
      title.textContent = `${node.name} (${node.kind})\n${node.id}`;
      return group;
    });
    return { edgeEls, nodeEls };
  }

  // The visible rectangle of the drawing, moved by dragging and scaled by the wheel.
  function viewport(svg, placed) {
    const view = { x: 0, y: 0, w: 1, h: 1 };
    const apply = () => svg.setAttribute('viewBox', `${view.x} ${view.y} ${view.w} ${view.h}`);
    const fit = () => {
      const box = svg.getBoundingClientRect();
      const aspect = box.width > 0 && box.height > 0 ? box.width / box.height : 1.6;
      const margin = 30;
      let w = Math.max(placed.width, 1) + 2 * margin;
      let h = Math.max(placed.height, 1) + 2 * margin;
      if (w / h < aspect) w = h * aspect; else h = w / aspect;
      view.w = w;
      view.h = h;
      view.x = (placed.width - w) / 2;
      view.y = (placed.height - h) / 2;
      apply();
    };
    const centre = (x, y) => {
      const scale = Math.min(view.w, Math.max(900, NODE_W * 5)) / view.w;
      view.w *= scale;
      view.h *= scale;
      view.x = x - view.w / 2;
      view.y = y - view.h / 2;
      apply();
    };
    svg.addEventListener('wheel', (event) => {
      event.preventDefault();
      const box = svg.getBoundingClientRect();
      const factor = Math.exp(event.deltaY * 0.0015);
      const px = view.x + ((event.clientX - box.left) / box.width) * view.w;
      const py = view.y + ((event.clientY - box.top) / box.height) * view.h;
      view.w *= factor;
      view.h *= factor;
      view.x = px - (px - view.x) * factor;
      view.y = py - (py - view.y) * factor;
      apply();
    }, { passive: false });
    let drag = null;
    svg.addEventListener('pointerdown', (event) => {
      drag = { x: event.clientX, y: event.clientY, moved: false };
    });
    svg.addEventListener('pointermove', (event) => {
      if (!drag) return;
      const box = svg.getBoundingClientRect();
      const dx = event.clientX - drag.x;
      const dy = event.clientY - drag.y;
      if (!drag.moved && Math.abs(dx) + Math.abs(dy) < 4) return;
      if (!drag.moved) { drag.moved = true; svg.classList.add('dragging'); svg.setPointerCapture(event.pointerId); }
      view.x -= (dx / box.width) * view.w;
      view.y -= (dy / box.height) * view.h;
      drag.x = event.clientX;
      drag.y = event.clientY;
      apply();
    });
    const end = () => { svg.classList.remove('dragging'); };
    svg.addEventListener('pointerup', end);
    svg.addEventListener('pointercancel', () => { drag = null; end(); });
    return { fit, centre, wasDrag: () => drag !== null && drag.moved, reset: () => { drag = null; } };
  }

  function reach(start, neighbours) {
    const seen = new Set();
    const queue = [start];
    while (queue.length > 0) {
      const index = queue.pop();
      for (const next of neighbours[index]) {
        if (next === start || seen.has(next)) continue;
        seen.add(next);
        queue.push(next);
      }
    }
    return seen;
  }

  // The nodes a column feeds (downstream, going on over node edges from a node whose rows it
  // shapes) and the nodes that feed it (upstream, its node's row inputs included).
  function columnReach(graph, nodeIndex, column) {
    const down = new Set();
    const up = new Set();
    const seen = new Set();
    const queue = [[graph.nodes[nodeIndex].id, column]];
    while (queue.length > 0) {
      const [id, name] = queue.pop();
      const key = `${id}\u0000${name}`;
      if (seen.has(key)) continue;
      seen.add(key);
      for (const edge of graph.columnsOut.get(key) || []) {
        const to = graph.byId.get(edge.to.node);
        if (to === undefined) continue;
        if (to !== nodeIndex) down.add(to);
        if (edge.to.column !== undefined) queue.push([edge.to.node, edge.to.column]);
        else for (const next of reach(to, graph.children)) down.add(next);
      }
    }
    const stack = [[nodeIndex, column]];
    const visited = new Set();
    while (stack.length > 0) {
      const [index, name] = stack.pop();
      const key = `${index}\u0000${name}`;
      if (visited.has(key)) continue;
      visited.add(key);
      for (const edge of graph.columnsInto[index]) {
        if (edge.to.column !== undefined && edge.to.column !== name) continue;
        const from = graph.byId.get(edge.from.node);
        if (from === undefined) continue;
        if (from !== nodeIndex) up.add(from);
        stack.push([from, edge.from.column]);
      }
    }
    return { up, down };
  }

  function kindText(kind) {
    return kind && kind.type ? `${kind.type} ${kind.subtype}` : '';
  }

  function safeLink(url) {
    return typeof url === 'string' && /^https?:\/\//i.test(url) ? url : null;
  }

  function start(doc) {
    const graph = indexDocument(doc);
    const svg = $('graph');
    const placed = layout(graph);
    const drawn = render(graph, placed, svg);
    const view = viewport(svg, placed);
    const details = $('details');
    const hits = $('hits');
    const search = $('search');
    $('counts').textContent =
      `${graph.nodes.length} nodes · ${(doc.node_edges || []).length} node edges · ${(doc.column_edges || []).length} column edges`;
    $('status').textContent = graph.nodes.length === 0 ? 'The graph is empty.' : '';

    const clearMarks = () => {
      for (const el of drawn.nodeEls) el.classList.remove('selected', 'upstream', 'downstream', 'dim', 'match');
      for (const el of drawn.edgeEls) el.classList.remove('lit', 'dim');
    };
    const mark = (selected, up, down) => {
      clearMarks();
      const lit = new Set([selected, ...up, ...down]);
      drawn.nodeEls.forEach((el, index) => {
        if (index === selected) el.classList.add('selected');
        else if (up.has(index)) el.classList.add('upstream');
        else if (down.has(index)) el.classList.add('downstream');
        else el.classList.add('dim');
      });
      graph.edges.forEach((edge, at) => {
        const onPath = (up.has(edge.from) || edge.from === selected) && (up.has(edge.to) || edge.to === selected) ||
          (down.has(edge.from) || edge.from === selected) && (down.has(edge.to) || edge.to === selected);
        drawn.edgeEls[at].classList.add(onPath && lit.has(edge.from) && lit.has(edge.to) ? 'lit' : 'dim');
      });
    };

    const showDetails = (index, column) => {
      const node = graph.nodes[index];
      details.replaceChildren();
      details.hidden = false;
      html('h2', node.name || node.id, details);
      html('div', `${node.kind} · ${node.id}`, details, 'muted mono');
      const facts = html('dl', null, details);
      const fact = (key, value) => {
        html('dt', key, facts);
        const dd = html('dd', null, facts);
        if (value instanceof Node) dd.appendChild(value); else dd.textContent = value;
      };
      fact('relation', node.relation);
      fact('confidence', node.confidence === null || node.confidence === undefined ? 'none' : node.confidence);
      fact('opaque', node.opaque ? 'yes' : 'no');
      fact('layer', String(node.layer));
      const url = safeLink(node.relation_url);
      if (url) {
        const link = document.createElement('a');
        link.href = url;
        link.rel = 'noopener noreferrer';
        link.target = '_blank';
        link.textContent = node.relation_url_label || url;
        fact('warehouse', link);
      } else if (node.relation_url_unavailable) {
        fact('warehouse', node.relation_url_unavailable);
      }
      fact('upstream', String(reach(index, graph.parents).size));
      fact('downstream', String(reach(index, graph.children).size));
      if ((node.diagnostics || []).length > 0) {
        html('h3', 'Diagnostics', details);
        const list = html('ul', null, details);
        for (const note of node.diagnostics) html('li', note, list);
      }
      html('h3', `Columns (${(node.columns || []).length})`, details);
      const list = html('ul', null, details);
      const inputs = new Map();
      for (const edge of graph.columnsInto[index]) {
        const name = edge.to.column === undefined ? '' : edge.to.column;
        if (!inputs.has(name)) inputs.set(name, []);
        inputs.get(name).push(edge);
      }
      for (const name of node.columns || []) {
        const item = html('li', name, list, `column mono${name === column ? ' selected' : ''}`);
        item.addEventListener('click', () => selectColumn(index, name));
        if (name !== column) continue;
        const feeds = html('ul', null, item);
        for (const edge of inputs.get(name) || []) {
          const from = graph.byId.get(edge.from.node);
          const who = from === undefined ? edge.from.node : graph.nodes[from].name;
          html('li', `← ${who}.${edge.from.column} (${kindText(edge.kind)})`, feeds, 'muted');
        }
      }
      if ((inputs.get('') || []).length > 0) {
        html('h3', 'Row inputs', details);
        const rows = html('ul', null, details);
        for (const edge of inputs.get('')) {
          const from = graph.byId.get(edge.from.node);
          const who = from === undefined ? edge.from.node : graph.nodes[from].name;
          html('li', `${who}.${edge.from.column} (${kindText(edge.kind)})`, rows, 'mono');
        }
      }
    };

    const focusOn = (index) => {
      const at = placed.positions[index];
      view.centre(at.x + NODE_W / 2, at.y + NODE_H / 2);
    };
    const selectNode = (index) => {
      mark(index, reach(index, graph.parents), reach(index, graph.children));
      showDetails(index, null);
    };
    const selectColumn = (index, column) => {
      const { up, down } = columnReach(graph, index, column);
      mark(index, up, down);
      showDetails(index, column);
    };
    const clear = () => {
      clearMarks();
      details.hidden = true;
      hits.hidden = true;
    };

    svg.addEventListener('click', (event) => {
      if (view.wasDrag()) { view.reset(); return; }
      view.reset();
      const group = event.target.closest ? event.target.closest('g.node') : null;
      if (group) selectNode(Number(group.dataset.index)); else clear();
    });

    const find = (query) => {
      const terms = query.trim().toLowerCase().split(/\s+/).filter((term) => term.length > 0);
      if (terms.length === 0) return [];
      const whole = query.trim().toLowerCase();
      const first = [];
      const rest = [];
      const add = (hit, text) => {
        if (!terms.every((term) => text.includes(term))) return;
        (text.startsWith(whole) ? first : rest).push(hit);
      };
      graph.nodes.forEach((node, index) => {
        const name = (node.name || '').toLowerCase();
        add({ index, column: null, text: node.name || node.id }, `${name} ${node.id.toLowerCase()}`);
        for (const column of node.columns || []) {
          add({ index, column, text: `${node.name}.${column}` }, `${name}.${column.toLowerCase()}`);
        }
      });
      return first.concat(rest).slice(0, MAX_HITS);
    };
    const pick = (hit) => {
      hits.hidden = true;
      if (hit.column === null) selectNode(hit.index); else selectColumn(hit.index, hit.column);
      focusOn(hit.index);
    };
    let found = [];
    search.addEventListener('input', () => {
      found = find(search.value);
      hits.replaceChildren();
      hits.hidden = found.length === 0;
      for (const hit of found) {
        const item = html('li', hit.text, hits, hit.column === null ? '' : 'mono');
        item.title = graph.nodes[hit.index].id;
        item.addEventListener('click', () => pick(hit));
      }
    });
    search.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && found.length > 0) pick(found[0]);
      if (event.key === 'Escape') { search.value = ''; hits.hidden = true; }
    });
    $('fit').addEventListener('click', () => view.fit());
    $('clear').addEventListener('click', clear);
    window.addEventListener('resize', () => view.fit());
    view.fit();
    document.body.dataset.ready = 'true';
  }

  loadDocument().then(start).catch((error) => {
    const status = $('status');
    status.textContent = location.protocol === 'file:' && $('nuv-graph').dataset.source !== 'embedded'
      ? `This page loads ${$('nuv-graph').dataset.source}, which browsers refuse from a file:// page: serve the directory with any static web server.`
      : `The lineage could not be read: ${error.message}`;
    document.body.dataset.ready = 'failed';
  });
})();
