// Resumed package downloads against curl's own resume, in one run. A sandbox
// device gets one 256 MiB package (uncompressed zeros) from the reference
// service over HTTPS on loopback.
//
// 1. Every transfer is reset by the service after 24 MiB.
//    ours: `corvane -u`; its download phase runs from its first "download"
//          record to its "verify" record (records stamped as they arrive);
//    peer: a shell loop of `curl -C -` on a freshly signed URL with the same
//          3-second pause, until curl gets the whole file.
//    Figures: the bytes the service sent for ours, over the package size
//    (goal at most 1.02), and our download phase over the peer's loop
//    (goal at most 1.1).
// 2. A run stalled at 60 % of the package is killed with its whole session
//    (under the crash library, which logs what each fdatasync flushed). A
//    second run in the same boot fetches what is missing (goal at most 42 %
//    of the package); a copy of the device booted anew, its partial file
//    cut to what was flushed, fetches at most 40 % plus 16 MiB.
//
// The bytes the service sent are read from its request log: each answer's
// length (the rest of the file after a Range) cut at the reset.
//
// Run as root: build-dir/bench/resume/resume_bench
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "figure.h"
#include "large_package.h"
#include "sandbox/kit.h"
#include "sandbox/reference_service.h"
#include "settings.h"

namespace {

using sandbox::Device;
using sandbox::Result;
using sandbox::Service;
using sandbox::shell_quote;

constexpr long long kSize = 256LL << 20;
constexpr long long kReset = 24LL << 20;
const std::string kPath = "/pool/bench-resume_1.0_all.deb";
const std::string kPartial = std::string(settings::kPartialDir) + "/";

// Stamps each message record with the monotonic time it arrived at.
const char* const kStamper = R"(import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
out = open(sys.argv[2], 'w')
buf = b''
while True:
    d = os.read(fd, 65536)
    if not d:
        break
    buf += d
    while True:
        c = buf.find(b',')
        if c < 0 or len(buf) < c + 1 + int(buf[:c]):
            break
        n = int(buf[:c])
        out.write('%.6f %s\n' % (time.monotonic(), buf[c + 1:c + 1 + n].decode()))
        buf = buf[c + 1 + n:]
)";

std::string make_package(sandbox::Repo& repo) {
    std::string rel = kPath.substr(1);
    if (!bench::make_large_package(repo, "bench-resume", rel, kSize - 4096, 262140))
        throw std::runtime_error("cannot make the package");
    return rel;
}

using kit::file_size;

std::string digest_of(const std::string& path) {
    std::string out(64, '\0');
    FILE* p = popen(("sha256sum < " + shell_quote(path)).c_str(), "r");
    if (!p) return "";
    out.resize(fread(out.data(), 1, 64, p));
    pclose(p);
    return out;
}

// Bytes the service sent for the package: each answer's length, cut at the
// reset when the rule was on.
long long served(Service& svc, long long total, bool reset) {
    long long sum = 0;
    for (const auto& l : svc.log()) {
        if (l.path != kPath || (l.status != 200 && l.status != 206)) continue;
        long long from = l.status == 206 && l.range ? std::stoll(l.range->substr(6)) : 0;
        long long len = total - from;
        sum += reset && len > kReset ? kReset : len;
    }
    return sum;
}

// The first asked-for byte of the only request for the package; -1 without one.
long long resumed_from(Service& svc) {
    for (const auto& l : svc.log())
        if (l.path == kPath) return l.status == 206 && l.range ? std::stoll(l.range->substr(6)) : 0;
    return -1;
}

void run_ok(Device& dev, const std::string& cmd) {
    Result r = dev.run(cmd);
    if (r.status != 0) throw std::runtime_error(cmd + ": " + r.err);
}

bool update_ok(Device& dev) {
    Result r = dev.run("corvane -u -p 1 >/root/out 2>&1; dpkg-query -W -f='${Version}' bench-resume");
    return r.out == "1.0";
}

}  // namespace

