// The reference service under the load of many devices: a repository with a
// 1 MiB package is published and served in a sandbox device, and
// service_load plays the devices inside it (see there). Prints what
// service_load measured; exit status 0 when every request succeeded and no
// request waited behind an idle connection.
//
// Run as root: build-dir/bench/service/service_bench [devices [concurrency [idle]]]
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "sandbox/kit.h"
#include "sandbox/reference_service.h"
#include "settings.h"

namespace {

// Bytes that do not compress, so the package has its size on the wire.
std::string noise(size_t n) { return kit::noise(n, 7); }

}  // namespace

int main(int argc, char** argv) {
    std::string devices = argc > 1 ? argv[1] : "500";
    std::string concurrency = argc > 2 ? argv[2] : "50";
    std::string idle = argc > 3 ? argv[3] : "200";
    try {
        sandbox::Repo repo;
        // A .deb of about 1 MiB: the blob and dpkg-deb's few hundred bytes.
        std::string pkg = repo.add_deb("bench", "1.0", {{"usr/share/bench/blob", noise((1 << 20) - 1024)}});
        sandbox::Result p = repo.publish(R"({"branchId":3,"packages":[{"file":")" + pkg + R"("}]})");
        if (p.status != 0) throw std::runtime_error("publish failed: " + p.err);
        sandbox::Device dev;
        sandbox::ServiceOptions o;
        o.repository = repo.dir();
        sandbox::Service svc(dev, o);
        sandbox::Result r = dev.run(sandbox::shell_quote(SERVICE_LOAD) + " " +
                                    sandbox::shell_quote(std::string(settings::kProdUrl)) + " " +
                                    sandbox::shell_quote(std::string(settings::kProdUrl) + pkg) + " " +
                                    sandbox::shell_quote(sandbox::kDevCdnKey) + " " +
                                    sandbox::shell_quote(sandbox::Service::ca_cert()) + " " + devices + " " +
                                    concurrency + " " + idle);
        fputs(r.out.c_str(), stdout);
        fputs(r.err.c_str(), stderr);
        return r.status;
    } catch (const std::exception& e) {
        fprintf(stderr, "service_bench: %s\n", e.what());
        return 2;
    }
}
