// Options and marker files of the program's start-up.
#pragma once

#include "app/update_run.h"

// Parse goes on into the run.
constexpr int kContinueRun = -1;

// Parses the options in command-line order, each taking effect when it is
// reached. Returns kContinueRun, or the exit status when an option ends the
// run (-V, -R, a bad option or a missing argument).
int parse_options(int argc, char** argv, RunFlags& flags);

// The root-owned marker files in /tmp add to what the options said.
void read_marker_files(RunFlags& flags);
