#!/usr/bin/env python3
"""Measures `nuv serve`'s lineage API under load with wrk: throughput, p99 latency and memory.

usage: serve_bench.py [--nuv PATH] [--target-dir DIR] [--node NAME] [--cores LIST] [--client-cores LIST]
                      [--connections N] [--duration S]

Starts `nuv serve --port 0 --no-watch` on the target directory (default: the sap-fivetran fixture
from $NUV_FIXTURES, else shared/fixtures beside the checkout), pinned with taskset to --cores
(default 0,1), and runs wrk (Debian's `wrk`, installed by scripts/install-deps) pinned to
--client-cores (default 2,3) with --connections connections (default 16) for --duration seconds
(default 5) on each of /api/node?id=NODE, /api/search?q=vbap and /api/impact of NODE's first
column that reaches another node, else its first column (NODE defaults to stg_sap__vbap). Prints requests per second and the 99th percentile
latency per route, then the server's resident memory after 1,000 requests on one keep-alive
connection and after 10,000 more. Needs a Release build (`make bench`); never a timed test.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def default_target_dir():
    fixtures = os.environ.get("NUV_FIXTURES") or os.path.join(HERE, "..", "..", "shared", "fixtures")
    return os.path.join(fixtures, "sap-fivetran", "v12-dbt1.10.10")


def start(nuv, target_dir, cores):
    command = ["taskset", "-c", cores, nuv, "--json", "serve", "--port", "0", "--no-watch", "--target-dir", target_dir]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    text = ""
    while True:
        line = proc.stdout.readline().decode()
        if not line:
            sys.exit("nuv serve ended before it reported: " + text)
        text += line
        if line == "}\n":
            break
    url = json.loads(text)["result"]["url"]
    port = int(re.search(r":(\d+)/", url).group(1))
    return proc, port


def fetch(connection, path):
    connection.request("GET", path, headers={"Host": "localhost"})
    response = connection.getresponse()
    body = response.read()
    if response.status != 200:
        sys.exit(f"{path}: status {response.status}: {body[:200]!r}")
    return body


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def to_ms(text):
    number, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(url, connections, duration, cores):
    threads = str(max(1, min(connections, len(cores.split(",")))))
    done = subprocess.run(["taskset", "-c", cores, "wrk", "-t", threads, "-c", str(connections), "-d", f"{duration}s",
                           "--latency", "-H", "Host: localhost", url], capture_output=True, text=True, check=True)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", done.stdout).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", done.stdout, re.MULTILINE).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", done.stdout)
    return rate, p99, int(errors.group(1)) if errors else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nuv", default=os.path.join(HERE, "..", "build", "release", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--target-dir", default=default_target_dir())
    parser.add_argument("--node", default="stg_sap__vbap")
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--client-cores", default="2,3")
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--duration", type=int, default=5)
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is not installed (scripts/install-deps)")

    proc, port = start(args.nuv, args.target_dir, args.cores)
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        node = json.loads(fetch(connection, f"/api/node?id={args.node}"))["node"]
        column = node["columns"][0]
        for name in node["columns"]:
            impact = json.loads(fetch(connection, f"/api/impact?node={args.node}&column={name}&kind=modified"))
            if impact["impact"]["nodes"]:
                column = name
                break
        routes = [f"/api/node?id={args.node}", "/api/search?q=vbap",
                  f"/api/impact?node={args.node}&column={column}&kind=modified"]
        print(f"server pinned to cores {args.cores}; wrk on {args.client_cores}, {args.connections} connections, "
              f"{args.duration} s per route")
        print(f"{'route':60} {'req/s':>10} {'p99 ms':>8} {'non-2xx':>8}")
        for route in routes:
            rate, p99, errors = wrk(f"http://127.0.0.1:{port}{route}", args.connections, args.duration, args.client_cores)
            print(f"{route:60} {rate:10.0f} {p99:8.2f} {errors:8}")

        for index in range(1000):
            fetch(connection, routes[index % 3])
        after_first = rss_kib(proc.pid)
        for index in range(10000):
            fetch(connection, routes[index % 3])
        after_more = rss_kib(proc.pid)
        print(f"RSS after 1,000 requests: {after_first / 1024:.1f} MiB; after 10,000 more: {after_more / 1024:.1f} MiB "
              f"({(after_more - after_first) / 1024:+.2f} MiB)")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=15)


if __name__ == "__main__":
    main()
