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

#include "receipt.hpp"

namespace veld {

using sha256_digest = std::array<unsigned char, 32>;

// SHA-256 of data, as libcrypto computes it; false where it could not.
bool sha256(const std::string &data, sha256_digest &out);

// The link's digest, in lower-case hex: SHA-256 of the lot, a zero byte,
// the object's id, a zero byte, the line, the link as 8 bytes big-endian
// and the previous link's digest (32 bytes; none for link 1); empty where
// it could not be computed. The ledger's SQL computes the same (a test
// holds the two together).
std::string link_digest(const std::string &lot, const std::string &object, const std::string &line,
                        long long link, const std::string &previous_hex);

// A receipt read from a file: where it was, to name it.
struct held_receipt {
    receipt r;
    std::string file;
    long line;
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
