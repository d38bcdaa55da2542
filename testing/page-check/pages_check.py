#!/usr/bin/env python3
"""The dashboard's pages in Debian's chromium, as readers with a screen reader, a phone or a laptop
meet them.

Run inside a copy of the example project with the stand-in dbt on PATH and NUV naming the
program, one scenario per call:

  pages_check.py axe|layout|large|long

  axe     every dashboard page of a recorded build and a failed one's run page, light and dark, through axe-core (axe.mjs):
          no critical or serious violation, no console error on a page that was found, and the
          icon the browser asks for answered; standard error gets one line per page and scheme
          with the elements that break a rule, by impact, and the rules;
  layout  the same pages at 400 px wide don't scroll sideways as a whole; at 1280 px the
          explorer's "Fit" and "Simulate impact" can be clicked, with and without a selection;
          "/" typed into the model page's column filter stays there (layout.mjs);
  large   a generated project of 300 models, one named with 2,000 characters: the lineage page
          opens with nodes in view, and the long name's model page fits a phone, its name cut
          with the whole name in a title.
  long    a generated project of 300 models whose first is named with 2,000 characters, recorded
          built once whole and then that model alone: the home page (its "Built last run" tile
          and "Needs attention" name it) and the page of a model reading it (built "because new
          upstream data in" it) don't scroll sideways at 1280 px nor at 400 px, and each of those
          places that cuts the name holds the whole text in its title.

It starts `nuv serve` on a free loopback port, drives the pages, checks the reports and prints
"ok". A failed check prints what was expected and the report, and exits 1.
"""
import glob
import json
import os
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

from live_view_check import check, fail, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"
NUV = os.environ.get("NUV", "nuv")
JOURNALS = os.path.join(".nuv", "state.db.runs")
LONG = "m" + "x" * 1999


class Serve:
    def __init__(self, *extra):
        self.port = free_port()
        self.base = "http://127.0.0.1:%d/" % self.port
        self.proc = subprocess.Popen([NUV, "serve", "--port", str(self.port), "--dialect", "generic", *extra],
                                     stdout=open("serve-out.txt", "w"), stderr=open("serve-err.txt", "w"))
        deadline = time.time() + 300
        while time.time() < deadline:
            try:
                urllib.request.urlopen(self.base + "healthz", timeout=5).read()
                return
            except (urllib.error.URLError, ConnectionError, OSError):
                if self.proc.poll() is not None:
                    fail("nuv serve stopped: " + open("serve-err.txt").read())
                time.sleep(0.2)
        fail("nuv serve didn't answer")

    def get(self, path):
        try:
            answer = urllib.request.urlopen(self.base + path, timeout=300)
            return answer.status, answer.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=300)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("nuv serve didn't stop on SIGTERM")


