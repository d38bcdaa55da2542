#!/usr/bin/env python3
"""The live-run view of `nuv serve`'s lineage page, as a new user meets it.

Run inside a copy of the example project with the stand-in dbt on PATH and NUV naming the
program, one scenario per call:

  live_view_check.py replay|live|test|idle|hostile|colours

It starts `nuv serve` on a free loopback port, makes the runs the scenario needs, drives the page
through live.mjs in Debian's chromium, checks the report and prints "ok". A failed check prints
what was expected and the report, and exits 1; exit 77 when the server has no live-run routes.
"""
import glob
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"
NUV = os.environ.get("NUV", "nuv")
JOURNALS = os.path.join(".nuv", "state.db.runs")


def fail(message, report=None):
    print("FAILED: " + message)
    if report is not None:
        print(json.dumps(report, indent=1))
    sys.exit(1)


def check(condition, message, report=None):
    if not condition:
        fail(message, report)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Serve:
    def __init__(self):
        self.port = free_port()
        self.base = "http://127.0.0.1:%d/" % self.port
        self.proc = subprocess.Popen([NUV, "serve", "--port", str(self.port), "--dialect", "generic"],
                                     stdout=open("serve-out.txt", "w"), stderr=open("serve-err.txt", "w"))
        deadline = time.time() + 300
        while time.time() < deadline:
            try:
                urllib.request.urlopen(self.base + "healthz", timeout=2).read()
                return
            except (urllib.error.URLError, ConnectionError, OSError):
                if self.proc.poll() is not None:
                    fail("nuv serve stopped: " + open("serve-err.txt").read())
                time.sleep(0.2)
        fail("nuv serve didn't answer")

    def status(self, path):
        try:
            return urllib.request.urlopen(self.base + path, timeout=300).status
        except urllib.error.HTTPError as e:
            return e.code

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=300)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("nuv serve didn't stop on SIGTERM")


