/*
 * Opens the ledger on PostgreSQL: a heap postgres_ledger is created per open and held by the
 * returned operations' context, from which close_ledger takes it back to close and free it.
 */
#include "ledger_connection.hpp"

#include "ledger_postgres.hpp"

namespace veld {

bool check_ledger_word(const char *conninfo, reason &why) { return check_command_line_ledger(conninfo, why); }

bool open_ledger(const char *conninfo, bool (*give_up)(), ledger &ops, std::string &servers, reason &why) {
    auto *pg = new postgres_ledger{};
    pg->give_up = give_up;
    if (!postgres_open(ledger_conninfo(conninfo), *pg, why)) {
        delete pg;
        return false;
    }
    // A failed schema check closes the connection already open before freeing it.
    if (!postgres_check_schema(*pg, why)) {
        postgres_close(*pg);
        delete pg;
        return false;
    }
    servers = postgres_servers(*pg);
    ops = postgres_operations(*pg);
    return true;
}

void close_ledger(ledger &ops) {
    auto *pg = static_cast<postgres_ledger *>(ops.context);
    // A null context returns at once, and clearing it below makes a second close return here.
    if (pg == nullptr) return;
    postgres_close(*pg);
    delete pg;
    ops.context = nullptr;
}

}  // namespace veld
