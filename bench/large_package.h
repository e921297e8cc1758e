// A package of one sparse file of zeros, stored uncompressed: making it
// costs little, while the transfer and dpkg still move every byte.
#pragma once

#include <cstdlib>
#include <string>

#include "sandbox/kit.h"
#include "sandbox/reference_service.h"

namespace bench {

// Writes <repo>/<rel>, package `name` 1.0 with /usr/share/<name>/blob of
// blob_bytes; false when a step failed.
inline bool make_large_package(sandbox::Repo& repo, const std::string& name, const std::string& rel,
                               long long blob_bytes, long long installed_kib) {
    using kit::shell_quote;
    const std::string build = repo.dir() + "/" + name + "-build";
    const std::string cmd =
        "mkdir -p " + shell_quote(build + "/DEBIAN") + " " + shell_quote(build + "/usr/share/" + name) + " " +
        shell_quote(repo.dir() + "/pool") + " && truncate -s " + std::to_string(blob_bytes) + " " +
        shell_quote(build + "/usr/share/" + name + "/blob") + " && printf 'Package: " + name +
        "\\nVersion: 1.0\\nArchitecture: all\\nMaintainer: Bench <bench@example.invalid>\\nInstalled-Size: " +
        std::to_string(installed_kib) + "\\nDescription: one large file\\n' > " +
        shell_quote(build + "/DEBIAN/control") + " && dpkg-deb --root-owner-group -Znone -b " +
        shell_quote(build) + " " + shell_quote(repo.dir() + "/" + rel) + " >/dev/null && rm -rf " +
        shell_quote(build);
    return system(cmd.c_str()) == 0;
}

}  // namespace bench
