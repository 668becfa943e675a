#include "station.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "port_life.hpp"
#include "provision_port.hpp"
#include "timestamp.hpp"
#include "watch.hpp"

namespace veld {

namespace {

constexpr long watch_interval_ms = 250;
constexpr long job_wait_ms = 100;  // a job looks at Ctrl-C this often while it waits
// After Ctrl-C, SIGTERM or SIGHUP, how long the terminal is given to take
// what is left, so that the run ends within a second of the signal.
constexpr long last_words_ms = 300;

std::string counts_line(const station &st) {
    std::size_t waiting = 0;
    for (const port_entry &p : st.ports.ports) waiting += p.life != nullptr && p.life->phase == port_phase::parked;
    char text[160];
    std::snprintf(text, sizeof text, "modules done %zu, running %zu, waiting %zu, failed %zu",
                  st.counts.modules.size(), st.ports.running, waiting, st.counts.failed);
    return text;
}

// Hands the writer the view's next frame where its rate allows; else the
// painter does, soon. Called with st.lock held.
void draw_if_due(station &st) {
    const long long now = steady_clock_ms();
    if (view_due(st.view, now)) write_frame(st.out, next_frame(st.view, counts_line(st), now));
}

// Draws the view while the station runs, as its rows change and its
// seconds go by, until stop.
void paint(station &st, const bool &stop) {
    std::unique_lock<std::mutex> hold(st.lock);
    while (!stop) {
        draw_if_due(st);
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(view_interval_ms / 2));
        hold.lock();
    }
}

// In a watch, a finished row stays until its module is pulled.
void forget_pulled(station &st) {
    for (auto row = st.view.rows.begin(); row != st.view.rows.end();) {
        if (row->second.phase == port_phase::finished && !st.ports.ports[row->first].present) {
            row = st.view.rows.erase(row);
            st.view.changed = true;
        } else {
            ++row;
        }
    }
}

// Records that could not be written: a report object, a transcript or a
// result line.
std::size_t records_lost(station &st) { return st.transcripts_lost + st.report.lost + writer_lost(st.out); }

// Ctrl-C, or a record that cannot be written: no port is opened any more.
void halt_if_asked(station &st) {
    if (port_interrupted() || records_lost(st) > 0) schedule_halt(st.ports);
}

// One job: takes queued ports until there will be none.
void job(station &st, job_room &room) {
    std::unique_lock<std::mutex> hold(st.lock);
    for (;;) {
        halt_if_asked(st);
        std::size_t index = 0;
        const next_step step = schedule_next(st.ports, steady_clock_ms(), index);
        if (step == next_step::stop) return;
        if (step == next_step::wait) {
            st.work.wait_for(hold, std::chrono::milliseconds(job_wait_ms));
            continue;
        }
        const std::string device = st.ports.ports[index].path;
        st.view.changed = true;
        hold.unlock();
        provision_port(st, room, index, device);
        hold.lock();
    }
}

// The parked ports to close now, closed without st.lock (their records
// reach the disk); taken with it.
void close_due(station &st, std::unique_lock<std::mutex> &hold) {
    const std::vector<std::size_t> closing = schedule_parked_to_close(st.ports);
    hold.unlock();
    for (std::size_t index : closing) close_parked(st, index);
    hold.lock();
}

// The ports the station has open or is about to open.
std::vector<std::string> held_ports(const station &st) {
    std::vector<std::string> held;
    for (const port_entry &p : st.ports.ports) {
        if (p.state == port_state::queued || p.state == port_state::busy || p.state == port_state::parked) {
            held.push_back(p.path);
        }
    }
    return held;
}

// A listing the system could not make: said once, and the last one stands,
// so that a failure never reads as every port gone. Called with st.lock held.
void keep_last_listing(station &st, bool listed, const reason &why) {
    if (!listed && !st.listing_failed) {
        write_message(st.out, std::string(st.opts->program) + ": the serial ports cannot be listed (" + why.text +
                                  "); the last listing stands\n");
    }
    st.listing_failed = !listed;
}

// Notices ports that appear and go, until Ctrl-C or a record lost.
void watch(station &st) {
    std::vector<std::string> held;
    std::vector<listed_port> listed;
    for (;;) {
        reason why;
        const bool listing = list_ports(st.opts->patterns, held, listed, why);
        {
            std::unique_lock<std::mutex> hold(st.lock);
            halt_if_asked(st);
            if (st.ports.halted) break;
            keep_last_listing(st, listing, why);
            if (listing) schedule_listing(st.ports, listed);
            held = held_ports(st);
            forget_pulled(st);
            close_due(st, hold);
        }
        st.work.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(watch_interval_ms));
    }
    std::lock_guard<std::mutex> hold(st.lock);
    schedule_stop(st.ports);
}

