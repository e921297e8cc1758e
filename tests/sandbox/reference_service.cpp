#include "sandbox/reference_service.h"

#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sandbox/kit.h"
#include "settings.h"
#include "util/util.h"

namespace sandbox {

namespace {

void write_host_file(const std::string& path, const std::string& content, mode_t mode) {
    std::string dir = path.substr(0, path.rfind('/'));
    if (system(("mkdir -p " + shell_quote(dir)).c_str()) != 0) throw std::runtime_error("mkdir " + dir);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    chmod(path.c_str(), mode);
}

using kit::slurp;

// Runs a shell line on the host (test set-up only: openssl, dpkg-deb).
void host_sh(const std::string& cmd) {
    if (system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// The development CA and the server certificate for the three host names,
// made once per test program and removed at its exit.
struct Certs {
    std::string dir, ca_crt, server_crt, server_key;
};

std::string g_cert_dir;
void remove_cert_dir() {
    std::error_code ec;
    if (!g_cert_dir.empty()) std::filesystem::remove_all(g_cert_dir, ec);
}

const Certs& certs() {
    static std::once_flag once;
    static Certs c;
    std::call_once(once, [] {
        char tmpl[] = "/tmp/corvane-certs.XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        c.dir = tmpl;
        g_cert_dir = c.dir;
        atexit(remove_cert_dir);
        c.ca_crt = c.dir + "/ca.crt";
        c.server_crt = c.dir + "/server.crt";
        c.server_key = c.dir + "/server.key";
        std::string san;
        for (const auto& h : Service::hosts()) san += "DNS:" + h + ",";
        san += "IP:127.0.0.1";
        write_host_file(c.dir + "/server.ext",
                        "basicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n"
                        "subjectAltName=" +
                            san + "\n",
                        0644);
        std::string d = shell_quote(c.dir);
        // EC keys: made in milliseconds, and what a modern CDN serves.
        host_sh("cd " + d +
                " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
                " -out ca.crt -days 30 -subj '/CN=corvane development CA'"
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                " >/dev/null 2>&1"
                " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
                " -out server.csr -subj '/CN=" +
                Service::hosts().front() +
                "' >/dev/null 2>&1"
                " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30"
                " -extfile server.ext -out server.crt >/dev/null 2>&1");
    });
    return c;
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", ch);
            out += b;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

}  // namespace

Result host_run(const std::vector<std::string>& args) {
    std::string cmd;
    for (const auto& a : args) cmd += shell_quote(a) + " ";
    char tmpl[] = "/tmp/corvane-pubio.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    std::string base = tmpl;
    int st = system((cmd + ">" + base + ".out 2>" + base + ".err").c_str());
    Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    unlink(base.c_str());
    unlink((base + ".out").c_str());
    unlink((base + ".err").c_str());
    return r;
}

bool url_host_port(const std::string& url, std::string& host, int& port, bool& tls) {
    size_t s = url.find("//");
    if (s == std::string::npos) return false;
    tls = url.compare(0, 6, "https:") == 0;
    std::string rest = url.substr(s + 2);
    rest = rest.substr(0, rest.find('/'));
    size_t colon = rest.rfind(':');
    port = tls ? 443 : 80;
    if (colon != std::string::npos) {
        port = atoi(rest.c_str() + colon + 1);
        rest = rest.substr(0, colon);
    }
    host = rest;
    return !host.empty();
}

std::vector<LogLine> parse_log(const std::string& text) {
    std::vector<LogLine> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l.empty()) continue;
        LogLine e;
        e.raw = l;
        yyjson_doc* doc = yyjson_read(l.data(), l.size(), 0);
        if (!doc) throw std::runtime_error("bad request log line: " + l);
        yyjson_val* r = yyjson_doc_get_root(doc);
        auto str = [&](const char* k) {
            yyjson_val* v = yyjson_obj_get(r, k);
            return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
        };
        auto opt = [&](const char* k) -> std::optional<std::string> {
            yyjson_val* v = yyjson_obj_get(r, k);
            if (!yyjson_is_str(v)) return std::nullopt;
            return std::string(yyjson_get_str(v), yyjson_get_len(v));
        };
        e.time = yyjson_get_sint(yyjson_obj_get(r, "time"));
        e.method = str("method");
        e.host = str("host");
        e.path = str("path");
        e.query = str("query");
        e.body = str("body");
        e.verdict = str("verdict");
        e.fault = str("fault");
        e.ts = opt("ts");
        e.sign = opt("sign");
        e.range = opt("range");
        e.if_range = opt("ifRange");
        e.body_length = yyjson_get_sint(yyjson_obj_get(r, "bodyLength"));
        e.status = static_cast<int>(yyjson_get_sint(yyjson_obj_get(r, "status")));
        e.port = static_cast<int>(yyjson_get_sint(yyjson_obj_get(r, "port")));
        e.tls = yyjson_get_bool(yyjson_obj_get(r, "tls"));
        // The site logs null where corvane-service leaves the key out.
        yyjson_val* valid = yyjson_obj_get(r, "deviceIdValid");
        if (yyjson_is_bool(valid)) e.device_id_valid = yyjson_get_bool(valid);
        yyjson_doc_free(doc);
        lines.push_back(e);
    }
    return lines;
}

// ---- Repo ----

Repo::Repo() {
    char tmpl[] = "/tmp/corvane-repo.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
}

Repo::~Repo() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string Repo::add_deb(const std::string& name, const std::string& version,
                          const std::map<std::string, std::string>& files, const std::string& extra_control,
                          const std::string& installed_size) {
    std::string build = dir_ + "/.build-" + name;
    std::string control = "Package: " + name + "\nVersion: " + version +
                          "\nArchitecture: all\nMaintainer: corvane tests <tests@corvane.invalid>\n";
    if (!installed_size.empty()) control += "Installed-Size: " + installed_size + "\n";
    control += extra_control + "Description: test package " + name + "\n";
    write_host_file(build + "/DEBIAN/control", control, 0644);
    for (const auto& [path, content] : files) write_host_file(build + "/" + path, content, 0755);
    std::string rel = "pool/" + name + "_" + version + "_all.deb";
    host_sh("mkdir -p " + shell_quote(dir_ + "/pool") + " && dpkg-deb --root-owner-group -Zgzip -b " +
            shell_quote(build) + " " + shell_quote(dir_ + "/" + rel) + " >/dev/null && rm -rf " +
            shell_quote(build));
    return rel;
}

std::string Repo::add_file(const std::string& rel, const std::string& content, mode_t mode) {
    write_host_file(dir_ + "/" + rel, content, mode);
    return rel;
}

Result Repo::publish(const std::string& manifest_json, const std::string& base_url,
                     const std::string& cdn_key, const std::vector<std::string>& extra_args) {
    write_host_file(dir_ + "/manifest.json", manifest_json, 0644);
    write_host_file(dir_ + "/.cdn-key", cdn_key + "\n", 0600);
    // The publisher takes its serial on from the document at its output; a
    // body a test put there by hand (tampered with, or unsigned) is no
    // earlier publish, and goes first.
    std::string prev = slurp(update_config_path());
    if (!prev.empty() && (prev.size() < 256 || !kit::Json(prev.substr(0, prev.size() - 256)).parsed()))
        unlink(update_config_path().c_str());
    std::vector<std::string> args = {CORVANE_PUBLISH_BIN,
                                     "--manifest",
                                     dir_ + "/manifest.json",
                                     "--base-url",
                                     base_url.empty() ? std::string(settings::kProdUrl) : base_url,
                                     "--key",
                                     CORVANE_DEV_PRIVKEY,
                                     "--cdn-key-file",
                                     dir_ + "/.cdn-key",
                                     "--out",
                                     update_config_path()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return host_run(args);
}

Result Repo::publish_raw(const std::string& document, const std::string& key) {
    write_host_file(dir_ + "/document.json", document, 0644);
    return host_run({CORVANE_PUBLISH_BIN, "--raw", dir_ + "/document.json", "--key",
                     key.empty() ? std::string(CORVANE_DEV_PRIVKEY) : key, "--out", update_config_path()});
}

std::string link_ca(Device& dev, const std::string& cert) {
    // update-ca-certificates would do the same, but it also rebuilds every
    // other trust store it knows (a Java keystore among them) each time.
    std::string dir = kCaDir;
    Result r =
        dev.run("c=" + shell_quote(cert) + "; h=$(openssl x509 -hash -noout -in \"$c\") || exit 1; i=0; " +
                "while [ -e " + dir + "/$h.$i ] && ! cmp -s " + dir + "/$h.$i \"$c\"; do i=$((i+1)); done; " +
                "ln -sfn \"$c\" " + dir + "/$h.$i && echo " + dir + "/$h.$i");
    if (r.status != 0) throw std::runtime_error("cannot link CA " + cert + ": " + r.err);
    return r.out.substr(0, r.out.find('\n'));
}

bool start_s_server(Device& dev, const std::string& dir, const std::string& args, int port) {
    std::string p = std::to_string(port);
    Result r =
        dev.run("cd " + shell_quote(dir) + " && { nohup openssl s_server -quiet -accept " + p + " " + args +
                " >/dev/null 2>&1 & echo $! > /run/s_server." + p + "; }; pid=$(cat /run/s_server." + p +
                "); for i in $(seq 1 400); do ss -ltn | grep -q ':" + p +
                " ' && exit 0; kill -0 $pid 2>/dev/null || exit 1; sleep 0.05; done; exit 1");
    return r.status == 0;
}

// ---- Service ----

std::vector<std::string> Service::hosts() {
    std::vector<std::string> out;
    for (const char* u : {settings::kProdUrl, settings::kTestUrl, settings::kHotfixUrl}) {
        std::string h;
        int port;
        bool tls;
        if (url_host_port(u, h, port, tls)) {
            bool seen = false;
            for (const auto& x : out) seen = seen || x == h;
            if (!seen) out.push_back(h);
        }
    }
    return out;
}

Service::Service(Device& dev, ServiceOptions opt) : dev_(dev), opt_(std::move(opt)) {
    const Certs& c = certs();
    std::string conf = kConfDir;
    dev_.write(conf + "/ca.crt", slurp(c.ca_crt));
    dev_.write(conf + "/server.crt", slurp(c.server_crt));
    dev_.write(conf + "/server.key", slurp(c.server_key), 0600);
    dev_.write(conf + "/cdn.key", opt_.cdn_key + "\n", 0600);
    // The device's resolver and its CA directory.
    std::string hosts_line = "127.0.0.1";
    for (const auto& h : hosts()) hosts_line += " " + h;
    Result r = dev_.run("grep -qF " + shell_quote(hosts_line) + " /etc/hosts || echo " +
                        shell_quote(hosts_line) + " >> /etc/hosts");
    if (r.status != 0) throw std::runtime_error("service set-up failed: " + r.err);
    link_ca(dev_, ca_cert());
    sync_repository();
    write_settings();
    start();
}

Service::~Service() {
    try {
        stop();
    } catch (...) {
    }
}

void Service::sync_repository() {
    if (opt_.repository.empty()) throw std::runtime_error("ServiceOptions.repository is empty");
    dev_.seed(opt_.repository, kRepoDir);
}

const char* server_name(Server s) { return s == Server::nginx ? "nginx" : "corvane-service"; }

// Listeners: the usual ports, and any explicit port of a base URL.
std::set<std::pair<int, bool>> listen_ports() {
    std::set<std::pair<int, bool>> ports = {{443, true}, {80, false}};
    for (const char* u : {settings::kProdUrl, settings::kTestUrl, settings::kHotfixUrl}) {
        std::string h;
        int port;
        bool tls;
        if (url_host_port(u, h, port, tls)) ports.insert({port, tls});
    }
    return ports;
}

void Service::write_settings() {
    std::string conf = kConfDir;
    std::set<std::pair<int, bool>> ports = listen_ports();
    // Behind the site, corvane-service is the collector only.
    if (opt_.server == Server::nginx) ports = {{kCollectorPort, false}};
    std::string listen;
    for (const auto& [port, tls] : ports) {
        if (!listen.empty()) listen += ",";
        listen += "{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                  ",\"tls\":" + (tls ? "true" : "false") + "}";
    }
    std::string s =
        "{\"repository\":" + json_text(kRepoDir) + ",\"updateConfig\":" + json_text(opt_.update_config) +
        ",\"listen\":[" + listen + "],\"certificate\":" + json_text(conf + "/server.crt") +
        ",\"privateKey\":" + json_text(conf + "/server.key") +
        ",\"cdnKeyFile\":" + json_text(conf + "/cdn.key") +
        ",\"urlWindow\":" + std::to_string(opt_.url_window) +
        ",\"reportWindow\":" + std::to_string(opt_.report_window) +
        (opt_.report_salt.empty() ? "" : ",\"reportSalt\":" + json_text(opt_.report_salt)) +
        ",\"log\":" + json_text(kLog) + ",\"faultsFile\":" + json_text(conf + "/faults.json") +
        ",\"phaseFile\":" + json_text(kPhaseFile) + ",\"readyFile\":\"/run/corvane-service.ready\"}";
    dev_.write(conf + "/settings.json", s);
    dev_.write(conf + "/faults.json", opt_.faults);
    // No phase at first; the share command writes both servers' forms.
    Result r = dev_.run("mkdir -p " + std::string(kSiteDir) + " && " + shell_quote(CORVANE_PUBLISH_BIN) +
                        " --share 0 --phase-file " + kPhaseFile + " --split-clients " +
                        std::string(kSiteDir) + "/phase.conf");
    if (r.status != 0) throw std::runtime_error("corvane-publish --share 0 failed: " + r.err);
    if (opt_.server == Server::nginx) write_site();
}

// The site as a maker would set it up (tools/README.md): the installed
// configuration pieces included from the maker's own nginx.conf.
void Service::write_site() {
    std::string conf = kConfDir, site = kSiteDir, nginx_dir = CORVANE_NGINX_DIR;
    dev_.write(site + "/cdn.key", opt_.cdn_key + "\n", 0600);
    std::string listen;
    for (const auto& [port, tls] : listen_ports())
        listen += "        listen 127.0.0.1:" + std::to_string(port) + (tls ? " ssl" : "") + ";\n";
    char mask[16];
    snprintf(mask, sizeof mask, "0x%08X", settings::kDeviceIdMask);
    std::string c =
        "load_module /usr/lib/nginx/modules/ndk_http_module.so;\n"
        "load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;\n"
        "user www-data;\n"
        "worker_processes " +
        std::to_string(opt_.workers) +
        ";\n"
        "pid /run/corvane-nginx.pid;\n"
        "error_log " +
        std::string(kSiteErrors) +
        ";\n"
        "events { worker_connections 4096; multi_accept on; }\n"
        "http {\n"
        "    lua_package_path \"" +
        nginx_dir + "/?.lua;;\";\n    include " + nginx_dir + "/corvane-http.conf;\n    include " + site +
        "/phase.conf;\n"
        "    init_by_lua_block {\n        require(\"corvane\").init{repository = \"" +
        kRepoDir + "\", update_config = \"" + opt_.update_config + "\", cdn_key_file = \"" + site +
        "/cdn.key\", phase_file = \"" + kPhaseFile + "\", url_window = " + std::to_string(opt_.url_window) +
        ", device_id_mask = " + mask +
        "}\n    }\n"
        "    access_log " +
        kSiteLog +
        " corvane;\n"
        "    upstream corvane_collector { server 127.0.0.1:" +
        std::to_string(kCollectorPort) +
        "; keepalive 64; }\n"
        "    ssl_certificate " +
        conf + "/server.crt;\n    ssl_certificate_key " + conf +
        "/server.key;\n"
        "    ssl_session_cache shared:corvane:10m;\n"
        "    server {\n" +
        listen + "        root " + kRepoDir + ";\n        include " + nginx_dir +
        "/corvane-server.conf;\n    }\n}\n";
    dev_.write(site + "/nginx.conf", c);
}

std::string Service::pin() const {
    return opt_.cpus.empty() ? "" : "taskset -c " + shell_quote(opt_.cpus) + " ";
}

std::string Service::site_workers() {
    return dev_.run("ps -o pid= --ppid \"$(cat /run/corvane-nginx.pid)\" | sort | tr -d ' '").out;
}

void Service::start_site() {
    std::string site = kSiteDir;
    Result r = dev_.run(pin() + "nginx -e " + std::string(kSiteErrors) + " -c " + site + "/nginx.conf");
    if (r.status != 0) throw std::runtime_error("nginx did not start: " + r.err + dev_.read(kSiteErrors));
}

void Service::stop_site() {
    dev_.run(
        "p=$(cat /run/corvane-nginx.pid 2>/dev/null) || exit 0; kill $p; i=0; "
        "while [ $i -lt 500 ] && kill -0 $p 2>/dev/null; do sleep 0.02; i=$((i+1)); done; "
        "kill -9 $p 2>/dev/null; rm -f /run/corvane-nginx.pid; true");
}

void Service::start() {
    if (!pid_.empty()) return;
    Result r =
        dev_.run("rm -f /run/corvane-service.ready; " + pin() + "nohup " + shell_quote(CORVANE_SERVICE_BIN) +
                 " --config " + shell_quote(std::string(kConfDir) + "/settings.json") + " >" + kOutput +
                 " 2>&1 </dev/null & echo $!; "
                 "i=0; while [ $i -lt 1500 ] && [ ! -e /run/corvane-service.ready ]; do "
                 "kill -0 $! 2>/dev/null || break; sleep 0.02; i=$((i+1)); done; "
                 "test -e /run/corvane-service.ready");
    std::string pid = r.out.substr(0, r.out.find('\n'));
    if (r.status != 0) {
        dev_.run("kill " + pid + " 2>/dev/null");
        throw std::runtime_error("corvane-service did not start: " + dev_.read(kOutput));
    }
    pid_ = pid;
    if (opt_.server == Server::nginx) start_site();
}

bool Service::running() { return !pid_.empty() && dev_.run("kill -0 " + pid_).status == 0; }

void Service::stop() {
    if (pid_.empty()) return;
    if (opt_.server == Server::nginx) stop_site();
    dev_.run("kill " + pid_ + " 2>/dev/null; i=0; while [ $i -lt 250 ] && kill -0 " + pid_ +
             " 2>/dev/null; do sleep 0.02; i=$((i+1)); done; kill -9 " + pid_ + " 2>/dev/null; true");
    pid_.clear();
}

Result Service::set_share(const std::string& percent, const std::string& phased) {
    std::string site = kSiteDir;
    std::string cmd = shell_quote(CORVANE_PUBLISH_BIN) + " --share " + shell_quote(percent) +
                      " --phased-config " + shell_quote(phased) + " --repo " + kRepoDir + " --key " +
                      shell_quote(CORVANE_DEV_PRIVKEY) + " --phase-file " + kPhaseFile + " --split-clients " +
                      site + "/phase.conf";
    if (opt_.server != Server::nginx) return dev_.run(cmd);  // read at the next request
    // nginx starts new workers with the new configuration and lets the old
    // ones finish: once those are gone every answer follows the new share.
    std::string old = site_workers();
    Result r = dev_.run(cmd + " --reload-nginx " + site + "/nginx.conf");
    if (r.status != 0) return r;
    for (int i = 0; i < 500; ++i) {
        std::string now = site_workers();
        bool left = false;
        std::istringstream in(old);
        for (std::string w; std::getline(in, w);)
            left = left || (!w.empty() && now.find(w + "\n") != std::string::npos);
        if (!left && !now.empty()) return r;
        usleep(20000);
    }
    r.status = 1;
    r.err += "nginx's old workers did not end after the reload";
    return r;
}

void Service::set_faults(const std::string& json) {
    std::string conf = kConfDir;
    dev_.write(conf + "/faults.json.new", json);
    Result r = dev_.run("mv " + conf + "/faults.json.new " + conf + "/faults.json");
    if (r.status != 0) throw std::runtime_error("set_faults failed: " + r.err);
}

std::vector<LogLine> Service::log(size_t at_least) {
    if (opt_.server != Server::nginx) return parse_log(dev_.read(kLog));
    for (int i = 0;; ++i) {
        std::vector<LogLine> lines = parse_log(dev_.read(kSiteLog));
        if (lines.size() >= at_least || i == 500) return lines;
        usleep(20000);
    }
}

std::vector<LogLine> Service::collector_log() { return parse_log(dev_.read(kLog)); }

void Service::clear_log() {
    dev_.run(std::string(": > ") + kLog +
             (opt_.server == Server::nginx ? std::string("; : > ") + kSiteLog : ""));
}

void forget_serials(Device& dev) {
    Result r = dev.run(std::string("rm -f ") + settings::kSerialStore);
    if (r.status != 0) throw std::runtime_error("forget_serials failed: " + r.err);
}

unsigned long long published_serial(const Repo& repo) { return kit::Published(repo).serial(); }

std::string machine_id(const std::string& id32) {
    unsigned char b[16];
    util::str2bin(id32.c_str(), 32, b);
    std::uint32_t w = 0;
    for (int j = 0; j < 4; ++j)
        w = w << 8 | static_cast<std::uint32_t>(b[j] ^ b[j + 4] ^ b[j + 8] ^ b[j + 12]);
    char check[9];
    snprintf(check, sizeof check, "%08x", w ^ settings::kDeviceIdMask);
    return id32 + check;
}

}  // namespace sandbox
