#!/usr/bin/env python3
"""Measures `nuv serve`'s lineage API, or its dashboard, under load with wrk: throughput, p99 latency and memory.

usage: serve_bench.py [--nuv PATH] [--target-dir DIR] [--node NAME] [--cores LIST] [--client-cores LIST]
                      [--connections N] [--duration S]
       serve_bench.py --dashboard [--nuv PATH] [--cores LIST] [--client-cores LIST] [--connections N]
                      [--duration S] [--touch-every S] [--models N] [--runs N] [--keep DIR]
       serve_bench.py --history [--nuv PATH] [--peer PATH] [--cores LIST] [--models N] [--runs N] [--repeat N] [--keep DIR]
                      [--reload-bench PATH]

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

With --history: a project of --models generated models (default 20,000) with --runs recorded runs
(default 50) is made once (kept in --keep DIR when given, and taken from there when it is already
made), then served --repeat times (default 5) with its watch on, pinned to --cores, each time from
a fresh copy of its state database: the time from the start to the report, the resident memory
(VmRSS) after the report and after one visit of each page and JSON document, the peak resident
memory (VmHWM) to then, the time from a touch of manifest.json to the new generation, and from the
end of one more `nuv state record` to the first new generation that lists its run, and from a
real edit of one model's SQL halfway down the chain (its code, compiled code and checksum in a
manifest.json written anew) to the new generation (each includes the watch's wait for the change to
settle), and the peak resident memory through each reload (VmHWM, reset through /proc/PID/clear_refs
before the change, so the start's own peak is not counted). With --peer PATH another nuv (the build
of an earlier commit, say) is served the same way in every round, the two taking turns. The manifest is
touched halfway between two of the watch's polls (a second apart from the report on): the poll
after next reloads, 1.5 s after the touch, and the time from that poll to the new generation is
the reload as served. Then, when the
reload instrument is there (--reload-bench, default bench/serve_reload_bench of the build --nuv is
in), it loads the project in-process as `serve` does and times --repeat reloads after a change of
the manifest's modification time, without the watch's wait: the reload's own work and its peak.
Prints the median of the repeats with their minimum and maximum, and the load average before and
after.
"""
import argparse
import hashlib
import http.client
import json
import math
import os
import re
import shutil
import signal
import statistics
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
    # The watch's polls are a second apart from its first, which comes within milliseconds of the report.
    proc.reported = time.monotonic()
    url = json.loads(text)["result"]["url"]
    port = int(re.search(r":(\d+)/", url).group(1))
    return proc, port


def touch_between_polls(path, proc):
    """Touches `path` halfway between two of the watch's polls; returns the time of the touch and of
    the poll that reloads (the second after it: the first sees the change, the second finds it
    unchanged), so that the reload's own time is told from outside."""
    since = time.monotonic() - proc.reported
    at = proc.reported + math.floor(since) + 1.5
    time.sleep(max(0.0, at - time.monotonic()))
    os.utime(path)
    touched = time.monotonic()
    return touched, at + 1.5


def fetch(connection, path):
    connection.request("GET", path, headers={"Host": "localhost"})
    response = connection.getresponse()
    body = response.read()
    if response.status != 200:
        sys.exit(f"{path}: status {response.status}: {body[:200]!r}")
    return body


def reset_peak(pid):
    """Makes the process's VmHWM its resident size of now."""
    with open(f"/proc/{pid}/clear_refs", "w") as clear:
        clear.write("5")


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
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


def write_run(target, manifest_text, results_text, index):
    """The artifacts of run `index` (counted from 0): its own invocation id, a day after the last."""
    blank = "00000000-0000-0000-0000-000000000000"
    invocation = f"00000000-0000-0000-0000-{index + 1:012d}"
    with open(os.path.join(target, "manifest.json"), "w", encoding="utf-8") as f:
        f.write(manifest_text.replace(blank, invocation))
    with open(os.path.join(target, "run_results.json"), "w", encoding="utf-8") as f:
        day = f"{2026 + index // 336}-{1 + index // 28 % 12:02d}-{1 + index % 28:02d}T00:"
        f.write(results_text.replace(blank, invocation).replace("2026-01-01T00:", day))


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

PAGES = ["/", "/api/home", "/state/plan", "/api/state/plan", "/state/runs", "/api/state/runs",
         "/state/runs/{run}", "/api/state/runs/{run}", "/api/state/plan/{node}", "/lineage", "/api/lineage/overlay",
         "/catalog", "/api/catalog", "/catalog/{node}", "/api/catalog/{node}", "/api/graph", "/api/shell"]