std::size_t job_count(const station_options &o) {
    const std::size_t jobs = o.jobs > 0 ? o.jobs : (o.watch ? max_jobs : o.device_count);
    return jobs > max_jobs ? max_jobs : jobs;
}

// "DEVICE (RESULT)", as a lost record names its port.
std::string owner_of(const port_record &r) {
    std::string text;
    write_field(string_sink(text), r.device.data(), r.device.size());
    return text.append(" (").append(result_name(r.what)).append(")");
}

// "WHAT lost DEVICE (RESULT): WHY" on standard error; the station halts.
// Called with st.lock held.
void say_lost(station &st, const char *what, const port_record &r, const char *why) {
    write_message(st.out, std::string(what) + " lost " + owner_of(r) + ": " + why + "\n");
    schedule_halt(st.ports);
}

// A port that no job took, given up: interrupted (Ctrl-C, SIGTERM, a
// hang-up), or not opened because no job could start or the record cannot
// be written. In a watch, Ctrl-C is how the station stops: the port is
// passed over.
void give_up(station &st, const std::string &device) {
    const std::unique_ptr<port_life> life = std::make_unique<port_life>();
    begin_life(*life, device, "");
    if (st.opts->watch) {
        conclude(*life, end_with(result::passed_over, result_code::not_started, "not started"));
    } else if (st.no_job) {
        conclude(*life, end_with(result::failed, result_code::not_started, "not started: no job could start"));
    } else if (port_interrupted() || records_lost(st) == 0) {
        conclude(*life, end_with(result::interrupted, result_code::interrupted, "not started"));
    } else {
        conclude(*life, end_with(result::failed, result_code::record_lost, "not started: the record cannot be written"));
    }
    publish(st, life->record);
}

// The ports no job took, each given up with its record.
void give_up_the_rest(station &st) {
    std::vector<std::string> devices;
    {
        std::lock_guard<std::mutex> hold(st.lock);
        for (std::size_t index : schedule_given_up(st.ports)) devices.push_back(st.ports.ports[index].path);
    }
    for (const std::string &device : devices) give_up(st, device);
}

// The manifest's rows no module took, so that a module missing from the
// bench is seen: their count in one line, which a lot's many rows would
// otherwise bury the results under; --verbose names each.
void say_unmatched(station &st) {
    const std::vector<manifest_row> &rows = st.known.rows.rows;
    std::size_t unmatched = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (st.known.matched[i]) continue;
        ++unmatched;
        if (!st.opts->verbose) continue;
        write_verbose(st.out, std::string(st.opts->program) + ": no module took the manifest's line " +
                                  std::to_string(rows[i].line) + " (" + rows[i].imei + ")\n");
    }
    if (unmatched == 0) return;
    write_message(st.out, std::string(st.opts->program) + ": " + std::to_string(unmatched) + " of the manifest's " +
                              std::to_string(rows.size()) + (rows.size() == 1 ? " row" : " rows") +
                              " met no module in this batch" + (st.opts->verbose ? "\n" : " (--verbose names them)\n"));
}

