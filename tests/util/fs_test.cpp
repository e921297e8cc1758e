// Path and tree helpers on throwaway folders of the host (no device paths).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/util.h"

namespace {

// mkdtemp replaces the X's in place, so the template must be a writable array. The returned string
// is a copy that holds the real folder name.
std::string make_temp_dir() {
    char tmpl[] = "/tmp/corvane-fs-test.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    return tmpl;
}

// The parent folder must exist. A failed ASSERT leaves this helper but not the test that called
// it.
void touch(const std::string& p) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
}

bool exists(const std::string& p) {
    struct stat st;
    // lstat looks at the link itself, so a dangling symlink still counts as existing.
    return lstat(p.c_str(), &st) == 0;
}

TEST(FormatPath, Table) {
    struct Case {
        const char* src;
        size_t size;
        const char* want;  // nullptr: refused
    } cases[] = {
        {"//var///tmp//", 4096, "/var/tmp"},
        {"/", 4096, "/"},
        {"///", 4096, "/"},
        {"", 4096, ""},
        {"a//b", 4096, "a/b"},
        {"0123456789", 10, nullptr},
        {"0123456789", 11, "0123456789"},
        {"abc", 0, nullptr},
        {"abc/", 5, "abc"},
        {"abc/", 4, nullptr},  // the slash is counted before it is dropped
    };
    for (const auto& c : cases) {
        // The filler text makes the empty-source row meaningful: the buffer reads as "" after the
        // call only if a terminator was written.
        char buf[4096] = "untouched";
        char* r = util::format_path(c.src, buf, c.size);
        if (!c.want) {
            EXPECT_EQ(r, nullptr) << c.src;
        } else {
            ASSERT_EQ(r, buf) << c.src;
            EXPECT_STREQ(buf, c.want) << c.src;
        }
    }
}

