/*
 * Builds the POSIX password file's path under $HOME; empty when HOME is unset.
 */
#include "password_file.hpp"

#include <cstdlib>

namespace veld {

const char password_file_name[] = "~/.pgpass";

std::string own_password_file() {
    const char *home = std::getenv("HOME");
    return home != nullptr ? std::string(home) + "/.pgpass" : "";
}

}  // namespace veld
