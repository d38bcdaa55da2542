#!/usr/bin/env python3
"""Times the project lineage build with the real SQL analyzer, through nuv-lineage-probe.

Each run is one probe process: `build --repeat 2` on a fresh cache, so its first build is cold
and its second warm. The figures are the probe's own `elapsed_ms`, which covers the build call
alone (not reading or writing JSON). Every CPU set is run R times, interleaved, and the median
is reported; the builds' nodes must be equal across all runs and CPU sets.

  lineage_probe_bench.py --probe PATH (--target DIR | --nodes FILE) [--dialect D]
                         [--cpus LIST]... [--repeat R]

--target reads a dbt target directory (manifest.json and catalog.json) into nodes with the
probe's `nodes` sub-command, the dialect defaulting to the manifest's adapter; --nodes takes a
NODES file as it is (lineage_bench --write-nodes writes one; give --dialect). --cpus pins each
run with taskset (default: 0,1); give it several times to compare pool sizes. For a target, the
untraced columns are counted too: a catalog column of a model with compiled SQL is untraced when
the model is opaque or no traced output has its name (ASCII case aside).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def run_probe(command, cpus=None):
    prefix = ["taskset", "-c", cpus] if cpus else []
    done = subprocess.run(prefix + command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def untraced_columns(nodes, built):
    outputs = {node["name"]: node for node in built["nodes"]}
    untraced = 0
    for node in nodes:
        if node["kind"] != "model" or node["sql"] is None or not node["columns"]:
            continue
        result = outputs[node["name"]]
        names = {name.lower() for name in result["columns"]}
        for column in node["columns"]:
            if result["opaque"] or column.lower() not in names:
                untraced += 1
    return untraced


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--probe", required=True)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--target")
    source.add_argument("--nodes")
    parser.add_argument("--dialect")
    parser.add_argument("--cpus", action="append")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    cpu_sets = args.cpus or ["0,1"]

    with tempfile.TemporaryDirectory() as scratch:
        dialect = args.dialect
        nodes_file = args.nodes
        if args.target:
            if dialect is None:
                with open(os.path.join(args.target, "manifest.json"), encoding="utf-8") as manifest:
                    dialect = json.load(manifest).get("metadata", {}).get("adapter_type") or "generic"
            nodes_file = os.path.join(scratch, "nodes.json")
            with open(nodes_file, "w", encoding="utf-8") as out:
                out.write(run_probe([args.probe, "nodes", "--dialect", dialect, args.target]))
        if dialect is None:
            sys.exit("--nodes needs --dialect")
        with open(nodes_file, encoding="utf-8") as file:
            nodes = json.load(file)

        times = {cpus: ([], []) for cpus in cpu_sets}
        reference = None
        for _ in range(args.repeat):
            for cpus in cpu_sets:
                built = json.loads(run_probe([args.probe, "build", "--dialect", dialect, "--repeat", "2", "--brief", nodes_file], cpus))
                cold, warm = built["builds"]
                times[cpus][0].append(cold["elapsed_ms"])
                times[cpus][1].append(warm["elapsed_ms"])
                if reference is None:
                    reference = built
                    print(f"nodes {len(nodes)}, dialect {dialect}; cold: analyzed {cold['analyzed']}, cached {cold['cached']}, "
                          f"opaque {cold['opaque']}, waves {cold['waves']}; warm: analyzed {warm['analyzed']}, cached {warm['cached']}")
                    if args.target:
                        print(f"untraced columns {untraced_columns(nodes, built)}")
                elif built["nodes"] != reference["nodes"]:
                    sys.exit(f"the build on CPUs {cpus} gave other nodes than the first one")
        for cpus, (cold, warm) in times.items():
            print(f"cpus {cpus}: cold {statistics.median(cold):.1f} ms, warm {statistics.median(warm):.1f} ms "
                  f"(median of {args.repeat}; cold {min(cold):.1f}..{max(cold):.1f}, warm {min(warm):.1f}..{max(warm):.1f})")


if __name__ == "__main__":
    main()
