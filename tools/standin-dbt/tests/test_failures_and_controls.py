"""Failing nodes, broken projects, selection, incremental state and the test controls."""

import json
import os
import signal
import subprocess
import unittest

from support import DBT, ScratchCase, clean_env, events, log_lines, write_project

TINY = {
    "dbt_project.yml": "name: tiny\nprofile: tiny\n",
    "profiles.yml": ("tiny:\n  target: dev\n  outputs:\n    dev:\n      type: sqlite\n"
                     "      path: \"{{ env_var('SHOP_DB') }}\"\n"),
    "seeds/people.csv": "id,name\n1,Ada\n2,Grace\n2,Grace again\n",
    "models/good.sql": "select id, name from {{ ref('people') }}\n",
    "models/broken.sql": "select nope from {{ ref('people') }}\n",
    "models/after_broken.sql": "select * from {{ ref('broken') }}\n",
    "models/schema.yml": ("version: 2\nmodels:\n  - name: good\n    columns:\n      - name: id\n"
                          "        data_tests:\n          - unique\n          - not_null\n"),
}


class TinyCase(ScratchCase):
    def setUp(self):
        super().setUp()
        self.scratch.project = os.path.join(self.scratch.root, "tiny")
        write_project(self.scratch.project, TINY)


class BrokenProject(TinyCase):
    def test_database_error_and_failing_test_are_reported_as_dbt_does(self):
        done = self.scratch.dbt("build", "--log-level", "debug", json_log=True, check=1, child=True)
        lines = log_lines(done.stdout)
        finished = {e["data"]["node_info"]["unique_id"]: e["data"]["run_result"] for e in events(lines, "NodeFinished")}
        broken = finished["model.tiny.broken"]
        self.assertEqual(broken["status"], "error")
        header, detail = broken["message"].split("\n")[:2]
        self.assertEqual(header, "Database Error in model broken (models/broken.sql)")
        self.assertEqual(detail, "  no such column: nope")
        self.assertEqual(finished["model.tiny.after_broken"]["status"], "skipped")
        unique = [v for k, v in finished.items() if k.startswith("test.tiny.unique_good_id.")][0]
        self.assertEqual((unique["status"], unique["num_failures"]), ("fail", 1))
        self.assertEqual(unique["message"], "Got 1 result, configured to fail if != 0")
        errors = [e["info"]["msg"] for e in events(lines, "RunResultError")]
        self.assertIn("  " + broken["message"], errors)
        self.assertEqual(events(lines, "StatsLine")[0]["data"]["stats"],
                         {"pass": 3, "warn": 0, "error": 2, "skip": 1, "total": 6})
        results = {r["unique_id"]: r for r in self.scratch.artifact("run_results.json")["results"]}
        self.assertEqual(results["model.tiny.broken"]["status"], "error")
        self.assertEqual([r["failures"] for k, r in results.items() if k.startswith("test.tiny.unique")], [1])

    def test_a_failing_test_skips_what_reads_its_node_even_when_the_node_is_not_built(self):
        write_project(self.scratch.project, {"models/after_good.sql": "select * from {{ ref('good') }}\n"})
        self.scratch.dbt("build", "--exclude", "broken", "after_broken", check=1)
        # Only the test of `good` and its reader: as with dbt's test edges, the reader waits for
        # the test, and a failure skips it.
        self.scratch.dbt("build", "--select", "unique_good_id", "after_good", check=1)
        results = {r["unique_id"].split(".")[2]: r["status"] for r in self.scratch.artifact("run_results.json")["results"]
                   if not r["unique_id"].startswith("operation.")}
        self.assertEqual(results, {"unique_good_id": "fail", "after_good": "skipped"})
        self.scratch.dbt("build", "--select", "not_null_good_id", "after_good", check=0)
        results = {r["unique_id"].split(".")[2]: r["status"] for r in self.scratch.artifact("run_results.json")["results"]
                   if not r["unique_id"].startswith("operation.")}
        self.assertEqual(results, {"not_null_good_id": "pass", "after_good": "success"})

    def test_warn_severity_passes_the_run(self):
        schema = TINY["models/schema.yml"].replace("          - unique\n",
                                                   "          - unique:\n              config:\n"
                                                   "                severity: warn\n")
        write_project(self.scratch.project, {"models/schema.yml": schema})
        done = self.scratch.dbt("build", "--exclude", "broken", "after_broken", json_log=True, check=0)
        tests = {e["data"]["node_info"]["unique_id"]: e["info"]["level"] for e in events(log_lines(done.stdout),
                                                                                          "LogTestResult")}
        self.assertIn("warn", tests.values())
        statuses = {r["status"] for r in self.scratch.artifact("run_results.json")["results"]}
        self.assertEqual(statuses, {"success", "pass", "warn"})

    def test_errors_before_any_node_runs(self):
        cases = [
            ("missing ref", {"models/after_broken.sql": "select * from {{ ref('nowhere') }}\n"},
             "Model 'model.tiny.after_broken' (models/after_broken.sql) depends on a node named 'nowhere' "
             "which was not found"),
            ("jinja syntax", {"models/after_broken.sql": "select {{ 1 + }}\n"},
             "Compilation Error in model after_broken (models/after_broken.sql)"),
            ("unknown macro", {"models/after_broken.sql": "select {{ no_such_macro() }} as x\n"},
             "'no_such_macro' is undefined. This can happen when calling a macro that does not exist."),
            ("missing target", {"profiles.yml": TINY["profiles.yml"].replace("target: dev", "target: prod")},
             "The profile 'tiny' does not have a target named 'prod'"),
        ]
        for label, files, wording in cases:
            with self.subTest(label):
                write_project(self.scratch.project, dict(TINY, **files))
                done = self.scratch.dbt("compile", json_log=True, check=2)
                errors = events(log_lines(done.stdout), "MainEncounteredError")
                self.assertEqual(len(errors), 1)
                self.assertIn(wording, errors[0]["info"]["msg"])
                self.assertTrue(errors[0]["info"]["msg"].startswith("Encountered an error:\n"))
        write_project(self.scratch.project, TINY)

    def test_text_log_shows_node_errors_in_the_summary(self):
        self.scratch.dbt("seed", check=0)
        done = self.scratch.dbt("run", "--select", "broken", "good", check=1)
        text = done.stdout.decode()
        self.assertRegex(text, r"\n\d\d:\d\d:\d\d    Database Error in model broken \(models/broken.sql\)\n"
                               r"  no such column: nope\n")
        self.assertRegex(text, r"\d\d:\d\d:\d\d  \d of \d START sql view model main\.good \.+ \[RUN\]")


