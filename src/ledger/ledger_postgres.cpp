#include "ledger_postgres.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <libpq-fe.h>
#include <memory>

#include "password_file.hpp"
#include "report.hpp"
#include "schema.hpp"
#include "server_uri.hpp"
#include "socket_wait.hpp"
#include "statements.hpp"
#include "timestamp.hpp"

namespace veld {

namespace {

PGconn *conn(const postgres_ledger &pg) { return static_cast<PGconn *>(pg.connection); }

postgres_ledger &of(void *context) { return *static_cast<postgres_ledger *>(context); }

// libpq's messages end in a line end and may span lines: one line here.
std::string one_line(const char *message) {
    std::string text;
    for (const char *c = message == nullptr ? "" : message; *c != '\0'; ++c) {
        const bool blank = *c == '\n' || *c == '\t' || *c == ' ';
        if (!blank) text += *c;
        else if (!text.empty() && text.back() != ' ') text += ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

struct result_deleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using result = std::unique_ptr<PGresult, result_deleter>;

// The connection's own reason; false.
bool connection_failed(const postgres_ledger &pg, reason &why) {
    return fail(why, "the ledger: %s", one_line(PQerrorMessage(conn(pg))).c_str());
}

bool failed_with(const result &r, const postgres_ledger &pg, reason &why) {
    const char *primary = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return fail(why, "the ledger: %s", one_line(primary != nullptr ? primary : PQerrorMessage(conn(pg))).c_str());
}

// The column named name of row, empty where null.
std::string text_at(const result &r, int row, const char *name) {
    const int column = PQfnumber(r.get(), name);
    return column < 0 || PQgetisnull(r.get(), row, column) ? std::string() : PQgetvalue(r.get(), row, column);
}

long number_at(const result &r, int row, const char *name) { return std::atol(text_at(r, row, name).c_str()); }

// Drops the connection: a call passed its deadline.
bool drop(postgres_ledger &pg, reason &why) {
    pg.dropped = true;
    return fail(why, "no answer in time; the connection is dropped");
}

// Waits for the connection's socket until the call's deadline, in slices
// that see the caller give up.
bool wait_ready(postgres_ledger &pg, socket_ready ready, reason &why) {
    const long long now = steady_clock_ms();
    if (pg.give_up != nullptr && pg.give_up() && (pg.deadline_ms == 0 || pg.deadline_ms > now + 500)) {
        pg.deadline_ms = now + 500;
    }
    long slice = 100;
    if (pg.deadline_ms != 0) {
        if (now >= pg.deadline_ms) return drop(pg, why);
        slice = pg.deadline_ms - now < slice ? static_cast<long>(pg.deadline_ms - now) : slice;
    }
    wait_socket(PQsocket(conn(pg)), ready, slice);
    return true;
}

// Connected, anew where the connection was lost or dropped, within the
// deadline. Each operation starts here; no statement within one
// connects again, so that no transaction goes on outside itself.
bool connected(postgres_ledger &pg, reason &why) {
    PGconn *c = conn(pg);
    if (!pg.dropped && PQstatus(c) == CONNECTION_OK) return true;
    const auto unreachable = [&]() {
        return fail(why, "cannot reach the ledger: %s", one_line(PQerrorMessage(c)).c_str());
    };
    if (PQresetStart(c) == 0) return unreachable();
    pg.dropped = false;
    for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;; state = PQresetPoll(c)) {
        if (state == PGRES_POLLING_OK) return PQsetnonblocking(c, 1) == 0;
        if (state == PGRES_POLLING_FAILED) return unreachable();
        const socket_ready ready = state == PGRES_POLLING_READING ? socket_ready::read : socket_ready::write;
        do {
            if (!wait_ready(pg, ready, why)) return false;
        } while (!wait_socket(PQsocket(c), ready, 0));
    }
}

// Sends the statement (whole: a large one waits for the socket too).
bool send(postgres_ledger &pg, const char *sql, const std::vector<const std::string *> &params, reason &why) {
    PGconn *c = conn(pg);
    if (pg.dropped) return fail(why, "the connection was dropped");
    std::vector<const char *> values;
    for (const std::string *p : params) values.push_back(p == nullptr ? nullptr : p->c_str());
    const int sent = params.empty() ? PQsendQuery(c, sql)
                                    : PQsendQueryParams(c, sql, static_cast<int>(values.size()), nullptr,
                                                        values.data(), nullptr, nullptr, 0);
    if (sent != 1) return connection_failed(pg, why);
    for (int left = PQflush(c); left != 0; left = PQflush(c)) {
        if (left < 0) return connection_failed(pg, why);
        if (!wait_ready(pg, socket_ready::either, why)) return false;
        if (PQconsumeInput(c) == 0) return connection_failed(pg, why);
    }
    return true;
}

// The next result of what was sent (null at the end), waited for.
bool next_result(postgres_ledger &pg, result &out, reason &why) {
    PGconn *c = conn(pg);
    while (PQisBusy(c) != 0) {
        if (!wait_ready(pg, socket_ready::read, why)) return false;
        if (PQconsumeInput(c) == 0) return connection_failed(pg, why);
    }
    out.reset(PQgetResult(c));
    return true;
}

// sql (with parameters, or several statements without) run; out holds
// its last result, or the first that failed, whose reason why then
// holds.
bool run(postgres_ledger &pg, const char *sql, const std::vector<const std::string *> &params, result &out,
         reason &why) {
    if (!send(pg, sql, params, why)) return false;
    bool done = true;
    for (result r; next_result(pg, r, why);) {
        if (!r) return done;
        if (!done) continue;
        const ExecStatusType status = PQresultStatus(r.get());
        done = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || failed_with(r, pg, why);
        out = std::move(r);
    }
    return false;
}

bool run(postgres_ledger &pg, const char *sql, reason &why) {
    result r;
    return run(pg, sql, {}, r, why);
}

// A statement that is a transaction of its own and may be sent again: on
// a connection lost (the server restarted, the network back) but not
// dropped, connected anew and sent once more.
bool run_again(postgres_ledger &pg, const char *sql, const std::vector<const std::string *> &params, result &out,
               reason &why) {
    if (!connected(pg, why)) return false;
    if (run(pg, sql, params, out, why)) return true;
    if (pg.dropped || PQstatus(conn(pg)) != CONNECTION_BAD) return false;
    return connected(pg, why) && run(pg, sql, params, out, why);
}

// A transaction on the connection, rolled back unless committed, also
// when it goes out of scope.
struct transaction {
    postgres_ledger &pg;
    bool open;

    transaction(postgres_ledger &on, const char *begin, reason &why)
        : pg(on), open(connected(on, why) && run(on, begin, why)) {}
    transaction(const transaction &) = delete;
    transaction &operator=(const transaction &) = delete;
    ~transaction() {
        reason ignored;
        if (open && !pg.dropped && PQstatus(conn(pg)) == CONNECTION_OK) run(pg, "ROLLBACK", ignored);
    }
    bool commit(reason &why) {
        open = false;
        return run(pg, "COMMIT", why);
    }
};

bool lot_exists(void *context, const std::string &lot, bool &exists, reason &why) {
    result r;
    if (!run_again(of(context), statement::lot_exists, {&lot}, r, why)) return false;
    exists = PQntuples(r.get()) == 1;
    return true;
}

// The rows as a JSON array of {"imei", "cells", "line"}.
std::string rows_json(const std::vector<manifest_entry> &rows) {
    std::string json = "[";
    for (const manifest_entry &row : rows) {
        std::string cells;
        for (const auto &cell : row.cells) {
            write_json_member(string_sink(cells), cell.first.c_str(), cell.second.data(), cell.second.size());
        }
        if (!cells.empty()) cells.resize(cells.size() - 2);  // the last ", "
        json += json.size() > 1 ? ", {" : "{";
        write_json_member(string_sink(json), "imei", row.imei.data(), row.imei.size());
        json += "\"cells\": {" + cells + "}, \"line\": " + std::to_string(row.line) + "}";
    }
    return json + "]";
}

// The configuration as a JSON object.
std::string config_json(const lot_config &config) {
    std::string json;
    for (const auto &setting : config) {
        write_json_member(string_sink(json), setting.first.c_str(), setting.second.data(), setting.second.size());
    }
    if (!json.empty()) json.resize(json.size() - 2);  // the last ", "
    return "{" + json + "}";
}

// The lot locked takes config, where it has none; the same again is
// passed over.
bool set_config(postgres_ledger &pg, const std::string &lot, const lot_config &config, reason &why) {
    if (config.empty()) return true;
    const std::string json = config_json(config);
    result r;
    if (!run(pg, statement::config_set, {&lot, &json}, r, why) ||
        !run(pg, statement::config_same, {&lot, &json}, r, why)) {
        return false;
    }
    return text_at(r, 0, "same") == "t" || fail(why, "lot %s has another configuration; a lot's is set once",
                                               lot.c_str());
}

bool add_lot_rows(postgres_ledger &pg, const std::string &lot, const lot_config &config,
                  const std::vector<manifest_entry> &rows, bool &created, std::size_t &added, reason &why) {
    result r;
    if (!run(pg, statement::lot_add, {&lot}, r, why)) return false;
    created = std::strcmp(PQcmdTuples(r.get()), "1") == 0;
    added = 0;
    if (!run(pg, statement::lot_lock, {&lot}, r, why) || !set_config(pg, lot, config, why)) return false;
    if (rows.empty()) return true;
    const std::string json = rows_json(rows);
    if (!run(pg, statement::manifest_other_values, {&lot, &json}, r, why)) return false;
    if (PQntuples(r.get()) == 1) {
        return fail(why, "line %s: module %s is in the lot with other values (its line %s there)",
                    text_at(r, 0, "line").c_str(), text_at(r, 0, "imei").c_str(), text_at(r, 0, "held").c_str());
    }
    if (!run(pg, statement::manifest_add, {&lot, &json}, r, why)) return false;
    added = std::strtoull(PQcmdTuples(r.get()), nullptr, 10);
    return true;
}

bool add_lot(void *context, const std::string &lot, const lot_config &config, const std::vector<manifest_entry> &rows,
             bool &created, std::size_t &added, reason &why) {
    transaction t(of(context), "BEGIN", why);
    return t.open && add_lot_rows(t.pg, lot, config, rows, created, added, why) && t.commit(why);
}

bool read_config_in(postgres_ledger &pg, const std::string &lot, lot_config &config, reason &why, bool again) {
    result r;
    if (!(again ? run_again(pg, statement::config_read, {&lot}, r, why)
                : run(pg, statement::config_read, {&lot}, r, why))) {
        return false;
    }
    config.clear();
    for (int i = 0; i < PQntuples(r.get()); ++i) config.emplace_back(text_at(r, i, "key"), text_at(r, i, "value"));
    return true;
}

bool read_config(void *context, const std::string &lot, lot_config &config, reason &why) {
    return read_config_in(of(context), lot, config, why, true);
}

bool read_manifest(void *context, const std::string &lot, std::vector<manifest_entry> &rows, reason &why) {
    result r;
    if (!run_again(of(context), statement::manifest_read, {&lot}, r, why)) return false;
    // A lot's rows are one set by IMEI: rows of two files may share a line.
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const std::string imei = text_at(r, i, "imei");
        if (rows.empty() || rows.back().imei != imei) rows.push_back({number_at(r, i, "line"), imei, {}});
        if (PQgetisnull(r.get(), i, PQfnumber(r.get(), "key")) == 0) {
            rows.back().cells.emplace_back(text_at(r, i, "key"), text_at(r, i, "value"));
        }
    }
    return true;
}

// A text[] literal of the texts: each in double quotes, its quotes and
// backslashes escaped.
std::string text_array(const std::vector<const std::string *> &texts) {
    std::string out = "{";
    for (const std::string *text : texts) {
        if (out.size() > 1) out += ',';
        out += '"';
        for (char c : *text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

// A batch's rows as add_results takes them: each line with its lot (the
// lot given, for a line that names none), its command's server URI and
// its server as compared. The other columns the ledger reads from the
// line itself.
struct batch_arrays {
    std::string lots, lines, uris, servers;
};

batch_arrays arrays_of(const std::vector<result_row> &batch) {
    std::vector<std::string> servers;
    servers.reserve(batch.size());
    std::vector<const std::string *> lots, lines, uris, keys;
    for (const result_row &row : batch) {
        servers.push_back(row.server_uri.empty() ? std::string() : server_key(row.server_uri));
        lots.push_back(&row.lot);
        lines.push_back(&row.line);
        uris.push_back(&row.server_uri);
    }
    for (const std::string &server : servers) keys.push_back(&server);
    return {text_array(lots), text_array(lines), text_array(uris), text_array(keys)};
}

// Each receipt of what add_results answered, to took where it is not null;
// the number of results new to the ledger.
std::size_t take_receipts(const result &r, receipt_sink took, void *to) {
    std::size_t fresh = 0;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const receipt taken{text_at(r, i, "object"), text_at(r, i, "lot"), std::atoll(text_at(r, i, "link").c_str()),
                            text_at(r, i, "digest"), text_at(r, i, "fresh") == "t"};
        fresh += taken.fresh;
        if (took != nullptr) took(to, taken);
    }
    return fresh;
}

// A batch's rows added; a refusal names the row's line in its report.
bool add_batch(postgres_ledger &pg, const std::vector<result_row> &batch, std::size_t &added, receipt_sink took,
               void *to, reason &why) {
    const batch_arrays a = arrays_of(batch);
    result r;
    if (run(pg, statement::add_results, {&a.lots, &a.lines, &a.uris, &a.servers}, r, why)) {
        added += take_receipts(r, took, to);
        return true;
    }
    const char *at = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_DETAIL) : nullptr;
    const char *code = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    const long n = at == nullptr || code == nullptr || std::strcmp(code, "VL002") != 0 ? 0 : std::atol(at);
    if (n < 1 || static_cast<std::size_t>(n) > batch.size() || batch[n - 1].report_line == 0) return false;
    return fail(why, "line %ld: %s", batch[n - 1].report_line,
                one_line(PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY)).c_str());
}

// The source's rows, a batch at a time, until an empty one.
bool add_result_rows(postgres_ledger &pg, row_source next, void *source, std::size_t &added, receipt_sink took,
                     void *to, reason &why) {
    std::vector<result_row> batch;
    added = 0;
    for (;;) {
        if (!next(source, batch, why)) return false;
        if (batch.empty()) return true;
        if (!add_batch(pg, batch, added, took, to, why)) return false;
    }
}

bool add_results(void *context, row_source next, void *source, std::size_t &added, receipt_sink took, void *to,
                 reason &why) {
    transaction t(of(context), "BEGIN", why);
    return t.open && add_result_rows(t.pg, next, source, added, took, to, why) && t.commit(why);
}

void keep_receipt(void *to, const receipt &r) { *static_cast<receipt *>(to) = r; }

bool add_result(void *context, const result_row &row, receipt &taken, reason &why) {
    const batch_arrays a = arrays_of({row});
    result r;
    taken = {row.object, row.lot, 0, "", false};
    if (!run_again(of(context), statement::add_results, {&a.lots, &a.lines, &a.uris, &a.servers}, r, why)) {
        return false;
    }
    take_receipts(r, keep_receipt, &taken);
    return true;
}

void take_listed(const result &r, std::vector<listed_result> &list) {
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        list.push_back({text_at(r, i, "server"), text_at(r, i, "endpoint"), text_at(r, i, "imei"),
                        text_at(r, i, "imsi"), text_at(r, i, "lot"), text_at(r, i, "station"),
                        text_at(r, i, "started"), text_at(r, i, "object")});
    }
}

bool read_status_in(postgres_ledger &pg, const std::string &lot, lot_status &status, reason &why) {
    result r;
    if (!read_config_in(pg, lot, status.config, why, false) || !run(pg, statement::progress, {&lot}, r, why)) {
        return false;
    }
    status.progress = {number_at(r, 0, "planned"), number_at(r, 0, "configured"), number_at(r, 0, "failed"),
                       number_at(r, 0, "remaining"), number_at(r, 0, "open")};
    if (!run(pg, statement::tallies, {&lot}, r, why)) return false;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        status.counts.push_back({text_at(r, i, "station"), text_at(r, i, "result"),
                                 std::atoll(text_at(r, i, "results").c_str())});
    }
    if (!run(pg, statement::twice, {&lot}, r, why)) return false;
    take_listed(r, status.twice);
    if (!run(pg, statement::clashes, {&lot}, r, why)) return false;
    take_listed(r, status.clashes);
    if (!run(pg, statement::unfinished, {&lot}, r, why)) return false;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        status.claims.push_back({text_at(r, i, "imei"), text_at(r, i, "imsi"), text_at(r, i, "station"),
                                 text_at(r, i, "run"), text_at(r, i, "claimed"), text_at(r, i, "lease_until")});
    }
    if (!run(pg, statement::twins, {&lot}, r, why)) return false;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        status.twins.push_back({text_at(r, i, "station"), text_at(r, i, "runs")});
    }
    if (!run(pg, statement::late, {&lot}, r, why)) return false;
    take_listed(r, status.late);
    return true;
}

