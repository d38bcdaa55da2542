#!/usr/bin/env python3
"""Times `nuv mcp` answering `nuv_get_node` against a cold `nuv lineage columns --model` process,
and its diagram and data tools against a cold `nuv erd generate` process.

usage: mcp_bench.py [--nuv PATH] [--target-dir DIR] [--model NAME] [--runs N] [--calls N] [--dialect NAME]

Cold: the whole process `nuv --json lineage columns --model NAME` on the target directory (default:
the sap-fivetran fixture under $NUV_FIXTURES, else shared/fixtures beside the checkout), --runs
times (default 5). Warm: one `nuv mcp` process on the same directory; the time from its start to
the reply to `initialize` (the first reply, which waits for the start-up check that loads the
project), then `tools/call nuv_get_node` for the same model --runs times, cold and warm runs taking
turns so a change in the machine's load hits both; then --calls calls back to back (default 100)
for the calls per second. Each figure is the median with the least and the most. The model
defaults to the one with the most columns in catalog.json. Prints both, their ratio and the
machine's load average before and after.

Then the diagram: a cold `nuv --json erd generate` process, best of --runs, against warm calls of
`nuv_erd`, `nuv_test_gaps`, `nuv_find_data` (the model's first name word), `nuv_describe_entity`
(the model) and `nuv_plan_query` (the two ends of the diagram's first relationship), each the median
of --runs and its ratio to the cold process; and the size the server gives when it refuses
`nuv://lineage/graph`.

Then the policies and the observed comparison: cold `nuv --json state policies` and `nuv --json
lineage compare --observed FILE` processes (FILE an export of two lineage rows between the first
models of the manifest), best of --runs, against warm calls of `nuv_state_policies` and
`nuv_compare_observed` with the same file, each the median of --runs and its ratio to its cold
process. Needs a Release build (`make bench`); for 2-core figures
run it under `taskset -c 0,1`.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def default_target():
    fixtures = os.environ.get("NUV_FIXTURES") or os.path.join(HERE, "..", "..", "shared", "fixtures")
    if not os.path.isdir(fixtures):
        fixtures = os.path.join(HERE, "..", "..", "..", "shared", "fixtures")
    return os.path.join(fixtures, "sap-fivetran", "v12-dbt1.10.10")


def widest_model(target_dir):
    with open(os.path.join(target_dir, "catalog.json"), encoding="utf-8") as catalog:
        nodes = json.load(catalog).get("nodes", {})
    models = [(len(node.get("columns", {})), unique_id) for unique_id, node in nodes.items()
              if unique_id.startswith("model.")]
    if not models:
        sys.exit("the catalog lists no model")
    return max(models)[1].rsplit(".", 1)[-1]


def observed_export(target_dir):
    """An export of observed lineage: two rows between the relations of the manifest's first models."""
    with open(os.path.join(target_dir, "manifest.json"), encoding="utf-8") as file:
        nodes = json.load(file)["nodes"].values()
    relations = [node["relation_name"].replace('"', "").replace("`", "") for node in nodes
                 if node.get("resource_type") == "model" and node.get("relation_name")][:3]
    while len(relations) < 3:
        relations.append(f"main.table_{len(relations)}")
    rows = [(relations[0], "id", relations[1], "id"), (relations[1], "id", relations[2], "id")]
    lines = ["source_table_full_name,source_column_name,target_table_full_name,target_column_name"]
    lines += [",".join(row) for row in rows]
    return "\n".join(lines) + "\n"


def spread(figures):
    """The median, least and most, in milliseconds."""
    return (f"median {statistics.median(figures) * 1000:.1f} ms "
            f"(min {min(figures) * 1000:.1f}, max {max(figures) * 1000:.1f}) of {len(figures)}")


def load():
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


def cold(command):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed with status {done.returncode}: {done.stderr.decode(errors='replace')}")
    return elapsed, len(done.stdout)


