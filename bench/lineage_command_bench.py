#!/usr/bin/env python3
"""Times the whole `nuv lineage columns` and `nuv lineage impact` commands on a target directory.

usage: lineage_command_bench.py [--nuv PATH] [--target-dir DIR] [--column MODEL.COLUMN] [--runs N] [--cores LIST]

Runs each command --runs times (default 5) as a fresh process, in plain output with its report
sent to /dev/null, and prints each command's best, median and worst wall time in milliseconds.
Every process is cold: nothing is cached between runs. --target-dir defaults to the sap-fivetran
fixture ($NUV_FIXTURES, else shared/fixtures beside the checkout); --column defaults to the first
column of the first model that `lineage columns --json` lists. With --cores (such as 0,1) every
run is pinned to those cores with `taskset`. Needs a Release build (`make bench`).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def default_target_dir():
    fixtures = os.environ.get("NUV_FIXTURES") or os.path.join(HERE, "..", "..", "shared", "fixtures")
    return os.path.join(fixtures, "sap-fivetran", "v12-dbt1.10.10")


def timed(command, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        times.append((time.perf_counter() - start) * 1000)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nuv", default=os.path.join(HERE, "..", "build", "bench", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--target-dir", default=default_target_dir())
    parser.add_argument("--column", help="the MODEL.COLUMN that impact changes")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cores", help="pin every run to these cores, e.g. 0,1")
    args = parser.parse_args()
    nuv = os.path.abspath(args.nuv)
    if not os.access(nuv, os.X_OK):
        sys.exit(f"no nuv program at {nuv}: build it with `make bench`")
    prefix = []
    if args.cores:
        if shutil.which("taskset") is None:
            sys.exit("--cores needs taskset")
        prefix = ["taskset", "-c", args.cores]
    source = ["--target-dir", args.target_dir]
    column = args.column
    if column is None:
        listed = subprocess.run([nuv, "--json", "lineage", "columns", *source], check=True, capture_output=True)
        model = json.loads(listed.stdout)["result"]["models"][0]
        column = f"{model['unique_id']}.{model['columns'][0]['name']}"
    commands = {
        "lineage columns": [*prefix, nuv, "--output", "plain", "lineage", "columns", *source],
        f"lineage impact --column {column}": [*prefix, nuv, "--output", "plain", "lineage", "impact", "--column", column,
                                              *source],
    }
    print(f"target: {args.target_dir}; {args.runs} runs each; load {os.getloadavg()[0]:.2f}")
    for name, command in commands.items():
        times = timed(command, args.runs)
        print(f"{name}: best {min(times):.0f} ms, median {statistics.median(times):.0f} ms, worst {max(times):.0f} ms")
    print(f"load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
