// A ledger held in memory, with the contract of ledger.hpp, for the logic
// above it: the same findings as the server's (a module configured twice
// in a lot; an endpoint name on a server given to another module, the
// first to take it holding it), the same claims and leases on a clock of
// its own (now_ms, which a test moves), and down, a ledger that cannot be
// reached. Its rules are the contract's as people put them, not the
// server's SQL: a claim is a run's and a port's, and only that port's
// result ends it while the run holds it; a result of a run whose claim
// was given back is late; a server is one server in every spelling; each
// result new to a lot is its lot's next link, its digest chained to the
// link before it's by the rule chain.hpp names.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "chain.hpp"
#include "ledger.hpp"
#include "report.hpp"
#include "server_uri.hpp"
#include "timestamp.hpp"

struct memory_claim {
    std::string station, run, device, command;
    long long claimed_ms, lease_until_ms;
    std::string finished;  // the result's object, or empty
    bool refused;          // ended by the ledger's refusal of its result, not by a result
};

struct memory_name {
    std::string imei, imsi, lot, station, object;
};

struct memory_run {
    std::string station, lot, machine, process;
    long long first_ms, seen_ms;
    bool ended;
};

struct memory_ledger {
    std::set<std::string> lots;
    std::map<std::string, std::string> made;  // when each lot was made
    std::map<std::string, veld::lot_config> configs;  // set once
    std::map<std::pair<std::string, std::string>, veld::manifest_entry> manifest;  // by lot and IMEI
    std::vector<veld::result_row> results;                                        // in the order they came
    std::set<std::string> objects;
    std::map<std::tuple<std::string, std::string, std::string>, memory_claim> claims;  // by lot, IMEI, IMSI
    std::map<std::pair<std::string, std::string>, memory_name> names;                  // by server, name
    std::set<std::string> clashing;  // the objects that gave a name held by another module
    std::set<std::tuple<std::string, std::string, std::string, std::string>> released;  // lot, IMEI, IMSI, run
    std::set<std::string> late;  // the objects of runs whose claims were given back
    std::map<std::string, memory_run> runs;
    std::map<std::string, veld::chain_head> chains;  // by lot
    std::map<std::string, veld::receipt> receipts;   // by object
    // Another session holds the lots' chains: results go in and wait, in
    // the order they came, for the first call that finds a chain free to
    // link them. Set by a test while the station's ledger thread reads it.
    std::atomic<bool> chains_held{false};
    std::map<std::string, std::vector<std::size_t>> unlinked;  // by lot: places in results
    long long now_ms = 1796000000000;
    long lease_seconds = 30;
    std::atomic<bool> down{false};  // set by a test while the station's ledger thread reads it
};

