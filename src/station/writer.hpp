// The one owner of standard output and standard error while the station
// runs: a thread for each stream writes what it is handed, in order, so
// that no job, and no lock the jobs share, ever waits on a terminal, and
// neither stream waits for the other. A stopped terminal (Ctrl-S, a paused
// ssh session or tmux pane, a console's selection) holds its own stream's
// thread alone: the ports go on, and result lines still reach a file or a
// pipe. Result lines are kept until written; standard error's queue is
// bounded while its terminal takes nothing: the view's frame not yet drawn
// is dropped first, then --verbose text beyond its bound, then messages,
// and the pieces dropped are counted and said once it takes output again.
// When standard output is standard error's terminal, one thread writes
// both. Standard error stays blocking: the terminal is the shell's too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace veld {

enum class piece_kind { line, message, verbose };

struct piece {
    piece_kind kind;
    std::string text;
    std::string owner;  // a line's "DEVICE (RESULT)", named when it is lost
    bool kept;          // a line whose port's object is in the report
    std::size_t order;
};

// One stream's queue and the thread that writes it.
struct stream_queue {
    std::deque<piece> pieces;
    std::thread thread;
    std::size_t lines_in_flight;  // taken by the thread, not yet written
    std::size_t kept_in_flight;   // the same, of lines kept in the report
    std::size_t in_flight;        // every piece taken, not yet written
    bool done;                    // the thread has written everything and ended
};

struct writer {
    const char *program;
    std::FILE *out;      // standard output
    std::FILE *err;      // standard error
    bool view_on;        // the live view is drawn on err
    bool shares_stdout;  // out is err's terminal
    std::mutex lock;     // all below
    std::condition_variable ready;
    stream_queue lines;  // out's, when it is not err's terminal
    stream_queue text;   // err's (and out's when they share a terminal)
    std::size_t verbose_queued;
    std::size_t messages_queued;
    std::size_t dropped_verbose;   // since last said
    std::size_t dropped_messages;  // since last said
    std::string frame;    // the view's latest frame not yet drawn
    std::size_t frame_order;
    bool frame_pending;
    std::size_t order;    // of the last piece or frame handed over
    std::size_t lost;     // result lines that could not be written
    std::size_t unsaid;   // err's pieces not written by the end
    bool stopping;
    // The text thread's own.
    std::size_t lines_shown;  // of the view, on the terminal now
};

// Bounds on standard error's queue while its terminal takes nothing.
constexpr std::size_t max_verbose_queued = 256;
constexpr std::size_t max_messages_queued = 1024;

// Starts the threads; false when they cannot be started (the pieces are
// then written by the caller, as they come).
bool writer_start(writer &w);

// A result line for standard output; owner names it if it is lost (kept:
// its object is in the report, so a terminal gone after a hang-up loses
// no record).
void write_line(writer &w, std::string text, std::string owner, bool kept);

// Text for standard error that must reach it (a record lost, the summary);
// dropped, and counted, only beyond max_messages_queued.
void write_message(writer &w, std::string text);

// --verbose text for standard error, dropped beyond a bound while the
// terminal takes nothing.
void write_verbose(writer &w, std::string text);

// The view's next frame (its lines, the last without a line end), drawn
// in place of the one on the terminal; one not yet drawn is replaced.
void write_frame(writer &w, std::string frame);

// The view erased, then everything handed over written: as long as it
// takes, or, once the run is interrupted (Ctrl-C, SIGTERM, SIGHUP), at
// most grace_ms more. Result lines not written by then count as lost,
// unless kept after a hang-up; standard error's pieces not written are
// counted apart (writer_unsaid), no record. false when a thread is still
// held by its stream: the process must then end without flushing them.
bool writer_finish(writer &w, long grace_ms);

// Waits, as writer_finish does, until standard output's own thread has
// written the lines handed to it, so that what follows on standard error
// (the summary) comes after what was said of them; once the run is
// interrupted, at most grace_ms more.
void writer_wait_lines(writer &w, long grace_ms);

// The result lines lost so far.
std::size_t writer_lost(writer &w);

// Standard error's pieces that its terminal had not taken at the end.
std::size_t writer_unsaid(writer &w);

}  // namespace veld
