// The module's final result codes on the AT interface, which the sender's
// conversation waits for and the transcript reader finds again.
#pragma once

#include <cstddef>

namespace veld {

// Whether a response line is a final result code, and whether it is OK.
bool is_final_result(const char *line, std::size_t len);
bool is_ok(const char *line, std::size_t len);

}  // namespace veld
