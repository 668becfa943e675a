/*
 * Prints a program's usage refusal and reads its AT+VELDCONF input, each message on standard error
 * under the program's name.
 */
#include "program.hpp"

#include <cstdarg>

namespace veld {

bool refuse(const char *program, const char *format, ...) {
    va_list values;
    va_start(values, format);
    std::fprintf(stderr, "%s: ", program);
    std::vfprintf(stderr, format, values);
    std::fprintf(stderr, "\nTry '%s --help'.\n", program);
    va_end(values);
    return false;
}

bool read_input(const char *program, const char *path, framing &f) {
    reason why;
    const bool read = read_command_file(path, f, why);
    reason warning;
    // The lower-case warning is printed whether or not the read succeeded, and before the read's
    // fault.
    if (lower_case_warning(f, warning)) std::fprintf(stderr, "%s: %s\n", program, warning.text);
    if (!read) std::fprintf(stderr, "%s: %s\n", program, why.text);
    return read;
}

}  // namespace veld
