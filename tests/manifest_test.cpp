// Manifests as people type them: each read, or refused naming the line
// and the column.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "server_uri.hpp"
#include "text_io.hpp"
#include "manifest.hpp"
#include "temp_folder.hpp"
#include "port_record.hpp"
#include "resume.hpp"

namespace {

// One manifest's text, with either the refusal reading it must give or, on success, how many rows
// it must yield.
struct manifest_case {
    const char *name;
    std::string text;
    // A null fault means the manifest must read; the test then compares it to null with
    // EXPECT_STREQ, which treats two nulls as equal.
    const char *fault;  // null: read
    // Checked only when the manifest reads.
    std::size_t rows;
};

// Header faults name the column by position and row faults by header name, both after the line
// number. The NUL case uses the length-taking std::string constructor (36 bytes) so the text past
// the NUL is kept. The long line is 16 bytes of IMEI and comma plus max_input_line bytes, so its
// fault text fixes that limit at 1048576.
const manifest_case manifest_cases[] = {
    {"a header and two rows", "imei,uri,port\n490154203237511,coap://a,5683\n490154203237512,,\n", nullptr, 2},
    {"CR LF, a byte-order mark, quotes", "\xEF\xBB\xBFimei,name\r\n490154203237511,\"a,\"\"b\"\"\"\r\n", nullptr, 1},
    {"a blank line at the end", "imei,boot\n490154203237511,1\n\n", nullptr, 1},
    {"a name format", "imei,name\n490154203237511,urn:imei:{imei}\n", nullptr, 1},
    {"nothing at all", "", "line 1: no header row", 0},
    {"the first column is not imei", "uri,imei\n", "line 1, column 1: the first column is not imei", 0},
    {"a header in capitals, as a spreadsheet writes one", "IMEI,Port,URI\n490154203237511,7000,coap://a\n", nullptr,
     1},
    {"a header that only begins with imei", "imeis,port\n", "line 1, column 1: the first column is not imei", 0},
    {"a column that only begins with a known one", "imei,ports\n", "line 1, column 2: unknown column 'ports'", 0},
    {"cells separated by semicolons", "IMEI;port\n490154203237511;7000\n",
     "line 1: the cells are separated by semicolons, not commas: save the sheet as CSV with commas", 0},
    {"an unknown column", "imei,url\n", "line 1, column 2: unknown column 'url'", 0},
    {"a column twice", "imei,port,port\n", "line 1, column 3: port is given twice", 0},
    {"a row with a field too few", "imei,port,boot\n490154203237511,5683\n",
     "line 2: 2 fields, the header has 3", 0},
    {"a spreadsheet's IMEI", "imei\n4.90154E+14\n", "line 2, column imei: '4.90154E+14' is not 15 digits", 0},
    {"a lost leading zero", "imei\n12345678901234\n", "line 2, column imei: '12345678901234' is not 15 digits", 0},
    {"an IMEI twice", "imei\n490154203237511\n490154203237511\n",
     "line 3, column imei: 490154203237511 is given twice", 0},
    {"a port that is not a number", "imei,port\n490154203237511,abc\n",
     "line 2, column port: 'abc' is not a decimal number from 0 to 65535", 0},
    {"a port out of range", "imei,port\n490154203237511,65536\n",
     "line 2, column port: '65536' is not a decimal number from 0 to 65535", 0},
    {"a boot mode veldconf refuses", "imei,boot\n490154203237511,2\n",
     "line 2, column boot: '2' is not a decimal number from 0 to 1", 0},
    {"a number with a sign", "imei,block1\n490154203237511,+5\n",
     "line 2, column block1: '+5' is not a decimal number from 0 to 6", 0},
    {"blanks around a number", "imei,block1\n490154203237511, 5\n", "line 2, column block1: blanks around the value", 0},
    {"blanks around a name", "imei,name\n490154203237511,\"bench \"\n", "line 2, column name: blanks around the value", 0},
    {"blanks around an IMEI", "imei,uri\n490154203237511 ,coap://a\n", "line 2, column imei: blanks around the value", 0},
    {"a line end quoted in a URI", "imei,uri,port\n490154203237511,\"coap://a\nb\",1\n",
     "line 2, column uri: a line end in a cell, or a quote not closed", 0},
    {"an ESC in a name", "imei,name\n490154203237511,a\x1b[2Jb\n", "line 2, column name: a control byte (\\x1B)", 0},
    {"a NUL in a URI", std::string("imei,uri\n490154203237511,coap://a\0b\n", 36),
     "line 2, column uri: a control byte (\\x00)", 0},
    {"a CR inside a cell", "imei,uri\r\n490154203237511,coap://a\rb\r\n", "line 2, column uri: a control byte (\\x0D)", 0},
    {"a line too long", "imei,uri\n490154203237511," + std::string(veld::max_input_line, 'u') + "\n",
     "line 2: longer than 1048576 bytes", 0},
    {"a name format with an unknown field", "imei,name\n490154203237511,{serial}\n",
     "line 2, column name: unknown field {serial}", 0},
    {"a URI too long", "imei,uri\n490154203237511," + std::string(65536, 'u') + "\n",
     "line 2, column uri: URI exceed.", 0},
    {"one literal name on two rows", "imei,name\n490154203237511,bench\n490154203237512,bench\n",
     "line 3, column name: bench is line 2's name too", 0},
    {"a quote not closed", "imei,name\n490154203237511,\"open\n",
     "line 2, column name: a line end in a cell, or a quote not closed", 0},
};

// Whether a server URI reaches a server: empty, another scheme, no host,
// and coaps with encryption off (or coap with it on) are refused.
struct server_case {
    const char *uri;
    // With -1 both schemes are taken, as the coaps and coap rows with -1 below show.
    int encrypt;        // 0 off, 1 on, -1 not known
    const char *fault;  // null: taken
};

// The scheme is matched without regard to case, user info and a bracketed IPv6 host are taken, and
// an empty host or a port with a non-digit is refused.
const server_case server_cases[] = {
    {"coap://192.0.2.10", 0, nullptr},
    {"COAP://Host.example:5683/rd?ep=1", 0, nullptr},
    {"coap://user@[2001:db8::1]:5683", 0, nullptr},
    {"coaps://192.0.2.10", 1, nullptr},
    {"coaps://192.0.2.10", -1, nullptr},
    {"coap://192.0.2.10", -1, nullptr},
    {"", 0, "the server URI is empty"},
    {"192.0.2.10", 0, "the server URI is not coap:// or coaps:// with a host"},
    {"http://192.0.2.10", 0, "the server URI is not coap:// or coaps:// with a host"},
    {"coap://", 0, "the server URI is not coap:// or coaps:// with a host"},
    {"coap://:5683/x", 0, "the server URI is not coap:// or coaps:// with a host"},
    {"coap://192.0.2.10:56x3", 0, "the server URI is not coap:// or coaps:// with a host"},
    {"coaps://192.0.2.10", 0, "the server URI is coaps:// but encryption is off (-e 0)"},
    {"coap://192.0.2.10", 1, "the server URI is coap:// but encryption is on (-e 1)"},
};

TEST(Manifest, ServerUris) {
    for (const server_case &c : server_cases) {
        veld::reason why{};
        // check_server_uri takes a pointer and a length, so the length comes from strlen here.
        const bool taken = veld::check_server_uri(c.uri, std::strlen(c.uri), c.encrypt, why);
        EXPECT_EQ(taken, c.fault == nullptr) << c.uri << " " << c.encrypt;
        if (c.fault != nullptr) {
            EXPECT_STREQ(why.text, c.fault) << c.uri;
        }
    }
}

// One file path is rewritten for every case, and each case gets a fresh manifest and reason, so
// nothing carries from one case to the next.
TEST(Manifest, Cases) {
    const temp_folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("manifest.csv");
    tool_settings base{};
    base.config.lifetime = 300;
    for (const manifest_case &c : manifest_cases) {
        write_file(path, c.text);
        veld::manifest m;
        veld::reason why;
        const bool read = veld::read_manifest(path.c_str(), base, m, why);
        // On success this compares null with c.fault, so a case that expects a fault fails when
        // the manifest reads.
        EXPECT_STREQ(read ? nullptr : why.text, c.fault) << c.name;
        if (read) {
            EXPECT_EQ(m.rows.size(), c.rows) << c.name;
        }
    }
}

// Every row's fault is said at once, the first twenty and a count of the
// rest; the rows between them are read all the same.
TEST(Manifest, EveryRowsFaultAtOnce) {
    const temp_folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("manifest.csv");
    std::string text = "imei,port\n490154203237511,1\n";
    for (int k = 0; k < 23; ++k) text += "49015420323752" + std::to_string(k % 10) + (k < 10 ? ",x\n" : ",70000\n");
    text += "49015420323759,1\n\"49015420323758\n490154203237599,x\n";  // nothing read past the open quote
    write_file(path, text);
    veld::manifest m;
    veld::reason why;
    tool_settings base{};
    ASSERT_FALSE(veld::read_manifest(path.c_str(), base, m, why));
    EXPECT_STREQ(why.text, "line 3, column port: 'x' is not a decimal number from 0 to 65535");
    EXPECT_EQ(m.fault_count, 25u);
    const std::vector<std::string> said = veld::manifest_refusal(m, why);
    // The first most_faults faults, one per entry, then one summary line.
    ASSERT_EQ(said.size(), veld::most_faults + 1);
    EXPECT_EQ(said[10], "line 13, column port: '70000' is not a decimal number from 0 to 65535");
    // 25 faults less the twenty said leaves 5.
    EXPECT_EQ(said.back(), "and 5 faults more");
    EXPECT_EQ(m.rows.size(), 1u);
    // A fault of the header ends the reading: it alone is said.
    write_file(path, "imei,url\n490154203237511,x\n");
    // m and why from the read above are reused, so this also shows that read_manifest clears the
    // earlier faults: only the header's fault is said.
    ASSERT_FALSE(veld::read_manifest(path.c_str(), base, m, why));
    EXPECT_EQ(veld::manifest_refusal(m, why), std::vector<std::string>{"line 1, column 2: unknown column 'url'"});
}

// A row's non-empty cells replace the base settings, and an empty cell leaves the base value.
TEST(Manifest, ARowsValuesGoOverTheCommands) {
    const temp_folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("manifest.csv");
    write_file(path, "imei,uri,port,name\n490154203237511,coap://b,,\"x,{imei}\"\n");
    tool_settings base{};
    base.config.port = 7;
    base.config.uri = "coap://a";
    base.config.uri_len = 8;
    veld::manifest m;
    veld::reason why;
    ASSERT_TRUE(veld::read_manifest(path.c_str(), base, m, why)) << why.text;
    // find_row gives the row's index, or -1 for an IMEI not in the manifest.
    ASSERT_EQ(veld::find_row(m, "490154203237511"), 0);
    EXPECT_EQ(veld::find_row(m, "490154203237512"), -1);
    tool_settings settings = base;
    veld::apply_row(m.rows[0], settings);
    EXPECT_EQ(std::string(settings.config.uri, settings.config.uri_len), "coap://b");
    EXPECT_EQ(settings.config.port, 7) << "an empty cell takes the command's value";
    // The quoted cell keeps its comma. Because it holds the {imei} field, it is a name format, not
    // a literal name.
    EXPECT_EQ(m.rows[0].name, "x,{imei}");
    EXPECT_FALSE(m.rows[0].literal);
}

}  // namespace

