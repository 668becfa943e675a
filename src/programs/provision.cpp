// veldconf-provision: configures every module it is given, or that is
// plugged in while it watches, each under the endpoint name made from the
// module's own IMEI and IMSI, several at once, and records what each took.
// The configuration is veldconf's, built in the process from the veldconf
// options after the --; each module's conversation is the sender's. This
// file is its command line; the station does the rest.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "exit_status.hpp"
#include "ledger_connection.hpp"
#include "lot_configuration.hpp"
#include "lot_text.hpp"
#include "names.hpp"
#include "options.hpp"
#include "port_settings.hpp"
#include "program.hpp"
#include "server_uri.hpp"
#include "settings.hpp"
#include "plan.hpp"
#include "provision_port.hpp"
#include "station.hpp"
#include "sync.hpp"
#include "transcript_file.hpp"
#include "veldconf_words.hpp"
#include "terminal.hpp"
#include "watch.hpp"

namespace {

const char program[] = "veldconf-provision";
// The usage text, around the port options' lines: printf formats, each
// limit from its constant.
const char usage_head[] =
    "Usage: veldconf-provision [OPTIONS] DEVICE... -- VELDCONF-OPTIONS\n"
    "       veldconf-provision --watch[=PATTERN] [OPTIONS] -- VELDCONF-OPTIONS\n"
    "Configures the module on each DEVICE (or, with --watch, each serial port\n"
    "that appears, until Ctrl-C) with the configuration veldconf makes of\n"
    "VELDCONF-OPTIONS, under the endpoint name made from the module's own\n"
    "IMEI and IMSI; VELDCONF-OPTIONS hold no -n. One line per port on standard\n"
    "output: DEVICE, IMEI, RESULT, ACKNOWLEDGED/TOTAL, SECONDS, REASON.\n"
    "Options:\n"
    "  --name FORMAT      the endpoint name: {imei}, {imsi}, {{ and }} for braces\n"
    "                     (default {imei};{imsi})\n"
    "  --jobs N           at most N ports at once (default all, at most %zu)\n"
    "  --report FILE      append one JSON object per port (JSON Lines)\n"
    "  --log-dir DIR      write each module's transcript as DIR/IMEI.log (DIR made\n"
    "                     where it is missing)\n"
    "  --station NAME     the station named in the report (default the host name)\n"
    "  --manifest FILE    per-module values by IMEI (CSV: imei, then veldconf's long\n"
    "                     option names and name); only the modules it lists\n"
    "  --resume           with --report: modules the report says were configured\n"
    "                     as this run would configure them are skipped\n"
    "  --slots FILE       provision only the ports FILE lists (lines: USB-PATH LABEL\n"
    "                     or DEVICE LABEL), each under its slot's label\n"
    "  --operator NAME    the operator named in the report\n"
    "  --on-result PROGRAM\n"
    "                     run PROGRAM (a path: no arguments, no shell) after each\n"
    "                     port's result, with VELDCONF_DEVICE, _SLOT, _IMEI,\n"
    "                     _IMSI, _ENDPOINT, _RESULT and _CODE set; several at\n"
    "                     once, one a port at a time, each port's in order\n"
    "  --on-result-jobs N at most N hooks at once (default: as many as --jobs)\n"
    "  --on-result-timeout SECONDS\n"
    "                     end a hook, and what it started, after SECONDS\n"
    "                     (default 10)\n"
    "  --lot LOT          the lot named in each report object\n"
    "  --ledger CONNINFO  claim each module in the lot in the plant's ledger before\n"
    "                     configuring it, and commit its result there (with --lot\n"
    "                     and --report; an empty CONNINFO: $VELDCONF_LEDGER, else\n"
    "                     libpq's PG* variables; not in builds without libpq,\n"
    "                     such as the 32-bit Linux one, whose reports\n"
    "                     veldconf-ledger sync takes); a lot with its\n"
    "                     configuration in the ledger needs no\n"
    "                     VELDCONF-OPTIONS, and takes only the same settings\n"
    "  --watch[=PATTERN]  provision the serial ports that appear (PATTERN, a\n"
    "                     glob, may be repeated; default /dev/ttyUSB* and\n"
    "                     /dev/ttyACM*; on Windows COM names, such as COM12\n"
    "                     or COM1*, default all)\n";
const char usage_tail[] =
    "  --probe-timeout SECONDS  how long each try of the probe may take (default 1)\n"
    "  --boot-wait SECONDS      how long a port's module may take to answer the\n"
    "                     probe, asked again every %ld s (default 30)\n"
    "  --check            check everything as a run would, say what it would do,\n"
    "                     and open no port\n"
    "  --quiet            print only the result lines and errors\n"
    "  --verbose          show what each module says besides its answers\n"
    "  --help             print this text\n"
    "Exit status: 0 no module failed, 1 a module failed or was interrupted (or\n"
    "the ledger refused a result, a hook did not succeed, or a stopped terminal\n"
    "did not take the last messages), 2 a usage or settings error, 3 a record (a\n"
    "result line, a report object, a transcript) could not be written, 4 a\n"
    "claimed module's result is in the report and still not in the ledger after\n"
    "the last try as the run ended; 3 goes before 4, 4 before 1.\n";

constexpr std::size_t max_devices = 256;
constexpr std::size_t max_patterns = 16;

// The values of this program's long options that have no letter.
enum { name_option = 256, jobs_option, report_option, log_dir_option, watch_option, station_option,
       operator_option, slots_option, manifest_option, resume_option, check_option, probe_timeout_option,
       boot_wait_option, lot_option, ledger_option, on_result_option, on_result_timeout_option,
       on_result_jobs_option };

struct command_line {
    veld::station_options station;
    veld::run_state known;  // the manifest's rows, and what --resume reads
    const char *report;  // or null
    const char *ledger;  // --ledger's connection string, or null
    bool check;          // say what a run would do, and open no port
    bool helped;         // --help: the usage text is all
    bool words_given;    // veldconf's options after --, else the lot's
    veld::lot_config lot_config;  // the lot's, which the settings then point into
};

// What the settings need beside veldconf's words, checked before any port
// is opened: the longest name (a 15-digit IMEI and IMSI) must make a
// configuration veldconf takes, and the manifest's every row must be sound.
bool check_names_and_rows(const veld::station_options &o, veld::run_state &known) {
    veld::reason why;
    if (!veld::check_longest_name(o.name, o.tool, why)) return veld::refuse(program, "--name: %s", why.text);
    known.has_manifest = o.manifest_file != nullptr;
    if (known.has_manifest && !veld::read_manifest(o.manifest_file, o.tool, known.rows, why)) {
        const std::vector<std::string> said = veld::manifest_refusal(known.rows, why);
        for (std::size_t k = 0; k + 1 < said.size(); ++k) {
            std::fprintf(stderr, "%s: --manifest %s: %s\n", program, o.manifest_file, said[k].c_str());
        }
        return veld::refuse(program, "--manifest %s: %s", o.manifest_file, said.back().c_str());
    }
    return true;
}

// With --slots, a batch's every DEVICE must be in a slot.
bool check_slotted(const veld::station_options &o) {
    for (std::size_t i = 0; i < o.device_count && o.slots_file != nullptr; ++i) {
        bool listed = false;
        veld::slot_of(o.slots, o.devices[i], veld::usb_path(o.devices[i]), listed);
        if (!listed) return veld::refuse(program, "%s is in no slot of %s", o.devices[i], o.slots_file);
    }
    return true;
}

// Two words for one port would give it two jobs at once.
bool check_distinct(char *const devices[], std::size_t count) {
    std::vector<std::string> seen(count);
    for (std::size_t i = 0; i < count; ++i) {
        seen[i] = veld::device_identity(devices[i]);
        for (std::size_t j = 0; j < i && !seen[i].empty(); ++j) {
            if (seen[j] == seen[i]) {
                return veld::refuse(program, "%s and %s are the same port", devices[j], devices[i]);
            }
        }
    }
    return true;
}

// A time option's value, in seconds from low to high (said as range),
// into ms; false when it is refused (said).
bool read_seconds(const char *option, double low, double high, const char *range, long &ms) {
    double value = 0;
    if (!veld::read_number(veld::optarg, low, high, value)) {
        return veld::refuse(program, "%s takes seconds, %s, not %s", option, range, veld::optarg);
    }
    ms = static_cast<long>(value * 1000 + 0.5);
    return true;
}

// This program's own option, c (one its table knows), with its value;
// false when it is refused (said) or the run is over (--help).
bool read_option(int c, command_line &line) {
    veld::station_options &o = line.station;
    veld::reason why;
    double value = 0;
    switch (c) {
        case name_option:
            if (!veld::check_name_format(veld::optarg, why)) return veld::refuse(program, "--name: %s", why.text);
            o.name = veld::optarg;
            return true;
        case jobs_option:
            if (!veld::read_number(veld::optarg, 1, 1e6, value) || value != static_cast<long>(value)) {
                return veld::refuse(program, "--jobs takes a whole number, at least 1, not %s", veld::optarg);
            }
            o.jobs = static_cast<std::size_t>(value);
            return true;
        case report_option: line.report = veld::optarg; return true;
        case log_dir_option: o.log_dir = veld::optarg; return true;
        case station_option: o.run.station = veld::optarg; return true;
        case manifest_option: o.manifest_file = veld::optarg; return true;
        case resume_option: o.resume = true; return true;
        case check_option: line.check = true; return true;
        case probe_timeout_option:
            return read_seconds("--probe-timeout", 0.001, 3600, "more than 0 and at most 3600", o.probe_timeout_ms);
        case on_result_option: o.on_result = veld::optarg; return true;
        case on_result_jobs_option:
            if (!veld::read_number(veld::optarg, 1, static_cast<double>(veld::max_jobs), value) ||
                value != static_cast<long>(value)) {
                return veld::refuse(program, "--on-result-jobs takes a whole number from 1 to %zu, not %s",
                                    veld::max_jobs, veld::optarg);
            }
            o.on_result_jobs = static_cast<std::size_t>(value);
            return true;
        case on_result_timeout_option:
            return read_seconds("--on-result-timeout", 0.001, 3600, "more than 0 and at most 3600",
                                o.on_result_timeout_ms);
        case boot_wait_option: return read_seconds("--boot-wait", 0, 86400, "from 0 to 86400", o.boot_wait_ms);
        case slots_option:
            o.slots_file = veld::optarg;
            if (!veld::read_slots(o.slots_file, o.slots, why)) return veld::refuse(program, "--slots %s", why.text);
            return true;
        case operator_option: o.run.operator_name = veld::optarg; return true;
        case lot_option:
            if (!veld::check_lot_name(veld::optarg, why)) return veld::refuse(program, "--lot: %s", why.text);
            o.run.lot = veld::optarg;
            return true;
        case ledger_option:
            if (*veld::optarg != '\0' && !veld::check_ledger_word(veld::optarg, why)) {
                return veld::refuse(program, "--ledger: %s", why.text);
            }
            line.ledger = veld::optarg;
            return true;
        case watch_option:
            o.watch = true;
            if (veld::optarg == nullptr) return true;
            if (o.patterns.size() == max_patterns) return veld::refuse(program, "more than %zu patterns", max_patterns);
            o.patterns.push_back(veld::optarg);
            return true;
        case 'q': o.quiet = true; return true;
        case 'v': o.verbose = true; return true;
        case 'h':
            std::printf(usage_head, veld::max_jobs);
            std::fputs(veld::port_options_usage, stdout);
            std::printf(usage_tail, veld::reprobe_ms / 1000);
            line.helped = true;
            return false;
    }
    if (!veld::read_port_option(c, veld::optarg, o.port, why)) return veld::refuse(program, "%s", why.text);
    return true;
}

// false when the words are refused (said) or the run is over (--help).
bool read_command_line(int argc, char *argv[], command_line &line) {
    // The first -- ends this program's words; veldconf's follow it.
    int split = 1;
    while (split < argc && std::strcmp(argv[split], "--") != 0) ++split;
    static const veld::option table[] = {
        {"name", veld::required_argument, nullptr, name_option},
        {"jobs", veld::required_argument, nullptr, jobs_option},
        {"report", veld::required_argument, nullptr, report_option},
        {"log-dir", veld::required_argument, nullptr, log_dir_option},
        {"watch", veld::optional_argument, nullptr, watch_option},
        {"station", veld::required_argument, nullptr, station_option},
        {"slots", veld::required_argument, nullptr, slots_option},
        {"manifest", veld::required_argument, nullptr, manifest_option},
        {"resume", veld::no_argument, nullptr, resume_option},
        {"check", veld::no_argument, nullptr, check_option},
        {"probe-timeout", veld::required_argument, nullptr, probe_timeout_option},
        {"boot-wait", veld::required_argument, nullptr, boot_wait_option},
        {"operator", veld::required_argument, nullptr, operator_option},
        {"lot", veld::required_argument, nullptr, lot_option},
        {"ledger", veld::required_argument, nullptr, ledger_option},
        {"on-result", veld::required_argument, nullptr, on_result_option},
        {"on-result-timeout", veld::required_argument, nullptr, on_result_timeout_option},
        {"on-result-jobs", veld::required_argument, nullptr, on_result_jobs_option},
        {"baud", veld::required_argument, nullptr, veld::baud_option},
        {"rtscts", veld::no_argument, nullptr, veld::rtscts_option},
        {"timeout", veld::required_argument, nullptr, veld::timeout_option},
        {"quiet", veld::no_argument, nullptr, 'q'},
        {"verbose", veld::no_argument, nullptr, 'v'},
        {"help", veld::no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    veld::opterr = 0;
    for (int c; (c = veld::getopt_long(split, argv, "qvh", table, nullptr)) != -1;) {
        if (c == '?' || c == ':') {
            veld::report_bad_option(program, c, split, argv);
            std::fprintf(stderr, "Try '%s --help'.\n", program);
            return false;
        }
        if (!read_option(c, line)) return false;
    }
    veld::station_options &o = line.station;
    // A lot with its configuration in the ledger needs no options of veldconf's.
    line.words_given = argc - split > 1;
    const bool from_lot = line.ledger != nullptr && o.run.lot != nullptr;
    if (!line.words_given && !from_lot) return veld::refuse(program, "no -- before veldconf's options");
    o.devices = argv + veld::optind;
    o.device_count = static_cast<std::size_t>(split - veld::optind);
    if (o.watch && o.device_count > 0) return veld::refuse(program, "--watch takes no DEVICE: %s", o.devices[0]);
    if (!o.watch && o.device_count == 0) return veld::refuse(program, "no DEVICE given");
    if (o.device_count > max_devices) return veld::refuse(program, "more than %zu devices", max_devices);
    // veldconf's words, with its program name where the -- stood.
    if (!check_distinct(o.devices, o.device_count) || !check_slotted(o)) return false;
    static char veldconf_name[] = "veldconf";
    if (!line.words_given) return true;
    argv[split] = veldconf_name;
    return veld::read_veldconf_words(program, "--name", argc - split, argv + split, o.tool);
}

// The settings a lot with its configuration in the ledger sends: its own,
// or veldconf's options after -- where they are the same settings. A lot
// without one takes the options after --, which it then needs.
bool settle_settings(command_line &line, const std::string &lot) {
    veld::station_options &o = line.station;
    if (line.lot_config.empty()) {
        return line.words_given ||
               veld::refuse(program, "lot %s has no configuration in the ledger: give veldconf's options after --",
                            lot.c_str());
    }
    tool_settings approved{};
    veld::reason why;
    if (!veld::settings_of(line.lot_config, approved, why)) {
        std::fprintf(stderr, "%s: the configuration of lot %s: %s\n", program, lot.c_str(), why.text);
        return false;
    }
    const std::string differing = line.words_given ? veld::differing_settings(o.tool, approved) : "";
    if (!differing.empty()) {
        return veld::refuse(program, "veldconf's options differ from lot %s's configuration in %s; "
                                     "leave them out to send the lot's: %s",
                            lot.c_str(), differing.c_str(), veld::lot_command(approved).c_str());
    }
    o.tool = approved;
    return true;
}

// --ledger claims in a lot and commits to it from the report, which holds
// each result first; the texts the ledger keys and indexes are bounded,
// as a lot's name is.
bool check_ledger_words(const command_line &line) {
    if (line.ledger == nullptr) return true;
    const veld::run_facts &run = line.station.run;
    if (run.lot == nullptr) return veld::refuse(program, "--ledger claims in a lot: give --lot LOT");
    if (line.report == nullptr) {
        return veld::refuse(program, "--ledger keeps each result in the report first: give --report FILE");
    }
    const char *long_text = run.station.size() > veld::ledger_text_bytes ? "--station"
                            : run.operator_name != nullptr && std::strlen(run.operator_name) > veld::ledger_text_bytes
                                ? "--operator"
                                : nullptr;
    return long_text == nullptr ||
           veld::refuse(program, "%s takes at most %zu bytes with --ledger", long_text, veld::ledger_text_bytes);
}

// The ledger, reached before any port is opened: its schema and the lot
// checked, the report's objects it lacks put in it (a run's only: --check
// writes nothing), and the lot's manifest, when it has one, taken as the
// run's. false when any of it fails (said).
bool reach_ledger(command_line &line, veld::plant_ledger &p) {
    const veld::station_options &o = line.station;
    veld::reason why;
    if (!veld::open_ledger(line.ledger, veld::ledger_gives_up, p.ops, p.servers, why)) {
        std::fprintf(stderr, "%s: --ledger: %s\n", program, why.text);
        return false;
    }
    p.lot = o.run.lot;
    bool exists = false;
    std::vector<veld::manifest_entry> entries;
    veld::sync_counts counts{};
    const bool reached = p.ops.lot_exists(p.ops.context, p.lot, exists, why) &&
                         (exists || veld::fail(why, "no lot %s in the ledger", p.lot.c_str())) &&
                         p.ops.read_lease(p.ops.context, p.lease_seconds, why) &&
                         p.ops.read_config(p.ops.context, p.lot, line.lot_config, why) &&
                         p.ops.read_manifest(p.ops.context, p.lot, entries, why);
    if (!reached) {
        std::fprintf(stderr, "%s: --ledger: %s\n", program, why.text);
        return false;
    }
    if (!settle_settings(line, p.lot) || !check_names_and_rows(o, line.known)) return false;
    const auto keep_fresh = [](void *to, const veld::receipt &r) {
        if (r.fresh) veld::take_receipt(*static_cast<veld::plant_ledger *>(to), r);
    };
    if (!line.check && !veld::sync_report(p.ops, line.report, "", counts, why, true, veld::batch_rows, keep_fresh, &p)) {
        std::fprintf(stderr, "%s: --ledger: the report %s: %s\n", program, line.report, why.text);
        return false;
    }
    if (entries.empty()) return true;
    if (o.manifest_file != nullptr) {
        return veld::refuse(program, "--manifest: lot %s has its manifest in the ledger", p.lot.c_str());
    }
    if (!veld::manifest_from_ledger(entries, o.tool, line.known.rows, why)) {
        std::fprintf(stderr, "%s: the manifest of lot %s: %s\n", program, p.lot.c_str(), why.text);
        return false;
    }
    line.known.has_manifest = true;
    p.manifest_in_ledger = true;
    return true;
}

// With --resume, the report says what was done before; a line cut short
// by a crash is passed over, and said.
bool read_done(command_line &line) {
    if (!line.station.resume) return true;
    if (line.report == nullptr) return veld::refuse(program, "--resume reads the report: give --report FILE");
    veld::reason why;
    if (!veld::read_resume(line.report, line.known.done, why)) {
        return veld::refuse(program, "--resume: %s: %s", line.report, why.text);
    }
    for (long cut : line.known.done.cut_lines) {
        std::fprintf(stderr, "%s: warning: %s: line %ld is cut short (a crash?), passed over\n", program, line.report,
                     cut);
    }
    return true;
}

// Whether a run could make the folder dir: what of it is there already is
// a folder all the way.
bool could_make(const char *dir) {
    std::error_code unknown;
    for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
        if (std::filesystem::exists(p, unknown)) return std::filesystem::is_directory(p, unknown);
        if (p == p.parent_path()) break;
    }
    return true;
}

// The report and the transcripts' folder must take what the run writes,
// tried as the run writes it: a run opens the report (with run, its
// writer) and makes the folder, --check (run null) only tries them,
// leaving nothing behind (a folder the run would make is not tried).
bool check_records(const command_line &line, veld::report_writer *run) {
    veld::reason why;
    bool report_fine = true;
    if (line.report != nullptr && run != nullptr) {
        report_fine = veld::report_writer_open(*run, line.report, why);
    } else if (line.report != nullptr) {
        report_fine = veld::record_check(line.report, why);
    }
    if (!report_fine) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", program, line.report, why.text);
        return false;
    }
    const char *log_dir = line.station.log_dir;
    if (log_dir != nullptr && run != nullptr && !veld::make_folders(log_dir, why)) {
        std::fprintf(stderr, "%s: cannot make %s: %s\n", program, log_dir, why.text);
        return false;
    }
    if (log_dir != nullptr && run == nullptr && !could_make(log_dir)) {
        std::fprintf(stderr, "%s: cannot make %s: %s\n", program, log_dir, std::strerror(ENOTDIR));
        return false;
    }
    std::error_code unknown;
    const bool there = log_dir != nullptr && std::filesystem::exists(log_dir, unknown);
    if ((run != nullptr || there) && log_dir != nullptr && !veld::check_transcript_folder(log_dir, why)) {
        std::fprintf(stderr, "%s: cannot write in %s: %s\n", program, log_dir, why.text);
        return false;
    }
    return true;
}

veld::provision_exit exit_status(veld::run_end end) {
    switch (end) {
        case veld::run_end::record_lost: return veld::provision_exit::record_lost;
        case veld::run_end::ledger_behind: return veld::provision_exit::ledger_behind;
        case veld::run_end::failed: return veld::provision_exit::failed;
        case veld::run_end::fine: break;
    }
    return veld::provision_exit::no_failure;
}

// A killed run's working transcripts are the only trace of what it sent:
// set aside in a folder of their own and said once, with what to do;
// one that cannot be moved is kept where it is and said each start.
void say_unfinished(const char *log_dir) {
    if (log_dir == nullptr) return;
    std::vector<std::string> moved, left;
    veld::reason why;
    veld::set_aside_unfinished(log_dir, moved, left, why);
    if (!moved.empty()) {
        std::fprintf(stderr, "%s: warning: %zu %s of runs that did not finish moved to ", program, moved.size(),
                     moved.size() == 1 ? "transcript" : "transcripts");
        veld::write_field(stderr, log_dir, std::strlen(log_dir));
        std::fprintf(stderr, "/%s: each is the only trace of what its run sent to a module; keep it with that "
                             "run's report\n", veld::unfinished_folder);
    }
    for (const std::string &name : left) {
        std::fprintf(stderr, "%s: warning: %s/", program, log_dir);
        veld::write_field(stderr, name.data(), name.size());
        std::fprintf(stderr, ": the transcript of a run that did not finish, kept (not moved to %s: %s)\n",
                     veld::unfinished_folder, why.text);
    }
}

}  // namespace