def driver(script, serve, *words):
    out = subprocess.run(["node", os.path.join(HERE, script), "--chromium", CHROMIUM, "--base", serve.base, *words],
                         capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        fail(script + " failed: " + out.stderr)
    return json.loads(out.stdout)


def journals():
    return set(glob.glob(os.path.join(JOURNALS, "*.jsonl")))


def new_run(before):
    """The run whose journal appeared since `before`: run ids are random, so the newest is not the last by name."""
    made = sorted(journals() - before)
    check(len(made) == 1, "one run journal is written", made)
    return os.path.basename(made[0])[:-len(".jsonl")]


def recorded_run():
    before = journals()
    check(subprocess.run([NUV, "state", "build"], capture_output=True).returncode == 0, "the build runs")
    check(subprocess.run(["dbt", "docs", "generate", "--quiet"], capture_output=True).returncode == 0, "the catalog is made")
    return new_run(before)


def failed_run():
    """A build in which fct_orders fails, so its run page explains the failure in a sentence."""
    env = dict(os.environ, STANDIN_DBT_FAIL="fct_orders")
    before = journals()
    check(subprocess.run([NUV, "state", "build"], capture_output=True, env=env).returncode != 0, "the failing build fails")
    return new_run(before)


def shop_pages(run):
    return ["", "state/plan", "state/plan?node=model.shop.fct_orders", "state/runs", "state/runs/" + run,
            "catalog", "catalog?q=orders&sort=materialized", "catalog/model.shop.fct_orders",
            "catalog/model.shop.fct_orders?tab=columns", "lineage", "lineage?node=stg_orders", "lineage?replay=" + run]


# Pages that answer 404 on purpose: the browser logs their own status as a console error.
MISSING = ["state/runs/00000000-0000-0000-0000-000000000000", "catalog/model.shop.nope"]


IMPACTS = ("critical", "serious", "moderate", "minor")


def axe_summary(report):
    """One line per page and scheme: the elements each impact's violations hold, and the rules."""
    lines = []
    for path, schemes in report["pages"].items():
        for scheme, seen in schemes.items():
            found = seen["violations"]
            counts = " ".join("%s %d" % (impact, sum(int(rule.rsplit("\u00d7", 1)[1]) for rule in found.get(impact, [])))
                              for impact in IMPACTS)
            rules = ", ".join(rule for impact in IMPACTS for rule in found.get(impact, []))
            lines.append("axe %s (%s): %s%s\n" % (path or "/", scheme, counts, " [" + rules + "]" if rules else ""))
    return "".join(lines)


def axe_scenario(serve, run, failed):
    status, body = serve.get("favicon.ico")
    check(status == 204 and body == b"", "the icon a browser asks for is answered with no content")
    pages = shop_pages(run) + ["state/runs/" + failed] + MISSING
    report = driver("axe.mjs", serve, "--pages", ",".join(pages))
    sys.stderr.write(axe_summary(report))
    check(report["offsite"] == [], "no request off the page's server", report)
    for path, schemes in report["pages"].items():
        for scheme, seen in schemes.items():
            where = "%s (%s)" % (path or "/", scheme)
            bad = seen["violations"]["critical"] + seen["violations"]["serious"]
            check(bad == [], "%s: no critical or serious axe-core violation" % where, seen)
            if path in MISSING:
                check(seen["status"] == 404, where + " answers 404", seen)
                continue
            check(seen["status"] == 200, where + " answers 200", seen)
            check(seen["errors"] == [] and seen["failed"] == [], where + ": no console error and no failed request", seen)


def layout_scenario(serve, run):
    narrow = ["", "state/plan", "state/plan?node=model.shop.fct_orders", "state/runs", "state/runs/" + run,
              "catalog", "catalog/model.shop.fct_orders", "catalog/model.shop.fct_orders?tab=columns", "lineage"]
    report = driver("layout.mjs", serve, "--narrow", ",".join(narrow), "--toolbar", "lineage",
                    "--slash", "catalog/model.shop.fct_orders?tab=columns")
    check(report["errors"] == [], "no console error", report)
    for path, seen in report["narrow"].items():
        check(seen["page"] <= seen["view"], "%s: at 400 px the page doesn't scroll sideways" % (path or "/"), seen)
    for moment in ("before", "after"):
        hits = report["toolbar"][moment]
        check(hits == {"lin-fit": "self", "lin-impact": "self"},
              "at 1280 px Fit and Simulate impact are on top where they are drawn (%s a selection)" % moment, report["toolbar"])
    check(report["slash"] == {"value": "a/b", "focus": "colfilter"}, "a slash typed in the column filter stays there", report)


def large_scenario(run_unused=None):
    os.makedirs("large/target", exist_ok=True)
    generator = os.path.join(HERE, "..", "..", "bench", "gen_manifest.py")
    check(subprocess.run(["/usr/bin/python3", generator, "large/target/manifest.json", "--models", "300", "--sources", "20"],
                         capture_output=True).returncode == 0, "the manifest is generated")
    # One model gets a name of 2,000 characters, everywhere the manifest names it.
    text = open("large/target/manifest.json").read()
    text = text.replace('"model_00005"', '"%s"' % LONG).replace("model.bench.model_00005", "model.bench." + LONG)
    open("large/target/manifest.json", "w").write(text)
    os.chdir("large")
    serve = Serve("--target-dir", "target")
    try:
        first = driver("layout.mjs", serve, "--first", "lineage")
        check(first["errors"] == [], "no console error", first)
        check(first["first"]["inView"] > 0, "the 300-node graph opens with nodes in view", first)
        check(first["first"]["focusKept"], "a focused node out of view and undrawn keeps the focus", first)
        glide = first["first"]["glide"]
        check(glide["during"] == {"drawingKept": True, "moved": True},
              "a wheel step moves the painted picture without drawing again", first)
        check(glide["after"] == {"drawingMoved": True, "putBack": True},
              "once the wheel rests the drawing follows the camera", first)
        model = "catalog/model.bench." + LONG
        narrow = driver("layout.mjs", serve, "--narrow", model)
        seen = narrow["narrow"][model]
        check(seen["page"] <= seen["view"], "the long name's model page doesn't scroll sideways at 400 px", narrow)
        check(seen["title"]["width"] <= seen["view"], "the model's heading fits the screen", narrow)
        crumb = seen["crumb"]
        check(crumb["right"] <= seen["view"] and crumb["cut"] and crumb["titleLength"] == len(LONG),
              "the breadcrumb's long name is cut, with the whole name in its title", narrow)
    finally:
        serve.stop()


def generated_run(target, invocation, day, only=None):
    """Writes run results of a successful build of every model (or of `only`) as dbt invocation
    `invocation` on 2026-01-`day`, the manifest naming the same invocation, and records them."""
    manifest = json.load(open(os.path.join(target, "manifest.json")))
    manifest["metadata"]["invocation_id"] = invocation
    json.dump(manifest, open(os.path.join(target, "manifest.json"), "w"))
    at = "2026-01-%02dT00:00:0%%d.000000Z" % day
    results = [{"unique_id": unique_id, "status": "success", "thread_id": "Thread-1", "execution_time": 1.0,
                "timing": [{"name": "execute", "started_at": at % 2, "completed_at": at % 3}],
                "adapter_response": {}, "message": "OK", "failures": None}
               for unique_id, node in manifest["nodes"].items()
               if node["resource_type"] == "model" and (only is None or unique_id == only)]
    json.dump({"metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/run-results/v6.json",
                            "dbt_version": "1.9.0", "generated_at": at % 9, "invocation_id": invocation,
                            "invocation_started_at": at % 1, "env": {}},
               "results": results, "elapsed_time": 8.0, "args": {"which": "build"}},
              open(os.path.join(target, "run_results.json"), "w"))
    recorded = subprocess.run([NUV, "--quiet", "state", "record", "--target-dir", target], capture_output=True, text=True)
    check(recorded.returncode == 0, "the run of 2026-01-%02d is recorded" % day, recorded.stderr)
    return manifest


