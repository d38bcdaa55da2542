// Reads GraphML files with the pinned graphology-graphml and prints their node and edge counts.
//
//   node check.mjs FILE...
//
// For each FILE (or "-" for standard input) one line "FILE NODES EDGES". Exit status 0 when all
// are read, 1 when one is refused (the file and the reader's message on standard error), 2 on a
// usage error.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { MultiDirectedGraph } = require('graphology');
const graphml = require('graphology-graphml');

const files = process.argv.slice(2);
if (files.includes('--help') || files.includes('-h')) {
  console.log('usage: node check.mjs FILE...');
  process.exit(0);
}
if (files.length === 0) {
  console.error('usage: node check.mjs FILE...');
  process.exit(2);
}
let failed = false;
for (const file of files) {
  try {
    const text = readFileSync(file === '-' ? 0 : file, 'utf8');
    const graph = graphml.parse(MultiDirectedGraph, text);
    console.log(`${file} ${graph.order} ${graph.size}`);
  } catch (error) {
    console.error(`${file}: ${error.message ?? error}`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
