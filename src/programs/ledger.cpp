// veldconf-ledger: keeps a plant's ledger on PostgreSQL: its lots, their
// manifests and every station's results, so that a lot is seen whole and
// a module configured twice, or an endpoint name given twice, is found.
// This file is its command line; the ledger layer does the rest.
#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "exit_status.hpp"
#include "ledger_postgres.hpp"
#include "chain.hpp"
#include "password_file.hpp"
#include "lot_configuration.hpp"
#include "lot_text.hpp"
#include "manifest.hpp"
#include "options.hpp"
#include "program.hpp"
#include "record_file.hpp"
#include "schema.hpp"
#include "session.hpp"
#include "text_io.hpp"
#include "sync.hpp"
#include "veldconf_words.hpp"

namespace {

// The name heads every message say and refuse write to standard error.
const char program[] = "veldconf-ledger";
// This is a printf format. The --help case fills %ld with default_lease_seconds and %s with
// password_file_name, so a literal percent sign added here would have to be doubled.
const char usage[] =
    "Usage: veldconf-ledger [--ledger CONNINFO] COMMAND [ARGUMENTS]\n"
    "Keeps a plant's ledger on PostgreSQL: its lots, their manifests and every\n"
    "station's results. Each command is one transaction: done whole or not at all.\n"
    "Commands:\n"
    "  init [--station-role ROLE] [--reader-role ROLE] [--lease SECONDS]\n"
    "                     make the ledger's tables, or bring them up to this\n"
    "                     version; grant a station role what a station needs\n"
    "                     (the ledger's functions, each as its own login), a\n"
    "                     reader role every table to read; set the lease of a\n"
    "                     station's claims (default %ld s)\n"
    "  lot [--new] LOT [--manifest FILE] [-- VELDCONF-OPTIONS]\n"
    "                     add FILE's rows to the lot LOT (the station's\n"
    "                     manifest: CSV, imei first), making it with --new\n"
    "                     alone; give it the approved configuration\n"
    "                     VELDCONF-OPTIONS (no -n), which its stations then\n"
    "                     send; a lot's is set once\n"
    "  lot --remove LOT   remove the lot, with its manifest, while nothing was\n"
    "                     done in it (no result, no claim)\n"
    "  lots               every lot: when made, its manifest's rows, its modules\n"
    "                     configured and its claims not finished\n"
    "  sync [--lot LOT] [--receipts FILE] REPORT...\n"
    "                     put each report object the ledger lacks into it;\n"
    "                     objects that name no lot go to LOT; --receipts\n"
    "                     appends each object's receipt (its link in its lot's\n"
    "                     chain) to FILE once the sync is committed\n"
    "  verify LOT [--report FILE]...\n"
    "                     walk the lot's chain: each digest from its line and\n"
    "                     the link before, the columns against their lines,\n"
    "                     each receipt and result of the FILEs (stations'\n"
    "                     reports, sync's receipts) against the ledger\n"
    "  status LOT [--left]\n"
    "                     the lot's configuration, the lot against its manifest\n"
    "                     (planned, configured, failed, left, open claims),\n"
    "                     results by station, modules configured twice,\n"
    "                     endpoint names given twice, claims never finished, two\n"
    "                     live runs under one station name; with --left the\n"
    "                     IMEIs of the manifest not configured yet, one a line\n"
    "  export LOT [--latest] [--csv [--spreadsheet] [--csv-separator ;]]\n"
    "                     every result of the lot (--latest: each module's\n"
    "                     latest) as its report line (JSON Lines), or with --csv\n"
    "                     as CSV; --spreadsheet keeps IMEI, IMSI and long or\n"
    "                     zero-led digits as texts; --csv-separator ';' for a\n"
    "                     spreadsheet whose decimal comma takes the comma\n"
    "  release LOT IMEI IMSI | release LOT --run RUN | release LOT --station NAME\n"
    "                     give back a module's claim whose run died (its lease\n"
    "                     ran out), or every such claim of a run or a station,\n"
    "                     so that another run may configure the modules\n"
    "Options:\n"
    "  --ledger CONNINFO  a libpq connection string or URI (default\n"
    "                     $VELDCONF_LEDGER, else libpq's PG* variables); a\n"
    "                     password goes in %s, PGPASSFILE or PGPASSWORD\n"
    "  --help             print this text\n"
    "Exit status: 0 done, 1 status found a conflict, a clash, an unfinished\n"
    "claim or twins, or verify a result changed, removed or slipped in, 2 a\n"
    "usage error, a refused input or an unreachable ledger (nothing changed).\n";

// "veldconf-ledger: MESSAGE" on standard error, for what is no usage
// error; false.
bool say(const char *format, ...) {
    // say always returns false, so a caller can report and fail in one statement with return
    // say(...). The message gets the program's name in front and a line end after.
    va_list values;
    va_start(values, format);
    std::fprintf(stderr, "%s: ", program);
    std::vfprintf(stderr, format, values);
    std::fputc('\n', stderr);
    va_end(values);
    return false;
}

// Long options' values start at 256, so none of them can equal a short option's character such as
// 'h', which getopt_long returns as itself.
enum {
    ledger_option = 256,
    station_role_option,
    reader_role_option,
    lease_option,
    manifest_option,
    lot_option,
    csv_option,
    spreadsheet_option,
    separator_option,
    latest_option,
    left_option,
    run_option,
    station_option,
    receipts_option,
    report_option,
    new_option,
    remove_option,
};

// read_option fills this while parsing, then check_shape judges it as a whole. main
// zero-initialises it, so a null pointer, a false flag or a zero means "not given".
struct command_line {
    const char *conninfo;
    const char *station_role;
    const char *reader_role;
    long lease_seconds;  // 0: as it is
    const char *manifest;
    const char *lot;
    const char *run;      // release: every claim of this run
    const char *station;  // release: every claim of this station's runs
    const char *receipts;  // sync: where each object's receipt goes
    std::vector<const char *> reports;  // verify: the files whose receipts are checked
    bool csv;
    bool spreadsheet;  // export --csv: IMEI and IMSI as texts
    char separator;    // export --csv: between cells; 0: a comma
    bool latest;       // export: a module's latest result alone
    bool left;         // status: the modules not configured yet
    bool make;         // lot: a new lot
    bool remove;       // lot: the lot removed
    // Only --help sets this. It lets main tell printed help (exit 0) from a refusal (exit 2) when
    // read_command_line returns false.
    bool helped;
    std::vector<const char *> words;  // the command and its arguments
    int veldconf_argc;                // veldconf's options after --, its name first; 0: no --
    // This points into main's argv at the "--". read_command_line overwrites that slot with
    // "veldconf", so veldconf's parser sees a program name first.
    char **veldconf_argv;
};

// The result is false both for a refused value and after help was printed; line.helped tells the
// two apart. Each refusal passes on veld::refuse's result as it stands.
bool read_option(int c, command_line &line) {
    veld::reason why;
    double value = 0;
    switch (c) {
        case ledger_option:
            if (!veld::check_command_line_ledger(veld::optarg, why)) {
                return veld::refuse(program, "--ledger: %s", why.text);
            }
            line.conninfo = veld::optarg;
            return true;
        case station_role_option: line.station_role = veld::optarg; return true;
        case reader_role_option: line.reader_role = veld::optarg; return true;
        case lease_option:
            // read_number bounds the value to 1..86400, and the cast comparison refuses fractions.
            // "90.5" is within the range, but 90.5 != 90, so it is refused. A stored lease_seconds
            // is therefore never 0 once given.
            if (!veld::read_number(veld::optarg, 1, 86400, value) || value != static_cast<long>(value)) {
                return veld::refuse(program, "--lease takes whole seconds, from 1 to 86400, not %s", veld::optarg);
            }
            line.lease_seconds = static_cast<long>(value);
            return true;
        case manifest_option: line.manifest = veld::optarg; return true;
        case lot_option: line.lot = veld::optarg; return true;
        case csv_option: line.csv = true; return true;
        case spreadsheet_option: line.spreadsheet = true; return true;
        case separator_option:
            // Only the exact one-character texts "," and ";" pass, so a given separator is ',' or
            // ';' and never 0.
            if (std::strcmp(veld::optarg, ",") != 0 && std::strcmp(veld::optarg, ";") != 0) {
                return veld::refuse(program, "--csv-separator is a comma or a semicolon, not %s", veld::optarg);
            }
            line.separator = veld::optarg[0];
            return true;
        case latest_option: line.latest = true; return true;
        case left_option: line.left = true; return true;
        case run_option: line.run = veld::optarg; return true;
        case station_option: line.station = veld::optarg; return true;
        case receipts_option: line.receipts = veld::optarg; return true;
        case report_option: line.reports.push_back(veld::optarg); return true;
        case new_option: line.make = true; return true;
        case remove_option: line.remove = true; return true;
        case 'h':
            // Help goes to standard output and counts as done. Returning false stops parsing
            // before any command runs.
            std::printf(usage, veld::default_lease_seconds, veld::password_file_name);
            line.helped = true;
            return false;
        // This is reached only by a value the option table does not hold; '?' and ':' are caught
        // before read_option is called.
        default: return veld::refuse(program, "unknown option");
    }
}

// Which options each command takes, and how many words follow it.
struct command_shape {
    const char *name;
    // The bounds on the words after the command name. sync takes 1 to 4096 reports. release takes
    // 1 to 3: the lot alone with --run or --station, otherwise lot, IMEI and IMSI.
    std::size_t least, most;  // the words after the command
    // Each flag admits one group of options for the command, and check_shape refuses a group whose
    // flag is false. manifest also admits --new and --remove, and csv also admits --latest.
    bool role_lease, manifest, lot, csv, run_station, left, receipts, reports;
};

// One row per command name. run_command dispatches on the same names, so a command added here
// needs a branch there too, or it falls through to export.
const command_shape shapes[] = {
    {"init", 0, 0, true, false, false, false, false, false, false, false},
    {"lot", 1, 1, false, true, false, false, false, false, false, false},
    {"lots", 0, 0, false, false, false, false, false, false, false, false},
    {"sync", 1, 4096, false, false, true, false, false, false, true, false},
    {"status", 1, 1, false, false, false, false, false, true, false, false},
    {"export", 1, 1, false, false, false, true, false, false, false, false},
    {"release", 1, 3, false, false, false, false, true, false, false, false},
    {"verify", 1, 1, false, false, false, false, false, false, false, true},
};

// A linear search by exact name. It returns null for an unknown command, which check_shape
// refuses.
const command_shape *shape_of(const char *name) {
    for (const command_shape &s : shapes) {
        if (std::strcmp(s.name, name) == 0) return &s;
    }
    return nullptr;
}

// When the name fails, check_lot_name's reason is printed through refuse; a name that passes gives
// true without a message.
bool check_lot(const char *lot) {
    veld::reason why;
    return veld::check_lot_name(lot, why) || veld::refuse(program, "%s", why.text);
}

// The checks run in order: a known command, release's own word counts, the general counts, stray
// options, pairs of options that need each other, then the lot name and release's digits. The
// first failure is the only one reported.
bool check_shape(const command_line &line) {
    if (line.words.empty()) return veld::refuse(program, "no command");
    const command_shape *s = shape_of(line.words[0]);
    if (s == nullptr) return veld::refuse(program, "unknown command %s", line.words[0]);
    // given leaves out the command word itself: "status L1" gives 1.
    const std::size_t given = line.words.size() - 1;
    const bool whole_run = line.run != nullptr || line.station != nullptr;
    // With --run or --station, release takes the lot alone (given 1); without them it takes lot,
    // IMEI and IMSI (given 3); both options together are refused. Running this first gives release
    // its own message, and a release that passes always has 1 or 3 words, so it also passes the
    // general count.
    if (s->run_station && ((whole_run ? given != 1 : given != 3) || (line.run != nullptr && line.station != nullptr))) {
        return veld::refuse(program, "release takes a lot, an IMEI and an IMSI, or a lot and one of --run, --station");
    }
    // The message follows most: sync (4096) takes "one or more reports", a most of 1 takes "one
    // lot", and a most of 0 takes "no argument".
    if (given < s->least || given > s->most) {
        return veld::refuse(program, "%s takes %s", s->name,
                            s->most > 1 ? "one or more reports" : s->most == 1 ? "one lot" : "no argument");
    }
    // Only the first stray group in this order is named. A nonzero lease_seconds counts as given,
    // and --latest is admitted only where --csv is, which is export alone.
    const char *stray = (line.station_role || line.reader_role || line.lease_seconds) && !s->role_lease
                            ? "--station-role, --reader-role and --lease"
                        : (line.manifest || line.make || line.remove) && !s->manifest ? "--manifest, --new and --remove"
                        : line.lot && !s->lot                                    ? "--lot"
                        : line.csv && !s->csv                                    ? "--csv"
                        : line.latest && !s->csv                                 ? "--latest"
                        : line.left && !s->left                                  ? "--left"
                        : line.receipts && !s->receipts                          ? "--receipts"
                        : !line.reports.empty() && !s->reports                   ? "--report"
                        : whole_run && !s->run_station                           ? "--run and --station"
                                                                                 : nullptr;
    if (stray != nullptr) return veld::refuse(program, "%s does not go with %s", stray, s->name);
    if (line.spreadsheet && !line.csv) return veld::refuse(program, "--spreadsheet goes with --csv");
    if (line.remove && (line.make || line.manifest != nullptr || line.veldconf_argc > 0)) {
        return veld::refuse(program, "lot --remove takes the lot alone");
    }
    if (line.separator != 0 && !line.csv) return veld::refuse(program, "--csv-separator goes with --csv");
    if (line.veldconf_argc > 0 && std::strcmp(s->name, "lot") != 0) {
        return veld::refuse(program, "veldconf's options (after --) go with lot alone");
    }
    // This is where the lot name sits. sync takes it from --lot, which may be null and is then not
    // checked. Commands with one word, and release, take words[1]. init and lots have no lot.
    const char *lot = s->lot ? line.lot : s->most == 1 || s->run_station ? line.words[1] : nullptr;
    if (lot != nullptr && !check_lot(lot)) return false;
    // This runs only for release with IMEI and IMSI, where given is 3, so words[2] and words[3]
    // exist. Only the most digits is bounded here: a 17-digit IMEI is refused, a 15-digit one
    // passes.
    for (std::size_t i = 2; s->run_station && !whole_run && i < 4; ++i) {
        const char *digits = line.words[i];
        const std::size_t most = i == 2 ? veld::imei_digits : veld::max_imsi_digits;
        if (!veld::all_digits(digits, std::strlen(digits)) || std::strlen(digits) > most) {
            return veld::refuse(program, "%s is no %s (digits, at most %zu)", digits, i == 2 ? "IMEI" : "IMSI", most);
        }
    }
    return true;
}

bool read_command_line(int argc, char *argv[], command_line &line) {
    static const veld::option table[] = {
        {"ledger", veld::required_argument, nullptr, ledger_option},
        {"station-role", veld::required_argument, nullptr, station_role_option},
        {"reader-role", veld::required_argument, nullptr, reader_role_option},
        {"lease", veld::required_argument, nullptr, lease_option},
        {"manifest", veld::required_argument, nullptr, manifest_option},
        {"lot", veld::required_argument, nullptr, lot_option},
        {"csv", veld::no_argument, nullptr, csv_option},
        {"spreadsheet", veld::no_argument, nullptr, spreadsheet_option},
        {"csv-separator", veld::required_argument, nullptr, separator_option},
        {"latest", veld::no_argument, nullptr, latest_option},
        {"left", veld::no_argument, nullptr, left_option},
        {"run", veld::required_argument, nullptr, run_option},
        {"station", veld::required_argument, nullptr, station_option},
        {"receipts", veld::required_argument, nullptr, receipts_option},
        {"report", veld::required_argument, nullptr, report_option},
        {"new", veld::no_argument, nullptr, new_option},
        {"remove", veld::no_argument, nullptr, remove_option},
        {"help", veld::no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // veldconf's options come after --, for lot alone.
    int split = 1;
    while (split < argc && std::strcmp(argv[split], "--") != 0) ++split;
    // Setting this to 0 silences getopt_long's own messages, so the ones below carry the program's
    // name.
    veld::opterr = 0;
    // Passing split as the count means getopt_long never sees the "--" or the veldconf options
    // after it.
    for (int c; (c = veld::getopt_long(split, argv, "h", table, nullptr)) != -1;) {
        // '?' or ':' means an unknown option or one lacking its value. The word before optind is
        // the one that caused it.
        if (c == '?' || c == ':') {
            const char *word = argv[veld::optind - 1];
            return veld::refuse(program, c == ':' ? "%s needs a value" : "unknown option %s", word);
        }
        if (!read_option(c, line)) return false;
    }
    // The words left before the "--" are the command and its arguments.
    for (int i = veld::optind; i < split; ++i) line.words.push_back(argv[i]);
    // argv[split] was the "--" itself. Example: "lot L -- --port 5683" gives veldconf_argc 6-3 =
    // 3, counting the substituted name. "lot L --" alone gives 1, which lot_settings treats as no
    // settings given.
    if (split < argc) {
        // The name is static, so the pointer stored into argv stays valid after this function
        // returns.
        static char veldconf_name[] = "veldconf";
        argv[split] = veldconf_name;
        line.veldconf_argc = argc - split;
        line.veldconf_argv = argv + split;
    }
    return check_shape(line);
}

// The manifest's rows as the ledger keeps them: each cell under its
// column's name; each row checked against the lot's settings (base).
bool read_manifest_rows(const char *path, const tool_settings &base, std::vector<veld::manifest_entry> &rows) {
    // read_manifest checks each row against base. On failure, every fault manifest_refusal lists
    // is printed with the path, and no row is kept.
    veld::manifest m;
    veld::reason why;
    if (!veld::read_manifest(path, base, m, why)) {
        for (const std::string &fault : veld::manifest_refusal(m, why)) say("--manifest %s: %s", path, fault.c_str());
        return false;
    }
    for (const veld::manifest_row &row : m.rows) {
        // Each entry keeps the row's line, IMEI and the file's path. Its cells pair each column's
        // name with the value, and a row's name, when it has one, becomes a "name" cell.
        veld::manifest_entry entry{row.line, row.imei, {}, path};
        for (const auto &value : row.values) entry.cells.emplace_back(veld::column_name(value.first), value.second);
        if (!row.name.empty()) entry.cells.emplace_back("name", row.name);
        rows.push_back(entry);
    }
    return true;
}

bool run_init(veld::postgres_ledger &pg, const command_line &line) {
    veld::reason why;
    int from = 0;
    std::string warning;
    // postgres_init reports in from the schema version it found. 0 means the tables were made,
    // schema_version means nothing changed, and any other value was upgraded.
    if (!veld::postgres_init(pg, {line.station_role, line.reader_role, line.lease_seconds}, from, warning, why)) {
        return say("%s", why.text);
    }
    if (!warning.empty()) std::fprintf(stderr, "%s: warning: %s\n", program, warning.c_str());
    // The first two formats use one %d only; the unused from is ignored by printf. Example: from 3
    // prints "schema version N, brought up from version 3".
    const char *how = from == 0 ? "schema version %d made\n"
                      : from == veld::schema_version ? "schema version %d, as it was\n"
                                                     : "schema version %d, brought up from version %d\n";
    std::printf(how, veld::schema_version, from);
    if (line.station_role != nullptr) std::printf("a station's rights granted to %s\n", line.station_role);
    if (line.reader_role != nullptr) std::printf("a reader's rights granted to %s\n", line.reader_role);
    return true;
}

// The lot's settings: those given after -- (given: whether any were),
// which must be the stored ones where it has them, or the stored ones.
// held: the lot's stored configuration, which the settings may point into.
bool lot_settings(const veld::ledger &l, const command_line &line, const std::string &lot, veld::lot_config &held,
                  tool_settings &settings, bool &given) {
    veld::reason why;
    // A veldconf_argc of 1 means "--" with nothing after it (only the substituted name), so no
    // settings count as given.
    given = line.veldconf_argc > 1;
    if (given && !veld::read_veldconf_words(program, "veldconf-provision --name", line.veldconf_argc,
                                            line.veldconf_argv, settings)) {
        return false;
    }
    // The stored configuration is read even when settings were given, so that given settings can
    // be checked against it.
    if (!l.read_config(l.context, lot, held, why)) return say("%s", why.text);
    // An empty stored configuration means none is set yet. Given settings then stand; otherwise
    // settings stays as the caller's zeroed value.
    if (held.empty()) return true;
    tool_settings stored{};
    if (!veld::settings_of(held, stored, why)) return say("the configuration of lot %s: %s", lot.c_str(), why.text);
    // The difference is computed only when settings were given. With nothing given it stays empty
    // and the stored settings are taken.
    const std::string differing = given ? veld::differing_settings(settings, stored) : "";
    if (!differing.empty()) {
        return veld::refuse(program, "lot %s has its configuration, set once: %s; the options given differ in %s",
                            lot.c_str(), veld::lot_command(stored).c_str(), differing.c_str());
    }
    // The stored settings replace the given ones even when they agree. held must outlive settings,
    // which may point into it.
    settings = stored;
    return true;
}

// The number of single-byte edits that make one name the other.
std::size_t edits_between(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diagonal holds the previous row's value at j-1 before the row is overwritten; above
        // carries it to the next column.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// A lot is made on purpose (--new), never by a name mistyped: a name the
// ledger lacks is refused, naming its lots whose names are close.
bool lot_made_on_purpose(const veld::ledger &l, const command_line &line, const std::string &lot) {
    veld::reason why;
    bool exists = false;
    if (!l.lot_exists(l.context, lot, exists, why)) return say("%s", why.text);
    // --new on a lot the ledger already has is refused, so an existing lot's name cannot be made
    // twice.
    if (line.make && exists) {
        return say("lot %s is in the ledger already; add to it without --new", lot.c_str());
    }
    // This goes on for --new on an unknown name, or for a known lot without --new; only an unknown
    // name without --new is refused.
    if (line.make || exists) return true;
    std::vector<veld::lot_summary> lots;
    if (!l.read_lots(l.context, lots, why)) return say("%s", why.text);
    std::string close;
    for (const veld::lot_summary &other : lots) {
        // Lots within 2 single-byte edits are listed, so a near-miss like "L-042" for "L-0042"
        // shows the lot meant.
        if (edits_between(other.lot, lot) <= 2) close += (close.empty() ? "" : ", ") + veld::shown(other.lot);
    }
    return say("no lot %s in the ledger%s; make it with: veldconf-ledger lot --new %s", lot.c_str(),
               close.empty() ? "" : (" (lots with close names: " + close + ")").c_str(), lot.c_str());
}

bool run_remove_lot(const veld::ledger &l, const std::string &lot) {
    veld::reason why;
    std::size_t rows = 0;
    // Any refusal, such as a lot in which something was done, comes back as remove_lot's reason.
    if (!l.remove_lot(l.context, lot, rows, why)) return say("%s", why.text);
    std::printf("lot %s removed, with %zu manifest %s\n", lot.c_str(), rows, rows == 1 ? "row" : "rows");
    return true;
}

bool run_lot(const veld::ledger &l, const command_line &line) {
    const std::string lot = line.words[1];
    // check_shape already refused --remove with --new, --manifest or veldconf options, so removal
    // takes the lot name alone and skips the existence check below.
    if (line.remove) return run_remove_lot(l, lot);
    // The name is checked before the settings or the manifest are read, so a mistyped name opens
    // no file.
    if (!lot_made_on_purpose(l, line, lot)) return false;
    veld::lot_config held;
    tool_settings settings{};
    bool given = false;
    if (!lot_settings(l, line, lot, held, settings, given)) return false;
    std::vector<veld::manifest_entry> rows;
    // The manifest's rows are checked against settings, which are the lot's stored configuration
    // where it has one.
    if (line.manifest != nullptr && !read_manifest_rows(line.manifest, settings, rows)) return false;
    veld::reason why;
    bool created = false;
    std::size_t added = 0;
    // Only settings given on this command line are passed to add_lot. With none given, an empty
    // configuration goes in their place.
    const veld::lot_config config = given ? veld::config_of(settings) : veld::lot_config{};
    if (!l.add_lot(l.context, lot, config, rows, created, added, why)) {
        return say("%s", why.text);
    }
    std::printf("lot %s %s\n", lot.c_str(), created ? "made" : "was there");
    if (given) {
        // The line says "set" when the lot had no stored configuration before, and "as it was"
        // when the given options matched the stored ones.
        std::printf("configuration %s: %s\n", held.empty() ? "set" : "as it was", veld::lot_command(settings).c_str());
    }
    if (line.manifest != nullptr) {
        // The count already there is the rows read less those added: 10 read and 7 added prints 3
        // there already.
        std::printf("%zu manifest rows added, %zu there already\n", added, rows.size() - added);
    }
    return true;
}

// Every command but status (without --left) and verify is done or refused.
veld::ledger_exit done_if(bool done) { return done ? veld::ledger_exit::done : veld::ledger_exit::refused; }

// A sync's receipts as text, and the objects it took without one yet.
struct sync_receipts {
    // The receipts formatted by format_receipt, one after another, ready to append in one write.
    std::string text;
    std::size_t unlinked;
};

// This is sync_report's callback. Only a receipt with a positive link has its place in the chain;
// any other is only counted.
void keep_receipt(void *to, const veld::receipt &r) {
    auto &kept = *static_cast<sync_receipts *>(to);
    if (r.link > 0) veld::format_receipt(r, "", kept.text);
    else ++kept.unlinked;  // another session held the lot's chain
}

// The receipts of a sync, once it is committed, appended to path and on
// the disk.
bool write_receipts(const char *path, const std::string &text, veld::reason &why) {
    // The file is opened, appended to and synced to disk, in that order, and any step's failure
    // stops the ones after it.
    veld::record_file file{};
    if (!veld::record_open(file, path, why)) return false;
    const bool written = veld::record_append(file, text.data(), text.size(), why) && veld::record_sync(file, why);
    // When writing failed already, close's reason goes into closing and is dropped, so why keeps
    // the first failure. When writing succeeded, a failed close fills why and makes the result
    // false.
    veld::reason closing;
    return veld::record_close(file, written ? why : closing) && written;
}

bool run_sync(const veld::ledger &l, const command_line &line) {
    // The lot is empty when --lot was not given.
    const std::string lot = line.lot == nullptr ? "" : line.lot;
    veld::reason why;
    // The receipts file is checked before any report is synced, so a bad path refuses before the
    // ledger is touched.
    if (line.receipts != nullptr && !veld::record_check(line.receipts, why)) {
        return say("--receipts %s: %s", line.receipts, why.text);
    }
    // Reports are synced in order, each with fresh counts and receipts. The first report that
    // fails stops the command, and the reports after it are not synced.
    for (std::size_t i = 1; i < line.words.size(); ++i) {
        veld::sync_counts counts{};
        sync_receipts receipts{};
        if (!veld::sync_report(l, line.words[i], lot, counts, why, false, veld::batch_rows,
                               line.receipts != nullptr ? keep_receipt : nullptr, &receipts)) {
            return say("%s: %s", line.words[i], why.text);
        }
        // Cut-short lines are reported and passed over; they do not fail the report.
        for (long cut : counts.cut_lines) {
            std::fprintf(stderr, "%s: %s: line %ld is cut short: passed over\n", program, line.words[i], cut);
        }
        std::printf("%s: %zu objects, %zu new to the ledger\n", line.words[i], counts.objects, counts.added);
        // Receipts are written only after a report's sync returns. A failed write leaves that
        // report's objects in the ledger, which the message tells the caller.
        if (line.receipts != nullptr && !write_receipts(line.receipts, receipts.text, why)) {
            return say("--receipts %s: %s; the objects of %s are in the ledger all the same: sync it again with "
                       "--receipts to keep their receipts", line.receipts, why.text, line.words[i]);
        }
        if (receipts.unlinked > 0) {
            std::fprintf(stderr,
                         "%s: warning: %s: %zu %s in the ledger without a receipt yet (another session held the "
                         "lot's chain): sync it again with --receipts for them\n",
                         program, line.words[i], receipts.unlinked, receipts.unlinked == 1 ? "object is" : "objects are");
        }
    }
    return true;
}

// The receipts of lot and the results in the file at path taken for the
// walk (but those that name another lot); count: the receipts.
bool read_report(const char *path, const std::string &lot, veld::chain_walk &w, std::size_t &count) {
    veld::input_file in{};
    bool missing = false;
    veld::reason why;
    if (!veld::input_open(in, path, missing, why)) return say("--report %s: %s", path, why.text);
    std::string text;
    veld::input_step step;
    count = 0;
    while ((step = veld::input_line(in, text, why)) == veld::input_step::line) {
        veld::report_object o;
        veld::receipt r{};
        if (veld::parse_report_line(text, o)) {
            const std::string *object = veld::member(o, veld::report_key::object);
            const std::string *named = veld::member(o, veld::report_key::lot);
            const std::string *run = veld::member(o, veld::report_key::run);
            if (object == nullptr || (named != nullptr && *named != lot)) continue;
            veld::walk_report_line(w, *object, {text, path, run == nullptr ? "" : *run, in.line, named != nullptr, false});
            continue;
        }
        if (!veld::parse_aside_line(text, o) || !veld::receipt_of(o, r) || r.lot != lot) continue;
        veld::walk_receipt(w, {r, path, in.line});
        ++count;
    }
    veld::input_close(in);
    // The loop ends on the end of the input or on a read fault, and only the end counts as
    // success.
    return step == veld::input_step::end || say("--report %s: %s", path, why.text);
}

// An adapter that lets read_chain hand each chain row to walk_row.
void walk_one(void *to, const veld::chain_row &row) { veld::walk_row(*static_cast<veld::chain_walk *>(to), row); }

// What verify found, on standard output: the fault, or the chain whole
// and from where, and the receipts matched.
void say_walk(const veld::chain_walk &w, std::size_t receipts) {
    // A fault is printed alone. Otherwise the chain's size is printed, then the receipts matched
    // if the reports held any.
    if (!w.fault.empty()) {
        std::printf("lot %s: %s\n", w.lot.c_str(), w.fault.c_str());
        return;
    }
    if (w.chained == 0) std::printf("lot %s: no result in its chain yet\n", w.lot.c_str());
    else if (w.chained == 1) std::printf("lot %s: the chain is whole: 1 result, link 1\n", w.lot.c_str());
    else std::printf("lot %s: the chain is whole: %lld results, links 1 to %lld\n", w.lot.c_str(), w.chained, w.last_link);
    if (receipts > 0) {
        std::printf("%zu %s at its place in the chain\n", w.receipts_matched,
                    w.receipts_matched == 1 ? "receipt," : "receipts, each");
    }
}

// The lot must exist first. Every report is fed to the walk before read_chain walks the ledger's
// rows, and walk_end then closes the walk with the chain's head.
veld::ledger_exit run_verify(const veld::ledger &l, const command_line &line) {
    veld::chain_walk w{};
    w.lot = line.words[1];
    veld::reason why;
    bool exists = false;
    if (!l.lot_exists(l.context, w.lot, exists, why)) return done_if(say("%s", why.text));
    if (!exists) return done_if(say("no lot %s in the ledger", w.lot.c_str()));
    std::size_t receipts = 0;
    for (const char *path : line.reports) {
        std::size_t count = 0;
        // A report that cannot be read refuses the command at once (exit 2) instead of counting as
        // found.
        if (!read_report(path, w.lot, w, count)) return veld::ledger_exit::refused;
        // A report holding no receipt of this lot is warned of but still walked for its results.
        if (count == 0) std::fprintf(stderr, "%s: warning: %s holds no receipt of lot %s\n", program, path, w.lot.c_str());
        receipts += count;
    }
    veld::chain_head head{};
    if (!l.read_chain(l.context, w.lot, head, walk_one, &w, why)) return done_if(say("%s", why.text));
    veld::walk_end(w, head);
    say_walk(w, receipts);
    // found (1) when the walk recorded any fault, even though the output was printed.
    return w.fault.empty() ? veld::ledger_exit::done : veld::ledger_exit::found;
}

// status --left: the IMEI of each module of the manifest not configured
// yet, one a line.
bool run_left(const veld::ledger &l, const std::string &lot) {
    std::vector<std::string> imeis;
    veld::reason why;
    // The IMEIs print in the order read_left returns them; an empty list prints nothing and is
    // still done.
    if (!l.read_left(l.context, lot, imeis, why)) return say("%s", why.text);
    for (const std::string &imei : imeis) std::printf("%s\n", veld::shown(imei).c_str());
    return true;
}

veld::ledger_exit run_status(const veld::ledger &l, const command_line &line) {
    const std::string lot = line.words[1];
    veld::lot_status status{};
    veld::reason why;
    bool exists = false;
    // With --left the status is not read, but the lot's existence is checked either way. A read
    // failure and a missing lot both exit refused.
    if (!l.lot_exists(l.context, lot, exists, why) ||
        (exists && !line.left && !l.read_status(l.context, lot, status, why))) {
        say("%s", why.text);
        return veld::ledger_exit::refused;
    }
    if (!exists) {
        say("no lot %s in the ledger", lot.c_str());
        return veld::ledger_exit::refused;
    }
    // With --left the result is done or refused, never found.
    if (line.left) return done_if(run_left(l, lot));
    std::string text;
    veld::format_status(lot, status, text);
    std::fputs(text.c_str(), stdout);
    // found when any of twice, clashes, claims, twins or late holds something, even though the
    // whole status was printed.
    return status.twice.empty() && status.clashes.empty() && status.claims.empty() && status.twins.empty() &&
                   status.late.empty()
               ? veld::ledger_exit::done
               : veld::ledger_exit::found;
}

bool run_lots(const veld::ledger &l) {
    std::vector<veld::lot_summary> lots;
    veld::reason why;
    if (!l.read_lots(l.context, lots, why)) return say("%s", why.text);
    std::string text;
    for (const veld::lot_summary &lot : lots) veld::format_lot_line(lot, text);
    std::fputs(text.c_str(), stdout);
    return true;
}

// lot is a reference to run_export's string, so this must not outlive run_export.
struct export_to {
    const std::string &lot;
    bool csv;
    veld::csv_style style;
    bool whole;  // every line read back as a report object
};

// JSON Lines pass through with a line end added. For CSV each line is converted, whole turns false
// at the first line that fails and stays false, and the text is written in either case.
void put_line(void *context, const std::string &line) {
    auto &to = *static_cast<export_to *>(context);
    std::string text;
    if (!to.csv) text = line + "\n";
    else to.whole = veld::format_csv_row(to.lot, line, to.style, text) && to.whole;
    std::fwrite(text.data(), 1, text.size(), stdout);
}

bool run_export(const veld::ledger &l, const command_line &line) {
    const std::string lot = line.words[1];
    veld::reason why;
    bool exists = false;
    if (!l.lot_exists(l.context, lot, exists, why)) return say("%s", why.text);
    if (!exists) return say("no lot %s in the ledger", lot.c_str());
    // The separator falls back to a comma when --csv-separator was not given.
    export_to to{lot, line.csv, {line.separator != 0 ? line.separator : ',', line.spreadsheet}, true};
    if (line.csv) {
        std::string header;
        veld::format_csv_header(to.style, header);
        std::fputs(header.c_str(), stdout);
    }
    if (!l.read_lines(l.context, lot, line.latest, put_line, &to, why)) return say("%s", why.text);
    // A line that was not a report object makes the command refused, although the other lines were
    // printed.
    return to.whole || say("a line of the lot is no report object");
}

// One line is printed per released claim: IMEI;IMSI, the station, the run and when the claim was
// made.
void say_released(const veld::open_claim &released) {
    std::printf("released the claim of %s;%s by ", veld::shown(released.imei).c_str(), veld::shown(released.imsi).c_str());
    veld::write_field(stdout, released.station.data(), released.station.size());
    std::fputs(" (run ", stdout);
    veld::write_field(stdout, released.run.data(), released.run.size());
    std::printf("), made at %s\n", released.claimed.c_str());
}

// The dead run may have configured a module and kept its result in its
// report alone: said once a run, so that its report is synced first where
// it can be.
void warn_of_reports(const std::vector<veld::open_claim> &released) {
    // Each claim is compared with the claims before it, so a run is warned of only at its first
    // claim. Runs A, A, B give two warnings.
    for (std::size_t i = 0; i < released.size(); ++i) {
        bool said = false;
        for (std::size_t j = 0; j < i; ++j) said = said || released[j].run == released[i].run;
        if (said) continue;
        std::fprintf(stderr, "%s: warning: run ", program);
        veld::write_field(stderr, released[i].run.data(), released[i].run.size());
        std::fputs(" may have results that are only in its report: where that report can be reached, sync it "
                   "(veldconf-ledger sync REPORT) before its modules are configured again\n",
                   stderr);
    }
}

bool run_release(const veld::ledger &l, const command_line &line) {
    // released starts with one element, which release fills. For --run or --station it is cleared,
    // and release_run adds each claim it gives back.
    std::vector<veld::open_claim> released(1);
    veld::reason why;
    const std::string lot = line.words[1];
    if (line.run == nullptr && line.station == nullptr) {
        if (!l.release(l.context, lot, line.words[2], line.words[3], released[0], why)) return say("%s", why.text);
    } else {
        released.clear();
        // An empty text stands for whichever of --run and --station was not given.
        if (!l.release_run(l.context, lot, line.run != nullptr ? line.run : "",
                           line.station != nullptr ? line.station : "", released, why)) {
            return say("%s", why.text);
        }
        // Releasing nothing is a refusal (exit 2), naming the run or station through write_field.
        if (released.empty()) {
            std::string whose = line.run != nullptr ? std::string("run ") + line.run
                                                    : std::string("station ") + line.station;
            std::string text;
            veld::write_field(veld::string_sink(text), whose.data(), whose.size());
            return say("no claim of %s in lot %s whose lease ran out: nothing to give back", text.c_str(),
                       lot.c_str());
        }
    }
    for (const veld::open_claim &r : released) say_released(r);
    warn_of_reports(released);
    return true;
}


// init comes before the schema check because it makes or upgrades the schema. Every other command
// needs postgres_check_schema to pass first. check_shape has admitted only the names in shapes, so
// whatever is left here is export.
veld::ledger_exit run_command(veld::postgres_ledger &pg, const command_line &line) {
    const std::string command = line.words[0];
    veld::reason why;
    if (command == "init") return done_if(run_init(pg, line));
    if (!veld::postgres_check_schema(pg, why)) return done_if(say("%s", why.text));
    const veld::ledger l = veld::postgres_operations(pg);
    if (command == "lot") return done_if(run_lot(l, line));
    if (command == "lots") return done_if(run_lots(l));
    if (command == "sync") return done_if(run_sync(l, line));
    if (command == "status") return run_status(l, line);
    if (command == "release") return done_if(run_release(l, line));
    if (command == "verify") return run_verify(l, line);
    return done_if(run_export(l, line));
}

}  // namespace

int main(int argc, char *argv[]) {
    veld::binary_standard_streams();
    command_line line{};
    // A false from read_command_line exits 0 after --help, and 2 otherwise.
    if (!read_command_line(argc, argv, line)) return veld::exit_code(done_if(line.helped));
    veld::postgres_ledger pg{};
    veld::reason why;
    // ledger_conninfo gets --ledger's value, or null when it was not given. An unreachable ledger
    // exits 2 before any command runs.
    if (!veld::postgres_open(veld::ledger_conninfo(line.conninfo), pg, why)) {
        say("%s", why.text);
        return veld::exit_code(veld::ledger_exit::refused);
    }
    const veld::ledger_exit status = run_command(pg, line);
    std::string denial;
    // A denial recorded during the command is explained after it, and only when postgres_denial
    // can put it into words.
    if (!pg.denied.empty() && veld::postgres_denial(pg, denial, why)) say("%s", denial.c_str());
    // The connection is closed before the final flush of standard output decides the exit status.
    veld::postgres_close(pg);
    // What was done but not printed was not done for the caller.
    return veld::exit_code(std::fflush(stdout) == 0 || status != veld::ledger_exit::done ? status
                                                                                          : veld::ledger_exit::refused);
}
