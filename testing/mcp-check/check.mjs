// Talks to `nuv mcp` as an agent's host would, through the official MCP client SDK (pinned), and
// checks what comes back.
//
//   node check.mjs NUV [ARG...]
//
// Starts `NUV mcp ARG...` in the current directory (a built dbt project), connects with the
// SDK's stdio transport, lists the tools, resources, resource templates and prompts, calls every
// tool with good and with bad arguments, reads every resource form and gets every prompt, and
// changes the artifacts between calls. The SDK checks every result against its schemas. Exit status 0 when every
// check passes, 1 when one fails (each failure on standard error), 2 on a usage error.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const args = process.argv.slice(2);
if (args.length === 0 || args.includes('--help') || args.includes('-h')) {
  console.log('usage: node check.mjs NUV [ARG...]');
  process.exit(args.length === 0 ? 2 : 0);
}
const [nuv, ...extra] = args;

const failures = [];
const fail = (what) => failures.push(what);
const expect = (condition, what) => {
  if (!condition) fail(what);
};

const transport = new StdioClientTransport({
  command: nuv,
  args: ['mcp', ...extra],
  cwd: process.cwd(),
  env: { ...process.env },
  stderr: 'pipe',
});
let stderr = '';
transport.stderr.on('data', (chunk) => {
  stderr += chunk.toString();
});
const transportErrors = [];
const client = new Client({ name: 'nuv-mcp-check', version: '1.0.0' });
client.onerror = (error) => transportErrors.push(String(error));

await client.connect(transport);
const info = client.getServerVersion();
expect(info?.name === 'nuv' && info?.version === '0.0.1', `serverInfo: ${JSON.stringify(info)}`);
expect((client.getInstructions() ?? '').startsWith('Nuvora (NUV)'), 'instructions');

const names = [
  'nuv_project_summary', 'nuv_search', 'nuv_get_node', 'nuv_lineage', 'nuv_impact', 'nuv_erd', 'nuv_test_gaps',
  'nuv_list_opaque', 'nuv_state_policies', 'nuv_compare_observed', 'nuv_find_data', 'nuv_describe_entity',
  'nuv_plan_query',
];
const listed = await client.listTools();
expect(JSON.stringify(listed.tools.map((tool) => tool.name)) === JSON.stringify(names),
  `tools/list: ${listed.tools.map((tool) => tool.name).join(', ')}`);
for (const tool of listed.tools) {
  expect(tool.annotations?.readOnlyHint === true && tool.inputSchema?.type === 'object', `${tool.name}: annotations`);
}

