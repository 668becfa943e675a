/*
 * Writes to a given stream a plain-text account of what a run with these options would do.
 * write_plan first prints the configuration's command under the run's endpoint name, then either
 * the watch patterns or each port, then the manifest's rows and the slots, then the modules an
 * earlier run left configured the way this run would configure them. Each helper writes whole
 * lines in that fixed order, and text from files or modules goes through put_text so it is escaped
 * like the run's other lines.
 */
#include "plan.hpp"

#include <cstring>
#include <string>

#include "configuration.hpp"
#include "recreate.hpp"
#include "watch.hpp"

namespace veld {

namespace {

// Adapts the untyped sink that write_command takes to stdio; out must be a std::FILE*.
void put_file(void *out, const char *text, std::size_t len) { std::fwrite(text, 1, len, static_cast<std::FILE *>(out)); }

// Text from a file or a module, escaped as every line of the run is.
void put_text(std::FILE *out, const std::string &text) { write_field(out, text.data(), text.size()); }

void write_ports(const station_options &o, std::FILE *out) {
    if (o.watch) {
        std::fputs("watch:", out);
        // Watch mode prints only this one line and returns, so the device list is never printed
        // alongside it.
        if (o.patterns.empty()) std::fputs(" the serial ports that appear", out);
        for (const char *pattern : o.patterns) {
            std::fputc(' ', out);
            put_text(out, pattern);
        }
        std::fputc('\n', out);
        return;
    }
    for (std::size_t i = 0; i < o.device_count; ++i) {
        bool listed = false;
        const std::string slot = slot_of(o.slots, o.devices[i], usb_path(o.devices[i]), listed);
        std::fputs("port: ", out);
        put_text(out, o.devices[i]);
        // A device that slot_of finds no slot for prints without the " in slot" part.
        if (!slot.empty()) {
            std::fputs(" in slot ", out);
            put_text(out, slot);
        }
        std::fputc('\n', out);
    }
}

void write_rows(const station_options &o, const run_state &known, std::FILE *out) {
    for (const manifest_row &row : known.rows.rows) {
        std::fputs("manifest ", out);
        // Rows with no file name start straight at "line".
        if (!row.file.empty()) {
            put_text(out, row.file);
            std::fputc(' ', out);
        }
        std::fprintf(out, "line %ld: %s", row.line, row.imei.c_str());
        for (const auto &value : row.values) {
            std::fprintf(out, " %s=", column_name(value.first));
            put_text(out, value.second);
        }
        if (!row.name.empty()) {
            std::fputs(" name=", out);
            put_text(out, row.name);
            // The literal marker is printed only after a name, never on its own.
            if (row.literal) std::fputs(" (literal)", out);
        }
        std::fputc('\n', out);
    }
    // Each slot entry prints its mapped value before its key.
    for (const auto &slot : o.slots.slots) {
        std::fputs("slot ", out);
        put_text(out, slot.second);
        std::fputs(": ", out);
        put_text(out, slot.first);
        std::fputc('\n', out);
    }
}

// The identity a module key (IMEI;IMSI) names; false when it can be none.
bool identity_of(const std::string &module, identity &id) {
    std::string imei, imsi;
    // The length checks come before the copies, so neither copy can write past its fixed buffer;
    // id is zeroed first so bytes past the copied digits stay zero.
    if (!split_module_key(module, imei, imsi) || imei.size() > imei_digits || imsi.size() > max_imsi_digits) {
        return false;
    }
    id = identity{};
    imei.copy(id.imei, imei.size());
    imsi.copy(id.imsi, imsi.size());
    return true;
}

// The modules a run would skip as configured before: those whose latest
// object is configured with the configuration this run would make them.
void write_done(const station_options &o, const run_state &known, std::FILE *out) {
    // A single buffer of max_text_len + 1 bytes, reused for the name module_settings writes for
    // every module.
    std::string name(max_text_len + 1, '\0');
    for (const auto &done : known.done.latest) {
        identity id{};
        tool_settings settings{};
        long row = -1;
        reason why;
        // A module is passed over silently if its key does not parse, if this run could not make
        // its settings, or if its latest object was configured differently.
        if (!identity_of(done.first, id) || !module_settings(o, run_manifest(known), id, settings, &name[0], row, why) ||
            !configured_before(known.done, done.first, settings.config, settings.port_given, why)) {
            continue;
        }
        std::fputs("configured before: ", out);
        put_text(out, done.first);
        std::fputs(" at ", out);
        put_text(out, done.second.started);
        std::fputs(" on ", out);
        put_text(out, done.second.device);
        std::fputc('\n', out);
    }
}

}  // namespace

void write_plan(const station_options &o, const run_state &known, std::FILE *out) {
    // Works on a copy so the printed command carries the run's name without touching o.tool;
    // o.name must be NUL-terminated for strlen.
    client_config shown = o.tool.config;
    shown.ep_name = o.name;
    shown.ep_name_len = static_cast<std::uint32_t>(std::strlen(o.name));
    std::fputs("command: ", out);
    write_command(shown, put_file, out);
    // Ends the command line, adding a note when no port was given and -p is chosen per module.
    std::fprintf(out, "%s\n", o.tool.port_given ? "" : " (-p drawn for each module)");
    write_ports(o, out);
    write_rows(o, known, out);
    write_done(o, known, out);
}

}  // namespace veld
