#!/usr/bin/env python3
"""Times the home page and the home document of a large project with many recorded runs, against a static server.

usage: home_bench.py [--nuv PATH] [--models N] [--runs N] [--cores LIST] [--client-cores LIST] [--rounds N]
                     [--requests N] [--connections N] [--duration S] [--keep DIR]

Writes a project of --models generated models (default 20,000, gen_manifest.py) with --runs recorded
runs (default 50, each its own `nuv state record`, as serve_bench.py --dashboard makes them), then
serves it with `nuv serve --no-watch` pinned with taskset to --cores (default 0,1,2,3). `/` and
`/api/home` are fetched once (the first request of the plan's 30-second window makes the plan) and
their bodies written to a directory that `python3 -m http.server` serves, pinned to the same cores:
the peer serves the same bytes.

Each round (--rounds, default 5) takes, for every route on nuv and then on its peer, --requests
(default 20) requests one after another on one kept-alive connection (their median, in ms: the
answer of a warm plan cache), and runs wrk (pinned to --client-cores, default 4,5, --connections
connections, default 4, --duration seconds, default 3). Prints the median and min–max over the
rounds of the sequential median, of wrk's requests per second and of its 99th percentile, with the
size of each answer and the load average before and after. Needs a Release build; never a timed
test. With --keep DIR the project stays in DIR and is reused by the next run with the same DIR.
"""
import argparse
import http.client
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import big_pages_bench  # noqa: E402  (its static server and spread)
import serve_bench  # noqa: E402  (its server start, project writer and wrk)
import state_plan_bench  # noqa: E402  (its load average)


def sequential(port, path, count):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    times = []
    for _ in range(count):
        began = time.perf_counter()
        serve_bench.fetch(connection, path)
        times.append((time.perf_counter() - began) * 1000)
    connection.close()
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nuv", default=os.path.join(HERE, "..", "build", "release", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--models", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--cores", default="0,1,2,3")
    parser.add_argument("--client-cores", default="4,5")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=20)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--duration", type=int, default=3)
    parser.add_argument("--keep", help="work in this directory and keep it")
    args = parser.parse_args()
    nuv = os.path.abspath(args.nuv)
    work = args.keep or tempfile.mkdtemp(prefix="nuv-home-bench-")
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(work, ".nuv", "state.db")):
        began = time.monotonic()
        serve_bench.recorded_project(nuv, work, args.models, args.runs)
        print(f"made {args.models} models with {args.runs} recorded runs in {time.monotonic() - began:.0f} s")
    peer_dir = os.path.join(work, "peer")
    os.makedirs(peer_dir, exist_ok=True)

    proc, port = serve_bench.start(nuv, "target", args.cores, cwd=work, extra=["--dialect", "generic"])
    static = None
    try:
        routes = []
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        for path, file in (("/", "home.html"), ("/api/home", "home.json")):
            body = serve_bench.fetch(connection, path)
            with open(os.path.join(peer_dir, file), "wb") as out:
                out.write(body)
            routes.append((path, file, len(body)))
        connection.close()
        static, static_port = big_pages_bench.static_server(peer_dir, args.cores)

        results = {}
        load_before = state_plan_bench.load()
        for _ in range(args.rounds):
            for path, file, _size in routes:
                for who, at, asked in (("nuv", port, path), ("static", static_port, "/" + file)):
                    one = sequential(at, asked, args.requests)
                    rate, p99, errors = serve_bench.wrk(f"http://127.0.0.1:{at}{asked}", args.connections,
                                                        args.duration, args.client_cores)
                    results.setdefault((path, who), []).append({"one": one, "rate": rate, "p99": p99,
                                                                "errors": errors})
        print(f"{args.models} models, {args.runs} recorded runs; server and peer pinned to cores {args.cores}; "
              f"wrk on {args.client_cores} with {args.connections} connections, {args.duration} s a run; "
              f"{args.rounds} rounds; load average before {load_before}, after {state_plan_bench.load()}")
        print(f"{'route':12} {'server':7} {'KB':>8} {'one request ms':>22} {'req/s':>24} {'p99 ms':>22} {'non-2xx':>7}")
        for path, _file, size in routes:
            for who in ("nuv", "static"):
                runs = results[(path, who)]
                print(f"{path:12} {who:7} {size / 1e3:8.1f} {big_pages_bench.spread([r['one'] for r in runs], '{:.1f}'):>22} "
                      f"{big_pages_bench.spread([r['rate'] for r in runs], '{:.0f}'):>24} "
                      f"{big_pages_bench.spread([r['p99'] for r in runs], '{:.1f}'):>22} "
                      f"{sum(r['errors'] for r in runs):7}")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        if static:
            static.terminate()
            static.wait(timeout=30)
        if not args.keep:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
