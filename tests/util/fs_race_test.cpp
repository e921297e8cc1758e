// rm_dir against a user who swaps a directory of the tree for a link while
// root removes it, inside a sandbox device.
#include <gtest/gtest.h>

#include <string>

#include "sandbox/sandbox.h"

namespace {

constexpr const char* kTop = "/var/tmp/vark-update";
constexpr const char* kSub = "/var/tmp/vark-update/sub";
constexpr const char* kOutside = "/srv/outside";
constexpr int kFiles = 1000;
constexpr int kRounds = 5;

TEST(RmDirRace, SwappedSubdirectoryLeadsNowhereOutsideTheTree) {
    // The download directory made by a user before root empties it; a
    // directory of root's with the same file names, one of them immutable.
    sandbox::Device dev;
    std::string n = std::to_string(kFiles);
    int swapped = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sandbox::Result r =
            dev.run(std::string("mkdir -p ") + kOutside + " && cd " + kOutside + " && for i in $(seq 1 " + n +
                    "); do echo keep > f$i; done && chattr +i f7");
        ASSERT_EQ(r.status, 0) << r.err;
        r = dev.run(std::string("mkdir -p ") + kSub + " && cd " + kSub + " && for i in $(seq 1 " + n +
                        "); do echo x > f$i; done",
                    "nobody");
        ASSERT_EQ(r.status, 0) << r.err;
        r = dev.run(std::string(FS_DRIVER) + " swap 65534 " + kSub + " " + kOutside + " " + kTop);
        ASSERT_EQ(r.status, 0) << r.err;
        if (r.out.find("swapped=1") != std::string::npos) ++swapped;

        // Every outside file is there with its content; the immutable one
        // is still immutable.
        sandbox::Result check = dev.run(std::string("cd ") + kOutside +
                                        " && ls | wc -l && cat f* | sort -u && lsattr f7 | cut -c5");
        EXPECT_EQ(check.out, n + "\nkeep\ni\n") << r.out;
        ASSERT_EQ(
            dev.run(std::string("chattr -i ") + kOutside + "/f7 && rm -rf " + kOutside + " " + kTop).status,
            0);
    }
    // The swap came in time in at least one round, or the test proved nothing.
    EXPECT_GT(swapped, 0);
}

}  // namespace
