/*
 * Turns a lot's ledger rows into text for people and for other programs: a status report, one line
 * per lot, and CSV rows with their header. Each formatter appends to a string the caller owns, so
 * format_status can chain format_numbers and the conflict formatters into one report. Texts that
 * stations or reports supplied go through put (write_field) or put_cell; counts and the ledger's
 * timestamps are appended as they are. The conflict formatters group rows by comparing neighbours
 * only, so each list must arrive with rows of one key next to each other.
 */
#include "lot_text.hpp"

#include <cstring>

#include "lot_configuration.hpp"
#include "report.hpp"
#include "text_io.hpp"

namespace veld {

namespace {

// Wraps write_field for a std::string target; names, IMEIs, codes and URIs all take this path.
void put(std::string &out, const std::string &text) { write_field(string_sink(out), text.data(), text.size()); }

// A run of listed results that share a key (a module, or a name on a
// server): [first, end).
std::size_t run_end(const std::vector<listed_result> &list, std::size_t first, bool by_name) {
    // end starts one past first, so a run always holds at least one row; for keys A, A, B starting
    // at 0 the loop stops at 2.
    std::size_t end = first + 1;
    const listed_result &a = list[first];
    // by_name groups by server URI and endpoint (clashes), otherwise by IMEI and IMSI (modules
    // configured twice); only adjacent rows are compared, so an unsorted list splits one key into
    // several runs.
    while (end < list.size() && (by_name ? list[end].server_uri == a.server_uri && list[end].endpoint == a.endpoint
                                         : list[end].imei == a.imei && list[end].imsi == a.imsi)) {
        ++end;
    }
    return end;
}

void format_twice(const std::vector<listed_result> &twice, std::string &out) {
    // first jumps to the previous run's end, so each run becomes one line; an empty list writes
    // nothing.
    for (std::size_t first = 0, end = 0; first < twice.size(); first = end) {
        end = run_end(twice, first, false);
        out += "conflict: module ";
        put(out, module_key(twice[first].imei, twice[first].imsi));
        // end - first is the run's length: rows [3, 5) of one module give "configured 2 times".
        out += " configured " + std::to_string(end - first) + " times: ";
        for (std::size_t i = first; i < end; ++i) {
            put(out, twice[i].station);
            // Rows are joined by ", " and the run's last row ends the line.
            out += " at " + twice[i].started + " (lot " + twice[i].lot + (i + 1 < end ? "), " : ")\n");
        }
    }
}

void format_clashes(const std::vector<listed_result> &clashes, std::string &out) {
    for (std::size_t first = 0, end = 0; first < clashes.size(); first = end) {
        end = run_end(clashes, first, true);
        out += "clash: endpoint name ";
        put(out, clashes[first].endpoint);
        out += " on ";
        put(out, clashes[first].server_uri);
        out += " given " + std::to_string(end - first) + " times: ";
        for (std::size_t i = first; i < end; ++i) {
            put(out, module_key(clashes[i].imei, clashes[i].imsi));
            out += " (lot " + clashes[i].lot + ", ";
            put(out, clashes[i].station);
            out += " at " + clashes[i].started + (i + 1 < end ? "), " : ")\n");
        }
    }
}

void format_claims(const std::vector<open_claim> &claims, std::string &out) {
    for (const open_claim &c : claims) {
        out += "unfinished: ";
        put(out, module_key(c.imei, c.imsi));
        out += " claimed by ";
        put(out, c.station);
        out += " (run ";
        put(out, c.run);
        out += ") at " + c.claimed + ", its lease until " + c.lease_until + "\n";
    }
}

void format_late(const std::vector<listed_result> &late, std::string &out) {
    for (const listed_result &r : late) {
        out += "late: ";
        put(out, r.object);
        out += " of ";
        put(out, module_key(r.imei, r.imsi));
        out += " by ";
        put(out, r.station);
        out += " at " + r.started + ", after its claim was given back\n";
    }
}

// A CSV cell: in double quotes, its quotes doubled, when it holds a
// comma, a quote, a line end or blanks at an end.
void put_cell(std::string &out, const std::string &cell, char separator) {
    // The separator joins the quote and the line ends as bytes that force quoting; the closing
    // '\0' ends the array as the C string that find_first_of reads.
    const char special[] = {separator, '"', '\r', '\n', '\0'};
    const bool quoted = cell.find_first_of(special) != std::string::npos ||
                        (!cell.empty() && (cell.front() == ' ' || cell.back() == ' '));
    if (!quoted) {
        out += cell;
        return;
    }
    out += '"';
    // Each quote is doubled: a"b is written as "a""b".
    for (char c : cell) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
}

}  // namespace

bool check_lot_name(const std::string &lot, reason &why) {
    // Size is counted in bytes, not characters: 67 three-byte characters (201 bytes) are refused.
    if (lot.empty() || lot.size() > ledger_text_bytes) {
        return fail(why, "a lot's name takes 1 to %zu bytes", ledger_text_bytes);
    }
    if (!valid_utf8(lot.data(), lot.size())) return fail(why, "a lot's name is UTF-8");
    // Bytes are read unsigned so that UTF-8 bytes of 0x80 and up pass; only C0 controls and DEL
    // are refused.
    for (unsigned char c : lot) {
        if (c < 0x20 || c == 0x7F) return fail(why, "a lot's name holds no control byte");
    }
    return true;
}

namespace {

// modules(1) gives "1 module", modules(0) "0 modules".
std::string modules(long long n) { return std::to_string(n) + (n == 1 ? " module" : " modules"); }

}  // namespace

void format_numbers(const lot_progress &p, std::string &out) {
    // A lot with nothing planned is taken as one without a manifest, so neither left nor outside
    // is shown.
    if (p.planned == 0) {
        out += "no manifest: configured " + std::to_string(p.configured) + ", failed " + std::to_string(p.failed) +
               ", open claims " + std::to_string(p.open);
        return;
    }
    out += "planned " + std::to_string(p.planned) + ", configured " + std::to_string(p.configured) + ", failed " +
           std::to_string(p.failed) + ", left " + std::to_string(p.left) + ", open claims " + std::to_string(p.open);
    // The modules outside the manifest are mentioned only when there is at least one.
    if (p.outside > 0) {
        out += ", not in the manifest " + std::to_string(p.outside) + " (" + std::to_string(p.outside_configured) +
               " configured)";
    }
}

void format_status(const std::string &lot, const lot_status &status, std::string &out) {
    out += "lot " + lot + "\n";  // a lot's name is checked: no byte of it needs escaping
    // settings_of leaves the settings' texts pointing into status.config, which outlives this
    // call, so lot_command can read them here.
    tool_settings settings{};
    reason why;
    // A lot with no configuration writes no configuration line; an unreadable one says why and the
    // rest of the status still follows.
    if (!status.config.empty() && settings_of(status.config, settings, why)) {
        out += "configuration: " + lot_command(settings) + "\n";
    } else if (!status.config.empty()) {
        out += "configuration: unreadable (" + std::string(why.text) + ")\n";
    }
    format_numbers(status.progress, out);
    out += "\n";
    // With nothing attempted the yield line is left out.
    if (status.progress.attempted > 0) {
        out += "first-pass yield " + status.progress.yield + " % (" + std::to_string(status.progress.first_pass) +
               " of " + modules(status.progress.attempted) + " attempted configured at their first attempt)\n";
    }
    // counts holds one row per station and result, each station's rows adjacent: first opens a
    // station's line and last ends it, so A/configured, A/failed, B/configured give two lines.
    for (std::size_t i = 0; i < status.counts.size(); ++i) {
        const station_count &c = status.counts[i];
        const bool first = i == 0 || status.counts[i - 1].station != c.station;
        const bool last = i + 1 == status.counts.size() || status.counts[i + 1].station != c.station;
        if (first) {
            out += "station ";
            put(out, c.station);
            out += ": " + modules(c.modules) + " configured; attempts: ";
        }
        put(out, c.result);
        out += " " + std::to_string(c.results) + (last ? "\n" : ", ");
    }
    format_twice(status.twice, out);
    format_clashes(status.clashes, out);
    format_claims(status.claims, out);
    for (const twin_runs &t : status.twins) {
        out += "twins: station ";
        put(out, t.station);
        out += " is live in runs ";
        put(out, t.runs);
        out += "\n";
    }
    format_late(status.late, out);
    for (const unclaimed_count &u : status.unclaimed) {
        out += "unclaimed: station ";
        put(out, u.station);
        out += " (login ";
        put(out, u.login);
        out += "): " + std::to_string(u.results) + (u.results == 1 ? " configured result" : " configured results") +
               " that no claim of its run held\n";
    }
    // Unclaimed results are left out of this test: they are listed but not counted as conflicts.
    if (status.twice.empty() && status.clashes.empty() && status.claims.empty() && status.twins.empty() &&
        status.late.empty()) {
        out += "no conflicts\n";
    }
}

namespace {

// The CSV's columns after lot: the report's keys in their order, so that
// each key added since comes after those a reader by column number knows.
constexpr std::size_t csv_keys = static_cast<std::size_t>(report_key::count);

}  // namespace

void format_csv_header(const csv_style &style, std::string &out) {
    // lot leads every row, so the loop skips its key where it meets it; CRLF ends each line, as
    // the rows do.
    out += "lot";
    for (std::size_t k = 0; k < csv_keys; ++k) {
        if (static_cast<report_key>(k) != report_key::lot) {
            out.append(1, style.separator).append(key_name(static_cast<report_key>(k)));
        }
    }
    out += "\r\n";
}

namespace {

// Digits a spreadsheet would turn into a number that loses some: 15 or
// more (past its precision), or a leading zero.
bool loses_digits(const std::string &cell) {
    // 0123 would be shown as 123, so it counts; 1234 and a lone 0 stay as they are.
    return all_digits(cell.data(), cell.size()) && (cell.size() >= 15 || (cell.size() > 1 && cell[0] == '0'));
}

// A cell as a spreadsheet takes it: digits that are an identity, or would
// lose digits, as a text formula; a cell that starts as a formula would
// with a quote before it.
std::string for_spreadsheet(report_key key, const std::string &cell) {
    if (cell.empty()) return cell;
    // IMEI and IMSI become ="..." whatever their length; an empty cell returns first, so no =""
    // appears.
    if (key == report_key::imei || key == report_key::imsi || loses_digits(cell)) return "=\"" + cell + "\"";
    // A leading =, +, -, @, tab or carriage return gets a quote before it, so the cell shows as
    // text rather than being evaluated.
    return std::strchr("=+-@\t\r", cell[0]) != nullptr ? "'" + cell : cell;
}

}  // namespace

bool format_csv_row(const std::string &lot, const std::string &line, const csv_style &style, std::string &out) {
    report_object o;
    // A line that does not parse returns before anything is appended, so out is left untouched.
    if (!parse_report_line(line, o)) return false;
    put_cell(out, style.spreadsheet ? for_spreadsheet(report_key::lot, lot) : lot, style.separator);
    for (std::size_t k = 0; k < csv_keys; ++k) {
        const auto key = static_cast<report_key>(k);
        if (key == report_key::lot) continue;
        // A key the object lacks (member gives null) becomes an empty cell, so every row keeps the
        // header's columns.
        const std::string *text = member(o, key);
        const std::string cell = text == nullptr ? std::string() : *text;
        out += style.separator;
        put_cell(out, style.spreadsheet ? for_spreadsheet(key, cell) : cell, style.separator);
    }
    out += "\r\n";
    return true;
}

void format_lot_line(const lot_summary &lot, std::string &out) {
    out += shown(lot.lot);  // checked as it was made, but the ledger's rows are anyone's with SQL
    out += "\tmade " + lot.created + ", ";
    format_numbers(lot.progress, out);
    out += "\n";
}

}  // namespace veld
