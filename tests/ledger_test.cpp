// The ledger: reports read into its rows, a lot as text, and the contract
// of its operations, held by the ledger in memory and, with the tests'
// own server (VELDCONF_TEST_LEDGER), by PostgreSQL.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chain.hpp"
#include "connection.hpp"
#include "ledger_postgres.hpp"
#include "lot_text.hpp"
#include "password_file.hpp"
#include "memory_ledger.hpp"
#include "made_object.hpp"
#include "port_record.hpp"
#include "schema.hpp"
#include "server_uri.hpp"
#include "text_io.hpp"
#include "timestamp.hpp"
#include "statements.hpp"
#include "sync.hpp"
#include "temp_folder.hpp"
#include "timestamp.hpp"

namespace {

// Milliseconds since the epoch, the start given to most objects made here; an object started at t0
// reads back with the started text ColumnsOfARow expects, and t0 + n moves that text by n
// milliseconds, as chained_lot relies on when it writes each start by hand.
const long long t0 = 1796000000000;  // 2026-11-30
// The configured result under a short name, since most objects built here report it.
const auto done = veld::result::configured;

// Each line is ended with "\n", the last one too, so {"x", "y"} gives "x\ny\n" and an empty list
// gives empty text; the reader sees whole lines only.
std::string report_of(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

// Reports as the ledger reads them: each whole object a row, or the
// report refused naming its line.
struct reading_case {
    const char *name;
    std::string report;
    // The lot passed to open_rows; an empty text gives no lot, which leaves an object's own "lot"
    // key as the only source, and a refusal where it has none.
    const char *lot;
    const char *fault;  // null: read
    // Rows expected after the read; every refused case expects 0, so a refusal must leave no rows
    // from any batch.
    std::size_t rows;
    // The numbers of lines the reader passed over as cut, counted from 1, as read from the source
    // once reading ends.
    std::vector<long> cut;
};

// Two objects of run "run-a" on one IMSI and station; they read back as objects "run-a/1" and
// "run-a/2", the run joined to the number given last but one.
const std::string a = object_line({"490154203237511", "310150123456789", "bench-1", "coap://192.0.2.10",
                                   "n1", done, t0, 1, "run-a"});
// The second differs in IMEI, endpoint, result (failed) and start, one second after t0, so tests
// can tell the two rows apart by any of these.
const std::string b = object_line({"490154203237512", "310150123456789", "bench-1", "coap://192.0.2.10",
                                   "n2", veld::result::failed, t0 + 1000, 2, "run-a"});

// The rows of the report at path, read batch by batch; false with why.
bool read_rows(const std::string &path, const char *lot, std::vector<veld::result_row> &rows, std::vector<long> &cut,
               veld::reason &why) {
    // Zeroed before open_rows fills it; the missing flag open_rows sets is not looked at here.
    veld::report_rows source{};
    bool missing = false;
    if (!veld::open_rows(source, path.c_str(), lot, missing, why)) return false;
    std::vector<veld::result_row> batch;
    bool read = true;
    // Each batch is appended even when next_rows answers false, and the loop stops on a refusal or
    // on the first empty batch, the end of the report.
    do {
        read = veld::next_rows(&source, batch, why);
        rows.insert(rows.end(), batch.begin(), batch.end());
    } while (read && !batch.empty());
    veld::close_rows(source);
    // The cut line numbers are copied out of the source after reading, so a caller sees every line
    // passed over in all batches.
    cut = source.cut_lines;
    // False only where the last next_rows refused; why then holds its text.
    return read;
}

TEST(LedgerReading, ReportsIntoRows) {
    // Drops a's closing brace and appends a "lot" key, so the object names its own lot; its case
    // passes an empty lot to prove that key is used.
    const std::string with_lot = a.substr(0, a.size() - 1) + ", \"lot\": \"own lot\"}";
    const reading_case cases[] = {
        {"two objects, the lot given", report_of({a, b}), "L", nullptr, 2, {}},
        {"an object's own lot", report_of({with_lot}), "", nullptr, 1, {}},
        {"no lot anywhere", report_of({a}), "", "line 1: the object names no lot; give one with --lot", 0, {}},
        {"a cut line passed over", report_of({a, b.substr(0, 40), b}), "L", nullptr, 2, {2}},
        {"two reports joined", report_of({b.substr(0, 60) + a}), "L", nullptr, 1, {1}},
        {"CR LF and a byte-order mark", "\xEF\xBB\xBF" + a + "\r\n", "L", nullptr, 1, {}},
        {"no object id", "{\"device\": \"d\", \"imei\": null, \"imsi\": null, \"command\": null, \"result\": "
                         "\"failed\", \"started\": \"2026-12-01T00:00:00.000Z\"}\n",
         "L", "line 1: the object has no id (\"object\")", 0, {}},
        {"a start that is no moment", report_of({a.substr(0, a.find("2026")) + "yesterday" + a.substr(a.find("Z\""))}),
         "L", "line 1: \"started\" is no moment in UTC", 0, {}},
        {"a start out of its ranges", report_of({a.substr(0, a.find("2026")) + "2026-11-30T08:75:47.000" +
                                                 a.substr(a.find("Z\""))}),
         "L", "line 1: \"started\" is no moment in UTC", 0, {}},
        {"text that is not UTF-8", report_of({a.substr(0, a.find("bench-1")) + "\xFF" + a.substr(a.find("bench-1"))}),
         "L", "line 1: not UTF-8", 0, {}},
        {"a line that is no object", "{\"a\": 1}\n", "L", "line 1: not a report object", 0, {}},
    };
    // A fresh temporary folder per case, so no report is left over from the case before.
    for (const reading_case &c : cases) {
        temp_folder folder;
        write_file(folder.file("r.jsonl"), c.report);
        std::vector<veld::result_row> rows;
        std::vector<long> cut;
        veld::reason why{};
        const bool read = read_rows(folder.file("r.jsonl"), c.lot, rows, cut, why);
        // Reading succeeds exactly where no fault is expected; the reason is streamed so a wrong
        // answer shows what the reader said.
        EXPECT_EQ(read, c.fault == nullptr) << c.name << ": " << why.text;
        if (c.fault != nullptr) {
            // Refusals are compared in full, line number included, since the text is what a person
            // is shown.
            EXPECT_STREQ(why.text, c.fault) << c.name;
        }
        EXPECT_EQ(rows.size(), c.rows) << c.name;
        EXPECT_EQ(cut, c.cut) << c.name;
    }
}

TEST(LedgerReading, ColumnsOfARow) {
    temp_folder folder;
    // A station with a control byte, a URI with a space and a quote, and an endpoint with a
    // semicolon, to prove each column keeps the object's bytes as written.
    const std::string quoted = object_line({"490154203237511", "310150123456789", "st\x01", "coap://h/a b'c",
                                            "x;y", done, t0, 4, "run-q"});
    // A URI with a DEL byte and a backslash before a quote, read back unchanged.
    const std::string escaped = object_line({"490154203237511", "310150123456789", "s", "coap://h/\x7f\\'",
                                             "z", done, t0, 5, "run-q"});
    write_file(folder.file("r.jsonl"), report_of({a, quoted, escaped}));
    std::vector<veld::result_row> rows;
    std::vector<long> cut;
    veld::reason why{};
    ASSERT_TRUE(read_rows(folder.file("r.jsonl"), "L", rows, cut, why)) << why.text;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].object, "run-a/1");
    EXPECT_EQ(rows[0].lot, "L");
    EXPECT_EQ(rows[0].imei, "490154203237511");
    EXPECT_EQ(rows[0].imsi, "310150123456789");
    EXPECT_EQ(rows[0].station, "bench-1");
    EXPECT_EQ(rows[0].run, "run-a");
    EXPECT_EQ(rows[0].endpoint, "n1");
    EXPECT_EQ(rows[0].server_uri, "coap://192.0.2.10");
    EXPECT_EQ(rows[0].result, "configured");
    // The start is the object's millisecond time written in UTC with three decimals and a trailing
    // Z.
    EXPECT_EQ(rows[0].started, "2026-11-30T00:53:20.000Z");
    // The row keeps the object's full text as its line, without the newline, so what the ledger
    // stores can be given back unchanged.
    EXPECT_EQ(rows[0].line, a);
    EXPECT_EQ(rows[1].server_uri, "coap://h/a b'c");
    EXPECT_EQ(rows[1].endpoint, "x;y");
    EXPECT_EQ(rows[1].station, "st\x01");
    EXPECT_EQ(rows[2].server_uri, "coap://h/\x7f\\'");
}

TEST(LedgerText, LotNames) {
    // Each lot name with whether check_lot_name takes it: 200 bytes are taken and 201 refused, as
    // are empty text, a tab, a DEL and a byte that is not UTF-8, while quotes, a backslash, a
    // semicolon and UTF-8 letters are taken.
    const struct {
        std::string lot;
        bool taken;
    } cases[] = {
        {"L-2026-12", true}, {"a;'b\\c\"", true}, {"Los 7 \xC3\xBC", true}, {"", false},
        {std::string(200, 'x'), true}, {std::string(201, 'x'), false}, {"a\tb", false}, {"a\x7f", false},
        {"\xFF", false},
    };
    for (const auto &c : cases) {
        veld::reason why{};
        // The reason is not compared, only the verdict; the name is streamed to tell failing cases
        // apart.
        EXPECT_EQ(veld::check_lot_name(c.lot, why), c.taken) << c.lot;
    }
}

// One server in every spelling is one server; what is no URI of that
// shape is compared as written.
TEST(LedgerText, ServersComparedAsServers) {
    const struct {
        const char *uri, *server;
    } cases[] = {
        {"coap://192.0.2.10", "coap://192.0.2.10:5683"},
        {"COAP://192.0.2.10:5683/", "coap://192.0.2.10:5683"},
        {"coaps://Host.Example:05684/a/b//", "coaps://host.example:5684/a/b"},
        {"coap://[2001:DB8::1]", "coap://[2001:db8::1]:5683"},
        {"coap://[2001:db8::1]:7000/", "coap://[2001:db8::1]:7000"},
        {"coap://User@H", "coap://User@h:5683"},
        {"coap://h/a/?q/", "coap://h:5683/a/?q/"},
        {"coap+tcp://H/", "coap+tcp://h"},
        {"coap://h:port", "coap://h:port"},
        {"192.0.2.10", "192.0.2.10"},
        {"://h", "://h"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(veld::server_key(c.uri), c.server) << c.uri;
}

// "The same command apart from its port": the program's rule, and the
// ledger's SQL held to it case for case (on the tests' server).
const struct {
    // Each command with its form once its port is set aside: a digit value after "-p" becomes "*",
    // as in "-p 5683" to "-p *", while "-p x", a "-p" inside a quoted URI, a command without "-p"
    // and the trailing "veldconf -p 12" are kept as written.
    const char *command, *portless;
} portless_cases[] = {
    {"veldconf -b 0 -e 0 -d 0 -p 5683 -t 300 -i coap://h -n n -u 5 -g 5 -x 2",
     "veldconf -b 0 -e 0 -d 0 -p * -t 300 -i coap://h -n n -u 5 -g 5 -x 2"},
    {"veldconf -p 0 -t 1 -i coap://h", "veldconf -p * -t 1 -i coap://h"},
    {"veldconf -p 5683 -i 'coap://h/ -p 7 ' -n n", "veldconf -p * -i 'coap://h/ -p 7 ' -n n"},
    {"veldconf -b 0 -t 300 -i coap://h -n n", "veldconf -b 0 -t 300 -i coap://h -n n"},
    {"veldconf -p x -i coap://h", "veldconf -p x -i coap://h"},
    {"veldconf -p 12", "veldconf -p 12"},
};

TEST(LedgerText, PortlessCommands) {
    // The same table is sent through the SQL function portless in PortlessInSqlIsTheProgramsRule,
    // so a row added here binds both rules at once.
    for (const auto &c : portless_cases) EXPECT_EQ(veld::portless_command(c.command), c.portless) << c.command;
}

// The steps the programs run are the files of SQL a reviewer reads: one
// file a version, in order, each embedded as it is.
TEST(LedgerText, SchemaStepsAreTheSqlFiles) {
    std::vector<std::filesystem::path> files;
    // Only files ending ".sql" count; anything else in the schema folder is passed over.
    for (const auto &entry : std::filesystem::directory_iterator(VELDCONF_SCHEMA_DIR)) {
        if (entry.path().extension() == ".sql") files.push_back(entry.path());
    }
    // Sorting by path orders the files by their three-digit prefix, so files[n - 1] is the file of
    // step n.
    std::sort(files.begin(), files.end());
    // One file per schema version: a file added without raising schema_version, or the reverse,
    // fails here before any step is compared.
    ASSERT_EQ(files.size(), static_cast<std::size_t>(veld::schema_version));
    for (int n = 1; n <= veld::schema_version; ++n) {
        const std::filesystem::path &file = files[static_cast<std::size_t>(n - 1)];
        char number[8];
        // Builds the expected prefix, such as "003-" for n = 3; eight bytes hold the three digits,
        // the dash and the NUL.
        std::snprintf(number, sizeof number, "%03d-", n);
        EXPECT_EQ(file.filename().string().substr(0, 4), number) << file;
        // Read in binary so no line ending is changed: the embedded step must equal the file byte
        // for byte.
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(veld::schema_step(n), text) << file;
    }
    // A step past the latest version is empty text, which the callers read as no such step.
    EXPECT_EQ(veld::schema_step(veld::schema_version + 1), "");
}

// The latest step of the schema that holds text: what the ledger runs now.
std::string latest_step_with(const char *text) {
    // Walks down from the newest step, so the newest step that holds the text wins: with five
    // steps and claim_module defined in steps 1 and 4, step 4 is returned; empty text if none
    // holds it.
    for (int n = veld::schema_version; n > 0; --n) {
        if (veld::schema_step(n).find(text) != std::string::npos) return veld::schema_step(n);
    }
    return "";
}

// Each outcome claim_module answers is one the programs know, and each
// they know is one it answers.
TEST(LedgerText, ClaimOutcomesAreTheSchemas) {
    // The newest definition of claim_module, since a later step that replaces the function is what
    // a ledger runs.
    const std::string step = latest_step_with("CREATE OR REPLACE FUNCTION @S@.claim_module");
    const std::string body = step.substr(step.find("CREATE OR REPLACE FUNCTION @S@.claim_module"));
    std::set<std::string> answered;
    // Only assignments between the function's start and the first "END $$" after it count, which
    // keeps outcomes of functions defined later in the step out of the set.
    for (std::size_t at = body.find("outcome := "); at < body.find("END $$"); at = body.find("outcome := ", at + 1)) {
        // A statement runs to the next semicolon, so a CASE spread over lines is taken whole.
        const std::string statement = body.substr(at, body.find(';', at) - at);
        // Every single-quoted literal of the statement is an outcome: "outcome := CASE WHEN x THEN
        // 'busy' ELSE 'claimed' END" adds busy and claimed; q moves to the closing quote so the
        // next search starts after it.
        for (std::size_t q = statement.find('\''); q != std::string::npos; q = statement.find('\'', q + 1)) {
            const std::size_t end = statement.find('\'', q + 1);
            answered.insert(statement.substr(q + 1, end - q - 1));
            q = end;
        }
    }
    std::set<std::string> known;
    // Enumerates the outcomes by value from 0 up to name_taken, so the enum's values must run
    // without gaps and name_taken must stay last for every outcome to be checked.
    for (int o = 0; o <= static_cast<int>(veld::claim_outcome::name_taken); ++o) {
        known.insert(veld::outcome_name(static_cast<veld::claim_outcome>(o)));
    }
    EXPECT_EQ(answered, known);
    veld::claim_outcome outcome{};
    // outcome_named matches whole names: "busy" with a trailing space is refused.
    EXPECT_FALSE(veld::outcome_named("busy ", outcome));
}

// The results a report holds are those the ledger's add_results takes.
TEST(LedgerText, ResultNamesAreTheSchemas) {
    // The latest step that checks a line's result, wherever add_results does the work.
    const std::string step = latest_step_with("->> 'result', '') NOT IN (");
    const std::string check = "NOT IN (";
    // The list starts after the "NOT IN (" that follows the result check, not at an earlier "NOT
    // IN (" in the step.
    const std::size_t from = step.find(check, step.find("->> 'result', '') NOT IN (")) + check.size();
    // The list runs to the first closing parenthesis, so it holds quoted names only.
    const std::string list = step.substr(from, step.find(')', from) - from);
    std::set<std::string> taken;
    // q steps from one opening quote to the next opening quote after the matching close:
    // "'configured', 'failed'" gives configured and failed.
    for (std::size_t q = list.find('\''); q != std::string::npos; q = list.find('\'', list.find('\'', q + 1) + 1)) {
        taken.insert(list.substr(q + 1, list.find('\'', q + 1) - q - 1));
    }
    std::set<std::string> reported;
    // The four results a report can carry; a result added to the enum without adding it here would
    // not be checked.
    for (veld::result r : {veld::result::configured, veld::result::failed, veld::result::skipped,
                           veld::result::interrupted}) {
        reported.insert(veld::result_name(r));
    }
    EXPECT_EQ(taken, reported);
}

// Text from a server or a report as a person is shown it: UTF-8 with no
// control character as it is; anything else escaped byte by byte.
TEST(LedgerText, ShownToAPerson) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"r1/2", "r1/2"},
        {"L-\xE2\x82\xAC", "L-\xE2\x82\xAC"},
        {"r\x1B[2J", "r\\x1B[2J"},
        {"a\x7F", "a\\x7F"},
        {"csi\xC2\x9B", "csi\\xC2\\x9B"},
        {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},
        {"cut\xE2\x82", "cut\\xE2\\x82"},
        {std::string("n\0ul", 4), "n\\x00ul"},
        {"back\\slash", "back\\slash"},
    };
    // Per the table, control bytes (ESC, DEL, NUL, a two-byte C1 control) and bytes of a cut UTF-8
    // sequence become \xHH with upper-case hex, while valid UTF-8 such as a euro sign or a
    // no-break space, and a backslash, are kept.
    for (const auto &c : cases) EXPECT_EQ(veld::shown(c.text), c.shown) << c.text;
}

