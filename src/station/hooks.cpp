#include "hooks.hpp"

#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "port.hpp"

namespace veld {

namespace {

std::vector<std::pair<std::string, std::string>> names_of(const hook_call &c) {
    return {{"VELDCONF_DEVICE", c.device}, {"VELDCONF_SLOT", c.slot},         {"VELDCONF_IMEI", c.imei},
            {"VELDCONF_IMSI", c.imsi},     {"VELDCONF_ENDPOINT", c.endpoint}, {"VELDCONF_RESULT", c.result},
            {"VELDCONF_CODE", c.code}};
}

void run_queue(hook_runner &h) {
    std::unique_lock<std::mutex> hold(h.lock);
    for (;;) {
        h.wake.wait(hold, [&h] { return h.stopping || !h.queue.empty(); });
        if (port_interrupted()) {
            h.not_run += h.queue.size();
            h.queue.clear();
        }
        if (h.queue.empty() && h.stopping) return;  // every hook run, or not to be
        if (h.queue.empty()) continue;
        const hook_call call = std::move(h.queue.front());
        h.queue.pop_front();
        hold.unlock();
        const hook_end end = run_hook(h.program, names_of(call), h.timeout_ms, port_interrupted);
        const bool succeeded = end.how == hook_outcome::exited && end.status == 0;
        if (!succeeded) h.failed(h.context, call, end);
        hold.lock();
        h.unsuccessful += !succeeded;
    }
}

}  // namespace

bool hooks_start(hook_runner &h, std::string &why) {
    try {
        h.thread = std::thread(run_queue, std::ref(h));
    } catch (const std::system_error &error) {
        why = error.code().message();
        return false;
    }
    return true;
}

void hooks_add(hook_runner &h, hook_call call) {
    std::lock_guard<std::mutex> hold(h.lock);
    h.queue.push_back(std::move(call));
    h.wake.notify_all();
}

void hooks_stop(hook_runner &h) {
    if (!h.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(h.lock);
        h.stopping = true;
    }
    h.wake.notify_all();
    h.thread.join();
}

std::string hook_ending(const hook_end &end, long timeout_ms) {
    switch (end.how) {
        case hook_outcome::exited: return "exited with status " + std::to_string(end.status);
        case hook_outcome::signalled: return "was killed by signal " + std::to_string(end.status);
        case hook_outcome::ended: {
            if (!end.why.empty()) return "was ended: " + end.why;
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout_ms) / 1000.0);
            return std::string("was ended after ") + seconds + " s (--on-result-timeout)";
        }
        case hook_outcome::not_run: break;
    }
    return "could not be run: " + end.why;
}

}  // namespace veld
