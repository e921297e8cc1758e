#include "app/device_query.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/kit.h"
#include "sandbox/sandbox.h"
#include "sandbox/world.h"
#include "settings.h"

namespace {

// ---- Readers, on this machine ----

TEST(UrlEncode, KeepsOnlyLettersDigitsAndFourMarks) {
    EXPECT_EQ(URLEncode("AZaz09-_./"), "AZaz09-_./");
    EXPECT_EQ(URLEncode("a b~c+d&e=f"), "a%20b%7Ec%2Bd%26e%3Df");
    // The length 5 is given because the text starts with a zero byte, where a plain C string would
    // end at once.
    EXPECT_EQ(URLEncode(std::string("\x00\x0a\x7f\x80\xff", 5)), "%00%0A%7F%80%FF");
    EXPECT_EQ(URLEncode("caf\xc3\xa9"), "caf%C3%A9");
    EXPECT_EQ(URLEncode(""), "");
}

// Works out the expected text for each byte separately from the encoder: a kept byte stands for
// itself, any other becomes a percent sign and two capital hex digits, so 0x0a gives %0A.
TEST(UrlEncode, EveryByte) {
    for (int c = 0; c < 256; ++c) {
        std::string in(1, static_cast<char>(c));
        // strchr also finds the terminator, so keep comes out true for byte 0; the c != 0 in the
        // comparison below puts that byte back among the encoded ones.
        bool keep = isalnum(c) || strchr("-_./", c) != nullptr;
        char want[4];
        snprintf(want, sizeof want, "%%%02X", c);
        ASSERT_EQ(URLEncode(in), keep && c != 0 ? in : std::string(want)) << c;
    }
}

class FileText : public ::testing::Test {
protected:
    std::string text_of(const std::string& content, unsigned flags = kStripAll) {
        std::string p = dir / "f";
        kit::spit(p, content);
        std::string out = "stale";
        EXPECT_TRUE(get_file_text(p.c_str(), out, flags));
        return out;
    }
    kit::TempDir dir;
};

TEST_F(FileText, StripsLineFeedsAndSpacesAtBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"Vark Systems\n", "Vark Systems"},
        {"\n\n  emmc \n \n", "emmc"},
        {"  a  b  ", "a  b"},
        // Tabs and carriage returns stay.
        {"\tx\r\n", "\tx\r"},
        {"", ""},
        {" \n \n ", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text_of(in), want) << kit::shell_quote(in);
}

// The flags work independently, and stripping one kind of character stops at the first of another
// kind: with line feeds alone, "\n \nx" loses only its first byte.
TEST_F(FileText, FlagsChooseWhatIsStripped) {
    const std::string in = "\n \nx\n \n";
    EXPECT_EQ(text_of(in, 0), in);
    EXPECT_EQ(text_of(in, kStripLeadingLf), " \nx\n \n");
    EXPECT_EQ(text_of(in, kStripTrailingLf), "\n \nx\n ");
    EXPECT_EQ(text_of(in, kStripLeadingLf | kStripTrailingLf), " \nx\n ");
    EXPECT_EQ(text_of(" x ", kStripLeadingSpace), "x ");
    EXPECT_EQ(text_of(" x ", kStripTrailingSpace), " x");
}

TEST_F(FileText, ZeroByteEndsOnlyItsChunk) {
    // Chunks are 4095 bytes: the zero byte drops the rest of the first
    // chunk, the second chunk is read normally.
    std::string content = "head" + std::string(1, '\0') + std::string(4090, 'x') + "tail";
    // 4 + 1 + 4090 + 4 bytes: the first 4095 fill one chunk exactly, so "tail" starts the second.
    // A different length of filler would move "tail" into the dropped part or split it.
    ASSERT_EQ(content.size(), 4099u);
    EXPECT_EQ(text_of(content), "headtail");
    std::string big(10000, 'y');
    EXPECT_EQ(text_of(big), big);
}

