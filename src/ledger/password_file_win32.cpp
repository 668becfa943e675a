/*
 * Builds the Windows password file's path under %APPDATA%\postgresql; empty when APPDATA is unset.
 */
#include "password_file.hpp"

#include <cstdlib>

namespace veld {

const char password_file_name[] = "%APPDATA%\\postgresql\\pgpass.conf";

std::string own_password_file() {
    const char *roaming = std::getenv("APPDATA");
    return roaming != nullptr ? std::string(roaming) + "\\postgresql\\pgpass.conf" : "";
}

}  // namespace veld
