-- Version 2: a station's login is trusted with nothing but the ledger's
-- own functions, each run as the owner with a fixed search_path whose
-- pg_temp comes last and every relation named with its schema (@S@), so
-- that no temporary table or function of the caller's stands in for one
-- of the ledger's. Results come in through add_results alone, their
-- columns read from their lines, each kept with the login that added it
-- and whether its run held the module's claim; a claim belongs to a run,
-- a port (device) and a login, and only that port's result ends it; a
-- name on a server is keyed by the server as the program spells it
-- (scheme and host in lower case, the default port filled in, no
-- trailing slash); runs record where they run and when they end.
ALTER TABLE @S@.results DISABLE TRIGGER results_kept;
ALTER TABLE @S@.results ADD COLUMN login name, ADD COLUMN device text, ADD COLUMN server text,
    ADD COLUMN claim text CHECK (claim IN ('held', 'late', 'unclaimed'));
ALTER TABLE @S@.results DROP COLUMN name_key;
ALTER TABLE @S@.results ADD COLUMN name_key text;
-- The servers of a version 1 ledger's results, as the program spells them,
-- come in the setting veldconf.servers (a JSON object: URI to server).
UPDATE @S@.results r SET device = r.line::json ->> 'device',
    server = coalesce(nullif(current_setting('veldconf.servers', true), ''), '{}')::jsonb ->> r.server_uri;
UPDATE @S@.results SET name_key = md5(server) || md5(endpoint) WHERE server IS NOT NULL AND endpoint IS NOT NULL;
ALTER TABLE @S@.results ENABLE TRIGGER results_kept;
CREATE INDEX results_by_name ON @S@.results (name_key) WHERE result = 'configured';
CREATE INDEX results_late ON @S@.results (lot) WHERE claim = 'late';
DELETE FROM @S@.names;
INSERT INTO @S@.names (name_key, imei, imsi, lot, station, object)
    SELECT DISTINCT ON (name_key) name_key, imei, imsi, lot, station, object FROM @S@.results
    WHERE result = 'configured' AND name_key IS NOT NULL ORDER BY name_key, seq;
DELETE FROM @S@.clashes;
INSERT INTO @S@.clashes (object)
    SELECT a.object FROM @S@.results a JOIN @S@.names n USING (name_key)
    WHERE a.result = 'configured' AND (a.imei, a.imsi) IS DISTINCT FROM (n.imei, n.imsi);
ALTER TABLE @S@.claims ADD COLUMN device text;
ALTER TABLE @S@.runs ADD COLUMN machine text, ADD COLUMN process text,
    ADD COLUMN first_seen timestamptz NOT NULL DEFAULT now(), ADD COLUMN ended timestamptz;
UPDATE @S@.runs SET first_seen = seen;
ALTER TABLE @S@.releases ADD COLUMN device text, ADD COLUMN why text NOT NULL DEFAULT 'by hand';

CREATE OR REPLACE FUNCTION @S@.results_kept() RETURNS trigger LANGUAGE plpgsql SET search_path = @S@, pg_temp AS $$
BEGIN
    RAISE EXCEPTION 'results are kept as they came: none is changed or deleted';
END $$;

