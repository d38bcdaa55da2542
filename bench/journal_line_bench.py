#!/usr/bin/env python3
"""Measures `nuv serve` over a run journal holding one huge line.

usage: journal_line_bench.py [--nuv PATH] [--line-mb N] [--concurrent N] [--page PATH] [--keep DIR]

Builds a temporary copy of examples/shop with the stand-in dbt (tools/standin-dbt), records one
build with `nuv state build`, and writes beside its state database the journal of a second,
finished run whose middle line is one JSON object of --line-mb MB (default 200). Then it starts
`nuv serve --port 0 --no-watch --dialect generic` and prints, as one JSON object:
- `pages`: each page that reads journals (/, /api/home, /state/runs, /api/state/runs, the run's
  page, /api/runs/live) asked once after the journal was touched (so it is read again), with its
  time in milliseconds and the server's resident memory after it (VmRSS, MiB);
- `concurrent`: --concurrent (default 8) requests of --page (default /state/runs) at once, just
  after the journal was touched, with the slowest one's time; `catalog_ms`, the time of one
  /catalog request sent while they run; and the peak resident memory sampled meanwhile;
- `peak_mib`: the server's peak resident memory over the whole run (VmHWM).
Needs a Release build (`cmake -DCMAKE_BUILD_TYPE=Release -DNUV_TESTS=OFF`); --nuv defaults to
build/release/crates/nuv-cli/nuv.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = "bench-huge-line"


def must(command, cwd, env):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}):\n{done.stderr.decode(errors='replace')[-2000:]}")


def event(kind_fields):
    return ('{"schema_version":{"major":1,"minor":2},"run_id":"' + RUN + '","scope":"shop/default",'
            '"at":"2026-01-01T00:00:00.000Z",' + kind_fields + '}\n')


def write_journal(path, megabytes):
    """A finished run of one node whose middle line is a `megabytes` MB object."""
    with open(path, "w", encoding="utf-8") as out:
        out.write(event('"kind":"run_started","nodes":["model.shop.stg_orders"],"mode":"build","live":true'))
        out.write(event('"kind":"node_started","node":"model.shop.stg_orders","thread":"Thread-1"'))
        out.write(event('"kind":"node_queued","node":"' + "x" * (megabytes * 1000 * 1000) + '"'))
        out.write(event('"kind":"node_finished","node":"model.shop.stg_orders","stats":{"status":"success",'
                        '"started_at":null,"finished_at":null,"duration_ms":5,"compile_ms":null,"execute_ms":null,'
                        '"rows_affected":1,"thread":null,"error":null,"tests":null}'))
        out.write(event('"kind":"run_finished","outcome":"succeeded"'))


def memory_mib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def timed_get(port, path, timeout=600):
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    connection.request("GET", path, headers={"Host": "localhost"})
    response = connection.getresponse()
    response.read()
    connection.close()
    if response.status not in (200, 404):
        sys.exit(f"{path}: status {response.status}")
    return (time.monotonic() - started) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nuv", default=os.path.join(HERE, "..", "build", "release", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--line-mb", type=int, default=200)
    parser.add_argument("--concurrent", type=int, default=8)
    parser.add_argument("--page", default="/state/runs")
    parser.add_argument("--keep", help="work in this directory and leave it")
    args = parser.parse_args()
    nuv = os.path.abspath(args.nuv)
    work = args.keep or tempfile.mkdtemp(prefix="nuv-journal-line-bench-")
    shop = os.path.join(work, "shop")
    shutil.copytree(os.path.join(HERE, "..", "examples", "shop"), shop)
    env = dict(os.environ)
    env["PATH"] = os.path.join(HERE, "..", "tools", "standin-dbt") + ":" + env.get("PATH", "/usr/bin:/bin")
    env["SHOP_DB"] = os.path.join(work, "shop.db")
    env["DBT_LOG_PATH"] = os.path.join(work, "logs")
    for step in (["dbt", "build", "--quiet"], ["dbt", "docs", "generate", "--quiet"], ["dbt", "compile", "--quiet"],
                 [nuv, "--quiet", "state", "build"]):
        must(step, shop, env)
    journal = os.path.join(shop, ".nuv", "state.db.runs", RUN + ".jsonl")
    write_journal(journal, args.line_mb)

    proc = subprocess.Popen([nuv, "--json", "serve", "--port", "0", "--no-watch", "--dialect", "generic"],
                            cwd=shop, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        text = ""
        while not text.endswith("}\n"):
            line = proc.stdout.readline().decode()
            if not line:
                sys.exit("nuv serve ended before it reported")
            text += line
        port = int(re.search(r":(\d+)/", json.loads(text)["result"]["url"]).group(1))
        result = {"line_mb": args.line_mb, "start_mib": round(memory_mib(proc.pid, "VmRSS"), 1), "pages": {}}

        for path in ("/", "/api/home", "/state/runs", "/api/state/runs", f"/state/runs/{RUN}", "/api/runs/live"):
            os.utime(journal)  # a changed journal is read again
            took = timed_get(port, path)
            result["pages"][path] = {"ms": round(took), "rss_mib": round(memory_mib(proc.pid, "VmRSS"), 1)}

        os.utime(journal)
        peak = [0.0]
        sampling = threading.Event()

        def sample():
            while not sampling.wait(0.02):
                peak[0] = max(peak[0], memory_mib(proc.pid, "VmRSS"))

        times = []
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        threads = [threading.Thread(target=lambda: times.append(timed_get(port, args.page)))
                   for _ in range(args.concurrent)]
        for thread in threads:
            thread.start()
        time.sleep(0.2)
        catalog = timed_get(port, "/catalog")
        for thread in threads:
            thread.join()
        sampling.set()
        sampler.join()
        result["concurrent"] = {"requests": args.concurrent, "page": args.page, "slowest_ms": round(max(times)),
                                "catalog_ms": round(catalog), "peak_rss_mib": round(peak[0], 1)}
        result["peak_mib"] = round(memory_mib(proc.pid, "VmHWM"), 1)
        print(json.dumps(result, indent=2))
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