TEST_F(FileText, MissingFileIsFalseAndEmpty) {
    std::string out = "stale";
    EXPECT_FALSE(get_file_text((dir / "missing").c_str(), out, kStripAll));
    EXPECT_EQ(out, "");
}

std::string kernel_text_by_uname_command() {
    std::string release = kit::sh("uname -r").out, version = kit::sh("uname -v").out;
    release = release.substr(0, release.find('\n'));
    return release + version.substr(0, version.find_first_of(" \n"));
}

TEST(KernelVersion, ReleaseThenFirstWordOfVersion) {
    char buf[256] = "unknown";
    ASSERT_TRUE(get_kernel_version(buf));
    EXPECT_EQ(std::string(buf), kernel_text_by_uname_command());
}

// ---- Machine id and query, inside a device ----

std::string mask_hex(uint32_t word) {
    // Eight hex digits and the terminator. A check word of 0 comes out as the mask itself.
    char s[9];
    snprintf(s, sizeof s, "%08x", word ^ settings::kDeviceIdMask);
    return s;
}

kit::World world;

class DeviceQuery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world.ensure(kit::Recipe().device_only().prepare(
            [](kit::Device& d) { d.seed(QUERY_PROBE_BIN, "/usr/bin/corvane-query-probe"); })));
    }
    static kit::Device& dev() { return *world.dev; }
    // Every optional source gone; dpkg's status file too, so the core
    // version is unknown.
    static void remove_all_sources() {
        auto r = dev().run(
            "rm -rf /etc/debian_version /etc/device_id /etc/device_info /sys/devices /var/lib/dpkg/status");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void seed_all_sources() {
        const std::string root = std::string(CORVANE_FIXTURES) + "/query/all";
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            if (e.is_regular_file()) dev().seed(e.path().string(), e.path().string().substr(root.size()));
        }
    }
    static std::string probe(const char* what) {
        auto r = dev().run(std::string("corvane-query-probe ") + what);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
    // "?k1=v1&k2=v2" into its pairs, in order.
    static std::vector<std::pair<std::string, std::string>> pairs(const std::string& q) {
        std::vector<std::pair<std::string, std::string>> out;
        EXPECT_EQ(q.substr(0, 1), "?");
        size_t pos = 1;
        while (pos <= q.size()) {
            size_t amp = q.find('&', pos);
            std::string kv = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
            size_t eq = kv.find('=');
            out.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "<no =>" : kv.substr(eq + 1));
            if (amp == std::string::npos) break;
            pos = amp + 1;
        }
        return out;
    }

};

TEST_F(DeviceQuery, MachineIdCases) {
    remove_all_sources();
    EXPECT_EQ(probe("mi"), "40 " + std::string(32, '0') + mask_hex(0)) << "missing id file";

    const struct {
        const char* file;
        std::string id;
        uint32_t word;  // the check word before the mask
    } cases[] = {
        {"8f14e45fceea167a5a36dedd4bea2543ffffffff\n", "8f14e45fceea167a5a36dedd4bea2543", 0x502209bb},
        {"deadbeef01", "deadbeef01" + std::string(22, '0'), 0xdfadbeef},
        {"C4CA4238A0B923820DCC509A6F75849B", "C4CA4238A0B923820DCC509A6F75849B", 0x06cab5bb},
        {" \nc4ca4238a0b923820dcc509a6f75849b \n", "c4ca4238a0b923820dcc509a6f75849b", 0x06cab5bb},
        // Not hex: kept in the id, counted as 0 in the check word.
        {"device-id-with-dashes-0000000000", "device-id-with-dashes-0000000000", 0xae0ece0d},
        {"", std::string(32, '0'), 0},
    };
    for (const auto& c : cases) {
        dev().write(settings::kDeviceIdFile, c.file);
        EXPECT_EQ(probe("mi"), "40 " + c.id + mask_hex(c.word)) << kit::shell_quote(c.file);
    }
}

