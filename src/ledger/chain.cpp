#include "chain.hpp"

#include "sync.hpp"
#include "text_io.hpp"

#include <cstdlib>
#include <cstring>
#include <set>

namespace veld {

namespace {

const std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

std::uint32_t rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One 64-byte block into the state.
void compress(std::uint32_t state[8], const unsigned char *block) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        w[i] = static_cast<std::uint32_t>(block[4 * i]) << 24 | static_cast<std::uint32_t>(block[4 * i + 1]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
    }
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t v[8];
    std::memcpy(v, state, sizeof v);
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotate(v[4], 6) ^ rotate(v[4], 11) ^ rotate(v[4], 25);
        const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + s1 + choice + round_constants[i] + w[i];
        const std::uint32_t s0 = rotate(v[0], 2) ^ rotate(v[0], 13) ^ rotate(v[0], 22);
        const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        std::memmove(v + 1, v, 7 * sizeof v[0]);
        v[4] += t1;
        v[0] = t1 + s0 + majority;
    }
    for (int i = 0; i < 8; ++i) state[i] += v[i];
}

std::string hex_of(const sha256_digest &d) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : d) text += digits[b >> 4], text += digits[b & 15];
    return text;
}

// The bytes of a digest in hex; empty for text that is not 64 hex digits.
std::string bytes_of_hex(const std::string &hex) {
    std::string bytes;
    if (hex.size() != 64) return bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        char *end = nullptr;
        const unsigned long b = std::strtoul(pair, &end, 16);
        if (end != pair + 2) return std::string();
        bytes += static_cast<char>(b);
    }
    return bytes;
}

std::string imei_or_none(const std::string &imei) { return imei.empty() ? "no IMEI" : "IMEI " + shown(imei); }

// A moment of a line in milliseconds, as the ledger gives its column: the
// fraction padded or cut to three digits.
std::string in_milliseconds(const std::string &moment) {
    const std::size_t dot = moment.find('.');
    const std::string whole = moment.substr(0, dot == std::string::npos ? moment.size() - 1 : dot);
    std::string fraction = dot == std::string::npos ? "" : moment.substr(dot + 1, moment.size() - dot - 2);
    fraction.resize(3, '0');
    return whole + "." + fraction + "Z";
}

// The first column of the row that its line does not say, by name; empty
// where each says what the line says.
std::string column_astray(const std::string &lot, const chain_row &row) {
    report_object o;
    result_row said;
    reason why;
    if (!parse_report_line(row.line, o) || !row_of(o, lot, said, why)) return "line that is no result";
    const std::string *code = member(o, report_key::code);
    const line_columns &c = row.columns;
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
    if (row.link < next) {
        return found(w, "link " + std::to_string(row.link) + " is held twice, by result " + shown(w.last_object) +
                            " and by " + result + "): one of them was slipped in");
    }
    if (row.link > next) {
        const std::string missing = row.link == next + 1 ? "link " + std::to_string(next) + " is"
                                                         : "links " + std::to_string(next) + " to " +
                                                               std::to_string(row.link - 1) + " are";
        return found(w, missing + " missing, before " + result + ", link " + std::to_string(row.link) +
                            "): removed");
    }
    if (link_digest(w.lot, row.object, row.line, row.link, w.last_digest) != row.digest) {
        return found(w, result + ", link " + std::to_string(row.link) +
                            ") does not follow from its line and the link before it: changed, or slipped in");
    }
    const auto held = w.receipts.find(row.link);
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
    if (given == w.lines.end() && run != w.runs.end()) {
        return found(w, result + " names run " + shown(run->first) + ", whose report " + shown(run->second) +
                            " holds no such result: slipped in");
    }
    if (given == w.lines.end()) return;
    given->second.walked = true;
    if (given->second.line != row.line) {
        found(w, result + " differs from its line in " + shown(given->second.file) + " line " +
                     std::to_string(given->second.at) + ": it was changed and the chain computed again");
    }
}

}  // namespace

sha256_digest sha256(const std::string &data) {
    std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const std::size_t whole = data.size() / 64 * 64;
    for (std::size_t at = 0; at < whole; at += 64) {
        compress(state, reinterpret_cast<const unsigned char *>(data.data()) + at);
    }
    // The rest, a one bit, zeros, and the length in bits: one or two blocks.
    unsigned char tail[128] = {};
    const std::size_t rest = data.size() - whole;
    std::memcpy(tail, data.data() + whole, rest);
    tail[rest] = 0x80;
    const std::size_t blocks = rest + 9 > 64 ? 2 : 1;
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (std::size_t b = 0; b < blocks; ++b) compress(state, tail + 64 * b);
    sha256_digest d;
    for (int i = 0; i < 32; ++i) d[i] = static_cast<unsigned char>(state[i / 4] >> (24 - 8 * (i % 4)));
    return d;
}

