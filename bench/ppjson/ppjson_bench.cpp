// Reads every package entry of a generated update-config the way the planner
// does (name, version, depends, url, sign, size, dlkey, reboot, installSpace)
// through PPJson and through raw yyjson calls on the same document, and
// prints the timings and the ratios.
//
//   ppjson_bench [entries] [rounds per process] [processes]
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ppjson/ppjson.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string make_config(int entries) {
    std::string s =
        "{\"branchId\":7,\"kernel\":{\"packageName\":\"linux-image-vark\",\"version\":\"6.1.0-9\","
        "\"url\":\"pool/k.deb\",\"sign\":\"00\",\"size\":\"40M\"},\"packages\":[";
    char buf[1024];
    for (int i = 0; i < entries; ++i) {
        int n = snprintf(buf, sizeof buf,
                         "%s{\"packageName\":\"vark-pkg-%05d\",\"version\":\"%d.%d.%d-%d\","
                         "\"depends\":[\"vark-pkg-%05d\",\"vark-pkg-%05d\"],"
                         "\"url\":\"https://cdn.example.invalid/pool/main/v/vark-pkg-%05d_%d.%d_arm64.deb\","
                         "\"sign\":\"%064x\",\"size\":\"%d.%dM\",%s\"reboot\":%d,"
                         "\"installSpace\":\"%dK\",\"description\":\"package number %d\"}",
                         i ? "," : "", i, i % 7, i % 13, i % 100, i % 3, i > 0 ? i - 1 : 0, i / 2, i, i % 7,
                         i % 13, i, i % 50, i % 10, (i % 4) ? "\"dlkey\":\"k3y\"," : "", (i % 17) ? 0 : 2,
                         i % 900 + 16, i);
        s.append(buf, n);
    }
    s += "]}";
    return s;
}

// Sink for everything read, so no lookup can be optimised away.
struct Sink {
    uint64_t acc = 0;
    void text(const char* s) {
        if (s) acc += static_cast<unsigned char>(s[0]) + strlen(s);
    }
    void num(long v) { acc += static_cast<uint64_t>(v); }
};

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

void read_raw_mut(yyjson_mut_val* root, Sink& k) {
    yyjson_mut_val* pkgs = yyjson_mut_obj_get(root, "packages");
    size_t idx, max;
    yyjson_mut_val* e;
    yyjson_mut_arr_foreach(pkgs, idx, max, e) {
        yyjson_mut_val* name = yyjson_mut_obj_get(e, "packageName");
        yyjson_mut_val* version = yyjson_mut_obj_get(e, "version");
        if (!yyjson_mut_is_str(name) || !yyjson_mut_is_str(version)) continue;
        k.text(yyjson_mut_get_str(name));
        k.text(yyjson_mut_get_str(version));
        yyjson_mut_val* deps = yyjson_mut_obj_get(e, "depends");
        size_t di, dm;
        yyjson_mut_val* d;
        yyjson_mut_arr_foreach(deps, di, dm, d) {
            if (yyjson_mut_is_str(d)) k.text(yyjson_mut_get_str(d));
        }
        yyjson_mut_val* v;
        v = yyjson_mut_obj_get(e, "url");
        k.text(yyjson_mut_is_str(v) ? yyjson_mut_get_str(v) : "");
        v = yyjson_mut_obj_get(e, "sign");
        k.text(yyjson_mut_is_str(v) ? yyjson_mut_get_str(v) : "");
        v = yyjson_mut_obj_get(e, "size");
        k.text(yyjson_mut_is_str(v) ? yyjson_mut_get_str(v) : "");
        v = yyjson_mut_obj_get(e, "dlkey");
        k.text(yyjson_mut_is_str(v) ? yyjson_mut_get_str(v) : nullptr);
        v = yyjson_mut_obj_get(e, "reboot");
        k.num(yyjson_mut_is_int(v) ? yyjson_mut_get_int(v) : 0);
        v = yyjson_mut_obj_get(e, "installSpace");
        k.text(yyjson_mut_is_str(v) ? yyjson_mut_get_str(v) : "");
    }
}

