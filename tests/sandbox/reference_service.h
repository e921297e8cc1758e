// The reference update service inside a test device, and repositories to
// serve with it.
//
// Repo builds .deb files (dpkg-deb) and scripts in a host folder and publishes
// them with corvane-publish. Service copies such a folder into a
// sandbox::Device, makes a development certificate authority and a server
// certificate for the host names of the build's three base URLs, maps those
// names to 127.0.0.1 in the device's /etc/hosts, links the authority into
// the device's CA directory by its hash (link_ca), and runs the chosen
// server in the device's network namespace on 127.0.0.1:443 (HTTPS) and :80
// (HTTP), so the program under test talks real HTTPS with verification on:
// corvane-service itself, or the nginx release site (tools/corvane-nginx)
// with corvane-service behind it as the report collector. See
// tests/sandbox/README.md.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace sandbox {

// CDN key that Repo publishes with and Service checks by default.
inline constexpr const char* kDevCdnKey = "corvane-dev-cdn-key";

// The device's hashed CA directory: the one libcurl (and so the program)
// verifies HTTPS peers against.
inline constexpr const char* kCaDir = "/etc/ssl/certs";

// Makes the CA certificate at cert (a device path) trusted in the device the
// way update-ca-certificates does for the directory: a link HASH.N in
// kCaDir, HASH its subject hash (openssl x509 -hash), N the first suffix
// not taken by another certificate. Linking the same certificate again
// changes nothing. Returns the link's path; throws std::runtime_error.
std::string link_ca(Device& dev, const std::string& cert);

// Starts `openssl s_server -quiet -accept PORT ARGS` in the device, in the
// device folder dir, in the background, its pid in /run/s_server.PORT
// (kill it, or leave it to the device's end). True once it listens; false
// when it ended or did not listen within 20 seconds.
bool start_s_server(Device& dev, const std::string& dir, const std::string& args, int port);

// One line of the service's request log.
struct LogLine {
    long long time = 0;
    std::string method, host, path, query, body, verdict;
    std::string fault;                    // empty when no fault rule applied
    std::optional<std::string> ts;        // X-Vark-Ts, when sent
    std::optional<std::string> sign;      // X-Vark-Sign, when sent
    std::optional<std::string> range;     // Range, when sent
    std::optional<std::string> if_range;  // If-Range, when sent
    std::optional<bool> device_id_valid;  // for requests carrying mi=
    long long body_length = 0;            // the body's length as sent (body holds at most 4 KiB of it)
    int status = 0, port = 0;
    bool tls = false;
    std::string raw;  // the JSON line itself
};

// A repository folder on the host, removed with the object.
class Repo {
public:
    Repo();
    ~Repo();
    Repo(const Repo&) = delete;
    Repo& operator=(const Repo&) = delete;

    const std::string& dir() const { return dir_; }

    // Builds pool/<name>_<version>_all.deb with dpkg-deb; returns its path
    // relative to the repository. extra_control lines (e.g. "Depends: x\n")
    // are added to the control file; files maps package paths to contents;
    // installed_size empty leaves the field out.
    std::string add_deb(const std::string& name, const std::string& version,
                        const std::map<std::string, std::string>& files = {},
                        const std::string& extra_control = "", const std::string& installed_size = "4");
    // Writes a file (e.g. a script) at a path relative to the repository.
    std::string add_file(const std::string& rel, const std::string& content, mode_t mode = 0755);

    // Writes manifest.json and runs corvane-publish into <dir>/update-config,
    // signed with the development key, dlkeys made from cdn_key.
    Result publish(const std::string& manifest_json, const std::string& base_url = "",
                   const std::string& cdn_key = kDevCdnKey, const std::vector<std::string>& extra_args = {});
    // Signs a hand-made document as it is (corvane-publish --raw), with the
    // development key or the private key at key (e.g. the development
    // keyring's second, CORVANE_DEV_NEXT_PRIVKEY).
    Result publish_raw(const std::string& document, const std::string& key = "");

    std::string update_config_path() const { return dir_ + "/update-config"; }

private:
    std::string dir_;
};

// The server that answers the devices.
enum class Server { reference, nginx };
// "corvane-service" or "nginx", for test names and messages.
const char* server_name(Server s);

