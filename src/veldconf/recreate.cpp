/*
 * Builds the veldconf command line that recreates a client_config and hands it out piece by piece
 * through a caller's callback, so no buffer holds the whole line. Both public functions wrap the
 * callback in a writer and call write_words, which formats the numbers with snprintf and sends
 * each text through shell_word. The options always come in the order -b -e -d, then -p if asked
 * for, -t, -i, then -n if asked for, and last -u -g -x.
 */
#include "recreate.hpp"

#include <cstdio>
#include <cstring>

namespace veld {

namespace {

// Keeps the callback and its context together so the helpers pass one value around. The two text
// overloads differ only in taking a length or measuring a terminated string with strlen.
struct writer {
    void (*put)(void *context, const char *text, std::size_t len);
    void *context;
    void text(const char *t, std::size_t len) const { put(context, t, len); }
    void text(const char *t) const { put(context, t, std::strlen(t)); }
};

// Bytes a POSIX shell reads literally in a bare word. Any other byte forces quoting.
bool shell_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("@%+=:,./_-", c) != nullptr;
}

// Quotes a text for a POSIX shell: bare when safe, in single quotes, or as
// $'...' with \xNN escapes when it holds bytes a terminal would not show.
void shell_word(const writer &out, const char *text, std::size_t len) {
    // safe starts false for an empty text, so it comes out as '' and not as nothing, which would
    // drop the word from the line.
    bool safe = len > 0;
    bool plain = true;
    for (std::size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        safe = safe && shell_safe(c);
        plain = plain && c >= 0x20 && c < 0x7F;
    }
    if (safe) {
        out.text(text, len);
    } else if (plain) {
        out.text("'");
        for (std::size_t i = 0; i < len; ++i) {
            // A quote cannot be escaped inside single quotes, so each one closes the quoting, adds
            // an escaped quote and reopens it: it's becomes 'it'\''s'.
            if (text[i] == '\'') out.text("'\\''");
            else out.text(text + i, 1);
        }
        out.text("'");
    } else {
        out.text("$'");
        for (std::size_t i = 0; i < len; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            char escaped[8];
            // Inside $'...' only a quote and a backslash need a backslash. A byte such as 0x0A
            // becomes \x0A, five bytes with its terminator, within escaped's eight.
            if (c == '\'' || c == '\\') std::snprintf(escaped, sizeof escaped, "\\%c", c);
            else if (c >= 0x20 && c < 0x7F) std::snprintf(escaped, sizeof escaped, "%c", c);
            else std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out.text(escaped);
        }
        out.text("'");
    }
}

}  // namespace

namespace {

void write_words(const client_config &c, bool port, bool name, const writer &out) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "veldconf -b %d -e %d -d %d", c.boot, c.encrypt, static_cast<int>(c.debug));
    out.text(numbers);
    if (port) {
        std::snprintf(numbers, sizeof numbers, " -p %d", c.port);
        out.text(numbers);
    }
    // -i ends with its space because the quoted URI follows it directly.
    std::snprintf(numbers, sizeof numbers, " -t %ld -i ", static_cast<long>(c.lifetime));
    out.text(numbers);
    shell_word(out, c.uri, c.uri_len);
    if (name) {
        out.text(" -n ");
        shell_word(out, c.ep_name, c.ep_name_len);
    }
    std::snprintf(numbers, sizeof numbers, " -u %d -g %d -x %d", c.block1, c.block2, c.block2th);
    out.text(numbers);
}

}  // namespace

void write_command(const client_config &c, void (*put)(void *context, const char *text, std::size_t len),
                   void *context) {
    // A full configuration always carries both -p and -n.
    write_words(c, true, true, {put, context});
}

void write_lot_command(const client_config &c, bool port,
                       void (*put)(void *context, const char *text, std::size_t len), void *context) {
    write_words(c, port, false, {put, context});
}

}  // namespace veld
