#include "provision_port.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "configuration.hpp"
#include "names.hpp"
#include "port_life.hpp"
#include "station.hpp"
#include "timestamp.hpp"
#include "transcript_file.hpp"
#include "watch.hpp"

namespace veld {

namespace {

const char *base_name(const char *path) {
    const char *base = path;
    for (const char *at = path; *at != '\0'; ++at) {
        if (*at == '/' || *at == '\\') base = at + 1;
    }
    return base;
}

// IMEI.log, IMEI.2.log, ...: the first that is free, taken without
// replacing a file another station made meanwhile.
bool name_transcript(const station &st, const std::string &partial, port_record &r, reason &why) {
    const std::string stem = std::string(st.opts->log_dir) + "/" + (r.imei_known ? r.id.imei : base_name(r.device.c_str()));
    std::string path = stem + ".log";
    for (int n = 2;; ++n) {
        bool exists = false;
        if (take_name(partial.c_str(), path.c_str(), exists, why)) {
            r.transcript = base_name(path.c_str());
            return true;
        }
        if (!exists) return false;
        path = stem + "." + std::to_string(n) + ".log";
    }
}

// A module the lot's manifest did not list when the run began, looked up
// once more in the ledger, for rows added during the shift: its own row
// alone, so that a faulty row fails its module only. The row is kept in
// the job's room: the settings' texts are its cells.
bool look_up_again(station &st, job_room &room, const identity &id, tool_settings &settings, result_code &code,
                   reason &why) {
    std::vector<manifest_entry> entries;
    ending e{};
    if (!read_lot_manifest(st.plant, entries, e)) {
        code = e.code;
        return fail(why, "not in the manifest, and %s", e.why.text);
    }
    room.looked_up = manifest{};
    long row = -1;
    reason cause;
    for (const manifest_entry &entry : entries) {
        bool bad_uri = false;
        if (entry.imei == id.imei && !add_ledger_row(entry, st.opts->tool, room.looked_up, bad_uri, cause)) {
            code = bad_uri ? result_code::bad_uri : result_code::bad_config;
            return fail(why, "the lot's manifest: %s", cause.text);
        }
    }
    code = result_code::not_in_manifest;
    return module_settings(*st.opts, &room.looked_up, id, settings, room.name, row, why);
}

// Builds the module's configuration, as veldconf would for its name, and
// checks its lines with the reader's checks; false with why and its code.
bool build_configuration(station &st, job_room &room, port_record &r, result_code &code, reason &why) {
    tool_settings settings{};
    long row = -1;
    const manifest *rows = run_manifest(st.known);
    bool made = module_settings(*st.opts, rows, r.id, settings, room.name, row, why);
    code = row < 0 && rows != nullptr ? result_code::not_in_manifest : result_code::bad_config;
    if (row >= 0) {
        std::lock_guard<std::mutex> hold(st.lock);
        st.known.matched[static_cast<std::size_t>(row)] = true;
    }
    const bool unlisted = !made && row < 0 && rows != nullptr && find_row(*rows, r.id.imei) < 0;
    if (unlisted && ledger_on(st.plant) && st.plant.manifest_in_ledger) {
        made = look_up_again(st, room, r.id, settings, code, why);
    }
    if (!made) return false;
    r.endpoint = room.name;
    r.endpoint_len = settings.config.ep_name_len;
    room.port_fixed = settings.port_given;
    if (!settings.port_given) settings.config.port = draw_port();
    room.config = settings.config;
    const std::size_t text_len = format_config_commands(room.config, room.commands, sizeof room.commands);
    if (text_len == 0) return fail(why, "the configuration does not fit its buffer");
    // Where the lines do not read back, the reader's fault is the reason.
    if (!read_command_text(room.commands, text_len, room.lines, why)) return false;
    r.config = &room.config;
    r.lines = room.lines.line_count;
    return true;
}

std::string module_of(const identity &id) { return module_key(id.imei, id.imsi); }

// Whether the module is this port's to configure: held by no other port
// (else e says so). Takes st.lock.
bool hold_module(station &st, std::size_t index, const port_record &r, ending &e) {
    std::lock_guard<std::mutex> hold(st.lock);
    const long other = schedule_module(st.ports, index, module_of(r.id));
    if (other < 0) return true;
    e = end_with(result::skipped, result_code::same_module, "same module as %s", st.ports.ports[static_cast<std::size_t>(other)].path.c_str());
    return false;
}

// Whether the module was configured so by an earlier run (or earlier in
// this one), with --resume: e then says so, and the name stays the
// module's, where no other has it. Takes st.lock.
bool done_before(station &st, const job_room &room, const port_record &r, ending &e) {
    std::lock_guard<std::mutex> hold(st.lock);  // a watch adds what it configures to st.known.done
    if (!st.opts->resume || !configured_before(st.known.done, module_of(r.id), room.config, room.port_fixed, e.why)) {
        return false;
    }
    e.what = result::skipped;
    e.before = true;
    e.code = result_code::configured_before;
    reason taken;
    give_name(st.names, std::string(room.name, r.endpoint_len), module_of(r.id), r.device, taken);
    return true;
}

// Whether the name made for the module is its own: given to no other
// module in this run (else e says so). Takes st.lock.
bool claim_name(station &st, const job_room &room, const port_record &r, ending &e) {
    std::lock_guard<std::mutex> hold(st.lock);
    if (give_name(st.names, std::string(room.name, r.endpoint_len), module_of(r.id), r.device, e.why)) return true;
    e.what = result::failed;
    e.code = result_code::name_taken;
    return false;
}

// The port's row, as its life goes on. Called with st.lock held.
void show_row(station &st, std::size_t index, const port_life &life) {
    view_row *row = change_row(st.view, index);
    if (row == nullptr) return;
    const port_record &r = life.record;
    row->slot = r.slot;
    row->device = r.device;
    row->phase = life.phase;
    row->opened_ms = life.opened_ms;
    if (life.phase < port_phase::identified) row->imei.clear();
    else if (r.imei_known) row->imei = r.id.imei;
}

// What the lines' progress goes to: the port's life and row; and, with a
// ledger, the module whose claim must hold for each line to go out
// (lost: why it did not).
struct sending {
    station *st;
    std::size_t index;
    port_life *life;
    std::string module;
    reason lost;
};

bool note_line(const void *context, std::size_t acknowledged, std::size_t total) {
    sending &s = *static_cast<sending *>(const_cast<void *>(context));
    if (ledger_on(s.st->plant) && !claim_holds(s.st->plant, s.module, s.lost)) return false;
    if (s.life->phase == port_phase::claimed) enter_phase(*s.life, port_phase::sending);
    if (!s.st->view.on) return true;
    std::lock_guard<std::mutex> hold(s.st->lock);
    show_row(*s.st, s.index, *s.life);
    view_row *row = change_row(s.st->view, s.index);
    row->acknowledged = acknowledged;
    row->total = total;
    return true;
}

// The phase the life enters, shown in its row.
void go_on(station &st, std::size_t index, port_life &life, port_phase phase) {
    enter_phase(life, phase);
    if (!st.view.on) return;
    std::lock_guard<std::mutex> hold(st.lock);
    show_row(st, index, life);
}

// A conversation that ended early ended so because of Ctrl-C, or failed.
// In a watch, Ctrl-C is how the station stops: a module that has had no
// line of its configuration is passed over.
result failure(const station &st, const port_life &life) {
    if (!port_interrupted()) return result::failed;
    return st.opts->watch && life.phase != port_phase::sending ? result::passed_over : result::interrupted;
}

// How a conversation's failure ends a life: as what, with its reason,
// filed by its cause (an interruption as one, whatever was under way).
ending failed_conversation(result what, const session &conversation) {
    const result_code code = what == result::interrupted ? result_code::interrupted : code_of(conversation.fault);
    return end_with(what, code, conversation.why);
}

// The conversation's failure ends the life.
void conversation_failed(const station &st, port_life &life) {
    conclude(life, failed_conversation(failure(st, life), life.conversation));
}

// After the probe, on a port whose module answered: the identity, the
// configuration, the lines; the life concluded.
void configure(station &st, job_room &room, std::size_t index, port_life &life) {
    port_record &r = life.record;
    session &conversation = life.conversation;
    const bool identified = session_identity(conversation, r.id);
    r.imei_known = r.id.imei[0] != '\0';
    r.imsi_known = r.id.imsi[0] != '\0';
    if (!identified) {
        if (r.imei_known && st.view.on) {
            std::lock_guard<std::mutex> hold(st.lock);
            change_row(st.view, index)->imei = r.id.imei;
        }
        return conversation_failed(st, life);
    }
    go_on(st, index, life, port_phase::identified);
    ending e{};
    if (!hold_module(st, index, r, e)) return conclude(life, e);
    if (!build_configuration(st, room, r, e.code, e.why)) return conclude(life, end_with(result::failed, e.code, e.why));
    if (done_before(st, room, r, e) || !claim_name(st, room, r, e)) return conclude(life, e);
    if (ledger_on(st.plant) && !claim_in_ledger(st.plant, st.opts->run, room.config, room.port_fixed, r, e)) {
        return conclude(life, e);
    }
    go_on(st, index, life, port_phase::claimed);
    sending progress{&st, index, &life, module_of(r.id), {}};
    if (session_send(conversation, room.lines, r.acknowledged, note_line, &progress)) {
        return conclude(life, end_with(result::configured, result_code::none, ""));
    }
    if (progress.lost.text[0] != '\0') {
        return conclude(life, end_with(result::interrupted, result_code::claim_lost, progress.lost));
    }
    conversation_failed(st, life);
}

// In a watch, a path that is no serial port (a file, a link to nothing)
// or that went before it was opened is no module.
bool no_module_there(const station &st, const session &conversation) {
    const port_fault fault = conversation.port.fault;
    return st.opts->watch && (fault == port_fault::gone || fault == port_fault::not_a_port);
}

// The port opened, with its transcript; false when it cannot be had (the
// life then concluded with why).
bool open_port(station &st, port_life &life) {
    port_record &r = life.record;
    if (st.opts->log_dir != nullptr) {
        std::size_t number = 0;
        {
            std::lock_guard<std::mutex> hold(st.lock);
            number = ++st.opened;
        }
        life.partial = working_name(st.opts->log_dir, number);
        life.log = std::fopen(life.partial.c_str(), "wb");
        if (life.log == nullptr) {
            r.transcript_lost = true;
            fail(r.transcript_fault, "%s", std::strerror(errno));
        }
    }
    const text_sink verbose = st.opts->verbose ? verbose_sink(st) : text_sink{};
    life.conversation.d.log_error = 0;
    life.opened_ms = steady_clock_ms();
    if (session_open(life.conversation, r.device.c_str(), st.opts->port, life.log, verbose, st.opts->program)) {
        return true;
    }
    // In a watch, a port another program holds (another station) is not
    // this station's to fail: passed over until it goes and comes back.
    r.in_use = st.opts->watch && life.conversation.port.fault == port_fault::in_use;
    const bool passed = r.in_use || no_module_there(st, life.conversation);
    conclude(life, failed_conversation(passed ? result::passed_over : failure(st, life), life.conversation));
    return false;
}

// The module said nothing to the probe: in a batch a failure, in a watch
// a port passed over until it goes and comes back, unless it is in a
// fixture's slot, where a module that never answers is a failure to see.
void no_answer(station &st, port_life &life) {
    if (st.opts->watch && st.opts->slots_file != nullptr && !port_interrupted()) {
        conclude(life, end_with(result::failed, result_code::no_answer, "no answer within %g s",
                                static_cast<double>(st.opts->boot_wait_ms) / 1000.0));
    } else if (st.opts->watch) {
        conclude(life, failed_conversation(result::passed_over, life.conversation));
    } else {
        conversation_failed(st, life);
    }
}

// Closes the port and its transcript, and publishes the record of the
// concluded life; the port's row then shows how it ended. Called without
// st.lock.
void finish(station &st, std::size_t index, port_life &life) {
    port_record &r = life.record;
    session_close(life.conversation);
    r.seconds = static_cast<double>(steady_clock_ms() - life.opened_ms) / 1000.0;
    const bool kept = r.what != result::skipped && r.what != result::passed_over;
    if (life.log != nullptr) {
        const int write_error = life.conversation.d.log_error;
        const bool closed = std::fclose(life.log) == 0;
        life.log = nullptr;
        if (kept && (write_error != 0 || !closed)) {
            r.transcript_lost = true;
            fail(r.transcript_fault, "%s", std::strerror(write_error != 0 ? write_error : errno));
        } else if (kept && !name_transcript(st, life.partial, r, r.transcript_fault)) {
            r.transcript_lost = true;
        }
        if (!kept || r.transcript_lost) std::remove(life.partial.c_str());  // nothing half-written is left
    }
    publish(st, r);
    std::lock_guard<std::mutex> hold(st.lock);
    end_row(st.view, index, r, st.opts->watch);
}

// A new port's life; null when its slot keeps it out (its record then
// published).
std::shared_ptr<port_life> begin_port(station &st, std::size_t index, const std::string &device) {
    std::shared_ptr<port_life> life = std::make_shared<port_life>();
    bool listed = false;
    begin_life(*life, device, slot_of(st.opts->slots, device.c_str(), usb_path(device.c_str()), listed));
    if (st.opts->slots_file == nullptr || listed) return life;
    // A batch's ports were checked before.
    conclude(*life, end_with(result::passed_over, result_code::none, "not in a slot of %s", st.opts->slots_file));
    {
        std::lock_guard<std::mutex> hold(st.lock);
        schedule_done(st.ports, index, false);
    }
    publish(st, life->record);
    return nullptr;
}

// The port's life: a parked port's, taken again, or a new port's, opened;
// null when there is none to go on with (its record then published).
std::shared_ptr<port_life> take_port(station &st, std::size_t index, const std::string &device) {
    {
        std::lock_guard<std::mutex> hold(st.lock);
        const std::shared_ptr<port_life> parked = st.ports.ports[index].life;
        if (parked != nullptr) return parked;
    }
    std::shared_ptr<port_life> life = begin_port(st, index, device);
    if (life == nullptr) return nullptr;
    if (!open_port(st, *life)) {
        finish(st, index, *life);
        std::lock_guard<std::mutex> hold(st.lock);
        schedule_done(st.ports, index, false);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(st.lock);
    st.ports.ports[index].life = life;
    return life;
}

}  // namespace

void provision_port(station &st, job_room &room, std::size_t index, const std::string &device) {
    const std::shared_ptr<port_life> life = take_port(st, index, device);
    if (life == nullptr) return;
    go_on(st, index, *life, port_phase::probing);
    bool silent = false;
    if (session_wake(life->conversation, st.opts->probe_timeout_ms, silent)) {
        configure(st, room, index, *life);
    } else if (silent && !port_interrupted() && steady_clock_ms() - life->opened_ms < st.opts->boot_wait_ms) {
        // Still booting, or a port that never answers: it holds no job meanwhile.
        go_on(st, index, *life, port_phase::parked);
        std::lock_guard<std::mutex> hold(st.lock);
        schedule_park(st.ports, index, steady_clock_ms() + reprobe_ms);
        return;
    } else if (silent) {
        no_answer(st, *life);
    } else {
        conversation_failed(st, *life);
    }
    finish(st, index, *life);
    const result what = life->record.what;
    std::lock_guard<std::mutex> hold(st.lock);
    schedule_done(st.ports, index, what == result::configured || what == result::skipped);
}

void close_parked(station &st, std::size_t index) {
    std::shared_ptr<port_life> life;
    bool gone = false;
    {
        std::lock_guard<std::mutex> hold(st.lock);
        life = st.ports.ports[index].life;
        gone = !st.ports.ports[index].present;
    }
    if (life == nullptr) return;
    const char *device = life->record.device.c_str();
    if (gone || st.opts->watch) {
        conclude(*life, end_with(result::passed_over, gone ? result_code::hung_up : result_code::no_answer,
                                 gone ? "gone before its module answered" : "no answer from %s", device));
    } else if (port_interrupted()) {
        conclude(*life, end_with(failure(st, *life), result_code::interrupted,
                                 "interrupted while waiting for an answer from %s", device));
    } else {
        conclude(*life, end_with(result::failed, result_code::no_answer, "no answer from %s", device));
    }
    finish(st, index, *life);
    std::lock_guard<std::mutex> hold(st.lock);
    schedule_done(st.ports, index, false);
}

}  // namespace veld
