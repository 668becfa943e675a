/*
 * Gives the report readers a sink that appends to a string, a terminal-safe view of outside text
 * and a bounded line reader. A reader calls input_open, then input_line until it returns end or
 * fault, then input_close. input_file carries the stream and the running line number that fault
 * messages cite.
 */
#include "text_io.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace veld {

namespace {

void append(void *context, const char *text, std::size_t len) {
    static_cast<std::string *>(context)->append(text, len);
}

bool is_directory(std::FILE *in) {
    struct stat facts {};
    return fstat(fileno(in), &facts) == 0 && S_ISDIR(facts.st_mode);
}

// A C1 control character is U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F.
bool has_control(const std::string &text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // This is reached only after valid_utf8 has passed, so a byte after 0xC2 is a continuation
        // byte (0x80 to 0xBF), and the test for 0x9F or less picks out C1 alone.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) return true;
    }
    return false;
}

}  // namespace

text_sink string_sink(std::string &text) { return {append, &text}; }

std::string shown(const std::string &text) {
    if (valid_utf8(text.data(), text.size()) && !has_control(text)) return text;
    std::string out;
    write_field(string_sink(out), text.data(), text.size());
    return out;
}

bool input_open(input_file &file, const char *path, bool &missing, reason &why) {
    file = input_file{std::fopen(path, "rb"), 0};
    // errno is read straight after fopen. Only ENOENT counts as missing; a file that exists but
    // cannot be opened is a plain failure.
    missing = file.in == nullptr && errno == ENOENT;
    if (file.in == nullptr) return fail(why, "%s", std::strerror(errno));
    // fopen can succeed on a directory, so it is refused here and its stream closed.
    if (!is_directory(file.in)) return true;
    input_close(file);
    return fail(why, "%s", std::strerror(EISDIR));
}

input_step input_line(input_file &file, std::string &line, reason &why) {
    line.clear();
    ++file.line;
    int c = 0;
    while ((c = std::getc(file.in)) != EOF && c != '\n') {
        // This is checked before a byte is added: a line of exactly max_input_line bytes is taken,
        // and one byte more faults.
        if (line.size() == max_input_line) {
            return fail(why, "line %ld: longer than %zu bytes", file.line, max_input_line), input_step::fault;
        }
        line += static_cast<char>(c);
    }
    if (std::ferror(file.in)) return fail(why, "cannot be read: %s", std::strerror(errno)), input_step::fault;
    // A last line with no LF is still returned; only an empty read at EOF is the end.
    if (c == EOF && line.empty()) return input_step::end;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (file.line == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    return input_step::line;
}

void input_close(input_file &file) {
    if (file.in != nullptr) std::fclose(file.in);
    file.in = nullptr;
}

}  // namespace veld