// Each call: the tool, its arguments, whether it must fail, and a check of its text or value.
const calls = [
  ['nuv_project_summary', {}, false, (r) => r.structuredContent?.counts?.models === 7],
  ['nuv_search', { query: 'orders', limit: 5 }, false, (r) => r.structuredContent?.hits?.length === 5],
  ['nuv_search', { query: '   ' }, true, (r) => r.content[0].text === '`query` is required'],
  ['nuv_get_node', { node: ' stg_orders ' }, false, (r) => 'summary' in r.structuredContent && 'models' in r.structuredContent],
  ['nuv_get_node', { node: 'no_such_model' }, true, (r) => r.content[0].text.includes('(NUV-E0203)')],
  ['nuv_get_node', {}, true, (r) => r.content[0].text === '`node` is required'],
  ['nuv_lineage', { focus: 'fct_orders', format: 'mermaid' }, false,
    (r) => r.content[0].text.startsWith('flowchart') && r.structuredContent?.schema_version === 1],
  ['nuv_lineage', { focus: ['fct_orders.amount_paid'], upstream: 1, downstream: 0 }, false,
    (r) => Array.isArray(r.structuredContent?.nodes)],
  ['nuv_lineage', { focus: [3, ''] }, true, (r) => r.content[0].text.startsWith('`focus` is required')],
  ['nuv_lineage', { focus: ['fct_orders', 'nothing_here'] }, true, (r) => r.content[0].text.includes('(NUV-E0203)')],
  ['nuv_impact', { columns: ['stg_payments.amount=removed'] }, false,
    (r) => JSON.stringify(r.structuredContent?.run ?? '').includes('fct_orders')],
  ['nuv_impact', {}, true, (r) => r.content[0].text.startsWith('pass either `columns`')],
  ['nuv_impact', { columns: ['nothing_here.x=removed'] }, true, (r) => r.content[0].text.includes('(NUV-E0')],
  ['nuv_list_opaque', { ignored: true }, false, (r) => Array.isArray(r.structuredContent?.opaque)],
  ['nuv_state_policies', {}, false, (r) => Array.isArray(r.structuredContent?.models)],
  ['nuv_state_policies', { model: '  ' }, false, (r) => Array.isArray(r.structuredContent?.models)],
  ['nuv_state_policies', { model: 'fct_orders' }, false,
    (r) => r.structuredContent?.models?.length === 1 && r.structuredContent.models[0].unique_id === 'model.shop.fct_orders'],
  ['nuv_state_policies', { model: 'no_such_model' }, true, (r) => r.content[0].text.includes('(NUV-E0')],
  ['nuv_compare_observed', {}, true, (r) => r.content[0].text.startsWith('`observed_file` is required')],
  ['nuv_compare_observed', { observed_file: 'no-such-export.csv' }, true, (r) => r.content[0].text.includes('(NUV-E0')],
  ['nuv_erd', {}, false,
    (r) => r.content[0].text.split('\n')[0] === 'erDiagram' && !('rendered' in r.structuredContent) && 'erd' in r.structuredContent],
  ['nuv_erd', { format: ' json ' }, false,
    (r) => typeof r.structuredContent?.rendered === 'string' && Array.isArray(r.structuredContent?.erd?.entities)],
  ['nuv_erd', { format: 'dot', select: 'fct_orders', depth: 2.5 }, false, (r) => r.content[0].text.startsWith('digraph')],
  ['nuv_erd', { format: 'DOT' }, true, (r) => r.content[0].text === 'unknown format `DOT`'],
  ['nuv_erd', { select: ['nope'] }, true,
    (r) => r.content[0].text === 'no model, seed, snapshot or source is called `nope` (NUV-E0203)'],
  ['nuv_test_gaps', {}, false, (r) => r.structuredContent.total >= r.structuredContent.suggestions.length],
  ['nuv_test_gaps', { limit: 0 }, false,
    (r) => r.structuredContent.suggestions.length === 0 && r.structuredContent.total > 0],
  ['nuv_test_gaps', { model: 'nope', limit: 'x' }, false, (r) => r.structuredContent.total === 0],
  ['nuv_find_data', { query: 'lifetime value' }, false,
    (r) => r.structuredContent.results.map((x) => x.entity).join() === 'customer_orders_wide,dim_customers'],
  ['nuv_find_data', { query: 'a b' }, false, (r) => r.structuredContent.total === 0],
  ['nuv_find_data', { limit: 3 }, true,
    (r) => r.content[0].text === '`query` is required: words describing the data you need'],
  ['nuv_describe_entity', { entity: 'dim_customers' }, false,
    (r) => r.structuredContent.grain.statement === 'one row per customer_id'],
  ['nuv_describe_entity', { entity: ' nope ' }, true,
    (r) => r.content[0].text === 'no table called ` nope `; use `nuv_find_data` to search by meaning'],
  ['nuv_describe_entity', {}, true, (r) => r.content[0].text === '`entity` is required: a table name or id'],
  ['nuv_plan_query', { entities: ['fct_orders', 'dim_customers'] }, false,
    (r) => r.structuredContent.sql.startsWith('select\n') && r.structuredContent.warnings.length === 0],
  ['nuv_plan_query', { entities: 'fct_orders' }, true, (r) => r.content[0].text.startsWith('`entities` is required')],
  ['nuv_plan_query', { entities: ['fct_orders'], columns: ['fct_orders.nope'] }, true,
    (r) => r.content[0].text.startsWith('`fct_orders` has no column `nope`; its columns are: ')],
];
for (const [name, toolArguments, mustFail, check] of calls) {
  const what = `${name} ${JSON.stringify(toolArguments)}`;
  let result;
  try {
    result = await client.callTool({ name, arguments: toolArguments });
  } catch (error) {
    fail(`${what}: ${error}`);
    continue;
  }
  expect(Boolean(result.isError) === mustFail, `${what}: isError ${result.isError}: ${result.content?.[0]?.text?.slice(0, 300)}`);
  expect(result.content?.length === 1 && result.content[0].type === 'text', `${what}: content`);
  expect(result.content[0].text.length < 1 << 20, `${what}: over 1 MiB`);
  let passed = false;
  try {
    passed = check(result);
  } catch (error) {
    passed = false;
  }
  expect(passed, `${what}: unexpected answer: ${result.content?.[0]?.text?.slice(0, 300)}`);
}

// An export of observed lineage, compared with the static lineage of the kept project.
const exportDir = fs.mkdtempSync(path.join(os.tmpdir(), 'nuv-mcp-export-'));
try {
  const exportFile = path.join(exportDir, 'observed.csv');
  fs.writeFileSync(exportFile, 'source_table_full_name,source_column_name,target_table_full_name,target_column_name\n' +
    'main.raw_orders,id,main.stg_orders,order_id\nmain.stg_orders,order_id,main.fct_orders,order_id\n');
  const result = await client.callTool({ name: 'nuv_compare_observed', arguments: { observed_file: exportFile } });
  const report = result.structuredContent;
  expect(!result.isError && report && typeof report === 'object' && !Array.isArray(report),
    `nuv_compare_observed of an export: ${result.content?.[0]?.text?.slice(0, 300)}`);
} finally {
  fs.rmSync(exportDir, { recursive: true, force: true });
}

