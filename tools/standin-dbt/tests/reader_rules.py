"""What nuv's artifact readers accept, as record tables: each field's key, kind and presence.

`check` walks a document the way those readers do and lists every field they would refuse.
"""

import re

TEXT, INTEGER, FLOAT, BOOLEAN, RAW = "text", "integer", "float", "boolean", "raw"


def opt(kind):
    return ("optional", kind)


def lst(kind):
    return ("list", kind)


def mapping(kind):
    return ("map", kind)


def rec(fields):
    return ("record", fields)


REQ, DEF, OPT = "required", "defaulted", "optional"

DEPENDS_ON = [("nodes", lst(TEXT), DEF), ("macros", lst(TEXT), DEF)]
CHECKSUM = [("name", opt(TEXT), OPT), ("checksum", opt(TEXT), OPT)]
CONSTRAINT = [("type", TEXT, REQ), ("columns", opt(lst(TEXT)), OPT), ("to", opt(TEXT), OPT),
              ("to_columns", opt(lst(TEXT)), OPT), ("expression", opt(TEXT), OPT)]
COLUMN = [("name", TEXT, REQ), ("description", opt(TEXT), OPT), ("data_type", opt(TEXT), OPT),
          ("constraints", lst(rec(CONSTRAINT)), DEF)]
TEST_METADATA = [("name", TEXT, REQ), ("namespace", opt(TEXT), OPT), ("kwargs", RAW, DEF)]
RESOURCE_TYPE = "resource_type"
NODE = [
    ("unique_id", TEXT, REQ), ("original_file_path", opt(TEXT), OPT), ("root_path", opt(TEXT), OPT),
    ("name", opt(TEXT), OPT), ("version", opt(RAW), OPT), ("resource_type", RESOURCE_TYPE, REQ),
    ("database", opt(TEXT), OPT), ("schema", opt(TEXT), OPT), ("alias", opt(TEXT), OPT),
    ("relation_name", opt(TEXT), OPT), ("compiled_code", opt(TEXT), OPT), ("raw_code", opt(TEXT), OPT),
    ("fqn", lst(TEXT), DEF), ("language", opt(TEXT), OPT), ("depends_on", rec(DEPENDS_ON), DEF),
    ("config", RAW, DEF), ("columns", mapping(rec(COLUMN)), DEF), ("checksum", rec(CHECKSUM), DEF),
    ("description", opt(TEXT), OPT), ("test_metadata", opt(rec(TEST_METADATA)), OPT),
    ("column_name", opt(TEXT), OPT), ("attached_node", opt(TEXT), OPT),
    ("constraints", lst(rec(CONSTRAINT)), DEF), ("loaded_at_field", opt(TEXT), OPT),
    ("loaded_at_query", opt(TEXT), OPT),
]
CONFIG = [("materialized", opt(TEXT), OPT), ("enabled", opt(BOOLEAN), OPT), ("state", opt(RAW), OPT),
          ("freshness", opt(RAW), OPT), ("loaded_at_field", opt(TEXT), OPT), ("loaded_at_query", opt(TEXT), OPT),
          ("unique_key", opt(RAW), OPT), ("where", opt(TEXT), OPT)]
METADATA = [("dbt_schema_version", TEXT, REQ), ("invocation_id", opt(TEXT), OPT), ("project_name", opt(TEXT), OPT),
            ("project_id", opt(TEXT), OPT), ("adapter_type", opt(TEXT), OPT), ("dbt_version", opt(TEXT), OPT),
            ("generated_at", opt(TEXT), OPT)]
MACRO = [("macro_sql", TEXT, DEF), ("depends_on", rec(DEPENDS_ON), DEF)]
MANIFEST = [("metadata", rec(METADATA), REQ), ("nodes", mapping(rec(NODE)), DEF),
            ("sources", mapping(rec(NODE)), DEF), ("macros", mapping(rec(MACRO)), DEF),
            ("unit_tests", mapping(RAW), DEF)]

RUN_METADATA = [("dbt_schema_version", TEXT, REQ), ("invocation_id", opt(TEXT), OPT),
                ("invocation_started_at", opt(TEXT), OPT), ("generated_at", opt(TEXT), OPT)]
