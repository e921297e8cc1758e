// The JSON work of a check run on a generated update-config: parse it, plan
// in list mode (do_update_packages), build the check document and write it
// (the releases that follow, of the update-config and the check document,
// are timed apart);
// against the same work written directly on yyjson (yyjson_peer.cpp), which
// walks the planner's passes over a mutable working copy with yyjson's
// iterators and removes settled entries through them. Each update-config is
// planned in the best order (every entry after the entries it depends on:
// one pass) and the worst (every entry before them: a pass per level of the
// dependency tree). Also timed, for comparison only: the planner's passes
// walked literally on a PPJson working copy (tests/packages/planner_model.h),
// and the read-only reads of every entry through Value handles against raw
// yyjson reads. The signature check before the parse is the same on both
// sides and no JSON work, so the text timed is the update-config's JSON.
//
//   ppjson_bench [rounds per process] [processes] [entries...]
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "figure.h"
#include "median.h"
#include "packages/planner.h"
#include "packages/planner_model.h"
#include "ppjson/ppjson.h"
#include "runtime/state.h"
#include "yyjson_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kKernelVersion[] = "6.1.0-9-arm64";

std::string pkg_name(int k) {
    char buf[32];
    snprintf(buf, sizeof buf, "vark-pkg-%05d", k);
    return buf;
}

std::string offered_version(int k) { return std::to_string(2 + k % 3) + "." + std::to_string(k % 13) + "-1"; }

// Entry k depends on its parent in a binary tree of all entries and every
// fifth one on the root package too; a third of the packages is installed
// at the offered version (settled without work), a third at an older one,
// a third not at all. worst lists the entries backwards.
std::string make_config(int entries, bool worst) {
    std::string s =
        "{\"branchId\":7,\"corvane\":{\"packageName\":\"corvane\",\"version\":\"1.0.13\","
        "\"url\":\"https://cdn.corvane.invalid/pool/main/c/corvane/corvane_1.0.13_arm64.deb\","
        "\"sign\":\"5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592\",\"dlkey\":\"k3y\"},"
        "\"kernel\":{\"packageName\":\"linux-image-vark\",\"version\":\"6.1.0-10-arm64\","
        "\"url\":\"https://cdn.corvane.invalid/pool/main/l/linux/linux-image-vark_6.1.0-10_arm64.deb\","
        "\"sign\":\"7d793037a0760186574b0282f2f435e77d793037a0760186574b0282f2f435e7\",\"size\":\"48.5M\"},"
        "\"preupdate\":{\"url\":\"https://cdn.corvane.invalid/scripts/pre.sh\",\"sign\":\"00aa\"},"
        "\"postupdate\":{\"url\":\"https://cdn.corvane.invalid/scripts/post.sh\",\"sign\":\"00bb\"},"
        "\"packages\":[";
    char buf[1024];
    for (int n = 0; n < entries; ++n) {
        int k = worst ? entries - 1 - n : n;
        std::string deps;
        if (k > 0) deps = "\"" + pkg_name((k - 1) / 2) + "\"";
        if (k > 2 && k % 5 == 0) deps += ",\"" + pkg_name(0) + "\"";
        std::string name = pkg_name(k), version = offered_version(k);
        int len =
            snprintf(buf, sizeof buf,
                     "%s{\"packageName\":\"%s\",\"version\":\"%s\",\"depends\":[%s],"
                     "\"url\":\"https://cdn.corvane.invalid/pool/main/v/%s/%s_%s_arm64.deb\","
                     "\"sign\":\"%08x%056d\",\"size\":\"%d.%dM\",%s\"reboot\":%d,\"installSpace\":\"%dK\"}",
                     n ? "," : "", name.c_str(), version.c_str(), deps.c_str(), name.c_str(), name.c_str(),
                     version.c_str(), static_cast<unsigned>(k) * 2654435761u, k, k % 40, k % 10,
                     (k % 4) ? "\"dlkey\":\"k3y\"," : "", (k % 17) ? 0 : 2, k % 900 + 16);
        s.append(buf, static_cast<size_t>(len));
    }
    return s + "]}";
}

void install_packages(int entries) {
    g_deb_list.clear();
    for (int k = 0; k < entries; ++k) {
        if (k % 3 == 0) g_deb_list[pkg_name(k)] = offered_version(k);
        if (k % 3 == 1) g_deb_list[pkg_name(k)] = "1." + std::to_string(k % 13) + "-1";
    }
}

