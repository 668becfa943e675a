/*
 * Reads the run report, one flat JSON object per line, and hands each result object to the
 * caller's take callback. object_reader parses a line, and parse_object sorts it into a whole
 * result, one cut short, a hook's or receipt's object that is passed over, or anything else.
 * take_line also splits a line where a cut object runs into a whole one. Members are kept as text
 * keyed by name, with a second map marking literal nulls, which member and module_named read.
 * Helpers join and split the IMEI;IMSI module key and pull the port and URI out of a recorded
 * command.
 */
#include "report.hpp"

#include <cstdlib>
#include <cstring>

#include "text_io.hpp"

namespace veld {

const char *key_name(report_key key) {
    static const char *const names[] = {"object",  "device",   "imei",    "imsi",    "endpoint",   "command",
                                        "lines",   "acknowledged", "result", "reason", "started",   "seconds",
                                        "station", "operator", "run",     "version", "transcript", "slot", "lot",
                                        "code"};
    // The names must follow the order of report_key; the assertion catches a key added without a
    // name.
    static_assert(sizeof names / sizeof names[0] == static_cast<std::size_t>(report_key::count), "a name a key");
    return names[static_cast<std::size_t>(key)];
}

namespace {

const char key_separator = ';';

}  // namespace

std::string module_key(const std::string &imei, const std::string &imsi) { return imei + key_separator + imsi; }

// Splits at the first ';', so "123;45;6" gives IMEI "123" and IMSI "45;6"; false when there is no
// separator.
bool split_module_key(const std::string &key, std::string &imei, std::string &imsi) {
    const std::size_t split = key.find(key_separator);
    if (split == std::string::npos) return false;
    imei = key.substr(0, split);
    imsi = key.substr(split + 1);
    return true;
}

// Null for a member that is absent or written as null; object() fills members and nulls together,
// so at() finds every key present in members.
const std::string *member(const report_object &o, report_key key) {
    const auto found = o.members.find(key_name(key));
    return found == o.members.end() || o.nulls.at(found->first) ? nullptr : &found->second;
}

std::string module_named(const report_object &o) {
    const std::string *imei = member(o, report_key::imei);
    const std::string *imsi = member(o, report_key::imsi);
    // Empty when either member is absent or null.
    return imei == nullptr || imsi == nullptr ? std::string() : module_key(*imei, *imsi);
}

namespace {

// A flat JSON object's members: strings decoded, other values as written
// (null, true, false, numbers). ran_out is set when the text ended inside
// the object: a line cut short.
struct object_reader {
    // Copied text, the read position, and a flag that stays set once any read reached the end.
    const std::string text;
    std::size_t at;
    bool ran_out;

