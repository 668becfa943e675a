/*
 * Carries out the ledger's operations on PostgreSQL. postgres_operations fills a ledger's function
 * pointers with the functions here, and each one reaches the postgres_ledger through the context
 * pointer. An operation that touches several tables runs inside a transaction, which is rolled
 * back unless committed. A single statement that is a transaction of its own goes through
 * run_again, which sends it again after a lost connection. Lists travel to the server as text[]
 * literals or JSON built here, and answers are read back by column name. postgres_init creates or
 * upgrades the schema and sets its rights in one transaction; postgres_check_schema refuses any
 * schema version other than this program's.
 */
#include "ledger_postgres.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "chain.hpp"
#include "connection.hpp"
#include "report.hpp"
#include "schema.hpp"
#include "server_uri.hpp"
#include "statements.hpp"
#include "text_io.hpp"

namespace veld {

namespace {

// The context each operation receives is the postgres_ledger that postgres_operations stored in
// the ledger, and this cast relies on that.
postgres_ledger &of(void *context) { return *static_cast<postgres_ledger *>(context); }

bool lot_exists(void *context, const std::string &lot, bool &exists, reason &why) {
    pg_result r;
    if (!run_again(of(context), statement::lot_exists, {&lot}, r, why)) return false;
    // The lot exists where the statement answers exactly one row. Since the statement only reads,
    // run_again may safely send it twice.
    exists = PQntuples(r.get()) == 1;
    return true;
}

// The rows as a JSON array of {"imei", "cells", "line"}.
std::string rows_json(const std::vector<manifest_entry> &rows) {
    std::string json = "[";
    for (const manifest_entry &row : rows) {
        std::string cells;
        for (const auto &cell : row.cells) {
            // Each member is written followed by its separator, so the cells run together; the
            // trailing separator is cut off just below.
            write_json_member(string_sink(cells), cell.first.c_str(), cell.second.data(), cell.second.size());
        }
        if (!cells.empty()) cells.resize(cells.size() - 2);  // the last ", "
        // The first object follows the "[" alone, when the size is 1; each later object is
        // preceded by ", ". For example, two rows give [{...}, {...}].
        json += json.size() > 1 ? ", {" : "{";
        write_json_member(string_sink(json), "imei", row.imei.data(), row.imei.size());
        json += "\"cells\": {" + cells + "}, ";
        // The file member is written even where it is empty, and its trailing separator leads into
        // "line".
        write_json_member(string_sink(json), "file", row.file.data(), row.file.size());
        json += "\"line\": " + std::to_string(row.line) + "}";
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
    // An empty configuration gives {}.
    return "{" + json + "}";
}

// The lot locked takes config, where it has none; the same again is
// passed over.
bool set_config(postgres_ledger &pg, const std::string &lot, const lot_config &config, reason &why) {
    // With nothing to set, the lot keeps whatever configuration it has, and no statement is sent.
    if (config.empty()) return true;
    const std::string json = config_json(config);
    pg_result r;
    // config_set runs first; config_same then compares what the lot now holds with json. A lot
    // that already held this same configuration passes, and a lot with another one is refused.
    if (!run(pg, statement::config_set, {&lot, &json}, r, why) ||
        !run(pg, statement::config_same, {&lot, &json}, r, why)) {
        return false;
    }
    // Only the text "t", PostgreSQL's boolean true, counts as the same configuration; any other
    // answer refuses.
    return text_at(r, 0, "same") == "t" || fail(why, "lot %s has another configuration; a lot's is set once",
                                               lot.c_str());
}

bool add_lot_rows(postgres_ledger &pg, const std::string &lot, const lot_config &config,
                  const std::vector<manifest_entry> &rows, bool &created, std::size_t &added, reason &why) {
    pg_result r;
    if (!run(pg, statement::lot_add, {&lot}, r, why)) return false;
    // PQcmdTuples gives, as text, how many rows the statement affected. created is true only for
    // "1", meaning the lot was made now; any other count means it was already there.
    created = std::strcmp(PQcmdTuples(r.get()), "1") == 0;
    added = 0;
    // The lot is locked within the transaction before its configuration and manifest are compared
    // and added.
    if (!run(pg, statement::lot_lock, {&lot}, r, why) || !set_config(pg, lot, config, why)) return false;
    // With no rows, the lot and its configuration are all there is to add, and added stays 0.
    if (rows.empty()) return true;
    const std::string json = rows_json(rows);
    if (!run(pg, statement::manifest_other_values, {&lot, &json}, r, why)) return false;
    // An answer of one row names a module in json that the lot already holds with other cells. The
    // whole add is refused before any manifest row is written, and the transaction rolls back the
    // lot and its configuration.
    if (PQntuples(r.get()) == 1) {
        return fail(why, "line %s: module %s is in the lot with other values (its line %s there)",
                    text_at(r, 0, "line").c_str(), text_at(r, 0, "imei").c_str(), text_at(r, 0, "held").c_str());
    }
    if (!run(pg, statement::manifest_add, {&lot, &json}, r, why)) return false;
    // added is the count manifest_add reports. Rows the lot already holds with the same cells are
    // passed over and not counted. An empty count text reads as 0.
    added = std::strtoull(PQcmdTuples(r.get()), nullptr, 10);
    return true;
}

bool add_lot(void *context, const std::string &lot, const lot_config &config, const std::vector<manifest_entry> &rows,
             bool &created, std::size_t &added, reason &why) {
    // If BEGIN fails, t.open is false and why holds the reason. Any later failure skips the
    // commit, and the transaction's destructor rolls it back, so no part of the lot is left
    // behind.
    transaction t(of(context), "BEGIN", why);
    return t.open && add_lot_rows(t.pg, lot, config, rows, created, added, why) && t.commit(why);
}

bool remove_lot_rows(postgres_ledger &pg, const std::string &lot, std::size_t &rows, reason &why) {
    pg_result r;
    if (!run(pg, statement::lot_lock, {&lot}, r, why)) return false;
    // lot_lock answering no row means there is no such lot.
    if (PQntuples(r.get()) == 0) return fail(why, "no lot %s in the ledger", shown(lot).c_str());
    if (!run(pg, statement::lot_done, {&lot}, r, why)) return false;
    const long results = number_at(r, 0, "results"), claims = number_at(r, 0, "claims");
    // Either count above zero refuses the removal. For example, 1 result and 0 claims gives "holds
    // 1 result and 0 claims".
    if (results > 0 || claims > 0) {
        return fail(why, "lot %s holds %ld %s and %ld %s: a lot is removed only while nothing was done in it",
                    shown(lot).c_str(), results, results == 1 ? "result" : "results", claims,
                    claims == 1 ? "claim" : "claims");
    }
    // The manifest goes first, with its count kept in rows, then the lot's chain, then the lot
    // itself. All three run in the one transaction, so a failure at the last step leaves
    // everything in place.
    if (!run(pg, statement::lot_manifest_remove, {&lot}, r, why)) return false;
    rows = std::strtoull(PQcmdTuples(r.get()), nullptr, 10);
    return run(pg, statement::lot_chain_remove, {&lot}, r, why) && run(pg, statement::lot_remove, {&lot}, r, why);
}

bool remove_lot(void *context, const std::string &lot, std::size_t &rows, reason &why) {
    transaction t(of(context), "BEGIN", why);
    return t.open && remove_lot_rows(t.pg, lot, rows, why) && t.commit(why);
}

}  // namespace

// Turns the object a statement was denied on (pg.denied) into advice for the user. A denied
// "function ..." means the missing right was calling; anything else means reading. holders answers
// the login, the roles holding that right, whether the login reads the table, and the table's
// owner.
bool postgres_denial(postgres_ledger &pg, std::string &words, reason &why) {
    // compare returns zero only where denied begins with exactly those characters. For example,
    // "table lots" gives the right "read" and the table "lots".
    const std::string right = pg.denied.compare(0, 9, "function ") == 0 ? "call" : "read";
    const std::string table = pg.denied.compare(0, 6, "table ") == 0 ? pg.denied.substr(6) : "";
    pg_result r;
    // false comes back unless holders answers exactly one row.
    if (!run(pg, statement::holders, {&right, &table}, r, why) || PQntuples(r.get()) != 1) return false;
    const std::string login = text_at(r, 0, "login"), roles = text_at(r, 0, "roles");
    if (text_at(r, 0, "reads") == "t") {  // it reads the table: the change is the owner's alone
        words = "only the ledger's owner (" + shown(text_at(r, 0, "owner")) + ") changes the ledger's " +
                shown(table) + ": run the command as the owner, not as " + shown(login);
        return true;
    }
    const std::string what = right == "call" ? "call the station's functions" : "read the ledger's tables";
    // No role holds the right at all: first the owner grants it to a role through init, then an
    // administrator grants that role to the login.
    if (roles.empty()) {
        words = "no role but the ledger's owner may " + what + ": the owner grants a role that right with "
                "veldconf-ledger init " + (right == "call" ? "--station-role" : "--reader-role") + " ROLE, "
                "then an administrator grants it to " + shown(login) + ": GRANT ROLE TO " + shown(login);
        return true;
    }
    // roles lists the roles, and the advice names the first one, up to its first comma. For
    // example, "a,b" suggests GRANT a.
    words = "login " + shown(login) + " is in none of the roles that may " + what + " (" + shown(roles) +
            "): an administrator grants one: GRANT " + shown(roles.substr(0, roles.find(','))) + " TO " +
            shown(login);
    return true;
}

namespace {

// When again is true, run_again may send the read a second time after a lost connection. Inside
// read_status's transaction again is false, because no statement within a transaction connects
// again.
bool read_config_in(postgres_ledger &pg, const std::string &lot, lot_config &config, reason &why, bool again) {
    pg_result r;
    if (!(again ? run_again(pg, statement::config_read, {&lot}, r, why)
                : run(pg, statement::config_read, {&lot}, r, why))) {
        return false;
    }
    // config is cleared only once the answer has arrived, so a failure leaves the caller's config
    // as it was.
    config.clear();
    for (int i = 0; i < PQntuples(r.get()); ++i) config.emplace_back(text_at(r, i, "key"), text_at(r, i, "value"));
    return true;
}

bool read_config(void *context, const std::string &lot, lot_config &config, reason &why) {
    return read_config_in(of(context), lot, config, why, true);
}

bool read_manifest(void *context, const std::string &lot, std::vector<manifest_entry> &rows, reason &why) {
    pg_result r;
    // rows is appended to, not cleared.
    if (!run_again(of(context), statement::manifest_read, {&lot}, r, why)) return false;
    // A lot's rows are one set by IMEI: rows of two files may share a line.
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const std::string imei = text_at(r, i, "imei");
        // The loop relies on the answer keeping each module's rows together. A new IMEI starts a
        // new entry, which takes its line and file from its first row. For example, rows (A,k1),
        // (A,k2), (B,null) give A with two cells and B with none.
        if (rows.empty() || rows.back().imei != imei) {
            rows.push_back({number_at(r, i, "line"), imei, {}, text_at(r, i, "file")});
        }
        // A row whose key is null adds no cell, so a module without cells still gets an entry,
        // with an empty list.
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
        // Commas go only between items; a size of 1 means only "{" has been written. Every item is
        // quoted, so an empty text goes as "", which is empty text rather than NULL. For example,
        // a and b"c give {"a","b\"c"}.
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
// line itself. The lines go as one text, a line end between two.
struct batch_arrays {
    // Each of these is a text[] literal with one item per row, except lines, which is the lines
    // joined by "\n". They line up by index, so the ledger pairs the n-th lot with the n-th line.
    std::string lots, lines, uris, servers;
};

batch_arrays arrays_of(const std::vector<result_row> &batch) {
    // servers owns the computed keys. keys points into it, so keys is filled only once servers is
    // complete and no longer grows.
    std::vector<std::string> servers;
    servers.reserve(batch.size());
    std::vector<const std::string *> lots, uris, keys;
    std::string lines;
    for (const result_row &row : batch) {
        // A row with no server URI gets an empty key rather than the server_key of an empty text.
        servers.push_back(row.server_uri.empty() ? std::string() : server_key(row.server_uri));
        lots.push_back(&row.lot);
        // Lines are joined by "\n". This is why lines_fit refuses any line that holds one: the
        // ledger would split it into two rows.
        lines += (lines.empty() ? "" : "\n") + row.line;
        uris.push_back(&row.server_uri);
    }
    for (const std::string &server : servers) keys.push_back(&server);
    return {text_array(lots), lines, text_array(uris), text_array(keys)};
}

// Whether each line can go as add_results takes them: none holds a line
// end (a report's line never does); false, naming the first, if one does.
bool lines_fit(const std::vector<result_row> &batch, reason &why) {
    for (const result_row &row : batch) {
        if (row.line.find('\n') != std::string::npos) {
            return fail(why, "object %s: its line holds a line end", row.object.c_str());
        }
    }
    return true;
}

// Whether a receipt follows from the line sent for its object and the
// digest of the link before, as the ledger answered it: a ledger that
// linked another line than the one sent is caught as it answers.
bool follows_from_its_line(const receipt &taken, const std::map<std::string, const result_row *> &sent,
                           reason &why) {
    // The receipt's object finds the row that was sent for it. A receipt for an object that was
    // not sent is refused.
    const auto row = sent.find(taken.object);
    if (row == sent.end()) return fail(why, "the ledger answered a receipt for object %s, which was not sent",
                                       shown(taken.object).c_str());
    // A link of 0 is not checked against a digest. Any other link must equal the link_digest of
    // the sent row's lot, the object and the sent line, together with the link number and previous
    // digest the ledger answered.
    const bool follows = taken.link == 0 || link_digest(row->second->lot, taken.object, row->second->line, taken.link,
                                                        taken.previous) == taken.digest;
    return follows || fail(why, "the ledger's receipt of object %s (lot %s, link %lld) does not follow from the "
                                "line sent: it linked another line",
                           shown(taken.object).c_str(), shown(taken.lot).c_str(), taken.link);
}

// Each receipt of what add_results answered for rows, checked against
// its line, to took where it is not null; fresh: the results new to the
// ledger.
bool take_receipts(const pg_result &r, const std::vector<result_row> &rows, receipt_sink took, void *to,
                   std::size_t &fresh, reason &why) {
    std::map<std::string, const result_row *> sent;
    // sent keys each row by its object. If two rows share an object, emplace keeps the first.
    for (const result_row &row : rows) sent.emplace(row.object, &row);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const receipt taken{text_at(r, i, "object"),         text_at(r, i, "lot"),
                            std::atoll(text_at(r, i, "link").c_str()), text_at(r, i, "digest"),
                            text_at(r, i, "fresh") == "t",   text_at(r, i, "previous")};
        // Reading stops at the first receipt that does not follow; the receipts before it have
        // already gone to took.
        if (!follows_from_its_line(taken, sent, why)) return false;
        // fresh is never reset here, so add_result_rows accumulates it across batches. A replayed
        // result (fresh false) adds 0.
        fresh += taken.fresh;
        if (took != nullptr) took(to, taken);
    }
    return true;
}

// The answer to a batch sent to add_results taken; a refusal names the
// row's line in its report.
bool take_batch(postgres_ledger &pg, const std::vector<result_row> &batch, std::size_t &added, receipt_sink took,
                void *to, reason &why) {
    pg_result r;
    if (receive(pg, r, why)) return take_receipts(r, batch, took, to, added, why);
    // r may be null, for example where the connection was lost; then no error field is read, and
    // the reason receive gave stands.
    const char *at = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_DETAIL) : nullptr;
    const char *code = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    const long n = at == nullptr || code == nullptr || std::strcmp(code, "VL002") != 0 ? 0 : std::atol(at);
    if (n < 1 || static_cast<std::size_t>(n) > batch.size() || batch[n - 1].report_line == 0) return false;
    return fail(why, "line %ld: %s", batch[n - 1].report_line,
                one_line(PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY)).c_str());
}

// The source's rows, a batch at a time, until an empty one: the next
// batch read while the server adds the one before.
bool add_result_rows(postgres_ledger &pg, row_source next, void *source, std::size_t &added, receipt_sink took,
                     void *to, reason &why) {
    // Each batch is sent without waiting. The next batch is then read from the source while the
    // server adds the one sent, and only then is the answer taken, so reading and adding overlap.
    std::vector<result_row> batch, following;
    added = 0;
    if (!next(source, batch, why)) return false;
    while (!batch.empty()) {
        if (!lines_fit(batch, why)) return false;
        const batch_arrays a = arrays_of(batch);
        if (!send(pg, statement::add_results, {&a.lots, &a.lines, &a.uris, &a.servers}, why)) return false;
        reason unread;
        // The source's failure is held in unread until the sent batch has been answered, because
        // that answer must be read off the connection first. If the batch was refused, its reason
        // wins over unread.
        const bool read = next(source, following, unread);
        if (!take_batch(pg, batch, added, took, to, why)) return false;
        if (!read) return fail(why, "%s", unread.text);
        // The batch just read becomes the one to send; an empty batch from the source ends the
        // loop.
        batch.swap(following);
    }
    return true;
}

bool add_results(void *context, row_source next, void *source, std::size_t &added, receipt_sink took, void *to,
                 reason &why) {
    // All the batches share one transaction, so a refusal in any batch rolls back every batch
    // before it, even though took has already seen their receipts.
    transaction t(of(context), "BEGIN", why);
    return t.open && add_result_rows(t.pg, next, source, added, took, to, why) && t.commit(why);
}

// The sink add_rows uses: to is the vector of receipts to append to.
void keep_receipt(void *to, const receipt &r) { static_cast<std::vector<receipt> *>(to)->push_back(r); }

bool add_rows(void *context, const std::vector<result_row> &rows, std::vector<receipt> &taken, reason &why) {
    // add_rows is a single statement with no transaction around it, so run_again may send it again
    // after a lost connection. A replay changes nothing and answers the receipts of the results
    // already held.
    taken.clear();
    if (!lines_fit(rows, why)) return false;
    const batch_arrays a = arrays_of(rows);
    pg_result r;
    if (!run_again(of(context), statement::add_results, {&a.lots, &a.lines, &a.uris, &a.servers}, r, why)) {
        return false;
    }
    std::size_t fresh = 0;
    if (!take_receipts(r, rows, keep_receipt, &taken, fresh, why)) return false;
    // Each row must get exactly one receipt. Fewer or more answers than rows fails, even if every
    // receipt checked out.
    return taken.size() == rows.size() || fail(why, "the ledger answered %zu receipts for %zu results",
                                               taken.size(), rows.size());
}

// The columns every listed result comes in, for the twice, clashes and late answers alike.
void take_listed(const pg_result &r, std::vector<listed_result> &list) {
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        list.push_back({text_at(r, i, "server"), text_at(r, i, "endpoint"), text_at(r, i, "imei"),
                        text_at(r, i, "imsi"), text_at(r, i, "lot"), text_at(r, i, "station"),
                        text_at(r, i, "started"), text_at(r, i, "object")});
    }
}

