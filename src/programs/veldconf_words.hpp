// veldconf's options as the station and the ledger take them (after
// their --): checked with veldconf's own code, with no endpoint name (each
// module's own), and refused where they reach no server; each refusal
// said under the program's name.
#pragma once

#include "settings.hpp"

namespace veld {

// False when the options are refused (said); name_from: where the
// refusal of a name sends the reader ("--name").
bool read_veldconf_words(const char *program, const char *name_from, int argc, char *argv[], tool_settings &tool);

}  // namespace veld
