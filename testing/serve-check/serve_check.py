"""Drives a running `nuv serve` with real HTTP clients: curl and Python's http.client and raw
sockets. Run from a built copy of examples/shop with $NUV naming the nuv binary; the first
argument names the scenario. Prints "ok" and exits 0 when every check holds; an assertion
failure says which one did not."""

import gzip
import http.client
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

NUV = os.environ["NUV"]
ERR = os.path.abspath("../serve-err.txt")


class Serve:
    """`nuv serve --port 0 --dialect generic ARGS` until it has written its report, for at most
    five minutes."""

    def __init__(self, args, json_mode=True, log_level=None, err=ERR, bound=300):
        command = [NUV]
        if log_level:
            command += ["--log-level", log_level]
        command += ["--json"] if json_mode else ["--output", "plain"]
        command += ["serve", "--port", "0", "--dialect", "generic"] + args
        self.err_path = err
        self.err = open(err, "w")
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.err)
        # Read without blocking past the bound: a server that never reports is a failure, not a hang.
        deadline = time.monotonic() + bound
        out = self.proc.stdout.fileno()
        read = b""
        lines = []
        while True:
            while b"\n" not in read:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([out], [], [], left)[0]:
                    self.proc.kill()
                    self.proc.wait()
                    raise AssertionError("serve didn't report where it listens: " + self.stderr())
                piece = os.read(out, 65536)
                assert piece, "serve ended before its report: " + self.stderr()
                read += piece
            raw, read = read.split(b"\n", 1)
            line = raw.decode() + "\n"
            lines.append(line)
            if json_mode and line == "}\n":
                break
            if not json_mode and "press Ctrl-C to stop" in line:
                break
        self.text = "".join(lines)
        if json_mode:
            self.report = json.loads(self.text)
            self.url = self.report["result"]["url"]
        else:
            self.report = None
            self.url = next(word for word in self.text.split() if word.startswith("http://"))
        rest = self.url[len("http://"):]
        self.address = rest[: rest.index("/")]
        self.port = int(self.address.rsplit(":", 1)[1])
        self.base = rest[rest.index("/"):].rstrip("/")

    def stderr(self):
        self.err.flush()
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        """SIGTERM; the exit status, waited for at most five minutes."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=300)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("nuv serve didn't stop on SIGTERM: " + self.stderr())


def wait_until(condition, what, seen=lambda: None, bound=300):
    """Tries `condition` ten times a second until it holds, for at most `bound` seconds; when it
    never does, fails saying what it waited for and what `seen` shows then."""
    deadline = time.monotonic() + bound
    while True:
        if condition():
            return
        if time.monotonic() >= deadline:
            raise AssertionError(f"gave up waiting for {what}: {seen()}")
        time.sleep(0.1)


def curl(*args):
    """curl's answer: (status, headers as a lower-cased dict, body)."""
    done = subprocess.run(["curl", "-sS", "-i", "--max-time", "300", *args], capture_output=True, check=True)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body.decode("utf-8", errors="replace")


def get(serve, path, host=None):
    """Python's http.client: (status, headers, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=300)
    headers = {"Host": host} if host is not None else {}
    connection.request("GET", serve.base + path, headers=headers)
    response = connection.getresponse()
    body = response.read().decode()
    connection.close()
    return response.status, {k.lower(): v for k, v in response.getheaders()}, body


def raw(port, data, read=True):
    """Sends bytes as they are and gives the status line's code."""
    with socket.create_connection(("127.0.0.1", port), timeout=300) as sock:
        sock.sendall(data)
        if not read:
            return None
        answer = b""
        while b"\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
        return int(answer.split(b" ")[1])


