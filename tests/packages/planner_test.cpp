// The planner's list mode and size texts, in process: g_deb_list is set by
// each case and the update-config is parsed from text. The message pipe is a
// memory file read back after each call.
#include "packages/planner.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "packages/planner_model.h"
#include "ppjson/ppjson.h"
#include "runtime/state.h"
#include "sandbox/records.h"

namespace {

using Map = std::map<std::string, std::string>;
using Names = std::vector<std::string>;

constexpr int64_t kNegative = INT64_MIN;  // expected: any negative result
constexpr uint64_t kMax = UINT64_MAX;

// The line as it appears on standard output, colour codes included. Outputs are compared whole, so
// a change in wording has to be made here and in the reference model together.
std::string missing_line(const std::string& name) {
    return "\x1b[0;31mpackage '" + name + "' has not been installed because of missing dependences.\x1b[0m\n";
}

// The key order and the empty "reqid" are part of the expectation, as records are compared as text
// and not as parsed JSON.
std::string fail_record(const std::string& name) {
    return "{\"packageName\":\"" + name + "\",\"errno\":2031620,\"result\":\"fail\",\"reqid\":\"\"}";
}

// Everything one planner call leaves behind.
struct Outcome {
    int64_t ret = 0;
    std::string listed;  // compact text of out, "" when nothing was appended
    Names entries;       // "name=currentVersion" of each listed copy, in order
    uint64_t need = 0;   // g_install_need_space
    Names updated;       // keys of g_deb_updated_list
    std::string out, err;
    Names records;  // message pipe
    // Holds the value before the call and is handed over by reference, so afterwards it shows what
    // the planner made of it.
    bool reboot = false;
};

// Planning works on process-wide globals, so the fixture prepares and clears them around each
// test. A test sets g_deb_list itself and then calls list(), which runs the planner and returns
// all its effects as one Outcome.
class Planner : public ::testing::Test {
protected:
    void SetUp() override {
        saved_pipe_ = g_output_pipe;
        // A memory file can be emptied, rewound and read until its end. Reading a real pipe would
        // wait for more data as long as its write end is open.
        pipe_ = memfd_create("planner-pipe", MFD_CLOEXEC);
        ASSERT_GE(pipe_, 0);
        g_output_pipe = pipe_;
        g_deb_list.clear();
    }
    void TearDown() override {
        // The global gets its old descriptor back before the memory file is closed, so it does not
        // name a closed descriptor that the system may hand out again.
        g_output_pipe = saved_pipe_;
        close(pipe_);
        g_deb_list.clear();
        g_deb_updated_list.clear();
    }

    using Fn = int64_t (*)(PPJson::Value&, PPJson::MutDocument&, PPJson::MutValue&, bool&);

    // Both walks get the same signature, so that list() can run either and compare like with like.
    // The constant true selects list mode.
    static int64_t ours(PPJson::Value& cfg, PPJson::MutDocument& d, PPJson::MutValue& out, bool& reboot) {
        return do_update_packages(cfg, true, d, out, reboot);
    }
    // The model has no reboot flag, so the argument is left unnamed and unchanged, which is also
    // what list mode is expected to do.
    static int64_t literal(PPJson::Value& cfg, PPJson::MutDocument& d, PPJson::MutValue& out, bool&) {
        return planner_model::list_packages(cfg, d, out);
    }

