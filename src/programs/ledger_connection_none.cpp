/*
 * Gives a build without libpq the ledger calls: checking and opening fail with one reason pointing
 * to veldconf-ledger sync, and closing does nothing.
 */
#include "ledger_connection.hpp"

namespace veld {

namespace {

bool no_ledger(reason &why) {
    return fail(why, "this build has no ledger: sync the report on another host with veldconf-ledger sync");
}

}  // namespace

bool check_ledger_word(const char *, reason &why) { return no_ledger(why); }

bool open_ledger(const char *, bool (*)(), ledger &, std::string &, reason &why) { return no_ledger(why); }

void close_ledger(ledger &) {}

}  // namespace veld