namespace memory_ledger_body {

inline memory_ledger &of(void *context) { return *static_cast<memory_ledger *>(context); }

inline bool reachable(const memory_ledger &m, veld::reason &why) {
    return !m.down || veld::fail(why, "cannot reach the ledger: down");
}

inline std::string utc(long long ms) {
    char text[40];
    veld::format_utc(ms, text, sizeof text);
    return text;
}

inline bool lot_exists(void *context, const std::string &lot, bool &exists, veld::reason &why) {
    exists = of(context).lots.count(lot) == 1;
    return reachable(of(context), why);
}

inline std::vector<std::pair<std::string, std::string>> sorted(std::vector<std::pair<std::string, std::string>> cells) {
    std::sort(cells.begin(), cells.end());
    return cells;
}

inline bool add_lot(void *context, const std::string &lot, const veld::lot_config &config,
                    const std::vector<veld::manifest_entry> &rows, bool &created, std::size_t &added,
                    veld::reason &why) {
    memory_ledger &m = of(context);
    if (!reachable(m, why)) return false;
    const auto held = m.configs.find(lot);
    if (!config.empty() && held != m.configs.end() && sorted(held->second) != sorted(config)) {
        return veld::fail(why, "lot %s has another configuration; a lot's is set once", lot.c_str());
    }
    for (const veld::manifest_entry &row : rows) {
        const auto held = m.manifest.find({lot, row.imei});
        if (held != m.manifest.end() && sorted(held->second.cells) != sorted(row.cells)) {
            return veld::fail(why, "line %ld: module %s is in the lot with other values (its line %ld there)",
                              row.line, row.imei.c_str(), held->second.line);
        }
    }
    created = m.lots.insert(lot).second;
    if (created) m.made[lot] = utc(m.now_ms);
    if (!config.empty()) m.configs.insert({lot, config});
    added = 0;
    for (const veld::manifest_entry &row : rows) added += m.manifest.insert({{lot, row.imei}, row}).second;
    return true;
}

// Nothing done in a lot: no result and no claim of it.
inline bool remove_lot(void *context, const std::string &lot, std::size_t &rows, veld::reason &why) {
    memory_ledger &m = of(context);
    if (!reachable(m, why)) return false;
    if (m.lots.count(lot) == 0) return veld::fail(why, "no lot %s in the ledger", lot.c_str());
    long results = 0, claims = 0;
    for (const veld::result_row &r : m.results) results += r.lot == lot;
    for (const auto &c : m.claims) claims += std::get<0>(c.first) == lot;
    if (results > 0 || claims > 0) {
        return veld::fail(why, "lot %s holds %ld %s and %ld %s: a lot is removed only while nothing was done in it",
                          lot.c_str(), results, results == 1 ? "result" : "results", claims,
                          claims == 1 ? "claim" : "claims");
    }
    rows = 0;
    for (auto at = m.manifest.begin(); at != m.manifest.end();) {
        const bool its = at->first.first == lot;
        rows += its;
        at = its ? m.manifest.erase(at) : std::next(at);
    }
    m.lots.erase(lot);
    m.made.erase(lot);
    m.configs.erase(lot);
    m.chains.erase(lot);
    return true;
}

inline bool read_config(void *context, const std::string &lot, veld::lot_config &config, veld::reason &why) {
    const auto held = of(context).configs.find(lot);
    config = held == of(context).configs.end() ? veld::lot_config{} : held->second;
    return reachable(of(context), why);
}

inline bool read_manifest(void *context, const std::string &lot, std::vector<veld::manifest_entry> &rows,
                          veld::reason &why) {
    for (const auto &held : of(context).manifest) {
        if (held.first.first == lot) rows.push_back({held.second.line, held.second.imei, sorted(held.second.cells), held.second.file});
    }
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.line < b.line; });
    return reachable(of(context), why);
}

inline bool configured(const veld::result_row &r) { return r.result == "configured"; }

// A result taken in: it ends its module's claim where its run holds it
// from the same port, whatever the result; a run's result after its
// claim was given back is late; a configured module takes its name on
// its server (a clash where another module has it) and, where it had no
// claim (a report synced from a station without one), holds one from
// then.
inline void take_row(memory_ledger &m, const veld::result_row &row) {
    if (!m.objects.insert(row.object).second) return;
    m.unlinked[row.lot].push_back(m.results.size());
    m.results.push_back(row);
    m.receipts[row.object] = {row.object, row.lot, 0, "", false, ""};
    const auto key = std::make_tuple(row.lot, row.imei, row.imsi);
    const auto claim = m.claims.find(key);
    const bool holds = claim != m.claims.end() && claim->second.finished.empty() && claim->second.run == row.run &&
                       claim->second.device == row.device;
    if (holds) claim->second.finished = row.object;
    if (!holds && m.released.count({row.lot, row.imei, row.imsi, row.run}) == 1) m.late.insert(row.object);
    if (!configured(row)) return;
    if (!row.endpoint.empty() && !row.server_uri.empty()) {
        memory_name &name = m.names.insert({{veld::server_key(row.server_uri), row.endpoint},
                                            {row.imei, row.imsi, row.lot, row.station, row.object}})
                                .first->second;
        if (name.object.empty() && name.imei == row.imei && name.imsi == row.imsi) name.object = row.object;
        if (name.imei != row.imei || name.imsi != row.imsi) m.clashing.insert(row.object);
    }
    if (!row.imei.empty() && !row.imsi.empty() && claim == m.claims.end()) {
        m.claims[key] = {row.station, row.run, row.device, row.command, m.now_ms, m.now_ms, row.object, false};
    }
}

