// Reads a Mermaid text on standard input and exits 0 when the mermaid parser accepts it, 1 with
// the parser's message on standard error when it refuses it.
import { JSDOM } from "jsdom";

const dom = new JSDOM("<!doctype html><html><body></body></html>");
globalThis.window = dom.window;
globalThis.document = dom.window.document;

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const text = Buffer.concat(chunks).toString("utf8");

const { default: mermaid } = await import("mermaid");
mermaid.initialize({ startOnLoad: false });
try {
  await mermaid.parse(text);
} catch (error) {
  process.stderr.write(`${error?.message ?? error}\n`);
  process.exit(1);
}
