// What veldconf-provision writes of a module: the endpoint name its format
// makes, and fields that stay on their line whatever the module says.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "live_view.hpp"
#include "port_life.hpp"
#include "names.hpp"
#include "temp_folder.hpp"
#include "record_file.hpp"
#include "port_record.hpp"
#include "transcript_file.hpp"
#include "slots.hpp"
#include "watch.hpp"
#include "text.hpp"
#include "timestamp.hpp"

namespace {

// Each row is a name format, the fault text check_name_format must give for it, and the name
// make_name must build from the fixed IMEI and IMSI of NameFormats; rows with a fault have a null
// name, so make_name is never run on a refused format.
struct name_case {
    const char *format;
    const char *fault;  // null: the name below
    const char *name;
};

// A doubled brace is a literal brace and a lone closing brace passes through: "{{imei}}={imei}"
// gives "{imei}=490154203237518". "{{imei}}" holds only literal braces, so it names no module and
// is refused like a fixed text, which would give every module the same name.
const name_case name_cases[] = {
    {"{imei};{imsi}", nullptr, "490154203237518;310150123456789"},
    {"urn:imei:{imei}", nullptr, "urn:imei:490154203237518"},
    {"{{imei}}={imei}", nullptr, "{imei}=490154203237518"},
    {"a}b{imsi}", nullptr, "a}b310150123456789"},
    {"{imsi}{imsi}", nullptr, "310150123456789310150123456789"},
    {"{imei}-{serial}", "unknown field {serial}", nullptr},
    {"{imei", "a { that opens no field (write {{ for a brace)", nullptr},
    {"{imei}x{", "a { that opens no field (write {{ for a brace)", nullptr},
    // Every module would get the same name.
    {"station-7", "the format names no module: it needs {imei} or {imsi}", nullptr},
    {"", "the format names no module: it needs {imei} or {imsi}", nullptr},
    {"{{imei}}", "the format names no module: it needs {imei} or {imsi}", nullptr},
    {"{imei}\t{imsi}", "a control byte (\\x09) in the format", nullptr},
    {"{imei}\x7F", "a control byte (\\x7F) in the format", nullptr},
};

// One name, one module: a module plugged in again takes its own name.
struct give_case {
    const char *name;
    const char *module;
    const char *device;
    const char *fault;  // null: given
};

// The rows run in order against one names_given, so each row sees the ones before it. The third
// row gives n1 again to the same module "111;1" on /dev/c and is accepted, and from then on a
// clash names /dev/c, the device that asked last, whichever other module asks.
const give_case give_cases[] = {
    {"n1", "111;1", "/dev/a", nullptr},
    {"n2", "111;2", "/dev/b", nullptr},
    {"n1", "111;1", "/dev/c", nullptr},
    {"n1", "111;2", "/dev/d", "endpoint name n1 already given to /dev/c"},
    {"n1", "222;1", "/dev/e", "endpoint name n1 already given to /dev/c"},
};

// One names_given is shared by every row. EXPECT_STREQ passes when both sides are null, so a name
// that is given must leave no expected fault.
TEST(Record, NamesGiven) {
    veld::names_given names;
    for (const give_case &c : give_cases) {
        veld::reason why;
        const bool given = veld::give_name(names, c.name, c.module, c.device, why);
        EXPECT_STREQ(given ? nullptr : why.text, c.fault) << c.device;
    }
}

// The format is checked before it is used. The name is compared through the length make_name
// returns, not through a terminator in out.
TEST(Record, NameFormats) {
    veld::identity id{};
    std::strcpy(id.imei, "490154203237518");
    std::strcpy(id.imsi, "310150123456789");
    for (const name_case &c : name_cases) {
        veld::reason why;
        const bool fine = veld::check_name_format(c.format, why);
        EXPECT_STREQ(fine ? nullptr : why.text, c.fault) << c.format;
        if (c.name == nullptr) continue;
        // 64 bytes is room enough: the longest expected name, "{imsi}{imsi}", is 30 characters.
        char out[64];
        const std::size_t len = veld::make_name(c.format, id, out, sizeof out);
        EXPECT_EQ(std::string(out, len), c.name) << c.format;
    }
}

// Capacity 4 is passed although out holds 8. make_name still returns 15, the IMEI name's full
// length, and out keeps all seven x's, so not even a cut prefix is written; a caller sees the name
// did not fit by comparing that length with the capacity.
TEST(Record, ANameTooLongIsMeasuredNotWritten) {
    veld::identity id{};
    std::strcpy(id.imei, "490154203237518");
    char out[8] = "xxxxxxx";
    EXPECT_EQ(veld::make_name("{imei}", id, out, 4), 15u);
    EXPECT_STREQ(out, "xxxxxxx");
}

// The text to write, what write_field makes of it, and what write_json_member makes of it under
// the key "k", including the ", " that follows each member.
struct escape_case {
    std::string text;
    const char *field;
    const char *json;  // as the member "k"
};

const escape_case escape_cases[] = {
    {"OK", "OK", "\"k\": \"OK\", "},
    {"a\tb\r\n", "a\\x09b\\x0D\\x0A", "\"k\": \"a\\u0009b\\u000D\\u000A\", "},
    {"back\\slash \"q\"", "back\\x5Cslash \"q\"", "\"k\": \"back\\\\slash \\\"q\\\"\", "},
    {"\x7F\xC3\xA9", "\\x7F\\xC3\\xA9", "\"k\": \"\\u007F\xC3\xA9\", "},
    {std::string("nul\0x", 5), "nul\\x00x", "\"k\": \"nul\\u0000x\", "},
    // A name in UTF-8 passes through as it is.
    {"dev-Z\xC3\xBCrich-1", "dev-Z\\xC3\\xBCrich-1", "\"k\": \"dev-Z\xC3\xBCrich-1\", "},
    // Text that is not UTF-8: each byte above 0x7F and a backslash
    // escaped, and flagged.
    {"\xFF\\x\"", "\\xFF\\x5Cx\"", "\"k\": \"\\\\xFF\\\\\\\\x\\\"\", \"k_escaped\": true, "},
    {"\xC3", "\\xC3", "\"k\": \"\\\\xC3\", \"k_escaped\": true, "},
    {"\xED\xA0\x80", "\\xED\\xA0\\x80", "\"k\": \"\\\\xED\\\\xA0\\\\x80\", \"k_escaped\": true, "},
    {"\xC0\xAF", "\\xC0\\xAF", "\"k\": \"\\\\xC0\\\\xAF\", \"k_escaped\": true, "},
};

// Neither writer lets a raw newline, carriage return or NUL into its output, so a record holding
// what a module said stays on one line.
TEST(Record, FieldsStayOnTheirLine) {
    for (const escape_case &c : escape_cases) {
        std::string field;
        veld::write_field(veld::string_sink(field), c.text.data(), c.text.size());
        EXPECT_EQ(field, c.field) << c.text;
        std::string json;
        veld::write_json_member(veld::string_sink(json), "k", c.text.data(), c.text.size());
        EXPECT_EQ(json, c.json) << c.text;
    }
}

// Milliseconds since the epoch are written as UTC with three digits of milliseconds and a Z; zero
// gives the epoch itself.
TEST(Record, UtcTimes) {
    char out[40];
    veld::format_utc(1796896419125LL, out, sizeof out);
    EXPECT_STREQ(out, "2026-12-10T09:53:39.125Z");
    veld::format_utc(0, out, sizeof out);
    EXPECT_STREQ(out, "1970-01-01T00:00:00.000Z");
}

}  // namespace