// A lot's numbers from row i of the ledger's answer; false where one is
// below zero, which only tables changed by hand can give.
bool take_numbers(const pg_result &r, int i, lot_progress &p) {
    // A null column reads as empty text, which atoll turns into 0.
    const auto count = [&](const char *name) { return std::atoll(text_at(r, i, name).c_str()); };
    // The ledger's column names differ from the fields: remaining fills left, open_claims fills
    // open, and not_in_manifest fills outside.
    p = {count("planned"), count("configured"), count("failed"), count("remaining"), count("open_claims"),
         count("not_in_manifest"), count("not_in_manifest_configured"), count("attempted"), count("first_pass"),
         text_at(r, i, "yield")};
    return p.planned >= 0 && p.configured >= 0 && p.failed >= 0 && p.left >= 0 && p.open >= 0 && p.outside >= 0 &&
           p.outside_configured >= 0 && p.attempted >= 0 && p.first_pass >= 0;
}

bool numbers_below_zero(const std::string &lot, reason &why) {
    return fail(why, "the ledger answered a count below zero for lot %s: its tables were changed by hand",
                shown(lot).c_str());
}

bool read_status_in(postgres_ledger &pg, const std::string &lot, lot_status &status, reason &why) {
    pg_result r;
    // Every part of the status is a statement of its own, and all of them run in read_status's
    // transaction. For that reason read_config_in is called with again false.
    if (!read_config_in(pg, lot, status.config, why, false) || !run(pg, statement::progress, {&lot}, r, why)) {
        return false;
    }
    // A lot the statement does not answer leaves progress at its zero defaults; only an answered
    // count below zero fails.
    if (PQntuples(r.get()) == 1 && !take_numbers(r, 0, status.progress)) return numbers_below_zero(lot, why);
    if (!run(pg, statement::tallies, {&lot}, r, why)) return false;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        status.counts.push_back({text_at(r, i, "station"), text_at(r, i, "result"),
                                 std::atoll(text_at(r, i, "results").c_str()),
                                 std::atoll(text_at(r, i, "modules").c_str())});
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
    if (!run(pg, statement::unclaimed, {&lot}, r, why)) return false;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        status.unclaimed.push_back({text_at(r, i, "station"), text_at(r, i, "login"),
                                    std::atoll(text_at(r, i, "results").c_str())});
    }
    return true;
}

