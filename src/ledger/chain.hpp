// A lot's results as a chain: each result, as the ledger adds it, gets
// the next link of its lot (from 1) and a digest that covers its lot, its
// object's id, its line, its link and the digest of the link before it.
// Whoever changes, removes or slips in a result breaks the chain after
// it, unless they compute the rest of it again; the receipts a station
// or a sync keeps outside the ledger (link and digest of each result)
// show that too. verify walks a lot's chain against them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "report.hpp"
#include "text.hpp"

namespace veld {

using sha256_digest = std::array<unsigned char, 32>;

sha256_digest sha256(const std::string &data);

// The link's digest, in lower-case hex: SHA-256 of the lot, a zero byte,
// the object's id, a zero byte, the line, the link as 8 bytes big-endian
// and the previous link's digest (32 bytes; none for link 1). The ledger's
// SQL computes the same (a test holds the two together).
std::string link_digest(const std::string &lot, const std::string &object, const std::string &line,
                        long long link, const std::string &previous_hex);

// A result's place in its lot's chain, as the ledger answered when it
// took it or when it was given it again.
struct receipt {
    std::string object, lot;
    long long link;      // 0: the result came before the ledger kept chains
    std::string digest;  // hex
    bool fresh;          // the call that answered it added it
};

// The receipt as a line of JSON Lines, appended to out:
//   {"receipt": OBJECT, "lot": LOT, "link": N, "digest": HEX}
// after own (the object's own id, where it has one: a station's report
// numbers every object). Every reader of a report passes it over.
void format_receipt(const receipt &r, const std::string &own, std::string &out);

// The receipt an object holds; false when it is none.
bool receipt_of(const report_object &o, receipt &r);

// A receipt read from a file: where it was, to name it.
struct held_receipt {
    receipt r;
    std::string file;
    long line;
};

// The columns that status, export and the views read beside a result's
// line, as the ledger holds them (null as empty, started in milliseconds):
// each must say what the line says, since the digests cover the line alone.
struct line_columns {
    std::string imsi, station, run, device, endpoint, server_uri, result, started, code;
};

// A result of the lot as the ledger keeps it, handed to the walk in the
// order of its links, then any without one (which the ledger refuses, so
// one was slipped in) in the order they came.
struct chain_row {
    std::string object, imei, line;
    long long link;  // 0: none
    std::string digest;
    line_columns columns;
};

// A result line of a report given to verify: where it is, its run, and
// whether it is the lot's (it names the lot; else a receipt of the lot
// naming it says so); one of no known lot is compared where the ledger
// holds it.
struct report_result {
    std::string line, file, run;
    long at;
    bool of_lot;
    bool walked;  // the ledger holds its object
};

// The lot's chain as its head records it: its last link and digest
// (0 and empty where no result has a link yet).
struct chain_head {
    long long link;
    std::string digest;
};

// verify's walk of one lot: each row taken in turn, then the end; the
// first fault found is kept and the rest passed over.
struct chain_walk {
    std::string lot;
    std::map<long long, held_receipt> receipts;  // by link
    std::map<std::string, report_result> lines;  // the reports' results, by object
    std::map<std::string, std::string> runs;      // the reports' runs, each with the file holding it
    long long last_link;
    std::string last_digest, last_object;
    long long chained;
    std::size_t receipts_matched;
    std::string fault;  // the first found; empty: none
};

// Takes a receipt of the lot for the walk; two that name one link with
// different results or digests are the walk's fault.
void walk_receipt(chain_walk &w, const held_receipt &h);

// Takes a report's result for the walk: the ledger's line for its object
// must be this one, byte for byte; the ledger must hold it where it is
// the lot's; and a result of the lot that names its run must be in it.
void walk_report_line(chain_walk &w, const std::string &object, const report_result &r);

void walk_row(chain_walk &w, const chain_row &row);

// The walk's end: the chain's head and the receipts no row matched.
void walk_end(chain_walk &w, const chain_head &head);

}  // namespace veld
