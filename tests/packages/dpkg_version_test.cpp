// Version parsing and order, case by case; every rejection's message is
// checked as written and against the message the real dpkg gives.
#include "packages/dpkg_version.h"

#include <gtest/gtest.h>

#include <string>

#include "dpkg_cli.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The defaults let a rejected text be listed with its message alone; the three expected parts are
// compared only when message is null.
struct ParseCase {
    const char* text;
    const char* message = nullptr;  // nullptr: parses
    uint32_t epoch = 0;
    const char* version = nullptr;
    const char* revision = nullptr;
};

// The rows fix the order of the checks. In "1.0-1:2" the colon is handled before the hyphen, so
// "1.0-1" is taken as an epoch and is not a number. "a:1.0" counts as an empty epoch because no
// digit comes before the letter, while "1a:1.0" has one and is not a number.
const ParseCase kParseCases[] = {
    {"1.0", nullptr, 0, "1.0", ""},
    {" \t1.0\t  ", nullptr, 0, "1.0", ""},
    {"0:1.0", nullptr, 0, "1.0", ""},
    {"1:2:3-4", nullptr, 1, "2:3", "4"},
    {"1.0-2-3", nullptr, 0, "1.0-2", "3"},
    {"2147483647:1", nullptr, 2147483647u, "1", ""},
    {"+7:1", nullptr, 7, "1", ""},
    {"-0:1", nullptr, 0, "1", ""},
    {"1.0~rc1+dfsg-1ubuntu0.1~bpo.2", nullptr, 0, "1.0~rc1+dfsg", "1ubuntu0.1~bpo.2"},
    {"9A.z", nullptr, 0, "9A.z", ""},
    {"", "version string is empty"},
    {" \t ", "version string is empty"},
    {"1.0 beta", "version string has embedded spaces"},
    {" 1.0\t2 ", "version string has embedded spaces"},
    {"a:1.0", "epoch in version is empty"},
    {":1.0", "epoch in version is empty"},
    {"1a:1.0", "epoch in version is not number"},
    {"1.0-1:2", "epoch in version is not number"},
    {"-1:1.0", "epoch in version is negative"},
    {"2147483648:1.0", "epoch in version is too big"},
    {"99999999999999999999999:1.0", "epoch in version is too big"},
    {"1:", "nothing after colon in version number"},
    {"1: ", "version number is empty"},
    {"1.0-", "revision number is empty"},
    {"-", "revision number is empty"},
    {"-1", "version number is empty"},
    {"1:-1", "version number is empty"},
    {"abc", "version number does not start with digit"},
    {"~1", "version number does not start with digit"},
    {"1:a1", "version number does not start with digit"},
    {"1.0_1", "invalid character in version number"},
    {"1.0\n", "invalid character in version number"},
    {"1.0\xc3\xa9", "invalid character in version number"},
    {"1.0-1_2", "invalid character in revision number"},
    {"1.0-1:2a", "epoch in version is not number"},
    {"1.0-1-a:b", "epoch in version is not number"},
    {"1-a/b", "invalid character in revision number"},
};

TEST(ParseVersion, Table) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        dpkg_version v;
        // Each capture has to be closed by GetCapturedStderr before the next begins, since gtest
        // allows only one at a time.
        CaptureStderr();
        int rc = parseversion(&v, c.text);
        std::string err = GetCapturedStderr();
        if (c.message == nullptr) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(err, "");
            EXPECT_EQ(v.epoch, c.epoch);
            EXPECT_EQ(v.version, c.version);
            // A text without a hyphen has an empty revision, not a null one.
            EXPECT_EQ(v.revision, c.revision);
        } else {
            EXPECT_EQ(rc, -1);
            // Comparing the whole output also proves that a rejection writes exactly one line.
            EXPECT_EQ(err, std::string(c.message) + "\n");
        }
    }
}

// Ties the table's messages to dpkg's wording, so a typing error shared by the table and the
// parser would still be caught here.
TEST(ParseVersion, MessagesAreDpkgs) {
    std::vector<dpkg_cli::Query> queries;
    std::vector<const ParseCase*> asked;
    for (const ParseCase& c : kParseCases) {
        // dpkg reads an empty argument as "no version" rather than parsing it.
        if (c.message == nullptr || c.text[0] == '\0') continue;
        // The relation and the "1" are only there to make dpkg parse the text; whether the
        // relation holds is not checked.
        queries.push_back({c.text, "eq", "1"});
        // Skipped rows make the answer index differ from the table index, so asked keeps the row
        // that belongs to each query.
        asked.push_back(&c);
    }
    std::vector<dpkg_cli::Answer> answers = dpkg_cli::run(queries);
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(std::string("text '") + asked[i]->text + "'");
        // dpkg puts its own words around the message, hence a search. The prefix and the newline
        // pin both ends, so a longer message does not pass.
        EXPECT_NE(answers[i].err.find(std::string("has bad syntax: ") + asked[i]->message + "\n"),
                  std::string::npos)
            << answers[i].err;
    }
}

