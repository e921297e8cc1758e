// The peer: the check run's JSON work written directly on yyjson's mutable
// API, walking with its iterators. Same passes, same settling and the same
// check document as the planner and the check run on PPJson.
#include "yyjson_peer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "packages/dpkg_version.h"
#include "packages/planner.h"
#include "runtime/state.h"

namespace {

const char* str_or(yyjson_mut_val* v, const char* def) {
    return yyjson_mut_is_str(v) ? yyjson_mut_get_str(v) : def;
}

// Whether every non-empty text of e's "depends" is settled in this call.
bool dependencies_settled(yyjson_mut_val* e) {
    yyjson_mut_arr_iter it;
    if (!yyjson_mut_arr_iter_init(yyjson_mut_obj_get(e, "depends"), &it)) return true;
    while (yyjson_mut_val* d = yyjson_mut_arr_iter_next(&it)) {
        const char* name = str_or(d, "");
        if (name[0] && g_deb_updated_list.find(name) == g_deb_updated_list.end()) return false;
    }
    return true;
}

// The planner's list mode: appends a copy (with "currentVersion") of every
// entry that needs work to out, in the planner's order; the total size, or
// -100 when entries are left.
int64_t peer_plan(yyjson_val* cfg, yyjson_mut_doc* doc, yyjson_mut_val* out) {
    g_install_need_space = 0;
    g_deb_updated_list.clear();
    yyjson_mut_doc* work = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val* pkgs = yyjson_mut_obj_get(yyjson_val_mut_copy(work, cfg), "packages");
    int64_t total = 0;
    uint64_t largest = 0;
    bool progress = true;
    while (progress) {
        progress = false;
        yyjson_mut_arr_iter it;
        if (!yyjson_mut_arr_iter_init(pkgs, &it)) break;
        while (yyjson_mut_val* e = yyjson_mut_arr_iter_next(&it)) {
            yyjson_mut_val* name = yyjson_mut_obj_get(e, "packageName");
            yyjson_mut_val* version = yyjson_mut_obj_get(e, "version");
            if (!yyjson_mut_is_str(name) || !yyjson_mut_is_str(version)) continue;
            const char* pkg = yyjson_mut_get_str(name);
            const char* current = "";
            bool needs_work = true;
            auto installed = g_deb_list.find(pkg);
            if (installed != g_deb_list.end()) {
                int c = dpkg_compare_version_string(installed->second.c_str(), yyjson_mut_get_str(version));
                if (c >= 0 || c == -100) {
                    needs_work = false;
                } else {
                    current = installed->second.c_str();
                }
            }
            if (needs_work) {
                if (!dependencies_settled(e)) continue;
                yyjson_mut_val* copy = yyjson_mut_val_mut_copy(doc, e);
                yyjson_mut_obj_put(copy, yyjson_mut_str(doc, "currentVersion"),
                                   yyjson_mut_strcpy(doc, current));
                yyjson_mut_arr_append(out, copy);
                uint64_t s = parse_size(str_or(yyjson_mut_obj_get(e, "size"), ""));
                total += static_cast<int64_t>(s);
                largest = std::max(largest, s);
                g_install_need_space += parse_size(str_or(yyjson_mut_obj_get(e, "installSpace"), ""));
            }
            g_deb_updated_list[pkg] = 0;
            // yyjson 0.10 leaves its iterator past the element that moved
            // into the removed one's place; step back onto the one before.
            yyjson_mut_val* before = it.pre;
            yyjson_mut_arr_iter_remove(&it);
            it.cur = before;
            progress = true;
        }
    }
    g_install_need_space += largest;
    bool left = yyjson_mut_arr_size(pkgs) > 0;
    yyjson_mut_doc_free(work);
    return left ? -100 : total;
}

}  // namespace

char* peer_check_run(const std::string& text, const char* kernel_version, size_t* len, yyjson_doc** kept_cfg,
                     yyjson_mut_doc** kept_check) {
    yyjson_doc* cfg_doc = yyjson_read(text.data(), text.size(), 0);
    *kept_cfg = cfg_doc;
    if (!cfg_doc) return nullptr;
    yyjson_val* cfg = yyjson_doc_get_root(cfg_doc);
    yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
    *kept_check = doc;
    yyjson_mut_val* r = yyjson_mut_obj(doc);
    yyjson_mut_val* kernel = yyjson_val_mut_copy(doc, yyjson_obj_get(cfg, "kernel"));
    yyjson_mut_obj_put(kernel, yyjson_mut_str(doc, "currentVersion"), yyjson_mut_strcpy(doc, kernel_version));
    yyjson_mut_obj_add_val(doc, r, "kernel", kernel);
    yyjson_mut_obj_add_strcpy(doc, r, "reqid", "bench-request");
    yyjson_mut_val* out = yyjson_mut_arr(doc);
    int64_t n = peer_plan(cfg, doc, out);
    if (yyjson_mut_arr_size(out) > 0) yyjson_mut_obj_add_val(doc, r, "packages", out);
    if (n < 0) yyjson_mut_obj_add_int(doc, r, "errno", 0x1F0004);
    yyjson_mut_obj_add_str(doc, r, "result", n < 0 ? "fail" : "succ");
    yyjson_mut_doc_set_root(doc, r);
    return yyjson_mut_write(doc, 0, len);
}
