// A lot's approved configuration: kept from veldconf's words, read back
// into the settings a station sends, compared with a station's own, and
// refused where its owner stored what no module can use.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lot_configuration.hpp"
#include "options.hpp"

namespace {

void no_fault(void *, int, int, char **) {}

// veldconf's words (blank-separated) read as the tool reads them; the
// words stay alive beside the settings, whose texts point into them.
struct read_words {
    std::vector<std::string> words;
    std::vector<char *> argv;
    tool_settings s = initial_settings();
    bool ok = false;
    veld::reason why{};

    explicit read_words(const char *line) {
        std::istringstream in(line);
        words.emplace_back("veldconf");
        for (std::string w; in >> w;) words.push_back(w);
        for (std::string &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        veld::optind = 0;
        ok = read_tool_settings(static_cast<int>(words.size()), argv.data(), s, {no_fault, nullptr}, why);
    }
};

struct kept_case {
    const char *words;
    const char *command;  // lot_command of what the lot keeps, read back
};

// The port is kept only where given; the name never (each module's own).
const kept_case kept_cases[] = {
    {"-i coap://192.0.2.10", "veldconf -b 0 -e 0 -d 0 -t 300 -i coap://192.0.2.10 -u 5 -g 5 -x 2"},
    {"-i coap://192.0.2.10 -p 7000 -t 60",
     "veldconf -b 0 -e 0 -d 0 -p 7000 -t 60 -i coap://192.0.2.10 -u 5 -g 5 -x 2"},
    {"-b 1 -e 1 -d 1 -i coaps://h.example:5684 -u 4 -g 3 -x 1",
     "veldconf -b 1 -e 1 -d 1 -t 300 -i coaps://h.example:5684 -u 4 -g 3 -x 1"},
    {"--keep_alive=600 --uri=coap://[2001:db8::1]", "veldconf -b 0 -e 0 -d 0 -t 600 -i 'coap://[2001:db8::1]' -u 5 -g 5 -x 2"},
};

class KeptSettings : public ::testing::TestWithParam<kept_case> {};

TEST_P(KeptSettings, ReadBackAsGiven) {
    const read_words given(GetParam().words);
    ASSERT_TRUE(given.ok) << given.why.text;
    const veld::lot_config config = veld::config_of(given.s);
    tool_settings back{};
    veld::reason why{};
    ASSERT_TRUE(veld::settings_of(config, back, why)) << why.text;
    EXPECT_EQ(veld::lot_command(back), GetParam().command);
    EXPECT_EQ(veld::differing_settings(given.s, back), "");
    EXPECT_EQ(back.port_given, given.s.port_given);
    EXPECT_FALSE(back.name_given);
}

INSTANTIATE_TEST_SUITE_P(Table, KeptSettings, ::testing::ValuesIn(kept_cases));

struct differ_case {
    const char *given;
    const char *lot;
    const char *named;
};

// A port given on one side only differs, as does every changed value;
// the name is never compared.
const differ_case differ_cases[] = {
    {"-i coap://192.0.2.10 -n a", "-i coap://192.0.2.10 -n b", ""},
    {"-i coap://192.0.2.10 -p 5683", "-i coap://192.0.2.10", "-p (port)"},
    {"-i coap://192.0.2.11 -t 60", "-i coap://192.0.2.10", "-t (keep_alive), -i (uri)"},
    {"-b 1 -x 1 -i coap://192.0.2.10", "-i coap://192.0.2.10", "-b (boot), -x (block2th)"},
};

class DifferingSettings : public ::testing::TestWithParam<differ_case> {};

TEST_P(DifferingSettings, NamedEach) {
    const read_words given(GetParam().given), lot(GetParam().lot);
    ASSERT_TRUE(given.ok && lot.ok);
    EXPECT_EQ(veld::differing_settings(given.s, lot.s), GetParam().named);
}

INSTANTIATE_TEST_SUITE_P(Table, DifferingSettings, ::testing::ValuesIn(differ_cases));

struct stored_case {
    veld::lot_config config;
    const char *why;
};

// What an owner may have written into the ledger by hand.
const stored_case stored_cases[] = {
    {{{"uri", "http://192.0.2.77"}}, "the server URI is not coap:// or coaps:// with a host"},
    {{{"encrypt", "1"}, {"uri", "coap://192.0.2.77"}}, "the server URI is coap:// but encryption is on (-e 1)"},
    {{{"uri", "coaps://192.0.2.77"}}, "the server URI is coaps:// but encryption is off (-e 0)"},
    {{{"keep_alive", "60"}}, "no uri"},
    {{{"uri", "coap://192.0.2.77"}, {"colour", "red"}}, "no setting colour"},
    {{{"uri", "coap://192.0.2.77"}, {"ep", "x"}}, "no setting ep"},
};

class StoredConfiguration : public ::testing::TestWithParam<stored_case> {};

TEST_P(StoredConfiguration, Refused) {
    tool_settings s{};
    veld::reason why{};
    EXPECT_FALSE(veld::settings_of(GetParam().config, s, why));
    EXPECT_STREQ(why.text, GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(Table, StoredConfiguration, ::testing::ValuesIn(stored_cases));

// A value out of veldconf's range is refused with veldconf's own word.
TEST(StoredConfiguration, OutOfRangeRefusedAsVeldconfRefusesIt) {
    const read_words tool("-b 2 -i coap://192.0.2.77");
    ASSERT_FALSE(tool.ok);
    tool_settings s{};
    veld::reason why{};
    EXPECT_FALSE(veld::settings_of({{"boot", "2"}, {"uri", "coap://192.0.2.77"}}, s, why));
    EXPECT_STREQ(why.text, tool.why.text);
}

}  // namespace