// result is -1, 0 or 1 for the order, or -100 when either text does not parse.
struct CompareCase {
    const char* a;
    const char* b;
    int result;
    const char* message = nullptr;  // the one message written, if any
};

// "~" sorts before even the end of the text, so 1.0~~ < 1.0~ < 1.0. Digit runs compare as numbers,
// which makes 1.01 equal to 1.1 and 1.10 greater than 1.9. A missing revision equals "0". In the
// last row both texts are bad, and only the first one's message is written.
const CompareCase kCompareCases[] = {
    {"1.0~rc1", "1.0", -1},
    {"1.0", "1.0+b1", -1},
    {"1.0", "1.0a", -1},
    {"1.0a", "1.0+", -1},
    {"1.0~~", "1.0~", -1},
    {"1.0~", "1.0", -1},
    {"1.01", "1.1", 0},
    {"1.10", "1.9", 1},
    {"2:1.0", "1:9.9", 1},
    {"1.0", "0:1.0", 0},
    {"1.0-1", "1.0-2", -1},
    {"1.1-1", "1.0-9", 1},
    {"1.0", "1.0-0", 0},
    {"1.0", "1.0d", -1},
    {"1.0d", "1.0", 1},
    {" 1.0 ", "1.0", 0},
    {"1.000000000000000000000000001", "1.1", 0},
    {"1.123456789012345678901234567890", "1.123456789012345678901234567889", 1},
    {"1.99999999999999999999", "1.100000000000000000000", -1},
    {"1:2:3-4", "1:2:3-4", 0},
    {"1.0-2-3", "1.0-2", 1},
    {"1.0.", "1.0", 1},
    {"1.0~", "1.0.", -1},
    {"1.0-", "1.0", -100, "revision number is empty"},
    {"1.0", "1.0-", -100, "revision number is empty"},
    {"abc", "1.0", -100, "version number does not start with digit"},
    {"1.0", "1.0_1", -100, "invalid character in version number"},
    {"a:1", "1.0 beta", -100, "epoch in version is empty"},
};

TEST(CompareVersions, Table) {
    for (const CompareCase& c : kCompareCases) {
        SCOPED_TRACE(std::string("'") + c.a + "' vs '" + c.b + "'");
        CaptureStderr();
        int r = dpkg_compare_version_string(c.a, c.b);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(err, c.message ? std::string(c.message) + "\n" : "");
        // Swapping the texts must flip the sign. Errors are left out because -100 is a code
        // without a direction: it comes back whichever side is bad.
        if (c.result != -100) {
            CaptureStderr();
            EXPECT_EQ(dpkg_compare_version_string(c.b, c.a), -c.result);
            // The text is not needed, but the capture must end before the next round starts one.
            GetCapturedStderr();
        }
    }
}

TEST(CompareVersions, NullTextIsEmpty) {
    CaptureStderr();
    EXPECT_EQ(dpkg_compare_version_string(nullptr, "1.0"), -100);
    EXPECT_EQ(GetCapturedStderr(), "version string is empty\n");
}

// verrevcmp promises only a sign, so both results are reduced to -1, 0 or 1 before comparing. Null
// counts as the empty text, and a missing digit run as zero, which makes "00" equal to "". Letters
// sort before other characters, hence "1a" before "1+".
TEST(VerRevCmp, SignGivesTheOrder) {
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {nullptr, "", 0},   {nullptr, nullptr, 0}, {"", "~", 1},         {"~", nullptr, -1},
        {"~~", "~", -1},    {"a", "+", -1},        {"Z", "a", -1},       {"a", "", 1},
        {".", "", 1},       {"1", "01", 0},        {"9", "10", -1},      {"00", "", 0},
        {"1a", "1", 1},     {"1.2", "1.10", -1},   {"1+", "1a", 1},      {"1~b", "1~a", 1},
        {"1-2", "1.2", -1}, {"1:2", "1.2", 1},     {"0009", "9", 0},     {"a1b2", "a1b10", -1},
        {"1.0", "1.0", 0},  {"r5", "r05", 0},      {"beta", "alpha", 1},
    };
    for (const auto& c : cases) {
        // Building a std::string from a null pointer is undefined, so null gets a printable name.
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        int r = verrevcmp(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        int back = verrevcmp(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
}

// Asks dpkg whether each expected result holds, so the table itself is checked and not just our
// code.
TEST(CompareVersions, TableAgreesWithDpkg) {
    std::vector<dpkg_cli::Query> queries;
    for (const CompareCase& c : kCompareCases) {
        if (c.result == -100) continue;
        // The expected sign selects the relation: -1 asks "lt", 1 asks "gt" and 0 asks "eq".
        // Status 0 then confirms the row.
        queries.push_back({c.a, c.result < 0 ? "lt" : c.result > 0 ? "gt" : "eq", c.b});
    }
    std::vector<dpkg_cli::Answer> answers = dpkg_cli::run(queries);
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(queries[i].a + " " + queries[i].relation + " " + queries[i].b);
        EXPECT_EQ(answers[i].status, 0);
        // No output means that dpkg did not even warn about these texts.
        EXPECT_EQ(answers[i].err, "");
    }
}

}  // namespace