    // List mode over the update-config text.
    Outcome list(const std::string& config, bool reboot = false, Fn fn = ours) {
        // The parsed config and the output document live in this function, so whatever the tests
        // need later is copied into the Outcome as plain strings before it returns.
        PPJson::Document doc;
        PPJson::Value root;
        EXPECT_TRUE(doc.parse(config.data(), config.size(), root)) << config;
        PPJson::MutDocument d;
        PPJson::MutValue out(d);
        Outcome o;
        o.reboot = reboot;
        // Emptying the file does not move the write position. Without the seek, the next record
        // would land at the old offset behind a gap of zero bytes, and decoding would start in
        // that gap.
        EXPECT_EQ(ftruncate(pipe_, 0), 0);
        lseek(pipe_, 0, SEEK_SET);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Only this call runs between the start and the end of the capture, so the captured texts
        // hold the planner's own output and none of the test's.
        o.ret = fn(root, d, out, o.reboot);
        o.err = ::testing::internal::GetCapturedStderr();
        o.out = ::testing::internal::GetCapturedStdout();
        // The globals are read right after the call, since the next call to the planner resets
        // them.
        o.need = g_install_need_space;
        for (const auto& kv : g_deb_updated_list) o.updated.push_back(kv.first);
        unsigned long len = 0;
        // Nothing appended leaves the text empty, which tests compare as "". The buffer belongs to
        // the caller and is freed after the copy.
        if (char* text = d.write(out, &len)) {
            o.listed.assign(text, len);
            free(text);
        }
        PPJson::Document back;
        PPJson::Value arr;
        // The entries are taken from the written text, not from the live value, so what is checked
        // is what a reader of the output would get. A missing key shows as "?", which sets "a=?"
        // apart from "a=" with an empty current version.
        if (!o.listed.empty() && back.parse(o.listed.data(), o.listed.size(), arr)) {
            for (unsigned long i = 0; i < arr.size(); ++i)
                o.entries.push_back(std::string(arr[i]["packageName"].asCString("?")) + "=" +
                                    arr[i]["currentVersion"].asCString("?"));
        }
        std::string stream;
        char buf[4096];
        ssize_t n;
        // Writing left the position at the end of the file, so without going back the loop would
        // read nothing and every record would seem to be missing.
        lseek(pipe_, 0, SEEK_SET);
        while ((n = read(pipe_, buf, sizeof buf)) > 0) stream.append(buf, static_cast<size_t>(n));
        records::Decoded rec = records::decode(stream);
        EXPECT_TRUE(rec.ok) << rec.error;
        o.records = rec.texts;
        return o;
    }

    // Takes only the text of the "packages" value. list() is called directly where the shape of
    // the whole config matters or the model is to run.
    Outcome list_packages(const std::string& packages, bool reboot = false) {
        return list("{\"packages\":" + packages + "}", reboot);
    }