def page(serve, *words):
    out = subprocess.run(["node", os.path.join(HERE, "live.mjs"), "--chromium", CHROMIUM,
                          "--url", serve.base + "lineage", *words], capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        fail("live.mjs failed: " + out.stderr)
    return json.loads(out.stdout)


def clean(report):
    check(report["offsite"] == [], "no request off the page's server", report)
    check(report["errors"] == [], "no console error", report)
    check(report["dialogs"] == [], "no dialog", report)
    check(all(n == 0 for n in report["elements"].values()), "no img, iframe, object, embed or dialog element", report)


def journals():
    return set(glob.glob(os.path.join(JOURNALS, "*.jsonl")))


def built_in(journal, word="success"):
    last = {}
    for line in open(journal):
        try:
            ev = json.loads(line)
        except ValueError:
            continue
        if ev.get("kind") == "node_finished":
            last[ev["node"]] = (ev.get("stats") or {}).get("status")
    return sum(1 for s in last.values() if s == word)


def background(command, env_extra):
    env = dict(os.environ, **env_extra)
    before = journals()
    proc = subprocess.Popen(command, env=env, stdout=open("build-out.txt", "w"), stderr=open("build-err.txt", "w"))
    # The journal appears once dbt's preparation is done, which on a busy machine takes minutes.
    deadline = time.time() + 300
    while time.time() < deadline:
        new = journals() - before
        if new:
            journal = new.pop()
            return proc, journal, os.path.basename(journal)[:-len(".jsonl")]
        if proc.poll() is not None:
            fail("the run ended without a journal: " + open("build-err.txt").read())
        time.sleep(0.05)
    fail("no journal appeared")


def live_scenario(serve, command, poll, word, pill, starts=True):
    # The run holds at its first node until the page has drawn it in progress (a node running, or
    # for a test run, which starts none, its first events) and lets it go on.
    hold = os.path.abspath("hold-run")
    open(hold, "w").close()
    try:
        proc, journal, run = background(command, {"STANDIN_DBT_HOLD": hold})
        words = ["--live", run, "--wait-ms", "300000", "--dark", "1", "--reduced", "1", "--screenshot", "live.png",
                 "--release", hold]
        if not starts:
            words += ["--release-when", "events"]
        if poll:
            words += ["--poll", "1"]
        report = page(serve, *words)
        proc.wait(timeout=600)
    finally:
        if os.path.exists(hold):
            os.remove(hold)
    clean(report)
    drawn = sorted(int(line) for line in report["lines"] if line)
    check(len(drawn) >= 2 and drawn[0] < drawn[-1] == int(report["final"]["line"]),
          "liveLine grows while the run goes", report)
    if starts:
        check(report["running"], "a running node is drawn running", report)
    check("lv-done" in report["final"]["classes"] and report["final"]["quiet"] == "1", "the end is reached and quiet", report)
    check(report["final"]["toast"].startswith("Run finished"), "the end gives the toast", report)
    check(report["screenshot"] > 20000, "the dark, reduced-motion page draws", report)
    shown = sum(1 for _, p in report["final"]["pills"] if p == pill)
    check(shown == built_in(journal, word) and shown > 0, "as many %s nodes as the journal says" % pill, report)
    if not poll and starts:
        check(report.get("follow") == ["false", "true"], "F turns follow off and on", report)
        menu = report.get("menu") or {}
        check(menu.get("focused"), "the focused node keeps the focus while the live view draws", report)
        check((menu.get("label") or "").startswith("Actions for "), "Shift+F10 opens the node menu", report)
        check(menu.get("first", "").startswith("Follow this node and its downstream"), "the first item has the focus", report)
        check(menu.get("down", "").startswith("Follow this node and its upstream"), "Arrow Down moves", report)
        check(menu.get("wrapped", "").startswith("Close"), "Arrow Up wraps", report)
        check(menu.get("closed") and menu.get("back"), "Escape closes the menu and returns to the node", report)
        chosen = report.get("panel") or {}
        check(chosen.get("name") and chosen.get("card") == chosen.get("name"),
              "a running node in the run panel opens its card", report)
        check(chosen.get("back"), "closing the card brings the run panel back", report)


# The box of each shown status, light and dark, as the live-run style sheet's tokens give it.
BOXES = {
    "light": {"lv-running": ("#3F51D8", "#E8EBFB"), "lv-error": ("#C0392B", "#FFF7F6"),
              "lv-success": ("#9DB8E8", "#FFFFFF"), "lv-kept": ("#E3E6EB", "#F9FAFB")},
    "dark": {"lv-running": ("#8C9EFF", "#232B4A"), "lv-error": ("#F2706B", "#34191A"),
             "lv-success": ("#3A5A8F", "#161B22"), "lv-kept": ("#2A323D", "#12171D")},
}


def rgb(hex_colour):
    return "rgb(%d, %d, %d)" % tuple(int(hex_colour[i:i + 2], 16) for i in (1, 3, 5))


def write_journal(run, events):
    os.makedirs(JOURNALS, exist_ok=True)
    with open(os.path.join(JOURNALS, run + ".jsonl"), "w") as f:
        for ev in events:
            f.write(json.dumps(ev) + "\n")


def wait_for_overlay(serve, node):
    """Waits until the server has reloaded the recorded build: its overlay gives the node a last build."""
    deadline = time.time() + 300
    seen = None
    while time.time() < deadline:
        try:
            seen = json.loads(urllib.request.urlopen(serve.base + "api/lineage/overlay", timeout=300).read())
        except (urllib.error.URLError, ConnectionError, OSError, ValueError):
            seen = None
        if seen and ((seen.get("nodes") or {}).get(node) or {}).get("last_built"):
            return
        time.sleep(0.2)
    fail("the server never showed %s's recorded build in its overlay" % node, seen)


def colours_scenario(serve):
    check(subprocess.run([NUV, "state", "build"], capture_output=True).returncode == 0, "the build runs")
    # The page reads the overlay once; it must be the one of the build just recorded.
    wait_for_overlay(serve, "model.shop.dim_customers")
    run = "0c0c0c0c-1111-2222-3333-444455556666"
    at = lambda s: "2026-01-01T00:00:%02d.000Z" % s
    base = {"schema_version": {"major": 1, "minor": 2}, "run_id": run, "scope": "shop/dev"}
    ran = ["model.shop.stg_orders", "model.shop.stg_customers", "model.shop.fct_orders", "snapshot.shop.customers_snapshot"]
    write_journal(run, [
        dict(base, at=at(0), kind="run_started", nodes=ran, mode="build", live=True),
        dict(base, at=at(1), kind="node_started", node="model.shop.stg_orders", thread="Thread-1"),
        dict(base, at=at(1), kind="node_started", node="model.shop.stg_customers", thread="Thread-2"),
        dict(base, at=at(2), kind="node_finished", node="model.shop.stg_orders", stats={"status": "success"}),
        dict(base, at=at(3), kind="node_finished", node="model.shop.stg_customers", stats={"status": "error"}),
        dict(base, at=at(3), kind="node_started", node="snapshot.shop.customers_snapshot", thread="Thread-2"),
        dict(base, at=at(4), kind="node_finished", node="snapshot.shop.customers_snapshot", stats={"status": "success"}),
        dict(base, at=at(4), kind="node_started", node="model.shop.fct_orders", thread="Thread-1"),
    ])
    want_status = {"model.shop.stg_orders": "lv-success", "model.shop.stg_customers": "lv-error",
                   "model.shop.fct_orders": "lv-running", "model.shop.dim_customers": "lv-kept"}
    graph = {n["id"]: n for n in json.loads(urllib.request.urlopen(serve.base + "api/graph", timeout=300).read())["nodes"]}
    for scheme in ("light", "dark"):
        words = ["--look", run] + (["--dark", "1"] if scheme == "dark" else [])
        report = page(serve, *words)
        clean(report)
        boxes = report["boxes"]
        for node, status in want_status.items():
            box = boxes.get(node) or {}
            stroke, fill = BOXES[scheme][status]
            check(box.get("status") == status, "%s is drawn %s (%s)" % (node, status, scheme), report)
            check((box.get("stroke"), box.get("fill")) == (rgb(stroke), rgb(fill)),
                  "%s's box takes the %s colours in the %s scheme" % (node, status, scheme), report)
        running = boxes["model.shop.fct_orders"]
        plain = report["plain"]["model.shop.fct_orders"]
        check((running["stroke"], running["fill"]) != (plain["stroke"], plain["fill"]),
              "a running box differs from the explorer's plain box (%s)" % scheme, report)
        check(graph["snapshot.shop.customers_snapshot"].get("opaque") and
              boxes["snapshot.shop.customers_snapshot"]["tag"] == "snapshot",
              "an opaque snapshot is tagged as a snapshot, not py", report)
        for node, n in graph.items():
            want = "py" if n.get("opaque") and n["kind"] == "model" else n["kind"]
            check(boxes[node]["tag"] == want, "%s is tagged %s" % (node, want), report)


def main():
    scenario = sys.argv[1] if len(sys.argv) > 1 else ""
    serve = Serve()
    try:
        if serve.status("api/runs/live") == 404:
            print("this build serves no live-run routes")
            sys.exit(77)
        if scenario == "replay":
            before = journals()
            # Slowed a little, so the recorded run lasts long enough to play and pause.
            slowed = dict(os.environ, STANDIN_DBT_SLEEP="0.3")
            check(subprocess.run([NUV, "state", "build"], capture_output=True, env=slowed).returncode == 0,
                  "the build runs")
            journal = (journals() - before).pop()
            run = os.path.basename(journal)[:-len(".jsonl")]
            report = page(serve, "--replay", run)
            clean(report)
            check(report["start"]["speed"] == "1", "speed 3 isn't a playback speed, so it starts at 1", report)
            check(report["end"]["built"] == built_in(journal) and report["end"]["built"] > 0,
                  "played to the end, as many BUILT nodes as the journal built", report)
            keys = report["keys"]
            check(keys["1:Home"].startswith("0:00 / "), "Home goes to the start", report)
            check(keys["0:End"].split(" / ")[0] == keys["0:End"].split(" / ")[1], "End goes to the end", report)
            check(keys["playing"] and keys["paused"], "K plays and pauses", report)
            check(any(p != "BUILT" for _, p in report["home"]), "the start isn't the end", report)
            check(report["again"] == report["end"]["pills"], "scrubbing back and forward gives the same picture", report)
            refocus = report["refocus"]
            check(refocus.get("node") and refocus.get("drawn"), "zoomed in, a node out of view is drawn once focused", report)
            check(refocus.get("kept"), "a node drawn as the view comes to it keeps the keyboard focus", report)
        elif scenario == "live":
            # Without the tests, whose nodes aren't drawn running: the node the run is held at is.
            build = [NUV, "state", "build", "--full-refresh", "--exclude-resource-type", "test"]
            live_scenario(serve, build, False, "success", "BUILT")
            live_scenario(serve, build, True, "success", "BUILT")
        elif scenario == "test":
            # A test run starts no node: its nodes finish once their checks have run.
            check(subprocess.run([NUV, "state", "build", "--exclude-resource-type", "test"], capture_output=True).returncode == 0,
                  "the build without tests runs")
            live_scenario(serve, [NUV, "state", "test"], True, "success", "TESTED", starts=False)
        elif scenario == "idle":
            report = page(serve, "--idle", "1")
            clean(report)
            check(report["asked"], "the page asks the server for live runs", report)
            check("Live run (none running) (disabled)" in report["picker"], "the picker's Live run reads none running", report)
        elif scenario == "colours":
            colours_scenario(serve)
        elif scenario == "hostile":
            run = "0f0f0f0f-1111-2222-3333-444455556666"
            evil = 'model.shop.<img src=x onerror=alert(1)>"--></script>'
            at = lambda s: "2026-01-01T00:00:%02d.000Z" % s
            base = {"schema_version": {"major": 1, "minor": 2}, "run_id": run, "scope": "shop/<b>dev</b>"}
            events = [
                dict(base, at=at(0), kind="run_started", nodes=[evil, "model.shop.fct_orders"], mode="build", live=True),
                dict(base, at=at(1), kind="node_started", node=evil, thread='Thread-1 "-->'),
                dict(base, at=at(2), kind="node_finished", node=evil,
                     stats={"status": "error", "error": {"message": '<img src=x onerror=alert(2)> "-->'}}),
                dict(base, at=at(2), kind="check_finished", check="check-0123456789ab", covers=[evil], status="failed"),
                dict(base, at=at(3), kind="run_finished", outcome="failed"),
            ]
            os.makedirs(JOURNALS, exist_ok=True)
            with open(os.path.join(JOURNALS, run + ".jsonl"), "w") as f:
                for ev in events:
                    f.write(json.dumps(ev) + "\n")
                f.write('{"broken <img src=x onerror=alert(3)>\n')
            clean(page(serve, "--replay", run))
        else:
            fail("unknown scenario " + scenario)
    finally:
        serve.stop()
    print("ok")


if __name__ == "__main__":
    main()
