// Core rollback and the restore unit, on sandbox devices.
#include <gtest/gtest.h>

#include <string>

#include "sandbox/kit.h"
#include "sandbox/sandbox.h"

namespace {

// The tests set up throwaway devices, run the driver or the installed program in them through the
// shell, and then check files, dpkg's answers and the unit. seed_half_installed writes trees and
// status fixtures by hand, while install_vark and seed_interrupted_core_update build real
// packages, so that dpkg's info, triggers and updates directories take part too. The driver's
// restore exits 0 even when nothing could be restored, so the outcome has to be read from the
// device and from stderr.
const std::string kDriver = ROLLBACK_DRIVER;
const std::string kFix = std::string(CORVANE_FIXTURES) + "/rollback/";

std::string vark_version(sandbox::Device& dev) { return kit::package(dev, "vark").version; }

// A device in the middle of a core installation: new tree in place, old tree
// set aside with its own copy of the program, status copy taken, unit on.
void seed_half_installed(sandbox::Device& dev) {
    dev.write("/usr/vark/VERSION", "2.5.0\n");
    // new-only and old-only exist in one tree each, so a test can tell a tree that was swapped
    // from one copied over the other.
    dev.write("/usr/vark/lib/new-only", "n\n");
    dev.write("/usr/vark.old/VERSION", "2.4.0\n");
    dev.write("/usr/vark.old/lib/old-only", "o\n");
    // The unit starts the program from the old tree, so the old tree needs a real binary.
    dev.seed(CORVANE_BIN, "/usr/vark.old/bin/corvane");
    dev.seed(kFix + "status-new", "/var/lib/dpkg/status");
    dev.seed(kFix + "status-old", "/var/lib/dpkg/status.vark.bak");
    // A failed ASSERT returns from this helper alone; the calling test still carries on.
    ASSERT_EQ(dev.run(kDriver + " enable").status, 0);
    ASSERT_EQ(dev.run("systemctl is-enabled corvane.service").out, "enabled\n");
}

// Enabling makes a file and a link in multi-user.target.wants. Deleting one does not delete the
// other, so both are checked.
void expect_unit_gone(sandbox::Device& dev) {
    EXPECT_FALSE(dev.exists("/etc/systemd/system/corvane.service"));
    EXPECT_FALSE(dev.exists("/etc/systemd/system/multi-user.target.wants/corvane.service"));
}

TEST(RestoreUnit, ExactTextEnabledThenRemoved) {
    sandbox::Device dev;
    ASSERT_EQ(dev.run(kDriver + " enable").status, 0);
    // The whole text is compared, so a change to the unit must be made here too. ExecStart names
    // the old tree because /usr/vark is the one being replaced during an installation.
    EXPECT_EQ(dev.read("/etc/systemd/system/corvane.service"),
              "[Unit]\nDescription=vark corvane service\n[Service]\nType=oneshot\n"
              "ExecStart=/usr/vark.old/bin/corvane -R\nRemainAfterExit=yes\n[Install]\n"
              "WantedBy=multi-user.target\n");
    EXPECT_EQ(dev.run("stat -c %a /etc/systemd/system/corvane.service").out, "644\n");
    EXPECT_EQ(dev.run("systemctl is-enabled corvane.service").out, "enabled\n");
    EXPECT_EQ(dev.run(kDriver + " disable").status, 0);
    expect_unit_gone(dev);
    EXPECT_EQ(dev.run(kDriver + " disable").status, 1) << "deleting a missing unit is a failure";
}

TEST(Rollback, NoStatusCopyLeavesStatusAlone) {
    sandbox::Device dev;
    dev.seed(kFix + "status-new", "/var/lib/dpkg/status");
    // The argument asks for the tree as well, but this device has neither an old tree nor a status
    // copy, so the restore has nothing to work from.
    ASSERT_EQ(dev.run(kDriver + " restore 1").status, 0);
    EXPECT_EQ(vark_version(dev), "2.5.0");
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/status.vark.bak2"));
    expect_unit_gone(dev);
}

TEST(Rollback, StatusCopyRejectedByDpkgKeepsCurrentFile) {
    sandbox::Device dev;
    dev.seed(kFix + "status-new", "/var/lib/dpkg/status");
    dev.seed(kFix + "status-broken", "/var/lib/dpkg/status.vark.bak");
    ASSERT_EQ(dev.run(kDriver + " restore 0").status, 0);
    // dpkg-query has to parse the status file to answer, so 2.5.0 also shows that the broken copy
    // did not end up in its place.
    EXPECT_EQ(vark_version(dev), "2.5.0");
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/status.vark.bak2"));
    // The refused copy is gone as well, so a later restore cannot pick it up again.
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/status.vark.bak"));
}

TEST(Rollback, StatusOnlyWithMoveTreeZero) {
    sandbox::Device dev;
    seed_half_installed(dev);
    // With 0 the database goes back and the trees stay: dpkg then says 2.4.0 while /usr/vark still
    // holds 2.5.0.
    ASSERT_EQ(dev.run(kDriver + " restore 0").status, 0);
    EXPECT_EQ(vark_version(dev), "2.4.0");
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/status.vark.bak"));
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/status.vark.bak2"));
    EXPECT_EQ(dev.read("/usr/vark/VERSION"), "2.5.0\n");
    EXPECT_TRUE(dev.exists("/usr/vark.old/VERSION"));
    expect_unit_gone(dev);
}

TEST(Rollback, TreeBackPastImmutableFilesAndLinks) {
    sandbox::Device dev;
    seed_half_installed(dev);
    // An immutable file inside the new tree goes; an immutable file outside
    // that a link inside points at keeps its content and attribute.
    dev.write("/usr/vark/lib/locked", "l\n");
    dev.write("/etc/outside-locked", "keep\n");
    // etc-link points at a directory, so a walk that followed links would leave the tree and reach
    // all of /etc. The outside file carries both i and a, so losing either one shows.
    ASSERT_EQ(dev.run("chattr +i /usr/vark/lib/locked && chattr +ia /etc/outside-locked && "
                      "ln -s /etc/outside-locked /usr/vark/lib/link && ln -s /etc /usr/vark/etc-link")
                  .status,
              0);
    ASSERT_EQ(dev.run(kDriver + " restore 1").status, 0);
    EXPECT_EQ(dev.read("/usr/vark/VERSION"), "2.4.0\n");
    EXPECT_TRUE(dev.exists("/usr/vark/lib/old-only"));
    EXPECT_FALSE(dev.exists("/usr/vark/lib/new-only"));
    EXPECT_FALSE(dev.exists("/usr/vark.old"));
    EXPECT_FALSE(dev.exists("/usr/vark.delete"));
    EXPECT_EQ(dev.read("/etc/outside-locked"), "keep\n");
    // lsattr prints a fixed column for each attribute, and the fifth and sixth are i and a. The
    // cut keeps the check independent of later columns.
    EXPECT_EQ(dev.run("lsattr -d /etc/outside-locked | cut -c1-6").out, "----ia\n");
    EXPECT_EQ(vark_version(dev), "2.4.0");
    expect_unit_gone(dev);
}

TEST(Rollback, UndeletableTreeIsMovedToDeleteSlot) {
    sandbox::Device dev;
    seed_half_installed(dev);
    // A directory cannot be renamed onto one that is not empty, so leftovers in the slot have to
    // go before the tree can move there.
    dev.write("/usr/vark.delete/stale", "s\n");
    ASSERT_EQ(dev.run("chattr +i /usr/vark/lib/new-only").status, 0);
    // Without CAP_LINUX_IMMUTABLE the attribute cannot be cleared, so the
    // file, and with it /usr/vark, cannot be deleted.
    auto r = dev.run("setpriv --bounding-set -linux_immutable " + kDriver + " restore 1");
    ASSERT_EQ(r.status, 0) << r.err;
    // The failed delete is logged, yet the restore has to go on and still bring the old tree back.
    EXPECT_NE(r.err.find("failed to delete '/usr/vark'."), std::string::npos) << r.err;
    EXPECT_EQ(dev.read("/usr/vark/VERSION"), "2.4.0\n");
    // Renaming the tree changes entries in /usr and not the immutable file, so the move works
    // where the delete cannot.
    EXPECT_TRUE(dev.exists("/usr/vark.delete/lib/new-only"));
    EXPECT_FALSE(dev.exists("/usr/vark.delete/stale"));
    EXPECT_FALSE(dev.exists("/usr/vark.old"));
    expect_unit_gone(dev);
}

TEST(Rollback, SecondRunIsHarmless) {
    sandbox::Device dev;
    seed_half_installed(dev);
    ASSERT_EQ(dev.run(kDriver + " restore 1").status, 0);
    // The first run used up the old tree and the status copy. The second must not clear /usr/vark
    // before it knows that a replacement exists.
    ASSERT_EQ(dev.run(kDriver + " restore 1").status, 0);
    EXPECT_EQ(dev.read("/usr/vark/VERSION"), "2.4.0\n");
    EXPECT_EQ(vark_version(dev), "2.4.0");
}

TEST(Rollback, RestoreLoopGivesUpWhenOldTreeCannotMove) {
    sandbox::Device dev;
    dev.write("/usr/vark.old/VERSION", "2.4.0\n");
    dev.write("/usr/vark/VERSION", "2.5.0\n");
    // An immutable /usr parent cannot take the rename; the loop must end.
    ASSERT_EQ(dev.run("chattr +i /usr/vark.old").status, 0);
    auto r = dev.run("setpriv --bounding-set -linux_immutable timeout 600 " + kDriver + " restore 1");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("giving up restoring '/usr/vark.old' to '/usr/vark' after 1000 attempts"),
              std::string::npos)
        << r.err;
    // Without a status copy nothing of dpkg's database moved; the marker
    // still keeps the next update run from deleting /usr/vark.old.
    EXPECT_EQ(dev.read("/var/lib/dpkg/vark.restore-failed").substr(0, 8), "gave-up\n");
    expect_unit_gone(dev);
}

