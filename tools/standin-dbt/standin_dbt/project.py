"""Reading a dbt project: settings, profile, models, seeds, snapshots, sources and tests."""

import hashlib
import os
import re

import yaml

from . import render as R
from .warehouse import Relation


class ProjectError(Exception):
    """A problem that stops dbt before any node runs; `kind` is dbt's error class."""

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind
        self.message = message

    def text(self):
        body = "\n".join("  " + line if line else line for line in self.message.split("\n"))
        return f"{self.kind}\n{body}"


CONFIG_KEYS = {
    "materialized", "schema", "database", "alias", "tags", "enabled", "meta", "docs", "persist_docs",
    "unique_key", "full_refresh", "incremental_strategy", "on_schema_change", "pre-hook", "post-hook",
    "column_types", "quote_columns", "delimiter", "severity", "where", "limit", "store_failures",
    "strategy", "updated_at", "check_cols", "target_schema", "target_database", "warn_if", "error_if",
    "fail_calc", "freshness", "loaded_at_field", "state", "grants", "contract", "access", "group",
}

# Configs whose values are mappings; any other mapping under a folder name is a sub-folder.
DICT_CONFIGS = {"docs", "meta", "persist_docs", "grants", "contract", "freshness", "column_types", "state"}


def _sha256_file(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def _sha256_text(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


class Node:
    def __init__(self, **fields):
        self.unique_id = ""
        self.resource_type = ""
        self.name = ""
        self.package_name = ""
        self.path = ""
        self.original_file_path = ""
        self.fqn = []
        self.alias = None
        self.database = None
        self.schema = None
        self.raw_code = ""
        self.config = {}
        self.unrendered_config = {}
        self.description = ""
        self.columns = {}
        self.checksum = {"name": "none", "checksum": ""}
        self.depends_nodes = []
        self.depends_macros = []
        self.refs = []
        self.sources = []
        self.test_metadata = None
        self.column_name = None
        self.attached_node = None
        self.compiled_code = None
        self.patch_path = None
        self.version = None
        self.latest_version = None
        self.file_key_name = None
        self.source_name = None
        self.identifier = None
        self.loaded_at_field = None
        self.freshness = None
        self.source_description = ""
        self.root_path = ""
        self.test_sql = None  # generic tests: the query, built once references resolve
        self.__dict__.update(fields)

    @property
    def relation_name(self):
        if self.resource_type in ("model", "seed", "snapshot", "source"):
            if self.config.get("materialized") == "ephemeral":
                return None
            ident = self.identifier if self.resource_type == "source" else (self.alias or self.name)
            return f'"{self.schema}"."{ident}"'
        return None

    def relation(self):
        ident = self.identifier if self.resource_type == "source" else (self.alias or self.name)
        return Relation(self.database, self.schema, ident)


def _read_yaml(path):
    with open(path, encoding="utf-8") as handle:
        try:
            return yaml.safe_load(handle) or {}
        except yaml.YAMLError as err:
            raise ProjectError("Parsing Error", f"Error reading {path}: {err}") from err


def _walk(root, suffixes):
    found = []
    if not os.path.isdir(root):
        return found
    for directory, subdirs, files in os.walk(root):
        subdirs.sort()
        for name in sorted(files):
            if name.endswith(suffixes):
                found.append(os.path.join(directory, name))
    return found


def _project_configs(tree, fqn_tail):
    """Configs from dbt_project.yml's nested blocks along a node's fqn (deeper wins)."""
    result = {}
    level = tree or {}
    for part in [None] + list(fqn_tail):
        if part is not None:
            level = level.get(part) if isinstance(level, dict) else None
            if not isinstance(level, dict):
                break
        for key, value in level.items():
            if key.startswith("+"):
                result[key[1:]] = value
            elif key in CONFIG_KEYS and (not isinstance(value, dict) or key in DICT_CONFIGS):
                result[key] = value
    return result


def default_config(resource_type):
    if resource_type == "test":
        return {
            "enabled": True, "alias": None, "schema": "dbt_test__audit", "database": None, "tags": [],
            "meta": {}, "group": None, "materialized": "test", "severity": "ERROR", "store_failures": None,
            "store_failures_as": None, "where": None, "limit": None, "fail_calc": "count(*)",
            "warn_if": "!= 0", "error_if": "!= 0",
        }
    if resource_type == "source":
        return {"enabled": True, "event_time": None, "freshness": None, "loaded_at_field": None,
                "loaded_at_query": None, "meta": {}, "tags": []}
    config = {
        "enabled": True, "alias": None, "schema": None, "database": None, "tags": [], "meta": {},
        "group": None, "materialized": {"model": "view", "seed": "seed", "snapshot": "snapshot"}[resource_type],
        "incremental_strategy": None, "batch_size": None, "lookback": 1, "begin": None, "persist_docs": {},
        "post-hook": [], "pre-hook": [], "quoting": {}, "column_types": {}, "full_refresh": None,
        "unique_key": None, "on_schema_change": "ignore", "on_configuration_change": "apply", "grants": {},
        "packages": [], "docs": {"show": True, "node_color": None},
        "contract": {"enforced": False, "alias_types": True}, "event_time": None, "concurrent_batches": None,
    }
    if resource_type == "model":
        config["access"] = "protected"
        config["freshness"] = None
    if resource_type == "seed":
        config["delimiter"] = ","
        config["quote_columns"] = None
    if resource_type == "snapshot":
        config.update({"strategy": None, "target_schema": None, "target_database": None,
                       "updated_at": None, "check_cols": None,
                       "snapshot_meta_column_names": {"dbt_valid_to": None, "dbt_valid_from": None,
                                                      "dbt_scd_id": None, "dbt_updated_at": None,
                                                      "dbt_is_deleted": None},
                       "dbt_valid_to_current": None})
    return config


def _columns(entries):
    columns = {}
    for entry in entries or []:
        if not isinstance(entry, dict) or "name" not in entry:
            continue
        columns[entry["name"]] = {
            "name": entry["name"],
            "description": entry.get("description", "") or "",
            "meta": entry.get("meta", {}) or {},
            "data_type": entry.get("data_type"),
            "constraints": entry.get("constraints", []) or [],
            "quote": entry.get("quote"),
            "config": {"meta": {}, "tags": []},
            "tags": entry.get("tags", []) or [],
            "granularity": None,
            "doc_blocks": [],
        }
    return columns


SNAPSHOT_BLOCK = re.compile(r"{%-?\s*snapshot\s+([A-Za-z_][A-Za-z0-9_]*)\s*-?%}(.*?){%-?\s*endsnapshot\s*-?%}",
                            re.DOTALL)


class Project:
    """A parsed project: every node, source and macro, with dependencies resolved."""

    def __init__(self, project_dir, profiles_dir, profile_name, target_name, vars_, environ, cwd):
        self.dir = os.path.abspath(project_dir)
        self.environ = environ
        self.cli_vars = vars_ or {}
        self.env = R.make_env()
        path = os.path.join(self.dir, "dbt_project.yml")
        if not os.path.isfile(path):
            raise ProjectError("Runtime Error",
                               f"No dbt_project.yml found at expected path {path}\n"
                               "Verify that each entry within packages.yml (and their transitive "
                               "dependencies) contains a file named dbt_project.yml")
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
        try:
            raw_settings = yaml.safe_load(text) or {}
        except yaml.YAMLError as err:
            raise ProjectError("Runtime Error", f"Syntax error near line in {path}: {err}") from err
        self.settings = self._render_settings(raw_settings, environ)
        self.name = self.settings.get("name") or "project"
        self.profile_name = profile_name or self.settings.get("profile") or self.name
        self.vars = dict(self.settings.get("vars") or {})
        self.vars.update(self.cli_vars)
        self._load_profile(profiles_dir, target_name, cwd)
        self.nodes = {}
        self.sources = {}
        self.macros = []
        self._parse()

    HOOK_KEYS = {"on-run-start", "on-run-end", "pre-hook", "post-hook", "+pre-hook", "+post-hook"}

    def _render_settings(self, value, environ, key=None):
        """dbt_project.yml values are rendered with env_var and var, except hooks (rendered when run)."""
        if key in self.HOOK_KEYS:
            return value
        if isinstance(value, dict):
            return {k: self._render_settings(v, environ, k) for k, v in value.items()}
        if isinstance(value, list):
            return [self._render_settings(v, environ, key) for v in value]
        if isinstance(value, str) and "{{" in value:
            return R.render_plain(self.env, value, environ,
                                  {"var": lambda name, default=None: self.cli_vars.get(name, default)})
        return value

    # profile

    def _load_profile(self, profiles_dir, target_name, cwd):
        candidates = []
        if profiles_dir:
            candidates = [profiles_dir]
        else:
            candidates = [cwd, self.dir, os.path.join(os.path.expanduser("~"), ".dbt")]
        profile_file = None
        for directory in candidates:
            candidate = os.path.join(directory, "profiles.yml")
            if os.path.isfile(candidate):
                profile_file = candidate
                break
        if profile_file is None:
            raise ProjectError("Runtime Error", f"Could not find profile named '{self.profile_name}'")
        with open(profile_file, encoding="utf-8") as handle:
            text = handle.read()
        profiles = yaml.safe_load(R.render_plain(self.env, text, self.environ)) or {}
        profile = profiles.get(self.profile_name)
        if not isinstance(profile, dict):
            raise ProjectError("Runtime Error", f"Could not find profile named '{self.profile_name}'")
        outputs = profile.get("outputs") or {}
        name = target_name or profile.get("target") or "default"
        if name not in outputs:
            valid = "\n".join(f" - {t}" for t in outputs)
            raise ProjectError("Runtime Error",
                               f"The profile '{self.profile_name}' does not have a target named '{name}'. "
                               f"The valid target names for this profile are:\n{valid}")
        target = dict(outputs[name])
        if target.get("type") != "sqlite":
            raise ProjectError("Runtime Error",
                               f"Could not find adapter type {target.get('type')}!")
        db_path = target.get("path") or target.get("database_file")
        if not db_path:
            raise ProjectError("Runtime Error", "The sqlite target needs a `path` to the database file")
        if not os.path.isabs(db_path):
            db_path = os.path.join(self.dir, db_path)
        target["path"] = db_path
        target.setdefault("schema", "main")
        target.setdefault("database", "main")
        target.setdefault("threads", 1)
        target["name"] = name
        target["target_name"] = name
        target["profile_name"] = self.profile_name
        schemas = {}
        for schema, schema_path in (target.get("schemas_and_paths") or {}).items():
            if not os.path.isabs(schema_path):
                schema_path = os.path.join(self.dir, schema_path)
            if schema != "main":
                schemas[schema] = schema_path
        self.attached = schemas
        self.target = target

    # settings helpers

    def paths(self, key, default):
        return [os.path.join(self.dir, p) for p in (self.settings.get(key) or default)]

    def rel(self, path):
        return os.path.relpath(path, self.dir)

    def var(self, name, default=None):
        if name in self.vars:
            return self.vars[name]
        if default is not None:
            return default
        raise R.CompilationError(f"Required var '{name}' not found in config:\nVars supplied to <node> = {{}}")

    def schema_for(self, custom):
        base = self.target["schema"]
        return base if not custom else f"{base}_{custom}"

    # parsing

    def _parse(self):
        macro_files = []
        for root in self.paths("macro-paths", ["macros"]):
            for path in _walk(root, (".sql",)):
                with open(path, encoding="utf-8") as handle:
                    source = handle.read()
                for match in R.MacroLibrary.DEF.finditer(source):
                    name = match.group(1)
                    macro_files.append((f"macro.{self.name}.{name}", name, self.rel(path), source))
        files = {}
        for unique_id, name, path, source in macro_files:
            files.setdefault(path, source)
        try:
            self.macro_library = R.MacroLibrary(self.env, list(files.values()),
                                                {name: uid for uid, name, _, _ in macro_files})
        except R.CompilationError as err:
            raise ProjectError("Compilation Error", str(err)) from err
        self.macros = macro_files
        self.macro_sql = {}
        for unique_id, name, path, source in macro_files:
            match = re.search(r"{%-?\s*macro\s+" + re.escape(name) + r"\b.*?{%-?\s*endmacro\s*-?%}", source,
                              re.DOTALL)
            self.macro_sql[unique_id] = (name, path, match.group(0) if match else source)

        patches = {"models": {}, "seeds": {}, "snapshots": {}}
        source_defs = []
        yaml_roots = self.paths("model-paths", ["models"]) + self.paths("seed-paths", ["seeds"]) + \
            self.paths("snapshot-paths", ["snapshots"])
        for root in yaml_roots:
            for path in _walk(root, (".yml", ".yaml")):
                doc = _read_yaml(path)
                if not isinstance(doc, dict):
                    continue
                for kind in patches:
                    for entry in doc.get(kind) or []:
                        if isinstance(entry, dict) and entry.get("name"):
                            patches[kind][entry["name"]] = (entry, path, root)
                for entry in doc.get("sources") or []:
                    if isinstance(entry, dict) and entry.get("name"):
                        source_defs.append((entry, path, root))

        # Versioned models: each version is its own file, `<name>_v<v>.sql` unless `defined_in`
        # names another, and `ref` without a version gives the latest.
        self.versioned_files = {}
        self.latest_versions = {}
        for name, (entry, _, _) in patches["models"].items():
            versions = [v for v in (entry.get("versions") or []) if isinstance(v, dict) and "v" in v]
            if not versions:
                continue
            for version in versions:
                stem = version.get("defined_in") or f"{name}_v{version['v']}"
                self.versioned_files[stem] = (name, version["v"])
            latest = entry.get("latest_version")
            self.latest_versions[name] = latest if latest is not None else max(v["v"] for v in versions)
        for root in self.paths("model-paths", ["models"]):
            for path in _walk(root, (".sql",)):
                self._add_sql_node("model", path, root, patches["models"])
        for root in self.paths("seed-paths", ["seeds"]):
            for path in _walk(root, (".csv",)):
                self._add_seed(path, root, patches["seeds"])
        for root in self.paths("snapshot-paths", ["snapshots"]):
            for path in _walk(root, (".sql",)):
                self._add_snapshots(path, root, patches["snapshots"])
        for root in self.paths("test-paths", ["tests"]):
            for path in _walk(root, (".sql",)):
                if os.sep + "generic" + os.sep in os.sep + os.path.relpath(path, root):
                    continue
                self._add_sql_node("test", path, root, {})
        for entry, path, root in source_defs:
            self._add_sources(entry, path, root)
        for kind, entries in patches.items():
            for name, (entry, path, root) in entries.items():
                self._add_generic_tests_for(kind[:-1], entry, path, root)
        self._resolve()

    def _fqn_dirs(self, path, root):
        relative = os.path.relpath(path, root)
        return [p for p in os.path.dirname(relative).split(os.sep) if p]

    def _node_config(self, resource_type, fqn, patch_entry, inline):
        config = default_config(resource_type)
        section = {"model": "models", "seed": "seeds", "snapshot": "snapshots", "test": "data_tests"}[resource_type]
        tree = (self.settings.get(section) or self.settings.get("tests" if resource_type == "test" else section)
                or {}).get(self.name, {})
        unrendered = _project_configs(tree, fqn[1:-1])
        config.update(unrendered)
        if patch_entry:
            config.update(patch_entry.get("config") or {})
            unrendered.update(patch_entry.get("config") or {})
        if inline:
            config.update(inline)
            unrendered.update(inline)
        return config, unrendered

    def parse_context(self, captured_config, refs, sources):
        def ref(*args, **kwargs):
            name = args[-1] if args else kwargs.get("name")
            version = kwargs.get("v", kwargs.get("version"))
            refs.append({"name": name, "package": args[0] if len(args) > 1 else None, "version": version})
            return Relation(self.target["database"], self.target["schema"], name)

        def source(source_name, table_name):
            sources.append([source_name, table_name])
            return Relation(self.target["database"], self.target["schema"], table_name)

        context = R.base_globals(self.environ)
        context.update({
            "ref": ref, "source": source, "config": R.ConfigObject(captured_config, captured_config),
            "var": self.var, "is_incremental": lambda: False, "execute": False,
            "target": dict(self.target), "adapter": R.Adapter(None), "run_query": lambda sql: None,
            "this": Relation(self.target["database"], self.target["schema"], "this"),
            "graph": {"nodes": {}, "sources": {}}, "project_name": self.name,
        })
        return context

    def _parse_render(self, node, text):
        captured, refs, sources = {}, [], []
        context = self.parse_context(captured, refs, sources)
        try:
            R.render(self.env, text, context, self.macro_library)
        except R.CompilationError as err:
            raise ProjectError(f"Compilation Error in {node.resource_type} {node.name} ({node.original_file_path})",
                               str(err)) from err
        return captured, refs, sources

    def _add_sql_node(self, resource_type, path, root, patches):
        with open(path, encoding="utf-8") as handle:
            raw = handle.read()
        name = os.path.splitext(os.path.basename(path))[0]
        dirs = self._fqn_dirs(path, root)
        fqn = [self.name] + dirs + [name]
        unique_id = f"{resource_type}.{self.name}.{name}"
        version = None
        if resource_type == "model" and name in getattr(self, "versioned_files", {}):
            name, version = self.versioned_files[name]
            fqn = [self.name] + dirs + [name, f"v{version}"]
            unique_id = f"model.{self.name}.{name}.v{version}"
        node = Node(resource_type=resource_type, name=name, package_name=self.name,
                    path=os.path.relpath(path, root), original_file_path=self.rel(path), fqn=fqn,
                    raw_code=raw, unique_id=unique_id,
                    checksum={"name": "sha256", "checksum": _sha256_file(path)}, root_path=self.dir)
        if version is not None:
            node.version, node.latest_version = version, self.latest_versions[name]
        captured, refs, sources = self._parse_render(node, raw)
        patch = patches.get(name)
        config, unrendered = self._node_config(resource_type, fqn, patch[0] if patch else None, captured)
        node.config, node.unrendered_config = config, unrendered
        node.refs, node.sources = refs, sources
        if patch:
            node.description = patch[0].get("description", "") or ""
            node.columns = _columns(patch[0].get("columns"))
            node.patch_path = f"{self.name}://{self.rel(patch[1])}"
        self._place(node)
        if node.version is not None and not config.get("alias"):
            node.alias = f"{node.name}_v{node.version}"
        if config.get("enabled") is False:
            return
        if node.unique_id in self.nodes:
            raise ProjectError("Compilation Error",
                               f"dbt found two {resource_type}s with the name \"{name}\".")
        self.nodes[node.unique_id] = node

    def _place(self, node):
        if node.resource_type == "test":
            node.database = self.target["database"]
            node.schema = self.schema_for(node.config.get("schema"))
            node.alias = node.config.get("alias") or node.name
            return
        custom = node.config.get("schema")
        if node.resource_type == "snapshot" and node.config.get("target_schema"):
            node.schema = node.config["target_schema"]
        else:
            node.schema = self.schema_for(custom)
        node.database = node.config.get("database") or self.target["database"]
        node.alias = node.config.get("alias") or node.name

    def _add_seed(self, path, root, patches):
        name = os.path.splitext(os.path.basename(path))[0]
        fqn = [self.name] + self._fqn_dirs(path, root) + [name]
        patch = patches.get(name)
        node = Node(resource_type="seed", name=name, package_name=self.name, path=os.path.relpath(path, root),
                    original_file_path=self.rel(path), fqn=fqn, unique_id=f"seed.{self.name}.{name}",
                    checksum={"name": "sha256", "checksum": _sha256_file(path)}, root_path=self.dir,
                    seed_file=path)
        node.config, node.unrendered_config = self._node_config("seed", fqn, patch[0] if patch else None, None)
        if patch:
            node.description = patch[0].get("description", "") or ""
            node.columns = _columns(patch[0].get("columns"))
            node.patch_path = f"{self.name}://{self.rel(patch[1])}"
        self._place(node)
        if node.config.get("enabled") is not False:
            self.nodes[node.unique_id] = node

    def _add_snapshots(self, path, root, patches):
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
        stem = os.path.splitext(os.path.basename(path))[0]
        for match in SNAPSHOT_BLOCK.finditer(text):
            name, body = match.group(1), match.group(2)
            fqn = [self.name] + self._fqn_dirs(path, root) + [stem, name]
            node = Node(resource_type="snapshot", name=name, package_name=self.name,
                        path=os.path.relpath(path, root), original_file_path=self.rel(path), fqn=fqn,
                        raw_code=body, unique_id=f"snapshot.{self.name}.{name}",
                        checksum={"name": "sha256", "checksum": _sha256_text(body)}, root_path=self.dir)
            captured, refs, sources = self._parse_render(node, body)
            patch = patches.get(name)
            node.config, node.unrendered_config = self._node_config("snapshot", fqn, patch[0] if patch else None,
                                                                    captured)
            node.refs, node.sources = refs, sources
            if patch:
                node.description = patch[0].get("description", "") or ""
                node.columns = _columns(patch[0].get("columns"))
            self._place(node)
            if node.config.get("enabled") is not False:
                self.nodes[node.unique_id] = node

    def _add_sources(self, entry, path, root):
        source_name = entry["name"]
        dirs = self._fqn_dirs(path, root)
        for table in entry.get("tables") or []:
            if not isinstance(table, dict) or not table.get("name"):
                continue
            name = table["name"]
            freshness = table.get("freshness", entry.get("freshness"))
            loaded_at = table.get("loaded_at_field", entry.get("loaded_at_field"))
            config = default_config("source")
            config.update({"freshness": freshness, "loaded_at_field": loaded_at})
            node = Node(resource_type="source", name=name, package_name=self.name, path=self.rel(path),
                        original_file_path=self.rel(path), fqn=[self.name] + dirs + [source_name, name],
                        unique_id=f"source.{self.name}.{source_name}.{name}", source_name=source_name,
                        source_description=entry.get("description", "") or "",
                        identifier=table.get("identifier") or name,
                        database=table.get("database") or entry.get("database") or self.target["database"],
                        schema=table.get("schema") or entry.get("schema") or source_name,
                        description=table.get("description", "") or "", columns=_columns(table.get("columns")),
                        loaded_at_field=loaded_at, freshness=_freshness(freshness), config=config,
                        unrendered_config={k: v for k, v in config.items() if v is not None})
            self.sources[node.unique_id] = node
            self._add_generic_tests_for("source", table, path, root, source_node=node)

    # generic tests

    def _add_generic_tests_for(self, kind, entry, path, root, source_node=None):
        name = entry["name"]
        if kind == "source":
            target_id = source_node.unique_id
            target_label = f"{source_node.source_name}_{name}"
            model_expr = f"{{{{ get_where_subquery(source('{source_node.source_name}', '{name}')) }}}}"
        else:
            target_id = f"{kind}.{self.name}.{name}"
            target_label = name
            model_expr = f"{{{{ get_where_subquery(ref('{name}')) }}}}"
        tests = []
        for test in (entry.get("data_tests") or []) + (entry.get("tests") or []):
            tests.append((None, test))
        for column in entry.get("columns") or []:
            if isinstance(column, dict) and column.get("name"):
                for test in (column.get("data_tests") or []) + (column.get("tests") or []):
                    tests.append((column["name"], test))
        for column, test in tests:
            self._add_generic_test(kind, target_id, target_label, model_expr, column, test, path, root)

    def _add_generic_test(self, kind, target_id, target_label, model_expr, column, definition, path, root):
        if isinstance(definition, str):
            test_name, args = definition, {}
        elif isinstance(definition, dict) and len(definition) == 1:
            test_name, args = next(iter(definition.items()))
            args = dict(args or {})
        else:
            raise ProjectError("Parsing Error", f"Invalid test config given in {self.rel(path)}: {definition!r}")
        if isinstance(args.get("arguments"), dict):
            args.update(args.pop("arguments"))
        column = column or args.pop("column_name", None)
        test_config = dict(args.pop("config", {}) or {})
        for key in ("severity", "where", "enabled", "tags", "store_failures", "limit", "warn_if", "error_if"):
            if key in args:
                test_config[key] = args.pop(key)
        if test_name not in ("not_null", "unique", "accepted_values", "relationships"):
            raise ProjectError("Compilation Error",
                               f"'test_{test_name}' is undefined. This can happen when calling a macro that "
                               "does not exist. Check for typos and/or install package dependencies with "
                               "\"dbt deps\".")
        parts = [test_name]
        if kind == "source":
            parts = ["source", test_name]
        parts.append(target_label)
        if column:
            parts.append(column)
        label = "_".join(parts)
        if test_name == "accepted_values":
            label += "__" + "__".join(str(v) for v in args.get("values") or [])
        if test_name == "relationships":
            label += f"__{args.get('field')}__{_clean_to(args.get('to', ''))}"
        label = re.sub(r"[^0-9A-Za-z_]", "_", label)
        kwargs = dict(args)
        if column:
            kwargs["column_name"] = column
        kwargs["model"] = model_expr
        digest = hashlib.md5(repr((label, sorted(kwargs.items(), key=str), self.rel(path))).encode()).hexdigest()
        alias = label if len(label) <= 63 else f"{test_name}_{hashlib.md5(label.encode()).hexdigest()}"
        config, unrendered = self._node_config("test", [self.name] + self._fqn_dirs(path, root) + [label], None,
                                               test_config)
        if alias != label:
            config["alias"] = alias
        node = Node(resource_type="test", name=label, package_name=self.name, path=f"{alias}.sql",
                    original_file_path=self.rel(path), fqn=[self.name] + self._fqn_dirs(path, root) + [label],
                    unique_id=f"test.{self.name}.{label}.{digest[:10]}",
                    raw_code="{{ test_" + test_name + "(**_dbt_generic_test_kwargs) }}", config=config,
                    unrendered_config=unrendered, column_name=column, attached_node=target_id,
                    test_metadata={"name": test_name, "kwargs": kwargs, "namespace": None},
                    file_key_name=f"{kind}s.{target_label}" if kind != "source" else f"sources.{target_label}",
                    generic=(test_name, target_id, column, args))
        if kind == "source":
            node.sources = [[target_id.split(".")[2], target_id.split(".")[3]]]
        else:
            node.refs = [{"name": target_id.split(".")[-1], "package": None, "version": None}]
        if test_name == "relationships":
            to = str(args.get("to", ""))
            match = re.match(r"\s*ref\(\s*['\"]([^'\"]+)['\"]\s*\)\s*$", to)
            smatch = re.match(r"\s*source\(\s*['\"]([^'\"]+)['\"]\s*,\s*['\"]([^'\"]+)['\"]\s*\)\s*$", to)
            if match:
                node.refs.insert(0, {"name": match.group(1), "package": None, "version": None})
            elif smatch:
                node.sources.insert(0, [smatch.group(1), smatch.group(2)])
            else:
                raise ProjectError("Compilation Error",
                                   f"Invalid `to` of the relationships test in {self.rel(path)}: {to!r}")
        self._place(node)
        if config.get("enabled") is not False:
            self.nodes[node.unique_id] = node

    # dependencies

    def find_ref(self, name, version=None):
        latest = getattr(self, "latest_versions", {}).get(name)
        if version is not None or latest is not None:
            return self.nodes.get(f"model.{self.name}.{name}.v{version if version is not None else latest}")
        for resource_type in ("model", "seed", "snapshot"):
            node = self.nodes.get(f"{resource_type}.{self.name}.{name}")
            if node is not None:
                return node
        return None

    def find_source(self, source_name, table_name):
        return self.sources.get(f"source.{self.name}.{source_name}.{table_name}")

    def _resolve(self):
        for node in self.nodes.values():
            depends = []
            for ref in node.refs:
                target = self.find_ref(ref["name"], ref.get("version"))
                if target is None:
                    kind = node.resource_type.capitalize()
                    raise ProjectError(
                        "Compilation Error",
                        f"{kind} '{node.unique_id}' ({node.original_file_path}) depends on a node named "
                        f"'{ref['name']}' which was not found")
                if target.unique_id not in depends:
                    depends.append(target.unique_id)
            for source_name, table_name in node.sources:
                target = self.find_source(source_name, table_name)
                if target is None:
                    kind = node.resource_type.capitalize()
                    raise ProjectError(
                        "Compilation Error",
                        f"{kind} '{node.unique_id}' ({node.original_file_path}) depends on a source named "
                        f"'{source_name}.{table_name}' which was not found")
                if target.unique_id not in depends:
                    depends.append(target.unique_id)
            node.depends_nodes = depends
            node.depends_macros = self.macro_library.called_by(node.raw_code)
            if re.search(r"\bis_incremental\s*\(", node.raw_code):
                node.depends_macros = ["macro.dbt.is_incremental"] + node.depends_macros
            if node.resource_type == "test" and node.test_metadata:
                node.depends_macros = [f"macro.dbt.test_{node.test_metadata['name']}", "macro.dbt.get_where_subquery"]
        self._check_cycles()

    def _check_cycles(self):
        state = {}
        for start in sorted(self.nodes):
            if start in state:
                continue
            stack = [(start, iter(self.nodes[start].depends_nodes))]
            state[start] = 1
            path = [start]
            while stack:
                current, children = stack[-1]
                advanced = False
                for child in children:
                    if child not in self.nodes:
                        continue
                    if state.get(child) == 1:
                        cycle = path[path.index(child):] + [child]
                        raise ProjectError("Compilation Error",
                                           "Found a cycle: " + " --> ".join(cycle))
                    if child not in state:
                        state[child] = 1
                        path.append(child)
                        stack.append((child, iter(self.nodes[child].depends_nodes)))
                        advanced = True
                        break
                if not advanced:
                    state[current] = 2
                    path.pop()
                    stack.pop()

    def counts(self):
        kinds = {}
        for node in self.nodes.values():
            kinds[node.resource_type] = kinds.get(node.resource_type, 0) + 1
        words = []
        for kind, singular, plural in (("model", "model", "models"), ("snapshot", "snapshot", "snapshots"),
                                       ("seed", "seed", "seeds"), ("test", "data test", "data tests")):
            if kinds.get(kind):
                words.append(f"{kinds[kind]} {singular if kinds[kind] == 1 else plural}")
        if self.sources:
            words.append(f"{len(self.sources)} source{'s' if len(self.sources) != 1 else ''}")
        words.append(f"{len(self.macros)} macro{'s' if len(self.macros) != 1 else ''}")
        return ", ".join(words)


def _clean_to(to):
    return re.sub(r"[^0-9A-Za-z_]+", "_", str(to))


def _freshness(settings):
    if not settings:
        return None
    result = {"warn_after": {"count": None, "period": None}, "error_after": {"count": None, "period": None},
              "filter": settings.get("filter")}
    for key in ("warn_after", "error_after"):
        if isinstance(settings.get(key), dict):
            result[key] = {"count": settings[key].get("count"), "period": settings[key].get("period")}
    return result
