// corvane-publish --verify: a published update-config checked the way a
// device checks it, with the program's own verification and JSON reading.
#pragma once

#include <string>

namespace publish {

// Checks file's signature against the PEM public keys in keys_path and
// prints the document's summary on standard output. Exit status: 0 when
// a device with those keys would accept the document, 1 otherwise (a
// message on standard error).
int verify_command(const std::string& keys_path, const std::string& file);

}  // namespace publish