// The results of the rows' lots that wait for links, linked where the
// chains are free.
inline void link_free(memory_ledger &m, const std::vector<veld::result_row> &rows) {
    for (const veld::result_row &row : rows) {
        if (m.chains_held) return;
        veld::chain_head &head = m.chains[row.lot];
        for (std::size_t at : m.unlinked[row.lot]) {
            const veld::result_row &r = m.results[at];
            const std::string previous = head.digest;
            head.digest = veld::link_digest(r.lot, r.object, r.line, ++head.link, previous);
            m.receipts[r.object] = {r.object, r.lot, head.link, head.digest, false, previous};
        }
        m.unlinked[row.lot].clear();
    }
}

// A refusal names the row's line in its report, where it came from one.
inline std::string at(const veld::result_row &row) {
    return row.report_line == 0 ? std::string() : "line " + std::to_string(row.report_line) + ": ";
}

inline bool add_results(void *context, veld::row_source next, void *source, std::size_t &added,
                        veld::receipt_sink took, void *to, veld::reason &why) {
    memory_ledger &m = of(context);
    if (!reachable(m, why)) return false;
    std::vector<veld::result_row> rows, batch;
    do {
        if (!next(source, batch, why)) return false;
        rows.insert(rows.end(), batch.begin(), batch.end());
    } while (!batch.empty());
    // The first row at fault refuses them all. The first of each object is
    // the one kept, held or in rows.
    std::map<std::string, const std::string *> first;
    for (const veld::result_row &held : m.results) first.insert({held.object, &held.line});
    for (const veld::result_row &row : rows) {
        if (m.lots.count(row.lot) == 0) {
            return veld::fail(why, "%sno lot %s in the ledger; make it with: veldconf-ledger lot --new %s",
                              at(row).c_str(), row.lot.c_str(), row.lot.c_str());
        }
        const auto kept = first.insert({row.object, &row.line}).first;
        if (*kept->second != row.line) {
            return veld::fail(why, "%sobject %s is in the ledger with other text than the report's",
                              at(row).c_str(), row.object.c_str());
        }
    }
    const std::size_t before = m.results.size();
    std::set<std::string> fresh;
    for (const veld::result_row &row : rows) {
        if (m.objects.count(row.object) == 0) fresh.insert(row.object);
        take_row(m, row);
    }
    link_free(m, rows);
    std::set<std::string> answered;
    for (const veld::result_row &row : rows) {
        veld::receipt taken = m.receipts[row.object];
        taken.fresh = fresh.count(row.object) == 1;
        if (took != nullptr && answered.insert(row.object).second) took(to, taken);
    }
    added = m.results.size() - before;
    return true;
}

// All of them or none: a row whose object the ledger holds, or the call
// gave before, with another line refuses them.
inline bool add_rows(void *context, const std::vector<veld::result_row> &rows, std::vector<veld::receipt> &taken,
                     veld::reason &why) {
    memory_ledger &m = of(context);
    if (!reachable(m, why)) return false;
    std::map<std::string, const std::string *> lines;
    for (const veld::result_row &r : m.results) lines[r.object] = &r.line;
    for (const veld::result_row &row : rows) {
        if (*lines.insert({row.object, &row.line}).first->second != row.line) {
            return veld::fail(why, "object %s is in the ledger with other text than the report's", row.object.c_str());
        }
    }
    std::vector<bool> fresh;
    for (const veld::result_row &row : rows) {
        fresh.push_back(m.objects.count(row.object) == 0);
        take_row(m, row);
    }
    link_free(m, rows);
    taken.clear();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        taken.push_back(m.receipts[rows[i].object]);
        taken.back().fresh = fresh[i];
    }
    return true;
}