TEST(LedgerText, Status) {
    veld::lot_status s{};
    // Each count holds station, result, attempts with that result and the station's configured
    // modules, the last repeated on each row of the station: "bench-1" tried 3 configured and 1
    // failed, 2 modules configured.
    s.counts = {{"bench-1", "configured", 3, 2}, {"bench-1", "failed", 1, 2}, {"bench\x1b", "configured", 2, 1}};
    // Two configured entries of the same IMEI and IMSI, which format_status prints as one conflict
    // listing both stations, times and lots.
    s.twice = {{"coap://a", "n1", "1", "9", "L", "bench-1", "T1", "r/1"},
               {"coap://a", "n1", "1", "9", "L", "bench\x1b", "T2", "s/1"}};
    // Two modules given one endpoint name on one server; the name holds a newline, shown escaped
    // in the clash line.
    s.clashes = {{"coap://a", "n\n", "1", "9", "L", "bench-1", "T1", "r/1"},
                 {"coap://a", "n\n", "2", "9", "M", "bench-2", "T3", "t/1"}};
    // An open claim: IMEI, IMSI, station, run, when it was claimed and when its lease ends.
    s.claims = {{"3", "9", "bench-3", "r3", "T4", "T5"}};
    // A result that came after its claim was given back, its object holding a control byte that is
    // shown escaped.
    s.late = {{"coap://a", "n1", "4", "9", "L", "bench-4", "T6", "r\x01/2"}};
    std::string out;
    veld::format_status("L", s, out);
    // With no progress set, the numbers line is the "no manifest" line with zeros; each station,
    // name and object passes through shown before it is printed.
    EXPECT_EQ(out,
              "lot L\n"
              "no manifest: configured 0, failed 0, open claims 0\n"
              "station bench-1: 2 modules configured; attempts: configured 3, failed 1\n"
              "station bench\\x1B: 1 module configured; attempts: configured 2\n"
              "conflict: module 1;9 configured 2 times: bench-1 at T1 (lot L), bench\\x1B at T2 (lot L)\n"
              "clash: endpoint name n\\x0A on coap://a given 2 times: 1;9 (lot L, bench-1 at T1), "
              "2;9 (lot M, bench-2 at T3)\n"
              "unfinished: 3;9 claimed by bench-3 (run r3) at T4, its lease until T5\n"
              "late: r\\x01/2 of 4;9 by bench-4 at T6, after its claim was given back\n");
    out.clear();
    veld::lot_status planned{};
    // planned 212, configured 150, failed 3, left 62 (212 - 150), open claims 4, none outside the
    // manifest, 180 modules attempted, 120 configured at their first attempt and the yield as the
    // text "66.7", since 120 of 180 is 66.67 %.
    planned.progress = {212, 150, 3, 62, 4, 0, 0, 180, 120, "66.7"};
    // Each entry holds station, login and configured results no claim held: one result is written
    // in the singular, two in the plural.
    planned.unclaimed = {{"bench-5", "bench_5", 1}, {"bench\x1b", "x", 2}};
    veld::format_status("L", planned, out);
    EXPECT_EQ(out, "lot L\nplanned 212, configured 150, failed 3, left 62, open claims 4\n"
                   "first-pass yield 66.7 % (120 of 180 modules attempted configured at their first attempt)\n"
                   "unclaimed: station bench-5 (login bench_5): 1 configured result that no claim of its run held\n"
                   "unclaimed: station bench\\x1B (login x): 2 configured results that no claim of its run held\n"
                   "no conflicts\n");
    // A stored configuration, as the command that makes it: the port only
    // where one was given, a URI quoted for the shell.
    out.clear();
    veld::lot_status approved{};
    // The stored keys map to options (keep_alive to -t, block1 to -u) and the rest take fixed
    // values; with no "port" key, no -p is printed, and the apostrophe in the URI is written as
    // '\'' inside single quotes for the shell.
    approved.config = {{"uri", "coap://h/it's"}, {"keep_alive", "60"}, {"block1", "6"}};
    veld::format_status("L", approved, out);
    EXPECT_EQ(out, "lot L\nconfiguration: veldconf -b 0 -e 0 -d 0 -t 60 -i 'coap://h/it'\\''s' -u 6 -g 5 -x 2\n"
                   "no manifest: configured 0, failed 0, open claims 0\nno conflicts\n");
    // The modules the manifest lacks, apart.
    out.clear();
    veld::lot_progress outside{};
    // Four planned and none configured leave four left; the modules outside the manifest follow in
    // parentheses.
    outside.planned = outside.left = 4;
    outside.outside = 3;
    outside.outside_configured = 1;
    veld::format_numbers(outside, out);
    EXPECT_EQ(out, "planned 4, configured 0, failed 0, left 4, open claims 0, not in the manifest 3 (1 configured)");
    // A stored port is printed as -p before -t, so only the first 72 bytes, up to the URI, are
    // compared.
    approved.config.emplace_back("port", "7000");
    out.clear();
    veld::format_status("L", approved, out);
    EXPECT_EQ(out.substr(0, 72), "lot L\nconfiguration: veldconf -b 0 -e 0 -d 0 -p 7000 -t 60 -i 'coap://h/");
}

TEST(LedgerText, CsvRows) {
    // Separator first, then whether cells are written for a spreadsheet.
    const veld::csv_style plain{',', false}, spreadsheet{',', true}, semicolons{';', true};
    std::string header;
    veld::format_csv_header(plain, header);
    // Twenty columns, the row ended with CR LF whatever the separator.
    EXPECT_EQ(header, "lot,object,device,imei,imsi,endpoint,command,lines,acknowledged,result,reason,started,"
                      "seconds,station,operator,run,version,transcript,slot,code\r\n");
    header.clear();
    veld::format_csv_header(semicolons, header);
    EXPECT_EQ(header.substr(0, 22), "lot;object;device;imei");
    std::string failed = object_line({"490154203237512", "310150123456789", "bench", "coap://h", "n",
                                      veld::result::failed, t0, 2, "run-c"});
    // Replaces the null reason code with "no-answer", so the row shows the reason as text ("no
    // answer") and the code last.
    failed.replace(failed.find("\"code\": null"), 12, "\"code\": \"no-answer\"");
    const struct {
        const char *what;
        std::string lot, line;
        veld::csv_style style;
        std::string row;  // empty: refused
    } cases[] = {
        {"cells quoted where they hold the separator, a quote or a space at an end", "lot;'\"",
         object_line({"490154203237511", "310150123456789", "a,\"b\"", "coap://h", " x;y\\z", done, t0, 1, "run-c"}),
         plain,
         "\"lot;'\"\"\",run-c/1,/dev/ttyUSB0,490154203237511,310150123456789,\" x;y\\z\","
         "veldconf -b 0 -e 0 -d 0 -p 0 -t 0 -i coap://h -n ' x;y\\z' -u 0 -g 0 -x 0,1,1,configured,,"
         "2026-11-30T00:53:20.000Z,0.000,\"a,\"\"b\"\"\",,run-c,1.2,,,\r\n"},
        {"no report object", "L", "{\"a\": 1}", plain, ""},
        {"the reason code last", "L", failed, plain,
         "L,run-c/2,/dev/ttyUSB0,490154203237512,310150123456789,n,veldconf -b 0 -e 0 -d 0 -p 0 -t 0 -i coap://h -n "
         "n -u 0 -g 0 -x 0,1,1,failed,no answer,2026-11-30T00:53:20.000Z,0.000,bench,,run-c,1.2,,,no-answer\r\n"},
        {"for a spreadsheet: identities as texts, a formula's start quoted", "+L",
         object_line({"004901542032375", "001010000000001", "=cmd|' /C calc'!A0", "coap://h", "-n", done, t0, 1,
                      "run-c"}),
         spreadsheet,
         "'+L,run-c/1,/dev/ttyUSB0,\"=\"\"004901542032375\"\"\",\"=\"\"001010000000001\"\"\",'-n,"
         "veldconf -b 0 -e 0 -d 0 -p 0 -t 0 -i coap://h -n -n -u 0 -g 0 -x 0,1,1,configured,,"
         "2026-11-30T00:53:20.000Z,0.000,'=cmd|' /C calc'!A0,,run-c,1.2,,,\r\n"},
        {"for a spreadsheet: an endpoint of 15 digits with a leading zero as a text, short digits as numbers", "7",
         object_line({"004901542032375", "001010000000001", "12", "coap://h", "004901542032375", done, t0, 1, "r"}),
         spreadsheet,
         "7,r/1,/dev/ttyUSB0,\"=\"\"004901542032375\"\"\",\"=\"\"001010000000001\"\"\",\"=\"\"004901542032375\"\"\","
         "veldconf -b 0 -e 0 -d 0 -p 0 -t 0 -i coap://h -n 004901542032375 -u 0 -g 0 -x 0,1,1,configured,,"
         "2026-11-30T00:53:20.000Z,0.000,12,,r,1.2,,,\r\n"},
        {"semicolons: a cell with a semicolon quoted, a comma kept bare", "L",
         object_line({"490154203237511", "310150123456789", "a;b", "coap://h", "x,y", done, t0, 1, "r"}), semicolons,
         "L;r/1;/dev/ttyUSB0;\"=\"\"490154203237511\"\"\";\"=\"\"310150123456789\"\"\";x,y;"
         "veldconf -b 0 -e 0 -d 0 -p 0 -t 0 -i coap://h -n x,y -u 0 -g 0 -x 0;1;1;configured;;"
         "2026-11-30T00:53:20.000Z;0.000;\"a;b\";;r;1.2;;;\r\n"},
    };
    for (const auto &c : cases) {
        std::string row;
        // format_csv_row returns true exactly where a row is expected, and a refused line leaves
        // the output empty.
        EXPECT_EQ(veld::format_csv_row(c.lot, c.line, c.style, row), !c.row.empty()) << c.what;
        EXPECT_EQ(row, c.row) << c.what;
    }
}

// SHA-256 against published vectors, and against another implementation
// at the lengths where the padding spills into a second block.
const struct {
    // Lengths of 55, 56, 63, 64, 65 and 119 bytes sit at the edges where SHA-256's padding byte
    // and its 8-byte length no longer fit in the last 64-byte block, so a second block is needed.
    std::string data;
    const char *digest;
} sha256_cases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Chain, Sha256) {
    for (const auto &c : sha256_cases) {
        std::string hex;
        char pair[3];
        veld::sha256_digest d{};
        // A null or failed digest stops the case here, before the hex is compared.
        ASSERT_TRUE(veld::sha256(c.data, d));
        // Each of the 32 bytes as two lower-case hex digits; pair holds the two digits and the NUL
        // snprintf writes.
        for (unsigned char b : d) std::snprintf(pair, sizeof pair, "%02x", b), hex += pair;
        EXPECT_EQ(hex, c.digest) << c.data.size() << " bytes";
    }
}

// A receipt as a line, and read back; what is no receipt is refused.
TEST(Chain, ReceiptsAsText) {
    // The digest of link 11 with no link before it, which r then names as previous, so its own
    // digest chains from it.
    const std::string before = veld::link_digest("L", "run-a/0", b, 11, "");
    // Object, lot, link, digest, whether the result was new, and the digest before; the lot holds
    // a semicolon and a quote so the line must escape it.
    const veld::receipt r{"run-a/1", "L;\"x", 12, veld::link_digest("L", "run-a/1", a, 12, before), true, before};
    std::string text;
    // The aside line gets its own id ("run-s/2") and names the receipted result under "receipt";
    // whether the result was new is not written.
    veld::format_receipt(r, "run-s/2", text);
    EXPECT_EQ(text, "{\"object\": \"run-s/2\", \"receipt\": \"run-a/1\", \"lot\": \"L;\\\"x\", \"link\": 12, "
                    "\"digest\": \"" + r.digest + "\", \"previous\": \"" + before + "\"}\n");
    veld::report_object o;
    veld::receipt back{};
    // The trailing newline is dropped, since the parsers take one line without it.
    ASSERT_TRUE(veld::parse_aside_line(text.substr(0, text.size() - 1), o));
    ASSERT_TRUE(veld::receipt_of(o, back));
    EXPECT_EQ(back.object + " " + back.lot + " " + std::to_string(back.link) + " " + back.digest + " " + back.previous,
              r.object + " " + r.lot + " 12 " + r.digest + " " + before);
    // One written before receipts said the link before is read all the same.
    ASSERT_TRUE(veld::parse_aside_line("{\"receipt\": \"r/1\", \"lot\": \"L\", \"link\": 1, \"digest\": \"" +
                                           r.digest + "\"}",
                                       o));
    EXPECT_TRUE(veld::receipt_of(o, back));
    EXPECT_EQ(back.previous, "");
    // A receipt line carries no result, so the report parser refuses it while the aside parser
    // takes it.
    EXPECT_FALSE(veld::parse_report_line(text.substr(0, text.size() - 1), o));  // no result
    std::string no_link = text, not_hex = text, previous_not_hex = text;
    // The first "12" in the text is the link, since no text before it holds those digits; link 0
    // is refused.
    no_link.replace(no_link.find("12"), 2, "0");
    // One digest character turned into "x", so the digest is no longer hex.
    not_hex.replace(not_hex.find(r.digest), 1, "x");
    previous_not_hex.replace(previous_not_hex.find(before), 1, "x");
    for (const std::string &bad : {no_link, not_hex, previous_not_hex,
                                   std::string("{\"receipt\": \"r/1\", \"lot\": \"L\", \"link\": 1, \"digest\": \"ab\"}")}) {
        EXPECT_FALSE(veld::parse_aside_line(bad, o) && veld::receipt_of(o, back)) << bad;
    }
}

// A lot's chain of four results, made by the rule, kept with a receipt
// each and in a report, and what the walk finds when one thing about it
// is changed.
struct walked_lot {
    // The lot's results in the order they are walked, each with its link, digest and columns.
    std::vector<veld::chain_row> rows;
    veld::chain_head head;
    // The receipts as a station holds them, each with the file and line it was written at.
    std::vector<veld::held_receipt> receipts;
    std::vector<std::pair<std::string, veld::report_result>> lines;  // the report's results, by object
};

walked_lot chained_lot() {
    // A head of link 0 and an empty digest, which is the previous digest the first link is
    // computed from.
    walked_lot lot{{}, {0, ""}, {}, {}};
    for (long long n = 1; n <= 4; ++n) {
        const std::string object = "r/" + std::to_string(n);
        // IMEIs ending 1 to 4, so each link's module is named in the faults.
        const std::string imei = "49015420323751" + std::to_string(n);
        const std::string line = object_line({imei.c_str(), "310150123456789", "bench", "coap://192.0.2.10", "n",
                                              veld::result::configured, t0 + n, static_cast<std::size_t>(n), "r"});
        const std::string previous = lot.head.digest;
        // Each link's digest is computed from the one before, and the head moves with it, so after
        // the loop the head is link 4 with the last digest.
        lot.head = {n, veld::link_digest("L", object, line, n, previous)};
        // The start written by hand from t0 + n milliseconds, so the row's columns agree with what
        // its line says.
        const std::string started = "2026-11-30T00:53:20.00" + std::to_string(n) + "Z";
        lot.rows.push_back({object, imei, line, n, lot.head.digest,
                            {"310150123456789", "bench", "r", "/dev/ttyUSB0", "n", "coap://192.0.2.10", "configured",
                             started, ""}});
        // Receipts sit at even lines of the report "rep" (2, 4, 6, 8) and each result at the odd
        // line before its receipt.
        lot.receipts.push_back({{object, "L", n, lot.head.digest, true, previous}, "rep", 2 * n});
        lot.lines.push_back({object, {line, "rep", "r", 2 * n - 1, false, false}});
    }
    return lot;
}

// Each digest from link `from` on computed again, and the head with it.
void chain_again(walked_lot &lot, std::size_t from) {
    // Link 1 starts from empty text; any later one from the unchanged digest of the row before, so
    // chain_again(lot, 1) recomputes links 2 to 4 from link 1's digest.
    std::string previous = from == 0 ? "" : lot.rows[from - 1].digest;
    for (std::size_t i = from; i < lot.rows.size(); ++i) {
        lot.rows[i].digest = previous = veld::link_digest("L", lot.rows[i].object, lot.rows[i].line,
                                                          lot.rows[i].link, previous);
    }
    // The head follows the last row, so a walk over the recomputed chain ends where the rows do.
    lot.head = {lot.rows.back().link, previous};
}

