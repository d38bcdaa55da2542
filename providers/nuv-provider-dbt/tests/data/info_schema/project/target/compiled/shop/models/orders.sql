select * from "db"."main"."stg_orders"