bool read_status(void *context, const std::string &lot, lot_status &status, reason &why) {
    // status_begin opens the transaction, of the same kind read_chain uses to read its chain in
    // one snapshot.
    transaction t(of(context), statement::status_begin, why);
    return t.open && read_status_in(t.pg, lot, status, why) && t.commit(why);
}

// The lines come a row at a time, so that a lot of any size costs one
// row's memory.
bool read_left(void *context, const std::string &lot, std::vector<std::string> &imeis, reason &why) {
    pg_result r;
    if (!run_again(of(context), statement::left, {&lot}, r, why)) return false;
    // imeis is appended to, not cleared.
    for (int i = 0; i < PQntuples(r.get()); ++i) imeis.push_back(text_at(r, i, "imei"));
    return true;
}

bool read_lots(void *context, std::vector<lot_summary> &lots, reason &why) {
    pg_result r;
    if (!run_again(of(context), statement::lots, {}, r, why)) return false;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        // progress starts empty and take_numbers fills it. The first lot with a count below zero
        // stops the listing, and the lots before it stay in lots.
        lots.push_back({text_at(r, i, "lot"), text_at(r, i, "created"), {}});
        if (!take_numbers(r, i, lots.back().progress)) return numbers_below_zero(lots.back().lot, why);
    }
    return true;
}

