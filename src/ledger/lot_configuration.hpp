// A lot's approved configuration: veldconf's settings as the ledger keeps
// them, each under veldconf's long option name (as a manifest's columns
// are named), the endpoint name left to each module and the port kept
// only where it was given; read back into the settings a station sends,
// compared with a station's own, and shown as the command that makes it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ledger.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace veld {

// The settings as a lot keeps them.
lot_config config_of(const tool_settings &s);

// The settings a lot's configuration parses to, checked as veldconf
// checks its words and as reaching a server (the ledger's owner may have
// changed it); their texts point into config, which must outlive them.
// False with why.
bool settings_of(const lot_config &config, tool_settings &s, reason &why);

// The settings in which given differs from the lot's, each as its option
// and name ("-i (uri), -t (keep_alive)"), or empty when they are the same.
std::string differing_settings(const tool_settings &given, const tool_settings &lot);

// "veldconf -b 0 ... -x 2": the command that makes the settings, without
// the name (each module's own) and, where none was given, the port.
std::string lot_command(const tool_settings &s);

}  // namespace veld
