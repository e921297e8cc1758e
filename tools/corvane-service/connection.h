// The connections of the reference service as its answers see them: the
// socket behind a request, the peer's going away, a reset, and the worker
// pool httplib reads connections on.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <string>

namespace svc {

// The connection a request came on, as far as a handler can see it.
struct Conn {
    const SSL* ssl = nullptr;
    std::string local_addr, remote_addr;
    int local_port = -1, remote_port = -1;
};

Conn conn_of(const httplib::Request& req);

// The socket of a connection; -1 when it cannot be found.
int connection_fd(const Conn& c);

// Whether the peer of fd has closed its end (false for fd -1).
bool peer_gone(int fd);

// Waits up to seconds, ending early when the peer closes or stopping is set.
void wait_while_connected(int fd, double seconds, const std::atomic<bool>& stopping);

// Resets the connection once what was sent has left the send queue.
void reset_connection(int fd);

}  // namespace svc
