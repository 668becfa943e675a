/*
 * Runs a hook on POSIX. run_hook builds the environment and argv and forks; the child, in
 * become_hook, moves into its own process group, resets signals and descriptors, and execs. A
 * close-on-exec pipe tells the parent whether the exec failed. The parent then polls waitpid every
 * poll_ms, shortening the bound once stop() says so, and kills the whole group when the bound
 * passes.
 */
#include "hook_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace veld {

namespace {

// How often a running hook is looked at.
constexpr long poll_ms = 10;

// The station's environment with names set over it, as execve takes one.
std::vector<std::string> environment_of(const std::vector<std::pair<std::string, std::string>> &names) {
    std::vector<std::string> entries;
    for (char **e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const auto &n : names) {
            // An entry is replaced only when it is exactly NAME followed by '=', so NAMEX=...
            // stays; the comparison keeps case.
            replaced = replaced || (std::strncmp(*e, n.first.c_str(), n.first.size()) == 0 && (*e)[n.first.size()] == '=');
        }
        if (!replaced) entries.emplace_back(*e);
    }
    for (const auto &n : names) entries.push_back(n.first + "=" + n.second);
    return entries;
}

// In the child, between fork and exec: only calls safe there. The exec's
// errno goes back through report when it fails.
[[noreturn]] void become_hook(const char *program, char *const argv[], char *const envp[], int report, int most_fds) {
    setpgid(0, 0);
    // A signal the station ignores would stay ignored across exec, so each is set back to its
    // default. The mask is cleared below for the same reason.
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, SIG_DFL);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
    }
    // This also closes the /dev/null descriptor when it landed above 2.
    for (int fd = 3; fd < most_fds; ++fd) {  // the station's ports, files and pipes are not the hook's
        if (fd != report) close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program, argv, envp);
    // Reached only when execve fails.
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
}

void sleep_ms(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

}  // namespace

hook_end run_hook(const char *program, const std::vector<std::pair<std::string, std::string>> &names,
                  long timeout_ms, bool (*stop)()) {
    std::vector<std::string> entries = environment_of(names);
    std::vector<char *> envp;
    for (std::string &e : entries) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string path = program;
    char *const argv[] = {&path[0], nullptr};
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return {hook_outcome::not_run, 0, std::strerror(errno)};
    const long most = sysconf(_SC_OPEN_MAX);
    // An unknown or very large limit caps the close loop at 65536 descriptors.
    const int most_fds = most < 0 || most > 65536 ? 65536 : static_cast<int>(most);
    const pid_t child = fork();
    if (child == 0) become_hook(program, argv, envp.data(), report[1], most_fds);
    // The write end is closed here, and in the child by exec, so a successful exec gives the read
    // below end of file.
    close(report[1]);
    if (child < 0) {
        const int error = errno;
        close(report[0]);
        return {hook_outcome::not_run, 0, std::strerror(error)};
    }
    setpgid(child, child);  // so that the group is there before any kill
    int error = 0;
    // A whole errno arrives only when exec failed; a successful exec yields zero bytes.
    const bool failed = read(report[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error);
    close(report[0]);
    int status = 0;
    if (failed) {
        waitpid(child, &status, 0);
        return {hook_outcome::not_run, 0, std::strerror(error)};
    }
    // waited counts sleeps, not clock time. A timeout of 0 or less kills the hook at once unless
    // it has already exited. For example, stop() at waited 1000 of a 30000 bound lowers the bound
    // to 1500.
    for (long waited = 0, bound = timeout_ms;; waited += poll_ms) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) return {hook_outcome::not_run, 0, std::strerror(errno)};
        if (stop() && bound > waited + hook_grace_ms) bound = waited + hook_grace_ms;
        if (waited >= bound) {
            // The negative pid sends SIGKILL to every process in the hook's group.
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            return {hook_outcome::ended, 0, stop() ? stopped : ""};
        }
        sleep_ms(poll_ms);
    }
    if (WIFSIGNALED(status)) return {hook_outcome::signalled, WTERMSIG(status), ""};
    return {hook_outcome::exited, WEXITSTATUS(status), ""};
}

}  // namespace veld