// What a check run leaves behind when its text is written: the parsed
// update-config with its handles, which the program keeps until it ends,
// and the check document, which goes when the check run returns. Both are
// released after the text is out, so they are timed apart.
struct Kept {
    PPJson::Document cfg_doc;
    PPJson::Value cfg;
    std::unique_ptr<PPJson::MutDocument> check_doc;
    std::unique_ptr<PPJson::MutValue> check;
    yyjson_doc* peer_cfg = nullptr;
    yyjson_mut_doc* peer_check = nullptr;

    void release() {
        check.reset();
        check_doc.reset();
        cfg.clear_data();
        if (peer_check) yyjson_mut_doc_free(peer_check);
        if (peer_cfg) yyjson_doc_free(peer_cfg);
        peer_check = nullptr;
        peer_cfg = nullptr;
    }
    ~Kept() { release(); }
};

// The check run of the program on PPJson, with the given planner.
template <typename Plan>
char* check_run(const std::string& text, Plan plan, Kept& kept, size_t* len) {
    PPJson::Value& cfg = kept.cfg;
    if (!kept.cfg_doc.parse(text.data(), text.size(), cfg, 0)) return nullptr;
    kept.check_doc = std::make_unique<PPJson::MutDocument>();
    kept.check = std::make_unique<PPJson::MutValue>(*kept.check_doc);
    PPJson::MutValue& r = *kept.check;
    r["kernel"] = cfg["kernel"];
    r["kernel"]["currentVersion"] = kKernelVersion;
    r["reqid"] = "bench-request";
    int64_t n = plan(cfg, *kept.check_doc, r["packages"]);
    if (n < 0) r["errno"] = 0x1F0004;
    r["result"] = n < 0 ? "fail" : "succ";
    unsigned long out_len = 0;
    char* json = kept.check_doc->write(r, &out_len);
    *len = out_len;
    return json;
}

int64_t plan_real(PPJson::Value& cfg, PPJson::MutDocument& d, PPJson::MutValue& out) {
    bool reboot = false;
    return do_update_packages(cfg, true, d, out, reboot);
}

int64_t plan_literal(PPJson::Value& cfg, PPJson::MutDocument& d, PPJson::MutValue& out) {
    return planner_model::list_packages(cfg, d, out);
}

// Sink for everything read, so no lookup can be optimised away.
struct Sink {
    uint64_t acc = 0;
    void text(const char* s) {
        if (s) acc += static_cast<unsigned char>(s[0]) + strlen(s);
    }
    void num(long v) { acc += static_cast<uint64_t>(v); }
};

// Every entry read the way the planner's handling does, on raw yyjson.
void read_raw(yyjson_val* root, Sink& k) {
    yyjson_val* pkgs = yyjson_obj_get(root, "packages");
    size_t idx, max;
    yyjson_val* e;
    yyjson_arr_foreach(pkgs, idx, max, e) {
        yyjson_val* name = yyjson_obj_get(e, "packageName");
        yyjson_val* version = yyjson_obj_get(e, "version");
        if (!yyjson_is_str(name) || !yyjson_is_str(version)) continue;
        k.text(yyjson_get_str(name));
        k.text(yyjson_get_str(version));
        yyjson_val* deps = yyjson_obj_get(e, "depends");
        size_t di, dm;
        yyjson_val* d;
        yyjson_arr_foreach(deps, di, dm, d) {
            if (yyjson_is_str(d)) k.text(yyjson_get_str(d));
        }
        yyjson_val* v;
        v = yyjson_obj_get(e, "url");
        k.text(yyjson_is_str(v) ? yyjson_get_str(v) : "");
        v = yyjson_obj_get(e, "sign");
        k.text(yyjson_is_str(v) ? yyjson_get_str(v) : "");
        v = yyjson_obj_get(e, "size");
        k.text(yyjson_is_str(v) ? yyjson_get_str(v) : "");
        v = yyjson_obj_get(e, "dlkey");
        k.text(yyjson_is_str(v) ? yyjson_get_str(v) : nullptr);
        v = yyjson_obj_get(e, "reboot");
        k.num(yyjson_is_int(v) ? yyjson_get_int(v) : 0);
        v = yyjson_obj_get(e, "installSpace");
        k.text(yyjson_is_str(v) ? yyjson_get_str(v) : "");
    }
}

