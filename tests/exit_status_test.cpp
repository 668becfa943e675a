// Each companion program's exit statuses, as its enum has them, said by
// its usage text (--help, from the built program) and its man page's EXIT
// STATUS section: every status, and no other. The station's reason codes,
// likewise, by its man page's table.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "exit_status.hpp"
#include "port_record.hpp"

namespace {

struct exit_case {
    const char *program;
    int last;  // the enum's last status: it has 0 to last
};

const exit_case exit_cases[] = {
    {"veldconf-decode", veld::exit_code(veld::decode_exit::last)},
    {"veldconf-send", veld::exit_code(veld::send_exit::last)},
    {"veldconf-provision", veld::exit_code(veld::provision_exit::last)},
#ifdef VELDCONF_LEDGER
    {"veldconf-ledger", veld::exit_code(veld::ledger_exit::last)},
#endif
};

std::string help_of(const std::string &program) {
    std::string text;
    std::FILE *out = popen((std::string(PROGRAM_DIR) + "/" + program + " --help").c_str(), "r");
    if (out == nullptr) return text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    pclose(out);
    return text;
}

std::string man_section(const std::string &program, const char *heading = ".SH EXIT STATUS") {
    std::ifstream in(std::string(DOC_DIR) + "/" + program + ".1");
    std::stringstream page;
    page << in.rdbuf();
    const std::string text = page.str();
    const std::size_t from = text.find(heading);
    if (from == std::string::npos) return {};
    return text.substr(from, text.find("\n.SH ", from + 1) - from);
}

// The one-digit numbers a text names as statuses.
std::set<int> statuses_in(const std::string &text) {
    std::set<int> found;
    const std::regex digit("(^|[^0-9.A-Za-z-])([0-9])(?![0-9.])");
    for (std::sregex_iterator at(text.begin(), text.end(), digit), end; at != end; ++at) {
        found.insert((*at)[2].str()[0] - '0');
    }
    return found;
}

class ExitStatus : public ::testing::TestWithParam<exit_case> {};

TEST_P(ExitStatus, SaidByUsageAndManPage) {
    const exit_case &c = GetParam();
    std::set<int> want;
    for (int status = 0; status <= c.last; ++status) want.insert(status);
    const std::string help = help_of(c.program);
    const std::size_t from = help.find("Exit status:");
    ASSERT_NE(from, std::string::npos) << c.program << " --help";
    EXPECT_EQ(statuses_in(help.substr(from)), want) << c.program << " --help";
    const std::string section = man_section(c.program);
    ASSERT_FALSE(section.empty()) << c.program << ".1";
    EXPECT_EQ(statuses_in(section), want) << c.program << ".1";
}

INSTANTIATE_TEST_SUITE_P(Table, ExitStatus, ::testing::ValuesIn(exit_cases));

// Every command (of the ledger's) and option of each program's synopsis
// in its man page is in its --help.
TEST_P(ExitStatus, HelpHasEveryWordOfTheSynopsis) {
    const exit_case &c = GetParam();
    std::string synopsis = man_section(c.program, ".SH SYNOPSIS");
    ASSERT_FALSE(synopsis.empty()) << c.program << ".1";
    synopsis = std::regex_replace(synopsis, std::regex(R"(\\-)"), "-");
    const std::string help = help_of(c.program);
    const std::regex word(R"((^\.B ([a-z]+)$)|(--[a-z][a-z-]*))");
    std::size_t words = 0;
    for (std::sregex_iterator at(synopsis.begin(), synopsis.end(), word), end; at != end; ++at, ++words) {
        // a command begins a line of its own; an option is a word anywhere
        const bool command = (*at)[2].matched;
        const std::string w = command ? (*at)[2].str() : (*at)[3].str();
        const std::regex said(command ? "\n  " + w + "[ \n]" : "(^|[^a-z-])" + w + "([^a-z-]|$)");
        EXPECT_TRUE(std::regex_search(help, said)) << c.program << ": " << w;
    }
    EXPECT_GT(words, 0u) << c.program;
}

// Every code a result carries is an item of the man page's table, each
// once, and the table names no other.
TEST(ReasonCodes, SaidByTheManPage) {
    std::multiset<std::string> said;
    const std::string section = man_section("veldconf-provision", ".SH REASON CODES");
    const std::regex item("\n\\.TP\n\\.B ([^\n]+)");
    for (std::sregex_iterator at(section.begin(), section.end(), item), end; at != end; ++at) {
        said.insert(std::regex_replace((*at)[1].str(), std::regex("\\\\-"), "-"));
    }
    std::multiset<std::string> carried;
    for (int k = 1; k < veld::result_codes; ++k) carried.insert(veld::code_name(static_cast<veld::result_code>(k)));
    EXPECT_EQ(said, carried);
    EXPECT_EQ(std::string(veld::code_name(veld::result_code::none)), "");
}

}  // namespace
