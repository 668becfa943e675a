#include "server_uri.hpp"

#include <cstring>

namespace veld {

namespace {

// Only ASCII letters change; every other byte, UTF-8 included, passes through as it is.
std::string lower(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("+-.", c);
}

const char *default_port(const std::string &scheme) {
    if (scheme == "coap") return "5683";
    if (scheme == "coaps") return "5684";
    return nullptr;
}

// The port as a number is written, without leading zeros; empty stays
// empty.
std::string port_number(const std::string &digits) {
    // For example "0080" gives "80" and "000" gives "0", so ports that differ only in leading
    // zeros compare equal.
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? (digits.empty() ? digits : "0") : digits.substr(first);
}

// A URI's parts, as servers are compared; parsed: it has the shape
// SCHEME://[USER@]HOST[:PORT][REST] with a port of digits alone.
struct server_parts {
    bool parsed;
    std::string scheme, user, host, port, rest;
};

server_parts parse(const std::string &uri) {
    server_parts p{};
    const std::size_t colon = uri.find("://");
    // With no "://", or one at the very start (an empty scheme), parsed stays false.
    if (colon == std::string::npos || colon == 0) return p;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!scheme_char(uri[i])) return p;
    }
    p.scheme = lower(uri.substr(0, colon));
    const std::size_t start = colon + 3;
    const std::size_t end = uri.find_first_of("/?#", start);
    const std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    p.rest = end == std::string::npos ? std::string() : uri.substr(end);
    // The last '@' splits user from host; user keeps its '@', so the parts join back without
    // adding one.
    const std::size_t at = authority.rfind('@');
    p.user = at == std::string::npos ? std::string() : authority.substr(0, at + 1);
    const std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
    // In a bracketed IPv6 host such as "[::1]:5683", the port colon is searched for from the ']',
    // so the address's own colons are not taken for it.
    const std::size_t bracket = hostport.rfind(']');
    const std::size_t port_colon = hostport.find(':', bracket == std::string::npos ? 0 : bracket);
    p.host = hostport.substr(0, port_colon);
    p.port = port_colon == std::string::npos ? std::string() : hostport.substr(port_colon + 1);
    // An empty port counts as digits. The host is not checked here, so parsed can hold with an
    // empty host.
    p.parsed = p.port.find_first_not_of("0123456789") == std::string::npos;
    return p;
}

}  // namespace

std::string server_key(const std::string &uri) {
    server_parts p = parse(uri);
    // A URI of another shape is its own key and is compared as written.
    if (!p.parsed) return uri;
    p.port = port_number(p.port);
    if (p.port.empty() && default_port(p.scheme) != nullptr) p.port = default_port(p.scheme);
    if (p.rest.find_first_of("?#") == std::string::npos) {
        while (!p.rest.empty() && p.rest.back() == '/') p.rest.pop_back();
    }
    return p.scheme + "://" + p.user + lower(p.host) + (p.port.empty() ? "" : ":" + p.port) + p.rest;
}

bool check_server_uri(const char *uri, std::size_t len, int encrypt, reason &why) {
    if (len == 0) return fail(why, "the server URI is empty");
    const server_parts p = parse(std::string(uri, len));
    if (!p.parsed || default_port(p.scheme) == nullptr || p.host.empty()) {
        return fail(why, "the server URI is not coap:// or coaps:// with a host");
    }
    const bool secure = p.scheme == "coaps";
    // An encrypt of -1, or any value other than 0 and 1, skips both of these checks.
    if (encrypt == 0 && secure) return fail(why, "the server URI is coaps:// but encryption is off (-e 0)");
    if (encrypt == 1 && !secure) return fail(why, "the server URI is coap:// but encryption is on (-e 1)");
    return true;
}

}  // namespace veld
