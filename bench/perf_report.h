// Reading `perf report --stdio --children --sort sym -g none -q`: the share
// of the samples spent in and below one function.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

namespace bench {

// The largest share (percent) of a line naming sym, whole (a name that only
// starts with it does not count; one followed by its arguments or a space
// does); 0 when no line does.
inline double perf_share(const std::string& report, const std::string& sym) {
    double share = 0;
    std::istringstream lines(report);
    for (std::string l; std::getline(lines, l);) {
        size_t at = l.find("] ");
        if (at == std::string::npos) continue;
        std::string name = l.substr(at + 2);
        size_t n = sym.size();
        if (name.compare(0, n, sym) != 0 || (name.size() > n && name[n] != '(' && name[n] != ' ')) continue;
        share = std::max(share, atof(l.c_str()));
    }
    return share;
}

}  // namespace bench