-- Keeps tallies, modules, names, clashes and claims in step with the
-- results added; a result ends a claim only where its run held it, from
-- the same port.
CREATE OR REPLACE FUNCTION @S@.results_added() RETURNS trigger LANGUAGE plpgsql
SET search_path = @S@, pg_temp AS $$
BEGIN
    INSERT INTO @S@.tallies AS t (lot, station, result, results)
        SELECT lot, station, result, count(*) FROM added GROUP BY lot, station, result
        ON CONFLICT (lot, station, result) DO UPDATE SET results = t.results + excluded.results;
    INSERT INTO @S@.modules AS m (lot, imei, imsi, configured)
        SELECT lot, imei, imsi, count(*) FROM added
        WHERE result = 'configured' AND imei IS NOT NULL AND imsi IS NOT NULL GROUP BY lot, imei, imsi
        ON CONFLICT (lot, imei, imsi) DO UPDATE SET configured = m.configured + excluded.configured;
    INSERT INTO @S@.names (name_key, imei, imsi, lot, station, object)
        SELECT DISTINCT ON (name_key) name_key, imei, imsi, lot, station, object FROM added
        WHERE result = 'configured' AND name_key IS NOT NULL
        ORDER BY name_key, seq
        ON CONFLICT DO NOTHING;
    UPDATE @S@.names n SET object = a.object FROM added a
        WHERE n.name_key = a.name_key AND n.object IS NULL AND a.result = 'configured'
          AND n.imei = a.imei AND n.imsi = a.imsi;
    INSERT INTO @S@.clashes (object)
        SELECT a.object FROM added a JOIN @S@.names n USING (name_key)
        WHERE a.result = 'configured' AND (a.imei, a.imsi) IS DISTINCT FROM (n.imei, n.imsi);
    UPDATE @S@.claims c SET finished = a.object FROM added a
        WHERE a.claim = 'held' AND c.lot = a.lot AND c.imei = a.imei AND c.imsi = a.imsi AND c.run = a.run
          AND c.device IS NOT DISTINCT FROM a.device AND c.claimed_by = a.login AND c.finished IS NULL;
    -- A module configured with no claim (a report synced from a station
    -- without one) holds one from then.
    INSERT INTO @S@.claims (lot, imei, imsi, station, run, device, command_key, portless_key, claimed_by,
                            lease_until, finished)
        SELECT DISTINCT ON (lot, imei, imsi) lot, imei, imsi, station, coalesce(run, ''), device, command_key,
               portless_key, coalesce(login, session_user), now(), object
        FROM added WHERE result = 'configured' AND imei IS NOT NULL AND imsi IS NOT NULL
        ORDER BY lot, imei, imsi, seq
        ON CONFLICT DO NOTHING;
    RETURN NULL;
END $$;

-- Refuses a call's results, naming the place (from 1) of the one at fault.
CREATE FUNCTION @S@.refuse_result(p_at bigint, p_fault text) RETURNS text LANGUAGE plpgsql VOLATILE
SET search_path = @S@, pg_temp AS $$
BEGIN
    RAISE EXCEPTION USING ERRCODE = 'VL002', MESSAGE = p_fault, DETAIL = p_at::text;
END $$;
CREATE INDEX releases_of_module ON @S@.releases (lot, imei, imsi);

-- Adds the lines (each with the lot for a line that names none, its
-- command's server URI as written and the server as the program spells
-- it) that the ledger does not hold, in order; the number added. A line
-- the ledger holds with other text, or that comes twice in the call with
-- other text, a line that is no result, or a lot not there refuses them
-- all: the error's detail is the line's place among p_lines, from 1. Each
-- line is parsed once; its columns are read from it.
CREATE FUNCTION @S@.add_results(p_lots text[], p_lines text[], p_uris text[], p_servers text[]) RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = @S@, pg_temp AS $$
DECLARE
    added bigint;
BEGIN
    INSERT INTO @S@.results (object, lot, imei, imsi, station, run, device, endpoint, server_uri, server,
                             command_key, portless_key, result, started, line, login, claim, name_key)
    SELECT CASE WHEN x.fault IS NULL THEN x.object ELSE @S@.refuse_result(x.n, x.fault) END, x.lot,
           x.j ->> 'imei', x.j ->> 'imsi', coalesce(x.j ->> 'station', ''), x.j ->> 'run', x.j ->> 'device',
           x.j ->> 'endpoint', nullif(x.u, ''), nullif(x.s, ''), md5(x.j ->> 'command'),
           md5(@S@.portless(x.j ->> 'command')), x.j ->> 'result', (x.j ->> 'started')::timestamptz, x.l,
           session_user,
           CASE WHEN c.run IS NOT NULL THEN 'held'
                WHEN EXISTS (SELECT 1 FROM @S@.releases r WHERE r.lot = x.lot AND r.imei = x.j ->> 'imei'
                                 AND r.imsi = x.j ->> 'imsi' AND r.run = x.j ->> 'run') THEN 'late'
                ELSE 'unclaimed' END,
           CASE WHEN nullif(x.s, '') IS NOT NULL AND x.j ->> 'endpoint' IS NOT NULL
                THEN md5(x.s) || md5(x.j ->> 'endpoint') END
    FROM (
        SELECT t.n, t.l, t.u, t.s, p.j, k.lot, p.j ->> 'object' AS object,
               CASE WHEN jsonb_typeof(p.j) IS DISTINCT FROM 'object' THEN 'not a report object'
                    WHEN p.j ->> 'object' IS NULL THEN 'the object has no id ("object")'
                    WHEN k.lot IS NULL THEN 'the object names no lot; give one with --lot'
                    WHEN coalesce(p.j ->> 'result', '') NOT IN ('configured', 'failed', 'skipped', 'interrupted')
                    THEN 'the object has no result'
                    WHEN coalesce(p.j ->> 'started', '') !~
                         '^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])T([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?Z$'
                    THEN '"started" is no moment in UTC'
                    WHEN NOT EXISTS (SELECT 1 FROM @S@.lots o WHERE o.lot = k.lot)
                    THEN 'no lot ' || k.lot || ' in the ledger; make it with: veldconf-ledger lot'
                    WHEN t.l <> first_value(t.l) OVER (PARTITION BY p.j ->> 'object' ORDER BY t.n)
                      OR EXISTS (SELECT 1 FROM @S@.results r WHERE r.object = p.j ->> 'object' AND r.line <> t.l)
                    THEN 'object ' || (p.j ->> 'object') || ' is in the ledger with other text than the report''s'
               END AS fault
        FROM unnest(p_lines, p_lots, p_uris, p_servers) WITH ORDINALITY AS t(l, lot, u, s, n)
        CROSS JOIN LATERAL (SELECT t.l::jsonb AS j OFFSET 0) p
        CROSS JOIN LATERAL (SELECT coalesce(p.j ->> 'lot', t.lot) AS lot) k
    ) x
    LEFT JOIN @S@.claims c ON c.lot = x.lot AND c.imei = x.j ->> 'imei' AND c.imsi = x.j ->> 'imsi'
        AND c.run = x.j ->> 'run' AND c.device IS NOT DISTINCT FROM x.j ->> 'device'
        AND c.claimed_by = session_user AND c.finished IS NULL
    ORDER BY x.n
    ON CONFLICT (object) DO NOTHING;
    GET DIAGNOSTICS added = ROW_COUNT;
    RETURN added;