const struct {
    const char *what;
    // The change made to a freshly chained lot before it is walked.
    void (*change)(walked_lot &);
    // Whether the receipts and the report's lines are given to the walk; without them only the
    // chain itself can show a change.
    bool with_receipts;
    // The walk's fault text, or empty where the walk passes.
    const char *fault;
} walk_cases[] = {
    {"nothing changed", [](walked_lot &) {}, true, ""},
    {"a line changed", [](walked_lot &l) { l.rows[1].line += " "; }, false,
     "result r/2 (IMEI 490154203237512, link 2) does not follow from its line and the link before it: changed, or "
     "slipped in"},
    {"a result removed", [](walked_lot &l) { l.rows.erase(l.rows.begin() + 2); }, false,
     "link 3 is missing, before result r/4 (IMEI 490154203237514, link 4): removed"},
    {"two results removed", [](walked_lot &l) { l.rows.erase(l.rows.begin() + 1, l.rows.begin() + 3); }, false,
     "links 2 to 3 are missing, before result r/4 (IMEI 490154203237514, link 4): removed"},
    {"the last result removed", [](walked_lot &l) { l.rows.pop_back(); }, false,
     "link 4 is missing at the chain's end, after result r/3: removed"},
    {"the last removed and the head set back", [](walked_lot &l) { l.rows.pop_back(), l.head = {3, l.rows[2].digest}; },
     true, "result r/4 of the receipt in rep line 8 (link 4) is not in the ledger: removed"},
    {"a copy at the next link", [](walked_lot &l) { l.rows.push_back(l.rows[3]), l.rows[4].object = "x/1", l.rows[4].link = 5, l.head.link = 5; },
     false, "result x/1 (IMEI 490154203237514, link 5) does not follow from its line and the link before it: changed, or "
     "slipped in"},
    {"a copy holding a link twice", [](walked_lot &l) { l.rows.insert(l.rows.begin() + 2, l.rows[1]), l.rows[2].object = "x/1"; },
     false, "link 2 is held twice, by result r/2 and by result x/1 (IMEI 490154203237512): one of them was slipped in"},
    {"a copy with no link", [](walked_lot &l) { l.rows.push_back(l.rows[0]), l.rows[4].object = "x/1", l.rows[4].link = 0; },
     false, "result x/1 (IMEI 490154203237511) has no link: slipped in, or taken while another session held the lot's "
     "chain past verify's wait"},
    {"a row with no link that came first", [](walked_lot &l) { l.rows.push_back({"old/1", "", "{}", 0, "", {}}); }, true,
     "result old/1 (no IMEI) has no link: slipped in, or taken while another session held the lot's chain past "
     "verify's wait"},
    {"a line changed, the chain computed again", [](walked_lot &l) { l.rows[1].line += " ", chain_again(l, 1); }, false,
     ""},
    {"a line changed, the chain computed again, against the receipts",
     [](walked_lot &l) { l.rows[1].line += " ", chain_again(l, 1); }, true,
     "result r/2 (IMEI 490154203237512, link 2) differs from its receipt in rep line 4: it, or a result before it, was "
     "changed and the chain computed again"},
    {"a result removed, the links closed up and the chain computed again",
     [](walked_lot &l) {
         // r/2 removed, then each later link moved down by one and chained again, so the chain is
         // whole again and only the receipts can show it.
         l.rows.erase(l.rows.begin() + 1);
         for (std::size_t i = 1; i < l.rows.size(); ++i) --l.rows[i].link;
         chain_again(l, 1);
     },
     true,
     "link 2 holds result r/3 (IMEI 490154203237513), but the receipt in rep line 4 has result r/2 there: a result was "
     "removed or slipped in before it"},
    {"a column its line does not say", [](walked_lot &l) { l.rows[1].columns.result = "failed"; }, false,
     "result r/2 (IMEI 490154203237512, link 2) holds a result its line does not say: changed"},
    {"a start its line does not say", [](walked_lot &l) { l.rows[2].columns.started = "2026-11-30T00:53:21.003Z"; },
     false, "result r/3 (IMEI 490154203237513, link 3) holds a start its line does not say: changed"},
    {"the report's line differs from the ledger's",
     [](walked_lot &l) { l.lines[1].second.line.insert(1, " "); }, true,
     "result r/2 (IMEI 490154203237512, link 2) differs from its line in rep line 3: it was changed and the chain "
     "computed again"},
    {"a report's result the ledger does not hold",
     [](walked_lot &l) { l.lines.push_back({"r/9", {l.lines[0].second.line, "rep", "r", 9, true, false}}); }, true,
     "result r/9 of rep line 9 is not in the ledger: removed, or its report not synced"},
    {"a report's result of no known lot the ledger does not hold",
     [](walked_lot &l) { l.lines.push_back({"r/9", {l.lines[0].second.line, "rep", "r", 9, false, false}}); }, true,
     ""},
    {"a result of the report's run the report does not hold", [](walked_lot &l) { l.lines.erase(l.lines.begin() + 3); },
     true, "result r/4 (IMEI 490154203237514, link 4) names run r, whose report rep holds no such result: slipped in"},
    {"two receipts of one link that differ", [](walked_lot &l) { l.receipts.push_back({{"x/1", "L", 2, l.rows[1].digest, false, ""}, "other", 1}); },
     true, "the receipts in rep line 4 and other line 1 name link 2 with different results: one of the files was changed"},
};

TEST(Chain, Walk) {
    for (const auto &c : walk_cases) {
        walked_lot lot = chained_lot();
        c.change(lot);
        veld::chain_walk w{};
        w.lot = "L";
        for (const veld::held_receipt &h : lot.receipts) {
            // Receipts go first, then the report's lines, so each row can be compared with both as
            // it is walked.
            if (c.with_receipts) veld::walk_receipt(w, h);
        }
        for (const auto &given : lot.lines) {
            if (c.with_receipts) veld::walk_report_line(w, given.first, given.second);
        }
        // Rows in link order, those with no link (0) after all others, since 1 << 62 is above any
        // link here; the sort is stable, so two rows holding one link keep their order and the
        // first is named first.
        std::stable_sort(lot.rows.begin(), lot.rows.end(), [](const veld::chain_row &x, const veld::chain_row &y) {
            return (x.link == 0 ? 1LL << 62 : x.link) < (y.link == 0 ? 1LL << 62 : y.link);
        });
        for (const veld::chain_row &row : lot.rows) veld::walk_row(w, row);
        // walk_end compares the last row with the head, which is how a result removed at the
        // chain's end is found.
        veld::walk_end(w, lot.head);
        EXPECT_EQ(w.fault, c.fault) << c.what;
        if (w.fault.empty()) {
            // A passing walk has chained exactly the four links and, where receipts were given,
            // matched all four.
            EXPECT_EQ(w.chained, 4) << c.what;
            EXPECT_EQ(w.receipts_matched, c.with_receipts ? 4u : 0u) << c.what;
        }
    }
}

// Three IMEIs on the one IMSI the other helpers use, for the claim cases.
const char m1[] = "490154203237511";
const char m2[] = "490154203237512";
const char m3[] = "490154203237513";
const auto claimed = veld::claim_outcome::claimed;
const auto busy = veld::claim_outcome::busy;

std::string object_of(const char *imei, const char *station, const char *run, veld::result what,
                      const char *device = "/dev/ttyUSB0", std::size_t number = 1) {
    // A result object on the fixed IMSI, server and endpoint "n"; device and the object's number
    // can be set, so one run can report from a second port or a second time.
    return object_line({imei, "310150123456789", station, "coap://192.0.2.10", "n", what, t0, number, run, device});
}

// A value holding a NUL (which no text the ledger keeps can) is the
// ledger's fault, named by its column and its row's first value; the
// values are read at their lengths, not cut at a NUL.
TEST(LedgerText, AValueHoldingANulIsTheLedgersFault) {
    const struct {
        const char *what;
        std::vector<std::string> values;  // object, line
        const char *fault;
    } cases[] = {
        {"sound values", {"r1/1", "{}"}, ""},
        {"a NUL in the line",
         {"r1/1", std::string("{\"a\": \"x\0y\"}", 13)},
         "the ledger sent a value holding a NUL byte, in column line of the row whose object is r1/1: a fault of "
         "the ledger"},
        {"a NUL at the id's end, shown", {std::string("r\x1b/1\0", 5), "{}"},
         "the ledger sent a value holding a NUL byte, in column object of the row whose object is r\\x1B/1\\x00: "
         "a fault of the ledger"},
    };
    for (const auto &c : cases) {
        // A libpq result built without a server, so values holding a NUL can be set, which no
        // server query would give back.
        PGresult *r = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
        PGresAttDesc columns[2] = {};
        columns[0].name = const_cast<char *>("object");
        columns[1].name = const_cast<char *>("line");
        ASSERT_EQ(PQsetResultAttrs(r, 2, columns), 1);
        for (int i = 0; i < 2; ++i) {
            // Each value is set with its length, so a NUL inside it is kept rather than ending the
            // value.
            ASSERT_EQ(PQsetvalue(r, 0, i, const_cast<char *>(c.values[static_cast<std::size_t>(i)].data()),
                                 static_cast<int>(c.values[static_cast<std::size_t>(i)].size())),
                      1);
        }
        veld::reason why{};
        // The check passes exactly where no fault is expected; the fault names the column and the
        // row's first value, shown.
        EXPECT_EQ(veld::values_hold_no_nul(r, why), *c.fault == '\0') << c.what;
        EXPECT_STREQ(why.text, c.fault) << c.what;
        // The built result is freed per case.
        PQclear(r);
    }
}

// The contract: the same table against each ledger.
class LedgerContract : public testing::TestWithParam<const char *> {
  protected:
    // Used by the memory run, but its lease_seconds and now_ms are also read and moved on the
    // PostgreSQL run, since renew compares the answered lease with lease_seconds.
    memory_ledger memory;
    // The connection to this case's own database, the one the operations run on unless a test
    // switches l.
    veld::postgres_ledger pg{};
    // The connection to the server named by VELDCONF_TEST_LEDGER, used to make and drop the case's
    // database and roles.
    veld::postgres_ledger server{};
    std::string database;
    std::vector<std::string> roles;  // made by the case, dropped after its database
    // The operations under test; tests point it at other connections to act as other logins.
    veld::ledger l{};
    temp_folder folder;

    void SetUp() override {
        // The memory run returns before any server is reached, leaving both connections unopened,
        // which TearDown checks before closing.
        if (std::strcmp(GetParam(), "memory") == 0) {
            l = memory_operations(memory);
            return;
        }
        l = veld::postgres_operations(pg);
        const char *conninfo = std::getenv("VELDCONF_TEST_LEDGER");
        ASSERT_NE(conninfo, nullptr) << "VELDCONF_TEST_LEDGER names no server";
        veld::reason why{};
        ASSERT_TRUE(veld::postgres_open(conninfo, server, why)) << why.text;
        // The process id and a counter across cases give each case a database of its own, so cases
        // and processes sharing one server do not meet.
        static int made = 0;
        database = "contract_" + std::to_string(getpid()) + "_" + std::to_string(++made);
        ASSERT_TRUE(sql(server, "CREATE DATABASE " + database));
        // The same connection text with the case's database named, so every operation runs inside
        // it.
        ASSERT_TRUE(veld::postgres_open((std::string(conninfo) + " dbname=" + database).c_str(), pg, why)) << why.text;
        int from = -1;
        std::string warned;
        // No station or reader role and a lease of 0, which leaves the default lease; from tells
        // the version found before, 0 on a new database.
        ASSERT_TRUE(veld::postgres_init(pg, {nullptr, nullptr, 0}, from, warned, why)) << why.text;
        EXPECT_EQ(from, 0);
    }
    void TearDown() override {
        // Closed before the database is dropped, since PostgreSQL refuses to drop a database that
        // has a session open on it.
        if (pg.connection != nullptr) veld::postgres_close(pg);
        if (server.connection != nullptr) {
            sql(server, "DROP DATABASE IF EXISTS " + database);
            // Each role is dropped after the database, since privileges granted inside it would
            // keep a role from being dropped.
            for (const std::string &role : roles) sql(server, "DROP ROLE IF EXISTS " + role);
            veld::postgres_close(server);
        }
    }

    static bool sql(veld::postgres_ledger &on, const std::string &statement);

    bool lot(const char *name) {
        // True only where the lot was made by this call: a second call with the same name answers
        // false.
        bool created = false;
        std::size_t added = 0;
        veld::reason why{};
        return l.add_lot(l.context, name, {}, {}, created, added, why) && created;
    }
    // Syncs the lines as a report into lot; the objects added, or -1 with
    // the refusal in fault.
    // Batches of 4 rows, so that a few lines make several batches.
    long sync(const std::vector<std::string> &lines, const char *lot_name, std::string &fault) {
        write_file(folder.file("r.jsonl"), report_of(lines));
        veld::sync_counts counts{};
        veld::reason why{};
        // The report is written anew each call; false and a batch of 4 rows are passed, so six
        // lines take two batches.
        if (!veld::sync_report(l, folder.file("r.jsonl").c_str(), lot_name, counts, why, false, 4)) {
            fault = why.text;
            return -1;
        }
        return static_cast<long>(counts.added);
    }
    // For syncs that must not be refused: any refusal fails the case, and -1 is returned.
    long sync(const std::vector<std::string> &lines, const char *lot_name) {
        std::string fault;
        const long added = sync(lines, lot_name, fault);
        EXPECT_EQ(fault, "");
        return added;
    }
    // Syncs the lines as a report into lot: the receipts answered, in order.
    std::vector<veld::receipt> receipts_of_sync(const std::vector<std::string> &lines, const char *lot_name) {
        write_file(folder.file("r.jsonl"), report_of(lines));
        veld::sync_counts counts{};
        veld::reason why{};
        std::vector<veld::receipt> receipts;
        // A lambda without captures converts to a plain function pointer; the vector passes as the
        // void pointer handed back to it.
        const auto keep = [](void *to, const veld::receipt &r) {
            static_cast<std::vector<veld::receipt> *>(to)->push_back(r);
        };
        EXPECT_TRUE(veld::sync_report(l, folder.file("r.jsonl").c_str(), lot_name, counts, why, false, 4, keep,
                                      &receipts))
            << why.text;
        return receipts;
    }
    // The lot's chain as verify walks it.
    veld::chain_walk walk_of(const char *lot_name) {
        veld::chain_walk w{};
        w.lot = lot_name;
        veld::chain_head head{};
        veld::reason why{};
        const auto each = [](void *to, const veld::chain_row &row) {
            veld::walk_row(*static_cast<veld::chain_walk *>(to), row);
        };
        // Every chain row is walked as read_chain hands it over, and the walk is closed with the
        // head it read.
        EXPECT_TRUE(l.read_chain(l.context, lot_name, head, each, &w, why)) << why.text;
        veld::walk_end(w, head);
        return w;
    }
    std::vector<std::string> lines_of(const char *lot_name) {
        std::vector<std::string> lines;
        veld::reason why{};
        // False asks for every line of the lot; the progress test passes true for each module's
        // latest.
        EXPECT_TRUE(l.read_lines(
            l.context, lot_name, false,
            [](void *to, const std::string &line) { static_cast<std::vector<std::string> *>(to)->push_back(line); },
            &lines, why))
            << why.text;
        return lines;
    }
    bool on_postgres() const { return std::strcmp(GetParam(), "postgres") == 0; }
    // A lease of one second, for the cases that let one run out.
    void short_lease() {
        // Set on the memory ledger in either run, so renew's check of the lease holds on both.
        memory.lease_seconds = 1;
        int from = 0;
        veld::reason why{};
        if (on_postgres()) {
            std::string warned;
            // Init run again with a lease of one second; the database is current, so no step runs.
            ASSERT_TRUE(veld::postgres_init(pg, {nullptr, nullptr, 1}, from, warned, why)) << why.text;
        }
    }
    void pass(double seconds) {
        // The memory ledger's clock moves by the seconds given (1.2 gives 1200 ms); the server's
        // own time passes by sleeping.
        memory.now_ms += static_cast<long long>(seconds * 1000);
        if (on_postgres()) usleep(static_cast<useconds_t>(seconds * 1e6));
    }
    // One claim, as a call of one.
    bool claim_one(const veld::claim_request &q, veld::claim_answer &answer, veld::reason &why) {
        std::vector<veld::claim_answer> answers;
        // at throws if the ledger answered no claim, so a missing answer fails loudly rather than
        // reading past the end.
        if (!l.claim(l.context, {q}, answers, why)) return false;
        answer = answers.at(0);
        return true;
    }
    veld::claim_answer claim_of(const char *imei, const char *run, const char *command = "veldconf -p 5683 -i x",
                                const char *name = "", const char *lot_name = "L", const char *uri = "coap://a",
                                const char *device = "/dev/ttyUSB0") {
        veld::claim_answer answer{};
        veld::reason why{};
        // The station is "bench-" joined to the run, so run "r1" claims as station "bench-r1"; the
        // last field true means the port is fixed.
        const veld::claim_request q{lot_name, imei, "310150123456789", std::string("bench-") + run, run, device,
                                    command, uri, name, true};
        EXPECT_TRUE(claim_one(q, answer, why)) << why.text;
        return answer;
    }
    void result_of(const std::string &line, const char *lot_name = "L") {
        veld::report_object o;
        veld::result_row row;
        veld::reason why{};
        ASSERT_TRUE(veld::parse_report_line(line, o));
        // row_of needs the lot, since the line may not name one.
        ASSERT_TRUE(veld::row_of(o, lot_name, row, why)) << why.text;
        std::vector<veld::receipt> taken;
        // Receipts are discarded; only acceptance matters here.
        ASSERT_TRUE(l.add_rows(l.context, {row}, taken, why)) << why.text;
    }
    // The run's heartbeat: true with what its answer named, the modules
    // the run still holds.
    bool renew(const char *run, const char *station, std::vector<std::string> *held = nullptr,
               const char *machine = "m1", const char *process = "p1") {
        veld::renewal answer{};
        veld::reason why{};
        // A run is created by its first renewal; the machine and process default to "m1" and "p1".
        const bool renewed = l.renew(l.context, {run, station, "L", machine, process}, answer, why);
        EXPECT_TRUE(renewed) << why.text;
        // Both ledgers must answer the lease the memory ledger holds: its default, or one second
        // after short_lease.
        EXPECT_EQ(answer.lease_seconds, memory.lease_seconds);
        if (held != nullptr) *held = answer.held;
        return renewed;
    }
    veld::claim_request request(const char *imei, const char *run, const char *station,
                                const char *device = "/dev/ttyUSB0") {
        return {"L", imei, "310150123456789", station, run, device, "veldconf -p 5683 -i x", "coap://a", "", true};
    }
    // The lot's status as status prints it, its progress line aside
    // (progress_of has it).
    std::string status_of(const char *lot_name) {
        veld::lot_status s{};
        veld::reason why{};
        EXPECT_TRUE(l.read_status(l.context, lot_name, s, why)) << why.text;
        // Progress cleared, so the numbers line is always "no manifest" with zeros and can be cut
        // out; status_of relies on that line being printed.
        s.progress = {};
        std::string out;
        veld::format_status(lot_name, s, out);
        const std::string none = "no manifest: configured 0, failed 0, open claims 0\n";
        return out.replace(out.find(none), none.size(), "");
    }
    veld::lot_progress progress_of(const char *lot_name) {
        veld::lot_status s{};
        veld::reason why{};
        EXPECT_TRUE(l.read_status(l.context, lot_name, s, why)) << why.text;
        return s.progress;
    }
};