class Selection(ScratchCase):
    def test_exact_selectors_pick_exactly_their_nodes(self):
        self.scratch.dbt("seed", check=0)
        cases = [
            ("folder prefix", ["fqn:shop.staging,resource_type:model"],
             {"model.shop.stg_customers", "model.shop.stg_orders", "model.shop.stg_payments"}),
            ("path form", ["path:models/marts/fct_orders.sql,fqn:shop.marts.fct_orders,resource_type:model"],
             {"model.shop.fct_orders"}),
            ("type keeps seeds out", ["fqn:shop.country_codes,resource_type:model"], set()),
            ("graph operator", ["+stg_orders"], {"model.shop.stg_orders"}),
        ]
        for label, selectors, expected in cases:
            with self.subTest(label):
                self.scratch.dbt("build", "--select", *selectors, "--exclude-resource-type", "test",
                                 "--exclude-resource-type", "unit_test", "--indirect-selection", "eager", check=0)
                ran = {r["unique_id"] for r in self.scratch.artifact("run_results.json")["results"]
                       if not r["unique_id"].startswith("operation.")}
                self.assertEqual(ran, expected)

    def test_eager_indirect_selection_adds_the_tests_of_selected_nodes(self):
        self.scratch.dbt("build", check=0)
        self.scratch.dbt("test", "--select", "fqn:shop.staging.stg_orders,resource_type:model", check=0)
        ran = {r["unique_id"].split(".")[2] for r in self.scratch.artifact("run_results.json")["results"]
               if r["unique_id"].startswith("test.")}
        self.assertIn("unique_stg_orders_order_id", ran)
        self.assertIn("relationships_stg_payments_order_id__order_id__ref_stg_orders_", ran)
        self.assertNotIn("unique_stg_customers_customer_id", ran)


