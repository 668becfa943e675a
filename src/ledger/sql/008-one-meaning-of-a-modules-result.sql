-- Version 8: one meaning of a module's result, read by every count. A
-- result tells of its module where it configured it or failed for the
-- module's own cause; a skip, an interruption, and a failure of the
-- port, the station, the ledger or the manifest never do. A module's
-- result is its latest result that tells (of two started at once, the one
-- taken in last); where none tells yet, its latest result. It is kept in
-- module_state (with the result's seq, for its line), beside the first
-- result that told (first-pass yield) and the station that first
-- configured the module (progress by station).
CREATE FUNCTION @S@.tells(p_result text, p_code text) RETURNS boolean LANGUAGE sql IMMUTABLE PARALLEL SAFE
    AS $$ SELECT p_result = 'configured' OR (p_result = 'failed' AND coalesce(p_code, '') NOT IN
              ('not-in-manifest', 'unfinished-claim', 'ledger-unreachable', 'ledger-refused', 'record-lost',
               'not-started', 'in-use', 'not-a-port', 'cannot-open')) $$;

ALTER TABLE @S@.module_state ALTER COLUMN first_result DROP NOT NULL, ALTER COLUMN first_started DROP NOT NULL,
    ADD COLUMN seq bigint, ADD COLUMN tells boolean, ADD COLUMN first_station text,
    ADD COLUMN configured_by text, ADD COLUMN configured_at timestamptz;

-- The statement that counts the results of the table p_from (a trigger's
-- new rows, or all results) into module_state: the one text of the rule.
CREATE FUNCTION @S@.module_state_counting(p_from text) RETURNS text LANGUAGE sql IMMUTABLE AS $q$
SELECT format($f$
INSERT INTO @S@.module_state AS m (lot, imei, imsi, result, code, station, started, seq, tells, attempts,
    configured, first_result, first_started, first_station, configured_by, configured_at)
SELECT lot, imei, coalesce(imsi, ''),
       (array_agg(result ORDER BY t DESC, started DESC, seq DESC))[1],
       (array_agg(code ORDER BY t DESC, started DESC, seq DESC))[1],
       (array_agg(station ORDER BY t DESC, started DESC, seq DESC))[1],
       (array_agg(started ORDER BY t DESC, started DESC, seq DESC))[1],
       (array_agg(seq ORDER BY t DESC, started DESC, seq DESC))[1],
       bool_or(t), count(*), bool_or(result = 'configured'),
       (array_agg(result ORDER BY started, seq) FILTER (WHERE t))[1],
       min(started) FILTER (WHERE t),
       (array_agg(station ORDER BY started, seq) FILTER (WHERE t))[1],
       (array_agg(station ORDER BY started, seq) FILTER (WHERE result = 'configured'))[1],
       min(started) FILTER (WHERE result = 'configured')
FROM (SELECT lot, imei, imsi, result, code, station, started, seq, @S@.tells(result, code) AS t
      FROM %s WHERE imei IS NOT NULL) a
GROUP BY lot, imei, coalesce(imsi, '')
ON CONFLICT (lot, imei, imsi) DO UPDATE SET
    (result, code, station, started, seq) = (SELECT v.r, v.c, v.s, v.at, v.q FROM (VALUES
        (m.result, m.code, m.station, m.started, m.seq, m.tells, 1),
        (excluded.result, excluded.code, excluded.station, excluded.started, excluded.seq, excluded.tells, 2))
        v(r, c, s, at, q, t, o) ORDER BY t DESC, at DESC, q DESC, o DESC LIMIT 1),
    (first_result, first_started, first_station) = (SELECT v.r, v.at, v.s FROM (VALUES
        (m.first_result, m.first_started, m.first_station, 1),
        (excluded.first_result, excluded.first_started, excluded.first_station, 2))
        v(r, at, s, o) ORDER BY at NULLS LAST, o LIMIT 1),
    (configured_by, configured_at) = (SELECT v.s, v.at FROM (VALUES
        (m.configured_by, m.configured_at, 1), (excluded.configured_by, excluded.configured_at, 2))
        v(s, at, o) ORDER BY at NULLS LAST, o LIMIT 1),
    tells = m.tells OR excluded.tells,
    attempts = m.attempts + excluded.attempts,
    configured = m.configured OR excluded.configured
$f$, p_from)
$q$;

-- The ledger's own, called by its trigger alone.
REVOKE EXECUTE ON FUNCTION @S@.tells(text, text), @S@.module_state_counting(text) FROM PUBLIC;

-- Counted again, from every result, by the rule.
TRUNCATE @S@.module_state;
DO $$ BEGIN EXECUTE @S@.module_state_counting('@S@.results'); END $$;
ALTER TABLE @S@.module_state ALTER COLUMN seq SET NOT NULL, ALTER COLUMN tells SET NOT NULL;
CREATE OR REPLACE FUNCTION @S@.results_counted() RETURNS trigger LANGUAGE plpgsql SET search_path = @S@, pg_temp AS $$
BEGIN
    INSERT INTO @S@.hourly AS h (lot, station, hour, result, code, results)
    SELECT lot, station, date_trunc('hour', started), result, coalesce(code, ''), count(*) FROM added
    GROUP BY 1, 2, 3, 4, 5
    ON CONFLICT (lot, station, hour, result, code) DO UPDATE SET results = h.results + excluded.results;
    EXECUTE @S@.module_state_counting('added');
    RETURN NULL;
END $$;

-- Each module as its result says. attempts counts all its results.
CREATE OR REPLACE VIEW @S@.module_latest AS
SELECT lot, imei, nullif(imsi, '') AS imsi, result, code, station, started, attempts, configured, first_result,
       tells, configured_by, configured_at
FROM @S@.module_state;

-- A lot's numbers, the one source of status, lots and the dashboard.
-- Against a manifest: planned = configured + left, failed and left count
-- its rows, and the modules it lacks are counted apart. Without one:
-- the modules. First-pass yield: of the modules whose results told of
-- them (attempted), those their first such result configured, in percent.
-- Each count is grouped by lot, so that a lot's filter reaches it and a
-- large lot's modules are counted in parallel.
CREATE VIEW @S@.lot_numbers AS
SELECT l.lot, coalesce(p.planned, 0) AS planned,
       CASE WHEN p.planned > 0 THEN p.configured ELSE coalesce(s.configured, 0) END AS configured,
       CASE WHEN p.planned > 0 THEN p.failed ELSE coalesce(s.failed, 0) END AS failed,
       coalesce(p.planned - p.configured, 0) AS remaining,
       CASE WHEN p.planned > 0 THEN coalesce(s.outside, 0) ELSE 0 END AS not_in_manifest,
       CASE WHEN p.planned > 0 THEN coalesce(s.outside_configured, 0) ELSE 0 END AS not_in_manifest_configured,
       coalesce(s.attempted, 0) AS attempted, coalesce(s.first_pass, 0) AS first_pass,
       round(100.0 * s.first_pass / nullif(s.attempted, 0), 1) AS first_pass_yield_percent,
       (SELECT count(*) FROM @S@.claims c WHERE c.lot = l.lot AND c.finished IS NULL) AS open_claims
FROM @S@.lots l
LEFT JOIN (
    SELECT m.lot, count(*) AS planned, count(*) FILTER (WHERE x.configured) AS configured,
           count(*) FILTER (WHERE NOT x.configured AND x.failed) AS failed
    FROM @S@.manifest m CROSS JOIN LATERAL (
        SELECT coalesce(bool_or(s.configured), false) AS configured,
               coalesce(bool_or(s.tells AND s.result = 'failed'), false) AS failed
        FROM @S@.module_state s WHERE s.lot = m.lot AND s.imei = m.imei) x
    GROUP BY m.lot) p ON p.lot = l.lot
LEFT JOIN (
    SELECT s.lot, count(*) FILTER (WHERE s.configured) AS configured,
           count(*) FILTER (WHERE NOT s.configured AND s.tells AND s.result = 'failed') AS failed,
           count(*) FILTER (WHERE s.tells) AS attempted,
           count(*) FILTER (WHERE s.first_result = 'configured') AS first_pass,
           count(*) FILTER (WHERE m.imei IS NULL) AS outside,
           count(*) FILTER (WHERE m.imei IS NULL AND s.configured) AS outside_configured
    FROM @S@.module_state s LEFT JOIN @S@.manifest m ON m.lot = s.lot AND m.imei = s.imei
    GROUP BY s.lot) s ON s.lot = l.lot;

-- A lot's stations: the modules each configured (first, where two did),
-- its attempts (all its results), and the first-pass yield of the modules
-- whose first result that told of them was its.
DROP VIEW @S@.lot_progress;
CREATE VIEW @S@.lot_progress AS
SELECT t.lot, t.station, coalesce(c.modules, 0) AS modules_configured, t.attempts,
       coalesce(f.attempted, 0) AS modules_attempted, coalesce(f.first_pass, 0) AS first_pass,
       round(100.0 * f.first_pass / nullif(f.attempted, 0), 1) AS first_pass_yield_percent,
       coalesce(c.last_hour, 0) AS modules_configured_last_hour
FROM (SELECT lot, station, sum(results) AS attempts FROM @S@.tallies GROUP BY lot, station) t
LEFT JOIN (SELECT lot, configured_by AS station, count(*) AS modules,
                  count(*) FILTER (WHERE configured_at > now() - interval '1 hour') AS last_hour
           FROM @S@.module_state WHERE configured GROUP BY 1, 2) c USING (lot, station)
LEFT JOIN (SELECT lot, first_station AS station, count(*) AS attempted,
                  count(*) FILTER (WHERE first_result = 'configured') AS first_pass
           FROM @S@.module_state WHERE tells GROUP BY 1, 2) f USING (lot, station);

-- Whoever read the results (a reader role) reads the new views too.
DO $$
DECLARE
    g record;
BEGIN
    FOR g IN SELECT DISTINCT grantee FROM information_schema.role_table_grants
             WHERE table_schema = current_schema() AND table_name = 'results' AND privilege_type = 'SELECT'
               AND grantee <> current_user LOOP
        EXECUTE format('GRANT SELECT ON @S@.lot_numbers, @S@.lot_progress TO %I', g.grantee);
    END LOOP;
END $$;
