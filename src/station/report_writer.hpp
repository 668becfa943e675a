// The run's report, and its one writer: it opens the file, appends each
// port's object numbered in the order of the appends, makes it reach the
// disk (one sync covers every object written before it began, so that
// ports finishing together wait for one or two syncs, not one each), hands
// the result lines on in that same order, whichever port's sync ended
// first, and closes the file. It counts the objects it could not keep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "record_file.hpp"
#include "port_record.hpp"
#include "writer.hpp"

namespace veld {

// A result line waiting for the lines of the objects before its own.
struct held_line {
    std::string text;
    std::string owner;
    bool kept;
};

struct report_writer {
    record_file file;
    bool open;
    std::mutex append_lock;  // the appends and objects, nothing else
    std::size_t objects;     // made by this run
    std::atomic<std::size_t> appending;  // ports about to append their object
    std::condition_variable appended;    // an object was appended
    std::mutex sync_lock;    // the syncs, and synced
    std::size_t synced;      // the objects on the disk, from the first
    std::mutex line_lock;    // held and lines_handed
    std::map<std::size_t, held_line> held;  // by their objects' numbers
    std::size_t lines_handed;
    std::atomic<std::size_t> lost;  // objects not kept, and a close that failed
};

// Opens path for the run; false with why.
bool report_writer_open(report_writer &rw, const char *path, reason &why);

// r's object appended and on the disk, numbered in the report (number);
// false with why, the object then counted lost. Holds no lock of the
// station's: a slow disk holds up no port in conversation.
bool report_writer_append(report_writer &rw, const port_record &r, const run_facts &run, std::size_t &number,
                          std::string &object, reason &why);

// The same for any object, which format writes (its line end included)
// given its number.
bool report_writer_add(report_writer &rw, const std::function<void(std::size_t, std::string &)> &format,
                       std::size_t &number, std::string &object, reason &why);

// Hands line to out once the lines of every object before number are; an
// empty line only holds number's place.
void report_writer_line(report_writer &rw, std::size_t number, held_line line, writer &out);

// Closes the report; false with why when what was written may not have
// reached it (counted lost). A report not opened closes fine.
bool report_writer_close(report_writer &rw, reason &why);

}  // namespace veld
