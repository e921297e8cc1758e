// Package downloads that resume: `corvane -u` in a sandbox device against the
// reference service, whose fault rules answer each attempt in a chosen way.
// Every case starts with nothing of the package installed or kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/records.h"
#include "sandbox/world.h"
#include "settings.h"

namespace {

using sandbox::Device;
using sandbox::LogLine;
using sandbox::Repo;
using sandbox::Service;
using sandbox::shell_quote;

const std::string kPartialDir = settings::kPartialDir;
const std::string kSmall = "/pool/small_1.0_all.deb";
const std::string kLarge = "/pool/large_1.0_all.deb";
// Where the first attempt of a table case breaks off.
constexpr long long kCut = 1536 * 1024;

using kit::noise;
using kit::Outcome;

// Each test works on the same world, so what one test installs or keeps is still there for the
// next. The order within a test is therefore fixed: reset() first, then the fault rules, then one
// program run, then checks on the request log and the partial directory.
class ResumeTest : public ::testing::Test {
protected:
    // Runs before each test, and a fatal failure here makes gtest skip the test body, so the
    // bodies can use the pointers without checking them.
    void SetUp() override {
        ASSERT_TRUE(world_.ensure(
            kit::Recipe()
                .fill([](Repo& repo) {
                    // The package has to be longer than kCut, or the first attempt would end
                    // before the rule breaks it off: 4 MiB against 1.5 MiB.
                    repo.add_deb("small", "1.0", {{"usr/share/small/data", noise(4 << 20, 1)}});
                    // Large enough to be interrupted beyond the first 16 MiB, where a record has
                    // been written, with a good part still to fetch.
                    repo.add_deb("large", "1.0", {{"usr/share/large/data", noise(40 << 20, 2)}});
                    kit::must(repo.publish(R"({"packages":[{"file":"pool/small_1.0_all.deb"},)"
                                           R"({"file":"pool/large_1.0_all.deb"}]})"),
                              "publish");
                })
                .durable_dpkg()
                .started([](Device& dev, Service&) {
                    // The same bytes under another modification time: another
                    // version of the file as far as the validators can tell.
                    kit::must(dev.run(std::string("cd ") + Service::kRepoDir +
                                      "/pool && cp small_1.0_all.deb small-copy.deb && "
                                      "touch -d 2020-01-01 small-copy.deb"),
                              "copying small");
                })));
        // Borrowed pointers: world_ owns all three objects, and they are read again before each
        // test.
        repo_ = world_.repo.get();
        dev_ = world_.dev.get();
        svc_ = world_.svc.get();
        // The good document, kept so that cases which publish an altered digest can put it back
        // afterwards.
        config_ = kit::Published(*repo_).document();
    }
    static void TearDownTestSuite() { world_.stop(); }

    // Nothing kept, nothing of `fresh` installed, the other package in place.
    void reset(const std::string& fresh) {
        svc_->set_faults("{}");
        std::string other = fresh == "small" ? "large" : "small";
        // The commands are joined so that only the last one decides the status: purging a package
        // that is not installed may fail without harm, while the other package has to be found or
        // installed.
        auto r = dev_->run("rm -rf " + kPartialDir + " /var/tmp/vark-update; dpkg --purge " + fresh +
                           " >/dev/null 2>&1; dpkg-query -W " + other + " >/dev/null 2>&1 || dpkg -i " +
                           Service::kRepoDir + "/pool/" + other + "_1.0_all.deb >/dev/null");
        // A fatal assertion in a helper leaves the helper, not the test that called it.
        ASSERT_EQ(r.status, 0) << r.err;
        // Last, so that the checks see no request from before the run under test.
        svc_->clear_log();
    }

    // The options are pasted straight in front of "-p", so a non-empty value has to end with a
    // space, as "-n " does.
    static Outcome update(Device& dev, const std::string& options = "") {
        return kit::run_program(dev, "corvane -u " + options + "-p 3", "/tmp/rec");
    }

