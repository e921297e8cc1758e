// The one machine-read line a benchmark prints for each of its figures,
// beside its own human-readable output. scripts/bench collects these lines
// from every benchmark into the table of bench/README.md:
//
//   FIGURE<TAB>what<TAB>ours<TAB>peer<TAB>ratio<TAB>goal<TAB>met
//
// A figure without a peer (a peak memory size) has "-" as peer and ratio;
// a figure without a goal has "-" as goal and met.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

inline std::string fmt(const char* format, double v) {
    char b[64];
    snprintf(b, sizeof b, format, v);
    return b;
}

inline void figure(const std::string& what, const std::string& ours, const std::string& peer,
                   const std::string& ratio, const std::string& goal, const char* met) {
    printf("FIGURE\t%s\t%s\t%s\t%s\t%s\t%s\n", what.c_str(), ours.c_str(), peer.c_str(), ratio.c_str(),
           goal.c_str(), met);
    fflush(stdout);
}

// A ratio figure with an upper bound as its goal (goal <= 0: none).
inline void ratio_figure(const std::string& what, const std::string& ours, const std::string& peer,
                         double ratio, double goal) {
    figure(what, ours, peer, fmt("%.3f", ratio), goal > 0 ? "<= " + fmt("%g", goal) : "-",
           goal > 0 ? (ratio <= goal ? "met" : "NOT met") : "-");
}

}  // namespace bench