    int pipe_ = -1;
    int saved_pipe_ = 1;
};

// One table row: the device's packages, the offered array and the expected traces. An empty
// unresolved list also stands for a result of 0 and no records, any other for -100 and one record.
// The updated names are given in sorted order, not in the order they settled.
struct OrderCase {
    const char* title;
    Map installed;
    const char* packages;
    Names entries;     // listed, "name=currentVersion"
    Names unresolved;  // reported with the missing-dependency lines, in order
    Names updated;
};

TEST_F(Planner, OrderAndDependencies) {
    // The fifth case shows the passes well. In the first, c, b and h wait while a and z settle. In
    // the second, c goes first, b follows at once because c has just settled, and then h, giving
    // a, z, c, b, h. In the case with d offered twice, version 1 settles in the first pass and
    // thereby frees version 2, which depends on d.
    const OrderCase cases[] = {
        {"an equal installed version settles without work; its dependant follows in the same pass",
         {{"a", "1.0"}},
         R"([{"packageName":"a","version":"1.0"},{"packageName":"b","version":"1","depends":["a"]},
             {"packageName":"c","version":"1"}])",
         {"b=", "c="},
         {},
         {"a", "b", "c"}},
        {"a newer installed version settles too and satisfies dependants",
         {{"a", "3.0"}},
         R"([{"packageName":"b","version":"1","depends":["a"]},{"packageName":"a","version":"2.0"}])",
         {"b="},
         {},
         {"a", "b"}},
        {"B depending on A, listed before it: A in the first pass, B in the second",
         {},
         R"([{"packageName":"B","version":"1","depends":["A"]},{"packageName":"A","version":"1"}])",
         {"A=", "B="},
         {},
         {"A", "B"}},
        {"an older installed version is the current version; absent means empty",
         {{"old", "1.0-1"}},
         R"([{"packageName":"old","version":"1.0-2"},{"packageName":"new","version":"1.0"}])",
         {"old=1.0-1", "new="},
         {},
         {"new", "old"}},
        {"entries woken in a pass keep array order; an entry settled earlier in a pass counts for later ones",
         {},
         R"([{"packageName":"c","version":"1","depends":["a"]},{"packageName":"b","version":"1","depends":["c"]},
             {"packageName":"h","version":"1","depends":["z"]},{"packageName":"a","version":"1"},
             {"packageName":"z","version":"1"}])",
         {"a=", "z=", "c=", "b=", "h="},
         {},
         {"a", "b", "c", "h", "z"}},
        {"the second dependency of an entry is settled a pass after the first",
         {},
         R"([{"packageName":"x","version":"1","depends":["a","b"]},
             {"packageName":"b","version":"1","depends":["a"]},{"packageName":"a","version":"1"}])",
         {"a=", "b=", "x="},
         {},
         {"a", "b", "x"}},
        {"empty texts, numbers and nulls among the dependencies impose nothing",
         {},
         R"([{"packageName":"a","version":"1","depends":["",5,null,{},[]]},
             {"packageName":"b","version":"1","depends":"c"}])",
         {"a=", "b="},
         {},
         {"a", "b"}},
        {"two entries depending on each other: both reported, the first named; the rest still handled",
         {},
         R"([{"packageName":"p","version":"1","depends":["q"]},{"packageName":"q","version":"1","depends":["p"]},
             {"packageName":"r","version":"1"}])",
         {"r="},
         {"p", "q"},
         {"r"}},
        {"a dependency on oneself never settles",
         {},
         R"([{"packageName":"s","version":"1","depends":["s"]},{"packageName":"t","version":"1"}])",
         {"t="},
         {"s"},
         {"t"}},
        {"a package installed on the device but not offered satisfies nothing",
         {{"base", "1.0"}},
         R"([{"packageName":"u","version":"1","depends":["base"]}])",
         {},
         {"u"},
         {}},
        {"a name offered twice: the first one settled satisfies, even a dependency on that very name",
         {},
         R"([{"packageName":"d","version":"2","depends":["d"]},{"packageName":"d","version":"1"}])",
         {"d=", "d="},
         {},
         {"d"}},
        {"entries without a text name or version are never processed, and reported last in array order",
         {},
         R"([{"packageName":"nover"},{"packageName":"ok","version":"1"},{"packageName":7,"version":"1"},"str",
             {"packageName":"numver","version":1.5},{"packageName":"late","version":"1","depends":["nover"]}])",
         {"ok="},
         {"nover", "", "", "numver", "late"},
         {"ok"}},
        {"an invalid installed or offered version counts as up to date and satisfies dependants",
         {{"badinst", "1.0-"}, {"badoffer", "1.0"}},
         R"([{"packageName":"badinst","version":"2.0"},{"packageName":"badoffer","version":"x1"},
             {"packageName":"dep","version":"1","depends":["badinst","badoffer"]}])",
         {"dep="},
         {},
         {"badinst", "badoffer", "dep"}},
        {"an invalid offered version of a package not installed is never compared: it is listed",
         {},
         R"([{"packageName":"fresh","version":"not a version"}])",
         {"fresh="},
         {},
         {"fresh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        g_deb_list = c.installed;
        Outcome o = list_packages(c.packages);
        EXPECT_EQ(o.entries, c.entries);
        EXPECT_EQ(o.updated, c.updated);
        std::string lines;
        // Each leftover has a line, in array order, and an entry without a text name prints an
        // empty one. Comparing the joined text also catches extra lines and a wrong order.
        for (const auto& n : c.unresolved) lines += missing_line(n);
        EXPECT_EQ(o.out, lines);
        if (c.unresolved.empty()) {
            // No row gives a size, so a complete plan sums to 0 here. The sums have tests of their
            // own.
            EXPECT_EQ(o.ret, 0);
            EXPECT_TRUE(o.records.empty());
        } else {
            EXPECT_EQ(o.ret, -100);
            // However many entries are left, exactly one record is sent, and it names the first of
            // them.
            EXPECT_EQ(o.records, Names{fail_record(c.unresolved[0])});
        }
    }
}

TEST_F(Planner, VersionParseMessagesGoToStandardError) {
    // One entry has a bad installed version and the other a bad offered one, so the two messages
    // differ and their order shows that entries are compared in array order. Both count as up to
    // date, so nothing is listed.
    g_deb_list = {{"badinst", "1.0-"}, {"badoffer", "1.0"}};
    Outcome o = list_packages(
        R"([{"packageName":"badinst","version":"2.0"},{"packageName":"badoffer","version":"x1"}])");
    EXPECT_EQ(o.err, "revision number is empty\nversion number does not start with digit\n");
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.listed, "");
}

