// What a station run is asked to do, as its command line asked it (read
// only once the run starts), and what the run knows beyond it: the
// manifest's rows, the rows a module took, what was configured before.
#pragma once

#include <cstddef>
#include <vector>

#include "manifest.hpp"
#include "port_settings.hpp"
#include "port_record.hpp"
#include "resume.hpp"
#include "settings.hpp"
#include "slots.hpp"

namespace veld {

constexpr std::size_t max_jobs = 32;

struct station_options {
    const char *program;
    port_settings port;
    long probe_timeout_ms;  // for each try of the probe
    long boot_wait_ms;      // how long a port's module may take to answer
    const char *name;  // the --name format
    std::size_t jobs;  // 0: one a port, in a watch max_jobs
    const char *log_dir;  // or null
    bool watch;
    std::vector<const char *> patterns;  // the watch's, or none for the defaults
    bool quiet;
    bool verbose;
    char *const *devices;  // a batch's
    std::size_t device_count;
    tool_settings tool;  // veldconf's options, checked, without a name
    run_facts run;
    const char *slots_file;  // --slots, or null
    slot_map slots;          // its slots: only those are provisioned
    const char *manifest_file;  // --manifest, or null
    bool resume;                // --resume: what the report says was done is not done again
    const char *report_file;    // --report, or null
    const char *on_result;      // --on-result's program, or null
    long on_result_timeout_ms;  // its bound
    std::size_t on_result_jobs;  // hooks at once; 0: as many as the run's jobs
};

// What the run knows beyond its command line: read before it starts, and
// learnt as it goes.
struct run_state {
    bool has_manifest;  // --manifest's, or the lot's in the ledger
    manifest rows;      // its rows: only the modules it lists are provisioned
    std::vector<bool> matched;  // the rows a module took
    resume_state done;  // --resume: what was configured before, and in this run
};

// The run's manifest, or null when it has none.
inline const manifest *run_manifest(const run_state &known) { return known.has_manifest ? &known.rows : nullptr; }

}  // namespace veld