TEST_F(DeviceQuery, NoOptionalSource) {
    remove_all_sources();
    // rid is a time in seconds, so the clock is read before and after the probe and rid must lie
    // between the two readings.
    long long before = time(nullptr);
    auto p = pairs(probe("query"));
    long long after = time(nullptr);
    // A missing optional source drops its key altogether, except for tv, which is sent as
    // "unknown".
    ASSERT_EQ(p.size(), 5u);
    const char* keys[] = {"rid", "kv", "tv", "mi", "arch"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p[i].first, keys[i]);
    long long rid = std::stoll(p[0].second);
    EXPECT_GE(rid, before);
    EXPECT_LE(rid, after);
    EXPECT_EQ(p[1].second, URLEncode(kernel_text_by_uname_command()));
    EXPECT_EQ(p[2].second, "unknown");
    EXPECT_EQ(p[3].second, std::string(32, '0') + mask_hex(0));
    EXPECT_EQ(p[4].second, "aarch64");
}

TEST_F(DeviceQuery, EveryOptionalSource) {
    remove_all_sources();
    seed_all_sources();
    auto p = pairs(probe("query"));
    const std::vector<std::pair<std::string, std::string>> want = {
        {"kv", URLEncode(kernel_text_by_uname_command())},
        {"tv", "2%3A2.4.1%2Brc1%7Eb1"},
        {"dv", "12.5"},
        {"mi", "8f14e45fceea167a5a36dedd4bea2543" + mask_hex(0x502209bb)},
        {"arch", "aarch64"},
        {"vendor", "Vark%20Systems"},
        {"model", "VK-200/a%2Bb"},
        {"edition", "Pro%20%26%20Home%3D1"},
        {"platform", "rk3588%7Ev2"},
        {"boot_mode", "emmc"},
        {"boot_brand", "caf%C3%A9%09boot"},
        {"boot_family", ""},  // empty file: the key with an empty value
        {"boot_board", "board_1.2-x%0D"},
    };
    // One more than want, since rid changes from run to run: only its key is checked, and want[i]
    // is compared with p[i + 1].
    ASSERT_EQ(p.size(), want.size() + 1);
    EXPECT_EQ(p[0].first, "rid");
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(p[i + 1], want[i]) << i;
}

TEST_F(DeviceQuery, UuidSourceThatYieldsNothingGivesEmptyText) {
    EXPECT_EQ(probe("guid").size(), 38u);
    // Only this device's own /proc is covered.
    auto r = dev().run(std::string("mount --bind /dev/null ") + settings::kUuidSource);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probe("guid"), "[]");
    dev().run(std::string("umount ") + settings::kUuidSource);
}

TEST_F(DeviceQuery, ProgramBuildsQueryBeforeTheRun) {
    // The real program reads the query's sources, in the query's order,
    // before it asks the update service (none answers in this device).
    remove_all_sources();
    seed_all_sources();
    auto r =
        dev().run("strace -f -qq -e trace=open,openat -o /tmp/trace corvane; echo status=$?; cat /tmp/trace");
    EXPECT_NE(r.out.find("status=1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"errno\":2031616"), std::string::npos) << r.out;
    const char* order[] = {
        settings::kDpkgStatus,           settings::kDebianVersionFile,  settings::kDeviceIdFile,
        settings::kDmiSysVendor,         settings::kDmiProductName,     settings::kDeviceInfoEdition,
        settings::kDeviceInfoPlatform,   settings::kDeviceInfoBootMode, settings::kDeviceInfoBootBrand,
        settings::kDeviceInfoBootFamily, settings::kDeviceInfoBootBoard};
    size_t pos = 0;
    for (const char* path : order) {
        size_t at = r.out.find("\"" + std::string(path) + "\"", pos);
        ASSERT_NE(at, std::string::npos) << path << " not opened in order\n" << r.out;
        pos = at;
    }
}

}  // namespace
