// The step loop of the device-side test drivers: the arguments from first
// on are a script of steps separated by ";" arguments, each run by the
// driver's step function in order. A driver adds a step by handling one
// more name in that function (and in its usage comment).
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace driver {

using Args = std::vector<std::string>;

// step(args) returns -1 to go on, or the driver's exit status, which ends
// the script. Empty steps (";" twice, or at either end) are skipped. The
// status is 0 when every step went on.
template <class Step>
int run_steps(int argc, char** argv, int first, Step step) {
    Args cur;
    for (int i = first; i <= argc; ++i) {
        if (i < argc && strcmp(argv[i], ";") != 0) {
            cur.push_back(argv[i]);
            continue;
        }
        if (cur.empty()) continue;
        int rc = step(cur);
        if (rc >= 0) return rc;
        cur.clear();
    }
    return 0;
}

}  // namespace driver
