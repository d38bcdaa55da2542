// Writes the dbt Information Schema fixtures of the info-schema reader's tests with DuckDB:
// a small project under ../info_schema/project/target/info_schema/v1, and single damaged or
// unusual tables under ../info_schema/variants that the tests copy over the project's.
//
//   npm install && node generate_info_schema.mjs [output-dir]
import { DuckDBInstance } from '@duckdb/node-api';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const out = process.argv[2] ?? new URL('../info_schema', import.meta.url).pathname;
rmSync(out, { recursive: true, force: true });
const target = join(out, 'project', 'target');
const schema = join(target, 'info_schema', 'v1');
const variants = join(out, 'variants');
for (const dir of [schema, variants, join(target, 'compiled', 'shop', 'models')]) mkdirSync(dir, { recursive: true });

const db = await DuckDBInstance.create(':memory:');
const c = await db.connect();
await c.run('SET threads = 1');

async function table(dir, name, sql, options = 'COMPRESSION zstd') {
  await c.run(`COPY (${sql}) TO '${join(dir, name + '.parquet')}' (FORMAT parquet, ${options})`);
}

const node_columns = `unique_id, enabled, compiled_code, compiled_path, package_name, original_file_path, raw_code,
  node_language, materialized, relation_name, name, version, config, loaded_at_field, loaded_at_query, unique_key,
  constraints, description`;

await table(schema, 'dbt.project', `SELECT * FROM (VALUES ('1.9.0', 'duckdb', 'shop', 'ignored'), ('0.0.0', 'x', 'second', 'y'))
  v(dbt_version, adapter_type, project_name, other_column)`);

await table(schema, 'dbt.edges', `SELECT * FROM (VALUES
  ('model.shop.orders', 'model.shop.stg_orders'),
  ('model.shop.orders', 'source.shop.raw.orders'),
  ('model.shop.orders', 'macro.shop.cents'),
  ('model.shop.orders', 'model.shop.stg_orders'),
  ('model.shop.stg_orders', 'macro.'),
  ('macro.shop.cents', 'macro.shop.helper'),
  ('test.shop.not_null_orders_id', 'model.shop.orders'),
  ('test.shop.not_null_orders_id', 'macro.dbt.test_not_null'),
  ('model.shop.dup', 'model.shop.orders'),
  ('model.ghost', 'model.shop.orders')
) v(child_unique_id, parent_unique_id)`);

await table(schema, 'dbt.node_columns', `SELECT * FROM (VALUES
  ('model.shop.orders', 'id', 0::BIGINT, 'INTEGER', 'int', '[{"type": "not_null"}]', 'the id'),
  ('model.shop.orders', 'amount', 1::BIGINT, 'DOUBLE', '', '  ', '   '),
  ('model.shop.orders', 'id', 0::BIGINT, 'BIGINT', 'bigint', NULL, 'the later id'),
  ('model.shop.orders', 'note', NULL, '', NULL, NULL, NULL),
  ('model.shop.dup', 'x', 0::BIGINT, NULL, 'text', '[{"type": "unique", "columns": ["x", "y"]}]', 'dup x'),
  ('model.ghost', 'g', 5::BIGINT, 'VARCHAR', 'varchar', '[{"type": "not_null"}]', 'ghost')
) v(node_unique_id, column_name, column_index, data_type_actual, data_type_declared, constraints, description)`);

await table(schema, 'dbt.macros', `SELECT * FROM (VALUES
  ('macro.shop.cents', 'select 100'),
  ('macro.shop.nosql', NULL),
  ('macro.shop.helper', 'first'),
  ('macro.shop.helper', 'second')
) v(unique_id, macro_sql)`);

// Rows of the 18 node columns; NULL::VARCHAR keeps every column typed as text.
const N = 'NULL::VARCHAR';
await table(schema, 'dbt.models', `SELECT * FROM (VALUES
  ('model.shop.orders', true, '', 'target/compiled/shop/models/orders.sql', 'shop', 'models/orders.sql',
   'select * from {{ ref(''stg_orders'') }}', 'sql', 'table', '"db"."main"."orders"', 'orders', ${N},
   '{"materialized": "table", "unique_key": "id", "loaded_at_field": "from_config", "state": {"lag_tolerance": "4h"}}',
   'from_column', 'select max(ts)', 'ignored', '[{"type": "check", "expression": "id > 0"}]', 'The orders'),
  ('model.shop.stg_orders', NULL, 'select 2', ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, '2', ${N}, ${N}, ${N},
   'a, b', '  ', '  '),
  (${N}, false, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}),
  ('model.shop.dup', true, ${N}, ${N}, 'shop', 'models/pkg.sql', ${N}, ${N}, ${N}, ${N}, 'first', ${N}, ${N}, ${N}, ${N},
   '["k1", "k2"]', ${N}, ${N}),
  ('model.shop.dup', true, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, 'second', ${N}, ${N}, ${N}, ${N},
   '"k1, k2"', ${N}, ${N}),
  ('model.shop.escape', true, ${N}, 'target/../outside.sql', 'shop', '../../../outside.sql', ${N}, ${N}, ${N}, ${N},
   ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}),
  ('model.shop.empty_id', true, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, ${N}, '', '', ${N}, ${N}, ${N}, ${N}, ${N})
) v(${node_columns})`);