def long_scenario():
    os.makedirs("long/target", exist_ok=True)
    generator = os.path.join(HERE, "..", "..", "bench", "gen_manifest.py")
    check(subprocess.run(["/usr/bin/python3", generator, "long/target/manifest.json", "--models", "300", "--sources", "20"],
                         capture_output=True).returncode == 0, "the manifest is generated")
    # The first model gets a name of 2,000 characters that sorts first, everywhere the manifest names it.
    name = "a" + "x" * 1999
    text = open("long/target/manifest.json").read()
    text = text.replace('"model_00000"', '"%s"' % name).replace("model.bench.model_00000", "model.bench." + name)
    open("long/target/manifest.json", "w").write(text)
    os.chdir("long")
    generated_run("target", "11111111-1111-1111-1111-111111111111", 1)
    manifest = generated_run("target", "22222222-2222-2222-2222-222222222222", 2, only="model.bench." + name)
    reader = sorted(unique_id for unique_id, node in manifest["nodes"].items()
                    if "model.bench." + name in node.get("depends_on", {}).get("nodes", []))[0]
    serve = Serve("--target-dir", "target")
    try:
        status, home = serve.get("")
        check(status == 200 and home.count(name.encode()) >= 2, "the home page names the long model", status)
        status, page = serve.get("catalog/" + reader)
        check(status == 200 and ("new upstream data in " + name).encode() in page,
              "the reading model is built because of new data in the long model", status)
        for width in ("1280", "400"):
            report = driver("layout.mjs", serve, "--narrow", ",catalog/" + reader, "--width", width)
            check(report["errors"] == [], "no console error", report)
            for path, seen in report["narrow"].items():
                where = "%s at %s px" % (path or "/", width)
                check(seen["page"] <= seen["view"], where + ": the page doesn't scroll sideways", seen)
                for cut in seen["cut"]:
                    if any(mark in cut["what"].split(".") for mark in ("note", "node", "why", "reason")):
                        check(cut["title"] == cut["text"], where + ": what a cut text left out is in its title", cut)
            home_cuts = [cut["what"] for cut in report["narrow"][""]["cut"]]
            check("span.note" in home_cuts and "a.node" in home_cuts, "the home page cuts the long name", report)
    finally:
        serve.stop()


def main():
    scenario = sys.argv[1] if len(sys.argv) > 1 else ""
    if scenario in ("large", "long"):
        large_scenario() if scenario == "large" else long_scenario()
        print("ok")
        return
    if scenario not in ("axe", "layout"):
        fail("unknown scenario " + scenario)
    # The failed run comes first, so the recorded build after it builds everything again.
    failed = failed_run() if scenario == "axe" else None
    run = recorded_run()
    serve = Serve()
    try:
        if scenario == "axe":
            axe_scenario(serve, run, failed)
        else:
            layout_scenario(serve, run)
    finally:
        serve.stop()
    print("ok")


if __name__ == "__main__":
    main()
