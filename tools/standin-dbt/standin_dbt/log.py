"""dbt's structured events: console lines (text or JSON) and the log file."""

import datetime
import json
import os
import sys

LEVELS = {"debug": 0, "info": 1, "warn": 2, "error": 3, "none": 4}

# Events that dbt prints even under --quiet: they carry the answer of the command.
PRINT_EVENTS = {"ShowNode", "CompiledNode", "PrintEvent", "ListCmdOut"}

MAIN_THREAD = "MainThread"
WORKER_THREAD = "Thread-1 (worker)"


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def iso_z(moment):
    """A UTC time as dbt writes it in artifacts and log lines."""
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class EventLog:
    """Writes every event to the console (filtered by level) and to logs/dbt.log."""

    def __init__(self, invocation_id, log_format="default", level="info", quiet=False,
                 log_path=None, file_format="debug", file_level="debug", out=None):
        self.invocation_id = invocation_id
        self.format = log_format
        self.level = level
        self.quiet = quiet
        self.file_format = file_format
        self.file_level = file_level
        self.out = out if out is not None else sys.stdout.buffer
        self.file = None
        if log_path:
            try:
                os.makedirs(log_path, exist_ok=True)
                self.file = open(os.path.join(log_path, "dbt.log"), "a", encoding="utf-8")
            except OSError:
                self.file = None
        self.pid = os.getpid()
        if self.file is not None and self.file_format != "json":
            stamp = utc_now().strftime("%H:%M:%S.%f")[:-3]
            self.file.write(f"\n\n{'=' * 30} {stamp} | {invocation_id} {'=' * 30}\n")

    def close(self):
        if self.file is not None:
            self.file.close()
            self.file = None
        try:
            self.out.flush()
        except (OSError, ValueError):
            pass

    def _console_wants(self, name, level):
        if name in PRINT_EVENTS:
            return self.level != "none" or self.quiet
        if self.quiet:
            return level == "error"
        return LEVELS[level] >= LEVELS.get(self.level, 1) and self.level != "none"

    def write_raw(self, data):
        """Bytes straight to standard output (used by the test controls)."""
        self.out.write(data)
        self.out.flush()

    def fire(self, name, code, level, msg, data=None, thread=MAIN_THREAD):
        moment = utc_now()
        record = {
            "data": data if data is not None else {},
            "info": {
                "category": "",
                "code": code,
                "extra": {},
                "invocation_id": self.invocation_id,
                "level": level,
                "msg": msg,
                "name": name,
                "pid": self.pid,
                "thread": thread,
                "ts": iso_z(moment),
            },
        }
        if self._console_wants(name, level):
            if self.format == "json":
                line = json.dumps(record)
            elif self.format == "text":
                line = msg
            elif self.format == "debug":
                line = f"{moment:%H:%M:%S.%f} [{level:<5}] [{thread}]: {msg}"
            elif name == "Formatting" and not msg:
                line = ""
            else:
                line = f"{moment:%H:%M:%S}  {msg}"
            try:
                self.out.write(line.encode("utf-8", "surrogateescape") + b"\n")
                self.out.flush()
            except BrokenPipeError:
                pass
        if self.file is not None and LEVELS[level] >= LEVELS.get(self.file_level, 0):
            if self.file_format == "json":
                self.file.write(json.dumps(record) + "\n")
            else:
                self.file.write(f"{moment:%H:%M:%S.%f} [{level}] [{thread}]: {msg}\n")
            self.file.flush()
        return record


def node_info(node, status="started", started_at="", finished_at=""):
    """The node_info block that dbt puts in every node event."""
    return {
        "materialized": node.config.get("materialized") or "",
        "meta": node.config.get("meta") or {},
        "node_finished_at": finished_at,
        "node_name": node.name,
        "node_path": node.path,
        "node_relation": {
            "alias": node.alias or node.name,
            "database": node.database or "",
            "relation_name": node.relation_name or "",
            "schema": node.schema or "",
        },
        "node_started_at": started_at,
        "node_status": status,
        "resource_type": node.resource_type,
        "unique_id": node.unique_id,
    }
