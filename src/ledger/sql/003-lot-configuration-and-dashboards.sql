-- Version 3: a lot keeps its approved configuration (veldconf's
-- settings, as manifest cells name them); a result keeps its code; what a
-- dashboard reads is kept in step with the results by a trigger of its
-- own, so that each view reads a row a module or an hour: each module's
-- first and latest result, and the results of each hour by station,
-- result and code.
-- A module's claim for a run's port, decided by one statement on the
-- claims' key: claimed (new, the port's own again, or the module's last
-- claim ended without configuring it), or why not (configured, other
-- command, busy, unfinished, name taken), with who, since when, what
-- else (the command the module has, or the name's holder) and the lease.
-- The endpoint name is reserved with it, unique on its server. A command
-- with no fixed port is compared with the port left out.
CREATE OR REPLACE FUNCTION @S@.claim_module(p_lot text, p_imei text, p_imsi text, p_station text, p_run text, p_device text,
                                 p_command text, p_port_fixed boolean, p_server text, p_endpoint text,
                                 OUT outcome text, OUT who text, OUT since text, OUT other text, OUT lease integer,
                                 OUT holder_run text, OUT holder_machine text, OUT holder_process text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = @S@, pg_temp AS $$
DECLARE
    c @S@.claims%ROWTYPE;
    r @S@.results%ROWTYPE;
    n @S@.names%ROWTYPE;
BEGIN
    SELECT lease_seconds INTO lease FROM @S@.ledger_settings LIMIT 1;
    -- The claim's row locked first, waiting for a result that is finishing
    -- it: the decision below then reads that result, which a snapshot taken
    -- before it was committed would not see (the module claimed anew).
    PERFORM 1 FROM @S@.claims WHERE lot = p_lot AND imei = p_imei AND imsi = p_imsi FOR UPDATE;
    INSERT INTO @S@.claims AS k (lot, imei, imsi, station, run, device, command_key, portless_key, claimed_by,
                                 lease_until)
        VALUES (p_lot, p_imei, p_imsi, p_station, p_run, p_device, md5(p_command), md5(@S@.portless(p_command)),
                session_user, now() + lease * interval '1 second')
        ON CONFLICT (lot, imei, imsi) DO UPDATE
            SET station = excluded.station, run = excluded.run, device = excluded.device,
                command_key = excluded.command_key, portless_key = excluded.portless_key,
                claimed_by = excluded.claimed_by, claimed = now(), lease_until = excluded.lease_until, finished = NULL
            WHERE (k.finished IS NULL AND k.run = excluded.run AND k.device IS NOT DISTINCT FROM excluded.device
                   AND k.claimed_by = excluded.claimed_by)
               OR (k.finished IS NOT NULL AND NOT EXISTS (SELECT 1 FROM @S@.results x
                                                           WHERE x.object = k.finished AND x.result = 'configured'))
        RETURNING * INTO c;
    IF NOT FOUND THEN
        -- The statement found the claim and holds its row: it is there.
        SELECT * INTO c FROM @S@.claims WHERE lot = p_lot AND imei = p_imei AND imsi = p_imsi;
        IF c.finished IS NULL THEN
            outcome := CASE WHEN c.lease_until > now() THEN 'busy' ELSE 'unfinished' END;
            who := c.station;
            holder_run := c.run;
            SELECT machine, process INTO holder_machine, holder_process FROM @S@.runs WHERE run = c.run;
            since := to_char(c.claimed AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"');
            RETURN;
        END IF;
        SELECT * INTO r FROM @S@.results WHERE object = c.finished;
        who := r.station;
        since := to_char(r.started AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"');
        outcome := CASE WHEN c.command_key = md5(p_command) OR
                             (NOT p_port_fixed AND c.portless_key = md5(@S@.portless(p_command)))
                        THEN 'configured' ELSE 'other command' END;
        IF outcome = 'other command' THEN
            other := r.line::json ->> 'command';
        END IF;
        RETURN;
    END IF;
    IF p_endpoint IS NOT NULL AND p_server IS NOT NULL THEN
        INSERT INTO @S@.names (name_key, imei, imsi, lot, station)
            VALUES (md5(p_server) || md5(p_endpoint), p_imei, p_imsi, p_lot, p_station) ON CONFLICT DO NOTHING;
        SELECT * INTO n FROM @S@.names WHERE name_key = md5(p_server) || md5(p_endpoint);
        IF n.imei IS DISTINCT FROM p_imei OR n.imsi IS DISTINCT FROM p_imsi THEN
            RAISE EXCEPTION USING ERRCODE = 'VL001', MESSAGE = n.imei || ' (lot ' || n.lot || ', ' || n.station || ')';
        END IF;
    END IF;
    outcome := 'claimed';
EXCEPTION WHEN SQLSTATE 'VL001' THEN
    outcome := 'name taken';
    other := SQLERRM;
END $$;

ALTER TABLE @S@.lots ADD COLUMN config jsonb;
ALTER TABLE @S@.results ADD COLUMN code text GENERATED ALWAYS AS (line::jsonb ->> 'code') STORED;
CREATE TABLE @S@.hourly (
    lot text NOT NULL,
    station text NOT NULL,
    hour timestamptz NOT NULL,
    result text NOT NULL,
    code text NOT NULL,  -- '' for none
    results bigint NOT NULL,
    PRIMARY KEY (lot, station, hour, result, code)
);
CREATE INDEX hourly_by_hour ON @S@.hourly (hour);
-- A module's imsi is '' where it told none.
CREATE TABLE @S@.module_state (
    lot text NOT NULL,
    imei text NOT NULL,
    imsi text NOT NULL,
    first_result text NOT NULL,
    first_started timestamptz NOT NULL,
    result text NOT NULL,
    code text,
    station text NOT NULL,
    started timestamptz NOT NULL,
    attempts bigint NOT NULL,
    configured boolean NOT NULL,
    PRIMARY KEY (lot, imei, imsi)
);
CREATE INDEX module_state_by_started ON @S@.module_state (started);
INSERT INTO @S@.hourly AS h (lot, station, hour, result, code, results) SELECT lot, station, date_trunc('hour', started), result, coalesce(code, ''), count(*) FROM @S@.results GROUP BY 1, 2, 3, 4, 5 ON CONFLICT (lot, station, hour, result, code) DO UPDATE SET results = h.results + excluded.results; INSERT INTO @S@.module_state AS m (lot, imei, imsi, first_result, first_started, result, code, station, started, attempts, configured) SELECT lot, imei, coalesce(imsi, ''), (array_agg(result ORDER BY started, seq))[1], min(started), (array_agg(result ORDER BY started DESC, seq DESC))[1], (array_agg(code ORDER BY started DESC, seq DESC))[1], (array_agg(station ORDER BY started DESC, seq DESC))[1], max(started), count(*), bool_or(result = 'configured') FROM @S@.results WHERE imei IS NOT NULL GROUP BY 1, 2, 3 ON CONFLICT (lot, imei, imsi) DO UPDATE SET first_result = CASE WHEN excluded.first_started < m.first_started THEN excluded.first_result ELSE m.first_result END, first_started = least(m.first_started, excluded.first_started), result = CASE WHEN excluded.started >= m.started THEN excluded.result ELSE m.result END, code = CASE WHEN excluded.started >= m.started THEN excluded.code ELSE m.code END, station = CASE WHEN excluded.started >= m.started THEN excluded.station ELSE m.station END, started = greatest(m.started, excluded.started), attempts = m.attempts + excluded.attempts, configured = m.configured OR excluded.configured;
CREATE FUNCTION @S@.results_counted() RETURNS trigger LANGUAGE plpgsql SET search_path = @S@, pg_temp AS $$
BEGIN
    INSERT INTO @S@.hourly AS h (lot, station, hour, result, code, results) SELECT lot, station, date_trunc('hour', started), result, coalesce(code, ''), count(*) FROM added GROUP BY 1, 2, 3, 4, 5 ON CONFLICT (lot, station, hour, result, code) DO UPDATE SET results = h.results + excluded.results; INSERT INTO @S@.module_state AS m (lot, imei, imsi, first_result, first_started, result, code, station, started, attempts, configured) SELECT lot, imei, coalesce(imsi, ''), (array_agg(result ORDER BY started, seq))[1], min(started), (array_agg(result ORDER BY started DESC, seq DESC))[1], (array_agg(code ORDER BY started DESC, seq DESC))[1], (array_agg(station ORDER BY started DESC, seq DESC))[1], max(started), count(*), bool_or(result = 'configured') FROM added WHERE imei IS NOT NULL GROUP BY 1, 2, 3 ON CONFLICT (lot, imei, imsi) DO UPDATE SET first_result = CASE WHEN excluded.first_started < m.first_started THEN excluded.first_result ELSE m.first_result END, first_started = least(m.first_started, excluded.first_started), result = CASE WHEN excluded.started >= m.started THEN excluded.result ELSE m.result END, code = CASE WHEN excluded.started >= m.started THEN excluded.code ELSE m.code END, station = CASE WHEN excluded.started >= m.started THEN excluded.station ELSE m.station END, started = greatest(m.started, excluded.started), attempts = m.attempts + excluded.attempts, configured = m.configured OR excluded.configured;
    RETURN NULL;
END $$;
CREATE TRIGGER results_counted AFTER INSERT ON @S@.results REFERENCING NEW TABLE AS added
    FOR EACH STATEMENT EXECUTE FUNCTION @S@.results_counted();

-- What a dashboard reads. A module is counted by its results: configured
-- once any was; else by its latest (failed, skipped, interrupted), under
-- the station of its latest result (configured_last_hour, as version 1
-- had it, counts results). First-pass yield: the modules whose
-- first result configured them, over the modules attempted.
CREATE VIEW @S@.module_latest AS
SELECT lot, imei, nullif(imsi, '') AS imsi, result, code, station, started, attempts, configured, first_result
FROM @S@.module_state;
DROP VIEW @S@.lot_progress;
CREATE VIEW @S@.lot_progress AS
SELECT lot, station, count(*) AS modules,
       count(*) FILTER (WHERE configured) AS configured,
       count(*) FILTER (WHERE NOT configured AND result = 'failed') AS failed,
       count(*) FILTER (WHERE NOT configured AND result = 'skipped') AS skipped,
       count(*) FILTER (WHERE NOT configured AND result = 'interrupted') AS interrupted,
       round(count(*) FILTER (WHERE first_result = 'configured')::numeric / count(*), 4) AS first_pass_yield,
       (SELECT count(*) FROM @S@.results r
        WHERE r.lot = m.lot AND r.station = m.station AND r.result = 'configured'
          AND r.started > now() - interval '1 hour') AS configured_last_hour
FROM @S@.module_state m GROUP BY lot, station;
CREATE VIEW @S@.results_per_hour AS
SELECT lot, station, hour, sum(results) AS results,
       coalesce(sum(results) FILTER (WHERE result = 'configured'), 0) AS configured,
       coalesce(sum(results) FILTER (WHERE result = 'failed'), 0) AS failed
FROM @S@.hourly GROUP BY lot, station, hour;
CREATE VIEW @S@.failures_by_code AS
SELECT lot, station, hour, result, code, results FROM @S@.hourly WHERE result <> 'configured';

-- Whoever read the ledger's tables (a reader role) reads what is new.
DO $$
DECLARE
    g record;
BEGIN
    FOR g IN SELECT DISTINCT grantee FROM information_schema.role_table_grants
             WHERE table_schema = current_schema() AND table_name = 'results' AND privilege_type = 'SELECT'
               AND grantee <> current_user LOOP
        EXECUTE format('GRANT SELECT ON @S@.hourly, @S@.module_state, @S@.module_latest, @S@.lot_progress, '
                       '@S@.results_per_hour, @S@.failures_by_code TO %I', g.grantee);
    END LOOP;
END $$;