// The planner's reading pattern, for either handle kind: one lookup per
// field, as in the raw reader.
template <typename H>
void read_ppjson(H& root, Sink& k) {
    auto& pkgs = root["packages"];
    unsigned long n = pkgs.size();
    for (unsigned long i = 0; i < n; ++i) {
        auto& e = pkgs[i];
        auto& name = e["packageName"];
        auto& version = e["version"];
        if (!name.isString() || !version.isString()) continue;
        k.text(name.asCString(""));
        k.text(version.asCString(""));
        auto& deps = e["depends"];
        unsigned long dn = deps.size();
        for (unsigned long j = 0; j < dn; ++j) {
            auto& d = deps[j];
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

// The fastest round: the least disturbed by other load on the machine.
double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each round's own ratio, for rounds [from, to). The machine's speed drifts
// between rounds; within one round both readers run back to back, so their
// ratio is what stays comparable.
std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& peer, size_t from,
                           size_t to) {
    std::vector<double> r;
    for (size_t i = from; i < to; ++i) r.push_back(ours[i] / peer[i]);
    return r;
}

// The timings of every round, one list per measurement.
enum Series { kParseRaw, kParsePp, kRaw, kFirst, kAgain, kMutRaw, kMutFirst, kMutAgain, kSeries };
using Samples = std::vector<std::vector<double>>;

// Runs the rounds; false when the readers disagree.
bool run_rounds(const std::string& text, int rounds, Samples& t) {
    t.assign(kSeries, {});
    uint64_t check_raw = 0, check[5] = {};
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        yyjson_doc* rdoc = yyjson_read(text.data(), text.size(), 0);
        t[kParseRaw].push_back(ms_since(t0));
        if (!rdoc) return false;
        Sink s_raw;
        t0 = Clock::now();
        read_raw(yyjson_doc_get_root(rdoc), s_raw);
        t[kRaw].push_back(ms_since(t0));
        check_raw = s_raw.acc;
        yyjson_doc_free(rdoc);

        PPJson::Document doc;
        PPJson::Value root;
        t0 = Clock::now();
        if (!doc.parse(text.data(), text.size(), root, 0)) return false;
        t[kParsePp].push_back(ms_since(t0));
        Sink s_first, s_again;
        t0 = Clock::now();
        read_ppjson(root, s_first);
        t[kFirst].push_back(ms_since(t0));
        t0 = Clock::now();
        read_ppjson(root, s_again);
        t[kAgain].push_back(ms_since(t0));

        // The planner's working copy is a mutable deep copy of the document.
        PPJson::MutDocument mdoc;
        PPJson::MutValue work(mdoc);
        work = root;
        Sink s_mraw, s_mfirst, s_magain;
        t0 = Clock::now();
        read_raw_mut(work.val, s_mraw);
        t[kMutRaw].push_back(ms_since(t0));
        t0 = Clock::now();
        read_ppjson(work, s_mfirst);
        t[kMutFirst].push_back(ms_since(t0));
        t0 = Clock::now();
        read_ppjson(work, s_magain);
        t[kMutAgain].push_back(ms_since(t0));
        uint64_t got[5] = {s_first.acc, s_again.acc, s_mraw.acc, s_mfirst.acc, s_magain.acc};
        for (int i = 0; i < 5; ++i) check[i] = got[i];
    }
    for (uint64_t c : check)
        if (c != check_raw) return false;
    return true;
}

// Runs the rounds in a child process and appends what it measured; false if
// the child failed. Every process lays out its memory anew, and how the
// documents and caches fall into the caches of the machine changes the
// figures from one process to the next more than anything within one.
bool run_in_child(const std::string& text, int rounds, Samples& all) {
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
        // A first round fills the heap, as a long-running
        // program has; it is not counted.
        Samples t;
        bool ok = run_rounds(text, 1, t) && run_rounds(text, rounds, t);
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

}  // namespace

int main(int argc, char** argv) {
    int entries = argc > 1 ? atoi(argv[1]) : 5000;
    int rounds = argc > 2 ? atoi(argv[2]) : 11;
    int procs = argc > 3 ? atoi(argv[3]) : 8;
    if (entries <= 0 || rounds <= 0 || procs <= 0) {
        fprintf(stderr, "usage: %s [entries] [rounds per process] [processes]\n", argv[0]);
        return 2;
    }
    std::string text = make_config(entries);
    Samples t(kSeries);
    for (int p = 0; p < procs; ++p) {
        if (!run_in_child(text, rounds, t)) {
            fprintf(stderr, "a measuring process failed (document did not parse, or the readers disagree)\n");
            return 1;
        }
    }
    size_t n = t[kRaw].size();
    std::vector<double> parse_read_raw, parse_read_pp;
    for (size_t r = 0; r < n; ++r) {
        parse_read_raw.push_back(t[kParseRaw][r] + t[kRaw][r]);
        parse_read_pp.push_back(t[kParsePp][r] + t[kFirst][r]);
    }
    printf("update-config: %d package entries, %zu bytes; %d processes of %d rounds\n", entries, text.size(),
           procs, rounds);
    printf("times: best round; ratio: median of all rounds' own ratios (range: medians per process)\n");
    auto row = [&](const char* what, const std::vector<double>& peer, const std::vector<double>& ours,
                   const char* goal) {
        double lo = 1e300, hi = 0;
        for (int p = 0; p < procs; ++p) {
            double m = median(
                ratios(ours, peer, static_cast<size_t>(p) * rounds, static_cast<size_t>(p + 1) * rounds));
            lo = std::min(lo, m);
            hi = std::max(hi, m);
        }
        printf("  %-20s raw yyjson %8.3f ms   PPJson %8.3f ms   ratio %.2f (%.2f-%.2f)%s\n", what, best(peer),
               best(ours), median(ratios(ours, peer, 0, peer.size())), lo, hi, goal);
    };
    row("parse", t[kParseRaw], t[kParsePp], "");
    printf("read-only document:\n");
    row("first-time lookups", t[kRaw], t[kFirst], " (goal <= 3)");
    row("repeated lookups", t[kRaw], t[kAgain], " (goal <= 1.5)");
    row("parse + first read", parse_read_raw, parse_read_pp, "");
    printf("mutable working copy:\n");
    row("first-time lookups", t[kMutRaw], t[kMutFirst], "");
    row("repeated lookups", t[kMutRaw], t[kMutAgain], "");
    return 0;
}
