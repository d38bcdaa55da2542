"""The `dbt` command line: options, environment settings, test controls and dispatch."""

import codecs
import json
import os
import sys
import time
import uuid

import yaml

from .log import EventLog, iso_z, utc_now
from .project import Project, ProjectError
from .runner import Runner

DEFAULT_VERSION = "1.10.0"

# Switches that take no value; each also has a --no- form.
SWITCHES = {
    "fail-fast", "debug", "quiet", "use-colors", "use-colors-file", "partial-parse", "static-parser",
    "version-check", "print", "warn-error", "store-failures", "show-resource-report", "introspect",
    "cache-selected-only", "send-anonymous-usage-stats", "write-json", "partial-parse-file-diff",
    "populate-cache", "defer", "favor-state", "empty", "full-refresh", "log-cache-events",
    "use-experimental-parser", "macro-debugging", "version",
}
VALUED = {
    "threads", "log-level", "log-level-file", "log-format", "log-format-file", "log-path", "log-file-max-bytes",
    "printer-width", "warn-error-options", "target-path", "project-dir", "profiles-dir", "profile", "target",
    "vars", "state", "defer-state", "indirect-selection", "output", "limit", "inline", "selector",
    "event-time-start", "event-time-end", "sample", "output-keys", "compile",
}
REPEATED = {"resource-type", "resource-types", "exclude-resource-type", "exclude-resource-types"}
NARGS = {"select", "exclude", "models"}
SHORT = {"-x": "fail-fast", "-d": "debug", "-q": "quiet", "-f": "full-refresh", "-t": "target",
         "-s": "select", "-m": "models", "-o": "output"}

COMMANDS = {"build", "run", "seed", "snapshot", "test", "compile", "show", "source", "docs", "parse", "debug",
            "list", "ls", "deps", "clean"}

ENV_SETTINGS = {
    "project-dir": "DBT_PROJECT_DIR", "profiles-dir": "DBT_PROFILES_DIR", "target-path": "DBT_TARGET_PATH",
    "target": "DBT_TARGET", "profile": "DBT_PROFILE", "log-path": "DBT_LOG_PATH", "log-format": "DBT_LOG_FORMAT",
    "log-level": "DBT_LOG_LEVEL", "log-format-file": "DBT_LOG_FORMAT_FILE", "log-level-file": "DBT_LOG_LEVEL_FILE",
    "quiet": "DBT_QUIET", "fail-fast": "DBT_FAIL_FAST", "full-refresh": "DBT_FULL_REFRESH",
    "write-json": "DBT_WRITE_JSON", "empty": "DBT_EMPTY", "debug": "DBT_DEBUG",
    "indirect-selection": "DBT_INDIRECT_SELECTION", "printer-width": "DBT_PRINTER_WIDTH",
}


class UsageError(Exception):
    pass


def parse_args(argv):
    """Split dbt's command line into command words and options (in any position)."""
    words, options = [], {}
    index = 0
    while index < len(argv):
        arg = argv[index]
        index += 1
        if arg.startswith("--"):
            name, inline = (arg[2:].split("=", 1) + [None])[:2] if "=" in arg else (arg[2:], None)
            negated = False
            if name.startswith("no-") and name[3:] in SWITCHES:
                name, negated = name[3:], True
            if name in SWITCHES:
                if inline is not None:
                    raise UsageError(f"Option '--{name}' does not take a value.")
                options[name] = not negated
            elif name in VALUED or name in REPEATED:
                if inline is None:
                    if index >= len(argv):
                        raise UsageError(f"Option '--{name}' requires an argument.")
                    inline = argv[index]
                    index += 1
                if name in REPEATED:
                    options.setdefault(name.replace("-types", "-type"), []).append(inline)
                else:
                    options[name] = inline
            elif name in NARGS:
                values = [inline] if inline is not None else []
                while index < len(argv) and not argv[index].startswith("-"):
                    values.append(argv[index])
                    index += 1
                if not values:
                    raise UsageError(f"Option '--{name}' requires an argument.")
                key = "select" if name == "models" else name
                options.setdefault(key, []).extend(v for value in values for v in value.split())
            else:
                raise UsageError(f"No such option: --{name}")
        elif arg.startswith("-") and len(arg) > 1:
            if arg in SHORT:
                name = SHORT[arg]
                if name in SWITCHES:
                    options[name] = True
                elif name in NARGS:
                    values = []
                    while index < len(argv) and not argv[index].startswith("-"):
                        values.append(argv[index])
                        index += 1
                    if not values:
                        raise UsageError(f"Option '{arg}' requires an argument.")
                    options.setdefault("select" if name == "models" else name, []).extend(
                        v for value in values for v in value.split())
                else:
                    if index >= len(argv):
                        raise UsageError(f"Option '{arg}' requires an argument.")
                    options[name] = argv[index]
                    index += 1
            elif all(c in "dqx" for c in arg[1:]):
                for letter in arg[1:]:
                    options[SHORT["-" + letter]] = True
            else:
                raise UsageError(f"No such option: {arg}")
        else:
            words.append(arg)
    return words, options


