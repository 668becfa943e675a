/*
 * Holds the ledger's PostgreSQL schema as six SQL scripts, one per step, which schema_step hands
 * out by number so that a ledger is brought up one step at a time. Step 1 creates the tables, the
 * append-only results table with its triggers and the claim functions; later steps alter them and
 * rewrite functions, naming every relation through @S@. Claims, names, tallies, module state and
 * chain heads are kept in step with results by AFTER INSERT statement triggers that read the added
 * transition table. Each step assumes that the steps before it have run.
 */
#include "schema.hpp"

#include "statements.hpp"

namespace veld {

namespace {

// Results are kept as their report lines; the columns beside each line
// are what is searched. A name on a server is found by name_key, the
// digests of both, and a command by its digest, with and without its
// port: a URI or a name may be 65535 bytes, more than an index holds, and
// a claim need not keep what the result's line holds. tallies, modules, names and clashes follow the
// results, kept by a trigger whoever adds them, so that status reads a
// few rows whatever the size of the lot.
const char step_1[] = R"sql(
CREATE FUNCTION portless(command text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT regexp_replace(command, ' -p [0-9]+ ', ' -p * ') $$;
CREATE TABLE ledger_settings (lease_seconds integer NOT NULL DEFAULT 30 CHECK (lease_seconds > 0));
INSERT INTO ledger_settings DEFAULT VALUES;
CREATE TABLE lots (
    lot text PRIMARY KEY,
    created timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE manifest (
    lot text NOT NULL REFERENCES lots,
    imei text NOT NULL,
    cells jsonb NOT NULL,
    line integer NOT NULL,
    PRIMARY KEY (lot, imei)
);
CREATE TABLE results (
    object text PRIMARY KEY,
    seq bigint GENERATED ALWAYS AS IDENTITY,
    lot text NOT NULL REFERENCES lots,
    imei text,
    imsi text,
    station text NOT NULL,
    run text,
    endpoint text,
    server_uri text,
    command_key text,
    portless_key text,
    result text NOT NULL,
    started timestamptz NOT NULL,
    line text NOT NULL,
    synced timestamptz NOT NULL DEFAULT now(),
    name_key text GENERATED ALWAYS AS (md5(server_uri) || md5(endpoint)) STORED
);
CREATE INDEX results_in_order ON results (lot, seq);
CREATE INDEX results_by_module ON results (lot, imei, imsi) WHERE result = 'configured';
CREATE INDEX results_by_name ON results (name_key) WHERE result = 'configured';
CREATE INDEX results_by_moment ON results (lot, station, started);
CREATE TABLE tallies (
    lot text NOT NULL,
    station text NOT NULL,
    result text NOT NULL,
    results bigint NOT NULL,
    PRIMARY KEY (lot, station, result)
);
CREATE TABLE modules (
    lot text NOT NULL,
    imei text NOT NULL,
    imsi text NOT NULL,
    configured bigint NOT NULL,
    PRIMARY KEY (lot, imei, imsi)
);
CREATE INDEX modules_twice ON modules (lot) WHERE configured > 1;
CREATE TABLE names (
    name_key text PRIMARY KEY,
    imei text,
    imsi text,
    lot text NOT NULL,
    station text NOT NULL,
    object text  -- null while a claim holds it
);
CREATE TABLE clashes (object text PRIMARY KEY REFERENCES results);
-- A module's claim in a lot: the one key that decides which run
-- configures it. finished names the result that ended it.
CREATE TABLE claims (
    lot text NOT NULL REFERENCES lots,
    imei text NOT NULL,
    imsi text NOT NULL,
    station text NOT NULL,
    run text NOT NULL,
    command_key text,
    portless_key text,
    claimed_by name NOT NULL DEFAULT session_user,
    claimed timestamptz NOT NULL DEFAULT now(),
    lease_until timestamptz NOT NULL,
    finished text,
    PRIMARY KEY (lot, imei, imsi)
);
CREATE INDEX claims_open ON claims (lot) WHERE finished IS NULL;
CREATE INDEX claims_of_run ON claims (run) WHERE finished IS NULL;
-- The runs that claim, as their heartbeat last showed them.
CREATE TABLE runs (
    run text PRIMARY KEY,
    station text NOT NULL,
    lot text NOT NULL,
    claimed_by name NOT NULL DEFAULT session_user,
    seen timestamptz NOT NULL DEFAULT now()
);
-- Claims given back by hand: who gave back whose, and when.
CREATE TABLE releases (
    lot text NOT NULL,
    imei text NOT NULL,
    imsi text NOT NULL,
    station text NOT NULL,
    run text NOT NULL,
    claimed timestamptz NOT NULL,
    released_by name NOT NULL DEFAULT session_user,
    released timestamptz NOT NULL DEFAULT now()
);

CREATE FUNCTION results_kept() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'results are kept as they came: none is changed or deleted';
END $$;
CREATE TRIGGER results_kept BEFORE UPDATE OR DELETE OR TRUNCATE ON results
    FOR EACH STATEMENT EXECUTE FUNCTION results_kept();

CREATE FUNCTION results_added() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$
BEGIN
    INSERT INTO tallies AS t (lot, station, result, results)
        SELECT lot, station, result, count(*) FROM added GROUP BY lot, station, result
        ON CONFLICT (lot, station, result) DO UPDATE SET results = t.results + excluded.results;
    INSERT INTO modules AS m (lot, imei, imsi, configured)
        SELECT lot, imei, imsi, count(*) FROM added
        WHERE result = 'configured' AND imei IS NOT NULL AND imsi IS NOT NULL GROUP BY lot, imei, imsi
        ON CONFLICT (lot, imei, imsi) DO UPDATE SET configured = m.configured + excluded.configured;
    INSERT INTO names (name_key, imei, imsi, lot, station, object)
        SELECT DISTINCT ON (name_key) name_key, imei, imsi, lot, station, object FROM added
        WHERE result = 'configured' AND endpoint IS NOT NULL AND server_uri IS NOT NULL
        ORDER BY name_key, seq
        ON CONFLICT DO NOTHING;
    UPDATE names n SET object = a.object FROM added a
        WHERE n.name_key = a.name_key AND n.object IS NULL AND a.result = 'configured'
          AND n.imei = a.imei AND n.imsi = a.imsi;
    INSERT INTO clashes (object)
        SELECT a.object FROM added a JOIN names n USING (name_key)
        WHERE a.result = 'configured' AND (a.imei, a.imsi) IS DISTINCT FROM (n.imei, n.imsi);
    -- A result ends its run's claim; a module configured with no claim
    -- (a report synced from a station without one) holds one from then.
    UPDATE claims c SET finished = a.object FROM added a
        WHERE c.lot = a.lot AND c.imei = a.imei AND c.imsi = a.imsi AND c.run = a.run AND c.finished IS NULL;
    INSERT INTO claims (lot, imei, imsi, station, run, command_key, portless_key, lease_until, finished)
        SELECT DISTINCT ON (lot, imei, imsi) lot, imei, imsi, station, coalesce(run, ''), command_key, portless_key,
               now(), object
        FROM added WHERE result = 'configured' AND imei IS NOT NULL AND imsi IS NOT NULL
        ORDER BY lot, imei, imsi, seq
        ON CONFLICT DO NOTHING;
    RETURN NULL;
END $$;
ALTER FUNCTION results_added() SET search_path FROM CURRENT;
CREATE TRIGGER results_added AFTER INSERT ON results REFERENCING NEW TABLE AS added
    FOR EACH STATEMENT EXECUTE FUNCTION results_added();

-- A module's claim for a run, decided by the claims' key: claimed, or why
-- not (configured, other command, busy, unfinished, name taken), with
-- who, since when, and what else (the command the module has, or the
-- name's holder). A module whose claim ended in a failure is claimed
-- anew. The endpoint name is reserved in the same transaction, unique
-- on its server URI across the ledger. A command with no fixed port is
-- compared with the port left out.
CREATE FUNCTION claim_module(p_lot text, p_imei text, p_imsi text, p_station text, p_run text, p_command text,
                             p_port_fixed boolean, p_server_uri text, p_endpoint text,
                             OUT outcome text, OUT who text, OUT since text, OUT other text)
LANGUAGE plpgsql SECURITY DEFINER AS $$
DECLARE
    lease interval := (SELECT lease_seconds FROM ledger_settings LIMIT 1) * interval '1 second';
    c claims%ROWTYPE;
    r results%ROWTYPE;
    n names%ROWTYPE;
BEGIN
    INSERT INTO claims (lot, imei, imsi, station, run, command_key, portless_key, lease_until)
        VALUES (p_lot, p_imei, p_imsi, p_station, p_run, md5(p_command), md5(portless(p_command)), now() + lease)
        ON CONFLICT DO NOTHING;
    IF NOT FOUND THEN
        SELECT * INTO c FROM claims WHERE lot = p_lot AND imei = p_imei AND imsi = p_imsi FOR UPDATE;
        IF c.finished IS NULL AND c.run <> p_run THEN
            outcome := CASE WHEN c.lease_until > now() THEN 'busy' ELSE 'unfinished' END;
            who := c.station;
            since := to_char(c.claimed AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"');
            RETURN;
        END IF;
        SELECT * INTO r FROM results WHERE object = c.finished;
        IF c.finished IS NOT NULL AND r.result = 'configured' THEN
            who := r.station;
            since := to_char(r.started AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"');
            outcome := CASE WHEN c.command_key = md5(p_command) OR
                                 (NOT p_port_fixed AND c.portless_key = md5(portless(p_command)))
                            THEN 'configured' ELSE 'other command' END;
            IF outcome = 'other command' THEN
                other := r.line::json ->> 'command';
            END IF;
            RETURN;
        END IF;
        UPDATE claims SET station = p_station, run = p_run, command_key = md5(p_command),
                          portless_key = md5(portless(p_command)), claimed_by = session_user,
                          claimed = now(), lease_until = now() + lease, finished = NULL
            WHERE lot = p_lot AND imei = p_imei AND imsi = p_imsi;
    END IF;
    IF p_endpoint IS NOT NULL AND p_server_uri IS NOT NULL THEN
        INSERT INTO names (name_key, imei, imsi, lot, station)
            VALUES (md5(p_server_uri) || md5(p_endpoint), p_imei, p_imsi, p_lot, p_station) ON CONFLICT DO NOTHING;
        SELECT * INTO n FROM names WHERE name_key = md5(p_server_uri) || md5(p_endpoint);
        IF n.imei IS DISTINCT FROM p_imei OR n.imsi IS DISTINCT FROM p_imsi THEN
            RAISE EXCEPTION USING ERRCODE = 'VL001', MESSAGE = n.imei || ' (lot ' || n.lot || ', ' || n.station || ')';
        END IF;
    END IF;
    outcome := 'claimed';
EXCEPTION WHEN SQLSTATE 'VL001' THEN
    outcome := 'name taken';
    other := SQLERRM;
END $$;
ALTER FUNCTION claim_module(text, text, text, text, text, text, boolean, text, text) SET search_path FROM CURRENT;

-- The run's heartbeat: its claims' leases renewed, on the server's clock,
-- those of the run's own login alone.
CREATE FUNCTION renew_claims(p_run text, p_station text, p_lot text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER AS $$
DECLARE
    lease interval := (SELECT lease_seconds FROM ledger_settings LIMIT 1) * interval '1 second';
BEGIN
    UPDATE claims SET lease_until = now() + lease
        WHERE run = p_run AND finished IS NULL AND claimed_by = session_user;
    INSERT INTO runs AS r (run, station, lot) VALUES (p_run, p_station, p_lot)
        ON CONFLICT (run) DO UPDATE SET seen = now() WHERE r.claimed_by = session_user;
END $$;
ALTER FUNCTION renew_claims(text, text, text) SET search_path FROM CURRENT;
REVOKE EXECUTE ON FUNCTION claim_module(text, text, text, text, text, text, boolean, text, text),
    renew_claims(text, text, text) FROM PUBLIC;

CREATE VIEW lot_progress AS
SELECT t.lot, t.station,
       coalesce(sum(t.results) FILTER (WHERE t.result = 'configured'), 0) AS configured,
       coalesce(sum(t.results) FILTER (WHERE t.result = 'failed'), 0) AS failed,
       coalesce(sum(t.results) FILTER (WHERE t.result = 'interrupted'), 0) AS interrupted,
       (SELECT count(*) FROM results r
        WHERE r.lot = t.lot AND r.station = t.station AND r.result = 'configured'
          AND r.started > now() - interval '1 hour') AS configured_last_hour
FROM tallies t
GROUP BY t.lot, t.station;
)sql";

// claim_module as version 2 made it and version 3 makes it again (a
// ledger made by an early version 2 has one that decides before it locks).
const char claim_module[] = R"sql(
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
            since := )sql" VELD_UTC("c.claimed") R"sql(;
            RETURN;
        END IF;
        SELECT * INTO r FROM @S@.results WHERE object = c.finished;
        who := r.station;
        since := )sql" VELD_UTC("r.started") R"sql(;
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
)sql";

// Version 2: a station's login is trusted with nothing but the ledger's
// own functions, each run as the owner with a fixed search_path whose
// pg_temp comes last and every relation named with its schema (@S@), so
// that no temporary table or function of the caller's stands in for one
// of the ledger's. Results come in through add_results alone, their
// columns read from their lines, each kept with the login that added it
// and whether its run held the module's claim; a claim belongs to a run,
// a port (device) and a login, and only that port's result ends it; a
// name on a server is keyed by the server as the program spells it
// (scheme and host in lower case, the default port filled in, no
// trailing slash); runs record where they run and when they end.
const char step_2[] = R"sql(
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

)sql";

// The second half of step 2 comes after claim_module has been recreated, so its REVOKE and the
// grant loop can name the ten-argument signature that by then exists. give_back and release_claims
// each delete the claim, log it to releases and free any endpoint name it reserved that no result
// took (object null), all in the CTEs of one statement. release_claims is not SECURITY DEFINER and
// is revoked from PUBLIC, so only the owner runs it. The grant loop moves each login that could
// insert into results onto the functions alone.
const char step_2_rest[] = R"sql(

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
)sql";

// Version 3: a lot keeps its approved configuration (veldconf's
// settings, as manifest cells name them); a result keeps its code; what a
// dashboard reads is kept in step with the results by a trigger of its
// own, so that each view reads a row a module or an hour: each module's
// first and latest result, and the results of each hour by station,
// result and code.
#define VELD_COUNT_RESULTS(source)                                                                                 \
    "INSERT INTO @S@.hourly AS h (lot, station, hour, result, code, results) "                                    \
    "SELECT lot, station, date_trunc('hour', started), result, coalesce(code, ''), count(*) FROM " source          \
    " GROUP BY 1, 2, 3, 4, 5 ON CONFLICT (lot, station, hour, result, code) "                                     \
    "DO UPDATE SET results = h.results + excluded.results; "                                                        \
    "INSERT INTO @S@.module_state AS m (lot, imei, imsi, first_result, first_started, result, code, station, "     \
    "started, attempts, configured) "                                                                               \
    "SELECT lot, imei, coalesce(imsi, ''), (array_agg(result ORDER BY started, seq))[1], min(started), "            \
    "(array_agg(result ORDER BY started DESC, seq DESC))[1], (array_agg(code ORDER BY started DESC, seq DESC))[1], " \
    "(array_agg(station ORDER BY started DESC, seq DESC))[1], max(started), count(*), "                             \
    "bool_or(result = 'configured') FROM " source " WHERE imei IS NOT NULL GROUP BY 1, 2, 3 "                      \
    "ON CONFLICT (lot, imei, imsi) DO UPDATE SET "                                                                  \
    "first_result = CASE WHEN excluded.first_started < m.first_started THEN excluded.first_result "                 \
    "ELSE m.first_result END, first_started = least(m.first_started, excluded.first_started), "                    \
    "result = CASE WHEN excluded.started >= m.started THEN excluded.result ELSE m.result END, "                    \
    "code = CASE WHEN excluded.started >= m.started THEN excluded.code ELSE m.code END, "                          \
    "station = CASE WHEN excluded.started >= m.started THEN excluded.station ELSE m.station END, "                 \
    "started = greatest(m.started, excluded.started), attempts = m.attempts + excluded.attempts, "                 \
    "configured = m.configured OR excluded.configured;"
// Step 3 splices in VELD_COUNT_RESULTS twice: first over @S@.results, to fill hourly and
// module_state from every result already kept, then inside results_counted over added; the fill
// runs before the trigger is created, so no result is counted twice. Its merges keep the earliest
// first_result, an equal first_started leaving the stored one, and let the newcomer win a tie on
// started (>=), so two results at 10:00 in two calls leave the second call's. module_state stores
// a missing IMSI as '' because its key column is NOT NULL; module_latest turns it back into null.
const char step_3[] = R"sql(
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
)sql" VELD_COUNT_RESULTS("@S@.results") R"sql(
CREATE FUNCTION @S@.results_counted() RETURNS trigger LANGUAGE plpgsql SET search_path = @S@, pg_temp AS $$
BEGIN
    )sql" VELD_COUNT_RESULTS("added") R"sql(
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
)sql";
#undef VELD_COUNT_RESULTS

// Version 4: each lot's results as a chain (chain.hpp): a result added
// gets its lot's next link and a digest over its lot, id, line, link and
// the link before it's digest; chains holds each lot's last. The lots'
// chains are locked before anything is read, so that calls adding to one
// lot take their links one after the other, and a call adds every result
// it finds new or fails (no link is left out). add_results answers each
// result of the call with its link and digest, new or held before (a
// version 3 ledger's results have none), so that the caller keeps them
// outside the ledger.
const char step_4[] = R"sql(
ALTER TABLE @S@.results ADD COLUMN link bigint, ADD COLUMN digest bytea;
CREATE UNIQUE INDEX results_chained ON @S@.results (lot, link);
CREATE TABLE @S@.chains (
    lot text PRIMARY KEY REFERENCES @S@.lots,
    link bigint NOT NULL DEFAULT 0,
    digest bytea NOT NULL DEFAULT ''
);
ALTER FUNCTION @S@.add_results(text[], text[], text[], text[]) RENAME TO add_results_3;
CREATE FUNCTION @S@.add_results(p_lots text[], p_lines text[], p_uris text[], p_servers text[])
RETURNS TABLE (object text, lot text, link bigint, digest text, fresh boolean)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = @S@, pg_temp SET jit = off AS $$
#variable_conflict use_column
DECLARE
    x record;
    k integer;
    h_lots text[] := '{}';
    h_links bigint[] := '{}';
    h_digests bytea[] := '{}';
    held text[] := '{}';
    held_at bigint[] := '{}';
    head @S@.chains%ROWTYPE;
    lots text[] := '{}';
    objects text[] := '{}';
    at bigint[] := '{}';
    links bigint[] := '{}';
    digests bytea[] := '{}';
    -- each line's link and digest where it is new, null where not
    line_links bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_lines)]);
    line_digests bytea[] := array_fill(NULL::bytea, ARRAY[cardinality(p_lines)]);
