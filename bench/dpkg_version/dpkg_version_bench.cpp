// Parses and compares 1,000,000 pairs of real version texts with
// dpkg_compare_version_string and with libdpkg (parseversion and
// dpkg_version_compare), in one run; prints the time per pair of each and
// the ratio ours / libdpkg (goal: at most 1.0).
//
// The texts are the versions in this machine's status file (only read),
// plus a built-in sample of real Debian versions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "figure.h"
#include "libdpkg_peer.h"
#include "packages/dpkg_version.h"

namespace {

constexpr size_t kPairs = 1000000;
constexpr int kRounds = 5;
// libdpkg's parser allocates from a pool that only a release empties; do
// that as often as a dpkg run would go through a few thousand versions.
constexpr size_t kReleaseEvery = 10000;

const char* const kSample[] = {
    "3.134",
    "2.36-9+deb12u4",
    "1:2.38.1-5+deb12u1",
    "12.2.0-14",
    "1.21.23",
    "2:8.2.3995-1+deb12u2",
    "252.30-1~deb12u2",
    "3.0.15-1~deb12u1",
    "7.88.1-10+deb12u8",
    "1:9.2p1-2+deb12u3",
    "5.2.15-2+b7",
    "0.8.7-1",
    "2.1.27+dfsg2-3.1",
    "1.4.0~rc1-2",
    "6.1.0-26",
    "20230311",
    "1:1.2.13.dfsg-1",
    "4.13.1-0.2",
    "0.0~git20220526.3db6cd0-1",
    "2.40.0-1~bpo12+1",
    "1:2.4.57-2",
    "3.11.2-6+deb12u3",
    "5.36.0-7+deb12u1",
    "1.12.1-4",
    "2022.2.0-0ubuntu1.1",
    "1:4.3+git20210929.1a0f4f4-1",
    "0.187-1",
    "10.2.1-6",
    "2:1.02.185-2",
    "1.3.1-5+b1",
};

std::vector<std::string> version_texts() {
    std::set<std::string> seen(std::begin(kSample), std::end(kSample));
    std::ifstream in("/var/lib/dpkg/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 9, "Version: ") == 0) seen.insert(line.substr(9));
    }
    return {seen.begin(), seen.end()};
}

using Pairs = std::vector<std::pair<const char*, const char*>>;

template <typename F>
double ns_per_pair(const Pairs& pairs, F compare, long* sum) {
    long s = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < pairs.size(); ++i) s += compare(pairs[i].first, pairs[i].second, i);
    auto t1 = std::chrono::steady_clock::now();
    *sum = s;
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / pairs.size();
}

}  // namespace

int main() {
    const std::vector<std::string> texts = version_texts();
    std::mt19937 rng(12345);
    std::uniform_int_distribution<size_t> pick(0, texts.size() - 1);
    std::vector<std::pair<const char*, const char*>> pairs(kPairs);
    for (auto& p : pairs) p = {texts[pick(rng)].c_str(), texts[pick(rng)].c_str()};

    // Both must give the same answers before their speed means anything.
    size_t disagree = 0, rejected = 0;
    for (const auto& p : pairs) {
        int ours = dpkg_compare_version_string(p.first, p.second);
        if (ours == -100) ++rejected;
        if (ours != libdpkg_compare(p.first, p.second)) ++disagree;
    }
    libdpkg_release();

    // Rounds alternate between the two, and each keeps its best round, so a
    // busy moment of the machine does not land on one side only.
    long ours_sum = 0, peer_sum = 0;
    double ours = 1e30, peer = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        peer = std::min(peer, ns_per_pair(
                                  pairs,
                                  [](const char* a, const char* b, size_t i) {
                                      int res = libdpkg_compare(a, b);
                                      if (i % kReleaseEvery == kReleaseEvery - 1) libdpkg_release();
                                      return res;
                                  },
                                  &peer_sum));
        libdpkg_release();
        ours = std::min(
            ours,
            ns_per_pair(
                pairs, [](const char* a, const char* b, size_t) { return dpkg_compare_version_string(a, b); },
                &ours_sum));
    }

    printf("version texts: %zu distinct, pairs: %zu, best of %d rounds\n", texts.size(), pairs.size(),
           kRounds);
    printf("answers: %zu disagreements, %zu rejected pairs, checksums %ld / %ld\n", disagree, rejected,
           ours_sum, peer_sum);
    const double ms = pairs.size() / 1e6;  // ns per pair to ms for all pairs
    printf("dpkg_compare_version_string: %7.1f ns/pair, %7.1f ms in all\n", ours, ours * ms);
    printf("libdpkg parse + compare:     %7.1f ns/pair, %7.1f ms in all\n", peer, peer * ms);
    printf("ratio ours / libdpkg: %.3f (goal: at most 1.0)\n", ours / peer);
    bench::ratio_figure("version order: dpkg_compare_version_string / libdpkg",
                        bench::fmt("%.1f ns/pair", ours), bench::fmt("%.1f ns/pair", peer), ours / peer, 1.0);
    return disagree == 0 ? 0 : 1;
}
