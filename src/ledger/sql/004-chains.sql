-- Version 4: each lot's results as a chain (chain.hpp): a result added
-- gets its lot's next link and a digest over its lot, id, line, link and
-- the link before it's digest; chains holds each lot's last. The lots'
-- chains are locked before anything is read, so that calls adding to one
-- lot take their links one after the other, and a call adds every result
-- it finds new or fails (no link is left out). add_results answers each
-- result of the call with its link and digest, new or held before (a
-- version 3 ledger's results have none), so that the caller keeps them
-- outside the ledger.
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