BEGIN
    INSERT INTO @S@.chains (lot) SELECT DISTINCT l FROM unnest(p_lots) l
        WHERE EXISTS (SELECT 1 FROM @S@.lots o WHERE o.lot = l) ORDER BY l ON CONFLICT DO NOTHING;
    FOR x IN SELECT c.lot, c.link, c.digest FROM @S@.chains c WHERE c.lot = ANY (p_lots) ORDER BY c.lot FOR UPDATE
    LOOP
        h_lots := h_lots || x.lot;
        h_links := h_links || x.link;
        h_digests := h_digests || x.digest;
    END LOOP;
    FOR x IN
        SELECT t.n, t.l, k.lot, p.j ->> 'object' AS object,
               row_number() OVER (PARTITION BY p.j ->> 'object' ORDER BY t.n) = 1 AS first,
               h.line IS NULL AS fresh,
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
                      OR h.line <> t.l
                    THEN 'object ' || (p.j ->> 'object') || ' is in the ledger with other text than the report''s'
               END AS fault
        FROM unnest(p_lines, p_lots) WITH ORDINALITY AS t(l, lot, n)
        CROSS JOIN LATERAL (SELECT t.l::jsonb AS j OFFSET 0) p
        CROSS JOIN LATERAL (SELECT coalesce(p.j ->> 'lot', t.lot) AS lot) k
        LEFT JOIN LATERAL (SELECT r.line FROM @S@.results r WHERE r.object = p.j ->> 'object' OFFSET 0) h ON true
        ORDER BY t.n
    LOOP
        IF x.fault IS NOT NULL THEN
            PERFORM @S@.refuse_result(x.n, x.fault);
        END IF;
        CONTINUE WHEN NOT x.first;
        IF NOT x.fresh THEN
            held := held || x.object;
            held_at := held_at || x.n;
            CONTINUE;
        END IF;
        k := array_position(h_lots, x.lot);
        IF k IS NULL THEN
            -- A line whose lot is not the one the call gave with it.
            INSERT INTO @S@.chains (lot) VALUES (x.lot) ON CONFLICT DO NOTHING;
            SELECT * INTO head FROM @S@.chains c WHERE c.lot = x.lot FOR UPDATE;
            h_lots := h_lots || x.lot;
            h_links := h_links || head.link;
            h_digests := h_digests || head.digest;
            k := array_length(h_lots, 1);
        END IF;
        h_links[k] := h_links[k] + 1;
        h_digests[k] := sha256(convert_to(x.lot, 'UTF8') || '\x00'::bytea || convert_to(x.object, 'UTF8') ||
                               '\x00'::bytea || convert_to(x.l, 'UTF8') || int8send(h_links[k]) || h_digests[k]);
        line_links[x.n] := h_links[k];
        line_digests[x.n] := h_digests[k];
        at := at || x.n;
        objects := objects || x.object;
        lots := lots || x.lot;
        links := links || h_links[k];
        digests := digests || h_digests[k];
    END LOOP;
    INSERT INTO @S@.results (object, lot, imei, imsi, station, run, device, endpoint, server_uri, server,
                             command_key, portless_key, result, started, line, login, claim, name_key, link, digest)
    SELECT x.object, x.lot, x.j ->> 'imei', x.j ->> 'imsi', coalesce(x.j ->> 'station', ''), x.j ->> 'run',
           x.j ->> 'device', x.j ->> 'endpoint', nullif(x.u, ''), nullif(x.s, ''), md5(x.j ->> 'command'),
           md5(@S@.portless(x.j ->> 'command')), x.j ->> 'result', (x.j ->> 'started')::timestamptz, x.l,
           session_user,
           CASE WHEN c.run IS NOT NULL THEN 'held'
                WHEN EXISTS (SELECT 1 FROM @S@.releases r WHERE r.lot = x.lot AND r.imei = x.j ->> 'imei'
                                 AND r.imsi = x.j ->> 'imsi' AND r.run = x.j ->> 'run') THEN 'late'
                ELSE 'unclaimed' END,
           CASE WHEN nullif(x.s, '') IS NOT NULL AND x.j ->> 'endpoint' IS NOT NULL
                THEN md5(x.s) || md5(x.j ->> 'endpoint') END,
           x.link, x.digest
    FROM (
        SELECT t.n, t.l, t.u, t.s, p.j, coalesce(p.j ->> 'lot', t.lot) AS lot, p.j ->> 'object' AS object,
               t.link, t.digest
        FROM unnest(p_lines, p_lots, p_uris, p_servers, line_links, line_digests)
             WITH ORDINALITY AS t(l, lot, u, s, link, digest, n)
        CROSS JOIN LATERAL (SELECT t.l::jsonb AS j OFFSET 0) p
        WHERE t.link IS NOT NULL
    ) x
    LEFT JOIN @S@.claims c ON c.lot = x.lot AND c.imei = x.j ->> 'imei' AND c.imsi = x.j ->> 'imsi'
        AND c.run = x.j ->> 'run' AND c.device IS NOT DISTINCT FROM x.j ->> 'device'
        AND c.claimed_by = session_user AND c.finished IS NULL
    ORDER BY x.n;
    UPDATE @S@.chains c SET link = h.link, digest = h.digest
        FROM unnest(h_lots, h_links, h_digests) AS h(lot, link, digest)
        WHERE c.lot = h.lot AND c.link <> h.link;
    -- The new results' receipts as computed; those held before looked up.
    RETURN QUERY
        SELECT u.object, u.lot, u.link, u.digest, u.fresh FROM (
            SELECT a.object, a.lot, a.link, encode(a.digest, 'hex') AS digest, true AS fresh, a.n
            FROM unnest(objects, lots, links, digests, at) AS a(object, lot, link, digest, n)
            UNION ALL
            SELECT r.object, r.lot, r.link, encode(r.digest, 'hex'), false, o.n
            FROM unnest(held, held_at) AS o(object, n)
            CROSS JOIN LATERAL (SELECT * FROM @S@.results r WHERE r.object = o.object OFFSET 0) r
        ) u ORDER BY u.n;
