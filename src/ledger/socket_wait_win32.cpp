#include "socket_wait.hpp"

#include <winsock2.h>

namespace veld {

// select() takes a socket of any value on Windows; libpq hands it over as
// an int. A connection that could not be made shows in the third set
// alone: without it a refused connection would wait out its deadline.
bool wait_socket(int socket, socket_ready ready, long timeout_ms) {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    const SOCKET s = static_cast<SOCKET>(socket);
    if (ready != socket_ready::write) FD_SET(s, &readable);
    if (ready != socket_ready::read) FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000};
    return select(0, &readable, &writable, &failed, &limit) != 0;
}

}  // namespace veld
