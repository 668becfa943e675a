/*
 * Runs the result hook on a pool of worker threads fed by one shared queue. hooks_add appends a
 * call under the lock and wakes the workers. Each worker takes the first queued call whose device
 * has no hook running, marks that device busy and runs the program without the lock. It then
 * records a failure, frees the device and wakes the others. hooks_stop sets stopping and joins,
 * and a worker returns only once the queue is empty.
 */
#include "hooks.hpp"

#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "port.hpp"

namespace veld {

namespace {

// The name/value pairs handed to run_hook; the call's object is not among them.
std::vector<std::pair<std::string, std::string>> names_of(const hook_call &c) {
    return {{"VELDCONF_DEVICE", c.device}, {"VELDCONF_SLOT", c.slot},         {"VELDCONF_IMEI", c.imei},
            {"VELDCONF_IMSI", c.imsi},     {"VELDCONF_ENDPOINT", c.endpoint}, {"VELDCONF_RESULT", c.result},
            {"VELDCONF_CODE", c.code}};
}

// The first call waiting whose port runs no hook now: each port's in
// order, one at a time.
std::deque<hook_call>::iterator next_call(hook_runner &h) {
    auto at = h.queue.begin();
    while (at != h.queue.end() && h.running.count(at->device) == 1) ++at;
    return at;
}

void run_queue(hook_runner &h) {
    std::unique_lock<std::mutex> hold(h.lock);
    for (;;) {
        // A queue holding only calls whose ports are busy keeps this wait asleep until stopping is
        // set.
        h.wake.wait(hold, [&h] { return h.stopping || next_call(h) != h.queue.end(); });
        // Once interrupted, every waiting call is dropped and counted in not_run, so stopping can
        // end the loop.
        if (port_interrupted()) {
            h.not_run += h.queue.size();
            h.queue.clear();
        }
        if (h.queue.empty() && h.stopping) return;  // every hook run, or not to be
        const auto at = next_call(h);
        if (at == h.queue.end()) {
            // Reached when stopping with every waiting call's port busy; a finishing hook's
            // notify_all ends this wait.
            h.wake.wait(hold);  // each waiting call's port runs one now
            continue;
        }
        const hook_call call = std::move(*at);
        h.queue.erase(at);
        // Marked before unlocking, so no other worker takes this port's later calls and each
        // port's calls run in queue order.
        h.running.insert(call.device);
        hold.unlock();
        const hook_end end = run_hook(h.program, names_of(call), h.timeout_ms, port_interrupted);
        const bool succeeded = end.how == hook_outcome::exited && end.status == 0;
        if (!succeeded) h.failed(h.context, call, end);
        hold.lock();
        h.unsuccessful += !succeeded;
        h.running.erase(call.device);
        h.wake.notify_all();  // the port's next, and a stop waiting for the last
    }
}

}  // namespace

bool hooks_start(hook_runner &h, std::string &why) {
    for (std::size_t i = 0; i < h.jobs; ++i) {
        try {
            h.threads.emplace_back(run_queue, std::ref(h));
        } catch (const std::system_error &error) {
            why = error.code().message();
            break;  // those that started run every hook
        }
    }
    // False only when no thread started, with why holding that error.
    return !h.threads.empty();
}

void hooks_add(hook_runner &h, hook_call call) {
    std::lock_guard<std::mutex> hold(h.lock);
    h.queue.push_back(std::move(call));
    h.wake.notify_all();
}

void hooks_stop(hook_runner &h) {
    if (h.threads.empty()) return;
    {
        std::lock_guard<std::mutex> hold(h.lock);
        h.stopping = true;
    }
    h.wake.notify_all();
    for (std::thread &t : h.threads) t.join();
    h.threads.clear();
}

std::string hook_ending(const hook_end &end, long timeout_ms) {
    switch (end.how) {
        case hook_outcome::exited: return "exited with status " + std::to_string(end.status);
        case hook_outcome::signalled: return "was killed by signal " + std::to_string(end.status);
        case hook_outcome::ended: {
            if (!end.why.empty()) return "was ended: " + end.why;
            char seconds[32];
            // For example, 2500 ms prints as 2.5.
            std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout_ms) / 1000.0);
            return std::string("was ended after ") + seconds + " s (--on-result-timeout)";
        }
        case hook_outcome::not_run: break;
    }
    return "could not be run: " + end.why;
}

}  // namespace veld
