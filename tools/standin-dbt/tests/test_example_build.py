"""Building the bundled example project: the warehouse, the artifacts and the JSON log lines."""

import datetime
import json
import os
import unittest

import reader_rules
from support import Scratch, events, fixtures_dir, log_lines

RELATION_CHECK = (
    "{%- set missing = [] -%}{%- set ns = namespace(checked=0) -%}{%- if execute -%}{%- for n in "
    "graph.nodes.values() if n.resource_type in ('model', 'seed', 'snapshot') and n.config.materialized != "
    "'ephemeral' -%}{%- set ns.checked = ns.checked + 1 -%}{%- if adapter.get_relation(n.database, n.schema, "
    "n.alias) is none -%}{%- do missing.append(n.unique_id) -%}{%- endif -%}{%- endfor -%}{%- endif -%}select "
    "'{{ tojson({\"nuv_relation_check\": 1, \"checked\": ns.checked, \"missing\": missing}) }}' as nuv_relations"
)

TARGET_CHECK = (
    "{%- set raw = (target.get(\"host\") or target.get(\"account\") or target.get(\"server\") or "
    "target.get(\"path\") or target.get(\"project\") or \"\") | string -%}{%- set shown = "
    "raw.split(\"?\")[0].split(\"#\")[0].split(\";\")[0] -%}{%- if \"@\" in shown -%}{%- set shown = "
    "shown.split(\"@\")[-1] -%}{%- endif -%}{{ tojson({\"nuv_target\": 1, \"name\": target.get(\"name\"), "
    "\"profile\": target.get(\"profile_name\"), \"type\": target.get(\"type\"), \"location\": shown, "
    "\"location_digest\": (local_md5(raw) if raw else none), \"database\": target.get(\"database\") or "
    "target.get(\"catalog\") or target.get(\"dbname\")}) }}"
)

PROBE = (
    "{%- set out = {} -%}{%- set ns = namespace(probed=0) -%}{%- set qs = @STATEMENTS@ -%}{%- if execute -%}"
    "{%- for s in graph.sources.values() -%}{%- set ns.probed = ns.probed + 1 -%}{%- set k = "
    "s.unique_id|urlencode -%}{%- set rel = adapter.get_relation(s.database, s.schema, s.identifier) -%}"
    "{%- if rel is none -%}{%- do out.update({k: {'missing': 1}}) -%}{%- elif rel.type not in @KINDS@ -%}"
    "{%- do out.update({k: {'kind': (rel.type or '')|string|urlencode}}) -%}@FORMAT@{%- else -%}{%- set rows "
    "= [] -%}{%- for q, cols in qs -%}{%- set r = run_query(q.replace('@PLACEHOLDER@', rel|string)) -%}"
    "{%- set row = {} -%}{%- if r.rows|length > 0 -%}{%- for c in cols if c in r.column_names and "
    "r.rows[0][c] is not none -%}{%- do row.update({c: r.rows[0][c]|string|urlencode}) -%}{%- endfor -%}"
    "{%- endif -%}{%- do rows.append(row) -%}{%- endfor -%}{%- do out.update({k: {'rows': rows}}) -%}"
    "{%- endif -%}{%- endfor -%}{%- endif -%}select '{{ tojson({\"nuv_relation_probe\": 1, \"probed\": "
    "ns.probed, \"sources\": out}) }}' as nuv_probe"
)


def show_answer(stdout, column):
    """The first ShowNode line's one-row answer, read as the relation check reads it."""
    for line in stdout.decode("utf-8").splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("info", {}).get("name") == "ShowNode":
            rows = json.loads(record["data"]["preview"])
            return json.loads(rows[0][column])
    raise AssertionError("no ShowNode line")


