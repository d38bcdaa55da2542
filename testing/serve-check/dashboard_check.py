"""Drives a running `nuv serve` through its dashboard with real HTTP clients (curl and Python's
http.client): the pages, the documents, the fonts and the reloads that a recorded run, a broken
manifest or an unreadable store bring. Run from a built copy of examples/shop with $NUV naming
the nuv binary; the first argument names the scenario. Prints "ok" and exits 0 when every check
holds; an assertion failure says which one did not."""

import atexit
import hashlib
import http.client
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_check  # noqa: E402
from serve_check import NUV, check_security, curl  # noqa: E402

STARTED = []


def Serve(*args, **kwargs):
    """The shared driver's server, stopped when this script ends however it ends."""
    serve = serve_check.Serve(*args, **kwargs)
    STARTED.append(serve.proc)
    return serve


@atexit.register
def stop_left_over():
    for proc in STARTED:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

HIDDEN_ERROR = "reload failed; see the server log"
NO_RUN = {"error": "no such run among the listed ones: see /api/state/runs"}
NO_PLANNED = {"error": "no such planned node, or no plan: see /api/state/plan"}
FONT = "IBMPlexSans-Regular-Latin1.woff2"
STORE = ".nuv/state.db"


def get(serve, path, host=None):
    """(status, headers with lower-cased names, body bytes) from Python's http.client."""
    connection = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=300)
    headers = {"Host": host} if host is not None else {}
    connection.request("GET", serve.base + path, headers=headers)
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, {k.lower(): v for k, v in response.getheaders()}, body


def document(serve, path, host=None):
    status, headers, body = get(serve, path, host)
    assert status == 200, (path, status, body[:300])
    assert headers["content-type"] == "application/json", (path, headers)
    return json.loads(body)


def version(serve, host=None):
    return document(serve, "/api/version", host)


def page(serve, path, status=200):
    got, headers, body = get(serve, path)
    assert got == status, (path, got, body[:300])
    assert headers["content-type"] == "text/html; charset=utf-8", (path, headers)
    check_security(headers, path)
    text = body.decode()
    assert text.startswith("<!doctype html>") or text.startswith("<!DOCTYPE html>"), (path, text[:80])
    return text