namespace {

// A report as a crash may leave it, and what an appended object makes of it.
struct append_case {
    const char *before;
    const char *after;
};

// The last row is a line a crash cut off without its newline: record_append writes a newline
// first, so the cut text ends its own line instead of joining the new object.
const append_case append_cases[] = {
    {"", "{\"b\": 2}\n"},
    {"{\"a\": 1}\n", "{\"a\": 1}\n{\"b\": 2}\n"},
    {"{\"a\": 1}\n{\"cut", "{\"a\": 1}\n{\"cut\n{\"b\": 2}\n"},
};

// One path serves every row; write_file resets its content before each open.
TEST(Record, AnObjectStartsALineOfItsOwn) {
    const temp_folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("report.jsonl");
    for (const append_case &c : append_cases) {
        write_file(path, c.before);
        veld::record_file file{};
        veld::reason why;
        ASSERT_TRUE(veld::record_open(file, path.c_str(), why)) << why.text;
        EXPECT_TRUE(veld::record_append(file, "{\"b\": 2}\n", 9, why)) << why.text;
        EXPECT_TRUE(veld::record_close(file, why)) << why.text;
        EXPECT_EQ(read_file(path), c.after) << c.before;
    }
    // /dev/full opens but refuses every write, so record_append fails with the system's message
    // for a full device, and the close after that failed append still succeeds.
    veld::record_file full{};
    veld::reason why;
    ASSERT_TRUE(veld::record_open(full, "/dev/full", why)) << why.text;
    EXPECT_FALSE(veld::record_append(full, "{}\n", 3, why));
    EXPECT_STREQ(why.text, "No space left on device");
    EXPECT_TRUE(veld::record_close(full, why));
}

// One port, however it is spelled: what stat finds of it.
TEST(Record, OnePortHasOneIdentity) {
    const temp_folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string link = dir.file("null");
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    const std::string file = dir.file("file");
    write_file(file, "x");
    // device_identity goes by what the path leads to, not by its spelling: "/dev/./null" and a
    // symlink to /dev/null give the same identity, a regular file and a missing path give an empty
    // one.
    const std::string null = veld::device_identity("/dev/null");
    EXPECT_FALSE(null.empty());
    EXPECT_EQ(veld::device_identity("/dev/./null"), null);
    EXPECT_EQ(veld::device_identity(link.c_str()), null);
    EXPECT_NE(veld::device_identity("/dev/zero"), null);
    EXPECT_EQ(veld::device_identity(file.c_str()), "") << "a file is no port";
    EXPECT_EQ(veld::device_identity("/dev/no-such-port"), "");
}

// take_name never overwrites: on a taken target it fails, sets exists and leaves that file as it
// was; on a free one the working file's content arrives under the new name.
TEST(Record, ANameTakenIsNeverReplaced) {
    const temp_folder dir;
    ASSERT_FALSE(dir.path.empty());
    // However long the folder's name, the number stays in the name.
    EXPECT_NE(veld::working_name(std::string(1200, 'd').c_str(), 3).find(".3.partial"), std::string::npos);
    const std::string working = veld::working_name(dir.path.c_str(), 3);
    // partial points into working and stays valid only while working lives.
    const char *partial = working.c_str();
    EXPECT_NE(working.find("." + std::to_string(getpid()) + ".3.partial"), std::string::npos);
    const std::string taken = dir.file("1.log");
    write_file(taken, "another station's\n");
    write_file(partial, "ours\n");
    bool exists = false;
    veld::reason why;
    EXPECT_FALSE(veld::take_name(partial, taken.c_str(), exists, why));
    EXPECT_TRUE(exists);
    EXPECT_EQ(read_file(taken), "another station's\n");
    const std::string free_name = dir.file("1.2.log");
    EXPECT_TRUE(veld::take_name(partial, free_name.c_str(), exists, why)) << why.text;
    EXPECT_EQ(read_file(free_name), "ours\n");
    EXPECT_EQ(read_file(partial), "");
}

// Working transcripts left by runs that ended without finishing them: only
// those of processes no longer running, and no other file.
TEST(Record, UnfinishedTranscriptsAreThoseOfEndedRuns) {
    const temp_folder dir;
    ASSERT_FALSE(dir.path.empty());
    // The child exits at once and is reaped, so its pid no longer names a running process for the
    // test to find.
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    const std::string dead = ".veldconf-provision." + std::to_string(ended) + ".4.partial";
    // Beside the ended run's file: the parent's pid, which is still running; this process's own
    // working name, with the leading "./" cut off by substr(2); a pid that is not a number; an
    // ordinary log; and a name without the number before ".partial". Only the first is reported.
    const std::string names[] = {dead, ".veldconf-provision." + std::to_string(getppid()) + ".1.partial",
                                 veld::working_name(".", 2).substr(2), ".veldconf-provision.x.1.partial",
                                 "490154203237511.log", ".veldconf-provision." + std::to_string(ended) + ".partial"};
    for (const std::string &name : names) write_file(dir.file(name.c_str()), "AT\n");
    EXPECT_EQ(veld::unfinished_transcripts(dir.path.c_str()), std::vector<std::string>{dead});
}

}  // namespace

