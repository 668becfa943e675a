-- Version 7: no session holds another's lot. A call's results go in
-- without waiting for their lot's chain; they are linked, in the order
-- they came, by the first call that finds the chain free (this one, where
-- it can), so that a session keeping its transaction open holds back the
-- links of others' results, never the results. A result taken before its
-- link is answered with none (link 0): the station asks again. Each lot
-- has its chain's row from its making, so that no call waits for another
-- to make it. The owner's functions wait at most 2 s for a lock.
ALTER TABLE @S@.results ALTER COLUMN link DROP NOT NULL, ALTER COLUMN digest DROP NOT NULL,
    ADD CONSTRAINT results_link_and_digest CHECK ((link IS NULL) = (digest IS NULL));
CREATE INDEX results_unlinked ON @S@.results (lot, seq) WHERE link IS NULL;
INSERT INTO @S@.chains (lot) SELECT lot FROM @S@.lots ON CONFLICT DO NOTHING;
CREATE FUNCTION @S@.lot_chained() RETURNS trigger LANGUAGE plpgsql SET search_path = @S@, pg_temp AS $$
BEGIN
    INSERT INTO @S@.chains (lot) VALUES (NEW.lot) ON CONFLICT DO NOTHING;
    RETURN NULL;
END $$;
CREATE TRIGGER lot_chained AFTER INSERT ON @S@.lots FOR EACH ROW EXECUTE FUNCTION @S@.lot_chained();

-- A result's link, given once, is the only change a result takes.
DROP TRIGGER results_kept ON @S@.results;
CREATE TRIGGER results_kept BEFORE DELETE OR TRUNCATE ON @S@.results
    FOR EACH STATEMENT EXECUTE FUNCTION @S@.results_kept();
CREATE FUNCTION @S@.results_linked() RETURNS trigger LANGUAGE plpgsql SET search_path = @S@, pg_temp AS $$
BEGIN
    IF OLD.link IS NULL AND NEW.link IS NOT NULL
       AND to_jsonb(NEW) - 'link' - 'digest' = to_jsonb(OLD) - 'link' - 'digest' THEN
        RETURN NEW;
    END IF;
    RAISE EXCEPTION 'results are kept as they came: none is changed or deleted';
END $$;
CREATE TRIGGER results_linked BEFORE UPDATE ON @S@.results FOR EACH ROW EXECUTE FUNCTION @S@.results_linked();

-- Links the results of each lot that have none, in the order they came,
-- where the lot's chain is free or becomes free within p_wait_ms (0: at
-- once); a chain another session holds longer is passed over. Each lot's
-- chain is taken in the lots' order, so that two calls never wait on each
-- other for long.
CREATE FUNCTION @S@.link_results(p_lots text[], p_wait_ms integer) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = @S@, pg_temp SET lock_timeout = '2s' AS $$
DECLARE
    l text;
    head @S@.chains%ROWTYPE;
    x record;
    objects text[];
    links bigint[];
    digests bytea[];
BEGIN
    IF p_wait_ms > 0 THEN
        PERFORM pg_catalog.set_config('lock_timeout', p_wait_ms || 'ms', true);  -- until the function returns
    END IF;
    FOR l IN SELECT DISTINCT u FROM unnest(p_lots) u WHERE u IS NOT NULL ORDER BY u LOOP
        BEGIN
            IF p_wait_ms > 0 THEN
                SELECT * INTO head FROM @S@.chains c WHERE c.lot = l FOR UPDATE;
            ELSE
                SELECT * INTO head FROM @S@.chains c WHERE c.lot = l FOR UPDATE SKIP LOCKED;
            END IF;
        EXCEPTION WHEN lock_not_available THEN
            CONTINUE;  -- held past the wait: the lot's next call links them
        END;
        CONTINUE WHEN NOT FOUND;
        objects := '{}';
        links := '{}';
        digests := '{}';
        FOR x IN SELECT r.seq, r.object, r.line FROM @S@.results r WHERE r.lot = l AND r.link IS NULL ORDER BY r.seq
        LOOP
            head.link := head.link + 1;
            head.digest := pg_catalog.sha256(pg_catalog.convert_to(l, 'UTF8') || '\x00'::bytea ||
                                             pg_catalog.convert_to(x.object, 'UTF8') || '\x00'::bytea ||
                                             pg_catalog.convert_to(x.line, 'UTF8') || pg_catalog.int8send(head.link) ||
                                             head.digest);
            objects := objects || x.object;
            links := links || head.link;
            digests := digests || head.digest;
        END LOOP;
        CONTINUE WHEN cardinality(objects) = 0;
        UPDATE @S@.results r SET link = t.link, digest = t.digest
            FROM unnest(objects, links, digests) AS t(object, link, digest) WHERE r.object = t.object;
        UPDATE @S@.chains SET link = head.link, digest = head.digest WHERE lot = l;
    END LOOP;
