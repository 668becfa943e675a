/*
 * Verifies a lot's chain of results against the receipts and reports given for it. walk_receipt
 * and walk_report_line first gather those into the chain_walk. walk_row then takes each row in
 * turn: its link must follow the last one, its digest must recompute from its line and the
 * previous digest, and it must match any receipt for that link and any report line for its object.
 * walk_end compares the last link with the chain's head and names receipts and lot results that no
 * row took. found keeps only the first fault, and walk_row does nothing once one is set.
 */
#include "chain.hpp"

#include <openssl/evp.h>

#include <set>

#include "sync.hpp"
#include "text_io.hpp"

namespace veld {

namespace {

// Each byte becomes two lower-case digits, high nibble first, so 0xa5 gives "a5" and a digest
// gives 64 characters.
std::string hex_of(const sha256_digest &d) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : d) text += digits[b >> 4], text += digits[b & 15];
    return text;
}

std::string imei_or_none(const std::string &imei) { return imei.empty() ? "no IMEI" : "IMEI " + shown(imei); }

// A moment of a line in milliseconds, as the ledger gives its column: the
// fraction padded or cut to three digits.
std::string in_milliseconds(const std::string &moment) {
    const std::size_t dot = moment.find('.');
    // With no dot, the final character (the zone letter) is dropped: "12:00:01Z" gives "12:00:01".
    const std::string whole = moment.substr(0, dot == std::string::npos ? moment.size() - 1 : dot);
    std::string fraction = dot == std::string::npos ? "" : moment.substr(dot + 1, moment.size() - dot - 2);
    // Pads or cuts to three digits: ".5" becomes "500", ".23456" becomes "234", and no fraction
    // becomes "000".
    fraction.resize(3, '0');
    return whole + "." + fraction + "Z";
}

// The first column of the row that its line does not say, by name; empty
// where each says what the line says.
std::string column_astray(const std::string &lot, const chain_row &row) {
    report_object o;
    result_row said;
    reason why;
    // A line that does not parse, or that row_of refuses, is named as if it were a column, so the
    // caller's message still reads "holds a ... its line does not say".
    if (!parse_report_line(row.line, o) || !row_of(o, lot, said, why)) return "line that is no result";
    const std::string *code = member(o, report_key::code);
    const line_columns &c = row.columns;
    // The order here decides which mismatch is named when several differ; a line with no code
    // member must have an empty code column.
    const std::pair<const char *, bool> columns[] = {
        {"IMSI", c.imsi == said.imsi},
        {"station", c.station == said.station},
        {"run", c.run == said.run},
        {"device", c.device == said.device},
        {"endpoint", c.endpoint == said.endpoint},
        {"server URI", c.server_uri == said.server_uri},
        {"result", c.result == said.result},
        {"start", c.started == in_milliseconds(said.started)},
        {"code", c.code == (code == nullptr ? "" : *code)},
    };
    for (const auto &column : columns) {
        if (!column.second) return column.first;
    }
    return "";
}

std::string where(const held_receipt &h) { return h.file + " line " + std::to_string(h.line); }

void found(chain_walk &w, const std::string &fault) {
    if (w.fault.empty()) w.fault = fault;
}

// A chained row's own checks: its link the next, its digest its own, its
// receipt (where a file holds one) its.
void walk_link(chain_walk &w, const chain_row &row) {
    const long long next = w.last_link + 1;
    const std::string result = "result " + shown(row.object) + " (" + imei_or_none(row.imei);
    // A link at or below the last one walked means two rows claim it.
    if (row.link < next) {
        return found(w, "link " + std::to_string(row.link) + " is held twice, by result " + shown(w.last_object) +
                            " and by " + result + "): one of them was slipped in");
    }
    // A gap, for example last link 4 and row link 7, gives "links 5 to 6 are missing".
    if (row.link > next) {
        const std::string missing = row.link == next + 1 ? "link " + std::to_string(next) + " is"
                                                         : "links " + std::to_string(next) + " to " +
                                                               std::to_string(row.link - 1) + " are";
        return found(w, missing + " missing, before " + result + ", link " + std::to_string(row.link) +
                            "): removed");
    }
    // The digest is recomputed from the row's own lot, object, line and link and the last accepted
    // digest, so a changed row, or any row before it, breaks here unless every later digest was
    // recomputed too.
    if (link_digest(w.lot, row.object, row.line, row.link, w.last_digest) != row.digest) {
        return found(w, result + ", link " + std::to_string(row.link) +
                            ") does not follow from its line and the link before it: changed, or slipped in");
    }
    const auto held = w.receipts.find(row.link);
    // A link with no receipt in any file is accepted on its digest alone.
    if (held == w.receipts.end()) return;
    if (held->second.r.object != row.object) {
        return found(w, "link " + std::to_string(row.link) + " holds " + result + "), but the receipt in " +
                            where(held->second) + " has result " + shown(held->second.r.object) +
                            " there: a result was removed or slipped in before it");
    }
    if (held->second.r.digest != row.digest) {
        return found(w, result + ", link " + std::to_string(row.link) + ") differs from its receipt in " +
                            where(held->second) + ": it, or a result before it, was changed and the chain computed "
                                                  "again");
    }
    // Counts only receipts that agree on both object and digest.
    ++w.receipts_matched;
}

