// Reads every package entry of a generated update-config the way the planner
// does (name, version, depends, url, sign, size, dlkey, reboot, installSpace)
// through PPJson and through raw yyjson calls on the same document, and
// prints the timings and the ratios.
//
//   ppjson_bench [entries] [rounds]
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

// The median over the rounds of each round's own ratio. The machine's speed
// drifts between rounds; within one round both readers run back to back, so
// their ratio is what stays comparable.
double ratio(const std::vector<double>& ours, const std::vector<double>& peer) {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size(); ++i) r.push_back(ours[i] / peer[i]);
    std::sort(r.begin(), r.end());
    return r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int entries = argc > 1 ? atoi(argv[1]) : 5000;
    int rounds = argc > 2 ? atoi(argv[2]) : 41;
    if (entries <= 0 || rounds <= 0) {
        fprintf(stderr, "usage: %s [entries] [rounds]\n", argv[0]);
        return 2;
    }
    std::string text = make_config(entries);

    std::vector<double> t_parse_raw, t_parse_pp, t_raw, t_first, t_again;
    std::vector<double> t_mraw, t_mfirst, t_magain;
    uint64_t check_raw = 0, check_first = 0, check_again = 0, check_mraw = 0, check_mfirst = 0,
             check_magain = 0;

    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        yyjson_doc* rdoc = yyjson_read(text.data(), text.size(), 0);
        t_parse_raw.push_back(ms_since(t0));
        if (!rdoc) {
            fprintf(stderr, "generated document does not parse\n");
            return 1;
        }
        Sink s_raw;
        t0 = Clock::now();
        read_raw(yyjson_doc_get_root(rdoc), s_raw);
        t_raw.push_back(ms_since(t0));
        check_raw = s_raw.acc;
        yyjson_doc_free(rdoc);

        PPJson::Document doc;
        PPJson::Value root;
        t0 = Clock::now();
        if (!doc.parse(text.data(), text.size(), root, 0)) return 1;
        t_parse_pp.push_back(ms_since(t0));
        Sink s_first, s_again;
        t0 = Clock::now();
        read_ppjson(root, s_first);
        t_first.push_back(ms_since(t0));
        t0 = Clock::now();
        read_ppjson(root, s_again);
        t_again.push_back(ms_since(t0));
        check_first = s_first.acc;
        check_again = s_again.acc;

        // The planner's working copy is a mutable deep copy of the document.
        PPJson::MutDocument mdoc;
        PPJson::MutValue work(mdoc);
        work = root;
        Sink s_mraw, s_mfirst, s_magain;
        t0 = Clock::now();
        read_raw_mut(work.val, s_mraw);
        t_mraw.push_back(ms_since(t0));
        t0 = Clock::now();
        read_ppjson(work, s_mfirst);
        t_mfirst.push_back(ms_since(t0));
        t0 = Clock::now();
        read_ppjson(work, s_magain);
        t_magain.push_back(ms_since(t0));
        check_mraw = s_mraw.acc;
        check_mfirst = s_mfirst.acc;
        check_magain = s_magain.acc;
    }
    if (check_raw != check_first || check_raw != check_again || check_raw != check_mraw ||
        check_raw != check_mfirst || check_raw != check_magain) {
        fprintf(stderr, "readers disagree: %llu %llu %llu %llu %llu %llu\n", (unsigned long long)check_raw,
                (unsigned long long)check_first, (unsigned long long)check_again,
                (unsigned long long)check_mraw, (unsigned long long)check_mfirst,
                (unsigned long long)check_magain);
        return 1;
    }

    std::vector<double> t_parse_read_raw, t_parse_read_pp;
    for (int r = 0; r < rounds; ++r) {
        t_parse_read_raw.push_back(t_parse_raw[r] + t_raw[r]);
        t_parse_read_pp.push_back(t_parse_pp[r] + t_first[r]);
    }
    printf("update-config: %d package entries, %zu bytes; %d rounds\n", entries, text.size(), rounds);
    printf("times are the best round's, ratios the median of the rounds' own ratios\n");
    auto row = [](const char* what, const std::vector<double>& peer, const std::vector<double>& ours,
                  const char* goal) {
        printf("  %-20s raw yyjson %8.3f ms   PPJson %8.3f ms   ratio %.2f%s\n", what, best(peer), best(ours),
               ratio(ours, peer), goal);
    };
    row("parse", t_parse_raw, t_parse_pp, "");
    printf("read-only document:\n");
    row("first-time lookups", t_raw, t_first, " (goal <= 3)");
    row("repeated lookups", t_raw, t_again, " (goal <= 1.5)");
    row("parse + first read", t_parse_read_raw, t_parse_read_pp, "");
    printf("mutable working copy:\n");
    row("first-time lookups", t_mraw, t_mfirst, "");
    row("repeated lookups", t_mraw, t_magain, "");
    return 0;
}