    static std::vector<LogLine> requests(Service& svc, const std::string& path) {
        return kit::requests_to(svc.log(), path);
    }

    // Computed on the host from the repository's copy. The result serves both as the text to find
    // in the published document and as the name of the partial file. rel starts with a slash, and
    // the result is empty if the command cannot be started.
    std::string digest_of(const std::string& rel) {
        std::string out(64, '\0');
        FILE* p = popen(("sha256sum < " + shell_quote(repo_->dir() + rel)).c_str(), "r");
        if (!p) return "";
        // The digest is the first 64 characters of the output; the file name field after it is
        // left unread. A short read gives a shorter string through the resize below.
        size_t n = fread(out.data(), 1, 64, p);
        pclose(p);
        out.resize(n);
        return out;
    }

    // Gives -1 for a file that cannot be examined, which keeps a missing file apart from an empty
    // one, whose size is 0.
    static long long size_in(Device& dev, const std::string& path) {
        auto r = dev.run("stat -c %s " + shell_quote(path) + " 2>/dev/null");
        return r.status == 0 ? std::stoll(r.out) : -1;
    }

    static kit::World world_;
    Repo* repo_ = nullptr;
    Device* dev_ = nullptr;
    Service* svc_ = nullptr;
    std::string config_;
};
kit::World ResumeTest::world_;

const std::string kSucc = "\"result\":\"succ\"";
// Names the package small, so it fits only the cases that download that one.
std::string failed(long code) { return "\"packageName\":\"small\",\"errno\":" + std::to_string(code); }

// The bytes asked for with "bytes=N-".
long long range_start(const LogLine& l) {
    // -1 stands for no range or another unit. The number ends at the dash: "bytes=1572864-" gives
    // 1572864.
    if (!l.range || l.range->compare(0, 6, "bytes=") != 0) return -1;
    return std::stoll(l.range->substr(6));
}

// Each case is one update run whose first attempt is broken off at kCut; the rules then choose
// what the next attempts meet. The request log shows what the program asked for, the last record
// how the run ended, and the partial directory what it left behind.
TEST_F(ResumeTest, AnswersToAResumingAttempt) {
    // 1572864 is kCut written out, because the rules are plain JSON text. With a count of 1 the
    // rule serves one request and then gives way to the next rule.
    const std::string strong = R"({"reset":1572864,"count":1})";
    struct Case {
        const char* what;
        // A rule without a count stays in force. A reset with count 1 followed by a bare 503 gives
        // 200, 503, 503, 503; once the counted rules are used up, requests are answered normally,
        // as in 200, 206, 206.
        std::string faults;  // the rules of kSmall, in order
        bool wrong_sign;
        // A run that keeps failing stops after four attempts. The fetch that follows a failed
        // digest is listed here as well, which is why that case reads 200, 206, 200.
        std::vector<int> statuses;  // of the attempts, in order
        // Of the second attempt: whether it asked for the rest, and the
        // If-Range it sent starts with a quote (an entity tag, not a date).
        bool second_resumes, if_range_tag;
        // Two failures are told apart: 37136 goes with at least one verify record, 37120 with
        // none, since no attempt there delivered a complete answer to check.
        std::string outcome;  // in the last record
        // Two when a resumed file fails its digest, because the file fetched again from byte 0 is
        // checked too.
        size_t verifies;
        bool kept;  // a partial file stays
    };
    const std::vector<Case> cases = {
        {.what = "206 as asked",
         .faults = "[" + strong + "]",
         .wrong_sign = false,
         .statuses = {200, 206},
         .second_resumes = true,
         .if_range_tag = true,
         .outcome = kSucc,
         .verifies = 1,
         .kept = false},
        {.what = "206 from another start: refused, then resumed",
         .faults = "[" + strong + R"(,{"range":"wrong-start","count":1}])",
         .wrong_sign = false,
         .statuses = {200, 206, 206},
         .second_resumes = true,
         .if_range_tag = true,
         .outcome = kSucc,
         .verifies = 1,
         .kept = false},
        {.what = "206 of another total: refused, then resumed",
         .faults = "[" + strong + R"(,{"range":"wrong-total","count":1}])",
         .wrong_sign = false,
         .statuses = {200, 206, 206},
         .second_resumes = true,
         .if_range_tag = true,
         .outcome = kSucc,
         .verifies = 1,
         .kept = false},
        {.what = "200 ignoring the range: starts over",
         .faults = "[" + strong + R"(,{"range":"ignore","count":1}])",
         .wrong_sign = false,
         .statuses = {200, 200},
         .second_resumes = true,
         .if_range_tag = true,
         .outcome = kSucc,
         .verifies = 1,
         .kept = false},
        {.what = "416: the file kept, the attempt failed, then resumed",
         .faults = "[" + strong + R"(,{"status":416,"count":1}])",
         .wrong_sign = false,
         .statuses = {200, 416, 206},
         .second_resumes = true,
         .if_range_tag = true,
         .outcome = kSucc,
         .verifies = 1,
         .kept = false},
        {.what = "503 every time: the file kept, the last answer checked as the download",
         .faults = "[" + strong + R"(,{"status":503}])",
         .wrong_sign = false,
         .statuses = {200, 503, 503, 503},
         .second_resumes = true,
         .if_range_tag = true,
         .outcome = failed(37136),
         .verifies = 1,
         .kept = true},
        {.what = "another version on the server: If-Range fails, 200",
         .faults = R"([{"reset":1572864,"count":1,"content":"pool/small-copy.deb"}])",
         .wrong_sign = false,
         .statuses = {200, 200},
         .second_resumes = true,
         .if_range_tag = true,
         .outcome = kSucc,
         .verifies = 1,
         .kept = false},
        {.what = "weak entity tag: resumed on Last-Modified",
         .faults = R"([{"reset":1572864,"count":1,"validators":"weak"},{"validators":"weak"}])",
         .wrong_sign = false,
         .statuses = {200, 206},
         .second_resumes = true,
         .if_range_tag = false,
         .outcome = kSucc,
         .verifies = 1,
         .kept = false},
        {.what = "no validator: starts over",
         .faults = R"([{"reset":1572864,"count":1,"validators":"none"},{"validators":"none"}])",
         .wrong_sign = false,
         .statuses = {200, 200},
         .second_resumes = false,
         .if_range_tag = false,
         .outcome = kSucc,
         .verifies = 1,
         .kept = false},
        {.what = "digest fails after a resume: one fetch from byte 0, then 37136",
         .faults = "[" + strong + "]",
         .wrong_sign = true,
         .statuses = {200, 206, 200},
         .second_resumes = true,
         .if_range_tag = true,
         .outcome = failed(37136),
         .verifies = 2,
         .kept = false},
        {.what = "200 and a reset every time: four attempts, 37120",
         .faults = R"([{"reset":1572864,"range":"ignore"}])",
         .wrong_sign = false,
         .statuses = {200, 200, 200, 200},
         .second_resumes = true,
         .if_range_tag = true,
         .outcome = failed(37120),
         .verifies = 0,
         .kept = true},
    };
    const std::string& doc = config_;
    const std::string sign = digest_of(kSmall);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset("small");
        if (c.wrong_sign) {
            // Another file's digest: every whole file fails it.
            std::string bad = doc;
            // Both strings have 64 characters, so the rest of the document is unchanged. If the
            // digest were not in the document, replace() would throw instead of publishing a good
            // document by mistake.
            bad.replace(bad.find(sign), 64, std::string(64, 'e'));
            ASSERT_EQ(repo_->publish_raw(bad).status, 0);
            svc_->sync_repository();
        }
        // The rules are keyed by the path of the package, so requests for other paths are answered
        // normally.
        svc_->set_faults("{\"" + kSmall + "\":" + c.faults + "}");
        Outcome r = update(*dev_);
        // The good document goes back before any result is checked, because a fatal assertion
        // below would leave the test and the next one shares this repository.
        if (c.wrong_sign) {
            ASSERT_EQ(repo_->publish_raw(doc).status, 0);
            svc_->sync_repository();
        }
        EXPECT_NE(r.last().find(c.outcome), std::string::npos) << r.last() << "\n" << r.err;
        EXPECT_EQ(r.count(R"("step":"verify","packageName":"small")"), c.verifies);
        auto reqs = requests(*svc_, kSmall);
        std::vector<int> statuses;
        for (const auto& l : reqs) statuses.push_back(l.status);
        // Comparing whole lists checks the number of attempts and their order at once.
        EXPECT_EQ(statuses, c.statuses);
        // Fatal, because reqs[1] is read below.
        ASSERT_GE(reqs.size(), 2u);
        EXPECT_FALSE(reqs[0].range.has_value());
        EXPECT_EQ(reqs[1].range.has_value(), c.second_resumes);
        if (c.second_resumes) {
            const long long from = range_start(reqs[1]);
            // A range of values, not kCut itself: a connection reset can discard bytes that were
            // sent but not yet read, so the client may hold less than the server gave out.
            EXPECT_TRUE(from > 0 && from <= kCut) << *reqs[1].range;
            ASSERT_TRUE(reqs[1].if_range.has_value());
            // A weak tag starts with W/ and a date with the name of a day, so the leading quote
            // singles out a strong entity tag.
            EXPECT_EQ(reqs[1].if_range->compare(0, 1, "\"") == 0, c.if_range_tag) << *reqs[1].if_range;
        }
        if (c.wrong_sign) {
            // The fetch after the failed digest starts from byte 0.
            EXPECT_FALSE(reqs.back().range.has_value());
        }
        // The partial file is named after the digest in the published document, not after the real
        // digest of the bytes. The altered case therefore has to look for 64 times "e".
        const std::string name = c.wrong_sign ? std::string(64, 'e') : sign;
        const long long kept = size_in(*dev_, kPartialDir + "/" + name);
        // Missing (-1) and empty (0) both count as not kept.
        EXPECT_EQ(kept > 0, c.kept) << kept;
        EXPECT_EQ(dev_->exists(kPartialDir + "/" + name + ".rec"), c.kept);
        if (c.kept) {
            // Nothing from later attempts may be added to the first one's bytes: neither the body
            // of a 503 nor a second 200, which starts the file over and is cut at the same place.
            EXPECT_LE(kept, kCut);
        }
        EXPECT_EQ(kit::package(*dev_, "small").text() != "", c.outcome == kSucc);
    }
}

