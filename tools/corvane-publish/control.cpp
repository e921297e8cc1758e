/*
 * Reads the control fields of a .deb through dpkg-deb and turns its dependency fields into lists
 * of bare package names. read_control collects the output into a map of fields, checks the
 * required ones, and only then passes the relation fields to parse_depends. That function keeps a
 * name only if valid_package_name accepts it, so the lists hold well-formed names.
 */
#include "tools/corvane-publish/control.h"

#include <cctype>
#include <map>

#include "tools/corvane-publish/process.h"

namespace publish {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool valid_package_name(const std::string& name) {
    auto alnum = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
    if (name.size() < 2 || !alnum(name[0])) return false;
    for (char ch : name)
        if (!alnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
    return true;
}

// Splits at commas into groups and each group at bars: "a (>= 1) | b:any, c" gives {{a, b}, {c}}.
std::vector<Alternatives> parse_depends(const std::string& field) {
    std::vector<Alternatives> out;
    size_t pos = 0;
    while (pos <= field.size()) {
        size_t comma = field.find(',', pos);
        std::string group = field.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // One past the end stops the loop after the last piece, since the loop condition still
        // admits pos equal to the size.
        pos = comma == std::string::npos ? field.size() + 1 : comma + 1;
        Alternatives alts;
        size_t at = 0;
        while (at <= group.size()) {
            size_t bar = group.find('|', at);
            std::string alt = trim(group.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            at = bar == std::string::npos ? group.size() + 1 : bar + 1;
            // "name:arch (>= version)": the name alone orders the release.
            std::string name = alt.substr(0, alt.find_first_of(" \t(:[<"));
            // An empty piece, or one like "${x}", fails the check and is dropped without an error.
            if (valid_package_name(name)) alts.push_back(name);
        }
        // Groups left without a name are skipped, so each list returned has at least one element;
        // read_control relies on this when it calls front().
        if (!alts.empty()) out.push_back(alts);
    }
    return out;
}

bool read_control(const std::string& deb, Control& c, std::string& err) {
    std::string out, errors;
    // The whole control file as written: asked for by name, dpkg-deb gives
    // Package folded to lower case, which would hide a name dpkg refuses.
    int rc = run_capture({"dpkg-deb", "--field", deb}, out, errors);
    if (rc != 0) {
        std::string why = trim(errors);
        err = deb + ": not a readable .deb file" + (why.empty() ? "" : " (" + why + ")");
        return false;
    }
    std::map<std::string, std::string> fields;  // names in lower case: they match regardless of case
    // Points into the map at the field read last. Insertions do not move the elements of a
    // std::map, so it stays valid as fields are added.
    std::string* last = nullptr;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        if (line.empty()) continue;
        // A folded field goes on in lines that begin with white space.
        if (line[0] == ' ' || line[0] == '\t') {
            // "Depends: a," followed by the line " b" becomes "a, b".
            if (last) *last += " " + trim(line);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            // Forgets the field, so that folded lines after a line without a colon are not joined
            // to an unrelated value.
            last = nullptr;
            continue;
        }
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        last = &fields[name];
        *last = trim(line.substr(colon + 1));
    }
    // operator[] yields an empty string for an absent field, so absent and empty fields are both
    // reported as missing below.
    c.package = fields["package"];
    c.version = fields["version"];
    c.installed_size = fields["installed-size"];
    std::string missing;
    if (c.package.empty()) missing += " Package";
    if (c.version.empty()) missing += " Version";
    if (c.installed_size.empty()) missing += " Installed-Size";
    if (!missing.empty()) {
        err = deb + ": control fields missing:" + missing;
        return false;
    }
    if (!valid_package_name(c.package)) {
        err = deb + ": Package is not a valid Debian package name: " + c.package;
        return false;
    }
    if (c.installed_size.find_first_not_of("0123456789") != std::string::npos) {
        err = deb + ": Installed-Size is not a number: " + c.installed_size;
        return false;
    }
    c.depends = parse_depends(fields["pre-depends"]);
    for (auto& alts : parse_depends(fields["depends"])) c.depends.push_back(std::move(alts));
    // provides is appended to, not cleared, unlike depends; the caller should pass a fresh
    // Control.
    for (auto& alts : parse_depends(fields["provides"])) c.provides.push_back(alts.front());
    return true;
}

}  // namespace publish
