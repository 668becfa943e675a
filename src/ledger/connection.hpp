// The life of the ledger's connection, for every operation alike: its
// opening, its statements sent and waited for within the caller's
// deadline, its transactions, and the rule by which a connection lost
// (a server gone, a failover, a deadline passed) is sought again: the
// connection string's hosts walked as libpq walks them, every
// retry_ms, until a server that takes writes answers or the deadline
// passes. A failure either is the server's refusal, the connection
// still there, or leaves the connection lost (lost()): only the latter
// is an outage.
#pragma once

#include <libpq-fe.h>
#include <memory>
#include <string>
#include <vector>

#include "ledger_postgres.hpp"

namespace veld {

// How long a lost connection is sought again by a call with no deadline
// of its own; and the pause between two walks of the hosts.
constexpr long reconnect_ms = 5000;
constexpr long retry_ms = 200;

struct pg_result_deleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using pg_result = std::unique_ptr<PGresult, pg_result_deleter>;

PGconn *conn(const postgres_ledger &pg);

// libpq's message (which ends in a line end and may span lines) as one line.
std::string one_line(const char *message);

// The connection's own reason, or the failed result's; false.
bool connection_failed(const postgres_ledger &pg, reason &why);
bool failed_with(const pg_result &r, postgres_ledger &pg, reason &why);

// No text the ledger keeps holds a NUL: a value that does is the
// ledger's fault (false, naming its column and row by its first value).
// Every result read is held to it.
bool values_hold_no_nul(const PGresult *r, reason &why);

// The column named name of row, empty where null; as a number.
std::string text_at(const pg_result &r, int row, const char *name);
long number_at(const pg_result &r, int row, const char *name);

// Whether the last failure left the connection lost (gone, dropped at
// its deadline, or on a server that no longer takes writes), rather than
// refused by a server that answered.
bool lost(const postgres_ledger &pg);

// Connected, anew where the connection was lost, within the deadline (or
// reconnect_ms where there is none). Each operation starts here; no
// statement within a transaction connects again, so that none goes on
// outside it.
bool connected(postgres_ledger &pg, reason &why);

// Sends the statement (with parameters, or several without), whole.
bool send(postgres_ledger &pg, const char *sql, const std::vector<const std::string *> &params, reason &why);

// The answer to the statement sent: out holds its last result, or the
// first that failed, whose reason why then holds.
bool receive(postgres_ledger &pg, pg_result &out, reason &why);

// The next result of what was sent (null at the end), waited for.
bool next_result(postgres_ledger &pg, pg_result &out, reason &why);

// sql sent and its answer received.
bool run(postgres_ledger &pg, const char *sql, const std::vector<const std::string *> &params, pg_result &out,
         reason &why);
bool run(postgres_ledger &pg, const char *sql, reason &why);

// A statement that is a transaction of its own and may be sent again
// (its effect the same, sent twice): sent, and where its answer was lost
// with the connection, sent again on the connection sought anew, until
// the deadline.
bool run_again(postgres_ledger &pg, const char *sql, const std::vector<const std::string *> &params,
               pg_result &out, reason &why);

// A transaction on the connection, rolled back unless committed, also
// when it goes out of scope.
struct transaction {
    postgres_ledger &pg;
    bool open;

    transaction(postgres_ledger &on, const char *begin, reason &why);
    transaction(const transaction &) = delete;
    transaction &operator=(const transaction &) = delete;
    ~transaction();
    bool commit(reason &why);
};

// name quoted as an identifier on this connection; empty where it cannot be.
std::string identifier(const postgres_ledger &pg, const std::string &name);

}  // namespace veld
