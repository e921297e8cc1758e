// corvane-service: reference update service for development and tests.
//
//   corvane-service --config FILE
//
// Serves one published repository (see tools/README.md) over HTTP and HTTPS;
// what it answers is service.cpp's.
#include <arpa/inet.h>
#include <getopt.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"
#include "service_settings.h"
#include "util/raii.h"

namespace {

using svc::Settings;

void usage(FILE* to) {
    fprintf(to,
            "usage: corvane-service --config FILE\n"
            "Serves one published repository; the settings file is described in corvane-service(1).\n");
}

}  // namespace

int main(int argc, char** argv) {
    static const option longopts[] = {{"config", required_argument, nullptr, 'c'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    std::string config;
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
            case 'c': config = optarg; break;
            case 'h': usage(stdout); return 0;
            default: usage(stderr); return 2;
        }
    }
    if (config.empty() || optind != argc) {
        usage(stderr);
        return 2;
    }
    Settings s;
    std::string err;
    if (!svc::load_settings(config, s, err)) {
        fprintf(stderr, "corvane-service: %s\n", err.c_str());
        return 1;
    }
    svc::RequestHandler service(s);
    if (!service.open_log()) {
        fprintf(stderr, "corvane-service: %s: %s\n", s.log.c_str(), strerror(errno));
        return 1;
    }

    // Every connection holds a descriptor; the usual soft limit of 1024 is
    // below what a few hundred devices and idle connections need.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }

    // Termination is taken by sigwait below, so every thread blocks it.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::unique_ptr<httplib::Server>> servers;
    for (const auto& l : s.listen) {
        std::unique_ptr<httplib::Server> srv;
        if (l.tls)
            srv = std::make_unique<httplib::SSLServer>(s.certificate.c_str(), s.private_key.c_str());
        else
            srv = std::make_unique<httplib::Server>();
        if (!srv->is_valid()) {
            fprintf(stderr, "corvane-service: cannot load the certificate %s or the key %s\n",
                    s.certificate.c_str(), s.private_key.c_str());
            return 1;
        }
        // The key exchanges every current client offers and that cost the
        // least, whatever the machine's OpenSSL configuration prefers (a
        // P-384 exchange costs ten times an X25519 one); the release site
        // sets the same.
        if (l.tls)
            SSL_CTX_set1_groups_list(static_cast<httplib::SSLServer*>(srv.get())->ssl_context(),
                                     "X25519:P-256");
        // httplib's default also sets SO_REUSEPORT, which would let a second
        // instance share the port and take part of the requests.
        auto listen_fd = std::make_shared<int>(-1);
        srv->set_socket_options([listen_fd](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            // httplib writes an answer's header and body apart: with Nagle's
            // algorithm a short body waits for the client's delayed ACK,
            // 40 ms on every small answer. Accepted sockets inherit it.
            setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            *listen_fd = sock;
        });
        srv->new_task_queue = [] { return svc::new_connection_workers(); };
        srv->set_read_timeout(svc::kIdleSeconds);
        srv->set_keep_alive_timeout(svc::kIdleSeconds);
        auto h = [&service](const httplib::Request& req, httplib::Response& res) {
            service.handle(req, res, nullptr);
        };
        // Methods with a body get it through a reader, so that it is read
        // only as far as the service keeps it.
        auto hb = [&service](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) { service.handle(req, res, &reader); };
        srv->Get(".*", h);
        srv->Post(".*", hb);
        srv->Put(".*", hb);
        srv->Delete(".*", hb);
        srv->Patch(".*", hb);
        srv->Options(".*", h);
        srv->set_error_handler(httplib::Server::HandlerWithResponse(
            [&service](const httplib::Request& req, httplib::Response& res) {
                return service.handle_refused(req, res) ? httplib::Server::HandlerResponse::Handled
                                                        : httplib::Server::HandlerResponse::Unhandled;
            }));
        if (!srv->bind_to_port(l.address, l.port)) {
            fprintf(stderr, "corvane-service: cannot listen on %s:%d: %s\n", l.address.c_str(), l.port,
                    strerror(errno));
            return 1;
        }
        // httplib listens with a backlog of 5: a burst of devices connecting
        // at once would see dropped connection attempts and retries a second
        // later. Listening again only sets a longer queue.
        if (*listen_fd >= 0) listen(*listen_fd, SOMAXCONN);
        fprintf(stderr, "corvane-service: listening on %s:%d (%s)\n", l.address.c_str(), l.port,
                l.tls ? "https" : "http");
        servers.push_back(std::move(srv));
    }
    std::vector<std::thread> threads;
    for (auto& srv : servers) threads.emplace_back([p = srv.get()] { p->listen_after_bind(); });
    if (!s.ready_file.empty()) {
        util::FilePtr f(fopen(s.ready_file.c_str(), "w"));
        if (f) fprintf(f.get(), "%d\n", static_cast<int>(getpid()));
    }

    int sig = 0;
    sigwait(&stop_set, &sig);
    svc::stop_answers();
    for (auto& srv : servers) srv->stop();
    for (auto& t : threads) t.join();
    return 0;
}