END $$;

DROP FUNCTION @S@.claim_module(text, text, text, text, text, text, boolean, text, text);
DROP FUNCTION @S@.renew_claims(text, text, text);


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


-- A claim of a run of this login and station whose process was found no
-- longer running on this machine, given back by the run that found it
-- (recorded as a release); the dead run counts as ended. Whether it was.
CREATE FUNCTION @S@.give_back(p_lot text, p_imei text, p_imsi text, p_dead_run text, p_station text, p_run text,
                              p_machine text) RETURNS boolean
LANGUAGE sql SECURITY DEFINER SET search_path = @S@, pg_temp AS $$
    WITH gone AS (
        DELETE FROM @S@.claims c WHERE c.lot = p_lot AND c.imei = p_imei AND c.imsi = p_imsi AND c.run = p_dead_run
            AND c.finished IS NULL AND c.claimed_by = session_user AND c.station = p_station
            AND EXISTS (SELECT 1 FROM @S@.runs r WHERE r.run = c.run AND r.machine = p_machine)
        RETURNING *),
    kept AS (
        INSERT INTO @S@.releases (lot, imei, imsi, station, run, device, claimed, why)
            SELECT lot, imei, imsi, station, run, device, claimed, 'found no longer running by run ' || p_run FROM gone),
    freed AS (
        DELETE FROM @S@.names n USING gone g WHERE n.lot = g.lot AND n.imei = g.imei AND n.imsi = g.imsi
            AND n.object IS NULL),
    ended AS (
        UPDATE @S@.runs SET ended = now() WHERE run = p_dead_run AND ended IS NULL AND EXISTS (SELECT 1 FROM gone))
    SELECT count(*) = 1 FROM gone;
$$;

-- Claims never finished whose lease ran out, given back by hand (by the
-- owner: no station is granted it): the module's (p_imei, p_imsi), a
-- run's or a station's, each argument left null matching any.
CREATE FUNCTION @S@.release_claims(p_lot text, p_imei text, p_imsi text, p_run text, p_station text)
RETURNS TABLE (imei text, imsi text, station text, run text, claimed timestamptz, lease_until timestamptz)
LANGUAGE sql SET search_path = @S@, pg_temp AS $$
    WITH gone AS (
        DELETE FROM @S@.claims c WHERE c.lot = p_lot AND c.finished IS NULL AND c.lease_until < now()
            AND (p_imei IS NULL OR c.imei = p_imei) AND (p_imsi IS NULL OR c.imsi = p_imsi)
            AND (p_run IS NULL OR c.run = p_run) AND (p_station IS NULL OR c.station = p_station)
        RETURNING *),
    kept AS (
        INSERT INTO @S@.releases (lot, imei, imsi, station, run, device, claimed)
            SELECT lot, imei, imsi, station, run, device, claimed FROM gone),
    freed AS (
        DELETE FROM @S@.names n USING gone g WHERE n.lot = g.lot AND n.imei = g.imei AND n.imsi = g.imsi
            AND n.object IS NULL)
    SELECT imei, imsi, station, run, claimed, lease_until FROM gone ORDER BY claimed, imei, imsi;