END $$;
REVOKE EXECUTE ON FUNCTION @S@.add_results(text[], text[], text[], text[]) FROM PUBLIC;

-- Whoever could add results (a station role) can still, and whoever read
-- the results (a reader role) reads the chains.
DO $$
DECLARE
    g record;
BEGIN
    FOR g IN SELECT a.grantee::regrole AS grantee FROM pg_proc p, aclexplode(p.proacl) a
             WHERE p.oid = '@S@.add_results_3(text[], text[], text[], text[])'::regprocedure
               AND a.privilege_type = 'EXECUTE' AND a.grantee <> 0 AND a.grantee <> p.proowner LOOP
        EXECUTE format('GRANT EXECUTE ON FUNCTION @S@.add_results(text[], text[], text[], text[]) TO %s', g.grantee);
    END LOOP;
    FOR g IN SELECT DISTINCT grantee FROM information_schema.role_table_grants
             WHERE table_schema = current_schema() AND table_name = 'results' AND privilege_type = 'SELECT'
               AND grantee <> current_user LOOP
        EXECUTE format('GRANT SELECT ON @S@.chains TO %I', g.grantee);
    END LOOP;
END $$;
DROP FUNCTION @S@.add_results_3(text[], text[], text[], text[]);
)sql";

// Version 5: each line is parsed once as it comes in: the result's code
// is a column that add_results fills from the object it parsed, no longer
// one the server computes by parsing the line again; add_results keeps
// each new line's parsed object beside its link, so that the insert
// reads it rather than the text. A large line costs a parse, not three;
// a call's rows, which its sorts and the triggers' transition tables hold
// whole, stay in memory (work_mem) rather than going to disk; and a line
// long enough to be compressed is compressed with lz4, where the server
// has it, at a fraction of the default's cost.
const char step_5[] = R"sql(
ALTER TABLE @S@.results ALTER COLUMN code DROP EXPRESSION;
DO $$
BEGIN
    ALTER TABLE @S@.results ALTER COLUMN line SET COMPRESSION lz4;
