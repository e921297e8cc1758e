// What run_timer (bench/timer) writes for one measured command, and the
// median the whole-run benchmarks compare.
#pragma once

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "median.h"

namespace bench {

// Seconds of wall and CPU time (all, then the command's own), peak resident
// KiB (its own, then the largest with its children), exit status.
struct Sample {
    double wall = 0, cpu = 0, own_cpu = 0;
    long own_peak = 0, peak = 0;
    int status = -1;
};

inline Sample parse_sample(const std::string& line) {
    std::istringstream in(line);
    Sample s;
    in >> s.wall >> s.cpu >> s.own_cpu >> s.own_peak >> s.peak >> s.status;
    if (!in) throw std::runtime_error("no timing in '" + line + "'");
    return s;
}

}  // namespace bench
