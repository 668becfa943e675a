// The station's side of a plant's ledger (--ledger, --lot): each module
// claimed in the lot before the first line of its configuration, and
// sent a line only while the claim holds (renewed less than a lease ago);
// each result committed once its object is on the disk; one heartbeat for
// all of the run's claims. One thread owns the connection: a port hands
// it a request and waits for its own answer, within a deadline, with no
// lock held across a call, so that a server that hangs holds up no port
// for longer than that. What cannot reach the ledger stays in the report,
// in order, and goes first the next time the ledger answers; what is
// still behind at the end is said, for veldconf-ledger sync to catch up.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "ledger.hpp"
#include "port_life.hpp"
#include "port_record.hpp"

namespace veld {

// How long a port waits for the ledger to take a claim or a result (a
// lost connection sought again meanwhile, every host of the connection
// string); the heartbeat waits at most a third of the lease; the results
// behind are tried once more, as the run ends, for as long.
constexpr long ledger_call_ms = 5000;
constexpr long last_catch_up_ms = 5000;

// A call handed to the ledger's thread, and how it went: a call of its
// own, a claim, or a result to commit (row); claims, and results, go in
// one call with the others of their kind queued beside them.
struct ledger_request {
    std::function<bool(const ledger &, reason &)> call;
    const claim_request *claim;  // a claim, which goes with the others queued beside it; null: none
    claim_answer answer;         // claim's
    const result_row *row;  // null: call
    bool claimed;           // row's module was claimed by the run
    receipt receipt_taken;  // row's, once the ledger took it
    bool refused;           // the ledger refused row: it is not tried again
    bool held_back;         // row was put behind, as the ledger went away
    long long deadline_ms;  // steady clock
    long long sent_ms;      // when the thread began it
    bool taken, done, ok;
    bool lost;              // it failed for want of a server, not by the ledger's refusal
    reason why;
};

// A claim the run holds, as the renewals show it: confirmed_ms, when the
// last call whose answer named it was sent; lost, when an answer left it
// out.
struct held_claim {
    long long confirmed_ms;
    bool lost;
};

struct plant_ledger {
    ledger ops;  // context null: the run has no ledger
    std::string lot;
    std::string servers;  // each host:port the connection string names, to say what was tried
    run_seen run;  // this run, as its heartbeat shows it
    bool manifest_in_ledger;  // the lot has a manifest: the run's, looked up again for a module it lacks
    std::mutex lock;          // everything below; never held across a call to the ledger
    long lease_seconds;       // as the ledger's last answer gave it
    std::map<std::string, held_claim> held;  // by module (IMEI;IMSI)
    struct behind_result {
        result_row row;
        bool claimed;  // of a module this run claimed
    };
    std::vector<behind_result> behind;  // in the report, not yet in the ledger, oldest first
    // In the ledger, their links not yet given (another session held their
    // lot's chain), oldest first: asked for again until they come.
    std::vector<result_row> unlinked;
    std::deque<std::shared_ptr<ledger_request>> queue;
    bool away;     // the ledger cannot be reached, as said once
    std::size_t caught_up;  // held results that went in since it went away
    std::size_t at_end;     // held results that went in as the run ended
    // Where the ledger's going away and coming back are said, once each:
    // a line of text, no program name, no line end; null: nowhere.
    void (*say)(void *context, const std::string &text);
    void *say_context;
    // Where each result's receipt goes once the ledger took it (on the
    // thread that added it); null: into early, until there is somewhere.
    receipt_sink keep_receipt;
    void *receipt_context;
    std::vector<receipt> early;  // taken before anywhere to keep them: the report's own at the start
    bool stopping;
    std::condition_variable wake;      // the ledger's thread: a request, or the end
    std::condition_variable answered;  // the ports: a request done
    std::thread thread;
};

inline bool ledger_on(const plant_ledger &p) { return p.ops.context != nullptr; }

// Claims r's module for the run from r's port before a byte of config is
// sent (the results held back go first; r.claimed is then set); false
// when it is not this run's to configure: e then says how the port ends,
// and nothing is sent. A claim of a run of the same station found no
// longer running on this machine is given back and claimed anew.
bool claim_in_ledger(plant_ledger &p, const run_facts &run, const client_config &config, bool port_fixed,
                     port_record &r, ending &e);

// The lot's manifest as the ledger holds it now; false with how the
// port ends (the ledger refused the look-up, or cannot be reached).
bool read_lot_manifest(plant_ledger &p, std::vector<manifest_entry> &entries, ending &e);

// Whether the run still holds the module's claim: named in the answer to
// a call sent less than a lease ago; false with why.
bool claim_holds(plant_ledger &p, const std::string &module, reason &why);

// Commits the result whose object (a line of the report, on the disk) is
// object, its receipt kept; false, with why, when it stays behind or the
// ledger refused it (refused then set: it is not tried again).
bool commit_result(plant_ledger &p, const std::string &object, bool claimed, bool &refused, reason &why);

// A receipt the ledger gave: kept (keep_receipt), or held in early.
void take_receipt(plant_ledger &p, const receipt &r);

// The results behind: all of them, and those of claimed modules.
void count_behind(plant_ledger &p, std::size_t &all, std::size_t &claimed);

// The results in the ledger still without their links.
std::size_t count_unlinked(plant_ledger &p);

// Whether the ledger's calls give up (half a second more): after Ctrl-C;
// for the last try of the results behind, after a second one.
bool ledger_gives_up();

// The ledger's thread, which beats every third of the lease, until
// stop_ledger, which ends the run in the ledger too.
void start_ledger(plant_ledger &p, const run_facts &run);
void stop_ledger(plant_ledger &p);

}  // namespace veld
