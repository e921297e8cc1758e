// The "depends" of a release's package entries: the device's planner
// installs an entry only after the entries it names, and counts a name no
// entry offers, or a cycle, as never settled (every device's planning then
// ends in -100).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tools/corvane-publish/control.h"

namespace publish {

struct ReleaseEntry {
    std::string what;                   // "packages[3]", for messages
    std::string name;                   // Package
    std::vector<std::string> listed;    // the manifest's "depends"
    std::vector<Alternatives> control;  // Pre-Depends and Depends
    std::vector<std::string> provides;  // Provides
    std::vector<std::string> depends;   // result: listed, then what the control file adds
};

// Fills every entry's depends: the manifest's own, then each control-file
// dependency on another entry (the first alternative that the release offers)
// that the manifest lacks, unless that edge would close a cycle (a warning
// then). A control-file dependency that no entry offers is a warning, except
// on a name in installed_first (the kernel and corvane entries, which the
// device installs before any package), and so is a cycle of the manifest's
// own "depends". False with err set when a manifest "depends" names no
// entry.
bool resolve_release_depends(std::vector<ReleaseEntry>& entries, const std::set<std::string>& installed_first,
                             std::vector<std::string>& warnings, std::string& err);

}  // namespace publish
