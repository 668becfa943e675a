/*
 * Converts a tool's settings to the name–value list a lot keeps and back, compares two sets of
 * settings, and writes a lot's command line. Each direction maps letters to long option names
 * through tool_long_options; settings_of replays each stored pair through store_tool_option onto
 * fresh initial settings.
 */
#include "lot_configuration.hpp"

#include <cstring>

#include "main.hpp"
#include "recreate.hpp"
#include "server_uri.hpp"
#include "text_io.hpp"

namespace veld {

namespace {

// The settings a lot keeps, by veldconf's letter.
const char kept_letters[] = "bedptiugx";

// Returns "?" for a letter with no entry in tool_long_options.
const char *long_name(char letter) {
    for (const option *o = tool_long_options; o->name != nullptr; ++o) {
        if (o->val == letter) return o->name;
    }
    return "?";
}

// Excludes 'h' and 'n', so a lot naming either is refused like an unknown name; '\0' means not
// found.
char letter_of(const std::string &name) {
    for (const option *o = tool_long_options; o->name != nullptr; ++o) {
        if (name == o->name && o->val != 'h' && o->val != 'n') return static_cast<char>(o->val);
    }
    return '\0';
}

// The setting's value as veldconf's words give it.
std::string value_of(const tool_settings &s, char letter) {
    const client_config &c = s.config;
    switch (letter) {
        case 'b': return std::to_string(c.boot);
        case 'e': return std::to_string(c.encrypt);
        case 'd': return std::to_string(c.debug);
        case 'p': return std::to_string(c.port);
        case 't': return std::to_string(c.lifetime);
        case 'i': return std::string(c.uri, c.uri_len);
        case 'u': return std::to_string(c.block1);
        case 'g': return std::to_string(c.block2);
        case 'x': return std::to_string(c.block2th);
        default: break;
    }
    return "";
}

// Every kept letter is stored except the port, which is stored only when it was given.
bool kept(const tool_settings &s, char letter) { return letter != 'p' || s.port_given; }

}  // namespace

lot_config config_of(const tool_settings &s) {
    lot_config config;
    for (const char *l = kept_letters; *l != '\0'; ++l) {
        if (kept(s, *l)) config.emplace_back(long_name(*l), value_of(s, *l));
    }
    return config;
}

// Starts from initial_settings, so any setting the lot lacks keeps its default.
bool settings_of(const lot_config &config, tool_settings &s, reason &why) {
    s = initial_settings();
    for (const auto &setting : config) {
        const char letter = letter_of(setting.first);
        if (letter == '\0') return fail(why, "no setting %s", setting.first.c_str());
        if (!store_tool_option(letter, setting.second.c_str(), s, why)) return false;
        s.settings_seen = true;
    }
    // A lot must name a uri, and that uri is checked with the stored encrypt setting.
    return (s.uri_given || fail(why, "no uri")) && check_server_uri(s.config.uri, s.config.uri_len, s.config.encrypt, why);
}

std::string differing_settings(const tool_settings &given, const tool_settings &lot) {
    std::string named;
    for (const char *l = kept_letters; *l != '\0'; ++l) {
        // A port given on one side only counts as differing even when both values match.
        const bool same = kept(given, *l) == kept(lot, *l) && value_of(given, *l) == value_of(lot, *l);
        if (same) continue;
        if (!named.empty()) named += ", ";
        named.append("-").append(1, *l).append(" (").append(long_name(*l)).append(")");
    }
    return named;
}

std::string lot_command(const tool_settings &s) {
    std::string text;
    write_lot_command(s.config, s.port_given, string_sink(text).put, &text);
    return text;
}

}  // namespace veld
