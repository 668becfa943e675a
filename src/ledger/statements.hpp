// Every statement the programs send the ledger, beside the schema that
// defines what they use; their columns are read by the names given here.
#pragma once

// A moment as every program writes one: UTC, milliseconds, a Z.
#define VELD_UTC(column) "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

namespace veld {
namespace statement {

constexpr char schema_made[] = "SELECT to_regclass('ledger_schema') IS NOT NULL AS made";
constexpr char schema_table[] = "CREATE TABLE IF NOT EXISTS ledger_schema (version integer NOT NULL)";
constexpr char schema_version[] = "SELECT version FROM ledger_schema";
constexpr char schema_set_version[] = "DELETE FROM ledger_schema; INSERT INTO ledger_schema (version) VALUES (%d)";
// Names found in the first schema of the login's search path (where the
// ledger is), then in the catalogue; temporary tables never shadow them.
constexpr char pin_search_path[] =
    "SELECT pg_catalog.set_config('search_path', pg_catalog.quote_ident(s) || ', pg_catalog, pg_temp', false) "
    "FROM pg_catalog.current_schema() s WHERE s IS NOT NULL";
// What init holds the database to: its encoding, and who owns the
// schema the ledger is made in (owns: the owner, or a role it is in).
constexpr char database_facts[] =
    "SELECT pg_catalog.pg_encoding_to_char(d.encoding) AS encoding, n.nspname AS schema, "
    "pg_catalog.pg_get_userbyid(n.nspowner) AS schema_owner, current_user AS owner, "
    "pg_catalog.pg_has_role(current_user, n.nspowner, 'USAGE') AS owns "
    "FROM pg_catalog.pg_database d JOIN pg_catalog.pg_namespace n ON n.nspname = pg_catalog.current_schema() "
    "WHERE d.datname = pg_catalog.current_database()";
// What a role ($1, or public) may still do that the ledger's promise
// forbids: make objects in its schema, temporary tables in its database,
// large objects.
constexpr char open_rights[] =
    "SELECT pg_catalog.has_schema_privilege($1, pg_catalog.current_schema(), 'CREATE') AS may_create, "
    "pg_catalog.has_database_privilege($1, pg_catalog.current_database(), 'TEMPORARY') AS may_temp, "
    "pg_catalog.has_function_privilege($1, 'pg_catalog.lo_from_bytea(oid, bytea)', 'EXECUTE') AS may_store";
constexpr char schema_name[] = "SELECT current_schema() AS name";
constexpr char init_lock[] = "SELECT pg_advisory_xact_lock(hashtext('veldconf-ledger init'))";
constexpr char set_lease[] = "UPDATE ledger_settings SET lease_seconds = $1";
constexpr char old_servers[] = "SELECT DISTINCT server_uri FROM results WHERE server_uri IS NOT NULL";
constexpr char set_servers[] = "SELECT set_config('veldconf.servers', $1, true)";

constexpr char lot_exists[] = "SELECT 1 FROM lots WHERE lot = $1";
constexpr char lot_add[] = "INSERT INTO lots (lot) VALUES ($1) ON CONFLICT DO NOTHING";
// $2: the configuration, a JSON object of (option name, value).
constexpr char config_set[] = "UPDATE lots SET config = $2::jsonb WHERE lot = $1 AND config IS NULL";
constexpr char config_same[] = "SELECT config = $2::jsonb AS same FROM lots WHERE lot = $1";
constexpr char config_read[] =
    "SELECT c.key AS key, c.value AS value FROM lots, jsonb_each_text(config) c WHERE lot = $1 ORDER BY c.key";
// Two manifests added at once to one lot are checked one after the other.
constexpr char lot_lock[] = "SELECT 1 FROM lots WHERE lot = $1 FOR UPDATE";
// What was done in a lot, under its row's lock, before it is removed;
// then its manifest, its chain and its row.
constexpr char lot_done[] =
    "SELECT (SELECT count(*) FROM results WHERE lot = $1) AS results, "
    "(SELECT count(*) FROM claims WHERE lot = $1) AS claims";
constexpr char lot_manifest_remove[] = "DELETE FROM manifest WHERE lot = $1";
constexpr char lot_chain_remove[] = "DELETE FROM chains WHERE lot = $1";
constexpr char lot_remove[] = "DELETE FROM lots WHERE lot = $1";
// $2: the rows, a JSON array of {"imei", "cells", "line", "file"}.
#define VELD_INCOMING_ROWS "jsonb_to_recordset($2::jsonb) AS i(imei text, cells jsonb, line integer, file text)"
constexpr char manifest_other_values[] =
    "SELECT i.line AS line, i.imei AS imei, m.line AS held FROM " VELD_INCOMING_ROWS
    " JOIN manifest m ON m.lot = $1 AND m.imei = i.imei WHERE m.cells <> i.cells ORDER BY i.line LIMIT 1";
constexpr char manifest_add[] = "INSERT INTO manifest (lot, imei, cells, line, file) SELECT $1, imei, cells, line, file FROM "
                                VELD_INCOMING_ROWS " ORDER BY line ON CONFLICT DO NOTHING";
#undef VELD_INCOMING_ROWS
constexpr char manifest_read[] =
    "SELECT m.line AS line, m.imei AS imei, coalesce(m.file, '') AS file, c.key AS key, c.value AS value FROM manifest m "
    "LEFT JOIN LATERAL jsonb_each_text(m.cells) c ON true WHERE m.lot = $1 ORDER BY m.line, m.imei, c.key";

// Each result of the call: object, lot, link, digest (hex), the link
// before's digest (hex), fresh (new). $2: the lines, a line end between
// two (none holds one), split by the server, with no array's quoting to
// undo.
constexpr char add_results[] =
    "SELECT object, lot, link, digest, previous, fresh "
    "FROM add_results($1::text[], string_to_array($2::text, E'\\n'), $3::text[], $4::text[])";
// The lot's results without links linked first, where the login may link
// them, waiting a while for a chain another session holds.
constexpr char link_lot[] =
    "SELECT link_results(ARRAY[$1::text], 2000) "
    "WHERE has_function_privilege('link_results(text[], integer)', 'EXECUTE')";
// A lot's chain as verify walks it (chain.hpp), in one snapshot with its
// head.
constexpr char chain_head[] = "SELECT link, encode(digest, 'hex') AS digest FROM chains WHERE lot = $1";
constexpr char chain_rows[] =
    "SELECT object, coalesce(imei, '') AS imei, line, link, encode(digest, 'hex') AS digest, "
    "coalesce(imsi, '') AS imsi, station, coalesce(run, '') AS run, coalesce(device, '') AS device, "
    "coalesce(endpoint, '') AS endpoint, coalesce(server_uri, '') AS server_uri, result, "
    VELD_UTC("started") " AS started, coalesce(code, '') AS code FROM results "
    "WHERE lot = $1 ORDER BY link NULLS LAST, seq";
constexpr char lines[] = "SELECT line FROM results WHERE lot = $1 ORDER BY seq";
// Each module's result, as every count reads it.
constexpr char latest_lines[] =
    "SELECT r.line FROM module_state m JOIN results r ON r.lot = m.lot AND r.seq = m.seq WHERE m.lot = $1 "
    "ORDER BY m.imei, m.imsi";
constexpr char left[] =
    "SELECT m.imei AS imei FROM manifest m WHERE m.lot = $1 AND NOT EXISTS (SELECT 1 FROM results r "
    "WHERE r.lot = m.lot AND r.imei = m.imei AND r.result = 'configured') ORDER BY m.imei";
// A lot's numbers, as the dashboard reads them.
#define VELD_NUMBERS                                                                                               \
    "n.planned, n.configured, n.failed, n.remaining, n.open_claims, n.not_in_manifest, "                           \
    "n.not_in_manifest_configured, n.attempted, n.first_pass, coalesce(n.first_pass_yield_percent::text, '') AS yield"
constexpr char lots[] =
    "SELECT l.lot AS lot, " VELD_UTC("l.created") " AS created, " VELD_NUMBERS " "
    "FROM lots l JOIN lot_numbers n ON n.lot = l.lot ORDER BY l.created, l.lot";
constexpr char progress[] = "SELECT " VELD_NUMBERS " FROM lot_numbers n WHERE n.lot = $1";
#undef VELD_NUMBERS
constexpr char lease[] = "SELECT lease_seconds AS lease FROM ledger_settings LIMIT 1";
// The roles that hold a right (reading the results, or calling the
// station's functions), as the catalogue, which every login reads, says;
// the ledger's owner, and whether the login reads the table $2 (a table
// it was refused a change to).
constexpr char holders[] =
    "SELECT current_user AS login, coalesce(string_agg(DISTINCT a.grantee::regrole::text, ', '), '') AS roles, "
    "pg_get_userbyid(min(o.owner)) AS owner, "
    "coalesce(has_table_privilege(to_regclass(nullif($2, '')), 'SELECT'), false) AS reads "
    "FROM (SELECT relacl AS acl, relowner AS owner FROM pg_class WHERE $1 = 'read' AND oid = 'results'::regclass "
    "UNION ALL SELECT proacl, proowner FROM pg_proc WHERE $1 = 'call' AND "
    "oid = 'add_results(text[], text[], text[], text[])'::regprocedure) o "
    "LEFT JOIN LATERAL aclexplode(o.acl) a ON a.grantee <> o.owner AND a.grantee <> 0";

// The status of a lot, read in one snapshot; its statements look a few
// rows up each, which compiling them (JIT, set off by the estimates of a
// large table) would cost more than.
constexpr char status_begin[] = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET LOCAL jit = off";
// Each station's attempts by result, beside the modules it configured
// (counted once, not once a tally).
constexpr char tallies[] =
    "WITH p AS MATERIALIZED (SELECT station, modules_configured FROM lot_progress WHERE lot = $1) "
    "SELECT t.station, t.result, t.results, coalesce(p.modules_configured, 0) AS modules FROM tallies t "
    "LEFT JOIN p ON p.station = t.station WHERE t.lot = $1 ORDER BY t.station, t.result";
// A result listed names its server as the ledger compares servers. Each
// list starts from the few modules and names found, and looks their
// results up one by one (OFFSET 0 keeps each lookup a subquery of its
// own), whatever the statistics of a table that has just grown lead the
// planner to think.
#define VELD_LISTED                                                                                                \
    "SELECT coalesce(r.server, r.server_uri) AS server, r.endpoint AS endpoint, r.imei AS imei, r.imsi AS imsi, r.lot AS lot, "   \
    "r.station AS station, " VELD_UTC("r.started") " AS started, r.object AS object FROM "
constexpr char twice[] = VELD_LISTED
    "(SELECT lot, imei, imsi FROM modules WHERE lot = $1 AND configured > 1) m CROSS JOIN LATERAL "
    "(SELECT * FROM results r WHERE r.lot = m.lot AND r.imei = m.imei AND r.imsi = m.imsi "
    "AND r.result = 'configured' OFFSET 0) r ORDER BY r.imei, r.imsi, r.started, r.object";
constexpr char clashes[] = VELD_LISTED
    "(SELECT DISTINCT x.name_key FROM clashes c CROSS JOIN LATERAL "
    "(SELECT r.name_key, r.lot FROM results r WHERE r.object = c.object OFFSET 0) x CROSS JOIN LATERAL "
    "(SELECT n.lot FROM names n WHERE n.name_key = x.name_key OFFSET 0) n WHERE x.lot = $1 OR n.lot = $1) k "
    "CROSS JOIN LATERAL (SELECT * FROM results r WHERE r.name_key = k.name_key "
    "AND r.result = 'configured' OFFSET 0) r ORDER BY r.server, r.endpoint, r.started, r.object";
constexpr char unclaimed[] = "SELECT station, login, results FROM unclaimed WHERE lot = $1 ORDER BY station, login";
constexpr char late[] = VELD_LISTED "results r WHERE r.lot = $1 AND r.claim = 'late' ORDER BY r.started, r.object";
#undef VELD_LISTED
constexpr char unfinished[] =
    "SELECT imei, imsi, station, run, " VELD_UTC("claimed") " AS claimed, " VELD_UTC("lease_until")
    " AS lease_until FROM claims WHERE lot = $1 AND finished IS NULL AND lease_until < now() ORDER BY claimed";
// Twins: runs of one station name, each alive (not ended, seen within a
// lease), whose times overlap.
constexpr char twins[] =
    "WITH alive AS (SELECT * FROM runs WHERE lot = $1 AND ended IS NULL AND seen > now() - "
    "(SELECT lease_seconds FROM ledger_settings LIMIT 1) * interval '1 second') "
    "SELECT a.station AS station, string_agg(a.run, ', ' ORDER BY a.run) AS runs FROM alive a WHERE EXISTS "
    "(SELECT 1 FROM alive o WHERE o.station = a.station AND o.run <> a.run AND o.first_seen <= a.seen "
    "AND a.first_seen <= o.seen) GROUP BY a.station ORDER BY a.station";

// Several claims in one statement, each a row of the ten arrays, made in
// the order of their modules (two calls that claim the same modules lock
// them in one order), answered in the order given. An empty server or
// endpoint is none.
constexpr char claim[] =
    "SELECT c.outcome, c.who, c.since, c.other, c.lease, c.holder_run, c.holder_machine, c.holder_process FROM "
    "(SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], "
    "$8::text[], $9::text[], $10::text[]) WITH ORDINALITY "
    "AS u(lot, imei, imsi, station, run, device, command, fixed, server, endpoint, n) "
    "ORDER BY lot, imei, imsi, n OFFSET 0) q "
    "CROSS JOIN LATERAL claim_module(q.lot, q.imei, q.imsi, q.station, q.run, q.device, q.command, "
    "q.fixed::boolean, nullif(q.server, ''), nullif(q.endpoint, '')) c ORDER BY q.n";
constexpr char renew[] = "SELECT lease, held FROM renew_claims($1::text, $2::text, $3::text, $4::text, $5::text)";
constexpr char end_run[] = "SELECT end_run($1::text)";
constexpr char give_back[] = "SELECT give_back($1::text, $2::text, $3::text, $4::text, $5::text, $6::text, $7::text) AS given";
constexpr char finish_refused[] = "SELECT finish_refused($1::text, $2::text, $3::text, $4::text, $5::text, $6::text)";
constexpr char release[] =
    "SELECT imei, imsi, station, run, " VELD_UTC("claimed") " AS claimed, " VELD_UTC("lease_until")
    " AS lease_until FROM release_claims($1, $2, $3, $4, $5)";
constexpr char claim_of_module[] =
    "SELECT station, run, " VELD_UTC("lease_until") " AS lease_until, finished IS NOT NULL AS finished "
    "FROM claims WHERE lot = $1 AND imei = $2 AND imsi = $3";

}  // namespace statement
}  // namespace veld
