/*
 * Turns concluded port records into the station's outputs: names for results and codes, a
 * tab-separated result line, one JSON report object per port and one per hook note, and the tally
 * behind the summary. JSON objects are built member by member. Each member ends in ", ", and the
 * last two bytes are trimmed at the end, so every writer of a member must leave that trailer.
 * count_result keeps each module's latest result in a map and moves counts between counters, so
 * each module counts once. format_summary lists failures and interruptions in the order their
 * latest results came.
 */
#include "port_record.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "process.hpp"
#include "recreate.hpp"
#include "settings.hpp"
#include "text.hpp"
#include "timestamp.hpp"

namespace veld {

const char *result_name(result r) {
    switch (r) {
        case result::configured: return "configured";
        case result::failed: return "failed";
        case result::skipped: return "skipped";
        case result::interrupted: return "interrupted";
        case result::passed_over: return "passed over";
        case result::none: break;
    }
    // None falls through to an empty name, which the report still writes as an empty string.
    return "";
}

const char *code_name(result_code code) {
    switch (code) {
        case result_code::none: break;
        case result_code::no_answer: return "no-answer";
        case result_code::refused: return "refused";
        case result_code::hung_up: return "hung-up";
        case result_code::timeout: return "timeout";
        case result_code::stalled: return "stalled";
        case result_code::no_identity: return "no-identity";
        case result_code::no_sim: return "no-sim";
        case result_code::in_use: return "in-use";
        case result_code::not_a_port: return "not-a-port";
        case result_code::cannot_open: return "cannot-open";
        case result_code::not_in_manifest: return "not-in-manifest";
        case result_code::bad_uri: return "bad-uri";
        case result_code::bad_config: return "bad-config";
        case result_code::name_taken: return "name-taken";
        case result_code::same_module: return "same-module";
        case result_code::configured_before: return "configured-before";
        case result_code::busy: return "busy";
        case result_code::other_command: return "other-command";
        case result_code::unfinished_claim: return "unfinished-claim";
        case result_code::ledger_unreachable: return "ledger-unreachable";
        case result_code::ledger_refused: return "ledger-refused";
        case result_code::claim_lost: return "claim-lost";
        case result_code::record_lost: return "record-lost";
        case result_code::interrupted: return "interrupted";
        case result_code::not_started: return "not-started";
    }
    // None gives an empty word; the report writes the code as null in that case.
    return "";
}

result_code code_of(session_fault fault) {
    switch (fault) {
        case session_fault::none: break;
        case session_fault::no_answer: return result_code::no_answer;
        case session_fault::refused: return result_code::refused;
        case session_fault::hung_up: return result_code::hung_up;
        case session_fault::timeout: return result_code::timeout;
        case session_fault::stalled: return result_code::stalled;
        case session_fault::no_identity: return result_code::no_identity;
        case session_fault::no_sim: return result_code::no_sim;
        case session_fault::in_use: return result_code::in_use;
        case session_fault::not_a_port: return result_code::not_a_port;
        case session_fault::cannot_open: return result_code::cannot_open;
        case session_fault::interrupted: return result_code::interrupted;
        // Withheld is the one fault filed under a code of another name.
        case session_fault::withheld: return result_code::claim_lost;
    }
    return result_code::none;
}

void format_result_line(const port_record &r, std::string &out) {
    // Only the device and the reason go through write_field. The IMEI, the tabs and the numbers
    // are appended as they are.
    const text_sink to = string_sink(out);
    write_field(to, r.device.data(), r.device.size());
    out += '\t';
    out += r.imei_known ? r.id.imei : "-";
    char numbers[128];
    // Acknowledged lines go before the slash, and the config's line count after it. For example, 7
    // of 12 acknowledged in 3.46 s gives "configured\t7/12\t3.5\t".
    std::snprintf(numbers, sizeof numbers, "\t%s\t%zu/", result_name(r.what), r.acknowledged);
    out += numbers;
    // Without a config the total is "-", matching the report's null lines.
    if (r.config != nullptr) std::snprintf(numbers, sizeof numbers, "%zu\t%.1f\t", r.lines, r.seconds);
    else std::snprintf(numbers, sizeof numbers, "-\t%.1f\t", r.seconds);
    out += numbers;
    write_field(to, r.why.text, std::strlen(r.why.text));
    out += '\n';
}

namespace {

// "KEY": "TEXT", or "KEY": null, and ", ".
void put_member(std::string &out, report_key key, const char *text, std::size_t len, bool known) {
    // When known is false the text is not read at all, so it may be null.
    if (known) {
        write_json_member(string_sink(out), key_name(key), text, len);
    } else {
        out.append("\"").append(key_name(key)).append("\": null, ");
    }
}

void put_member(std::string &out, report_key key, const std::string &text, bool known) {
    put_member(out, key, text.data(), text.size(), known);
}

// "KEY": VALUE, and ", ", for a number or a word of JSON's own.
void put_value(std::string &out, report_key key, const char *value) {
    // The value is written unquoted, so it must already be JSON: a number, null or true/false.
    out.append("\"").append(key_name(key)).append("\": ").append(value).append(", ");
}

}  // namespace

std::string make_run_id() {
    char moment[40];
    format_utc(wall_clock_ms(), moment, sizeof moment);
    char id[96];
    // The id is the UTC moment, the process id and the entropy as at least eight hex digits.
    std::snprintf(id, sizeof id, "%s-%lu-%08x", moment, this_process_id(), static_cast<unsigned>(per_run_entropy()));
    return id;
}

void format_report_object(const port_record &r, const run_facts &run, std::size_t number, std::string &out) {
    out += '{';
    // The object's id is the run id, a slash and its number in the run, such as run "R" and number
    // 3 giving "R/3".
    put_member(out, report_key::object, run.run + "/" + std::to_string(number), true);
    put_member(out, report_key::device, r.device, true);
    put_member(out, report_key::imei, r.id.imei, std::strlen(r.id.imei), r.imei_known);
    put_member(out, report_key::imsi, r.id.imsi, std::strlen(r.id.imsi), r.imsi_known);
    // The endpoint is written by its stored length, or as null when none was made.
    put_member(out, report_key::endpoint, r.endpoint, r.endpoint_len, r.endpoint != nullptr);
    std::string command;
    // The command text is rendered into a local string only when a config exists; otherwise the
    // member is null.
    if (r.config != nullptr) write_command(*r.config, string_sink(command).put, &command);
    put_member(out, report_key::command, command, r.config != nullptr);
    // Lines is null without a config, as the result line's "-" is.
    put_value(out, report_key::lines, r.config != nullptr ? std::to_string(r.lines).c_str() : "null");
    put_value(out, report_key::acknowledged, std::to_string(r.acknowledged).c_str());
    put_member(out, report_key::result, result_name(r.what), std::strlen(result_name(r.what)), true);
    // A configured port's reason is null; any other result writes its reason, even if empty.
    put_member(out, report_key::reason, r.why.text, std::strlen(r.why.text), r.what != result::configured);
    // A code of none is written as null rather than as its empty word.
    put_member(out, report_key::code, code_name(r.code), std::strlen(code_name(r.code)), r.code != result_code::none);
    char text[40];
    format_utc(r.started_ms, text, sizeof text);
    put_member(out, report_key::started, text, std::strlen(text), true);
    std::snprintf(text, sizeof text, "%.3f", r.seconds);
    put_value(out, report_key::seconds, text);
    put_member(out, report_key::station, run.station, true);
    // operator_name is checked for null before strlen is called on it.
    put_member(out, report_key::operator_name, run.operator_name,
               run.operator_name != nullptr ? std::strlen(run.operator_name) : 0, run.operator_name != nullptr);
    put_member(out, report_key::run, run.run, true);
    put_member(out, report_key::version, run.version, std::strlen(run.version), true);
    put_member(out, report_key::transcript, r.transcript, !r.transcript.empty());
    put_member(out, report_key::slot, r.slot, !r.slot.empty());
    // A run with no lot leaves the member out entirely, where the other absent members are written
    // as null.
    if (run.lot != nullptr) put_member(out, report_key::lot, run.lot, std::strlen(run.lot), true);
    // The object member is always written, so there are always at least two bytes of trailer to
    // drop.
    out.erase(out.size() - 2);  // the last member's ", "
    out += "}\n";
}

void format_hook_object(const hook_note &note, const run_facts &run, std::size_t number, std::string &out) {
    char at[40];
    format_utc(note.at_ms, at, sizeof at);
    out += '{';
    put_member(out, report_key::object, run.run + "/" + std::to_string(number), true);
    // After the object id, seven fixed members follow, each a string. The at member is the
    // formatted UTC time of note.at_ms.
    for (const auto &member : {std::make_pair("hook", note.hook), std::make_pair("of", note.of),
                               std::make_pair("device", note.device), std::make_pair("reason", note.reason),
                               std::make_pair("at", std::string(at)), std::make_pair("station", run.station),
                               std::make_pair("run", run.run)}) {
        write_json_member(string_sink(out), member.first, member.second.data(), member.second.size());
    }
    // This relies on write_json_member ending each member with ", ", as put_member's known branch
    // does.
    out.erase(out.size() - 2);  // the last ", "
    out += "}\n";
}

namespace {

// The counter of a result, or null for one not counted (a skip that is no
// earlier run's).
std::size_t *counter(tally &t, result what, bool before) {
    // Passed-over and none are never counted, and a skip counts only when an earlier run
    // configured the module.
    switch (what) {
        case result::configured: return &t.configured;
        case result::failed: return &t.failed;
        case result::interrupted: return &t.interrupted;
        case result::skipped: return before ? &t.before : nullptr;
        case result::passed_over:
        case result::none: break;
    }
    return nullptr;
}

void note(std::string &list, const counted_module &m, bool why) {
    // Entries are joined with ", ". The slot goes in brackets, and the reason in parentheses when
    // why is set.
    if (!list.empty()) list += ", ";
    list += m.device;
    if (!m.slot.empty()) list.append(" [").append(m.slot).append("]");
    if (why) list.append(" (").append(m.why).append(")");
}

}  // namespace

void count_result(tally &t, const port_record &r) {
    // The order is taken before the increment, so the first result gets 0. It serves as the
    // summary's sort key and as the module key of a port with no IMEI.
    const std::size_t order = t.results++;
    // The key is the IMEI with the IMSI (empty when unknown). A port with no IMEI gets a unique
    // "#order" key, so each such result is a module of its own.
    const std::string module =
        r.imei_known ? module_key(r.id.imei, r.imsi_known ? r.id.imsi : "") : "#" + std::to_string(order);
    const auto found = t.modules.find(module);
    // A skip of a module already seen is dropped. A skip as the first result of a module is still
    // stored.
    if (found != t.modules.end() && r.what == result::skipped) return;  // it says nothing new of the module
    if (found != t.modules.end()) {
        // The earlier result's counter is decremented before the new one is incremented. For
        // example, a module that failed and then configured goes from failed 1 to failed 0 and
        // configured 1.
        if (std::size_t *was = counter(t, found->second.what, found->second.before)) --*was;
    }
    // Replacing the entry also replaces its order, so the summary places the module where its
    // latest result came.
    t.modules[module] = {r.what, r.before, order, r.device, r.slot, r.why.text};
    if (std::size_t *now = counter(t, r.what, r.before)) ++*now;
}

void format_summary(const tally &t, std::string &out) {
    std::vector<const counted_module *> in_order;
    // The map iterates by key, so the pointers are sorted by order to list modules as their
    // results arrived.
    for (const auto &m : t.modules) in_order.push_back(&m.second);
    std::sort(in_order.begin(), in_order.end(),
              [](const counted_module *a, const counted_module *b) { return a->order < b->order; });
    std::string failures, interruptions;
    for (const counted_module *m : in_order) {
        if (m->what == result::failed) note(failures, *m, true);
        if (m->what == result::interrupted) note(interruptions, *m, false);
    }
    // M counts only configured, failed and interrupted modules; modules configured before are
    // reported apart and are not part of M.
    out += "configured " + std::to_string(t.configured) + " of " +
           std::to_string(t.configured + t.failed + t.interrupted) + " modules";
    if (t.before > 0) out += "; " + std::to_string(t.before) + " configured before";
    if (t.failed > 0) {
        out += "; failed: ";
        // The joined list of failures is written as one field through write_field.
        write_field(string_sink(out), failures.data(), failures.size());
    }
    if (t.interrupted > 0) {
        out += "; interrupted: ";
        write_field(string_sink(out), interruptions.data(), interruptions.size());
    }
    out += '\n';
}

}  // namespace veld
