// A plant's ledger, as every program sees it: lots, their manifests, and
// the results every station recorded, each kept as its report line. The
// programs are given PostgreSQL (ledger_postgres.hpp); the tests a ledger
// held in memory with the same contract, so that the logic above it runs
// without a server.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "receipt.hpp"
#include "text.hpp"

namespace veld {

// A manifest row: the module's IMEI and its cells (column, value), the
// empty ones left out.
struct manifest_entry {
    long line;
    std::string imei;
    std::vector<std::pair<std::string, std::string>> cells;
    std::string file = {};  // the file it came from, as lot --manifest named it; empty where not known
};

// A lot's approved configuration: veldconf's settings, each (option
// name, value) (lot_configuration.hpp); empty where the lot has none.
using lot_config = std::vector<std::pair<std::string, std::string>>;

// One report object, as the ledger keeps it: the columns it is found by
// (empty where the object holds null) and the line itself; report_line:
// its line in the report it was read from (0: none), to name it by.
struct result_row {
    std::string object, lot, imei, imsi, station, run, device, endpoint, server_uri, command, result, started, line;
    long report_line;
};

// A lot's counts for one station and result.
struct station_count {
    std::string station, result;
    long long results;
    long long modules = 0;  // the station's modules configured (the first to, where two did)
};

// A result named in a finding: a module configured twice, one end of an
// endpoint name given to two modules on one server (server_uri: as the
// ledger compares servers), or a late one.
struct listed_result {
    std::string server_uri, endpoint, imei, imsi, lot, station, started, object;
};

// A claim made and never finished.
struct open_claim {
    std::string imei, imsi, station, run, claimed, lease_until;
};

// A station name under which more than one run is live: two PCs with
// one name.
struct twin_runs {
    std::string station, runs;  // the runs, ", " between them
};

// A lot's numbers, by a module's result: its latest result that tells
// of it (configured, or failed for the module's own cause), else its
// latest. Against a manifest: its rows (planned) = configured + left,
// failed among those left, the modules it lacks apart (outside, of them
// configured). Without one (planned 0): the lot's modules configured and
// failed. First-pass yield: of the modules a result told of (attempted),
// those their first such result configured, as the ledger gives the
// percent ("" when none was attempted).
struct lot_progress {
    long long planned = 0, configured = 0, failed = 0, left = 0, open = 0;
    long long outside = 0, outside_configured = 0, attempted = 0, first_pass = 0;
    std::string yield{};
};

// A lot as the ledger's list shows it: its name, when it was made, and
// its numbers.
struct lot_summary {
    std::string lot, created;
    lot_progress progress;
};

// A station login's configured results that no claim of its run held
// (a report of its own making, or of a station without the ledger):
// counted apart, under its station and login.
struct unclaimed_count {
    std::string station, login;
    long long results;
};

struct lot_status {
    lot_config config;
    lot_progress progress;
    std::vector<station_count> counts;   // by station, then result
    std::vector<listed_result> twice;    // by module, then started
    std::vector<listed_result> clashes;  // by server URI and name, then started
    std::vector<open_claim> claims;      // by claimed
    std::vector<twin_runs> twins;        // by station
    std::vector<listed_result> late;     // results of runs that no longer held their claims, by started
    std::vector<unclaimed_count> unclaimed;  // by station, then login
};

// A run's claim on a module in a lot, from one of its ports (device),
// with the configuration it would send: its command (port_fixed: the
// port is the command's own, not one drawn for the module), server URI
// (compared as a server: server_uri.hpp) and endpoint name.
struct claim_request {
    std::string lot, imei, imsi, station, run, device, command, server_uri, endpoint;
    bool port_fixed;
};

// A claim's run as the run's heartbeat recorded it: its id, and where it
// runs (run_seen); empty where it never beat.
struct claim_holder {
    std::string run, machine, process;
};

// A claim's lease where init set none.
constexpr long default_lease_seconds = 30;

enum class claim_outcome {
    claimed,        // the run holds it: configure the module (other: a lot it was configured in, if any)
    configured,     // by station at since, with the same command
    other_command,  // configured at since by station, with other (its command)
    busy,           // being configured by station since then (other: when its lease runs out)
    unfinished,     // claimed by station at since, whose lease ran out (other: when)
    name_taken,     // the endpoint name is other's: "IMEI (lot L, STATION)"
};

// The outcome's name, as the ledger's claim_module answers it; false for
// a name that is none of them.
const char *outcome_name(claim_outcome outcome);
bool outcome_named(const std::string &name, claim_outcome &outcome);

struct claim_answer {
    claim_outcome outcome;
    std::string station, since, other;
    long lease_seconds;  // the ledger's lease now
    claim_holder holder;  // busy, unfinished: whose claim it is
};

// A run as its heartbeat shows it: where it runs (the machine's id, and
// the process: its id and start), so that a run found dead on this
// machine can be told from one alive elsewhere.
struct run_seen {
    std::string run, station, lot, machine, process;
};

// A heartbeat's answer: the ledger's lease now and the modules
// ("IMEI;IMSI") whose claims the run still holds, renewed.
struct renewal {
    long lease_seconds;
    std::vector<std::string> held;
};

// Hands over the next batch of rows, empty at the end; false, with why,
// to refuse them all.
using row_source = bool (*)(void *source, std::vector<result_row> &batch, reason &why);

// Takes the receipt of each result a call was given (new or held before),
// in the order given.
using receipt_sink = void (*)(void *to, const receipt &r);

// Each operation is one transaction: done whole, or not at all (false,
// with why).
struct ledger {
    void *context;
    bool (*lot_exists)(void *context, const std::string &lot, bool &exists, reason &why);
    // Makes the lot (created: false when it was there), gives it config
    // where that is not empty (refused where the lot has another), and
    // adds the manifest rows to it; a row for a module the lot holds with
    // the same cells is passed over, one with other cells refused, naming
    // it.
    bool (*add_lot)(void *context, const std::string &lot, const lot_config &config,
                    const std::vector<manifest_entry> &rows, bool &created, std::size_t &added, reason &why);
    // Removes the lot, its manifest (rows: how many) and configuration,
    // where nothing was done in it: refused while it holds a result or a
    // claim, or is not there.
    bool (*remove_lot)(void *context, const std::string &lot, std::size_t &rows, reason &why);
    // The lot's configuration, empty where it has none.
    bool (*read_config)(void *context, const std::string &lot, lot_config &config, reason &why);
    // The lot's manifest rows, in the order of their lines.
    bool (*read_manifest)(void *context, const std::string &lot, std::vector<manifest_entry> &rows, reason &why);
    // Adds each row next hands over (a batch a call, until an empty one)
    // whose object the ledger does not hold, each the next link of its
    // lot's chain, in the order handed over; a row whose object it holds
    // with another line, or whose lot is not there, refuses them all.
    // took (where not null) is handed each row's receipt, before the
    // transaction is committed.
    bool (*add_results)(void *context, row_source next, void *source, std::size_t &added, receipt_sink took,
                        void *to, reason &why);
    bool (*read_status)(void *context, const std::string &lot, lot_status &status, reason &why);
    // Hands each result line of the lot to each, in the order they came;
    // latest: only the latest of each module (one that told its IMEI), by
    // IMEI and IMSI.
    bool (*read_lines)(void *context, const std::string &lot, bool latest,
                       void (*each)(void *to, const std::string &line), void *to, reason &why);
    // The lot's chain in one snapshot: its head, and each result handed
    // to each in the walk's order (chain.hpp).
    bool (*read_chain)(void *context, const std::string &lot, chain_head &head,
                       void (*each)(void *to, const chain_row &row), void *to, reason &why);
    // The IMEIs of the lot's manifest whose module is not configured yet,
    // in order.
    bool (*read_left)(void *context, const std::string &lot, std::vector<std::string> &imeis, reason &why);
    // Every lot, in the order they were made.
    bool (*read_lots)(void *context, std::vector<lot_summary> &lots, reason &why);
    // The lease of a claim, in seconds.
    bool (*read_lease)(void *context, long &seconds, reason &why);
    // Claims each module, decided by the claims' one key, and reserves its
    // endpoint name on its server URI with it, all in one statement (done
    // whole, or not at all); answers: how each went, in the requests'
    // order.
    bool (*claim)(void *context, const std::vector<claim_request> &requests, std::vector<claim_answer> &answers,
                  reason &why);
    // The run's heartbeat: every claim the run still holds renewed, on the
    // ledger's clock, and named in the answer.
    bool (*renew)(void *context, const run_seen &run, renewal &answer, reason &why);
    // The run has ended: its station name is free for another run.
    bool (*end_run)(void *context, const std::string &run, reason &why);
    // Results, in one statement (done whole, or not at all), each the next
    // link of its lot, in order; each ends its module's claim where its
    // run still holds it from the same port (else it is kept, marked late
    // where the claim was taken from the run); a replay changes nothing.
    // A row whose object the ledger holds with another line refuses them
    // all. taken: each row's receipt, in order (for a replay, that of the
    // result held).
    bool (*add_rows)(void *context, const std::vector<result_row> &rows, std::vector<receipt> &taken, reason &why);
    // After an operation failed: whether the ledger is still there (it
    // refused what it was given) or cannot be reached.
    bool (*reachable)(void *context);
    // The operations from now on fail, the ledger cannot be reached, once
    // the steady clock passes deadline_ms (0: never).
    void (*set_deadline)(void *context, long long deadline_ms);
    // Gives back the module's claim, never finished, its lease run out;
    // released: whose it was.
    bool (*release)(void *context, const std::string &lot, const std::string &imei, const std::string &imsi,
                    open_claim &released, reason &why);
    // Gives back every claim never finished of the run (or, where run is
    // empty, of every run of the station) in the lot whose lease ran out;
    // released: whose they were.
    bool (*release_run)(void *context, const std::string &lot, const std::string &run, const std::string &station,
                        std::vector<open_claim> &released, reason &why);
    // The module's claim by dead_run, a run of this login and of q's
    // station on q's machine found no longer running, given back by q's
    // run; given: whether it was (else another took it meanwhile).
    bool (*give_back)(void *context, const claim_request &q, const std::string &machine, const std::string &dead_run,
                      bool &given, reason &why);
    // A result the ledger refused ends the port's claim all the same,
    // with the ledger's words.
    bool (*finish_refused)(void *context, const claim_request &q, const std::string &words, reason &why);
};

}  // namespace veld
