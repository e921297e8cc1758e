#include "connection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "answers.h"
#include "util/raii.h"

namespace svc {

namespace {

// Whether a socket address is addr:port, addr as httplib gives it (numeric,
// an IPv6 scope after "%").
bool same_endpoint(const sockaddr_storage& sa, const std::string& addr, int port) {
    std::string a = addr.substr(0, addr.find('%'));
    if (sa.ss_family == AF_INET) {
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(sa);
        in_addr want{};
        return ntohs(s4.sin_port) == port && inet_pton(AF_INET, a.c_str(), &want) == 1 &&
               memcmp(&want, &s4.sin_addr, sizeof want) == 0;
    }
    if (sa.ss_family == AF_INET6) {
        const auto& s6 = reinterpret_cast<const sockaddr_in6&>(sa);
        in6_addr want{};
        return ntohs(s6.sin6_port) == port && inet_pton(AF_INET6, a.c_str(), &want) == 1 &&
               memcmp(&want, &s6.sin6_addr, sizeof want) == 0;
    }
    return false;
}

}  // namespace

Conn conn_of(const httplib::Request& req) {
    return {req.ssl, req.local_addr, req.remote_addr, req.local_port, req.remote_port};
}

// The socket of a connection: httplib does not hand it to plain-HTTP
// handlers, so it is found by both of its endpoints (the ports alone are
// shared by clients on different loopback addresses).
int connection_fd(const Conn& c) {
    if (c.ssl) return SSL_get_fd(c.ssl);
    util::DirPtr d(opendir("/proc/self/fd"));
    if (!d) return -1;
    while (dirent* e = readdir(d.get())) {
        char* end;
        long fd = strtol(e->d_name, &end, 10);
        if (*end || end == e->d_name) continue;
        sockaddr_storage a{}, b{};
        socklen_t la = sizeof a, lb = sizeof b;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&a), &la) != 0) continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
        if (same_endpoint(a, c.local_addr, c.local_port) && same_endpoint(b, c.remote_addr, c.remote_port))
            return static_cast<int>(fd);
    }
    return -1;
}

bool peer_gone(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void wait_while_connected(int fd, double seconds, const std::atomic<bool>& stopping) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!stopping && std::chrono::steady_clock::now() < end && !peer_gone(fd))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Resets the connection once what was sent has left the send queue; a TCP
// socket disconnected with AF_UNSPEC sends RST and stays a valid descriptor
// for httplib to close later.
void reset_connection(int fd) {
    if (fd < 0) return;
    for (int i = 0; i < 250; ++i) {
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sockaddr sa{};
    sa.sa_family = AF_UNSPEC;
    connect(fd, &sa, sizeof sa);
}

namespace {

// Workers are started as connections come: a connection holds its worker
// for as long as it is open (httplib reads each connection on one thread), so
// with a fixed pool a few idle or stalled connections would hold up every
// other client. The bound only keeps a flood from exhausting threads.
class ConnectionWorkers : public httplib::TaskQueue {
public:
    static constexpr size_t kMaxWorkers = 2048;

    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(std::move(fn));
        if (jobs_.size() > idle_ && threads_.size() < kMaxWorkers) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // No thread to spare: the job waits for a worker that is.
            }
        }
        cv_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;
            auto fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stop_ = false;
};

}  // namespace

httplib::TaskQueue* new_connection_workers() { return new ConnectionWorkers; }

}  // namespace svc
