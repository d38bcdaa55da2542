"""Drives the live run routes of a running `nuv serve` with real HTTP clients (Python's
http.client and raw sockets) while `nuv state build` runs beside it. Run from a built copy of
examples/shop with $NUV naming the nuv binary; the first argument names the scenario. Prints "ok"
and exits 0 when every check holds; an assertion failure says which one did not."""

import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_check import NUV, Serve, get, wait_until  # noqa: E402

JOURNALS = ".nuv/state.db.runs"


def event_line(run_id, kind, **fields):
    event = {"schema_version": {"major": 1, "minor": 2}, "run_id": run_id, "scope": None,
             "at": "2026-01-01T00:00:00.000Z", "kind": kind}
    event.update(fields)
    return json.dumps(event, separators=(",", ":")) + "\n"


def write_journal(run_id, text):
    os.makedirs(JOURNALS, exist_ok=True)
    with open(os.path.join(JOURNALS, run_id + ".jsonl"), "w") as f:
        f.write(text)


class Events:
    """One Server-Sent Events stream read with http.client: its status, headers and events."""

    def __init__(self, serve, run_id, last_event_id=None, host="localhost"):
        self.connection = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=300)
        headers = {"Host": host, "Accept": "text/event-stream"}
        if last_event_id is not None:
            headers["Last-Event-ID"] = last_event_id
        self.connection.request("GET", serve.base + f"/api/runs/{run_id}/events", headers=headers)
        self.response = self.connection.getresponse()
        self.status = self.response.status
        self.headers = {k.lower(): v for k, v in self.response.getheaders()}

    def next(self):
        """The next event as a list of its lines, or None once the body has ended."""
        lines = []
        while True:
            line = self.response.readline().decode()
            if not line:
                return None
            if line == "\n":
                return lines
            lines.append(line.rstrip("\n"))

    def close(self):
        self.connection.close()


def fields(event):
    found = {}
    for line in event:
        name, _, value = line.partition(": ")
        found[name] = value
    return found


def poll(serve, run_id, since, host="localhost"):
    status, headers, body = get(serve, f"/api/runs/{run_id}/events?since={since}", host=host)
    assert status == 200, (status, body)
    assert headers["content-type"] == "application/x-ndjson; charset=utf-8", headers
    return [json.loads(line) for line in body.splitlines()]


def poll_ids(serve, run_id):
    """Every id, polling from 0 with the last id got until the end line comes (for at most five
    minutes)."""
    since, ids = 0, []
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        lines = poll(serve, run_id, since)
        for line in lines:
            if line["event"] == "end":
                return ids, line
            ids.append(line["id"])
            since = line["id"]
        time.sleep(0.1)
    raise AssertionError("the polls never ended")


def stream():
    serve = Serve([])
    # dbt holds the build at its first node until the stream has sent an event of the run.
    hold = os.path.abspath("../hold-build")
    open(hold, "w").close()
    env = dict(os.environ, STANDIN_DBT_HOLD=hold)
    build = subprocess.Popen([NUV, "state", "build"], env=env, stdout=subprocess.DEVNULL,
                             stderr=open("../build-err.txt", "w"))
    try:
        streamed(serve, build, hold)
    finally:
        if os.path.exists(hold):
            os.remove(hold)
        if build.poll() is None:
            build.kill()