END $$;
REVOKE EXECUTE ON FUNCTION @S@.link_results(text[], integer) FROM PUBLIC;

-- Adds the lines as version 6 did, without waiting for their lots'
-- chains: where the call's lots' chains are free, it links what waits in
-- them and then its own results as it adds them; the results of a lot
-- whose chain another session holds go in without links. Each is
-- answered with its link and digest (or none yet) and the digest of the
-- link before it, so that the caller can check the receipt against the
-- line it sent. A line whose command (where it has one) names no server
-- URI is refused, as the programs' readers refuse it.
-- A function replaced by another of the same name: the new one is
-- PUBLIC's to call by no one, and whoever could call the old one (a
-- station role) can call the new one instead, the old one no longer.
CREATE FUNCTION @S@.move_grants(p_from regprocedure, p_to regprocedure) RETURNS void
LANGUAGE plpgsql SET search_path = @S@, pg_temp AS $$
DECLARE
    g record;
BEGIN
    EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', p_to);
    EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', p_from);
    FOR g IN SELECT a.grantee::regrole AS grantee FROM pg_proc p, aclexplode(p.proacl) a
             WHERE p.oid = p_from AND a.privilege_type = 'EXECUTE' AND a.grantee <> 0 AND a.grantee <> p.proowner LOOP
        EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO %s', p_to, g.grantee);
        EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM %s', p_from, g.grantee);
    END LOOP;
END $$;
ALTER FUNCTION @S@.add_results(text[], text[], text[], text[]) RENAME TO add_results_6;
CREATE FUNCTION @S@.add_results(p_lots text[], p_lines text[], p_uris text[], p_servers text[])
RETURNS TABLE (object text, lot text, link bigint, digest text, previous text, fresh boolean)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = @S@, pg_temp SET jit = off SET work_mem = '64MB'
SET lock_timeout = '2s' AS $$
#variable_conflict use_column
DECLARE
    x record;
    k integer;
    h_lots text[] := '{}';     -- the chains this call holds, with their heads
    h_links bigint[] := '{}';
    h_digests bytea[] := '{}';
    firsts text[] := '{}';     -- each object's first line, in order: its id,
    made boolean[] := '{}';    -- whether this call added it,
    links bigint[] := '{}';    -- and its link, digest and the link before's
    digests bytea[] := '{}';   -- digest where this call linked it (else null)
    befores bytea[] := '{}';
    line_lots text[] := '{}';
    -- each line's parsed object, link and digest where it is new, null where not
    line_objects jsonb[] := pg_catalog.array_fill(NULL::jsonb, ARRAY[pg_catalog.cardinality(p_lines)]);
    line_links bigint[] := pg_catalog.array_fill(NULL::bigint, ARRAY[pg_catalog.cardinality(p_lines)]);
    line_digests bytea[] := pg_catalog.array_fill(NULL::bytea, ARRAY[pg_catalog.cardinality(p_lines)]);
    over bigint;