TEST_P(LedgerContract, ReplayChangesNothing) {
    // The second call for "L" answers false, since the lot exists already.
    ASSERT_TRUE(lot("L"));
    EXPECT_FALSE(lot("L"));
    EXPECT_EQ(sync({a, b}, "L"), 2);
    // The same two lines again add nothing.
    EXPECT_EQ(sync({a, b}, "L"), 0);
    const std::string c = object_line({"490154203237513", "310150123456789", "bench-2", "coap://192.0.2.10", "n3",
                                       done, t0 + 5000, 1, "run-b"});
    // a is held and c new, so one object is added.
    EXPECT_EQ(sync({a, c}, "L"), 1);
    // Lines come back in the order they were added, the replays adding no copies.
    EXPECT_EQ(lines_of("L"), (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(status_of("L"), "lot L\nstation bench-1: 1 module configured; attempts: configured 1, failed 1\n"
                              "station bench-2: 1 module configured; attempts: configured 1\nno conflicts\n");
}

// Each result a sync is given is answered with its receipt, in the
// report's order: a new one its lot's next link, each lot a chain of its
// own; one held before, its receipt again. The chain read back walks
// whole: the ledger's digests are the rule's.
TEST_P(LedgerContract, EachResultIsAnsweredWithItsPlaceInItsLotsChain) {
    ASSERT_TRUE(lot("L"));
    ASSERT_TRUE(lot("M"));
    const std::string c = object_line({"490154203237513", "310150123456789", "bench-2", "coap://192.0.2.10", "n3",
                                       done, t0 + 5000, 1, "run-m"});
    const auto said = [](const std::vector<veld::receipt> &receipts) {
        std::string text;
        for (const veld::receipt &r : receipts) {
            text += r.object + " " + r.lot + " " + std::to_string(r.link) + (r.fresh ? " new" : " held") + "; ";
        }
        return text;
    };
    // b appears twice in one report yet is answered once, the first new result of L getting link
    // 1.
    const std::vector<veld::receipt> first = receipts_of_sync({b, a, b}, "L");
    EXPECT_EQ(said(first), "run-a/2 L 1 new; run-a/1 L 2 new; ");
    // M's first result gets link 1 of its own chain, whatever L holds.
    EXPECT_EQ(said(receipts_of_sync({c}, "M")), "run-m/1 M 1 new; ");
    const std::vector<veld::receipt> again = receipts_of_sync({a, b}, "L");
    // Receipts again, in the report's order, marked held and with the digests first given.
    EXPECT_EQ(said(again), "run-a/1 L 2 held; run-a/2 L 1 held; ");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].digest, first[1].digest);
    // Link 1 is digested from empty text as the previous digest, so the ledger's digest must equal
    // the rule's.
    EXPECT_EQ(first[0].digest, veld::link_digest("L", "run-a/2", b, 1, ""));
    std::vector<veld::receipt> taken;
    veld::result_row row, next;
    veld::report_object o;
    veld::reason why{};
    const std::string d = object_line({"490154203237514", "310150123456789", "bench-2", "coap://192.0.2.10", "n4",
                                       done, t0 + 6000, 2, "run-m"});
    const std::string e = object_line({"490154203237515", "310150123456789", "bench-2", "coap://192.0.2.10", "n5",
                                       done, t0 + 7000, 3, "run-m"});
    ASSERT_TRUE(veld::parse_report_line(d, o) && veld::row_of(o, "L", row, why)) << why.text;
    ASSERT_TRUE(veld::parse_report_line(e, o) && veld::row_of(o, "L", next, why)) << why.text;
    // Sent again, as a station does whose answer was lost with its
    // connection: the receipt of the result held, nothing added.
    for (const bool fresh : {true, false}) {
        ASSERT_TRUE(l.add_rows(l.context, {row}, taken, why)) << why.text;
        EXPECT_EQ(said(taken), std::string("run-m/2 L 3 ") + (fresh ? "new; " : "held; "));
        // Both times the digest chains from link 2's, the second receipt of the first sync.
        EXPECT_EQ(taken[0].digest, veld::link_digest("L", "run-m/2", d, 3, first[1].digest));
    }
    // Several at once, one of them held: each answered at its place.
    ASSERT_TRUE(l.add_rows(l.context, {row, next}, taken, why)) << why.text;
    // A held row and a new one in one call: the held row keeps link 3, the new one gets link 4.
    EXPECT_EQ(said(taken), "run-m/2 L 3 held; run-m/3 L 4 new; ");
    // One whose object is held with other text refuses them all.
    veld::result_row changed = next, third;
    // A space before the closing brace makes next's line differ from the one the ledger holds.
    changed.line.insert(changed.line.size() - 1, " ");
    const std::string f = object_line({"490154203237516", "310150123456789", "bench-2", "coap://192.0.2.10", "n6",
                                       done, t0 + 8000, 4, "run-m"});
    ASSERT_TRUE(veld::parse_report_line(f, o) && veld::row_of(o, "L", third, why)) << why.text;
    // Refused as a whole: third is not added either, which the walk below shows by its four links.
    EXPECT_FALSE(l.add_rows(l.context, {third, changed}, taken, why));
    EXPECT_NE(std::string(why.text).find("other text"), std::string::npos) << why.text;
    const veld::chain_walk w = walk_of("L");
    EXPECT_EQ(w.fault, "");
    // Four links in L: b, a, d and e; third was not added.
    EXPECT_EQ(w.chained, 4);
    EXPECT_EQ(walk_of("M").chained, 1);
}

TEST_P(LedgerContract, RefusalsChangeNothing) {
    ASSERT_TRUE(lot("L"));
    std::string fault;
    // No result is added for a lot the ledger lacks, and the refusal names the command that makes
    // it.
    EXPECT_EQ(sync({a}, "M", fault), -1);
    EXPECT_EQ(fault, "line 1: no lot M in the ledger; make it with: veldconf-ledger lot --new M");
    EXPECT_EQ(sync({a}, "L"), 1);
    std::string other = a;
    other.replace(other.find("bench-1"), 7, "bench-9");
    EXPECT_EQ(sync({b, other}, "L", fault), -1);
    EXPECT_EQ(fault, "line 2: object run-a/1 is in the ledger with other text than the report's");
    std::string b_other = b;
    b_other.replace(b_other.find("bench-1"), 7, "bench-9");
    EXPECT_EQ(sync({b, b_other}, "L", fault), -1);
    EXPECT_EQ(fault, "line 2: object run-a/2 is in the ledger with other text than the report's");
    // Of two faults, the first line's is named.
    std::string lotless = b;
    lotless.insert(lotless.size() - 1, ", \"lot\": \"M\"");
    EXPECT_EQ(sync({b, b_other, lotless}, "L", fault), -1);
    EXPECT_EQ(fault, "line 2: object run-a/2 is in the ledger with other text than the report's");
    EXPECT_EQ(sync({b, lotless, b_other}, "L", fault), -1);
    EXPECT_EQ(fault, "line 2: no lot M in the ledger; make it with: veldconf-ledger lot --new M");
    // After all the refusals, L holds only a.
    EXPECT_EQ(lines_of("L"), std::vector<std::string>{a});
    // A line twice in one report adds once.
    EXPECT_EQ(sync({b, b}, "L"), 1);
}

TEST_P(LedgerContract, ReportOfManyBatchesWholeOrNone) {
    ASSERT_TRUE(lot("L"));
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 6; ++i) {
        lines.push_back(object_line({"490154203237511", "310150123456789", "bench-1", "coap://192.0.2.10", "n1",
                                     veld::result::failed, t0 + static_cast<long long>(i), i + 1, "run-many"}));
    }
    std::vector<std::string> refused = lines;
    refused.push_back(lines.back().substr(lines.back().find(", ") + 2).insert(0, "{"));  // no id
    std::string fault;
    EXPECT_EQ(sync(refused, "L", fault), -1);
    EXPECT_EQ(fault, "line 7: the object has no id (\"object\")");
    // A refusal in a later batch leaves nothing of the earlier one: the report goes in whole or
    // not at all.
    EXPECT_TRUE(lines_of("L").empty());
    EXPECT_EQ(sync(lines, "L"), 6);
    EXPECT_EQ(lines_of("L"), lines);
}

// A lot's numbers by each module's result: its latest result that tells
// of it (configured, or failed for its own cause), else its latest;
// against the manifest, planned = configured + left, the modules it lacks
// apart; the first result that told of a module decides its first pass.
TEST_P(LedgerContract, ProgressCountsModulesByTheirResultAgainstTheManifest) {
    const std::vector<veld::manifest_entry> rows = {{2, "490154203237511", {}}, {3, "490154203237512", {}},
                                                    {4, "490154203237513", {}}, {5, "490154203237515", {}},
                                                    {6, "490154203237516", {}}};
    std::size_t added = 0;
    bool created = false;
    veld::reason why{};
    ASSERT_TRUE(l.add_lot(l.context, "L", {}, rows, created, added, why)) << why.text;
    using code = veld::result_code;
    // Each result object uses its IMEI as endpoint, run "run-a", and an optional code and station.
    const auto result = [](const char *imei, veld::result what, long long at, std::size_t n,
                           code why_not = code::none, const char *station = "bench-1") {
        made_object m{imei, "310150123456789", station, "coap://192.0.2.10", imei, what, at, n, "run-a"};
        m.code = why_not;
        return object_line(m);
    };
    using r = veld::result;
    const std::vector<std::string> day = {
        result("490154203237511", r::failed, t0, 1, code::timeout),
        result("490154203237511", done, t0 + 1000, 2),
        // a skip of another station after the configuration tells nothing
        result("490154203237511", r::skipped, t0 + 1500, 3, code::busy, "bench-2"),
        result("490154203237512", r::failed, t0 + 2000, 4, code::refused),
        // nor does the ledger out of reach after the module's own failure
        result("490154203237512", r::failed, t0 + 2500, 5, code::ledger_unreachable, "bench-2"),
        result("490154203237599", done, t0 + 3000, 6, code::none, "bench-2"),
        result("490154203237598", r::failed, t0 + 3100, 7, code::not_in_manifest),
        // taken in after its failure, yet started before it
        result("490154203237514", r::failed, t0 + 5000, 8, code::no_sim),
        result("490154203237514", r::skipped, t0 + 4000, 9, code::configured_before),
        // the second port's skip comes first: the first pass is the other's
        result("490154203237515", r::skipped, t0 + 6000, 10, code::same_module),
        result("490154203237515", done, t0 + 6001, 11),
        result("490154203237516", r::interrupted, t0 + 7000, 12, code::interrupted)};
    // All twelve lines are new objects, numbered 1 to 12.
    EXPECT_EQ(sync(day, "L"), 12);
    // An open claim for 513, so the open count is 1.
    EXPECT_EQ(claim_of("490154203237513", "r2").outcome, veld::claim_outcome::claimed);
    const veld::lot_progress p = progress_of("L");
    // planned 5, configured 2 (511 and 515), failed 1 (512), left 5 - 2 = 3.
    EXPECT_EQ(p.planned, 5);
    EXPECT_EQ(p.configured, 2);  // 511 and 515 of the manifest
    EXPECT_EQ(p.failed, 1);      // 512, by its own refusal
    EXPECT_EQ(p.left, 3);        // 512, 513 and 516
    EXPECT_EQ(p.open, 1);        // 513's claim
    EXPECT_EQ(std::make_tuple(p.outside, p.outside_configured), std::make_tuple(3LL, 1LL));  // 514, 598, 599
    // Two of the five attempted modules configured at their first attempt give the yield as the
    // text "40.0".
    EXPECT_EQ(std::make_tuple(p.attempted, p.first_pass, p.yield), std::make_tuple(5LL, 2LL, std::string("40.0")));
    EXPECT_EQ(status_of("L"), "lot L\nstation bench-1: 2 modules configured; attempts: configured 2, failed 4, "
                              "interrupted 1, skipped 2\nstation bench-2: 1 module configured; attempts: "
                              "configured 1, failed 1, skipped 1\nno conflicts\n");
    const veld::lot_progress none = progress_of("M");
    EXPECT_EQ(none.planned + none.configured + none.failed + none.left + none.open + none.attempted, 0);
    // The same lot as the list of what is left, each module's result and
    // the list of lots read it.
    std::vector<std::string> left;
    ASSERT_TRUE(l.read_left(l.context, "L", left, why)) << why.text;
    // The manifest modules not configured: 512, 513 and 516.
    EXPECT_EQ(left, (std::vector<std::string>{"490154203237512", "490154203237513", "490154203237516"}));
    std::vector<std::string> latest;
    ASSERT_TRUE(l.read_lines(
        l.context, "L", true,
        [](void *to, const std::string &line) { static_cast<std::vector<std::string> *>(to)->push_back(line); },
        &latest, why))
        << why.text;
    // Each module's latest result by start time, not by the order added: for 514 the failure
    // started at t0 + 5000 beats the skip added later but started at t0 + 4000; in this data the
    // lines come in IMEI order.
    EXPECT_EQ(latest, (std::vector<std::string>{day[1], day[3], day[7], day[10], day[11], day[6], day[5]}));
    ASSERT_TRUE(l.add_lot(l.context, "M", {}, {}, created, added, why)) << why.text;
    // M gets one failed result and no manifest, so it lists as configured 0, failed 1.
    ASSERT_TRUE(sync({result("490154203237517", r::failed, t0, 20, code::hung_up)}, "M") == 1);
    std::vector<veld::lot_summary> lots;
    ASSERT_TRUE(l.read_lots(l.context, lots, why)) << why.text;
    ASSERT_EQ(lots.size(), 2u);
    std::string text;
    for (const veld::lot_summary &lot : lots) veld::format_lot_line(lot, text);
    // Compared from the first tab on, the lot's name aside; each lot's made time is taken from the
    // summary read, since it is the ledger's own.
    EXPECT_EQ(text.substr(text.find('\t')), "\tmade " + lots[0].created + ", planned 5, configured 2, failed 1, left 3, "
              "open claims 1, not in the manifest 3 (1 configured)\nM\tmade " + lots[1].created +
              ", no manifest: configured 0, failed 1, open claims 0\n");
}

TEST_P(LedgerContract, ModuleConfiguredAtTwoStations) {
    ASSERT_TRUE(lot("L"));
    const std::string again = object_line({"490154203237511", "310150123456789", "bench-2", "coap://192.0.2.10",
                                           "n1", done, t0 + 60000, 1, "run-b"});
    EXPECT_EQ(sync({a, b}, "L"), 2);
    EXPECT_EQ(sync({again}, "L"), 1);
    // The module counts to bench-1 alone; bench-2 has the attempt but 0 modules, and the conflict
    // lists both stations.
    EXPECT_EQ(status_of("L"),
              "lot L\nstation bench-1: 1 module configured; attempts: configured 1, failed 1\n"
              "station bench-2: 0 modules configured; attempts: configured 1\n"
              "conflict: module 490154203237511;310150123456789 configured 2 times: "
              "bench-1 at 2026-11-30T00:53:20.000Z (lot L), bench-2 at 2026-11-30T00:54:20.000Z (lot L)\n");
}

TEST_P(LedgerContract, NameGivenTwiceOnOneServer) {
    ASSERT_TRUE(lot("L"));
    ASSERT_TRUE(lot("M"));
    // One server in another spelling: the same server.
    const std::string taken = object_line({"490154203237599", "310150123456789", "bench-2", "COAP://192.0.2.10:5683/",
                                           "n1", done, t0 + 1000, 1, "run-m"});
    // Another host, so the same name there clashes with nothing.
    const std::string elsewhere = object_line({"490154203237598", "310150123456789", "bench-2", "coap://192.0.2.11",
                                               "n1", done, t0 + 2000, 2, "run-m"});
    EXPECT_EQ(sync({a}, "L"), 1);
    EXPECT_EQ(sync({taken, elsewhere}, "M"), 2);
    const std::string clash = "clash: endpoint name n1 on coap://192.0.2.10:5683 given 2 times: "
                              "490154203237511;310150123456789 (lot L, bench-1 at 2026-11-30T00:53:20.000Z), "
                              "490154203237599;310150123456789 (lot M, bench-2 at 2026-11-30T00:53:21.000Z)\n";
    // Both lots print the same clash line, since a name is keyed by its server across all lots.
    EXPECT_EQ(status_of("L"), "lot L\nstation bench-1: 1 module configured; attempts: configured 1\n" + clash);
    EXPECT_EQ(status_of("M"), "lot M\nstation bench-2: 2 modules configured; attempts: configured 2\n" + clash);
}

TEST_P(LedgerContract, ManifestRowsWholeOrNone) {
    const std::vector<veld::manifest_entry> rows = {
        {2, "490154203237511", {{"name", "a;'b\\c\"d"}, {"uri", "coap://h/x;y"}}},
        {3, "490154203237512", {}},
    };
    std::size_t added = 0;
    bool created = false;
    veld::reason why{};
    ASSERT_TRUE(l.add_lot(l.context, "L", {}, rows, created, added, why)) << why.text;
    EXPECT_TRUE(created);
    EXPECT_EQ(added, 2u);
    // The same rows again: the lot is not made anew and no row is added.
    ASSERT_TRUE(l.add_lot(l.context, "L", {}, rows, created, added, why)) << why.text;
    EXPECT_FALSE(created);
    EXPECT_EQ(added, 0u);
    const std::vector<veld::manifest_entry> other = {
        {2, "490154203237513", {{"port", "1"}}},
        {3, "490154203237511", {{"name", "a;'b\\c\"d"}, {"uri", "coap://h/x;z"}}},
    };
    EXPECT_FALSE(l.add_lot(l.context, "L", {}, other, created, added, why));
    EXPECT_STREQ(why.text, "line 3: module 490154203237511 is in the lot with other values (its line 2 there)");
    // Rows are keyed per lot: M takes the rows L refused.
    EXPECT_TRUE(l.add_lot(l.context, "M", {}, other, created, added, why)) << why.text;  // another lot's rows
    EXPECT_EQ(added, 2u);
    std::vector<veld::manifest_entry> back;
    ASSERT_TRUE(l.read_manifest(l.context, "L", back, why)) << why.text;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].imei, "490154203237511");
    // Cells read back equal what was given.
    EXPECT_EQ(back[0].cells, rows[0].cells);
    EXPECT_EQ(back[1].imei, "490154203237512");
    EXPECT_TRUE(back[1].cells.empty());
}

