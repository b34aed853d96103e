-- The demo database behind the embedded default configuration.
CREATE TABLE users (username TEXT PRIMARY KEY, password TEXT NOT NULL);
INSERT INTO users VALUES ('demo', 'demo');

CREATE TABLE customers (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  city TEXT,
  balance NUMERIC,
  since DATE
);
INSERT INTO customers VALUES (1, 'Acme Corporation', 'Springfield', 1250.50, '2009-09-25');
INSERT INTO customers VALUES (2, 'Globex', 'Cypress Creek', 0, '2011-03-01');
INSERT INTO customers VALUES (3, 'Café Müller', 'Wuppertal', 87.25, '2015-06-30');
INSERT INTO customers VALUES (4, 'Initech', 'Austin', -42, '2019-01-15');