TEST_F(Planner, NoEntries) {
    // Absent, empty, null and text values all mean no entries and succeed. The object has two
    // members, which become two nameless entries and so two identical lines.
    const struct {
        const char* config;
        int64_t ret;
        const char* out;
    } cases[] = {
        {R"({})", 0, ""},
        {R"({"packages":[]})", 0, ""},
        {R"({"packages":null})", 0, ""},
        {R"({"packages":"a"})", 0, ""},
        // An object is no array: its members are entries without a name.
        {R"({"packages":{"packageName":"a","version":"1"}})", -100,
         "\x1b[0;31mpackage '' has not been installed because of missing dependences.\x1b[0m\n"
         "\x1b[0;31mpackage '' has not been installed because of missing dependences.\x1b[0m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // Leftovers of an imaginary earlier call. They have to be gone afterwards even if there is
        // no entry to handle, so the reset cannot depend on entering the loop.
        g_install_need_space = 99;
        g_deb_updated_list["stale"] = 0;
        Outcome o = list(c.config);
        EXPECT_EQ(o.ret, c.ret);
        EXPECT_EQ(o.listed, "");
        EXPECT_EQ(o.need, 0u);
        EXPECT_TRUE(o.updated.empty());
        EXPECT_EQ(o.out, c.out);
    }
}

TEST_F(Planner, ListedCopiesKeepEveryKey) {
    g_deb_list = {{"a", "1.0"}};
    // The first entry brings a "currentVersion" and the second does not, so both ways of setting
    // it are covered. Nested values, an empty key, a doubled key and the largest 64-bit number
    // have to survive the copy.
    Outcome o = list_packages(
        R"([{"packageName":"a","version":"2.0","vendor":{"k":[1,"x",null,{"deep":true}]},"size":"1M",
             "currentVersion":"stale","n":-3.5,"big":18446744073709551615,"dlkey":7,"reboot":"2",
             "depends":[""]},
            {"packageName":"b","version":"1","": "empty name","dup":1,"dup":2}])");
    // The stale version is replaced where it stood, between "size" and "n", while the second entry
    // gets the key at its end. Comparing the text makes the key order part of the rule.
    EXPECT_EQ(o.listed,
              R"([{"packageName":"a","version":"2.0","vendor":{"k":[1,"x",null,{"deep":true}]},"size":"1M",)"
              R"("currentVersion":"1.0","n":-3.5,"big":18446744073709551615,"dlkey":7,"reboot":"2",)"
              R"("depends":[""]},)"
              R"({"packageName":"b","version":"1","":"empty name","dup":1,"dup":2,"currentVersion":""}])");
}

TEST_F(Planner, ListModeLeavesTheRebootFlagAlone) {
    // The entry asks for a reboot with the number 2, the value that raises the flag when
    // installing. Both starting values are tried, since one alone could not tell an untouched flag
    // from a flag set to a constant.
    for (bool before : {false, true}) {
        Outcome o = list_packages(R"([{"packageName":"a","version":"1","reboot":2}])", before);
        EXPECT_EQ(o.entries, Names{"a="});
        EXPECT_EQ(o.reboot, before);
    }
}

TEST_F(Planner, SizesAndInstallSpaceOfTheHandledEntries) {
    g_deb_list = {{"same", "1"}};
    // "same" is already installed and "stuck" never settles, so neither of their 9G values may
    // reach a sum. Either one would dwarf the expected numbers.
    Outcome o = list_packages(R"([
        {"packageName":"m","version":"1","size":"12.5M","installSpace":"1K"},
        {"packageName":"k","version":"1","size":"512k","installSpace":"100"},
        {"packageName":"p","version":"1","size":"100"},
        {"packageName":"e","version":"1","size":"","installSpace":""},
        {"packageName":"n","version":"1"},
        {"packageName":"same","version":"1","size":"9G","installSpace":"9G"},
        {"packageName":"stuck","version":"1","depends":["none"],"size":"9G","installSpace":"9G"}])");
    EXPECT_EQ(o.ret, -100);
    EXPECT_EQ(o.out, missing_line("stuck"));
    // The sums stay as they were when planning ended.
    EXPECT_EQ(o.need, 1024u + 100u + 13107200u);

    // Without "stuck" the plan completes and the result becomes the sum: 12.5M is 13107200, 512k
    // is 524288, and 100 more make 13631588. Entry n now has numbers instead of texts, which count
    // as 0.
    o = list_packages(R"([
        {"packageName":"m","version":"1","size":"12.5M","installSpace":"1K"},
        {"packageName":"k","version":"1","size":"512k","installSpace":"100"},
        {"packageName":"p","version":"1","size":"100"},
        {"packageName":"e","version":"1","size":"","installSpace":""},
        {"packageName":"n","version":"1","size":7,"installSpace":8},
        {"packageName":"same","version":"1","size":"9G","installSpace":"9G"}])");
    EXPECT_EQ(o.ret, 13107200 + 524288 + 100);
    // The same need as in the first call, although that call had already summed it up, so each
    // call starts from zero.
    EXPECT_EQ(o.need, 1024u + 100u + 13107200u);
}

