// Executable paths read from /proc, as the self-update's loop guard uses them.
#include "util/proc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

std::string own_exe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

TEST(GetExePathByPid, OwnProcessGivesItsExecutableTerminated) {
    const std::string want = own_exe();
    ASSERT_FALSE(want.empty());
    char buf[4096];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(util::get_exe_path_by_pid(getpid(), buf, sizeof buf), static_cast<long>(want.size()));
    EXPECT_EQ(std::string(buf), want);
}

TEST(GetExePathByPid, PathThatDoesNotFitFails) {
    const std::string want = own_exe();
    char buf[4096];
    // Exactly the length leaves no room for the terminator.
    EXPECT_EQ(util::get_exe_path_by_pid(getpid(), buf, want.size()), -1);
    EXPECT_EQ(util::get_exe_path_by_pid(getpid(), buf, want.size() + 1), static_cast<long>(want.size()));
}

TEST(GetExePathByPid, ProcessThatDoesNotExistFails) {
    char buf[4096];
    // Above the kernel's largest pid (2^22).
    EXPECT_EQ(util::get_exe_path_by_pid(4194305, buf, sizeof buf), -1);
}

}  // namespace
