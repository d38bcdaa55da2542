#!/usr/bin/env python3
"""Times the catalog page and one wide model's page on a synthetic project of many models.

usage: catalog_page_bench.py [--probe PATH] [--nuv PATH] [--models N] [--wide N] [--repeat N] [--cpus LIST] [--keep DIR]

Writes a target directory with gen_manifest.py, gives one model (model_00001) --wide declared
columns, records a build of every model with `nuv state record` (as dashboard_bench.py does), then
asks nuv-dashboard-probe, which loads the project as `nuv serve` does, for the catalog page (plain,
and with two facets, a search and a sort), the wide model's overview and Columns tab, --repeat
times each on one loaded dashboard at one request time: the first request of a 30-second window
makes the plan, the others answer from the plan cache. Prints each answer's first time and the
median of the rest, in milliseconds, and its size. With --cpus the probe is pinned (taskset) to
those CPUs. Needs a Release build with the benchmarks
(`cmake -DCMAKE_BUILD_TYPE=Release -DNUV_BENCH=ON -DNUV_TESTS=OFF`).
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
import state_plan_bench  # noqa: E402  (its project and run writers)


def widen(manifest_path, model, count):
    with open(manifest_path) as source:
        manifest = json.load(source)
    node = manifest["nodes"][model]
    for index in range(count):
        name = f"wide_{index:03d}"
        node["columns"][name] = {"name": name, "description": f"column {index} of a wide model", "meta": {},
                                 "data_type": "varchar", "constraints": [], "quote": None, "tags": []}
    with open(manifest_path, "w") as out:
        json.dump(manifest, out)


def answer_times(probe, work, cpus, words, repeat):
    command = [probe, "--target-dir", "target", "--state-db", "state.db", "--now", "2026-01-02T00:00:10Z",
               "--repeat", str(repeat), *words]
    if cpus:
        command = ["taskset", "-c", cpus, *command]
    done = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"{' '.join(words)} failed ({done.returncode}):\n{done.stderr.decode(errors='replace')[-2000:]}")
    times = [float(line) for line in done.stderr.decode().split() if line.replace(".", "", 1).isdigit()]
    return times, len(done.stdout)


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
                    "--sources", "10"], check=True)
    wide = "model.bench.model_00001"
    widen(manifest, wide, args.wide)
    state_plan_bench.run_results(manifest, os.path.join(work, "target", "run_results.json"))
    state_plan_bench.timed([nuv, "--quiet", "state", "record", "--target-dir", "target", "--state-db", "state.db"],
                           work)
    print(f"project: {args.models} models, {wide} with {args.wide} more columns; load average "
          f"{state_plan_bench.load()}")

    for name, words in (("catalog page", ["page", "catalog"]),
                        ("catalog page, filtered and sorted",
                         ["page", "catalog", "type=model&decision=reuse&q=model_0&sort=last_built&desc=1"]),
                        ("wide model, overview", ["page", "model", wide]),
                        ("wide model, columns", ["page", "model", wide, "tab=columns"])):
        times, size = answer_times(probe, work, args.cpus, words, args.repeat)
        rest = statistics.median(times[1:]) if len(times) > 1 else float("nan")
        print(f"{name}: first {times[0]:.1f} ms, then median {rest:.1f} ms of {len(times) - 1}; {size / 1e6:.2f} MB")
    print(f"load average after: {state_plan_bench.load()}")
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