bool read_status(void *context, const std::string &lot, lot_status &status, reason &why) {
    transaction t(of(context), statement::status_begin, why);
    return t.open && read_status_in(t.pg, lot, status, why) && t.commit(why);
}

// The lines come a row at a time, so that a lot of any size costs one
// row's memory.
bool read_left(void *context, const std::string &lot, std::vector<std::string> &imeis, reason &why) {
    result r;
    if (!run_again(of(context), statement::left, {&lot}, r, why)) return false;
    for (int i = 0; i < PQntuples(r.get()); ++i) imeis.push_back(text_at(r, i, "imei"));
    return true;
}

bool read_lots(void *context, std::vector<lot_summary> &lots, reason &why) {
    result r;
    if (!run_again(of(context), statement::lots, {}, r, why)) return false;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        lots.push_back({text_at(r, i, "lot"), text_at(r, i, "created"), number_at(r, i, "planned"),
                        number_at(r, i, "configured"), number_at(r, i, "open")});
    }
    return true;
}

bool read_lines(void *context, const std::string &lot, bool latest, void (*each)(void *to, const std::string &line),
                void *to, reason &why) {
    postgres_ledger &pg = of(context);
    if (!connected(pg, why) || !send(pg, latest ? statement::latest_lines : statement::lines, {&lot}, why)) {
        return false;
    }
    if (PQsetSingleRowMode(conn(pg)) != 1) return connection_failed(pg, why);
    bool done = true;
    for (result r; next_result(pg, r, why);) {
        if (!r) return done;
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_SINGLE_TUPLE && done) each(to, text_at(r, 0, "line"));
        else if (status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE && done) done = failed_with(r, pg, why);
    }
    return false;
}

