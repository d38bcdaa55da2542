// Describes queries with the pinned DuckDB, in one in-memory database.
//
//   node describe.mjs < REQUEST
//
// REQUEST is a JSON object {"setup": [STATEMENT...], "queries": [QUERY...]}. The setup statements
// run first, in order; then each query is prepared (never run) and one line is printed per query,
// in order: {"columns": [NAME...]} with the names DuckDB gives its result columns, or
// {"error": MESSAGE} when DuckDB refuses it. Exit status 0 when every line was printed, 1 when a
// setup statement fails (its message on standard error), 2 on a bad request.
import { readFileSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';

let request;
try {
  request = JSON.parse(readFileSync(0, 'utf8'));
} catch (error) {
  console.error(`describe.mjs: the request is no JSON: ${error.message}`);
  process.exit(2);
}
if (!Array.isArray(request.setup) || !Array.isArray(request.queries)) {
  console.error('describe.mjs: the request needs "setup" and "queries" lists');
  process.exit(2);
}

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
for (const statement of request.setup) {
  try {
    await connection.run(statement);
  } catch (error) {
    console.error(`describe.mjs: ${statement}: ${error.message}`);
    process.exit(1);
  }
}
for (const query of request.queries) {
  try {
    const prepared = await connection.prepare(query);
    const names = [];
    for (let index = 0; index < prepared.columnCount; ++index) names.push(prepared.columnName(index));
    console.log(JSON.stringify({ columns: names }));
  } catch (error) {
    console.log(JSON.stringify({ error: error.message.split('\n')[0] }));
  }
}
