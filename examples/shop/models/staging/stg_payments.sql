with source as (

    select * from {{ source('shop_raw', 'payments') }}

)

select
    id as payment_id,
    order_id,
    method as payment_method,
    {{ cents_to_dollars('amount_cents') }} as amount
from source