def _bool(text):
    return str(text).strip().lower() not in ("", "0", "false", "no", "off")


def env_setting(environ, name):
    """A DBT_ setting from the environment; the DBT_ENGINE_ spelling counts too."""
    variable = ENV_SETTINGS.get(name)
    if variable is None:
        return None
    for candidate in (variable, "DBT_ENGINE_" + variable[4:]):
        value = environ.get(candidate)
        if value not in (None, ""):
            return value
    return None


def resolve(options, environ):
    flags = dict(options)
    for name in ENV_SETTINGS:
        if name in flags:
            continue
        value = env_setting(environ, name)
        if value is None:
            continue
        if name in SWITCHES:
            flags[name] = _bool(value)
        else:
            flags[name] = value
    return flags


def controls_from(environ):
    fail = environ.get("STANDIN_DBT_FAIL", "")
    hold_at = environ.get("STANDIN_DBT_HOLD_AT", "")
    controls = {
        "fail": {item for item in fail.replace(",", " ").split() if item},
        "sleep": float(environ.get("STANDIN_DBT_SLEEP") or 0),
        "hold": environ.get("STANDIN_DBT_HOLD") or None,
        "hold_at": {item for item in hold_at.replace(",", " ").split() if item},
        "version": environ.get("STANDIN_DBT_VERSION") or DEFAULT_VERSION,
        "plugins": environ.get("STANDIN_DBT_PLUGINS"),
        "calls": environ.get("STANDIN_DBT_CALLS"),
        "no_artifacts": _bool(environ.get("STANDIN_DBT_NO_ARTIFACTS", "")),
        "exit": environ.get("STANDIN_DBT_EXIT"),
        "emit": environ.get("STANDIN_DBT_EMIT"),
        "long_line": int(environ.get("STANDIN_DBT_LONG_LINE") or 0),
        "stderr": environ.get("STANDIN_DBT_STDERR"),
        "delta": environ.get("STANDIN_DBT_DELTA") or None,
    }
    return controls


def _as_text(value):
    """A value as read from the environment, bytes that aren't UTF-8 as U+FFFD (so the line stays JSON)."""
    return value.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def record_call(path, argv, environ):
    """One JSON line per call. Values of dbt's secret variables (DBT_ENV_SECRET_...) are not written."""
    env = {}
    for name, value in sorted(environ.items()):
        if name.startswith("DBT_"):
            env[_as_text(name)] = "[value removed]" if name.startswith("DBT_ENV_SECRET_") else _as_text(value)
    entry = {"argv": [_as_text(arg) for arg in argv], "cwd": _as_text(os.getcwd()), "env": env}
    with open(path, "a", encoding="utf-8") as handle:
        handle.write(json.dumps(entry) + "\n")


def version_text(controls):
    version = controls["version"]
    lines = ["Core:", f"  - installed: {version}", f"  - latest:    {version} - Up to date!", ""]
    plugins = controls["plugins"]
    if plugins is None:
        plugins = f"{'databricks' if controls.get('delta') else 'sqlite'}={version}"
    pairs = [p.split("=", 1) for p in plugins.replace(",", " ").split() if "=" in p]
    if pairs:
        lines.append("Plugins:")
        for name, plugin_version in pairs:
            lines.append(f"  - {name}: {plugin_version} - Up to date!")
        lines.append("")
    return "\n".join(lines) + "\n"