EXCEPTION WHEN feature_not_supported THEN
    NULL;  -- a server built without lz4 keeps compressing as it did
END $$;
CREATE OR REPLACE FUNCTION @S@.add_results(p_lots text[], p_lines text[], p_uris text[], p_servers text[])
RETURNS TABLE (object text, lot text, link bigint, digest text, fresh boolean)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = @S@, pg_temp SET jit = off SET work_mem = '64MB' AS $$
#variable_conflict use_column
DECLARE
    x record;
    k integer;
    h_lots text[] := '{}';
    h_links bigint[] := '{}';
    h_digests bytea[] := '{}';
    held text[] := '{}';
    held_at bigint[] := '{}';
    head @S@.chains%ROWTYPE;
    lots text[] := '{}';
    objects text[] := '{}';
    at bigint[] := '{}';
    links bigint[] := '{}';
    digests bytea[] := '{}';
    -- each line's link and digest where it is new, null where not
    line_links bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_lines)]);
    line_digests bytea[] := array_fill(NULL::bytea, ARRAY[cardinality(p_lines)]);
    line_objects jsonb[] := array_fill(NULL::jsonb, ARRAY[cardinality(p_lines)]);
BEGIN
    INSERT INTO @S@.chains (lot) SELECT DISTINCT l FROM unnest(p_lots) l
        WHERE EXISTS (SELECT 1 FROM @S@.lots o WHERE o.lot = l) ORDER BY l ON CONFLICT DO NOTHING;
    FOR x IN SELECT c.lot, c.link, c.digest FROM @S@.chains c WHERE c.lot = ANY (p_lots) ORDER BY c.lot FOR UPDATE
    LOOP
        h_lots := h_lots || x.lot;
        h_links := h_links || x.link;
        h_digests := h_digests || x.digest;
    END LOOP;
    FOR x IN
        SELECT t.n, t.l, p.j, k.lot, p.j ->> 'object' AS object,
               row_number() OVER (PARTITION BY p.j ->> 'object' ORDER BY t.n) = 1 AS first,
               h.line IS NULL AS fresh,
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
                      OR h.line <> t.l
                    THEN 'object ' || (p.j ->> 'object') || ' is in the ledger with other text than the report''s'
               END AS fault
        FROM unnest(p_lines, p_lots) WITH ORDINALITY AS t(l, lot, n)
        CROSS JOIN LATERAL (SELECT t.l::jsonb AS j OFFSET 0) p
        CROSS JOIN LATERAL (SELECT coalesce(p.j ->> 'lot', t.lot) AS lot) k
        LEFT JOIN LATERAL (SELECT r.line FROM @S@.results r WHERE r.object = p.j ->> 'object' OFFSET 0) h ON true
        ORDER BY t.n
    LOOP
        IF x.fault IS NOT NULL THEN
            PERFORM @S@.refuse_result(x.n, x.fault);
        END IF;
        CONTINUE WHEN NOT x.first;
        IF NOT x.fresh THEN
            held := held || x.object;
            held_at := held_at || x.n;
            CONTINUE;
        END IF;
        k := array_position(h_lots, x.lot);
        IF k IS NULL THEN
            -- A line whose lot is not the one the call gave with it.
            INSERT INTO @S@.chains (lot) VALUES (x.lot) ON CONFLICT DO NOTHING;
            SELECT * INTO head FROM @S@.chains c WHERE c.lot = x.lot FOR UPDATE;
            h_lots := h_lots || x.lot;
            h_links := h_links || head.link;
            h_digests := h_digests || head.digest;
            k := array_length(h_lots, 1);
        END IF;
        h_links[k] := h_links[k] + 1;
        h_digests[k] := sha256(convert_to(x.lot, 'UTF8') || '\x00'::bytea || convert_to(x.object, 'UTF8') ||
                               '\x00'::bytea || convert_to(x.l, 'UTF8') || int8send(h_links[k]) || h_digests[k]);
        line_links[x.n] := h_links[k];
        line_digests[x.n] := h_digests[k];
        line_objects[x.n] := x.j;
        at := at || x.n;
        objects := objects || x.object;
        lots := lots || x.lot;
        links := links || h_links[k];
        digests := digests || h_digests[k];
    END LOOP;
    INSERT INTO @S@.results (object, lot, imei, imsi, station, run, device, endpoint, server_uri, server,
                             command_key, portless_key, result, started, line, login, claim, name_key, link, digest,
                             code)
    SELECT x.object, x.lot, x.j ->> 'imei', x.j ->> 'imsi', coalesce(x.j ->> 'station', ''), x.j ->> 'run',
           x.j ->> 'device', x.j ->> 'endpoint', nullif(x.u, ''), nullif(x.s, ''), md5(x.j ->> 'command'),
           md5(@S@.portless(x.j ->> 'command')), x.j ->> 'result', (x.j ->> 'started')::timestamptz, x.l,
           session_user,
           CASE WHEN c.run IS NOT NULL THEN 'held'
                WHEN EXISTS (SELECT 1 FROM @S@.releases r WHERE r.lot = x.lot AND r.imei = x.j ->> 'imei'
                                 AND r.imsi = x.j ->> 'imsi' AND r.run = x.j ->> 'run') THEN 'late'
                ELSE 'unclaimed' END,
           CASE WHEN nullif(x.s, '') IS NOT NULL AND x.j ->> 'endpoint' IS NOT NULL
                THEN md5(x.s) || md5(x.j ->> 'endpoint') END,
           x.link, x.digest, x.j ->> 'code'
    FROM (
        SELECT t.n, t.l, t.u, t.s, t.j, coalesce(t.j ->> 'lot', t.lot) AS lot, t.j ->> 'object' AS object,
               t.link, t.digest
        FROM unnest(p_lines, p_lots, p_uris, p_servers, line_links, line_digests, line_objects)
             WITH ORDINALITY AS t(l, lot, u, s, link, digest, j, n)
        WHERE t.link IS NOT NULL
    ) x
    LEFT JOIN @S@.claims c ON c.lot = x.lot AND c.imei = x.j ->> 'imei' AND c.imsi = x.j ->> 'imsi'
        AND c.run = x.j ->> 'run' AND c.device IS NOT DISTINCT FROM x.j ->> 'device'
        AND c.claimed_by = session_user AND c.finished IS NULL
    ORDER BY x.n;
    UPDATE @S@.chains c SET link = h.link, digest = h.digest
        FROM unnest(h_lots, h_links, h_digests) AS h(lot, link, digest)
        WHERE c.lot = h.lot AND c.link <> h.link;
    -- The new results' receipts as computed; those held before looked up.
    RETURN QUERY
        SELECT u.object, u.lot, u.link, u.digest, u.fresh FROM (
            SELECT a.object, a.lot, a.link, encode(a.digest, 'hex') AS digest, true AS fresh, a.n
            FROM unnest(objects, lots, links, digests, at) AS a(object, lot, link, digest, n)
            UNION ALL
            SELECT r.object, r.lot, r.link, encode(r.digest, 'hex'), false, o.n
            FROM unnest(held, held_at) AS o(object, n)
            CROSS JOIN LATERAL (SELECT * FROM @S@.results r WHERE r.object = o.object OFFSET 0) r
        ) u ORDER BY u.n;