def wait_for(what, check, limit=300.0):
    """What `check` gives once it gives something, tried five times a second for at most `limit`
    seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        got = check()
        if got:
            return got
        time.sleep(0.2)
    raise AssertionError("waited in vain for " + what)


def fingerprint(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest(), os.stat(path).st_mtime_ns


def run_nuv(*args, extra_env=None):
    env = dict(os.environ)
    env.update(extra_env or {})
    return subprocess.run([NUV, *args], capture_output=True, text=True, env=env)


def break_manifest():
    with open("target/manifest.json", "w") as f:
        f.write("{ not json")


def fresh():
    """Before any run: no store, every page and document answering from the artifacts alone."""
    serve = Serve([])
    home = document(serve, "/api/home")
    assert list(home) == ["schema_version", "scope", "state", "store", "empty", "last_run", "tiles", "runs",
                          "attention", "attention_more", "plan", "health", "coverage", "modules"], list(home)
    assert home["schema_version"] == 2 and home["scope"] == "shop/default", home
    assert home["state"] == "no_store", home["state"]
    assert home["store"]["shown"] == STORE, home["store"]
    assert home["store"]["full"] == os.path.join(os.getcwd(), STORE), home["store"]
    modules = [(m["name"], m["state"], m["note"]) for m in home["modules"]]
    assert modules == [("Lineage (column-level)", "ready", None), ("State", "not_set_up", "record a first run"),
                       ("ERD", "available", "nuv erd"), ("Usage", "planned", None)], modules

    shell = document(serve, "/api/shell")
    assert list(shell) == ["schema_version", "project", "target", "snapshot", "sections", "mode", "read_only"], shell
    assert shell["mode"] == "local" and shell["read_only"] is True, shell
    assert shell["project"] == "shop" and shell["snapshot"] is None, shell
    assert shell["target"]["name"] == "default" and shell["target"]["recorded"] is False, shell["target"]
    assert [s["status"] for s in shell["sections"] if s["key"] == "home"] == ["current"], shell["sections"]

    status, headers, body = get(serve, "/api/version")
    assert status == 200 and headers["cache-control"] == "no-store", headers
    assert body == b'{"api":1,"generation":1,"source":"target","last_error":null}', body

    status, headers, body = get(serve, "/healthz")
    assert (status, body) == (200, b"ok") and headers["content-type"] == "text/plain; charset=utf-8", headers
    check_security(headers, "/healthz")

    for path in ["/", "/index.html", "/state/plan", "/state/runs", "/state/plan?view=json&action=build"]:
        text = page(serve, path)
        assert '<meta name="nuv-generation" content="1">' in text, (path, text[:600])
    assert "<h1>Project health</h1>" in page(serve, "/")
    for path in ["/lineage", "/catalog", "/catalog/model.shop.stg_orders"]:
        text = page(serve, path)
        assert '<meta name="nuv-generation" content="1">' in text, (path, text[:600])
    assert "stg_orders" in page(serve, "/catalog/model.shop.stg_orders")
    for path in ["/api/lineage/overlay", "/api/catalog"]:
        document(serve, path)

    for path, location in [("/state", "state/plan"), ("/state/", "plan")]:
        status, headers, body = get(serve, path)
        assert status == 307 and headers["location"] == location and body == b"", (path, status, headers)
    for path in ["state", "state/"]:
        landed = subprocess.run(["curl", "-sS", "-L", "-o", "/dev/null", "-w", "%{http_code} %{url_effective}",
                                 serve.url + path], capture_output=True, text=True, check=True).stdout
        assert landed == "200 " + serve.url + "state/plan", (path, landed)

    # The not-found answers, each in its own form.
    for path, answer in [("/api/state/runs/nope", NO_RUN), ("/api/state/plan/nope", NO_PLANNED)]:
        status, headers, body = get(serve, path)
        assert status == 404 and headers["content-type"] == "application/json", (path, status, headers)
        assert json.loads(body) == answer, (path, body)
    missing = page(serve, "/state/runs/a%3Cb%26c", status=404)
    assert "No listed run has the id <code>a&lt;b&amp;c</code>" in missing, missing[-2000:]
    status, headers, body = get(serve, "/state/runs/nope/card?node=model.shop.stg_orders")
    assert (status, body) == (404, b"no such node in this run"), (status, body)
    assert headers["content-type"] == "text/plain; charset=utf-8", headers
    status, _, body = get(serve, "/state/runs/nope/card")
    assert status == 400 and body == b"Failed to deserialize query string: missing field `node`", (status, body)
    status, _, body = get(serve, "/state/plan?node=a&node=b")
    assert status == 400 and body.startswith(b"Failed to deserialize query string"), (status, body)
    status, _, body = get(serve, "/lineage?node=a&node=b")
    assert status == 400 and body.startswith(b"Failed to deserialize query string"), (status, body)
    # A node asked for by name reaches the page as escaped JSON, never as markup.
    text = page(serve, "/lineage?node=%3Cscript%3Ex%3C%2Fscript%3E")
    assert "<script>x</script>" not in text, text[-2000:]
    assert '"\\u003cscript>x\\u003c/script>"' in text, text[-2000:]
    assert get(serve, "/nothing/here")[0] == 404

    # The fonts: the exact name, a year's immutable cache; no other spelling.
    status, headers, body = get(serve, "/assets/fonts/" + FONT)
    assert status == 200 and headers["content-type"] == "font/woff2", (status, headers)
    assert headers["cache-control"] == "public, max-age=31536000, immutable", headers
    assert body.startswith(b"wOF2"), body[:8]
    for name in [FONT.lower(), "IBMPlexSans-Bold-Latin1.woff2", "..%2Fmanifest.json"]:
        status, headers, body = get(serve, "/assets/fonts/" + name)
        assert status == 404 and body == b"" and headers["cache-control"] == "no-store", (name, status, headers)

    # The graph, whole and in its order, the same bytes on every request.
    status, _, first = get(serve, "/api/graph")
    graph = json.loads(first)
    assert list(graph) == ["schema_version", "nodes", "node_edges", "column_edges"], list(graph)
    assert "model.shop.stg_orders" in [node["id"] for node in graph["nodes"]]
    assert get(serve, "/api/graph")[2] == first
    head = curl("-I", serve.url + "api/graph")
    assert head[0] == 200 and head[2] == "", head

    assert not os.path.exists(STORE), "the server made a state database"
    assert serve.stop() == 0


def recorded():
    """A first build recorded beside a running server: it reloads by itself, then holds still,
    and never writes the state database; a broken manifest keeps the last good snapshot."""
    serve = Serve([], log_level="info")
    assert version(serve)["generation"] == 1
    built = run_nuv("state", "build")
    assert built.returncode == 0, built.stderr
    mark = fingerprint(STORE)
    home = wait_for("the recorded home", lambda: (lambda h: h if h["state"] == "recorded" else None)(
        document(serve, "/api/home")))
    assert home["modules"][1] == {"name": "State", "state": "ready", "note": None}, home["modules"]
    assert home["last_run"] is not None, home
    runs = document(serve, "/api/state/runs")
    assert runs["state"] == "recorded" and len(runs["runs"]) == 1, runs
    run = runs["runs"][0]["run_id"]
    assert run == home["last_run"]["run_id"], (run, home["last_run"])
    text = page(serve, "/state/runs/" + run)
    assert run[:8] in text
    assert "<table class=\"st-nodes st-stats\">" in page(serve, "/state/runs/" + run + "?tab=nodes")
    assert document(serve, "/api/state/runs/" + run)["run"]["run_id"] == run
    card = get(serve, "/state/runs/" + run + "/card?node=model.shop.stg_orders")
    assert card[0] == 200 and card[2].startswith(b"<section class=\"lv-card\""), card
    shell = document(serve, "/api/shell")
    assert shell["target"]["recorded"] is True and shell["snapshot"] is not None, shell

    # A broken manifest: the error shown on loopback, the snapshot and generation kept. The build
    # has ended, so the broken manifest is the last change: once its reload has failed, every change
    # of the build has been read (by a reload of its own, or with the failed one), and the
    # generation stays where it is.
    break_manifest()
    failed = wait_for("the reload error", lambda: (lambda v: v if v["last_error"] else None)(version(serve)))
    generation = failed["generation"]
    assert generation >= 2 and failed["source"] == "target", (failed, serve.stderr())
    assert version(serve)["generation"] == generation, serve.stderr()
    assert fingerprint(STORE) == mark, "the server changed the state database"
    left = [name for name in (STORE + "-wal", STORE + "-shm") if os.path.exists(name)]
    assert not left, f"reading the state database left {left} beside it"
    plan = page(serve, "/state/plan")
    assert f'<meta name="nuv-generation" content="{generation}">' in plan
    assert failed["last_error"] != HIDDEN_ERROR and "manifest" in failed["last_error"], failed
    assert document(serve, "/api/home")["state"] == "recorded"
    assert document(serve, "/api/graph")["nodes"], "the last good graph is gone"
    subprocess.run(["dbt", "compile", "--quiet"], check=True)
    mended = wait_for("the mended reload", lambda: (lambda v: v if v["last_error"] is None else None)(version(serve)))
    # One reload, or two when dbt's writes came on both sides of one of the loop's looks.
    assert mended["generation"] in (generation + 1, generation + 2), (mended, generation)
    assert fingerprint(STORE) == mark, "the server changed the state database"
    assert serve.stop() == 0


def exposed():
    """Beyond loopback: no local path and no reload error text in the version document."""
    serve = Serve(["--host", "::ffff:127.0.0.1", "--allow-host", "nuv.test"])
    assert version(serve, "nuv.test") == {"api": 1, "generation": 1, "source": None, "last_error": None}
    break_manifest()
    failed = wait_for("the reload error",
                      lambda: (lambda v: v if v["last_error"] else None)(version(serve, "nuv.test")))
    assert failed == {"api": 1, "generation": 1, "source": None, "last_error": HIDDEN_ERROR}, failed
    assert document(serve, "/api/home", "nuv.test")["state"] == "no_store"
    status, _, _ = get(serve, "/", "nuv.test")
    assert status == 200
    subprocess.run(["dbt", "compile", "--quiet"], check=True)
    mended = wait_for("the mended reload",
                      lambda: (lambda v: v if v["last_error"] is None else None)(version(serve, "nuv.test")))
    # One reload, or two when dbt's writes came on both sides of one of the loop's looks.
    assert dict(mended, generation=None) == {"api": 1, "generation": None, "source": None, "last_error": None} and \
        mended["generation"] in (2, 3), mended
    assert serve.stop() == 0


def unreadable():
    """A state database that is no database, then artifacts that don't name their project: the
    pages still answer 200 and say what couldn't be read."""
    os.makedirs(".nuv", exist_ok=True)
    with open(STORE, "wb") as f:
        f.write(b"x" * 4096)
    serve = Serve([], log_level="info")
    home = document(serve, "/api/home")
    assert home["state"] == "unreadable", home["state"]
    assert home["store"]["shown"] == STORE, home["store"]
    assert home["empty"]["message"].endswith(". Nothing was changed."), home["empty"]
    for path in ["/", "/state/plan", "/state/runs"]:
        page(serve, path)
    assert document(serve, "/api/state/runs")["state"] == "unreadable"
    assert "dashboard: the state store can't be read" in serve.stderr(), serve.stderr()

    with open("target/manifest.json") as f:
        manifest = json.load(f)
    del manifest["metadata"]["project_name"]
    with open("target/manifest.json", "w") as f:
        json.dump(manifest, f)
    home = wait_for("the unreadable project", lambda: (lambda h: h if h["state"] == "project_unreadable" else None)(
        document(serve, "/api/home")))
    assert home["scope"] == "project/default" and home["store"] is None, home
    message = json.dumps(home["empty"])
    assert "the dbt artifacts don't name the project, so its state can't be told apart from other projects'" \
        in message, message
    assert "use artifacts from dbt 1.7 or later (their metadata has `project_name`)" in message, message
    assert home["modules"][1]["state"] == "not_set_up", home["modules"]
    graph = document(serve, "/api/graph")
    assert "model.shop.stg_orders" in [node["id"] for node in graph["nodes"]]
    for path in ["/", "/state/plan", "/state/runs"]:
        page(serve, path)
    assert "dashboard: the project can't be read" in serve.stderr(), serve.stderr()
    with open(STORE, "rb") as f:
        assert f.read() == b"x" * 4096, "the server changed the store"
    assert serve.stop() == 0