// Kills an update run once the partial file holds at least at bytes.
void kill_during_download(Device& dev, const std::string& partial, long long at,
                          const std::string& prefix = "") {
    // exec lets the program take over the shell's process, so the kill reaches the program itself
    // and a "$$" in the prefix is its process number. The fault rules must let the file grow to at
    // least this size.
    ASSERT_GE(dev.kill_when_file_reaches(prefix + "exec corvane -u -p 1 >/dev/null 2>&1", partial, at), at)
        << "the download never got that far";
}

// One killed run is continued twice: on the same device, where the bytes written are still there,
// and on a copy cut back to the flushed length, as after a loss of power. Each continuation has
// its own service and so its own request log.
TEST_F(ResumeTest, AKilledRunAndAPowerCutResume) {
#ifndef CRASHPOINT_LIB
    GTEST_SKIP() << "the crash library is not built in this build";
#else
    reset("large");
    const long long total = static_cast<long long>(kit::slurp(repo_->dir() + kLarge).size());
    const std::string partial = kPartialDir + "/" + digest_of(kLarge);
    // About 24 MiB of a package of about 40 MiB, well past the first 16 MiB.
    const long long at = total * 6 / 10;
    // The transfer stops sending at 60 %; the run is killed there.
    svc_->set_faults("{\"" + kLarge + "\":{\"stall\":" + std::to_string(at) +
                     ",\"seconds\":300,\"count\":1}}");
    // Under the crash library, counting only: it logs the length of every
    // file flushed with fdatasync, which is what a power cut leaves of it.
    ASSERT_EQ(dev_->run(std::string("echo ") + CRASHPOINT_LIB +
                        " > /etc/ld.so.preload && head -c 8 /dev/zero > /run/crash.counter")
                  .status,
              0);
    // The threshold is 1 MiB below the stall, so the run is killed even if the last bytes received
    // have not reached the file. The prefix tells the crash library which process to follow and
    // where to log.
    kill_during_download(*dev_, partial, at - (1 << 20),
                         "echo \"$$ /run/crash.counter 0 /run/crash.log sizes\" > /run/crashpoint; ");
    // Removed before the copy is made and before the next runs, so that none of them starts under
    // the library.
    dev_->run("rm -f /etc/ld.so.preload /run/crashpoint");
    long long flushed = -1;
    {
        std::istringstream log(dev_->read("/run/crash.log"));
        for (std::string l; std::getline(log, l);) {
            size_t at_size = l.find(" fdatasync " + partial + " size=");
            // Later lines overwrite earlier ones, so the length at the last flush is what remains.
            if (at_size != std::string::npos) flushed = std::stoll(l.substr(l.rfind('=') + 1));
        }
    }
    // Also catches the case of no flush at all, where flushed is still -1. The power cut needs a
    // flushed part to resume from.
    ASSERT_GE(flushed, static_cast<long long>(settings::kPartialFlushBytes));
    // Read now, because the next update on this device changes and then removes the file.
    const long long on_disk = size_in(*dev_, partial);

    // The power cut: a new boot of a copy whose partial file is cut to what
    // was flushed.
    auto cut = Device::copy_of(*dev_);
    ASSERT_EQ(cut->run("truncate -s " + std::to_string(flushed) + " " + shell_quote(partial)).status, 0);
    sandbox::ServiceOptions o;
    o.repository = repo_->dir();
    struct Case {
        const char* what;
        // References, so the devices and services have to outlive the table; all of them are
        // declared before it.
        Device& dev;
        Service& svc;
        long long from;       // where the next run asks to go on
        double most_fetched;  // of the package, by the next run
    };
    // Declared after the copied device, so it is destroyed before the device it runs on.
    auto cut_svc = std::make_unique<Service>(*cut, o);
    for (Service* s : {svc_, cut_svc.get()}) {
        s->set_faults("{}");
        // The log of the first service still holds the request of the killed run, which would
        // upset the count of one below.
        s->clear_log();
    }
    // The stall leaves 40 % to fetch. The first limit allows 2 % more for bytes that were not yet
    // in the file, the second allows one flush interval, the most a power cut should cost beyond
    // the stalled part.
    const Case cases[] = {
        {.what = "killed, same boot: every byte written is kept",
         .dev = *dev_,
         .svc = *svc_,
         .from = on_disk,
         .most_fetched = 0.42 * total},
        {.what = "power cut, new boot: what the record says was flushed",
         .dev = *cut,
         .svc = *cut_svc,
         .from = flushed,
         .most_fetched = 0.40 * total + settings::kPartialFlushBytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r = update(c.dev);
        EXPECT_NE(r.last().find(kSucc), std::string::npos) << r.last() << "\n" << r.err;
        EXPECT_EQ(kit::package(c.dev, "large").version, "1.0");
        auto reqs = requests(c.svc, kLarge);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].status, 206);
        // Exact here, unlike in the table of answers: the length of the file is known before the
        // run.
        EXPECT_EQ(range_start(reqs[0]), c.from);
        EXPECT_LE(static_cast<double>(total - c.from), c.most_fetched);
        EXPECT_FALSE(c.dev.exists(partial));
    }
