// Child programs: maintenance scripts and the re-run after a self-update
// (forkexecvp), and the package manager (forkexecvp_dpkg).
#pragma once

#include <cstdint>

// Keep every descriptor (the message pipe among them) in the child.
constexpr unsigned kForkKeepFds = 16;

// Runs file (searched along PATH when it holds no slash) with argv and the
// updater's environment, and waits for it. Without kForkKeepFds the child's
// standard streams are /dev/null and it holds nothing else. Returns the
// child's exit code, or -1 when it could not be started or was killed.
int forkexecvp(const char* file, char* const argv[], unsigned flags);

// The same for dpkg: a fixed non-interactive environment, standard error
// appended to the dpkg error log, and an estimated totalPercent message for
// every 2 seconds the child keeps running. size is the package's download
// size in bytes.
int forkexecvp_dpkg(const char* file, char* const argv[], uint64_t size);