TEST(ParseSize, Texts) {
    // The fraction takes part in the multiplication and only the product is cut to whole bytes:
    // 12.5M gives 13107200, but 0.9 gives 0. Negative and non-numeric texts become 0, and from
    // 2^64 on the result is the maximum. 16777215T is one unit below that limit, since 16777216 is
    // 2^24 and T stands for 2^40.
    const struct {
        const char* text;
        uint64_t bytes;
    } cases[] = {
        {"12.5M", 13107200},
        {"512k", 524288},
        {"100", 100},
        {"", 0},
        {"none", 0},
        {"M5", 0},
        {"0.9", 0},
        {" 7", 7},
        {"1g", 1073741824},
        {"2T", 2199023255552},
        {"1.5 kB", 1536},
        {"3 tkm", 3072},  // K is looked for first, wherever it stands
        {"4mg", 4194304},
        {"1e3", 1000},
        {"1e400", kMax},
        {"inf", kMax},
        {"nan", 0},
        {"-nan", 0},
        {"-inf", 0},
        {"-5M", 0},
        {"-0", 0},
        {"16777216T", kMax},  // exactly 2^64
        {"16777215T", 18446742974197923840u},
        {"9000000T", 9895604649984000000u},
        {"18446744073709551615", kMax},                   // rounds to 2^64 as a double
        {"18446744073709549568", 18446744073709549568u},  // the largest double below 2^64
    };
    for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.bytes) << c.text;
    EXPECT_EQ(parse_size(nullptr), 0u);
}

TEST_F(Planner, SumsThatCannotOverflow) {
    // 9000000 times 2^40. It lies between 2^63 and 2^64, so it fits the unsigned need but not the
    // signed result, which makes it the value that tells the two limits apart.
    const uint64_t k9000000T = 9895604649984000000u;
    // The key decides how copies add up. Two sizes of 9000000T leave the need at one of them,
    // because only the largest counts, while two install spaces are summed and stop at the
    // maximum. Two sizes of 4000000T make 8796093022208000000, which still fits below 2^63, so
    // that row expects the exact result.
    const struct {
        const char* key;
        const char* text;
        int copies;
        int64_t ret;
        uint64_t need;
    } cases[] = {
        {"size", "1e400", 1, kNegative, kMax},
        {"size", "1e400", 2, kNegative, kMax},
        {"size", "nan", 1, 0, 0},
        {"size", "nan", 2, 0, 0},
        {"size", "-5M", 1, 0, 0},
        {"size", "-5M", 2, 0, 0},
        {"size", "16777216T", 1, kNegative, kMax},
        {"size", "16777216T", 2, kNegative, kMax},
        {"size", "9000000T", 1, kNegative, k9000000T},
        {"size", "9000000T", 2, kNegative, k9000000T},
        // Past 2^63 only as a sum; three of them would wrap back to positive.
        {"size", "5000000T", 2, kNegative, 5497558138880000000u},
        {"size", "8000000T", 3, kNegative, 8796093022208000000u},
        {"size", "4000000T", 2, 8796093022208000000, 4398046511104000000u},
        {"installSpace", "1e400", 1, 0, kMax},
        {"installSpace", "1e400", 2, 0, kMax},
        {"installSpace", "nan", 1, 0, 0},
        {"installSpace", "nan", 2, 0, 0},
        {"installSpace", "-5M", 1, 0, 0},
        {"installSpace", "-5M", 2, 0, 0},
        {"installSpace", "16777216T", 1, 0, kMax},
        {"installSpace", "16777216T", 2, 0, kMax},
        {"installSpace", "9000000T", 1, 0, k9000000T},
        {"installSpace", "9000000T", 2, 0, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.text + " x" + std::to_string(c.copies));
        std::string pk = "[";
        Names entries;
        for (int i = 0; i < c.copies; ++i) {
            // Each copy gets its own name and no dependency, so all of them are listed and the
            // sums cover exactly the given number of copies.
            std::string name = "p" + std::to_string(i);
            pk += std::string(i ? "," : "") + R"({"packageName":")" + name + R"(","version":"1",")" + c.key +
                  R"(":")" + c.text + R"("})";
            entries.push_back(name + "=");
        }
        Outcome o = list_packages(pk + "]");
        // For a sum that is too large only the sign is checked, so the test does not tie itself to
        // one particular negative number.
        if (c.ret == kNegative)
            EXPECT_LT(o.ret, 0);
        else
            EXPECT_EQ(o.ret, c.ret);
        EXPECT_EQ(o.need, c.need);
        // A total too large for the result is no planning failure of its
        // own: everything is listed, nothing reported.
        EXPECT_EQ(o.entries, entries);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(o.records.empty());
    }
}

