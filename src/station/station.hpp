// The station: one value that its parts are handed (what the command line
// asked for, the ports known to the run, the record written so far), and
// the job pool that provisions its ports, several at once, a batch's or
// those a watch finds, until they are done or Ctrl-C.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "hooks.hpp"
#include "live_view.hpp"
#include "names.hpp"
#include "plant_ledger.hpp"
#include "port_record.hpp"
#include "report_writer.hpp"
#include "scheduler.hpp"
#include "station_options.hpp"
#include "writer.hpp"

namespace veld {

struct station {
    const station_options *opts;  // as the command line asked, all run long
    run_state known;
    writer out;  // standard output and standard error, and no one else
    report_writer report;  // --report's, and no one else
    std::mutex lock;  // everything below
    std::condition_variable work;
    scheduler ports;
    names_given names;
    std::size_t opened;         // ports opened, which number their working transcripts
    tally counts;
    std::size_t transcripts_lost;  // (the report counts its objects, the writer its lines)
    bool no_job;       // not one job could be started
    bool listing_failed;  // the watch's last look could not list the ports
    std::size_t results_refused;  // by the ledger: in the report alone
    live_view view;
    plant_ledger plant;  // --ledger's, or none
    hook_runner hooks;   // --on-result's, or none
    std::size_t hooks_run;
};

// Provisions the ports until they are done (a batch) or Ctrl-C (a watch),
// or until the record cannot be written; a batch's ports not started then
// get a record each. The summary goes to standard error. false when the
// terminal still holds what was to be written (after a signal, the run
// ends all the same): the process must then end without flushing its
// streams.
bool run_station(station &st);

// How a run ended, the first of these that holds: a record was lost, a
// claimed module's result is in the report and not yet in the ledger, a
// module failed or was interrupted (or no job could start, or the ledger
// refused a result, or standard error's terminal took not all its text),
// or none of these.
enum class run_end { record_lost, ledger_behind, failed, fine };

run_end station_end(station &st);

// Writes one port's record: its report object (on the disk first), its
// line, the counts, the live view; a part that cannot be written is said
// on standard error, and the station halts. Takes st.lock itself.
void publish(station &st, const port_record &r);

// Where the conversations' --verbose text goes.
text_sink verbose_sink(station &st);

}  // namespace veld
