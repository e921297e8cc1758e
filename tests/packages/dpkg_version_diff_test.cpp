// Our version order against the machine's own dpkg on a few thousand pairs:
// every version text of this machine's status file (only read) plus
// generated ones with epochs, tildes, long digit runs, letters, every
// separator and some invalid texts.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dpkg_cli.h"
#include "packages/dpkg_version.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The set removes repeated versions and sorts them, so an unchanged status file gives the same
// pool each time. If the file cannot be opened the loop never runs, and the pool consists of
// generated texts only.
std::vector<std::string> machine_versions() {
    std::set<std::string> seen;
    std::ifstream in("/var/lib/dpkg/status");
    std::string line;
    while (std::getline(in, line)) {
        // Matching at column 0 passes over continuation lines, which begin with a space, and
        // longer field names that merely end in "Version:".
        if (line.compare(0, 8, "Version:") != 0) continue;
        size_t p = line.find_first_not_of(' ', 8);
        // A field with nothing but spaces after the colon has no value and is left out.
        if (p != std::string::npos) seen.insert(line.substr(p));
    }
    return {seen.begin(), seen.end()};
}

// Every choice comes from the one engine rng_, so a seed fixes the whole sequence. Adding or
// removing a single draw changes all the texts that follow it.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    // upstream() always adds at least one character, so the result is never empty. The last step
    // puts a blank inside the text, which is a syntax error, unlike blanks at either end.
    std::string version() {
        std::string v;
        if (chance(3)) v += pick({" ", "\t", "  "});
        if (chance(30)) v += epoch();
        v += upstream();
        if (chance(55)) v += "-" + revision();
        if (chance(3)) v += pick({" ", "\t ", "\t"});
        if (chance(1)) v += pick({" 1", "\tb"});
        return v;
    }

    // A near neighbour of v: the pairs where the order is decided late.
    std::string mutate(std::string v) {
        // Erasing the only character of a text leaves it empty, and make_pairs may pass that
        // result in again.
        if (v.empty()) return "0";
        // at may equal v.size(), which appends on insert. The cases that touch an existing
        // character check for that and otherwise return v unchanged.
        size_t at = below(v.size() + 1);
        switch (below(9)) {
            case 0: return v.insert(at, "~");
            case 1: return v + pick({".0", "0", "a", "+", "~", ".", "-0", "~~", "-1"});
            case 2: return v.insert(at, "0");
            case 3:
                // The cast matters because isdigit is undefined for negative values, which a plain
                // char above 127 can have.
                if (at < v.size() && isdigit(static_cast<unsigned char>(v[at])))
                    v[at] = static_cast<char>('0' + below(10));
                return v;
            case 4: return pick({"0:", "1:", "00:"}) + v;
            case 5: return at < v.size() ? v.erase(at, 1) : v;
            case 6: return v.insert(at, std::string(1, "aZ.+~-:"[below(7)]));
            // Inserts 15 to 34 digits. From 20 digits on a run can exceed 64 bits, so a comparison
            // that converted it to an integer would go wrong.
            case 7: return v.insert(at, digits(15 + below(20)));
            default: return v + pick({"a", "b", "z", "A"}) + digits(1 + below(3));
        }
    }

    // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap round to the largest size_t.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

private:
    // below(100) gives 0 to 99, so chance(30) holds for 30 of the 100 values.
    bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
    std::string pick(std::initializer_list<const char*> l) { return *(l.begin() + below(l.size())); }

    std::string digits(size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
        return s;
    }

    // The rare list is mostly unusable epochs, but "+1:" and "-0:" do parse. 2147483647 is the
    // largest value accepted, and 2147483648 in the rare list is just past it.
    std::string epoch() {
        if (chance(8))
            return pick({"2147483648:", "99999999999999999999:", "-1:", "a:", ":", "1a:", "+1:", "-0:"});
        return pick({"0:", "1:", "2:", "3:", "10:", "01:", "2147483647:"});
    }

    // Of ten draws, four give digits, two a letter, one a word and three a separator, which is now
    // and then an invalid character. Both strings must be non-empty because their lengths go to
    // below().
    std::string token(const char* separators, const char* invalid) {
        switch (below(10)) {
            case 0:
            case 1:
            case 2: return digits(1 + below(3));
            // Up to three zeros in front of 18 to 32 digits test that leading zeros are skipped
            // and long runs are compared in full.
            case 3: return chance(30) ? std::string(below(4), '0') + digits(18 + below(15)) : digits(1);
            case 4:
            case 5: return std::string(1, "abcxyzABZ"[below(9)]);
            case 6: return pick({"rc", "beta", "dfsg", "ubuntu", "deb", "git", "svn"});
            default:
                if (chance(4)) return std::string(1, invalid[below(strlen(invalid))]);
                return std::string(1, separators[below(strlen(separators))]);
        }
    }

    std::string upstream() {
        std::string u;
        if (chance(5))
            u += pick({"a", "~", "Z", "."});
        else
            u += digits(1 + below(2));
        size_t n = below(7);
        // ":" and "-" are allowed here although they also split the text: the first colon ends the
        // epoch and the last hyphen starts the revision, so such a token can move either border.
        for (size_t i = 0; i < n; ++i) u += token(".+~-:", "_!/,=%");
        return u;
    }

    std::string revision() {
        std::string r;
        // With no tokens the text ends in the bare "-" that version() wrote, which is the
        // empty-revision error.
        size_t n = chance(4) ? 0 : 1 + below(4);
        for (size_t i = 0; i < n; ++i) r += token(".+~", "_:/");
        return r;
    }

    std::mt19937 rng_;
};

