#!/usr/bin/env python3
"""Times `nuv state history --run` on a generated run journal against Python reading the same file.

usage: state_history_bench.py [--nuv PATH] [--events N] [--nodes N] [--failed-every N] [--runs N] [--keep DIR]

Writes one run journal of --events run events (default 200,000) over --nodes nodes (default
50,000; about 50 MB): run_started naming every node, then each node queued, started and finished
(every --failed-every-th one failing with a database error, the next one skipped as blocked), the
remaining events as check results of one node each, then run_finished. It then times, as whole
processes, `nuv --output plain state history --run` and the same in JSON output on it (a missing
project, so the failures are explained from the journal alone), and `python3` running
`json.loads` on each line of the file as the baseline. Prints each command's best and worst wall
time of --runs runs, the ratio of the baseline's best to nuv's, the file's size and the machine's
load average before and after, since the figures depend on what else runs. Reads and writes only
its scratch directory; needs a Release build (`make bench`).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_ID = "bench-run-0001"
BASE_MS = 1_767_225_600_000  # 2026-01-01T00:00:00Z


def stamp(millis):
    seconds, ms = divmod(millis, 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".%03dZ" % ms


def line(at, kind, **fields):
    event = {"schema_version": {"major": 1, "minor": 2}, "run_id": RUN_ID, "scope": "bench/dev",
             "at": stamp(at), "kind": kind}
    event.update(fields)
    return json.dumps(event, separators=(",", ":")) + "\n"


def stats(status, started, finished, rows, error=None, blocked_by=None):
    result = {"status": status,
              "started_at": stamp(started) if started is not None else None,
              "finished_at": stamp(finished) if finished is not None else None,
              "duration_ms": finished - started if started is not None else None,
              "compile_ms": 12 if started is not None else None,
              "execute_ms": finished - started - 12 if started is not None else None,
              "rows_affected": rows}
    if started is not None:
        result["adapter"] = {"code": "SUCCESS", "query_id": "01b2c3d4-0000-0000-0000-%012d" % started}
    result.update({"thread": "Thread-%d (worker)" % (started % 8) if started is not None else None,
                   "error": error, "tests": None})
    if blocked_by:
        result["blocked_by"] = blocked_by
    return result


def write_journal(path, events, nodes, failed_every):
    names = ["model.bench.model_%06d" % index for index in range(nodes)]
    checks = max(events - 2 - 3 * nodes, 0)
    clock = BASE_MS
    with open(path, "w", encoding="utf-8") as out:
        out.write(line(clock, "run_started", nodes=names, mode="build", live=True))
        for name in names:
            clock += 1
            out.write(line(clock, "node_queued", node=name))
        blocked = None
        next_check = 0
        for index, name in enumerate(names):
            clock += 41
            if blocked is not None:
                out.write(line(clock, "node_started", node=name, thread=None))
                out.write(line(clock + 1, "node_finished", node=name,
                               stats=stats("skipped", None, None, None, blocked_by=[blocked])))
                blocked = None
            elif failed_every and index % failed_every == failed_every - 1:
                out.write(line(clock, "node_started", node=name, thread="Thread-1 (worker)"))
                error = {"kind": "Database Error", "message": "no such column: amount_%d" % index,
                         "details_at": "logs/dbt.log", "line": 3}
                out.write(line(clock + 40, "node_finished", node=name,
                               stats=stats("error", clock, clock + 40, None, error=error)))
                blocked = name
            else:
                out.write(line(clock, "node_started", node=name, thread="Thread-%d (worker)" % (index % 8)))
                out.write(line(clock + 40, "node_finished", node=name, stats=stats("success", clock, clock + 40, index)))
            due = checks * (index + 1) // nodes
            while next_check < due:
                covered = names[next_check % nodes]
                out.write(line(clock + 40, "check_finished", check="test.bench.not_null_%06d" % next_check,
                               covers=[covered], status="passed"))
                next_check += 1
        out.write(line(clock + 45, "run_finished", outcome="failed" if failed_every else "succeeded"))


def best_and_worst(command, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if done.returncode != 0:
            sys.exit("%s failed (%d): %s" % (command[0], done.returncode, done.stderr.decode(errors="replace")))
    return min(times), max(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nuv", default=os.path.join(HERE, "..", "build", "bench", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--events", type=int, default=200_000)
    parser.add_argument("--nodes", type=int, default=50_000)
    parser.add_argument("--failed-every", type=int, default=500, help="every N-th node fails (0: none)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", help="write into this directory and keep it")
    args = parser.parse_args()
    if args.events < 2 + 3 * args.nodes:
        sys.exit("--events must be at least 2 + 3 * --nodes")

    scratch = args.keep or tempfile.mkdtemp(prefix="nuv-history-bench-")
    try:
        state_db = os.path.join(scratch, "state.db")
        journal = os.path.join(state_db + ".runs", RUN_ID + ".jsonl")
        os.makedirs(os.path.dirname(journal), exist_ok=True)
        write_journal(journal, args.events, args.nodes, args.failed_every)
        size = os.path.getsize(journal)
        history = [args.nuv, "state", "history", "--state-db", state_db, "--target-dir",
                   os.path.join(scratch, "target"), "--run", RUN_ID]
        python = [sys.executable, "-c",
                  "import json, sys\nwith open(sys.argv[1], encoding='utf-8') as f:\n"
                  "    for line in f: json.loads(line)\n", journal]
        load_before = os.getloadavg()
        plain = best_and_worst([args.nuv, "--output", "plain"] + history[1:], args.runs)
        as_json = best_and_worst([args.nuv, "--output", "json"] + history[1:], args.runs)
        baseline = best_and_worst(python, args.runs)
        load_after = os.getloadavg()
        print("journal: %d events over %d nodes, %.1f MB" % (args.events, args.nodes, size / 1e6))
        for name, (best, worst) in (("nuv plain", plain), ("nuv json", as_json), ("python json.loads", baseline)):
            print("%-18s best %.3f s  worst %.3f s" % (name, best, worst))
        print("python / nuv plain: %.2fx; python / nuv json: %.2fx" % (baseline[0] / plain[0], baseline[0] / as_json[0]))
        print("load average before %.2f, after %.2f" % (load_before[0], load_after[0]))
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