ARGS = [("which", opt(TEXT), OPT), ("empty", opt(BOOLEAN), OPT), ("vars", opt("object"), OPT)]
TIMING = [("name", TEXT, REQ), ("started_at", opt(TEXT), OPT), ("completed_at", opt(TEXT), OPT)]
NODE_RESULT = [("unique_id", TEXT, REQ), ("status", TEXT, REQ), ("timing", lst(rec(TIMING)), DEF),
               ("execution_time", opt(FLOAT), OPT), ("thread_id", opt(TEXT), OPT),
               ("adapter_response", opt("object"), OPT), ("message", opt(TEXT), OPT),
               ("failures", opt(INTEGER), OPT)]
RUN_RESULTS = [("metadata", rec(RUN_METADATA), REQ), ("args", rec(ARGS), DEF),
               ("results", lst(rec(NODE_RESULT)), DEF)]

SOURCE_RESULT = [("unique_id", TEXT, REQ), ("status", TEXT, DEF), ("max_loaded_at", opt(TEXT), OPT)]
SOURCES = [("metadata", rec(RUN_METADATA), REQ), ("results", lst(rec(SOURCE_RESULT)), DEF)]

CATALOG_COLUMN = [("name", TEXT, REQ), ("index", INTEGER, DEF), ("type", opt(TEXT), OPT)]
CATALOG_NODE = [("columns", mapping(rec(CATALOG_COLUMN)), DEF)]
CATALOG = [("metadata", rec(METADATA), REQ), ("nodes", mapping(rec(CATALOG_NODE)), DEF),
           ("sources", mapping(rec(CATALOG_NODE)), DEF)]

SCHEMA_VERSIONS = {"manifest": {11, 12}, "run-results": {4, 5, 6}, "sources": {2, 3}, "catalog": {1}}


def _kind_ok(kind, value, path, problems):
    if isinstance(kind, tuple):
        tag, inner = kind
        if tag == "optional":
            if value is not None:
                _kind_ok(inner, value, path, problems)
            return
        if tag == "list":
            if not isinstance(value, list):
                problems.append(f"{path}: expected a list")
                return
            for i, item in enumerate(value):
                _kind_ok(inner, item, f"{path}[{i}]", problems)
            return
        if tag == "map":
            if not isinstance(value, dict):
                problems.append(f"{path}: expected an object")
                return
            for key, item in value.items():
                _kind_ok(inner, item, f"{path}.{key}", problems)
            return
        if tag == "record":
            problems.extend(check(inner, value, path))
            return
    if kind == TEXT and not isinstance(value, str):
        problems.append(f"{path}: expected text, found {type(value).__name__}")
    elif kind == INTEGER and (isinstance(value, bool) or not isinstance(value, int)):
        problems.append(f"{path}: expected an integer")
    elif kind == FLOAT and (isinstance(value, bool) or not isinstance(value, (int, float))):
        problems.append(f"{path}: expected a number")
    elif kind == BOOLEAN and not isinstance(value, bool):
        problems.append(f"{path}: expected a boolean")
    elif kind == "object" and not isinstance(value, dict):
        problems.append(f"{path}: expected an object")
    elif kind == RESOURCE_TYPE and not isinstance(value, str):
        problems.append(f"{path}: expected a resource type text")


def check(fields, value, path="$"):
    """Every refusal the readers would make of `value` read as a record of `fields`."""
    if not isinstance(value, dict):
        return [f"{path}: expected an object"]
    problems = []
    for key, kind, presence in fields:
        if key not in value:
            if presence == REQ:
                problems.append(f"{path}: missing field `{key}`")
            continue
        if value[key] is None and presence == DEF and kind != RAW:
            problems.append(f"{path}.{key}: null where a value is needed")
            continue
        _kind_ok(kind, value[key], f"{path}.{key}", problems)
    return problems


def check_manifest(document):
    problems = check(MANIFEST, document)
    for uid, node in list(document.get("nodes", {}).items()) + list(document.get("sources", {}).items()):
        config = node.get("config")
        if config is not None:
            problems.extend(check(CONFIG, config, f"$.{uid}.config"))
    return problems


def schema_version(document, kind):
    text = document["metadata"]["dbt_schema_version"]
    match = re.search(r"/v(\d+)\.json$", text)
    if not match or not text.startswith(f"https://schemas.getdbt.com/dbt/{kind}/"):
        return None
    number = int(match.group(1))
    return number if number in SCHEMA_VERSIONS[kind] else None