class Invocation:
    def __init__(self, argv, words, flags, environ, controls):
        self.argv = argv
        self.words = words
        self.flags = flags
        self.environ = environ
        self.controls = controls
        self.version = controls["version"]
        self.invocation_id = str(uuid.uuid4())
        self.started = utc_now()
        self.started_text = iso_z(self.started)
        self.target_path = None

    def now_text(self):
        return iso_z(utc_now())

    def args_record(self):
        record = {key.replace("-", "_"): value for key, value in sorted(self.flags.items())}
        record["which"] = self.words[0] if self.words else None
        if self.words[:2] == ["source", "freshness"]:
            record["which"] = "source-freshness"
        if self.words[:2] == ["docs", "generate"]:
            record["which"] = "generate"
        record["invocation_command"] = "dbt " + " ".join(self.argv)
        record["vars"] = self.flags.get("vars_parsed", {})
        record.pop("vars_parsed", None)
        record["empty"] = bool(self.flags.get("empty"))
        record.setdefault("select", [])
        record.setdefault("exclude", [])
        return record


def main(argv=None, environ=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    environ = dict(os.environ if environ is None else environ)
    controls = controls_from(environ)
    if controls["calls"]:
        record_call(controls["calls"], argv, environ)
    if controls["stderr"]:
        sys.stderr.write(controls["stderr"] + "\n")
        sys.stderr.flush()
    try:
        words, options = parse_args(argv)
    except UsageError as err:
        sys.stderr.write(f"Usage: dbt [OPTIONS] COMMAND [ARGS]...\nTry 'dbt -h' for help.\n\nError: {err}\n")
        return 2
    if options.get("version"):
        sys.stdout.write(version_text(controls))
        return 0
    if not words or words[0] not in COMMANDS:
        name = words[0] if words else ""
        sys.stderr.write("Usage: dbt [OPTIONS] COMMAND [ARGS]...\nTry 'dbt -h' for help.\n\n"
                         f"Error: No such command '{name}'.\n")
        return 2
    flags = resolve(options, environ)
    code = run(argv, words, flags, environ, controls)
    if controls["exit"] not in (None, ""):
        return int(controls["exit"])
    return code


def _normalise(flags):
    """Typed values for the runner."""
    flags = dict(flags)
    flags["fail_fast"] = flags.pop("fail-fast", False)
    flags["full_refresh"] = flags.pop("full-refresh", False)
    flags["write_json"] = flags.pop("write-json", True)
    flags["indirect_selection"] = flags.pop("indirect-selection", "eager")
    flags["resource_types"] = flags.pop("resource-type", [])
    flags["exclude_resource_types"] = flags.pop("exclude-resource-type", [])
    if flags.get("threads"):
        try:
            flags["threads"] = int(flags["threads"])
        except ValueError:
            flags["threads"] = 1
    return flags


def run(argv, words, flags, environ, controls):
    cwd = os.getcwd()
    project_dir = os.path.abspath(flags.get("project-dir") or cwd)
    inv = Invocation(argv, words, flags, environ, controls)
    level = flags.get("log-level") or ("debug" if flags.get("debug") else "info")
    if level == "warning":
        level = "warn"
    log_path = flags.get("log-path") or os.path.join(project_dir, "logs")
    if not os.path.isabs(log_path):
        log_path = os.path.join(project_dir, log_path)
    log = EventLog(inv.invocation_id, log_format=flags.get("log-format") or "default", level=level,
                   quiet=bool(flags.get("quiet")), log_path=log_path,
                   file_format=flags.get("log-format-file") or "debug",
                   file_level=flags.get("log-level-file") or "debug")
    try:
        return _run(inv, log, words, flags, environ, controls, project_dir, cwd)
    finally:
        log.close()


def _run(inv, log, words, flags, environ, controls, project_dir, cwd):
    if controls["emit"]:
        log.write_raw(codecs.escape_decode(controls["emit"].encode("utf-8", "surrogateescape"))[0] + b"\n")
    log.fire("MainReportVersion", "A001", "info", f"Running with dbt={inv.version}",
             {"log_version": 3, "version": f"={inv.version}"})
    args = {k.replace("-", "_"): str(v) for k, v in sorted(flags.items())}
    args["invocation_command"] = "dbt " + " ".join(inv.argv)
    log.fire("MainReportArgs", "A002", "debug", f"running dbt with arguments {args}", {"args": args})
    if controls["long_line"]:
        log.fire("Note", "Z050", "info", "x" * controls["long_line"], {"msg": "x" * controls["long_line"]})
    started = time.time()
    command = " ".join(words[:2]) if words[0] in ("source", "docs") else words[0]
    code = 2
    runner = None
    try:
        vars_text = flags.get("vars")
        parsed_vars = {}
        if vars_text:
            try:
                parsed_vars = yaml.safe_load(vars_text) or {}
            except yaml.YAMLError:
                parsed_vars = None
            if not isinstance(parsed_vars, dict):
                raise ProjectError("Runtime Error", "The --vars argument must be a YAML dictionary, but was "
                                                    f"of type '{type(parsed_vars).__name__}'")
        flags["vars_parsed"] = parsed_vars
        if command in ("deps", "clean"):
            log.fire("Note", "Z050", "info", "Nothing to do for this project")
            code = 0
            return code
        if words[0] == "source" and words[1:2] != ["freshness"]:
            raise ProjectError("Runtime Error", "dbt source takes the sub-command freshness")
        if words[0] == "docs" and words[1:2] != ["generate"]:
            raise ProjectError("Runtime Error", "dbt docs takes the sub-command generate here")
        project = Project(project_dir, flags.get("profiles-dir"), flags.get("profile"), flags.get("target"),
                          parsed_vars, environ, cwd)
        target_path = flags.get("target-path") or project.settings.get("target-path") or "target"
        if not os.path.isabs(target_path):
            target_path = os.path.join(project.dir, target_path)
        inv.target_path = target_path
        log.fire("AdapterRegistered", "E034", "info", f"Registered adapter: sqlite={inv.version}",
                 {"adapter_name": "sqlite", "adapter_version": f"={inv.version}"})
        log.fire("FoundStats", "W006", "info", f"Found {project.counts()}", {"stat_line": project.counts()})
        runner = Runner(inv, project, log)
        runner.flags = _normalise(flags)
        runner.flags["select"] = flags.get("select") or []
        runner.flags["exclude"] = flags.get("exclude") or []
        limit = flags.get("limit")
        limit = int(limit) if limit not in (None, "") else None
        output = flags.get("output") or "text"
        if command in ("build", "run", "seed", "snapshot", "test"):
            code = runner.execute_nodes(command)
        elif command == "compile":
            code = runner.compile_inline(flags["inline"], output) if flags.get("inline") else runner.compile_all()
        elif command == "show":
            if flags.get("inline"):
                code = runner.show_inline(flags["inline"], 5 if limit is None else limit, output)
            else:
                code = runner.show_node(limit, output)
        elif command == "source freshness":
            path = flags.get("output")
            if path and not os.path.isabs(path):
                path = os.path.join(cwd, path)
            code = runner.freshness(path)
        elif command == "docs generate":
            code = runner.docs_generate()
        elif command == "parse":
            runner.write_manifest()
            code = 0
        elif command == "debug":
            runner.connect().execute("select 1")
            log.fire("DebugCmdOut", "Z047", "info", "  Connection test: [OK connection ok]", {"msg": ""})
            log.fire("DebugCmdOut", "Z047", "info", "All checks passed!", {"msg": ""})
            code = 0
        elif command in ("list", "ls"):
            for uid in sorted(runner.run_nodes("build") if flags.get("select") else project.nodes):
                node = project.nodes[uid]
                log.fire("ListCmdOut", "Z049", "info", ".".join(node.fqn), {"msg": ".".join(node.fqn)})
            code = 0
    except ProjectError as err:
        text = err.text()
        log.fire("MainEncounteredError", "Z002", "error", f"Encountered an error:\n{text}", {"exc": text})
        code = 2 if runner is None or command in ("show", "compile") else 1
    except Exception as err:  # what dbt calls an unhandled error: reported, exit status 2
        text = f"Runtime Error\n  {type(err).__name__}: {err}"
        log.fire("MainEncounteredError", "Z002", "error", f"Encountered an error:\n{text}", {"exc": text})
        code = 2
    finally:
        if runner is not None:
            runner.close()
    elapsed = time.time() - started
    word = "succeeded" if code == 0 else "failed"
    now = utc_now()
    log.fire("CommandCompleted", "Q039", "debug",
             f"Command `dbt {command}` {word} at {now:%H:%M:%S.%f} after {elapsed:0.2f} seconds",
             {"command": f"dbt {command}", "completed_at": iso_z(now), "elapsed": elapsed, "success": code == 0})
    return code


def entry():
    try:
        code = main()
    except BrokenPipeError:
        code = 0
    except KeyboardInterrupt:
        code = 130
    sys.exit(code)
