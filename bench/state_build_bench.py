#!/usr/bin/env python3
"""Times `nuv state build` of the example project against the same dbt calls made bare.

usage: state_build_bench.py [--nuv PATH] [--runs N] [--keep DIR] [--no-trace]

Each run copies examples/shop into a fresh scratch directory with a fresh SQLite warehouse and
no state database, and times `nuv state build` there with the stand-in dbt first on PATH and
every dbt call logged (STANDIN_DBT_CALLS). Then, in another fresh copy, it replays the logged dbt
calls one after another, bare: the same arguments (paths moved to the new copy), the same
DBT_* environment, no nuv. What nuv adds is the difference. Prints the best of --runs for both,
nuv's own share of the bare time, the dbt calls made and the load average before and after,
since the figures depend on what else runs. Needs a Release build (`make bench`).

On a busy machine one dbt call varies by more than nuv's whole share, so the difference of two
wall times is noisy. With strace installed (and unless --no-trace), each round adds a third run,
nuv traced for program starts and process exits only (seccomp-filtered, so the rest runs
untraced), and the time nuv spends while no dbt child runs is measured directly: its own share
within one run, whatever dbt's calls cost that time.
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
ROOT = os.path.dirname(HERE)
STANDIN = os.path.join(ROOT, "tools", "standin-dbt")


def fresh_copy(scratch, name):
    base = os.path.join(scratch, name)
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(os.path.join(base, "home"))
    work = os.path.join(base, "work")
    shutil.copytree(os.path.join(ROOT, "examples", "shop"), work)
    env = {
        "HOME": os.path.join(base, "home"),
        "PATH": STANDIN + ":/usr/bin:/bin",
        "SHOP_DB": os.path.join(base, "shop.db"),
        "DBT_LOG_PATH": os.path.join(base, "logs"),
    }
    return base, work, env


def timed(command, cwd, env):
    started = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    return elapsed, done


def outside_children(trace):
    """The seconds the traced program ran while none of its children had started a program."""
    starts, ends, first, last, main = {}, {}, None, None, None
    with open(trace, encoding="utf-8", errors="replace") as file:
        for line in file:
            pid, at, what = line.split(None, 2)
            pid, at = int(pid), float(at)
            if main is None:
                main, first = pid, at
            if what.startswith("execve(") and pid != main:
                starts.setdefault(pid, at)
            elif what.startswith("+++ exited") or what.startswith("+++ killed"):
                if pid == main:
                    last = at
                elif pid in starts:
                    ends[pid] = at
    busy, covered_to = 0.0, first
    for start, end in sorted((starts[pid], ends.get(pid, last)) for pid in starts):
        start = max(start, covered_to)
        if end > start:
            busy += end - start
            covered_to = end
    return (last - first) - busy


def nuv_build(nuv, scratch, index, trace):
    base, work, env = fresh_copy(scratch, f"nuv-{index}")
    calls = os.path.join(base, "calls.jsonl")
    env["STANDIN_DBT_CALLS"] = calls
    command = [nuv, "--json", "state", "build"]
    trace_file = os.path.join(base, "trace.txt")
    if trace:
        command = [trace, "-f", "--seccomp-bpf", "-q", "-ttt", "-e", "trace=execve", "-o", trace_file] + command
    elapsed, done = timed(command, work, env)
    if done.returncode != 0:
        sys.exit(f"nuv state build failed ({done.returncode}):\n{done.stderr.decode(errors='replace')}")
    with open(calls, encoding="utf-8") as file:
        logged = [json.loads(line) for line in file if line.strip()]
    own = outside_children(trace_file) if trace else None
    return elapsed, logged, base, own


def replay(logged, recorded_base, scratch, index):
    base, work, env = fresh_copy(scratch, f"bare-{index}")
    started = time.perf_counter()
    for call in logged:
        argv = ["dbt"] + [arg.replace(recorded_base, base) for arg in call["argv"]]
        call_env = dict(env)
        for name, value in call["env"].items():
            if name not in ("DBT_LOG_PATH",):
                call_env[name] = value.replace(recorded_base, base)
        cwd = call["cwd"].replace(recorded_base, base)
        done = subprocess.run(argv, cwd=cwd, env=call_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            sys.exit(f"replayed call failed ({done.returncode}): {' '.join(argv)}")
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--nuv", default=os.path.join(ROOT, "build", "bench", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", help="a directory to keep the scratch copies in")
    parser.add_argument("--no-trace", action="store_true", help="don't measure nuv's own time with strace")
    options = parser.parse_args()
    options.nuv = os.path.abspath(options.nuv)  # nuv runs inside the scratch copy
    if not os.path.exists(options.nuv):
        sys.exit(f"no nuv at {options.nuv}; build it with `make bench`")
    scratch = options.keep or tempfile.mkdtemp(prefix="nuv-build-bench-")
    os.makedirs(scratch, exist_ok=True)
    trace = None if options.no_trace else shutil.which("strace")
    load_before = os.getloadavg()
    try:
        nuv_times, bare_times, own_times, calls = [], [], [], []
        for index in range(options.runs):
            elapsed, logged, recorded_base, _ = nuv_build(options.nuv, scratch, index, None)
            nuv_times.append(elapsed)
            if trace:
                # A run of its own: tracing slows the whole run a little, so it isn't timed whole.
                own_times.append(nuv_build(options.nuv, scratch, f"{index}-traced", trace)[3])
            calls = [" ".join(call["argv"][0:2]) for call in logged]
            bare_times.append(replay(logged, recorded_base, scratch, index))
        best_nuv, best_bare = min(nuv_times), min(bare_times)
        print(f"dbt calls: {len(calls)} ({'; '.join(calls)})")
        print(f"nuv state build: best {best_nuv:.3f} s of {', '.join(f'{t:.3f}' for t in nuv_times)}")
        print(f"same dbt calls bare: best {best_bare:.3f} s of {', '.join(f'{t:.3f}' for t in bare_times)}")
        print(f"nuv's own share: {best_nuv - best_bare:.3f} s, {100 * (best_nuv - best_bare) / best_bare:.1f} % of the bare time")
        if own_times:
            best_own = min(own_times)
            print(f"nuv's own time with no dbt running (traced): best {best_own:.3f} s of "
                  f"{', '.join(f'{t:.3f}' for t in own_times)}, {100 * best_own / best_bare:.1f} % of the bare time")
        print(f"load average before {load_before[0]:.2f} {load_before[1]:.2f}, after {os.getloadavg()[0]:.2f} "
              f"{os.getloadavg()[1]:.2f}")
    finally:
        if not options.keep:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