def newer_schema():
    """A state database a newer NUV wrote: the dashboard shows it as the state commands see it,
    not readable by this version and why, lists no run and plans nothing from it."""
    built = run_nuv("state", "build")
    assert built.returncode == 0, built.stderr
    import sqlite3
    db = sqlite3.connect(STORE)
    db.execute("INSERT INTO nuv_migrations VALUES (2, '2030-01-01T00:00:00Z')")
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    mark = fingerprint(STORE)
    planned = run_nuv("--json", "state", "plan")
    assert planned.returncode != 0, planned.stdout
    refusal = json.loads(planned.stdout)["diagnostics"][0]
    assert refusal["code"] == "NUV-E0401", refusal
    assert refusal["message"].endswith("has schema version 2, but this NUV knows up to 1; upgrade NUV"), refusal

    serve = Serve([], log_level="info")
    home = document(serve, "/api/home")
    assert home["state"] == "unreadable", home["state"]
    assert home["last_run"] is None and home["runs"] == [] and home["plan"] is None, home
    why = "has schema version 2, but this NUV knows up to 1; upgrade NUV. Nothing was changed."
    assert home["empty"]["title"] == "The state store can't be read", home["empty"]
    assert home["empty"]["message"].endswith(why), home["empty"]
    assert home["modules"][1]["state"] == "not_set_up", home["modules"]
    runs = document(serve, "/api/state/runs")
    assert runs["state"] == "unreadable" and runs["runs"] == [], runs
    plan = document(serve, "/api/state/plan")
    assert plan["state"] == "unreadable" and plan["rows"] == [], plan
    decisions = document(serve, "/api/catalog")["decisions"]
    assert decisions["state"] == "unreadable" and decisions["based_on"] is None, decisions
    assert "has schema version 2, but this NUV knows up to 1; upgrade NUV" in page(serve, "/"), "the home page"
    assert "dashboard: the state store can't be read" in serve.stderr(), serve.stderr()
    assert fingerprint(STORE) == mark, "the server changed the state database"
    assert serve.stop() == 0