await table(schema, 'dbt.sources', `SELECT * FROM (VALUES
  ('source.shop.raw.orders', true, ${N}, 'target/compiled/shop/models/orders.sql', 'shop', 'models/orders.sql', ${N},
   ${N}, ${N}, '"raw"."orders"', 'orders', ${N}, ${N}, 'updated_at', ${N}, ${N}, ${N}, 'Raw orders')
) v(${node_columns})`);

await table(schema, 'dbt.data_tests', `SELECT * FROM (VALUES
  ('test.shop.not_null_orders_id', true, 'not_null', 'dbt', '{"column_name": "id", "model": "orders"}', 'id',
   'model.shop.orders', '  ', '{"severity": "warn", "tags": ["x"]}'),
  ('test.shop.custom', NULL, 'positive', 'shop', ${N}, ${N}, 'model.shop.orders', 'id > 1', ${N}),
  ('test.shop.nameless', true, ${N}, 'shop', ${N}, ${N}, ${N}, ${N}, ${N}),
  (${N}, false, 'off', ${N}, ${N}, ${N}, ${N}, ${N}, ${N})
) v(unique_id, enabled, test_name, test_definition_package, arguments, column_name, node_unique_id, "where", config)`);

writeFileSync(join(target, 'compiled', 'shop', 'models', 'orders.sql'), 'select * from "db"."main"."stg_orders"\n');
writeFileSync(join(target, 'compiled', 'shop', 'models', 'pkg.sql'), 'select 42\n');
writeFileSync(join(out, 'project', 'outside.sql'), 'outside the target directory\n');

// Variants, each replacing the project's table of the same name in one test.
await table(variants, 'empty.dbt.project', `SELECT * FROM (VALUES ('1.9.0', 'duckdb', 'shop')) v(dbt_version, adapter_type, project_name) WHERE false`);
await table(variants, 'null_child.dbt.edges', `SELECT * FROM (VALUES ('model.a', 'model.b'), (NULL, 'model.c')) v(child_unique_id, parent_unique_id)`);
await table(variants, 'integer_parent.dbt.edges', `SELECT * FROM (VALUES ('model.a', 1)) v(child_unique_id, parent_unique_id)`);
// column_index of other integer kinds counts as missing: such columns sort by name, not index.
await table(variants, 'narrow_index.dbt.node_columns', `SELECT * FROM (VALUES
  ('model.shop.orders', 'b_small', 0::SMALLINT, 'INTEGER'),
  ('model.shop.orders', 'a_small', 1::SMALLINT, 'INTEGER')
) v(node_unique_id, column_name, column_index, data_type_actual)`);
await table(variants, 'unsigned_index.dbt.node_columns', `SELECT * FROM (VALUES
  ('model.shop.orders', 'z_unsigned', 1::UINTEGER, 'INTEGER'),
  ('model.shop.orders', 'a_unsigned', 3::UINTEGER, 'INTEGER')
) v(node_unique_id, column_name, column_index, data_type_actual)`);
await table(variants, 'int32_index.dbt.node_columns', `SELECT * FROM (VALUES
  ('model.shop.orders', 'b_first', 1::INTEGER, 'INTEGER'),
  ('model.shop.orders', 'a_second', 2::INTEGER, 'INTEGER')
) v(node_unique_id, column_name, column_index, data_type_actual)`);
await table(variants, 'untyped.dbt.node_columns', `SELECT * FROM (VALUES
  ('model.shop.orders', 'id', 0::BIGINT, NULL::VARCHAR)
) v(node_unique_id, column_name, column_index, data_type_actual)`);
await table(variants, 'bad_constraints.dbt.node_columns', `SELECT * FROM (VALUES
  ('model.shop.orders', 'id', '{"type": "not_null"}')
) v(node_unique_id, column_name, constraints)`);
await table(variants, 'blank_config.dbt.models', `SELECT * FROM (VALUES ('model.a', '   ')) v(unique_id, config)`);
await table(variants, 'null_id.dbt.models', `SELECT * FROM (VALUES ('model.a', true), (NULL, NULL)) v(unique_id, enabled)`);
await table(variants, 'bad_arguments.dbt.data_tests', `SELECT * FROM (VALUES ('test.a', 'unique', '{nope')) v(unique_id, test_name, arguments)`);
await table(variants, 'snappy.dbt.seeds', `SELECT * FROM (VALUES ('seed.shop.countries', 'select 1', 'countries')) v(unique_id, raw_code, name)`,
  'COMPRESSION snappy');
await table(variants, 'gzip.dbt.snapshots', `SELECT * FROM (VALUES ('snapshot.shop.history', 'h')) v(unique_id, name)`,
  'COMPRESSION gzip');
writeFileSync(join(variants, 'garbage.dbt.macros.parquet'), 'PAR1 this is not a Parquet file');
console.log('wrote', out);
