/*
 * Turns a station's report into result rows and feeds them to the ledger a batch at a time.
 * sync_report opens the report, hands next_rows to the ledger's add_results as its row source,
 * then closes the report and copies the counts out. next_rows pulls lines through report_line,
 * whose callback take_result makes each whole object a row with row_of and notes cut lines.
 * report_rows carries the reader, the lot and the tallies from one batch to the next.
 */
#include "sync.hpp"

#include <cstring>

#include "lot_text.hpp"
#include "report.hpp"

namespace veld {

namespace {

// The callback's context: the report's state across batches, and the batch being filled.
struct batch_of {
    report_rows &rows;
    std::vector<result_row> &batch;
};

std::string text_of(const report_object &o, report_key key) {
    const std::string *text = member(o, key);
    return text == nullptr ? std::string() : *text;
}

// Reads digits decimal digits starting at at, which the caller has checked are digits; "12" gives
// 1*10+2 = 12.
int number_at(const std::string &text, std::size_t at, std::size_t digits) {
    int n = 0;
    for (std::size_t i = at; i < at + digits; ++i) n = n * 10 + (text[i] - '0');
    return n;
}

// YYYY-MM-DDTHH:MM:SS, then at most a fraction and a Z, as the reports
// write a moment in UTC; each field in its range (a leap second taken).
bool is_moment(const std::string &text) {
    static const char shape[] = "dddd-dd-ddTdd:dd:dd";
    const std::size_t fixed = sizeof shape - 1;
    // The fixed part is 19 characters, so the shortest moment is 20, with its Z last.
    if (text.size() < fixed + 1 || text.back() != 'Z') return false;
    for (std::size_t i = 0; i < fixed; ++i) {
        if (shape[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != shape[i]) return false;
    }
    const int month = number_at(text, 5, 2), day = number_at(text, 8, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || number_at(text, 11, 2) > 23 ||
        number_at(text, 14, 2) > 59 || number_at(text, 17, 2) > 60) {
        return false;
    }
    // What lies between the seconds and the Z: nothing, or a dot and at least one digit, as ".5".
    const std::string rest = text.substr(fixed, text.size() - fixed - 1);
    return rest.empty() || (rest[0] == '.' && rest.size() > 1 && all_digits(rest.data() + 1, rest.size() - 1));
}

bool take_result(void *context, long line, bool whole, const report_object &o, reason &why) {
    auto &to = *static_cast<batch_of *>(context);
    // A line cut short is noted and passed over; returning true keeps the read going.
    if (!whole) {
        to.rows.cut_lines.push_back(line);
        return true;
    }
    result_row row;
    reason fault;
    // Passed over without being counted in objects.
    if (to.rows.lotless_passed && to.rows.lot.empty() && member(o, report_key::lot) == nullptr) return true;
    if (!row_of(o, to.rows.lot, row, fault)) return fail(why, "line %ld: %s", line, fault.text);
    row.report_line = line;
    to.batch.push_back(std::move(row));
    ++to.rows.objects;
    return true;
}

}  // namespace

bool row_of(const report_object &o, const std::string &lot, result_row &row, reason &why) {
    row.object = text_of(o, report_key::object);
    row.lot = text_of(o, report_key::lot);
    // The object's own lot wins over the one given.
    if (row.lot.empty()) row.lot = lot;
    row.started = text_of(o, report_key::started);
    row.result = text_of(o, report_key::result);
    reason lot_fault;
    if (row.object.empty()) return fail(why, "the object has no id (\"object\")");
    if (row.lot.empty()) return fail(why, "the object names no lot; give one with --lot");
    if (!check_lot_name(row.lot, lot_fault)) return fail(why, "%s", lot_fault.text);
    if (!valid_utf8(o.text.data(), o.text.size())) return fail(why, "not UTF-8");
    if (!is_moment(row.started)) return fail(why, "\"started\" is no moment in UTC");
    if (row.result.empty()) return fail(why, "the object has no result");
    row.imei = text_of(o, report_key::imei);
    row.imsi = text_of(o, report_key::imsi);
    row.station = text_of(o, report_key::station);
    row.run = text_of(o, report_key::run);
    row.device = text_of(o, report_key::device);
    row.endpoint = text_of(o, report_key::endpoint);
    const std::string *command = member(o, report_key::command);
    // A command, where present, must name a server URI, which command_uri writes to server_uri.
    if (command != nullptr && !command_uri(*command, row.server_uri)) {
        return fail(why, "the command names no server URI");
    }
    if (command != nullptr) row.command = *command;
    row.line = o.text;
    return true;
}

bool open_rows(report_rows &rows, const char *path, const std::string &lot, bool &missing, reason &why) {
    rows.lot = lot;
    rows.batch = batch_rows;
    return report_open(rows.reader, path, missing, why);
}

bool next_rows(void *context, std::vector<result_row> &batch, reason &why) {
    auto &rows = *static_cast<report_rows *>(context);
    batch.clear();
    batch_of to{rows, batch};
    // A line may add no row (a cut line, or an object passed over), so lines are read until the
    // batch is full or the report ends; an empty batch therefore means the end.
    while (!rows.ended && batch.size() < rows.batch) {
        const input_step step = report_line(rows.reader, take_result, &to, why);
        if (step == input_step::fault) return false;
        rows.ended = step == input_step::end;
    }
    return true;
}

void close_rows(report_rows &rows) { report_close(rows.reader); }

bool sync_report(const ledger &l, const char *path, const std::string &lot, sync_counts &counts, reason &why,
                 bool own, std::size_t batch, receipt_sink took, void *to) {
    report_rows rows{};
    bool missing = false;
    // For a station's own report, a missing file counts as an empty one and succeeds.
    if (!open_rows(rows, path, lot, missing, why)) return own && missing;
    rows.lotless_passed = own;
    rows.batch = batch;
    const bool synced = l.add_results(l.context, next_rows, &rows, counts.added, took, to, why);
    // The report is closed whether or not the ledger took the rows, and the counts are copied
    // either way.
    close_rows(rows);
    counts.objects = rows.objects;
    counts.cut_lines = rows.cut_lines;
    return synced;
}

}  // namespace veld