// The lot's results in the order of their links: the order they came.
inline bool read_chain(void *context, const std::string &lot, veld::chain_head &head,
                       void (*each)(void *to, const veld::chain_row &row), void *to, veld::reason &why) {
    memory_ledger &m = of(context);
    head = m.chains[lot];
    for (const veld::result_row &r : m.results) {
        const veld::receipt &held = m.receipts[r.object];
        if (r.lot != lot) continue;
        veld::report_object o;
        const std::string *code = veld::parse_report_line(r.line, o) ? veld::member(o, veld::report_key::code) : nullptr;
        each(to, {r.object, r.imei, r.line, held.link, held.digest,
                  {r.imsi, r.station, r.run, r.device, r.endpoint, r.server_uri, r.result, r.started,
                   code == nullptr ? "" : *code}});
    }
    return reachable(m, why);
}

inline veld::listed_result listed(const veld::result_row &r) {
    return {veld::server_key(r.server_uri), r.endpoint, r.imei, r.imsi, r.lot, r.station, r.started, r.object};
}

// A result tells of its module where it configured it, or failed for a
// cause of the module's own (its answers, its identity, its row or its
// configuration); skips, interruptions and failures of the port, the
// station, the ledger or the manifest tell nothing of it.
inline bool tells_of_module(const veld::result_row &r) {
    if (configured(r)) return true;
    static const std::set<std::string> module_causes = {"",        "no-answer",   "refused", "hung-up",
                                                        "timeout", "stalled",     "no-identity", "no-sim",
                                                        "bad-uri", "bad-config",  "name-taken",  "other-command"};
    veld::report_object o;
    const std::string *code = veld::parse_report_line(r.line, o) ? veld::member(o, veld::report_key::code) : nullptr;
    return r.result == "failed" && module_causes.count(code == nullptr ? "" : *code) == 1;
}

// A module of a lot as its results say: its result (the latest that
// tells of it, else its latest; of two started at once, the one taken in
// last), the first that told of it and the first that configured it.
struct memory_module {
    const veld::result_row *latest = nullptr, *latest_telling = nullptr, *first_telling = nullptr,
                           *first_configured = nullptr;
    const veld::result_row *result() const { return latest_telling != nullptr ? latest_telling : latest; }
};

inline std::map<std::pair<std::string, std::string>, memory_module> modules_of(const memory_ledger &m,
                                                                               const std::string &lot) {
    std::map<std::pair<std::string, std::string>, memory_module> modules;
    const auto later = [](const veld::result_row *held, const veld::result_row &r) {
        return held == nullptr || held->started <= r.started;
    };
    const auto earlier = [](const veld::result_row *held, const veld::result_row &r) {
        return held == nullptr || r.started < held->started;
    };
    for (const veld::result_row &r : m.results) {
        if (r.lot != lot || r.imei.empty()) continue;
        memory_module &k = modules[{r.imei, r.imsi}];
        if (later(k.latest, r)) k.latest = &r;
        if (tells_of_module(r) && later(k.latest_telling, r)) k.latest_telling = &r;
        if (tells_of_module(r) && earlier(k.first_telling, r)) k.first_telling = &r;
        if (configured(r) && earlier(k.first_configured, r)) k.first_configured = &r;
    }
    return modules;
}

