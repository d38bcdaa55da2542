"""Running dbt's commands against the sqlite warehouse."""

import datetime
import json
import os
import re
import time

from . import artifacts
from . import render as R
from .log import WORKER_THREAD, iso_z, node_info, utc_now
from .project import ProjectError
from .selector import select
from .warehouse import DatabaseError, Warehouse, load_delta

PRINTER_WIDTH = 80


def fancy_line(message, status, index, total, seconds=None, width=PRINTER_WIDTH):
    progress = f"{index} of {total} " if index is not None else ""
    justified = f"{progress}{message} ".ljust(width, ".")
    timing = f" in {seconds:0.2f}s" if seconds is not None else ""
    return f"{justified} [{status}{timing}]"


class NodeFailure(Exception):
    def __init__(self, text):
        super().__init__(text)
        self.text = text


def _indent(text):
    return "\n".join("  " + line for line in str(text).split("\n"))


def _error_header(kind, node):
    return f"{kind} Error in {node.resource_type} {node.name} ({node.original_file_path})"


class Runner:
    """One invocation's work: compiling, executing and recording results."""

    def __init__(self, inv, project, log):
        self.inv = inv
        self.project = project
        self.log = log
        self.flags = inv.flags
        self.controls = inv.controls
        self.compiled = {}
        self.warehouse = None
        self._graph = None

    # plumbing

    def fancy(self, message, status, index, total, seconds=None):
        try:
            width = int(self.flags.get("printer-width") or PRINTER_WIDTH)
        except ValueError:
            width = PRINTER_WIDTH
        return fancy_line(message, status, index, total, seconds, width)

    def connect(self):
        if self.warehouse is None:
            try:
                self.warehouse = Warehouse(self.project.target["path"], self.project.attached,
                                           delta=load_delta(self.inv.controls.get("delta")))
            except DatabaseError as err:
                raise ProjectError("Runtime Error", f"Database Error\n  {err}") from err
        return self.warehouse

    def close(self):
        if self.warehouse is not None:
            self.warehouse.close()

    def target_dir(self):
        return self.inv.target_path

    def write(self, name, document):
        if self.flags.get("write_json", True) and not self.controls.get("no_artifacts"):
            artifacts.write_json(os.path.join(self.target_dir(), name), document)

    def write_manifest(self):
        self.write("manifest.json", artifacts.manifest(self.project, self.inv, self.compiled))

    def graph_context(self):
        """The `graph` variable: the project's nodes and sources as the manifest describes them (built once)."""
        if self._graph is None:
            nodes = {uid: artifacts.node_dict(n, None) for uid, n in self.project.nodes.items()}
            sources = {uid: artifacts.source_dict(n) for uid, n in self.project.sources.items()}
            self._graph = {"nodes": nodes, "sources": sources, "exposures": {}, "metrics": {}, "groups": {}}
        return self._graph

    # compiling

    def context(self, node, ctes, warehouse):
        project = self.project
        empty = self.flags.get("empty")

        def wrap(relation):
            if empty:
                return f"(select * from {relation.render()} limit 0)"
            return relation

        def ref(*args, **kwargs):
            name = args[-1] if args else kwargs.get("name")
            target = project.find_ref(name, kwargs.get("v", kwargs.get("version")))
            if target is None:
                raise R.CompilationError(f"depends on a node named '{name}' which was not found")
            if target.config.get("materialized") == "ephemeral":
                if target.unique_id not in self.compiled:
                    self.compile(target)
                entry = (target.name, self.compiled[target.unique_id])
                if entry not in ctes:
                    ctes.append(entry)
                return R.ephemeral_name(target.name)
            return wrap(R.relation_of(target))

        def source(source_name, table_name):
            target = project.find_source(source_name, table_name)
            if target is None:
                raise R.CompilationError(f"depends on a source named '{source_name}.{table_name}' which was not found")
            return wrap(target.relation())

        this = node.relation() if node is not None else None

        def is_incremental():
            if node is None or node.config.get("materialized") != "incremental":
                return False
            if self.flags.get("full_refresh") or node.config.get("full_refresh"):
                return False
            return warehouse is not None and warehouse.relation_type(node.schema, node.alias or node.name) == "table"

        def run_query(sql):
            if warehouse is None:
                return None
            return warehouse.query(str(sql))

        context = R.base_globals(self.inv.environ)
        context.update({
            "ref": ref, "source": source, "var": project.var, "is_incremental": is_incremental,
            "config": R.ConfigObject(node.config if node is not None else {}),
            "execute": True, "target": dict(project.target), "adapter": R.Adapter(warehouse),
            "run_query": run_query, "this": this, "graph": self.graph_context(),
            "project_name": project.name, "model": artifacts.node_dict(node, None) if node is not None else {},
            "flags": {"FULL_REFRESH": bool(self.flags.get("full_refresh"))},
        })
        return context

    def compile(self, node):
        """The node's compiled SQL (kept for the manifest); raises NodeFailure."""
        if node.unique_id in self.compiled:
            return self.compiled[node.unique_id]
        warehouse = self.connect() if node.resource_type != "seed" else None
        if node.resource_type == "seed":
            return None
        ctes = []
        try:
            if node.test_metadata is not None:
                sql = self.generic_test_sql(node, ctes, warehouse)
            else:
                sql = R.render(self.project.env, node.raw_code, self.context(node, ctes, warehouse),
                               self.project.macro_library)
        except R.CompilationError as err:
            raise NodeFailure(f"{_error_header('Compilation', node)}\n{_indent(err)}") from err
        except DatabaseError as err:
            raise NodeFailure(f"{_error_header('Database', node)}\n  {err}") from err
        except NodeFailure:
            raise
        except Exception as err:  # a Python error raised from inside the template
            raise NodeFailure(f"{_error_header('Compilation', node)}\n  {type(err).__name__}: {err}") from err
        sql = R.inject_ctes(sql, ctes)
        self.compiled[node.unique_id] = sql
        self._write_sql("compiled", node, sql)
        return sql

    def _write_sql(self, area, node, sql):
        if self.controls.get("no_artifacts"):
            return
        path = os.path.join(self.target_dir(), area, node.package_name, node.original_file_path)
        if node.test_metadata is not None:
            path = os.path.join(path, (node.alias or node.name) + ".sql")
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(sql)
        except OSError:
            pass

    def generic_test_sql(self, node, ctes, warehouse):
        name, target_id, column, args = node.generic
        context = self.context(node, ctes, warehouse)
        if target_id.startswith("source."):
            parts = target_id.split(".")
            model = context["source"](parts[2], parts[3])
        else:
            model = context["ref"](target_id.split(".")[-1])
        where = node.config.get("where")
        if where:
            model = f"(select * from {model} where {where}) dbt_subquery"
        col = column
        if name == "not_null":
            return f"\n\n\n\nselect {col}\nfrom {model}\nwhere {col} is null\n\n\n"
        if name == "unique":
            return (f"\n\n\nselect\n    {col} as unique_field,\n    count(*) as n_records\n\nfrom {model}\n"
                    f"where {col} is not null\ngroup by {col}\nhaving count(*) > 1\n\n\n")
        if name == "accepted_values":
            quote_values = args.get("quote", True)
            values = ", ".join(("'" + str(v).replace("'", "''") + "'") if quote_values else str(v)
                               for v in args.get("values") or [])
            return (f"\n\nwith all_values as (\n\n    select\n        {col} as value_field,\n"
                    f"        count(*) as n_records\n\n    from {model}\n    group by {col}\n\n)\n\n"
                    f"select *\nfrom all_values\nwhere value_field not in (\n    {values}\n)\n\n\n")
        if name == "relationships":
            to = str(args.get("to", ""))
            match = re.match(r"\s*ref\(\s*['\"]([^'\"]+)['\"]\s*\)\s*$", to)
            if match:
                parent = context["ref"](match.group(1))
            else:
                smatch = re.match(r"\s*source\(\s*['\"]([^'\"]+)['\"]\s*,\s*['\"]([^'\"]+)['\"]\s*\)\s*$", to)
                parent = context["source"](smatch.group(1), smatch.group(2))
            field = args.get("field")
            return (f"\n\nwith child as (\n    select {col} as from_field\n    from {model}\n"
                    f"    where {col} is not null\n),\n\nparent as (\n    select {field} as to_field\n"
                    f"    from {parent}\n)\n\nselect\n    from_field\n\nfrom child\nleft join parent\n"
                    f"    on child.from_field = parent.to_field\n\nwhere parent.to_field is null\n\n\n")
        raise R.CompilationError(f"'test_{name}' is undefined")

    # executing one node

    def description(self, node):
        relation = f"{node.schema}.{node.alias or node.name}"
        if node.resource_type == "model":
            return f"sql {node.config.get('materialized')} model {relation}"
        if node.resource_type == "seed":
            return f"seed file {relation}"
        if node.resource_type == "snapshot":
            return f"snapshot {relation}"
        return f"test {node.name}"

    def execute(self, node):
        """Returns (status, message, failures, adapter_response) or raises NodeFailure."""
        forced = self.controls.get("fail") or set()
        warehouse = self.connect()
        if node.resource_type == "seed":
            if node.unique_id in forced or node.name in forced:
                raise NodeFailure(f"{_error_header('Database', node)}\n  forced failure (STANDIN_DBT_FAIL)")
            try:
                message, rows = warehouse.load_seed(node.relation(), node.seed_file,
                                                    node.config.get("column_types") or {},
                                                    self.flags.get("full_refresh"))
            except DatabaseError as err:
                raise NodeFailure(f"Runtime Error in seed {node.name} ({node.original_file_path})\n"
                                  f"  {err}") from err
            return "success", message, 0, {"_message": message, "code": "INSERT", "rows_affected": rows}
        sql = self.compile(node)
        self._write_sql("run", node, sql)
        compiled_at = f"compiled code at target/run/{node.package_name}/{node.original_file_path}"
        if node.unique_id in forced or node.name in forced:
            if node.resource_type == "test":
                return self._test_verdict(node, 1)
            raise NodeFailure(f"{_error_header('Database', node)}\n  forced failure (STANDIN_DBT_FAIL)\n"
                              f"  {compiled_at}")
        try:
            if node.resource_type == "test":
                names, rows, _ = warehouse.execute(
                    f"select count(*) as failures from (\n{sql}\n) dbt_internal_test")
                return self._test_verdict(node, rows[0][0])
            materialized = node.config.get("materialized")
            relation = node.relation()
            if node.resource_type == "snapshot":
                message, rows = warehouse.snapshot(relation, sql, node.config)
            elif materialized == "view":
                message, rows = warehouse.materialize_view(relation, sql)
            elif materialized == "table":
                message, rows = warehouse.materialize_table(relation, sql)
            elif materialized == "incremental":
                message, rows = warehouse.materialize_incremental(
                    relation, sql, node.config.get("unique_key"),
                    self.flags.get("full_refresh") or node.config.get("full_refresh"))
            elif materialized == "ephemeral":
                return "success", "OK", None, {}
            else:
                raise NodeFailure(f"{_error_header('Compilation', node)}\n  No materialization "
                                  f"'{materialized}' was found for adapter sqlite! (searched types 'default' "
                                  "and 'sqlite')")
        except DatabaseError as err:
            where = f"\n  {compiled_at}"
            raise NodeFailure(f"{_error_header('Database', node)}\n  {err}{where}") from err
        response = {"_message": message, "code": message.split(" ")[0]}
        if rows is not None:
            response["rows_affected"] = rows
        return "success", message, None, response

    def _test_verdict(self, node, failures):
        severity = str(node.config.get("severity") or "ERROR").upper()
        error_if = node.config.get("error_if") or "!= 0"
        warn_if = node.config.get("warn_if") or "!= 0"
        if severity == "ERROR" and _compare(failures, error_if):
            return "fail", f"Got {failures} result{'s' if failures != 1 else ''}, configured to fail if {error_if}", \
                failures, {}
        if _compare(failures, warn_if):
            return "warn", f"Got {failures} result{'s' if failures != 1 else ''}, configured to warn if {warn_if}", \
                failures, {}
        return "pass", None, failures, {}

    # the node loop shared by build, run, seed, snapshot and test

    def run_nodes(self, which):
        project = self.project
        everything = dict(project.nodes)
        everything.update(project.sources)
        chosen = select(everything, self.flags.get("select"), self.flags.get("exclude"),
                        self.flags.get("indirect_selection") or "eager")
        kinds = {"build": {"model", "seed", "snapshot", "test"}, "run": {"model"}, "seed": {"seed"},
                 "snapshot": {"snapshot"}, "test": {"test"}, "compile": {"model", "snapshot", "test"}}[which]
        wanted = set(self.flags.get("resource_types") or []) or None
        excluded = set(self.flags.get("exclude_resource_types") or [])
        if "data_test" in excluded:
            excluded.add("test")
        if wanted is not None and "data_test" in wanted:
            wanted.add("test")
        run_ids = []
        for uid in chosen:
            node = project.nodes.get(uid)
            if node is None or node.resource_type not in kinds:
                continue
            if wanted is not None and node.resource_type not in wanted:
                continue
            if node.resource_type in excluded:
                continue
            if node.resource_type == "model" and node.config.get("materialized") == "ephemeral" and which != "compile":
                continue
            run_ids.append(uid)
        order = self._order(run_ids, which == "build")
        return order

    def _order(self, ids, tests_gate):
        """Dependency order; in build, nodes also wait for the tests of what they read."""
        nodes = self.project.nodes
        idset = set(ids)
        waits = {uid: set() for uid in ids}
        for uid in ids:
            waits[uid].update(self._upstream_in(uid, idset))
        if tests_gate:
            # As dbt's test edges: a test gates every node built after all it reads, whether or
            # not what it tests is built in this run.
            tests = [u for u in ids if nodes[u].resource_type == "test"]
            for uid in ids:
                if nodes[uid].resource_type == "test":
                    continue
                above = self.ancestors(uid)
                waits[uid].update(t for t in tests if nodes[t].depends_nodes
                                  and all(p in above for p in nodes[t].depends_nodes))
        self.waits = waits
        order, done = [], set()
        pending = sorted(ids, key=lambda u: (0 if nodes[u].resource_type != "test" else 1, u))
        while pending:
            ready = [u for u in pending if waits[u] <= done]
            if not ready:
                ready = [u for u in pending if {w for w in waits[u] if nodes[w].resource_type != "test"} <= done]
                ready = ready or pending[:1]
            # Prefer a test as soon as it can run, then nodes in id order.
            tests = [u for u in ready if nodes[u].resource_type == "test"]
            pick = tests[0] if tests else ready[0]
            order.append(pick)
            done.add(pick)
            pending.remove(pick)
        return order

    def ancestors(self, uid):
        nodes = self.project.nodes
        found, stack = set(), list(nodes[uid].depends_nodes)
        while stack:
            current = stack.pop()
            if current in found:
                continue
            found.add(current)
            if current in nodes:
                stack.extend(nodes[current].depends_nodes)
        return found

    def _upstream_in(self, uid, within):
        """Nodes of `within` upstream of uid, looking through nodes outside it (ephemerals included)."""
        nodes = self.project.nodes
        found, stack, seen = set(), list(nodes[uid].depends_nodes), set()
        while stack:
            current = stack.pop()
            if current in seen:
                continue
            seen.add(current)
            if current in within:
                found.add(current)
                continue
            if current in nodes:
                stack.extend(nodes[current].depends_nodes)
        return found

    def run_hooks(self, when):
        """The project's on-run-start or on-run-end hooks; gives run results and whether all passed."""
        hooks = self.project.settings.get(when) or []
        if isinstance(hooks, str):
            hooks = [hooks]
        if not hooks:
            return [], True
        log = self.log
        log.fire("HooksRunning", "Q026", "info",
                 f"Running {len(hooks)} {when} hook{'s' if len(hooks) != 1 else ''}",
                 {"hook_type": when, "num_hooks": len(hooks)})
        results, ok = [], True
        for index, hook in enumerate(hooks, start=1):
            name = f"{self.project.name}.{when}.{index - 1}"
            uid = f"operation.{self.project.name}.{self.project.name}-{when}-{index - 1}"
            log.fire("LogHookStartLine", "Q032", "info", self.fancy(f"START hook: {name}", "RUN", index, len(hooks)),
                     {"statement": name, "index": index, "total": len(hooks)})
            start, clock = utc_now(), time.time()
            try:
                sql = self.render_inline(str(hook))
                self.connect().script(sql)
                status, message = "success", "OK"
            except (DatabaseError, ProjectError) as err:
                status, message, ok = "error", f"Database Error in operation {name}\n  {err}", False
            seconds = time.time() - clock
            log.fire("LogHookEndLine", "Q033", "info" if status == "success" else "error",
                     self.fancy(f"{'OK' if status == 'success' else 'ERROR'} hook: {name}",
                                "OK" if status == "success" else "ERROR", index, len(hooks), seconds),
                     {"statement": name, "status": status, "index": index, "total": len(hooks),
                      "execution_time": seconds})
            results.append({"status": status,
                            "timing": [{"name": "execute", "started_at": iso_z(start), "completed_at": iso_z(utc_now())}],
                            "thread_id": "main", "execution_time": seconds, "adapter_response": {},
                            "message": message, "failures": None, "unique_id": uid, "compiled": True,
                            "compiled_code": None, "relation_name": None, "batch_results": None})
        log.fire("Formatting", "Z017", "info", "", {"msg": ""})
        return results, ok

    def execute_nodes(self, which):
        order = self.run_nodes(which)
        log = self.log
        total = len(order)
        self.write_manifest()
        threads = self.flags.get("threads") or self.project.target.get("threads") or 1
        log.fire("Formatting", "Z017", "info", "", {"msg": ""})
        log.fire("ConcurrencyLine", "Q027", "info",
                 f"Concurrency: {threads} threads (target='{self.project.target['name']}')",
                 {"node_count": total, "num_threads": threads, "target_name": self.project.target["name"]})
        log.fire("Formatting", "Z017", "info", "", {"msg": ""})
        results, statuses, messages = [], {}, {}
        hook_results, hooks_ok = self.run_hooks("on-run-start")
        results.extend(hook_results)
        failed = set()
        started = time.time()
        fail_fast = self.flags.get("fail_fast")
        stop = False
        for index, uid in enumerate(order, start=1):
            node = self.project.nodes[uid]
            blockers = self._upstream_in(uid, failed)
            if node.resource_type == "test":
                blockers |= {p for p in node.depends_nodes if p in failed}
            blockers |= {w for w in self.waits.get(uid, ()) if w in failed}
            start_moment = utc_now()
            start_naive = start_moment.strftime("%Y-%m-%dT%H:%M:%S.%f")
            info = node_info(node, "started", start_naive)
            if blockers or stop or not hooks_ok:
                status, message, failures, response = "skipped", None, None, {}
                log.fire("SkippingDetails", "Q034", "info",
                         self.fancy(f"SKIP {'test' if node.resource_type == 'test' else 'relation'} "
                                    f"{node.name if node.resource_type == 'test' else node.schema + '.' + (node.alias or node.name)}",
                                    "SKIP", index, total),
                         {"node_info": info, "index": index, "total": total, "resource_type": node.resource_type,
                          "schema": node.schema, "node_name": node.name}, WORKER_THREAD)
                timing = []
                elapsed = 0.0
                failed.add(uid)
                finished_naive = utc_now().strftime("%Y-%m-%dT%H:%M:%S.%f")
            else:
                log.fire("NodeStart", "Q024", "debug", f"Began running node {uid}", {"node_info": info},
                         WORKER_THREAD)
                log.fire("LogStartLine", "Q011", "info",
                         self.fancy(f"START {self.description(node)}", "RUN", index, total),
                         {"node_info": info, "description": self.description(node), "index": index,
                          "total": total}, WORKER_THREAD)
                self.pause()
                self.hold(node)
                clock = time.time()
                compile_start = utc_now()
                timing = []
                try:
                    if node.resource_type != "seed":
                        self.compile(node)
                    compile_end = utc_now()
                    timing.append({"name": "compile", "started_at": iso_z(compile_start),
                                   "completed_at": iso_z(compile_end)})
                    execute_start = utc_now()
                    status, message, failures, response = self.execute(node)
                    timing.append({"name": "execute", "started_at": iso_z(execute_start),
                                   "completed_at": iso_z(utc_now())})
                except NodeFailure as err:
                    if not timing:
                        timing.append({"name": "compile", "started_at": iso_z(compile_start),
                                       "completed_at": iso_z(utc_now())})
                    status, message, failures, response = "error", err.text, None, {}
                elapsed = time.time() - clock
                finished_naive = utc_now().strftime("%Y-%m-%dT%H:%M:%S.%f")
                self._log_result(node, status, message, failures, index, total, elapsed,
                                 node_info(node, status, start_naive, finished_naive))
            if status in ("error", "fail"):
                failed.add(uid)
                if fail_fast:
                    stop = True
            statuses[uid] = status
            messages[uid] = message
            run_result = {"adapter_response": response, "execution_time": elapsed, "message": message,
                          "num_failures": failures, "status": status, "thread": WORKER_THREAD,
                          "timing_info": timing}
            log.fire("NodeFinished", "Q025", "debug", f"Finished running node {uid}",
                     {"node_info": node_info(node, status, start_naive, finished_naive), "run_result": run_result},
                     WORKER_THREAD)
            results.append({
                "status": status, "timing": timing, "thread_id": WORKER_THREAD, "execution_time": elapsed,
                "adapter_response": response, "message": message, "failures": failures, "unique_id": uid,
                "compiled": uid in self.compiled, "compiled_code": self.compiled.get(uid),
                "relation_name": node.relation_name, "batch_results": None,
            })
        end_results, end_ok = self.run_hooks("on-run-end")
        results.extend(end_results)
        elapsed_all = time.time() - started
        self._summary(order, statuses, messages, elapsed_all, which)
        self.write_manifest()
        self.write("run_results.json", artifacts.run_results(self.inv, results, elapsed_all, self.inv.args_record()))
        broken = any(s in ("error", "fail") for s in statuses.values()) or not hooks_ok or not end_ok
        return 1 if broken else 0

    def _log_result(self, node, status, message, failures, index, total, seconds, info):
        log = self.log
        data = {"node_info": info, "index": index, "total": total, "execution_time": seconds, "status": status}
        relation = f"{node.schema}.{node.alias or node.name}"
        if node.resource_type == "test":
            word = {"pass": "PASS", "fail": f"FAIL {failures}", "warn": f"WARN {failures}", "error": "ERROR"}[status]
            level = {"pass": "info", "fail": "error", "warn": "warn", "error": "error"}[status]
            data.update({"name": node.name, "num_failures": failures or 0, "num_models": total})
            log.fire("LogTestResult", "Q007", level, self.fancy(f"{word} {node.name}", word, index, total, seconds),
                     data, WORKER_THREAD)
            return
        ok = status == "success"
        if node.resource_type == "seed":
            text = f"OK loaded seed file {relation}" if ok else f"ERROR loading seed file {relation}"
            name, code = "LogSeedResult", "Q016"
            data.update({"schema": node.schema, "relation": node.alias or node.name, "result_message": message})
        elif node.resource_type == "snapshot":
            text = f"OK snapshotted {relation}" if ok else f"ERROR snapshotting {relation}"
            name, code = "LogSnapshotResult", "Q015"
            data.update({"description": f"snapshot {relation}", "result_message": message})
        else:
            text = (f"OK created {self.description(node)}" if ok else f"ERROR creating {self.description(node)}")
            name, code = "LogModelResult", "Q012"
            data.update({"description": self.description(node)})
        word = (message or "OK") if ok else "ERROR"
        log.fire(name, code, "info" if ok else "error", self.fancy(text, word, index, total, seconds), data,
                 WORKER_THREAD)

    def _summary(self, order, statuses, messages, elapsed, which):
        log = self.log
        nodes = self.project.nodes
        kinds = {}
        for uid in order:
            node = nodes[uid]
            if node.resource_type == "model":
                word = f"{node.config.get('materialized')} model"
            elif node.resource_type == "test":
                word = "data test"
            else:
                word = node.resource_type
            kinds[word] = kinds.get(word, 0) + 1
        stat_line = ", ".join(f"{n} {w}{'s' if n != 1 else ''}" for w, n in sorted(kinds.items())) or "0 nodes"
        log.fire("Formatting", "Z017", "info", "", {"msg": ""})
        secs = f" in 0 hours 0 minutes and {elapsed:0.2f} seconds"
        log.fire("FinishedRunningStats", "E047", "info", f"Finished running {stat_line}{secs} ({elapsed:0.2f}s).",
                 {"execution": secs, "execution_time": elapsed, "stat_line": stat_line})
        errors = [u for u in order if statuses[u] in ("error", "fail")]
        warns = [u for u in order if statuses[u] == "warn"]
        log.fire("Formatting", "Z017", "info", "", {"msg": ""})
        if not errors and not warns:
            log.fire("EndOfRunSummary", "Z030", "info", "Completed successfully",
                     {"keyboard_interrupt": False, "num_errors": 0, "num_warnings": 0})
        else:
            log.fire("EndOfRunSummary", "Z030", "info" if errors else "warn",
                     f"Completed with {len(errors)} error{'s' if len(errors) != 1 else ''} and "
                     f"{len(warns)} warning{'s' if len(warns) != 1 else ''}:",
                     {"keyboard_interrupt": False, "num_errors": len(errors), "num_warnings": len(warns)})
            for uid in warns + errors:
                node = nodes[uid]
                info = node_info(node, "None")
                log.fire("Formatting", "Z017", "info", "", {"msg": ""})
                if statuses[uid] == "error":
                    log.fire("RunResultError", "Z024", "error", "  " + messages[uid],
                             {"msg": messages[uid], "node_info": info})
                else:
                    level = "error" if statuses[uid] == "fail" else "warn"
                    name, code, word = ("RunResultFailure", "Z022", "Failure") if level == "error" else \
                        ("RunResultWarning", "Z021", "Warning")
                    log.fire(name, code, level, f"{word} in test {node.name} ({node.original_file_path})",
                             {"node_info": info, "node_name": node.name, "path": node.original_file_path,
                              "resource_type": "test"})
                    log.fire("RunResultError", "Z024", level, "  " + messages[uid],
                             {"msg": messages[uid], "node_info": info})
                    log.fire("SQLCompiledPath", "Z026", "info",
                             f"  compiled code at target/compiled/{node.package_name}/{node.original_file_path}",
                             {"node_info": info, "path": f"target/compiled/{node.package_name}/"
                                                         f"{node.original_file_path}"})
        counts = {"pass": 0, "warn": 0, "error": 0, "skip": 0}
        for uid in order:
            status = statuses[uid]
            key = {"success": "pass", "pass": "pass", "warn": "warn", "error": "error", "fail": "error",
                   "skipped": "skip"}[status]
            counts[key] += 1
        counts["total"] = len(order)
        log.fire("Formatting", "Z017", "info", "", {"msg": ""})
        log.fire("StatsLine", "Z023", "info",
                 f"Done. PASS={counts['pass']} WARN={counts['warn']} ERROR={counts['error']} SKIP={counts['skip']} "
                 f"TOTAL={counts['total']}", {"stats": counts})

    # compile

    def compile_all(self):
        order = self.run_nodes("compile")
        self.write_manifest()
        results, status = [], 0
        for uid in order:
            node = self.project.nodes[uid]
            start = utc_now()
            self.pause()
            try:
                self.compile(node)
                outcome, message = "success", None
            except NodeFailure as err:
                outcome, message = "error", err.text
                status = 1
                self.log.fire("RunResultError", "Z024", "error", "  " + err.text,
                              {"msg": err.text, "node_info": node_info(node, "error")})
            timing = [{"name": "compile", "started_at": iso_z(start), "completed_at": iso_z(utc_now())}]
            results.append({"status": outcome, "timing": timing, "thread_id": WORKER_THREAD,
                            "execution_time": 0.0, "adapter_response": {}, "message": message, "failures": None,
                            "unique_id": uid, "compiled": uid in self.compiled,
                            "compiled_code": self.compiled.get(uid), "relation_name": node.relation_name,
                            "batch_results": None})
        self.write_manifest()
        self.write("run_results.json", artifacts.run_results(self.inv, results, 0.0, self.inv.args_record()))
        return status

    # inline queries

    def pause(self):
        """The STANDIN_DBT_SLEEP control: time for a test to stop dbt part-way."""
        if self.controls.get("sleep"):
            time.sleep(self.controls["sleep"])

    # How long a node waits at most for the STANDIN_DBT_HOLD file to go, so that a test that fails
    # before it removes the file leaves no dbt behind for good.
    HOLD_BOUND_SECONDS = 600

    def hold(self, node):
        """The STANDIN_DBT_HOLD control: while the file exists, a node that has started waits, so a
        test sees a run in progress for as long as it needs and then lets it go on. With
        STANDIN_DBT_HOLD_AT only the nodes it names wait."""
        path = self.controls.get("hold")
        if not path:
            return
        only = self.controls.get("hold_at")
        if only and node.unique_id not in only and node.name not in only:
            return
        deadline = time.monotonic() + self.HOLD_BOUND_SECONDS
        while os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.05)

    def render_inline(self, text):
        warehouse = self.connect()
        ctes = []
        try:
            sql = R.render(self.project.env, text, self.context(None, ctes, warehouse), self.project.macro_library)
        except R.CompilationError as err:
            raise ProjectError("Compilation Error in sql_operation inline_query (from remote system.sql)",
                               str(err)) from err
        return R.inject_ctes(sql, ctes)

    def inline_result(self, sql, status):
        uid = f"sql_operation.{self.project.name}.inline_query"
        now = iso_z(utc_now())
        result = {"status": status, "timing": [{"name": "compile", "started_at": now, "completed_at": now}],
                  "thread_id": "Thread-1", "execution_time": 0.0, "adapter_response": {}, "message": None,
                  "failures": None, "unique_id": uid, "compiled": True, "compiled_code": sql,
                  "relation_name": None, "batch_results": None}
        self.write("run_results.json", artifacts.run_results(self.inv, [result], 0.0, self.inv.args_record()))

    def show_inline(self, text, limit, output):
        self.write_manifest()
        self.pause()
        sql = self.render_inline(text)
        uid = f"sql_operation.{self.project.name}.inline_query"
        query = sql if limit is None or limit < 0 else f"select * from (\n{sql}\n) limit {int(limit)}"
        try:
            table = self.connect().query(query)
        except DatabaseError as err:
            raise ProjectError("Runtime Error", f"Database Error in sql_operation inline_query "
                                                f"(from remote system.sql)\n  {err}") from err
        rows = [dict(zip(table.column_names, r.values())) for r in table.rows]
        preview = json.dumps(rows, default=str)
        if output == "json":
            msg = json.dumps({"show": rows}, indent=2, default=str)
        else:
            msg = "Previewing inline node:\n" + _text_table(table)
        self.log.fire("ShowNode", "Q041", "info", msg,
                      {"is_inline": True, "node_name": "inline_query", "output_format": output,
                       "preview": preview, "quiet": bool(self.flags.get("quiet")), "unique_id": uid})
        self.inline_result(sql, "success")
        self.write_manifest()
        return 0

    def compile_inline(self, text, output):
        self.write_manifest()
        self.pause()
        sql = self.render_inline(text)
        uid = f"sql_operation.{self.project.name}.inline_query"
        msg = json.dumps({"compiled": sql}, indent=2) if output == "json" else f"Compiled inline node is:\n{sql}"
        self.log.fire("CompiledNode", "Q042", "info", msg,
                      {"compiled": sql, "is_inline": True, "node_name": "inline_query", "output_format": output,
                       "quiet": bool(self.flags.get("quiet")), "unique_id": uid})
        self.inline_result(sql, "success")
        self.write_manifest()
        return 0

    def show_node(self, limit, output):
        self.flags["indirect_selection"] = "empty"
        order = self.run_nodes("compile")
        if len(order) != 1:
            raise ProjectError("Runtime Error", f"dbt show selects one node, and {len(order)} were selected")
        node = self.project.nodes[order[0]]
        self.write_manifest()
        try:
            sql = self.compile(node)
        except NodeFailure as err:
            raise ProjectError("Runtime Error", err.text) from err
        try:
            table = self.connect().query(f"select * from (\n{sql}\n) limit {int(limit if limit is not None else 5)}")
        except DatabaseError as err:
            raise ProjectError("Runtime Error", f"{_error_header('Database', node)}\n  {err}") from err
        rows = [dict(zip(table.column_names, r.values())) for r in table.rows]
        msg = json.dumps({"node": node.name, "show": rows}, indent=2, default=str) if output == "json" else \
            f"Previewing node '{node.name}':\n" + _text_table(table)
        self.log.fire("ShowNode", "Q041", "info", msg,
                      {"is_inline": False, "node_name": node.name, "output_format": output,
                       "preview": json.dumps(rows, default=str), "quiet": bool(self.flags.get("quiet")),
                       "unique_id": node.unique_id})
        self.write_manifest()
        return 0

    # source freshness

    def freshness(self, output_path):
        everything = dict(self.project.nodes)
        everything.update(self.project.sources)
        chosen = select(everything, self.flags.get("select") or ["source:*"], self.flags.get("exclude"), "empty")
        sources = [self.project.sources[u] for u in sorted(chosen) if u in self.project.sources
                   and self.project.sources[u].freshness and self.project.sources[u].loaded_at_field]
        self.write_manifest()
        log = self.log
        total = len(sources)
        log.fire("Formatting", "Z017", "info", "", {"msg": ""})
        log.fire("ConcurrencyLine", "Q027", "info",
                 f"Concurrency: 1 threads (target='{self.project.target['name']}')",
                 {"node_count": total, "num_threads": 1, "target_name": self.project.target["name"]})
        log.fire("Formatting", "Z017", "info", "", {"msg": ""})
        results, worst = [], 0
        clock = time.time()
        warehouse = self.connect()
        self.run_hooks("on-run-start")
        for index, node in enumerate(sources, start=1):
            info = node_info(node, "started")
            label = f"freshness of {node.source_name}.{node.name}"
            log.fire("NodeStart", "Q024", "debug", f"Began running node {node.unique_id}", {"node_info": info},
                     WORKER_THREAD)
            log.fire("LogStartLine", "Q011", "info", self.fancy(f"START {label}", "RUN", index, total),
                     {"node_info": info, "description": label, "index": index, "total": total}, WORKER_THREAD)
            self.pause()
            start = utc_now()
            tick = time.time()
            try:
                where = (node.freshness or {}).get("filter")
                names, rows, _ = warehouse.execute(
                    f"select max({node.loaded_at_field}) as max_loaded_at from {node.relation().render()}"
                    + (f" where {where}" if where else ""))
                loaded = _parse_time(rows[0][0])
                if loaded is None:
                    raise DatabaseError(f"{node.loaded_at_field} has no readable time in "
                                        f"{node.relation().render()}")
                snapshotted = utc_now()
                age = (snapshotted - loaded).total_seconds()
                status = _freshness_status(node.freshness, age)
                seconds = time.time() - tick
                end = utc_now()
                results.append({
                    "unique_id": node.unique_id, "max_loaded_at": loaded.isoformat(),
                    "snapshotted_at": snapshotted.isoformat(), "max_loaded_at_time_ago_in_s": age,
                    "status": status, "criteria": node.freshness,
                    "adapter_response": {"_message": "OK", "code": "OK", "rows_affected": 1},
                    "timing": [{"name": "compile", "started_at": iso_z(start), "completed_at": iso_z(start)},
                               {"name": "execute", "started_at": iso_z(start), "completed_at": iso_z(end)}],
                    "thread_id": WORKER_THREAD, "execution_time": seconds,
                })
                word = {"pass": "PASS", "warn": "WARN", "error": "ERROR STALE"}[status]
                level = {"pass": "info", "warn": "warn", "error": "error"}[status]
                if status == "error":
                    worst = 1
            except DatabaseError as err:
                status, word, level, seconds = "runtime error", "ERROR", "error", time.time() - tick
                worst = 1
                results.append({"unique_id": node.unique_id, "error": f"Database Error\n  {err}",
                                "status": "runtime error"})
            log.fire("LogFreshnessResult", "Q018", level,
                     self.fancy(f"{word} {label}", word, index, total, seconds),
                     {"node_info": node_info(node, status), "index": index, "total": total,
                      "execution_time": seconds, "source_name": node.source_name, "table_name": node.name,
                      "status": status}, WORKER_THREAD)
            log.fire("NodeFinished", "Q025", "debug", f"Finished running node {node.unique_id}",
                     {"node_info": node_info(node, status),
                      "run_result": {"status": status, "execution_time": seconds, "thread": WORKER_THREAD,
                                     "timing_info": [], "message": None, "adapter_response": {},
                                     "num_failures": None}}, WORKER_THREAD)
        elapsed = time.time() - clock
        log.fire("Formatting", "Z017", "info", "", {"msg": ""})
        log.fire("FinishedRunningStats", "E047", "info",
                 f"Finished running {total} source{'s' if total != 1 else ''} in 0 hours 0 minutes and "
                 f"{elapsed:0.2f} seconds ({elapsed:0.2f}s).",
                 {"execution": "", "execution_time": elapsed, "stat_line": f"{total} sources"})
        document = artifacts.sources_document(self.inv, results, elapsed)
        if self.flags.get("write_json", True) and not self.controls.get("no_artifacts"):
            artifacts.write_json(output_path or os.path.join(self.target_dir(), "sources.json"), document)
        self.write_manifest()
        return worst

    def docs_generate(self):
        # dbt compiles the project before it documents it, so the manifest it writes holds the
        # compiled SQL of every node it compiled.
        for uid in self.run_nodes("compile"):
            try:
                self.compile(self.project.nodes[uid])
            except NodeFailure as err:
                self.log.fire("RunResultError", "Z024", "error", "  " + err.text,
                              {"msg": err.text, "node_info": node_info(self.project.nodes[uid], "error")})
                return 1
        self.write_manifest()
        self.write("catalog.json", artifacts.catalog(self.project, self.inv, self.connect()))
        self.log.fire("CatalogWritten", "E041", "info",
                      f"Catalog written to {os.path.join(self.target_dir(), 'catalog.json')}",
                      {"path": os.path.join(self.target_dir(), "catalog.json")})
        return 0


