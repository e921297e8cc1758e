// Facts about running processes, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace util {

// Reads the link /proc/<pid>/exe into buf. Returns the path's length, with
// the text terminated, when it is below size; -1 when the link cannot be read
// or the path does not fit (buf then holds no terminated text).
long get_exe_path_by_pid(pid_t pid, char* buf, size_t size);

}  // namespace util
