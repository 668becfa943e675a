// The hook a station runs after each port's result (--on-result): several
// at once, on threads of their own, so that no conversation waits for
// them and a label follows its module within the hook's own time; at most
// one per port at a time, each port's in the order of its results; each
// bounded in time. How a hook that did not succeed ended is handed to the
// station, which says it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hook_process.hpp"

namespace veld {

// What a hook is told of a result, and the result's object in the report
// (its id, or empty where there is no report).
struct hook_call {
    std::string device, slot, imei, imsi, endpoint, result, code, object;
};

struct hook_runner {
    const char *program;  // null: no hook
    long timeout_ms;
    std::size_t jobs;     // hooks at once, at least 1
    // A hook that failed, could not run or was ended: on the hooks' thread.
    void (*failed)(void *context, const hook_call &call, const hook_end &end);
    void *context;
    std::mutex lock;  // everything below
    std::deque<hook_call> queue;
    std::set<std::string> running;  // the ports whose hook runs now
    bool stopping;
    std::condition_variable wake;
    std::vector<std::thread> threads;
    std::size_t unsuccessful;  // hooks that failed, could not run or were ended
    std::size_t not_run;       // waiting when the station was told to stop
};

// The hooks' threads, started (those that could be: at least one);
// false with why when none can be.
bool hooks_start(hook_runner &h, std::string &why);

// The hook for call, after those of its port before it.
void hooks_add(hook_runner &h, hook_call call);

// The hooks still waiting run, then the threads end; once the station is
// told to stop (Ctrl-C, SIGTERM, a hang-up), those waiting are not run
// (counted) and the one running is ended within hook_grace_ms.
void hooks_stop(hook_runner &h);

// "exited with status 3", "was killed by signal 9", "was ended after 10 s"
// or "could not be run: WHY".
std::string hook_ending(const hook_end &end, long timeout_ms);

}  // namespace veld
