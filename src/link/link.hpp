// A byte link to a module, as the conversation sees it: read with a
// deadline, write, and a steady clock in milliseconds for the deadlines.
// The session gives it a serial port and the real clock; the tests give
// it bytes held in memory and a clock of their own that a wait advances,
// so that nothing there sleeps.
#pragma once

#include <cstddef>

namespace veld {

// How a read or a write on a link ended: done (a read got at least a
// byte), timeout (a read got nothing in time; a write was taken too
// little in time: flow control held, a stuck adapter), failed (an error,
// or the other end hung up), or interrupted (see port_interrupted).
enum class link_step { done, timeout, failed, interrupted };

struct link {
    void *context;
    // Reads what has arrived, waiting at most timeout_ms for the first
    // byte; got is the byte count.
    link_step (*read)(void *context, char *buffer, std::size_t capacity, long timeout_ms, std::size_t &got);
    // Writes all of data within timeout_ms.
    link_step (*write)(void *context, const char *data, std::size_t len, long timeout_ms);
    long long (*now_ms)(void *context);
};

}  // namespace veld