int main() {
    sandbox::Repo repo;
    const std::string rel = make_package(repo);
    const long long total = file_size(repo.dir() + "/" + rel);
    const std::string partial = kPartial + digest_of(repo.dir() + "/" + rel);
    Result p = repo.publish("{\"branchId\":3,\"packages\":[{\"file\":\"" + rel + "\"}]}");
    if (p.status != 0) throw std::runtime_error("publish failed: " + p.err);
    Device dev;
    dev.write("/etc/device_id", "3f9a0c21b7d84e56a1c0ffee12345678\n");
    dev.write("/root/stamp.py", kStamper);
    run_ok(dev, "rm -f /etc/dpkg/dpkg.cfg.d/docker-apt-speedup");
    sandbox::ServiceOptions o;
    o.repository = repo.dir();
    Service svc(dev, o);
    const std::string reset_rule = "{\"" + kPath + "\":{\"reset\":" + std::to_string(kReset) + "}}";
    bool ok = true;

    // 1. Every transfer reset after 24 MiB.
    svc.set_faults(reset_rule);
    svc.clear_log();
    Result r = dev.run(
        "rm -f /root/rec && mkfifo /root/rec && (python3 /root/stamp.py /root/rec /root/stamps &) && "
        "corvane -u -p 3 3>/root/rec >/root/out 2>&1; sleep 0.2; dpkg-query -W -f='${Version}' bench-resume");
    const bool completed = r.out == "1.0";
    double first = -1, verify = -1;
    {
        std::istringstream in(dev.read("/root/stamps"));
        for (std::string l; std::getline(in, l);) {
            double t = atof(l.c_str());
            if (first < 0 && l.find("\"step\":\"download\"") != std::string::npos) first = t;
            if (l.find("\"step\":\"verify\"") != std::string::npos) verify = t;
        }
    }
    const long long ours_served = served(svc, total, true);
    const double ours_s = verify - first;

    std::string url = settings::kProdUrl;
    url.pop_back();
    std::string peer_cmd =
        "f=/root/peer.deb; rm -f $f; t0=$(date +%s.%N); "
        "until t=$(date +%s); s=$(printf '%s' " +
        shell_quote(std::string(sandbox::kDevCdnKey) + kPath) +
        "$t | md5sum | cut -c1-32); curl -sf -C - -o $f " + shell_quote(url + kPath) +
        "\"?sign=$s&t=$t\"; do sleep " + std::to_string(settings::kDownloadRetryPauseSeconds) +
        "; done; t1=$(date +%s.%N); echo \"$t0 $t1 $(stat -c %s $f)\"";
    svc.clear_log();
    Result pr = dev.run(peer_cmd);
    double t0 = 0, t1 = 0;
    long long peer_size = 0;
    sscanf(pr.out.c_str(), "%lf %lf %lld", &t0, &t1, &peer_size);
    const double peer_s = t1 - t0;
    const long long peer_served = served(svc, total, true);
    printf("every transfer reset after %lld MiB, package %lld bytes:\n", kReset >> 20, total);
    printf("  corvane -u: %s; download phase %.2f s; the service sent %lld bytes (%.3f of the package)\n",
           completed ? "installed" : "FAILED", ours_s, ours_served, static_cast<double>(ours_served) / total);
    printf("  curl -C - loop: %.2f s, %lld bytes whole; the service sent %lld bytes\n", peer_s, peer_size,
           peer_served);
    if (!completed || peer_size != total) ok = false;
    const double served_ratio = static_cast<double>(ours_served) / total;
    bench::ratio_figure("256 MiB, reset every 24 MiB: bytes served / package", std::to_string(ours_served),
                        std::to_string(total), served_ratio, 1.02);
    bench::ratio_figure("256 MiB, reset every 24 MiB: download phase vs curl -C - loop",
                        bench::fmt("%.2f s", ours_s), bench::fmt("%.2f s", peer_s), ours_s / peer_s, 1.1);
    ok = ok && served_ratio <= 1.02 && ours_s / peer_s <= 1.1;

    // 2. Killed at 60 %, under the crash library that logs what was flushed.
    run_ok(dev, "dpkg --purge bench-resume >/dev/null; rm -rf " + std::string(settings::kPartialDir));
    svc.set_faults("{\"" + kPath + "\":{\"stall\":" + std::to_string(total * 6 / 10) +
                   ",\"seconds\":300,\"count\":1}}");
    run_ok(dev, std::string("echo ") + CRASHPOINT_LIB +
                    " > /etc/ld.so.preload && head -c 8 /dev/zero > /run/crash.counter");
    long long at = dev.kill_when_file_reaches(
        "echo \"$$ /run/crash.counter 0 /run/crash.log sizes\" > /run/crashpoint; exec corvane -u -p 1 "
        ">/dev/null 2>&1",
        partial, total * 6 / 10 - (1 << 20));
    run_ok(dev, "rm -f /etc/ld.so.preload /run/crashpoint");
    long long flushed = -1;
    {
        std::istringstream in(dev.read("/run/crash.log"));
        for (std::string l; std::getline(in, l);)
            if (l.find(" fdatasync " + partial + " size=") != std::string::npos)
                flushed = std::stoll(l.substr(l.rfind('=') + 1));
    }
    if (at < 0 || flushed < 0) throw std::runtime_error("the killed run did not get to 60 %");
    auto cut = Device::copy_of(dev);
    run_ok(*cut, "truncate -s " + std::to_string(flushed) + " " + shell_quote(partial));
    auto cut_svc = std::make_unique<Service>(*cut, o);
    struct Case {
        const char* what;
        Device& d;
        Service& s;
        double goal;
    } cases[] = {
        {"killed at 60 %, same boot: share of the package fetched again", dev, svc, 0.42},
        {"power cut at 60 %, new boot: share fetched again (goal 40 % + 16 MiB)", *cut, *cut_svc,
         0.40 + static_cast<double>(settings::kPartialFlushBytes) / total},
    };
    for (auto& c : cases) {
        c.s.set_faults("{}");
        c.s.clear_log();
        bool done = update_ok(c.d);
        long long from = resumed_from(c.s);
        double share = from < 0 ? 1.0 : static_cast<double>(total - from) / total;
        printf("  %s: %s, resumed from byte %lld, fetched %.3f of the package\n", c.what,
               done ? "installed" : "FAILED", from, share);
        ok = ok && done;
        bench::ratio_figure(c.what, std::to_string(total - from), std::to_string(total), share, c.goal);
        ok = ok && share <= c.goal;
    }
    return ok ? 0 : 1;
}