bool read_lines(void *context, const std::string &lot, bool latest, void (*each)(void *to, const std::string &line),
                void *to, reason &why) {
    postgres_ledger &pg = of(context);
    // No transaction is used here. connected is called by hand before the statement is sent
    // without waiting, because each operation starts at connected.
    if (!connected(pg, why) || !send(pg, latest ? statement::latest_lines : statement::lines, {&lot}, why)) {
        return false;
    }
    // Single-row mode must be set right after sending, before any result is read. Where libpq
    // refuses, the connection's own reason is given.
    if (PQsetSingleRowMode(conn(pg)) != 1) return connection_failed(pg, why);
    // done turns false at the first failed result, and that result's reason stays in why. Every
    // result is still read, down to the null that ends them, so nothing is left pending on the
    // connection. each is never called after a failure. PGRES_TUPLES_OK is the empty result that
    // closes single-row mode.
    bool done = true;
    for (pg_result r; next_result(pg, r, why);) {
        if (!r) return done;
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_SINGLE_TUPLE && done) each(to, text_at(r, 0, "line"));
        else if (status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE && done) done = failed_with(r, pg, why);
    }
    // next_result failing means the wait itself failed, and why holds the reason. The lines
    // already handed to each stay handed.
    return false;
}

// The rows come a row at a time, so that a lot of any size costs one
// row's memory.
bool read_chain_rows(postgres_ledger &pg, const std::string &lot, void (*each)(void *to, const chain_row &row),
                     void *to, reason &why) {
    // No connected call here: read_chain's transaction has already connected.
    if (!send(pg, statement::chain_rows, {&lot}, why)) return false;
    if (PQsetSingleRowMode(conn(pg)) != 1) return connection_failed(pg, why);
    bool done = true;
    for (pg_result r; next_result(pg, r, why);) {
        if (!r) return done;
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_SINGLE_TUPLE && done) {
            each(to, {text_at(r, 0, "object"), text_at(r, 0, "imei"), text_at(r, 0, "line"),
                      std::atoll(text_at(r, 0, "link").c_str()), text_at(r, 0, "digest"),
                      {text_at(r, 0, "imsi"), text_at(r, 0, "station"), text_at(r, 0, "run"),
                       text_at(r, 0, "device"), text_at(r, 0, "endpoint"), text_at(r, 0, "server_uri"),
                       text_at(r, 0, "result"), text_at(r, 0, "started"), text_at(r, 0, "code")}});
        } else if (status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE && done) {
            done = failed_with(r, pg, why);
        }
    }
    return false;
}

