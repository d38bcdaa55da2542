"""A small dbt for one adapter, sqlite, written for nuv's tests and demo."""
