#!/usr/bin/env python3
"""Times `nuv erd generate --all` on a real project, the whole command from start to exit.

usage: erd_generate_bench.py [--nuv PATH] [--target-dir DIR] [--runs N] [--format FORMAT]

Runs the command --runs times (default 5) on the target directory (default: the sap-fivetran
fixture under $NUV_FIXTURES, else shared/fixtures beside the checkout), its diagram to /dev/null,
and prints the best, median and worst wall time. It then times the same command with a dialect no
analyzer reads, so the project is not loaded for lineage; the difference is what the join
evidence costs. Prints the machine's load average before and after. Needs a Release build
(`make bench`).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def default_target():
    fixtures = os.environ.get("NUV_FIXTURES") or os.path.join(HERE, "..", "..", "shared", "fixtures")
    if not os.path.isdir(fixtures):
        fixtures = os.path.join(HERE, "..", "..", "..", "shared", "fixtures")
    return os.path.join(fixtures, "sap-fivetran", "v12-dbt1.10.10")


def timed(command):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed with status {done.returncode}: {done.stderr.decode(errors='replace')}")
    return elapsed


def load():
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


def report(name, times):
    print(f"{name}: best {min(times) * 1000:.0f} ms, median {statistics.median(times) * 1000:.0f} ms, "
          f"worst {max(times) * 1000:.0f} ms over {len(times)} runs")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nuv", default=os.path.join(HERE, "..", "build", "bench", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--target-dir", default=default_target())
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--format", default="mermaid", choices=["mermaid", "dot", "json"])
    args = parser.parse_args()
    nuv = os.path.abspath(args.nuv)
    if not os.access(nuv, os.X_OK):
        sys.exit(f"no nuv program at {nuv}: build it with `make bench`")
    if not os.path.isfile(os.path.join(args.target_dir, "manifest.json")):
        sys.exit(f"no manifest.json in {args.target_dir}")

    command = [nuv, "--output", "plain", "erd", "generate", "--all", "--format", args.format,
               "--target-dir", args.target_dir]
    print(f"target: {args.target_dir} (manifest {os.path.getsize(os.path.join(args.target_dir, 'manifest.json')) / 1e6:.1f} MB)")
    print(f"load average before: {load()}")
    timed(command)  # warms the page cache
    report("erd generate --all", [timed(command) for _ in range(args.runs)])
    report("the same without the lineage load", [timed(command + ["--dialect", "none"]) for _ in range(args.runs)])
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