    bool end() {
        ran_out = ran_out || at >= text.size();
        return at >= text.size();
    }
    void space() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    }
    bool expect(char c) {
        space();
        return expect_here(c);
    }
    bool expect_here(char c) {
        if (end() || text[at] != c) return false;
        ++at;
        return true;
    }
    // Encodes one code point as UTF-8, for example 0xE9 giving the bytes 0xC3 0xA9.
    static void put_utf8(std::string &out, unsigned long cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // The four hex digits of a \u escape, exactly those.
    bool hex4(unsigned long &cp) {
        // Upper-case digits are folded to lower case first; the '\0' guard is needed because
        // strchr would find the terminator.
        static const char digits[] = "0123456789abcdef";
        cp = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            if (end()) return false;
            char c = text[at++];
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            const char *digit = c == '\0' ? nullptr : std::strchr(digits, c);
            if (digit == nullptr) return false;
            cp = cp * 16 + static_cast<unsigned long>(digit - digits);
        }
        return true;
    }
    // After \u: one code point, a surrogate pair taken whole; a lone
    // surrogate is no text.
    bool code_point(std::string &out) {
        unsigned long cp = 0;
        if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned long low = 0;
            if (!expect_here('\\') || !expect_here('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(out, cp);
        return true;
    }
    bool string(std::string &out) {
        if (!expect('"')) return false;
        for (;;) {
            if (end()) return false;
            const char c = text[at++];
            if (c == '"') return true;
            // Raw control characters are refused inside a string; they must arrive escaped.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (end()) return false;
            const char e = text[at++];
            // plain indexes the escape letter into the matching character string, so 'n' picks
            // '\n'; '\0' is guarded as in hex4.
            const char *plain = e == '\0' ? nullptr : std::strchr("\"\\/bfnrt", e);
            if (e == 'u' && !code_point(out)) return false;
            if (e == 'u') continue;
            if (plain == nullptr) return false;
            out += "\"\\/\b\f\n\r\t"[plain - "\"\\/bfnrt"];
        }
    }
    // A value: a string (decoded), or a literal or number as written;
    // null tells the literal null.
    bool value(std::string &out, bool &null) {
        space();
        null = false;
        if (end()) return false;
        if (text[at] == '"') return string(out);
        const std::size_t start = at;
        while (at < text.size() && std::strchr(",} \t", text[at]) == nullptr) ++at;
        if (end()) return false;
        out = text.substr(start, at - start);
        null = out == "null";
        if (null || out == "true" || out == "false") return true;
        char *stop = nullptr;
        // The number must use up the whole token; a partial parse such as "12x" is refused.
        std::strtod(out.c_str(), &stop);
        return !out.empty() && *stop == '\0';
    }
    bool object(std::map<std::string, std::string> &members, std::map<std::string, bool> &nulls) {
        // A key is expected straight after '{', so an empty object {} is refused.
        if (!expect('{')) return false;
        for (;;) {
            std::string key, item;
            bool null = false;
            if (!string(key) || !expect(':') || !value(item, null)) return false;
            // A repeated key keeps its last value.
            nulls[key] = null;
            members[key] = item;
            space();
            if (end()) return false;
            if (text[at] == '}') {
                ++at;
                space();
                // Anything after the closing brace makes the line no object. ran_out stays false,
                // so it counts as other, not cut.
                return at == text.size();
            }
            if (text[at++] != ',') return false;
        }
    }
};

// Only the presence of the six keys is checked; a null value still counts.
bool is_report_object(const report_object &o) {
    for (report_key key : {report_key::device, report_key::imei, report_key::imsi, report_key::command,
                           report_key::result, report_key::started}) {
        if (o.members.count(key_name(key)) == 0) return false;
    }
    return true;
}

// aside: an object of the report that is no result, a hook's or a
// receipt's (which every reader passes over).
enum class parsed { whole, cut, aside, other };

// text as one report object: whole, cut short (the text ends inside it),
// or something else.
parsed parse_object(const std::string &text, report_object &o) {
    // Cleared so that one object can be reused across lines and in joined_at.
    o.members.clear();
    o.nulls.clear();
    o.text = text;
    object_reader reader{text, 0, false};
    if (reader.object(o.members, o.nulls)) {
        if (is_report_object(o)) return parsed::whole;
        // A hook or receipt member makes it aside only when the object is no result.
        return o.members.count("hook") == 1 || o.members.count("receipt") == 1 ? parsed::aside : parsed::other;
    }
    return reader.ran_out ? parsed::cut : parsed::other;
}

// A line that holds a cut object and then a whole one, as two reports
// joined leave it: where the whole one starts, or npos.
std::size_t joined_at(const std::string &line) {
    report_object whole, cut;
    // The search starts at 1 so the cut part is never empty. The first '{' whose right side is a
    // whole result and whose left side ran out decides the split.
    for (std::size_t at = line.find('{', 1); at != std::string::npos; at = line.find('{', at + 1)) {
        if (parse_object(line.substr(at), whole) == parsed::whole &&
            parse_object(line.substr(0, at), cut) == parsed::cut) {
            return at;
        }
    }
    return std::string::npos;
}

// One line of the report, or of two joined.
bool take_line(const std::string &line, long number, take_object take, void *context, reason &why) {
    report_object o;
    const parsed whole_line = parse_object(line, o);
    if (whole_line == parsed::aside) return true;
    if (whole_line != parsed::other) return take(context, number, whole_line == parsed::whole, o, why);
    const std::size_t at = joined_at(line);
    if (at == std::string::npos) return fail(why, "line %ld: not a report object", number);
    // Parsed again because joined_at kept its objects to itself; the cut part goes first and both
    // parts get the same line number.
    parse_object(line.substr(0, at), o);
    if (!take(context, number, false, o, why)) return false;
    parse_object(line.substr(at), o);
    return take(context, number, true, o, why);
}

// One word of a command as write_command quotes it: bare, in single
// quotes (a quote in them written '\''), or $'...' with \xNN, \\ and \'.
bool shell_word(const std::string &text, std::size_t &at, std::string &word) {
    word.clear();
    // In $'...', \xNN takes exactly two hex digits, and any other escaped character stands for
    // itself: $'a\x27b' gives a'b.
    if (text.compare(at, 2, "$'") == 0) {
        for (at += 2; at < text.size() && text[at] != '\'';) {
            if (text[at] != '\\') {
                word += text[at++];
            } else if (at + 1 < text.size() && text[at + 1] == 'x' && at + 3 < text.size()) {
                word += static_cast<char>(std::strtoul(text.substr(at + 2, 2).c_str(), nullptr, 16));
                at += 4;
            } else if (at + 1 < text.size()) {
                word += text[at + 1];
                at += 2;
            } else {
                return false;
            }
        }
        // True only when the closing quote was found; at then steps past it.
        return at++ < text.size();
    }
    while (at < text.size() && text[at] != ' ') {
        if (text[at] != '\'') {
            word += text[at++];
            continue;
        }
        const std::size_t close = text.find('\'', at + 1);
        if (close == std::string::npos) return false;
        word.append(text, at + 1, close - at - 1);
        at = close + 1;
        // A quote written as '\'' joins the two quoted runs: 'it'\''s' gives it's.
        if (text.compare(at, 2, "\\'") == 0) word += '\'', at += 2;
    }
    return true;
}

}  // namespace

bool parse_report_line(const std::string &line, report_object &o) { return parse_object(line, o) == parsed::whole; }

bool parse_aside_line(const std::string &line, report_object &o) { return parse_object(line, o) == parsed::aside; }

bool report_open(report_reader &r, const char *path, bool &missing, reason &why) {
    return input_open(r.in, path, missing, why);
}

input_step report_line(report_reader &r, take_object take, void *context, reason &why) {
    const input_step step = input_line(r.in, r.line, why);
    // Empty lines and every non-line step are returned without calling take.
    if (step != input_step::line || r.line.empty()) return step;
    return take_line(r.line, r.in.line, take, context, why) ? step : input_step::fault;
}

void report_close(report_reader &r) { input_close(r.in); }

bool read_report(const char *path, bool &missing, take_object take, void *context, reason &why) {
    report_reader r{};
    if (!report_open(r, path, missing, why)) return false;
    input_step step = input_step::line;
    // All the work happens in the condition; read_report is true only when the input ended rather
    // than failing.
    while ((step = report_line(r, take, context, why)) == input_step::line) {
    }
    report_close(r);
    return step == input_step::end;
}

// Replaces the digits after the first " -p " with *, so "x -p 12 -i u" becomes "x -p * -i u". The
// command comes back unchanged when no digits follow or no blank follows them.
std::string portless_command(const std::string &command) {
    const std::size_t flag = command.find(" -p ");
    const std::size_t end = flag == std::string::npos ? flag : command.find_first_not_of("0123456789", flag + 4);
    if (end == std::string::npos || end == flag + 4 || command[end] != ' ') return command;
    return command.substr(0, flag) + " -p *" + command.substr(end);
}

bool command_uri(const std::string &command, std::string &uri) {
    const std::size_t flag = command.find(" -i ");
    std::size_t at = flag + 4;
    // The URI is the one shell word after the first " -i "; false when there is none or its
    // quoting is unclosed.
    return flag != std::string::npos && shell_word(command, at, uri);
}

}  // namespace veld
