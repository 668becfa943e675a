// The station's hooks against real processes (tests/cli/hooks/label, a
// hook that takes its time and writes when it began and ended): several
// at once, one a port at a time, each port's in order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hooks.hpp"
#include "temp_folder.hpp"
#include "timestamp.hpp"

namespace {

void never_fails(void *, const veld::hook_call &, const veld::hook_end &) {}

struct span {
    std::string imei;
    double begin, end;
};

// Each port's hooks, in the order they ran, as the hook wrote them.
std::map<std::string, std::vector<span>> spans_in(const std::string &path) {
    std::map<std::string, std::vector<span>> by_port;
    std::ifstream in(path);
    std::string word, port, imei;
    double at = 0;
    while (in >> word >> port >> imei >> at) {
        if (word == "begin") by_port[port].push_back({imei, at, 0});
        else if (!by_port[port].empty()) by_port[port].back().end = at;
    }
    return by_port;
}

TEST(Hooks, SeveralAtOnceOneAPortAtATimeEachPortsInOrder) {
    const struct {
        const char *what;
        std::size_t jobs;
        std::vector<const char *> ports;  // a call each, in order
        double least, most;               // the whole run's seconds
    } cases[] = {
        {"four ports, four at once: one hook's time", 4, {"a", "b", "c", "d"}, 0.5, 1.6},
        {"one port's four: one after another", 4, {"a", "a", "a", "a"}, 2.0, 3.6},
        {"two ports' two each: two at a time", 4, {"a", "b", "a", "b"}, 1.0, 2.2},
        {"one at once: one after another", 1, {"a", "b", "c", "d"}, 2.0, 3.6},
    };
    for (const auto &c : cases) {
        temp_folder folder;
        const std::string out = folder.file("hooks");
        ::setenv("HOOK_OUT", out.c_str(), 1);
        ::setenv("HOOK_SECONDS", "0.5", 1);
        veld::hook_runner h{};
        h.program = HOOKS_DIR "/label";
        h.timeout_ms = 10000;
        h.jobs = c.jobs;
        h.failed = never_fails;
        std::string why;
        ASSERT_TRUE(veld::hooks_start(h, why)) << why;
        const long long start = veld::steady_clock_ms();
        std::map<std::string, std::vector<std::string>> added;  // each port's calls, numbered in order as IMEIs
        for (std::size_t n = 0; n < c.ports.size(); ++n) {
            added[c.ports[n]].push_back(std::to_string(n));
            veld::hooks_add(h, {c.ports[n], "", std::to_string(n), "", "", "configured", "", ""});
        }
        veld::hooks_stop(h);
        const double took = static_cast<double>(veld::steady_clock_ms() - start) / 1000.0;
        EXPECT_GE(took, c.least) << c.what;
        EXPECT_LE(took, c.most) << c.what;
        EXPECT_EQ(h.unsuccessful, 0u) << c.what;
        for (const auto &port : spans_in(out)) {
            std::vector<std::string> order;
            for (std::size_t i = 0; i < port.second.size(); ++i) {
                order.push_back(port.second[i].imei);
                EXPECT_GT(port.second[i].end, port.second[i].begin) << c.what;
                if (i > 0) {
                    EXPECT_GE(port.second[i].begin, port.second[i - 1].end) << c.what << ": port " << port.first;
                }
            }
            EXPECT_EQ(order, added[port.first]) << c.what << ": port " << port.first;
        }
        EXPECT_EQ(spans_in(out).size(), added.size()) << c.what;
    }
    ::unsetenv("HOOK_OUT");
    ::unsetenv("HOOK_SECONDS");
}

}  // namespace
