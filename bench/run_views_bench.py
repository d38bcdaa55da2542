#!/usr/bin/env python3
"""Times the dashboard's run document of one large failed run and the runs document over many long journals.

usage: run_views_bench.py [--probe PATH] [--nuv PATH] [--nodes N] [--failed N] [--tests N]
                          [--journals N] [--lines N] [--repeat N] [--cpus LIST] [--keep DIR]

Sets up a recorded synthetic project (gen_manifest.py's target directory and a recorded build, as
dashboard_bench.py does), writes --journals (default 50) finished runs of --lines journal lines
each (default 20000: a start, each node started and finished, the end) beside its state database,
and times the runs document over them. Then adds one run of --nodes nodes (default 5000) of which
--failed (default 1000) fail with a database error, with --tests (default 1000) failed tests each
covering one node, and times that run's document (which reads every journal for the runs before
it) and the runs document again, now with that run selected and explained.
Each answer comes from nuv-dashboard-probe, which loads the project as `nuv serve` does, --repeat
times on one loaded dashboard: the first request reads and folds the journals, the others answer
from the journal cache. Prints each answer's first time and the median of the rest in
milliseconds, with the bounds they are held to (the runs document under 100 ms once cached, the
run document under 2 s once read). With --cpus the probe is pinned (taskset) to those CPUs. Needs
a Release build with the benchmarks (`cmake -DCMAKE_BUILD_TYPE=Release -DNUV_BENCH=ON
-DNUV_TESTS=OFF`).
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

NOW = "2026-01-02T00:00:10Z"
NOW_SECONDS = 1767312010


def envelope(run, scope, at_ms):
    seconds, millis = divmod(at_ms, 1000)
    minutes, second = divmod(seconds, 60)
    hours, minute = divmod(minutes, 60)
    at = f"2026-01-01T{hours % 24:02d}:{minute:02d}:{second:02d}.{millis:03d}Z"
    return ('{"schema_version":{"major":1,"minor":2},"run_id":' + json.dumps(run) + ',"scope":' + json.dumps(scope) +
            ',"at":"' + at + '",'), at


def stats(status, start, end, rows, error=None):
    return ('{"status":"' + status + '","started_at":"' + start + '","finished_at":"' + end + '","duration_ms":5,' +
            '"compile_ms":null,"execute_ms":null,"rows_affected":' + ('null' if rows is None else str(rows)) +
            ',"thread":"Thread-1","error":' + (error or 'null') + ',"tests":null}')


def write_journal(path, run, scope, base_ms, nodes, failed, tests, outcome):
    """A journal of `nodes` nodes, the first `failed` failing, then `tests` failed tests."""
    ids = [f"model.bench.model_{index:05d}" for index in range(nodes)]
    with open(path, "w", encoding="utf-8") as out:
        head, _ = envelope(run, scope, base_ms)
        out.write(head + '"kind":"run_started","nodes":' + json.dumps(ids, separators=(",", ":")) +
                  ',"mode":"build","live":true}\n')
        for index, node in enumerate(ids):
            head, start = envelope(run, scope, base_ms + 10 + index)
            out.write(head + '"kind":"node_started","node":"' + node + '","thread":"Thread-1"}\n')
            head, end = envelope(run, scope, base_ms + 15 + index)
            if index < failed:
                error = ('{"kind":"Database Error","message":"Database Error in model model_' + f"{index:05d}" +
                         ' (models/model_' + f"{index:05d}" + '.sql)\\n  relation \\"main.missing_' +
                         str(index) + '\\" does not exist","details_at":null}')
                line = stats("error", start, end, None, error)
            else:
                line = stats("success", start, end, index % 1000)
            out.write(head + '"kind":"node_finished","node":"' + node + '","stats":' + line + '}\n')
        for index in range(tests):
            head, _ = envelope(run, scope, base_ms + 20 + nodes + index)
            covered = ids[(index * 7) % nodes]
            out.write(head + '"kind":"check_finished","check":"test.bench.not_null_' + covered.split(".")[-1] +
                      f'_col_0.{index:06x}","covers":["' + covered + '"],"status":"failed","failures":' +
                      str(1 + index % 5) + '}\n')
        head, _ = envelope(run, scope, base_ms + 30 + nodes + tests)
        out.write(head + '"kind":"run_finished","outcome":"' + outcome + '"}\n')


def answer_times(probe, work, cpus, words, repeat):
    command = [probe, "--target-dir", "target", "--state-db", "state.db", "--now", NOW, "--repeat", str(repeat),
               *words]
    if cpus:
        command = ["taskset", "-c", cpus, *command]
    done = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"{' '.join(words)} failed ({done.returncode}):\n{done.stderr.decode(errors='replace')[-2000:]}")
    times = [float(line) for line in done.stderr.decode().split() if line.replace(".", "", 1).isdigit()]
    return times, done.stdout


def measure(probe, work, args, name, words, bound):
    times, body = answer_times(probe, work, args.cpus, words, args.repeat)
    rest = statistics.median(times[1:]) if len(times) > 1 else float("nan")
    verdict = "" if bound is None else f" ({'within' if rest < bound else 'OVER'} {bound:.0f} ms)"
    print(f"{name}: first {times[0]:.1f} ms (reads the journals), then median {rest:.1f} ms of "
          f"{len(times) - 1}{verdict}; {len(body) / 1e6:.2f} MB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = os.path.join(HERE, "..", "build", "release")
    parser.add_argument("--probe", default=os.path.join(build, "tools", "nuv-dashboard-probe"))
    parser.add_argument("--nuv", default=os.path.join(build, "crates", "nuv-cli", "nuv"))
    parser.add_argument("--nodes", type=int, default=5000)
    parser.add_argument("--failed", type=int, default=1000)
    parser.add_argument("--tests", type=int, default=1000)
    parser.add_argument("--journals", type=int, default=50)
    parser.add_argument("--lines", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=6)
    parser.add_argument("--cpus", help="pin the probe to these CPUs, e.g. 0,1")
    parser.add_argument("--keep", help="work in this directory and keep it")
    args = parser.parse_args()
    probe, nuv = os.path.abspath(args.probe), os.path.abspath(args.nuv)
    for program in (probe, nuv):
        if not os.access(program, os.X_OK):
            sys.exit(f"no program at {program}: build the Release configuration with NUV_BENCH=ON")
    if args.lines < 4 or args.failed > args.nodes:
        sys.exit("--lines must be at least 4 and --failed at most --nodes")

    work = args.keep or tempfile.mkdtemp(prefix="nuv-run-views-bench-")
    os.makedirs(os.path.join(work, "target"), exist_ok=True)
    manifest = os.path.join(work, "target", "manifest.json")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_manifest.py"), manifest, "--models", str(args.nodes),
                    "--sources", "10"], check=True)
    state_plan_bench.run_results(manifest, os.path.join(work, "target", "run_results.json"))
    state_plan_bench.sources_json(manifest, os.path.join(work, "target", "sources.json"), "2026-01-01T00:00:00.500000Z")
    state_plan_bench.timed([nuv, "--quiet", "state", "record", "--target-dir", "target", "--state-db", "state.db"],
                           work)
    _, listed = answer_times(probe, work, args.cpus, ["json", "runs"], 1)
    scope = json.loads(listed)["scope"]

    journals = os.path.join(work, "state.db.runs")
    os.makedirs(journals, exist_ok=True)
    per_journal = (args.lines - 2) // 2
    for index in range(args.journals):
        run = f"a{index:07d}-0000-4000-8000-000000000000"
        path = os.path.join(journals, run + ".jsonl")
        write_journal(path, run, scope, 3_600_000 + index * 60_000, per_journal, 0, 0, "succeeded")
        os.utime(path, (NOW_SECONDS - 7200 + index, NOW_SECONDS - 7200 + index))
    sizes = sum(os.path.getsize(os.path.join(journals, name)) for name in os.listdir(journals))
    print(f"project: {args.nodes} models; {args.journals} run journals of {2 + 2 * per_journal} lines, "
          f"{sizes / 1e6:.0f} MB; load average {state_plan_bench.load()}")
    measure(probe, work, args, "runs document", ["json", "runs"], 100.0)

    # The failed run joins them: its document reads every journal once for the earlier runs.
    failed_run = "f0000000-0000-4000-8000-000000000001"
    failed_path = os.path.join(journals, failed_run + ".jsonl")
    write_journal(failed_path, failed_run, scope, 7_200_000, args.nodes, args.failed, args.tests, "failed")
    os.utime(failed_path, (NOW_SECONDS - 3600, NOW_SECONDS - 3600))
    print(f"failed run: {args.nodes} nodes, {args.failed} failed, {args.tests} failed tests, "
          f"{os.path.getsize(failed_path) / 1e6:.1f} MB")
    measure(probe, work, args, "run document", ["json", "run", failed_run], 2000.0)
    measure(probe, work, args, "runs document with the failed run selected", ["json", "runs"], None)
    print(f"load average after: {state_plan_bench.load()}")
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
