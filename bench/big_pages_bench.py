#!/usr/bin/env python3
"""Measures `nuv serve`'s big pages and its node search on a large project against a static file server.

usage: big_pages_bench.py [--nuv PATH] [--models N] [--cores LIST] [--client-cores LIST] [--connections N]
                          [--duration S] [--rounds N] [--query TEXT] [--only pages|search] [--keep DIR]
       big_pages_bench.py --target-dir DIR --only search [--query TEXT] [...]

Writes a project of --models generated models (default 20,000, gen_manifest.py) and records a build of
every model (`nuv state record`), then serves it with `nuv serve --no-watch` pinned with taskset to
--cores (default 0,1,2,3). With --target-dir the given dbt target directory is served instead (no
state database), e.g. the sap-fivetran fixture for the search.

The pages: `/catalog`, `/lineage` and, when the lineage page does not embed the graph, the graph
request its explorer makes (the `data-src` of its `nuv-graph` element), are each fetched once and
their bodies written to a directory that `python3 -m http.server` serves, pinned to the same cores:
the peer serves the same bytes. Each round (--rounds, default 5) runs wrk (pinned to --client-cores,
default 4,5; --connections connections, default 16; --duration seconds, default 5) on every nuv
route and then on its peer, and meanwhile takes 5 times to the first byte of one more request of
that route. The graph is also asked for with "Accept-Encoding: gzip", as a browser asks; its peer
serves the compressed bytes nuv sent.

The search: `/api/search?q=QUERY` (--query, default "model_0012" on a generated project, "vbap"
otherwise), against the static server holding the same answer.

Prints for each route the median and min–max over the rounds of requests per second, of the 99th
percentile latency, and of the median time to first byte under load, with the response size, the
cores and the load average before and after. Needs a Release build (`-DCMAKE_BUILD_TYPE=Release`);
never a timed test.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import serve_bench  # noqa: E402  (its server start, wrk runner and fetch)
import state_plan_bench  # noqa: E402  (its run writer and load average)


def project(nuv, work, models):
    target = os.path.join(work, "target")
    os.makedirs(target, exist_ok=True)
    manifest = os.path.join(target, "manifest.json")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_manifest.py"), manifest, "--models", str(models),
                    "--sources", "10"], check=True)
    state_plan_bench.run_results(manifest, os.path.join(target, "run_results.json"))
    state_plan_bench.timed([nuv, "--quiet", "state", "record", "--target-dir", "target", "--state-db", "state.db"],
                           work)
    return target


def get(port, path, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    connection.request("GET", path, headers={"Host": "localhost", **(headers or {})})
    response = connection.getresponse()
    body = response.read()
    if response.status != 200:
        sys.exit(f"{path}: status {response.status}: {body[:200]!r}")
    encoding = response.getheader("Content-Encoding")
    connection.close()
    return body, encoding


def first_byte(port, path, headers):
    """Seconds from sending one request on a new connection to its first answer byte."""
    lines = [f"GET {path} HTTP/1.1", "Host: localhost", "Connection: close"] + [f"{k}: {v}" for k, v in headers.items()]
    with socket.create_connection(("127.0.0.1", port), timeout=600) as sock:
        started = time.perf_counter()
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        sock.recv(1)
        took = time.perf_counter() - started
        sock.settimeout(600)
        while sock.recv(1 << 20):
            pass
    return took


def wrk_with_probes(port, path, headers, connections, duration, client_cores):
    """wrk on the route, and five first-byte times of the route taken while it runs."""
    probes = []

    def probe():
        time.sleep(min(1.0, duration / 5))
        for _ in range(5):
            probes.append(first_byte(port, path, headers))
            time.sleep(duration / 10)

    thread = threading.Thread(target=probe)
    thread.start()
    threads = str(max(1, min(connections, len(client_cores.split(",")))))
    command = ["taskset", "-c", client_cores, "wrk", "-t", threads, "-c", str(connections), "-d", f"{duration}s",
               "--timeout", "30s", "--latency", "-H", "Host: localhost"]
    for name, value in headers.items():
        command += ["-H", f"{name}: {value}"]
    done = subprocess.run(command + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, check=True)
    thread.join()
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", done.stdout).group(1))
    p99 = re.search(r"^\s+99%\s+(\S+)", done.stdout, re.MULTILINE)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", done.stdout)
    timeouts = re.search(r"timeout (\d+)", done.stdout)
    return {"rate": rate, "p99": serve_bench.to_ms(p99.group(1)) if p99 else float("nan"),
            "ttfb": statistics.median(probes) * 1000, "errors": int(errors.group(1)) if errors else 0,
            "timeouts": int(timeouts.group(1)) if timeouts else 0}


def static_server(directory, cores):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    proc = subprocess.Popen(["taskset", "-c", cores, sys.executable, "-m", "http.server", str(port), "--bind",
                             "127.0.0.1", "--directory", directory], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    sys.exit("the static server did not start")


def spread(values, fmt):
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}–{fmt.format(max(values))})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nuv", default=os.path.join(HERE, "..", "build", "release", "crates", "nuv-cli", "nuv"))
    parser.add_argument("--models", type=int, default=20000)
    parser.add_argument("--target-dir", help="serve this target directory instead of a generated project")
    parser.add_argument("--cores", default="0,1,2,3")
    parser.add_argument("--client-cores", default="4,5")
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--query")
    parser.add_argument("--only", choices=["pages", "search"])
    parser.add_argument("--keep", help="work in this directory and keep it")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is not installed (scripts/install-deps)")
    nuv = os.path.abspath(args.nuv)
    work = args.keep or tempfile.mkdtemp(prefix="nuv-big-pages-")
    os.makedirs(work, exist_ok=True)
    extra = []
    if args.target_dir:
        target = os.path.abspath(args.target_dir)
        query = args.query or "vbap"
        described = target
    else:
        target = os.path.join(work, "target")
        if not os.path.exists(os.path.join(work, "state.db")):
            project(nuv, work, args.models)
        extra = ["--state-db", "state.db"]
        query = args.query or "model_0012"
        described = f"{args.models} generated models, one recorded build"
    peer_dir = os.path.join(work, "peer")
    os.makedirs(peer_dir, exist_ok=True)

    started = time.perf_counter()
    proc, port = serve_bench.start(nuv, target, args.cores, cwd=work, extra=extra)
    print(f"project: {described}; served after {time.perf_counter() - started:.1f} s")
    static = None
    try:
        routes = []  # (name, nuv path, peer file, headers)
        if args.only != "search":
            catalog, _ = get(port, "/catalog")
            with open(os.path.join(peer_dir, "catalog.html"), "wb") as out:
                out.write(catalog)
            routes.append(("/catalog", "/catalog", "catalog.html", {}, len(catalog)))
            page, _ = get(port, "/lineage")
            with open(os.path.join(peer_dir, "lineage.html"), "wb") as out:
                out.write(page)
            routes.append(("/lineage", "/lineage", "lineage.html", {}, len(page)))
            graph_element = re.search(rb'<script type="application/json" id="nuv-graph"([^>]*)>(.?)', page)
            source = re.search(rb'data-src="([^"]+)"', graph_element.group(1)) if graph_element else None
            if source:
                graph_path = "/" + source.group(1).decode().replace("&amp;", "&")
                graph, _ = get(port, graph_path)
                with open(os.path.join(peer_dir, "graph.json"), "wb") as out:
                    out.write(graph)
                routes.append((graph_path, graph_path, "graph.json", {}, len(graph)))
                packed, encoding = get(port, graph_path, {"Accept-Encoding": "gzip"})
                with open(os.path.join(peer_dir, "graph.json.gz"), "wb") as out:
                    out.write(packed)
                routes.append((graph_path + " (gzip)", graph_path, "graph.json.gz", {"Accept-Encoding": "gzip"},
                               len(packed)))
                print(f"the lineage page fetches {graph_path}: {len(graph) / 1e6:.1f} MB, "
                      f"{len(packed) / 1e6:.1f} MB as {encoding}")
            else:
                print("the lineage page embeds the graph")
        if args.only != "pages":
            search_path = f"/api/search?q={query}"
            hits, _ = get(port, search_path)
            with open(os.path.join(peer_dir, "search.json"), "wb") as out:
                out.write(hits)
            routes.append((search_path, search_path, "search.json", {}, len(hits)))
        static, static_port = static_server(peer_dir, args.cores)

        results = {}
        load_before = state_plan_bench.load()
        for _ in range(args.rounds):
            for name, path, peer, headers, _size in routes:
                results.setdefault((name, "nuv"), []).append(
                    wrk_with_probes(port, path, headers, args.connections, args.duration, args.client_cores))
                results.setdefault((name, "static"), []).append(
                    wrk_with_probes(static_port, "/" + peer, headers, args.connections, args.duration,
                                    args.client_cores))
        print(f"server and peer pinned to cores {args.cores}; wrk on {args.client_cores} with {args.connections} "
              f"connections, {args.duration} s a run, {args.rounds} rounds; load average before {load_before}, "
              f"after {state_plan_bench.load()}")
        print(f"{'route':44} {'server':7} {'MB':>6} {'req/s median (min–max)':>26} {'p99 ms':>24} "
              f"{'first byte ms':>24} {'non-2xx':>7}")
        for name, _path, _peer, _headers, size in routes:
            for who in ("nuv", "static"):
                runs = results[(name, who)]
                print(f"{name[:44]:44} {who:7} {size / 1e6:6.2f} {spread([r['rate'] for r in runs], '{:.1f}'):>26} "
                      f"{spread([r['p99'] for r in runs], '{:.0f}'):>24} {spread([r['ttfb'] for r in runs], '{:.0f}'):>24} "
                      f"{sum(r['errors'] + r['timeouts'] for r in runs):7}")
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