BEGIN
    -- Limits before work: no line is parsed of a call over them.
    IF pg_catalog.cardinality(p_lines) > 10000 THEN
        PERFORM @S@.refuse_result(10001, 'a call adds at most 10000 results');
    END IF;
    SELECT t.n INTO over FROM unnest(p_lines) WITH ORDINALITY AS t(l, n)
        WHERE pg_catalog.octet_length(t.l) > 1048576 LIMIT 1;
    IF over IS NOT NULL THEN
        PERFORM @S@.refuse_result(over, 'the line is longer than 1048576 bytes');
    END IF;
    -- A chain another station's call holds is theirs for milliseconds:
    -- waited for a quarter second; one held longer is passed over.
    PERFORM @S@.link_results(p_lots, 250);
    FOR x IN SELECT c.lot, c.link, c.digest FROM @S@.chains c WHERE c.lot = ANY (p_lots) ORDER BY c.lot
             FOR UPDATE SKIP LOCKED LOOP
        h_lots := h_lots || x.lot;
        h_links := h_links || x.link;
        h_digests := h_digests || x.digest;
    END LOOP;
    FOR x IN
        SELECT t.n, t.l, p.j, k.lot, p.j ->> 'object' AS object,
               pg_catalog.row_number() OVER (PARTITION BY p.j ->> 'object' ORDER BY t.n) = 1 AS first,
               h.line IS NULL AS fresh,
               CASE WHEN pg_catalog.jsonb_typeof(p.j) IS DISTINCT FROM 'object'
                      OR NOT p.j ?& ARRAY['device', 'imei', 'imsi', 'command', 'result', 'started']
                      OR EXISTS (SELECT 1 FROM pg_catalog.jsonb_each(p.j) e
                                 WHERE pg_catalog.jsonb_typeof(e.value) IN ('object', 'array'))
                    THEN 'not a report object'
                    WHEN p.j ->> 'object' IS NULL THEN 'the object has no id ("object")'
                    WHEN p.j ->> 'command' IS NOT NULL AND coalesce(t.u, '') = ''
                    THEN 'the command names no server URI'
                    WHEN k.lot IS NULL THEN 'the object names no lot; give one with --lot'
                    WHEN coalesce(p.j ->> 'result', '') NOT IN ('configured', 'failed', 'skipped', 'interrupted')
                    THEN 'the object has no result'
                    WHEN coalesce(p.j ->> 'started', '') !~
                         '^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])T([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?Z$'
                    THEN '"started" is no moment in UTC'
                    WHEN NOT EXISTS (SELECT 1 FROM @S@.lots o WHERE o.lot = k.lot)
                    THEN 'no lot ' || k.lot || ' in the ledger; make it with: veldconf-ledger lot --new ' || k.lot
                    WHEN t.l <> pg_catalog.first_value(t.l) OVER (PARTITION BY p.j ->> 'object' ORDER BY t.n)
                      OR h.line <> t.l
                    THEN 'object ' || (p.j ->> 'object') || ' is in the ledger with other text than the report''s'
               END AS fault
        FROM unnest(p_lines, p_lots, p_uris) WITH ORDINALITY AS t(l, lot, u, n)
        CROSS JOIN LATERAL (SELECT t.l::jsonb AS j OFFSET 0) p
        CROSS JOIN LATERAL (SELECT coalesce(p.j ->> 'lot', t.lot) AS lot) k
        LEFT JOIN LATERAL (SELECT r.line FROM @S@.results r WHERE r.object = p.j ->> 'object' OFFSET 0) h ON true
        ORDER BY t.n
    LOOP
        IF x.fault IS NOT NULL THEN
            PERFORM @S@.refuse_result(x.n, x.fault);
        END IF;
        CONTINUE WHEN NOT x.first;
        firsts := firsts || x.object;
        made := made || x.fresh;
        line_lots := line_lots || x.lot;
        k := CASE WHEN x.fresh THEN pg_catalog.array_position(h_lots, x.lot) END;
        IF k IS NULL THEN
            -- held before, or in a chain this call does not hold: looked up below
            links := links || NULL::bigint;
            digests := digests || NULL::bytea;
            befores := befores || NULL::bytea;
        ELSE
            befores := befores || h_digests[k];
            h_links[k] := h_links[k] + 1;
            h_digests[k] := pg_catalog.sha256(pg_catalog.convert_to(x.lot, 'UTF8') || '\x00'::bytea ||
                                              pg_catalog.convert_to(x.object, 'UTF8') || '\x00'::bytea ||
                                              pg_catalog.convert_to(x.l, 'UTF8') || pg_catalog.int8send(h_links[k]) ||
                                              h_digests[k]);
            links := links || h_links[k];
            digests := digests || h_digests[k];
            line_links[x.n] := h_links[k];
            line_digests[x.n] := h_digests[k];
        END IF;
        CONTINUE WHEN NOT x.fresh;
        line_objects[x.n] := x.j;
    END LOOP;
    INSERT INTO @S@.results (object, lot, imei, imsi, station, run, device, endpoint, server_uri, server,
                             command_key, portless_key, result, started, line, login, claim, name_key, link, digest,
                             code)
    SELECT x.object, x.lot, x.j ->> 'imei', x.j ->> 'imsi', coalesce(x.j ->> 'station', ''), x.j ->> 'run',
           x.j ->> 'device', x.j ->> 'endpoint', nullif(x.u, ''), nullif(x.s, ''), pg_catalog.md5(x.j ->> 'command'),
           pg_catalog.md5(@S@.portless(x.j ->> 'command')), x.j ->> 'result', (x.j ->> 'started')::timestamptz, x.l,
           session_user,
           CASE WHEN c.run IS NOT NULL THEN 'held'
                WHEN EXISTS (SELECT 1 FROM @S@.releases r WHERE r.lot = x.lot AND r.imei = x.j ->> 'imei'
                                 AND r.imsi = x.j ->> 'imsi' AND r.run = x.j ->> 'run') THEN 'late'
                ELSE 'unclaimed' END,
           CASE WHEN nullif(x.s, '') IS NOT NULL AND x.j ->> 'endpoint' IS NOT NULL
                THEN pg_catalog.md5(x.s) || pg_catalog.md5(x.j ->> 'endpoint') END,
           x.link, x.digest, x.j ->> 'code'
    FROM (
        SELECT t.n, t.l, t.u, t.s, t.j, coalesce(t.j ->> 'lot', t.lot) AS lot, t.j ->> 'object' AS object,
               t.link, t.digest
        FROM unnest(p_lines, p_lots, p_uris, p_servers, line_objects, line_links, line_digests)
             WITH ORDINALITY AS t(l, lot, u, s, j, link, digest, n)
        WHERE t.j IS NOT NULL
    ) x
    LEFT JOIN @S@.claims c ON c.lot = x.lot AND c.imei = x.j ->> 'imei' AND c.imsi = x.j ->> 'imsi'
        AND c.run = x.j ->> 'run' AND c.device IS NOT DISTINCT FROM x.j ->> 'device'
        AND (c.claimed_by = session_user OR pg_catalog.pg_has_role(session_user, current_user, 'MEMBER'))
        AND c.finished IS NULL
    ORDER BY x.n;
    UPDATE @S@.chains c SET link = h.link, digest = h.digest
        FROM unnest(h_lots, h_links, h_digests) AS h(lot, link, digest)
        WHERE c.lot = h.lot AND c.link <> h.link;
    -- Lines naming a lot other than the call's, linked where their chains are free.
    PERFORM @S@.link_results(line_lots, 0);
    -- Each object's receipt: as this call linked it, else as the ledger
    -- holds it now.
    RETURN QUERY
        SELECT u.object, u.lot, u.link, u.digest, u.previous, u.made FROM (
            SELECT f.object, r.lot, coalesce(r.link, 0) AS link, coalesce(pg_catalog.encode(r.digest, 'hex'), '') AS digest,
                   coalesce(pg_catalog.encode(b.digest, 'hex'), '') AS previous, f.made, f.k
            FROM unnest(firsts, made, links) WITH ORDINALITY AS f(object, made, link, k)
            CROSS JOIN LATERAL (SELECT * FROM @S@.results r WHERE r.object = f.object OFFSET 0) r
            LEFT JOIN @S@.results b ON b.lot = r.lot AND b.link = r.link - 1
            WHERE f.link IS NULL
            UNION ALL
            SELECT f.object, f.lot, f.link, pg_catalog.encode(f.digest, 'hex'), pg_catalog.encode(f.before, 'hex'),
                   f.made, f.k
            FROM unnest(firsts, line_lots, made, links, digests, befores)
                 WITH ORDINALITY AS f(object, lot, made, link, digest, before, k)
            WHERE f.link IS NOT NULL
        ) u ORDER BY u.k;