namespace {

// Two ids made one after the other differ, even within the same millisecond, and each carries
// "-<pid>-".
TEST(Record, EveryRunHasAnIdOfItsOwn) {
    const std::string first = veld::make_run_id();
    const std::string second = veld::make_run_id();
    EXPECT_NE(first, second) << "two runs started in the same millisecond";
    EXPECT_NE(first.find("-" + std::to_string(getpid()) + "-"), std::string::npos) << first;
}

}  // namespace

namespace {

// A fixture's slots file, and what it makes of the ports.
struct slots_case {
    const char *text;
    const char *fault;  // null: read
};

// A slots file holds a USB position and a label per line, separated by spaces or a tab; "#" starts
// a comment and blank lines are skipped. A byte-order mark and CRLF endings are accepted; a
// position or label given twice, a line without exactly two words, or a control byte is refused,
// naming the line.
const slots_case slots_cases[] = {
    {"1-1.1:1.0 A1\n# a comment\n\n/dev/null  N # on no USB device\n", nullptr},
    {"1-1.1:1.0 A1\n1-1.1:1.0 A2\n", "line 2: 1-1.1:1.0 is given twice"},
    {"1-1.1:1.0 A1\n1-1.2:1.0 A1\n", "line 2: the label A1 is given twice"},
    {"1-1.1:1.0\n", "line 1: not a position and a label"},
    {"1-1.1:1.0 A1 B\n", "line 1: not a position and a label"},
    {"\xEF\xBB\xBF" "1-1.1:1.0 A1\r\n1-1.2:1.0\tA2\r\n", nullptr},  // as Windows editors save it
    {"1-1.1:1.0 A\x1b[2J\n", "line 1: a control byte (\\x1B)"},
};

TEST(Record, SlotsFiles) {
    const temp_folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("slots");
    for (const slots_case &c : slots_cases) {
        write_file(path, c.text);
        veld::slot_map map;
        veld::reason why;
        const bool read = veld::read_slots(path.c_str(), map, why);
        // why.text begins with the path and two characters after it; skipping them compares only
        // the message about the line.
        EXPECT_STREQ(read ? nullptr : why.text + path.size() + 2, c.fault) << c.text;
    }
    write_file(path, slots_cases[0].text);
    veld::slot_map map;
    veld::reason why;
    ASSERT_TRUE(veld::read_slots(path.c_str(), map, why));
    // A port listed by USB position takes its label; an unlisted one takes its position as slot,
    // with listed false. /dev/./null finds the line written for /dev/null, since both lead to one
    // device; /dev/zero has neither, so its slot is empty.
    const struct {
        const char *device;
        const char *usb;
        const char *slot;
        bool listed;
    } ports[] = {
        {"/dev/ttyUSB3", "1-1.1:1.0", "A1", true},
        {"/dev/ttyUSB4", "1-1.9:1.0", "1-1.9:1.0", false},
        {"/dev/./null", "", "N", true},
        {"/dev/zero", "", "", false},
    };
    for (const auto &port : ports) {
        bool listed = false;
        EXPECT_EQ(veld::slot_of(map, port.device, port.usb, listed), port.slot) << port.device;
        EXPECT_EQ(listed, port.listed) << port.device;
    }
    // The first slot of a file with a byte-order mark, a label longer than
    // a buffer once was: each one whole slot.
    const std::string long_label(2000, 'L');
    const std::pair<std::string, std::string> whole[] = {{"\xEF\xBB\xBF" "1-1.1:1.0 A1\r\n", "A1"},
                                                         {"1-1.1:1.0 " + long_label + "\n", long_label}};
    // Each file read must give exactly one slot whose label is whole: without the byte-order mark
    // or the CR, and not cut at 2000 bytes.
    for (const auto &[text, label] : whole) {
        write_file(path, text);
        ASSERT_TRUE(veld::read_slots(path.c_str(), map, why)) << why.text;
        ASSERT_EQ(map.slots.size(), 1u);
        bool listed = false;
        EXPECT_EQ(veld::slot_of(map, "/dev/ttyUSB3", "1-1.1:1.0", listed), label);
    }
    // read_slots fails on a folder rather than reading it as an empty list.
    EXPECT_FALSE(veld::read_slots(dir.path.c_str(), map, why)) << "a folder is no slots file";
}

// The live view's text: rows cut to the terminal, never wrapping, never
// more lines than the terminal has, a module's bytes escaped.
struct view_case {
    // Copies of row are keyed 0 to rows - 1, as ports would be.
    std::size_t rows;  // copies of the row below, for ports 0, 1, ...
    veld::view_row row;
    std::size_t width, height;
    const char *text;
};

// Every line is cut to width - 1 columns: at width 30 the summary keeps 29 characters. At most
// height - 1 lines are used: at height 6, four ports fit above the summary, while five show three
// and an "and 2 more ports" line; at height 2 only the summary is left. The bar has 20 cells at
// width 80, so 2/3 fills 13 of them; at width 30 it has 13 cells, of which 8 are filled.
const view_case view_cases[] = {
    {1, {"A1", "/dev/ttyUSB3", "490154203237518", veld::port_phase::sending, 2, 3, 0, ""}, 80, 24,
     "A1  /dev/ttyUSB3  490154203237518  [#############.......] 2/3  12 s\nmodules done 1, running 2, waiting 1, failed 0"},
    {1, {"", "/dev/ttyUSB0", "", veld::port_phase::probing, 0, 0, 0, ""}, 80, 24,
     "/dev/ttyUSB0  -                probing  12 s\nmodules done 1, running 2, waiting 1, failed 0"},
    {1, {"", "COM12", "", veld::port_phase::parked, 0, 0, 11500, ""}, 80, 24,
     "COM12  -                waiting for an answer  0 s\nmodules done 1, running 2, waiting 1, failed 0"},
    {1, {"B2", "COM12", "490154203237518", veld::port_phase::finished, 0, 0, 0, "failed 1/3 in 2.0 s: \x1b[2J"}, 80,
     24, "B2  COM12  490154203237518  failed 1/3 in 2.0 s: \\x1B[2J\nmodules done 1, running 2, waiting 1, failed 0"},
    // A long path keeps its end, which tells the ports apart.
    {1, {"1-1.3:1.2", "/dev/serial/by-id/usb-Maker_Modem_0123456789-if02-port0", "", veld::port_phase::probing, 0, 0,
         0, ""},
     80, 24, "1-1.3:1.2  ...r_Modem_0123456789-if02-port0  -                probing  12 s\n"
             "modules done 1, running 2, waiting 1, failed 0"},
    // As on every line of the terminal, a byte above 0x7E is escaped.
    {1, {"Zürich", "COM3", "", veld::port_phase::probing, 0, 0, 0, ""}, 80, 24,
     "Z\\xC3\\xBCrich  COM3  -                probing  12 s\nmodules done 1, running 2, waiting 1, failed 0"},
    // Nothing reaches the last column: a full row would wrap on some
    // terminals. Where the terminal is narrow the bar gives way first, then
    // the device's start and the IMEI; the progress and the result stay.
    {1, {"", "A1", "490154203237518", veld::port_phase::sending, 2, 3, 0, ""}, 30, 24,
     "A1  [########.....] 2/3  12 s\nmodules done 1, running 2, wa"},
    {1, {"", "/tmp/demo/w/port1", "490154203237518", veld::port_phase::sending, 2, 3, 0, ""}, 40, 24,
     ".../w/port1  490154203237518  2/3  12 s\nmodules done 1, running 2, waiting 1, f"},
    {1, {"A4", "/tmp/demo/w/port1", "490154203237518", veld::port_phase::finished, 0, 0, 0,
         "failed 37/64 in 2.2 s: the module refused line 38 of 64: ERROR"}, 40, 24,
     "A4  ...port1  failed 37/64 in 2.2 s: th\nmodules done 1, running 2, waiting 1, f"},
    {3, {"", "/tmp/demo/w/port1", "490154203237518", veld::port_phase::finished, 0, 0, 0, "configured 3/3 in 1.0 s"},
     12, 4, "...1  confi\nand 2 more \nmodules don"},
    {5, {"", "A1", "", veld::port_phase::probing, 0, 0, 0, ""}, 80, 6,
     "A1  -                probing  12 s\nA1  -                probing  12 s\n"
     "A1  -                probing  12 s\nand 2 more ports\nmodules done 1, running 2, waiting 1, failed 0"},
    {4, {"", "A1", "", veld::port_phase::probing, 0, 0, 0, ""}, 80, 6,
     "A1  -                probing  12 s\nA1  -                probing  12 s\n"
     "A1  -                probing  12 s\nA1  -                probing  12 s\nmodules done 1, running 2, waiting 1, failed 0"},
    {3, {"", "A1", "", veld::port_phase::probing, 0, 0, 0, ""}, 80, 2, "modules done 1, running 2, waiting 1, failed 0"},
};

TEST(Record, LiveViewText) {
    for (const view_case &c : view_cases) {
        std::map<std::size_t, veld::view_row> rows;
        for (std::size_t i = 0; i < c.rows; ++i) rows[i] = c.row;
        std::string text;
        // Every case passes 12345 and a fixed summary; rows with 0 in their seventh field show 12
        // s, while the parked row with 11500 shows 0 s.
        veld::format_view(rows, "modules done 1, running 2, waiting 1, failed 0", 12345, c.width, c.height, text);
        EXPECT_EQ(text, c.text) << c.row.device;
    }
}

// In a watch the operator pulls a module by what its row says last.
TEST(Record, LiveViewKeepsAResultToActOn) {
    // A null outcome means end_row removes the row. In a watch, configured and failed rows and a
    // skip of a module done before keep "<result> <acknowledged>/<lines> in <seconds> s", followed
    // by ": " and the reason where there is one; a port passed over as in use keeps "in use". Any
    // other end removes the row, and outside a watch even a configured row is removed.
    const struct {
        veld::result what;
        bool before;
        bool watch;
        const char *outcome;  // null: the row goes
        bool in_use;
    } ends[] = {
        {veld::result::configured, false, true, "configured 3/3 in 1.5 s", false},
        {veld::result::failed, false, true, "failed 1/3 in 1.5 s: refused", false},
        {veld::result::skipped, true, true, "skipped 0/3 in 1.5 s: refused", false},
        {veld::result::skipped, false, true, nullptr, false},
        {veld::result::passed_over, false, true, nullptr, false},
        {veld::result::passed_over, false, true, "in use", true},
        {veld::result::interrupted, false, true, nullptr, false},
        {veld::result::configured, false, false, nullptr, false},
    };
    for (const auto &end : ends) {
        veld::live_view v{};
        v.on = true;
        veld::port_record r{};
        r.device = "/dev/ttyUSB0";
        r.slot = "A3";
        r.what = end.what;
        r.before = end.before;
        r.in_use = end.in_use;
        r.lines = 3;
        // The counts chosen here make the outcomes read 3/3, 1/3 and 0/3.
        r.acknowledged = end.what == veld::result::configured ? 3 : (end.what == veld::result::failed ? 1 : 0);
        r.seconds = 1.5;
        if (end.what != veld::result::configured) veld::fail(r.why, "refused");
        // 7 is the row's key in v.rows, the port the record belongs to.
        veld::end_row(v, 7, r, end.watch);
        if (end.outcome == nullptr) {
            EXPECT_EQ(v.rows.count(7), 0u) << veld::result_name(end.what);
        } else {
            ASSERT_EQ(v.rows.count(7), 1u) << veld::result_name(end.what);
            EXPECT_EQ(v.rows[7].outcome, end.outcome);
            EXPECT_EQ(v.rows[7].device, "/dev/ttyUSB0");
            EXPECT_EQ(v.rows[7].slot, "A3");
        }
    }
}

}  // namespace