// The same reads through Value handles.
void read_ppjson(PPJson::Value& root, Sink& k) {
    PPJson::Value& pkgs = root["packages"];
    unsigned long n = pkgs.size();
    for (unsigned long i = 0; i < n; ++i) {
        PPJson::Value& e = pkgs[i];
        PPJson::Value& name = e["packageName"];
        PPJson::Value& version = e["version"];
        if (!name.isString() || !version.isString()) continue;
        k.text(name.asCString(""));
        k.text(version.asCString(""));
        PPJson::Value& deps = e["depends"];
        unsigned long dn = deps.size();
        for (unsigned long j = 0; j < dn; ++j) {
            PPJson::Value& d = deps[j];
            if (d.isString()) k.text(d.asCString(""));
        }
        k.text(e["url"].asCString(""));
        k.text(e["sign"].asCString(""));
        k.text(e["size"].asCString(""));
        k.text(e["dlkey"].asCString(nullptr));
        k.num(e["reboot"].asInt(0));
        k.text(e["installSpace"].asCString(""));
    }
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

using bench::median;

// The timings of every round, one list per measurement.
// Each check-run series is followed by the same runs with the releases.
enum Series {
    kPeerBest,
    kRealBest = kPeerBest + 2,
    kLiteralBest = kRealBest + 2,
    kPeerWorst = kLiteralBest + 2,
    kRealWorst = kPeerWorst + 2,
    kLiteralWorst = kRealWorst + 2,
    kRawRead = kLiteralWorst + 2,
    kFirstRead,
    kAgainRead,
    kSeries
};
using Samples = std::vector<std::vector<double>>;

// One timed check run, up to its written text and with the releases that
// follow (into[0], into[1]); false when it failed or wrote other text than
// the peer.
template <typename Run>
bool timed(Run run, const std::string& expected, std::vector<double>* into) {
    size_t len = 0;
    Kept kept;
    auto t0 = Clock::now();
    char* json = run(kept, &len);
    into[0].push_back(ms_since(t0));
    kept.release();
    into[1].push_back(ms_since(t0));
    bool same = json && expected.size() == len && memcmp(json, expected.data(), len) == 0;
    free(json);
    return same;
}

bool run_rounds(const std::string& best, const std::string& worst, int rounds, Samples& t) {
    t.assign(kSeries, {});
    for (int r = 0; r < rounds; ++r) {
        for (int order = 0; order < 2; ++order) {
            const std::string& text = order ? worst : best;
            size_t len = 0;
            std::string expected;
            {
                Kept kept;
                char* peer = peer_check_run(text, kKernelVersion, &len, &kept.peer_cfg, &kept.peer_check);
                if (!peer) return false;
                expected.assign(peer, len);
                free(peer);
            }
            int base = order ? kPeerWorst : kPeerBest;
            auto peer = [&](Kept& k, size_t* l) {
                return peer_check_run(text, kKernelVersion, l, &k.peer_cfg, &k.peer_check);
            };
            auto real = [&](Kept& k, size_t* l) { return check_run(text, plan_real, k, l); };
            auto literal = [&](Kept& k, size_t* l) { return check_run(text, plan_literal, k, l); };
            bool ok = timed(peer, expected, &t[base]) && timed(real, expected, &t[base + 2]) &&
                      timed(literal, expected, &t[base + 4]);
            if (!ok) return false;
        }
        yyjson_doc* rdoc = yyjson_read(best.data(), best.size(), 0);
        PPJson::Document doc;
        PPJson::Value root;
        if (!rdoc || !doc.parse(best.data(), best.size(), root, 0)) return false;
        Sink raw, first, again;
        auto t0 = Clock::now();
        read_raw(yyjson_doc_get_root(rdoc), raw);
        t[kRawRead].push_back(ms_since(t0));
        t0 = Clock::now();
        read_ppjson(root, first);
        t[kFirstRead].push_back(ms_since(t0));
        t0 = Clock::now();
        read_ppjson(root, again);
        t[kAgainRead].push_back(ms_since(t0));
        yyjson_doc_free(rdoc);
        if (first.acc != raw.acc || again.acc != raw.acc) return false;
    }
    return true;
}

// Runs the rounds in a child process and appends what it measured; false if
// the child failed. Every process lays out its memory anew, which moves the
// figures more than anything within one process does.
bool run_in_child(const std::string& best, const std::string& worst, int rounds, Samples& all) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        // A first round, not counted, fills the heap as a running program has.
        Samples t;
        bool ok = run_rounds(best, worst, 1, t) && run_rounds(best, worst, rounds, t);
        for (int k = 0; ok && k < kSeries; ++k)
            ok = write(fds[1], t[k].data(), t[k].size() * sizeof(double)) ==
                 static_cast<ssize_t>(t[k].size() * sizeof(double));
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    std::vector<double> got(static_cast<size_t>(rounds) * kSeries);
    size_t want = got.size() * sizeof(double), have = 0;
    while (have < want) {
        ssize_t n = read(fds[0], reinterpret_cast<char*>(got.data()) + have, want - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (have != want || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    for (int k = 0; k < kSeries; ++k)
        all[k].insert(all[k].end(), got.begin() + k * rounds, got.begin() + (k + 1) * rounds);
    return true;
}

// Within one round both sides run back to back, so each round's own ratio
// is what stays comparable while the machine's speed drifts.
void row(const char* what, const std::vector<double>& peer, const std::vector<double>& ours, int procs,
         int rounds, double goal, int entries) {
    std::vector<double> all;
    double lo = 1e300, hi = 0;
    for (int p = 0; p < procs; ++p) {
        std::vector<double> r;
        for (int i = p * rounds; i < (p + 1) * rounds; ++i) r.push_back(ours[i] / peer[i]);
        all.insert(all.end(), r.begin(), r.end());
        lo = std::min(lo, median(r));
        hi = std::max(hi, median(r));
    }
    double m = median(all);
    printf("  %-34s peer %8.3f ms  PPJson %8.3f ms  ratio %.2f (%.2f-%.2f)", what, median(peer), median(ours),
           m, lo, hi);
    if (goal > 0)
        printf("  goal <= %.1f: %s\n", goal, m <= goal ? "met" : "NOT met");
    else
        printf("  (no goal)\n");
    bench::ratio_figure("PPJson " + std::string(what) + ", " + std::to_string(entries) + " entries / yyjson",
                        bench::fmt("%.3f ms", median(ours)), bench::fmt("%.3f ms", median(peer)), m, goal);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 9;
    int procs = argc > 2 ? atoi(argv[2]) : 6;
    std::vector<int> sizes;
    for (int a = 3; a < argc; ++a) sizes.push_back(atoi(argv[a]));
    if (sizes.empty()) sizes = {2000, 10000};
    bool usage = rounds <= 0 || procs <= 0;
    for (int n : sizes) usage = usage || n <= 0;
    if (usage) {
        fprintf(stderr, "usage: %s [rounds per process] [processes] [entries...]\n", argv[0]);
        return 2;
    }
    printf("check run: parse, list-mode planning, check document written; %d processes of %d rounds\n", procs,
           rounds);
    printf("times: medians; ratio: median of the rounds' own ratios (range: medians per process)\n");
    for (int n : sizes) {
        std::string best = make_config(n, false), worst = make_config(n, true);
        install_packages(n);
        Samples t(kSeries);
        for (int p = 0; p < procs; ++p) {
            if (!run_in_child(best, worst, rounds, t)) {
                fprintf(stderr,
                        "a measuring process failed (a run failed, or its text differs from the peer's)\n");
                return 1;
            }
        }
        double goal = n <= 2000 ? 1.5 : 2.0;
        printf("%d package entries (%zu bytes):\n", n, best.size());
        row("check run, best order", t[kPeerBest], t[kRealBest], procs, rounds, goal, n);
        row("check run, worst order", t[kPeerWorst], t[kRealWorst], procs, rounds, goal, n);
        row("check run and releases, best", t[kPeerBest + 1], t[kRealBest + 1], procs, rounds, 0, n);
        row("check run and releases, worst", t[kPeerWorst + 1], t[kRealWorst + 1], procs, rounds, 0, n);
        row("literal passes, best order", t[kPeerBest], t[kLiteralBest], procs, rounds, 0, n);
        row("literal passes, worst order", t[kPeerWorst], t[kLiteralWorst], procs, rounds, 0, n);
        row("read-only reads, first time", t[kRawRead], t[kFirstRead], procs, rounds, 0, n);
        row("read-only reads, again", t[kRawRead], t[kAgainRead], procs, rounds, 0, n);
    }
    return 0;
}
