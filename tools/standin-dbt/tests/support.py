"""Shared helpers: running the stand-in as a child process on a scratch copy of a warehouse."""

import contextlib
import io
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.dirname(HERE)
sys.dont_write_bytecode = True
sys.path.insert(0, TOOL)

from standin_dbt import cli  # noqa: E402
DBT = os.path.join(TOOL, "dbt")
REPO = os.path.dirname(os.path.dirname(TOOL))
SHOP = os.path.join(REPO, "examples", "shop")


def clean_env(extra=None):
    """The parent environment without dbt settings or stand-in controls that could leak in."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("DBT_") and not k.startswith("STANDIN_DBT_") and k != "SHOP_DB"}
    env.update(extra or {})
    return env


class Scratch:
    """A temporary database, target path and log path for one project."""

    def __init__(self, project=SHOP):
        self.root = tempfile.mkdtemp(prefix="standin-dbt-")
        self.project = project
        self.db = os.path.join(self.root, "shop.db")
        self.target = os.path.join(self.root, "target")
        self.logs = os.path.join(self.root, "logs")

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def dbt(self, *args, env=None, target=None, check=None, json_log=False, cwd=None, child=False):
        """Run the stand-in on the scratch paths; in this process unless `child` asks for a real process."""
        argv = list(args) + ["--target-path", target or self.target, "--log-path", self.logs]
        if json_log:
            argv += ["--log-format", "json"]
        extra = {"SHOP_DB": self.db}
        extra.update(env or {})
        if child:
            done = subprocess.run([DBT] + argv, cwd=cwd or self.project, env=clean_env(extra),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        else:
            done = run_in_process(argv, cwd or self.project, clean_env(extra))
        if check is not None and done.returncode != check:
            raise AssertionError(f"dbt {' '.join(args)} exited {done.returncode}, expected {check}\n"
                                 f"{done.stdout.decode(errors='replace')[-4000:]}\n"
                                 f"{done.stderr.decode(errors='replace')[-2000:]}")
        return done

    def artifact(self, name, target=None):
        with open(os.path.join(target or self.target, name), encoding="utf-8") as handle:
            return json.load(handle)

    def query(self, sql):
        with sqlite3.connect(self.db) as conn:
            return conn.execute(sql).fetchall()

    def execute(self, sql):
        conn = sqlite3.connect(self.db)
        try:
            conn.executescript(sql)
            conn.commit()
        finally:
            conn.close()


class _Stdout:
    def __init__(self):
        self.buffer = io.BytesIO()

    def write(self, text):
        self.buffer.write(text.encode("utf-8"))

    def flush(self):
        pass


def run_in_process(argv, cwd, env):
    """dbt's main with its output captured: the same code path as the program, without a new interpreter."""
    out, err = _Stdout(), io.StringIO()
    previous = os.getcwd()
    os.chdir(cwd)
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            code = cli.main(argv, env)
    finally:
        os.chdir(previous)
    return subprocess.CompletedProcess([DBT] + argv, code, out.buffer.getvalue(), err.getvalue().encode("utf-8"))


def log_lines(stdout):
    return [json.loads(line) for line in stdout.decode("utf-8").splitlines() if line.strip()]


def events(lines, name):
    return [line for line in lines if line["info"]["name"] == name]


def fixtures_dir():
    path = os.environ.get("NUV_FIXTURES")
    if not path or not os.path.isdir(path):
        return None
    return path


class ScratchCase(unittest.TestCase):
    project = SHOP

    def setUp(self):
        self.scratch = Scratch(self.project)
        self.addCleanup(self.scratch.remove)


def write_project(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as handle:
            handle.write(text)