namespace {

// Reports as earlier runs, and crashes, left them.
struct resume_case {
    // Each case's report text, and what read_resume must give for it.
    const char *name;
    std::string text;
    const char *fault;  // null: read
    // How many modules state.latest holds after reading.
    std::size_t modules;
    // How many lines were taken as cut short.
    std::size_t cut;
    bool before;  // the module of `configured` counts as configured before
};

const std::string configured =
    "{\"device\": \"/dev/a\\u00e9\", \"imei\": \"490154203237511\", \"imsi\": \"001010123456\", \"endpoint\": \"e\", "
    "\"command\": \"veldconf -b 0 -e 0 -d 0 -p 5683 -t 300 -i coap://h -n e -u 5 -g 5 -x 2\", \"lines\": 1, "
    "\"acknowledged\": 1, \"result\": \"configured\", \"reason\": null, \"started\": \"T0\", \"seconds\": 0.1}";

// configured with the imei set to null, so the object keys no module.
std::string with_null_imei() {
    std::string text = configured;
    const std::string imei = "\"imei\": \"490154203237511\"";
    return text.replace(text.find(imei), imei.size(), "\"imei\": null");
}
// Used as a line that read_resume must pass over without counting a module.
const std::string without_module = with_null_imei();

// The same module's object, saying another result.
std::string saying(const char *result) {
    // Replaces only the result value, so the copy still names the same module and configuration.
    std::string text = configured;
    const std::string was = "\"result\": \"configured\"";
    return text.replace(text.find(was), was.size(), std::string("\"result\": \"") + result + "\"");
}

// An object cut short after it named its module.
const std::string cut_naming_it = configured.substr(0, configured.find("\"endpoint\""));

// A cut line is counted in cut_lines and passed over, not refused, even when the next object
// begins on the same line. A later failed result or cut object for the module undoes configured,
// while skipped does not. Refusals name the line.
const resume_case resume_cases[] = {
    {"one object", configured + "\n", nullptr, 1, 0, true},
    {"no line end at the end", configured, nullptr, 1, 0, true},
    {"CR LF and a byte-order mark", "\xEF\xBB\xBF" + configured + "\r\n" + without_module + "\r\n", nullptr, 1, 0,
     true},
    {"a line cut short at the end", configured + "\n{\"device\": \"/dev/b\", \"im", nullptr, 1, 1, true},
    {"a line cut short in a string's escape", configured + "\n{\"device\": \"/dev/\\u00", nullptr, 1, 1, true},
    {"a line cut short, then more", "{\"device\": \"/de\n" + configured + "\n", nullptr, 1, 1, true},
    {"two reports joined after a cut line", "{\"device\": \"/de" + configured + "\n", nullptr, 1, 1, true},
    {"joined where the cut is in an escape", "{\"device\": \"/dev/\\u00" + configured + "\n", nullptr, 1, 1, true},
    {"an object without a module is no module", configured + "\n" + without_module + "\n", nullptr, 1, 0, true},
    {"skipped after configured: still configured", configured + "\n" + saying("skipped") + "\n", nullptr, 1, 0, true},
    {"skipped twice after configured", configured + "\n" + saying("skipped") + "\n" + saying("skipped") + "\n",
     nullptr, 1, 0, true},
    {"failed after configured: not", configured + "\n" + saying("failed") + "\n", nullptr, 1, 0, false},
    {"configured after failed", saying("failed") + "\n" + configured + "\n", nullptr, 1, 0, true},
    {"a cut object naming it after configured: not", configured + "\n" + cut_naming_it + "\n", nullptr, 1, 1, false},
    {"not JSON", configured + "\nnot an object\n", "line 2: not a report object", 0, 0, false},
    {"JSON, but no report object", "{\"a\": 1}\n", "line 1: not a report object", 0, 0, false},
    {"text after the object", configured + " x\n", "line 1: not a report object", 0, 0, false},
    {"two whole objects on one line", configured + configured + "\n", "line 1: not a report object", 0, 0, false},
    {"a control byte in a string", "{\"device\": \"a\tb\"}\n", "line 1: not a report object", 0, 0, false},
    {"\\u with a blank", "{\"device\": \"\\u 1a2\"}\n", "line 1: not a report object", 0, 0, false},
    {"\\u with a sign", "{\"device\": \"\\u+1a2\"}\n", "line 1: not a report object", 0, 0, false},
    {"\\u with 0x", "{\"device\": \"\\u0x1A\"}\n", "line 1: not a report object", 0, 0, false},
    {"a lone surrogate", "{\"device\": \"\\udc00\"}\n", "line 1: not a report object", 0, 0, false},
    {"a line longer than any object", std::string(veld::max_input_line + 1, ' ') + "\n",
     "line 1: longer than 1048576 bytes", 0, 0, false},
};

// read_resume takes the state by non-const reference, so a temporary cannot be passed. This
// returns a static that is cleared on every call.
veld::resume_state &none_yet() {
    static veld::resume_state state;
    state = {};
    return state;
}

TEST(Resume, Reports) {
    const temp_folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("report.jsonl");
    for (const resume_case &c : resume_cases) {
        write_file(path, c.text);
        veld::resume_state state;
        veld::reason why;
        const bool read = veld::read_resume(path.c_str(), state, why);
        EXPECT_STREQ(read ? nullptr : why.text, c.fault) << c.name;
        if (!read) continue;
        EXPECT_EQ(state.latest.size(), c.modules) << c.name;
        EXPECT_EQ(state.cut_lines.size(), c.cut) << c.name;
        // `same` holds the values of the command in configured.
        const veld::client_config same{0, 0, 0, 5683, 300, 8, "coap://h", 1, "e", 5, 5, 2};
        // The module key is IMEI and IMSI joined by a semicolon. Passing true means the port must
        // match.
        EXPECT_EQ(veld::configured_before(state, "490154203237511;001010123456", same, true, why), c.before)
            << c.name;
    }
    veld::reason why;
    // A path that names a folder makes read_resume fail.
    EXPECT_FALSE(veld::read_resume(dir.path.c_str(), none_yet(), why)) << "a folder is no report";
    std::remove(path.c_str());  // no report yet
    // A missing report reads as success with no modules.
    EXPECT_TRUE(veld::read_resume(path.c_str(), none_yet(), why)) << "no report yet: nothing was done";
}

TEST(Resume, TheSameConfigurationOnly) {
    const temp_folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("report.jsonl");
    write_file(path, configured + "\n");
    veld::resume_state state;
    veld::reason why;
    ASSERT_TRUE(veld::read_resume(path.c_str(), state, why));
    const veld::client_config same{0, 0, 0, 5683, 300, 8, "coap://h", 1, "e", 5, 5, 2};
    const std::string module = "490154203237511;001010123456";
    EXPECT_TRUE(veld::configured_before(state, module, same, true, why));
    // The reason names the earlier object's started text and its device, with the JSON escape
    // decoded.
    EXPECT_STREQ(why.text, "configured at T0 on /dev/a\xC3\xA9");
    veld::client_config other_port = same;
    other_port.port = 6000;
    EXPECT_FALSE(veld::configured_before(state, module, other_port, true, why)) << "the run fixes the port";
    // With false, the port is left out of the comparison, so 6000 against 5683 still counts as
    // configured.
    EXPECT_TRUE(veld::configured_before(state, module, other_port, false, why)) << "the run draws the port";
    veld::client_config other_uri = same;
    other_uri.uri = "coap://i";
    EXPECT_FALSE(veld::configured_before(state, module, other_uri, true, why));
    // Another IMSI is another module key, with no history.
    EXPECT_FALSE(veld::configured_before(state, "490154203237511;001010123457", same, true, why));
    // What a --resume watch configured in this run counts as configured
    // before when the module is plugged again; a drawn port aside.
    veld::client_config drawn = other_uri;
    drawn.port = 41000;
    // note_configured records in state what this run configured, with its start and device, as a
    // read report would.
    veld::note_configured(state, "490154203237511;001010123457", drawn, "T1", "/dev/ttyUSB1");
    drawn.port = 42000;
    // The port noted was 41000 and the port now is 42000, so only a call that leaves the port out
    // (false) counts it.
    EXPECT_TRUE(veld::configured_before(state, "490154203237511;001010123457", drawn, false, why));
    EXPECT_STREQ(why.text, "configured at T1 on /dev/ttyUSB1");
    // Comparing the port, 42000 differs from the 41000 noted.
    EXPECT_FALSE(veld::configured_before(state, "490154203237511;001010123457", drawn, true, why));
}

}  // namespace

