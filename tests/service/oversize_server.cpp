// A plain-HTTP server, run inside a sandbox device, whose update-config
// answer is larger than the program takes:
//   oversize_server PORT announce N READY  Content-Length N, then no body
//                                          until the client goes away
//   oversize_server PORT stream N READY    no length (HTTP/1.0, closed at
//                                          the end), N body bytes
// Every other request (the error report) gets an empty 200. READY is
// created once the socket listens. Serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void serve(int c, const std::string& mode, unsigned long long n) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = recv(c, buf, sizeof buf, 0);
        if (r <= 0) return;
        req.append(buf, static_cast<size_t>(r));
    }
    if (req.compare(0, 6, "GET /?") != 0) {
        const char* ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(c, ok, strlen(ok));
        return;
    }
    if (mode == "announce") {
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
        if (!send_all(c, h.data(), h.size())) return;
        // Holds the connection: a client that waited for the body would
        // wait here until its own time-out.
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
        return;
    }
    const char* h = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n";
    if (!send_all(c, h, strlen(h))) return;
    memset(buf, '{', sizeof buf);
    while (n > 0) {
        size_t k = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
        if (!send_all(c, buf, k)) return;
        n -= k;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: oversize_server PORT announce|stream N READY\n");
        return 2;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
        perror("oversize_server");
        return 1;
    }
    FILE* ready = fopen(argv[4], "w");
    if (ready) fclose(ready);
    const std::string mode = argv[2];
    const unsigned long long n = strtoull(argv[3], nullptr, 10);
    for (;;) {
        int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve(c, mode, n);
        close(c);
    }
}