def raw_answer(port, data):
    """Sends bytes as they are and reads until the server closes: (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=300) as sock:
        sock.sendall(data)
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body.decode("utf-8", errors="replace")


SECURITY = {
    "content-security-policy": "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "cache-control": "no-store",
}


def check_security(headers, what):
    for name, value in SECURITY.items():
        assert headers.get(name) == value, f"{what}: {name} is {headers.get(name)!r}"


def report():
    serve = Serve([])
    result = serve.report["result"]
    assert serve.report["command"] == "serve", serve.report
    assert list(result) == ["summary", "url", "exposed", "watching"], list(result)
    assert result["summary"]["dialect"] == "generic", result["summary"]
    assert result["url"] == f"http://127.0.0.1:{serve.port}/", result["url"]
    assert serve.port != 0
    assert result["exposed"] is False and result["watching"] is True, result
    assert serve.stop() == 0
    plain = Serve([], json_mode=False)
    assert f"http://127.0.0.1:{plain.port}/" in plain.text, plain.text
    assert "when the dbt artifacts or the state store change" in plain.text, plain.text
    assert "info: press Ctrl-C to stop" in plain.text, plain.text
    assert "beyond loopback" not in plain.text, plain.text
    assert plain.stop() == 0
    quiet = Serve(["--no-watch"], json_mode=False)
    assert "reload  off" in " ".join(quiet.text.split("\n")) or " off" in quiet.text, quiet.text
    assert quiet.stop() == 0


def headers_and_hosts():
    serve = Serve([])
    url = serve.url.rstrip("/")
    for args, status, what in [
        ([url + "/api/node?id=stg_orders"], 200, "200"),
        ([url + "/nothing"], 404, "404"),
        (["-X", "POST", url + "/api/node?id=stg_orders"], 405, "405"),
        ([url + "/catalog/"], 308, "308"),
        (["-H", "Host: example.com", url + "/api/node?id=stg_orders"], 421, "421"),
    ]:
        got, headers, body = curl(*args)
        assert got == status, f"{what}: {got} {body}"
        check_security(headers, what)
        if status == 405:
            assert headers.get("allow") == "GET,HEAD", headers
        if status == 308:
            assert headers.get("location") == "/catalog", headers
        if status == 421:
            assert body == "host not allowed; see `nuv serve --allow-host`", body
            assert headers.get("content-type") == "text/plain; charset=utf-8", headers
    got, headers, body = curl("-I", url + "/healthz")
    assert got == 200 and body == "" and headers.get("content-length") == "2", (got, headers, body)
    for host, status in [
        (f"localhost:{serve.port}", 200),
        ("LOCALHOST", 200),
        (f"[::1]:{serve.port}", 200),
        ("example.com", 421),
        (f":{serve.port}", 421),
    ]:
        got, _, _ = get(serve, "/healthz", host)
        assert got == status, f"Host {host}: {got}"
    # No Host header at all, and a raw non-ASCII byte in it.
    got, _, _ = curl("-H", "Host:", url + "/healthz")
    assert got == 421, f"no Host: {got}"
    got = raw(serve.port, b"GET /healthz HTTP/1.1\r\nHost: localhost\xe9\r\nConnection: close\r\n\r\n")
    assert got == 421, f"non-ASCII Host: {got}"

    # HEAD on one kept-alive connection: every answer, the router's refusals too, comes without a
    # body, so the answer after it is read in step. Sent back to back on one socket, the second
    # answer must begin right after the first one's header.
    for target, host, status in [(b"/healthz", b"example.com", 421), (b"/%zz", b"localhost", 400),
                                 (b"/healthz", b"localhost", 200)]:
        got, _, rest = raw_answer(serve.port, b"HEAD " + serve.base.encode() + target + b" HTTP/1.1\r\nHost: " + host +
                                  b"\r\n\r\nGET " + serve.base.encode() + b"/healthz HTTP/1.1\r\nHost: localhost\r\n"
                                  b"Connection: close\r\n\r\n")
        assert got == status and rest.startswith("HTTP/1.1 200 OK\r\n") and rest.endswith("\r\n\r\nok"), (target, got, rest)
    connection = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=300)
    for target, host, status in [("/healthz", "example.com", 421), ("/%zz", "localhost", 400),
                                 ("/nothing", "localhost", 404), ("/catalog/", "localhost", 308),
                                 ("/healthz", "localhost", 200)]:
        connection.request("HEAD", serve.base + target, headers={"Host": host})
        response = connection.getresponse()
        assert response.status == status and response.read() == b"", (target, host, response.status)
        check_security({k.lower(): v for k, v in response.getheaders()}, f"HEAD {target} {host}")
        connection.request("GET", serve.base + "/healthz", headers={"Host": "localhost"})
        response = connection.getresponse()
        assert (response.status, response.read()) == (200, b"ok"), f"the answer after HEAD {target} {host}"
    connection.close()

    # A leading "//" is a path with an empty first segment, not a host and a path.
    for target in (b"//healthz", b"//x/api/graph", b"//x/healthz"):
        got, _, _ = raw_answer(serve.port, b"GET " + target + b" HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        assert got == 404, f"{target}: {got}"

    # The whole URL as the target (the absolute form), as a client talking to a proxy sends it:
    # its path is served, and its authority is the host judged, whatever Host says.
    authority = f"127.0.0.1:{serve.port}"
    got, _, body = curl("--request-target", f"http://{authority}{serve.base}/healthz", url + "/healthz")
    assert (got, body) == (200, "ok"), f"curl, absolute form: {got} {body}"
    connection = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=300)
    connection.request("GET", f"http://{authority}{serve.base}/api/node?id=stg_orders")
    response = connection.getresponse()
    assert response.status == 200 and b"stg_orders" in response.read(), response.status
    connection.close()
    for target, host, status in [
        (f"http://{authority}{serve.base}/healthz", "example.com", 200),
        (f"HTTP://LOCALHOST:{serve.port}{serve.base}/healthz", None, 200),
        (f"http://example.com{serve.base}/healthz", f"localhost:{serve.port}", 421),
        (f"http://{authority}{serve.base}/nothing", "localhost", 404),
        (f"ftp://{authority}{serve.base}/healthz", "localhost", 400),
        (f"http://user@{authority}{serve.base}/healthz", "localhost", 400),
    ]:
        host_line = b"" if host is None else b"Host: " + host.encode() + b"\r\n"
        got, _, body = raw_answer(serve.port, b"GET " + target.encode() + b" HTTP/1.1\r\n" + host_line +
                                  b"Connection: close\r\n\r\n")
        assert got == status, f"{target} with Host {host}: {got} {body}"

    # The HTTP layer's own refusals: the security headers, and each status its own text.
    for request, status, text in [
        (b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", 431,
         "request header too large: at most 16 KiB"),
        (b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n", 413,
         "request body too large: at most 64 KiB"),
        (b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n", 400, "bad request"),
    ]:
        got, headers, body = raw_answer(serve.port, request)
        assert (got, body) == (status, text), (got, body)
        check_security(headers, f"refusal {status}")
        assert headers.get("content-type") == "text/plain; charset=utf-8", headers
    assert serve.stop() == 0


def api():
    serve = Serve([])
    status, headers, body = get(serve, "/api/node?id=stg_orders")
    assert status == 200 and headers["content-type"] == "application/json", (status, headers)
    node = json.loads(body)
    assert list(node) == ["node", "lineage"], list(node)
    assert node["node"]["id"] == "model.shop.stg_orders", node["node"]
    assert list(node["node"])[:9] == ["id", "name", "kind", "relation", "columns", "confidence", "opaque",
                                      "diagnostics", "layer"], list(node["node"])
    status, _, body = get(serve, "/api/impact?node=stg_orders&column=ORDER_ID&kind=removed")
    assert status == 200, body
    impact = json.loads(body)
    assert list(impact) == ["change", "impact"], impact
    assert impact["change"]["change"] == "column" and impact["change"]["kind"] == "removed", impact["change"]
    assert impact["change"]["column"]["column"] == "order_id", impact["change"]
    assert impact["impact"]["nodes"], impact["impact"]
    status, _, body = get(serve, "/api/impact?node=stg_orders&column=order_id&kind=Added")
    assert status == 400 and json.loads(body) == {"error": "unknown kind `Added`"}, (status, body)
    status, _, body = get(serve, "/api/impact?node=stg_orders&kind=Added")
    assert status == 200 and json.loads(body)["change"]["change"] == "rows", body
    for query, text in [("", "missing field `q`"), ("?limit=5", "missing field `q`"),
                        ("?q=o&limit=ten", "invalid digit found in string"), ("?q=o&q=p", "duplicate field `q`")]:
        status, headers, body = get(serve, "/api/search" + query)
        assert status == 400 and body == "Failed to deserialize query string: " + text, (query, status, body)
        assert headers["content-type"] == "text/plain; charset=utf-8", headers
    status, _, body = get(serve, "/api/search?q=o&limit=1000")
    hits = json.loads(body)
    assert status == 200 and 0 < len(hits) <= 200, (status, len(hits))
    status, _, body = get(serve, "/api/search?q=stg_orders")
    assert any(hit["node"] == "model.shop.stg_orders" for hit in json.loads(body)), body
    status, _, body = get(serve, "/api/search?q=+++")
    assert status == 200 and json.loads(body) == [], body
    assert serve.stop() == 0


def run_nuv(*args):
    return subprocess.run([NUV, *args], capture_output=True, text=True)


def options():
    serve = Serve(["--base-path", "//nuv//"])
    assert serve.url == f"http://127.0.0.1:{serve.port}/nuv/", serve.url
    url = f"http://127.0.0.1:{serve.port}"
    status, headers, _ = curl(url + "/nuv")
    assert status == 308 and headers["location"] == "/nuv/", (status, headers)
    assert curl(url + "/api/node?id=stg_orders")[0] == 404
    assert curl(url + "/nuv/api/node?id=stg_orders")[0] == 200
    assert serve.stop() == 0

    bad = run_nuv("serve", "--port", "0", "--dialect", "generic", "--base-path", "a/../b")
    assert bad.returncode == 2, bad
    assert "invalid base path `a/../b`: use segments of letters, digits, `-`, `.`, `_` or `~`, e.g. /nuv" in bad.stderr
    assert "NUV-E0301" in bad.stderr, bad.stderr

    holder = Serve([])
    taken = run_nuv("serve", "--port", str(holder.port), "--dialect", "generic")
    assert taken.returncode == 1, taken
    assert f"cannot serve on 127.0.0.1:{holder.port}: " in taken.stderr, taken.stderr
    assert "hint: pick another --port, or 0 for any free port" in taken.stderr, taken.stderr
    assert taken.stdout == "", taken.stdout
    assert holder.stop() == 0

    # Two dbt providers: resolving the target directory, the first step, fails on them, so the
    # settings error comes before any load, with artifacts or without.
    with open("nuv.toml", "w", encoding="utf-8") as f:
        f.write('version = 1\n[providers.a]\nkind = "dbt"\n[providers.b]\nkind = "dbt"\n')
    try:
        for args in ([], ["--target-dir", "no-such-dir"]):
            two = run_nuv("serve", "--port", "0", "--dialect", "generic", *args)
            assert two.returncode == 4 and two.stdout == "", two
            assert two.stderr.startswith("error[NUV-E0102]: more than one dbt provider is configured (a, b)"), two.stderr
    finally:
        os.remove("nuv.toml")

    named = run_nuv("serve", "--host", "localhost", "--port", "0")
    assert named.returncode == 2 and "invalid IP address syntax" in named.stderr, named
    mapped = run_nuv("serve", "--host", "::ffff:127.0.0.1", "--port", "0", "--dialect", "generic")
    assert mapped.returncode == 2, mapped
    assert "listening on [::ffff:127.0.0.1]:0 beyond loopback needs --allow-host with the host name clients use" \
        in mapped.stderr, mapped.stderr

    exposed = Serve(["--host", "::ffff:127.0.0.1", "--allow-host", "NUV.Test"])
    assert exposed.report["result"]["exposed"] is True, exposed.report
    assert exposed.url == f"http://[::ffff:127.0.0.1]:{exposed.port}/", exposed.url
    assert get(exposed, "/healthz", "nuv.test")[0] == 200
    assert get(exposed, "/healthz", f"NUV.TEST:{exposed.port}")[0] == 200
    assert get(exposed, "/healthz", f"localhost:{exposed.port}")[0] == 421
    assert exposed.stop() == 0
    warned = Serve(["--host", "::ffff:127.0.0.1", "--allow-host", "nuv.test"], json_mode=False)
    assert "listening beyond loopback: anyone who can reach this address" in warned.text, warned.text
    assert warned.stop() == 0


def reloads(serve):
    return serve.stderr().count("reloaded lineage")


def found(serve, name):
    hits = json.loads(get(serve, "/api/search?q=" + name)[2])
    return bool(hits) and hits[0]["node"] == "model.shop." + name


def reload():
    serve = Serve([], log_level="info")
    # Two changes in a row are one change to the loop: one reload.
    os.utime("target/manifest.json")
    os.utime("target/manifest.json")
    wait_until(lambda: reloads(serve) > 0, "the reload after the manifest changed", serve.stderr)

    # A broken manifest: the reload fails and the last good lineage stays. The failure is the
    # loop's word that it has looked again since, so by then the burst above has had all its
    # reloads.
    with open("target/manifest.json", "w") as f:
        f.write("{ not json")
    wait_until(lambda: "reload failed; serving the last good lineage" in serve.stderr(),
               "the broken manifest's failed reload", serve.stderr)
    assert reloads(serve) == 1, serve.stderr()
    assert json.loads(get(serve, "/api/node?id=stg_orders")[2])["node"]["id"] == "model.shop.stg_orders"

    # A new model, compiled: the next snapshot has it.
    with open("models/marts/serve_new_model.sql", "w") as f:
        f.write("select order_id from {{ ref('stg_orders') }}\n")
    subprocess.run(["dbt", "compile", "--quiet"], check=True)
    wait_until(lambda: found(serve, "serve_new_model"), "the new model in the reloaded lineage", serve.stderr)
    assert serve.stop() == 0

    # Without watching, a change isn't read, while a server that watches has read it.
    frozen = Serve(["--no-watch"], log_level="info")
    assert frozen.report["result"]["watching"] is False
    before = get(frozen, "/api/node?id=stg_orders")[2]
    watcher = Serve([], log_level="info", err=os.path.abspath("../serve-err-watcher.txt"))
    with open("models/marts/serve_frozen_model.sql", "w") as f:
        f.write("select order_id from {{ ref('stg_orders') }}\n")
    subprocess.run(["dbt", "compile", "--quiet"], check=True)
    wait_until(lambda: found(watcher, "serve_frozen_model"), "the watching server's reload", watcher.stderr)
    assert watcher.stop() == 0
    assert "reload" not in frozen.stderr(), frozen.stderr()
    assert not found(frozen, "serve_frozen_model")
    assert get(frozen, "/api/node?id=stg_orders")[2] == before
    assert frozen.stop() == 0


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def load():
    serve = Serve([])
    expected = get(serve, "/api/node?id=stg_orders")[2]

    # A client stalled half-way through its request delays nobody.
    stalled = socket.create_connection(("127.0.0.1", serve.port))
    stalled.sendall(b"GET /api/node?id=stg_orders HTTP/1.1\r\nHost: local")

    answers = []
    lock = threading.Lock()
    # Whether the stalled client was still waiting, unanswered and open, when the first answer came.
    stalled_then = []

    def waiting():
        try:
            stalled.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            return False  # an answer, or the end: the server has let it go
        except BlockingIOError:
            return True
        except OSError:
            return False

    def one():
        try:
            connection = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=300)
            connection.request("GET", serve.base + "/api/node?id=stg_orders")
            response = connection.getresponse()
            answer = (response.status, response.read().decode())
            connection.close()
        except OSError as error:
            answer = (None, repr(error))
        with lock:
            if not stalled_then:
                stalled_then.append(waiting())
            answers.append(answer)

    threads = [threading.Thread(target=one) for _ in range(100)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(answers) == 100 and all(answer == (200, expected) for answer in answers), answers[:3]
    assert stalled_then == [True], "the first answer came only once the stalled client was let go"

    baseline = descriptors(serve.proc.pid)
    for _ in range(200):
        sock = socket.create_connection(("127.0.0.1", serve.port))
        sock.sendall(b"GET /api/node?id=stg_orders HTTP/1.1\r\nHost: localhost\r\n\r\n")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()  # a reset
    assert get(serve, "/api/node?id=stg_orders")[2] == expected
    wait_until(lambda: descriptors(serve.proc.pid) <= baseline, "the reset connections' descriptors to close",
               lambda: (descriptors(serve.proc.pid), baseline))

    # Idle keep-alive connections and the stalled client don't keep the server from stopping.
    idle = []
    for _ in range(3):
        connection = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=300)
        connection.request("GET", "/healthz", headers={"Host": "localhost"})
        assert connection.getresponse().read() == b"ok"
        idle.append(connection)
    assert serve.stop() == 0
    stalled.close()


def embedded(page, element):
    """The JSON of the page's script element with this id."""
    opening = f'<script type="application/json" id="{element}">'
    start = page.index(opening) + len(opening)
    text = page[start:page.index("</script>", start)]
    assert "<" not in text, element
    return json.loads(text)