bool read_chain(void *context, const std::string &lot, chain_head &head, void (*each)(void *to, const chain_row &row),
                void *to, reason &why) {
    pg_result r;
    // link_lot runs alone, before the transaction opens, so whatever it does is committed before
    // the snapshot that follows.
    if (!run(of(context), statement::link_lot, {&lot}, r, why)) return false;
    transaction t(of(context), statement::status_begin, why);
    if (!t.open || !run(t.pg, statement::chain_head, {&lot}, r, why)) return false;
    // A lot with no chain head answers no row; its head is then link 0 with an empty digest.
    head = {PQntuples(r.get()) == 1 ? std::atoll(text_at(r, 0, "link").c_str()) : 0,
            PQntuples(r.get()) == 1 ? text_at(r, 0, "digest") : ""};
    // The head and the rows are read in one transaction, so the rows walked belong to the same
    // snapshot as the head.
    return read_chain_rows(t.pg, lot, each, to, why) && t.commit(why);
}

bool read_lease(void *context, long &seconds, reason &why) {
    pg_result r;
    if (!run_again(of(context), statement::lease, {}, r, why)) return false;
    // With no lease set in the ledger, the lease is default_lease_seconds.
    seconds = PQntuples(r.get()) == 1 ? number_at(r, 0, "lease") : default_lease_seconds;
    return true;
}

// The requests' columns as text[] literals, for statement::claim.
std::vector<std::string> claim_arrays(const std::vector<claim_request> &requests) {
    // There are ten columns, in the order statement::claim takes them. fixed and servers own the
    // texts made here, and both are complete before any pointer to them is taken.
    std::vector<std::string> fixed, servers;
    std::vector<const std::string *> columns[10];
    for (const claim_request &q : requests) {
        // port_fixed goes as "true" or "false", which PostgreSQL reads as a boolean item.
        fixed.push_back(q.port_fixed ? "true" : "false");
        servers.push_back(q.server_uri.empty() ? std::string() : server_key(q.server_uri));
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const claim_request &q = requests[i];
        const std::string *row[10] = {&q.lot, &q.imei, &q.imsi, &q.station, &q.run, &q.device, &q.command,
                                      &fixed[i], &servers[i], &q.endpoint};
        for (int c = 0; c < 10; ++c) columns[c].push_back(row[c]);
    }
    std::vector<std::string> arrays;
    for (const auto &column : columns) arrays.push_back(text_array(column));
    return arrays;
}

bool claim(void *context, const std::vector<claim_request> &requests, std::vector<claim_answer> &answers,
           reason &why) {
    const std::vector<std::string> a = claim_arrays(requests);
    pg_result r;
    answers.clear();
    if (!run_again(of(context), statement::claim, {&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9]},
                   r, why)) {
        return false;
    }
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const std::string outcome = text_at(r, i, "outcome");
        // Each answer starts as busy and takes its real outcome from outcome_named. A name this
        // program does not know fails the whole call, even though the statement has already run.
        answers.push_back({claim_outcome::busy, text_at(r, i, "who"), text_at(r, i, "since"), text_at(r, i, "other"),
                           number_at(r, i, "lease"),
                           {text_at(r, i, "holder_run"), text_at(r, i, "holder_machine"),
                            text_at(r, i, "holder_process")}});
        if (!outcome_named(outcome, answers.back().outcome)) {
            return fail(why, "the ledger answered the claim with \"%s\", which this program does not know",
                        outcome.c_str());
        }
    }
    // There must be one answer per request, in the requests' order; a different count fails.
    return answers.size() == requests.size() ||
           fail(why, "the ledger answered %zu claims for %zu", answers.size(), requests.size());
}

