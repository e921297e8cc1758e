#include "packages/planner.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "install/installer.h"
#include "install/partial_store.h"
#include "packages/dpkg_version.h"
#include "runtime/messages.h"
#include "runtime/state.h"

uint64_t parse_size(const char* text) {
    if (!text) text = "";
    double number = strtod(text, nullptr);
    static const struct {
        char lower, upper;
        double factor;
    } kUnits[] = {
        {'k', 'K', 1024.0}, {'m', 'M', 1048576.0}, {'g', 'G', 1073741824.0}, {'t', 'T', 1099511627776.0}};
    double factor = 1.0;
    for (const auto& u : kUnits) {
        if (strchr(text, u.lower) || strchr(text, u.upper)) {
            factor = u.factor;
            break;
        }
    }
    double bytes = number * factor;
    // Converting a double outside 0 .. 2^64 (or a NaN) to an unsigned count
    // is undefined, and a wrapped size would slip past the space check.
    if (!(bytes > 0.0)) return 0;
    if (bytes >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(bytes);
}

namespace {

constexpr int64_t kInstallFailed = -1;
constexpr int64_t kUnprocessed = -100;
// A total that cannot be represented: the caller only tests for a negative
// result, and the planner sends no message of its own for it.
constexpr int64_t kTotalTooLarge = -1;

void add_saturating(uint64_t& sum, uint64_t n) { sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n; }

constexpr size_t kNone = SIZE_MAX;

// One entry of the "packages" array, read once.
struct Entry {
    PPJson::Value* v = nullptr;
    const char* name = nullptr;  // null: "packageName" or "version" is no text
    const char* version = nullptr;
    size_t id = 0;  // of its name
    // Its non-empty "depends" texts, in order, as the ids in deps_[first_dep,
    // end_dep); those before next_dep are settled.
    size_t first_dep = 0, end_dep = 0, next_dep = 0;
    size_t next_waiting = kNone;  // the next entry waiting for the same name
    const std::string* installed = nullptr;
    bool visited = false;
    bool settled = false;
};

// A name that entries carry or depend on.
struct Name {
    std::string_view text;
    bool settled = false;
    bool offered = false;    // an entry carries it
    size_t waiting = kNone;  // the entries deferred until it settles, a list through next_waiting
};

// The planning loop walks the array in passes, settling every entry whose
// dependencies are settled and retrying the rest in the next pass, until a
// pass settles nothing. Walked literally that is quadratic (a chain listed
// backwards takes one pass per entry), so the same walk is replayed from
// events instead: an entry is visited again only when the dependency it
// waits for has been settled, in the pass in which the literal walk would
// first find it settled. That is the current pass when the dependency
// settled at an earlier array position, else the next one. Entries are
// visited in array order within a pass, so every entry is handled, every
// message printed and every size added in the literal order.
class Planner {
public:
    Planner(PPJson::Value& cfg, bool list_only, PPJson::MutValue& out, bool& reboot)
        : list_only_(list_only), out_(out), reboot_(reboot) {
        PPJson::Value& pkgs = cfg["packages"];
        size_t n = pkgs.size();
        entries_.resize(n);
        rehash(4 * n);
        for (size_t i = 0; i < n; ++i) read_entry(pkgs[i], entries_[i]);
    }

    int64_t run() {
        // The first pass visits every entry, a later one those woken for it;
        // both merged with the ones woken during the pass, in array order.
        std::vector<size_t> pass(entries_.size());
        for (size_t i = 0; i < pass.size(); ++i) pass[i] = i;
        while (!pass.empty()) {
            std::vector<size_t> next;
            next_ = &next;
            for (size_t k = 0; k < pass.size() || !later_.empty();) {
                size_t i;
                if (later_.empty() || (k < pass.size() && pass[k] < later_.top())) {
                    i = pass[k++];
                } else {
                    i = later_.top();
                    later_.pop();
                }
                if (!visit(i)) return kInstallFailed;
            }
            std::sort(next.begin(), next.end());
            pass.swap(next);
        }
        add_saturating(g_install_need_space, largest_);
        return finish();
    }

private:
    size_t id_of(std::string_view text) {
        if (2 * (names_.size() + 1) > ids_.size()) rehash(2 * ids_.size());
        size_t mask = ids_.size() - 1;
        for (size_t k = std::hash<std::string_view>()(text) & mask;; k = (k + 1) & mask) {
            size_t id = ids_[k];
            if (id == kNone) {
                ids_[k] = names_.size();
                names_.push_back({text});
                return ids_[k];
            }
            if (names_[id].text == text) return id;
        }
    }

    // Makes the table at least want slots large, a power of two, and files
    // every id again.
    void rehash(size_t want) {
        size_t size = 64;
        while (size < want) size *= 2;
        ids_.assign(size, kNone);
        for (size_t id = 0; id < names_.size(); ++id) {
            size_t k = std::hash<std::string_view>()(names_[id].text) & (size - 1);
            while (ids_[k] != kNone) k = (k + 1) & (size - 1);
            ids_[k] = id;
        }
    }

    void read_entry(PPJson::Value& v, Entry& e) {
        e.v = &v;
        PPJson::Value& name = v["packageName"];
        PPJson::Value& version = v["version"];
        if (!name.isString() || !version.isString()) return;
        e.name = name.asCString("");
        e.version = version.asCString("");
        e.id = id_of(e.name);
        names_[e.id].offered = true;
        e.first_dep = deps_.size();
        PPJson::Value& deps = v["depends"];
        size_t nd = deps.size();
        for (size_t j = 0; j < nd; ++j) {
            PPJson::Value& d = deps[j];
            if (!d.isString()) continue;
            const char* s = d.asCString("");
            if (*s) deps_.push_back(id_of(s));
        }
        e.end_dep = deps_.size();
        e.next_dep = e.first_dep;
    }

    // One visit of entry i in the current pass; false when an installation
    // failed.
    bool visit(size_t i) {
        Entry& e = entries_[i];
        if (!e.name || e.settled) return true;
        if (!e.visited) {
            e.visited = true;
            auto it = g_deb_list.find(e.name);
            if (it != g_deb_list.end()) {
                int c = dpkg_compare_version_string(it->second.c_str(), e.version);
                if (c >= 0 || c == -100) {
                    settle(i);
                    return true;
                }
                e.installed = &it->second;
            }
        }
        for (; e.next_dep < e.end_dep; ++e.next_dep) {
            Name& d = names_[deps_[e.next_dep]];
            if (!d.settled) {
                e.next_waiting = d.waiting;
                d.waiting = i;
                return true;
            }
        }
        if (!handle(e)) return false;
        settle(i);
        return true;
    }

    bool handle(Entry& e) {
        PPJson::Value& v = *e.v;
        const char* current = e.installed ? e.installed->c_str() : "";
        if (list_only_) {
            // Built in its place at the end of out: one copy of the entry.
            PPJson::MutValue& copy = out_[out_.isArray() ? out_.size() : 0UL];
            copy = v;
            copy["currentVersion"] = current;
        } else {
            if (!do_update(v["url"].asCString(""), e.name, v["sign"].asCString(""),
                           parse_size(v["size"].asCString("")), v["dlkey"].asCString(nullptr), current,
                           e.version))
                return false;
            // A 64-bit read: a value whose low 32 bits happen to be 2 is not 2.
            if (v["reboot"].asInt64(0) == 2) reboot_ = true;
        }
        uint64_t s = parse_size(v["size"].asCString(""));
        // Checked before the addition: a sum that wrapped could come back
        // positive.
        if (too_large_ || s > static_cast<uint64_t>(INT64_MAX - total_))
            too_large_ = true;
        else
            total_ += static_cast<int64_t>(s);
        // What a partial download already holds needs no more room.
        uint64_t kept = partial_kept_bytes(v["sign"].asCString(""));
        uint64_t to_fetch = s > kept ? s - kept : 0;
        if (to_fetch > largest_) largest_ = to_fetch;
        add_saturating(g_install_need_space, parse_size(v["installSpace"].asCString("")));
        return true;
    }

    void settle(size_t i) {
        Entry& e = entries_[i];
        e.settled = true;
        g_deb_updated_list[e.name] = 0;
        Name& n = names_[e.id];
        n.settled = true;
        for (size_t j = n.waiting; j != kNone; j = entries_[j].next_waiting) {
            if (j > i)
                later_.push(j);
            else
                next_->push_back(j);
        }
        n.waiting = kNone;
    }

    // Which dependency held the entry back: the first one not settled.
    void log_missing(const Entry& e, const char* name) {
        if (!e.name) {
            syslog(LOG_ERR, "package '%s': its \"packageName\" or \"version\" is not a text.\n", name);
            return;
        }
        if (e.next_dep >= e.end_dep) return;
        const Name& d = names_[deps_[e.next_dep]];
        std::string dep(d.text);
        if (!d.offered)
            syslog(LOG_ERR, "package '%s' depends on '%s', which the update-config does not offer.\n", name,
                   dep.c_str());
        else
            syslog(LOG_ERR,
                   "package '%s' depends on '%s', which is held back too (by a dependency of its own, "
                   "or by depending on it in turn).\n",
                   name, dep.c_str());
    }

    int64_t finish() {
        const char* first = nullptr;
        for (const Entry& e : entries_) {
            if (e.settled) continue;
            const char* name = (*e.v)["packageName"].asCString("");
            if (!first) first = name;
            printf("\x1b[0;31mpackage '%s' has not been installed because of missing dependences.\x1b[0m\n",
                   name);
            syslog(LOG_ERR, "package '%s' has not been installed because of missing dependences.\n", name);
            log_missing(e, name);
        }
        if (!first) return too_large_ ? kTotalTooLarge : total_;
        fflush(stdout);
        output_error(kErrConfig, first, nullptr, nullptr);
        return kUnprocessed;
    }

    bool list_only_;
    PPJson::MutValue& out_;
    bool& reboot_;

    std::vector<Entry> entries_;
    std::vector<size_t> deps_;
    // The ids of names_ by their texts: open addressing with linear
    // probing, kNone in a free slot, at most half full. Unlike in a map of
    // nodes, a name costs no allocation of its own, and freeing thousands
    // of nodes at the end cost more than the planning around them.
    std::vector<size_t> ids_;
    std::vector<Name> names_;  // by id
    // Entries woken during this pass, smallest position first: each stands
    // after the one being visited. Those woken for the next pass go to
    // next_.
    std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> later_;
    std::vector<size_t>* next_ = nullptr;

    int64_t total_ = 0;
    bool too_large_ = false;
    uint64_t largest_ = 0;
};

}  // namespace

int64_t do_update_packages(PPJson::Value& cfg, bool list_only, PPJson::MutDocument& doc,
                           PPJson::MutValue& out, bool& reboot) {
    // out carries its document: every value the planner adds is made in it.
    (void)doc;
    g_install_need_space = 0;
    g_deb_updated_list.clear();
    return Planner(cfg, list_only, out, reboot).run();
}
