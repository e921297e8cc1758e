#include "sandbox/kit.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "settings.h"

namespace kit {

std::string noise(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long long file_size(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return -1;
    fseek(f, 0, SEEK_END);
    long long n = ftell(f);
    fclose(f);
    return n;
}

void spit(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

ShellResult sh(const std::string& cmd) {
    ShellResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed: " + cmd);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

std::string hex(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/corvane-test.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Json::Json(const std::string& text) : doc_(yyjson_read(text.data(), text.size(), 0)) {}
Json::~Json() { yyjson_doc_free(doc_); }

std::vector<std::string> Json::keys() const {
    std::vector<std::string> k;
    size_t idx, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(root(), idx, max, key, val) {
        (void)val;
        k.emplace_back(yyjson_get_str(key));
    }
    return k;
}

long long Json::num(yyjson_val* obj, const char* key, long long def) {
    yyjson_val* v = yyjson_obj_get(obj, key);
    return yyjson_is_int(v) ? yyjson_get_sint(v) : def;
}

std::string Json::str(yyjson_val* obj, const char* key, const std::string& def) {
    yyjson_val* v = yyjson_obj_get(obj, key);
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : def;
}

Published::Published(const Repo& repo) {
    std::string all = slurp(repo.update_config_path());
    if (all.size() < 256) return;
    document_ = all.substr(0, all.size() - 256);
    Json doc(document_);
    if (!doc.ok()) return;
    ok_ = true;
    serial_ = yyjson_get_uint(doc.get("serial"));
    const std::string base = settings::kProdUrl;
    auto add = [&](yyjson_val* e, bool is_package) {
        if (!yyjson_is_obj(e)) return;
        Entry x;
        x.url = Json::str(e, "url", "");
        if (x.url.empty()) return;
        // The path below the base URL, whichever base the document was
        // published for.
        if (x.url.compare(0, base.size(), base) == 0)
            x.path = x.url.substr(base.size());
        else if (size_t host = x.url.find("//"); host != std::string::npos)
            x.path = x.url.substr(std::min(x.url.size(), x.url.find('/', host + 2) + 1));
        x.name = Json::str(e, "packageName", "");
        x.sign = Json::str(e, "sign", "");
        x.size = Json::str(e, "size", "");
        x.dlkey = Json::str(e, "dlkey", "");
        entries_[x.path] = x;
        if (is_package) packages_.push_back(x);
    };
    size_t idx, max;
    yyjson_val* e;
    yyjson_arr_foreach(doc.get("packages"), idx, max, e) add(e, true);
    for (const char* k : {"preupdate", "postupdate", "fixapt"}) add(doc.get(k), false);
}

std::string pool(const std::string& name, const std::string& version) {
    return "pool/" + name + "_" + version + "_all.deb";
}

std::map<std::string, std::string> core_tree(const std::string& version, const std::string& nginx_test,
                                             const std::string& daemon_test,
                                             const std::map<std::string, std::string>& more) {
    std::map<std::string, std::string> t = {{"usr/vark/VERSION", version + "\n"},
                                            {"usr/vark/nginx/sbin/nginx", nginx_test},
                                            {"usr/vark/bin/vark", daemon_test}};
    for (const auto& [path, content] : more) t[path] = content;
    return t;
}

std::string exits(int status) { return "#!/bin/sh\nexit " + std::to_string(status) + "\n"; }

Package package(Device& dev, const std::string& name) {
    // One line "<version>\t<status>"; nothing at all when dpkg has never
    // heard of the package.
    Result r = dev.run("dpkg-query -W -f='${Version}\\t${Status}' " + shell_quote(name) + " 2>/dev/null");
    Package p;
    size_t tab = r.out.find('\t');
    if (r.status != 0 || tab == std::string::npos) return p;
    p.version = r.out.substr(0, tab);
    p.status = r.out.substr(tab + 1);
    return p;
}

Result drop_unsafe_io(Device& dev) {
    return dev.run(
        "rm -f /etc/dpkg/dpkg.cfg.d/docker-apt-speedup; grep -rl unsafe-io /etc/dpkg/dpkg.cfg.d "
        "| xargs -r rm -f");
}

Result dpkg_install(Device& dev, const Repo& repo, const std::vector<std::string>& paths) {
    std::string files;
    for (const auto& p : paths) {
        std::string in_dev = "/root/seed/" + p.substr(p.rfind('/') + 1);
        dev.seed(repo.dir() + "/" + p, in_dev);
        files += " " + shell_quote(in_dev);
    }
    Result r = dev.run("dpkg -i" + files + " >/dev/null; s=$?; rm -rf /root/seed; exit $s");
    return r;
}

std::string leftovers(Device& dev) {
    return dev.run("ls -A /var/tmp | grep '^update-'; ls -A /var/tmp/vark-update 2>/dev/null").out;
}

std::string fail_record(unsigned code, const std::string& pkg) {
    std::string c = "\"errno\":" + std::to_string(code) + ",\"result\":\"fail\",\"reqid\":\"R\"";
    return "{" + (pkg.empty() ? c : "\"packageName\":\"" + pkg + "\"," + c) + "}";
}

std::vector<LogLine> requests_to(const std::vector<LogLine>& log, const std::string& path) {
    std::vector<LogLine> out;
    for (const auto& l : log)
        if (l.path == path) out.push_back(l);
    return out;
}

}  // namespace kit