// A text[] as the server writes it, of texts that need no quoting
// (IMEI;IMSI): {a,b}.
std::vector<std::string> plain_array(const std::string &text) {
    std::vector<std::string> items;
    std::string item;
    // The braces at both ends are skipped. An item ends at a comma or at the last character before
    // "}". For example, "{a;1,b;2}" gives a;1 and b;2, and "{}" gives nothing, because the loop
    // never runs.
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] != ',') item += text[i];
        if (text[i] == ',' || i + 2 == text.size()) items.push_back(item), item.clear();
    }
    return items;
}

bool renew(void *context, const run_seen &q, renewal &answer, reason &why) {
    pg_result r;
    if (!run_again(of(context), statement::renew, {&q.run, &q.station, &q.lot, &q.machine, &q.process}, r, why)) {
        return false;
    }
    // The held modules come back as a text[] written by the server, which plain_array splits.
    answer = {number_at(r, 0, "lease"), plain_array(text_at(r, 0, "held"))};
    return true;
}

bool end_run(void *context, const std::string &run_id, reason &why) {
    pg_result r;
    return run_again(of(context), statement::end_run, {&run_id}, r, why);
}

// After a failure, the ledger counts as reachable unless lost says the connection was lost.
bool reachable(void *context) { return !lost(of(context)); }

// The deadline is only stored here; the connection's calls read it from pg.
void set_deadline(void *context, long long deadline_ms) { of(context).deadline_ms = deadline_ms; }

void take_released(const pg_result &r, std::vector<open_claim> &released) {
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        released.push_back({text_at(r, i, "imei"), text_at(r, i, "imsi"), text_at(r, i, "station"),
                            text_at(r, i, "run"), text_at(r, i, "claimed"), text_at(r, i, "lease_until")});
    }
}

// Why a module's claim cannot be given back: live, finished, or none.
bool not_released(postgres_ledger &pg, const std::string &lot, const std::string &imei, const std::string &imsi,
                  reason &why) {
    pg_result r;
    // Called only after release gave nothing back, to explain why: there is no claim, the claim is
    // finished, or its lease still runs. Every path returns false.
    if (!run(pg, statement::claim_of_module, {&lot, &imei, &imsi}, r, why)) return false;
    const std::string module = module_key(imei, imsi);
    if (PQntuples(r.get()) == 0) return fail(why, "no claim of %s in lot %s", module.c_str(), lot.c_str());
    if (text_at(r, 0, "finished") == "t") {
        return fail(why, "the claim of %s is finished: nothing to give back", module.c_str());
    }
    return fail(why, "the claim of %s by %s (run %s) is not given back: its lease runs until %s", module.c_str(),
                text_at(r, 0, "station").c_str(), text_at(r, 0, "run").c_str(), text_at(r, 0, "lease_until").c_str());
}

bool release(void *context, const std::string &lot, const std::string &imei, const std::string &imsi,
             open_claim &released, reason &why) {
    postgres_ledger &pg = of(context);
    // The run and station go as any, a null pointer, so the module alone picks the claim.
    const std::string *any = nullptr;
    pg_result r;
    std::vector<open_claim> gone;
    if (!run_again(pg, statement::release, {&lot, &imei, &imsi, any, any}, r, why)) return false;
    take_released(r, gone);
    // An empty answer means nothing was given back; the reason is sought in a second statement.
    if (gone.empty()) return not_released(pg, lot, imei, imsi, why);
    released = gone.front();
    return true;
}

bool release_run(void *context, const std::string &lot, const std::string &run_id, const std::string &station,
                 std::vector<open_claim> &released, reason &why) {
    const std::string *any = nullptr;
    pg_result r;
    // Either the run is given and the station left as any, or, where run_id is empty, the station
    // is given. For example, an empty run with station S gives back every lapsed claim of S's runs
    // in the lot.
    if (!run_again(of(context), statement::release,
                   {&lot, any, any, run_id.empty() ? any : &run_id, run_id.empty() ? &station : any}, r, why)) {
        return false;
    }
    take_released(r, released);
    return true;
}

bool give_back(void *context, const claim_request &q, const std::string &machine, const std::string &dead_run,
               bool &given, reason &why) {
    pg_result r;
    if (!run_again(of(context), statement::give_back,
                   {&q.lot, &q.imei, &q.imsi, &dead_run, &q.station, &q.run, &machine}, r, why)) {
        return false;
    }
    // given is read from the one row answered, and is true only for "t".
    given = text_at(r, 0, "given") == "t";
    return true;
}

bool finish_refused(void *context, const claim_request &q, const std::string &words, reason &why) {
    pg_result r;
    return run_again(of(context), statement::finish_refused, {&q.lot, &q.imei, &q.imsi, &q.run, &q.device, &words},
                     r, why);
}

bool read_version(postgres_ledger &pg, int &version, reason &why) {
    pg_result r;
    if (!run(pg, statement::schema_version, {}, r, why)) return false;
    // With no row, the version is 0, meaning a ledger whose schema version was never recorded.
    version = PQntuples(r.get()) == 1 ? static_cast<int>(number_at(r, 0, "version")) : 0;
    return true;
}

// The schema's name quoted, for @S@ in the steps.
bool schema_name(postgres_ledger &pg, std::string &schema, reason &why) {
    pg_result r;
    if (!run(pg, statement::schema_name, {}, r, why)) return false;
    schema = identifier(pg, text_at(r, 0, "name"));
    // identifier gives an empty text where it cannot quote the name, and that is a failure of the
    // connection.
    return !schema.empty() || connection_failed(pg, why);
}