def side_files():
    """A FIFO, then a link to /dev/zero, where the retry record belongs: the server says where it
    listens, answers without the record, reloads on a changed manifest while it is there, stays
    small, names the file in its warning and stops on SIGTERM."""
    built = run_nuv("state", "build")
    assert built.returncode == 0, built.stderr
    record = STORE + ".last-run.json"
    serve = Serve([])
    assert document(serve, "/api/state/runs")["last_run"]["command_name"] == "nuv state build"
    assert serve.stop() == 0
    for kind, make in (("a FIFO", lambda: os.mkfifo(record)),
                       ("a character device", lambda: os.symlink("/dev/zero", record))):
        if os.path.lexists(record):
            os.remove(record)
        make()
        serve = Serve([], log_level="info")
        runs = document(serve, "/api/state/runs")
        assert runs["state"] == "recorded" and runs["last_run"] is None, runs["last_run"]
        generation = version(serve)["generation"]
        subprocess.run(["dbt", "compile", "--quiet"], check=True)
        wait_for("the reload", lambda: version(serve)["generation"] > generation)
        assert document(serve, "/api/state/runs")["last_run"] is None
        with open(f"/proc/{serve.proc.pid}/status") as f:
            resident = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        assert resident < 1024 * 1024, f"the server holds {resident} KiB"
        log = serve.stderr()
        assert f"can't read the last run: it is {kind}, not a regular file" in log and record in log, log
        assert serve.stop() == 0


