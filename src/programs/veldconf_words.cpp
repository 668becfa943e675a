/*
 * Checks veldconf's options when another program takes them after its own: it rescans the
 * arguments with veldconf's reader, refuses any fault, any endpoint name and any URI that reaches
 * no server, and prints each refusal under the calling program's name.
 */
#include "veldconf_words.hpp"

#include <cstdio>
#include <string>

#include "options.hpp"
#include "program.hpp"
#include "server_uri.hpp"

namespace veld {

namespace {

// veldconf's options are refused at the first fault the scan reports.
struct faults_seen {
    const char *program;
    bool any;
};

// Called for each fault the scan finds; seen.any makes the caller refuse even when the scan itself
// succeeds.
void report_veldconf_fault(void *context, int result, int argc, char *argv[]) {
    faults_seen &seen = *static_cast<faults_seen *>(context);
    seen.any = true;
    if (result == 'h') {
        // -h is singled out because veldconf reads it as help, which makes no sense among
        // forwarded settings.
        std::fprintf(stderr, "%s: veldconf's options: -h is no setting\n", seen.program);
    } else {
        const std::string prefix = std::string(seen.program) + ": veldconf's options";
        report_bad_option(prefix.c_str(), result, argc, argv);
    }
}

}  // namespace

bool read_veldconf_words(const char *program, const char *name_from, int argc, char *argv[], tool_settings &tool) {
    // Zero, not 1, so getopt starts over completely after the calling program's own scan.
    optind = 0;  // a second scan in this process
    opterr = 0;
    faults_seen seen{program, false};
    reason refusal;
    if (!read_tool_settings(argc, argv, tool, {report_veldconf_fault, &seen}, refusal)) {
        std::fprintf(stderr, "%s: %s\n", program, refusal.text);
        return false;
    }
    if (seen.any) return refuse(program, "veldconf's options are refused");
    if (tool.name_given) {
        return refuse(program, "veldconf's options: the endpoint name comes from each module; "
                               "leave out -n and --ep (see %s)", name_from);
    }
    // The copy claims a name so the check of needed settings does not ask for one; the name comes
    // later from each module.
    tool_settings named = tool;
    named.name_given = true;
    reason missing;
    if (!check_needed_settings(named, missing)) {
        std::fprintf(stderr, "%s: %s\n", program, missing.text);
        return false;
    }
    // A configuration that reaches no server is sent to no module.
    reason unreachable;
    if (!check_server_uri(tool.config.uri, tool.config.uri_len, tool.config.encrypt, unreachable)) {
        std::fprintf(stderr, "%s: veldconf's options: %s\n", program, unreachable.text);
        return false;
    }
    return true;
}


}  // namespace veld
