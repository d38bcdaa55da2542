#!/usr/bin/env python3
"""Writes a synthetic dbt-like manifest.json for the benchmarks.

usage: gen_manifest.py OUT [--models N] [--tests N] [--macros N] [--columns N] [--sources N] [--pretty] [--shuffle]

Each model has columns, compiled SQL that selects its columns from two parents, depends_on and a
config; tests point at models; macros carry their SQL. 20,000 models pretty-printed is about 140 MB.
With --sources N the first N models are roots that each read one of N sources (raw.table_NNNNN)
instead of their parents; without it the output is unchanged. --shuffle writes the nodes in a
random order, as dbt does (it writes them in parse order).
"""
import argparse
import json
import random


def source_id(index):
    return f"source.bench.raw.table_{index:05d}"


def source_node(index):
    name = f"table_{index:05d}"
    uid = source_id(index)
    return uid, {
        "database": "bench", "schema": "raw", "name": name, "resource_type": "source", "package_name": "bench",
        "path": "models/sources.yml", "original_file_path": "models/sources.yml", "unique_id": uid,
        "fqn": ["bench", "raw", name], "source_name": "raw", "source_description": "", "loader": "",
        "identifier": name, "quoting": {}, "loaded_at_field": "_loaded_at",
        "freshness": {"warn_after": {"count": 12, "period": "hour"}, "error_after": {"count": None, "period": None},
                      "filter": None},
        "external": None, "description": f"Raw table {index}", "columns": {}, "meta": {}, "source_meta": {},
        "tags": [], "config": {"enabled": True}, "patch_path": None, "unrendered_config": {},
        "relation_name": f"\"bench\".\"raw\".\"{name}\"", "created_at": 1700000000.25,
    }


def model_node(index, columns, parents, source=None):
    name = f"model_{index:05d}"
    uid = f"model.bench.{name}"
    cols = {f"col_{c}": {"name": f"col_{c}", "description": f"column {c} of {name}", "meta": {},
                         "data_type": "varchar", "constraints": [], "quote": None, "tags": [], "granularity": None}
            for c in range(columns)}
    parent_refs = [f"model.bench.model_{p:05d}" for p in parents]
    select = ",\n    ".join(f"p0.col_{c} as col_{c}" for c in range(columns))
    froms = " join ".join(f"bench.main.model_{p:05d} p{k}" if k == 0 else
                          f"bench.main.model_{p:05d} p{k} on p0.col_0 = p{k}.col_0"
                          for k, p in enumerate(parents)) or (
                              f"bench.raw.table_{source:05d}" if source is not None else "bench.main.raw_source")
    compiled = f"with base as (\n  select\n    {select}\n  from {froms}\n)\nselect * from base\n"
    return uid, {
        "database": "bench", "schema": "main", "name": name, "resource_type": "model",
        "package_name": "bench", "path": f"marts/{name}.sql", "original_file_path": f"models/marts/{name}.sql",
        "unique_id": uid, "fqn": ["bench", "marts", name], "alias": name,
        "checksum": {"name": "sha256", "checksum": f"{random.getrandbits(256):064x}"},
        "config": {"enabled": True, "alias": None, "schema": None, "database": None, "tags": [], "meta": {},
                   "materialized": "table", "incremental_strategy": None, "persist_docs": {}, "post-hook": [],
                   "pre-hook": [], "quoting": {}, "column_types": {}, "full_refresh": None, "unique_key": None,
                   "on_schema_change": "ignore", "on_configuration_change": "apply", "grants": {},
                   "packages": [], "docs": {"show": True, "node_color": None}, "contract": {"enforced": False,
                   "alias_types": True}, "access": "protected"},
        "tags": [], "description": f"Model {index}", "columns": cols, "meta": {}, "group": None,
        "docs": {"show": True, "node_color": None}, "patch_path": None, "build_path": None,
        "unrendered_config": {"materialized": "table"}, "created_at": 1700000000.123,
        "relation_name": f"\"bench\".\"main\".\"{name}\"",
        "raw_code": "select * from {{ ref('x') }}", "language": "sql",
        "refs": [{"name": f"model_{p:05d}", "package": None, "version": None} for p in parents],
        "sources": [["raw", f"table_{source:05d}"]] if source is not None else [], "metrics": [],
        "depends_on": {"macros": ["macro.bench.helper_0"],
                       "nodes": parent_refs + ([source_id(source)] if source is not None else [])},
        "compiled_path": f"target/compiled/bench/models/marts/{name}.sql", "compiled": True,
        "compiled_code": compiled, "extra_ctes_injected": True, "extra_ctes": [],
        "contract": {"enforced": False, "alias_types": True, "checksum": None},
        "access": "protected", "constraints": [], "version": None, "latest_version": None,
        "deprecation_date": None,
    }


