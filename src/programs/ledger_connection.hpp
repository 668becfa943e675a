// The plant's ledger as veldconf-provision opens it: on PostgreSQL where
// the build has libpq; elsewhere (32-bit Linux, a Windows build made
// without one) there is none, and the station's reports reach the ledger
// through veldconf-ledger sync on another host.
#pragma once

#include <string>

#include "ledger.hpp"

namespace veld {

// A --ledger word: false, saying why, when libpq cannot read it, it holds
// a password, or the build has no ledger.
bool check_ledger_word(const char *conninfo, reason &why);

// Connects (an empty conninfo: $VELDCONF_LEDGER, else libpq's PG*
// variables) and checks the schema; false with why. Once give_up says
// so, each call waits at most half a second more. servers: each host:port
// the connection string names, as it walks them.
bool open_ledger(const char *conninfo, bool (*give_up)(), ledger &ops, std::string &servers, reason &why);
void close_ledger(ledger &ops);

}  // namespace veld