struct Pair {
    std::string a;
    std::string b;
};

// Builds 1300 random pairs, 1500 pairs of near neighbours and 200 of a text with itself, 3000 in
// all before empty texts are dropped.
std::vector<Pair> make_pairs() {
    std::vector<std::string> pool = machine_versions();
    Generator g(20240611);
    for (int i = 0; i < 700; ++i) pool.push_back(g.version());
    std::vector<Pair> pairs;
    for (int i = 0; i < 1300; ++i) pairs.push_back({pool[g.below(pool.size())], pool[g.below(pool.size())]});
    for (int i = 0; i < 1500; ++i) {
        std::string v = pool[g.below(pool.size())];
        std::string w = g.mutate(v);
        if (g.below(2) != 0) w = g.mutate(w);
        // Swapping half of them puts the changed text on either side, so both signs are tested.
        if (g.below(2) != 0)
            pairs.push_back({v, w});
        else
            pairs.push_back({w, v});
    }
    for (int i = 0; i < 200; ++i) {
        const std::string& v = pool[g.below(pool.size())];
        pairs.push_back({v, v});
    }
    // dpkg reads an empty argument as "no version"; blank-only texts stay.
    std::vector<Pair> kept;
    for (auto& p : pairs)
        if (!p.a.empty() && !p.b.empty()) kept.push_back(std::move(p));
    return kept;
}

TEST(DpkgDifferential, SameOrderAsDpkg) {
    const std::vector<Pair> pairs = make_pairs();
    ASSERT_GT(pairs.size(), 2500u);

    // First "lt"; only the pairs it does not hold for are asked "gt".
    std::vector<dpkg_cli::Query> lt;
    for (const Pair& p : pairs) lt.push_back({p.a, "lt", p.b});
    std::vector<dpkg_cli::Answer> lt_answers = dpkg_cli::run(lt);
    std::vector<dpkg_cli::Query> gt;
    std::vector<size_t> gt_index;
    for (size_t i = 0; i < pairs.size(); ++i) {
        // Status 0 means the relation holds, 1 that it does not, and 2 that dpkg refused a text.
        // Refused pairs are not asked again.
        if (lt_answers[i].status == 1) {
            gt.push_back({pairs[i].a, "gt", pairs[i].b});
            gt_index.push_back(i);
        }
    }
    std::vector<dpkg_cli::Answer> gt_answers = dpkg_cli::run(gt);
    // 0 stands for equal and remains where neither "lt" nor "gt" held. It also remains for refused
    // pairs, but there it is never compared.
    std::vector<int> dpkg_order(pairs.size(), 0);
    for (size_t i = 0; i < pairs.size(); ++i) dpkg_order[i] = lt_answers[i].status == 0 ? -1 : 0;
    for (size_t k = 0; k < gt_index.size(); ++k) {
        ASSERT_NE(gt_answers[k].status, 2);
        if (gt_answers[k].status == 0) dpkg_order[gt_index[k]] = 1;
    }

    size_t ordered = 0, warned = 0, rejected = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Pair& p = pairs[i];
        const dpkg_cli::Answer& d = lt_answers[i];
        SCOPED_TRACE("'" + p.a + "' vs '" + p.b + "', dpkg said: " + d.err);
        CaptureStderr();
        int ours = dpkg_compare_version_string(p.a.c_str(), p.b.c_str());
        std::string our_err = GetCapturedStderr();
        ASSERT_TRUE(d.status == 0 || d.status == 1 || d.status == 2);
        if (d.status == 2 || !d.err.empty()) {
            // dpkg rejected a text, or accepted it with a warning: both are
            // failures here, reported with dpkg's own words.
            ++(d.status == 2 ? rejected : warned);
            EXPECT_EQ(ours, -100);
            ASSERT_FALSE(our_err.empty());
            // our_err includes its newline, so the message has to match dpkg's up to the end of
            // the line.
            EXPECT_NE(d.err.find("has bad syntax: " + our_err), std::string::npos) << our_err;
        } else {
            ++ordered;
            EXPECT_EQ(ours, dpkg_order[i]);
            EXPECT_EQ(our_err, "");
        }
    }
    // The generator must keep reaching every class of outcome.
    EXPECT_GT(ordered, 2000u);
    // Without these minimums a change to the generator could empty a class and the test would
    // still pass.
    EXPECT_GT(warned, 50u);
    EXPECT_GT(rejected, 50u);
    std::cout << pairs.size() << " pairs: " << ordered << " ordered, " << warned << " dpkg warnings, "
              << rejected << " dpkg errors\n";
}

}  // namespace
