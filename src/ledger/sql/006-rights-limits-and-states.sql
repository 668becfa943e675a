-- Version 6: limits before work, and how a claim ended a state of its
-- own. add_results refuses, before it parses a line, a call of more lines
-- than sync's batch and a line longer than the station's own limit, and
-- takes only flat objects; the owner's sync of a run's result ends the
-- run's claim. A claim's end is a column, ended ('result': finished names
-- the result; 'refused': the ledger refused its result), kept by a
-- trigger, so that no result's id is taken for a state. Every result has
-- a link (those of older versions chained at the upgrade). A station's name
-- and a run's id belong to the login that first used them.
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
-- (A login since dropped, or one in the owner's role, holds none.)
INSERT INTO @S@.station_logins (station, login)
    SELECT DISTINCT ON (station) station, claimed_by FROM @S@.runs JOIN pg_roles o ON o.rolname = claimed_by
    WHERE NOT pg_has_role(o.oid, current_user, 'MEMBER') ORDER BY station, first_seen;
INSERT INTO @S@.run_logins (run, login)
    SELECT run, claimed_by FROM @S@.runs JOIN pg_roles o ON o.rolname = claimed_by
    WHERE NOT pg_has_role(o.oid, current_user, 'MEMBER');
INSERT INTO @S@.station_logins (station, login)
    SELECT DISTINCT ON (station) station, login FROM @S@.results JOIN pg_roles o ON o.rolname = login
    WHERE station <> '' AND NOT pg_has_role(o.oid, current_user, 'MEMBER') ORDER BY station, seq
    ON CONFLICT DO NOTHING;
INSERT INTO @S@.run_logins (run, login)
    SELECT DISTINCT ON (run) run, login FROM @S@.results JOIN pg_roles o ON o.rolname = login
    WHERE run <> '' AND NOT pg_has_role(o.oid, current_user, 'MEMBER') ORDER BY run, seq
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
-- A station login's configured results that no claim of its run held,
-- counted by lot, station and login, so that status lists them apart;
-- the owner's syncs are its own to vouch for.
CREATE TABLE @S@.unclaimed (
    lot text NOT NULL,
    station text NOT NULL,
    login name NOT NULL,
    results bigint NOT NULL,
    PRIMARY KEY (lot, station, login)
);
INSERT INTO @S@.unclaimed (lot, station, login, results)
    SELECT r.lot, r.station, r.login, count(*) FROM @S@.results r JOIN pg_roles o ON o.rolname = r.login
    WHERE r.claim = 'unclaimed' AND r.result = 'configured' AND NOT pg_has_role(o.oid, current_user, 'MEMBER')
    GROUP BY r.lot, r.station, r.login;
CREATE FUNCTION @S@.results_unclaimed() RETURNS trigger LANGUAGE plpgsql SET search_path = @S@, pg_temp AS $$
BEGIN
    IF pg_has_role(session_user, current_user, 'MEMBER') THEN
        RETURN NULL;
    END IF;
    INSERT INTO @S@.unclaimed AS u (lot, station, login, results)
        SELECT a.lot, a.station, a.login, count(*) FROM added a WHERE a.claim = 'unclaimed' AND a.result = 'configured'
        GROUP BY a.lot, a.station, a.login
        ON CONFLICT (lot, station, login) DO UPDATE SET results = u.results + excluded.results;
    RETURN NULL;
END $$;
CREATE TRIGGER results_unclaimed AFTER INSERT ON @S@.results REFERENCING NEW TABLE AS added
    FOR EACH STATEMENT EXECUTE FUNCTION @S@.results_unclaimed();
-- Whoever read the results (a reader role) reads the new tables too.
DO $$
DECLARE
    g record;
BEGIN
    FOR g IN SELECT DISTINCT grantee FROM information_schema.role_table_grants
             WHERE table_schema = current_schema() AND table_name = 'results' AND privilege_type = 'SELECT'
               AND grantee <> current_user LOOP
        EXECUTE format('GRANT SELECT ON @S@.station_logins, @S@.run_logins, @S@.unclaimed TO %I', g.grantee);
    END LOOP;
END $$;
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
