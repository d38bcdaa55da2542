{{
    config(
        materialized='incremental',
        unique_key='order_id'
    )
}}

with orders as (

    select * from {{ ref('stg_orders') }}

),

payments as (

    select * from {{ ref('int_order_payments') }}

)

select
    orders.order_id,
    orders.customer_id,
    orders.ordered_at,
    orders.status,
    orders.updated_at,
    coalesce(payments.payment_count, 0) as payment_count,
    coalesce(payments.amount_paid, 0) as amount_paid,
    coalesce(payments.voucher_amount, 0) as voucher_amount,
    orders.status in ('completed', 'shipped') as is_fulfilled
from orders
left join payments on payments.order_id = orders.order_id

{% if is_incremental() %}
where orders.updated_at > (select max(updated_at) from {{ this }})
{% else %}
where orders.ordered_at >= datetime((select max(ordered_at) from orders), '-{{ var("order_history_days") }} days')
{% endif %}