END $$;
)sql";

// Version 6: limits before work, and how a claim ended a state of its
// own. add_results refuses, before it parses a line, a call of more lines
// than sync's batch and a line longer than the station's own limit, and
// takes only flat objects; the owner's sync of a run's result ends the
// run's claim. A claim's end is a column, ended ('result': finished names
// the result; 'refused': the ledger refused its result), kept by a
// trigger, so that no result's id is taken for a state. Every result has
// a link (those of older versions chained at the upgrade). A station's name
// and a run's id belong to the login that first used them.
const char step_6[] = R"sql(
-- Adds the lines, as version 5 did, but refuses a call over the limits
-- before it parses a line, and a line that is no flat object (the
-- readers' rule: what the ledger takes, export gives back); a result the
-- owner syncs (a station's report after an outage) is held by its run's
-- claim as the station's own would be, and ends it.
ALTER FUNCTION @S@.add_results(text[], text[], text[], text[]) RENAME TO add_results_5;
CREATE FUNCTION @S@.add_results(p_lots text[], p_lines text[], p_uris text[], p_servers text[])
RETURNS TABLE (object text, lot text, link bigint, digest text, fresh boolean)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = @S@, pg_temp SET jit = off SET work_mem = '64MB' AS $$
#variable_conflict use_column
DECLARE
    x record;
    k integer;
    h_lots text[] := '{}';
    h_links bigint[] := '{}';
    h_digests bytea[] := '{}';
    held text[] := '{}';
    held_at bigint[] := '{}';
    head @S@.chains%ROWTYPE;
    lots text[] := '{}';
    objects text[] := '{}';
    at bigint[] := '{}';
    links bigint[] := '{}';
    digests bytea[] := '{}';
    -- each line's link and digest where it is new, null where not
    line_links bigint[] := array_fill(NULL::bigint, ARRAY[cardinality(p_lines)]);
    line_digests bytea[] := array_fill(NULL::bytea, ARRAY[cardinality(p_lines)]);
    line_objects jsonb[] := array_fill(NULL::jsonb, ARRAY[cardinality(p_lines)]);
    over bigint;
BEGIN
    -- Limits before work: no line is parsed of a call over them.
    IF cardinality(p_lines) > 10000 THEN
        PERFORM @S@.refuse_result(10001, 'a call adds at most 10000 results');
    END IF;
    SELECT t.n INTO over FROM unnest(p_lines) WITH ORDINALITY AS t(l, n) WHERE octet_length(t.l) > 1048576 LIMIT 1;
    IF over IS NOT NULL THEN
        PERFORM @S@.refuse_result(over, 'the line is longer than 1048576 bytes');
    END IF;
    INSERT INTO @S@.chains (lot) SELECT DISTINCT l FROM unnest(p_lots) l
        WHERE EXISTS (SELECT 1 FROM @S@.lots o WHERE o.lot = l) ORDER BY l ON CONFLICT DO NOTHING;
    FOR x IN SELECT c.lot, c.link, c.digest FROM @S@.chains c WHERE c.lot = ANY (p_lots) ORDER BY c.lot FOR UPDATE
    LOOP
        h_lots := h_lots || x.lot;
        h_links := h_links || x.link;
        h_digests := h_digests || x.digest;
    END LOOP;
    FOR x IN
        SELECT t.n, t.l, p.j, k.lot, p.j ->> 'object' AS object,
               row_number() OVER (PARTITION BY p.j ->> 'object' ORDER BY t.n) = 1 AS first,
               h.line IS NULL AS fresh,
               CASE WHEN jsonb_typeof(p.j) IS DISTINCT FROM 'object'
                      OR NOT p.j ?& ARRAY['device', 'imei', 'imsi', 'command', 'result', 'started']
                      OR EXISTS (SELECT 1 FROM jsonb_each(p.j) e WHERE jsonb_typeof(e.value) IN ('object', 'array'))
                    THEN 'not a report object'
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
                      OR h.line <> t.l
                    THEN 'object ' || (p.j ->> 'object') || ' is in the ledger with other text than the report''s'
               END AS fault
        FROM unnest(p_lines, p_lots) WITH ORDINALITY AS t(l, lot, n)
        CROSS JOIN LATERAL (SELECT t.l::jsonb AS j OFFSET 0) p
        CROSS JOIN LATERAL (SELECT coalesce(p.j ->> 'lot', t.lot) AS lot) k
        LEFT JOIN LATERAL (SELECT r.line FROM @S@.results r WHERE r.object = p.j ->> 'object' OFFSET 0) h ON true
        ORDER BY t.n
    LOOP
        IF x.fault IS NOT NULL THEN
            PERFORM @S@.refuse_result(x.n, x.fault);
        END IF;
        CONTINUE WHEN NOT x.first;
        IF NOT x.fresh THEN
            held := held || x.object;
            held_at := held_at || x.n;
            CONTINUE;
        END IF;
        k := array_position(h_lots, x.lot);
        IF k IS NULL THEN
            -- A line whose lot is not the one the call gave with it.
            INSERT INTO @S@.chains (lot) VALUES (x.lot) ON CONFLICT DO NOTHING;
            SELECT * INTO head FROM @S@.chains c WHERE c.lot = x.lot FOR UPDATE;
            h_lots := h_lots || x.lot;
            h_links := h_links || head.link;
            h_digests := h_digests || head.digest;
            k := array_length(h_lots, 1);
        END IF;
        h_links[k] := h_links[k] + 1;
        h_digests[k] := sha256(convert_to(x.lot, 'UTF8') || '\x00'::bytea || convert_to(x.object, 'UTF8') ||
                               '\x00'::bytea || convert_to(x.l, 'UTF8') || int8send(h_links[k]) || h_digests[k]);
        line_links[x.n] := h_links[k];
        line_digests[x.n] := h_digests[k];
        line_objects[x.n] := x.j;
        at := at || x.n;
        objects := objects || x.object;
        lots := lots || x.lot;
        links := links || h_links[k];
        digests := digests || h_digests[k];
    END LOOP;
    INSERT INTO @S@.results (object, lot, imei, imsi, station, run, device, endpoint, server_uri, server,
                             command_key, portless_key, result, started, line, login, claim, name_key, link, digest,
                             code)
    SELECT x.object, x.lot, x.j ->> 'imei', x.j ->> 'imsi', coalesce(x.j ->> 'station', ''), x.j ->> 'run',
           x.j ->> 'device', x.j ->> 'endpoint', nullif(x.u, ''), nullif(x.s, ''), md5(x.j ->> 'command'),
           md5(@S@.portless(x.j ->> 'command')), x.j ->> 'result', (x.j ->> 'started')::timestamptz, x.l,
           session_user,
           CASE WHEN c.run IS NOT NULL THEN 'held'
                WHEN EXISTS (SELECT 1 FROM @S@.releases r WHERE r.lot = x.lot AND r.imei = x.j ->> 'imei'
                                 AND r.imsi = x.j ->> 'imsi' AND r.run = x.j ->> 'run') THEN 'late'
                ELSE 'unclaimed' END,
           CASE WHEN nullif(x.s, '') IS NOT NULL AND x.j ->> 'endpoint' IS NOT NULL
                THEN md5(x.s) || md5(x.j ->> 'endpoint') END,
           x.link, x.digest, x.j ->> 'code'
    FROM (
        SELECT t.n, t.l, t.u, t.s, t.j, coalesce(t.j ->> 'lot', t.lot) AS lot, t.j ->> 'object' AS object,
               t.link, t.digest
        FROM unnest(p_lines, p_lots, p_uris, p_servers, line_links, line_digests, line_objects)
             WITH ORDINALITY AS t(l, lot, u, s, link, digest, j, n)
        WHERE t.link IS NOT NULL
    ) x
    LEFT JOIN @S@.claims c ON c.lot = x.lot AND c.imei = x.j ->> 'imei' AND c.imsi = x.j ->> 'imsi'
        AND c.run = x.j ->> 'run' AND c.device IS NOT DISTINCT FROM x.j ->> 'device'
        AND (c.claimed_by = session_user OR pg_has_role(session_user, current_user, 'MEMBER')) AND c.finished IS NULL
    ORDER BY x.n;
    UPDATE @S@.chains c SET link = h.link, digest = h.digest
        FROM unnest(h_lots, h_links, h_digests) AS h(lot, link, digest)
        WHERE c.lot = h.lot AND c.link <> h.link;
    -- The new results' receipts as computed; those held before looked up.
    RETURN QUERY
        SELECT u.object, u.lot, u.link, u.digest, u.fresh FROM (
            SELECT a.object, a.lot, a.link, encode(a.digest, 'hex') AS digest, true AS fresh, a.n
            FROM unnest(objects, lots, links, digests, at) AS a(object, lot, link, digest, n)
            UNION ALL
            SELECT r.object, r.lot, r.link, encode(r.digest, 'hex'), false, o.n
            FROM unnest(held, held_at) AS o(object, n)
            CROSS JOIN LATERAL (SELECT * FROM @S@.results r WHERE r.object = o.object OFFSET 0) r
        ) u ORDER BY u.n;
END $$;
REVOKE EXECUTE ON FUNCTION @S@.add_results(text[], text[], text[], text[]) FROM PUBLIC;
-- Whoever could add results (a station role) can still.
DO $$
DECLARE
    g record;
BEGIN
    FOR g IN SELECT a.grantee::regrole AS grantee FROM pg_proc p, aclexplode(p.proacl) a
             WHERE p.oid = '@S@.add_results_5(text[], text[], text[], text[])'::regprocedure
               AND a.privilege_type = 'EXECUTE' AND a.grantee <> 0 AND a.grantee <> p.proowner LOOP
        EXECUTE format('GRANT EXECUTE ON FUNCTION @S@.add_results(text[], text[], text[], text[]) TO %s', g.grantee);
    END LOOP;
END $$;
DROP FUNCTION @S@.add_results_5(text[], text[], text[], text[]);
-- A result the owner syncs for a run that held the module's claim ends
-- that claim, as the station's own result would have.
CREATE FUNCTION @S@.results_synced() RETURNS trigger LANGUAGE plpgsql SET search_path = @S@, pg_temp AS $$
BEGIN
    UPDATE @S@.claims c SET finished = a.object FROM added a
        WHERE a.claim = 'held' AND a.login <> c.claimed_by AND pg_has_role(a.login, current_user, 'MEMBER')
          AND c.lot = a.lot AND c.imei = a.imei AND c.imsi = a.imsi AND c.run = a.run
          AND c.device IS NOT DISTINCT FROM a.device AND c.finished IS NULL;
    RETURN NULL;
END $$;
CREATE TRIGGER results_synced AFTER INSERT ON @S@.results REFERENCING NEW TABLE AS added
    FOR EACH STATEMENT EXECUTE FUNCTION @S@.results_synced();

ALTER TABLE @S@.claims ADD COLUMN ended text CHECK (ended IN ('result', 'refused'));
UPDATE @S@.claims SET ended = CASE WHEN finished = 'refused' AND refused IS NOT NULL THEN 'refused' ELSE 'result' END
    WHERE finished IS NOT NULL;
ALTER TABLE @S@.claims ADD CONSTRAINT claims_ended CHECK ((finished IS NULL) = (ended IS NULL));
-- A claim finished by anything but finish_refused ended by its result; a
-- claim open again has not ended.
CREATE FUNCTION @S@.claim_ended() RETURNS trigger LANGUAGE plpgsql SET search_path = @S@, pg_temp AS $$
BEGIN
    NEW.ended := CASE WHEN NEW.finished IS NULL THEN NULL ELSE coalesce(NEW.ended, 'result') END;
    RETURN NEW;
END $$;
CREATE TRIGGER claim_ended BEFORE INSERT OR UPDATE ON @S@.claims FOR EACH ROW EXECUTE FUNCTION @S@.claim_ended();
CREATE OR REPLACE FUNCTION @S@.finish_refused(p_lot text, p_imei text, p_imsi text, p_run text, p_device text,
                                              p_why text)
RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = @S@, pg_temp AS $$
    UPDATE @S@.claims SET finished = 'refused', ended = 'refused', refused = p_why
        WHERE lot = p_lot AND imei = p_imei AND imsi = p_imsi AND run = p_run
          AND device IS NOT DISTINCT FROM p_device AND claimed_by = session_user AND finished IS NULL;
$$;
-- Every result is in its lot's chain: those a ledger held from before it
-- kept chains (or that came in without a link) are chained after its last
-- link, in the order they came, so that receipts given before stay true;
-- from here no row is without a link.
ALTER TABLE @S@.results DISABLE TRIGGER results_kept;
DO $$
DECLARE
    x record;
    head @S@.chains%ROWTYPE;
BEGIN
    FOR x IN SELECT r.object, r.lot, r.line FROM @S@.results r WHERE coalesce(r.link, 0) <= 0 ORDER BY r.lot, r.seq
    LOOP
        INSERT INTO @S@.chains (lot) VALUES (x.lot) ON CONFLICT DO NOTHING;
        SELECT * INTO head FROM @S@.chains c WHERE c.lot = x.lot;
        head.link := head.link + 1;
        head.digest := sha256(convert_to(x.lot, 'UTF8') || '\x00'::bytea || convert_to(x.object, 'UTF8') ||
                              '\x00'::bytea || convert_to(x.line, 'UTF8') || int8send(head.link) || head.digest);
        UPDATE @S@.results SET link = head.link, digest = head.digest WHERE object = x.object;
        UPDATE @S@.chains SET link = head.link, digest = head.digest WHERE lot = x.lot;
    END LOOP;
END $$;
ALTER TABLE @S@.results ENABLE TRIGGER results_kept;
ALTER TABLE @S@.results ALTER COLUMN link SET NOT NULL, ALTER COLUMN digest SET NOT NULL,
    ADD CONSTRAINT results_linked CHECK (link > 0);

-- A station's name and a run's id belong to the login that first used
-- them (claimed, renewed, or named in a result it added); the owner, and
-- a superuser, speak for any. Names used before are their first login's.
CREATE TABLE @S@.station_logins (station text PRIMARY KEY, login name NOT NULL);
CREATE TABLE @S@.run_logins (run text PRIMARY KEY, login name NOT NULL);
INSERT INTO @S@.station_logins (station, login)
    SELECT DISTINCT ON (station) station, claimed_by FROM @S@.runs
    WHERE NOT pg_has_role(claimed_by, current_user, 'MEMBER') ORDER BY station, first_seen;
INSERT INTO @S@.run_logins (run, login)
    SELECT run, claimed_by FROM @S@.runs WHERE NOT pg_has_role(claimed_by, current_user, 'MEMBER');
INSERT INTO @S@.station_logins (station, login)
    SELECT DISTINCT ON (station) station, login FROM @S@.results
    WHERE station <> '' AND NOT pg_has_role(login, current_user, 'MEMBER') ORDER BY station, seq
    ON CONFLICT DO NOTHING;
INSERT INTO @S@.run_logins (run, login)
    SELECT DISTINCT ON (run) run, login FROM @S@.results
    WHERE run <> '' AND NOT pg_has_role(login, current_user, 'MEMBER') ORDER BY run, seq
    ON CONFLICT DO NOTHING;
-- Refuses a station or run (null or empty: none) that is another login's;
-- one not seen before becomes the caller's. Called by the owner's
-- functions, where current_user is the owner.
CREATE FUNCTION @S@.speaks_for(p_station text, p_run text) RETURNS void
LANGUAGE plpgsql SET search_path = @S@, pg_temp AS $$
DECLARE
    holder name;
BEGIN
    IF pg_has_role(session_user, current_user, 'MEMBER') THEN
        RETURN;
    END IF;
    IF coalesce(p_station, '') <> '' THEN
        SELECT login INTO holder FROM @S@.station_logins WHERE station = p_station;
        IF NOT FOUND THEN
            INSERT INTO @S@.station_logins (station, login) VALUES (p_station, session_user) ON CONFLICT DO NOTHING;
            SELECT login INTO holder FROM @S@.station_logins WHERE station = p_station;
        END IF;
        IF holder <> session_user THEN
            RAISE EXCEPTION USING ERRCODE = 'VL003',
                MESSAGE = format('station %s is login %s''s, not %s''s', p_station, holder, session_user);
        END IF;
    END IF;
    IF coalesce(p_run, '') <> '' THEN
        SELECT login INTO holder FROM @S@.run_logins WHERE run = p_run;
        IF NOT FOUND THEN
            INSERT INTO @S@.run_logins (run, login) VALUES (p_run, session_user) ON CONFLICT DO NOTHING;
            SELECT login INTO holder FROM @S@.run_logins WHERE run = p_run;
        END IF;
        IF holder <> session_user THEN
            RAISE EXCEPTION USING ERRCODE = 'VL003',
                MESSAGE = format('run %s is login %s''s, not %s''s', p_run, holder, session_user);
        END IF;
    END IF;
END $$;
REVOKE EXECUTE ON FUNCTION @S@.speaks_for(text, text) FROM PUBLIC;
-- The results a login adds speak for its own stations and runs alone.
CREATE FUNCTION @S@.results_speak() RETURNS trigger LANGUAGE plpgsql SET search_path = @S@, pg_temp AS $$
DECLARE
    x record;
BEGIN
    IF pg_has_role(session_user, current_user, 'MEMBER') THEN
        RETURN NULL;
    END IF;
    FOR x IN SELECT DISTINCT a.station, a.run FROM added a ORDER BY a.station, a.run LOOP
        PERFORM @S@.speaks_for(x.station, x.run);
    END LOOP;
    RETURN NULL;
END $$;
CREATE TRIGGER results_speak AFTER INSERT ON @S@.results REFERENCING NEW TABLE AS added
    FOR EACH STATEMENT EXECUTE FUNCTION @S@.results_speak();
CREATE OR REPLACE FUNCTION @S@.renew_claims(p_run text, p_station text, p_lot text, p_machine text, p_process text,
                                            OUT lease integer, OUT held text[])
LANGUAGE plpgsql SECURITY DEFINER SET search_path = @S@, pg_temp AS $$
BEGIN
    PERFORM @S@.speaks_for(p_station, p_run);
    SELECT lease_seconds INTO lease FROM @S@.ledger_settings LIMIT 1;
    WITH renewed AS (
        UPDATE @S@.claims SET lease_until = now() + lease * interval '1 second'
            WHERE run = p_run AND finished IS NULL AND claimed_by = session_user
            RETURNING imei || ';' || imsi AS module)
    SELECT coalesce(array_agg(module ORDER BY module), '{}') INTO held FROM renewed;
    INSERT INTO @S@.runs AS r (run, station, lot, machine, process) VALUES (p_run, p_station, p_lot, p_machine, p_process)
        ON CONFLICT (run) DO UPDATE SET seen = now() WHERE r.claimed_by = session_user AND r.ended IS NULL;
END $$;
-- A module's claim, decided as before but by how the claim ended (one
-- the ledger refused is claimed anew whatever result holds that id), for
-- a station and run of the caller's own; who holds a module busy is told
-- by station and since when alone.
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
    PERFORM @S@.speaks_for(p_station, p_run);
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
               OR k.ended = 'refused'
               OR (k.ended = 'result' AND NOT EXISTS (SELECT 1 FROM @S@.results x
                                                       WHERE x.object = k.finished AND x.result = 'configured'))
        RETURNING * INTO c;
    IF NOT FOUND THEN
        -- The statement found the claim and holds its row: it is there.
        SELECT * INTO c FROM @S@.claims WHERE lot = p_lot AND imei = p_imei AND imsi = p_imsi;
        IF c.finished IS NULL THEN
            outcome := CASE WHEN c.lease_until > now() THEN 'busy' ELSE 'unfinished' END;
            who := c.station;
            -- Where the holder runs is its own login's to know (a run found
            -- dead on this machine is given back), nobody else's.
            IF c.claimed_by = session_user THEN
                holder_run := c.run;
                SELECT machine, process INTO holder_machine, holder_process FROM @S@.runs WHERE run = c.run;
            END IF;
            since := )sql" VELD_UTC("c.claimed") R"sql(;
            RETURN;
        END IF;
        SELECT * INTO r FROM @S@.results WHERE object = c.finished;
        who := r.station;
        since := )sql" VELD_UTC("r.started") R"sql(;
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
)sql";

}  // namespace

