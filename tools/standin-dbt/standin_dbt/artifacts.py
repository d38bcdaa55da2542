"""The JSON artifacts dbt writes into its target path."""

import hashlib
import json
import os

from .builtins import macro_entries

SCHEMAS = {
    "manifest": "https://schemas.getdbt.com/dbt/manifest/v12.json",
    "run_results": "https://schemas.getdbt.com/dbt/run-results/v6.json",
    "sources": "https://schemas.getdbt.com/dbt/sources/v3.json",
    "catalog": "https://schemas.getdbt.com/dbt/catalog/v1.json",
}


def write_json(path, document):
    """Write through a temporary file and a rename, so readers never see half a file."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temp = path + ".tmp"
    with open(temp, "w", encoding="utf-8") as handle:
        json.dump(document, handle)
    os.replace(temp, path)


def metadata(kind, inv):
    meta = {
        "dbt_schema_version": SCHEMAS[kind],
        "dbt_version": inv.version,
        "generated_at": inv.now_text(),
        "invocation_id": inv.invocation_id,
        "invocation_started_at": inv.started_text,
        "env": {},
    }
    return meta


def node_dict(node, compiled):
    """One entry of the manifest's `nodes` map, shaped like dbt 1.10's."""
    doc = {
        "database": node.database,
        "schema": node.schema,
        "name": node.name,
        "resource_type": node.resource_type,
        "package_name": node.package_name,
        "path": node.path,
        "original_file_path": node.original_file_path,
        "unique_id": node.unique_id,
        "fqn": list(node.fqn),
        "alias": node.alias or node.name,
        "checksum": dict(node.checksum),
        "config": dict(node.config),
        "tags": list(node.config.get("tags") or []),
        "description": node.description,
        "columns": node.columns,
        "meta": node.config.get("meta") or {},
        "group": None,
        "docs": {"show": True, "node_color": None},
        "patch_path": node.patch_path,
        "build_path": None,
        "unrendered_config": dict(node.unrendered_config),
        "created_at": 0.0,
        "relation_name": node.relation_name,
        "raw_code": node.raw_code,
        "doc_blocks": [],
        "language": "sql",
        "refs": list(node.refs),
        "sources": list(node.sources),
        "metrics": [],
        "functions": [],
        "depends_on": {"macros": list(node.depends_macros), "nodes": list(node.depends_nodes)},
        "compiled_path": None,
        "contract": {"enforced": False, "alias_types": True, "checksum": None},
    }
    if node.resource_type == "seed":
        doc["root_path"] = node.root_path
        doc["depends_on"] = {"macros": []}
        for key in ("refs", "sources", "metrics", "functions", "compiled_path", "language", "contract"):
            doc.pop(key, None)
    if node.resource_type == "model":
        doc.update({"access": "protected", "constraints": [], "version": node.version,
                    "latest_version": node.latest_version,
                    "deprecation_date": None, "primary_key": [], "time_spine": None})
    if node.resource_type == "test" and node.test_metadata is not None:
        doc.update({"column_name": node.column_name, "file_key_name": node.file_key_name,
                    "attached_node": node.attached_node, "test_metadata": node.test_metadata})
    if compiled is not None:
        doc["compiled_path"] = f"target/compiled/{node.package_name}/{node.original_file_path}"
        doc["compiled"] = True
        doc["compiled_code"] = compiled
        doc["extra_ctes_injected"] = True
        doc["extra_ctes"] = []
    return doc


def source_dict(node):
    return {
        "database": node.database,
        "schema": node.schema,
        "name": node.name,
        "resource_type": "source",
        "package_name": node.package_name,
        "path": node.path,
        "original_file_path": node.original_file_path,
        "unique_id": node.unique_id,
        "fqn": list(node.fqn),
        "source_name": node.source_name,
        "source_description": node.source_description,
        "loader": "",
        "identifier": node.identifier,
        "quoting": {"database": None, "schema": None, "identifier": None, "column": None},
        "loaded_at_field": node.loaded_at_field,
        "loaded_at_query": None,
        "freshness": node.freshness,
        "external": None,
        "description": node.description,
        "columns": node.columns,
        "meta": {},
        "source_meta": {},
        "tags": [],
        "config": dict(node.config),
        "patch_path": None,
        "unrendered_config": dict(node.unrendered_config),
        "relation_name": node.relation_name,
        "created_at": 0.0,
        "unrendered_database": None,
        "unrendered_schema": None,
        "doc_blocks": [],
    }


def macro_dict(project, unique_id):
    name, path, sql = project.macro_sql[unique_id]
    return {
        "name": name,
        "resource_type": "macro",
        "package_name": project.name,
        "path": path,
        "original_file_path": path,
        "unique_id": unique_id,
        "macro_sql": sql,
        "depends_on": {"macros": [m for m in project.macro_library.called_by(
            sql.split(")", 1)[1] if ")" in sql else "") if m != unique_id]},
        "description": "",
        "meta": {},
        "docs": {"show": True, "node_color": None},
        "config": {"meta": {}, "docs": {"show": True, "node_color": None}},
        "patch_path": None,
        "arguments": [],
        "created_at": 0.0,
        "supported_languages": None,
    }


def builtin_macro_dict(unique_id, name, path, sql, depends):
    return {
        "name": name, "resource_type": "macro", "package_name": "dbt", "path": path,
        "original_file_path": path, "unique_id": unique_id, "macro_sql": sql,
        "depends_on": {"macros": depends}, "description": "", "meta": {},
        "docs": {"show": True, "node_color": None}, "config": {"meta": {}, "docs": {"show": True, "node_color": None}},
        "patch_path": None, "arguments": [], "created_at": 0.0, "supported_languages": None,
    }


def macros(project):
    """The project's macros and the dbt package's, so every macro a node names is there."""
    found = {uid: macro_dict(project, uid) for uid, _, _, _ in project.macros}
    for unique_id, name, path, sql, depends in macro_entries():
        found[unique_id] = builtin_macro_dict(unique_id, name, path, sql, depends)
    return dict(sorted(found.items()))


def manifest(project, inv, compiled):
    nodes = {uid: node_dict(n, compiled.get(uid)) for uid, n in sorted(project.nodes.items())}
    sources = {uid: source_dict(n) for uid, n in sorted(project.sources.items())}
    parent_map, child_map = {}, {}
    for uid in list(nodes) + list(sources):
        child_map[uid] = []
    for uid, node in sorted(project.nodes.items()):
        parent_map[uid] = list(node.depends_nodes)
        for parent in node.depends_nodes:
            child_map.setdefault(parent, []).append(uid)
    for uid in sources:
        parent_map[uid] = []
    for children in child_map.values():
        children.sort()
    meta = metadata("manifest", inv)
    meta.update({
        "project_name": project.name,
        "project_id": hashlib.md5(project.name.encode("utf-8")).hexdigest(),
        "user_id": None,
        "send_anonymous_usage_stats": False,
        "adapter_type": "databricks" if inv.controls.get("delta") else "sqlite",
        "quoting": {"database": True, "schema": True, "identifier": True, "column": None},
        "run_started_at": inv.started_text,
    })
    return {
        "metadata": meta,
        "nodes": nodes,
        "sources": sources,
        "macros": macros(project),
        "docs": {},
        "exposures": {},
        "metrics": {},
        "groups": {},
        "selectors": {},
        "disabled": {},
        "parent_map": parent_map,
        "child_map": child_map,
        "group_map": {},
        "saved_queries": {},
        "semantic_models": {},
        "unit_tests": {},
        "functions": {},
    }


def run_results(inv, results, elapsed, args):
    return {
        "metadata": metadata("run_results", inv),
        "results": results,
        "elapsed_time": elapsed,
        "args": args,
    }


def sources_document(inv, results, elapsed):
    return {"metadata": metadata("sources", inv), "results": results, "elapsed_time": elapsed}


def catalog(project, inv, warehouse):
    def entry(node, ident):
        kind = warehouse.relation_type(node.schema, ident)
        if kind is None:
            return None
        columns = {}
        for name, data_type, index in warehouse.columns(node.schema, ident):
            columns[name] = {"type": data_type, "index": index, "name": name, "comment": None}
        return {
            "metadata": {"type": kind, "schema": node.schema, "name": ident, "database": node.database,
                         "comment": None, "owner": None},
            "columns": columns,
            "stats": {"has_stats": {"id": "has_stats", "label": "Has Stats?", "value": False,
                                    "include": False, "description": "Indicates whether there are statistics "
                                                                     "for this table"}},
            "unique_id": node.unique_id,
        }
    nodes, sources = {}, {}
    for uid, node in sorted(project.nodes.items()):
        if node.resource_type in ("model", "seed", "snapshot") and node.config.get("materialized") != "ephemeral":
            found = entry(node, node.alias or node.name)
            if found is not None:
                nodes[uid] = found
    for uid, node in sorted(project.sources.items()):
        found = entry(node, node.identifier)
        if found is not None:
            sources[uid] = found
    return {"metadata": metadata("catalog", inv), "nodes": nodes, "sources": sources, "errors": None}