void put_verbose(void *context, const char *text, std::size_t len) {
    write_verbose(static_cast<station *>(context)->out, std::string(text, len));
}

// What the ledger's thread says of the ledger, under the program's name.
void say_of_ledger(void *context, const std::string &text) {
    station &st = *static_cast<station *>(context);
    std::string line = std::string(st.opts->program) + ": ";
    write_field(string_sink(line), text.data(), text.size());
    write_message(st.out, line + "\n");
}

// An object that is no result (what), kept in the report as one of its
// own beside the result's, which stays as it is; a report that cannot
// keep it halts the run, as for a result.
void keep_aside(station &st, const std::function<void(std::size_t, std::string &)> &format, const std::string &what) {
    std::size_t number = 0;
    std::string object;
    reason why;
    const bool kept = report_writer_add(st.report, format, number, object, why);
    std::lock_guard<std::mutex> hold(st.lock);
    if (!kept) {
        write_message(st.out, "the report lost " + what + ": " + why.text + "\n");
        schedule_halt(st.ports);
    }
    report_writer_line(st.report, number, {"", "", kept}, st.out);
}

// A hook that did not succeed, said and, where the run has a report, kept
// there.
void say_hook(void *context, const hook_call &call, const hook_end &end) {
    station &st = *static_cast<station *>(context);
    const hook_note note{st.hooks.program, call.object, call.device, hook_ending(end, st.hooks.timeout_ms),
                         wall_clock_ms()};
    std::string line = std::string(st.opts->program) + ": ";
    const std::string said = note.device + ": the hook " + note.hook + " " + note.reason;
    write_field(string_sink(line), said.data(), said.size());
    write_message(st.out, line + "\n");
    if (!st.report.open) return;
    keep_aside(
        st, [&st, &note](std::size_t number, std::string &text) { format_hook_object(note, st.opts->run, number, text); },
        "the object of " + call.device + "'s hook");
}

// The ledger's receipt of a result, kept in the report after it, so that
// the report holds the result's place in its lot's chain.
void keep_receipt(void *context, const receipt &taken) {
    station &st = *static_cast<station *>(context);
    if (!st.report.open) return;
    keep_aside(
        st,
        [&st, &taken](std::size_t number, std::string &text) {
            format_receipt(taken, st.opts->run.run + "/" + std::to_string(number), text);
        },
        "the receipt of " + taken.object);
}

// The hooks' threads, where the run has a hook.
void start_hooks(station &st) {
    st.hooks.program = st.opts->on_result;
    if (st.hooks.program == nullptr) return;
    st.hooks.timeout_ms = st.opts->on_result_timeout_ms;
    st.hooks.jobs = st.opts->on_result_jobs > 0 ? st.opts->on_result_jobs : job_count(*st.opts);
    st.hooks.failed = say_hook;
    st.hooks.context = &st;
    std::string why;
    if (hooks_start(st.hooks, why)) return;
    write_message(st.out, std::string(st.opts->program) + ": cannot start the hooks: " + why + "; none runs\n");
    st.hooks.program = nullptr;
}

// The hook for r, once its object is on the disk (id: the object's, or
// empty).
void run_hook_for(station &st, const port_record &r, const std::string &id) {
    hook_call call{r.device, r.slot, r.imei_known ? r.id.imei : "", r.imsi_known ? r.id.imsi : "",
                   r.endpoint != nullptr ? std::string(r.endpoint, r.endpoint_len) : "", result_name(r.what),
                   code_name(r.code), id};
    hooks_add(st.hooks, std::move(call));
    std::lock_guard<std::mutex> hold(st.lock);
    ++st.hooks_run;
}

