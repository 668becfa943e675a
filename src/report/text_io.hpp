// Text for the programs above the tool, which may keep it in strings: a
// string as a sink for escaped text, and a text file read a line at a
// time (a manifest, a slots file, a report read back), so that no file
// costs more memory than
// its longest line: each line is bounded, a directory or a device that
// never ends a line is refused, a leading byte-order mark is passed over
// and a line may end in LF or CR LF.
#pragma once

#include <cstdio>
#include <string>

#include "text.hpp"

namespace veld {

// Escaped text appended to a string, as records are built.
text_sink string_sink(std::string &text);

// Text from elsewhere (a server, a report) as a person is shown it: as it
// is where it is UTF-8 with no control character (C0, DEL or C1), else
// as write_field writes it, so that no byte of it acts on a terminal.
std::string shown(const std::string &text);

// The longest line taken, its line end aside.
constexpr std::size_t max_input_line = 1 << 20;

struct input_file {
    std::FILE *in;
    long line;  // the number of the line read last, from 1
};

// Opens path; false with the system's reason ("is a directory" for one),
// missing set when there is no such file.
bool input_open(input_file &file, const char *path, bool &missing, reason &why);

enum class input_step { line, end, fault };

// The next line, without its line end; fault with "line N: ..." for a line
// longer than max_input_line, or the system's reason.
input_step input_line(input_file &file, std::string &line, reason &why);

void input_close(input_file &file);

}  // namespace veld