// A percent with one decimal, halves away from zero; "" for none.
inline std::string percent(long long part, long long whole) {
    if (whole == 0) return "";
    const long long tenths = (part * 2000 + whole) / (2 * whole);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The lot's numbers: against its manifest where it has one (planned =
// configured + left, the modules it lacks apart), else its modules.
inline veld::lot_progress progress_of(const memory_ledger &m, const std::string &lot) {
    veld::lot_progress p{};
    std::set<std::string> listed, done_imeis, failed_imeis;
    for (const auto &row : m.manifest) {
        if (row.first.first == lot) listed.insert(row.first.second);
    }
    long long modules_configured = 0, modules_failed = 0;
    for (const auto &module : modules_of(m, lot)) {
        const memory_module &k = module.second;
        const bool done = k.first_configured != nullptr;
        const bool fails = !done && k.latest_telling != nullptr && k.latest_telling->result == "failed";
        modules_configured += done;
        modules_failed += fails;
        if (done) done_imeis.insert(module.first.first);
        if (fails) failed_imeis.insert(module.first.first);
        const bool outside = listed.count(module.first.first) == 0;
        p.outside += outside;
        p.outside_configured += outside && done;
        p.attempted += k.first_telling != nullptr;
        p.first_pass += k.first_telling != nullptr && configured(*k.first_telling);
    }
    p.planned = static_cast<long long>(listed.size());
    for (const std::string &imei : listed) {
        p.configured += done_imeis.count(imei);
        p.failed += done_imeis.count(imei) == 0 && failed_imeis.count(imei) == 1;
    }
    p.left = p.planned - p.configured;
    if (p.planned == 0) {
        p.configured = modules_configured;
        p.failed = modules_failed;
        p.outside = p.outside_configured = 0;
    }
    p.yield = percent(p.first_pass, p.attempted);
    for (const auto &c : m.claims) p.open += std::get<0>(c.first) == lot && c.second.finished.empty();
    return p;
}

inline bool read_status(void *context, const std::string &lot, veld::lot_status &status, veld::reason &why) {
    const memory_ledger &m = of(context);
    const auto config = m.configs.find(lot);
    if (config != m.configs.end()) status.config = config->second;
    status.progress = progress_of(m, lot);
    std::map<std::pair<std::string, std::string>, long long> counts;
    std::map<std::pair<std::string, std::string>, int> configured_times;
    std::set<std::pair<std::string, std::string>> clashing;
    for (const veld::result_row &r : m.results) {
        if (r.lot == lot) ++counts[{r.station, r.result}];
        if (r.lot == lot && configured(r) && !r.imei.empty() && !r.imsi.empty()) ++configured_times[{r.imei, r.imsi}];
        if (r.lot == lot && m.late.count(r.object) == 1) status.late.push_back(listed(r));
        if (m.clashing.count(r.object) == 0) continue;
        const memory_name &holder = m.names.at({veld::server_key(r.server_uri), r.endpoint});
        if (r.lot == lot || holder.lot == lot) clashing.insert({veld::server_key(r.server_uri), r.endpoint});
    }
    std::map<std::string, long long> configured_by;
    for (const auto &module : modules_of(m, lot)) {
        if (module.second.first_configured != nullptr) ++configured_by[module.second.first_configured->station];
    }
    for (const auto &c : counts) {
        status.counts.push_back({c.first.first, c.first.second, c.second, configured_by[c.first.first]});
    }
    for (const veld::result_row &r : m.results) {
        if (!configured(r)) continue;
        if (r.lot == lot && configured_times[{r.imei, r.imsi}] > 1) status.twice.push_back(listed(r));
        if (clashing.count({veld::server_key(r.server_uri), r.endpoint}) == 1) status.clashes.push_back(listed(r));
    }
    const auto by = [](bool by_name) {
        return [by_name](const veld::listed_result &a, const veld::listed_result &b) {
            const auto key = [by_name](const veld::listed_result &x) {
                return std::make_tuple(by_name ? x.server_uri : x.imei, by_name ? x.endpoint : x.imsi, x.started,
                                       x.object);
            };
            return key(a) < key(b);
        };
    };
    std::sort(status.twice.begin(), status.twice.end(), by(false));
    std::sort(status.clashes.begin(), status.clashes.end(), by(true));
    for (const auto &c : m.claims) {
        const memory_claim &k = c.second;
        if (std::get<0>(c.first) != lot || !k.finished.empty() || k.lease_until_ms >= m.now_ms) continue;
        status.claims.push_back({std::get<1>(c.first), std::get<2>(c.first), k.station, k.run, utc(k.claimed_ms),
                                 utc(k.lease_until_ms)});
    }
    // Twins: two runs of one station name, both alive (not ended, seen
    // within a lease), at the same time.
    const auto alive = [&m, &lot](const memory_run &r) {
        return r.lot == lot && !r.ended && r.seen_ms > m.now_ms - m.lease_seconds * 1000;
    };
    std::map<std::string, std::string> twins;
    for (const auto &r : m.runs) {
        bool twin = false;
        for (const auto &o : m.runs) {
            twin = twin || (o.first != r.first && o.second.station == r.second.station && alive(o.second) &&
                            o.second.first_ms <= r.second.seen_ms && r.second.first_ms <= o.second.seen_ms);
        }
        if (!alive(r.second) || !twin) continue;
        twins[r.second.station] += (twins[r.second.station].empty() ? "" : ", ") + r.first;
    }
    for (const auto &t : twins) status.twins.push_back({t.first, t.second});
    return reachable(m, why);
}

// The latest of a module is the one started last; of two started at
// once, the one taken in last.
inline bool read_lines(void *context, const std::string &lot, bool latest,
                       void (*each)(void *to, const std::string &line), void *to, veld::reason &why) {
    if (!reachable(of(context), why)) return false;
    if (!latest) {
        for (const veld::result_row &r : of(context).results) {
            if (r.lot == lot) each(to, r.line);
        }
        return true;
    }
    for (const auto &module : modules_of(of(context), lot)) each(to, module.second.result()->line);
    return true;
}

inline bool read_left(void *context, const std::string &lot, std::vector<std::string> &imeis, veld::reason &why) {
    std::set<std::string> done;
    for (const veld::result_row &r : of(context).results) {
        if (r.lot == lot && configured(r)) done.insert(r.imei);
    }
    for (const auto &row : of(context).manifest) {
        if (row.first.first == lot && done.count(row.first.second) == 0) imeis.push_back(row.first.second);
    }
    return reachable(of(context), why);
}

inline bool read_lots(void *context, std::vector<veld::lot_summary> &lots, veld::reason &why) {
    const memory_ledger &m = of(context);
    for (const std::string &lot : m.lots) {
        lots.push_back({lot, m.made.at(lot), progress_of(m, lot)});
    }
    std::stable_sort(lots.begin(), lots.end(), [](const auto &a, const auto &b) { return a.created < b.created; });
    return reachable(m, why);
}

inline bool read_lease(void *context, long &seconds, veld::reason &why) {
    seconds = of(context).lease_seconds;
    return reachable(of(context), why);
}

inline bool claim_one(void *context, const veld::claim_request &q, veld::claim_answer &answer, veld::reason &why) {
    memory_ledger &m = of(context);
    if (!reachable(m, why)) return false;
    const auto key = std::make_tuple(q.lot, q.imei, q.imsi);
    const auto held = m.claims.find(key);
    const memory_claim mine{q.station, q.run, q.device, q.command, m.now_ms, m.now_ms + m.lease_seconds * 1000, "",
                            false};
    if (held != m.claims.end() && held->second.finished.empty() &&
        (held->second.run != q.run || held->second.device != q.device)) {
        const memory_claim &c = held->second;
        const auto run = m.runs.find(c.run);
        answer = {c.lease_until_ms > m.now_ms ? veld::claim_outcome::busy : veld::claim_outcome::unfinished, c.station,
                  utc(c.claimed_ms), utc(c.lease_until_ms), m.lease_seconds,
                  {c.run, run == m.runs.end() ? "" : run->second.machine, run == m.runs.end() ? "" : run->second.process}};
        return true;
    }
    if (held != m.claims.end() && !held->second.finished.empty() && !held->second.refused) {
        const memory_claim &c = held->second;
        for (const veld::result_row &r : m.results) {
            if (r.object != c.finished || !configured(r)) continue;
            const bool same = c.command == q.command ||
                              (!q.port_fixed && veld::portless_command(c.command) == veld::portless_command(q.command));
            answer = {same ? veld::claim_outcome::configured : veld::claim_outcome::other_command, r.station,
                      r.started, c.command, m.lease_seconds, {}};
            return true;
        }
    }
    if (!q.endpoint.empty() && !q.server_uri.empty()) {
        const std::pair<std::string, std::string> name_key{veld::server_key(q.server_uri), q.endpoint};
        const auto name = m.names.find(name_key);
        if (name != m.names.end() && (name->second.imei != q.imei || name->second.imsi != q.imsi)) {
            answer = {veld::claim_outcome::name_taken, "", "",
                      name->second.imei + " (lot " + name->second.lot + ", " + name->second.station + ")",
                      m.lease_seconds, {}};
            return true;
        }
        m.names.insert({name_key, {q.imei, q.imsi, q.lot, q.station, ""}});
    }
    m.claims[key] = mine;
    answer = {veld::claim_outcome::claimed, "", "", "", m.lease_seconds, {}};
    // A module configured in another lot is answered with that lot.
    std::set<std::string> elsewhere;
    for (const veld::result_row &r : m.results) {
        if (configured(r) && r.imei == q.imei && r.imsi == q.imsi && r.lot != q.lot) elsewhere.insert(r.lot);
    }
    if (!elsewhere.empty()) answer.other = *elsewhere.begin();
    return true;
}

// Each in turn, all or none: a call the ledger cannot take leaves none.
inline bool claim(void *context, const std::vector<veld::claim_request> &requests,
                  std::vector<veld::claim_answer> &answers, veld::reason &why) {
    if (!reachable(of(context), why)) return false;
    answers.assign(requests.size(), veld::claim_answer{});
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (!claim_one(context, requests[i], answers[i], why)) return false;
    }
    return true;
}

