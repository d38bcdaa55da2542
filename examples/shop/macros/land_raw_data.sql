{% macro land_raw_data() %}
create table if not exists {{ target.schema }}.raw_customers (
    id integer primary key,
    first_name text,
    last_name text,
    email text,
    country_code text,
    updated_at text,
    _loaded_at text
);
insert into {{ target.schema }}.raw_customers
select * from (values
    (1, 'Ada', 'Lovelace', 'ada@example.com', 'GB', '2026-01-03 09:00:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (2, 'Grace', 'Hopper', 'grace@example.com', 'US', '2026-01-04 10:30:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (3, 'Alan', 'Turing', 'alan@example.com', 'GB', '2026-01-05 11:15:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (4, 'Katherine', 'Johnson', 'katherine@example.com', 'US', '2026-01-07 08:45:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (5, 'Emmy', 'Noether', 'emmy@example.com', 'DE', '2026-01-09 14:00:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (6, 'Marie', 'Curie', 'marie@example.com', 'FR', '2026-01-11 16:20:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
)
where not exists (select 1 from {{ target.schema }}.raw_customers);

create table if not exists {{ target.schema }}.raw_orders (
    id integer primary key,
    customer_id integer,
    ordered_at text,
    status text,
    updated_at text,
    _loaded_at text
);
insert into {{ target.schema }}.raw_orders
select * from (values
    (101, 1, '2026-02-01 10:00:00', 'completed', '2026-02-03 12:00:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (102, 2, '2026-02-02 11:00:00', 'completed', '2026-02-04 09:00:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (103, 1, '2026-02-05 15:30:00', 'shipped', '2026-02-06 08:00:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (104, 3, '2026-02-07 09:10:00', 'returned', '2026-02-12 17:00:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (105, 4, '2026-02-08 13:45:00', 'placed', '2026-02-08 13:45:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (106, 5, '2026-02-10 18:00:00', 'completed', '2026-02-13 10:00:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (107, 2, '2026-02-11 07:30:00', 'shipped', '2026-02-12 07:30:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (108, 6, '2026-02-14 12:00:00', 'placed', '2026-02-14 12:00:00', strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
)
where not exists (select 1 from {{ target.schema }}.raw_orders);

create table if not exists {{ target.schema }}.raw_payments (
    id integer primary key,
    order_id integer,
    method text,
    amount_cents integer,
    _loaded_at text
);
insert into {{ target.schema }}.raw_payments
select * from (values
    (1001, 101, 'card', 4200, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (1002, 102, 'card', 1999, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (1003, 103, 'voucher', 500, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (1004, 103, 'card', 2500, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (1005, 104, 'bank_transfer', 8900, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (1006, 105, 'card', 1250, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (1007, 106, 'card', 6400, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (1008, 107, 'voucher', 3000, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    (1009, 108, 'card', 750, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
)
where not exists (select 1 from {{ target.schema }}.raw_payments);
{% endmacro %}
