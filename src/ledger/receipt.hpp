// A result's receipt: its place in its lot's chain (chain.hpp), as the
// ledger answers it, kept outside the ledger (a station's report, a
// sync's file) as a line of JSON Lines of its own, which every reader of
// a report passes over; and a lot's chain as the ledger hands it to
// verify's walk.
#pragma once

#include <string>

#include "report.hpp"
#include "text.hpp"

namespace veld {

// A result's place in its lot's chain, as the ledger answered when it
// took it or when it was given it again.
struct receipt {
    std::string object, lot;
    long long link;      // 0: none yet (another session held the lot's chain)
    std::string digest;  // hex
    bool fresh;          // the call that answered it added it
    std::string previous;  // the digest of the link before (hex; empty for link 1, or not said)
};

// The bytes of a digest in hex; empty for text that is not 64 hex digits.
std::string bytes_of_hex(const std::string &hex);

// The receipt as a line of JSON Lines, appended to out:
//   {"receipt": OBJECT, "lot": LOT, "link": N, "digest": HEX, "previous": HEX}
// (previous empty for link 1; a receipt read without it is taken)
// after own (the object's own id, where it has one: a station's report
// numbers every object). Every reader of a report passes it over.
void format_receipt(const receipt &r, const std::string &own, std::string &out);

// The receipt an object holds; false when it is none.
bool receipt_of(const report_object &o, receipt &r);

// The columns that status, export and the views read beside a result's
// line, as the ledger holds them (null as empty, started in milliseconds):
// each must say what the line says, since the digests cover the line alone.
struct line_columns {
    std::string imsi, station, run, device, endpoint, server_uri, result, started, code;
};

// A result of the lot as the ledger keeps it, handed to the walk in the
// order of its links, then any without one in the order they came.
struct chain_row {
    std::string object, imei, line;
    long long link;  // 0: none
    std::string digest;
    line_columns columns;
};

// The lot's chain as its head records it: its last link and digest
// (0 and empty where no result has a link yet).
struct chain_head {
    long long link;
    std::string digest;
};

}  // namespace veld