// Files an agent names that are no export to read whole: a link to /dev/zero, a FIFO nobody
// writes to, a directory, a sparse file past the 256 MiB bound, and base builds whose manifest is
// a sparse file of 5 GiB, or of nearly 4 GiB (under the bound, read only until its first bytes
// fail). Each is refused at once with what it is, and the server goes on answering.
const odd = fs.mkdtempSync(path.join(os.tmpdir(), 'nuv-mcp-check-'));
try {
  const at = (name) => path.join(odd, name);
  fs.symlinkSync('/dev/zero', at('zero.csv'));
  const fifo = spawnSync('mkfifo', [at('fifo.csv')]);
  expect(fifo.status === 0, `mkfifo: ${fifo.stderr}`);
  fs.mkdirSync(at('folder.csv'));
  fs.closeSync(fs.openSync(at('huge.csv'), 'w'));
  fs.truncateSync(at('huge.csv'), 300 * 2 ** 20);
  fs.mkdirSync(at('base'));
  fs.closeSync(fs.openSync(path.join(at('base'), 'manifest.json'), 'w'));
  fs.truncateSync(path.join(at('base'), 'manifest.json'), 5 * 2 ** 30);
  fs.mkdirSync(at('under'));
  fs.closeSync(fs.openSync(path.join(at('under'), 'manifest.json'), 'w'));
  fs.truncateSync(path.join(at('under'), 'manifest.json'), 4 * 2 ** 30 - 2 ** 20);
  for (const [name, toolArguments, want] of [
    ['nuv_compare_observed', { observed_file: at('zero.csv') }, 'it is a character device, not a regular file'],
    ['nuv_compare_observed', { observed_file: at('fifo.csv') }, 'it is a FIFO, not a regular file'],
    ['nuv_compare_observed', { observed_file: at('folder.csv') }, 'it is a directory, not a regular file'],
    ['nuv_compare_observed', { observed_file: at('huge.csv') },
      'it holds 300 MiB, more than the 256 MiB allowed; export fewer rows'],
    ['nuv_impact', { base_dir: at('base') }, 'it holds 5 GiB, more than the 4 GiB allowed'],
    ['nuv_impact', { base_dir: at('under') }, 'is not a valid dbt manifest: expected value at line 1 column 1'],
  ]) {
    const what = `${name} ${JSON.stringify(toolArguments)}`;
    try {
      const result = await client.callTool({ name, arguments: toolArguments }, undefined, { timeout: 300000 });
      const text = result.content?.[0]?.text ?? '';
      expect(result.isError === true && text.includes(want), `${what}: ${text.slice(0, 300)}`);
    } catch (error) {
      fail(`${what}: ${error}`);
    }
  }
} finally {
  fs.rmSync(odd, { recursive: true, force: true });
}
await client.ping();

const resources = await client.listResources();
expect(JSON.stringify(resources.resources.map((r) => r.uri)) ===
  JSON.stringify(['nuv://project/summary', 'nuv://erd', 'nuv://lineage/graph']), 'resources/list');
const templates = await client.listResourceTemplates();
expect(templates.resourceTemplates.length === 1 && templates.resourceTemplates[0].uriTemplate === 'nuv://node/{id}',
  'resources/templates/list');
const prompts = await client.listPrompts();
expect(JSON.stringify(prompts.prompts.map((p) => p.name)) ===
  JSON.stringify(['assess_change_impact', 'review_breaking_changes', 'answer_data_question', 'add_missing_tests']),
  'prompts/list');

for (const [uri, mimeType, check] of [
  ['nuv://project/summary', 'application/json', (text) => JSON.parse(text).counts.models === 7],
  ['nuv://erd', 'text/vnd.mermaid', (text) => text.startsWith('erDiagram')],
  ['nuv://lineage/graph', 'application/json', (text) => JSON.parse(text).schema_version === 1],
  ['nuv://node/model.shop.stg_orders', 'application/json', (text) => 'models' in JSON.parse(text)],
]) {
  try {
    const read = await client.readResource({ uri });
    const content = read.contents?.[0];
    expect(read.contents.length === 1 && content.uri === uri && content.mimeType === mimeType, `${uri}: content`);
    expect(content.text.length < 1 << 20, `${uri}: over 1 MiB`);
    let passed = false;
    try {
      passed = check(content.text);
    } catch (error) {
      passed = false;
    }
    expect(passed, `${uri}: unexpected text: ${content.text.slice(0, 300)}`);
  } catch (error) {
    fail(`${uri}: ${error}`);
  }
}
for (const uri of ['nuv://node/', 'NUV://erd']) {
  try {
    await client.readResource({ uri });
    fail(`${uri}: no error`);
  } catch (error) {
    expect(error.code === -32002, `${uri}: ${error}`);
  }
}

