"""The `dbt` package's macros that nodes depend on, as the manifest lists them.

The stand-in runs these steps in Python; the texts here describe what it does, so that the manifest
holds every macro a node names (and a change to how the stand-in builds shows up as a changed macro).
"""

MACROS = {
    "generate_schema_name": (
        "macros/get_custom_name/get_custom_schema.sql", [],
        "{% macro generate_schema_name(custom_schema_name, node) -%}\n"
        "    {%- if custom_schema_name is none -%}{{ target.schema }}"
        "{%- else -%}{{ target.schema }}_{{ custom_schema_name | trim }}{%- endif -%}\n"
        "{%- endmacro %}"),
    "generate_alias_name": (
        "macros/get_custom_name/get_custom_alias.sql", [],
        "{% macro generate_alias_name(custom_alias_name=none, node=none) -%}\n"
        "    {%- if custom_alias_name -%}{{ custom_alias_name | trim }}{%- else -%}{{ node.name }}{%- endif -%}\n"
        "{%- endmacro %}"),
    "generate_database_name": (
        "macros/get_custom_name/get_custom_database.sql", [],
        "{% macro generate_database_name(custom_database_name=none, node=none) -%}\n"
        "    {%- if custom_database_name is none -%}{{ target.database }}"
        "{%- else -%}{{ custom_database_name | trim }}{%- endif -%}\n"
        "{%- endmacro %}"),
    "is_incremental": (
        "macros/materializations/models/incremental/is_incremental.sql", [],
        "{% macro is_incremental() %}\n"
        "    {% set relation = adapter.get_relation(this.database, this.schema, this.table) %}\n"
        "    {{ return(relation is not none and relation.type == 'table'\n"
        "              and model.config.materialized == 'incremental' and not flags.FULL_REFRESH) }}\n"
        "{% endmacro %}"),
    "get_where_subquery": (
        "macros/materializations/tests/where_subquery.sql", [],
        "{% macro get_where_subquery(relation) -%}\n"
        "    {% set where = config.get('where', '') %}\n"
        "    {% if where %}{{ return('(select * from ' ~ relation ~ ' where ' ~ where ~ ') dbt_subquery') }}\n"
        "    {% else %}{{ return(relation) }}{% endif %}\n"
        "{%- endmacro %}"),
    "test_not_null": (
        "tests/generic/builtin.sql", ["macro.dbt.default__test_not_null"],
        "{% test not_null(model, column_name) %}\n"
        "    {{ return(adapter.dispatch('test_not_null', 'dbt')(model, column_name)) }}\n"
        "{% endtest %}"),
    "default__test_not_null": (
        "macros/generic_test_sql/not_null.sql", [],
        "{% macro default__test_not_null(model, column_name) %}\n"
        "select {{ column_name }}\nfrom {{ model }}\nwhere {{ column_name }} is null\n"
        "{% endmacro %}"),
    "test_unique": (
        "tests/generic/builtin.sql", ["macro.dbt.default__test_unique"],
        "{% test unique(model, column_name) %}\n"
        "    {{ return(adapter.dispatch('test_unique', 'dbt')(model, column_name)) }}\n"
        "{% endtest %}"),
    "default__test_unique": (
        "macros/generic_test_sql/unique.sql", [],
        "{% macro default__test_unique(model, column_name) %}\n"
        "select\n    {{ column_name }} as unique_field,\n    count(*) as n_records\n\nfrom {{ model }}\n"
        "where {{ column_name }} is not null\ngroup by {{ column_name }}\nhaving count(*) > 1\n"
        "{% endmacro %}"),
    "test_accepted_values": (
        "tests/generic/builtin.sql", ["macro.dbt.default__test_accepted_values"],
        "{% test accepted_values(model, column_name, values, quote=True) %}\n"
        "    {{ return(adapter.dispatch('test_accepted_values', 'dbt')(model, column_name, values, quote)) }}\n"
        "{% endtest %}"),
    "default__test_accepted_values": (
        "macros/generic_test_sql/accepted_values.sql", [],
        "{% macro default__test_accepted_values(model, column_name, values, quote=True) %}\n"
        "with all_values as (\n    select {{ column_name }} as value_field, count(*) as n_records\n"
        "    from {{ model }}\n    group by {{ column_name }}\n)\nselect *\nfrom all_values\n"
        "where value_field not in (\n    {% for value in values -%}"
        "{% if quote %}'{{ value }}'{% else %}{{ value }}{% endif %}{%- if not loop.last -%},{%- endif %}"
        "{%- endfor %}\n)\n{% endmacro %}"),
    "test_relationships": (
        "tests/generic/builtin.sql", ["macro.dbt.default__test_relationships"],
        "{% test relationships(model, column_name, to, field) %}\n"
        "    {{ return(adapter.dispatch('test_relationships', 'dbt')(model, column_name, to, field)) }}\n"
        "{% endtest %}"),
    "default__test_relationships": (
        "macros/generic_test_sql/relationships.sql", [],
        "{% macro default__test_relationships(model, column_name, to, field) %}\n"
        "with child as (\n    select {{ column_name }} as from_field\n    from {{ model }}\n"
        "    where {{ column_name }} is not null\n),\nparent as (\n    select {{ field }} as to_field\n"
        "    from {{ to }}\n)\nselect from_field\nfrom child\nleft join parent on child.from_field = "
        "parent.to_field\nwhere parent.to_field is null\n{% endmacro %}"),
    "materialization_view_default": (
        "macros/materializations/models/view.sql", [],
        "{% materialization view, default %}\n"
        "    {# drop what stands under the name, create the view, then read it once so sqlite checks it #}\n"
        "    {% call statement('main') %}create view {{ this }} as {{ sql }}{% endcall %}\n"
        "{% endmaterialization %}"),
    "materialization_table_default": (
        "macros/materializations/models/table.sql", [],
        "{% materialization table, default %}\n"
        "    {% call statement('main') %}create table {{ this }} as {{ sql }}{% endcall %}\n"
        "{% endmaterialization %}"),
    "materialization_incremental_default": (
        "macros/materializations/models/incremental/incremental.sql", ["macro.dbt.is_incremental"],
        "{% materialization incremental, default %}\n"
        "    {# first build or full refresh: create table as; otherwise delete the rows whose unique_key\n"
        "       matches the new rows, then insert the new rows #}\n"
        "{% endmaterialization %}"),
    "materialization_seed_default": (
        "macros/materializations/seeds/seed.sql", [],
        "{% materialization seed, default %}\n"
        "    {# recreate the table with the CSV's columns (INTEGER, REAL or TEXT, or column_types) and load it #}\n"
        "{% endmaterialization %}"),
    "materialization_snapshot_default": (
        "macros/materializations/snapshots/snapshot.sql", [],
        "{% materialization snapshot, default %}\n"
        "    {# type-2 history: close changed rows with dbt_valid_to, insert new versions with\n"
        "       dbt_scd_id, dbt_updated_at and dbt_valid_from #}\n"
        "{% endmaterialization %}"),
    "materialization_test_default": (
        "macros/materializations/tests/test.sql", [],
        "{% materialization test, default %}\n"
        "    select count(*) as failures from ({{ sql }}) dbt_internal_test\n"
        "{% endmaterialization %}"),
}


def macro_entries():
    """(unique id, name, path, sql, depends) for each macro of the `dbt` package."""
    for name, (path, depends, sql) in sorted(MACROS.items()):
        yield f"macro.dbt.{name}", name, path, sql, list(depends)