TEST(RestoreOption, DashRRollsBackAndReboots) {
    sandbox::Device dev;
    seed_half_installed(dev);
    // The program runs from the very tree it moves. Linux lets a running binary be renamed, so it
    // carries on and is found under /usr/vark afterwards.
    auto r = dev.run("/usr/vark.old/bin/corvane -R");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dev.read("/usr/vark/VERSION"), "2.4.0\n");
    EXPECT_TRUE(dev.exists("/usr/vark/bin/corvane"));
    EXPECT_FALSE(dev.exists("/usr/vark.old"));
    EXPECT_EQ(vark_version(dev), "2.4.0");
    expect_unit_gone(dev);
    // What systemctl prints for a missing unit is left open here; it just must not be "enabled".
    EXPECT_EQ(dev.run("systemctl is-enabled corvane.service").out.find("enabled\n"), std::string::npos);
    ASSERT_EQ(dev.reboots().size(), 1u);
    EXPECT_EQ(dev.reboots()[0], "shutdown -r now");
}

// Builds and installs a real vark package in the device: its tree file, a
// postinst, and for 2.0 a postrm that 1.0 does not have.
void install_vark(sandbox::Device& dev, const std::string& version) {
    // Version 2.0 is built in /tmp/vark-2.0 and packed as /tmp/vark-2.0.deb, so both versions can
    // be built in one device.
    std::string d = "/tmp/vark-" + version;
    std::string script =
        "set -e; mkdir -p " + d + "/DEBIAN " + d + "/usr/vark; " +
        "printf 'Package: vark\\nVersion: " + version +
        "\\nArchitecture: all\\nMaintainer: dev <dev@corvane.invalid>\\nDescription: core\\n' > " + d +
        "/DEBIAN/control; printf '#!/bin/sh\\nexit 0\\n' > " + d + "/DEBIAN/postinst; chmod 755 " + d +
        "/DEBIAN/postinst; ";
    // The postrm marks 2.0: if vark.postrm is in dpkg's info directory after a restore to 1.0,
    // files of the newer version were left behind.
    if (version != "1.0") script += "cp " + d + "/DEBIAN/postinst " + d + "/DEBIAN/postrm; ";
    script += "echo " + version + " > " + d + "/usr/vark/V; dpkg-deb -b " + d + " " + d +
              ".deb >/dev/null; dpkg -i " + d + ".deb >/dev/null";
    auto r = dev.run(script);
    ASSERT_EQ(r.status, 0) << r.err;
}