for (const [name, promptArguments, start] of [
  ['assess_change_impact', { change: 'drop orders.status' }, 'I plan this change to the dbt project: drop orders.status\n'],
  ['review_breaking_changes', { base_dir: 'prod' }, 'Compare the current build with the one in `prod` '],
  ['answer_data_question', { question: 'who spent most?' }, 'Question about our data: who spent most?\n'],
  ['add_missing_tests', {}, 'Call `nuv_test_gaps` and review each suggestion.'],
]) {
  try {
    const prompt = await client.getPrompt({ name, arguments: promptArguments });
    const text = prompt.messages?.[0]?.content?.text ?? '';
    expect(prompt.messages.length === 1 && prompt.messages[0].role === 'user' && text.startsWith(start),
      `${name}: ${text.slice(0, 200)}`);
  } catch (error) {
    fail(`${name}: ${error}`);
  }
}
try {
  await client.getPrompt({ name: 'assess_change_impact', arguments: { change: '  ' } });
  fail('assess_change_impact with a blank change: no error');
} catch (error) {
  expect(error.code === -32602 && String(error).includes('`change` is required'), `assess_change_impact: ${error}`);
}

// The server keeps the project between calls only while its artifacts stay as they were: a
// catalog put in place as another file whose times were set back, a manifest rewritten in place
// and the originals put back are each read on the next call.
const seedColumns = async () => {
  const result = await client.callTool({ name: 'nuv_get_node', arguments: { node: 'country_codes' } });
  return (result.structuredContent?.upstreams?.[0]?.columns ?? []).map((column) => column.name);
};
const dbtVersion = async () => {
  const result = await client.callTool({ name: 'nuv_project_summary', arguments: {} });
  return result.structuredContent?.dbt_version;
};
const catalogFile = path.join(process.cwd(), 'target', 'catalog.json');
const manifestFile = path.join(process.cwd(), 'target', 'manifest.json');
const catalogText = fs.readFileSync(catalogFile, 'utf8');
const manifestText = fs.readFileSync(manifestFile, 'utf8');
try {
  const before = await seedColumns();
  const version = await dbtVersion();
  expect(before.length > 0 && !before.includes('nuv_kept_check'), `seed columns: ${before}`);
  expect(JSON.stringify(await seedColumns()) === JSON.stringify(before), 'the seed read twice');

  const catalog = JSON.parse(catalogText);
  const seed = Object.keys(catalog.nodes).find((id) => id.startsWith('seed.') && id.endsWith('.country_codes'));
  catalog.nodes[seed].columns.nuv_kept_check = { type: 'text', index: 99, name: 'nuv_kept_check', comment: null };
  const stat = fs.statSync(catalogFile);
  fs.writeFileSync(`${catalogFile}.new`, JSON.stringify(catalog));
  fs.utimesSync(`${catalogFile}.new`, stat.atime, stat.mtime);
  fs.renameSync(`${catalogFile}.new`, catalogFile);
  const added = await seedColumns();
  expect(added.includes('nuv_kept_check'), `after the catalog changed: ${added}`);

  const manifest = JSON.parse(manifestText);
  manifest.metadata.dbt_version = '1.99.0';
  fs.writeFileSync(manifestFile, JSON.stringify(manifest));
  const changed = await dbtVersion();
  expect(changed === '1.99.0', `after the manifest changed: ${changed}`);
  expect((await seedColumns()).includes('nuv_kept_check'), 'the new catalog kept with the new manifest');

  fs.writeFileSync(catalogFile, catalogText);
  fs.writeFileSync(manifestFile, manifestText);
  const back = await seedColumns();
  expect(JSON.stringify(back) === JSON.stringify(before), `with the originals back: ${back}`);
  expect((await dbtVersion()) === version, 'the original manifest back');
} catch (error) {
  fail(`changed artifacts: ${error}`);
} finally {
  fs.writeFileSync(catalogFile, catalogText);
  fs.writeFileSync(manifestFile, manifestText);
}

// A tool nobody registered is a protocol error, and the server goes on serving.
try {
  await client.callTool({ name: 'nuv_nothing', arguments: {} });
  fail('nuv_nothing: no error');
} catch (error) {
  expect(String(error).includes('no tool `nuv_nothing`'), `nuv_nothing: ${error}`);
}
await client.ping();

await client.close();
expect(transportErrors.length === 0, `transport errors: ${transportErrors.join('; ')}`);
expect(!stderr.includes('error['), `standard error: ${stderr}`);

for (const failure of failures) console.error(`check.mjs: ${failure}`);
process.exit(failures.length === 0 ? 0 : 1);