// The rows come a row at a time, so that a lot of any size costs one
// row's memory.
bool read_chain_rows(postgres_ledger &pg, const std::string &lot, void (*each)(void *to, const chain_row &row),
                     void *to, reason &why) {
    if (!send(pg, statement::chain_rows, {&lot}, why)) return false;
    if (PQsetSingleRowMode(conn(pg)) != 1) return connection_failed(pg, why);
    bool done = true;
    for (result r; next_result(pg, r, why);) {
        if (!r) return done;
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_SINGLE_TUPLE && done) {
            each(to, {text_at(r, 0, "object"), text_at(r, 0, "imei"), text_at(r, 0, "line"),
                      std::atoll(text_at(r, 0, "link").c_str()), text_at(r, 0, "digest"),
                      std::atoll(text_at(r, 0, "seq").c_str())});
        } else if (status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE && done) {
            done = failed_with(r, pg, why);
        }
    }
    return false;
}

bool read_chain(void *context, const std::string &lot, chain_head &head, void (*each)(void *to, const chain_row &row),
                void *to, reason &why) {
    transaction t(of(context), statement::status_begin, why);
    result r;
    if (!t.open || !run(t.pg, statement::chain_head, {&lot}, r, why)) return false;
    head = {PQntuples(r.get()) == 1 ? std::atoll(text_at(r, 0, "link").c_str()) : 0,
            PQntuples(r.get()) == 1 ? text_at(r, 0, "digest") : ""};
    return read_chain_rows(t.pg, lot, each, to, why) && t.commit(why);
}