// A core update cut off after dpkg: 2.0 installed over a copy of the 1.0
// database, the 1.0 tree (with updater) set aside, the unit enabled.
void seed_core_update_after_dpkg(sandbox::Device& dev, const std::string& updater = CORVANE_BIN) {
    install_vark(dev, "1.0");
    ASSERT_EQ(dev.run("cp -a /usr/vark /usr/vark.old && cp /usr/bin/true /usr/vark.old/V.bin").status, 0);
    dev.seed(updater, "/usr/vark.old/bin/corvane");
    auto c = dev.run(kDriver + " copy");
    ASSERT_EQ(c.status, 0) << c.err;
    install_vark(dev, "2.0");
    ASSERT_EQ(dev.run(kDriver + " enable").status, 0);
}

// A core update cut off inside dpkg: as above, with the journal entry an
// interrupted dpkg run leaves.
void seed_interrupted_core_update(sandbox::Device& dev) {
    seed_core_update_after_dpkg(dev);
    ASSERT_EQ(
        dev.run("touch /var/lib/dpkg/triggers/added-by-2.0 && "
                "sed -n '/^Package: vark$/,/^$/p' /var/lib/dpkg/status | "
                "sed 's/install ok installed/install reinstreq half-installed/' > /var/lib/dpkg/updates/0001")
            .status,
        0);
}

