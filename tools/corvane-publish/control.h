// What the publisher reads from a package's control file.
#pragma once

#include <string>
#include <vector>

namespace publish {

// One dependency of a control file: its alternatives ("a | b") by package
// name, architecture qualifiers and version relations dropped.
using Alternatives = std::vector<std::string>;

struct Control {
    std::string package, version, installed_size;
    // Pre-Depends first, then Depends, each in the file's order.
    std::vector<Alternatives> depends;
    // The virtual packages it offers besides its own name.
    std::vector<std::string> provides;
};

// Debian's rule for package names: lower-case letters, digits, "+", "-" and
// ".", at least two characters, beginning with a letter or digit.
bool valid_package_name(const std::string& name);

// Reads deb's control file with dpkg-deb. False with err set when the file
// is no readable package or lacks Package, Version or Installed-Size, or
// those are malformed.
bool read_control(const std::string& deb, Control& c, std::string& err);

// The alternatives of every dependency of a Depends-style field value.
std::vector<Alternatives> parse_depends(const std::string& field);

std::string trim(const std::string& s);

}  // namespace publish
