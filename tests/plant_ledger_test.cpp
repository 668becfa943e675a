// The station's side of the ledger, its thread and its queue, against the
// ledger held in memory: results of ports ready at once go in together,
// each with its receipt; a refused one among them is refused alone; what
// the ledger could not take goes in as soon as it answers, not at the
// next heartbeat; and what is still behind as the run ends is counted.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "made_object.hpp"
#include "memory_ledger.hpp"
#include "plant_ledger.hpp"
#include "sync.hpp"
#include "timestamp.hpp"

namespace {

const long long shift_start = 1796000000000;

// The station's ledger on memory, its thread started, the receipts it
// keeps gathered.
struct station_ledger {
    memory_ledger memory;
    veld::plant_ledger p{};
    std::vector<veld::receipt> kept;
    std::mutex keeping;  // ports keep their receipts at once, as a report's writer would

    station_ledger() {
        memory.lots.insert("L");
        p.ops = memory_operations(memory);
        p.lot = "L";
        p.lease_seconds = 30;
        p.keep_receipt = [](void *to, const veld::receipt &r) {
            station_ledger &s = *static_cast<station_ledger *>(to);
            std::lock_guard<std::mutex> hold(s.keeping);
            s.kept.push_back(r);
        };
        p.receipt_context = this;
        veld::start_ledger(p, {"bench-1", nullptr, "run-a", "1.2", "L"});
    }
    ~station_ledger() { veld::stop_ledger(p); }

    // The result of module n (IMEI 4901542032375nn), its report line.
    static std::string line(std::size_t n, const char *name = "n") {
        const std::string imei = "4901542032375" + std::to_string(10 + n);
        return object_line({imei.c_str(), "310150123456789", "bench-1", "coap://192.0.2.10", name,
                            veld::result::configured, shift_start + static_cast<long long>(n) * 1000, n,
                            "run-a"}) +
               "\n";
    }

    // Commits each line from a port's thread of its own, all at once;
    // whether each was added, and refused.
    void commit_all(const std::vector<std::string> &lines, std::vector<bool> &added, std::vector<bool> &refused) {
        added.assign(lines.size(), false);
        refused.assign(lines.size(), false);
        std::vector<char> a(lines.size()), r(lines.size());
        std::vector<std::thread> ports;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ports.emplace_back([&, i] {
                bool was_refused = false;
                veld::reason why{};
                a[i] = veld::commit_result(p, lines[i], false, was_refused, why);
                r[i] = was_refused;
            });
        }
        for (std::thread &port : ports) port.join();
        for (std::size_t i = 0; i < lines.size(); ++i) added[i] = a[i] != 0, refused[i] = r[i] != 0;
    }

    std::size_t behind() {
        std::size_t all = 0, claimed = 0;
        veld::count_behind(p, all, claimed);
        return all;
    }