inline bool renew(void *context, const veld::run_seen &run, veld::renewal &answer, veld::reason &why) {
    memory_ledger &m = of(context);
    if (!reachable(m, why)) return false;
    answer = {m.lease_seconds, {}};
    for (auto &c : m.claims) {
        if (c.second.run != run.run || !c.second.finished.empty()) continue;
        c.second.lease_until_ms = m.now_ms + m.lease_seconds * 1000;
        answer.held.push_back(veld::module_key(std::get<1>(c.first), std::get<2>(c.first)));
    }
    const auto seen =
        m.runs.insert({run.run, {run.station, run.lot, run.machine, run.process, m.now_ms, m.now_ms, false}});
    if (!seen.first->second.ended) seen.first->second.seen_ms = m.now_ms;
    return true;
}

inline bool end_run(void *context, const std::string &run, veld::reason &why) {
    memory_ledger &m = of(context);
    if (!reachable(m, why)) return false;
    const auto r = m.runs.find(run);
    if (r != m.runs.end()) r->second.ended = true;
    return true;
}

inline bool reachable_now(void *context) { return !of(context).down; }

inline void set_deadline(void *, long long) {}  // it answers at once, or never: down

// The names a claim reserved and no result took, freed with it.
inline void free_names(memory_ledger &m, const std::string &lot, const std::string &imei, const std::string &imsi) {
    for (auto name = m.names.begin(); name != m.names.end();) {
        const memory_name &n = name->second;
        name = n.lot == lot && n.imei == imei && n.imsi == imsi && n.object.empty() ? m.names.erase(name)
                                                                                     : std::next(name);
    }
}

