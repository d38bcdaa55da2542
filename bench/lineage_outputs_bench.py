#!/usr/bin/env python3
"""Times `nuv lineage graph --format json` and `nuv lineage export` on a real project.

usage: lineage_outputs_bench.py [--nuv PATH] [--target-dir DIR] [--dialect NAME] [--cores N] [--runs N]

Each run is a fresh process, so it loads the artifacts and analyses every model again (the lineage
cache lives in one process). The runs are pinned to the first --cores CPUs with `taskset` (default
2). The target directory defaults to the sap-fivetran fixture ($NUV_FIXTURES, else the shared
fixtures beside the checkout), read in place; the outputs go to a temporary directory. Prints each
command's median, best and worst wall time, the files' sizes and the machine's load average before and
after. Needs a Release build (`make bench`).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def default_target():
    fixtures = os.environ.get("NUV_FIXTURES") or os.path.join(ROOT, "..", "shared", "fixtures")
    if not os.path.isdir(fixtures):
        fixtures = os.path.join(ROOT, "..", "..", "shared", "fixtures")
    return os.path.join(fixtures, "sap-fivetran", "v12-dbt1.10.10")


def timed(command, cwd):
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}): {done.stderr}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nuv", default=os.path.join(ROOT, "build", "release", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--target-dir", default=default_target())
    parser.add_argument("--dialect", default="postgres")
    parser.add_argument("--cores", type=int, default=2)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not os.path.exists(args.nuv):
        sys.exit(f"no nuv at {args.nuv}; build it with `make bench`")
    target = os.path.abspath(args.target_dir)
    pin = ["taskset", "-c", f"0-{args.cores - 1}"] if shutil.which("taskset") else []
    source = ["--target-dir", target, "--dialect", args.dialect]
    commands = {
        "graph --format json": ["lineage", "graph", *source, "--format", "json", "--output-file", "graph.json"],
        "export": ["lineage", "export", *source, "--namespace", "postgres://bench", "--output-file", "events.jsonl"],
    }
    print(f"target {target}, {args.cores} cores, {args.runs} runs, load {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory(prefix="nuv-lineage-outputs-") as work:
        for name, words in commands.items():
            times = [timed([*pin, args.nuv, "--output", "plain", *words], work) for _ in range(args.runs)]
            output = os.path.join(work, words[-1])
            print(f"{name:22} median {statistics.median(times) * 1000:7.1f} ms  best {min(times) * 1000:7.1f} ms  "
                  f"worst {max(times) * 1000:7.1f} ms  "
                  f"{os.path.getsize(output) / 1e6:.2f} MB")
    print(f"load after {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