struct ServiceOptions {
    Server server = Server::reference;
    std::string repository;                       // host folder, copied to kRepoDir in the device
    std::string update_config = "update-config";  // relative to the repository
    std::string cdn_key = kDevCdnKey;
    long long url_window = 300;     // seconds either side of now for a URL's t
    long long report_window = 300;  // same for X-Vark-Ts
    std::string report_salt;        // empty: the build's
    std::string faults = "{}";      // JSON object: request path -> rule
    std::string cpus;               // taskset -c list the servers run on; empty: any
    int workers = 1;                // nginx worker processes
};

class Service {
public:
    static constexpr const char* kRepoDir = "/srv/corvane-repo";
    static constexpr const char* kConfDir = "/etc/corvane-service";
    static constexpr const char* kLog = "/var/log/corvane-service.log";
    static constexpr const char* kOutput = "/var/log/corvane-service.out";
    // The nginx site: its configuration, request log and error log; its
    // collector is corvane-service on kCollectorPort (plain HTTP).
    static constexpr const char* kSiteDir = "/etc/corvane-nginx";
    static constexpr const char* kSiteLog = "/var/log/corvane-nginx.log";
    static constexpr const char* kSiteErrors = "/var/log/corvane-nginx.err";
    static constexpr int kCollectorPort = 8081;
    // The phase setting both servers read (corvane-publish --share writes it).
    static constexpr const char* kPhaseFile = "/etc/corvane-service/phase.json";

    // Prepares the device (hosts, CA directory, certificate, settings) and
    // starts the service; throws std::runtime_error when it does not come up.
    Service(Device& dev, ServiceOptions opt);
    // Stops the service (the device must still exist).
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void start();
    void stop();
    bool running();

    // Replaces the fault rules; the next request sees them. Rule counters
    // start afresh.
    void set_faults(const std::string& json);
    // Copies the repository folder into the device again (after a new publish).
    void sync_repository();

    // The request log of the server the devices talk to. nginx writes a
    // line once the answer is sent: at_least waits (up to 10 s) for that
    // many lines.
    std::vector<LogLine> log(size_t at_least = 0);
    // corvane-service's own log: the server's, or the collector's behind nginx.
    std::vector<LogLine> collector_log();
    void clear_log();

    // Sets the share of devices (percent, e.g. "10" or "12.5") that get the
    // phased update-config (relative to the repository) with corvane-publish
    // --share, as a maker would, and returns once the server answers by it.
    Result set_share(const std::string& percent, const std::string& phased = "update-config.phased");

    Server server() const { return opt_.server; }

    // Host names of the production, test and hotfix base URLs.
    static std::vector<std::string> hosts();
    // Device path of the development CA certificate (linked in kCaDir).
    static std::string ca_cert() { return std::string(kConfDir) + "/ca.crt"; }

    Device& device() { return dev_; }

private:
    void write_settings();
    void write_site();
    void start_site();
    void stop_site();
    std::string site_workers();
    std::string pin() const;

    Device& dev_;
    ServiceOptions opt_;
    std::string pid_;
};

// Forgets the update-config serials the device accepted (its serial store),
// as a fresh device has none: a document without a serial, or with a lower
// one, is then taken again. Tables that share one device across published
// documents (which carry serials) and hand-made ones call it between cases.
void forget_serials(Device& dev);

// The "serial" of the document a Repo published last (0 when it has none).
unsigned long long published_serial(const Repo& repo);

// Runs a program on the host, each argument quoted for the shell, and
// returns its exit status, standard output and standard error (a tool's
// test set-up or a maker-side command such as corvane-publish --verify).
Result host_run(const std::vector<std::string>& args);

// Parses the request log text (one JSON object a line).
std::vector<LogLine> parse_log(const std::string& text);

// URL pieces of a base URL: host name and port (443/80 from the scheme when
// none is given); false when url is not scheme://host...
bool url_host_port(const std::string& url, std::string& host, int& port, bool& tls);

// The machine id a device derives from the 32 hex digits of its
// /etc/device_id: those digits and the check word for the build's mask.
std::string machine_id(const std::string& id32);

}  // namespace sandbox
