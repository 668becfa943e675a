#include "process.hpp"

#include <windows.h>

#include <cstdlib>

namespace veld {

unsigned long this_process_id() { return GetCurrentProcessId(); }

bool process_runs(unsigned long id) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

std::string machine_id() {
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

std::string process_identity(unsigned long id) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return std::string();
    FILETIME created{}, ended{}, kernel{}, user{};
    const bool read = GetProcessTimes(process, &created, &ended, &kernel, &user) &&
                      WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    if (!read) return std::string();
    const unsigned long long start = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                                     created.dwLowDateTime;
    return std::to_string(id) + "/" + std::to_string(start);
}

bool process_alive(const std::string &identity) {
    const unsigned long id = std::strtoul(identity.c_str(), nullptr, 10);
    return id != 0 && process_identity(id) == identity;
}

std::vector<std::string> folder_names(const char *dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found{};
    const HANDLE search = FindFirstFileA((std::string(dir) + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

}  // namespace veld