END $$;
-- Whoever could add results (a station role) can still. Linking is the
-- owner's (its verify links what waits); a reader's verify reads what is
-- there.
SELECT @S@.move_grants('@S@.add_results_6(text[], text[], text[], text[])',
                       '@S@.add_results(text[], text[], text[], text[])');
DROP FUNCTION @S@.add_results_6(text[], text[], text[], text[]);
-- A manifest row keeps the file it came from, so that a lot's manifest of
-- several files names each row by its file and line.
ALTER TABLE @S@.manifest ADD COLUMN file text;

-- A module claimed that is configured in another lot of the ledger is
-- answered with that lot (in other), so that the station names it; a
-- claim another run holds, with when its lease runs out (in other), so
-- that a station that finds that run dead can say when it may be given
-- back.
CREATE INDEX modules_by_module ON @S@.modules (imei, imsi);
ALTER FUNCTION @S@.claim_module(text, text, text, text, text, text, text, boolean, text, text) RENAME TO claim_module_6;
CREATE FUNCTION @S@.claim_module(p_lot text, p_imei text, p_imsi text, p_station text, p_run text, p_device text,
                                 p_command text, p_port_fixed boolean, p_server text, p_endpoint text,
                                 OUT outcome text, OUT who text, OUT since text, OUT other text, OUT lease integer,
                                 OUT holder_run text, OUT holder_machine text, OUT holder_process text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = @S@, pg_temp AS $$
BEGIN
    SELECT * INTO outcome, who, since, other, lease, holder_run, holder_machine, holder_process
        FROM @S@.claim_module_6(p_lot, p_imei, p_imsi, p_station, p_run, p_device, p_command, p_port_fixed, p_server,
                                p_endpoint);
    IF outcome = 'claimed' THEN
        SELECT m.lot INTO other FROM @S@.modules m
            WHERE m.imei = p_imei AND m.imsi = p_imsi AND m.lot <> p_lot AND m.configured > 0 ORDER BY m.lot LIMIT 1;
    ELSIF outcome IN ('busy', 'unfinished') THEN
        SELECT pg_catalog.to_char(c.lease_until AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"') INTO other
            FROM @S@.claims c WHERE c.lot = p_lot AND c.imei = p_imei AND c.imsi = p_imsi;
    END IF;
END $$;
SELECT @S@.move_grants('@S@.claim_module_6(text, text, text, text, text, text, text, boolean, text, text)',
                       '@S@.claim_module(text, text, text, text, text, text, text, boolean, text, text)');

-- No owner's function waits longer for a row another session holds: a
-- claim's module held by a transaction that does not end is refused.
DO $$
DECLARE
    f record;
BEGIN
    FOR f IN SELECT p.oid::regprocedure AS f FROM pg_proc p
             WHERE p.pronamespace = '@S@'::regnamespace AND p.prosecdef LOOP
        EXECUTE format('ALTER FUNCTION %s SET lock_timeout = %L', f.f, '2s');
    END LOOP;
END $$;
DROP FUNCTION @S@.move_grants(regprocedure, regprocedure);