inline bool release(void *context, const std::string &lot, const std::string &imei, const std::string &imsi,
                    veld::open_claim &released, veld::reason &why) {
    memory_ledger &m = of(context);
    if (!reachable(m, why)) return false;
    const auto held = m.claims.find({lot, imei, imsi});
    const std::string module = veld::module_key(imei, imsi);
    if (held == m.claims.end()) return veld::fail(why, "no claim of %s in lot %s", module.c_str(), lot.c_str());
    const memory_claim &c = held->second;
    if (!c.finished.empty()) return veld::fail(why, "the claim of %s is finished: nothing to give back", module.c_str());
    if (c.lease_until_ms >= m.now_ms) {
        return veld::fail(why, "the claim of %s by %s (run %s) is not given back: its lease runs until %s",
                          module.c_str(), c.station.c_str(), c.run.c_str(), utc(c.lease_until_ms).c_str());
    }
    released = {imei, imsi, c.station, c.run, utc(c.claimed_ms), utc(c.lease_until_ms)};
    m.released.insert({lot, imei, imsi, c.run});
    free_names(m, lot, imei, imsi);
    m.claims.erase(held);
    return true;
}

inline bool release_run(void *context, const std::string &lot, const std::string &run, const std::string &station,
                        std::vector<veld::open_claim> &released, veld::reason &why) {
    memory_ledger &m = of(context);
    if (!reachable(m, why)) return false;
    for (auto c = m.claims.begin(); c != m.claims.end();) {
        const memory_claim &k = c->second;
        const bool gone = std::get<0>(c->first) == lot && k.finished.empty() && k.lease_until_ms < m.now_ms &&
                          (run.empty() ? k.station == station : k.run == run);
        if (!gone) {
            ++c;
            continue;
        }
        const std::string imei = std::get<1>(c->first), imsi = std::get<2>(c->first);
        released.push_back({imei, imsi, k.station, k.run, utc(k.claimed_ms), utc(k.lease_until_ms)});
        m.released.insert({lot, imei, imsi, k.run});
        free_names(m, lot, imei, imsi);
        c = m.claims.erase(c);
    }
    return true;
}