def lineage():
    serve = Serve([])
    status, _, body = get(serve, "/api/lineage/overlay")
    assert status == 200, (status, body)
    overlay = json.loads(body)
    assert overlay["state"] == "no_store" and overlay["nodes"], overlay
    assert all(node["decision"] == "never_built" for node in overlay["nodes"].values()), overlay["counts"]
    assert not any(key.startswith("source.") for key in overlay["nodes"]), list(overlay["nodes"])
    status, headers, page = curl(f"http://{serve.address}{serve.base}/lineage?node=%3C/script%3E&live=r&t=3")
    assert status == 200 and headers["content-type"] == "text/html; charset=utf-8", (status, headers)
    check_security(headers, "/lineage")
    assert embedded(page, "nuv-selected") == "</script>", page[-500:]
    graph = embedded(page, "nuv-graph")
    _, _, served_graph = get(serve, "/api/graph")
    assert graph == json.loads(served_graph), "the page's graph differs from /api/graph"
    assert embedded(page, "nuv-overlay")["nodes"].keys() == overlay["nodes"].keys()
    assert "no recorded state</span>" in page
    for element in ("lin-search", "lin-overlay", "lin-impact", "lin-svg", "lin-nodes", "lin-panel"):
        assert f'id="{element}"' in page, element
    assert serve.stop() == 0

    done = run_nuv("state", "build")
    assert done.returncode == 0, done.stderr
    serve = Serve([])
    status, _, body = get(serve, "/api/lineage/overlay")
    overlay = json.loads(body)
    assert overlay["state"] == "recorded" and overlay["based_on"], overlay
    assert overlay["counts"].get("reuse", 0) > 0, overlay["counts"]
    _, _, page = get(serve, "/lineage?node=stg_orders")
    assert f"plan against snapshot {overlay['based_on']}</span>" in page
    assert embedded(page, "nuv-overlay")["based_on"] == overlay["based_on"]
    assert embedded(page, "nuv-selected") == "stg_orders"
    assert serve.stop() == 0