#endif
}

TEST_F(ResumeTest, OnlyUpdateRunsCleanAndOnlyWhatIsNotOfferedOrOld) {
    reset("small");
    const std::string partial = kPartialDir + "/" + digest_of(kSmall);
    svc_->set_faults("{\"" + kSmall + "\":{\"stall\":" + std::to_string(kCut) +
                     ",\"seconds\":300,\"count\":1}}");
    // Killed once 1 MiB is there, 512 KiB below the stall at 1.5 MiB.
    kill_during_download(*dev_, partial, kCut - (512 << 10));
    // A well-formed digest that belongs to neither package, so the file looks like the rest of a
    // package no longer offered.
    const std::string gone = kPartialDir + "/" + std::string(64, 'a');
    ASSERT_EQ(dev_->run("echo x > " + gone + " && echo x > " + gone + ".rec").status, 0);
    svc_->set_faults("{}");
    {
        SCOPED_TRACE("a check run removes nothing");
        // Without -u the program must leave all three files alone, including the pair that belongs
        // to no offered package.
        ASSERT_EQ(dev_->run("corvane -p 1 >/dev/null").status, 0);
        EXPECT_TRUE(dev_->exists(gone) && dev_->exists(gone + ".rec") && dev_->exists(partial));
    }
    {
        SCOPED_TRACE("an update run removes what is not offered and what is older than 7 days");
        // The package is still offered, so its age is the one reason left to remove this file.
        ASSERT_EQ(dev_->run("touch -d '8 days ago' " + partial).status, 0);
        svc_->clear_log();
        Outcome r = update(*dev_);
        EXPECT_NE(r.last().find(kSucc), std::string::npos) << r.last() << "\n" << r.err;
        EXPECT_FALSE(dev_->exists(gone) || dev_->exists(gone + ".rec"));
        auto reqs = requests(*svc_, kSmall);
        ASSERT_EQ(reqs.size(), 1u);
        // No range means that the old bytes were given up before the download, not merely cleared
        // away after it.
        EXPECT_FALSE(reqs[0].range.has_value());
        EXPECT_EQ(dev_->run("ls -A " + kPartialDir).out, "");
    }
}