$$;

-- A result the ledger refused ends its claim all the same, with the
-- server's words, so that the port's module is not held for ever.
ALTER TABLE @S@.claims ADD COLUMN refused text;
CREATE FUNCTION @S@.finish_refused(p_lot text, p_imei text, p_imsi text, p_run text, p_device text, p_why text)
RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = @S@, pg_temp AS $$
    UPDATE @S@.claims SET finished = 'refused', refused = p_why
        WHERE lot = p_lot AND imei = p_imei AND imsi = p_imsi AND run = p_run
          AND device IS NOT DISTINCT FROM p_device AND claimed_by = session_user AND finished IS NULL;
$$;

-- The run's heartbeat: the claims the run still holds (its login's)
-- renewed on the server's clock and returned, each "IMEI;IMSI", with the
-- lease; the run seen, where it runs recorded at its first beat.
CREATE FUNCTION @S@.renew_claims(p_run text, p_station text, p_lot text, p_machine text, p_process text,
                                 OUT lease integer, OUT held text[])
LANGUAGE plpgsql SECURITY DEFINER SET search_path = @S@, pg_temp AS $$
BEGIN
    SELECT lease_seconds INTO lease FROM @S@.ledger_settings LIMIT 1;
    WITH renewed AS (
        UPDATE @S@.claims SET lease_until = now() + lease * interval '1 second'
            WHERE run = p_run AND finished IS NULL AND claimed_by = session_user
            RETURNING imei || ';' || imsi AS module)
    SELECT coalesce(array_agg(module ORDER BY module), '{}') INTO held FROM renewed;
    INSERT INTO @S@.runs AS r (run, station, lot, machine, process) VALUES (p_run, p_station, p_lot, p_machine, p_process)
        ON CONFLICT (run) DO UPDATE SET seen = now() WHERE r.claimed_by = session_user AND r.ended IS NULL;
END $$;

-- A run that ends says so: its station name is free for the next.
CREATE FUNCTION @S@.end_run(p_run text) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = @S@, pg_temp AS $$
    UPDATE @S@.runs SET ended = now(), seen = now() WHERE run = p_run AND claimed_by = session_user AND ended IS NULL;
$$;

ALTER FUNCTION @S@.portless(text) SET search_path = @S@, pg_temp;
REVOKE EXECUTE ON FUNCTION @S@.claim_module(text, text, text, text, text, text, text, boolean, text, text),
    @S@.renew_claims(text, text, text, text, text), @S@.end_run(text),
    @S@.add_results(text[], text[], text[], text[]),
    @S@.give_back(text, text, text, text, text, text, text),
    @S@.finish_refused(text, text, text, text, text, text), @S@.release_claims(text, text, text, text, text),
    @S@.refuse_result(bigint, text) FROM PUBLIC;

-- A station's login of version 1 had INSERT on results and read every
-- table: what it keeps now is what version 2 grants a station role.
DO $$
DECLARE
    g record;
BEGIN
    FOR g IN SELECT DISTINCT grantee FROM information_schema.role_table_grants
             WHERE table_schema = current_schema() AND table_name = 'results' AND privilege_type = 'INSERT'
               AND grantee <> current_user LOOP
        EXECUTE format('REVOKE ALL ON @S@.results, @S@.claims, @S@.runs, @S@.names, @S@.clashes, @S@.tallies, '
                       '@S@.modules FROM %I', g.grantee);
        EXECUTE format('GRANT EXECUTE ON FUNCTION @S@.claim_module(text, text, text, text, text, text, text, boolean, '
                       'text, text), @S@.renew_claims(text, text, text, text, text), @S@.end_run(text), '
                       '@S@.add_results(text[], text[], text[], text[]), '
                       '@S@.give_back(text, text, text, text, text, text, text), '
                       '@S@.finish_refused(text, text, text, text, text, text) TO %I', g.grantee);
    END LOOP;
END $$;
-- No temporary table or object of another login's in the ledger's database.
DO $$
BEGIN
    EXECUTE format('REVOKE TEMPORARY ON DATABASE %I FROM PUBLIC', current_database());
    EXECUTE format('REVOKE CREATE ON SCHEMA %I FROM PUBLIC', current_schema());
END $$;