bool read_lease(void *context, long &seconds, reason &why) {
    result r;
    if (!run_again(of(context), statement::lease, {}, r, why)) return false;
    seconds = PQntuples(r.get()) == 1 ? number_at(r, 0, "lease") : default_lease_seconds;
    return true;
}

bool claim(void *context, const claim_request &q, claim_answer &answer, reason &why) {
    const std::string fixed = q.port_fixed ? "true" : "false";
    const std::string server = server_key(q.server_uri);
    const std::string *no_text = nullptr;
    result r;
    if (!run_again(of(context), statement::claim,
                   {&q.lot, &q.imei, &q.imsi, &q.station, &q.run, &q.device, &q.command, &fixed,
                    q.server_uri.empty() ? no_text : &server, q.endpoint.empty() ? no_text : &q.endpoint},
                   r, why)) {
        return false;
    }
    const std::string outcome = text_at(r, 0, "outcome");
    answer = {claim_outcome::busy, text_at(r, 0, "who"), text_at(r, 0, "since"), text_at(r, 0, "other"),
              number_at(r, 0, "lease"),
              {text_at(r, 0, "holder_run"), text_at(r, 0, "holder_machine"), text_at(r, 0, "holder_process")}};
    return outcome_named(outcome, answer.outcome) ||
           fail(why, "the ledger answered the claim with \"%s\", which this program does not know", outcome.c_str());
}