std::string in_schema(const char *sql, const std::string &schema) {
    std::string text = sql;
    // Each "@S@" becomes the quoted schema name. The search resumes just past the text put in, so
    // a schema name that itself holds "@S@" is not replaced again. For example, "@S@.lots" with
    // ledger gives ledger.lots.
    for (std::size_t at = text.find("@S@"); at != std::string::npos; at = text.find("@S@", at + schema.size())) {
        text.replace(at, 3, schema);
    }
    return text;
}

// The relations the grants name as one list. The reader role may read them all; the station role
// first loses its rights on all of them, then gets SELECT back on four.
const char ledger_relations[] =
    "ledger_schema, ledger_settings, lots, manifest, results, tallies, modules, names, clashes, claims, runs, "
    "releases, lot_progress, lot_numbers, hourly, module_state, module_latest, results_per_hour, failures_by_code, chains, "
    "station_logins, run_logins, unclaimed";

// The functions a station role may execute, each with its argument types, since GRANT EXECUTE
// names a function by its signature.
const char station_functions[] =
    "claim_module(text, text, text, text, text, text, text, boolean, text, text), "
    "renew_claims(text, text, text, text, text), end_run(text), add_results(text[], text[], text[], text[]), "
    "give_back(text, text, text, text, text, text, text), finish_refused(text, text, text, text, text, text)";

// Each of the statements; a GRANT or REVOKE that did nothing only warns,
// and is a failure here.
bool run_all(postgres_ledger &pg, const std::vector<std::string> &statements, reason &why) {
    for (const std::string &s : statements) {
        // pg.warning is cleared before each statement, so any warning left afterwards came from
        // that statement.
        pg.warning.clear();
        if (!run(pg, s.c_str(), why)) return false;
        if (!pg.warning.empty()) {
            return fail(why, "%s did nothing (%s); the database's owner or a superuser can run it", s.c_str(),
                        pg.warning.c_str());
        }
    }
    return true;
}

// The database's name quoted as an identifier, for REVOKE ... ON DATABASE.
std::string database_name(postgres_ledger &pg) { return identifier(pg, PQdb(conn(pg))); }

// The ledger keeps UTF-8 text, in a schema its owner alone can make
// objects in.
bool check_database(postgres_ledger &pg, reason &why) {
    pg_result r;
    if (!run(pg, statement::database_facts, {}, r, why)) return false;
    // No row means no schema named in the login's search path exists.
    if (PQntuples(r.get()) != 1) {
        return fail(why, "the login's search path names no schema that exists; make one the ledger's owner "
                         "owns (CREATE SCHEMA ledger AUTHORIZATION %s) and name it first in the search path",
                    identifier(pg, PQuser(conn(pg))).c_str());
    }
    const std::string encoding = text_at(r, 0, "encoding");
    if (encoding != "UTF8") {
        return fail(why, "the ledger's database is encoded in %s, and the ledger keeps UTF-8 text; make one with: "
                         "createdb --encoding UTF8 --template template0",
                    encoding.c_str());
    }
    // The schema must be owned by the login making the ledger; any other owner could change the
    // ledger's functions.
    if (text_at(r, 0, "owns") != "t") {
        const std::string schema = identifier(pg, text_at(r, 0, "schema").c_str());
        return fail(why, "the ledger's schema %s belongs to %s, not to %s, who makes the ledger: its owner could "
                         "change the ledger's functions; as a superuser run: ALTER SCHEMA %s OWNER TO %s",
                    schema.c_str(), text_at(r, 0, "schema_owner").c_str(), text_at(r, 0, "owner").c_str(),
                    schema.c_str(), identifier(pg, text_at(r, 0, "owner").c_str()).c_str());
    }
    return true;
}

// Refuses while role (or public) may make an object that could stand in
// for the ledger's own; a role that may store large objects is warned of.
bool check_rights(postgres_ledger &pg, const std::string &schema, const std::string &role, std::string &warning,
                  reason &why) {
    pg_result r;
    if (!run(pg, statement::open_rights, {&role}, r, why)) return false;
    // PUBLIC is written unquoted, because quoted it would name a role called public.
    const std::string who = role == "public" ? "PUBLIC" : identifier(pg, role.c_str());
    if (text_at(r, 0, "may_create") == "t") {
        return fail(why, "%s may still create objects in the ledger's schema %s, which could stand in for the "
                         "ledger's own; as the schema's owner or a superuser run: REVOKE CREATE ON SCHEMA %s "
                         "FROM %s (and from each role %s is a member of)",
                    who.c_str(), schema.c_str(), schema.c_str(), who.c_str(), who.c_str());
    }
    if (text_at(r, 0, "may_temp") == "t") {
        const std::string database = database_name(pg);
        return fail(why, "%s may still make temporary tables in the ledger's database %s; as its owner or a "
                         "superuser run: REVOKE TEMPORARY ON DATABASE %s FROM %s (and from each role %s is a "
                         "member of)",
                    who.c_str(), database.c_str(), database.c_str(), who.c_str(), who.c_str());
    }
    // Large objects only bring a warning, and only the first such warning is kept. PUBLIC is never
    // checked for them.
    if (role != "public" && text_at(r, 0, "may_store") == "t" && warning.empty()) {
        warning = who + " may store large objects in the ledger's database; as a superuser run: REVOKE EXECUTE ON "
                        "FUNCTION lo_create(oid), lo_creat(integer), lo_from_bytea(oid, bytea) FROM PUBLIC";
    }
    return true;
}

// What takes from who (a role, quoted, or PUBLIC) the making of objects
// that could stand in for the ledger's: in its schema, and temporary
// tables in its database.
std::vector<std::string> closed_to(postgres_ledger &pg, const std::string &schema, const std::string &who) {
    // Both statements run through run_all, so a REVOKE that does nothing only warns, and that
    // warning fails init.
    return {"REVOKE TEMPORARY ON DATABASE " + database_name(pg) + " FROM " + who,
            "REVOKE CREATE ON SCHEMA " + schema + " FROM " + who};
}

