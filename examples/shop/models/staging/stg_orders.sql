with source as (

    select * from {{ source('shop_raw', 'orders') }}

)

select
    id as order_id,
    customer_id,
    ordered_at,
    status,
    updated_at
from source
