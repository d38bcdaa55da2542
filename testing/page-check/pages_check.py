#!/usr/bin/env python3
"""The dashboard's pages in Debian's chromium, as readers with a screen reader, a phone or a laptop
meet them.

Run inside a copy of the example project with the stand-in dbt on PATH and NUV naming the
program, one scenario per call:

  pages_check.py axe|layout|large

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


def main():
    scenario = sys.argv[1] if len(sys.argv) > 1 else ""
    if scenario == "large":
        large_scenario()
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