// A record is the program's own file, but a torn write or a hand edit can
// leave anything there: whatever it holds that is not a whole record, the
// bytes beside it are not trusted and the package is fetched from byte 0.
TEST_F(ResumeTest, AMalformedRecordStartsTheDownloadOver) {
    reset("large");
    const std::string partial = kPartialDir + "/" + digest_of(kLarge);
    const std::string rec = partial + ".rec";
    // Past the first 16 MiB, so that a record has been written.
    const long long at = 20 << 20;
    svc_->set_faults("{\"" + kLarge + "\":{\"stall\":" + std::to_string(at) +
                     ",\"seconds\":300,\"count\":1}}");
    kill_during_download(*dev_, partial, at - (1 << 20));
    // Read before the loop, whose reset() deletes the partial directory.
    const std::string good = dev_->read(rec);
    // Without this line the search below would yield npos and the altered record would be built
    // from a wrong position.
    ASSERT_NE(good.find("\nlength "), std::string::npos) << good;
    // Stored outside the partial directory to survive reset(). With -p the mode, owner and time
    // stay the same, so the record is what differs between the cases.
    ASSERT_EQ(dev_->run("cp -p " + partial + " /tmp/kept").status, 0);
    // Skips the newline, the word "length" and the space, 8 characters in all, to stand on the
    // first digit of the value.
    const size_t length_at = good.find("\nlength ") + 8;
    // Replaces the value alone: the text before it, eleven nines, then everything from the end of
    // that line. The result has the form of a good record but a length far beyond the package of
    // about 40 MiB.
    const std::string beyond =
        good.substr(0, length_at) + "99999999999" + good.substr(good.find('\n', length_at));
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not a record", "partial download\n"},
        {"torn in the middle", good.substr(0, good.size() / 2)},
        {"a length beyond the total", beyond},
        {"a line more", good + "extra 1\n"},
        {"a control byte in a value", good.substr(0, good.size() - 1) + "\x01\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Also clears the stall and purges the package installed by the case before, so each case
        // has to download it again.
        reset("large");
        // Mode 700 is what the program gives its own directory, so the directory gives no other
        // reason to refuse the bytes.
        ASSERT_EQ(dev_->run("mkdir -m 700 " + kPartialDir + " && cp -p /tmp/kept " + partial).status, 0);
        dev_->write(rec, c.text, 0600);
        Outcome r = update(*dev_);
        EXPECT_NE(r.last().find(kSucc), std::string::npos) << r.last() << "\n" << r.err;
        auto reqs = requests(*svc_, kLarge);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_FALSE(reqs[0].range.has_value());
        EXPECT_EQ(reqs[0].status, 200);
        EXPECT_EQ(dev_->run("ls -A " + kPartialDir).out, "");
    }
}

