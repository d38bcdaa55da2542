#!/usr/bin/env python3
"""Times the catalog document, the node search and one wide model's node document on a synthetic project.

usage: catalog_bench.py [--probe PATH] [--nuv PATH] [--models N] [--wide N] [--repeat N] [--cpus LIST] [--keep DIR]

Writes a target directory with gen_manifest.py (one test per model), widens model_00100 to --wide
columns, records a build of every model with `nuv state record` (as dashboard_bench.py does), then
asks nuv-dashboard-probe, which loads the project as `nuv serve` does, for each answer --repeat
times on one loaded dashboard at one request time: the catalog document (the first request of a
30-second window makes the plan; the others answer from the plan cache), the catalog filtered,
searched and sorted, the node search for a common and for a rare text, and the wide model's node
document. Prints each answer's first time and the median of the rest, in milliseconds, and its
size. With --cpus the probe is pinned (taskset) to those CPUs. Needs a Release build with the
benchmarks (`cmake -DCMAKE_BUILD_TYPE=Release -DNUV_BENCH=ON`).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dashboard_bench  # noqa: E402  (its probe runner)
import state_plan_bench  # noqa: E402  (its project and run writers)


def widen(manifest_path, unique_id, columns):
    with open(manifest_path) as file:
        manifest = json.load(file)
    node = manifest["nodes"][unique_id]
    node["columns"] = {f"col_{c}": {"name": f"col_{c}", "description": f"column {c}", "meta": {},
                                    "data_type": "varchar", "constraints": [], "quote": None, "tags": [],
                                    "granularity": None} for c in range(columns)}
    select = ",\n    ".join(f"p0.col_{c % 12} as col_{c}" for c in range(columns))
    parent = node["depends_on"]["nodes"][0].split(".")[-1] if node["depends_on"]["nodes"] else "raw_source"
    node["compiled_code"] = f"select\n    {select}\nfrom bench.main.{parent} p0\n"
    with open(manifest_path, "w") as file:
        json.dump(manifest, file)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = os.path.join(HERE, "..", "build", "release")
    parser.add_argument("--probe", default=os.path.join(build, "tools", "nuv-dashboard-probe"))
    parser.add_argument("--nuv", default=os.path.join(build, "crates", "nuv-cli", "nuv"))
    parser.add_argument("--models", type=int, default=20000)
    parser.add_argument("--wide", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=6)
    parser.add_argument("--cpus", help="pin the probe to these CPUs, e.g. 0,1")
    parser.add_argument("--keep", help="work in this directory and keep it")
    args = parser.parse_args()
    probe, nuv = os.path.abspath(args.probe), os.path.abspath(args.nuv)
    for program in (probe, nuv):
        if not os.access(program, os.X_OK):
            sys.exit(f"no program at {program}: build the Release configuration with NUV_BENCH=ON")

    work = args.keep or tempfile.mkdtemp(prefix="nuv-catalog-bench-")
    os.makedirs(os.path.join(work, "target"), exist_ok=True)
    manifest = os.path.join(work, "target", "manifest.json")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_manifest.py"), manifest, "--models", str(args.models),
                    "--tests", str(args.models), "--sources", "10"], check=True)
    wide = "model.bench.model_00100"
    widen(manifest, wide, args.wide)
    state_plan_bench.run_results(manifest, os.path.join(work, "target", "run_results.json"))
    state_plan_bench.sources_json(manifest, os.path.join(work, "target", "sources.json"), "2026-01-01T00:00:00.500000Z")
    state_plan_bench.sources_json(manifest, os.path.join(work, "fresh.json"), "2026-01-01T01:00:00.000000Z")
    state_plan_bench.timed([nuv, "--quiet", "state", "record", "--target-dir", "target", "--state-db", "state.db"],
                           work)
    print(f"project: {args.models} models with a test each, {wide} with {args.wide} columns; "
          f"load average {state_plan_bench.load()}")

    answers = (
        ("catalog document", ["json", "catalog"]),
        ("catalog filtered, searched, sorted", ["json", "catalog", "tag=none&q=model_1&sort=decision&desc=1"]),
        ("search, many hits (col_1)", ["json", "search", "q=col_1"]),
        ("search, one hit", ["json", "search", "q=model_01234%20col_11"]),
        (f"node document, {args.wide} columns", ["json", "model", wide]),
    )
    for name, words in answers:
        times, size = dashboard_bench.answer_times(probe, work, args.cpus, words, args.repeat)
        rest = statistics.median(times[1:]) if len(times) > 1 else float("nan")
        print(f"{name}: first {times[0]:.1f} ms, then median {rest:.1f} ms of {len(times) - 1}; {size / 1e6:.2f} MB")
    print(f"load average after: {state_plan_bench.load()}")
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