std::string link_digest(const std::string &lot, const std::string &object, const std::string &line,
                        long long link, const std::string &previous_hex) {
    std::string data = lot + '\0' + object + '\0' + line;
    for (int i = 7; i >= 0; --i) data += static_cast<char>(static_cast<unsigned long long>(link) >> (8 * i));
    return hex_of(sha256(data + bytes_of_hex(previous_hex)));
}

void format_receipt(const receipt &r, const std::string &own, std::string &out) {
    out += '{';
    if (!own.empty()) write_json_member(string_sink(out), key_name(report_key::object), own.data(), own.size());
    write_json_member(string_sink(out), "receipt", r.object.data(), r.object.size());
    write_json_member(string_sink(out), "lot", r.lot.data(), r.lot.size());
    out += "\"link\": " + std::to_string(r.link) + ", ";
    write_json_member(string_sink(out), "digest", r.digest.data(), r.digest.size());
    out.erase(out.size() - 2);  // the last ", "
    out += "}\n";
}

bool receipt_of(const report_object &o, receipt &r) {
    const auto object = o.members.find("receipt"), lot = o.members.find("lot"), link = o.members.find("link"),
               digest = o.members.find("digest");
    if (object == o.members.end() || lot == o.members.end() || link == o.members.end() ||
        digest == o.members.end() || bytes_of_hex(digest->second).empty()) {
        return false;
    }
    char *end = nullptr;
    r.link = std::strtoll(link->second.c_str(), &end, 10);
    if (link->second.empty() || *end != '\0' || r.link < 1) return false;
    r.object = object->second;
    r.lot = lot->second;
    r.digest = digest->second;
    return true;
}

void walk_receipt(chain_walk &w, const held_receipt &h) {
    const auto held = w.receipts.emplace(h.r.link, h);
    const receipt &other = held.first->second.r;
    if (!held.second && (other.object != h.r.object || other.digest != h.r.digest)) {
        found(w, "the receipts in " + where(held.first->second) + " and " + where(h) + " name link " +
                     std::to_string(h.r.link) + " with different results: one of the files was changed");
    }
}

void walk_report_line(chain_walk &w, const std::string &object, const report_result &r) {
    const auto held = w.lines.emplace(object, r);
    report_result &other = held.first->second;
    other.of_lot = other.of_lot || r.of_lot;
    if (!r.run.empty()) w.runs.emplace(r.run, r.file);
    if (!held.second && other.line != r.line) {
        found(w, "the reports " + shown(other.file) + " line " + std::to_string(other.at) + " and " + shown(r.file) +
                     " line " + std::to_string(r.at) + " hold result " + shown(object) +
                     " with different lines: one of the files was changed");
    }
}

void walk_row(chain_walk &w, const chain_row &row) {
    if (!w.fault.empty()) return;
    if (row.link == 0) {
        return found(w, "result " + shown(row.object) + " (" + imei_or_none(row.imei) +
                            ") has no link: slipped in, or taken while another session held the lot's chain past "
                            "verify's wait");
    }
    walk_link(w, row);
    if (w.fault.empty()) walk_columns(w, row);
    if (!w.fault.empty()) return;
    ++w.chained;
    w.last_link = row.link;
    w.last_digest = row.digest;
    w.last_object = row.object;
}

void walk_end(chain_walk &w, const chain_head &head) {
    const std::string after = w.last_link == 0 ? "" : ", after result " + shown(w.last_object);
    if (head.link > w.last_link) {
        found(w, (head.link == w.last_link + 1 ? "link " + std::to_string(head.link) + " is"
                                               : "links " + std::to_string(w.last_link + 1) + " to " +
                                                     std::to_string(head.link) + " are") +
                     " missing at the chain's end" + after + ": removed");
    } else if (head.link < w.last_link || head.digest != w.last_digest) {
        found(w, "the chain's head (link " + std::to_string(head.link) + ") does not end where its results do (link " +
                     std::to_string(w.last_link) + "): its last results were changed or slipped in");
    }
    for (const auto &held : w.receipts) {
        if (held.first > w.last_link) {
            found(w, "result " + shown(held.second.r.object) + " of the receipt in " + where(held.second) + " (link " +
                         std::to_string(held.first) + ") is not in the ledger: removed");
        }
    }
    std::set<std::string> received;  // the objects the receipts name: the lot's
    for (const auto &held : w.receipts) received.insert(held.second.r.object);
    for (const auto &given : w.lines) {
        if (!given.second.walked && (given.second.of_lot || received.count(given.first) == 1)) {
            found(w, "result " + shown(given.first) + " of " + shown(given.second.file) + " line " +
                         std::to_string(given.second.at) + " is not in the ledger: removed, or its report not synced");
        }
    }
}

}  // namespace veld