def test_node(index, model_index):
    name = f"not_null_model_{model_index:05d}_col_0_{index}"
    uid = f"test.bench.{name}"
    return uid, {
        "database": "bench", "schema": "main_dbt_test__audit", "name": name, "resource_type": "test",
        "package_name": "bench", "path": f"{name}.sql", "original_file_path": "models/schema.yml",
        "unique_id": uid, "fqn": ["bench", name], "alias": name,
        "checksum": {"name": "none", "checksum": ""},
        "config": {"enabled": True, "severity": "ERROR", "store_failures": None, "where": None,
                   "limit": None, "fail_calc": "count(*)", "warn_if": "!= 0", "error_if": "!= 0",
                   "materialized": "test", "tags": [], "meta": {}},
        "tags": [], "description": "", "columns": {}, "meta": {}, "depends_on": {
            "macros": ["macro.dbt.test_not_null"], "nodes": [f"model.bench.model_{model_index:05d}"]},
        "compiled_code": f"select col_0 from bench.main.model_{model_index:05d} where col_0 is null",
        "test_metadata": {"name": "not_null", "kwargs": {"column_name": "col_0",
                          "model": "{{ get_where_subquery(ref('model_x')) }}"}, "namespace": None},
        "column_name": "col_0", "attached_node": f"model.bench.model_{model_index:05d}",
        "refs": [{"name": f"model_{model_index:05d}", "package": None, "version": None}], "sources": [],
    }


def macro(index):
    uid = f"macro.bench.helper_{index}"
    return uid, {"name": f"helper_{index}", "resource_type": "macro", "package_name": "bench",
                 "path": f"macros/helper_{index}.sql", "original_file_path": f"macros/helper_{index}.sql",
                 "unique_id": uid,
                 "macro_sql": "{%% macro helper_%d(x) %%}\n  coalesce({{ x }}, 0)\n{%% endmacro %%}" % index,
                 "depends_on": {"macros": []}, "description": "", "meta": {}, "docs": {"show": True},
                 "patch_path": None, "arguments": [], "created_at": 1700000000.5, "supported_languages": None}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--models", type=int, default=20000)
    parser.add_argument("--tests", type=int, default=0)
    parser.add_argument("--macros", type=int, default=100)
    parser.add_argument("--columns", type=int, default=12)
    parser.add_argument("--sources", type=int, default=0)
    parser.add_argument("--pretty", action="store_true")
    parser.add_argument("--shuffle", action="store_true")
    args = parser.parse_args()
    random.seed(7)
    nodes = {}
    for index in range(args.models):
        parents = sorted(random.sample(range(index), min(index, 2))) if index else []
        if index < args.sources:
            uid, node = model_node(index, args.columns, [], index)
        else:
            uid, node = model_node(index, args.columns, parents)
        nodes[uid] = node
    for index in range(args.tests):
        uid, node = test_node(index, index % max(args.models, 1))
        nodes[uid] = node
    if args.shuffle:
        items = list(nodes.items())
        random.shuffle(items)
        nodes = dict(items)
    macros = dict(macro(index) for index in range(args.macros))
    sources = dict(source_node(index) for index in range(args.sources))
    manifest = {
        "metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/manifest/v12.json",
                     "dbt_version": "1.9.0", "generated_at": "2026-01-01T00:00:00.000000Z",
                     "invocation_id": "00000000-0000-0000-0000-000000000000", "env": {},
                     "project_name": "bench", "project_id": "0" * 32, "adapter_type": "postgres"},
        "nodes": nodes, "sources": sources, "macros": macros, "docs": {}, "exposures": {}, "metrics": {},
        "groups": {}, "selectors": {}, "disabled": {}, "parent_map": {}, "child_map": {}, "group_map": {},
        "saved_queries": {}, "semantic_models": {}, "unit_tests": {},
    }
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump(manifest, out, indent=2 if args.pretty else None)


if __name__ == "__main__":
    main()
