// The sandbox script's destroy: it removes the devices it made and nothing
// else, and never leaves the device's own file system while it removes one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "sandbox/sandbox.h"

namespace {

using sandbox::Result;
using sandbox::sandbox_cmd;
using sandbox::shell_quote;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int sh(const std::string& cmd) {
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A host folder holding one file, removed at the end.
struct Folder {
    std::string dir;
    Folder() {
        char tmpl[] = "/tmp/corvane-sbxtest.XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
        std::ofstream(dir + "/keep") << "keep\n";
    }
    ~Folder() { sh("rm -rf --one-file-system " + shell_quote(dir)); }
};

TEST(SandboxDestroy, RefusesWhatIsNotADeviceItMade) {
    struct Case {
        const char* name;
        // Prepares the folder; returns the destroy command line.
        std::function<std::string(const std::string& dir)> cmd;
    } cases[] = {
        {"an ordinary folder",
         [](const std::string& d) { return std::string(CORVANE_SANDBOX) + " destroy " + d; }},
        {"the current folder",
         [](const std::string& d) { return "cd " + d + " && " + CORVANE_SANDBOX + " destroy ."; }},
        {"a link to a folder",
         [](const std::string& d) {
             EXPECT_EQ(symlink(d.c_str(), (d + ".link").c_str()), 0);
             return std::string(CORVANE_SANDBOX) + " destroy " + d + ".link; s=$?; rm -f " + d +
                    ".link; exit $s";
         }},
        {"a device's layout and marker, but not its file system",
         [](const std::string& d) {
             EXPECT_EQ(
                 sh("mkdir -p " + d + "/fs/upper " + d + "/fs/work " + d +
                    "/merged && echo 'corvane sandbox device " + d + "' > " + d + "/.corvane-sandbox-device"),
                 0);
             return std::string(CORVANE_SANDBOX) + " destroy " + d;
         }},
    };
    for (const auto& c : cases) {
        Folder f;
        ASSERT_FALSE(f.dir.empty());
        std::string cmd = c.cmd(f.dir);
        int status = sh("{ " + cmd + "; } 2>/dev/null");
        EXPECT_EQ(status, 2) << c.name;
        EXPECT_TRUE(exists(f.dir + "/keep")) << c.name << ": destroy removed what was not a device";
    }
}

TEST(SandboxDestroy, RemovesADeviceButNothingMountedInsideIt) {
    Folder outside;
    ASSERT_FALSE(outside.dir.empty());
    Result n = sandbox_cmd({"new"});
    ASSERT_EQ(n.status, 0) << n.err;
    std::string d = n.out.substr(0, n.out.find('\n'));
    std::ifstream pid_file(d + "/holder.pid");
    std::string holder;
    pid_file >> holder;
    ASSERT_FALSE(holder.empty());
    // Another file system reached from inside the device's folder: a bind
    // mount of a host folder, as a careless tool might leave one.
    std::string inside = d + "/fs/upper/elsewhere";
    ASSERT_EQ(sh("mkdir -p " + shell_quote(inside) + " && mount --bind " + shell_quote(outside.dir) + " " +
                 shell_quote(inside)),
              0);

    Result r = sandbox_cmd({"destroy", d});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(d));
    EXPECT_TRUE(exists(outside.dir + "/keep"));
    EXPECT_NE(kill(std::stoi(holder), 0), 0) << "the device's init still runs";
    // Destroying it again finds nothing to do.
    EXPECT_EQ(sandbox_cmd({"destroy", d}).status, 0);
}

}  // namespace
