"""Jinja rendering of models, tests, snapshots, profiles and inline queries."""

import datetime
import hashlib
import json
import re

import jinja2
import jinja2.ext

from .warehouse import Relation


class CompilationError(Exception):
    """A Jinja or reference problem; dbt reports it as a Compilation Error."""


class MacroReturn(Exception):
    def __init__(self, value):
        super().__init__("return")
        self.value = value


def make_env():
    return jinja2.Environment(
        extensions=[jinja2.ext.do, jinja2.ext.loopcontrols],
        keep_trailing_newline=True,
        autoescape=False,
    )


def _return(value=""):
    raise MacroReturn(value)


def _tojson(value, sort_keys=False):
    return json.dumps(value, sort_keys=sort_keys)


def _fromjson(text, default=None):
    try:
        return json.loads(text)
    except (TypeError, ValueError):
        return default


def _local_md5(text):
    return hashlib.md5(str(text).encode("utf-8")).hexdigest()


class _Exceptions:
    @staticmethod
    def raise_compiler_error(message):
        raise CompilationError(message)

    @staticmethod
    def warn(message):
        return ""


class _Modules:
    datetime = datetime
    re = re
    json = json


def env_var_function(environ):
    def env_var(name, default=None):
        if name in environ:
            return environ[name]
        if default is not None:
            return default
        raise CompilationError(f"Env var required but not provided: '{name}'")
    return env_var


def base_globals(environ):
    return {
        "return": _return,
        "tojson": _tojson,
        "fromjson": _fromjson,
        "local_md5": _local_md5,
        "env_var": env_var_function(environ),
        "exceptions": _Exceptions(),
        "modules": _Modules(),
        "log": lambda msg, info=False: "",
        "print": lambda msg: "",
        "zip": zip,
        "set": set,
        "run_started_at": datetime.datetime.now(datetime.timezone.utc),
    }


def render_plain(env, text, environ, extra=None):
    """Render a settings text (profiles.yml, dbt_project.yml values) with env_var only."""
    context = base_globals(environ)
    if extra:
        context.update(extra)
    try:
        return env.from_string(text).render(context)
    except jinja2.TemplateError as err:
        raise CompilationError(str(err)) from err
    except CompilationError:
        raise


class ConfigObject:
    """`config` as models and macros see it: config(...) records, config.get reads."""

    def __init__(self, values, capture=None):
        self._values = values
        self._capture = capture

    def __call__(self, *args, **kwargs):
        if args and isinstance(args[0], dict):
            kwargs = dict(args[0], **kwargs)
        if self._capture is not None:
            self._capture.update(kwargs)
        return ""

    def get(self, name, default=None):
        value = self._values.get(name)
        return default if value is None else value

    def require(self, name):
        if self._values.get(name) is None:
            raise CompilationError(f"config '{name}' is required")
        return self._values[name]


class Adapter:
    """The `adapter` object backed by the sqlite warehouse (None while parsing)."""

    def __init__(self, warehouse, macros=None):
        self._warehouse = warehouse
        self._macros = macros if macros is not None else {}

    def type(self):
        return "sqlite"

    def get_relation(self, database=None, schema=None, identifier=None):
        if self._warehouse is None:
            return None
        return self._warehouse.get_relation(database, schema, identifier)

    def quote(self, identifier):
        return '"' + str(identifier).replace('"', '""') + '"'

    def dispatch(self, name, macro_namespace=None):
        for candidate in (f"sqlite__{name}", f"default__{name}", name):
            if candidate in self._macros:
                return self._macros[candidate]
        raise CompilationError(f"In dispatch: No macro named '{name}' found")


class MacroLibrary:
    """The project's macro files, compiled once into one template."""

    DEF = re.compile(r"{%-?\s*macro\s+([A-Za-z_][A-Za-z0-9_]*)\s*\(")

    def __init__(self, env, sources, names):
        """`sources`: the text of each macro file; `names`: macro name to unique id."""
        self.env = env
        self.names = dict(names)
        text = "\n".join(sources)
        try:
            self.template = env.from_string(text) if text.strip() else None
        except jinja2.TemplateSyntaxError as err:
            raise CompilationError(f"Syntax error in a macro file: {err.message}") from err

    def bind(self, context):
        """Macros whose lookups see `context`, each returning through dbt's return()."""
        if self.template is None:
            return {}
        ctx = self.template.new_context(vars=dict(context), shared=False)
        for _ in self.template.root_render_func(ctx):
            pass
        bound = {}
        for name in ctx.exported_vars:
            bound[name] = _returning(ctx.vars[name])
        for name, fn in bound.items():
            ctx.vars[name] = fn
        return bound

    def called_by(self, text):
        """Unique ids of the project macros a Jinja text calls by name."""
        found = []
        for name, unique_id in self.names.items():
            if re.search(r"\b" + re.escape(name) + r"\s*\(", text) and unique_id not in found:
                found.append(unique_id)
        return sorted(found)


def _returning(macro):
    def call(*args, **kwargs):
        try:
            return macro(*args, **kwargs)
        except MacroReturn as ret:
            return ret.value
    call.__name__ = getattr(macro, "name", "macro")
    return call


def render(env, text, context, macros):
    """Render one Jinja text with the project's macros bound to the same context."""
    try:
        template = env.from_string(text)
    except jinja2.TemplateSyntaxError as err:
        raise CompilationError(f"{err.message}\n  line {err.lineno}") from err
    try:
        full = dict(context)
        bound = macros.bind(full) if macros is not None else {}
        full.update(bound)
        if "adapter" in full and isinstance(full["adapter"], Adapter):
            full["adapter"]._macros.update(bound)
        return template.render(full)
    except MacroReturn as ret:
        return str(ret.value)
    except jinja2.UndefinedError as err:
        message = str(err.message)
        if re.fullmatch(r"'[^']+' is undefined", message):
            message += (". This can happen when calling a macro that does not exist. Check for typos and/or "
                        "install package dependencies with \"dbt deps\".")
        raise CompilationError(message) from err
    except jinja2.TemplateError as err:
        raise CompilationError(str(err)) from err


def ephemeral_name(name):
    return f"__dbt__cte__{name}"


def inject_ctes(sql, ctes):
    """Put the ephemeral models a query reads in front of it as CTEs, as dbt does."""
    if not ctes:
        return sql
    block = ",\n".join(f"{ephemeral_name(name)} as (\n{body}\n)" for name, body in ctes)
    match = re.match(r"(\s*(?:--[^\n]*\n\s*)*)with\b", sql, re.IGNORECASE)
    if match:
        return sql[:match.end()] + " " + block + ",\n" + sql[match.end():].lstrip()
    return f"with {block}\n{sql}"


def relation_of(node):
    return Relation(node.database, node.schema, node.alias or node.name)

