#include "phase.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "util/raii.h"
#include "util/util.h"

namespace phase {

namespace {

// Written beside the target and renamed into place: a server reading the
// file sees the old one or the new one, never half of one.
bool replace_file(const std::string& path, const std::string& data, std::string& err) {
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    {
        util::FilePtr f(fopen(tmp.c_str(), "wbe"));
        if (!f) {
            err = tmp + ": " + strerror(errno);
            return false;
        }
        if (fwrite(data.data(), 1, data.size(), f.get()) != data.size() || fflush(f.get()) != 0 ||
            fsync(fileno(f.get())) != 0) {
            err = tmp + ": " + strerror(errno);
            f.reset();
            unlink(tmp.c_str());
            return false;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        err = path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Runs nginx without a shell; its messages go to our standard error.
bool run_nginx(const std::vector<std::string>& args, std::string& err) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        err = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        execvp(argv[0], argv.data());
        fprintf(stderr, "corvane-publish: nginx: %s\n", strerror(errno));
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) break;
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    err = line + " failed";
    return false;
}

// A path nginx's configuration and the repository both take as it is.
bool plain_rel(const std::string& rel) {
    if (rel.empty() ||
        rel.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+-/") !=
            std::string::npos)
        return false;
    size_t pos = 0;
    while (true) {
        size_t sl = rel.find('/', pos);
        std::string part = rel.substr(pos, sl == std::string::npos ? std::string::npos : sl - pos);
        if (part.empty() || part == "." || part == "..") return false;
        if (sl == std::string::npos) return true;
        pos = sl + 1;
    }
}

std::string percent_text(int share) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d.%02d", share / 100, share % 100);
    return buf;
}

constexpr size_t kSignatureSize = 256;

// The phase now set: its share, the phased document's serial it was set
// for and the largest share that serial was offered to.
struct Previous {
    bool has = false;
    int share = 0, max_share = 0;
    bool has_serial = false;
    unsigned long long serial = 0;
};

Previous read_previous(const std::string& path) {
    Previous p;
    std::string data;
    if (!util::read_file(path, data)) return p;
    util::CPtr<yyjson_doc, yyjson_doc_free> doc(yyjson_read(data.data(), data.size(), 0));
    yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    yyjson_val* share = yyjson_obj_get(root, "share");
    if (!yyjson_is_num(share)) return p;
    p.has = true;
    p.share = static_cast<int>(yyjson_get_num(share) * 100 + 0.5);
    yyjson_val* max = yyjson_obj_get(root, "maxShare");
    p.max_share = yyjson_is_num(max) ? static_cast<int>(yyjson_get_num(max) * 100 + 0.5) : p.share;
    yyjson_val* serial = yyjson_obj_get(root, "serial");
    if (yyjson_is_uint(serial)) {
        p.has_serial = true;
        p.serial = yyjson_get_uint(serial);
    }
    return p;
}

}  // namespace

bool read_serial(const std::string& path, bool& has, unsigned long long& serial, std::string& err) {
    has = false;
    std::string data;
    if (!util::read_file(path, data)) {
        if (errno == ENOENT) return true;
        err = path + ": " + strerror(errno);
        return false;
    }
    util::CPtr<yyjson_doc, yyjson_doc_free> doc(
        data.size() < kSignatureSize ? nullptr : yyjson_read(data.data(), data.size() - kSignatureSize, 0));
    if (!doc) {
        err = path + ": not a signed update-config";
        return false;
    }
    yyjson_val* v = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "serial");
    if (yyjson_is_uint(v)) {
        has = true;
        serial = yyjson_get_uint(v);
    }
    return true;
}

int parse_share(const std::string& text) {
    size_t dot = text.find('.');
    std::string whole = text.substr(0, dot), frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    auto digits = [](const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; };
    if (whole.empty() || whole.size() > 3 || !digits(whole) || frac.size() > 2 || !digits(frac) ||
        (dot != std::string::npos && frac.empty()))
        return -1;
    while (frac.size() < 2) frac += '0';
    int share = std::stoi(whole) * 100 + std::stoi(frac);
    return share <= 10000 ? share : -1;
}

