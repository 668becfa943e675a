// Where libpq reads a connection's password on this platform.
#pragma once

#include <string>

namespace veld {

// The password file as a user writes it in a message or the help.
extern const char password_file_name[];

// The file libpq reads: $PGPASSFILE, else the platform's own; empty when
// neither can be named (no home folder).
std::string password_file();

// The platform's own file, from the user's folder; empty without one.
std::string own_password_file();

}  // namespace veld
