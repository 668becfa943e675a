/*
 * Converts receipts to and from a JSON line: format_receipt writes one, receipt_of reads one back
 * from a parsed report object, and bytes_of_hex checks the 64-hex-digit digests both of them
 * carry.
 */
#include "receipt.hpp"

#include <cstdlib>

#include "text_io.hpp"

namespace veld {

std::string bytes_of_hex(const std::string &hex) {
    std::string bytes;
    // Only 64 hex digits (32 bytes) are taken; any other length gives empty.
    if (hex.size() != 64) return bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        char *end = nullptr;
        const unsigned long b = std::strtoul(pair, &end, 16);
        // strtoul must consume both digits: a pair such as "g1" stops early and the whole result
        // becomes empty.
        if (end != pair + 2) return std::string();
        bytes += static_cast<char>(b);
    }
    return bytes;
}

void format_receipt(const receipt &r, const std::string &own, std::string &out) {
    out += '{';
    if (!own.empty()) write_json_member(string_sink(out), key_name(report_key::object), own.data(), own.size());
    write_json_member(string_sink(out), "receipt", r.object.data(), r.object.size());
    write_json_member(string_sink(out), "lot", r.lot.data(), r.lot.size());
    out += "\"link\": " + std::to_string(r.link) + ", ";
    write_json_member(string_sink(out), "digest", r.digest.data(), r.digest.size());
    write_json_member(string_sink(out), "previous", r.previous.data(), r.previous.size());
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
    // link must be fully digits and at least 1: "", "0" and "3x" are refused.
    if (link->second.empty() || *end != '\0' || r.link < 1) return false;
    const auto previous = o.members.find("previous");  // not in the receipts of older versions
    r.previous = previous == o.members.end() ? "" : previous->second;
    // previous may be absent or empty, but a non-empty one must be a valid digest.
    if (!r.previous.empty() && bytes_of_hex(r.previous).empty()) return false;
    r.object = object->second;
    r.lot = lot->second;
    r.digest = digest->second;
    return true;
}

}  // namespace veld