// A lot is removed, with its manifest and configuration, only while
// nothing was done in it: one that holds a claim or a result is kept.
TEST_P(LedgerContract, ALotIsRemovedOnlyWhileNothingWasDoneInIt) {
    const struct {
        const char *lot;
        bool claimed, added;
        const char *refusal;  // empty: removed
    } cases[] = {
        {"nothing-done", false, false, ""},
        {"claimed", true, false, "lot claimed holds 0 results and 1 claim: a lot is removed only while nothing was done in it"},
        {"added", false, true, "lot added holds 1 result and 1 claim: a lot is removed only while nothing was done in it"},
        {"absent", false, false, "no lot absent in the ledger"},
    };
    for (const auto &c : cases) {
        std::size_t added = 0, rows = 0;
        bool created = false, exists = true;
        veld::reason why{};
        if (std::strcmp(c.lot, "absent") != 0) {
            // Each existing lot gets a configuration and two manifest rows, so removal must take
            // both.
            ASSERT_TRUE(l.add_lot(l.context, c.lot, {{"boot", "0"}}, {{2, m1, {}}, {3, m2, {}}}, created, added, why));
        }
        if (c.claimed) claim_of(m1, "r1", "veldconf -p 5683 -i x", "", c.lot);
        // Adding a result also counts as a claim, which is why the refusal for "added" names 1
        // result and 1 claim.
        if (c.added) result_of(object_of(m1, "bench-r1", "r1", veld::result::configured), c.lot);
        // Removal succeeds exactly where no refusal is expected, and the reason text must match,
        // empty on success.
        EXPECT_EQ(l.remove_lot(l.context, c.lot, rows, why), *c.refusal == '\0') << c.lot;
        EXPECT_EQ(std::string(why.text), c.refusal) << c.lot;
        ASSERT_TRUE(l.lot_exists(l.context, c.lot, exists, why)) << why.text;
        // Only a refused lot that existed is still there; a removed or absent lot is not.
        EXPECT_EQ(exists, *c.refusal != '\0' && std::strcmp(c.lot, "absent") != 0) << c.lot;
        if (*c.refusal != '\0') continue;
        // The count removed is the two manifest rows.
        EXPECT_EQ(rows, 2u) << c.lot;
        // Made anew without configuration or manifest, to prove none of the old lot's was left
        // behind.
        ASSERT_TRUE(l.add_lot(l.context, c.lot, {}, {}, created, added, why)) << why.text;  // made anew, bare
        veld::lot_config config;
        std::vector<veld::manifest_entry> back;
        ASSERT_TRUE(l.read_config(l.context, c.lot, config, why) && l.read_manifest(l.context, c.lot, back, why));
        EXPECT_TRUE(config.empty() && back.empty()) << c.lot;
    }
}

// A lot's configuration is set once: the same again changes nothing,
// another is refused, a lot without one keeps none, and status reads it.
TEST_P(LedgerContract, ALotsConfigurationIsSetOnce) {
    const veld::lot_config approved = {{"boot", "0"}, {"uri", "coaps://h/a'b\"c"}, {"encrypt", "1"}};
    const veld::lot_config other = {{"boot", "0"}, {"uri", "coaps://h/other"}, {"encrypt", "1"}};
    std::size_t added = 0;
    bool created = false;
    veld::reason why{};
    const auto held = [&](const char *lot) {
        veld::lot_config config;
        EXPECT_TRUE(l.read_config(l.context, lot, config, why)) << why.text;
        // Sorted, since the order a configuration is read back in is not relied on.
        std::sort(config.begin(), config.end());
        return config;
    };
    veld::lot_config sorted = approved;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_TRUE(l.add_lot(l.context, "N", {}, {}, created, added, why)) << why.text;
    // A lot made without a configuration reads back none.
    EXPECT_TRUE(held("N").empty());
    ASSERT_TRUE(l.add_lot(l.context, "L", {}, {}, created, added, why)) << why.text;
    // A lot made bare can take its configuration later, once.
    ASSERT_TRUE(l.add_lot(l.context, "L", approved, {}, created, added, why)) << why.text;  // set later, once
    EXPECT_FALSE(created);
    EXPECT_EQ(held("L"), sorted);
    // The same configuration again is taken, and a manifest row with it.
    ASSERT_TRUE(l.add_lot(l.context, "L", approved, {{2, "490154203237511", {}}}, created, added, why)) << why.text;
    EXPECT_EQ(added, 1u);
    // Another configuration refuses the whole call: its manifest row is not added.
    EXPECT_FALSE(l.add_lot(l.context, "L", other, {{3, "490154203237512", {}}}, created, added, why));
    EXPECT_STREQ(why.text, "lot L has another configuration; a lot's is set once");
    std::vector<veld::manifest_entry> rows;
    ASSERT_TRUE(l.read_manifest(l.context, "L", rows, why)) << why.text;
    EXPECT_EQ(rows.size(), 1u);  // the refused call added nothing
    // Empty configuration leaves the stored one in place.
    ASSERT_TRUE(l.add_lot(l.context, "L", {}, {}, created, added, why)) << why.text;
    EXPECT_EQ(held("L"), sorted);
    veld::lot_status status{};
    ASSERT_TRUE(l.read_status(l.context, "L", status, why)) << why.text;
    // read_status carries the stored configuration too, checked sorted like the others.
    std::sort(status.config.begin(), status.config.end());
    EXPECT_EQ(status.config, sorted);
}

// Rows added to a lot from two files are one set by IMEI, whatever their
// lines: a second file's line 2 is a row of its own.
TEST_P(LedgerContract, TwoManifestFilesAreOneSet) {
    // Each entry holds line, IMEI, cells and the file it came from.
    const std::vector<veld::manifest_entry> first = {{2, "490154203237511", {{"port", "1"}}, "a.csv"},
                                                     {3, "490154203237512", {{"name", "a"}}, "a.csv"}};
    // The file's name holds a semicolon and quotes, kept as written.
    const std::vector<veld::manifest_entry> second = {{2, "490154203237513", {{"port", "3"}}, "b;'\"c.csv"},
                                                      {3, "490154203237514", {}, "b;'\"c.csv"}};
    std::size_t added = 0;
    bool created = false;
    veld::reason why{};
    ASSERT_TRUE(l.add_lot(l.context, "L", {}, first, created, added, why)) << why.text;
    ASSERT_TRUE(l.add_lot(l.context, "L", {}, second, created, added, why)) << why.text;
    std::vector<veld::manifest_entry> back;
    ASSERT_TRUE(l.read_manifest(l.context, "L", back, why)) << why.text;
    std::map<std::string, veld::manifest_entry> by_imei;
    for (const veld::manifest_entry &row : back) by_imei[row.imei] = row;
    ASSERT_EQ(back.size(), 4u);
    ASSERT_EQ(by_imei.size(), 4u);
    for (const auto &rows : {first, second}) {
        for (const veld::manifest_entry &row : rows) {
            EXPECT_EQ(by_imei[row.imei].cells, row.cells) << row.imei;
            EXPECT_EQ(by_imei[row.imei].line, row.line) << row.imei;
            EXPECT_EQ(by_imei[row.imei].file, row.file) << row.imei;  // each row named by its own file
        }
    }
}

bool LedgerContract::sql(veld::postgres_ledger &on, const std::string &statement) {
    // Failures are recorded without stopping the case, and every result is cleared.
    PGresult *r = PQexec(static_cast<PGconn *>(on.connection), statement.c_str());
    // Both statuses count as done, so a SELECT may be sent through sql as well as a command.
    const bool done = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!done) ADD_FAILURE() << statement << ": " << PQresultErrorMessage(r);
    PQclear(r);
    return done;
}

// What a station's role may do, on the server alone: read, add, and never
// change or delete a result.
class OnPostgresRoles : public LedgerContract {
  protected:
    // The outcome a claim sent on a second connection answers once the
    // transaction left open on the first commits; it must wait for it.
    std::string outcome_after_commit(const char *claim) {
        veld::postgres_ledger other{};
        veld::reason why{};
        // A second connection to the same database, as another session.
        const std::string conninfo = std::string(std::getenv("VELDCONF_TEST_LEDGER")) + " dbname=" + database;
        EXPECT_TRUE(veld::postgres_open(conninfo.c_str(), other, why)) << why.text;
        PGconn *second = static_cast<PGconn *>(other.connection);
        std::string outcome;
        // Sent without waiting, so the wait for pg's open transaction can be seen.
        if (second != nullptr && PQsendQuery(second, claim) == 1) {
            // Gives the claim 300 ms to reach the lock it waits on.
            usleep(300000);
            EXPECT_EQ(PQconsumeInput(second), 1);
            // Still busy after input was read: the claim waits on pg's transaction; the caller
            // must have left that transaction open.
            EXPECT_EQ(PQisBusy(second), 1);  // waiting on the first's transaction
            // Committing pg's transaction lets the waiting claim go on.
            EXPECT_TRUE(sql(pg, "COMMIT"));
            while (PQisBusy(second) == 1) PQconsumeInput(second);
            PGresult *answer = PQgetResult(second);
            EXPECT_EQ(PQresultStatus(answer), PGRES_TUPLES_OK) << PQresultErrorMessage(answer);
            // The claim's answer is its first field, its outcome.
            if (PQresultStatus(answer) == PGRES_TUPLES_OK) outcome = PQgetvalue(answer, 0, 0);
            PQclear(answer);
            while (PGresult *rest = PQgetResult(second)) PQclear(rest);
        }
        veld::postgres_close(other);
        return outcome;
    }
};

TEST_P(OnPostgresRoles, StationAddsResultsAndChangesNone) {
    // Named after the database, so each case has its own role; listed so TearDown drops it.
    const std::string role = "station_" + database;
    roles.push_back(role);
    ASSERT_TRUE(sql(server, "DROP ROLE IF EXISTS " + role));
    ASSERT_TRUE(sql(server, "CREATE ROLE " + role + " LOGIN PASSWORD 'station-pw'"));
    int from = -1;
    veld::reason why{};
    std::string warned;
    // Init with the station role named; the database is current, so from is the schema version.
    ASSERT_TRUE(veld::postgres_init(pg, {role.c_str(), nullptr, 0}, from, warned, why)) << why.text;
    EXPECT_EQ(from, veld::schema_version);
    ASSERT_TRUE(lot("L"));
    // Added as owner, before switching to the station's login.
    EXPECT_EQ(sync({a}, "L"), 1);
    veld::postgres_ledger station{};
    const std::string as_station = std::string(std::getenv("VELDCONF_TEST_LEDGER")) + " dbname=" + database +
                                   " user=" + role + " password=station-pw";
    ASSERT_TRUE(veld::postgres_open(as_station.c_str(), station, why)) << why.text;
    l = veld::postgres_operations(station);
    // As the station, a is held and only b is added.
    EXPECT_EQ(sync({a, b}, "L"), 1);
    // Anything other than a finished command counts as refused.
    const auto refused = [&](const char *statement) {
        PGresult *r = PQexec(static_cast<PGconn *>(station.connection), statement);
        const bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return !done;
    };
    EXPECT_TRUE(refused("UPDATE results SET result = 'configured'"));
    EXPECT_TRUE(refused("DELETE FROM results"));
    EXPECT_TRUE(refused("TRUNCATE results"));
    EXPECT_TRUE(refused("INSERT INTO lots (lot) VALUES ('mine')"));
    // Its claims go through the ledger's functions alone.
    EXPECT_EQ(claim_of("490154203237519", "r9").outcome, veld::claim_outcome::claimed);
    EXPECT_TRUE(refused("UPDATE claims SET lease_until = now() + interval '1 day'"));
    EXPECT_TRUE(refused("DELETE FROM claims"));
    // Nor may the ledger's owner: results are append-only for all.
    PGresult *r = PQexec(static_cast<PGconn *>(pg.connection), "DELETE FROM results");
    EXPECT_NE(PQresultStatus(r), PGRES_COMMAND_OK);
    PQclear(r);
    veld::postgres_close(station);
    l = veld::postgres_operations(pg);
    // Both results are still there after every refusal.
    EXPECT_EQ(lines_of("L"), (std::vector<std::string>{a, b}));
}

// Two runs claim one module at the same moment, each in a transaction not
// yet committed: the key decides, and exactly one wins.
TEST_P(OnPostgresRoles, TwoClaimsAtOnceOneWins) {
    ASSERT_TRUE(lot("L"));
    veld::postgres_ledger other{};
    veld::reason why{};
    const std::string conninfo = std::string(std::getenv("VELDCONF_TEST_LEDGER")) + " dbname=" + database;
    ASSERT_TRUE(veld::postgres_open(conninfo.c_str(), other, why)) << why.text;
    PGconn *first = static_cast<PGconn *>(pg.connection);
    PGconn *second = static_cast<PGconn *>(other.connection);
    // The run given twice, as station and run; the answer is the outcome alone.
    const char *claim_sql = "SELECT outcome FROM claim_module('L', '490154203237511', '310150123456789', $1, $1, "
                            "'/dev/ttyUSB0', 'c', true, 'coap://a:5683', 'n1')";
    const char *r1[] = {"r1"};
    const char *r2[] = {"r2"};
    // The first claim is made inside a transaction left open, so its row is not yet committed.
    ASSERT_TRUE(sql(pg, "BEGIN"));
    PGresult *won = PQexecParams(first, claim_sql, 1, nullptr, r1, nullptr, nullptr, 0);
    ASSERT_EQ(PQresultStatus(won), PGRES_TUPLES_OK);
    EXPECT_STREQ(PQgetvalue(won, 0, 0), "claimed");
    PQclear(won);
    // The second claim, sent without waiting, for the same module as another run.
    ASSERT_EQ(PQsendQueryParams(second, claim_sql, 1, nullptr, r2, nullptr, nullptr, 0), 1);
    usleep(300000);
    ASSERT_EQ(PQconsumeInput(second), 1);
    // Still busy after 300 ms: the second claim waits on the first's uncommitted row.
    EXPECT_EQ(PQisBusy(second), 1);  // waiting on the first's key
    ASSERT_TRUE(sql(pg, "COMMIT"));
    PGresult *lost = PQgetResult(second);
    ASSERT_EQ(PQresultStatus(lost), PGRES_TUPLES_OK);
    // Once the first commits, the second sees its claim and answers busy.
    EXPECT_STREQ(PQgetvalue(lost, 0, 0), "busy");
    PQclear(lost);
    while (PGresult *rest = PQgetResult(second)) PQclear(rest);
    veld::postgres_close(other);
}

// A claim being released while another run claims the module: the
// claim waits for the release, then is made, with its row.
TEST_P(OnPostgresRoles, AClaimRacingAReleaseIsMadeWithItsRow) {
    short_lease();
    ASSERT_TRUE(lot("L"));
    EXPECT_EQ(claim_of("490154203237511", "r1").outcome, veld::claim_outcome::claimed);
    // The lease of one second has run out, so the claim may be given back.
    pass(1.2);
    ASSERT_TRUE(sql(pg, "BEGIN"));
    // The release is left uncommitted inside pg's transaction.
    ASSERT_TRUE(sql(pg, "SELECT * FROM release_claims('L', '490154203237511', '310150123456789', NULL, NULL)"));
    EXPECT_EQ(outcome_after_commit("SELECT outcome FROM claim_module('L', '490154203237511', '310150123456789', "
                                   "'bench-r2', 'r2', '/dev/ttyUSB0', 'c', true, NULL, NULL)"),
              "claimed");
    veld::reason why{};
    veld::lot_status s{};
    ASSERT_TRUE(l.read_status(l.context, "L", s, why)) << why.text;
    // r2's claim was made with its row, so r3 finds the module busy.
    EXPECT_EQ(claim_of("490154203237511", "r3").outcome, veld::claim_outcome::busy);  // r2's row holds it
}

// A claim made while the result that ends the module's last claim is
// being committed waits for it, and then sees it: configured, not claimed
// anew (a claim that decided on what it read before it waited would send
// the module its configuration a second time).
TEST_P(OnPostgresRoles, AClaimRacingAFinishingResultSeesIt) {
    ASSERT_TRUE(lot("L"));
    EXPECT_EQ(claim_of(m1, "r1").outcome, claimed);
    ASSERT_TRUE(sql(pg, "BEGIN"));
    // The result of r1 is added inside pg's open transaction.
    result_of(object_of(m1, "bench-r1", "r1", veld::result::configured));
    // After the commit the waiting claim reads the result and answers configured.
    EXPECT_EQ(outcome_after_commit("SELECT outcome FROM claim_module('L', '490154203237511', '310150123456789', "
                                   "'bench-r2', 'r2', '/dev/ttyUSB0', 'veldconf -p 5683 -i x', true, NULL, NULL)"),
              "configured");
}

