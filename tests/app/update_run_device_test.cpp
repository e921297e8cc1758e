// The update run end to end, the runs that change the device: the real
// program in a sandbox device, talking HTTPS with verification on to the
// reference update service, installing real .deb files with the device's
// dpkg. One table of runs; each gives the device seed, the published
// repository, the command line and what must follow: the exact record stream
// (download percentages and totalPercent by rule), the exit status, the
// device afterwards, the reboots and the error reports the service received.
// Each run gets a device of its own.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "update_run_cases.h"

namespace {

using namespace update_run;

// ---- runs that change the device: a device each ----

std::string vark_version_file(Device& dev) {
    // Reads the version from the installed tree itself, while installed_version() asks dpkg's
    // database. Tests check both, because a restore has to bring back the files and the database
    // together. The text is cut at the first newline, so "2.0\n" gives "2.0"; text without a
    // newline is returned whole.
    std::string v = dev.read("/usr/vark/VERSION");
    return v.substr(0, v.find('\n'));
}

// These are the saved old tree, the three copies of dpkg's data and the restore unit. They must be
// gone after a successful core update as well as after a completed rollback. The marker of a
// failed restore is not in this list; the test that deals with it checks it separately.
void expect_no_core_leftovers(Device& dev) {
    EXPECT_FALSE(dev.exists("/usr/vark.old"));
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/status.vark.bak"));
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/info.vark.bak"));
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/triggers.vark.bak"));
    EXPECT_FALSE(dev.exists("/etc/systemd/system/corvane.service"));
}

// An absent directory passes as well as an empty one: the error from ls is thrown away and only
// its output is compared. -A makes hidden files count.
void expect_download_dir_empty(Device& dev) {
    EXPECT_EQ(dev.run("ls -A /var/tmp/vark-update 2>/dev/null").out, "");
}

// Writes a hand-made update-config with the "size" and "installSpace" of the
// first package replaced (the rest as published).
void republish_sizes(Repo& repo, const std::string& size, const std::string& install_space) {
    // Starts from what the publisher produced, so the file names and digests still fit the real
    // packages. publish_raw() then signs the altered text, which keeps the run from stopping at
    // the signature instead of at the disk check.
    std::string doc = published_document(repo);
    auto replace = [&doc](const std::string& key, const std::string& value) {
        // The quotes around the key keep "size" from matching inside a longer key name, and the
        // opening quote of the value limits the match to string values. The first hit in the
        // document is the one replaced.
        size_t at = doc.find("\"" + key + "\":\"");
        ASSERT_NE(at, std::string::npos);
        // The 4 covers the quote before the key and the three characters of ":" with its quotes
        // after it. For "size" that is 4 + 4 = 8 characters, the length of "size":", so start is
        // the first character of the value and end is its closing quote.
        size_t start = at + key.size() + 4, end = doc.find('"', start);
        doc.replace(start, end - start, value);
    };
    replace("size", size);
    replace("installSpace", install_space);
    ASSERT_EQ(repo.publish_raw(doc).status, 0);
}

// Mounts a tmpfs on /var/tmp and offers app-a 2.0 with a download size that
// makes the need (size + reserve) equal to the free space plus extra bytes.
void disk_need_vs_free(Device& dev, Repo& repo, long long extra) {
    // A file system of its own keeps the free space from moving with whatever else writes to the
    // disk. The mount hides what was in /var/tmp, so the download directory has to be made again
    // inside it. 520 MiB is a little more than the reserve of 524288000 bytes (500 MiB), which
    // leaves room for a positive size.
    ASSERT_EQ(
        dev.run("mount -t tmpfs -o size=520m tmpfs /var/tmp && mkdir -m 700 /var/tmp/vark-update").status, 0);
    // %S is the block size and %a the number of blocks available to ordinary users; their product
    // is the free space in bytes. It is read on the device after the mount, since the mount's own
    // bookkeeping decides the exact figure.
    Result f = dev.run("stat -f -c '%S %a' /var/tmp/vark-update");
    unsigned long long bsize = 0, avail = 0;
    ASSERT_EQ(sscanf(f.out.c_str(), "%llu %llu", &bsize, &avail), 2);
    // Solves size + 524288000 = free + extra for size. If all 520 MiB (545259520 bytes) are free,
    // extra 0 gives 20971520 and the run must go through, while extra 1 gives 20971521 and the run
    // must stop with 4099.
    long long size = static_cast<long long>(bsize * avail) - 524288000LL + extra;
    ASSERT_GT(size, 0);
    // An installSpace of "0K" adds nothing to the need, so the download size alone sets the
    // boundary. The .deb in the pool stays as it is; only the size stated for it changes.
    republish_sizes(repo, std::to_string(size), "0K");
}

// The publisher takes only 0, 1 or 2: the published "reboot" 2 becomes
// 4294967298 in a hand-made update-config.
void reboot_past_32_bits(Device&, Service&, Repo& repo) {
    // 4294967298 is 2^32 + 2, so a program that narrowed the value to 32 bits would read 2 and
    // restart the device. The rows using this expect no reboot and a success record without
    // "reboot".
    std::string doc = published_document(repo);
    size_t at = doc.find("\"reboot\":2");
    ASSERT_NE(at, std::string::npos);
    // The 10 characters replaced are the quoted key (8), the colon and the digit 2. The assertion
    // before it makes sure that a published document without this text fails the test instead of
    // being changed at a wrong place.
    doc.replace(at, 10, "\"reboot\":4294967298");
    ASSERT_EQ(repo.publish_raw(doc).status, 0);
}

// Each row is only a description; run_case() carries it out. The table is built before main()
// runs, so no device exists yet, and whatever needs one sits in the before_run and then functions.
// A row that leaves out exit_status, reported or rebooted still asserts something: status 0, no
// error report and no reboot. Record lists leave out the download progress past 0 percent and
// totalPercent, which fixed_records() checks by rule.
const Case kDeviceCases[] = {
    Case("update, everything current")
        .installed_first({{"app-a", "2.0"}, {"app-b", "2.0"}})
        .offer(
            R"({"packages":[{"file":"pool/app-b_2.0_all.deb","depends":["app-a"]},{"file":"pool/app-a_2.0_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect({succ()}),
    Case("update, the copies of an earlier core installation go first")
        .installed_first({{"app-a", "2.0"}})
        .offer(R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect({succ()})
        .before_run([](Device& dev, Service&, Repo&) {
            // Leftover copies without a /usr/vark.old beside them. Nothing is due for update in
            // this row, so their removal cannot be a side effect of installing a core package. The
            // entries under info and triggers make those two directories non-empty, so they have
            // to be deleted with their contents.
            dev.write("/var/lib/dpkg/status.vark.bak", "Package: vark\n");
            dev.write("/var/lib/dpkg/info.vark.bak/vark.list", "/usr/vark\n");
            dev.write("/var/lib/dpkg/triggers.vark.bak/File", "");
        })
        .then([](Device& dev, const Outcome&) { expect_no_core_leftovers(dev); }),
    Case("update, packages in dependency order")
        .installed_first({{"app-a", "1.0"}, {"app-b", "1.0"}})
        .offer(
            R"({"packages":[{"file":"pool/app-b_2.0_all.deb","depends":["app-a"]},{"file":"pool/app-a_2.0_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect(cat({installed("app-a"), installed("app-b"), {succ()}}))
        .then([](Device& dev, const Outcome&) {
            // The manifest lists app-b first, but app-b 2.0 needs app-a 2.0 or newer in its own
            // control data. Installing in the listed order would make dpkg refuse it, so both
            // versions at 2.0 confirm the sorted order that the records show.
            EXPECT_EQ(installed_version(dev, "app-a"), "2.0");
            EXPECT_EQ(installed_version(dev, "app-b"), "2.0");
            expect_download_dir_empty(dev);
        }),
    // "reboot" is a 64-bit integer that must be 2: one whose low 32 bits
    // are 2 restarts nothing, for the kernel and the repair script alike.
    Case("update, a kernel whose reboot is 2 past 32 bits")
        .offer(
            R"({"kernel":{"file":"pool/linux-image-test_6.1.99-1_all.deb","version":"6.1.99#1","reboot":2}})")
        .run("corvane -u -r R -p 3")
        .expect(cat({installed("linux-image-test"), {succ()}}))
        .before_run(reboot_past_32_bits),
    Case("repair, a fixapt whose reboot is 2 past 32 bits")
        .offer(R"({"fixapt":{"file":"scripts/ok.sh","reboot":2}})")
        .run("corvane -f -r R -p 3")
        .expect({step("fixapt"), succ()})
        .before_run(reboot_past_32_bits),
    Case("update, scripts around a kernel and a package")
        .installed_first({{"app-a", "1.0"}})
        .offer(R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}],"preupdate":{"file":"scripts/ok.sh"},
         "postupdate":{"file":"scripts/ok.sh"},
         "kernel":{"file":"pool/linux-image-test_6.1.99-1_all.deb","version":"6.1.99#1","reboot":1}})")
        .run("corvane -u -r R -p 3")
        .expect(cat({{step("preUpdate")},
                     installed("linux-image-test"),
                     installed("app-a"),
                     {step("postUpdate"), succ()}}))
        .then([](Device& dev, const Outcome&) {
            // dpkg reports the package version, 6.1.99-1. The manifest's "6.1.99#1" is in the form
            // running_kernel() builds: the release followed by the first word of the kernel's
            // version text. The row's "reboot" of 1 leads to no restart.
            EXPECT_EQ(installed_version(dev, "linux-image-test"), "6.1.99-1");
            // Both script entries use the same file, so this shows only that the script ran at
            // least once. That it ran before and after the packages is read from the preUpdate and
            // postUpdate records.
            EXPECT_TRUE(dev.exists("/var/log/script-ran"));
        }),
    Case("update, the core package")
        .installed_first({{"vark", "1.0"}})
        .offer(R"({"packages":[{"file":"pool/vark_2.0_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect(cat({installed("vark"), {succ()}}))
        .then([](Device& dev, const Outcome&) {
            EXPECT_EQ(vark_version_file(dev), "2.0");
            EXPECT_EQ(installed_version(dev, "vark"), "2.0");
            expect_no_core_leftovers(dev);
        }),
    Case("update, a failing core self-test")
        .installed_first({{"vark", "1.0"}})
        .offer(R"({"packages":[{"file":"pool/vark_2.1_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect(cat({until_update("vark"), {fail(37200, "vark")}}))
        .exit_status(1)
        .reported({{"37200", "vark"}})
        .then([](Device& dev, const Outcome& o) {
            // Version 2.1 carries a vark self-test that exits 1, so the failure comes after dpkg
            // has put the new files in place. The records therefore reach "update" but not
            // "updateOK", and the tree and the database must both be back at 1.0.
            EXPECT_EQ(vark_version_file(dev), "1.0");
            EXPECT_EQ(installed_version(dev, "vark"), "1.0");
            expect_no_core_leftovers(dev);
            EXPECT_NE(o.r.err.find("failed to test vark."), std::string::npos) << o.r.err;
        }),
    Case("update, a dependency cycle stops before the script and the kernel")
        .installed_first({{"app-a", "1.0"}, {"app-b", "1.0"}})
        .offer(R"({"packages":[{"file":"pool/app-b_2.0_all.deb","depends":["app-a"]},
                     {"file":"pool/app-a_2.0_all.deb","depends":["app-b"]}],
         "preupdate":{"file":"scripts/ok.sh"},
         "kernel":{"file":"pool/linux-image-test_6.1.99-1_all.deb","version":"6.1.99#1"}})")
        .run("corvane -u -r R -p 3")
        .expect({fail(2031620, "app-b"), fail(2031620)})
        .exit_status(1)
        .reported({{"2031620", "app-b"}, {"2031620", ""}})
        .then([](Device& dev, const Outcome&) {
            // The cycle must be found while the order is being worked out, before any step that
            // changes the device. Neither the script's trace nor the kernel package may exist,
            // although the manifest offers both. Two failures are expected: one naming app-b and
            // one for the run as a whole.
            EXPECT_FALSE(dev.exists("/var/log/script-ran"));
            EXPECT_EQ(installed_version(dev, "linux-image-test"), "");
        }),
    Case("update, an old core tree that cannot be deleted")
        .installed_first({{"app-a", "1.0"}})
        .offer(R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect({fail(4096)})
        .exit_status(1)
        .reported({{"4096", ""}})
        .before_run([](Device& dev, Service&, Repo&) {
            // A mount point can be emptied but not removed.
            ASSERT_EQ(
                dev.run("mkdir -p /usr/vark /usr/vark.old /srv/old && mount --bind /srv/old /usr/vark.old")
                    .status,
                0);
        })
        .then([](Device& dev, const Outcome& o) {
            // The run gives up before it touches any package, so app-a keeps its old version even
            // though its update was offered and has nothing to do with the core tree.
            EXPECT_EQ(installed_version(dev, "app-a"), "1.0");
            EXPECT_NE(o.r.err.find("failed to delete '/usr/vark.old'."), std::string::npos) << o.r.err;
        }),
    Case("update, a failing pre-update script")
        .installed_first({{"app-a", "1.0"}})
        .offer(R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}],"preupdate":{"file":"scripts/fail.sh"}})")
        .run("corvane -u -r R -p 3")
        .expect({step("preUpdate"), fail(2031621, "preupdate")})
        .exit_status(1)
        .reported({{"2031621", "preupdate"}})
        .then([](Device& dev, const Outcome&) { EXPECT_EQ(installed_version(dev, "app-a"), "1.0"); }),
    Case("update, free space exactly the need")
        .installed_first({{"app-a", "1.0"}})
        .offer(R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect(cat({installed("app-a"), {succ()}}))
        .before_run([](Device& dev, Service&, Repo& repo) { disk_need_vs_free(dev, repo, 0); })
        .then([](Device& dev, const Outcome&) { EXPECT_EQ(installed_version(dev, "app-a"), "2.0"); }),
    Case("update, free space one byte short")
        .installed_first({{"app-a", "1.0"}})
        .offer(R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect({fail(4099)})
        .exit_status(1)
        .reported({{"4099", ""}})
        .before_run([](Device& dev, Service&, Repo& repo) { disk_need_vs_free(dev, repo, 1); })
        .then([](Device& dev, const Outcome& o) {
            // One byte too much must stop the run before the first download record, so the only
            // record is the failure, the package stays old and the download directory holds
            // nothing.
            EXPECT_EQ(installed_version(dev, "app-a"), "1.0");
            expect_download_dir_empty(dev);
            EXPECT_NE(o.r.err.find("system disk is full("), std::string::npos) << o.r.err;
        }),
    Case("update, a package asking for a reboot")
        .installed_first({{"app-a", "1.0"}})
        .offer(R"({"packages":[{"file":"pool/app-a_2.0_all.deb","reboot":2}]})")
        .run("corvane -u -r R -p 3")
        .expect(cat({installed("app-a"), {succ(true)}}))
        .rebooted({"shutdown -r now"})
        .then([](Device&, const Outcome& o) { EXPECT_GE(o.seconds, 3.0); }),
    Case("update, /usr/vark.old without /usr/vark is kept")
        .installed_first({{"app-a", "1.0"}})
        .offer(R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect(cat({installed("app-a"), {succ()}}))
        .before_run([](Device& dev, Service&, Repo&) { dev.write("/usr/vark.old/VERSION", "1.0\n"); })
        .then([](Device& dev, const Outcome&) {
            // With no /usr/vark on the device, the saved tree is the only core tree there is, so
            // the clean-up that removes old trees must pass it by. The update of app-a goes on
            // regardless.
            EXPECT_EQ(dev.read("/usr/vark.old/VERSION"), "1.0\n");
            EXPECT_EQ(installed_version(dev, "app-a"), "2.0");
        }),
    Case("update, a download directory that cannot be made safe")
        .installed_first({{"app-a", "1.0"}})
        .offer(R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect({fail(4096)})
        .exit_status(1)
        .reported({{"4096", ""}})
        .before_run([](Device& dev, Service&, Repo&) {
            // Another user's directory mounted at the name: it can be emptied
            // but neither removed nor replaced.
            ASSERT_EQ(dev.run("mkdir -p /srv/theirs /var/tmp/vark-update && chown nobody /srv/theirs && "
                              "mount --bind /srv/theirs /var/tmp/vark-update")
                          .status,
                      0);
        })
        .then([](Device& dev, const Outcome& o) {
            EXPECT_EQ(installed_version(dev, "app-a"), "1.0");
            EXPECT_NE(o.r.err.find("unsafe download directory '/var/tmp/vark-update'."), std::string::npos)
                << o.r.err;
        }),
    Case("repair, with fixapt")
        .offer(R"({"fixapt":{"file":"scripts/ok.sh"}})")
        .run("corvane -f -r R -p 3")
        .expect({step("fixapt"), succ()})
        .then([](Device& dev, const Outcome&) { EXPECT_TRUE(dev.exists("/var/log/script-ran")); }),
    Case("repair, with fixapt asking for a reboot")
        .offer(R"({"fixapt":{"file":"scripts/ok.sh","reboot":2}})")
        .run("corvane -f -r R -p 3")
        .expect({step("fixapt"), succ(true)})
        .rebooted({"shutdown -r now"})
        .then([](Device&, const Outcome& o) { EXPECT_GE(o.seconds, 3.0); }),
    Case("self-update to 1.0.14, and the new program goes on")
        .installed_first({{"app-a", "1.0"}})
        .offer(
            R"({"corvane":{"file":"pool/corvane_1.0.14_bin.deb"},"packages":[{"file":"pool/app-a_2.0_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect(cat({installed("corvane"), installed("app-a"), {succ()}}))
        .then([](Device& dev, const Outcome&) {
            // The records of both packages and the single final success arrive on the same
            // descriptor, although the program was replaced between them. -V confirms that the
            // file on disk is the new version, and app-a at 2.0 shows that the work went on after
            // the switch.
            EXPECT_EQ(dev.run("corvane -V").out, "1.0.14\n");
            EXPECT_EQ(installed_version(dev, "corvane"), "1.0.14");
            EXPECT_EQ(installed_version(dev, "app-a"), "2.0");
        }),
    Case("self-update switched off with -L")
        .installed_first({{"app-a", "1.0"}})
        .offer(
            R"({"corvane":{"file":"pool/corvane_1.0.14_bin.deb"},"packages":[{"file":"pool/app-a_2.0_all.deb"}]})")
        .run("corvane -u -L -r R -p 3")
        .expect(cat({installed("app-a"), {succ()}}))
        .then([](Device& dev, const Outcome&) {
            // With -L the offered program package is ignored and the rest of the update still
            // takes place. dpkg knows no corvane package here, because the program under test was
            // not put on the device through dpkg; hence the empty version.
            EXPECT_EQ(dev.run("corvane -V").out, std::string(settings::kVersion) + "\n");
            EXPECT_EQ(installed_version(dev, "corvane"), "");
        }),
    Case("self-update loop guard, program at /usr/bin/corvane")
        .installed_first({{"app-a", "1.0"}})
        .offer(R"({"corvane":{"file":"pool/corvane_1.0.14_bin.deb","version":"1.0.15"},
         "packages":[{"file":"pool/app-a_2.0_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect(cat({installed("corvane"), {fail(2031620, "corvane")}}))
        .exit_status(1)
        .reported({{"2031620", "corvane"}})
        .then([](Device& dev, const Outcome&) {
            // The manifest announces 1.0.15 but the package holds 1.0.14, so after the update the
            // new program still finds a version other than its own on offer. Without the guard it
            // would install and start itself again without end. It must stop with an error
            // instead, before app-a is touched.
            EXPECT_EQ(dev.run("corvane -V").out, "1.0.14\n");
            EXPECT_EQ(installed_version(dev, "app-a"), "1.0");
        }),
    Case("self-update loop guard, program at /usr/sbin/corvane")
        .installed_first({{"app-a", "1.0"}})
        .offer(R"({"corvane":{"file":"pool/corvane_1.0.14_sbin.deb","version":"1.0.15"},
         "packages":[{"file":"pool/app-a_2.0_all.deb"}]})")
        .run("/usr/sbin/corvane -u -r R -p 3")
        .expect(cat({installed("corvane"), {fail(2031620, "corvane")}}))
        .exit_status(1)
        .reported({{"2031620", "corvane"}})
        .before_run([](Device& dev, Service&, Repo&) {
            // The program has to start from /usr/sbin, where the repacked .deb also puts it. This
            // shows that the guard does not depend on the usual /usr/bin path.
            ASSERT_EQ(dev.run("mv /usr/bin/corvane /usr/sbin/corvane").status, 0);
        })
        .then([](Device& dev, const Outcome&) {
            EXPECT_EQ(dev.run("/usr/sbin/corvane -V").out, "1.0.14\n");
            EXPECT_EQ(installed_version(dev, "app-a"), "1.0");
        }),
    Case("update, a restore unit whose program is gone")
        .installed_first({{"app-a", "1.0"}})
        .offer(R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect(cat({installed("app-a"), {succ()}}))
        .before_run([](Device& dev, Service&, Repo&) {
            // Enabled, but /usr/vark.old is not there: nothing to restore.
            dev.write("/etc/systemd/system/corvane.service",
                      "[Unit]\nDescription=vark corvane service\n[Service]\nType=oneshot\n"
                      "ExecStart=/usr/vark.old/bin/corvane -R\nRemainAfterExit=yes\n[Install]\n"
                      "WantedBy=multi-user.target\n");
            // Enabling creates the link under multi-user.target.wants that is checked after the
            // run. A clean-up that deleted only the unit file would leave that link dangling.
            ASSERT_EQ(dev.run("systemctl enable corvane.service").status, 0);
        })
        .then([](Device& dev, const Outcome& o) {
            // The unit looks like a pending restore, but the program it names is missing and so it
            // could never complete. The run must say so, remove the unit and carry on; treating it
            // as pending would block updates for good.
            EXPECT_NE(
                o.r.err.find("restore unit '/etc/systemd/system/corvane.service' names a missing program "
                             "'/usr/vark.old/bin/corvane'; removing the unit."),
                std::string::npos)
                << o.r.err;
            EXPECT_FALSE(dev.exists("/etc/systemd/system/corvane.service"));
            EXPECT_FALSE(dev.exists("/etc/systemd/system/multi-user.target.wants/corvane.service"));
            EXPECT_EQ(installed_version(dev, "app-a"), "2.0");
        }),
    Case("an interrupted core installation, then the next boot")
        .installed_first({{"vark", "1.0"}})
        .offer(R"({"packages":[{"file":"pool/vark_2.2_all.deb"}]})")
        .run("corvane -u -r R -p 3")
        .expect(until_update("vark"))
        .exit_status(128 + 9)
        .then([](Device& dev, const Outcome&) {
            // Cut off during the self-tests, after dpkg: the new tree in place,
            // the old one saved, the restore unit enabled.
            EXPECT_EQ(vark_version_file(dev), "2.2");
            // The self-test of 2.2 kills the updater with SIGKILL, which the shell reports as 128
            // + 9 = 137. No failure record can be written then, so what is left on disk is all
            // that the next boot has to work with.
            EXPECT_EQ(dev.read("/usr/vark.old/VERSION"), "1.0\n");
            EXPECT_EQ(dev.run("systemctl is-enabled corvane.service").out, "enabled\n");
            // The next boot: systemd runs the unit's command.
            Result boot =
                dev.run("sh -c \"$(sed -n 's/^ExecStart=//p' /etc/systemd/system/corvane.service)\"");
            // The command comes from the unit file itself, so a wrong ExecStart would fail here.
            // It runs the updater inside the saved tree, which is why only vark 1.0 is built with
            // a copy of the program in it.
            EXPECT_EQ(boot.status, 0) << boot.err;
            EXPECT_EQ(vark_version_file(dev), "1.0");
            EXPECT_EQ(installed_version(dev, "vark"), "1.0");
            expect_no_core_leftovers(dev);
            // check_outcome() compared the reboots with an empty list before it called this
            // function, so the one seen here was asked for by the restore and not by the
            // interrupted update.
            EXPECT_EQ(dev.reboots(), std::vector<std::string>{"shutdown -r now"});
        }),
};

// The fixture holds no state. run_case() builds everything as local objects, so no run can see
// what another one did to its device.
class DeviceRuns : public ::testing::TestWithParam<Case> {};

// The order matters. The repository is filled and the seed installed first, then the case is
// published, and only then does the service start on that repository. The prepare step comes after
// it because it may need the running service. Repository and device are declared before the
// service that uses them, so the service is destroyed first.
void run_case(const Case& c) {
    Repo repo;
    build_world(repo);
    // Only rows that offer the next program add it, which saves repacking it for the others. It
    // also means that a build configured without the newer package fails just those rows and not
    // the whole table.
    if (c.manifest.find("corvane_1.0.14") != std::string::npos) add_next_program(repo);
    Device dev;
    dpkg_install(dev, repo, c.seed);
    publish_case(c, repo);
    sandbox::ServiceOptions opt;
    opt.repository = repo.dir();
    Service svc(dev, opt);
    if (c.prepare) {
        // prepare may publish again: the service then copies the repository anew.
        c.prepare(dev, svc, repo);
        svc.sync_repository();
    }
    // error_reports() reads the whole log, so requests made while preparing have to be dropped or
    // they would count as reports of this run.
    svc.clear_log();
    Outcome o = run_program(dev, c.command);
    // The document is read after prepare has run, so a row that works out its records from the
    // document gets the one finally published.
    check_outcome(c, dev, svc, published_document(repo), o);
    expect_no_temp_config(dev);
}

TEST_P(DeviceRuns, Run) { run_case(GetParam()); }

// A self-update started through the watcher: its parent is
// /usr/bin/corvane-watch, which is not the program, so the new version is
// installed and run.
TEST(WatchedRun, SelfUpdateThroughTheWatcher) {
    // Written out by hand instead of as a table row because the records come through the watcher's
    // standard output, not through descriptor 3 as run_program() expects. The guard against
    // repeated self-updates looks at the parent process, and here that parent exists but is a
    // different program, so it must not be taken for a loop.
    Repo repo;
    build_world(repo);
    add_next_program(repo);
    Device dev;
    dev.seed(WATCH_BIN, "/usr/bin/corvane-watch");
    dpkg_install(dev, repo, {{"app-a", "1.0"}});
    ASSERT_EQ(repo.publish(R"({"corvane":{"file":"pool/corvane_1.0.14_bin.deb"},
                               "packages":[{"file":"pool/app-a_2.0_all.deb"}]})")
                  .status,
              0);
    sandbox::ServiceOptions opt;
    opt.repository = repo.dir();
    Service svc(dev, opt);
    // Everything after "--" is meant for the updater. The exit status and the output checked below
    // are those of the watcher.
    Result r = dev.run("corvane-watch --json -- -u -r R");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_FALSE(lines.empty());
    // The success has to be the last line, so nothing may follow the final result. Together with
    // the absence of any "errno" it shows that the stream survived the change of program without
    // an error in between.
    EXPECT_NE(lines.back().find("\"result\":\"succ\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"errno\""), std::string::npos) << r.out;
    EXPECT_EQ(dev.run("corvane -V").out, "1.0.14\n");
    EXPECT_EQ(installed_version(dev, "app-a"), "2.0");
    EXPECT_TRUE(error_reports(svc).empty());
    expect_no_temp_config(dev);
}

// ---- a core restore pending or failed ----

// What a run must leave alone while a core restore waits: both trees,
// dpkg's database and the unit.
std::string core_fingerprint(Device& dev) {
    // Lists path, size and modification time with fractions of a second, sorted because find gives
    // no fixed order. dpkg's lock files are left out, since taking a lock is not a change to the
    // database. The checksum also catches a status file whose content changed while size and time
    // stayed the same. Missing trees simply add no lines.
    return dev
        .run(
            "find /usr/vark /usr/vark.old /var/lib/dpkg /etc/systemd/system -path /var/lib/dpkg/lock\\* "
            "-prune "
            "-o -printf '%p %s %T@\\n' 2>/dev/null | sort; sha256sum /var/lib/dpkg/status")
        .out;
}

// Stands in for systemd at boot by running the ExecStart command found in the unit on the device.
// If the unit is missing, sed finds no command and the checks that follow show that nothing was
// restored.
void boot_restore_unit(Device& dev) {
    Result boot = dev.run("sh -c \"$(sed -n 's/^ExecStart=//p' /etc/systemd/system/corvane.service)\"");
    EXPECT_EQ(boot.status, 0) << boot.err;
}

// A core update cut off after dpkg leaves a restore pending: update and
// repair runs stop and touch nothing, a check run still answers; after the
// boot's restore the update run goes on.
TEST(CoreRestore, PendingRestoreStopsUpdateAndRepairRunsUntilTheBoot) {
    // The test goes through one device's life in order: cut-off update, refused runs, a check run,
    // the boot, and a normal update. Each stage relies on the state the previous one left, so the
    // stages cannot be reordered.
    Repo repo;
    build_world(repo);
    Device dev;
    dpkg_install(dev, repo, {{"vark", "1.0"}});
    ASSERT_EQ(
        repo.publish(R"({"packages":[{"file":"pool/vark_2.2_all.deb"}],"fixapt":{"file":"scripts/ok.sh"}})")
            .status,
        0);
    sandbox::ServiceOptions opt;
    opt.repository = repo.dir();
    Service svc(dev, opt);
    // 137 proves that the updater was killed by the self-test and did not fail on its own. The
    // enabled unit checked next is what makes the restore pending.
    ASSERT_EQ(dev.run("corvane -u -p 1 >/dev/null 2>&1").status, 128 + 9);
    ASSERT_EQ(dev.run("systemctl is-enabled corvane.service").out, "enabled\n");
    const std::string before = core_fingerprint(dev);
    for (const char* cmd : {"corvane -u -r R -p 3", "corvane -f -r R -p 3"}) {
        SCOPED_TRACE(cmd);
        Outcome o = run_program(dev, cmd);
        // The failure must be the only record: a step record before it would mean that the run had
        // already begun its work.
        EXPECT_EQ(o.records, std::vector<std::string>{fail(4096)});
        EXPECT_EQ(o.r.status, 1);
        EXPECT_NE(o.r.err.find("a core restore is pending; a reboot completes it."), std::string::npos)
            << o.r.err;
        EXPECT_EQ(core_fingerprint(dev), before);
    }
    // The manifest offers this script as fixapt, so its trace would show that the repair run went
    // ahead in spite of the pending restore.
    EXPECT_FALSE(dev.exists("/var/log/script-ran"));
    EXPECT_EQ(run_program(dev, "corvane -r R -p 3").r.status, 0);
    EXPECT_EQ(core_fingerprint(dev), before);

    boot_restore_unit(dev);
    EXPECT_EQ(vark_version_file(dev), "1.0");
    EXPECT_EQ(installed_version(dev, "vark"), "1.0");
    // Version 2.0 passes its self-tests, unlike the 2.2 offered so far, which would cut the
    // updater off again. The service works on its own copy of the repository, so it has to be
    // synchronised before the new offer is visible.
    ASSERT_EQ(repo.publish(R"({"packages":[{"file":"pool/vark_2.0_all.deb"}]})").status, 0);
    svc.sync_repository();
    Outcome o = run_program(dev, "corvane -u -r R -p 3");
    EXPECT_EQ(o.records, cat({installed("vark"), {succ()}})) << o.r.err;
    EXPECT_EQ(vark_version_file(dev), "2.0");
    EXPECT_EQ(installed_version(dev, "vark"), "2.0");
    expect_no_core_leftovers(dev);
}

// A restore that gave up leaves its marker; the next update or repair run
// tries it once more while dpkg's status file is the one it left.
struct MarkerCase {
    // Every row starts from a copy of the same device, on which a restore has already failed;
    // before then changes that copy. The expected exit status has no field because it follows from
    // the last record.
    const char* name;
    const char* manifest;
    const char* before;   // shell line in the device before the run
    const char* command;  // records on fd 3
    std::vector<std::string> records;
    bool restored;  // the retry brought the old core back
    const char* log;
};

// The costly part, an interrupted core update followed by a failed restore, is done once on a base
// device. Each row then copies that device, alters the copy and makes one run. Either the old core
// is back with no trace left, or everything needed for a later attempt is still there.
TEST(CoreRestore, FailedRestoreMarkerMetByTheNextRun) {
    Repo repo;
    build_world(repo);
    add_next_program(repo);
    // The base: a core update 1.0 -> 2.2 cut off after dpkg, then a boot
    // whose restore could not move /usr/vark.old back.
    Device base;
    dpkg_install(base, repo, {{"vark", "1.0"}, {"app-a", "1.0"}});
    ASSERT_EQ(repo.publish(R"({"packages":[{"file":"pool/vark_2.2_all.deb"}]})").status, 0);
    {
        // The service lives only in this block, so it is gone before the base device is copied.
        // Each copy gets a service of its own.
        sandbox::ServiceOptions opt;
        opt.repository = repo.dir();
        Service svc(base, opt);
        ASSERT_EQ(base.run("corvane -u -p 1 >/dev/null 2>&1").status, 128 + 9);
    }
    // The immutable flag makes moving /usr/vark.old fail even for root. Dropping the
    // linux_immutable capability keeps the restore from clearing the flag itself. The flag is
    // taken off again afterwards, so a row whose retry should succeed needs no preparation.
    Result gave_up = base.run(
        "chattr +i /usr/vark.old && setpriv --bounding-set -linux_immutable /usr/vark.old/bin/corvane -R; "
        "chattr -i /usr/vark.old");
    ASSERT_NE(gave_up.err.find("core restore failed"), std::string::npos) << gave_up.err;
    // The first line of the marker says how the restore ended: "gave-up" and its newline are the 8
    // characters compared. The row about a refused copy below writes a marker with another first
    // word and the checksum of the status file on the second line.
    ASSERT_EQ(base.read("/var/lib/dpkg/vark.restore-failed").substr(0, 8), "gave-up\n");
    ASSERT_EQ(installed_version(base, "vark"), "2.2");

    // This text is both the command that rows run beforehand and the value the loop compares with
    // to recognise those rows.
    const char* const stuck = "chattr +i /usr/vark.old";
    const std::string no_immutable = "setpriv --bounding-set -linux_immutable ";
    // The table keeps only a pointer into this string through c_str(), so it has to outlive the
    // loop over the cases.
    const std::string changed = "dpkg's database changed after a failed core restore; kept: '/usr/vark.old'";
    // The rows differ in what the next run finds: a restore that can now succeed, one still
    // blocked, one cut off halfway, a database changed by dpkg since, or a copy dpkg refused. Only
    // the first three kinds may be retried. Putting the old status back after dpkg removed app-a
    // would bring back a package whose files are gone.
    const MarkerCase cases[] = {
        {.name = "update run, the retry restores",
         .manifest = R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
         .before = "true",
         .command = "corvane -u -r R -p 3",
         .records = cat({installed("app-a"), {succ()}}),
         .restored = true,
         .log = "retrying the core restore"},
        {.name = "update run, the retry fails again",
         .manifest = R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
         .before = stuck,
         .command = "corvane -u -r R -p 3",
         .records = {fail(4096)},
         .restored = false,
         .log = "the core restore failed again; '/usr/vark.old' is kept."},
        {.name = "repair run, the retry restores",
         .manifest = R"({"fixapt":{"file":"scripts/ok.sh"}})",
         .before = "true",
         .command = "corvane -f -r R -p 3",
         .records = {step("fixapt"), succ()},
         .restored = true,
         .log = "retrying the core restore"},
        {.name = "update run offering another corvane, the retry fails: no self-update first",
         .manifest =
             R"({"corvane":{"file":"pool/corvane_1.0.14_bin.deb"},"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
         .before = stuck,
         .command = "corvane -u -r R -p 3",
         .records = {fail(4096)},
         .restored = false,
         .log = "the core restore failed again"},
        {.name = "update run after a retry cut off with the old status in place",
         .manifest = R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
         .before = "mv /var/lib/dpkg/status /var/lib/dpkg/status.vark.bak2 && "
                   "cp /var/lib/dpkg/status.vark.bak /var/lib/dpkg/status",
         .command = "corvane -u -r R -p 3",
         .records = cat({installed("app-a"), {succ()}}),
         .restored = true,
         .log = "retrying the core restore"},
        {.name = "update run after dpkg changed the database",
         .manifest = R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
         .before = "dpkg -r app-a >/dev/null",
         .command = "corvane -u -r R -p 3",
         .records = {fail(4096)},
         .restored = false,
         .log = changed.c_str()},
        {.name = "repair run, dpkg refused the copy",
         .manifest = R"({"fixapt":{"file":"scripts/ok.sh"}})",
         .before = "printf 'refused\\n%s\\n' \"$(sha256sum /var/lib/dpkg/status | cut -d' ' -f1)\" > "
                   "/var/lib/dpkg/vark.restore-failed",
         .command = "corvane -f -r R -p 3",
         .records = {fail(4096)},
         .restored = false,
         .log = "a core restore stopped: dpkg refused its status copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(repo.publish(c.manifest).status, 0);
        auto dev = Device::copy_of(base);
        sandbox::ServiceOptions opt;
        opt.repository = repo.dir();
        Service svc(*dev, opt);
        ASSERT_EQ(dev->run(c.before).status, 0);
        // Taken after the row's own preparation, so that a difference found later can only come
        // from the run.
        const std::string before = core_fingerprint(*dev);
        // The capability is withheld only in the rows that set the flag. The others run with
        // normal rights, as a real run would.
        const bool stays_stuck = std::string(c.before) == stuck;
        Outcome o = run_program(*dev, (stays_stuck ? no_immutable : std::string()) + c.command);
        EXPECT_EQ(o.records, c.records) << o.r.err;
        EXPECT_EQ(o.r.status, c.records.back().find("succ") != std::string::npos ? 0 : 1);
        EXPECT_NE(o.r.err.find(c.log), std::string::npos) << o.r.err;
        // Holds for all rows, but matters most for the one that offers a newer corvane: with the
        // restore still failing, the program must not replace itself before it stops.
        EXPECT_EQ(dev->run("corvane -V").out, "1.0.13\n");
        if (c.restored) {
            EXPECT_EQ(vark_version_file(*dev), "1.0");
            EXPECT_EQ(installed_version(*dev, "vark"), "1.0");
            EXPECT_FALSE(dev->exists("/var/lib/dpkg/vark.restore-failed"));
            expect_no_core_leftovers(*dev);
        } else {
            // The retry did not succeed or was not tried, so the new tree stays in use and the old
            // one is kept. The marker must remain too, or the next run would take the device for a
            // sound one.
            EXPECT_EQ(vark_version_file(*dev), "2.2");
            EXPECT_EQ(dev->read("/usr/vark.old/VERSION"), "1.0\n");
            EXPECT_TRUE(dev->exists("/var/lib/dpkg/vark.restore-failed"));
            // rfind() with position 0 can only match at the start, so this asks whether the
            // command begins with "dpkg -r". In that row app-a is gone by design; in the others it
            // must still be 1.0, which shows that the offered update did not go ahead.
            const bool removed = std::string(c.before).rfind("dpkg -r", 0) == 0;
            EXPECT_EQ(installed_version(*dev, "app-a"), removed ? "" : "1.0");
            // In the stuck rows the retry does start and may leave changed file times behind
            // before it fails, so the strict comparison is limited to rows where the run must stop
            // without trying.
            if (!stays_stuck) {
                EXPECT_EQ(core_fingerprint(*dev), before);
            }
        }
    }
}

// Test names may hold only letters, digits and underscores, so every other character becomes an
// underscore: "update, the core package" turns into "update__the_core_package". Two case names
// that differ only in punctuation would collide, and gtest requires the names to be unique.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string n;
    // The cast is needed because isalnum() is undefined for negative values other than EOF, which
    // a plain char can hold.
    for (const char* p = info.param.name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(UpdateRun, DeviceRuns, ::testing::ValuesIn(kDeviceCases), case_name);

}  // namespace
