#!/usr/bin/env python3
"""Measures `nuv serve`'s lineage API, or its dashboard, under load with wrk: throughput, p99 latency and memory.

usage: serve_bench.py [--nuv PATH] [--target-dir DIR] [--node NAME] [--cores LIST] [--client-cores LIST]
                      [--connections N] [--duration S]
       serve_bench.py --dashboard [--nuv PATH] [--cores LIST] [--client-cores LIST] [--connections N]
                      [--duration S] [--touch-every S] [--models N] [--runs N] [--keep DIR]

Starts `nuv serve --port 0 --no-watch` on the target directory (default: the sap-fivetran fixture
from $NUV_FIXTURES, else shared/fixtures beside the checkout), pinned with taskset to --cores
(default 0,1), and runs wrk (Debian's `wrk`, installed by scripts/install-deps) pinned to
--client-cores (default 2,3) with --connections connections (default 16) for --duration seconds
(default 5) on each of /api/node?id=NODE, /api/search?q=vbap and /api/impact of NODE's first
column that reaches another node, else its first column (NODE defaults to stg_sap__vbap). Prints requests per second and the 99th percentile
latency per route, then the server's resident memory after 1,000 requests on one keep-alive
connection and after 10,000 more. Needs a Release build (`make bench`); never a timed test.

With --dashboard: a temporary copy of examples/shop is built by the stand-in dbt (tools/standin-dbt)
and recorded with `nuv state build`, then served with its watch on (pinned as above) while a
thread touches target/manifest.json every --touch-every seconds (default 2), so the server keeps
reloading; wrk with --connections connections (default 4) measures `/`, `/api/home` and
`/api/version` for --duration seconds each, then the server's resident memory is taken after 1,000
home-page requests on one keep-alive connection and after 10,000 more. Last, a project of --models
generated models (default 5,000, gen_manifest.py) with --runs recorded runs (default 60, each its
own `nuv state record`) is served: the time of its first load, the time from a touch of its
manifest to the new generation (the watch waits for the change to settle, about a second, before it
reloads), the server's resident memory, and the first and median times of six requests of `/`,
`/api/home`, `/state/plan` and `/api/version` after that reload.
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
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def default_target_dir():
    fixtures = os.environ.get("NUV_FIXTURES") or os.path.join(HERE, "..", "..", "shared", "fixtures")
    return os.path.join(fixtures, "sap-fivetran", "v12-dbt1.10.10")


def start(nuv, target_dir, cores, watch=False, cwd=None, env=None, extra=()):
    command = ["taskset", "-c", cores, nuv, "--json", "serve", "--port", "0", "--target-dir", target_dir, *extra]
    if not watch:
        command.append("--no-watch")
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=cwd, env=env)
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


def shop_env():
    env = dict(os.environ)
    env["PATH"] = os.path.join(HERE, "..", "tools", "standin-dbt") + ":" + env.get("PATH", "/usr/bin:/bin")
    return env


def must(command, cwd, env=None):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}):\n{done.stderr.decode(errors='replace')[-2000:]}")
    return done.stdout


class Toucher(threading.Thread):
    """Sets the file's modification time to now every `every` seconds until stopped."""

    def __init__(self, path, every):
        super().__init__(daemon=True)
        self.path, self.every, self.done, self.count = path, every, threading.Event(), 0

    def run(self):
        while not self.done.wait(self.every):
            os.utime(self.path)
            self.count += 1


def generation(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    value = json.loads(fetch(connection, "/api/version"))["generation"]
    connection.close()
    return value


def recorded_project(nuv, work, models, runs):
    """A generated project of `models` models with `runs` recorded runs, each its own invocation."""
    sys.path.insert(0, HERE)
    import state_plan_bench  # noqa: E402  (its run writer)
    target = os.path.join(work, "target")
    os.makedirs(target, exist_ok=True)
    manifest = os.path.join(target, "manifest.json")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_manifest.py"), manifest, "--models", str(models)],
                   check=True)
    state_plan_bench.run_results(manifest, os.path.join(target, "run_results.json"))
    with open(manifest, encoding="utf-8") as f:
        manifest_text = f.read()
    with open(os.path.join(target, "run_results.json"), encoding="utf-8") as f:
        results_text = f.read()
    blank = state_plan_bench.INVOCATION
    for index in range(runs):
        invocation = f"00000000-0000-0000-0000-{index + 1:012d}"
        with open(manifest, "w", encoding="utf-8") as f:
            f.write(manifest_text.replace(blank, invocation))
        with open(os.path.join(target, "run_results.json"), "w", encoding="utf-8") as f:
            day = f"2026-{1 + index // 28:02d}-{1 + index % 28:02d}T00:"  # each run a day after the last
            f.write(results_text.replace(blank, invocation).replace("2026-01-01T00:", day))
        must([nuv, "--quiet", "state", "record", "--target-dir", "target"], work)