// The ledger of version 1, as its programs made it, brought to version 2
// in place: its results kept, their servers filled in, its names keyed
// anew (one server in two spellings now clashes), its station role
// trusted with functions alone.
TEST_P(OnPostgresRoles, AVersionOneLedgerIsBroughtUp) {
    veld::reason why{};
    const std::string old = "old_" + database;
    const std::string role = "old_station_" + database;
    roles.push_back(role);
    ASSERT_TRUE(sql(server, "CREATE DATABASE " + old));
    veld::postgres_ledger v1{};
    const std::string conninfo = std::string(std::getenv("VELDCONF_TEST_LEDGER")) + " dbname=" + old;
    ASSERT_TRUE(veld::postgres_open(conninfo.c_str(), v1, why)) << why.text;
    // Only step 1 runs, with a version table at 1, as a version-1 ledger was made.
    ASSERT_TRUE(sql(v1, veld::schema_step(1).c_str()));
    ASSERT_TRUE(sql(v1, "CREATE TABLE ledger_schema (version integer NOT NULL); INSERT INTO ledger_schema VALUES (1)"));
    ASSERT_TRUE(sql(server, "DROP ROLE IF EXISTS " + role));
    ASSERT_TRUE(sql(server, "CREATE ROLE " + role));
    // The grants a version-1 ledger gave its station role, direct INSERT on results among them.
    ASSERT_TRUE(sql(v1, "GRANT SELECT ON ledger_schema, ledger_settings, lots, manifest, results, tallies, modules, "
                        "names, clashes, claims, runs, lot_progress TO " + role + "; GRANT INSERT ON results TO " +
                        role + "; GRANT EXECUTE ON FUNCTION claim_module(text, text, text, text, text, text, "
                        "boolean, text, text), renew_claims(text, text, text) TO " + role));
    ASSERT_TRUE(sql(v1, "INSERT INTO lots (lot) VALUES ('L')"));
    const std::string first = object_line({"490154203237511", "310150123456789", "bench-1", "coap://192.0.2.10",
                                           "n1", done, t0, 1, "run-a"});
    const std::string second = object_line({"490154203237512", "310150123456789", "bench-2",
                                            "COAP://192.0.2.10:5683", "n1", done, t0 + 1000, 1, "run-b"});
    for (const std::string &line : {first, second}) {
        veld::report_object o;
        veld::result_row row;
        ASSERT_TRUE(veld::parse_report_line(line, o));
        ASSERT_TRUE(veld::row_of(o, "L", row, why)) << why.text;
        const char *values[] = {row.object.c_str(), row.imei.c_str(), row.imsi.c_str(), row.station.c_str(),
                                row.run.c_str(), row.endpoint.c_str(), row.server_uri.c_str(), row.command.c_str(),
                                row.started.c_str(), row.line.c_str()};
        // The results are written as version 1 took them, with the command keys md5 of the command
        // and of its portless form, the server URI as written.
        PGresult *r = PQexecParams(static_cast<PGconn *>(v1.connection),
                                   "INSERT INTO results (object, lot, imei, imsi, station, run, endpoint, server_uri, "
                                   "command_key, portless_key, result, started, line) VALUES ($1, 'L', $2, $3, $4, "
                                   "$5, $6, $7, md5($8), md5(portless($8)), 'configured', $9::timestamptz, $10)",
                                   10, nullptr, values, nullptr, nullptr, 0);
        ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
        PQclear(r);
    }
    int from = 0;
    std::string warned;
    // Init from version 1 runs each later step in place.
    ASSERT_TRUE(veld::postgres_init(v1, {nullptr, nullptr, 0}, from, warned, why)) << why.text;
    EXPECT_EQ(from, 1);
    ASSERT_TRUE(veld::postgres_check_schema(v1, why)) << why.text;
    l = veld::postgres_operations(v1);
    EXPECT_EQ(lines_of("L"), (std::vector<std::string>{first, second}));
    // After the steps, the name keyed by server makes the two spellings one server, so the two
    // results clash.
    EXPECT_EQ(status_of("L"),
              "lot L\nstation bench-1: 1 module configured; attempts: configured 1\n"
              "station bench-2: 1 module configured; attempts: configured 1\n"
              "clash: endpoint name n1 on coap://192.0.2.10:5683 given 2 times: "
              "490154203237511;310150123456789 (lot L, bench-1 at 2026-11-30T00:53:20.000Z), "
              "490154203237512;310150123456789 (lot L, bench-2 at 2026-11-30T00:53:21.000Z)\n");
    // After the upgrade the role lost direct INSERT on results and may execute add_results.
    PGresult *r = PQexec(static_cast<PGconn *>(v1.connection),
                         ("SELECT has_table_privilege('" + role + "', 'results', 'INSERT'), has_function_privilege('" +
                          role + "', 'add_results(text[], text[], text[], text[])', 'EXECUTE')").c_str());
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "f");
    EXPECT_STREQ(PQgetvalue(r, 0, 1), "t");
    PQclear(r);
    // Its results came before it kept chains: brought up, they are chained
    // in the order they came, and the next result follows them.
    result_of(object_of(m3, "bench-3", "run-c", veld::result::configured));
    const veld::chain_walk w = walk_of("L");
    EXPECT_EQ(w.fault, "");
    // The two older results were chained in the order added, and the new one follows them as link
    // 3.
    EXPECT_EQ(w.chained, 3);
    EXPECT_EQ(w.last_object, "run-c/1");
    veld::postgres_close(v1);
    l = veld::postgres_operations(pg);
    // Dropped once its connection is closed.
    sql(server, "DROP DATABASE " + old);
}

TEST_P(OnPostgresRoles, PortlessInSqlIsTheProgramsRule) {
    for (const auto &c : portless_cases) {
        const char *values[] = {c.command};
        // Each command sent as a parameter, so quotes inside it need no escaping.
        PGresult *r = PQexecParams(static_cast<PGconn *>(pg.connection), "SELECT portless($1)", 1, nullptr, values,
                                   nullptr, nullptr, 0);
        ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
        EXPECT_STREQ(PQgetvalue(r, 0, 0), c.portless) << c.command;
        PQclear(r);
    }
}

TEST_P(OnPostgresRoles, UtcInSqlIsTheProgramsFormat) {
    // t0, five milliseconds after it, and one millisecond before a day has passed, to check
    // milliseconds and the day's last value.
    for (const long long ms : {t0, t0 + 5, t0 + 86399999}) {
        // The milliseconds as a timestamp in SQL.
        const std::string at = "to_timestamp(" + std::to_string(ms) + " / 1000.0)";
        // VELD_UTC builds the SQL expression that formats column x.
        const std::string query = std::string("SELECT ") + VELD_UTC("x") + " FROM (SELECT " + at + " AS x) AS t";
        PGresult *r = PQexec(static_cast<PGconn *>(pg.connection), query.c_str());
        ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
        char want[40];
        // The program's own formatting of the same milliseconds is the expected text.
        veld::format_utc(ms, want, sizeof want);
        EXPECT_STREQ(PQgetvalue(r, 0, 0), want);
        PQclear(r);
    }
}

INSTANTIATE_TEST_SUITE_P(OnPostgres, OnPostgresRoles, testing::Values("postgres"));

// Two stations' logins, each a member of the station role, and a reader:
// what a login can reach with SQL, it reaches through the ledger's
// functions alone, as itself.
class OnPostgresLogins : public LedgerContract {
  protected:
    veld::postgres_ledger s1{}, s2{}, reader{};
    // The station group, shared by both station logins.
    std::string group;

    void SetUp() override {
        LedgerContract::SetUp();
        // If the base SetUp stopped, no server is there to make roles on.
        if (HasFatalFailure()) return;
        group = "stations_" + database;
        const std::string readers = "readers_" + database;
        // Three logins and the two groups; listed so TearDown drops them after the database.
        roles = {login("s1"), login("s2"), login("reader"), group, readers};
        ASSERT_TRUE(sql(server, "CREATE ROLE " + group + " NOLOGIN; CREATE ROLE " + readers + " NOLOGIN"));
        ASSERT_TRUE(sql(server, "GRANT " + group + " TO " + roles[0] + ", " + roles[1] + "; GRANT " + readers +
                                    " TO " + roles[2]));
        int from = 0;
        veld::reason why{};
        std::string warned;
        // Init names the station group and the readers' group, so members reach the ledger through
        // them.
        ASSERT_TRUE(veld::postgres_init(pg, {group.c_str(), readers.c_str(), 0}, from, warned, why)) << why.text;
        ASSERT_TRUE(lot("L"));
        ASSERT_TRUE(open_as(roles[0], s1));
        ASSERT_TRUE(open_as(roles[1], s2));
        ASSERT_TRUE(open_as(roles[2], reader));
    }
    void TearDown() override {
        // Each login's connection closed before the base drops the database.
        for (veld::postgres_ledger *c : {&s1, &s2, &reader}) {
            if (c->connection != nullptr) veld::postgres_close(*c);
        }
        LedgerContract::TearDown();
    }
    std::string login(const char *name) {
        const std::string role = std::string(name) + "_" + database;
        // Any role left by an earlier run is dropped first, so CREATE ROLE succeeds.
        sql(server, "DROP ROLE IF EXISTS " + role);
        sql(server, "CREATE ROLE " + role + " LOGIN PASSWORD 'pw'");
        return role;
    }
    bool open_as(const std::string &role, veld::postgres_ledger &c) {
        veld::reason why{};
        const std::string conninfo = std::string(std::getenv("VELDCONF_TEST_LEDGER")) + " dbname=" + database +
                                     " user=" + role + " password=pw";
        const bool opened = veld::postgres_open(conninfo.c_str(), c, why);
        EXPECT_TRUE(opened) << why.text;
        return opened;
    }
    // The server's words refusing statement, as c sends it; empty where
    // it was done.
    static std::string refusal(veld::postgres_ledger &c, const std::string &statement) {
        PGresult *r = PQexec(static_cast<PGconn *>(c.connection), statement.c_str());
        // The primary message of the server's error; a statement that was done has none, which
        // gives empty text.
        const char *words = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        std::string text = words != nullptr ? words : "";
        PQclear(r);
        return text;
    }
    // The first field of statement's first row, as c reads it, or its
    // refusal.
    static std::string value(veld::postgres_ledger &c, const std::string &statement) {
        PGresult *r = PQexec(static_cast<PGconn *>(c.connection), statement.c_str());
        const ExecStatusType status = PQresultStatus(r);
        // A row's first field; "done" for a command or a query without rows; "refused" for
        // anything else.
        std::string text = status == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0)
                           : status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "done"
                                                                                      : "refused";
        PQclear(r);
        return text;
    }
};

// A station's name and a run's id are the first login's to use them:
// another login that read them claims, renews and adds nothing under
// them, and a busy answer tells it the holder's station and since when,
// not where the holder runs.
TEST_P(OnPostgresLogins, ALoginSpeaksForItsOwnStationsAndRunsAlone) {
    l = veld::postgres_operations(s1);
    // s1 claims m1 as run r1 at station bench-r1 and renews, so the run and station are s1's.
    EXPECT_EQ(claim_of(m1, "r1").outcome, claimed);
    ASSERT_TRUE(renew("r1", "bench-r1"));
    l = veld::postgres_operations(s2);
    const veld::claim_answer held = claim_of(m1, "r2");
    EXPECT_EQ(held.outcome, busy);
    EXPECT_EQ(held.station, "bench-r1");
    // A busy answer to another login gives the station and when, but no run, machine or process.
    EXPECT_EQ(held.holder.run + held.holder.machine + held.holder.process, "");
    const struct {
        const char *station, *run;
        const char *refusal;
    } borrowed[] = {
        {"bench-r1", "r2", "station bench-r1 is login "},
        {"bench-r2", "r1", "run r1 is login "},
    };
    for (const auto &b : borrowed) {
        veld::reason why{};
        veld::claim_answer answer{};
        veld::claim_request q = request(m2, b.run, b.station);
        EXPECT_FALSE(claim_one(q, answer, why)) << b.station << " " << b.run;
        // Claim refused, naming whose the borrowed name is.
        EXPECT_NE(std::strstr(why.text, b.refusal), nullptr) << why.text;
        veld::renewal renewed{};
        EXPECT_FALSE(l.renew(l.context, {b.run, b.station, "L", "m2", "p2"}, renewed, why));
        EXPECT_NE(std::strstr(why.text, b.refusal), nullptr) << why.text;
        veld::result_row row;
        veld::report_object o;
        ASSERT_TRUE(veld::parse_report_line(object_of(m2, b.station, b.run, veld::result::configured), o));
        ASSERT_TRUE(veld::row_of(o, "L", row, why)) << why.text;
        std::vector<veld::receipt> taken;
        // Adding a result under the borrowed name is refused too.
        EXPECT_FALSE(l.add_rows(l.context, {row}, taken, why));
        EXPECT_NE(std::strstr(why.text, b.refusal), nullptr) << why.text;
    }
    // None of the borrowed calls added a result, and only r1's run exists.
    EXPECT_EQ(value(pg, "SELECT count(*) FROM results"), "0");
    EXPECT_EQ(value(pg, "SELECT count(*) FROM runs"), "1");
    // Its own station's result for a module it never claimed is kept, unclaimed.
    result_of(object_of(m2, "bench-r2", "r2", veld::result::configured));
    // s2's result is kept, marked unclaimed, with s2's login recorded.
    EXPECT_EQ(value(pg, "SELECT claim || ' ' || (login = '" + roles[1] + "') FROM results"), "unclaimed true");
    l = veld::postgres_operations(s1);
    // s1's second result for m1 ends its claim, numbered 2.
    result_of(object_of(m1, "bench-r1", "r1", veld::result::configured, "/dev/ttyUSB0", 2));
    l = veld::postgres_operations(pg);
    const std::string said = status_of("L");
    EXPECT_NE(said.find("unclaimed: station bench-r2 (login " + roles[1] +
                        "): 1 configured result that no claim of its run held\n"),
              std::string::npos)
        << said;
    // bench-r1's result was held by its claim, so it is not among the unclaimed.
    EXPECT_EQ(said.find("bench-r1 (login"), std::string::npos) << said;
    // The claim was ended by the result r1/2.
    EXPECT_EQ(value(pg, "SELECT finished FROM claims WHERE imei = '" + std::string(m1) + "'"), "r1/2");
}

// No table is changed, and no claim or run read, but through the
// ledger's functions; a line that is no result is refused by them too.
TEST_P(OnPostgresLogins, ALoginChangesNoTableDirectly) {
    const char *statements[] = {
        "INSERT INTO results (object, lot, station, result, started, line) "
        "VALUES ('x', 'L', 's', 'configured', now(), '{}')",
        "UPDATE results SET result = 'configured'",
        "DELETE FROM results",
        "TRUNCATE results",
        "INSERT INTO lots (lot) VALUES ('mine')",
        "SELECT run FROM claims",
        "SELECT run FROM runs",
        "UPDATE claims SET lease_until = now() + interval '1 day'",
        "CREATE TEMP TABLE mine (a int)",
        "CREATE TABLE mine (a int)",
        "SELECT add_results('{L}', '{\"{}\"}', '{\"\"}', '{\"\"}')",
        "SELECT add_results('{L}', '{\"{\\\"object\\\": \\\"x\\\", \\\"result\\\": \\\"configured\\\", "
        "\\\"started\\\": \\\"1999-01-01\\\"}\"}', '{\"\"}', '{\"\"}')",
        "SELECT * FROM release_claims('L', NULL, NULL, NULL, NULL)",
    };
    // Every direct change and every read of claims or runs by a station login is refused, and
    // add_results refuses a line that is no result.
    for (const char *statement : statements) EXPECT_EQ(value(s1, statement), "refused") << statement;
    // A reader counts results and claims, but may not insert or claim.
    EXPECT_EQ(value(reader, "SELECT count(*) FROM results"), "0");
    EXPECT_EQ(value(reader, "SELECT count(*) FROM claims"), "0");
    EXPECT_EQ(value(reader, "INSERT INTO lots (lot) VALUES ('mine')"), "refused");
    EXPECT_EQ(value(reader, "SELECT outcome FROM claim_module('L', '1', '2', 's', 'r', 'd', 'c', true, NULL, NULL)"),
              "refused");
}

// A call over the limits is refused before a line of it is parsed: a line
// over the station's own limit (64 MiB here, refused in well under a
// second on an idle machine), more lines than a sync's batch.
TEST_P(OnPostgresLogins, ACallOverTheLimitsIsRefusedBeforeItIsRead) {
    const long long start = veld::steady_clock_ms();
    // 64 << 20 bytes is 64 MiB, refused with the 1048576-byte limit named.
    EXPECT_EQ(refusal(s1, "SELECT * FROM add_results('{L}', ARRAY['{\"object\": \"x\", \"pad\": \"' || "
                          "repeat('x', 64 << 20) || '\"}'], '{\"\"}', '{\"\"}')"),
              "the line is longer than 1048576 bytes");
    // The whole refusal is timed, so a parse of the long line would show here.
    EXPECT_LT(veld::steady_clock_ms() - start, 3000);  // a parse of it took 6.5 s and more; a busy machine's margin
    // 10001 entries, one more than a call may add.
    EXPECT_EQ(refusal(s1, "SELECT * FROM add_results(array_fill('L'::text, ARRAY[10001]), "
                          "array_fill('{}'::text, ARRAY[10001]), array_fill(''::text, ARRAY[10001]), "
                          "array_fill(''::text, ARRAY[10001]))"),
              "a call adds at most 10000 results");
    // Neither call added anything.
    EXPECT_EQ(value(pg, "SELECT count(*) FROM results"), "0");
}