// The restores that cannot finish, on real vark packages: whatever fails, a
// core tree stays at /usr/vark, dpkg's record of vark matches it, the unit
// goes, and a marker tells the next update run not to delete /usr/vark.old.
// Without CAP_LINUX_IMMUTABLE an attribute cannot be cleared, so those
// cases stay stuck.
struct StuckCase {
    const char* name;
    const char* setup;    // shell line run in the device before the restore
    const char* marker;   // the marker's first line, "" for none
    bool landed = false;  // the old tree carries the updater before these mends
};

TEST(Rollback, StuckRestoresLeaveDpkgMatchingTheTree) {
    const char* const no_immutable = "setpriv --bounding-set -linux_immutable ";
    const StuckCase cases[] = {
        {"old tree not renamable", "chattr +i /usr/vark.old", "gave-up"},
        // A mount point can be neither renamed nor removed.
        {"current tree not removable",
         "cp -a /usr/vark /tmp/t && mount -t tmpfs tmpfs /usr/vark && cp -a /tmp/t/. /usr/vark/", "gave-up"},
        {"both",
         "cp -a /usr/vark /tmp/t && mount -t tmpfs tmpfs /usr/vark && cp -a /tmp/t/. /usr/vark/ && "
         "chattr +i /usr/vark.old",
         "gave-up"},
        {"dpkg refuses the status copy",
         "cp " CORVANE_FIXTURES "/rollback/status-broken /var/lib/dpkg/status.vark.bak", "refused"},
        {"old tree not renamable, the landed updater's restore", "chattr +i /usr/vark.old", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.landed && !*CORVANE_LANDED_BIN) {
            printf("skipped '%s': the landed updater was not built\n", c.name);
            continue;
        }
        sandbox::Device dev;
        seed_core_update_after_dpkg(dev, c.landed ? CORVANE_LANDED_BIN : CORVANE_BIN);
        ASSERT_EQ(dev.run(c.setup).status, 0);
        auto r = dev.run(std::string(no_immutable) + "timeout 600 /usr/vark.old/bin/corvane -R");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(dev.read("/usr/vark/V"), "2.0\n");
        EXPECT_EQ(dev.read("/usr/vark.old/V"), "1.0\n");
        expect_unit_gone(dev);
        if (c.landed) {
            // What the landed restore leaves (dpkg naming 1.0 over the 2.0
            // tree) is the fault these mends leave behind; it leaves no marker.
            EXPECT_NE(r.err.find("giving up"), std::string::npos) << r.err;
            EXPECT_FALSE(dev.exists("/var/lib/dpkg/vark.restore-failed"));
            continue;
        }
        EXPECT_EQ(kit::package(dev, "vark").text(), "2.0 install ok installed");
        auto verify = dev.run("dpkg --verify vark");
        EXPECT_EQ(verify.out + verify.err, "");
        EXPECT_EQ(dev.run("dpkg --audit").out, "");
        EXPECT_EQ(dev.run("ls /var/lib/dpkg/info | grep '^vark\\.'").out,
                  "vark.list\nvark.md5sums\nvark.postinst\nvark.postrm\n");
        std::string digest = dev.run("sha256sum /var/lib/dpkg/status | cut -d' ' -f1").out;
        EXPECT_EQ(dev.read("/var/lib/dpkg/vark.restore-failed"), std::string(c.marker) + "\n" + digest);
        const bool kept = std::string(c.marker) == "gave-up";
        for (const char* p : {"/var/lib/dpkg/status.vark.bak", "/var/lib/dpkg/info.vark.bak/vark.list",
                              "/var/lib/dpkg/triggers.vark.bak"})
            EXPECT_EQ(dev.exists(p), kept) << p;
        for (const char* p : {"/var/lib/dpkg/status.vark.bak2", "/var/lib/dpkg/info.vark.bak2",
                              "/var/lib/dpkg/triggers.vark.bak2", "/var/lib/dpkg/updates.vark.bak2",
                              "/var/lib/dpkg/restore.vark.tmp"})
            EXPECT_FALSE(dev.exists(p)) << p;
        EXPECT_NE(r.err.find(kept ? "core restore failed: '/usr/vark' (the new core) stays"
                                  : "dpkg refused the status copy"),
                  std::string::npos)
            << r.err;
    }
}

