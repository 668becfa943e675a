// A wait on the ledger's connection, so that no call to the server waits
// longer than its deadline, whatever the transport (a Unix socket, TCP)
// or the server's state.
#pragma once

namespace veld {

enum class socket_ready { read, write, either };

// Waits at most timeout_ms for the socket to be ready as asked; true when
// it is (or has failed, which the next read or write then tells), false
// when the time passed.
bool wait_socket(int socket, socket_ready ready, long timeout_ms);

}  // namespace veld
