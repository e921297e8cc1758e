// The power-cut harness the crash tests share: runs a command in a sandbox
// device under the crashpoint library (crashpoint.c), which numbers every
// call that changes the disk or starts a program and kills the whole
// process group just before call N; reads its log; and makes the device a
// power cut at that point could leave (every file created or emptied since
// its last flush, empty).
#pragma once

#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace crash {

inline long env_number(const char* name, long def) {
    const char* v = getenv(name);
    return v && *v ? strtol(v, nullptr, 10) : def;
}

// One counted call of the crashpoint log.
struct Call {
    unsigned long long n = 0;
    bool kill = false;
    std::string op, a, b;
};

inline std::vector<Call> parse_log(const std::string& text) {
    std::vector<Call> calls;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        Call c;
        std::string pid;
        l >> c.n >> pid >> c.op;
        if (c.op == "KILL") {
            c.kill = true;
            l >> c.op;
        }
        l >> c.a;
        l >> c.b;
        if (c.n) calls.push_back(c);
    }
    return calls;
}

inline bool under(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The files a power cut at the end of calls could leave empty: created or
// emptied, and not flushed since.
inline std::set<std::string> unflushed(const std::vector<Call>& calls) {
    std::set<std::string> open;
    for (const Call& c : calls) {
        if (c.kill) break;
        if (c.op == "create" || c.op == "trunc" || c.op == "truncate") {
            open.insert(c.a);
        } else if (c.op == "fsync" || c.op == "fdatasync") {
            open.erase(c.a);
        } else if (c.op == "sync") {
            open.clear();
        } else if (c.op == "rename") {
            std::set<std::string> moved;
            for (auto it = open.begin(); it != open.end();) {
                if (*it == c.a || under(*it, c.a)) {
                    moved.insert(c.b + it->substr(c.a.size()));
                    it = open.erase(it);
                } else if (*it == c.b || under(*it, c.b)) {
                    it = open.erase(it);  // replaced by what was renamed over it
                } else {
                    ++it;
                }
            }
            open.insert(moved.begin(), moved.end());
        } else if (c.op == "unlink" || c.op == "rmdir") {
            for (auto it = open.begin(); it != open.end();)
                it = (*it == c.a || under(*it, c.a)) ? open.erase(it) : std::next(it);
        }
    }
    return open;
}

// Runs command (a shell line) in dev under the crashpoint library, stopping
// before call at (0: never); returns the library's log.
inline std::string counted_run(sandbox::Device& dev, unsigned long long at, const std::string& command) {
    std::string script = "echo " + std::string(CRASHPOINT_LIB) +
                         " > /etc/ld.so.preload && head -c 8 /dev/zero > /run/crash.counter && "
                         "setsid -w sh -c 'echo \"$$ /run/crash.counter " +
                         std::to_string(at) + " /run/crash.log\" > /run/crashpoint; exec " + command +
                         " >/dev/null 2>&1'; rm -f /etc/ld.so.preload /run/crashpoint";
    dev.run(script);
    return dev.read("/run/crash.log");
}

// A copy of dev as a power cut after calls would leave it (taken before dev
// boots); emptied receives the files it emptied, shell-quoted.
inline std::unique_ptr<sandbox::Device> power_cut_copy(const sandbox::Device& dev, const std::vector<Call>& calls,
                                                       std::string& emptied) {
    auto b = sandbox::Device::copy_of(dev);
    emptied.clear();
    for (const std::string& p : unflushed(calls)) emptied += " " + sandbox::shell_quote(p);
    if (!emptied.empty())
        b->run("for f in" + emptied + "; do [ -f \"$f\" ] && [ ! -L \"$f\" ] && : > \"$f\"; done; true");
    return b;
}

}  // namespace crash
