// A result's hook as the system runs it: the program at a path, with no
// arguments and no shell, the station's environment and the given names
// set, standard input and output the null device, standard error the
// station's; in a process group (Windows: a job) of its own, so that the
// station's Ctrl-C never reaches it and, past its bound, it is ended with
// every process it started.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace veld {

enum class hook_outcome { exited, signalled, ended, not_run };

// How a hook ended: exited with status, killed by signal status, ended
// past its bound (why: empty, or stopped when the station was told to
// stop), or not run at all (why).
struct hook_end {
    hook_outcome how;
    int status;
    std::string why;
};

// Once the station is told to stop, a running hook has this long before
// it is ended.
constexpr long hook_grace_ms = 500;
constexpr char stopped[] = "the station was told to stop";

// Runs program with names (NAME, value) in its environment, waiting at
// most timeout_ms for it, or hook_grace_ms once stop() says so.
hook_end run_hook(const char *program, const std::vector<std::pair<std::string, std::string>> &names,
                  long timeout_ms, bool (*stop)());

}  // namespace veld
