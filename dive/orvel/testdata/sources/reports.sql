-- Monthly revenue and retention reports over the orders schema.
-- Amounts are stored in cents; every report converts at the end.

CREATE TABLE IF NOT EXISTS customers (
    id          BIGSERIAL PRIMARY KEY,
    email       TEXT NOT NULL UNIQUE,
    country     CHAR(2) NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS orders (
    id            BIGSERIAL PRIMARY KEY,
    customer_id   BIGINT NOT NULL REFERENCES customers (id),
    placed_at     TIMESTAMPTZ NOT NULL,
    total_cents   INTEGER NOT NULL CHECK (total_cents >= 0),
    status        TEXT NOT NULL DEFAULT 'placed'
                  CHECK (status IN ('placed', 'paid', 'shipped', 'refunded'))
);

CREATE INDEX IF NOT EXISTS orders_customer_placed ON orders (customer_id, placed_at);

-- Revenue per month and country, refunds excluded.
SELECT date_trunc('month', o.placed_at) AS month,
       c.country,
       count(*)                          AS orders,
       round(sum(o.total_cents) / 100.0, 2) AS revenue
FROM orders o
JOIN customers c ON c.id = o.customer_id
WHERE o.status <> 'refunded'
  AND o.placed_at >= now() - INTERVAL '12 months'
GROUP BY 1, 2
ORDER BY 1 DESC, revenue DESC;

-- Cohort retention: of the customers whose first order fell in a month,
-- the share that ordered again in each later month.
WITH first_orders AS (
    SELECT customer_id, date_trunc('month', min(placed_at)) AS cohort
    FROM orders
    GROUP BY customer_id
),
activity AS (
    SELECT DISTINCT o.customer_id,
           f.cohort,
           (extract(year FROM age(date_trunc('month', o.placed_at), f.cohort)) * 12
            + extract(month FROM age(date_trunc('month', o.placed_at), f.cohort)))::int AS month_offset
    FROM orders o
    JOIN first_orders f USING (customer_id)
)
SELECT cohort,
       month_offset,
       count(*) AS active,
       round(100.0 * count(*) / first_value(count(*)) OVER (PARTITION BY cohort ORDER BY month_offset), 1)
           AS pct_of_cohort
FROM activity
GROUP BY cohort, month_offset
ORDER BY cohort, month_offset;

-- Customers with no paid order in 90 days ("lapsed"), newest first.
SELECT c.email, max(o.placed_at) AS last_order
FROM customers c
LEFT JOIN orders o ON o.customer_id = c.id AND o.status IN ('paid', 'shipped')
GROUP BY c.id
HAVING max(o.placed_at) < now() - INTERVAL '90 days' OR max(o.placed_at) IS NULL
ORDER BY last_order DESC NULLS LAST
LIMIT 100;
