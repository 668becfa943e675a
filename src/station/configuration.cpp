/*
 * Builds a module's veldconf settings and endpoint name from the command's options, with its
 * manifest row laid over them when there is a manifest. The name is stored into the settings last,
 * so the name buffer must outlive them.
 */
#include "configuration.hpp"

#include <cstring>

#include "names.hpp"

namespace veld {

bool module_settings(const station_options &o, const manifest *rows, const identity &id, tool_settings &settings,
                     char *name, long &row, reason &why) {
    settings = o.tool;
    row = -1;
    const char *format = o.name;
    const manifest_row *cells = nullptr;
    if (rows != nullptr) {
        row = find_row(*rows, id.imei);
        if (row < 0) return fail(why, "not in the manifest");
        cells = &rows->rows[static_cast<std::size_t>(row)];
        apply_row(*cells, settings);
        // A row's non-literal name replaces the --name format; a literal one is copied as it is,
        // below.
        if (!cells->name.empty() && !cells->literal) format = cells->name.c_str();
    }
    const bool literal = cells != nullptr && cells->literal && !cells->name.empty();
    // A literal name was checked for its length when the manifest was read.
    const std::size_t len = literal ? cells->name.size() : make_name(format, id, name, max_text_len);
    // This check keeps name[len], where the NUL goes, inside the buffer of max_text_len bytes and
    // a NUL.
    if (len > max_text_len) return fail(why, "NAME exceed.");
    if (literal) std::memcpy(name, cells->name.data(), len);
    name[len] = '\0';
    return store_tool_option('n', name, settings, why);
}

}  // namespace veld
