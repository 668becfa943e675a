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

namespace {

// The id Windows gives an installation (the 64-bit registry's, which a
// 32-bit program reads too); empty where it cannot be read.
std::string installation_id() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return std::string();
    }
    char id[64] = "";
    DWORD size = sizeof id - 1, type = 0;
    const bool read = RegQueryValueExA(key, "MachineGuid", nullptr, &type, reinterpret_cast<BYTE *>(id), &size) ==
                          ERROR_SUCCESS && type == REG_SZ;
    RegCloseKey(key);
    return read ? std::string(id) : std::string();
}

}  // namespace

// The installation's id and the computer's name: two PCs of one cloned
// disk share the first, of one name given twice the second, and only one
// machine both.
std::string machine_id() {
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return std::string();
    const std::string installation = installation_id();
    return installation.empty() ? std::string(name, size) : installation + " " + std::string(name, size);
}

namespace {

enum class start_read { read, gone, hidden };

// When the running process with this id started (100 ns since 1601), or
// that it does not run, or that it runs but is not this user's to read.
// The wait needs SYNCHRONIZE: without it no process would read as
// running.
start_read process_start(unsigned long id, unsigned long long &start) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED ? start_read::hidden : start_read::gone;
    FILETIME created{}, ended{}, kernel{}, user{};
    const bool read = GetProcessTimes(process, &created, &ended, &kernel, &user) &&
                      WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    start = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return read ? start_read::read : start_read::gone;
}

std::string identity_of(unsigned long id, unsigned long long start) {
    return std::to_string(id) + "/" + std::to_string(start);
}

}  // namespace

std::string process_identity(unsigned long id) {
    unsigned long long start = 0;
    return process_start(id, start) == start_read::read ? identity_of(id, start) : std::string();
}

// A process of this id that another user runs may be the one named: it is
// taken as alive, so that its claims wait out their lease.
bool process_alive(const std::string &identity) {
    const unsigned long id = std::strtoul(identity.c_str(), nullptr, 10);
    unsigned long long start = 0;
    switch (id == 0 ? start_read::gone : process_start(id, start)) {
    case start_read::hidden: return true;
    case start_read::gone: return false;
    case start_read::read: break;
    }
    return identity_of(id, start) == identity;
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
