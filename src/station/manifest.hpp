// A manifest: per-module values keyed by the module's IMEI, from a CSV
// file (a header row, then a row a line, commas, fields in double quotes
// where they hold commas or quotes, LF or CR LF, a leading byte-order mark
// passed over; lines bounded as text_io.hpp says). The first column is imei (15 digits); the others are
// among veldconf's long option names (uri, port, keep_alive, debug, boot,
// encrypt, block1, block2, block2th) and name (a --name format, or a
// literal name for that one module). An empty cell takes the command's
// value. Every row is checked as it is read, more strictly than veldconf's
// words, as people type manifests: a number is a decimal number within
// its field's range, and no cell holds a control byte or blanks around
// its value.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ledger.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace veld {

struct manifest_row {
    long line;
    std::string imei;
    std::vector<std::pair<char, std::string>> values;  // veldconf's option letter, its cell
    std::string name;  // the name cell, or empty
    bool literal;      // the name is the module's own, not a format
    std::string file = {};  // of a lot's manifest from several files, the row's; else empty
};

struct manifest {
    std::vector<manifest_row> rows;
    std::map<std::string, std::size_t> by_imei;      // the row of each IMEI
    std::map<std::string, long> literal_names;       // the line of each literal name
    std::vector<std::string> faults;                 // its rows' faults, the first most_faults
    std::size_t fault_count = 0;                     // all of them
};

// The faults of a manifest's rows said at once, before a count of the rest.
constexpr std::size_t most_faults = 20;

// Reads path, every row checked; false with the first fault ("line N,
// column C: ...", or the file's or the header's fault, which ends the
// reading) in why, and every row's in m. base: the command's own
// settings, which a row's cells complete.
bool read_manifest(const char *path, const tool_settings &base, manifest &m, reason &why);

// What a refused manifest's reader says: each fault, one a line, and
// "and N faults more" past most_faults; why alone where the rows were
// not read.
std::vector<std::string> manifest_refusal(const manifest &m, const reason &why);

// A lot's manifest as the ledger keeps it, checked as the file's rows
// are: false with "line N...".
bool manifest_from_ledger(const std::vector<manifest_entry> &rows, const tool_settings &base, manifest &m,
                          reason &why);

// One of its rows added to m, checked the same way; bad_uri: the fault
// is the row's server URI (or its encryption against it).
bool add_ledger_row(const manifest_entry &row, const tool_settings &base, manifest &m, bool &bad_uri, reason &why);

// The column of veldconf's option letter, as a manifest names it.
const char *column_name(char letter);

// The row of the module with this IMEI, or -1.
long find_row(const manifest &m, const char *imei);

// The row's values over settings; the name cell is the caller's.
void apply_row(const manifest_row &row, tool_settings &settings);

// Whether a name format's longest name (a 15-digit IMEI and IMSI) makes a
// configuration veldconf takes; false with the refusal.
bool check_longest_name(const char *format, const tool_settings &settings, reason &why);

}  // namespace veld