// Random update-configs: names drawn from a small pool (so names repeat and
// dependencies hit, miss and form cycles), installed versions older, equal,
// newer or invalid, entries without a name or version, odd dependency
// elements and size texts.
std::string random_config(std::mt19937& rng, int n, Map& installed) {
    // Gives 0 up to k - 1, so k has to be above 0.
    auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
    // Fewer names than entries, so some must repeat once the list is long enough: 40 entries share
    // 30 names. The lower bound keeps two names for very short lists, where the division would
    // give 0 for a single entry.
    int pool = std::max(2, n * 3 / 4);
    auto name = [&](int i) { return "n" + std::to_string(i); };
    installed.clear();
    for (int i = 0; i < pool; ++i) {
        // Two of the six outcomes leave the name out, so about a third of the packages are not
        // installed.
        switch (pick(6)) {
            case 0: installed[name(i)] = "1.0"; break;
            case 1: installed[name(i)] = "2.0"; break;
            case 2: installed[name(i)] = "3.0"; break;
            case 3: installed[name(i)] = "1.0-"; break;
            default: break;
        }
    }
    static const char* kSizes[] = {"1K", "2.5M", "100", "", "x", "3g", "-1", "7T"};
    // Half of the offered versions are 2.0, which is newer than, equal to or older than the
    // installed 1.0, 2.0 and 3.0. That way both settled and listed entries turn up in quantity.
    static const char* kVersions[] = {"2.0", "2.0", "2.0", "1.0", "3.1", "~bad"};
    std::string s = R"({"packages":[)";
    for (int i = 0; i < n; ++i) {
        if (i) s += ",";
        // Each kind of malformed entry comes once in 400 on average. One of them is enough to
        // leave the config unresolved, so a higher rate would leave hardly any long config that
        // completes.
        int kind = pick(400);
        if (kind == 0) {
            s += "17";
            continue;
        }
        s += "{";
        if (kind == 1)
            s += R"("packageName":5,)";
        else
            s += R"("packageName":")" + name(pick(pool)) + "\",";
        if (kind == 2)
            s += R"("version":null,)";
        else
            s += std::string(R"("version":")") + kVersions[pick(6)] + "\",";
        // The index makes entries with the same name and version distinguishable, so listing the
        // wrong one of them or swapping two changes the compared text.
        s += std::string(R"("size":")") + kSizes[pick(8)] + R"(","installSpace":")" + kSizes[pick(8)] +
             R"(","i":)" + std::to_string(i);
        // Four of five entries have no dependency, the others one or two. Denser links would leave
        // much of a config stuck behind cycles.
        int nd = pick(5) ? 0 : 1 + pick(2);
        if (nd) {
            s += R"(,"depends":[)";
            for (int j = 0; j < nd; ++j) {
                if (j) s += ",";
                // Of 40 elements, on average one is empty, one is a number, one names a package
                // nobody offers, and 37 name one from the pool, which may be the entry's own name
                // or one that no entry offers.
                int dk = pick(40);
                if (dk == 0)
                    s += "\"\"";
                else if (dk == 1)
                    s += "3";
                else if (dk == 2)
                    s += "\"missing\"";
                else
                    s += "\"" + name(pick(pool)) + "\"";
            }
            s += "]";
        }
        s += "}";
    }
    return s + "]}";
}

