#include "phase.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "util/raii.h"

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

}  // namespace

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
    std::string json =
        "{\"share\":" + percent_text(share) + ",\"updateConfig\":\"" + o.phased_config + "\"}\n";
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