class Session:
    """One `nuv mcp` process, spoken to one request at a time."""

    def __init__(self, command):
        self.started = time.perf_counter()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.next_id = 1

    def request(self, method, params):
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.next_id += 1
        start = time.perf_counter()
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        elapsed = time.perf_counter() - start
        if not line:
            sys.exit("nuv mcp ended without replying")
        return elapsed, json.loads(line), len(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=" ".join(__doc__.split("\n\n")[0].split()))
    parser.add_argument("--nuv", default=os.path.join(HERE, "..", "build", "bench", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--target-dir", default=default_target())
    parser.add_argument("--model")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--calls", type=int, default=100)
    parser.add_argument("--dialect")
    args = parser.parse_args()
    nuv = os.path.abspath(args.nuv)
    if not os.access(nuv, os.X_OK):
        sys.exit(f"no nuv program at {nuv}: build it with `make bench`")
    if not os.path.isfile(os.path.join(args.target_dir, "manifest.json")):
        sys.exit(f"no manifest.json in {args.target_dir}")
    model = args.model or widest_model(args.target_dir)
    source = ["--target-dir", args.target_dir] + (["--dialect", args.dialect] if args.dialect else [])

    print(f"target: {args.target_dir} (manifest {os.path.getsize(os.path.join(args.target_dir, 'manifest.json')) / 1e6:.1f} MB)")
    print(f"model: {model}")
    print(f"load average before: {load()}")

    columns = [nuv, "--json", "lineage", "columns", "--model", model] + source
    cold(columns)  # warms the page cache

    session = Session([nuv, "mcp"] + source)
    _, reply, _ = session.request("initialize", {"protocolVersion": "2025-11-25"})
    first_reply = time.perf_counter() - session.started
    if "result" not in reply:
        sys.exit(f"initialize failed: {reply}")
    get_node = {"name": "nuv_get_node", "arguments": {"node": model}}
    cold_runs = []
    warm_runs = []
    for _ in range(args.runs):
        cold_runs.append(cold(columns))
        elapsed, reply, size = session.request("tools/call", get_node)
        if reply.get("result", {}).get("isError", True):
            sys.exit(f"nuv_get_node failed: {json.dumps(reply)[:500]}")
        warm_runs.append((elapsed, size))
    started = time.perf_counter()
    for _ in range(args.calls):
        session.request("tools/call", get_node)
    rate = args.calls / (time.perf_counter() - started)
    session.close()
    cold_median = statistics.median(elapsed for elapsed, _ in cold_runs)
    warm_median = statistics.median(elapsed for elapsed, _ in warm_runs)

    print(f"cold `nuv lineage columns --model`: {spread([elapsed for elapsed, _ in cold_runs])} "
          f"({cold_runs[0][1] / 1e3:.0f} kB of JSON)")
    print(f"nuv mcp, first reply (initialize, after the start-up check): {first_reply * 1000:.0f} ms")
    print(f"nuv mcp, warm nuv_get_node: {spread([elapsed for elapsed, _ in warm_runs])} "
          f"({warm_runs[0][1] / 1e3:.0f} kB reply)")
    print(f"warm / cold (medians): {warm_median / cold_median:.3f}")
    print(f"nuv mcp, nuv_get_node back to back: {rate:.1f} calls/s over {args.calls}")

    erd_command = [nuv, "--json", "erd", "generate"] + source
    cold(erd_command)
    erd_runs = [cold(erd_command)[0] for _ in range(args.runs)]
    erd_median = statistics.median(erd_runs)
    print(f"cold `nuv erd generate`: {spread(erd_runs)}")

    session = Session([nuv, "mcp"] + source)
    session.request("initialize", {"protocolVersion": "2025-11-25"})
    _, reply, _ = session.request("tools/call", {"name": "nuv_erd", "arguments": {"format": "json"}})
    relationships = reply.get("result", {}).get("structuredContent", {}).get("erd", {}).get("relationships", [])
    ends = [relationships[0]["from"], relationships[0]["to"]] if relationships else [model]
    calls = [
        ("nuv_erd", {}),
        ("nuv_test_gaps", {}),
        ("nuv_find_data", {"query": model.split("_")[-1] if "_" in model else model}),
        ("nuv_describe_entity", {"entity": model}),
        ("nuv_plan_query", {"entities": ends}),
    ]
    for name, tool_arguments in calls:
        runs = []
        for _ in range(args.runs):
            elapsed, reply, size = session.request("tools/call", {"name": name, "arguments": tool_arguments})
            if reply.get("result", {}).get("isError", True):
                sys.exit(f"{name} failed: {json.dumps(reply)[:500]}")
            runs.append((elapsed, size))
        median = statistics.median(elapsed for elapsed, _ in runs)
        print(f"nuv mcp, warm {name}: {spread([elapsed for elapsed, _ in runs])} ({runs[0][1] / 1e3:.0f} kB reply), "
              f"{median / erd_median:.3f} of the cold erd")
    _, reply, _ = session.request("resources/read", {"uri": "nuv://lineage/graph"})
    print(f"nuv://lineage/graph: {json.dumps(reply.get('error') or 'answered')}")
    session.close()

    with tempfile.TemporaryDirectory(prefix="nuv-mcp-bench-") as scratch:
        export = os.path.join(scratch, "observed.csv")
        with open(export, "w", encoding="utf-8") as file:
            file.write(observed_export(args.target_dir))
        session = Session([nuv, "mcp"] + source)
        session.request("initialize", {"protocolVersion": "2025-11-25"})
        for name, tool_arguments, command in [
            ("nuv_state_policies", {}, [nuv, "--json", "state", "policies"] + source),
            ("nuv_compare_observed", {"observed_file": export},
             [nuv, "--json", "lineage", "compare", "--observed", export] + source),
        ]:
            cold(command)
            cold_runs = [cold(command)[0] for _ in range(args.runs)]
            runs = []
            for _ in range(args.runs):
                elapsed, reply, size = session.request("tools/call", {"name": name, "arguments": tool_arguments})
                if reply.get("result", {}).get("isError", True):
                    sys.exit(f"{name} failed: {json.dumps(reply)[:500]}")
                runs.append(elapsed)
            print(f"cold `{' '.join(command[2:5])}`: {spread(cold_runs)}; nuv mcp, warm {name}: {spread(runs)}, "
                  f"{statistics.median(runs) / statistics.median(cold_runs):.3f} of the cold process")
        session.close()
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