// A text[] as the server writes it, of texts that need no quoting
// (IMEI;IMSI): {a,b}.
std::vector<std::string> plain_array(const std::string &text) {
    std::vector<std::string> items;
    std::string item;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] != ',') item += text[i];
        if (text[i] == ',' || i + 2 == text.size()) items.push_back(item), item.clear();
    }
    return items;
}

bool renew(void *context, const run_seen &q, renewal &answer, reason &why) {
    result r;
    if (!run_again(of(context), statement::renew, {&q.run, &q.station, &q.lot, &q.machine, &q.process}, r, why)) {
        return false;
    }
    answer = {number_at(r, 0, "lease"), plain_array(text_at(r, 0, "held"))};
    return true;
}

bool end_run(void *context, const std::string &run_id, reason &why) {
    result r;
    return run_again(of(context), statement::end_run, {&run_id}, r, why);
}

bool reachable(void *context) {
    const postgres_ledger &pg = of(context);
    return !pg.dropped && PQstatus(conn(pg)) == CONNECTION_OK;
}

void set_deadline(void *context, long long deadline_ms) { of(context).deadline_ms = deadline_ms; }

void take_released(const result &r, std::vector<open_claim> &released) {
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        released.push_back({text_at(r, i, "imei"), text_at(r, i, "imsi"), text_at(r, i, "station"),
                            text_at(r, i, "run"), text_at(r, i, "claimed"), text_at(r, i, "lease_until")});
    }
}

