"""Feeds every export of nuv-lineage-probe to the programs that read it, over the example shop
(built by the stand-in dbt) and the sap-fivetran and hubspot-fivetran fixtures, their nodes written
by the probe's `nodes`, and a project whose names hold quotes, backslashes, markup, non-ASCII and
control characters.

    python3 check_exports.py --probe PROBE --source SOURCE_DIR [--fixtures DIR] CHECK

CHECK is one of: dot, xmllint, networkx, graphology, mermaid, openlineage, shop, observed.
Exit status 0 when the check passes, 1 when it fails, 77 when a program it needs is missing
(the reason on standard output), 2 on a usage error.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

SKIP = 77
# Fixture target directories (manifest.json with its catalog.json) under NUV_FIXTURES_DIR.
FIXTURE_PROJECTS = [("sap-fivetran", "sap-fivetran/v12-dbt1.10.10"),
                    ("hubspot-fivetran", "hubspot-fivetran/v12-dbt1.11.11")]
DIALECTS = {"postgres": "postgres", "duckdb": "duckdb", "snowflake": "snowflake", "bigquery": "bigquery",
            "databricks": "databricks", "spark": "spark", "redshift": "redshift"}
FORMATS = {"json": "json", "graphml": "graphml", "mermaid": "mmd", "dot": "dot", "dot-columns": "columns.dot"}
UUID5 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def run(command, **keywords):
    return subprocess.run(command, capture_output=True, text=True, **keywords)


class Projects:
    """The projects as NODES files, each with its dialect, in a scratch directory."""

    def __init__(self, arguments, scratch):
        self.probe = arguments.probe
        self.source = arguments.source
        self.scratch = scratch
        self.projects = []  # (label, dialect, nodes path)

    def add_shop(self, drop_sql=()):
        work = os.path.join(self.scratch, "shop")
        if not os.path.exists(work):
            shutil.copytree(os.path.join(self.source, "examples", "shop"), work)
            dbt = os.path.join(self.source, "tools", "standin-dbt", "dbt")
            environment = dict(os.environ, SHOP_DB=os.path.join(work, "shop.db"))
            # docs generate writes a manifest without compiled SQL, so compile comes last.
            for words in (["build"], ["docs", "generate"], ["compile"]):
                done = run([dbt, *words, "--target-path", os.path.join(work, "target")], cwd=work, env=environment)
                if done.returncode != 0:
                    raise Failed(f"stand-in dbt {' '.join(words)} failed:\n{done.stdout}{done.stderr}")
        path = os.path.join(self.scratch, "shop" + ("-" + "-".join(sorted(drop_sql)) if drop_sql else "") + ".json")
        self.nodes(os.path.join(work, "target"), "generic", path)
        if drop_sql:
            with open(path, encoding="utf-8") as handle:
                nodes = json.load(handle)
            for node in nodes:
                if node["name"] in drop_sql:
                    node.pop("sql", None)
            with open(path, "w", encoding="utf-8") as handle:
                json.dump(nodes, handle)
        return path

    def nodes(self, target, dialect, path):
        """Writes the NODES of a dbt target directory, as the project loader makes them, to `path`."""
        with open(path, "wb") as handle:
            handle.write(self.probe_out("nodes", "--dialect", dialect, target))

    def collect(self, fixtures):
        self.projects.append(("shop", "generic", self.add_shop()))
        for label, target in FIXTURE_PROJECTS:
            manifest = os.path.join(fixtures or "", target, "manifest.json")
            if not fixtures or not os.path.exists(manifest):
                print(f"note: fixture {label} not found (NUV_FIXTURES_DIR); checked without it")
                continue
            with open(manifest, encoding="utf-8") as handle:
                dialect = DIALECTS.get(json.load(handle).get("metadata", {}).get("adapter_type"), "generic")
            path = os.path.join(self.scratch, label + ".json")
            self.nodes(os.path.join(fixtures, target), dialect, path)
            self.projects.append((label, dialect, path))
        self.projects.append(("weird", "duckdb", os.path.join(HERE, "weird_nodes.json")))
        return self.projects

    def probe_out(self, *arguments):
        done = subprocess.run([self.probe, *arguments], capture_output=True)
        if done.returncode != 0:
            raise Failed(f"probe {' '.join(arguments)} failed: {done.stderr.decode('utf-8', 'replace')}")
        return done.stdout

    def render(self, label, dialect, nodes, fmt, *extra):
        os.makedirs(os.path.join(self.scratch, "out"), exist_ok=True)
        path = os.path.join(self.scratch, "out", f"{label}{'-focused' if extra else ''}.{FORMATS[fmt]}")
        with open(path, "wb") as handle:
            handle.write(self.probe_out("render", "--dialect", dialect, "--format", fmt, *extra, nodes))
        return path

    def document(self, label, dialect, nodes, *extra):
        with open(self.render(label, dialect, nodes, "json", *extra), encoding="utf-8") as handle:
            return json.load(handle)


def focused_sap(projects):
    """The sap document focused on one model, a hop each way: (label, dialect, nodes, extra)."""
    for label, dialect, nodes in projects.projects:
        if label != "sap-fivetran":
            continue
        document = projects.document(label, dialect, nodes)
        targets = sorted({edge["to"]["node"] for edge in document["column_edges"] if edge["to"]["node"].startswith("model.")})
        return [(label, dialect, nodes, ("--focus", targets[len(targets) // 2], "--upstream", "1", "--downstream", "1"))]
    return []


def implied_counts(document):
    """Nodes and edges the GraphML of a document holds: a node per node and per distinct column
    endpoint (listed or used), a containment edge per column, every column edge and every
    declared-only node edge."""
    nodes = {node["id"] for node in document["nodes"]}
    columns = set()
    for node in document["nodes"]:
        columns.update((node["id"], column) for column in node["columns"])
    pairs = set()
    for edge in document["column_edges"]:
        pairs.add((edge["from"]["node"], edge["to"]["node"]))
        for end in (edge["from"], edge["to"]):
            if "column" in end and end["node"] in nodes:
                columns.add((end["node"], end["column"]))
    declared = [edge for edge in document["node_edges"]
                if edge["via"] == "declared" and (edge["from"], edge["to"]) not in pairs]
    return len(nodes) + len(columns), len(columns) + len(document["column_edges"]) + len(declared)


def need(program):
    if shutil.which(program) is None:
        raise Skipped(f"{program} is not installed (scripts/install-deps installs it)")


def check_dot(projects):
    need("dot")
    jobs = [(label, dialect, nodes, ()) for label, dialect, nodes in projects.projects] + focused_sap(projects)
    for label, dialect, nodes, extra in jobs:
        for fmt in ("dot", "dot-columns") if not extra else ("dot-columns",):
            path = projects.render(label, dialect, nodes, fmt, *extra)
            done = subprocess.run(["dot", "-Tsvg", path], capture_output=True)
            if done.returncode != 0 or done.stderr:
                raise Failed(f"dot -Tsvg {path}: status {done.returncode}\n{done.stderr.decode('utf-8', 'replace')}")
            if label == "weird" and b"javascript:" in done.stdout.replace(b"model.p.end&quot; URL=&quot;javascript:", b""):
                raise Failed(f"{path}: a node id reached the SVG as an attribute")
            print(f"ok: dot -Tsvg {label} {fmt}{' focused' if extra else ''}")


def check_xmllint(projects):
    need("xmllint")
    for label, dialect, nodes in projects.projects:
        path = projects.render(label, dialect, nodes, "graphml")
        done = run(["xmllint", "--noout", path])
        if done.returncode != 0 or done.stderr:
            raise Failed(f"xmllint --noout {path}:\n{done.stderr}")
        print(f"ok: xmllint {label}")


def compare_counts(projects, reader, read):
    """Reads every project's GraphML with `read` (path -> (nodes, edges)) and compares the counts
    with those its document implies."""
    for label, dialect, nodes in projects.projects:
        expected = implied_counts(projects.document(label, dialect, nodes))
        found = read(projects.render(label, dialect, nodes, "graphml"))
        if found != expected:
            raise Failed(f"{reader} read {label} as {found} nodes and edges, the document implies {expected}")
        print(f"ok: {reader} {label} {found}")


def check_networkx(projects):
    try:
        import networkx
    except ImportError:
        raise Skipped("python3-networkx is not installed (scripts/install-deps installs it)")

    def read(path):
        graph = networkx.read_graphml(path, force_multigraph=True)
        return graph.number_of_nodes(), graph.number_of_edges()

    compare_counts(projects, "networkx", read)


def check_graphology(projects):
    need("node")
    checker = os.path.join(projects.source, "testing", "graphml-check")
    if not os.path.exists(os.path.join(checker, "node_modules", "graphology-graphml")):
        raise Skipped("graphology-graphml is not installed in testing/graphml-check (scripts/install-deps installs it)")

    def read(path):
        done = run(["node", os.path.join(checker, "check.mjs"), path])
        if done.returncode != 0:
            raise Failed(f"graphology-graphml refused {path}:\n{done.stderr}")
        return tuple(int(word) for word in done.stdout.split()[-2:])

    compare_counts(projects, "graphology", read)


def check_mermaid(projects):
    need("node")
    checker = os.path.join(projects.source, "testing", "mermaid-check")
    if not os.path.exists(os.path.join(checker, "node_modules", "mermaid")):
        raise Skipped("the mermaid checker is not installed in testing/mermaid-check (scripts/install-deps installs it)")
    paths = [projects.render(label, dialect, nodes, "mermaid") for label, dialect, nodes in projects.projects]
    done = run(["node", os.path.join(checker, "check.mjs"), "--expect", "flowchart-v2", *paths])
    if done.returncode != 0:
        raise Failed(f"mermaid refused:\n{done.stderr}")
    print(f"ok: mermaid {' '.join(label for label, _, _ in projects.projects)}")


def check_openlineage(projects, fixtures):
    try:
        import jsonschema
    except ImportError:
        raise Skipped("python3-jsonschema is not installed (scripts/install-deps installs it)")
    schema_dir = os.path.join(fixtures or "", "openlineage")
    if not os.path.exists(os.path.join(schema_dir, "OpenLineage.json")):
        raise Skipped("the OpenLineage schemas are not in NUV_FIXTURES_DIR/openlineage")
    store = {}
    for name in ("OpenLineage.json", "ColumnLineageDatasetFacet.json"):
        with open(os.path.join(schema_dir, name), encoding="utf-8") as handle:
            schema = json.load(handle)
        store[schema["$id"]] = schema
    base = "https://openlineage.io/spec/2-0-2/OpenLineage.json"
    facet_base = "https://openlineage.io/spec/facets/1-2-0/ColumnLineageDatasetFacet.json"

    # The schemas refer to each other by their published addresses, resolved here from the files.
    try:
        import referencing
        registry = referencing.Registry().with_resources(
            (uri, referencing.Resource.from_contents(schema)) for uri, schema in store.items())

        def validator(url):
            return jsonschema.Draft202012Validator({"$ref": url}, registry=registry, format_checker=jsonschema.FormatChecker())
    except ImportError:
        def validator(url):
            document = url.split("#")[0]
            resolver = jsonschema.RefResolver(base_uri=document, referrer=store[document], store=store)
            return jsonschema.Draft202012Validator({"$ref": url}, resolver=resolver, format_checker=jsonschema.FormatChecker())

    job_event = validator(base + "#/$defs/JobEvent")
    run_event = validator(base + "#/$defs/RunEvent")
    facet = validator(facet_base + "#/$defs/ColumnLineageDatasetFacet")

    def export(label, dialect, nodes, *extra, job_namespace="nuv"):
        text = projects.probe_out("openlineage", "--dialect", dialect, "--namespace", "warehouse://" + label,
                                  "--job-namespace", job_namespace, "--producer", "https://example.test/nuv/1.0",
                                  "--event-time", "2026-12-15T12:00:00Z", *extra, nodes).decode("utf-8")
        if text and not text.endswith("\n"):
            raise Failed(f"{label}: the last event has no line feed")
        return [json.loads(line) for line in text.splitlines()]

    for label, dialect, nodes in projects.projects:
        for extra, schema in (((), job_event), (("--indirect-in-fields",), job_event), (("--run-events",), run_event)):
            events = export(label, dialect, nodes, *extra)
            facets = 0
            for event in events:
                for error in schema.iter_errors(event):
                    raise Failed(f"{label} {' '.join(extra)}: {event['job']['name']}: {error.message}")
                for output in event["outputs"]:
                    lineage = output.get("facets", {}).get("columnLineage")
                    if lineage is None:
                        continue
                    facets += 1
                    for error in facet.iter_errors(lineage):
                        raise Failed(f"{label}: facet of {event['job']['name']}: {error.message}")
            print(f"ok: openlineage {label} {' '.join(extra) or 'job events'}: {len(events)} events, {facets} facets")
        first = [event["run"]["runId"] for event in export(label, dialect, nodes, "--run-events")]
        again = [event["run"]["runId"] for event in export(label, dialect, nodes, "--run-events")]
        moved = [event["run"]["runId"] for event in export(label, dialect, nodes, "--run-events", job_namespace="other")]
        if not all(UUID5.match(run_id) for run_id in first):
            raise Failed(f"{label}: a run id is no version-5 UUID: {first}")
        if first != again:
            raise Failed(f"{label}: run ids differ between two exports")
        if any(a == b for a, b in zip(first, moved)) or len(set(first)) != len(first):
            raise Failed(f"{label}: run ids are not all changed by another job namespace, or repeat")
        print(f"ok: openlineage {label} run ids")


def expect(condition, message):
    if not condition:
        raise Failed(message)


def check_shop(projects):
    nodes = projects.add_shop()
    document = projects.document("shop", "generic", nodes)
    edges = {(edge["from"], edge["to"]): edge["via"] for edge in document["node_edges"]}
    expect(edges.get(("model.shop.stg_customers", "snapshot.shop.customers_snapshot")) == "declared",
           f"stg_customers -> customers_snapshot is not declared: {edges}")
    expect(edges.get(("model.shop.fct_orders", "model.shop.dim_customers")) == "sql",
           f"fct_orders -> dim_customers is not sql: {edges}")
    layers = sorted({node["layer"] for node in document["nodes"]})
    expect(layers == [0, 1, 2, 3, 4], f"layers {layers}")
    opaque = [node["id"] for node in document["nodes"] if node["opaque"]]
    expect(opaque == ["snapshot.shop.customers_snapshot"], f"opaque nodes {opaque}")
    with open(projects.render("shop", "generic", nodes, "mermaid"), encoding="utf-8") as handle:
        mermaid = handle.read()
    position = [node["id"] for node in document["nodes"]].index("snapshot.shop.customers_snapshot")
    expect(mermaid.endswith(f"  class n{position} opaque\n"), f"mermaid marks another node:\n{mermaid}")
    focused = projects.document("shop", "generic", nodes, "--focus", "model.shop.stg_payments.amount")
    names = sorted(node["name"] for node in focused["nodes"])
    expect(names == ["customer_orders_wide", "dim_customers", "fct_orders", "payments", "stg_payments"],
           f"focus on stg_payments.amount includes {names}")
    expect(focused["nodes"][[node["name"] for node in focused["nodes"]].index("payments")]["relation"] == "main.raw_payments",
           "the focused source is not raw_payments")
    print("ok: shop document")


def check_observed(projects):
    # customer_orders_wide without its SQL stands for a model the SQL can't trace.
    wide = "model.shop.customer_orders_wide"
    nodes = projects.add_shop(drop_sql=(wide,))
    static = projects.document("shop", "generic", nodes)
    payments = [edge for edge in static["column_edges"]
                if edge["to"]["node"] == "model.shop.stg_payments" and "column" in edge["to"]]
    relation = {node["id"]: node["relation"] for node in static["nodes"]}
    observed = {
        "column_edges": [[relation[edge["from"]["node"]] + "." + edge["from"]["column"],
                          "main.stg_payments." + edge["to"]["column"]] for edge in payments] + [
            ["main.fct_orders.amount_paid", "main.customer_orders_wide.amount_paid"],
            ["main.dim_customers.customer_id", "main.customer_orders_wide.customer_id"],
            ["main.fct_orders.order_id", "main.elsewhere.order_id"],
            ["main.fct_orders.status", "main.elsewhere.status"]],
        "row_inputs": [["main.dim_customers.customer_id", "main.customer_orders_wide"]],
    }
    obs = os.path.join(projects.scratch, "observed.json")
    with open(obs, "w", encoding="utf-8") as handle:
        json.dump(observed, handle)
    expect(len(payments) > 0, "stg_payments has no column edges")

    for trust in (False, True):
        extra = ("--observed", obs) + (("--trust",) if trust else ())
        document = projects.document("shop", "generic", nodes, *extra)
        node = next(node for node in document["nodes"] if node["id"] == wide)
        expect(node["opaque"] is not trust, f"trusted={trust}: opaque is {node['opaque']}")
        expect(node["confidence"] == "observed", f"confidence {node['confidence']}")
        expect(node["diagnostics"] == [
            "lineage observed at run time; paths that didn't run are missing",
            "the platform doesn't say how inputs are used: direct inputs are reported as transformations, row inputs as filters"],
            f"diagnostics {node['diagnostics']}")
    answer = json.loads(projects.probe_out("observed", "--dialect", "generic", nodes, obs))
    expect(answer["stitched"] == [wide] and answer["trusted"] is False, f"stitched {answer['stitched']}")
    models = {model["node"]: model for model in answer["comparison"]["models"]}
    stg = models["model.shop.stg_payments"]
    expect(stg["agreement"] == "agrees" and stg["precision"] == 1 and stg["recall"] == 1, f"stg_payments {stg}")
    expect(models[wide]["agreement"] == "opaque_observed", f"customer_orders_wide {models[wide]}")
    expect(answer["comparison"]["outside_project"] == 1, f"outside_project {answer['comparison']['outside_project']}")

    impact = json.loads(projects.probe_out("impact", "--dialect", "generic", nodes, "--change",
                                           "main.fct_orders.amount_paid", "--observed", obs, "--trust"))
    reached = impact["nodes"].get(wide, {})
    expect("amount_paid" in reached.get("changed_columns", []) and
           any(reason["reason"] == "column" and reason["output"] == "amount_paid" for reason in reached.get("reasons", [])),
           f"impact over the trusted merge: {reached}")
    print("ok: observed lineage on shop")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--fixtures", default=os.environ.get("NUV_FIXTURES"))
    parser.add_argument("check", choices=["dot", "xmllint", "networkx", "graphology", "mermaid", "openlineage", "shop",
                                          "observed"])
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="nuv-lineage-check-") as scratch:
        projects = Projects(arguments, scratch)
        try:
            if arguments.check in ("shop", "observed"):
                (check_shop if arguments.check == "shop" else check_observed)(projects)
            else:
                projects.collect(arguments.fixtures)
                if arguments.check == "openlineage":
                    check_openlineage(projects, arguments.fixtures)
                else:
                    globals()["check_" + arguments.check](projects)
        except Skipped as skipped:
            print(f"SKIPPED: {skipped}")
            return SKIP
        except Failed as failed:
            print(f"FAILED: {failed}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