// The attributes of the trees themselves block their renames too: a restore
// clears them before it gives up.
TEST(Rollback, ImmutableTreesAreClearedBeforeGivingUp) {
    sandbox::Device dev;
    seed_core_update_after_dpkg(dev);
    ASSERT_EQ(dev.run("chattr +i /usr/vark.old && chattr +a /usr/vark").status, 0);
    auto r = dev.run("timeout 600 /usr/vark.old/bin/corvane -R");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dev.read("/usr/vark/V"), "1.0\n");
    EXPECT_FALSE(dev.exists("/usr/vark.old"));
    EXPECT_EQ(kit::package(dev, "vark").version, "1.0");
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/vark.restore-failed"));
    expect_unit_gone(dev);
}

TEST(Rollback, RestoredDatabaseIsExactlyTheCopy) {
    sandbox::Device dev;
    seed_interrupted_core_update(dev);
    std::string info_before = dev.run("ls /var/lib/dpkg/info.vark.bak").out;
    EXPECT_EQ(info_before, "vark.list\nvark.md5sums\nvark.postinst\n");
    ASSERT_EQ(dev.run(kDriver + " restore 1").status, 0);
    EXPECT_EQ(kit::package(dev, "vark").text(), "1.0 install ok installed");
    EXPECT_EQ(dev.run("dpkg --audit").out, "");
    EXPECT_EQ(dev.read("/usr/vark/V"), "1.0\n");
    EXPECT_EQ(dev.run("ls /var/lib/dpkg/info | grep '^vark\\.'").out, info_before);
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/triggers/added-by-2.0"));
    EXPECT_TRUE(dev.exists("/var/lib/dpkg/triggers/Lock"));
    EXPECT_EQ(dev.run("ls /var/lib/dpkg/updates | grep -c '^[0-9]*$'").out, "0\n");
    for (const char* p :
         {"/var/lib/dpkg/updates.vark.bak2", "/var/lib/dpkg/info.vark.bak", "/var/lib/dpkg/triggers.vark.bak",
          "/var/lib/dpkg/status.vark.bak", "/var/lib/dpkg/status.vark.bak2"})
        EXPECT_FALSE(dev.exists(p)) << p;
}

TEST(Rollback, RefusedCopyKeepsTheJournalAndDropsTheCopies) {
    sandbox::Device dev;
    seed_interrupted_core_update(dev);
    dev.seed(kFix + "status-broken", "/var/lib/dpkg/status.vark.bak");
    ASSERT_EQ(dev.run(kDriver + " restore 0").status, 0);
    EXPECT_TRUE(dev.exists("/var/lib/dpkg/updates/0001"));
    EXPECT_EQ(kit::package(dev, "vark").text(), "2.0 install reinstreq half-installed");
    EXPECT_TRUE(dev.exists("/var/lib/dpkg/info/vark.postrm"));
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/info.vark.bak"));
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/triggers.vark.bak"));
}

