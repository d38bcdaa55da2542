-- Payment totals per order; ephemeral, so it is inlined into the models that read it.
select
    order_id,
    count(*) as payment_count,
    sum(amount) as amount_paid,
    sum(case when payment_method = 'voucher' then amount else 0 end) as voucher_amount
from {{ ref('stg_payments') }}
group by order_id
