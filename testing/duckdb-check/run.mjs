// Runs SQL on a fresh in-memory DuckDB and says what each statement gave.
//
//   node run.mjs REQUEST.json
//
// REQUEST is {"setup": [SQL...], "queries": [SQL...], "prepare_only": BOOL}: the setup statements
// run first, in order, and must all succeed; then each query runs on its own, or is only prepared
// when "prepare_only" is true. Standard output is one JSON array with an element per query:
// {"columns": [name...], "rows": [[text...]...]} (every value as text, NULL as null; no "rows" for
// a query only prepared) or {"error": DuckDB's message} (its first line for a query only prepared). Exit status 0 when the setup ran, 1 when it failed (the
// statement and DuckDB's message on standard error), 2 on a usage error.
import { readFileSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';

const args = process.argv.slice(2);
if (args.length !== 1) {
  console.error('usage: node run.mjs REQUEST.json');
  process.exit(2);
}
let request;
try {
  request = JSON.parse(readFileSync(args[0], 'utf8'));
} catch (error) {
  console.error(`run.mjs: ${args[0]}: ${error.message}`);
  process.exit(2);
}
const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
for (const statement of request.setup ?? []) {
  try {
    await connection.run(statement);
  } catch (error) {
    console.error(`run.mjs: the setup failed at ${statement}: ${error.message}`);
    process.exit(1);
  }
}
const answers = [];
for (const query of request.queries ?? []) {
  if (request.prepare_only) {
    try {
      const prepared = await connection.prepare(query);
      const columns = [];
      for (let index = 0; index < prepared.columnCount; ++index) columns.push(prepared.columnName(index));
      answers.push({ columns });
    } catch (error) {
      answers.push({ error: error.message.split('\n')[0] });
    }
    continue;
  }
  try {
    const reader = await connection.runAndReadAll(query);
    const rows = reader.getRows().map((row) => row.map((value) => (value === null ? null : String(value))));
    answers.push({ columns: reader.columnNames(), rows });
  } catch (error) {
    answers.push({ error: error.message });
  }
}
process.stdout.write(JSON.stringify(answers) + '\n');
