/*
 * Waits with poll() for input, output or both on one descriptor.
 */
#include "socket_wait.hpp"

#include <cerrno>

#include <poll.h>

namespace veld {

bool wait_socket(int socket, socket_ready ready, long timeout_ms) {
    pollfd fd{socket, 0, 0};
    if (ready != socket_ready::write) fd.events |= POLLIN;
    if (ready != socket_ready::read) fd.events |= POLLOUT;
    const int n = poll(&fd, 1, static_cast<int>(timeout_ms));
    // An interrupted poll reads as time passed; any other error reads as ready.
    return n != 0 && !(n < 0 && errno == EINTR);
}

}  // namespace veld
