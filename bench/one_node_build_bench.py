#!/usr/bin/env python3
"""Times a `nuv state build` that builds one node of a generated project, with the stand-in dbt.

usage: one_node_build_bench.py [--nuv PATH] [--models N] [--runs N] [--keep DIR]

Generates a project of N views (default 500) over one seed, each reading the one before it in a
binary tree, builds it once, then edits one leaf's code and times `nuv state build` --runs times
(the leaf edited again before each), so each timed build builds that one node. Prints, per run, the
wall time of the whole command and of each dbt call it made (from nuv's "dbt finished" log events),
the nodes the compile after the build was asked for, and the load average; then the median, min
and max of the whole command and of the compile after the build. Needs a Release build of nuv
(`make bench`) and the stand-in dbt of tools/standin-dbt.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STANDIN = os.path.join(ROOT, "tools", "standin-dbt")


def generate(project, models):
    os.makedirs(os.path.join(project, "models"))
    os.makedirs(os.path.join(project, "seeds"))
    with open(os.path.join(project, "dbt_project.yml"), "w") as f:
        f.write("name: gen\nversion: \"1.0.0\"\nprofile: gen\nmodel-paths: [\"models\"]\nseed-paths: [\"seeds\"]\n"
                "models:\n  gen:\n    +materialized: view\n")
    with open(os.path.join(project, "profiles.yml"), "w") as f:
        f.write("gen:\n  target: dev\n  outputs:\n    dev:\n      type: sqlite\n"
                "      path: \"{{ env_var('GEN_DB', 'gen.db') }}\"\n      schema: main\n      threads: 1\n")
    with open(os.path.join(project, "seeds", "base.csv"), "w") as f:
        f.write("id,amount\n" + "".join("%d,%d\n" % (i, i * 7 % 100) for i in range(20)))
    for i in range(models):
        parent = "ref('base')" if i == 0 else "ref('m_%d')" % ((i - 1) // 2)
        with open(os.path.join(project, "models", "m_%d.sql" % i), "w") as f:
            f.write("select id, amount + %d as amount\nfrom {{ %s }}\n" % (i, parent))


def dbt_seconds(log):
    """The seconds of each dbt call, in order, from nuv's "dbt finished" log events."""
    return [float(seconds) for seconds in re.findall(r"dbt finished exit=\S+ seconds=([0-9.]+)", log)]


def run(command, cwd, env):
    started = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return time.perf_counter() - started, done


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nuv", default=os.path.join(ROOT, "build", "bench", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--models", type=int, default=500)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--keep", help="generate into this directory and keep it")
    args = parser.parse_args()
    if not os.path.exists(args.nuv):
        sys.exit("no nuv at %s: build it with `make bench` or pass --nuv" % args.nuv)

    scratch = args.keep or tempfile.mkdtemp(prefix="nuv-one-node-")
    project = os.path.join(scratch, "project")
    shutil.rmtree(project, ignore_errors=True)
    generate(project, args.models)
    calls = os.path.join(scratch, "calls.jsonl")
    env = {"HOME": scratch, "PATH": STANDIN + ":/usr/bin:/bin", "GEN_DB": os.path.join(scratch, "gen.db"),
           "DBT_LOG_PATH": os.path.join(scratch, "logs"), "STANDIN_DBT_CALLS": calls, "NUV_LOG": "info"}
    seconds, first = run([args.nuv, "state", "build", "--dbt-output", "capture"], project, env)
    if first.returncode != 0:
        sys.exit("the first build failed:\n" + first.stderr)
    print("first build of %d models: %.2f s" % (args.models, seconds))

    leaf = os.path.join(project, "models", "m_%d.sql" % (args.models - 1))
    times = []
    after_build = []
    for attempt in range(args.runs):
        with open(leaf) as f:
            code = f.read()
        with open(leaf, "w") as f:
            f.write(code.replace(" as amount", " + 1 as amount", 1))
        if os.path.exists(calls):
            os.remove(calls)
        load = os.getloadavg()[0]
        seconds, done = run([args.nuv, "--json", "state", "build", "--dbt-output", "capture"], project, env)
        if done.returncode != 0:
            sys.exit("a timed build failed:\n" + done.stderr)
        report = json.loads(done.stdout)["result"]
        made = [json.loads(line) for line in open(calls)]
        compiled_after = [c for c in made if c["argv"][0] == "compile" and any(a.endswith("/nuv-compiled") for a in c["argv"])]
        selected = "whole project"
        if compiled_after and "--select" in compiled_after[0]["argv"]:
            argv = compiled_after[0]["argv"]
            at = argv.index("--select") + 1
            picked = []
            while at < len(argv) and not argv[at].startswith("--"):
                picked.append(argv[at])
                at += 1
            selected = " ".join(picked)
        times.append(seconds)
        took = dbt_seconds(done.stderr)
        calls_text = " ".join("%s %.2fs" % (c["argv"][0], t) for c, t in zip(made, took))
        if compiled_after and len(took) == len(made):
            after_build.append(took[made.index(compiled_after[0])])
        print("run %d: %.2f s, built %d, dbt calls: %s; compile after the build: %s (load %.1f)" % (
            attempt + 1, seconds, report["build"], calls_text, selected, load))
    print("one-node build of %d models: median %.2f s (min %.2f, max %.2f) over %d runs" % (
        args.models, statistics.median(times), min(times), max(times), len(times)))
    if after_build:
        print("its compile after the build: median %.2f s (min %.2f, max %.2f)" % (
            statistics.median(after_build), min(after_build), max(after_build)))
    if not args.keep:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