def dashboard(args):
    nuv = os.path.abspath(args.nuv)
    work = args.keep or tempfile.mkdtemp(prefix="nuv-serve-bench-")
    shop = os.path.join(work, "shop")
    shutil.copytree(os.path.join(HERE, "..", "examples", "shop"), shop)
    env = shop_env()
    env["SHOP_DB"] = os.path.join(work, "shop.db")
    env["DBT_LOG_PATH"] = os.path.join(work, "logs")
    for step in (["dbt", "parse", "--quiet"], ["dbt", "build", "--quiet"], ["dbt", "docs", "generate", "--quiet"],
                 ["dbt", "compile", "--quiet"], [nuv, "--quiet", "state", "build"]):
        must(step, shop, env)
    connections = args.connections or 4

    proc, port = start(nuv, "target", args.cores, watch=True, cwd=shop, env=env, extra=["--dialect", "generic"])
    toucher = Toucher(os.path.join(shop, "target", "manifest.json"), args.touch_every)
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        state = json.loads(fetch(connection, "/api/home"))["state"]
        print(f"recorded shop ({state}); server pinned to cores {args.cores}; wrk on {args.client_cores}, "
              f"{connections} connections, {args.duration} s per route; manifest touched every {args.touch_every} s")
        start_generation = generation(port)
        toucher.start()
        print(f"{'route':20} {'req/s':>10} {'p99 ms':>8} {'non-2xx':>8}")
        for route in ["/", "/api/home", "/api/version"]:
            rate, p99, errors = wrk(f"http://127.0.0.1:{port}{route}", connections, args.duration, args.client_cores)
            print(f"{route:20} {rate:10.0f} {p99:8.2f} {errors:8}")
        for _ in range(1000):
            fetch(connection, "/")
        after_first = rss_kib(proc.pid)
        for _ in range(10000):
            fetch(connection, "/")
        after_more = rss_kib(proc.pid)
        toucher.done.set()
        print(f"RSS after 1,000 home pages: {after_first / 1024:.1f} MiB; after 10,000 more: "
              f"{after_more / 1024:.1f} MiB ({(after_more - after_first) / 1024:+.2f} MiB); "
              f"{toucher.count} touches, {generation(port) - start_generation} reloads meanwhile")
    finally:
        toucher.done.set()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=15)

    big = os.path.join(work, "big")
    os.makedirs(big)
    began = time.monotonic()
    recorded_project(nuv, big, args.models, args.runs)
    print(f"generated project: {args.models} models, {args.runs} recorded runs ({time.monotonic() - began:.0f} s to make)")
    began = time.monotonic()
    proc, port = start(nuv, "target", args.cores, watch=True, cwd=big, extra=["--dialect", "generic"])
    try:
        first_load = time.monotonic() - began
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        home = json.loads(fetch(connection, "/api/home"))
        runs = json.loads(fetch(connection, "/api/state/runs"))
        before = generation(port)
        time.sleep(2.5)
        os.utime(os.path.join(big, "target", "manifest.json"))
        touched = time.monotonic()
        while generation(port) == before and time.monotonic() - touched < 120:
            time.sleep(0.02)
        reload_s = time.monotonic() - touched
        print(f"first load to the report: {first_load:.2f} s ({home['state']}, {runs['total']} runs listed); "
              f"touch to new generation: {reload_s:.2f} s; RSS {rss_kib(proc.pid) / 1024:.1f} MiB")
        for route in ["/", "/api/home", "/state/plan", "/api/version"]:
            times = []
            for _ in range(6):
                began = time.monotonic()
                fetch(connection, route)
                times.append((time.monotonic() - began) * 1000)
            print(f"  {route:14} first {times[0]:7.1f} ms, then median {sorted(times[1:])[2]:7.1f} ms")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=15)
    if not args.keep:
        shutil.rmtree(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nuv", default=os.path.join(HERE, "..", "build", "release", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--target-dir", default=default_target_dir())
    parser.add_argument("--node", default="stg_sap__vbap")
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--client-cores", default="2,3")
    parser.add_argument("--connections", type=int, help="default 16, or 4 with --dashboard")
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--dashboard", action="store_true", help="measure the dashboard of a recorded shop instead")
    parser.add_argument("--touch-every", type=float, default=2.0)
    parser.add_argument("--models", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=60)
    parser.add_argument("--keep", help="with --dashboard: work in this directory and keep it")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is not installed (scripts/install-deps)")
    if args.dashboard:
        dashboard(args)
        return
    args.connections = args.connections or 16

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