// How many hooks did not succeed, after the summary.
void say_hooks(station &st) {
    if (st.hooks.unsuccessful > 0) {
        write_message(st.out, std::to_string(st.hooks.unsuccessful) + " of " + std::to_string(st.hooks_run) +
                                  " hooks did not succeed\n");
    }
    if (st.hooks.not_run > 0) {
        write_message(st.out, std::to_string(st.hooks.not_run) + " of " + std::to_string(st.hooks_run) +
                                  " hooks were not run: the station was told to stop\n");
    }
}

// The held results that went in as the run ended; those still without a
// receipt, and those the ledger did not take, with the commands for them.
void say_behind(station &st) {
    std::size_t behind = 0, claimed_behind = 0;
    if (ledger_on(st.plant)) count_behind(st.plant, behind, claimed_behind);
    const std::size_t at_end = st.plant.at_end;
    if (at_end > 0) {
        write_message(st.out, std::to_string(at_end) + (at_end == 1 ? " held result" : " held results") +
                                  " went into the ledger as the run ended\n");
    }
    const std::size_t unlinked = ledger_on(st.plant) ? count_unlinked(st.plant) : 0;
    if (unlinked > 0) {
        std::string text = std::to_string(unlinked) + (unlinked == 1 ? " result is" : " results are") +
                           " in the ledger without a receipt yet (another session held the lot's chain); "
                           "for their receipts: veldconf-ledger sync --receipts ";
        write_field(string_sink(text), st.opts->report_file, std::strlen(st.opts->report_file));
        text += ".receipts ";
        write_field(string_sink(text), st.opts->report_file, std::strlen(st.opts->report_file));
        write_message(st.out, text + "\n");
    }
    if (behind == 0) return;
    std::string text = std::to_string(behind) + (behind == 1 ? " result is" : " results are") +
                       " in the report, not yet in the ledger; to catch up: veldconf-ledger sync ";
    write_field(string_sink(text), st.opts->report_file, std::strlen(st.opts->report_file));
    write_message(st.out, text + "\n");
}

// The jobs, started; their number (0: none could start, said).
std::size_t start_jobs(station &st, std::vector<std::thread> &workers, job_room rooms[], std::size_t jobs) {
    std::string refusal;
    for (std::size_t i = 0; i < jobs; ++i) {
        try {
            workers.emplace_back(job, std::ref(st), std::ref(rooms[i]));
        } catch (const std::system_error &error) {
            refusal = error.code().message();
            break;  // the jobs that started take every port
        }
    }
    if (workers.empty()) {
        write_message(st.out, std::string(st.opts->program) + ": cannot start a job: " + refusal + "\n");
        st.no_job = true;
    }
    return workers.size();
}

}  // namespace

text_sink verbose_sink(station &st) { return {put_verbose, &st}; }

void publish(station &st, const port_record &r) {
    if (r.what == result::passed_over) {
        if (!st.opts->verbose) return;
        std::string text = st.opts->program;
        text += ": passed over " + r.device + ": ";
        write_field(string_sink(text), r.why.text, std::strlen(r.why.text));
        write_verbose(st.out, text + "\n");
        return;
    }
    // The object is on the disk before the line says the port is done, and
    // before the ledger has the result.
    reason why;
    std::size_t number = 0;
    std::string object;
    const bool kept = st.report.open && report_writer_append(st.report, r, st.opts->run, number, object, why);
    reason behind;
    bool refused = false;
    if (kept && ledger_on(st.plant) && !commit_result(st.plant, object, r.claimed, refused, behind) &&
        (r.claimed || refused)) {
        // Why the ledger could not be reached was said once, as it went away.
        std::string text = std::string(st.opts->program) + ": " + r.device +
                           (refused ? ": the ledger refused its result (it stays in the report alone): "
                                    : ": its result is in the report, not yet in the ledger");
        if (refused) write_field(string_sink(text), behind.text, std::strlen(behind.text));
        write_message(st.out, text + "\n");
        std::lock_guard<std::mutex> hold(st.lock);
        st.results_refused += refused;
    }
    if (st.hooks.program != nullptr) run_hook_for(st, r, kept ? st.opts->run.run + "/" + std::to_string(number) : "");
    std::string line;
    format_result_line(r, line);
    std::lock_guard<std::mutex> hold(st.lock);
    if (st.report.open && !kept) say_lost(st, "the report", r, why.text);
    if (st.report.open) report_writer_line(st.report, number, {line, owner_of(r), kept}, st.out);
    else write_line(st.out, line, owner_of(r), false);
    if (r.transcript_lost) {
        ++st.transcripts_lost;
        say_lost(st, "the transcript", r, r.transcript_fault.text);
    }
    count_result(st.counts, r);
    if (st.opts->resume && r.what == result::configured) {
        char started[40];
        format_utc(r.started_ms, started, sizeof started);
        note_configured(st.known.done, module_key(r.id.imei, r.id.imsi), *r.config, started, r.device);
    }
    st.view.changed = true;
    draw_if_due(st);
}

