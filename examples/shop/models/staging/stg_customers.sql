with source as (

    select * from {{ source('shop_raw', 'customers') }}

)

select
    id as customer_id,
    first_name,
    last_name,
    lower(email) as email,
    upper(country_code) as country_code,
    updated_at
from source
