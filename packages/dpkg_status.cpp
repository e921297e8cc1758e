#include "packages/dpkg_status.h"

#include <cstdio>
#include <cstring>

#include "runtime/state.h"
#include "settings.h"
#include "util/raii.h"

namespace {

// One read of at most 4095 characters: a longer physical line arrives in
// pieces, and each piece is scanned as a line of its own.
constexpr int kLineBuffer = 4096;

struct status_record {
    std::string name;
    std::string version;
    std::string status;

    void clear() {
        name.clear();
        version.clear();
        status.clear();
    }
    bool complete() const { return !name.empty() && !version.empty() && !status.empty(); }
};

bool is_blank_line(const char* line) { return line[0] == '\0' || line[0] == '\n'; }

// Stores the value of a Package:, Status: or Version: line in its field:
// the text after the colon without leading spaces, up to the newline. Tabs,
// trailing spaces and a carriage return stay, as the file has them.
void take_field(const char* line, status_record* r) {
    std::string* field;
    const char* p;
    switch (line[0]) {
        case 'P':
            if (strncmp(line, "Package:", 8) != 0) return;
            field = &r->name;
            p = line + 8;
            break;
        case 'S':
            if (strncmp(line, "Status:", 7) != 0) return;
            field = &r->status;
            p = line + 7;
            break;
        case 'V':
            if (strncmp(line, "Version:", 8) != 0) return;
            field = &r->version;
            p = line + 8;
            break;
        default: return;
    }
    while (*p == ' ') ++p;
    field->assign(p, strchrnul(p, '\n'));
}

bool is_installed(const std::string& status) {
    return status == "install ok installed" || status == "hold ok installed";
}

util::FilePtr open_status(const char* path) { return util::FilePtr(fopen(path, "re")); }

}  // namespace

int parse_deb_list_from(const char* status_path) {
    util::FilePtr f = open_status(status_path);
    if (!f) return 0;
    char line[kLineBuffer];
    status_record r;
    // Set once the paragraph has been decided; its later lines change nothing.
    bool settled = false;
    while (fgets_unlocked(line, sizeof line, f.get()) != nullptr) {
        if (is_blank_line(line)) {
            r.clear();
            settled = false;
            continue;
        }
        take_field(line, &r);
        if (settled || !r.complete()) continue;
        settled = true;
        if (is_installed(r.status)) g_deb_list[r.name] = r.version;
    }
    return 1;
}

int parse_deb_list() { return parse_deb_list_from(settings::kDpkgStatus); }

int dpkgstatus_get_deb_status_from(const char* status_path, const char* name, std::string* version,
                                   std::string* status) {
    util::FilePtr f = open_status(status_path);
    if (!f) return 0;
    char line[kLineBuffer];
    status_record r;
    while (fgets_unlocked(line, sizeof line, f.get()) != nullptr) {
        if (is_blank_line(line)) {
            r.clear();
            continue;
        }
        take_field(line, &r);
        if (r.complete() && r.name == name) {
            if (version != nullptr) *version = r.version;
            if (status != nullptr) *status = r.status;
            return 1;
        }
    }
    return 0;
}

int dpkgstatus_get_deb_status(const char* name, std::string* version, std::string* status) {
    return dpkgstatus_get_deb_status_from(settings::kDpkgStatus, name, version, status);
}
