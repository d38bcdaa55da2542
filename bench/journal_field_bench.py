#!/usr/bin/env python3
"""Times `nuv state history --run` on a run journal with one huge text field, and its peak memory.

usage: journal_field_bench.py [--nuv PATH] [--megabytes N] [--field thread|message] [--runs N] [--keep DIR]

Writes a run journal of four events (run_started, node_started, node_finished, run_finished) in
which one field holds --megabytes MB of text (default 200): the node_started event's `thread`,
or the error message of node_finished. The text repeats a short piece that every redaction step
has work in (a setting, a quoted literal, a number). Then runs `nuv --output plain state history
--run` on it --runs times and prints each run's wall time and peak resident memory (from
wait4's rusage), and the ratio of that peak to the journal's size. Reads and writes only its
scratch directory; needs a Release build (`make bench`).
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_ID = "bench-field-0001"
PIECE = "Thread-1 key=value 'quoted' 12 worker "


def line(at, kind, **fields):
    event = {"schema_version": {"major": 1, "minor": 2}, "run_id": RUN_ID, "scope": "bench/dev",
             "at": at, "kind": kind}
    event.update(fields)
    return json.dumps(event, separators=(",", ":")) + "\n"


def write_journal(path, size, field):
    huge = (PIECE * (size // len(PIECE) + 1))[:size]
    node = "model.bench.model_000001"
    thread = huge if field == "thread" else "Thread-1 (worker)"
    error = {"kind": "Database Error", "message": huge if field == "message" else "no such column",
             "details_at": "logs/dbt.log", "line": 3}
    stats = {"status": "error", "started_at": "2026-01-01T00:00:01.000Z", "finished_at": "2026-01-01T00:00:02.000Z",
             "duration_ms": 1000, "compile_ms": 10, "execute_ms": 990, "rows_affected": None,
             "thread": thread, "error": error, "tests": None}
    with open(path, "w", encoding="utf-8") as out:
        out.write(line("2026-01-01T00:00:00.000Z", "run_started", nodes=[node], mode="build", live=True))
        out.write(line("2026-01-01T00:00:01.000Z", "node_started", node=node, thread=thread))
        out.write(line("2026-01-01T00:00:02.000Z", "node_finished", node=node, stats=stats))
        out.write(line("2026-01-01T00:00:03.000Z", "run_finished", outcome="failed"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nuv", default=os.path.join(HERE, "..", "build", "bench", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--megabytes", type=int, default=200)
    parser.add_argument("--field", choices=["thread", "message"], default="thread")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--keep", help="write into this directory and keep it")
    args = parser.parse_args()
    scratch = args.keep or tempfile.mkdtemp(prefix="nuv-field-bench-")
    try:
        state_db = os.path.join(scratch, "state.db")
        journal = os.path.join(state_db + ".runs", RUN_ID + ".jsonl")
        os.makedirs(os.path.dirname(journal), exist_ok=True)
        write_journal(journal, args.megabytes * 1_000_000, args.field)
        size = os.path.getsize(journal)
        command = [args.nuv, "--output", "plain", "state", "history", "--state-db", state_db, "--target-dir",
                   os.path.join(scratch, "target"), "--run", RUN_ID]
        print("journal: %.1f MB, huge field: %s" % (size / 1e6, args.field))
        for _ in range(args.runs):
            start = time.perf_counter()
            child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            _, status, usage = os.wait4(child.pid, 0)
            elapsed = time.perf_counter() - start
            stderr = child.stderr.read().decode(errors="replace")
            child.stderr.close()
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit("nuv failed (%d): %s" % (os.waitstatus_to_exitcode(status), stderr))
            peak = usage.ru_maxrss * 1024
            print("wall %.2f s, cpu %.2f s, peak memory %.0f MB (%.1fx the journal)" %
                  (elapsed, usage.ru_utime + usage.ru_stime, peak / 1e6, peak / size))
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