// Why a module's claim cannot be given back: live, finished, or none.
bool not_released(postgres_ledger &pg, const std::string &lot, const std::string &imei, const std::string &imsi,
                  reason &why) {
    result r;
    if (!run(pg, statement::claim_of_module, {&lot, &imei, &imsi}, r, why)) return false;
    const std::string module = module_key(imei, imsi);
    if (PQntuples(r.get()) == 0) return fail(why, "no claim of %s in lot %s", module.c_str(), lot.c_str());
    if (text_at(r, 0, "finished") == "t") {
        return fail(why, "the claim of %s is finished: nothing to give back", module.c_str());
    }
    return fail(why, "the claim of %s by %s (run %s) is live until %s: its run is still working", module.c_str(),
                text_at(r, 0, "station").c_str(), text_at(r, 0, "run").c_str(), text_at(r, 0, "lease_until").c_str());
}

bool release(void *context, const std::string &lot, const std::string &imei, const std::string &imsi,
             open_claim &released, reason &why) {
    postgres_ledger &pg = of(context);
    const std::string *any = nullptr;
    result r;
    std::vector<open_claim> gone;
    if (!run_again(pg, statement::release, {&lot, &imei, &imsi, any, any}, r, why)) return false;
    take_released(r, gone);
    if (gone.empty()) return not_released(pg, lot, imei, imsi, why);
    released = gone.front();
    return true;
}

bool release_run(void *context, const std::string &lot, const std::string &run_id, const std::string &station,
                 std::vector<open_claim> &released, reason &why) {
    const std::string *any = nullptr;
    result r;
    if (!run_again(of(context), statement::release,
                   {&lot, any, any, run_id.empty() ? any : &run_id, run_id.empty() ? &station : any}, r, why)) {
        return false;
    }
    take_released(r, released);
    return true;
}

bool give_back(void *context, const claim_request &q, const std::string &machine, const std::string &dead_run,
               bool &given, reason &why) {
    result r;
    if (!run_again(of(context), statement::give_back,
                   {&q.lot, &q.imei, &q.imsi, &dead_run, &q.station, &q.run, &machine}, r, why)) {
        return false;
    }
    given = text_at(r, 0, "given") == "t";
    return true;
}

bool finish_refused(void *context, const claim_request &q, const std::string &words, reason &why) {
    result r;
    return run_again(of(context), statement::finish_refused, {&q.lot, &q.imei, &q.imsi, &q.run, &q.device, &words},
                     r, why);
}

bool read_version(postgres_ledger &pg, int &version, reason &why) {
    result r;
    if (!run(pg, statement::schema_version, {}, r, why)) return false;
    version = PQntuples(r.get()) == 1 ? static_cast<int>(number_at(r, 0, "version")) : 0;
    return true;
}

std::string identifier(const postgres_ledger &pg, const std::string &name) {
    char *quoted = PQescapeIdentifier(conn(pg), name.data(), name.size());
    std::string text = quoted == nullptr ? std::string() : quoted;
    PQfreemem(quoted);
    return text;
}

// The schema's name quoted, for @S@ in the steps.
bool schema_name(postgres_ledger &pg, std::string &schema, reason &why) {
    result r;
    if (!run(pg, statement::schema_name, {}, r, why)) return false;
    schema = identifier(pg, text_at(r, 0, "name"));
    return !schema.empty() || connection_failed(pg, why);
}

std::string in_schema(const char *sql, const std::string &schema) {
    std::string text = sql;
    for (std::size_t at = text.find("@S@"); at != std::string::npos; at = text.find("@S@", at + schema.size())) {
        text.replace(at, 3, schema);
    }
    return text;
}

