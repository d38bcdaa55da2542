"""The sqlite adapter: relations, queries and materializations on one database file."""

import csv
import hashlib
import json
import os
import re
import sqlite3


class DatabaseError(Exception):
    """An error that the database reported; its text is SQLite's own."""


def quote(identifier):
    return '"' + str(identifier).replace('"', '""') + '"'


class Relation:
    """A table or view as dbt's Jinja sees it: renders as "schema"."identifier"."""

    def __init__(self, database, schema, identifier, type=None, delta=False):
        self.database = database
        self.schema = schema
        self.identifier = identifier
        self.name = identifier
        self.type = type
        self.is_delta = delta

    def render(self):
        return f"{quote(self.schema)}.{quote(self.identifier)}"

    def __str__(self):
        return self.render()

    def __html__(self):
        return self.render()

    def __getattr__(self, name):
        # Storage-format probes such as rel.is_delta: sqlite confirms none of them.
        if name.startswith("is_"):
            return False
        raise AttributeError(name)

    @property
    def is_table(self):
        return self.type == "table"

    @property
    def is_view(self):
        return self.type == "view"


class Row(dict):
    """A result row addressable by column name or position, like dbt's agate rows."""

    def __init__(self, names, values):
        super().__init__(zip(names, values))
        self._values = list(values)

    def __getitem__(self, key):
        if isinstance(key, int):
            return self._values[key]
        return super().__getitem__(key)

    def values(self):
        return list(self._values)


class Table:
    def __init__(self, names, rows):
        self.column_names = list(names)
        self.rows = [Row(self.column_names, r) for r in rows]

    def __len__(self):
        return len(self.rows)


def _md5(value):
    if value is None:
        return None
    return hashlib.md5(str(value).encode("utf-8")).hexdigest()


# DESCRIBE DETAIL x / DESCRIBE HISTORY x LIMIT 1, as a Databricks warehouse answers them in Delta mode.
DESCRIBE = re.compile(r"\s*describe\s+(detail|history)\s+(.+?)(\s+limit\s+1)?\s*;?\s*$", re.IGNORECASE | re.DOTALL)


def load_delta(path):
    """The Delta mode's tables: identifier to {id, format, version, timestamp}, or None without the mode."""
    if not path:
        return None
    try:
        with open(path, encoding="utf-8") as handle:
            tables = json.load(handle)
    except (OSError, ValueError) as err:
        raise DatabaseError(f"STANDIN_DBT_DELTA can't be read: {err}") from err
    if not isinstance(tables, dict) or not all(isinstance(v, dict) for v in tables.values()):
        raise DatabaseError("STANDIN_DBT_DELTA must hold an object of objects")
    return tables


def _identifier_of(relation_text):
    """The last part of a rendered relation such as "main"."raw_orders" or main.raw_orders."""
    parts = re.findall(r'"((?:[^"]|"")*)"|([^."\s]+)', relation_text.strip())
    if not parts:
        return relation_text.strip()
    quoted, plain = parts[-1]
    return quoted.replace('""', '"') if quoted else plain


