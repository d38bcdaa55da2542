#!/usr/bin/env python3
"""Times the dashboard's plan, home and plan-page answers on a synthetic project of many models.

usage: dashboard_bench.py [--probe PATH] [--nuv PATH] [--models N] [--sources N] [--repeat N] [--cpus LIST] [--keep DIR]

Writes a target directory with gen_manifest.py and a recorded build of every model (as
state_plan_bench.py does), records it with `nuv state record`, then asks nuv-dashboard-probe, which
loads the project as `nuv serve` does, for the plan document, the home document and the plan page
--repeat times each on one loaded dashboard (and the lineage overlay document and the lineage
page, over the project's column lineage read with the generic dialect), all at one request time: the first request of a
30-second window makes the plan, the others answer from the plan cache. Prints each answer's first
time and the median of the rest, in milliseconds, and the ratio of the cached plan document to the
first one. With --cpus the probe is pinned (taskset) to those CPUs. Needs a Release build with the
benchmarks (`cmake -DCMAKE_BUILD_TYPE=Release -DNUV_BENCH=ON -DNUV_TESTS=OFF`).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import state_plan_bench  # noqa: E402  (its project and run writers)


def answer_times(probe, work, cpus, words, repeat):
    command = [probe, "--target-dir", "target", "--state-db", "state.db", "--sources", "fresh.json",
               "--now", "2026-01-02T00:00:10Z", "--repeat", str(repeat), *words]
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
    parser.add_argument("--sources", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=6)
    parser.add_argument("--cpus", help="pin the probe to these CPUs, e.g. 0,1")
    parser.add_argument("--keep", help="work in this directory and keep it")
    args = parser.parse_args()
    probe, nuv = os.path.abspath(args.probe), os.path.abspath(args.nuv)
    for program in (probe, nuv):
        if not os.access(program, os.X_OK):
            sys.exit(f"no program at {program}: build the Release configuration with NUV_BENCH=ON")

    work = args.keep or tempfile.mkdtemp(prefix="nuv-dashboard-bench-")
    os.makedirs(os.path.join(work, "target"), exist_ok=True)
    manifest = os.path.join(work, "target", "manifest.json")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_manifest.py"), manifest, "--models", str(args.models),
                    "--sources", str(args.sources)], check=True)
    state_plan_bench.run_results(manifest, os.path.join(work, "target", "run_results.json"))
    state_plan_bench.sources_json(manifest, os.path.join(work, "target", "sources.json"), "2026-01-01T00:00:00.500000Z")
    state_plan_bench.sources_json(manifest, os.path.join(work, "fresh.json"), "2026-01-01T01:00:00.000000Z")
    state_plan_bench.timed([nuv, "--quiet", "state", "record", "--target-dir", "target", "--state-db", "state.db"],
                           work)
    print(f"project: {args.models} models, {args.sources} sources; load average {state_plan_bench.load()}")

    results = {}
    for name, words in (("plan document", ["json", "plan"]), ("home document", ["json", "home"]),
                        ("plan page", ["page", "plan"]), ("why document", ["json", "why", "model_00000"]),
                        ("lineage overlay", ["--dialect", "generic", "json", "overlay"]),
                        ("lineage page", ["--dialect", "generic", "page", "lineage"])):
        times, size = answer_times(probe, work, args.cpus, words, args.repeat)
        rest = statistics.median(times[1:]) if len(times) > 1 else float("nan")
        results[name] = (times[0], rest)
        print(f"{name}: first {times[0]:.1f} ms (plans), then median {rest:.1f} ms of {len(times) - 1}; "
              f"{size / 1e6:.2f} MB")
    first, cached = results["plan document"]
    print(f"cached plan document / first request: {cached / first:.3f}")
    print(f"load average after: {state_plan_bench.load()}")
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