def _compare(value, expression):
    match = re.match(r"\s*(!=|==|>=|<=|>|<|=)\s*(-?\d+(?:\.\d+)?)\s*$", str(expression))
    if not match:
        return value != 0
    op, number = match.group(1), float(match.group(2))
    return {"!=": value != number, "==": value == number, "=": value == number, ">=": value >= number,
            "<=": value <= number, ">": value > number, "<": value < number}[op]


PERIODS = {"minute": 60, "hour": 3600, "day": 86400}


def _freshness_status(criteria, age):
    for key, status in (("error_after", "error"), ("warn_after", "warn")):
        rule = (criteria or {}).get(key) or {}
        if rule.get("count") and rule.get("period") in PERIODS:
            if age > rule["count"] * PERIODS[rule["period"]]:
                return status
    return "pass"


def _parse_time(value):
    if value is None:
        return None
    if isinstance(value, (int, float)):
        return datetime.datetime.fromtimestamp(value, datetime.timezone.utc)
    text = str(value).strip().replace("Z", "+00:00")
    for candidate in (text, text.replace(" ", "T")):
        try:
            moment = datetime.datetime.fromisoformat(candidate)
        except ValueError:
            continue
        if moment.tzinfo is None:
            moment = moment.replace(tzinfo=datetime.timezone.utc)
        return moment
    try:
        return datetime.datetime.strptime(text[:10], "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return None


def _text_table(table):
    names = table.column_names
    rows = [[("" if v is None else str(v)) for v in r.values()] for r in table.rows]
    widths = [max([len(n)] + [len(r[i]) for r in rows]) for i, n in enumerate(names)]
    line = "| " + " | ".join(n.ljust(w) for n, w in zip(names, widths)) + " |"
    rule = "| " + " | ".join("-" * w for w in widths) + " |"
    body = ["| " + " | ".join(v.ljust(w) for v, w in zip(r, widths)) + " |" for r in rows]
    return "\n".join([line, rule] + body)

