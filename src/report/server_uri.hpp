// A server URI as the ledger compares servers, so that one server in
// several spellings is one server: the scheme and host in lower case,
// the scheme's default port (5683 coap, 5684 coaps) filled in where none
// is given, no trailing slash. A URI of another shape is compared as it
// is written.
#pragma once

#include <string>

namespace veld {

std::string server_key(const std::string &uri);

}  // namespace veld