TEST_F(Planner, SameAsTheLiteralWalk) {
    // The fixed seed yields the same sequence of random numbers in each run, so a failing round
    // can be repeated.
    std::mt19937 rng(20261221);
    int unresolved = 0, listed = 0;
    for (int round = 0; round < 400; ++round) {
        // The first 360 rounds go through the lengths 1 to 40 nine times, and the last 40 rounds
        // use 300 entries for many passes and many repeated names.
        int n = round < 360 ? 1 + round % 40 : 300;
        Map installed;
        std::string config = random_config(rng, n, installed);
        // A failure prints the whole config, but not the installed versions, which have to be
        // taken from the same round.
        SCOPED_TRACE(config);
        g_deb_list = installed;
        // The model runs first and leaves its sums and updated names in the globals. The planner
        // starts on top of them, so equal outcomes also need its own reset to work.
        Outcome a = list(config, false, literal);
        Outcome b = list(config, false, ours);
        // An ASSERT ends the test at the first round that differs, before later rounds bury it in
        // output.
        ASSERT_EQ(b.ret, a.ret);
        ASSERT_EQ(b.listed, a.listed);
        ASSERT_EQ(b.need, a.need);
        ASSERT_EQ(b.updated, a.updated);
        ASSERT_EQ(b.out, a.out);
        // Version messages are compared too, so the planner has to meet invalid versions as often
        // as the model and in the same order, not merely reach the same plan.
        ASSERT_EQ(b.err, a.err);
        ASSERT_EQ(b.records, a.records);
        // Counts the rounds with leftovers, and the line below counts listed entries. Both are
        // taken from the model, so they describe the generated configs and not the planner.
        unresolved += a.ret == -100;
        listed += static_cast<int>(a.entries.size());
    }
    // The generator must reach both endings and list plenty.
    EXPECT_GT(unresolved, 50);
    // With 400 rounds, the two bounds leave at least 51 that end with leftovers and at least 50
    // that do not.
    EXPECT_LT(unresolved, 350);
    EXPECT_GT(listed, 1000);
}

TEST_F(Planner, SameAsTheLiteralWalkOnChains) {
    // A chain listed backwards, one pass per entry, with a cycle and a
    // missing name hanging off it.
    std::string s = R"({"packages":[)";
    const int n = 120;
    // c119 comes first and c0 last, and each waits for the next one in the array. A pass therefore
    // settles a single entry, c0 in the first and c1 in the second, which makes 120 passes with
    // progress and shows any shortcut that loses the order.
    for (int i = n - 1; i >= 0; --i) {
        s += R"({"packageName":"c)" + std::to_string(i) + R"(","version":"1","size":"1K")";
        // c0 has no dependency and starts the chain. Each entry ends with a comma because the
        // three entries below always follow.
        if (i) s += R"(,"depends":["c)" + std::to_string(i - 1) + "\"]";
        s += "},";
    }
    // x and y wait for each other, and z waits for a name that is not offered. x and z also depend
    // on chain entries that do settle, so a dependency met on the way must not release them while
    // another is still open.
    s +=
        R"({"packageName":"x","version":"1","depends":["y","c5"]},{"packageName":"y","version":"1","depends":["x"]},)"
        R"({"packageName":"z","version":"1","depends":["c119","gone"]}]})";
    Outcome a = list(s, false, literal);
    Outcome b = list(s, false, ours);
    // These two checks look at the model alone: the chain has to settle completely and the three
    // others have to stay. Otherwise the comparisons below could agree on a config that misses its
    // purpose.
    EXPECT_EQ(a.ret, -100);
    EXPECT_EQ(a.entries.size(), static_cast<size_t>(n));
    EXPECT_EQ(b.ret, a.ret);
    EXPECT_EQ(b.listed, a.listed);
    EXPECT_EQ(b.need, a.need);
    EXPECT_EQ(b.updated, a.updated);
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.records, a.records);
}

}  // namespace
