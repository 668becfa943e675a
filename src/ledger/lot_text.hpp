// A lot as people and other programs read it: its name checked, its
// status as lines, its results as CSV. Text from reports and modules is
// escaped as on a result line (write_field), so that no byte of it can
// act on a terminal.
#pragma once

#include <string>

#include "ledger.hpp"

namespace veld {

// The most bytes of a text the ledger keys or indexes: a lot's name, a
// station's, an operator's.
constexpr std::size_t ledger_text_bytes = 200;

// A lot's name: 1 to ledger_text_bytes bytes of UTF-8 with no control
// byte; false with why.
bool check_lot_name(const std::string &lot, reason &why);

// A lot's numbers, without a line end:
//   planned N, configured N, failed N, left N, open claims N[, not in the manifest N (N configured)]
// or, for a lot without a manifest,
//   no manifest: configured N, failed N, open claims N
void format_numbers(const lot_progress &p, std::string &out);

// The status of the lot as lines:
//   lot LOT
//   [configuration: COMMAND]
//   its numbers (format_numbers)
//   first-pass yield P % (N of N modules attempted configured at their first attempt)
//   station STATION: N modules configured; attempts: RESULT N, RESULT N, ...
//   conflict: module IMEI;IMSI configured N times: STATION at T (lot L), ...
//   clash: endpoint name NAME on URI given to N modules: IMEI;IMSI (lot L, STATION at T), ...
//   unfinished: IMEI;IMSI claimed by STATION (run R) at T, its lease until T
//   twins: station STATION is live in runs R1, R2
//   late: OBJECT of IMEI;IMSI by STATION at T, after its claim was given back
//   unclaimed: station STATION (login LOGIN): N configured results that no claim of its run held
// and "no conflicts" when there is none of the five before the last (a
// result with no claim is said apart, no conflict).
void format_status(const std::string &lot, const lot_status &status, std::string &out);

// How the CSV export is written: its separator (a comma, or a semicolon
// for spreadsheets whose decimal comma takes the comma), and whether for
// a spreadsheet.
struct csv_style {
    char separator;
    bool spreadsheet;
};

// The header of the CSV export: lot, then the report's keys (the reason
// code last, as it came last).
void format_csv_header(const csv_style &style, std::string &out);

// A result line of the lot as a CSV row (null members empty); false when
// the line is no report object. For a spreadsheet, IMEI, IMSI and every
// cell of digits alone that has 15 or more or a leading zero are written
// as texts (="..."), never numbers that lose digits, and a cell that a
// spreadsheet would take for a formula starts with a quote.
bool format_csv_row(const std::string &lot, const std::string &line, const csv_style &style, std::string &out);

// One line of the ledger's lots: LOT, when it was made, and its numbers
// (format_numbers).
void format_lot_line(const lot_summary &lot, std::string &out);

}  // namespace veld
