#include "report_writer.hpp"

#include <chrono>

namespace veld {

namespace {

// How long a sync waits for the objects being appended.
constexpr long sync_wait_ms = 50;

bool lose(report_writer &rw) {
    ++rw.lost;
    return false;
}

}  // namespace

bool report_writer_open(report_writer &rw, const char *path, reason &why) {
    rw.open = record_open(rw.file, path, why);
    return rw.open;
}

// A file's syncs take turns, and on some file systems (FUSE) hold its
// writes back while they last, so the objects waiting to be appended go
// first.
bool report_writer_append(report_writer &rw, const port_record &r, const run_facts &run, std::size_t &number,
                  std::string &object, reason &why) {
    return report_writer_add(
        rw, [&r, &run](std::size_t n, std::string &text) { format_report_object(r, run, n, text); }, number, object,
        why);
}

bool report_writer_add(report_writer &rw, const std::function<void(std::size_t, std::string &)> &format,
                       std::size_t &number, std::string &object, reason &why) {
    ++rw.appending;  // before the lock, so that a sync waiting for it knows
    std::unique_lock<std::mutex> hold(rw.append_lock);
    number = ++rw.objects;
    format(number, object);
    const bool appended = record_append(rw.file, object.data(), object.size(), why);
    --rw.appending;
    rw.appended.notify_all();
    hold.unlock();
    if (!appended) return lose(rw);
    std::lock_guard<std::mutex> syncing(rw.sync_lock);
    if (rw.synced >= number) return true;
    hold.lock();
    rw.appended.wait_for(hold, std::chrono::milliseconds(sync_wait_ms), [&rw] { return rw.appending == 0; });
    const std::size_t written = rw.objects;
    hold.unlock();
    if (!record_sync(rw.file, why)) return lose(rw);
    rw.synced = written;
    return true;
}

void report_writer_line(report_writer &rw, std::size_t number, held_line line, writer &out) {
    std::lock_guard<std::mutex> hold(rw.line_lock);
    rw.held.emplace(number, std::move(line));
    for (auto next = rw.held.begin(); next != rw.held.end() && next->first == rw.lines_handed + 1;
         next = rw.held.erase(next)) {
        if (!next->second.text.empty()) {  // an object with no line of its own (a hook's) holds its place
            write_line(out, std::move(next->second.text), std::move(next->second.owner), next->second.kept);
        }
        ++rw.lines_handed;
    }
}

bool report_writer_close(report_writer &rw, reason &why) {
    if (!rw.open) return true;
    rw.open = false;
    return record_close(rw.file, why) || lose(rw);
}

}  // namespace veld