// Returns the script that brings a ledger from step n - 1 to step n, with @S@ left in it; any n
// outside 1 to 6 returns an empty string.
std::string schema_step(int n) {
    // Each script changes only what the earlier steps left: step 2 reads step 1's tables, step 4
    // renames the add_results made in step 2, and step 6 renames the one that step 5 replaced, so
    // a ledger at step k needs steps k + 1 onward in turn.
    switch (n) {
        // Step 1 names no schema: its objects go into the session's current schema, and SET
        // search_path FROM CURRENT pins results_added, claim_module and renew_claims to it. Its
        // trigger ends a claim only where the result's lot, module and run match an open one, then
        // gives a configured module without a claim a finished one, so a later claim_module
        // answers configured or other command. names keeps the first configured holder of each
        // server-and-endpoint key by seq, and a later configured result for another module goes
        // into clashes.
        case 1: return step_1;
        // The order is required: step_2 drops the nine-argument claim_module and renew_claims,
        // claim_module then creates the ten-argument form with p_device, and step_2_rest creates
        // the rest before revoking and granting by those signatures. step_2 turns results_kept off
        // around its UPDATEs of results, which that trigger would refuse, and on again after them.
        // When veldconf.servers is unset or empty it reads '{}', so each older result's server,
        // and so its name_key, is null and it drops out of names and clashes.
        case 2: return std::string(step_2) + claim_module + step_2_rest;
        // Step 3 runs claim_module again first; CREATE OR REPLACE with the same ten-argument
        // signature keeps the grants step 2 gave. Its upsert takes over the row only when the same
        // run, device and login reclaim an open claim, or when the result that finished the claim
        // did not configure the module; otherwise NOT FOUND leads to an answer. An open claim of
        // run R1 asked for by run R2 answers busy while lease_until is ahead and unfinished once
        // it has passed; a claim finished by a configured result answers configured when the
        // command's md5 matches, else other command.
        case 3: return std::string(claim_module) + step_3;
        // add_results is renamed rather than dropped, so the grant loop can copy its EXECUTE
        // grantees onto the new one before it goes. Chain rows are locked in lot order, the same
        // order in every call. A line repeated in one call gets one link: its first place is
        // chained, later copies with the same text are passed over, and a copy with other text
        // refuses the whole call through refuse_result. Link n's digest is sha256 of lot, a zero
        // byte, object, a zero byte, the line, n as eight big-endian bytes, and link n - 1's
        // digest, which for link 1 is the chain's empty default.
        case 4: return step_4;
        // DROP EXPRESSION turns code into a plain column that keeps its values, so add_results
        // must fill it from then on. The lz4 change sits in a block that swallows
        // feature_not_supported, so the step still succeeds on a server without lz4. line_objects
        // carries each new line's parsed jsonb from the loop to the insert by its place n, so the
        // insert does not cast the text again.
        case 5: return step_5;
        // Limits are tested before any line is cast to jsonb: 10001 lines are refused at place
        // 10001, and otherwise the first line over 1048576 bytes is refused at its own place. A
        // line must hold device, imei, imsi, command, result and started, none of them nested.
        // Results without a link are chained in lot and seq order with results_kept off; link then
        // becomes NOT NULL and positive. speaks_for lets members of the owner role through; for
        // anyone else the first login to name a station or run keeps it, and another login naming
        // it raises VL003.
        case 6: return step_6;
        // n of 0, or of 7 and above, leaves the switch here.
        default: break;
    }
    return "";
}

}  // namespace veld
