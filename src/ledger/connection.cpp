#include "connection.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "password_file.hpp"
#include "socket_wait.hpp"
#include "statements.hpp"
#include "text_io.hpp"
#include "timestamp.hpp"

namespace veld {

PGconn *conn(const postgres_ledger &pg) { return static_cast<PGconn *>(pg.connection); }

std::string one_line(const char *message) {
    std::string text;
    for (const char *c = message == nullptr ? "" : message; *c != '\0'; ++c) {
        const bool blank = *c == '\n' || *c == '\t' || *c == ' ';
        if (!blank) text += *c;
        else if (!text.empty() && text.back() != ' ') text += ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return shown(text);  // the server's words may quote anyone's text
}

bool connection_failed(const postgres_ledger &pg, reason &why) {
    return fail(why, "the ledger: %s", one_line(PQerrorMessage(conn(pg))).c_str());
}

namespace {

// A server's error that says it cannot serve the call, rather than that
// it refuses it: the connection's class, a shutdown, a server not yet
// taking connections, or one that no longer takes writes (a standby).
bool server_gone(const char *code) {
    if (code == nullptr) return false;
    for (const char *gone : {"57P01", "57P02", "57P03", "25006"}) {
        if (std::strcmp(code, gone) == 0) return true;
    }
    return std::strncmp(code, "08", 2) == 0;
}

}  // namespace

bool failed_with(const pg_result &r, postgres_ledger &pg, reason &why) {
    const char *primary = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char *state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (r && server_gone(state)) pg.dropped = true;
    // "permission denied for table modules": what the login lacks a right to
    const char denial[] = "permission denied for ";
    if (state != nullptr && std::strcmp(state, "42501") == 0 && primary != nullptr &&
        std::strncmp(primary, denial, sizeof denial - 1) == 0) {
        pg.denied = primary + sizeof denial - 1;
    }
    return fail(why, "the ledger: %s", one_line(primary != nullptr ? primary : PQerrorMessage(conn(pg))).c_str());
}

std::string text_at(const pg_result &r, int row, const char *name) {
    const int column = PQfnumber(r.get(), name);
    if (column < 0 || PQgetisnull(r.get(), row, column)) return std::string();
    // Its length as sent (no value read holds a NUL: next_result refuses one).
    return std::string(PQgetvalue(r.get(), row, column), static_cast<std::size_t>(PQgetlength(r.get(), row, column)));
}

long number_at(const pg_result &r, int row, const char *name) { return std::atol(text_at(r, row, name).c_str()); }

bool lost(const postgres_ledger &pg) { return pg.dropped || PQstatus(conn(pg)) != CONNECTION_OK; }

namespace {

// The call's deadline, brought within half a second once the caller
// gives up; 0: none.
long long call_deadline(postgres_ledger &pg) {
    const long long now = steady_clock_ms();
    if (pg.give_up != nullptr && pg.give_up() && (pg.deadline_ms == 0 || pg.deadline_ms > now + 500)) {
        pg.deadline_ms = now + 500;
    }
    return pg.deadline_ms;
}

// Waits for the connection's socket until `until` (0: no end), in slices
// that see the caller give up; past it, the connection is dropped (a
// cancel request could block as long as a connect) and false.
bool wait_ready(postgres_ledger &pg, socket_ready ready, long long until, reason &why) {
    const long long deadline = call_deadline(pg);
    if (deadline != 0 && (until == 0 || deadline < until)) until = deadline;
    const long long now = steady_clock_ms();
    long slice = 100;
    if (until != 0) {
        if (now >= until) {
            pg.dropped = true;
            return fail(why, "no answer in time; the connection is dropped");
        }
        slice = until - now < slice ? static_cast<long>(until - now) : slice;
    }
    wait_socket(PQsocket(conn(pg)), ready, slice);
    return true;
}

// One walk of the connection string's hosts, as libpq walks them, for a
// server that takes writes (where the string asks for one), until `until`.
bool reset(postgres_ledger &pg, long long until, reason &why) {
    PGconn *c = conn(pg);
    if (PQresetStart(c) == 0) return fail(why, "cannot reach the ledger: %s", one_line(PQerrorMessage(c)).c_str());
    pg.dropped = false;
    for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;; state = PQresetPoll(c)) {
        if (state == PGRES_POLLING_OK) return PQsetnonblocking(c, 1) == 0 || connection_failed(pg, why);
        if (state == PGRES_POLLING_FAILED) {
            return fail(why, "cannot reach the ledger: %s", one_line(PQerrorMessage(c)).c_str());
        }
        const socket_ready ready = state == PGRES_POLLING_READING ? socket_ready::read : socket_ready::write;
        do {
            if (!wait_ready(pg, ready, until, why)) {
                return fail(why, "cannot reach the ledger: no server that takes writes answered in time");
            }
        } while (!wait_socket(PQsocket(c), ready, 0));
    }
}

// Waits ms, in slices that see the caller give up.
void rest(const postgres_ledger &pg, long ms) {
    for (long waited = 0; waited < ms && !(pg.give_up != nullptr && pg.give_up()); waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// When a lost connection stops being sought: the call's deadline, else
// reconnect_ms from now.
long long seek_until(postgres_ledger &pg) {
    const long long deadline = call_deadline(pg);
    return deadline != 0 ? deadline : steady_clock_ms() + reconnect_ms;
}

// The session's search path: the schema it finds first (the ledger's),
// then the catalogue, temporary tables last; a new session needs it again.
bool pin_search_path(postgres_ledger &pg, reason &why) { return run(pg, statement::pin_search_path, why); }

bool connected_until(postgres_ledger &pg, long long until, reason &why) {
    if (!lost(pg)) return true;
    for (;;) {
        if (reset(pg, until, why) && pin_search_path(pg, why)) return true;
        pg.dropped = true;
        if (steady_clock_ms() + retry_ms >= until || (pg.give_up != nullptr && pg.give_up())) return false;
        rest(pg, retry_ms);
    }
}

}  // namespace

bool connected(postgres_ledger &pg, reason &why) { return connected_until(pg, seek_until(pg), why); }

bool send(postgres_ledger &pg, const char *sql, const std::vector<const std::string *> &params, reason &why) {
    PGconn *c = conn(pg);
    if (pg.dropped) return fail(why, "the connection was dropped");
    std::vector<const char *> values;
    for (const std::string *p : params) values.push_back(p == nullptr ? nullptr : p->c_str());
    const int sent = params.empty() ? PQsendQuery(c, sql)
                                    : PQsendQueryParams(c, sql, static_cast<int>(values.size()), nullptr,
                                                        values.data(), nullptr, nullptr, 0);
    if (sent != 1) return connection_failed(pg, why);
    for (int left = PQflush(c); left != 0; left = PQflush(c)) {
        if (left < 0) return connection_failed(pg, why);
        if (!wait_ready(pg, socket_ready::either, 0, why)) return false;
        if (PQconsumeInput(c) == 0) return connection_failed(pg, why);
    }
    return true;
}

namespace {

bool await_result(postgres_ledger &pg, pg_result &out, reason &why) {
    PGconn *c = conn(pg);
    while (PQisBusy(c) != 0) {
        if (!wait_ready(pg, socket_ready::read, 0, why)) return false;
        if (PQconsumeInput(c) == 0) return connection_failed(pg, why);
    }
    out.reset(PQgetResult(c));
    return true;
}

}  // namespace

bool values_hold_no_nul(const PGresult *r, reason &why) {
    for (int row = 0; row < PQntuples(r); ++row) {
        for (int column = 0; column < PQnfields(r); ++column) {
            const char *value = PQgetvalue(r, row, column);
            if (std::memchr(value, '\0', static_cast<std::size_t>(PQgetlength(r, row, column))) == nullptr) continue;
            const std::string first(PQgetvalue(r, row, 0), static_cast<std::size_t>(PQgetlength(r, row, 0)));
            return fail(why, "the ledger sent a value holding a NUL byte, in column %s of the row whose %s is %s: "
                             "a fault of the ledger",
                        shown(PQfname(r, column)).c_str(), shown(PQfname(r, 0)).c_str(), shown(first).c_str());
        }
    }
    return true;
}

bool next_result(postgres_ledger &pg, pg_result &out, reason &why) {
    if (!await_result(pg, out, why)) return false;
    if (!out || values_hold_no_nul(out.get(), why)) return true;
    for (pg_result rest; await_result(pg, rest, why) && rest;) {
        // the statement's other results, so that the connection is ready for the next
    }
    return false;
}

bool run(postgres_ledger &pg, const char *sql, const std::vector<const std::string *> &params, pg_result &out,
         reason &why) {
    return send(pg, sql, params, why) && receive(pg, out, why);
}

bool receive(postgres_ledger &pg, pg_result &out, reason &why) {
    bool done = true;
    for (pg_result r; next_result(pg, r, why);) {
        if (!r) return done;
        if (!done) continue;
        const ExecStatusType status = PQresultStatus(r.get());
        done = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || failed_with(r, pg, why);
        out = std::move(r);
    }
    return false;
}

bool run(postgres_ledger &pg, const char *sql, reason &why) {
    pg_result r;
    return run(pg, sql, {}, r, why);
}

bool run_again(postgres_ledger &pg, const char *sql, const std::vector<const std::string *> &params,
               pg_result &out, reason &why) {
    const long long until = seek_until(pg);
    for (int tries = 1;; ++tries) {
        if (tries > 2) rest(pg, retry_ms);  // a server that takes the connection and loses each statement
        if (!connected_until(pg, until, why)) return false;
        if (run(pg, sql, params, out, why)) return true;
        if (!lost(pg) || steady_clock_ms() >= until) return false;
    }
}

transaction::transaction(postgres_ledger &on, const char *begin, reason &why)
    : pg(on), open(connected(on, why) && run(on, begin, why)) {}

transaction::~transaction() {
    reason ignored;
    if (open && !lost(pg)) run(pg, "ROLLBACK", ignored);
}

bool transaction::commit(reason &why) {
    open = false;
    return run(pg, "COMMIT", why);
}

namespace {

// A comma-separated list of libpq's, each item.
std::vector<std::string> items(const char *list) {
    std::vector<std::string> out(1);
    for (const char *c = list; *c != '\0'; ++c) {
        if (*c == ',') out.emplace_back();
        else out.back() += *c;
    }
    return out;
}

}  // namespace

std::string postgres_servers(const postgres_ledger &pg) {
    PGconn *c = conn(pg);
    std::string hosts, ports;
    PQconninfoOption *options = PQconninfo(c);
    for (PQconninfoOption *o = options; o != nullptr && o->keyword != nullptr; ++o) {
        const char *value = o->val != nullptr ? o->val : "";
        if (std::strcmp(o->keyword, "host") == 0 && *value != '\0') hosts = value;
        if (std::strcmp(o->keyword, "hostaddr") == 0 && *value != '\0' && hosts.empty()) hosts = value;
        if (std::strcmp(o->keyword, "port") == 0) ports = value;
    }
    PQconninfoFree(options);
    if (hosts.empty()) hosts = PQhost(c) != nullptr ? PQhost(c) : "";
    if (ports.empty()) ports = PQport(c) != nullptr ? PQport(c) : "";
    const std::vector<std::string> h = items(hosts.c_str()), p = items(ports.c_str());
    std::string text;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const std::string &port = p.size() == h.size() ? p[i] : p[0];
        text += (i == 0 ? "" : ", ") + h[i] + (port.empty() ? "" : ":" + port);
    }
    return text;
}

std::string identifier(const postgres_ledger &pg, const std::string &name) {
    char *quoted = PQescapeIdentifier(conn(pg), name.data(), name.size());
    std::string text = quoted == nullptr ? std::string() : quoted;
    PQfreemem(quoted);
    return text;
}

const char *ledger_conninfo(const char *conninfo) {
    const char *from_environment = std::getenv("VELDCONF_LEDGER");
    if (conninfo != nullptr && *conninfo != '\0') return conninfo;
    return from_environment != nullptr ? from_environment : "";
}

bool check_command_line_ledger(const char *conninfo, reason &why) {
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo, &error);
    if (options == nullptr) {
        const std::string text = one_line(error != nullptr ? error : "out of memory");
        PQfreemem(error);
        return fail(why, "%s", text.c_str());
    }
    bool password = false;
    for (PQconninfoOption *o = options; o->keyword != nullptr; ++o) {
        password = password || (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && *o->val != '\0');
    }
    PQconninfoFree(options);
    return !password || fail(why, "a password on the command line shows in the process list; "
                                  "put it in %s, PGPASSFILE or PGPASSWORD", password_file_name);
}

namespace {

// A WARNING kept for the caller; notices ("already exists, skipping" and
// the like) are dropped.
void keep_warning(void *context, const PGresult *r) {
    const char *severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char *text = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (severity != nullptr && std::strcmp(severity, "WARNING") == 0) {
        static_cast<postgres_ledger *>(context)->warning = one_line(text != nullptr ? text : "");
    }
}

// The fields of a password file's line (host, port, database, user), each
// with its backslash escapes undone; false for a comment or a short line.
bool password_line(const std::string &line, std::vector<std::string> &fields) {
    fields.assign(1, std::string());
    if (line.empty() || line[0] == '#') return false;
    for (std::size_t at = 0; at < line.size() && fields.size() <= 4; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) fields.back() += line[++at];
        else if (line[at] == ':') fields.emplace_back();
        else fields.back() += line[at];
    }
    return fields.size() == 5;
}

bool field_matches(const std::string &field, const char *value) { return field == "*" || field == value; }

// Where no password was found for a connection, the password file's lines
// for its server: a line there for another database or user tells a name
// mistyped from a password missing.
std::string password_hint(PGconn *c) {
    const std::string file = password_file();
    std::ifstream in(file);
    // Over a socket a line names its folder, or localhost for the default one.
    const char *host = PQhost(c);
    const bool socket = host != nullptr && host[0] == '/';
    std::vector<std::string> f;
    std::string others;
    for (std::string line; std::getline(in, line);) {
        if (!password_line(line, f) || !field_matches(f[1], PQport(c)) ||
            !(field_matches(f[0], host) || (socket && f[0] == "localhost"))) {
            continue;
        }
        others += (others.empty() ? "" : ", ") + std::string("database ") + f[2] + " and user " + f[3];
    }
    if (file.empty()) return "";
    if (others.empty()) return "; " + file + " has no line for this server";
    return "; " + file + " has lines for this server for " + others + ", none for database " + PQdb(c) +
           " and user " + PQuser(c) + ": is dbname or user mistyped?";
}

}  // namespace

bool postgres_open(const char *conninfo, postgres_ledger &pg, reason &why) {
    // Before dbname, so that the connection string has the last word.
    // client_encoding after it: the ledger's text is UTF-8 whatever the
    // string or PGCLIENTENCODING say.
    const char *keywords[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "dbname", "client_encoding", nullptr};
    const char *values[] = {"10", "1", "30", "10", "3", conninfo, "UTF8", nullptr};
    PGconn *c = PQconnectdbParams(keywords, values, 1);
    if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
        std::string text = one_line(c == nullptr ? "out of memory" : PQerrorMessage(c));
        if (c != nullptr && PQconnectionNeedsPassword(c) == 1) text += password_hint(c);
        PQfinish(c);
        return fail(why, "cannot reach the ledger: %s", text.c_str());
    }
    PQsetNoticeReceiver(c, keep_warning, &pg);
    PQsetnonblocking(c, 1);
    pg.connection = c;
    if (pin_search_path(pg, why)) return true;
    postgres_close(pg);
    return false;
}

void postgres_close(postgres_ledger &pg) {
    PQfinish(conn(pg));
    pg.connection = nullptr;
}

}  // namespace veld