def links():
    """The run document, the run page and the live card of a shop run: each node's warehouse link,
    or why it has none, as the catalog gives it; first the shop's own reason, then Catalog Explorer
    links once the artifacts are a Databricks project's and a workspace is set."""
    built = run_nuv("state", "build")
    assert built.returncode == 0, built.stderr
    serve = Serve([])
    run = document(serve, "/api/state/runs")["runs"][0]["run_id"]
    view = document(serve, "/api/state/runs/" + run)
    shown = {row["node"] for row in view["timeline"]} | {row["node"] for row in view["nodes"]}
    catalog = {row["id"] for row in document(serve, "/api/catalog")["rows"]}
    links = view["relation_links"]
    assert list(links) == sorted(shown & catalog) and links, (list(links), shown, catalog)
    reason = "no warehouse link for `sqlite` targets"
    assert all(link == {"relation_url_unavailable": reason} for link in links.values()), links
    text = page(serve, "/state/runs/" + run + "?tab=nodes")
    note = '<p class="st-small st-links-note" data-state="no_relation_link">no warehouse link for <code>sqlite</code>'
    assert note in text, "the run page's nodes say why they have no link"
    status, _, card = get(serve, "/state/runs/" + run + "/card?node=model.shop.stg_orders")
    why = b'<span class="lv-sub">No warehouse link for <code>sqlite</code> targets</span>'
    assert status == 200 and why in card, card[-600:]
    assert serve.stop() == 0

    # The same artifacts as a Databricks project's, with three-part names, and a workspace: each
    # node of the run links to its Catalog Explorer page.
    with open("target/manifest.json") as f:
        manifest = json.load(f)
    manifest["metadata"]["adapter_type"] = "databricks"
    for node in list(manifest["nodes"].values()) + list(manifest["sources"].values()):
        if node.get("relation_name"):
            node["relation_name"] = "lake." + ".".join(part.strip('"') for part in node["relation_name"].split("."))
    with open("target/manifest.json", "w") as f:
        json.dump(manifest, f)
    os.environ["DATABRICKS_HOST"] = "https://adb-42.7.azuredatabricks.net"
    serve = Serve([])
    links = document(serve, "/api/state/runs/" + run)["relation_links"]
    workspace = "https://adb-42.7.azuredatabricks.net/explore/data/lake/main/"
    assert links["model.shop.stg_orders"] == {"relation_url": workspace + "stg_orders?o=42",
                                              "relation_url_label": "Open in Catalog Explorer"}, links
    assert all(set(link) == {"relation_url", "relation_url_label"} for link in links.values()), links
    text = page(serve, "/state/runs/" + run + "?tab=nodes")
    assert f'href="{workspace}stg_orders?o=42"' in text, "the run page's nodes link to Catalog Explorer"
    assert 'data-state="no_relation_link"' not in text
    _, _, card = get(serve, "/state/runs/" + run + "/card?node=model.shop.stg_orders")
    assert f'href="{workspace}stg_orders?o=42"'.encode() in card, card[-800:]
    assert b"expected location, not checked" in card, card[-800:]
    assert serve.stop() == 0


def names():
    """A versioned model with a dotted version is named by its own name and version in the graph,
    the search and the node document, and the last piece of its id names nothing."""
    with open("models/marts/sales_summary.yml", "w") as f:
        f.write("version: 2\nmodels:\n  - name: sales_summary\n    latest_version: 2.1\n"
                "    versions:\n      - v: 2.1\n        defined_in: sales_summary_v2_1\n")
    with open("models/marts/sales_summary_v2_1.sql", "w") as f:
        f.write("select order_id from {{ ref('stg_orders') }}\n")
    subprocess.run(["dbt", "compile", "--quiet"], check=True)
    serve = Serve([])
    node_id = "model.shop.sales_summary.v2.1"
    graph = document(serve, "/api/graph")
    named = {node["id"]: node["name"] for node in graph["nodes"]}
    assert named.get(node_id) == "sales_summary.v2.1", named
    hits = document(serve, "/api/search?q=sales_summary")
    assert hits and hits[0] == {"node": node_id, "label": "sales_summary.v2.1", "kind": "model"}, hits
    assert document(serve, "/api/node?id=sales_summary.v2.1")["node"]["id"] == node_id
    status, _, body = get(serve, "/api/node?id=1")
    assert status == 404 and json.loads(body) == {"error": "no node `1`"}, (status, body)
    assert serve.stop() == 0


SCENARIOS = {"fresh": fresh, "recorded": recorded, "exposed": exposed, "unreadable": unreadable,
             "newer_schema": newer_schema,
             "side_files": side_files,
             "links": links,
             "names": names}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]]()
    print("ok")