// A chained row against what it is read for: its columns, and its line
// in the reports given.
void walk_columns(chain_walk &w, const chain_row &row) {
    const std::string result = "result " + shown(row.object) + " (" + imei_or_none(row.imei) + ", link " +
                               std::to_string(row.link) + ")";
    const std::string column = column_astray(w.lot, row);
    if (!column.empty()) return found(w, result + " holds a " + column + " its line does not say: changed");
    const auto given = w.lines.find(row.object);
    const auto run = w.runs.find(row.columns.run);
    // A row no report holds is a fault only when its run is one a given report names; otherwise
    // the reports simply do not cover it.
    if (given == w.lines.end() && run != w.runs.end()) {
        return found(w, result + " names run " + shown(run->first) + ", whose report " + shown(run->second) +
                            " holds no such result: slipped in");
    }
    if (given == w.lines.end()) return;
    // Marks the report line as taken, so walk_end does not call it missing.
    given->second.walked = true;
    if (given->second.line != row.line) {
        found(w, result + " differs from its line in " + shown(given->second.file) + " line " +
                     std::to_string(given->second.at) + ": it was changed and the chain computed again");
    }
}

}  // namespace

bool sha256(const std::string &data, sha256_digest &out) {
    unsigned int size = 0;
    // Also false if libcrypto wrote other than 32 bytes.
    return EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) == 1 && size == out.size();
}

std::string link_digest(const std::string &lot, const std::string &object, const std::string &line,
                        long long link, const std::string &previous_hex) {
    std::string data = lot + '\0' + object + '\0' + line;
    // Appends the link big-endian from the top byte down, so link 1 adds seven zero bytes and then
    // 0x01.
    for (int i = 7; i >= 0; --i) data += static_cast<char>(static_cast<unsigned long long>(link) >> (8 * i));
    sha256_digest d;
    // Gives an empty string where hashing failed.
    return sha256(data + bytes_of_hex(previous_hex), d) ? hex_of(d) : std::string();
}

void walk_receipt(chain_walk &w, const held_receipt &h) {
    // The first receipt for a link is kept; a later one with the same object and digest is passed
    // over silently.
    const auto held = w.receipts.emplace(h.r.link, h);
    const receipt &other = held.first->second.r;
    if (!held.second && (other.object != h.r.object || other.digest != h.r.digest)) {
        found(w, "the receipts in " + where(held.first->second) + " and " + where(h) + " name link " +
                     std::to_string(h.r.link) + " with different results: one of the files was changed");
    }
}

void walk_report_line(chain_walk &w, const std::string &object, const report_result &r) {
    // The first line seen for an object is kept, but of_lot is ORed in, so one copy that names the
    // lot is enough.
    const auto held = w.lines.emplace(object, r);
    report_result &other = held.first->second;
    other.of_lot = other.of_lot || r.of_lot;
    // emplace keeps the first file that named each run.
    if (!r.run.empty()) w.runs.emplace(r.run, r.file);
    if (!held.second && other.line != r.line) {
        found(w, "the reports " + shown(other.file) + " line " + std::to_string(other.at) + " and " + shown(r.file) +
                     " line " + std::to_string(r.at) + " hold result " + shown(object) +
                     " with different lines: one of the files was changed");
    }
}

void walk_row(chain_walk &w, const chain_row &row) {
    if (!w.fault.empty()) return;
    // Link 0 marks a row the ledger never chained.
    if (row.link == 0) {
        return found(w, "result " + shown(row.object) + " (" + imei_or_none(row.imei) +
                            ") has no link: slipped in, or taken while another session held the lot's chain past "
                            "verify's wait");
    }
    walk_link(w, row);
    // Columns are checked only once the link holds, and the walk's last link, digest and object
    // advance only when both checks pass.
    if (w.fault.empty()) walk_columns(w, row);
    if (!w.fault.empty()) return;
    ++w.chained;
    w.last_link = row.link;
    w.last_digest = row.digest;
    w.last_object = row.object;
}

void walk_end(chain_walk &w, const chain_head &head) {
    // Empty when no row was chained, so the message then names no result.
    const std::string after = w.last_link == 0 ? "" : ", after result " + shown(w.last_object);
    // For example, last link 5 and head 8 give "links 6 to 8 are missing"; a head of 6 gives "link
    // 6 is".
    if (head.link > w.last_link) {
        found(w, (head.link == w.last_link + 1 ? "link " + std::to_string(head.link) + " is"
                                               : "links " + std::to_string(w.last_link + 1) + " to " +
                                                     std::to_string(head.link) + " are") +
                     " missing at the chain's end" + after + ": removed");
    } else if (head.link < w.last_link || head.digest != w.last_digest) {
        found(w, "the chain's head (link " + std::to_string(head.link) + ") does not end where its results do (link " +
                     std::to_string(w.last_link) + "): its last results were changed or slipped in");
    }
    // Any receipt beyond the last walked link names a result the ledger no longer holds; the map's
    // order by link puts the lowest first.
    for (const auto &held : w.receipts) {
        if (held.first > w.last_link) {
            found(w, "result " + shown(held.second.r.object) + " of the receipt in " + where(held.second) + " (link " +
                         std::to_string(held.first) + ") is not in the ledger: removed");
        }
    }
    std::set<std::string> received;  // the objects the receipts name: the lot's
    for (const auto &held : w.receipts) received.insert(held.second.r.object);
    for (const auto &given : w.lines) {
        // An untaken report line counts as missing only if it is the lot's: it named the lot, or a
        // receipt names its object.
        if (!given.second.walked && (given.second.of_lot || received.count(given.first) == 1)) {
            found(w, "result " + shown(given.first) + " of " + shown(given.second.file) + " line " +
                         std::to_string(given.second.at) + " is not in the ledger: removed, or its report not synced");
        }
    }
}

}  // namespace veld
