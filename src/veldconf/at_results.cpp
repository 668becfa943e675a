/*
 * Recognises the module's final result lines: OK and ERROR, matched exactly, and the +CME ERROR:
 * and +CMS ERROR: forms, matched by prefix.
 */
#include "at_results.hpp"

#include "text.hpp"

namespace veld {

bool is_ok(const char *line, std::size_t len) { return equals(line, len, "OK"); }

bool is_final_result(const char *line, std::size_t len) {
    return is_ok(line, len) || equals(line, len, "ERROR") || starts_with(line, len, "+CME ERROR:") ||
           starts_with(line, len, "+CMS ERROR:");
}

}  // namespace veld
