// The status-file readers on small files: fixtures for the field layouts,
// generated files for long lines and binary garbage.
#include "packages/dpkg_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "runtime/state.h"

namespace {

using Map = std::map<std::string, std::string>;

// A literal with its NUL bytes.
template <size_t N>
std::string bytes(const char (&s)[N]) {
    // N counts the literal's closing NUL, so N - 1 drops that one and keeps the embedded ones. A
    // plain std::string(s) would stop at the first NUL, which in the junk text below is the very
    // first byte.
    return std::string(s, N - 1);
}

std::string fixture(const char* name) { return std::string(CORVANE_FIXTURES) + "/" + name; }

// Parsing adds to the global g_deb_list, so the map is emptied around each test; otherwise one
// test's packages would turn up in the next one's comparison.
class StatusFile : public ::testing::Test {
protected:
    void SetUp() override { g_deb_list.clear(); }
    void TearDown() override {
        g_deb_list.clear();
        // Only write_tmp sets tmp_, so tests that read fixtures delete nothing.
        if (!tmp_.empty()) unlink(tmp_.c_str());
    }

    // A status file with exactly these bytes.
    const char* write_tmp(const std::string& content) {
        // The process id keeps test processes running at the same time apart. A second call within
        // one test reuses the name and overwrites the first file.
        tmp_ = ::testing::TempDir() + "dpkg_status_test." + std::to_string(getpid());
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a reader opens it.
        std::ofstream(tmp_, std::ios::binary) << content;
        // The pointer belongs to tmp_ and holds only until tmp_ changes.
        return tmp_.c_str();
    }

    // Returns a copy of the whole global map, so entries a test put there beforehand are part of
    // the result.
    Map parse(const std::string& path) {
        EXPECT_EQ(parse_deb_list_from(path.c_str()), 1);
        return g_deb_list;
    }