TEST(Mkdirs, CreatesEachLevelWithModeAndLeavesOwner) {
    std::string d = make_temp_dir();
    std::string p = d + "//var/tmp///vark-update/";
    // Clears the process-wide mask so that the exact mode comparison below depends on the mode
    // argument alone.
    mode_t old = umask(0);
    // An id of -1 is chown's value for "leave unchanged", hence the check for the caller's own uid
    // further down.
    EXPECT_EQ(util::mkdirs(p.c_str(), 0700, static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 1);
    umask(old);
    for (const char* lvl : {"/var", "/var/tmp", "/var/tmp/vark-update"}) {
        struct stat st;
        ASSERT_EQ(stat((d + lvl).c_str(), &st), 0) << lvl;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u) << lvl;
        EXPECT_EQ(st.st_uid, getuid());
    }
    // A tree that is already there counts as success too.
    EXPECT_EQ(util::mkdirs(p.c_str(), 0700, static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 1);
    touch(d + "/file");
    // The path exists, but its last component is a regular file, so the result is 0.
    EXPECT_EQ(util::mkdirs((d + "/file").c_str(), 0700, static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(util::mkdirs((d + "/file/sub").c_str(), 0700, static_cast<uid_t>(-1), static_cast<gid_t>(-1)),
              0);
    EXPECT_EQ(errno, ENOTDIR);
    std::string too_long(5000, 'a');
    EXPECT_EQ(util::mkdirs(too_long.c_str(), 0700, static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(rm_dir(d.c_str()), 0);
}

TEST(Mkdirs, SetsOwnerWhenAsked) {
    std::string d = make_temp_dir();
    // Giving a folder to another user needs privilege on Linux, so this test passes only when run
    // with it.
    EXPECT_EQ(util::mkdirs((d + "/a/b").c_str(), 0755, 65534, 65534), 1);
    struct stat st;
    ASSERT_EQ(stat((d + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(rm_dir(d.c_str()), 0);
}

TEST(RmDir, FilesMissingPathsAndTrees) {
    std::string d = make_temp_dir();
    touch(d + "/plain");
    EXPECT_EQ(rm_dir((d + "/plain").c_str()), 0);
    EXPECT_FALSE(exists(d + "/plain"));
    // A path that is already absent is reported as success.
    EXPECT_EQ(rm_dir((d + "/never-was").c_str()), 0);

    ASSERT_EQ(util::mkdirs((d + "/t/a/b/c").c_str(), 0755, static_cast<uid_t>(-1), static_cast<gid_t>(-1)),
              1);
    touch(d + "/t/a/f1");
    touch(d + "/t/a/b/c/f2");
    ASSERT_EQ(mkfifo((d + "/t/a/pipe").c_str(), 0644), 0);  // must not block the walk
    // The target does not exist, so the walk must judge the link by itself and not by what it
    // points to.
    ASSERT_EQ(symlink("/nonexistent", (d + "/t/dangling").c_str()), 0);
    EXPECT_EQ(rm_dir((d + "/t").c_str()), 0);
    EXPECT_FALSE(exists(d + "/t"));
    EXPECT_EQ(rm_dir(d.c_str()), 0);
}

TEST(RmDir, NeverFollowsLinks) {
    std::string d = make_temp_dir();
    ASSERT_EQ(mkdir((d + "/outside").c_str(), 0755), 0);
    touch(d + "/outside/keep");
    ASSERT_EQ(mkdir((d + "/tree").c_str(), 0755), 0);
    ASSERT_EQ(symlink((d + "/outside").c_str(), (d + "/tree/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((d + "/outside/keep").c_str(), (d + "/tree/filelink").c_str()), 0);
    ASSERT_EQ(symlink((d + "/outside").c_str(), (d + "/toplink").c_str()), 0);
    EXPECT_EQ(rm_dir((d + "/tree").c_str()), 0);
    // A link given as the top path is itself removed, while the folder behind it keeps its
    // content.
    EXPECT_EQ(rm_dir((d + "/toplink").c_str()), 0);
    EXPECT_FALSE(exists(d + "/toplink"));
    EXPECT_TRUE(exists(d + "/outside/keep"));
    EXPECT_EQ(rm_dir(d.c_str()), 0);
}

TEST(RmDir, DeepestTreeAPathAllows) {
    // About 2040 levels of "/d" bring the leaf's path to the 4095-character
    // limit; the walk must neither overflow the stack nor run out of
    // descriptors. A file beside every "d" is only reached after the walk
    // has come back up from below it.
    std::string d = make_temp_dir();
    // Building with relative names keeps each call's path short, however deep the tree gets.
    ASSERT_EQ(chdir(d.c_str()), 0);
    // Five characters are kept for "/leaf" and two go to each "/d". The folder name has 27
    // characters, so (4095 - 27 - 5) / 2 gives 2031 levels and a leaf path of 27 + 4062 + 5 =
    // 4094.
    size_t levels = (4095 - d.size() - 5) / 2;
    for (size_t i = 0; i < levels; ++i) {
        touch("f");
        ASSERT_EQ(mkdir("d", 0755), 0) << i;
        ASSERT_EQ(chdir("d"), 0);
    }
    touch("leaf");
    // Steps out of the tree before it is removed; the child inherits this working directory.
    ASSERT_EQ(chdir("/"), 0);
    // In a child limited to 64 descriptors.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The lowered limit dies with the child. Exit status 2 means the limit could not be set and 1
    // that the removal failed; _exit keeps the child from running the parent's exit handlers.
    if (pid == 0) {
        struct rlimit lim = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(2);
        _exit(rm_dir(d.c_str()) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(exists(d));
    if (exists(d)) {
        EXPECT_EQ(system(("rm -rf " + d).c_str()), 0);
    }
}

TEST(RmDir, ReportsTheTopPathWhenSomethingRemains) {
    // A mount point inside cannot be removed; the rest goes, the top stays.
    std::string d = make_temp_dir();
    ASSERT_EQ(mkdir((d + "/busy").c_str(), 0755), 0);
    touch(d + "/other");
    if (system(("mount -t tmpfs tmpfs " + d + "/busy").c_str()) != 0) GTEST_SKIP() << "cannot mount";
    EXPECT_EQ(rm_dir(d.c_str()), -1);
    EXPECT_FALSE(exists(d + "/other"));
    EXPECT_TRUE(exists(d + "/busy"));
    // The mount has to go first, or the final removal would fail as the one above did.
    ASSERT_EQ(system(("umount " + d + "/busy").c_str()), 0);
    EXPECT_EQ(rm_dir(d.c_str()), 0);
}

TEST(ChattrRemove, LinksAndSpecialFilesAreNotOpened) {
    std::string d = make_temp_dir();
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
    // Opening a FIFO for reading blocks until a writer appears, so a plain open would hang here.
    EXPECT_EQ(chattr_remove_i_a((d + "/fifo").c_str()), -1);
    ASSERT_EQ(symlink("/etc/hostname", (d + "/link").c_str()), 0);
    EXPECT_EQ(chattr_remove_i_a((d + "/link").c_str()), -1);
    EXPECT_EQ(chattr_remove_i_a((d + "/missing").c_str()), -1);
    EXPECT_EQ(rm_dir(d.c_str()), 0);
}

}  // namespace