    // Waits up to ms for nothing to be behind; how long it took.
    long long wait_caught_up(long long ms) {
        const long long start = veld::steady_clock_ms();
        while (behind() > 0 && veld::steady_clock_ms() - start < ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return veld::steady_clock_ms() - start;
    }
};

TEST(PlantLedger, ResultsOfPortsReadyAtOnceEachGoInWithTheirReceipt) {
    station_ledger s;
    std::vector<std::string> lines;
    for (std::size_t n = 1; n <= 12; ++n) lines.push_back(station_ledger::line(n));
    std::vector<bool> added, refused;
    s.commit_all(lines, added, refused);
    veld::stop_ledger(s.p);
    EXPECT_EQ(added, std::vector<bool>(12, true));
    ASSERT_EQ(s.memory.results.size(), 12u);
    ASSERT_EQ(s.kept.size(), 12u);
    std::vector<long long> links;
    for (const veld::receipt &r : s.kept) links.push_back(r.link);
    std::sort(links.begin(), links.end());
    for (long long i = 0; i < 12; ++i) EXPECT_EQ(links[static_cast<std::size_t>(i)], i + 1);
    for (const veld::receipt &r : s.kept) EXPECT_EQ(s.memory.receipts[r.object].digest, r.digest) << r.object;
}

// Results the ledger could not take, held back in order, and what becomes
// of them once it answers: each row is a result added (its line), or one
// whose object the ledger holds with other text (refused, passed over).
TEST(PlantLedger, HeldResultsGoInAsSoonAsTheLedgerAnswersTheRefusedOnePassedOver) {
    struct held {
        std::size_t n;
        bool clashes;  // the ledger holds its object with another line
    };
    const struct {
        const char *what;
        std::vector<held> results;
        std::size_t went_in;
    } cases[] = {
        {"all taken", {{1, false}, {2, false}, {3, false}}, 3},
        {"the second refused", {{1, false}, {2, true}, {3, false}}, 2},
        {"all refused", {{1, true}, {2, true}}, 0},
    };
    for (const auto &c : cases) {
        station_ledger s;
        for (const held &h : c.results) {
            if (!h.clashes) continue;
            veld::report_object o;
            veld::result_row row;
            veld::reason why{};
            const std::string other = station_ledger::line(h.n, "another-name");
            ASSERT_TRUE(veld::parse_report_line(other.substr(0, other.size() - 1), o));
            ASSERT_TRUE(veld::row_of(o, "L", row, why)) << why.text;
            std::vector<veld::receipt> taken;
            ASSERT_TRUE(s.p.ops.add_rows(s.p.ops.context, {row}, taken, why)) << why.text;
        }
        const std::size_t before = s.memory.results.size();
        s.memory.down = true;
        for (const held &h : c.results) {
            bool refused = false;
            veld::reason why{};
            EXPECT_FALSE(veld::commit_result(s.p, station_ledger::line(h.n), false, refused, why)) << c.what;
            EXPECT_FALSE(refused) << c.what;
        }
        EXPECT_EQ(s.behind(), c.results.size()) << c.what;
        s.memory.down = false;
        // Well within the heartbeat's ten seconds.
        EXPECT_LT(s.wait_caught_up(3000), 2000) << c.what;
        EXPECT_EQ(s.behind(), 0u) << c.what;
        veld::stop_ledger(s.p);
        EXPECT_EQ(s.memory.results.size() - before, c.went_in) << c.what;
        EXPECT_EQ(s.kept.size(), c.went_in) << c.what;
        EXPECT_EQ(s.p.caught_up, c.went_in) << c.what;
    }
}

// Results taken while another session holds their lot's chain are in
// the ledger without links: their receipts come once the chain is free,
// asked for again within a few seconds, or, where it is held past the
// run's end, are counted for the summary.
TEST(PlantLedger, ReceiptsOfResultsTakenWhileTheirChainIsHeldComeOnceItIsFree) {
    for (const bool freed : {true, false}) {
        station_ledger s;
        s.memory.chains_held = true;
        for (std::size_t n = 1; n <= 3; ++n) {
            bool refused = false;
            veld::reason why{};
            EXPECT_TRUE(veld::commit_result(s.p, station_ledger::line(n), true, refused, why)) << why.text;
        }
        EXPECT_EQ(s.memory.results.size(), 3u);
        EXPECT_EQ(veld::count_unlinked(s.p), 3u);
        if (freed) s.memory.chains_held = false;
        const long long start = veld::steady_clock_ms();
        while (freed && veld::count_unlinked(s.p) > 0 && veld::steady_clock_ms() - start < 4000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        veld::stop_ledger(s.p);
        std::size_t all = 0, claimed = 0;
        veld::count_behind(s.p, all, claimed);
        EXPECT_EQ(all, 0u);
        EXPECT_EQ(veld::count_unlinked(s.p), freed ? 0u : 3u);
        ASSERT_EQ(s.kept.size(), freed ? 3u : 0u);
        for (std::size_t i = 0; i < s.kept.size(); ++i) {
            EXPECT_EQ(s.kept[i].link, static_cast<long long>(i + 1));
            EXPECT_EQ(s.kept[i].digest, s.memory.receipts[s.kept[i].object].digest);
        }
    }
}

TEST(PlantLedger, WhatIsStillBehindAsTheRunEndsIsCountedNotLost) {
    station_ledger s;
    s.memory.down = true;
    for (std::size_t n = 1; n <= 3; ++n) {
        bool refused = false;
        veld::reason why{};
        EXPECT_FALSE(veld::commit_result(s.p, station_ledger::line(n), true, refused, why));
    }
    veld::stop_ledger(s.p);
    std::size_t all = 0, claimed = 0;
    veld::count_behind(s.p, all, claimed);
    EXPECT_EQ(all, 3u);
    EXPECT_EQ(claimed, 3u);
    EXPECT_EQ(s.p.at_end, 0u);
    EXPECT_TRUE(s.memory.results.empty());
}

}  // namespace