const char ledger_relations[] =
    "ledger_schema, ledger_settings, lots, manifest, results, tallies, modules, names, clashes, claims, runs, "
    "releases, lot_progress, hourly, module_state, module_latest, results_per_hour, failures_by_code, chains";

const char station_functions[] =
    "claim_module(text, text, text, text, text, text, text, boolean, text, text), "
    "renew_claims(text, text, text, text, text), end_run(text), add_results(text[], text[], text[], text[]), "
    "give_back(text, text, text, text, text, text, text), finish_refused(text, text, text, text, text, text)";

bool run_all(postgres_ledger &pg, const std::vector<std::string> &statements, reason &why) {
    for (const std::string &s : statements) {
        if (!run(pg, s.c_str(), why)) return false;
    }
    return true;
}

// A station's login reads lots and manifests, and does the rest through
// the ledger's functions alone: no table changed directly, no temporary
// table or object of its own in the ledger's database.
bool grant_station(postgres_ledger &pg, const std::string &schema, const char *role_name, reason &why) {
    const std::string role = identifier(pg, role_name);
    if (role.empty()) return connection_failed(pg, why);
    return run_all(pg,
                   {"GRANT USAGE ON SCHEMA " + schema + " TO " + role,
                    std::string("REVOKE ALL ON ") + ledger_relations + " FROM " + role,
                    "GRANT SELECT ON ledger_schema, ledger_settings, lots, manifest TO " + role,
                    std::string("GRANT EXECUTE ON FUNCTION ") + station_functions + " TO " + role,
                    "REVOKE TEMPORARY ON DATABASE " + identifier(pg, PQdb(conn(pg))) + " FROM " + role,
                    "REVOKE CREATE ON SCHEMA " + schema + " FROM " + role},
                   why);
}

bool grant_reader(postgres_ledger &pg, const std::string &schema, const char *role_name, reason &why) {
    const std::string role = identifier(pg, role_name);
    if (role.empty()) return connection_failed(pg, why);
    return run_all(pg,
                   {"GRANT USAGE ON SCHEMA " + schema + " TO " + role,
                    std::string("GRANT SELECT ON ") + ledger_relations + " TO " + role},
                   why);
}

// A version 1 ledger's server URIs, each with its server as compared
// now, for the step to version 2 (the setting veldconf.servers).
bool set_servers(postgres_ledger &pg, reason &why) {
    result r;
    if (!run(pg, statement::old_servers, {}, r, why)) return false;
    std::string json;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const std::string uri = text_at(r, i, "server_uri");
        const std::string server = server_key(uri);
        write_json_member(string_sink(json), uri.c_str(), server.data(), server.size());
    }
    if (!json.empty()) json.resize(json.size() - 2);  // the last ", "
    json = "{" + json + "}";
    return run(pg, statement::set_servers, {&json}, r, why);
}

bool init_in(postgres_ledger &pg, const init_settings &settings, int &from, reason &why) {
    std::string schema;
    if (!run(pg, statement::init_lock, why) || !run(pg, statement::schema_table, why) ||
        !read_version(pg, from, why) || !schema_name(pg, schema, why)) {
        return false;
    }
    if (from > schema_version) {
        return fail(why, "the ledger's schema is version %d, newer than this program's (%d)", from, schema_version);
    }
    if (from == 1 && !set_servers(pg, why)) return false;
    for (int n = from + 1; n <= schema_version; ++n) {
        if (!run(pg, in_schema(schema_step(n).c_str(), schema).c_str(), why)) return false;
    }
    char version[sizeof statement::schema_set_version + 16];
    std::snprintf(version, sizeof version, statement::schema_set_version, schema_version);
    const std::string lease = std::to_string(settings.lease_seconds);
    result r;
    return run(pg, version, why) &&
           (settings.lease_seconds == 0 || run(pg, statement::set_lease, {&lease}, r, why)) &&
           (settings.station_role == nullptr || grant_station(pg, schema, settings.station_role, why)) &&
           (settings.reader_role == nullptr || grant_reader(pg, schema, settings.reader_role, why));
}

void quiet(void *, const char *) {}

}  // namespace

const char *ledger_conninfo(const char *conninfo) {
    const char *from_environment = std::getenv("VELDCONF_LEDGER");
    if (conninfo != nullptr && *conninfo != '\0') return conninfo;
    return from_environment != nullptr ? from_environment : "";
}

