// The ledger on a PostgreSQL server, through libpq. A connection is named
// as libpq takes it (a connection string or URI, several hosts, sslmode),
// and an empty one leaves all to libpq's PG* variables and ~/.pgpass.
#pragma once

#include <string>

#include "ledger.hpp"

namespace veld {

// A connection to the ledger. Every call polls its socket, so that none
// waits past the deadline its caller set, over a Unix socket or TCP; a
// call past it drops the connection (a cancel request could block as long
// as a connect), which the next call makes anew within its own deadline
// (connection.hpp).
struct postgres_ledger {
    void *connection;       // libpq's, kept out of this header
    long long deadline_ms;  // of the calls now, on the steady clock; 0: none
    bool (*give_up)();      // once true, a call waits at most half a second more; null: never
    bool dropped;           // lost: a call passed its deadline, or the server no longer serves it
    std::string warning;    // the server's last WARNING (a GRANT or REVOKE that did nothing); notices are dropped
    std::string denied;     // what the server last refused the login the right to ("table modules"); empty: none
};

// A connection string given on a command line: false, saying why, when
// libpq cannot read it or it holds a password (which any user sees in the
// process list).
bool check_command_line_ledger(const char *conninfo, reason &why);

// The connection a program is given: conninfo where it is not empty,
// else $VELDCONF_LEDGER, else "" (libpq's PG* variables and defaults).
const char *ledger_conninfo(const char *conninfo);

// Connects (TCP keepalives on, a host that does not answer given up
// after 10 s, unless conninfo says otherwise; UTF-8 whatever the client's
// environment says; names resolved in the ledger's schema and the
// catalogue alone, so that no function another login made in a schema
// of the search path is chosen); false with libpq's reason.
bool postgres_open(const char *conninfo, postgres_ledger &pg, reason &why);

// The servers the connection string names, each host:port as libpq walks
// them ("db1.plant:5432, db2.plant:5432"), to say what was tried.
std::string postgres_servers(const postgres_ledger &pg);
void postgres_close(postgres_ledger &pg);

// What init sets: station_role, when not null, is granted what a station
// needs and no more: lots and manifests read, and the ledger's functions
// that claim, renew, end a run and add results, each as its own login;
// no table changed directly. reader_role, when not null, reads every
// table and view and writes nothing. lease_seconds, when not 0, becomes
// the claims' lease.
struct init_settings {
    const char *station_role;
    const char *reader_role;
    long lease_seconds;
};

// Creates the schema, or brings it up to this program's version, in one
// transaction; from: the version it had (0: none). Refused (nothing
// changed) on a database not encoded in UTF-8, in a schema the owner does
// not own, and where, after init's own REVOKEs, PUBLIC or a role given
// may still create objects in the schema or temporary tables in the
// database: why then names the SQL an administrator runs. warning: what
// is allowed but unwise (a station role that may store large objects).
bool postgres_init(postgres_ledger &pg, const init_settings &settings, int &from, std::string &warning,
                   reason &why);

// After a refusal for a right the login lacks (pg.denied): the roles
// that hold it, and the grant that gives the login one, in words; false
// where they cannot be read.
bool postgres_denial(postgres_ledger &pg, std::string &words, reason &why);

// Whether the ledger's schema is this program's; false saying what to do.
bool postgres_check_schema(postgres_ledger &pg, reason &why);

// The ledger's operations on this connection.
ledger postgres_operations(postgres_ledger &pg);

}  // namespace veld
