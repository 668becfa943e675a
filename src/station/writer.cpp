#include "writer.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "port.hpp"
#include "terminal.hpp"
#include "timestamp.hpp"

namespace veld {

namespace {

bool put(std::FILE *out, const std::string &text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
    if (!written) std::clearerr(out);  // the next piece is tried on its own
    return written;
}

void erase_view(writer &w) {
    if (w.lines_shown == 0) return;
    std::string text;
    terminal_erase(w.lines_shown, text);
    put(w.err, text);
    w.lines_shown = 0;
}

// On a terminal one write: the old view goes as the new one comes.
void draw(writer &w, const std::string &frame) {
    std::string text;
    if (w.lines_shown > 0) terminal_erase(w.lines_shown, text);
    text += frame;
    put(w.err, text);
    w.lines_shown = 1;
    for (const char c : frame) w.lines_shown += c == '\n';
}

bool threaded(const stream_queue &q) { return q.thread.joinable(); }

// The queue a result line goes to: its own stream's, unless standard
// output is standard error's terminal (or its thread could not start).
stream_queue &line_queue(writer &w) { return threaded(w.lines) ? w.lines : w.text; }

void hand_over(writer &w, piece p);

// A line that reached no one: said, and counted, unless its port's object
// is in the report and the terminal is gone with the hang-up.
void lose(writer &w, const piece &p, int error) {
    if (p.kept && port_hung_up()) return;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        ++w.lost;
    }
    hand_over(w, {piece_kind::message, "standard output lost " + p.owner + ": " + std::strerror(error) + "\n", {},
                  false, 0});
}

void write_piece(writer &w, const piece &p) {
    if (p.kind != piece_kind::line) {
        erase_view(w);
        put(w.err, p.text);
        return;
    }
    if (w.shares_stdout) erase_view(w);
    errno = 0;
    if (!put(w.out, p.text)) lose(w, p, errno != 0 ? errno : EIO);
}

// "PROGRAM: N WHAT dropped while the terminal took none", when N > 0.
void say_dropped(writer &w, std::size_t count, const char *what) {
    if (count == 0) return;
    erase_view(w);
    put(w.err, std::string(w.program) + ": " + std::to_string(count) + " " + what +
                   " dropped while the terminal took none\n");
}

// The text stream ends after the lines' stream, whose losses it says.
bool finished(const writer &w, const stream_queue &q) {
    return w.stopping && q.pieces.empty() && (&q == &w.lines || !threaded(w.lines) || w.lines.done);
}

// Writes what comes to one stream until finished.
void run(writer &w, stream_queue &q) {
    const bool is_text = &q == &w.text;
    std::unique_lock<std::mutex> hold(w.lock);
    for (;;) {
        w.ready.wait(hold, [&] { return !q.pieces.empty() || (is_text && w.frame_pending) || finished(w, q); });
        if (finished(w, q)) break;
        std::deque<piece> batch;
        batch.swap(q.pieces);
        for (const piece &p : batch) {
            if (p.kind == piece_kind::line) ++(p.kept ? q.kept_in_flight : q.lines_in_flight);
        }
        q.in_flight = batch.size();
        std::size_t dropped_verbose = 0, dropped_messages = 0;
        bool drawing = false;
        std::size_t frame_order = 0;
        std::string frame;
        if (is_text) {
            w.verbose_queued = w.messages_queued = 0;
            dropped_verbose = w.dropped_verbose;
            dropped_messages = w.dropped_messages;
            w.dropped_verbose = w.dropped_messages = 0;
            drawing = w.frame_pending && !w.stopping;
            frame_order = w.frame_order;
            frame.swap(w.frame);
            w.frame_pending = false;
        }
        hold.unlock();
        std::size_t last = 0;
        for (const piece &p : batch) {
            write_piece(w, p);
            last = p.order;
            std::lock_guard<std::mutex> taken(w.lock);
            if (--q.in_flight == 0) w.ready.notify_all();
            if (p.kind == piece_kind::line) --(p.kept ? q.kept_in_flight : q.lines_in_flight);
        }
        say_dropped(w, dropped_verbose, "pieces of --verbose output");
        say_dropped(w, dropped_messages, "messages");
        // A frame made before the last piece was handed over may be stale.
        if (drawing && frame_order > last) draw(w, frame);
        hold.lock();
    }
    hold.unlock();
    if (is_text) erase_view(w);
    hold.lock();
    q.done = true;
    w.ready.notify_all();
}

// Standard error's text beyond its bounds is dropped, and counted.
bool room_for(writer &w, piece_kind kind) {
    std::size_t &queued = kind == piece_kind::verbose ? w.verbose_queued : w.messages_queued;
    const std::size_t bound = kind == piece_kind::verbose ? max_verbose_queued : max_messages_queued;
    if (queued < bound) {
        ++queued;
        return true;
    }
    ++(kind == piece_kind::verbose ? w.dropped_verbose : w.dropped_messages);
    return false;
}

void hand_over(writer &w, piece p) {
    std::unique_lock<std::mutex> hold(w.lock);
    p.order = ++w.order;
    if (!threaded(w.text)) {  // no thread of its own: written now
        hold.unlock();
        write_piece(w, p);
        return;
    }
    if (p.kind != piece_kind::line && !room_for(w, p.kind)) return;
    (p.kind == piece_kind::line ? line_queue(w) : w.text).pieces.push_back(std::move(p));
    w.ready.notify_all();
}

bool start(writer &w, stream_queue &q) {
    try {
        q.thread = std::thread(run, std::ref(w), std::ref(q));
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

bool all_done(const writer &w) { return w.text.done && (!threaded(w.lines) || w.lines.done); }

bool lines_written(const writer &w) { return w.lines.pieces.empty() && w.lines.in_flight == 0; }

// Waits until done(w), as long as it takes, or, once the run is
// interrupted, at most grace_ms more. Called with w.lock held.
template <typename Done>
void wait_until(writer &w, std::unique_lock<std::mutex> &hold, Done done, long grace_ms) {
    long long deadline = -1;
    while (!done(w) && (deadline < 0 || steady_clock_ms() < deadline)) {
        if (deadline < 0 && port_interrupted()) deadline = steady_clock_ms() + grace_ms;
        w.ready.wait_for(hold, std::chrono::milliseconds(20), [&w, &done] { return done(w); });
    }
}

// The lines a held stream has not written, and standard error's pieces.
void count_unwritten(writer &w, const stream_queue &q) {
    const bool gone = port_hung_up();
    std::size_t lines = 0;
    for (const piece &p : q.pieces) {
        if (p.kind == piece_kind::line) {
            ++lines;
            w.lost += !(p.kept && gone);
        }
    }
    w.lost += q.lines_in_flight + (gone ? 0 : q.kept_in_flight);
    w.unsaid += q.pieces.size() - lines + q.in_flight - q.lines_in_flight - q.kept_in_flight;
}

}  // namespace

bool writer_start(writer &w) {
    if (!start(w, w.text)) return false;
    if (!w.shares_stdout) start(w, w.lines);  // else, or failing that, the text's thread writes the lines
    return true;
}

void write_line(writer &w, std::string text, std::string owner, bool kept) {
    hand_over(w, {piece_kind::line, std::move(text), std::move(owner), kept, 0});
}

void write_message(writer &w, std::string text) { hand_over(w, {piece_kind::message, std::move(text), {}, false, 0}); }

void write_verbose(writer &w, std::string text) { hand_over(w, {piece_kind::verbose, std::move(text), {}, false, 0}); }

void write_frame(writer &w, std::string frame) {
    std::unique_lock<std::mutex> hold(w.lock);
    if (!w.view_on) return;
    if (!threaded(w.text)) {
        hold.unlock();
        draw(w, frame);
        return;
    }
    w.frame.swap(frame);
    w.frame_order = ++w.order;
    w.frame_pending = true;
    w.ready.notify_all();
}

bool writer_finish(writer &w, long grace_ms) {
    if (!threaded(w.text)) {
        erase_view(w);
        return true;
    }
    std::unique_lock<std::mutex> hold(w.lock);
    w.stopping = true;
    w.ready.notify_all();
    wait_until(w, hold, all_done, grace_ms);
    // What a stream has not taken by now is not taken in time.
    bool held = false;
    for (stream_queue *q : {&w.lines, &w.text}) {
        if (!threaded(*q)) continue;
        if (q->done) {
            hold.unlock();
            q->thread.join();
            hold.lock();
            continue;
        }
        count_unwritten(w, *q);
        if (q == &w.text) w.unsaid += w.dropped_verbose + w.dropped_messages;
        q->thread.detach();
        held = true;
    }
    return !held;
}

void writer_wait_lines(writer &w, long grace_ms) {
    std::unique_lock<std::mutex> hold(w.lock);
    if (threaded(w.lines)) wait_until(w, hold, lines_written, grace_ms);
}

std::size_t writer_lost(writer &w) {
    std::lock_guard<std::mutex> hold(w.lock);
    return w.lost;
}

std::size_t writer_unsaid(writer &w) {
    std::lock_guard<std::mutex> hold(w.lock);
    return w.unsaid;
}

}  // namespace veld