class WarehouseState(ScratchCase):
    def test_incremental_model_merges_on_its_key_and_full_refresh_rebuilds(self):
        self.scratch.dbt("build", check=0)
        self.scratch.execute("update raw_orders set status = 'completed', updated_at = '2026-03-01 00:00:00' "
                             "where id = 105;")
        self.scratch.dbt("run", "--select", "fct_orders", check=0)
        compiled = self.scratch.artifact("manifest.json")["nodes"]["model.shop.fct_orders"]["compiled_code"]
        self.assertIn('select max(updated_at) from "main"."fct_orders"', compiled)
        self.assertEqual(self.scratch.query("select status from fct_orders where order_id = 105"), [("completed",)])
        self.assertEqual(self.scratch.query("select count(*) from fct_orders"), [(8,)])
        self.scratch.dbt("run", "--select", "fct_orders", "--full-refresh", check=0)
        compiled = self.scratch.artifact("manifest.json")["nodes"]["model.shop.fct_orders"]["compiled_code"]
        self.assertNotIn('"main"."fct_orders"', compiled)

    def test_snapshot_keeps_history(self):
        self.scratch.dbt("build", check=0)
        self.scratch.execute("update raw_customers set email = 'ada@new.example.com', "
                             "updated_at = '2026-03-01 09:00:00' where id = 1;")
        self.scratch.dbt("build", "--select", "stg_customers", "customers_snapshot", check=0)
        rows = self.scratch.query("select email, dbt_valid_to from customers_snapshot where customer_id = 1 "
                                  "order by dbt_valid_from")
        self.assertEqual(rows, [("ada@example.com", "2026-03-01 09:00:00"), ("ada@new.example.com", None)])

    def test_empty_runs_are_marked_and_build_no_rows(self):
        self.scratch.dbt("run", "--empty", "--select", "+fct_orders", check=0)
        results = self.scratch.artifact("run_results.json")
        self.assertEqual((results["args"]["which"], results["args"]["empty"]), ("run", True))
        self.assertEqual(self.scratch.query("select count(*) from fct_orders"), [(0,)])

    def test_source_freshness_writes_new_results_each_run(self):
        first = self.scratch.dbt("source", "freshness", check=0)
        self.assertEqual(first.returncode, 0)
        one = self.scratch.artifact("sources.json")["metadata"]["invocation_id"]
        self.scratch.dbt("source", "freshness", check=0)
        self.assertNotEqual(self.scratch.artifact("sources.json")["metadata"]["invocation_id"], one)
        self.scratch.execute("update raw_orders set _loaded_at = '2026-01-01T00:00:00Z';")
        self.scratch.dbt("source", "freshness", check=1)
        statuses = {r["unique_id"]: r["status"] for r in self.scratch.artifact("sources.json")["results"]}
        self.assertEqual(statuses["source.shop.shop_raw.orders"], "error")


