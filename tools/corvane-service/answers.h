// The reference service's answer to one request, apart from the server that
// carries it, so that fuzzing drives it without sockets.
#pragma once

#include <httplib.h>

#include <ctime>
#include <memory>

#include "service_settings.h"

namespace svc {

// Seconds a connection may send nothing (before a request, between requests
// and within one, the TLS handshake included) before it is closed.
constexpr time_t kIdleSeconds = 2;

class RequestHandler {
public:
    explicit RequestHandler(const Settings& s);
    ~RequestHandler();
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    bool open_log();
    // reader is null for methods whose body httplib does not read.
    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
    // Answers what httplib refuses before any handler runs; false for
    // answers of handle().
    bool handle_refused(const httplib::Request& req, httplib::Response& res);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Ends the slow answers (drips, stalls) at once: the service is stopping.
void stop_answers();

// Workers started as connections come, for httplib's servers.
httplib::TaskQueue* new_connection_workers();

}  // namespace svc
