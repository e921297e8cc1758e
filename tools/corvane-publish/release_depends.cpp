#include "tools/corvane-publish/release_depends.h"

#include <algorithm>
#include <map>

namespace publish {

namespace {

using Graph = std::vector<std::vector<size_t>>;

// The path from `from` to `to` along the graph's edges (both ends
// included), empty when there is none.
std::vector<size_t> path_between(const Graph& g, size_t from, size_t to) {
    std::vector<size_t> parent(g.size(), g.size());
    std::vector<size_t> todo = {from};
    parent[from] = from;
    while (!todo.empty()) {
        size_t at = todo.back();
        todo.pop_back();
        if (at == to) {
            std::vector<size_t> path = {to};
            while (path.back() != from) path.push_back(parent[path.back()]);
            return {path.rbegin(), path.rend()};
        }
        for (size_t next : g[at])
            if (parent[next] == g.size()) {
                parent[next] = at;
                todo.push_back(next);
            }
    }
    return {};
}

std::string names(const std::vector<ReleaseEntry>& entries, const std::vector<size_t>& path) {
    std::string s;
    for (size_t i : path) s += (s.empty() ? "" : " -> ") + entries[i].name;
    return s;
}

bool has_edge(const Graph& g, size_t from, size_t to) {
    for (size_t t : g[from])
        if (t == to) return true;
    return false;
}

}  // namespace

bool resolve_release_depends(std::vector<ReleaseEntry>& entries, const std::set<std::string>& installed_first,
                             std::vector<std::string>& warnings, std::string& err) {
    std::map<std::string, size_t> offered;
    std::multimap<std::string, size_t> providers;
    for (size_t i = 0; i < entries.size(); ++i) {
        offered.emplace(entries[i].name, i);
        for (const std::string& v : entries[i].provides) providers.emplace(v, i);
    }

    Graph g(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        for (const std::string& dep : entries[i].listed) {
            auto at = offered.find(dep);
            if (at == offered.end()) {
                err = entries[i].what + ": \"depends\" names \"" + dep +
                      "\", which no entry of \"packages\" offers (every device's planning would end in -100)";
                return false;
            }
            if (!has_edge(g, i, at->second)) g[i].push_back(at->second);
        }
    }
    // A cycle the manifest writes itself is the maker's choice (a release
    // made to try a device's refusal); it is kept, and named once.
    for (size_t i = 0; i < entries.size(); ++i) {
        for (size_t j : g[i]) {
            std::vector<size_t> back = path_between(g, j, i);
            if (!back.empty() && *std::min_element(back.begin(), back.end()) >= i) {
                back.insert(back.begin(), i);
                warnings.push_back(entries[i].what + ": the manifest's \"depends\" form the cycle " +
                                   names(entries, back) + ": every device's planning will end in -100");
                break;
            }
        }
    }

    for (size_t i = 0; i < entries.size(); ++i) {
        ReleaseEntry& e = entries[i];
        e.depends = e.listed;
        std::string outside;
        for (const Alternatives& alts : e.control) {
            std::vector<size_t> candidates;
            bool met = false;
            for (const std::string& name : alts) {
                // The entry of that name, else those that provide it.
                std::vector<size_t> by;
                if (auto at = offered.find(name); at != offered.end()) {
                    by.push_back(at->second);
                } else {
                    auto [from, to] = providers.equal_range(name);
                    for (auto it = from; it != to; ++it) by.push_back(it->second);
                }
                // The entry itself, or the kernel and corvane entries, which
                // are in place before any package is installed.
                if (installed_first.count(name)) met = true;
                for (size_t j : by) {
                    if (j == i || has_edge(g, i, j)) met = true;
                    if (j != i) candidates.push_back(j);
                }
            }
            if (met) continue;
            if (candidates.empty()) {
                std::string group;
                for (const std::string& name : alts) group += (group.empty() ? "" : " | ") + name;
                outside += (outside.empty() ? "" : ", ") + group;
                continue;
            }
            std::vector<size_t> cycle;
            for (size_t j : candidates) {
                std::vector<size_t> back = path_between(g, j, i);
                if (back.empty()) {
                    g[i].push_back(j);
                    e.depends.push_back(entries[j].name);
                    cycle.clear();
                    break;
                }
                if (cycle.empty()) {
                    cycle = back;
                    cycle.insert(cycle.begin(), i);
                }
            }
            // Debian allows packages that depend on each other (dpkg
            // configures them together); the planner would hold both back
            // for ever.
            if (!cycle.empty())
                warnings.push_back(e.what + " (" + e.name + "): its dependency on " + entries[cycle[1]].name +
                                   " is not added to \"depends\": it would close the cycle " +
                                   names(entries, cycle));
        }
        if (!outside.empty())
            warnings.push_back(e.what + " (" + e.name + "): depends on " + outside +
                               ", which this release does not offer; devices must have them already");
    }
    return true;
}

}  // namespace publish
