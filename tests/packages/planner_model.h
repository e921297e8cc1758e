// The reference model of the planner's list mode, walked literally: passes
// over a working copy of the update-config whose "packages" array shrinks as
// entries settle, until a pass settles nothing. do_update_packages replays the same walk from
// events; tests compare the two, and the benchmark times both.
#pragma once

#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "packages/dpkg_version.h"
#include "packages/planner.h"
#include "ppjson/ppjson.h"
#include "runtime/messages.h"
#include "runtime/state.h"

namespace planner_model {

// Gives the sum of the listed sizes, -1 when that sum does not fit, or -100 when entries stay
// unresolved. g_deb_list is only read; the two other globals are reset first, so nothing carries
// over between calls.
inline int64_t list_packages(PPJson::Value& cfg, PPJson::MutDocument& doc, PPJson::MutValue& out) {
    g_install_need_space = 0;
    g_deb_updated_list.clear();
    PPJson::MutDocument work;
    PPJson::MutValue root(work);
    root = cfg;
    PPJson::MutValue& pkgs = root["packages"];
    int64_t total = 0;
    bool too_large = false;
    uint64_t largest = 0;
    // Stops at UINT64_MAX instead of wrapping. The test is written as a subtraction because the
    // sum itself could overflow: 9000000T added twice would pass 2^64 and gives the maximum.
    auto add_need = [](uint64_t n) {
        g_install_need_space = n > UINT64_MAX - g_install_need_space ? UINT64_MAX : g_install_need_space + n;
    };
    for (;;) {
        bool progress = false;
        unsigned long i = 0;
        while (i < pkgs.size()) {
            PPJson::MutValue& e = pkgs[i];
            // A malformed entry stays in the array and is no progress, so it ends up among the
            // unresolved ones.
            if (!e["packageName"].isString() || !e["version"].isString()) {
                ++i;
                continue;
            }
            std::string name = e["packageName"].asCString("");
            std::string current;
            auto it = g_deb_list.find(name);
            if (it != g_deb_list.end()) {
                int c = dpkg_compare_version_string(it->second.c_str(), e["version"].asCString(""));
                // An equal or newer version settles the entry before its dependencies are looked
                // at. The result -100, given for an invalid version, is treated alike.
                if (c >= 0 || c == -100) {
                    g_deb_updated_list[name] = 0;
                    pkgs.remove(i);
                    progress = true;
                    // The index stays, because after the removal the next entry stands at i.
                    continue;
                }
                current = it->second;
            }
            bool deferred = false;
            PPJson::MutValue& deps = e["depends"];
            // Looked up by position only when it is an array: a lookup by
            // position would turn any other value into one.
            unsigned long nd = deps.isArray() ? deps.size() : 0;
            for (unsigned long j = 0; j < nd; ++j) {
                PPJson::MutValue& d = deps[j];
                if (!d.isString() || !*d.asCString("")) continue;
                // Only names settled in this call count. A package that is installed but not
                // offered satisfies nothing.
                if (!g_deb_updated_list.count(d.asCString(""))) {
                    deferred = true;
                    break;
                }
            }
            if (deferred) {
                ++i;
                continue;
            }
            PPJson::MutValue copy(doc);
            copy = e;
            // Written after the copy, so it replaces a "currentVersion" the entry brought along.
            copy["currentVersion"] = current.c_str();
            out.append(copy);
            uint64_t s = parse_size(e["size"].asCString(""));
            // Compares with the room left, so total never overflows. With 5000000T twice, the
            // second is larger than what remains below 2^63. The flag then sticks, and later sizes
            // are no longer added.
            if (too_large || s > static_cast<uint64_t>(INT64_MAX - total))
                too_large = true;
            else
                total += static_cast<int64_t>(s);
            if (s > largest) largest = s;
            add_need(parse_size(e["installSpace"].asCString("")));
            // Marked at once, so entries further on in this same pass can already build on it.
            g_deb_updated_list[name] = 0;
            // Comes last, since e refers to the element that is removed here.
            pkgs.remove(i);
            progress = true;
        }
        // Each pass with progress removes at least one entry, so the loop ends even with cycles.
        if (!progress) break;
    }
    // Added once and also when entries are left over. Only the largest package counts here, not
    // the sum.
    add_need(largest);
    // The -1 appears only if everything settled. With leftovers, -100 takes precedence over a sum
    // that is too large.
    if (pkgs.size() == 0) return too_large ? -1 : total;
    std::string first;
    for (unsigned long i = 0; i < pkgs.size(); ++i) {
        std::string name = pkgs[i]["packageName"].asCString("");
        if (i == 0) first = name;
        printf("\x1b[0;31mpackage '%s' has not been installed because of missing dependences.\x1b[0m\n",
               name.c_str());
        syslog(LOG_ERR, "package '%s' has not been installed because of missing dependences.\n",
               name.c_str());
    }
    fflush(stdout);
    // Every leftover gets its own line above, but the message carries only the first name, which
    // may be empty.
    output_error(kErrConfig, first.c_str(), nullptr, nullptr);
    return -100;
}

}  // namespace planner_model
