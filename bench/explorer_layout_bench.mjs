#!/usr/bin/env node
// Times the lineage explorer's two layouts, dagre and the layered sweeps, on synthetic graphs of
// growing size, so the size where dagre stops finishing fast can be read off (the explorer's
// DAGRE_MAX). Runs NuvLineage.layout from crates/nuv-web/assets/lineage.js under node's V8, the
// engine Chromium runs the page on, with no page around it.
//
//   node bench/explorer_layout_bench.mjs [--sizes 50,100,200,300] [--runs 5] [--parents 2] [--columns] [--budget MS]
//
// Each graph has N models, each reading up to --parents random earlier ones (seeded, the shape of
// bench/gen_manifest.py). For every size it prints the median and min–max of --runs layouts by
// each engine, in ms, and how many times the layered layout's time dagre takes; --columns lays
// out the column view (boxes of 12 columns). Last it names the largest size whose dagre median
// stays within --budget ms (default 200: a fifth of the first picture's second), where the switch
// to the layered layout belongs.
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const args = process.argv.slice(2);
const usage = 'usage: node bench/explorer_layout_bench.mjs [--sizes 50,100,200,300] [--runs 5] [--parents 2] [--columns]';
if (args.includes('--help') || args.includes('-h')) {
  console.log(usage);
  process.exit(0);
}
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt; };
const sizes = opt('--sizes', '25,50,100,150,200,300,400').split(',').map(Number);
const runs = Number(opt('--runs', '5'));
const parents = Number(opt('--parents', '2'));
const columns = args.includes('--columns');
const budget = Number(opt('--budget', '200'));
const assets = join(dirname(fileURLToPath(import.meta.url)), '..', 'crates', 'nuv-web', 'assets');
vm.runInThisContext(readFileSync(join(assets, 'dagre', 'dagre.min.js'), 'utf8'));
vm.runInThisContext(readFileSync(join(assets, 'lineage.js'), 'utf8'));
const L = globalThis.NuvLineage;

let seed = 7;
const random = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
function graph(n) {
  const nodes = [];
  const edges = [];
  for (let i = 0; i < n; i++) {
    const id = `model.bench.model_${String(i).padStart(5, '0')}`;
    const from = new Set();
    for (let p = 0; p < Math.min(i, parents); p++) from.add(Math.floor(random() * i));
    let layer = 0;
    for (const f of from) {
      edges.push({ from: nodes[f].id, to: id, via: 'sql' });
      layer = Math.max(layer, nodes[f].layer + 1);
    }
    nodes.push({ id, name: `model_${i}`, kind: 'model', layer, columns: Array.from({ length: 12 }, (_, c) => `col_${c}`) });
  }
  return { schema_version: 1, nodes, node_edges: edges, column_edges: [] };
}
const time = (fn) => { const t = process.hrtime.bigint(); fn(); return Number(process.hrtime.bigint() - t) / 1e6; };
const stats = (list) => {
  const s = list.slice().sort((a, b) => a - b);
  return `${s[s.length >> 1].toFixed(1)} (${s[0].toFixed(1)}–${s[s.length - 1].toFixed(1)})`;
};
const geometry = { w: 140, head: 52, gapx: 28, gapy: 34 };
console.log(`load ${loadavg()[0].toFixed(2)}; ${runs} runs, ${parents} parents per model${columns ? ', column view' : ''}`);
console.log('nodes\tdagre ms median (min–max)\tlayered ms median (min–max)\tdagre / layered');
let within = null;
for (const n of sizes) {
  const doc = graph(n);
  const dagre = [];
  const layered = [];
  for (let r = 0; r < runs; r++) {
    dagre.push(time(() => {
      const out = L.layout({ doc, geometry, columns, dagre: globalThis.dagre, dagreMax: Infinity });
      if (out.engine !== 'dagre') throw new Error('dagre failed at ' + n);
    }));
    layered.push(time(() => L.layout({ doc, geometry, columns, dagre: globalThis.dagre, dagreMax: 0 })));
  }
  const med = (list) => list.slice().sort((a, b) => a - b)[list.length >> 1];
  console.log(`${n}\t${stats(dagre)}\t${stats(layered)}\t${(med(dagre) / Math.max(0.01, med(layered))).toFixed(0)}x`);
  if (med(dagre) <= budget) within = n;
}
console.log(within === null ? `dagre takes more than ${budget} ms at every size` :
  `dagre stays within ${budget} ms up to ${within} nodes (the explorer's DAGRE_MAX is ${L.DAGRE_MAX})`);
console.log(`load ${loadavg()[0].toFixed(2)}`);