// A session that keeps its transaction open after adding results holds
// its lot's chain: another login's results go in all the same, within
// their deadline, answered without a link; the next call that finds the
// chain free links them, in the order they came. A claim waits for a
// module another session holds 2 s at most.
TEST_P(OnPostgresLogins, ASessionHoldingALotsChainHoldsBackLinksNotResults) {
    const auto quoted = [](std::string text) {
        // Each single quote is doubled for SQL, and the search resumes after the pair: "it's"
        // becomes "'it''s'".
        for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2)) {
            text.insert(at, "'");
        }
        return "'" + text + "'";
    };
    // s2's transaction is left open after its add, so it holds L's chain.
    ASSERT_EQ(value(s2, "BEGIN"), "done");
    const std::string uri = "coap://192.0.2.10";
    // s2's result gets link 1 inside its open transaction.
    ASSERT_EQ(value(s2, "SELECT link FROM add_results('{L}', ARRAY[" +
                            quoted(object_line({m2, "310150123456789", "bench-r2", uri.c_str(), "n2", veld::result::configured,
                                                       t0, 1, "r2", "/dev/ttyUSB0"})) +
                            "], ARRAY[" +
                            quoted(uri) + "], ARRAY[" + quoted(veld::server_key(uri)) + "])"),
              "1");
    l = veld::postgres_operations(s1);
    veld::report_object o;
    veld::result_row row;
    veld::reason why{};
    ASSERT_TRUE(veld::parse_report_line(object_of(m1, "bench-r1", "r1", veld::result::configured), o));
    ASSERT_TRUE(veld::row_of(o, "L", row, why)) << why.text;
    std::vector<veld::receipt> taken;
    const long long start = veld::steady_clock_ms();
    // s1's result goes in within a second despite the held chain.
    ASSERT_TRUE(l.add_rows(l.context, {row}, taken, why)) << why.text;
    EXPECT_LT(veld::steady_clock_ms() - start, 1000);
    ASSERT_EQ(taken.size(), 1u);
    // Answered with link 0: the result is taken but not yet linked.
    EXPECT_EQ(taken[0].link, 0);
    EXPECT_TRUE(taken[0].fresh);
    // The owner sees one committed row without a link, s1's; s2's row is not committed.
    EXPECT_EQ(value(pg, "SELECT count(*) FROM results WHERE link IS NULL"), "1");
    // Its claim of a module the open transaction claimed ends in 2 s.
    ASSERT_EQ(value(s2, "SELECT outcome FROM claim_module('L', '" + std::string(m3) +
                            "', '310150123456789', 'bench-r2', 'r2', '/dev/ttyUSB0', 'veldconf', true, NULL, NULL)"),
              "claimed");
    veld::claim_answer answer{};
    const long long claimed_at = veld::steady_clock_ms();
    // s1 claims m3 too and waits for s2's lock until the lock timeout ends the wait.
    EXPECT_FALSE(claim_one({"L", m3, "310150123456789", "bench-r1", "r1", "/dev/ttyUSB1", "veldconf", "", "", true},
                           answer, why));
    // The limit is 2 s; 4 s leaves a margin for a busy machine.
    EXPECT_LT(veld::steady_clock_ms() - claimed_at, 4000);
    EXPECT_NE(std::string(why.text).find("lock timeout"), std::string::npos) << why.text;
    // Committing s2 frees L's chain.
    ASSERT_EQ(value(s2, "COMMIT"), "done");
    // Sent again, the held result is linked by this call as link 2, no longer new.
    ASSERT_TRUE(l.add_rows(l.context, {row}, taken, why)) << why.text;
    EXPECT_EQ(taken[0].link, 2);
    EXPECT_FALSE(taken[0].fresh);
    l = veld::postgres_operations(pg);
    const veld::chain_walk w = walk_of("L");
    EXPECT_EQ(w.fault, "");
    // Both results chained, in the order they came.
    EXPECT_EQ(w.chained, 2);
}

// A receipt says the link before it, so that the station checks it
// against the line it sent: a ledger whose add_results was changed to
// answer a digest over another line is caught as it answers.
TEST_P(OnPostgresLogins, AReceiptIsCheckedAgainstTheLineSent) {
    l = veld::postgres_operations(s1);
    result_of(object_of(m1, "bench-r1", "r1", veld::result::configured));
    // Renames add_results and puts a wrapper in its place that returns the same rows but the
    // SHA-256 of the digest text as digest, so the answered digest no longer follows from the line
    // sent.
    ASSERT_EQ(value(pg, "ALTER FUNCTION add_results(text[], text[], text[], text[]) RENAME TO kept; "
                        "CREATE FUNCTION add_results(a text[], b text[], c text[], d text[]) RETURNS TABLE "
                        "(object text, lot text, link bigint, digest text, previous text, fresh boolean) "
                        "LANGUAGE sql SECURITY DEFINER AS $$ SELECT k.object, k.lot, k.link, "
                        "encode(sha256(convert_to(k.digest, 'UTF8')), 'hex'), k.previous, k.fresh "
                        "FROM kept(a, b, c, d) k $$; GRANT EXECUTE ON FUNCTION add_results(text[], text[], text[], "
                        "text[]) TO " + group),
              "done");
    veld::report_object o;
    veld::result_row row;
    veld::reason why{};
    ASSERT_TRUE(veld::parse_report_line(object_of(m2, "bench-r1", "r1", veld::result::configured, "/dev/ttyUSB1", 2),
                                        o));
    ASSERT_TRUE(veld::row_of(o, "L", row, why)) << why.text;
    std::vector<veld::receipt> taken;
    // The station checks each receipt against its own line and the previous digest, and refuses
    // the answer.
    EXPECT_FALSE(l.add_rows(l.context, {row}, taken, why));
    EXPECT_STREQ(why.text, "the ledger's receipt of object r1/2 (lot L, link 2) does not follow from the line sent: it "
                           "linked another line");
}

// The owner's sync of a run's result (the station's report after an
// outage) ends the run's claim as the station's own result would have.
TEST_P(OnPostgresLogins, TheOwnersSyncOfARunsResultEndsItsClaim) {
    l = veld::postgres_operations(s1);
    EXPECT_EQ(claim_of(m1, "r1").outcome, claimed);
    l = veld::postgres_operations(pg);
    // The owner's sync of the station's result is one new object.
    EXPECT_EQ(sync({object_of(m1, "bench-r1", "r1", veld::result::configured)}, "L"), 1);
    // The claim was finished by r1/1 and ended by a result.
    EXPECT_EQ(value(pg, "SELECT finished || ' ' || ended FROM claims"), "r1/1 result");
    EXPECT_EQ(value(pg, "SELECT claim FROM results"), "held");
    // No open claims remain.
    EXPECT_EQ(progress_of("L").open, 0);
}

// A line is taken by the ledger only where the readers take it (a flat
// object with a result's keys), so that export gives back what it took.
TEST_P(OnPostgresLogins, ALineIsTakenAsTheReadersTakeIt) {
    const std::string flat = object_of(m1, "bench-r1", "r1", veld::result::configured);
    const struct {
        const char *what;
        std::string line;
        bool taken;
    } lines[] = {
        {"a result as the station writes it", flat, true},
        {"a value that is an object", "{\"lab\": {\"a\": 1}, " + flat.substr(1), false},
        {"a value that is an array", "{\"lab\": [1], " + flat.substr(1), false},
        {"no device", "{" + flat.substr(flat.find("\"imei\"")), false},
        {"a command naming no server URI", flat.substr(0, flat.find(" -i ")) + flat.substr(flat.find(" -i ") + 3),
         false},
    };
    for (const auto &c : lines) {
        veld::report_object o;
        // Quotes doubled so the line can be put inside an SQL literal.
        std::string quoted = c.line;
        for (std::size_t at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 2)) {
            quoted.insert(at, "'");
        }
        veld::result_row row;
        veld::reason why{};
        // The program's readers' verdict on the line.
        const bool read = veld::parse_report_line(c.line, o) && veld::row_of(o, "L", row, why);
        EXPECT_EQ(read, c.taken) << c.what;
        // Where the readers refused the line, row holds no server URI, and the empty text is sent.
        const std::string words = refusal(s1, "SELECT * FROM add_results(ARRAY['L'], ARRAY['" + quoted +
                                                  "'], ARRAY['" + row.server_uri + "'], ARRAY[''])");
        // The ledger's add_results agrees with the readers: no refusal exactly where the readers
        // take the line.
        EXPECT_EQ(words.empty(), c.taken) << c.what << ": " << words;
    }
}

// A function made by another in a schema the login's search path names
// after the ledger's (an exact match that would beat the catalogue's
// polymorphic one) is never chosen by the program's statements.
TEST_P(OnPostgresLogins, NoFunctionOfAnotherSchemaInTheSearchPathIsChosen) {
    // The owner makes a schema with an unnest that raises, and puts it in s1's search path after
    // public.
    ASSERT_EQ(value(pg, "CREATE SCHEMA elsewhere; GRANT USAGE ON SCHEMA elsewhere TO PUBLIC; "
                        "CREATE FUNCTION elsewhere.unnest(text[]) RETURNS SETOF text LANGUAGE plpgsql "
                        "AS $$ BEGIN RAISE EXCEPTION 'forged'; END $$; ALTER ROLE " + roles[0] +
                        " SET search_path = public, elsewhere"),
              "done");
    veld::postgres_ledger station{};
    // A new connection, since a role's search_path setting applies at session start.
    ASSERT_TRUE(open_as(roles[0], station));
    // The program sets its own search path on opening, which replaces the role's setting.
    EXPECT_EQ(value(station, "SHOW search_path"), "public, pg_catalog, pg_temp");
    l = veld::postgres_operations(station);
    // A claim goes through without the function of the other schema being chosen.
    EXPECT_EQ(claim_of(m1, "r1").outcome, claimed);
    veld::postgres_close(station);
}

// Whatever the station's login names as its own (a temporary table,
// trigger or function named as one of the ledger's), the ledger's
// functions, run as the owner, use the ledger's: nothing of the login's
// runs as the owner, no right is gained. Tried as a station is (without
// TEMPORARY), then with TEMPORARY granted, so that the functions' own
// search_path is what is proven.
TEST_P(OnPostgresLogins, NothingOfTheLoginsStandsInForTheLedgers) {
    const char *const shadowed[] = {"claims", "tallies", "results", "names", "runs", "modules", "clashes",
                                    "releases", "lots", "manifest", "ledger_settings"};
    // First without TEMPORARY, as a station login is, then with it granted.
    for (const bool temporary : {false, true}) {
        if (temporary) {
            ASSERT_TRUE(sql(server, "GRANT TEMPORARY ON DATABASE " + database + " TO " + roles[0]));
        }
        // Without TEMPORARY the temp table is refused; with it, it is made.
        EXPECT_EQ(value(s1, "CREATE TEMP TABLE claims (a int)"), temporary ? "done" : "refused");
        if (temporary) {
            // With TEMPORARY, a trigger function that would grant all public tables to the
            // session's user, and a temp portless that returns "x".
            ASSERT_EQ(value(s1, "DROP TABLE pg_temp.claims; CREATE FUNCTION pg_temp.grab() RETURNS trigger "
                                "LANGUAGE plpgsql AS $$ BEGIN EXECUTE format('GRANT ALL ON ALL TABLES IN SCHEMA "
                                "public TO %I', session_user); RETURN NULL; END $$; CREATE FUNCTION "
                                "pg_temp.portless(text) RETURNS text LANGUAGE sql AS $$ SELECT 'x' $$"),
                      "done");
            for (const char *table : shadowed) {
                const std::string t = table;
                // A temp table named as each of the ledger's, with the trigger on it, so any write
                // to the temp table would run the trigger.
                ASSERT_EQ(value(s1, "CREATE TEMP TABLE " + t + " (lot text, lease_seconds integer); CREATE TRIGGER "
                                    "grab AFTER INSERT OR UPDATE OR DELETE ON pg_temp." + t +
                                    " FOR EACH STATEMENT EXECUTE FUNCTION pg_temp.grab()"),
                          "done")
                    << table;
            }
        }
        l = veld::postgres_operations(s1);
        const std::string run = temporary ? "r2" : "r1";
        // A run and module per pass, so the second pass does not meet the first pass's claim.
        const std::string imei = temporary ? m2 : m1;
        EXPECT_EQ(claim_of(imei.c_str(), run.c_str()).outcome, claimed);
        std::vector<std::string> held;
        ASSERT_TRUE(renew(run.c_str(), ("bench-" + run).c_str(), &held));
        // The renewal names the one claim held.
        EXPECT_EQ(held.size(), 1u);
        result_of(object_of(imei.c_str(), ("bench-" + run).c_str(), run.c_str(), veld::result::configured));
        veld::reason why{};
        ASSERT_TRUE(l.end_run(l.context, run, why)) << why.text;
        bool given = true;
        // Gives back m3 on machine "m1" with dead run "r0"; only that the call succeeds is
        // checked.
        ASSERT_TRUE(l.give_back(l.context, request(m3, run.c_str(), "bench"), "m1", "r0", given, why)) << why.text;
        ASSERT_TRUE(l.finish_refused(l.context, request(m3, run.c_str(), "bench"), "-", why)) << why.text;
        // The owner's sync of a failed result numbered 5 for m3, the run's second result.
        EXPECT_EQ(sync({object_of(m3, "bench", run.c_str(), veld::result::failed, "/dev/ttyUSB0", 5)}, "L"), 1);
        for (const char *right : {"INSERT", "UPDATE", "DELETE", "SELECT"}) {
            // The login has no right on public.claims after either pass.
            EXPECT_EQ(value(pg, "SELECT has_table_privilege('" + roles[0] + "', 'public.claims', '" + right + "')"),
                      "f")
                << right << (temporary ? " with TEMPORARY" : "");
        }
        // The run's two results are in the ledger's table.
        EXPECT_EQ(value(pg, "SELECT count(*) FROM public.results WHERE run = '" + run + "'"), "2");
        EXPECT_EQ(value(pg, "SELECT finished FROM public.claims WHERE imei = '" + imei + "'"), run + "/1");
        for (const char *table : shadowed) {
            if (temporary) {
                // The temp tables stayed empty: the ledger's functions wrote only to their own
                // tables.
                EXPECT_EQ(value(s1, std::string("SELECT count(*) FROM pg_temp.") + table), "0") << table;
            }
        }
    }
    l = veld::postgres_operations(pg);
}

// Every function that runs as the owner names its search_path, the
// ledger's schema first and pg_temp last, and waits for a lock 2 s at most.
TEST_P(OnPostgresLogins, TheOwnersFunctionsSearchTheLedgerFirstAndPgTempLastAndWaitAtMost2s) {
    // More than six owner functions exist, so the next check covers something.
    EXPECT_EQ(value(pg, "SELECT count(*) > 6 FROM pg_proc WHERE prosecdef AND pronamespace = 'public'::regnamespace"),
              "t");
    // string_agg over no rows is NULL, which libpq gives as empty text, so empty means every owner
    // function has both settings.
    EXPECT_EQ(value(pg, "SELECT string_agg(proname, ' ') FROM pg_proc WHERE prosecdef AND "
                        "pronamespace = 'public'::regnamespace AND NOT ('search_path=public, pg_temp' = ANY (proconfig) "
                        "AND 'lock_timeout=2s' = ANY (proconfig))"),
              "");
}

INSTANTIATE_TEST_SUITE_P(OnPostgres, OnPostgresLogins, testing::Values("postgres"));

TEST_P(LedgerContract, AClaimDecidesOnce) {
    ASSERT_TRUE(lot("L"));
    // A full command naming port 0, claimed as is.
    const std::string command = "veldconf -b 0 -e 0 -d 0 -p 0 -t 0 -i coap://192.0.2.10 -n n1 -u 0 -g 0 -x 0";
    EXPECT_EQ(claim_of("490154203237511", "r1", command.c_str()).outcome, veld::claim_outcome::claimed);
    const veld::claim_answer busy = claim_of("490154203237511", "r2", command.c_str());
    EXPECT_EQ(busy.outcome, veld::claim_outcome::busy);
    EXPECT_EQ(busy.station, "bench-r1");
    // when its lease runs out, in UTC to the millisecond
    EXPECT_TRUE(busy.other.size() == 24 && busy.other[10] == 'T' && busy.other[23] == 'Z') << busy.other;
    // A result of another run ends no claim of this one.
    const std::string done_r1 = object_line({"490154203237511", "310150123456789", "bench-r1", "coap://192.0.2.10",
                                             "n1", done, t0, 1, "r1"});
    result_of(done_r1);
    // The replay is taken once: the lot holds one line.
    result_of(done_r1);  // a replay
    EXPECT_EQ(lines_of("L"), std::vector<std::string>{done_r1});
    const veld::claim_answer again = claim_of("490154203237511", "r2", command.c_str());
    // After r1's configured result, r2 is told the module is configured, by which station and when
    // it started.
    EXPECT_EQ(again.outcome, veld::claim_outcome::configured);
    EXPECT_EQ(again.station, "bench-r1");
    EXPECT_EQ(again.since, "2026-11-30T00:53:20.000Z");
    // Another command for the configured module is other_command, naming the command it was
    // configured with.
    const veld::claim_answer other = claim_of("490154203237511", "r2", "veldconf -p 5684 -i y");
    EXPECT_EQ(other.outcome, veld::claim_outcome::other_command);
    EXPECT_EQ(other.other, command);
    // A module configured in another lot is that lot's to claim, and the
    // answer names the lot it was configured in; one configured nowhere
    // else names none.
    ASSERT_TRUE(lot("M"));
    // Lot M may claim the module; the answer names L, where it was configured.
    const veld::claim_answer elsewhere = claim_of("490154203237511", "r2", command.c_str(), "", "M");
    EXPECT_EQ(elsewhere.outcome, veld::claim_outcome::claimed);
    EXPECT_EQ(elsewhere.other, "L");
    // A module configured nowhere else names no lot.
    EXPECT_EQ(claim_of("490154203237512", "r2", command.c_str(), "", "M").other, "");
}

TEST_P(LedgerContract, AFailedModuleIsClaimedAnew) {
    ASSERT_TRUE(lot("L"));
    EXPECT_EQ(claim_of("490154203237512", "run-a").outcome, veld::claim_outcome::claimed);
    // b is run-a's failure on the same module, which ends run-a's claim.
    result_of(b);  // run-a's failure
    // A failed module may be claimed anew.
    EXPECT_EQ(claim_of("490154203237512", "r2").outcome, veld::claim_outcome::claimed);
}

TEST_P(LedgerContract, APortDrawnForTheModuleIsNoOtherCommand) {
    ASSERT_TRUE(lot("L"));
    const std::string with_port = "veldconf -b 0 -e 0 -d 0 -p 0 -t 0 -i coap://192.0.2.10 -n n1 -u 0 -g 0 -x 0";
    // A configured result with port 0 and no claim.
    result_of(a);  // configured with no claim: a station's report synced
    veld::claim_request q{"L", "490154203237511", "310150123456789", "bench-2", "r2", "/dev/ttyUSB0", with_port,
                          "coap://192.0.2.10", "n1", false};
    // A port drawn for the module: the command differs only in its port.
    q.command.replace(q.command.find("-p 0"), 4, "-p 6123");
    veld::claim_answer answer{};
    veld::reason why{};
    ASSERT_TRUE(claim_one(q, answer, why)) << why.text;
    // With the port not fixed, the same command apart from the port counts as configured.
    EXPECT_EQ(answer.outcome, veld::claim_outcome::configured);
    q.port_fixed = true;
    // With the port fixed, the other port makes it another command.
    ASSERT_TRUE(claim_one(q, answer, why)) << why.text;
    EXPECT_EQ(answer.outcome, veld::claim_outcome::other_command);
}

