#include "password_file.hpp"

#include <cstdlib>

namespace veld {

const char password_file_name[] = "%APPDATA%\\postgresql\\pgpass.conf";

std::string password_file() {
    const char *named = std::getenv("PGPASSFILE");
    const char *roaming = std::getenv("APPDATA");
    return named != nullptr ? named : roaming != nullptr ? std::string(roaming) + "\\postgresql\\pgpass.conf" : "";
}

}  // namespace veld