class Warehouse:
    """One connection to the target's database file, with any extra schemas attached."""

    def __init__(self, path, schemas=None, delta=None):
        self.path = path
        self.delta = delta
        directory = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(directory):
            raise DatabaseError(f"unable to open database file: {path}")
        try:
            self.conn = sqlite3.connect(path, isolation_level=None)
        except sqlite3.Error as err:
            raise DatabaseError(str(err)) from err
        self.conn.create_function("md5", 1, _md5)
        # A scratch warehouse for tests and demos: durability on power loss isn't worth an fsync per statement.
        self.execute("pragma synchronous = off")
        for schema, schema_path in (schemas or {}).items():
            self.execute(f"attach database ? as {quote(schema)}", (schema_path,))

    def close(self):
        self.conn.close()

    def execute(self, sql, params=()):
        try:
            cur = self.conn.execute(sql, params)
            names = [d[0] for d in cur.description] if cur.description else []
            rows = cur.fetchall() if cur.description else []
            return names, rows, cur.rowcount
        except sqlite3.Error as err:
            raise DatabaseError(str(err)) from err

    def script(self, text):
        """Several statements in one text, as hooks hold them."""
        try:
            self.conn.executescript(text)
        except sqlite3.Error as err:
            raise DatabaseError(str(err)) from err

    def query(self, sql):
        if self.delta is not None:
            described = DESCRIBE.match(sql)
            if described:
                return self.describe(described.group(1).lower(), _identifier_of(described.group(2)))
        names, rows, _ = self.execute(sql)
        return Table(names, rows)

    def describe(self, what, identifier):
        """A Delta table's detail row or its latest history row, from the Delta mode's file."""
        table = self.delta.get(identifier)
        if table is None:
            raise DatabaseError(f"[DELTA_ONLY_OPERATION] {identifier} is not a Delta table")
        if what == "detail":
            return Table(["format", "id", "name"], [(table.get("format"), table.get("id"), identifier)])
        if table.get("version") is None:
            return Table(["version", "timestamp", "operation"], [])
        return Table(["version", "timestamp", "operation"], [(table.get("version"), table.get("timestamp"), "WRITE")])

    def relation_type(self, schema, identifier):
        try:
            names, rows, _ = self.execute(
                f"select type from {quote(schema)}.sqlite_master where name = ? and type in ('table', 'view')",
                (identifier,))
        except DatabaseError:
            return None
        return rows[0][0] if rows else None

    def get_relation(self, database, schema, identifier):
        kind = self.relation_type(schema, identifier)
        if kind is None:
            return None
        return Relation(database, schema, identifier, kind,
                        delta=kind == "table" and self.delta is not None and identifier in self.delta)

    def columns(self, schema, identifier):
        names, rows, _ = self.execute(f"pragma {quote(schema)}.table_info({quote(identifier)})")
        return [(r[1], r[2] or "", r[0] + 1) for r in rows]

    def list_relations(self, schema):
        names, rows, _ = self.execute(
            f"select name, type from {quote(schema)}.sqlite_master where type in ('table', 'view') "
            "and name not like 'sqlite_%' order by name")
        return rows

    def drop(self, relation):
        kind = self.relation_type(relation.schema, relation.identifier)
        if kind == "view":
            self.execute(f"drop view {relation.render()}")
        elif kind == "table":
            self.execute(f"drop table {relation.render()}")

    # Materializations. Each returns the adapter response message.

    def materialize_view(self, relation, sql):
        self.execute("begin")
        try:
            self.drop(relation)
            self.execute(f"create view {relation.render()} as\n{sql}")
            # sqlite resolves a view's names only when it is read; warehouses check them when it is created.
            self.execute(f"select * from {relation.render()} limit 0")
            self.execute("commit")
        except DatabaseError:
            self.execute("rollback")
            raise
        return "OK", None

    def materialize_table(self, relation, sql):
        self.execute("begin")
        try:
            self.drop(relation)
            self.execute(f"create table {relation.render()} as\n{sql}")
            count = self.execute(f"select count(*) from {relation.render()}")[1][0][0]
            self.execute("commit")
        except DatabaseError:
            self.execute("rollback")
            raise
        return "OK", count

    def materialize_incremental(self, relation, sql, unique_key, full_refresh):
        exists = self.relation_type(relation.schema, relation.identifier)
        if exists != "table" or full_refresh:
            return self.materialize_table(relation, sql)
        temp = quote(relation.identifier + "__dbt_tmp")
        keys = [unique_key] if isinstance(unique_key, str) else list(unique_key or [])
        self.execute("begin")
        try:
            self.execute(f"drop table if exists temp.{temp}")
            self.execute(f"create temp table {temp} as\n{sql}")
            if keys:
                match = " and ".join(f"{relation.render()}.{quote(k)} = src.{quote(k)}" for k in keys)
                self.execute(f"delete from {relation.render()} where exists "
                             f"(select 1 from temp.{temp} src where {match})")
            names = [c[0] for c in self.columns("temp", relation.identifier + "__dbt_tmp")]
            cols = ", ".join(quote(n) for n in names)
            _, _, inserted = self.execute(
                f"insert into {relation.render()} ({cols}) select {cols} from temp.{temp}")
            self.execute(f"drop table temp.{temp}")
            self.execute("commit")
        except DatabaseError:
            self.execute("rollback")
            raise
        return "OK", inserted

    def load_seed(self, relation, csv_path, column_types, full_refresh):
        with open(csv_path, newline="", encoding="utf-8") as handle:
            rows = list(csv.reader(handle))
        if not rows:
            raise DatabaseError(f"the seed file {csv_path} is empty")
        header, body = rows[0], rows[1:]
        types = []
        for index, name in enumerate(header):
            if name in column_types:
                types.append(column_types[name])
                continue
            values = [r[index] for r in body if index < len(r) and r[index] != ""]
            types.append(_infer_type(values))
        self.execute("begin")
        try:
            self.drop(relation)
            cols = ", ".join(f"{quote(n)} {t}" for n, t in zip(header, types))
            self.execute(f"create table {relation.render()} ({cols})")
            marks = ", ".join("?" for _ in header)
            for row in body:
                values = [_convert(v, t) for v, t in zip(row + [""] * (len(header) - len(row)), types)]
                self.execute(f"insert into {relation.render()} values ({marks})", values)
            self.execute("commit")
        except DatabaseError:
            self.execute("rollback")
            raise
        return f"INSERT {len(body)}", len(body)

    def snapshot(self, relation, sql, config):
        """Type-2 history of the query's rows, by the timestamp or the check strategy."""
        unique_key = config.get("unique_key")
        strategy = config.get("strategy") or "timestamp"
        updated_at = config.get("updated_at")
        check_cols = config.get("check_cols") or "all"
        if not unique_key:
            raise DatabaseError("a snapshot needs a unique_key")
        rel = relation.render()
        src = "dbt_snapshot_source"
        self.execute("begin")
        try:
            self.execute(f"drop table if exists temp.{src}")
            self.execute(f"create temp table {src} as\n{sql}")
            source_cols = [c[0] for c in self.columns("temp", src)]
            key = quote(unique_key)
            if strategy == "timestamp":
                if not updated_at:
                    raise DatabaseError("the timestamp strategy needs updated_at")
                stamp = f"s.{quote(updated_at)}"
            else:
                stamp = "datetime('now')"
            scd_id = f"md5(coalesce(cast(s.{key} as text), '') || '|' || coalesce(cast({stamp} as text), ''))"
            cols = ", ".join(f"s.{quote(c)}" for c in source_cols)
            exists = self.relation_type(relation.schema, relation.identifier)
            if exists is None:
                self.execute(
                    f"create table {rel} as select {cols}, {scd_id} as dbt_scd_id, {stamp} as dbt_updated_at, "
                    f"{stamp} as dbt_valid_from, cast(null as text) as dbt_valid_to from temp.{src} s")
                count = self.execute(f"select count(*) from {rel}")[1][0][0]
                self.execute(f"drop table temp.{src}")
                self.execute("commit")
                return f"INSERT 0 {count}", count
            def changed(target):
                if strategy == "timestamp":
                    return f"s.{quote(updated_at)} > {target}.dbt_updated_at"
                watched = source_cols if check_cols == "all" else list(check_cols)
                terms = [f"s.{quote(c)} is not {target}.{quote(c)}" for c in watched if c != unique_key]
                return " or ".join(terms) or "0"
            self.execute(
                f"update {rel} set dbt_valid_to = (select {stamp} from temp.{src} s where s.{key} = {rel}.{key}) "
                f"where dbt_valid_to is null and exists (select 1 from temp.{src} s "
                f"where s.{key} = {rel}.{key} and ({changed(rel)}))")
            names = ", ".join(quote(c) for c in source_cols)
            _, _, inserted = self.execute(
                f"insert into {rel} ({names}, dbt_scd_id, dbt_updated_at, dbt_valid_from, dbt_valid_to) "
                f"select {cols}, {scd_id}, {stamp}, {stamp}, null from temp.{src} s "
                f"where not exists (select 1 from {rel} t where t.dbt_valid_to is null and t.{key} = s.{key})")
            self.execute(f"drop table temp.{src}")
            self.execute("commit")
        except DatabaseError:
            self.execute("rollback")
            raise
        return f"INSERT 0 {inserted}", inserted


def _infer_type(values):
    def all_match(convert):
        try:
            for v in values:
                convert(v)
            return True
        except ValueError:
            return False
    if values and all_match(int):
        return "INTEGER"
    if values and all_match(float):
        return "REAL"
    return "TEXT"


def _convert(value, kind):
    if value == "":
        return None
    upper = kind.upper()
    try:
        if "INT" in upper:
            return int(value)
        if "REAL" in upper or "FLOA" in upper or "DOUB" in upper or "NUMERIC" in upper or "DECIMAL" in upper:
            return float(value)
    except ValueError:
        return value
    return value
