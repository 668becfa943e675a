// The station's writer on real pipes: one that nobody reads is a stream
// whose terminal is stopped (Ctrl-S). Each stream keeps its order, neither
// waits for the other, and standard error's queue is bounded while held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "writer.hpp"

namespace {

// A pipe as a stream: its write end as a FILE, its read end read whole.
struct pipe_stream {
    int read_end = -1;
    std::FILE *file = nullptr;
    std::string taken;
};

void open_pipe(pipe_stream &p) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    p.read_end = ends[0];
    p.file = fdopen(ends[1], "w");
    ASSERT_NE(p.file, nullptr);
    fcntl(p.read_end, F_SETFL, O_NONBLOCK);
}

// Fills the pipe: the next write waits until it is read (a stopped terminal).
void hold(pipe_stream &p) {
    const int fd = fileno(p.file);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    fcntl(fd, F_SETFL, 0);
}

// What has come so far, the filling left out.
void drain(pipe_stream &p) {
    char buffer[4096];
    for (ssize_t n; (n = read(p.read_end, buffer, sizeof buffer)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != 'x') p.taken += buffer[i];
        }
    }
}

std::size_t count_of(const std::string &text, const std::string &word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// Waits up to 2 s for the text thread to be writing a piece.
void wait_until_writing(veld::writer &w) {
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> locked(w.lock);
            if (w.text.in_flight > 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct writer_case {
    const char *name;
    bool shares;      // standard output is standard error's terminal
    bool err_held;    // standard error takes nothing until the end
    int lines;        // result lines handed over after a first message
    int verbose;      // then --verbose pieces
    int messages;     // then messages
    int out_lines_while_held;  // result lines standard output has while err is held
    const char *err_has[3];    // what standard error says once it takes output
};

const writer_case writer_cases[] = {
    {"result lines reach their own stream while standard error's terminal is stopped", false, true, 5, 0, 0, 5,
     {"m0\n"}},
    {"a stopped terminal's queue is bounded: --verbose text first, then messages, each counted", false, true, 0,
     300, 1100, 0,
     {"t: 44 pieces of --verbose output dropped while the terminal took none\n",
      "t: 76 messages dropped while the terminal took none\n"}},
    {"lines that share standard error's terminal wait with it, in order", true, true, 3, 0, 2, 0,
     {"m0\nL0\nL1\nL2\nm1\nm2\n"}},
    {"nothing dropped within the bounds", false, false, 2, 200, 1000, 2, {"m1000\n", "v200\n"}},
};

class Writer : public ::testing::TestWithParam<writer_case> {};

TEST_P(Writer, Streams) {
    const writer_case &c = GetParam();
    pipe_stream out, err;
    open_pipe(out);
    open_pipe(err);
    if (c.err_held) hold(err);
    veld::writer w{};
    w.program = "t";
    w.out = c.shares ? err.file : out.file;
    w.err = err.file;
    w.shares_stdout = c.shares;
    ASSERT_TRUE(veld::writer_start(w));
    veld::write_message(w, "m0\n");
    if (c.err_held) wait_until_writing(w);
    for (int i = 0; i < c.lines; ++i) veld::write_line(w, "L" + std::to_string(i) + "\n", "port", false);
    for (int i = 1; i <= c.verbose; ++i) veld::write_verbose(w, "v" + std::to_string(i) + "\n");
    for (int i = 1; i <= c.messages; ++i) veld::write_message(w, "m" + std::to_string(i) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drain(out);
    EXPECT_EQ(count_of(out.taken, "L"), static_cast<std::size_t>(c.out_lines_while_held));
    std::atomic<bool> finished{false};
    std::thread reader([&err, &finished] {
        while (!finished) {  // the terminal started again
            drain(err);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_TRUE(veld::writer_finish(w, 0));
    finished = true;
    std::fclose(w.out);
    if (!c.shares) std::fclose(err.file);
    reader.join();
    drain(err);
    drain(out);
    for (const char *said : c.err_has) {
        if (said == nullptr) continue;
        EXPECT_NE(err.taken.find(said), std::string::npos) << said << " in\n" << err.taken.substr(0, 400);
    }
    const std::size_t messages = static_cast<std::size_t>(c.messages);
    const std::size_t kept_messages = c.err_held && messages > veld::max_messages_queued ? veld::max_messages_queued
                                                                                          : messages;
    EXPECT_EQ(count_of(err.taken, "\nm") + (err.taken.rfind("m0", 0) == 0), 1 + kept_messages);
    EXPECT_EQ(veld::writer_lost(w), 0u);
    EXPECT_EQ(veld::writer_unsaid(w), 0u);
    std::string want_lines;
    for (int i = 0; i < c.lines; ++i) want_lines += "L" + std::to_string(i) + "\n";
    const std::string &lines = c.shares ? err.taken : out.taken;
    std::string got_lines;
    for (std::size_t at = lines.find('L'); at != std::string::npos; at = lines.find('L', at + 1)) {
        got_lines += lines.substr(at, lines.find('\n', at) + 1 - at);
    }
    EXPECT_EQ(got_lines, want_lines);
}

INSTANTIATE_TEST_SUITE_P(Table, Writer, ::testing::ValuesIn(writer_cases));

}  // namespace
