// Shell commands run the way system(3) runs them, but without handing the
// child any descriptor above standard error; and the descriptor clean-up of
// every child the program starts.
#pragma once

namespace util {

// Runs command through "/bin/sh -c" with this process's environment and
// waits for it. The child closes every descriptor above 2 before the exec:
// libraries open sockets and socket pairs that no close-on-exec flag of
// ours reaches. Returns the wait status as system(3) does (-1 when the
// child cannot be made, 127 << 8 when the shell cannot be run).
int run_shell(const char* command);

// Closes every descriptor from lowest upward, for a child between fork and
// exec (async-signal-safe: one close_range call, or a close loop where the
// kernel lacks it).
void close_from(int lowest);

}  // namespace util
