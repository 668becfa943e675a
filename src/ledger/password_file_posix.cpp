#include "password_file.hpp"

#include <cstdlib>

namespace veld {

const char password_file_name[] = "~/.pgpass";

std::string password_file() {
    const char *named = std::getenv("PGPASSFILE");
    const char *home = std::getenv("HOME");
    return named != nullptr ? named : home != nullptr ? std::string(home) + "/.pgpass" : "";
}

}  // namespace veld
