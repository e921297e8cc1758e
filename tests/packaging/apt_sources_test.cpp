// scripts/debian-uris, which gives the trixie source of scripts/install-deps
// and the backport's deb-src line their URIs: the machine's own source of
// its Debian release, in either of apt's forms, so a local mirror or proxy
// is used for them too. Run in a device whose apt sources are replaced.
#include <gtest/gtest.h>

#include <string>

#include "sandbox/sandbox.h"

namespace {

TEST(DebianUris, TheMachinesOwnSourceOfItsRelease) {
    struct Case {
        const char* name;
        std::string list, deb822;  // /etc/apt/sources.list, one .sources file (empty: none)
        int status;
        std::string out;  // or the error text's start
    } cases[] = {
        {.name = "one-line form, security and another suite left out",
         .list = "deb http://mirror.corvane.invalid/debian bookworm main contrib\n"
                 "deb http://mirror.corvane.invalid/debian-security bookworm-security main\n"
                 "deb http://other.corvane.invalid/debian trixie main\n",
         .deb822 = "",
         .status = 0,
         .out = "http://mirror.corvane.invalid/debian\n"},
        {.name = "deb822 form, two URIs, a proxy's path kept",
         .list = "",
         .deb822 = "Types: deb\nURIs: http://proxy.corvane.invalid:3142/debian "
                   "http://mirror.corvane.invalid/debian\n"
                   "Suites: bookworm bookworm-updates\nComponents: main\n"
                   "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n",
         .status = 0,
         .out = "http://proxy.corvane.invalid:3142/debian\nhttp://mirror.corvane.invalid/debian\n"},
        {.name = "no source of the release",
         .list = "deb http://mirror.corvane.invalid/debian trixie main\n",
         .deb822 = "",
         .status = 1,
         .out = "debian-uris: no apt source of this machine carries bookworm main"},
    };
    sandbox::Device dev;
    std::string codename = dev.run(". /etc/os-release && echo $VERSION_CODENAME").out;
    if (codename != "bookworm\n") GTEST_SKIP() << "the cases are written for bookworm";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev.run("rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*");
        if (!c.list.empty()) dev.write("/etc/apt/sources.list", c.list);
        if (!c.deb822.empty()) dev.write("/etc/apt/sources.list.d/test.sources", c.deb822);
        sandbox::Result r = dev.run("bash " + std::string(CORVANE_SOURCE_DIR) + "/scripts/debian-uris");
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.out, c.out);
        } else {
            EXPECT_EQ(r.err.rfind(c.out, 0), 0u) << r.err;
        }
    }
}

}  // namespace