def parse_rfc3339(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


class ExampleBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Scratch()
        cls.build = cls.scratch.dbt("build", "--log-level", "debug", json_log=True, check=0, child=True)
        cls.lines = log_lines(cls.build.stdout)
        cls.manifest = cls.scratch.artifact("manifest.json")
        cls.results = cls.scratch.artifact("run_results.json")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.remove()

    def buildable(self):
        return [n for n in self.manifest["nodes"].values()
                if n["resource_type"] in ("model", "seed", "snapshot")
                and n["config"].get("materialized") != "ephemeral"]

    def test_every_relation_is_in_the_database(self):
        tables = {row[0] for row in self.scratch.query("select name from sqlite_master")}
        for node in self.buildable():
            self.assertIn(node["alias"], tables, node["unique_id"])
        kinds = dict(self.scratch.query("select name, type from sqlite_master where type in ('table', 'view')"))
        self.assertEqual(kinds["stg_orders"], "view")
        self.assertEqual(kinds["dim_customers"], "table")
        self.assertNotIn("int_order_payments", kinds)

    def test_every_node_ran_and_passed(self):
        statuses = {r["unique_id"]: r["status"] for r in self.results["results"]}
        expected = [u for u, n in self.manifest["nodes"].items()
                    if not (n["resource_type"] == "model" and n["config"]["materialized"] == "ephemeral")]
        self.assertEqual(sorted(u for u in statuses if not u.startswith("operation.")), sorted(expected))
        for uid, status in statuses.items():
            self.assertIn(status, ("success", "pass"), uid)
        self.assertEqual(self.results["args"]["which"], "build")

    def test_manifest_and_run_results_come_from_one_invocation(self):
        run_id = self.results["metadata"]["invocation_id"]
        self.assertEqual(self.manifest["metadata"]["invocation_id"], run_id)
        self.assertTrue(all(line["info"]["invocation_id"] == run_id for line in self.lines))
        again = self.scratch.dbt("run", "--select", "stg_orders", check=0)
        self.assertEqual(again.returncode, 0)
        rerun = self.scratch.artifact("run_results.json")
        self.assertNotEqual(rerun["metadata"]["invocation_id"], run_id)
        self.assertEqual(self.scratch.artifact("manifest.json")["metadata"]["invocation_id"],
                         rerun["metadata"]["invocation_id"])

    def test_manifest_carries_code_config_and_columns(self):
        nodes = self.manifest["nodes"]
        orders = nodes["model.shop.fct_orders"]
        self.assertEqual(orders["config"]["materialized"], "incremental")
        self.assertEqual(orders["config"]["unique_key"], "order_id")
        self.assertEqual(orders["checksum"]["name"], "sha256")
        self.assertEqual(len(orders["checksum"]["checksum"]), 64)
        self.assertIn("__dbt__cte__int_order_payments", orders["compiled_code"])
        self.assertNotIn("{{", orders["compiled_code"])
        self.assertEqual(orders["depends_on"]["nodes"], ["model.shop.stg_orders", "model.shop.int_order_payments"])
        self.assertIn("amount_paid", orders["columns"])
        payments = nodes["model.shop.stg_payments"]
        self.assertEqual(payments["depends_on"]["macros"], ["macro.shop.cents_to_dollars"])
        self.assertEqual(payments["depends_on"]["nodes"], ["source.shop.shop_raw.payments"])
        relationships = [n for n in nodes.values() if (n.get("test_metadata") or {}).get("name") == "relationships"]
        self.assertTrue(relationships)
        for test in relationships:
            self.assertEqual(len(test["depends_on"]["nodes"]), 2, test["unique_id"])
            self.assertEqual(test["attached_node"], test["depends_on"]["nodes"][-1])
        source = self.manifest["sources"]["source.shop.shop_raw.orders"]
        self.assertEqual(source["loaded_at_field"], "_loaded_at")
        self.assertEqual(source["freshness"]["warn_after"], {"count": 12, "period": "hour"})
        self.assertEqual(self.manifest["parent_map"]["model.shop.stg_orders"], ["source.shop.shop_raw.orders"])
        self.assertIn("model.shop.stg_orders", self.manifest["child_map"]["source.shop.shop_raw.orders"])

    def test_every_macro_a_node_reaches_is_in_the_manifest(self):
        macros = self.manifest["macros"]
        for node in self.manifest["nodes"].values():
            todo, seen = list(node["depends_on"].get("macros", [])), set()
            materialized = node["config"].get("materialized")
            if materialized != "ephemeral":
                todo.append(f"macro.dbt.materialization_{materialized}_default")
            while todo:
                uid = todo.pop()
                if uid in seen:
                    continue
                seen.add(uid)
                self.assertTrue(uid in macros, f"{node['unique_id']} reaches {uid}")
                todo.extend(macros[uid]["depends_on"]["macros"])
        self.assertEqual(self.manifest["nodes"]["model.shop.fct_orders"]["depends_on"]["macros"],
                         ["macro.dbt.is_incremental"])
        land = macros["macro.shop.land_raw_data"]
        self.assertTrue(land["macro_sql"].startswith("{% macro land_raw_data() %}"))
        self.assertTrue(land["macro_sql"].endswith("{% endmacro %}"))

    def test_artifacts_read_under_reader_rules(self):
        freshness_target = os.path.join(self.scratch.root, "freshness")
        self.scratch.dbt("source", "freshness", target=freshness_target, check=0)
        self.scratch.dbt("docs", "generate", target=freshness_target, check=0)
        documents = [
            ("manifest", reader_rules.check_manifest(self.manifest), self.manifest),
            ("run-results", reader_rules.check(reader_rules.RUN_RESULTS, self.results), self.results),
        ]
        sources = self.scratch.artifact("sources.json", freshness_target)
        catalog = self.scratch.artifact("catalog.json", freshness_target)
        documents.append(("sources", reader_rules.check(reader_rules.SOURCES, sources), sources))
        documents.append(("catalog", reader_rules.check(reader_rules.CATALOG, catalog), catalog))
        for kind, problems, document in documents:
            with self.subTest(kind):
                self.assertEqual(problems, [])
                self.assertIsNotNone(reader_rules.schema_version(document, kind))
        self.assertEqual({r["status"] for r in sources["results"]}, {"pass"})
        for result in sources["results"]:
            parse_rfc3339(result["max_loaded_at"])
        columns = catalog["nodes"]["model.shop.dim_customers"]["columns"]
        self.assertEqual(columns["customer_id"]["index"], 1)
        self.assertIn("source.shop.shop_raw.orders", catalog["sources"])
        # docs generate compiles first, as dbt does, so its manifest holds the compiled SQL.
        documented = self.scratch.artifact("manifest.json", freshness_target)
        self.assertIn("from", documented["nodes"]["model.shop.fct_orders"]["compiled_code"])

    def test_log_lines_are_what_the_events_bridge_reads(self):
        levels = {"debug", "info", "warn", "error"}
        for line in self.lines:
            info = line["info"]
            self.assertIn(info["level"], levels)
            self.assertIsInstance(info["msg"], str)
            self.assertRegex(info["ts"][11:19], r"^[0-9:]{8}$")
            parse_rfc3339(info["ts"])
        started = {e["data"]["node_info"]["unique_id"] for e in events(self.lines, "NodeStart")}
        finished = events(self.lines, "NodeFinished")
        self.assertEqual(started, {e["data"]["node_info"]["unique_id"] for e in finished})
        for event in finished:
            self.assertEqual(event["info"]["level"], "debug")
            result = event["data"]["run_result"]
            self.assertIn(result["status"], ("success", "pass"))
            self.assertIsInstance(result["execution_time"], float)
            self.assertTrue(result["thread"])
            names = [t["name"] for t in result["timing_info"]]
            self.assertEqual(names, ["compile", "execute"])
            for timing in result["timing_info"]:
                self.assertLessEqual(parse_rfc3339(timing["started_at"]), parse_rfc3339(timing["completed_at"]))
        seed = [e for e in finished if e["data"]["node_info"]["unique_id"] == "seed.shop.country_codes"][0]
        self.assertEqual(seed["data"]["run_result"]["adapter_response"]["rows_affected"], 5)
        quiet = self.scratch.dbt("build", "--select", "stg_orders", json_log=True, check=0)
        self.assertFalse(events(log_lines(quiet.stdout), "NodeStart"), "debug lines shown at level info")

    def test_log_and_artifact_shapes_follow_real_dbt(self):
        root = fixtures_dir()
        if root is None:
            self.skipTest("NUV_FIXTURES is not set: no real dbt artifacts to compare with")
        with open(os.path.join(root, "dbt-logs", "postgres-build", "build_logs.jsonl"), encoding="utf-8") as handle:
            real = [json.loads(line) for line in handle if line.strip()]
        self.assertEqual(set(real[0]["info"]), set(self.lines[0]["info"]))
        real_finished = events(real, "NodeFinished")[0]
        ours_finished = events(self.lines, "NodeFinished")[0]
        self.assertEqual(set(real_finished["data"]["run_result"]), set(ours_finished["data"]["run_result"]))
        self.assertEqual(set(real_finished["data"]["node_info"]), set(ours_finished["data"]["node_info"]))
        path = os.path.join(root, "jaffle-shop-multiversion", "v12-dbt1.12.0", "manifest.json")
        with open(path, encoding="utf-8") as handle:
            manifest = json.load(handle)
        self.assertEqual(reader_rules.check_manifest(manifest), [], "the rules refuse a real manifest")
        self.assertEqual(manifest["metadata"]["dbt_schema_version"], self.manifest["metadata"]["dbt_schema_version"])
        self.assertEqual(set(manifest), set(self.manifest))
        ours = {}
        for node in list(self.manifest["nodes"].values()) + list(self.manifest["sources"].values()):
            ours.setdefault(node["resource_type"], node)
        newer = {"static_analysis", "latest_version_pointer", "on_error", "sql_header"}
        for node in list(manifest["nodes"].values()) + list(manifest["sources"].values()):
            mine = ours.get(node["resource_type"])
            if mine is None:
                continue
            with self.subTest(node["resource_type"]):
                self.assertEqual(set(node) - set(mine) - {"compiled", "compiled_code", "extra_ctes",
                                                          "extra_ctes_injected"}, set())
                self.assertEqual(set(node["config"]) - set(mine["config"]) - newer, set())

    def test_relation_check_answers_from_the_database(self):
        side = os.path.join(self.scratch.target, "nuv-relation-check")
        args = ("show", "--quiet", "--inline", RELATION_CHECK, "--output", "json", "--limit", "1",
                "--log-format", "json")
        answer = show_answer(self.scratch.dbt(*args, target=side, check=0).stdout, "nuv_relations")
        side_manifest = self.scratch.artifact("manifest.json", side)
        checkable = [n for n in side_manifest["nodes"].values() if n["resource_type"] in ("model", "seed", "snapshot")
                     and n["config"].get("materialized") != "ephemeral"]
        self.assertEqual(answer, {"nuv_relation_check": 1, "checked": len(checkable), "missing": []})
        self.scratch.execute("drop view stg_payments; drop table customers_snapshot;")
        try:
            answer = show_answer(self.scratch.dbt(*args, target=side, check=0).stdout, "nuv_relations")
        finally:
            self.scratch.dbt("build", "--select", "stg_payments", "customers_snapshot", check=0)
        self.assertEqual(sorted(answer["missing"]), ["model.shop.stg_payments", "snapshot.shop.customers_snapshot"])

    def test_target_check_names_the_target(self):
        side = os.path.join(self.scratch.target, "nuv-target-check")
        done = self.scratch.dbt("compile", "--quiet", "--inline", TARGET_CHECK, "--output", "json", "--log-format",
                                "json", "--no-populate-cache", "--no-introspect", target=side, check=0)
        compiled = [l for l in log_lines(done.stdout) if l["info"]["name"] == "CompiledNode"]
        self.assertEqual(len(compiled), 1)
        target = json.loads(compiled[0]["data"]["compiled"].strip())
        self.assertEqual(target["nuv_target"], 1)
        self.assertEqual((target["name"], target["profile"], target["type"]), ("dev", "shop", "sqlite"))
        self.assertEqual(target["location"], self.scratch.db)
        self.assertEqual(len(target["location_digest"]), 32)

    def test_relation_probe_reads_each_source(self):
        filled = (PROBE.replace("@KINDS@", '["table","view"]').replace("@FORMAT@", "")
                  .replace("@PLACEHOLDER@", "{relation}")
                  .replace("@STATEMENTS@", '[["select count(*) as n, max(_loaded_at) as at from {relation}",["n","at"]]]'))
        side = os.path.join(self.scratch.target, "nuv-relation-probe")
        done = self.scratch.dbt("show", "--quiet", "--inline", filled, "--output", "json", "--limit", "1",
                                "--log-format", "json", target=side, check=0)
        answer = show_answer(done.stdout, "nuv_probe")
        self.assertEqual(answer["probed"], 3)
        orders = answer["sources"]["source.shop.shop_raw.orders"]
        self.assertEqual(orders["rows"][0]["n"], "8")
        self.assertIn("%3A", orders["rows"][0]["at"])
        delta = filled.replace("{%- else -%}", "{%- elif not (rel.is_delta is sameas true) -%}"
                                               "{%- do out.update({k: {'format': 0}}) -%}{%- else -%}", 1)
        done = self.scratch.dbt("show", "--quiet", "--inline", delta, "--output", "json", "--limit", "1",
                                "--log-format", "json", target=side, check=0)
        self.assertEqual({v.get("format") for v in show_answer(done.stdout, "nuv_probe")["sources"].values()}, {0})

    def test_delta_mode_answers_the_table_version_probe_from_its_file(self):
        tables = {"raw_orders": {"id": "tbl-orders", "format": "delta", "version": 7,
                                 "timestamp": "2026-12-01T10:00:00Z"},
                  "raw_customers": {"id": "tbl-customers", "format": "iceberg", "version": 2}}
        delta_file = os.path.join(self.scratch.root, "delta.json")
        with open(delta_file, "w", encoding="utf-8") as handle:
            json.dump(tables, handle)
        filled = (PROBE.replace("@KINDS@", '["table"]')
                  .replace("@FORMAT@", "{%- elif not (rel.is_delta is sameas true) -%}"
                                       "{%- do out.update({k: {'format': 0}}) -%}")
                  .replace("@PLACEHOLDER@", "{relation}")
                  .replace("@STATEMENTS@", '[["DESCRIBE DETAIL {relation}",["id","format"]],'
                                           '["DESCRIBE HISTORY {relation} LIMIT 1",["version","timestamp"]]]'))
        side = os.path.join(self.scratch.target, "nuv-delta-probe")
        done = self.scratch.dbt("show", "--quiet", "--inline", filled, "--output", "json", "--limit", "1",
                                "--log-format", "json", target=side, check=0, env={"STANDIN_DBT_DELTA": delta_file})
        sources = show_answer(done.stdout, "nuv_probe")["sources"]
        self.assertEqual(sources["source.shop.shop_raw.orders"]["rows"],
                         [{"id": "tbl-orders", "format": "delta"},
                          {"version": "7", "timestamp": "2026-12-01T10%3A00%3A00Z"}])
        self.assertEqual(sources["source.shop.shop_raw.customers"]["rows"],
                         [{"id": "tbl-customers", "format": "iceberg"}, {"version": "2"}])
        self.assertEqual(sources["source.shop.shop_raw.payments"], {"format": 0})
        self.assertEqual(self.scratch.artifact("manifest.json", side)["metadata"]["adapter_type"], "databricks")
        self.assertEqual(self.manifest["metadata"]["adapter_type"], "sqlite")


if __name__ == "__main__":
    unittest.main()
