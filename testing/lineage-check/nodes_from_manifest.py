"""The lineage nodes of a dbt project, as nuv-lineage-probe reads them, from its manifest.json and
(when it sits beside it) catalog.json.

    python3 nodes_from_manifest.py MANIFEST [OUT]

Models, seeds and snapshots with a relation (ephemeral models have none) and every source become
nodes: the unique id, the relation name, the declared parents, the compiled SQL of SQL models, the
catalog's columns (else the documented ones), the kind and the dbt name as the display name.
"""

import json
import os
import sys

KINDS = {"model": "model", "seed": "seed", "snapshot": "snapshot", "source": "source"}


def catalog_columns(catalog, unique_id):
    entry = (catalog.get("nodes", {}) | catalog.get("sources", {})).get(unique_id)
    if not entry:
        return None
    columns = sorted(entry.get("columns", {}).values(), key=lambda column: column.get("index", 0))
    return [column["name"] for column in columns]


def nodes_of(manifest, catalog):
    nodes = []
    for unique_id, node in list(manifest.get("nodes", {}).items()) + list(manifest.get("sources", {}).items()):
        kind = KINDS.get(node.get("resource_type"))
        relation = node.get("relation_name")
        if kind is None or not relation:
            continue
        entry = {"name": unique_id, "relation": relation, "kind": kind, "display": node.get("name", unique_id),
                 "parents": node.get("depends_on", {}).get("nodes", [])}
        if kind == "model" and node.get("language", "sql") == "sql" and node.get("compiled_code"):
            entry["sql"] = node["compiled_code"]
        columns = catalog_columns(catalog, unique_id)
        if columns is None and node.get("columns"):
            columns = list(node["columns"].keys())
        if columns is not None:
            entry["columns"] = columns
        nodes.append(entry)
    return nodes


def convert(manifest_path, out_path):
    with open(manifest_path, encoding="utf-8") as handle:
        manifest = json.load(handle)
    catalog = {}
    catalog_path = os.path.join(os.path.dirname(manifest_path), "catalog.json")
    if os.path.exists(catalog_path):
        with open(catalog_path, encoding="utf-8") as handle:
            catalog = json.load(handle)
    with open(out_path, "w", encoding="utf-8") as handle:
        json.dump(nodes_of(manifest, catalog), handle, ensure_ascii=False)
    return manifest.get("metadata", {}).get("adapter_type")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3) or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0 if len(sys.argv) == 2 else 2)
    convert(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else "/dev/stdout")