TEST(Rollback, StatusCopyFoldsThePendingJournalFirst) {
    sandbox::Device dev;
    install_vark(dev, "1.0");
    // Status says 1.0 and the journal says 1.1, so the version found in the copy tells whether the
    // journal was folded in. A plain copy of the file would hold 1.0 and lose the update.
    ASSERT_EQ(
        dev.run("sed -n '/^Package: vark$/,/^$/p' /var/lib/dpkg/status | sed 's/^Version: 1.0/Version: 1.1/' "
                "> /var/lib/dpkg/updates/0000")
            .status,
        0);
    ASSERT_EQ(dev.run(kDriver + " copy").status, 0);
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/updates/0000"));
    EXPECT_NE(dev.read("/var/lib/dpkg/status.vark.bak").find("Package: vark\nStatus: install ok installed"),
              std::string::npos);
    EXPECT_NE(dev.read("/var/lib/dpkg/status.vark.bak").find("Version: 1.1\n"), std::string::npos);
    // Without a status copy nothing of the journal moves.
    ASSERT_EQ(dev.run("rm /var/lib/dpkg/status.vark.bak && cp /var/lib/dpkg/status /tmp/s && "
                      "sed -n '/^Package: vark$/,/^$/p' /tmp/s > /var/lib/dpkg/updates/0002")
                  .status,
              0);
    ASSERT_EQ(dev.run(kDriver + " restore 0").status, 0);
    EXPECT_TRUE(dev.exists("/var/lib/dpkg/updates/0002"));
}

// A restore that finds dpkg at work waits for it, then restores: dpkg writes
// its whole database when it ends, so a restore that went ahead under it
// would be overwritten (vark 2.5.0 and the package being installed would
// be what dpkg knows afterwards).
TEST(Rollback, RestoreWaitsForARunningDpkg) {
    sandbox::Device dev;
    seed_half_installed(dev);
    sandbox::Result b = dev.run(
        "mkdir -p /root/hold/DEBIAN && printf 'Package: hold\nVersion: 1\nArchitecture: all\n"
        "Maintainer: t <t@example.invalid>\nDescription: holds dpkg\n' > /root/hold/DEBIAN/control && "
        "printf '#!/bin/sh\ntouch /run/holding\nwhile [ ! -e /run/release ]; do sleep 0.05; done\n' "
        "> /root/hold/DEBIAN/preinst && chmod 755 /root/hold/DEBIAN/preinst && "
        "dpkg-deb -b /root/hold /root/hold.deb >/dev/null");
    ASSERT_EQ(b.status, 0) << b.err;
    auto await = [&](const std::string& cond) {
        return dev.run("for i in $(seq 1 2400); do " + cond + " && exit 0; sleep 0.05; done; exit 1")
                   .status == 0;
    };
    dev.run(
        "{ nohup sh -c 'dpkg -i /root/hold.deb >/root/hold.log 2>&1; echo $? >/root/hold.rc' & } "
        ">/dev/null 2>&1");
    ASSERT_TRUE(await("[ -e /run/holding ]")) << "dpkg never reached the preinst";
    dev.run("{ nohup sh -c '" + kDriver +
            " restore 1 >/root/restore.log 2>&1; echo $? >/root/restore.rc' & } "
            ">/dev/null 2>&1");
    // The restore has reached dpkg's front-end lock and keeps trying it (or,
    // not waiting, is already done: what dpkg writes at its end shows that).
    ASSERT_TRUE(
        await("{ [ -s /root/restore.rc ] || { for p in /proc/[0-9]*; do grep -q restore $p/cmdline "
              "2>/dev/null && ls -l $p/fd 2>/dev/null | grep -q lock-frontend && exit 0; done; false; }; }"));
    dev.write("/run/release", "");
    ASSERT_TRUE(await("[ -s /root/restore.rc ] && [ -s /root/hold.rc ]"));
    EXPECT_EQ(dev.read("/root/hold.rc"), "0\n") << dev.read("/root/hold.log");
    EXPECT_EQ(dev.read("/root/restore.rc"), "0\n");
    EXPECT_EQ(vark_version(dev), "2.4.0");
    EXPECT_NE(dev.run("dpkg-query -W hold").status, 0) << "the restored database is the copy";
    EXPECT_EQ(dev.read("/usr/vark/VERSION"), "2.4.0\n");
    EXPECT_EQ(dev.read("/root/restore.log").find("restoring without the lock"), std::string::npos);
}

}  // namespace