// In both cases the first attempt breaks off at kCut, yet the second asks for the whole file and
// the partial directory stays empty. One run ends well because nothing is verified, the other
// fails on the digest.
TEST_F(ResumeTest, PackagesThatKeepNothing) {
    const std::string& doc = config_;
    const std::string sign = digest_of(kSmall);
    struct Case {
        const char* what;
        std::string options;
        bool short_sign;
        std::string outcome;
    };
    const Case cases[] = {
        {"verification off", "-n ", false, kSucc},
        {"a sign of 63 hex digits", "", true, failed(37136)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset("small");
        if (c.short_sign) {
            std::string bad = doc;
            // The first digit goes, not the last: 63 digits are read with a
            // zero nibble after them, so a digest ending in 0 would still match.
            bad.erase(bad.find(sign), 1);
            ASSERT_EQ(repo_->publish_raw(bad).status, 0);
            svc_->sync_repository();
        }
        svc_->set_faults("{\"" + kSmall + "\":{\"reset\":" + std::to_string(kCut) + ",\"count\":1}}");
        Outcome r = update(*dev_, c.options);
        if (c.short_sign) {
            ASSERT_EQ(repo_->publish_raw(doc).status, 0);
            svc_->sync_repository();
        }
        EXPECT_NE(r.last().find(c.outcome), std::string::npos) << r.last() << "\n" << r.err;
        // The second attempt starts from byte 0, as for any download.
        auto reqs = requests(*svc_, kSmall);
        // No third request follows the failed digest: the extra fetch from byte 0 belongs to files
        // put together by a resume, and here the file came whole in one answer.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_FALSE(reqs[1].range.has_value());
        EXPECT_EQ(reqs[1].status, 200);
        // The directory may not exist at all, which gives the same empty listing.
        EXPECT_EQ(dev_->run("ls -A " + kPartialDir + " 2>/dev/null").out, "");
    }
}

// The directory exists before the run, belongs to nobody and holds a link under the very name the
// partial file would get. The run has to replace it with a directory of its own and still resume.
TEST_F(ResumeTest, APartialDirectoryOfAnotherUserIsNotUsed) {
    reset("small");
    const std::string partial = kPartialDir + "/" + digest_of(kSmall);
    dev_->write("/tmp/victim", "victim\n");
    ASSERT_EQ(dev_->run("mkdir -m 777 " + kPartialDir + " && ln -s /tmp/victim " + partial, "nobody").status,
              0);
    svc_->set_faults("{\"" + kSmall + "\":{\"reset\":" + std::to_string(kCut) + ",\"count\":1}}");
    Outcome r = update(*dev_);
    EXPECT_NE(r.last().find(kSucc), std::string::npos) << r.last() << "\n" << r.err;
    // Unchanged content shows that nothing was written through the link.
    EXPECT_EQ(dev_->read("/tmp/victim"), "victim\n");
    EXPECT_EQ(dev_->run("stat -c '%U %a %F' " + kPartialDir).out, "root 700 directory\n");
    EXPECT_EQ(dev_->run("ls -A " + kPartialDir).out, "");
    auto reqs = requests(*svc_, kSmall);
    ASSERT_EQ(reqs.size(), 2u);
    // A 206 shows that the new directory was put to use in the same run; giving up on partial
    // files would have led to a 200 here.
    EXPECT_EQ(reqs[1].status, 206);
}

}  // namespace