int main(int argc, char *argv[]) {
    veld::binary_standard_streams();
    command_line line{};
    veld::station_options &o = line.station;
    o.program = program;
    o.port = veld::default_port_settings;
    o.probe_timeout_ms = 1000;
    o.boot_wait_ms = 30000;
    o.on_result_timeout_ms = 10000;
    o.name = "{imei};{imsi}";
    o.run = {veld::host_name(), nullptr, veld::make_run_id(), VELDCONF_VERSION, nullptr};
    if (!read_command_line(argc, argv, line) || !check_ledger_words(line) || !read_done(line) ||
        (line.ledger == nullptr && !check_names_and_rows(o, line.known))) {
        return veld::exit_code(line.helped ? veld::provision_exit::no_failure : veld::provision_exit::usage);
    }
    if (veld::modem_manager_runs()) {
        std::fprintf(stderr, "%s: warning: ModemManager runs: it probes new serial ports and takes answers "
                             "meant for this station (man veldconf-provision says how to keep it off)\n",
                     program);
    }
    say_unfinished(o.log_dir);
    if (line.check) {
        veld::plant_ledger checked{};
        const bool reached = line.ledger == nullptr || reach_ledger(line, checked);
        veld::close_ledger(checked.ops);
        if (!reached || !check_records(line, nullptr)) return veld::exit_code(veld::provision_exit::usage);
        veld::write_plan(o, line.known, stdout);
        return veld::exit_code(std::fflush(stdout) == 0 ? veld::provision_exit::no_failure
                                                         : veld::provision_exit::record_lost);
    }
    o.report_file = line.report;
    // On the heap: g++ 12 takes the value-initialisation of so large a
    // struct on the stack for a read before a write (-Wmaybe-uninitialized).
    const std::unique_ptr<veld::station> made = std::make_unique<veld::station>();
    veld::station &st = *made;
    st.opts = &o;
    if (line.ledger != nullptr && !reach_ledger(line, st.plant)) {
        veld::close_ledger(st.plant.ops);
        return veld::exit_code(veld::provision_exit::usage);
    }
    st.known = std::move(line.known);
    st.view.on = !o.quiet && veld::is_terminal(stderr) && veld::terminal_moves_cursor();
    st.out.out = stdout;
    st.out.err = stderr;
    st.out.view_on = st.view.on;
    st.out.shares_stdout = veld::same_terminal(stdout, stderr);
    if (!check_records(line, &st.report)) return veld::exit_code(veld::provision_exit::usage);
    veld::port_catch_interrupts();
    const bool written = veld::run_station(st);
    veld::reason why;
    // Said only to a terminal that still takes output.
    if (!veld::report_writer_close(st.report, why) && written) {
        std::fprintf(stderr, "%s: the report %s may be cut short: %s\n", program, line.report, why.text);
    }
    const int status = veld::exit_code(exit_status(veld::station_end(st)));
    veld::close_ledger(st.plant.ops);
    veld::port_interrupt_handled();
    // The terminal still holds a piece: the streams cannot be flushed.
    if (!written) std::_Exit(status);
    return status;
}
