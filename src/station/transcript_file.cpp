/*
 * Finds, names and sets aside the working files that transcripts are written to. A working file's
 * name carries its process id, so working_process can read that id back and unfinished_transcripts
 * can tell the files of dead processes from those of live ones. set_aside_unfinished moves the
 * dead processes' files into the unfinished folder with take_name. check_transcript_folder runs
 * the same write-then-take_name path once on a throwaway file.
 */
#include "transcript_file.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "process.hpp"

namespace veld {

namespace {

const char working_prefix[] = ".veldconf-provision.";
const char working_suffix[] = ".partial";

// The process id in a working file's name, or 0 when it is none.
unsigned long working_process(const std::string &name) {
    // sizeof counts the terminating null, hence the minus one on both lengths.
    const std::size_t prefix = sizeof working_prefix - 1;
    const std::size_t suffix = sizeof working_suffix - 1;
    // Something must lie between prefix and suffix; otherwise the name is not a working file.
    if (name.size() <= prefix + suffix || name.compare(0, prefix, working_prefix) != 0 ||
        name.compare(name.size() - suffix, suffix, working_suffix) != 0) {
        return 0;
    }
    // PID.NUMBER between the two.
    const std::size_t dot = name.find('.', prefix);
    const std::size_t end = name.size() - suffix;
    // At most 9 pid digits keep std::stoul in range. For example,
    // .veldconf-provision.1234.7.partial yields 1234, while .veldconf-provision.12a.7.partial
    // yields 0.
    if (dot == std::string::npos || dot >= end || !all_digits(name.data() + prefix, dot - prefix) ||
        dot - prefix > 9 || !all_digits(name.data() + dot + 1, end - dot - 1)) {
        return 0;
    }
    return std::stoul(name.substr(prefix, dot - prefix));
}

}  // namespace

std::string working_name(const char *dir, std::size_t number) {
    return std::string(dir) + "/" + working_prefix + std::to_string(this_process_id()) + "." +
           std::to_string(number) + working_suffix;
}

std::vector<std::string> unfinished_transcripts(const char *dir) {
    std::vector<std::string> left;
    for (const std::string &name : folder_names(dir)) {
        const unsigned long process = working_process(name);
        // Zero marks a name that is not a working file. This process's own files, and those of a
        // process that process_runs reports as running, stay where they are.
        if (process != 0 && process != this_process_id() && !process_runs(process)) left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    return left;
}

const char unfinished_folder[] = "unfinished";

void set_aside_unfinished(const char *dir, std::vector<std::string> &moved, std::vector<std::string> &left,
                          reason &why) {
    // left starts as every unfinished file, while moved is only appended to and never cleared. If
    // the folder cannot be made, all files stay in left.
    left = unfinished_transcripts(dir);
    if (left.empty()) return;
    const std::string aside = std::string(dir) + "/" + unfinished_folder;
    if (!make_folders(aside.c_str(), why)) return;
    std::vector<std::string> stay;
    for (const std::string &name : left) {
        bool exists = false;
        const std::string from = std::string(dir) + "/" + name, to = aside + "/" + name;
        if (take_name(from.c_str(), to.c_str(), exists, why)) moved.push_back(name);
        else stay.push_back(name);
    }
    // why keeps the reason for the last move that failed.
    left.swap(stay);
}

bool check_transcript_folder(const char *dir, reason &why) {
    // Number 0 is used only for this check. Both names are removed at the end whatever happened,
    // so the folder is left as it was found.
    const std::string working = working_name(dir, 0);
    const std::string final_name = working + ".check";
    std::FILE *file = std::fopen(working.c_str(), "wb");
    if (file == nullptr) return fail(why, "%s", std::strerror(errno));
    const bool written = std::fputs("a transcript\n", file) >= 0;
    const bool closed = std::fclose(file) == 0;
    bool exists = false;
    const bool taken = written && closed && take_name(working.c_str(), final_name.c_str(), exists, why);
    if (!written || !closed) fail(why, "%s", std::strerror(errno));
    std::remove(working.c_str());
    std::remove(final_name.c_str());
    return taken;
}

}  // namespace veld