std::string split_clients_block(int share, const std::string& phased) {
    std::string b =
        "# Written by corvane-publish --share; the share is kept in the phase setting file.\n"
        "split_clients \"${arg_mi}\" $corvane_phase {\n";
    // The phased release takes the first bucket, so a larger share only adds
    // devices to it.
    if (share >= 10000)
        b += "    * \"" + phased + "\";\n";
    else if (share > 0)
        b += "    " + percent_text(share) + "% \"" + phased + "\";\n    * \"\";\n";
    else
        b += "    * \"\";\n";
    return b + "}\n";
}

bool set_share(const Options& o, std::string& err) {
    int share = parse_share(o.share);
    if (share < 0) {
        err = "--share must be a percentage of 0 to 100 with at most two decimals, not \"" + o.share + "\"";
        return false;
    }
    if (!plain_rel(o.phased_config)) {
        err =
            "--phased-config must be a path relative to the repository (letters, digits, \"._+-/\"; no "
            "\".\" or \"..\" components), not \"" +
            o.phased_config + "\"";
        return false;
    }
    if (!o.reload_nginx.empty() && o.split_clients.empty()) {
        err = "--reload-nginx needs --split-clients";
        return false;
    }
    // A device keeps the highest serial it took and refuses a lower one: a
    // device in the phase took the phased document's, so the documents the
    // others get must stay below it while it is offered, and a device that
    // leaves the phase must find the current release above it.
    Previous prev = read_previous(o.phase_file);
    bool phased_has = false, current_has = false;
    unsigned long long phased = 0, current = 0;
    const std::string current_path = o.repo + "/update-config", phased_path = o.repo + "/" + o.phased_config;
    bool involved = share > 0 || (prev.has && prev.share > 0);
    if (involved && o.repo.empty()) {
        err = "--share needs --repo (the repository of update-config and " + o.phased_config +
              ") while a phase is or was set";
        return false;
    }
    if (involved && (!read_serial(current_path, current_has, current, err) ||
                     !read_serial(phased_path, phased_has, phased, err)))
        return false;
    if (share > 0 && !phased_has) {
        err = phased_path + ": no phased update-config with a serial to offer";
        return false;
    }
    bool same_phase = prev.has && prev.has_serial && phased_has && prev.serial == phased;
    int max_share = same_phase ? std::max(prev.max_share, share) : share;
    // Raising the share (or a new phase) gives devices the phased serial for
    // the first time: it must be above the current one's they hold.
    if (share > 0 && (!same_phase || share > prev.share) && current_has && phased <= current) {
        err = "the phased update-config's serial " + std::to_string(phased) + " is not above " +
              std::to_string(current) +
              ", the current one's: devices would refuse it (publish it with --above " + current_path + ")";
        return false;
    }
    if (same_phase && share < prev.max_share && current_has && current <= phased) {
        // Lowering: the current release again, above the phased serial.
        if (!o.republish) {
            err = "lowering the share below " + percent_text(prev.max_share) +
                  "% needs --key: the current release is published again above serial " +
                  std::to_string(phased) + " first, so the devices leaving the phase take it";
            return false;
        }
        if (!o.republish(current_path, phased, err)) return false;
    }
    std::string json = "{\"share\":" + percent_text(share) + ",\"updateConfig\":\"" + o.phased_config + "\"";
    if (phased_has)
        json += ",\"serial\":" + std::to_string(phased) + ",\"maxShare\":" + percent_text(max_share);
    json += "}\n";
    if (!replace_file(o.phase_file, json, err)) return false;
    if (o.split_clients.empty()) return true;
    if (!replace_file(o.split_clients, split_clients_block(share, o.phased_config), err)) return false;
    if (o.reload_nginx.empty()) return true;
    // A configuration nginx refuses would leave the old share in force with
    // only a line in its error log: test it first and say so.
    return run_nginx({"nginx", "-t", "-q", "-c", o.reload_nginx}, err) &&
           run_nginx({"nginx", "-c", o.reload_nginx, "-s", "reload"}, err);
}

}  // namespace phase
