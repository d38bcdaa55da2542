-- Everything about an order and its customer in one row, for ad-hoc analysis: a deliberately wide select.
select *
from {{ ref('fct_orders') }}
join {{ ref('dim_customers') }} using (customer_id)