bool run_station(station &st) {
    st.known.matched.assign(st.known.rows.rows.size(), false);
    st.out.program = st.opts->program;
    writer_start(st.out);
    if (st.opts->watch) schedule_watch(st.ports);
    else schedule_batch(st.ports, st.opts->devices, st.opts->device_count);
    const std::size_t jobs = job_count(*st.opts);
    std::unique_ptr<job_room[]> rooms(new job_room[jobs]);
    if (ledger_on(st.plant)) {
        st.plant.say = say_of_ledger;
        st.plant.say_context = &st;
        for (const receipt &early : st.plant.early) keep_receipt(&st, early);
        st.plant.early.clear();
        st.plant.receipt_context = &st;
        st.plant.keep_receipt = keep_receipt;
        start_ledger(st.plant, st.opts->run);
    }
    start_hooks(st);
    std::vector<std::thread> workers;
    bool stop_painting = false;
    std::thread painter;
    if (start_jobs(st, workers, rooms.get(), jobs) > 0) {
        try {
            if (st.out.view_on) painter = std::thread(paint, std::ref(st), std::cref(stop_painting));
        } catch (const std::system_error &) {
            // the view is then drawn as results come
        }
        if (st.opts->watch) watch(st);
        st.work.notify_all();
        for (std::thread &worker : workers) worker.join();
    }
    if (painter.joinable()) {
        std::unique_lock<std::mutex> hold(st.lock);
        stop_painting = true;
        hold.unlock();
        painter.join();
    }
    {
        std::unique_lock<std::mutex> hold(st.lock);
        halt_if_asked(st);
        close_due(st, hold);
    }
    give_up_the_rest(st);
    if (ledger_on(st.plant)) stop_ledger(st.plant);
    hooks_stop(st.hooks);
    writer_wait_lines(st.out, 0);
    if (!st.opts->watch) say_unmatched(st);
    if (!st.opts->quiet || st.counts.failed > 0 || st.counts.interrupted > 0 || st.no_job) {
        std::string summary;
        format_summary(st.counts, summary);
        write_message(st.out, summary);
    }
    say_hooks(st);
    say_behind(st);
    return writer_finish(st.out, last_words_ms);
}

run_end station_end(station &st) {
    if (records_lost(st) > 0) return run_end::record_lost;
    std::size_t behind = 0, claimed_behind = 0;
    if (ledger_on(st.plant)) count_behind(st.plant, behind, claimed_behind);
    if (claimed_behind > 0) return run_end::ledger_behind;
    // Standard error's text that its stopped terminal never took is no
    // record, but the run's end went unsaid.
    return st.no_job || st.counts.failed > 0 || st.counts.interrupted > 0 || st.results_refused > 0 ||
                   st.hooks.unsuccessful > 0 || writer_unsaid(st.out) > 0
               ? run_end::failed
               : run_end::fine;
}

}  // namespace veld
