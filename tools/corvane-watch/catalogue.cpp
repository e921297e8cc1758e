#include "tools/corvane-watch/catalogue.h"

#include <cstring>

namespace watch {

namespace {

constexpr const char* kBadDigestText =
    "an expected digest in the update-config is not 16 to 64 hexadecimal characters long";
// Error answers are stored as the download, so they fail the checks of a
// file: the commonest slips of a maker.
constexpr const char* kErrorPage =
    " or the service answered with an error page (missing file; signature refused: CDN key or clock)";
constexpr const char* kPlanFailed = "making the update plan failed (update-config error)";

// A null name matches nothing, so failures without a package fall through to the general meanings.
bool is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

}  // namespace

std::vector<std::string> error_meanings(uint32_t code, const char* package, const FailContext& ctx) {
    switch (code) {
        case 0x1F0000: return {"the download of the update-config failed"};
        case 0x1F0004:
            if (!package) {
                if (ctx.earlier_fail) return {kPlanFailed};
                return {std::string("the update-config failed its signature check or is not readable JSON, or "
                                    "it has expired, or is older than one this device accepted,") +
                            kErrorPage,
                        kPlanFailed};
            }
            // A digest is checked only after the step that announces it, so
            // what came before tells the digest failure from the entry's own.
            if (ctx.verify_seen || ctx.script_step_seen) return {kBadDigestText};
            if (is(package, "kernel"))
                return {"the \"kernel\" entry lacks a text \"version\", \"url\" or \"sign\""};
            if (is(package, "corvane"))
                return {
                    "the updater re-ran itself after a self-update and still is not the version the "
                    "update-config names"};
            if (is(package, "fixapt")) return {"repair mode: the \"fixapt\" entry has no text \"url\""};
            return {"the package cannot be installed because its dependencies are missing"};
        case 0x1F0005: return {"a maintenance script failed to start or exited with a nonzero status"};
        case 0x1000:
            if (is(package, "kernel")) return {"reading the running kernel's version failed"};
            return {"deleting the previous core tree \"/usr/vark.old\" failed",
                    "the download directory \"/var/tmp/vark-update\" could not be made safe",
                    "a core restore is pending (a reboot completes it) or could not finish"};
        case 0x1003: return {"not enough free space on the disk that holds \"/var/tmp/vark-update\""};
        case 0x9100: return {"the download of a package or script failed"};
        case 0x9110:
            return {std::string("a downloaded file's digest does not match the update-config,") + kErrorPage};
        case 0x9150:
            return {
                "installing the package failed (enabling the restore service, backing up the dpkg status, "
                "moving the core tree aside, the dpkg run, or a self-test of the new core)"};
        default: return {"an error code this watcher does not know"};
    }
}

}  // namespace watch
