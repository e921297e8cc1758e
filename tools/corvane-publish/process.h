// Child programs of the publisher (dpkg-deb), run without a shell.
#pragma once

#include <string>
#include <vector>

namespace publish {

// Runs a program without a shell (file names never reach one) and returns
// its exit status, or -1 when it cannot be run; out receives its standard
// output, err its standard error.
int run_capture(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace publish
