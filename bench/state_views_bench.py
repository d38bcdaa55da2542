#!/usr/bin/env python3
"""Times `nuv state explain` and `nuv state graph` against `nuv state plan` on a synthetic project.

usage: state_views_bench.py [--nuv PATH] [--models N] [--sources N] [--runs N] [--node NAME] [--keep DIR]

Sets up the project `state_plan_bench.py` sets up (gen_manifest.py's target directory, a
sources.json, a recorded `dbt build`, the sources measured again after it), edits the first model's
compiled code in the manifest so that every model downstream of it is built, then times,
each --runs times: `state plan`, `state explain NODE` (default: the last model, whose cause tree
reaches back to the edit), `state graph` (Mermaid) and `state graph --format dot`, all in plain
output with the same --now. Prints each command's best and worst wall time, the ratio of each
view's best to the plan's best (the views make the same plan, so the ratio is what they add),
and the machine's load average before and after. Needs a Release build (`make bench`).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import state_plan_bench as setup  # noqa: E402


def edit_first_model(manifest_path):
    with open(manifest_path, encoding="utf-8") as file:
        manifest = json.load(file)
    node = manifest["nodes"]["model.bench.model_00000"]
    node["compiled_code"] = node["compiled_code"].replace("select * from base", "select * from base where 1 = 1")
    node["checksum"] = {"name": "sha256", "checksum": "e" * 64}
    with open(manifest_path, "w", encoding="utf-8") as file:
        json.dump(manifest, file)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nuv", default=os.path.join(HERE, "..", "build", "bench", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--models", type=int, default=20000)
    parser.add_argument("--sources", type=int, default=10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--node", help="the node `state explain` explains [default: the last model]")
    parser.add_argument("--keep", help="work in this directory and keep it")
    args = parser.parse_args()
    nuv = os.path.abspath(args.nuv)
    if not os.access(nuv, os.X_OK):
        sys.exit(f"no nuv program at {nuv}: build it with `make bench`")

    work = args.keep or tempfile.mkdtemp(prefix="nuv-views-bench-")
    os.makedirs(os.path.join(work, "target"), exist_ok=True)
    manifest = os.path.join(work, "target", "manifest.json")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_manifest.py"), manifest, "--models", str(args.models),
                    "--sources", str(args.sources)], check=True)
    setup.run_results(manifest, os.path.join(work, "target", "run_results.json"))
    setup.sources_json(manifest, os.path.join(work, "target", "sources.json"), "2026-01-01T00:00:00.500000Z")
    setup.sources_json(manifest, os.path.join(work, "fresh.json"), "2026-01-01T01:00:00.000000Z")
    common = ["--target-dir", "target", "--state-db", "state.db"]
    setup.timed([nuv, "--quiet", "state", "record", *common], work)
    edit_first_model(manifest)
    node = args.node or f"model_{args.models - 1:05d}"
    size_mb = os.path.getsize(manifest) / 1e6
    print(f"project: {args.models} models, {args.sources} sources, manifest {size_mb:.0f} MB; explaining {node}")
    print(f"load average before: {setup.load()}")

    planned = ["--now", "2026-01-02T00:00:00Z", "--sources", "fresh.json", *common]
    commands = {
        "state plan": ["state", "plan", *planned],
        "state explain": ["state", "explain", *planned, node],
        "state graph": ["state", "graph", *planned],
        "state graph --format dot": ["state", "graph", "--format", "dot", *planned],
    }
    times = {name: [] for name in commands}
    built = 0
    for attempt in range(args.runs):
        for name, command in commands.items():
            elapsed, output = setup.timed([nuv, "--output", "plain", *command], work)
            times[name].append(elapsed)
            if name == "state graph":
                built = output.decode(errors="replace").count(":::build\n")
    plan_best = min(times["state plan"])
    for name, figures in times.items():
        ratio = "" if name == "state plan" else f", {min(figures) / plan_best:.2f}x the plan"
        print(f"{name}: best {min(figures):.3f} s, worst {max(figures):.3f} s of {len(figures)}{ratio}")
    print(f"graph: {built} of {args.models} nodes built")
    print(f"load average after: {setup.load()}")
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
