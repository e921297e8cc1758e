// The update-config's document built from the manifest: each entry with
// its file's facts, dlkey and dependencies.
#pragma once

#include <yyjson.h>

#include <string>

#include "tools/corvane-publish/publisher.h"

namespace publish {

// Reads the manifest (opt.manifest) and builds the compact document text;
// false with p.err set at the first fault.
bool build_document(Publisher& p, std::string& text);

}  // namespace publish
