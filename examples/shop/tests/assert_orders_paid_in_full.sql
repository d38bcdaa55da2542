-- Completed orders must have been paid for.
select order_id, amount_paid
from {{ ref('fct_orders') }}
where status = 'completed' and amount_paid <= 0