namespace {

// A port's life as scripts of phases: each word the phase it is asked to
// enter next ('!' before it: the step must be refused), or "end" to
// conclude it. From the phases' order: opening, probing (and parked in
// turn, while the module boots), identified, claimed, sending, finished.
struct life_case {
    const char *name;
    std::vector<const char *> steps;
    veld::result result;  // after the last step
    bool names_command;   // the record names the configuration's command
};

// A refused step must leave the phase as it was, so one script can test several refusals in a row.
// Reaching claimed decides whether the record keeps its config pointer once concluded.
const life_case life_cases[] = {
    {"a life goes through its phases in order", {"probing", "identified", "claimed", "sending", "end"},
     veld::result::configured, true},
    {"a booting module parks its port and is probed again", {"probing", "parked", "probing", "parked", "probing",
     "identified", "end"}, veld::result::configured, false},
    {"no phase is skipped", {"!identified", "!claimed", "!sending", "probing", "!claimed", "!sending",
     "identified", "!sending", "!probing"}, veld::result::none, false},
    {"a parked port goes back to probing only", {"probing", "parked", "!identified", "!parked", "probing"},
     veld::result::none, false},
    {"a life ends from any phase, once, and goes nowhere after", {"probing", "end", "!probing", "!finished"},
     veld::result::configured, false},
    {"a module refused before its claim names no command", {"probing", "identified", "end"},
     veld::result::configured, false},
    {"a module claimed names its command, though a line never went", {"probing", "identified", "claimed", "end"},
     veld::result::configured, true},
};

// The index is cast to port_phase, so this list must follow the enum's order from zero. An unknown
// name records a failure and returns finished, so the script goes on.
veld::port_phase phase_named(const std::string &name) {
    const char *names[] = {"opening", "probing", "parked", "identified", "claimed", "sending", "finished"};
    for (int i = 0; i < 7; ++i) {
        if (name == names[i]) return static_cast<veld::port_phase>(i);
    }
    ADD_FAILURE() << "no phase " << name;
    return veld::port_phase::finished;
}

class PortLife : public ::testing::TestWithParam<life_case> {};

TEST_P(PortLife, Phases) {
    const life_case &c = GetParam();
    // Static, so the address stored in the record outlives every step.
    static const veld::client_config config{};
    veld::port_life life{};
    veld::begin_life(life, "/dev/ttyUSB0", "A1");
    EXPECT_EQ(life.record.what, veld::result::none) << "a record has no result until it is concluded";
    life.record.config = &config;
    bool ended = false;
    for (const std::string step : c.steps) {
        if (step == "end") {
            // The first ending stands; a second one changes nothing.
            veld::conclude(life, veld::end_with(ended ? veld::result::failed : veld::result::configured, veld::result_code::none, ""));
            ended = true;
            EXPECT_EQ(life.phase, veld::port_phase::finished);
            continue;
        }
        const bool refused = step[0] == '!';
        const veld::port_phase before = life.phase;
        // substr(refused) drops the leading "!" because the bool converts to 1, and keeps the
        // whole word when it converts to 0.
        EXPECT_EQ(veld::enter_phase(life, phase_named(step.substr(refused))), !refused) << step;
        if (refused) {
            EXPECT_EQ(life.phase, before) << step;
        }
    }
    // A script that never reaches "end" leaves the result none.
    EXPECT_EQ(life.record.what, c.result);
    if (ended) {
        // After the end the record still names the command only if the life had reached claimed.
        EXPECT_EQ(life.record.config != nullptr, c.names_command);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PortLife, ::testing::ValuesIn(life_cases));

}  // namespace