    std::string tmp_;
};

TEST_F(StatusFile, FieldsAreTakenInAnyOrder) {
    EXPECT_EQ(parse(fixture("field_orders.status")),
              (Map{{"alpha", "1.0-1"}, {"bravo", "2:3.4"}, {"charlie", "0.9~rc1"}}));
}

TEST_F(StatusFile, LastParagraphNeedsNoNewline) {
    EXPECT_EQ(parse(fixture("no_final_newline.status")), (Map{{"delta", "7"}}));
}

// The same fixture holds a half-configured and an unpacked package, which the lookup tests further
// down do find. Comparing whole maps makes this test fail if either gets in.
TEST_F(StatusFile, OnlyInstalledAndHeldCount) {
    EXPECT_EQ(parse(fixture("statuses.status")), (Map{{"held", "2.0"}, {"installed", "1.0"}}));
}

// The first paragraph of "twice" says 1.0, as the lookup table below shows, yet the map ends with
// 2.0. Likewise first-removed begins as a deinstalled 0.5 and ends as 0.6.
TEST_F(StatusFile, LaterInstalledDuplicateWins) {
    EXPECT_EQ(parse(fixture("duplicates.status")),
              (Map{{"first-removed", "0.6"}, {"once-kept", "1.0"}, {"twice", "2.0"}}));
}

TEST_F(StatusFile, ValuesKeepEverythingButLeadingSpaces) {
    EXPECT_EQ(parse(fixture("spacing.status")), (Map{{"\ttabbed", "3.0"},
                                                     {"bare", "1.0"},
                                                     {"realname", "5.0"},
                                                     {"spaced", "2.0   "},
                                                     {"versiontab", "\t4.0"}}));
}

TEST_F(StatusFile, CarriageReturnsStayInValues) {
    // The status "install ok installed\r" is not an accepted text, so the package with carriage
    // returns stays out of the map.
    EXPECT_EQ(parse(fixture("crlf.status")), (Map{{"plain", "2.0"}}));
    std::string version, status;
    // The stored name ends in \r as well, so the bare name finds nothing and the caller has to ask
    // for "crlf\r".
    EXPECT_EQ(dpkgstatus_get_deb_status_from(fixture("crlf.status").c_str(), "crlf", &version, &status), 0);
    ASSERT_EQ(dpkgstatus_get_deb_status_from(fixture("crlf.status").c_str(), "crlf\r", &version, &status), 1);
    EXPECT_EQ(version, "1.0\r");
    EXPECT_EQ(status, "install ok installed\r");
}

TEST_F(StatusFile, ParagraphIsDecidedOnceAllThreeFieldsAreKnown) {
    // A line of spaces is not blank; a paragraph missing a field, or with an
    // empty one, is never stored.
    EXPECT_EQ(parse(fixture("settled.status")), (Map{{"decided", "1.0"}, {"spaces-line", "3.0"}}));
}

TEST_F(StatusFile, MergesIntoTheMap) {
    // The file's 1.0-1 replaces alpha's 0.1, while zulu, which the file does not have, survives:
    // parsing never starts by clearing the map.
    g_deb_list = {{"alpha", "0.1"}, {"zulu", "9"}};
    EXPECT_EQ(parse(fixture("field_orders.status")),
              (Map{{"alpha", "1.0-1"}, {"bravo", "2:3.4"}, {"charlie", "0.9~rc1"}, {"zulu", "9"}}));
}

TEST_F(StatusFile, MissingFileLeavesMapAlone) {
    g_deb_list = {{"kept", "1"}};
    // 0 stands for a file that cannot be opened. One that opens gives 1 even when nothing can be
    // read from it, as the next test shows.
    EXPECT_EQ(parse_deb_list_from(fixture("no-such.status").c_str()), 0);
    EXPECT_EQ(g_deb_list, (Map{{"kept", "1"}}));
    std::string version = "before", status = "before";
    EXPECT_EQ(dpkgstatus_get_deb_status_from(fixture("no-such.status").c_str(), "alpha", &version, &status),
              0);
    EXPECT_EQ(version, "before");
    EXPECT_EQ(status, "before");
}

TEST_F(StatusFile, UnreadableFileGivesNothing) {
    // A directory opens but does not read: that ends the scan like end of file.
    EXPECT_EQ(parse_deb_list_from(CORVANE_FIXTURES), 1);
    EXPECT_TRUE(g_deb_list.empty());
    std::string version = "before";
    EXPECT_EQ(dpkgstatus_get_deb_status_from(CORVANE_FIXTURES, "alpha", &version, nullptr), 0);
    EXPECT_EQ(version, "before");
}

TEST_F(StatusFile, GarbageIsSkipped) {
    std::string junk =
        bytes("\x00\x01\xff\xfe garbage without colon\n:\n::::\nPackage\nStatus install ok installed\n");
    // One NUL cuts a field name and the other a value; neither may end the scan or produce a
    // package.
    junk += bytes("Pack\0age: nul\nVersion: 1\0.5\n\n");
    // 37 is odd, so i * 37 + 11 modulo 256 takes every byte value exactly once. The newline, 10,
    // comes at i = 83, where 3082 = 12 * 256 + 10.
    for (int i = 0; i < 256; ++i) junk += static_cast<char>(i * 37 + 11);
    // The two leading newlines end the junk line and then the junk paragraph, so that after-junk
    // starts with no fields left over.
    junk += "\n\nPackage: after-junk\nStatus: install ok installed\nVersion: 1.2\n";
    const char* path = write_tmp(junk);
    EXPECT_EQ(parse(path), (Map{{"after-junk", "1.2"}}));
    std::string version;
    EXPECT_EQ(dpkgstatus_get_deb_status_from(path, "after-junk", &version, nullptr), 1);
    EXPECT_EQ(version, "1.2");
}

TEST_F(StatusFile, LongLinesArriveInPiecesOf4095) {
    // With its 13-character prefix this line has 5013 characters: a piece of 4095, then 918 more
    // and the newline. The second piece is all x and must not count as a field.
    std::string desc = "Description: " + std::string(5000, 'x') + "\n";
    // The piece after the first 4095 characters starts with a field name.
    std::string cut = "Description: " + std::string(4095 - 13, 'y') + "Version: 9.9\n";
    // Exactly 4095 characters: the newline comes as a piece of its own, a
    // blank line that ends the paragraph.
    std::string exact = "Description: " + std::string(4095 - 13, 'z') + "\n";
    // 4094 characters and the newline still fit one read.
    std::string fits = "Description: " + std::string(4094 - 13, 'w') + "\n";
    // "cut" has no Version line of its own, so its 9.9 can only come from the second piece. The
    // last paragraph has no blank line after it and is settled by the end of the file.
    const char* path =
        write_tmp("Package: long\nStatus: install ok installed\n" + desc +
                  "Version: 1.0\n\n"
                  "Package: cut\nStatus: install ok installed\n" +
                  cut + "\nPackage: exact\nStatus: install ok installed\n" + exact +
                  "Version: 3.0\n\nPackage: fits\nStatus: install ok installed\n" + fits + "Version: 4.0\n");
    // "exact" is missing because its paragraph ended with a name and a status but no version; the
    // 3.0 that follows belongs to a paragraph without a name.
    EXPECT_EQ(parse(path), (Map{{"cut", "9.9"}, {"fits", "4.0"}, {"long", "1.0"}}));
    std::string version;
    EXPECT_EQ(dpkgstatus_get_deb_status_from(path, "exact", &version, nullptr), 0);
    EXPECT_EQ(dpkgstatus_get_deb_status_from(path, "cut", &version, nullptr), 1);
    EXPECT_EQ(version, "9.9");
}

// version and status are null when found is 0, and the test then does not read them.
struct Lookup {
    const char* name;
    int found;
    const char* version;
    const char* status;
};

TEST_F(StatusFile, LookupReportsTheFirstParagraphWhateverItsStatus) {
    const std::string dup = fixture("duplicates.status");
    const std::string sts = fixture("statuses.status");
    const std::string ord = fixture("field_orders.status");
    const std::string set = fixture("settled.status");
    const struct {
        // A reference to one of the strings above, which therefore have to outlive the table.
        const std::string& file;
        Lookup want;
    } cases[] = {
        {dup, {"twice", 1, "1.0", "install ok installed"}},
        {dup, {"first-removed", 1, "0.5", "deinstall ok config-files"}},
        {sts, {"halfconf", 1, "4.0", "install ok half-configured"}},
        {sts, {"held", 1, "2.0", "hold ok installed"}},
        {ord, {"bravo", 1, "2:3.4", "install ok installed"}},
        {set, {"skipped", 1, "2.0", "install ok half-configured"}},
        {set, {"no-version", 0, nullptr, nullptr}},
        {set, {"empty-version", 0, nullptr, nullptr}},
        {sts, {"absent", 0, nullptr, nullptr}},
        {sts, {"held ", 0, nullptr, nullptr}},
        {sts, {"", 0, nullptr, nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want.name);
        // A lookup that finds nothing must leave both outputs as they were, and this marker shows
        // whether it did.
        std::string version = "untouched", status = "untouched";
        EXPECT_EQ(dpkgstatus_get_deb_status_from(c.file.c_str(), c.want.name, &version, &status),
                  c.want.found);
        EXPECT_EQ(version, c.want.found ? c.want.version : "untouched");
        EXPECT_EQ(status, c.want.found ? c.want.status : "untouched");
    }
}

TEST_F(StatusFile, LookupWritesOnlyTheOutputsGiven) {
    const std::string sts = fixture("statuses.status");
    std::string version;
    EXPECT_EQ(dpkgstatus_get_deb_status_from(sts.c_str(), "held", &version, nullptr), 1);
    EXPECT_EQ(version, "2.0");
    std::string status;
    EXPECT_EQ(dpkgstatus_get_deb_status_from(sts.c_str(), "unpacked", nullptr, &status), 1);
    EXPECT_EQ(status, "install ok unpacked");
    EXPECT_EQ(dpkgstatus_get_deb_status_from(sts.c_str(), "installed", nullptr, nullptr), 1);
    // The lookups read the file themselves and leave the global map alone.
    EXPECT_TRUE(g_deb_list.empty());
}

}  // namespace