// Nobody but the owner makes objects in the ledger's schema, or temporary
// tables in its database.
bool close_to_public(postgres_ledger &pg, const std::string &schema, reason &why) {
    return run_all(pg, closed_to(pg, schema, "PUBLIC"), why);
}

// A station's login reads lots and manifests, and does the rest through
// the ledger's functions alone: no table changed directly, no temporary
// table or object of its own in the ledger's database.
bool grant_station(postgres_ledger &pg, const std::string &schema, const char *role_name, reason &why) {
    const std::string role = identifier(pg, role_name);
    // An empty quoted name means identifier failed on the connection.
    if (role.empty()) return connection_failed(pg, why);
    // REVOKE ALL first takes away whatever the role held on every relation. After it, only SELECT
    // on the four tables and EXECUTE on the station's functions remain.
    return run_all(pg,
                   {"GRANT USAGE ON SCHEMA " + schema + " TO " + role,
                    std::string("REVOKE ALL ON ") + ledger_relations + " FROM " + role,
                    "GRANT SELECT ON ledger_schema, ledger_settings, lots, manifest TO " + role,
                    std::string("GRANT EXECUTE ON FUNCTION ") + station_functions + " TO " + role},
                   why) &&
           run_all(pg, closed_to(pg, schema, role), why);
}

bool grant_reader(postgres_ledger &pg, const std::string &schema, const char *role_name, reason &why) {
    const std::string role = identifier(pg, role_name);
    if (role.empty()) return connection_failed(pg, why);
    // The reader gets SELECT on every relation and no function; like the station, it loses the
    // right to make objects in the schema and temporary tables.
    return run_all(pg,
                   {"GRANT USAGE ON SCHEMA " + schema + " TO " + role,
                    std::string("GRANT SELECT ON ") + ledger_relations + " TO " + role},
                   why) &&
           run_all(pg, closed_to(pg, schema, role), why);
}

// A version 1 ledger's server URIs, each with its server as compared
// now, for the step to version 2 (the setting veldconf.servers).
bool set_servers(postgres_ledger &pg, reason &why) {
    pg_result r;
    // Each old server URI maps to its server_key in a JSON object {uri: key}, which set_servers
    // stores for the step to version 2. With no URIs the object is {}.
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

// The rights init leaves, proved: for PUBLIC and each role it granted.
bool check_all_rights(postgres_ledger &pg, const init_settings &settings, const std::string &schema,
                      std::string &warning, reason &why) {
    // A role that was not asked for is null and skipped; PUBLIC is always checked.
    for (const char *role : {"public", settings.station_role, settings.reader_role}) {
        if (role != nullptr && !check_rights(pg, schema, role, warning, why)) return false;
    }
    return true;
}

bool init_in(postgres_ledger &pg, const init_settings &settings, int &from, std::string &warning, reason &why) {
    std::string schema;
    // The database is checked and init_lock taken before anything else. The version table is made
    // if it is missing, and only then are the version and schema name read.
    if (!check_database(pg, why) || !run(pg, statement::init_lock, why) ||
        !run(pg, statement::schema_table, why) || !read_version(pg, from, why) || !schema_name(pg, schema, why)) {
        return false;
    }
    // A newer schema is left as it is, and the transaction rolls back.
    if (from > schema_version) {
        return fail(why, "the ledger's schema is version %d, newer than this program's (%d)", from, schema_version);
    }
    // A version 1 ledger needs its servers' mapping stored before step 2 runs.
    if (from == 1 && !set_servers(pg, why)) return false;
    // The steps run in order from from+1 up to schema_version. For example, from 2 with
    // schema_version 4 runs steps 3 and 4, and from 0 runs every step.
    for (int n = from + 1; n <= schema_version; ++n) {
        if (!run(pg, in_schema(schema_step(n).c_str(), schema).c_str(), why)) return false;
    }
    // schema_set_version is a format that takes the version; the 16 extra bytes leave room for the
    // number printed in place of its conversion.
    char version[sizeof statement::schema_set_version + 16];
    std::snprintf(version, sizeof version, statement::schema_set_version, schema_version);
    const std::string lease = std::to_string(settings.lease_seconds);
    pg_result r;
    // A lease of 0 leaves the ledger's lease as it is. The rights are checked last, after every
    // grant and revoke, so the check sees exactly what init leaves.
    return run(pg, version, why) &&
           (settings.lease_seconds == 0 || run(pg, statement::set_lease, {&lease}, r, why)) &&
           close_to_public(pg, schema, why) &&
           (settings.station_role == nullptr || grant_station(pg, schema, settings.station_role, why)) &&
           (settings.reader_role == nullptr || grant_reader(pg, schema, settings.reader_role, why)) &&
           check_all_rights(pg, settings, schema, warning, why);
}

}  // namespace

bool postgres_init(postgres_ledger &pg, const init_settings &settings, int &from, std::string &warning,
                   reason &why) {
    // The whole init is one transaction, so a failed step rolls back every step before it,
    // upgrades and grants alike.
    transaction t(pg, "BEGIN", why);
    return t.open && init_in(pg, settings, from, warning, why) && t.commit(why);
}

bool postgres_check_schema(postgres_ledger &pg, reason &why) {
    pg_result r;
    // schema_made tells whether the version table exists. Only then is the version read; otherwise
    // it stays 0.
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
    // The order must match the ledger struct's members, because aggregate initialization fills
    // them by position.
    return {&pg,        lot_exists, add_lot,   remove_lot, read_config, read_manifest, add_results, read_status,
            read_lines,
            read_chain, read_left,  read_lots,
            read_lease, claim,      renew,     end_run,       add_rows,    reachable,   set_deadline,
            release,    release_run, give_back, finish_refused};
}

}  // namespace veld
