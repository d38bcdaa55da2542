// Writes the Parquet fixtures of the reader's tests with DuckDB, and beside each one the rows
// DuckDB itself reads back from it (`SELECT * FROM read_parquet(...)`, as a JSON array).
//
//   npm install && node generate.mjs [output-dir]
//
// The fixtures are committed, so the tests never need npm. DuckDB flushes a row group whenever
// the rows it has collected reach ROW_GROUP_SIZE at the end of an input chunk; each branch of a
// UNION ALL is its own chunk, which is how the small row groups below come about. DuckDB only
// writes a dictionary for a column chunk of at least a dozen rows or so, so the dictionary
// fixtures use row groups of 20 rows.
import { DuckDBInstance } from '@duckdb/node-api';
import { mkdirSync, readFileSync, writeFileSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';

const out = process.argv[2] ?? new URL('.', import.meta.url).pathname;
mkdirSync(out, { recursive: true });

const db = await DuckDBInstance.create(':memory:');
const c = await db.connect();
await c.run('SET threads = 1');
await c.run("SET TimeZone = 'UTC'");

// Every kind of value the reader must give back, with nulls in every nullable column, an empty
// list, a null list and null list elements, an empty text, and the extremes of each width.
await c.run(`CREATE TABLE kinds AS SELECT * FROM (VALUES
  (1, 10::BIGINT, 1::SMALLINT, 7::UINTEGER, true, 'alpha', TIMESTAMP '2024-01-02 03:04:05.123456',
   ['a', 'b'], 1.5::DOUBLE, TIMESTAMPTZ '2024-01-02 03:04:05+00'),
  (2, NULL, (-2)::SMALLINT, NULL, false, 'beta', NULL, [], NULL, NULL),
  (3, (-30)::BIGINT, NULL, 4000000000::UINTEGER, NULL, NULL, TIMESTAMP '1969-12-31 23:59:59.5',
   NULL, -0.25, TIMESTAMPTZ '1970-01-01 00:00:00+00'),
  (4, 40::BIGINT, 4::SMALLINT, 0::UINTEGER, true, 'alpha', TIMESTAMP '2262-04-11 23:47:16',
   ['c', NULL, 'a'], 2.0, NULL),
  (5, 9223372036854775807::BIGINT, (-32768)::SMALLINT, 1::UINTEGER, false, '', TIMESTAMP '1900-01-01 00:00:00',
   [NULL], 3.0, TIMESTAMPTZ '1900-03-01 12:00:00+00'),
  (NULL, (-9223372036854775808)::BIGINT, 32767::SMALLINT, 4294967295::UINTEGER, true, 'ünïcødé ✓', NULL,
   ['', 'long text long text long text'], NULL, NULL)
) v(id, big, small, u, flag, name, ts, tags, score, ts_utc)`);
await c.run('ALTER TABLE kinds ADD COLUMN row_no INTEGER');
await c.run('UPDATE kinds SET row_no = rowid');

// Few distinct values over many rows, so DuckDB chooses dictionary pages.
await c.run(`CREATE TABLE repeats AS SELECT
    i::INTEGER AS row_no,
    CASE WHEN i % 7 = 3 THEN NULL ELSE 'model.shop.' || ['orders', 'customers', 'payments'][i % 3 + 1] END AS unique_id,
    (i % 4)::BIGINT AS column_index,
    i % 5 <> 0 AS enabled,
    CASE WHEN i % 6 = 0 THEN NULL ELSE ['x', 'y', 'x'][:i % 4] END AS tags,
    TIMESTAMP '2024-05-01 00:00:00' + INTERVAL (i % 3) HOUR AS loaded_at
  FROM range(40) t(i)`);

const two_row_groups = (table, size, count) =>
  Array.from({ length: Math.ceil(count / size) }, (_, k) =>
    `SELECT * FROM ${table} WHERE row_no >= ${k * size} AND row_no < ${(k + 1) * size}`).join(' UNION ALL ') +
  ' ORDER BY ALL';

const fixtures = [];
for (const codec of ['uncompressed', 'snappy', 'gzip', 'zstd']) {
  fixtures.push([`kinds_${codec}`, two_row_groups('kinds', 2, 6), `COMPRESSION ${codec}, ROW_GROUP_SIZE 2, DICTIONARY_SIZE_LIMIT 0`]);
  fixtures.push([`repeats_${codec}`, two_row_groups('repeats', 20, 40), `COMPRESSION ${codec}, ROW_GROUP_SIZE 20`]);
}
// Format version 2: data pages v2 with delta and byte-stream-split encodings, RLE dictionaries.
fixtures.push(['kinds_v2_zstd', two_row_groups('kinds', 2, 6), 'COMPRESSION zstd, ROW_GROUP_SIZE 2, PARQUET_VERSION V2']);
fixtures.push(['kinds_v2_uncompressed', two_row_groups('kinds', 2, 6), 'COMPRESSION uncompressed, ROW_GROUP_SIZE 2, PARQUET_VERSION V2']);
fixtures.push(['repeats_v2_snappy', two_row_groups('repeats', 20, 40), 'COMPRESSION snappy, ROW_GROUP_SIZE 20, PARQUET_VERSION V2']);
fixtures.push(['repeats_v2_gzip', two_row_groups('repeats', 20, 40), 'COMPRESSION gzip, ROW_GROUP_SIZE 20, PARQUET_VERSION V2']);

for (const [name, query, options] of fixtures) {
  const file = join(out, `${name}.parquet`);
  // ORDER BY ALL inside a UNION ALL would merge the chunks: keep the branches as they are.
  const body = query.replace(' ORDER BY ALL', '');
  await c.run(`COPY (${body}) TO '${file}' (FORMAT parquet, ${options})`);
  const dump = join(out, `${name}.tmp.json`);
  await c.run(`COPY (SELECT * FROM read_parquet('${file}')) TO '${dump}' (FORMAT json, ARRAY true)`);
  writeFileSync(join(out, `${name}.json`), readFileSync(dump));
  unlinkSync(dump);
  const meta = await c.runAndReadAll(
    `SELECT count(DISTINCT row_group_id) AS groups, string_agg(DISTINCT encodings, ' ') AS encodings
       FROM parquet_metadata('${file}')`);
  console.log(name, JSON.stringify(meta.getRows()[0], (_, v) => (typeof v === 'bigint' ? Number(v) : v)));
}