namespace {

// What the writer writes, read back by resume: every result, text that
// needs escaping, null cells; a skip never hides what configured.
struct written_case {
    const char *name;
    veld::result what;
    bool imsi_known;
    // Null when resume must find no latest result for the module.
    const char *latest;  // the module's latest result read back, or null: none
};

// A skip records no latest of its own, and without an IMSI the object names no module.
const written_case written_cases[] = {
    {"configured", veld::result::configured, true, "configured"},
    {"failed", veld::result::failed, true, "failed"},
    {"interrupted", veld::result::interrupted, true, "interrupted"},
    {"skipped: no latest of its own", veld::result::skipped, true, nullptr},
    {"no IMSI: no module", veld::result::configured, false, nullptr},
};

// The device holds ESC, a quote, a backslash, a multi-byte character and a tab, and the reason
// holds a control byte, so the writer must escape all of them. r.config points at the caller's
// config, which must outlive r.
veld::port_record written_record(veld::result what, bool imsi_known, const veld::client_config &config) {
    veld::port_record r{};
    r.device = "/dev/a\x1b\"\\\xC3\xA9\t";
    std::strcpy(r.id.imei, "490154203237511");
    std::strcpy(r.id.imsi, "001010123456");
    r.imei_known = true;
    r.imsi_known = imsi_known;
    r.endpoint = config.ep_name;
    r.endpoint_len = config.ep_name_len;
    r.config = &config;
    r.lines = 1;
    r.what = what;
    if (what != veld::result::configured) veld::fail(r.why, "why \x01");
    // Milliseconds since the epoch; the expected started text below shows them written as UTC with
    // milliseconds.
    r.started_ms = 1700000000123;
    return r;
}

TEST(Resume, WhatTheWriterWritesReadsBack) {
    const temp_folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.file("report.jsonl");
    const veld::client_config config{0, 0, 0, 5683, 300, 8, "coap://h", 1, "e", 5, 5, 2};
    // The station name holds a DEL byte, another byte the writer must escape.
    const veld::run_facts run{"station \x7f", nullptr, "run-1", "1.2", nullptr};
    const std::string module = veld::module_key("490154203237511", "001010123456");
    for (const written_case &c : written_cases) {
        std::string text;
        veld::format_report_object(written_record(c.what, c.imsi_known, config), run, 1, text);
        write_file(path, text);
        veld::resume_state state;
        veld::reason why;
        ASSERT_TRUE(veld::read_resume(path.c_str(), state, why)) << c.name << ": " << why.text;
        EXPECT_TRUE(state.cut_lines.empty()) << c.name;
        const auto found = state.latest.find(module);
        ASSERT_EQ(found != state.latest.end(), c.latest != nullptr) << c.name;
        if (c.latest == nullptr) continue;
        EXPECT_EQ(found->second.result, c.latest) << c.name;
        EXPECT_EQ(found->second.device, "/dev/a\x1b\"\\\xC3\xA9\t") << c.name;
        EXPECT_EQ(found->second.started, "2023-11-14T22:13:20.123Z") << c.name;
        // Only a configured result makes the module configured before.
        EXPECT_EQ(veld::configured_before(state, module, config, true, why), c.what == veld::result::configured)
            << c.name;
    }
    // Cut anywhere, as a crash leaves it: passed over, never configured.
    std::string whole;
    veld::format_report_object(written_record(veld::result::configured, true, config), run, 1, whole);
    // Each prefix stops at least two bytes short of the whole, that is, short of the object itself
    // and not only its line end. A whole object without a line end reads as whole, as a case in
    // resume_cases shows.
    for (std::size_t len = 1; len + 1 < whole.size(); ++len) {
        write_file(path, whole.substr(0, len));
        veld::resume_state state;
        veld::reason why;
        ASSERT_TRUE(veld::read_resume(path.c_str(), state, why)) << len << ": " << why.text;
        // Every prefix ends the file mid-object, so it is one cut line and never a refusal.
        EXPECT_EQ(state.cut_lines.size(), 1u) << len;
        EXPECT_FALSE(veld::configured_before(state, module, config, true, why)) << len;
    }
}

}  // namespace