def history_project(nuv, work, models, runs):
    """A generated project of `models` models with `runs` recorded runs, made once in `work`."""
    sys.path.insert(0, HERE)
    import state_plan_bench  # noqa: E402  (its run writer)
    target = os.path.join(work, "target")
    base_manifest = os.path.join(work, "manifest.base.json")
    base_results = os.path.join(work, "run_results.base.json")
    done = os.path.join(work, f"made-{models}x{runs}")
    if not os.path.exists(done):
        os.makedirs(target, exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_manifest.py"), base_manifest, "--models", str(models)],
                       check=True)
        state_plan_bench.run_results(base_manifest, base_results)
        manifest_text, results_text = open(base_manifest).read(), open(base_results).read()
        for index in range(runs):
            write_run(target, manifest_text, results_text, index)
            must([nuv, "--quiet", "state", "record", "--target-dir", "target"], work)
        shutil.copyfile(os.path.join(work, ".nuv", "state.db"), os.path.join(work, "state.db.made"))
        open(done, "w").close()
    return open(base_manifest).read(), open(base_results).read()


def wait_generation(port, before, bound=600):
    began = time.monotonic()
    while True:
        now = generation(port)
        if now != before:
            return now
        if time.monotonic() - began > bound:
            sys.exit(f"no new generation within {bound} s (still {now})")
        time.sleep(0.02)


def spread(values, unit, scale=1.0):
    values = sorted(value * scale for value in values)
    return f"{statistics.median(values):8.2f} {unit} ({values[0]:.2f}\u2013{values[-1]:.2f})"


def reload_work(args, work, state_db, target, manifest_text, results_text, runs):
    """The reload's own work, timed in-process by the reload instrument, when it is there."""
    bench = args.reload_bench or os.path.join(os.path.dirname(os.path.abspath(args.nuv)), "..", "..", "bench",
                                              "serve_reload_bench")
    if not os.path.exists(bench):
        print(f"  (no reload instrument at {bench}: the reload's own work is not timed)")
        return
    for suffix in ["-wal", "-shm", ".last-run.json"]:
        if os.path.exists(state_db + suffix):
            os.remove(state_db + suffix)
    shutil.copyfile(os.path.join(work, "state.db.made"), state_db)
    write_run(target, manifest_text, results_text, runs - 1)
    done = subprocess.run(["taskset", "-c", args.cores, bench, "--repeat", str(args.repeat), "--target-dir", "target",
                           "--dialect", "generic"], cwd=work, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{bench} failed: {done.stderr.strip()}")
    lines = done.stdout.splitlines()
    for label, line in [("the reload's own work     ", "  reload "), ("its peak RSS              ", "  peak resident ")]:
        found = next((text for text in lines if text.startswith(line)), None)
        if found:
            print(f"  {label}   {found[len(line):].strip()}")


def edited_manifest(manifest_text, models):
    """The manifest after an edit of one model's SQL halfway down the chain: its code, compiled code
    and checksum change, so a reload plans it and everything downstream as changed and analyses its
    lineage again."""
    manifest = json.loads(manifest_text)
    node = manifest["nodes"][f"model.bench.model_{models // 2:05d}"]
    node["raw_code"] += "\n-- edited"
    node["compiled_code"] = node["compiled_code"].replace(" as col_0,", " || '' as col_0,", 1)
    node["checksum"]["checksum"] = hashlib.sha256(node["raw_code"].encode()).hexdigest()
    return json.dumps(manifest)


def write_atomically(path, text):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


FIGURES = ["start", "rss_start", "rss_pages", "peak_pages", "reload_manifest", "reload_served", "peak_manifest",
           "reload_snapshot", "peak_snapshot", "reload_edit", "peak_edit"]


def serve_history(nuv, args, work, manifest_text, edited_text, results_text, runs, figures):
    """Serves the project once from a fresh copy of its state database and adds one figure of each kind."""
    target = os.path.join(work, "target")
    state_db = os.path.join(work, ".nuv", "state.db")
    for suffix in ["-wal", "-shm", ".last-run.json"]:
        if os.path.exists(state_db + suffix):
            os.remove(state_db + suffix)
    shutil.copyfile(os.path.join(work, "state.db.made"), state_db)
    write_run(target, manifest_text, results_text, runs - 1)
    began = time.monotonic()
    proc, port = start(nuv, "target", args.cores, watch=True, cwd=work, extra=["--dialect", "generic"])
    try:
        figures["start"].append(time.monotonic() - began)
        figures["rss_start"].append(rss_kib(proc.pid))
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        listed = json.loads(fetch(connection, "/api/state/runs"))
        run = listed["runs"][0]["run_id"]
        node = "model.bench.model_00001"
        for page in PAGES:
            fetch(connection, page.format(run=run, node=node))
        figures["rss_pages"].append(rss_kib(proc.pid))
        figures["peak_pages"].append(rss_kib(proc.pid, "VmHWM"))
        connection.close()
        before = generation(port)
        time.sleep(2.5)
        reset_peak(proc.pid)
        touched, polled = touch_between_polls(os.path.join(target, "manifest.json"), proc)
        before = wait_generation(port, before)
        figures["reload_manifest"].append(time.monotonic() - touched)
        figures["reload_served"].append(time.monotonic() - polled)
        figures["peak_manifest"].append(rss_kib(proc.pid, "VmHWM"))
        time.sleep(2.5)
        reset_peak(proc.pid)
        write_run(target, manifest_text, results_text, runs)
        must([nuv, "--quiet", "state", "record", "--target-dir", "target"], work)
        recorded = time.monotonic()
        # The run files written before the record change the manifest too, so a reload may
        # start (and end) while the record is still committing: the generation that counts is
        # the first one that lists the new run.
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        while True:
            before = wait_generation(port, before)
            if json.loads(fetch(connection, "/api/state/runs"))["runs"][0]["run_id"] != run:
                break
            if time.monotonic() - recorded > 600:
                sys.exit("the new snapshot's run isn't listed within 600 s of its record")
        figures["reload_snapshot"].append(time.monotonic() - recorded)
        figures["peak_snapshot"].append(rss_kib(proc.pid, "VmHWM"))
        connection.close()
        time.sleep(2.5)
        before = generation(port)
        reset_peak(proc.pid)
        write_atomically(os.path.join(target, "manifest.json"), edited_text.replace(
            "00000000-0000-0000-0000-000000000000", f"00000000-0000-0000-0000-{runs + 1:012d}"))
        edited = time.monotonic()
        wait_generation(port, before)
        figures["reload_edit"].append(time.monotonic() - edited)
        figures["peak_edit"].append(rss_kib(proc.pid, "VmHWM"))
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)