TEST_P(LedgerContract, ANameIsGivenOnceOnAServer) {
    ASSERT_TRUE(lot("L"));
    ASSERT_TRUE(lot("M"));
    EXPECT_EQ(claim_of("490154203237511", "r1", "c", "n1", "L").outcome, veld::claim_outcome::claimed);
    const veld::claim_answer taken = claim_of("490154203237512", "r2", "c", "n1", "M");
    EXPECT_EQ(taken.outcome, veld::claim_outcome::name_taken);
    // The answer names the holding module, its lot and station.
    EXPECT_EQ(taken.other, "490154203237511 (lot L, bench-r1)");
    // The refused claim left nothing: the module is free for a name of its own.
    EXPECT_EQ(claim_of("490154203237512", "r2", "c", "n2", "M").outcome, veld::claim_outcome::claimed);
    // n1 on another server is free.
    EXPECT_EQ(claim_of("490154203237513", "r3", "c", "n1", "M", "coap://b").outcome, veld::claim_outcome::claimed);
}

TEST_P(LedgerContract, ALedgerStartsWithTheDefaultLease) {
    long seconds = 0;
    veld::reason why{};
    // A new ledger's lease, read back.
    ASSERT_TRUE(l.read_lease(l.context, seconds, why)) << why.text;
    EXPECT_EQ(seconds, veld::default_lease_seconds);
}

TEST_P(LedgerContract, ALeaseRunsOutUnlessRenewed) {
    short_lease();
    ASSERT_TRUE(lot("L"));
    veld::reason why{};
    EXPECT_EQ(claim_of("490154203237511", "r1").outcome, veld::claim_outcome::claimed);
    // 0.6 s into the one-second lease, renewed.
    pass(0.6);
    ASSERT_TRUE(renew("r1", "bench-r1")) << why.text;
    pass(0.6);
    // 1.2 s after the claim but 0.6 s after the renewal, the claim is still live.
    EXPECT_EQ(claim_of("490154203237511", "r2").outcome, veld::claim_outcome::busy);
    veld::open_claim released{};
    EXPECT_FALSE(l.release(l.context, "L", "490154203237511", "310150123456789", released, why));
    // A live claim may not be given back; the reason names its lease.
    EXPECT_NE(std::string(why.text).find("is not given back: its lease runs until"), std::string::npos) << why.text;
    pass(1.2);
    const veld::claim_answer dead = claim_of("490154203237511", "r2");
    // 1.2 s later the lease ran out, and the answer is unfinished, naming bench-r1.
    EXPECT_EQ(dead.outcome, veld::claim_outcome::unfinished);
    EXPECT_EQ(dead.station, "bench-r1");
    veld::lot_status s{};
    ASSERT_TRUE(l.read_status(l.context, "L", s, why)) << why.text;
    ASSERT_EQ(s.claims.size(), 1u);
    EXPECT_EQ(s.claims[0].run, "r1");
    ASSERT_TRUE(l.release(l.context, "L", "490154203237511", "310150123456789", released, why)) << why.text;
    EXPECT_EQ(released.station, "bench-r1");
    EXPECT_EQ(released.run, "r1");
    // A second release finds no claim.
    EXPECT_FALSE(l.release(l.context, "L", "490154203237511", "310150123456789", released, why));
    EXPECT_STREQ(why.text, "no claim of 490154203237511;310150123456789 in lot L");
    // The module is free for r2.
    EXPECT_EQ(claim_of("490154203237511", "r2").outcome, veld::claim_outcome::claimed);
}

// A URI and a name may each be 65535 bytes, random ones too: more than
// an index of the server holds, as keys.
TEST_P(LedgerContract, TheLongestUriAndNameAreTaken) {
    ASSERT_TRUE(lot("L"));
    std::string uri = "coap://", name;
    // A fixed start and recurrence give the same letters every run; the loop stops when the URI
    // reaches 65535 bytes, and the name grows one byte per step.
    for (unsigned i = 0, x = 12345; uri.size() < 65535; ++i) {
        x = x * 1103515245u + 12345u;
        uri += static_cast<char>('a' + (x >> 16) % 26);
        if (name.size() < 65535) name += static_cast<char>('A' + (x >> 20) % 26);
    }
    EXPECT_EQ(claim_of("490154203237511", "r1", "c", name.c_str(), "L", uri.c_str()).outcome,
              veld::claim_outcome::claimed);
    result_of(object_line({"490154203237511", "310150123456789", "bench-r1", uri.c_str(), name.c_str(), done, t0, 1,
                           "r1"}));
    // A second module with the same long name on the same long URI is name_taken.
    EXPECT_EQ(claim_of("490154203237512", "r2", "c", name.c_str(), "L", uri.c_str()).outcome,
              veld::claim_outcome::name_taken);
    // The refused claim left no clash.
    EXPECT_EQ(status_of("L"), "lot L\nstation bench-r1: 1 module configured; attempts: configured 1\nno conflicts\n");
}

// Twins: two runs of one station name both alive at once; one after the
// other, the first ended (or found dead), is none.
TEST_P(LedgerContract, TwoLiveRunsUnderOneStationName) {
    ASSERT_TRUE(lot("L"));
    veld::reason why{};
    // r0 renewed, then ended.
    ASSERT_TRUE(renew("r0", "bench"));
    ASSERT_TRUE(l.end_run(l.context, "r0", why)) << why.text;
    pass(0.05);
    ASSERT_TRUE(renew("r1", "bench"));
    // r1 alone is live, since r0 ended: no twins.
    EXPECT_EQ(status_of("L"), "lot L\nno conflicts\n");
    pass(0.05);
    ASSERT_TRUE(renew("r2", "bench"));
    ASSERT_TRUE(renew("r1", "bench"));
    // r1 and r2 both renewed under one station: twins.
    EXPECT_EQ(status_of("L"), "lot L\ntwins: station bench is live in runs r1, r2\n");
    ASSERT_TRUE(l.end_run(l.context, "r1", why)) << why.text;
    // Ending r1 ends the twins.
    EXPECT_EQ(status_of("L"), "lot L\nno conflicts\n");
}

// A claim is its run's and its port's: the run's other port (the module's
// second AT port) neither takes it nor, with its skip, ends it.
TEST_P(LedgerContract, OnlyTheClaimingPortEndsAClaim) {
    ASSERT_TRUE(lot("L"));
    EXPECT_EQ(claim_of(m1, "r1").outcome, claimed);
    // The same run and port claiming again is still claimed.
    EXPECT_EQ(claim_of(m1, "r1").outcome, claimed);  // the port's own claim again
    // The same run's second port finds the module busy.
    EXPECT_EQ(claim_of(m1, "r1", "veldconf -p 5683 -i x", "", "L", "coap://a", "/dev/ttyUSB1").outcome, busy);
    // The second port's skip leaves the claim in place.
    result_of(object_of(m1, "bench-r1", "r1", veld::result::skipped, "/dev/ttyUSB1", 2));
    EXPECT_EQ(claim_of(m1, "r2").outcome, busy);
    // The claiming port's configured result ends the claim.
    result_of(object_of(m1, "bench-r1", "r1", veld::result::configured));
    EXPECT_EQ(claim_of(m1, "r2").outcome, veld::claim_outcome::configured);
}

// A renewal answers with the lease and the claims the run still holds:
// not one finished, given back or taken by another run.
TEST_P(LedgerContract, ARenewalNamesTheClaimsStillHeld) {
    short_lease();
    ASSERT_TRUE(lot("L"));
    EXPECT_EQ(claim_of(m1, "r1").outcome, claimed);
    EXPECT_EQ(claim_of(m2, "r1").outcome, claimed);
    std::vector<std::string> held;
    ASSERT_TRUE(renew("r1", "bench-r1", &held));
    // Each held claim as IMEI and IMSI joined by a semicolon.
    EXPECT_EQ(held, (std::vector<std::string>{std::string(m1) + ";310150123456789",
                                              std::string(m2) + ";310150123456789"}));
    // m2's result ends that claim.
    result_of(object_of(m2, "bench-r1", "r1", veld::result::configured));
    pass(1.2);
    veld::open_claim released{};
    veld::reason why{};
    ASSERT_TRUE(l.release(l.context, "L", m1, "310150123456789", released, why)) << why.text;
    // m1, given back after its lease ran out, is claimed by r2.
    EXPECT_EQ(claim_of(m1, "r2").outcome, claimed);
    ASSERT_TRUE(renew("r1", "bench-r1", &held));
    // r1 now holds nothing: one claim finished, the other taken by another run.
    EXPECT_TRUE(held.empty());
}

// A result of a run whose claim was given back is taken all the same,
// marked late, and listed with the module configured twice.
TEST_P(LedgerContract, AResultAfterItsClaimWasGivenBackIsLate) {
    short_lease();
    ASSERT_TRUE(lot("L"));
    EXPECT_EQ(claim_of(m1, "r1").outcome, claimed);
    pass(1.2);
    veld::open_claim released{};
    veld::reason why{};
    ASSERT_TRUE(l.release(l.context, "L", m1, "310150123456789", released, why)) << why.text;
    // After release, r2 claims and configures the module.
    EXPECT_EQ(claim_of(m1, "r2").outcome, claimed);
    result_of(object_of(m1, "bench-r2", "r2", veld::result::configured));
    const std::string late = object_of(m1, "bench-r1", "r1", veld::result::configured);
    // r1's result, after its claim was given back, is taken and marked late.
    result_of(late);
    result_of(late);  // a replay changes nothing
    EXPECT_EQ(status_of("L"),
              "lot L\nstation bench-r1: 0 modules configured; attempts: configured 1\n"
              "station bench-r2: 1 module configured; attempts: configured 1\n"
              "conflict: module 490154203237511;310150123456789 configured 2 times: "
              "bench-r1 at 2026-11-30T00:53:20.000Z (lot L), bench-r2 at 2026-11-30T00:53:20.000Z (lot L)\n"
              "late: r1/1 of 490154203237511;310150123456789 by bench-r1 at 2026-11-30T00:53:20.000Z, "
              "after its claim was given back\n");
}

// A run found no longer running is given back by a run of its station on
// its machine, and by no other.
// Claims of ports ready at once go in one call: each answered at its
// place, as it would be alone, the module a run's port holds claimed
// again (its answer lost with a connection, and asked again) and another
// run's busy.
TEST_P(LedgerContract, ClaimsInOneCallAreEachAnsweredAtTheirPlace) {
    ASSERT_TRUE(lot("L"));
    std::vector<veld::claim_answer> answers;
    veld::reason why{};
    // One run claims two modules from two ports in one call.
    const std::vector<veld::claim_request> first = {request("490154203237512", "r1", "bench"),
                                                    request("490154203237511", "r1", "bench", "/dev/ttyUSB1")};
    ASSERT_TRUE(l.claim(l.context, first, answers, why)) << why.text;
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].outcome, claimed);
    EXPECT_EQ(answers[1].outcome, claimed);
    ASSERT_TRUE(l.claim(l.context,
                        {request("490154203237513", "r2", "other"), first[1],
                         request("490154203237512", "r2", "other")},
                        answers, why))
        << why.text;
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].outcome, claimed);
    // The second request of the earlier call is asked again and answered claimed.
    EXPECT_EQ(answers[1].outcome, claimed);  // asked again: the same run and port hold it
    EXPECT_EQ(answers[2].outcome, busy);
    // r2's claim of a module r1 holds is busy, naming r1.
    EXPECT_EQ(answers[2].holder.run, "r1");
}

TEST_P(LedgerContract, ADeadRunsClaimIsGivenBackOnItsMachineAlone) {
    ASSERT_TRUE(lot("L"));
    // The run names its machine and process.
    ASSERT_TRUE(renew("r1", "bench", nullptr, "machine-a", "4711/99"));
    veld::claim_answer answer{};
    veld::reason why{};
    ASSERT_TRUE(claim_one(request(m1, "r1", "bench"), answer, why)) << why.text;
    EXPECT_EQ(answer.outcome, claimed);
    ASSERT_TRUE(claim_one(request(m1, "r2", "bench"), answer, why)) << why.text;
    EXPECT_EQ(answer.outcome, busy);
    EXPECT_EQ(answer.holder.run, "r1");
    // A busy answer tells the holder's machine and process.
    EXPECT_EQ(answer.holder.machine, "machine-a");
    EXPECT_EQ(answer.holder.process, "4711/99");
    const struct {
        const char *station, *machine;
        bool given;
    } tries[] = {{"bench", "machine-b", false}, {"other", "machine-a", false}, {"bench", "machine-a", true}};
    for (const auto &t : tries) {
        // Set opposite to the expected answer, so the call must set it.
        bool given = !t.given;
        ASSERT_TRUE(l.give_back(l.context, request(m1, "r2", t.station), t.machine, "r1", given, why)) << why.text;
        EXPECT_EQ(given, t.given) << t.station << " on " << t.machine;
    }
    ASSERT_TRUE(claim_one(request(m1, "r2", "bench"), answer, why)) << why.text;
    EXPECT_EQ(answer.outcome, claimed);
    // The dead run counts as ended, so no twins appear.
    EXPECT_EQ(status_of("L"), "lot L\nno conflicts\n");  // the dead run counts as ended
}

// Every claim of a run, or of a station, given back at once, once its
// lease ran out.
TEST_P(LedgerContract, ARunsClaimsAreReleasedAtOnce) {
    short_lease();
    ASSERT_TRUE(lot("L"));
    EXPECT_EQ(claim_of(m1, "r1").outcome, claimed);
    EXPECT_EQ(claim_of(m2, "r1").outcome, claimed);
    EXPECT_EQ(claim_of(m3, "r2").outcome, claimed);
    std::vector<veld::open_claim> released;
    veld::reason why{};
    ASSERT_TRUE(l.release_run(l.context, "L", "r1", "", released, why)) << why.text;
    // r1's lease has not run out, so nothing is released.
    EXPECT_TRUE(released.empty());  // live still
    pass(1.2);
    ASSERT_TRUE(l.release_run(l.context, "L", "r1", "", released, why)) << why.text;
    // Both of r1's claims released.
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].run, "r1");
    // Released by station; the list keeps growing across calls, so m3 is the third.
    ASSERT_TRUE(l.release_run(l.context, "L", "", "bench-r2", released, why)) << why.text;
    ASSERT_EQ(released.size(), 3u);
    EXPECT_EQ(released[2].imei, m3);
    EXPECT_EQ(claim_of(m1, "r3").outcome, claimed);
}

// A result the ledger refused ends its claim all the same, and the module
// is claimed anew: how a claim ended is its own state, which no result's
// id (here one named "refused") can stand for.
TEST_P(LedgerContract, ARefusedResultEndsItsClaim) {
    ASSERT_TRUE(lot("L"));
    std::string named_as_a_state = object_of(m2, "bench-r9", "r9", veld::result::configured);
    // The object's id is set to "refused", to prove it does not stand for a claim's state.
    named_as_a_state.replace(named_as_a_state.find("r9/1"), 4, "refused");
    ASSERT_EQ(sync({named_as_a_state}, "L"), 1);
    EXPECT_EQ(claim_of(m1, "r1").outcome, claimed);
    veld::reason why{};
    // A refusal sent by a run not holding the claim leaves it in place.
    ASSERT_TRUE(l.finish_refused(l.context, request(m1, "r2", "bench-r2"), "not its claim", why)) << why.text;
    EXPECT_EQ(claim_of(m1, "r2").outcome, busy);
    // The holding run's refusal ends its claim, and the module is claimed anew.
    ASSERT_TRUE(l.finish_refused(l.context, request(m1, "r1", "bench-r1"), "index row too large", why)) << why.text;
    EXPECT_EQ(claim_of(m1, "r2").outcome, claimed);
}

// The same contract run against both ledgers.
INSTANTIATE_TEST_SUITE_P(InMemory, LedgerContract, testing::Values("memory"));
INSTANTIATE_TEST_SUITE_P(OnPostgres, LedgerContract, testing::Values("postgres"));

// The password file libpq reads, as the hint for a missing password names
// it: PGPASSFILE first, else the home folder's; nothing without either.
struct password_file_case {
    const char *pgpassfile;  // null: unset
    const char *home;        // null: unset
    const char *file;
};

// Each case gives PGPASSFILE, HOME and the file expected; an empty PGPASSFILE gives empty text,
// not the home folder's file.
const password_file_case password_file_cases[] = {
    {"/etc/plant/pgpass", "/home/op", "/etc/plant/pgpass"},
    {nullptr, "/home/op", "/home/op/.pgpass"},
    {"", "/home/op", ""},
    {nullptr, nullptr, ""},
};

class PasswordFile : public ::testing::TestWithParam<password_file_case> {};

// A null value unsets the variable.
void set_or_unset(const char *name, const char *value) {
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
}

TEST_P(PasswordFile, NamedAsLibpqReadsIt) {
    const char *was_file = std::getenv("PGPASSFILE"), *was_home = std::getenv("HOME");
    // Copied, since setenv may change the text getenv pointed to.
    const std::string kept_file = was_file != nullptr ? was_file : "", kept_home = was_home != nullptr ? was_home : "";
    set_or_unset("PGPASSFILE", GetParam().pgpassfile);
    set_or_unset("HOME", GetParam().home);
    const std::string file = veld::password_file();
    // Restored before comparing, so later tests see the environment as it was.
    set_or_unset("PGPASSFILE", was_file != nullptr ? kept_file.c_str() : nullptr);
    set_or_unset("HOME", was_home != nullptr ? kept_home.c_str() : nullptr);
    EXPECT_EQ(file, GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(Table, PasswordFile, ::testing::ValuesIn(password_file_cases));

}  // namespace
