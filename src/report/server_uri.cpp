#include "server_uri.hpp"

#include <cstring>

namespace veld {

namespace {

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
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? (digits.empty() ? digits : "0") : digits.substr(first);
}

}  // namespace

std::string server_key(const std::string &uri) {
    const std::size_t colon = uri.find("://");
    if (colon == std::string::npos || colon == 0) return uri;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!scheme_char(uri[i])) return uri;
    }
    const std::string scheme = lower(uri.substr(0, colon));
    const std::size_t start = colon + 3;
    const std::size_t end = uri.find_first_of("/?#", start);
    const std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string rest = end == std::string::npos ? std::string() : uri.substr(end);
    const std::size_t at = authority.rfind('@');
    const std::string user = at == std::string::npos ? std::string() : authority.substr(0, at + 1);
    const std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
    const std::size_t bracket = hostport.rfind(']');
    const std::size_t port_colon = hostport.find(':', bracket == std::string::npos ? 0 : bracket);
    std::string host = hostport.substr(0, port_colon);
    std::string port = port_colon == std::string::npos ? std::string() : hostport.substr(port_colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos) return uri;
    port = port_number(port);
    if (port.empty() && default_port(scheme) != nullptr) port = default_port(scheme);
    if (rest.find_first_of("?#") == std::string::npos) {
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
    }
    return scheme + "://" + user + lower(host) + (port.empty() ? "" : ":" + port) + rest;
}

}  // namespace veld