inline bool give_back(void *context, const veld::claim_request &q, const std::string &machine,
                      const std::string &dead_run, bool &given, veld::reason &why) {
    memory_ledger &m = of(context);
    if (!reachable(m, why)) return false;
    const auto held = m.claims.find({q.lot, q.imei, q.imsi});
    const auto run = m.runs.find(dead_run);
    given = held != m.claims.end() && held->second.finished.empty() && held->second.run == dead_run &&
            held->second.station == q.station && run != m.runs.end() && run->second.machine == machine;
    if (!given) return true;
    m.released.insert({q.lot, q.imei, q.imsi, dead_run});
    free_names(m, q.lot, q.imei, q.imsi);
    m.claims.erase(held);
    run->second.ended = true;
    return true;
}

inline bool finish_refused(void *context, const veld::claim_request &q, const std::string &, veld::reason &why) {
    memory_ledger &m = of(context);
    if (!reachable(m, why)) return false;
    const auto held = m.claims.find({q.lot, q.imei, q.imsi});
    if (held != m.claims.end() && held->second.finished.empty() && held->second.run == q.run &&
        held->second.device == q.device) {
        held->second.finished = "refused";
        held->second.refused = true;
    }
    return true;
}

}  // namespace memory_ledger_body

inline veld::ledger memory_operations(memory_ledger &m) {
    using namespace memory_ledger_body;
    return {&m,         lot_exists, add_lot,   remove_lot, read_config, read_manifest, add_results, read_status,
            read_lines,
            read_chain,
            read_left,  read_lots,
            read_lease, claim,      renew,     end_run,       add_rows,      reachable_now, set_deadline,
            release,    release_run, give_back, finish_refused};
}
