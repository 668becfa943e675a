/*
 * Runs a hook on Windows. run_hook builds an environment block, opens inheritable standard
 * handles, and starts the program suspended, in a new process group with no window. The hook is
 * put in a job before its thread resumes, so anything it starts is in the job too. The station
 * then waits in 10 ms slices, shortening the bound once stop() says so, and ends the whole job
 * when the bound passes. Every hook that finishes on its own counts as exited; none is reported as
 * signalled.
 */
#include "hook_process.hpp"

#include <windows.h>

#include <cctype>
#include <cstring>

#include "system_text.hpp"

namespace veld {

namespace {

std::string last_error() {
    char text[256];
    system_text(GetLastError(), text, sizeof text);
    return text;
}

// Whether entry ("NAME=VALUE") sets name; names are told apart without case.
bool sets(const char *entry, const std::string &name) {
    for (std::size_t k = 0; k < name.size(); ++k) {
        if (std::toupper(static_cast<unsigned char>(entry[k])) != std::toupper(static_cast<unsigned char>(name[k]))) {
            return false;
        }
    }
    // The name must be followed by '=', so NAME does not match NAMEX=....
    return entry[name.size()] == '=';
}

// The station's environment with names set over it, as CreateProcess
// takes one: entries ended by a NUL, the block by another.
std::string environment_of(const std::vector<std::pair<std::string, std::string>> &names) {
    std::string block;
    char *strings = GetEnvironmentStringsA();
    for (const char *e = strings; e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
        bool replaced = false;
        for (const auto &n : names) replaced = replaced || sets(e, n.first);
        if (!replaced) block.append(e).push_back('\0');
    }
    if (strings != nullptr) FreeEnvironmentStringsA(strings);
    for (const auto &n : names) block.append(n.first + "=" + n.second).push_back('\0');
    // This extra NUL ends the block; CreateProcess reads entries until it finds it.
    block.push_back('\0');
    return block;
}

// A handle the hook inherits: the null device, or a copy of the station's
// standard error.
HANDLE inherited(bool error_stream) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!error_stream) {
        return CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
    }
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, GetStdHandle(STD_ERROR_HANDLE), self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        // When standard error cannot be copied, the hook's errors go to the null device instead.
        return inherited(false);
    }
    return copy;
}

}  // namespace

hook_end run_hook(const char *program, const std::vector<std::pair<std::string, std::string>> &names,
                  long timeout_ms, bool (*stop)()) {
    std::string environment = environment_of(names);
    // The program is the application name, so no search path is used, and, quoted, the only word
    // of the command line, so the hook gets no arguments.
    std::string command = std::string("\"") + program + "\"";
    const HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return {hook_outcome::not_run, 0, last_error()};
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = inherited(false);
    start.hStdOutput = inherited(false);
    start.hStdError = inherited(true);
    PROCESS_INFORMATION process{};
    // CREATE_SUSPENDED keeps the hook from starting anything before it is in the job.
    const BOOL made = CreateProcessA(program, &command[0], nullptr, nullptr, TRUE,
                                     CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW,
                                     &environment[0], nullptr, &start, &process);
    // The error is taken now, before CloseHandle can overwrite it.
    const std::string why = made ? std::string() : last_error();
    // Once created, the hook holds its own copies, so the station's handles are closed either way.
    // INVALID_HANDLE_VALUE is what a failed CreateFileA returns.
    for (HANDLE h : {start.hStdInput, start.hStdOutput, start.hStdError}) {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
    }
    if (!made) {
        CloseHandle(job);
        return {hook_outcome::not_run, 0, why};
    }
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    hook_end end{hook_outcome::exited, 0, ""};
    constexpr long slice_ms = 10;
    long waited = 0;
    // A timeout of 0 or less skips the wait, so a hook still running is ended at once.
    for (long bound = timeout_ms; waited < bound; waited += slice_ms) {
        if (WaitForSingleObject(process.hProcess, slice_ms) != WAIT_TIMEOUT) break;
        if (stop() && bound > waited + hook_grace_ms) bound = waited + hook_grace_ms;
    }
    // The hook is looked at again because the loop also ends when its bound passes while the hook
    // still runs.
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateJobObject(job, 1);  // the hook and every process it started
        WaitForSingleObject(process.hProcess, INFINITE);
        end.how = hook_outcome::ended;
        if (stop()) end.why = stopped;
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        end.status = static_cast<int>(code);
    }
    CloseHandle(process.hProcess);
    CloseHandle(job);
    return end;
}

}  // namespace veld