bool check_command_line_ledger(const char *conninfo, reason &why) {
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo, &error);
    if (options == nullptr) {
        const std::string text = one_line(error != nullptr ? error : "out of memory");
        PQfreemem(error);
        return fail(why, "%s", text.c_str());
    }
    bool password = false;
    for (PQconninfoOption *o = options; o->keyword != nullptr; ++o) {
        password = password || (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && *o->val != '\0');
    }
    PQconninfoFree(options);
    return !password || fail(why, "a password on the command line shows in the process list; "
                                  "put it in %s, PGPASSFILE or PGPASSWORD", password_file_name);
}

namespace {

// The fields of a password file's line (host, port, database, user), each
// with its backslash escapes undone; false for a comment or a short line.
bool password_line(const std::string &line, std::vector<std::string> &fields) {
    fields.assign(1, std::string());
    if (line.empty() || line[0] == '#') return false;
    for (std::size_t at = 0; at < line.size() && fields.size() <= 4; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) fields.back() += line[++at];
        else if (line[at] == ':') fields.emplace_back();
        else fields.back() += line[at];
    }
    return fields.size() == 5;
}

bool field_matches(const std::string &field, const char *value) { return field == "*" || field == value; }

// Where no password was found for a connection, the password file's lines
// for its server: a line there for another database or user tells a name
// mistyped from a password missing.
std::string password_hint(PGconn *c) {
    const std::string file = password_file();
    std::ifstream in(file);
    // Over a socket a line names its folder, or localhost for the default one.
    const char *host = PQhost(c);
    const bool socket = host != nullptr && host[0] == '/';
    std::vector<std::string> f;
    std::string others;
    for (std::string line; std::getline(in, line);) {
        if (!password_line(line, f) || !field_matches(f[1], PQport(c)) ||
            !(field_matches(f[0], host) || (socket && f[0] == "localhost"))) {
            continue;
        }
        others += (others.empty() ? "" : ", ") + std::string("database ") + f[2] + " and user " + f[3];
    }
    if (file.empty()) return "";
    if (others.empty()) return "; " + file + " has no line for this server";
    return "; " + file + " has lines for this server for " + others + ", none for database " + PQdb(c) +
           " and user " + PQuser(c) + ": is dbname or user mistyped?";
}

}  // namespace

bool postgres_open(const char *conninfo, postgres_ledger &pg, reason &why) {
    // Before dbname, so that the connection string has the last word.
    const char *keywords[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "dbname", nullptr};
    const char *values[] = {"10", "1", "30", "10", "3", conninfo, nullptr};
    PGconn *c = PQconnectdbParams(keywords, values, 1);
    if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
        std::string text = one_line(c == nullptr ? "out of memory" : PQerrorMessage(c));
        if (c != nullptr && PQconnectionNeedsPassword(c) == 1) text += password_hint(c);
        PQfinish(c);
        return fail(why, "cannot reach the ledger: %s", text.c_str());
    }
    PQsetNoticeProcessor(c, quiet, nullptr);  // "already exists, skipping" and the like
    PQsetnonblocking(c, 1);
    pg.connection = c;
    return true;
}

void postgres_close(postgres_ledger &pg) {
    PQfinish(conn(pg));
    pg.connection = nullptr;
}

bool postgres_init(postgres_ledger &pg, const init_settings &settings, int &from, reason &why) {
    transaction t(pg, "BEGIN", why);
    return t.open && init_in(pg, settings, from, why) && t.commit(why);
}

bool postgres_check_schema(postgres_ledger &pg, reason &why) {
    result r;
    if (!run_again(pg, statement::schema_made, {}, r, why)) return false;
    int version = 0;
    if (text_at(r, 0, "made") == "t" && !read_version(pg, version, why)) return false;
    if (version == 0) return fail(why, "the ledger has no schema yet; make it with: veldconf-ledger init");
    if (version < schema_version) {
        return fail(why, "the ledger's schema is version %d, older than this program's (%d); "
                         "bring it up with: veldconf-ledger init", version, schema_version);
    }
    return version == schema_version ||
           fail(why, "the ledger's schema is version %d, newer than this program's (%d)", version, schema_version);
}

ledger postgres_operations(postgres_ledger &pg) {
    return {&pg,        lot_exists, add_lot,   read_config, read_manifest, add_results, read_status, read_lines,
            read_chain, read_left,  read_lots,
            read_lease, claim,      renew,     end_run,       add_result,  reachable,   set_deadline,
            release,    release_run, give_back, finish_refused};
}

}  // namespace veld
