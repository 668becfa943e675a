// A server URI as the ledger compares servers, so that one server in
// several spellings is one server: the scheme and host in lower case,
// the scheme's default port (5683 coap, 5684 coaps) filled in where none
// is given, no trailing slash. A URI of another shape is compared as it
// is written.
#pragma once

#include <cstddef>
#include <string>

#include "text.hpp"

namespace veld {

std::string server_key(const std::string &uri);

// Whether a configuration's server URI can reach a server: not empty,
// coap:// or coaps:// with a host (and, where a port is given, a number),
// and, where encrypt is known (0 off, 1 on; -1 not known), coaps:// with
// encryption on and coap:// with it off. false with why.
bool check_server_uri(const char *uri, std::size_t len, int encrypt, reason &why);

}  // namespace veld
