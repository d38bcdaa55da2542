#!/usr/bin/env python3
"""Times `nuv state record` and `nuv state plan` on a synthetic project of many models.

usage: state_plan_bench.py [--nuv PATH] [--models N] [--tests N] [--sources N] [--runs N] [--keep DIR]

Writes a target directory with gen_manifest.py (the first --sources models read one source
each), a sources.json measured just before the run, and a run_results.json of a `dbt build` in
which every model succeeded (same invocation id as the manifest); records it with
`nuv state record` into a fresh state database, then plans against that head with
`nuv state plan --now` in plain and in JSON output, with the sources measured again after the
run (same data), so that every node is reused. Prints each command's median, best and worst
wall time of --runs runs (default 5), the plan's size, and the machine's load average before and after, since
the figures depend on what else runs. Reads nothing outside the scratch directory; needs a
Release build (`make bench`).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INVOCATION = "00000000-0000-0000-0000-000000000000"


def run_results(manifest_path, out_path):
    with open(manifest_path, encoding="utf-8") as file:
        manifest = json.load(file)
    results = []
    for unique_id, node in manifest["nodes"].items():
        if node["resource_type"] != "model":
            continue
        results.append({
            "unique_id": unique_id, "status": "success", "thread_id": "Thread-1", "execution_time": 0.01,
            "timing": [{"name": "execute", "started_at": "2026-01-01T00:00:02.000000Z",
                        "completed_at": "2026-01-01T00:00:03.000000Z"}],
            "adapter_response": {}, "message": "OK", "failures": None,
        })
    document = {
        "metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/run-results/v6.json",
                     "dbt_version": "1.9.0", "generated_at": "2026-01-01T00:10:00.000000Z",
                     "invocation_id": INVOCATION, "invocation_started_at": "2026-01-01T00:00:01.000000Z",
                     "env": {}},
        "results": results, "elapsed_time": 600.0, "args": {"which": "build"},
    }
    with open(out_path, "w", encoding="utf-8") as file:
        json.dump(document, file)
    return len(results)


def sources_json(manifest_path, out_path, generated_at):
    with open(manifest_path, encoding="utf-8") as file:
        sources = list(json.load(file)["sources"])
    document = {
        "metadata": {"dbt_schema_version": "https://schemas.getdbt.com/dbt/sources/v3.json", "dbt_version": "1.9.0",
                     "generated_at": generated_at, "invocation_id": "11111111-1111-1111-1111-111111111111"},
        "results": [{"unique_id": uid, "status": "pass", "max_loaded_at": "2025-12-31T23:00:00Z",
                     "snapshotted_at": generated_at} for uid in sources],
        "elapsed_time": 1.0,
    }
    with open(out_path, "w", encoding="utf-8") as file:
        json.dump(document, file)


def timed(command, cwd):
    started = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}):\n{done.stderr.decode(errors='replace')}")
    return elapsed, done.stdout


def load():
    with open("/proc/loadavg", encoding="ascii") as file:
        return " ".join(file.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nuv", default=os.path.join(HERE, "..", "build", "bench", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--models", type=int, default=20000)
    parser.add_argument("--tests", type=int, default=0)
    parser.add_argument("--sources", type=int, default=10)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep", help="work in this directory and keep it")
    args = parser.parse_args()
    nuv = os.path.abspath(args.nuv)
    if not os.access(nuv, os.X_OK):
        sys.exit(f"no nuv program at {nuv}: build it with `make bench`")

    work = args.keep or tempfile.mkdtemp(prefix="nuv-plan-bench-")
    os.makedirs(os.path.join(work, "target"), exist_ok=True)
    manifest = os.path.join(work, "target", "manifest.json")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_manifest.py"), manifest, "--models", str(args.models),
                    "--tests", str(args.tests), "--sources", str(args.sources)], check=True)
    recorded = run_results(manifest, os.path.join(work, "target", "run_results.json"))
    sources_json(manifest, os.path.join(work, "target", "sources.json"), "2026-01-01T00:00:00.500000Z")
    sources_json(manifest, os.path.join(work, "fresh.json"), "2026-01-01T01:00:00.000000Z")
    size_mb = os.path.getsize(manifest) / 1e6
    print(f"project: {args.models} models, {args.sources} sources, {args.tests} tests, manifest {size_mb:.0f} MB, "
          f"{recorded} results")
    print(f"load average before: {load()}")

    common = ["--target-dir", "target", "--state-db", "state.db"]
    records = []
    for attempt in range(args.runs):
        for name in os.listdir(work):
            if name.startswith("state.db"):
                os.remove(os.path.join(work, name))
        records.append(timed([nuv, "--quiet", "state", "record", *common], work)[0])
    plain = []
    json_runs = []
    output = b""
    for attempt in range(args.runs):
        plan = ["state", "plan", "--now", "2026-01-02T00:00:00Z", "--sources", "fresh.json", *common]
        elapsed, output = timed([nuv, "--output", "plain", *plan], work)
        plain.append(elapsed)
        elapsed, _ = timed([nuv, "--json", *plan], work)
        json_runs.append(elapsed)
    rows = output.decode(errors="replace").count("\treuse\t")
    for name, figures in (("state record", records), ("state plan (plain)", plain), ("state plan (json)", json_runs)):
        print(f"{name}: median {statistics.median(figures):.3f} s (best {min(figures):.3f}, worst {max(figures):.3f}) "
              f"of {len(figures)}")
    print(f"plan: {rows} of {args.models} nodes reused")
    print(f"load average after: {load()}")
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
