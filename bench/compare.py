#!/usr/bin/env python3
"""Times whole processes side by side: the median wall time of each command over N rounds (the
commands take turns in every round, so a change in the machine's load hits all of them alike, and
each round starts with the next command, so none always follows the same one),
its median CPU time (user + system, and the system part alone), its peak resident memory (the
kernel's resource usage of the reaped process, as /usr/bin/time reports it), and each time
as a ratio to the first command's.

usage: compare.py [--rounds N] [--size-of FILE] LABEL=COMMAND [LABEL=COMMAND ...]

--size-of FILE also prints each peak as a multiple of FILE's size. The load average is printed
before and after, since other work on the machine skews every figure.
"""
import argparse
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(command):
    """Wall time (to the microsecond, from start to the reaped exit), peak resident bytes, CPU seconds
    (user + system) and the system part, of one run of `command`."""
    with tempfile.TemporaryFile() as errors:
        started = time.perf_counter()
        process = subprocess.Popen(shlex.split(command), stdout=subprocess.DEVNULL, stderr=errors)
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.perf_counter() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            errors.seek(0)
            sys.exit(f"compare.py: `{command}` failed:\n{errors.read().decode(errors='replace')}")
    return seconds, usage.ru_maxrss * 1024, usage.ru_utime + usage.ru_stime, usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size-of")
    parser.add_argument("commands", nargs="+", metavar="LABEL=COMMAND")
    args = parser.parse_args()
    commands = [tuple(item.split("=", 1)) for item in args.commands]
    size = os.path.getsize(args.size_of) if args.size_of else None
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    times = {label: [] for label, _ in commands}
    cpu = {label: [] for label, _ in commands}
    kernel = {label: [] for label, _ in commands}
    peaks = {label: 0 for label, _ in commands}
    for round_index in range(args.rounds):
        # Each round starts one command later, so none always runs right after the same other one
        # (a command that frees much memory leaves the next one pages the machine must find again).
        start = round_index % len(commands)
        for label, command in commands[start:] + commands[:start]:
            seconds, peak, cpu_seconds, system_seconds = run_once(command)
            times[label].append(seconds)
            cpu[label].append(cpu_seconds)
            kernel[label].append(system_seconds)
            peaks[label] = max(peaks[label], peak)
    print(f"load average after:  {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    first = statistics.median(times[commands[0][0]])
    for label, _ in commands:
        median = statistics.median(times[label])
        line = f"{label:>16}: median {median:6.3f} s of {args.rounds} (min {min(times[label]):.3f}, max {max(times[label]):.3f})"
        line += f", {first / median if median else 0:5.2f}x the speed of {commands[0][0]}"
        line += f", CPU {statistics.median(cpu[label]):6.3f} s (kernel {statistics.median(kernel[label]):.3f})"
        line += f", peak {peaks[label] / 1e6:7.1f} MB"
        if size:
            line += f" = {peaks[label] / size:.2f}x the file"
        print(line)


if __name__ == "__main__":
    main()
