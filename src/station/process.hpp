// What the station asks of the system beside its files: this process's
// id, whether another process still runs, this machine's id, and the
// names in a folder.
#pragma once

#include <string>
#include <vector>

namespace veld {

// This process's id, which no other process running on this machine has.
unsigned long this_process_id();

// Whether the process with this id runs (on this machine).
bool process_runs(unsigned long id);

// This machine's own id, which a clone of its disk keeps only on Windows
// (there it is the installation's id with the computer's name); empty
// where none can be read.
std::string machine_id();

// The process with this id on this machine as no other process, before
// or after it, is: its id, when it started and the boot it runs in;
// empty when it does not run.
std::string process_identity(unsigned long id);

// Whether the process process_identity named still runs.
bool process_alive(const std::string &identity);

// The names of the entries in dir (without . and ..); none when it
// cannot be read.
std::vector<std::string> folder_names(const char *dir);

}  // namespace veld
