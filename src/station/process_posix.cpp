#include "process.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

namespace veld {

unsigned long this_process_id() { return static_cast<unsigned long>(getpid()); }

bool process_runs(unsigned long id) {
    // A process of another user runs too, though no signal may reach it.
    return kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

namespace {

std::string first_line(const char *path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The process's start, in clock ticks after the boot (the 22nd field of
// its stat, counted after the name, which may hold blanks).
std::string start_ticks(unsigned long id) {
    const std::string stat = first_line(("/proc/" + std::to_string(id) + "/stat").c_str());
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::string();
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n) {
        if (n == 22) return field;
    }
    return std::string();
}

}  // namespace

// Where no machine id was made, the boot's id: a run before a restart is
// then on another machine, whose claims wait out their lease.
std::string machine_id() {
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        const std::string id = first_line(path);
        if (!id.empty()) return id;
    }
    return "boot " + first_line("/proc/sys/kernel/random/boot_id");
}

std::string process_identity(unsigned long id) {
    const std::string start = start_ticks(id);
    if (start.empty()) return start;
    return std::to_string(id) + "/" + start + "/" + first_line("/proc/sys/kernel/random/boot_id");
}

bool process_alive(const std::string &identity) {
    const unsigned long id = std::strtoul(identity.c_str(), nullptr, 10);
    return id != 0 && process_identity(id) == identity;
}

std::vector<std::string> folder_names(const char *dir) {
    std::vector<std::string> names;
    DIR *folder = opendir(dir);
    if (folder == nullptr) return names;
    while (const dirent *entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    closedir(folder);
    return names;
}

}  // namespace veld