def graph():
    """A graph of many megabytes: the same document plain or as gzip, with the inflated length,
    for every client, on kept-alive connections, over HTTP/1.0 and to many clients at once."""
    target = os.path.abspath("../big-target")
    os.makedirs(target, exist_ok=True)
    generator = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "gen_manifest.py")
    subprocess.run([sys.executable, generator, os.path.join(target, "manifest.json"), "--models", "4000",
                    "--columns", "12"], check=True, capture_output=True)
    serve = Serve(["--target-dir", target, "--no-watch"])
    path = serve.base + "/api/graph"

    # http.client on one connection: plain (it asks for "identity"), HEAD, gzip, plain again.
    connection = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=300)
    connection.request("GET", path)
    response = connection.getresponse()
    plain = response.read()
    assert response.status == 200, response.status
    assert response.getheader("content-length") == str(len(plain)), (response.getheader("content-length"), len(plain))
    assert response.getheader("content-encoding") is None
    assert response.getheader("content-type") == "application/json"
    assert response.getheader("vary") == "Accept-Encoding"
    assert response.getheader("transfer-encoding") is None
    check_security({k.lower(): v for k, v in response.getheaders()}, "/api/graph")
    assert len(plain) > 4 << 20, len(plain)
    document = json.loads(plain)
    assert list(document) == ["schema_version", "nodes", "node_edges", "column_edges"], list(document)
    assert len(document["nodes"]) >= 4000, len(document["nodes"])
    connection.request("HEAD", path)
    response = connection.getresponse()
    assert response.read() == b"" and response.getheader("content-length") == str(len(plain)), response.getheaders()
    connection.request("GET", path, headers={"Accept-Encoding": "gzip"})
    response = connection.getresponse()
    packed = response.read()
    assert response.getheader("content-encoding") == "gzip", response.getheaders()
    assert response.getheader("content-length") == str(len(packed))
    assert gzip.decompress(packed) == plain, "the gzip answer is another document"
    assert len(packed) < len(plain) // 4, (len(packed), len(plain))
    connection.request("GET", path, headers={"Accept-Encoding": "gzip;q=0, identity"})
    response = connection.getresponse()
    assert response.read() == plain and response.getheader("content-encoding") is None
    connection.close()

    # The tag the lineage page asks under is the plain document's length and CRC-32.
    status, _, page = get(serve, "/lineage")
    assert status == 200, status
    tag = f"{len(plain):x}-{zlib.crc32(plain):08x}"
    assert f'data-src="api/graph?v={tag}"' in page, page[:2000]
    status, headers, _ = curl(f"http://{serve.address}{path}?v={tag}")
    assert headers.get("cache-control") == "private, max-age=31536000, immutable", headers

    # curl: plain, gzip it inflates itself, and HTTP/1.0; each body is the document byte for byte.
    for args in ([], ["--compressed"], ["--http1.0"], ["-H", "Accept-Encoding: deflate"]):
        done = subprocess.run(["curl", "-sS", "--max-time", "300", "-o", "-", "-w", "\\n%{http_code}", *args,
                               f"http://{serve.address}{path}"], capture_output=True, check=True)
        body, _, code = done.stdout.rpartition(b"\n")
        assert code == b"200", (args, code)
        assert body == plain, (args, len(body), len(plain))

    # Many plain clients at once each get the whole document.
    answers = []
    lock = threading.Lock()

    def one():
        client = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=300)
        client.request("GET", path)
        got = client.getresponse().read()
        client.close()
        with lock:
            answers.append(got == plain)

    threads = [threading.Thread(target=one) for _ in range(12)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert answers == [True] * 12, answers

    # A client that goes away half-way leaves the server serving.
    with socket.create_connection(("127.0.0.1", serve.port), timeout=300) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        sock.recv(65536)
    assert get(serve, "/api/graph")[2].encode() == plain
    assert serve.stop() == 0


SCENARIOS = {"report": report, "headers": headers_and_hosts, "api": api, "options": options, "reload": reload,
             "load": load, "lineage": lineage, "graph": graph}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]]()
    print("ok")