class Controls(ScratchCase):
    def test_version_lines(self):
        cases = [
            ({}, ["  - installed: 1.10.0"], ["Plugins:", "  - sqlite: 1.10.0 - Up to date!"]),
            ({"STANDIN_DBT_VERSION": "1.9.0b2", "STANDIN_DBT_PLUGINS": "postgres=1.9.1,duckdb=1.9.0"},
             ["  - installed: 1.9.0b2"], ["  - postgres: 1.9.1 - Up to date!", "  - duckdb: 1.9.0 - Up to date!"]),
            ({"STANDIN_DBT_PLUGINS": ""}, ["Core:"], []),
        ]
        for env, core, plugins in cases:
            with self.subTest(env):
                done = subprocess.run([DBT, "--version"], env=clean_env(env), stdout=subprocess.PIPE, check=True)
                lines = done.stdout.decode().splitlines()
                for line in core + plugins:
                    self.assertIn(line, lines)
                self.assertEqual("Plugins:" in lines, bool(plugins))

    def test_calls_are_recorded_with_dbt_settings_only(self):
        calls = os.path.join(self.scratch.root, "calls.jsonl")
        self.scratch.dbt("parse", env={"STANDIN_DBT_CALLS": calls, "DBT_TARGET": "dev", "NUV_LOG": "debug",
                                       "DBT_ENV_SECRET_TOKEN": "hunter2"},
                         cwd=self.scratch.root, check=2, child=True)
        self.scratch.dbt("parse", env={"STANDIN_DBT_CALLS": calls}, check=0)
        with open(calls, encoding="utf-8") as handle:
            entries = [json.loads(line) for line in handle]
        self.assertEqual(len(entries), 2)
        self.assertEqual(entries[0]["argv"][:1], ["parse"])
        self.assertEqual(entries[0]["cwd"], self.scratch.root)
        self.assertEqual(entries[0]["env"], {"DBT_ENV_SECRET_TOKEN": "[value removed]", "DBT_TARGET": "dev"})

    def test_calls_with_bytes_that_are_not_utf8_stay_json(self):
        calls = os.path.join(self.scratch.root, "calls.jsonl")
        self.scratch.dbt("--version", env={"STANDIN_DBT_CALLS": calls, "DBT_SAMPLE": os.fsdecode(b"a\xff")},
                         check=0, child=True)
        with open(calls, "rb") as handle:
            entry = json.loads(handle.read().decode("utf-8"))
        self.assertEqual(entry["env"]["DBT_SAMPLE"], "a\ufffd")

    def test_forced_failure_and_stale_artifacts(self):
        self.scratch.dbt("run", "--select", "stg_orders", check=0)
        before = self.scratch.artifact("run_results.json")["metadata"]["invocation_id"]
        done = self.scratch.dbt("run", "--select", "stg_orders", json_log=True,
                                env={"STANDIN_DBT_FAIL": "model.shop.stg_orders", "STANDIN_DBT_NO_ARTIFACTS": "1"},
                                check=1)
        self.assertIn("Database Error in model stg_orders", done.stdout.decode())
        self.assertEqual(self.scratch.artifact("run_results.json")["metadata"]["invocation_id"], before)
        done = self.scratch.dbt("parse", env={"STANDIN_DBT_EXIT": "3"})
        self.assertEqual(done.returncode, 3)

    def test_raw_output_for_line_readers(self):
        done = self.scratch.dbt("parse", json_log=True, check=0, child=True,
                                env={"STANDIN_DBT_EMIT": r"\xff\xfe{not json", "STANDIN_DBT_LONG_LINE": "70000",
                                     "STANDIN_DBT_STDERR": "a warning on stderr"})
        first, rest = done.stdout.split(b"\n", 1)
        self.assertEqual(first, b"\xff\xfe{not json")
        long_lines = [line for line in log_lines(rest) if len(line["info"]["msg"]) == 70000]
        self.assertEqual(len(long_lines), 1)
        self.assertEqual(done.stderr, b"a warning on stderr\n")

    def started_node(self, command, controls):
        """Starts the stand-in's `command` with JSON logs and the given controls, and reads its output
        up to the start of its first node; gives the child and the line that says so."""
        env = clean_env(dict({"SHOP_DB": self.scratch.db}, **controls))
        child = subprocess.Popen([DBT, command, "--target-path", self.scratch.target, "--log-path", self.scratch.logs,
                                  "--log-format", "json"], cwd=self.scratch.project, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = child.stdout.readline()
        while line and b'"LogStartLine"' not in line:
            line = child.stdout.readline()
        return child, line

    def test_a_slow_run_can_be_killed(self):
        # Each node would wait an hour: coming back at all shows the kill ended the run.
        child, _ = self.started_node("run", {"STANDIN_DBT_SLEEP": "3600"})
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=300)
        child.stdout.close()
        self.assertEqual(child.returncode, -signal.SIGKILL)
        self.assertFalse(os.path.exists(os.path.join(self.scratch.target, "run_results.json")))

    def test_a_held_run_waits_for_its_file_to_go(self):
        hold = os.path.join(self.scratch.root, "hold")
        open(hold, "w").close()
        child, line = self.started_node("build", {"STANDIN_DBT_HOLD": hold})
        self.assertIn(b'"LogStartLine"', line)
        # The first node has started and waits: nothing has finished, and the run goes on.
        self.assertIsNone(child.poll())
        self.assertFalse(os.path.exists(os.path.join(self.scratch.target, "run_results.json")))
        self.let_go(child, hold)
        self.assertTrue(os.path.exists(os.path.join(self.scratch.target, "run_results.json")))

    def let_go(self, child, hold):
        """Removes the hold file and checks that the held run then ends well."""
        os.remove(hold)
        rest = child.stdout.read()
        child.wait(timeout=300)
        child.stdout.close()
        self.assertEqual(child.returncode, 0)
        self.assertIn(b'"EndOfRunSummary"', rest)

    def test_a_run_held_at_one_node_builds_what_comes_before_it(self):
        hold = os.path.join(self.scratch.root, "hold")
        open(hold, "w").close()
        env = clean_env({"SHOP_DB": self.scratch.db, "STANDIN_DBT_HOLD": hold, "STANDIN_DBT_HOLD_AT": "fct_orders"})
        child = subprocess.Popen([DBT, "build", "--target-path", self.scratch.target, "--log-path", self.scratch.logs,
                                  "--log-format", "json"], cwd=self.scratch.project, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        finished = []
        line = child.stdout.readline()
        while line and not (b'"LogStartLine"' in line and b"fct_orders" in line):
            if b'"LogModelResult"' in line:
                finished.append(json.loads(line)["data"]["node_info"]["node_name"])
            line = child.stdout.readline()
        # The models before it are built; it has started and waits, and the run goes on.
        self.assertIn("stg_orders", finished)
        self.assertIsNone(child.poll())
        self.let_go(child, hold)

    def test_flags_win_over_dbt_variables(self):
        env = {"DBT_TARGET": "nowhere", "DBT_ENGINE_LOG_FORMAT": "json"}
        done = self.scratch.dbt("parse", env=env, check=2)
        errors = events(log_lines(done.stdout), "MainEncounteredError")
        self.assertIn("does not have a target named 'nowhere'", errors[0]["info"]["msg"])
        done = self.scratch.dbt("parse", "--target", "dev", "--log-format", "text", env=env, check=0)
        self.assertTrue(done.stdout.startswith(b"Running with dbt="))

    def test_unknown_options_are_usage_errors(self):
        for args in (["build", "--no-such-flag"], ["build", "--select"], ["frobnicate"]):
            with self.subTest(args):
                done = self.scratch.dbt(*args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(b"Error: ", done.stderr)


if __name__ == "__main__":
    unittest.main()
