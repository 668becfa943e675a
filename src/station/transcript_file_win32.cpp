// A transcript's final name on Windows: a move that never replaces.
#include "transcript_file.hpp"

#include <string>

#include <windows.h>

#include "system_text.hpp"

namespace veld {

bool make_folders(const char *dir, reason &why) {
    const std::string path = dir;
    for (std::size_t at = path.find_first_of("/\\", 1);; at = path.find_first_of("/\\", at + 1)) {
        const std::string folder = path.substr(0, at);
        // A drive's root (C:) is no folder to make.
        const bool drive = folder.size() == 2 && folder[1] == ':';
        if (!folder.empty() && !drive && !CreateDirectoryA(folder.c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            system_text(GetLastError(), why.text, sizeof why.text);
            return false;
        }
        if (at == std::string::npos) return true;
    }
}

bool take_name(const char *from, const char *to, bool &exists, reason &why) {
    exists = false;
    if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH)) return true;  // never replaces
    exists = GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS;
    system_text(GetLastError(), why.text, sizeof why.text);
    return false;
}


}  // namespace veld
