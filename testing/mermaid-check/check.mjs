// Parses Mermaid texts with the pinned mermaid package and says whether they are valid.
//
//   node check.mjs [--expect TYPE] [--no-config] FILE...
//
// Each FILE (or "-" for standard input) must parse; with --expect its diagram type must be TYPE
// (mermaid's name for it, such as "er" or "flowchart-v2"); with --no-config the text must set no
// configuration (no directive or front matter survives in it). Exit status 0 when all pass, 1 when
// one fails (the file and mermaid's message on standard error), 2 on a usage error.
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

// Some diagram types reach for a browser's window while parsing; a small DOM stands in for it.
const dom = new JSDOM('<!doctype html><html><body></body></html>');
globalThis.window = dom.window;
globalThis.document = dom.window.document;
const { default: mermaid } = await import('mermaid');

const args = process.argv.slice(2);
if (args.includes('--help') || args.includes('-h')) {
  console.log('usage: node check.mjs [--expect TYPE] [--no-config] FILE...');
  process.exit(0);
}
let expected = null;
let noConfig = false;
const files = [];
for (let at = 0; at < args.length; at++) {
  if (args[at] === '--expect') {
    expected = args[++at];
    if (expected === undefined) {
      console.error('check.mjs: --expect needs a diagram type');
      process.exit(2);
    }
  } else if (args[at] === '--no-config') {
    noConfig = true;
  } else {
    files.push(args[at]);
  }
}
if (files.length === 0) {
  console.error('usage: node check.mjs [--expect TYPE] [--no-config] FILE...');
  process.exit(2);
}

mermaid.initialize({ startOnLoad: false, maxTextSize: 1e9, maxEdges: 1e7 });
let failed = false;
for (const file of files) {
  const text = readFileSync(file === '-' ? 0 : file, 'utf8');
  try {
    const parsed = await mermaid.parse(text);
    if (expected !== null && parsed.diagramType !== expected) {
      console.error(`${file}: a ${parsed.diagramType} diagram, not ${expected}`);
      failed = true;
    }
    if (noConfig && Object.keys(parsed.config ?? {}).length > 0) {
      console.error(`${file}: sets the configuration ${JSON.stringify(parsed.config)}`);
      failed = true;
    }
  } catch (error) {
    console.error(`${file}: ${error.message ?? error}`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
