/*
 * Picks libpq's password file: $PGPASSFILE when set, else the platform's own.
 */
#include "password_file.hpp"

#include <cstdlib>

namespace veld {

std::string password_file() {
    const char *named = std::getenv("PGPASSFILE");
    return named != nullptr ? named : own_password_file();
}

}  // namespace veld
