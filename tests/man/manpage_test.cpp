// The generated manual pages: clean for man's own warnings, indexed by
// lexgrog, and corvane(8) naming what the program really uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/messages.h"
#include "sandbox/kit.h"
#include "settings.h"

namespace {

using Outcome = kit::ShellResult;

// Runs a shell line with its standard error folded into the captured output.
Outcome run(const std::string& cmd) { return kit::sh(cmd + " 2>&1"); }

std::vector<std::string> pages() {
    std::vector<std::string> v;
    std::stringstream ss(CORVANE_MAN_PAGES);
    std::string p;
    while (std::getline(ss, p, ':'))
        if (!p.empty()) v.push_back(p);
    return v;
}

std::string path_of(const std::string& page) { return std::string(CORVANE_MAN_DIR) + "/" + page; }

// The page as a reader sees it; wide lines keep each paragraph on one line
// for the searches below.
std::string render(const std::string& page) {
    return run("LC_ALL=C.UTF-8 MANWIDTH=2000 man -E UTF-8 -l '" + path_of(page) + "'").out;
}

TEST(ManPages, EveryPageRendersWithoutWarningsAndIsIndexed) {
    std::vector<std::string> all = pages();
    ASSERT_FALSE(all.empty());
    for (const std::string& page : all) {
        SCOPED_TRACE(page);
        // man's warnings are groff's: unknown requests, bad escapes, lines
        // that cannot be broken or adjusted.
        Outcome w =
            run("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l '" + path_of(page) + "' >/dev/null");
        EXPECT_EQ(w.status, 0);
        EXPECT_EQ(w.out, "") << "warnings from man";

        std::string name = page.substr(0, page.rfind('.'));
        Outcome l = run("lexgrog '" + path_of(page) + "'");
        EXPECT_EQ(l.status, 0) << l.out;
        EXPECT_NE(l.out.find(": \"" + name + " - "), std::string::npos) << l.out;
    }
}

TEST(ManPages, ProgramPageNamesEveryErrorCodeOptionAndPath) {
    std::string text = render("corvane.8");
    ASSERT_NE(text.find("ERROR CODES"), std::string::npos) << text;

    for (uint32_t code : {kErrConfigDownload, kErrConfig, kErrScript, kErrSystem, kErrNoSpace, kErrDownload,
                          kErrDigest, kErrInstall})
        EXPECT_NE(text.find(std::to_string(code)), std::string::npos) << "error code " << code;

    for (const char* o = settings::kOptString; *o; ++o) {
        if (*o == ':') continue;
        EXPECT_NE(text.find(std::string("\n       -") + *o), std::string::npos) << "option -" << *o;
    }

    for (const char* path :
         {settings::kTestMarker, settings::kNoSelfMarker, settings::kNoVerifyMarker, settings::kRunLockFile,
          settings::kRestoreUnitFile, settings::kDpkgStatus, settings::kDpkgStatusBak, settings::kVarkOldDir,
          settings::kDownloadDir, settings::kDpkgErrorLog, settings::kNginxTestCommand,
          settings::kVarkTestCommand, settings::kPartialDir, settings::kBootIdFile, settings::kSerialStore,
          settings::kSerialStoreLock})
        EXPECT_NE(text.find(path), std::string::npos) << path;

    // What a maker's core package must carry, and what callers run.
    EXPECT_NE(text.find("/usr/vark/bin/corvane"), std::string::npos);
    EXPECT_NE(text.find("/usr/vark.old/bin/corvane -R"), std::string::npos);
    EXPECT_NE(text.find("Callers always run /usr/bin/corvane"), std::string::npos);
}

}  // namespace