def streamed(serve, build, hold):
    found = []

    def listed():
        status, _, body = get(serve, "/api/runs/live")
        assert status == 200, (status, body)
        document = json.loads(body)
        assert document["schema_version"] == 2, document
        if document["runs"]:
            run = document["runs"][0]
            assert run["command"] == "nuv state build" and run["status"] == "probably_running", run
            found.append(run["run_id"])
        return bool(found) or build.poll() is not None

    # The journal appears once dbt's preparation is done, which on a busy machine takes minutes.
    wait_until(listed, "the build in /api/runs/live", lambda: open("../build-err.txt").read())
    assert found, "the build ended without showing in /api/runs/live: " + open("../build-err.txt").read()
    run_id = found[0]

    events = Events(serve, run_id)
    assert events.status == 200, events.status
    assert events.headers["content-type"] == "text/event-stream", events.headers
    assert events.headers["cache-control"] == "no-cache", events.headers
    assert events.next() == ["retry: 2000", ": nuv run events"]
    ids, end, during_build = [], None, 0
    while True:
        event = events.next()
        if event is None:
            break
        if event == [": heartbeat"]:
            continue
        got = fields(event)
        if got["event"] == "run_event":
            ids.append(int(got["id"]))
            if build.poll() is None:
                during_build += 1
            data = json.loads(got["data"])
            assert data["run_id"] == run_id and list(data)[-1] == "live_schema_version", data
            if os.path.exists(hold):
                os.remove(hold)  # sent while dbt held the build: let it go on
        elif got["event"] == "end":
            assert "id" not in got, got
            end = json.loads(got["data"])
    events.close()
    assert build.wait(timeout=600) == 0
    assert ids == sorted(set(ids)) and len(ids) > 3, ids
    assert during_build > 0, "no event came while dbt was building"
    assert end is not None and end["reason"] == "finished" and end["outcome"] == "succeeded", end
    assert end["live_schema_version"] == 2, end

    polled, polled_end = poll_ids(serve, run_id)
    assert polled == ids, (polled, ids)
    assert polled_end["data"] == end, polled_end

    # A reconnect resumes after the id it sends.
    middle = ids[len(ids) // 2]
    resumed = Events(serve, run_id, last_event_id=str(middle))
    assert resumed.next() == ["retry: 2000", ": nuv run events"]
    again = []
    while (event := resumed.next()) is not None:
        got = fields(event)
        if got["event"] == "run_event":
            again.append(int(got["id"]))
    resumed.close()
    assert again == [i for i in ids if i > middle], (again, middle)
    assert serve.stop() == 0


def open_stream(serve, run_id):
    """A raw socket reading a stream until its greeting has arrived."""
    sock = socket.create_connection(("127.0.0.1", serve.port), timeout=300)
    sock.sendall(f"GET {serve.base}/api/runs/{run_id}/events HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    answer = b""
    while b"\r\n\r\n" not in answer or (answer.startswith(b"HTTP/1.1 200") and b"nuv run events" not in answer):
        chunk = sock.recv(4096)
        if not chunk:
            break
        answer += chunk
    return sock, int(answer.split(b" ")[1]), answer


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def limits():
    write_journal("held-open", event_line("held-open", "node_queued", node="model.shop.stg_orders"))
    serve = Serve([])
    # The first stream stays open throughout: its heartbeat, the first due, marks the time by which
    # a permit freed only at a heartbeat would come free.
    opened = [open_stream(serve, "held-open") for _ in range(16)]
    assert all(status == 200 for _, status, _ in opened), [status for _, status, _ in opened]
    status, headers, body = get(serve, "/api/runs/held-open/events")
    assert status == 503, (status, body)
    assert headers["retry-after"] == "5", headers
    assert json.loads(body) == {"error": "too many live streams are open; try again, or poll with `?since=`"}, body
    assert [line["id"] for line in poll(serve, "held-open", 0)] == [1]

    # Clients that go away free their permits at once, not at the next heartbeat.
    observer = opened[0]
    for sock, _, _ in opened[1:]:
        reset(sock)
    reopened = []

    def reopen():
        sock, status, answer = open_stream(serve, "held-open")
        if status == 200:
            reopened.append((sock, status, answer))
        else:
            sock.close()
        return len(reopened) == 15

    wait_until(reopen, "the reset streams' permits to come free", lambda: len(reopened))
    observer[0].setblocking(False)
    try:
        since = observer[0].recv(65536, socket.MSG_PEEK)
    except BlockingIOError:
        since = b""
    observer[0].setblocking(True)
    assert b"heartbeat" not in since, "the permits came free only after a heartbeat"

    # SIGTERM with the streams open: each body ends (a body cut off at the end of the stop's grace
    # would lack its last chunk), and the server exits 0.
    assert serve.stop() == 0
    for sock, _, answer in [observer] + reopened:
        sock.settimeout(300)
        rest = answer
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            rest += chunk
        assert rest.endswith(b"0\r\n\r\n"), rest[-40:]
        sock.close()


def big():
    pad = "p" * 1000
    line = event_line("big", "node_queued", node="model.shop.stg_orders", pad=pad)
    count = (40 << 20) // len(line) + 1
    write_journal("big", line * count + event_line("big", "run_finished", outcome="succeeded"))
    serve = Serve([])
    first = poll(serve, "big", 0)
    assert [line["id"] for line in first] == list(range(1, 2001)), (first[0], len(first))
    mark = (32 << 20) // len(line) + 1
    since = count - 3
    assert since > mark
    last = poll(serve, "big", since)
    assert [line.get("id") for line in last] == [count - 2, count - 1, count, count + 1, None], last[-1]
    assert last[-1]["event"] == "end" and last[-1]["data"]["reason"] == "finished", last[-1]
    assert serve.stop() == 0


def exposed():
    stats = {"status": "error", "error": {"kind": "Database Error", "message": "relation missing",
                                          "details_at": "target/run/shop/models/marts/fct_orders.sql"}}
    write_journal("failed-node", event_line("failed-node", "node_finished", node="model.shop.fct_orders", stats=stats))
    beyond = Serve(["--host", "::ffff:127.0.0.1", "--allow-host", "nuv.test"])
    [line] = poll(beyond, "failed-node", 0, host="nuv.test")
    error = line["data"]["stats"]["error"]
    assert error["message"] == "relation missing" and "details_at" not in error, line
    assert beyond.stop() == 0
    local = Serve([])
    [line] = poll(local, "failed-node", 0)
    assert line["data"]["stats"]["error"]["details_at"] == "target/run/shop/models/marts/fct_orders.sql", line
    assert local.stop() == 0


SCENARIOS = {"stream": stream, "limits": limits, "big": big, "exposed": exposed}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]]()
    print("ok")