def history(args):
    nuv = os.path.abspath(args.nuv)
    servers = [("nuv", nuv)] + ([("peer", os.path.abspath(args.peer))] if args.peer else [])
    models = args.models or 20000
    runs = args.runs or 50
    work = args.keep or tempfile.mkdtemp(prefix="nuv-serve-history-")
    os.makedirs(work, exist_ok=True)
    began = time.monotonic()
    manifest_text, results_text = history_project(nuv, work, models, runs)
    edited_text = edited_manifest(manifest_text, models)
    print(f"project: {models} models, {runs} recorded runs ({time.monotonic() - began:.0f} s to make or find); "
          f"server pinned to cores {args.cores}; load average {os.getloadavg()[0]:.2f}")
    target = os.path.join(work, "target")
    state_db = os.path.join(work, ".nuv", "state.db")
    figures = {label: {key: [] for key in FIGURES} for label, _ in servers}
    for repeat in range(args.repeat):
        # The servers take turns, each round starting with the next, so the machine's load hits both alike.
        for label, path in servers[repeat % len(servers):] + servers[:repeat % len(servers)]:
            serve_history(path, args, work, manifest_text, edited_text, results_text, runs, figures[label])
    mib = 1 / 1024
    for label, path in servers:
        took = figures[label]
        print(f"{label} ({path}), median of {args.repeat} (min\u2013max):")
        print(f"  start to the report          {spread(took['start'], 's')}")
        print(f"  RSS at start                 {spread(took['rss_start'], 'MiB', mib)}")
        print(f"  RSS after each page once     {spread(took['rss_pages'], 'MiB', mib)}")
        print(f"  peak RSS to then             {spread(took['peak_pages'], 'MiB', mib)}")
        print(f"  manifest touch to generation {spread(took['reload_manifest'], 's')}")
        print(f"  from the poll that reloads   {spread(took['reload_served'], 's')}")
        print(f"  peak RSS through that reload {spread(took['peak_manifest'], 'MiB', mib)}")
        print(f"  new snapshot to generation   {spread(took['reload_snapshot'], 's')}")
        print(f"  peak RSS through that reload {spread(took['peak_snapshot'], 'MiB', mib)}")
        print(f"  SQL edit to generation       {spread(took['reload_edit'], 's')}")
        print(f"  peak RSS through that reload {spread(took['peak_edit'], 'MiB', mib)}")
    reload_work(args, work, state_db, target, manifest_text, results_text, runs)
    print(f"load average after: {os.getloadavg()[0]:.2f}")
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
    parser.add_argument("--history", action="store_true",
                        help="measure start-up, memory and reloads of a project with a long recorded history")
    parser.add_argument("--models", type=int, help="default 5,000, or 20,000 with --history")
    parser.add_argument("--runs", type=int, help="default 60, or 50 with --history")
    parser.add_argument("--repeat", type=int, default=5, help="with --history: how many times to serve it")
    parser.add_argument("--keep", help="with --dashboard or --history: work in this directory and keep it")
    parser.add_argument("--reload-bench", help="with --history: the reload instrument (bench/serve_reload_bench)")
    parser.add_argument("--peer", help="with --history: another nuv served in turn with --nuv, each round")
    args = parser.parse_args()
    if args.history:
        history(args)
        return
    if shutil.which("wrk") is None:
        sys.exit("wrk is not installed (scripts/install-deps)")
    if args.dashboard:
        args.models = args.models or 5000
        args.runs = args.runs or 60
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
