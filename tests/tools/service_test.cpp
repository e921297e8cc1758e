// corvane-service in a device: a repository published with corvane-publish,
// fetched from inside the device with curl over HTTPS with verification on,
// download URLs signed by the program's own get_dlurl, reports signed by its
// own generate_report_sign.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "sandbox/kit.h"
#include "sandbox/reference_service.h"
#include "service/dlurl.h"
#include "service/report.h"
#include "settings.h"
#include "util/ez_openssl.h"
#include "util/util.h"

namespace {

using sandbox::Device;
using sandbox::LogLine;
using sandbox::Repo;
using sandbox::Result;
using sandbox::Service;
using sandbox::shell_quote;

// A published entry with its URL's path (from the root, as the service's
// log and fault rules name it).
struct Entry {
    // The sign is the SHA-256 of the package file in hex, which is why tests compare it with
    // body_sha256(). The path has a leading slash, and the dlkey is what get_dlurl signs the url
    // with.
    std::string url, sign, dlkey, path;
};

// The braces fill Entry by position, so the order of its four strings must stay as declared. The
// kit's path has no leading slash; adding it here lets the same string serve as a fault rule's key
// and as the path expected in the log.
Entry entry_of(const kit::Entry& e) { return {e.url, e.sign, e.dlkey, "/" + e.path}; }

using sandbox::machine_id;

using kit::noise;

// Lets the tests build signatures for times and keys of their own choosing, which get_dlurl does
// not offer. Sixteen bytes make 32 digits, and the zeroed 33rd character ends the string.
std::string md5_hex(const std::string& s) {
    unsigned char md[16];
    md5(s.data(), s.size(), md);
    char hex[33] = {};
    util::bin2str(md, 16, hex, true);
    return hex;
}

// The host-side counterpart of body_sha256(): its text has to match what sha256sum prints, 64 hex
// digits, for the two to be compared as strings.
std::string sha256_hex(const std::string& s) {
    unsigned char md[32];
    sha256(s.data(), s.size(), md);
    char hex[65] = {};
    util::bin2str(md, 32, hex, true);
    return hex;
}

using kit::slurp;

// The value of a header in curl's -D dump, the name matched without regard
// to case; empty when absent.
std::string header_value(const std::string& headers, const std::string& name) {
    // The name must be given in lower case, since only the characters of the dump are lowered. The
    // first matching line wins, so a dump with several header blocks answers from the earliest
    // one.
    std::istringstream in(headers);
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        // Comparing lengths first keeps name[i] in range in the loop below and stops a shorter
        // name from matching the start of a longer header. The status line and the blank last line
        // have no colon and are passed over.
        if (colon == std::string::npos || colon != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < colon; ++i)
            same = same && tolower(static_cast<unsigned char>(line[i])) == name[i];
        if (!same) continue;
        // Splitting at the newline leaves the carriage return of the HTTP line ending on the
        // value; it is trimmed along with surrounding spaces so that the value can be compared or
        // sent back as it is.
        std::string v = line.substr(colon + 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
    }
    return "";
}

// A device with the server running, one per server, shared by the tests.
struct Env {
    // Declared before the service, the device is destroyed after it. The service is built on a
    // reference to this device and must not outlive it.
    std::unique_ptr<Device> dev;
    std::unique_ptr<Service> svc;
};

// Tests drive one long-lived service per server kind through curl() and then read its request log.
// Publishing and starting a device are done once and shared, so what one test leaves in the fault
// rules or log would reach the next; SetUp clears both. Anything else a test changes inside the
// device, such as a moved or added repository file, it has to put back itself.
class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suites of ServiceTest and WireTest both run this function. The second one finds the
        // repository in place and goes on using it, as TearDownTestSuite leaves repo_, foo_ and
        // bar_ alone.
        if (repo_) return;
        repo_ = new Repo;
        std::string foo = repo_->add_deb("foo", "1.0", {{"usr/share/foo/blob", noise(4000, 1)}});
        std::string bar = repo_->add_deb("bar", "2.0", {{"usr/share/bar/blob", noise(500, 2)}});
        std::string kern = repo_->add_deb("linux-image-test", "6.1.99-1");
        // The package is left out of the manifest below, so it has no published entry and its path
        // is kept here. Its blob of 1,572,864 bytes is larger than what the fast drip test may
        // receive before its time limit.
        big_path_ = "/" + repo_->add_deb("big", "1.0", {{"usr/share/big/blob", noise(1536 * 1024, 3)}});
        std::string pre = repo_->add_file("scripts/pre.sh", "#!/bin/sh\necho pre\n");
        // The raw strings are joined with the paths add_deb and add_file returned. foo is listed
        // before bar, the order the indexes 0 and 1 below count on.
        Result r = repo_->publish(R"({"branchId":3,"packages":[{"file":")" + foo + R"(","depends":["bar"]},
            {"file":")" + bar + R"("}],"kernel":{"file":")" +
                                  kern + R"(","version":"6.1.99#1"},"preupdate":{"file":")" + pre + R"("}})");
        ASSERT_EQ(r.status, 0) << r.err;
        kit::Published pub(*repo_);
        ASSERT_TRUE(pub.ok());
        ASSERT_GE(pub.packages().size(), 2u);
        foo_ = new Entry(entry_of(pub.packages()[0]));
        bar_ = new Entry(entry_of(pub.packages()[1]));
    }
    static void TearDownTestSuite() {
        // Runs after each suite, so the next one starts with no devices and env() builds them
        // afresh. The service is stopped before its output is read because a leak report is
        // written only as the process exits.
        for (auto& [server, env] : envs_) {
            // In a sanitizer build the service reports what it found, leaks at
            // its exit among them, on its standard error.
            env.svc->stop();
            std::string out = env.dev->read(Service::kOutput);
            // The first word is part of the heading of address and leak reports, the second of the
            // undefined-behaviour ones. The whole output is printed on a match, since the report
            // is needed to find the cause.
            for (const char* report : {"Sanitizer", "runtime error"})
                EXPECT_EQ(out.find(report), std::string::npos) << out;
            // The service goes first: it was built on the device that the next line destroys.
            env.svc.reset();
            env.dev.reset();
        }
        envs_.clear();
    }
    // The first call of svc() for a server starts its device and service here. After that the
    // service is reused, so the rules and log lines of the previous test have to go, and seen_
    // must fall to zero together with the log.
    void SetUp() override {
        svc()->set_faults("{}");
        svc()->clear_log();
        seen_ = 0;
    }

    // Chooses the entry of envs_ that dev() and svc() work on, and the server that env() starts.
    // WireTest overrides it with its parameter, so the same helpers reach either server.
    virtual sandbox::Server server() const { return sandbox::Server::reference; }
    Device* dev() { return env().dev.get(); }
    Service* svc() { return env().svc.get(); }
    // Creates the device and service on first use. The check is on svc, which is set last: if
    // starting either one throws, the next call tries again instead of handing out half an
    // environment. References stay valid as other servers are added, because a std::map does not
    // move its elements.
    Env& env() {
        Env& e = envs_[server()];
        if (!e.svc) {
            e.dev = std::make_unique<Device>();
            sandbox::ServiceOptions o;
            o.server = server();
            o.repository = repo_->dir();
            e.svc = std::make_unique<Service>(*e.dev, o);
        }
        return e;
    }

    // curl inside the device; out = "<http code> <bytes> <redirect url>", status = curl's exit code.
    Result curl(const std::string& url, const std::string& extra = "") {
        // The extra arguments go in unquoted, so callers quote their own values; the URL is quoted
        // here. Without -f curl exits with 0 on an answer such as 403, so status tells of the
        // transfer and the first three characters of out tell of the HTTP code. An answer of ten
        // bytes without redirect gives "206 10 ".
        return dev()->run("curl -s -o /tmp/body -w '%{http_code} %{size_download} %{redirect_url}' " + extra +
                          " " + shell_quote(url));
    }
    // Hashes the file that the latest curl() wrote, so it must be called before the next request
    // replaces it. The cut to 64 characters drops the newline.
    std::string body_sha256() {
        Result r = dev()->run("sha256sum /tmp/body | cut -c1-64");
        return r.out.substr(0, 64);
    }
    // The line of the request made since the last call (nginx writes it
    // once the answer is sent, so it is waited for).
    LogLine last_log() {
        // Asks for one line more than the tests have taken so far and then counts all lines
        // returned as taken. If none came, the expectation fails and an empty LogLine is returned,
        // so the test continues without calling back() on an empty vector.
        auto l = svc()->log(seen_ + 1);
        EXPECT_GT(l.size(), seen_);
        seen_ = l.size();
        return l.empty() ? LogLine{} : l.back();
    }
    // The log and its counter have to be reset together. With three lines seen and the log
    // emptied, last_log() would otherwise ask for a fourth line after a single request.
    void clear_log() {
        svc()->clear_log();
        seen_ = 0;
    }

    // These statics are shared by both suites and live until the program ends. seen_ is an
    // ordinary member: the framework makes a new fixture object for each test, so it starts at
    // zero.
    static Repo* repo_;
    static Entry* foo_;
    static Entry* bar_;
    static std::map<sandbox::Server, Env> envs_;
    size_t seen_ = 0;
    static inline std::string big_path_;  // a package of 1.5 MiB, in no manifest
};

// Static storage starts out null, which is what the check at the top of SetUpTestSuite relies on.
Repo* ServiceTest::repo_;
Entry* ServiceTest::foo_;
Entry* ServiceTest::bar_;
std::map<sandbox::Server, Env> ServiceTest::envs_;

// The answers every server gives alike: corvane-service and the nginx site.
class WireTest : public ServiceTest, public ::testing::WithParamInterface<sandbox::Server> {
protected:
    // The parameter is also the key into envs_, so the tests for one server share a device and
    // those for the other get their own.
    sandbox::Server server() const override { return GetParam(); }
};

TEST_P(WireTest, UpdateConfigOverVerifiedHttpsOnEveryBaseUrl) {
    std::string mi = machine_id("00112233445566778899aabbccddeeff");
    // The %23 is an encoded number sign. The log is expected to hold the query exactly as sent, so
    // it must come back encoded and without the question mark.
    std::string query = "?rid=1700000000&kv=6.1.0%230&tv=unknown&mi=" + mi + "&arch=aarch64";
    for (const char* base : {settings::kProdUrl, settings::kTestUrl, settings::kHotfixUrl}) {
        Result r = curl(std::string(base) + query);
        ASSERT_EQ(r.status, 0) << base << ": " << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, 3), "200") << base;
        // The body is the document followed by a signature of exactly 256 bytes. A body of 1000
        // bytes is split into 744 for /tmp/doc and 256 for /tmp/sig, and openssl checks the pair
        // with the public key of the build.
        Result v =
            dev()->run(std::string("head -c -256 /tmp/body > /tmp/doc && tail -c 256 /tmp/body > /tmp/sig && "
                                   "openssl dgst -sha256 -verify ") +
                       CORVANE_UPDATE_PUBKEY_FILE + " -signature /tmp/sig /tmp/doc");
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_NE(v.out.find("Verified OK"), std::string::npos);
        LogLine l = last_log();
        EXPECT_EQ(l.verdict, "config");
        EXPECT_EQ(l.query, query.substr(1));
        EXPECT_EQ(l.path, "/");
        // The field is optional, so it is compared with a filled optional: a log line that lacks
        // the value fails here just as a false one does.
        EXPECT_EQ(l.device_id_valid, std::optional<bool>(true));
        std::string host;
        int port;
        bool tls;
        ASSERT_TRUE(sandbox::url_host_port(base, host, port, tls));
        // Only the beginning is compared, because a Host header may carry a port after the name.
        EXPECT_EQ(l.host.substr(0, host.size()), host);
        EXPECT_EQ(l.tls, tls);
        // The site's log also names the scheme.
        if (server() == sandbox::Server::nginx) {
            EXPECT_NE(l.raw.find(std::string("\"scheme\":\"") + (tls ? "https" : "http") + "\""),
                      std::string::npos)
                << l.raw;
        }
    }
    // Plain HTTP on port 80 serves the same, and a wrong check word is noted.
    Result r = curl("http://127.0.0.1/?rid=1&mi=" + std::string(40, '0'));
    // A device id that fails its check does not cost the client its answer: the request gets 200,
    // and the log line alone shows the mismatch.
    EXPECT_EQ(r.out.substr(0, 3), "200");
    LogLine l = last_log();
    EXPECT_FALSE(l.tls);
    EXPECT_EQ(l.port, 80);
    EXPECT_EQ(l.method, "GET");
    EXPECT_EQ(l.device_id_valid, std::optional<bool>(false));

    // Without an update-config the query is still logged, and refused.
    const std::string uc = std::string(Service::kRepoDir) + "/update-config";
    // The file is renamed on the shared device, so it must be back before the test ends. The
    // checks in between are EXPECTs for that reason: a failing one does not leave the function
    // before the file is restored.
    ASSERT_EQ(dev()->run("mv " + uc + " " + uc + ".away").status, 0);
    EXPECT_EQ(curl(std::string(settings::kProdUrl) + "?rid=4").out.substr(0, 3), "503");
    l = last_log();
    EXPECT_EQ(l.verdict, "no-config");
    EXPECT_EQ(l.status, 503);
    ASSERT_EQ(dev()->run("mv " + uc + ".away " + uc).status, 0);
}

TEST_P(WireTest, SignedUrlFromGetDlurlFetchesTheFile) {
    for (const Entry* e : {foo_, bar_}) {
        std::string url = get_dlurl(e->url.c_str(), e->dlkey.c_str());
        // Guards the rest of the loop: if get_dlurl handed the URL back unchanged, the request
        // would go out unsigned and its refusal would hide the real cause.
        ASSERT_NE(url, e->url);
        Result r = curl(url);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, 3), "200") << url;
        EXPECT_EQ(body_sha256(), e->sign);
        LogLine l = last_log();
        EXPECT_EQ(l.verdict, "ok");
        EXPECT_EQ(l.path, e->path);
    }
    // The plain URL's own query stays behind the signature and is ignored.
    std::string url = get_dlurl((foo_->url + "?x=1").c_str(), foo_->dlkey.c_str());
    // The signature covers the path and the time, so a query that was on the URL before signing
    // neither breaks the check nor changes which file is served.
    EXPECT_EQ(curl(url).out.substr(0, 3), "200");
}

TEST_P(WireTest, UnsignedWronglySignedOrStaleUrlsAreRefused) {
    std::string base, path, query;
    parse_url(foo_->url.c_str(), base, path, query);
    // The signatures from get_dlurl carry the present time. The times 1000 seconds before and
    // after it lie outside the span the servers accept, in either direction.
    std::string now = std::to_string(time(nullptr));
    std::string old = std::to_string(time(nullptr) - 1000);
    std::string soon = std::to_string(time(nullptr) + 1000);
    std::string good = get_dlurl(foo_->url.c_str(), foo_->dlkey.c_str());
    std::string flipped = good;
    // Adding five steps over "sign=" to the first digit of the signature.
    size_t s = flipped.find("sign=") + 5;
    // Swapping between a and b always yields a different digit that is still valid hex, so the
    // refusal comes from the comparison and not from the form of the value.
    flipped[s] = flipped[s] == 'a' ? 'b' : 'a';
    std::string upper = good;
    // The signature is an MD5 in hex, hence 32 characters; the rest of the URL keeps its case.
    for (size_t i = s; i < s + 32; ++i) upper[i] = static_cast<char>(toupper(upper[i]));
    // A valid signature here is the MD5 of key, path and time written one after another. The cases
    // break one thing at a time: "t not a number" is signed correctly over "x", so only the number
    // check can refuse it, and the missing file is signed correctly to get as far as the lookup.
    // Should a signature happen to hold decimal digits only, upper-casing changes nothing, and the
    // flipped URL stands in for that case.
    struct Case {
        const char* name;
        std::string url;
        int code;
        const char* verdict;
    } cases[] = {
        {"unsigned", foo_->url, 403, "unsigned"},
        {"sign without t", base + path + "?sign=" + md5_hex(sandbox::kDevCdnKey + path + now), 403,
         "unsigned"},
        {"one digit changed", flipped, 403, "bad-sign"},
        {"upper-case sign", upper == good ? flipped : upper, 403, "bad-sign"},
        {"other key", to_cdn_url(foo_->url.c_str(), "not-the-key"), 403, "bad-sign"},
        {"stale", base + path + "?sign=" + md5_hex(sandbox::kDevCdnKey + path + old) + "&t=" + old, 403,
         "stale"},
        {"t in the future",
         base + path + "?sign=" + md5_hex(sandbox::kDevCdnKey + path + soon) + "&t=" + soon, 403, "stale"},
        {"t not a number", base + path + "?sign=" + md5_hex(sandbox::kDevCdnKey + path + "x") + "&t=x", 403,
         "bad-t"},
        {"signed missing file", to_cdn_url((base + "/pool/none.deb").c_str(), sandbox::kDevCdnKey), 404,
         "not-found"},
        {"signed path out of the repository",
         to_cdn_url((base + "/pool/../update-config").c_str(), sandbox::kDevCdnKey), 404, "not-found"},
    };
    for (const auto& c : cases) {
        // Without --path-as-is curl would reduce /pool/../update-config to /update-config before
        // sending, and the server would never see the dots that this case is about.
        Result r = curl(c.url, "--path-as-is");
        EXPECT_EQ(r.out.substr(0, 3), std::to_string(c.code)) << c.name << ": " << c.url;
        LogLine l = last_log();
        EXPECT_EQ(l.verdict, c.verdict) << c.name;
        EXPECT_EQ(l.status, c.code) << c.name;
    }
}

TEST_P(WireTest, ReportsNeedAFreshValidSignature) {
    std::string mi = machine_id("0123456789abcdef0123456789ABCDEF");
    std::string error_url = std::string(settings::kProdUrl) + "error?mi=" + mi;
    std::string report_url = std::string(settings::kProdUrl) + "report?mi=" + mi + "&branchId=3&rate=12";
    // Builds both headers from one time, so the time signed and the time sent agree. The device id
    // is a parameter apart from the URL's, which lets a case sign for one device and report for
    // another. The buffer holds 64 hex digits and the ending zero.
    auto headers = [&](unsigned long long ts, const std::string& who) {
        char sign[65];
        generate_report_sign(who.c_str(), ts, sign);
        return "-H 'X-Vark-Ts: " + std::to_string(ts) + "' -H 'X-Vark-Sign: " + sign + "'";
    };
    // Taken once for the whole table, so that the time in the first log line can be compared
    // exactly further down.
    unsigned long long now = static_cast<unsigned long long>(time(nullptr));
    std::string body = R"({"plat":"os","deviceId":")" + mi + R"(","ext1":"37120"})";
    // Apart from what its name says, a case is in order: the wrong-method ones have a fresh and
    // valid signature, so the method alone is the reason for 405. curl sends a POST once
    // --data-binary is given and a GET otherwise.
    struct Case {
        const char* name;
        std::string url, args;
        int code;
        const char* verdict;
    } cases[] = {
        {.name = "error report",
         .url = error_url,
         .args = headers(now, mi) + " --data-binary " + shell_quote(body),
         .code = 200,
         .verdict = "ok"},
        {.name = "speed report", .url = report_url, .args = headers(now, mi), .code = 200, .verdict = "ok"},
        {.name = "signed for another device",
         .url = report_url,
         .args = headers(now, std::string(40, '1')),
         .code = 403,
         .verdict = "bad-sign"},
        {.name = "stale time",
         .url = error_url,
         .args = headers(now - 1000, mi) + " --data-binary x",
         .code = 403,
         .verdict = "stale"},
        {.name = "no headers", .url = report_url, .args = "", .code = 403, .verdict = "unsigned"},
        {.name = "time not a number",
         .url = report_url,
         .args = "-H 'X-Vark-Ts: soon' -H 'X-Vark-Sign: 00'",
         .code = 403,
         .verdict = "bad-ts"},
        {.name = "error report as GET",
         .url = error_url,
         .args = headers(now, mi),
         .code = 405,
         .verdict = "wrong-method"},
        {.name = "speed report as POST",
         .url = report_url,
         .args = headers(now, mi) + " --data-binary x",
         .code = 405,
         .verdict = "wrong-method"},
    };
    for (const auto& c : cases) {
        Result r = curl(c.url, c.args);
        EXPECT_EQ(r.out.substr(0, 3), std::to_string(c.code)) << c.name << r.err;
        LogLine l = last_log();
        EXPECT_EQ(l.verdict, c.verdict) << c.name;
        // The ids in the URLs are all valid, and the log has to say so for refused reports as well
        // as accepted ones.
        EXPECT_EQ(l.device_id_valid, std::optional<bool>(true)) << c.name;
    }
    // The accepted error report's log line carries headers and body (the
    // collector's log, behind the site).
    auto lines = svc()->collector_log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].method, "POST");
    EXPECT_EQ(lines[0].path, "/error");
    EXPECT_EQ(lines[0].body, body);
    EXPECT_EQ(lines[0].ts, std::optional<std::string>(std::to_string(now)));
    ASSERT_TRUE(lines[0].sign.has_value());
    EXPECT_EQ(lines[0].sign->size(), 64u);
    EXPECT_EQ(lines[1].query, "mi=" + mi + "&branchId=3&rate=12");
}

// Each WireTest test runs once per server, including the one on ranges defined further down,
// because the framework combines tests and parameters at start-up. The function at the end puts
// the server's name in place of a number in the test names.
INSTANTIATE_TEST_SUITE_P(BothServers, WireTest,
                         ::testing::Values(sandbox::Server::reference, sandbox::Server::nginx),
                         [](const ::testing::TestParamInfo<sandbox::Server>& i) {
                             return i.param == sandbox::Server::nginx ? "nginx" : "reference";
                         });

TEST_F(ServiceTest, FaultModesBehaveAsSet) {
    std::string https = get_dlurl(foo_->url.c_str(), foo_->dlkey.c_str());
    Result size = dev()->run("stat -c %s " + std::string(Service::kRepoDir) + foo_->path);
    // The size comes from the file the service itself serves. std::stoll stops at the newline that
    // stat prints after the number.
    long long full = std::stoll(size.out);
    ASSERT_GT(full, 1000);
    // curl's exit codes tell the failures apart: 18 is a body shorter than announced, 56 a failure
    // while receiving and 28 the time limit. The code is still 200 for these, since the header is
    // sent before the fault strikes in the body. For the drip, 300 bytes at once and 300 in each
    // of three seconds give the upper bound of 1200.
    struct Case {
        const char* name;
        std::string rule, curl_args;
        int curl_exit;
        std::string code;
        long long min_bytes, max_bytes;
        std::string redirect;
    } cases[] = {
        {.name = "404",
         .rule = R"({"status":404})",
         .curl_args = "",
         .curl_exit = 0,
         .code = "404",
         .min_bytes = 0,
         .max_bytes = 100,
         .redirect = ""},
        {.name = "500",
         .rule = R"({"status":500})",
         .curl_args = "",
         .curl_exit = 0,
         .code = "500",
         .min_bytes = 0,
         .max_bytes = 100,
         .redirect = ""},
        {.name = "302",
         .rule = R"({"status":302,"location":"https://elsewhere.invalid/x.deb"})",
         .curl_args = "",
         .curl_exit = 0,
         .code = "302",
         .min_bytes = 0,
         .max_bytes = 100,
         .redirect = "https://elsewhere.invalid/x.deb"},
        {.name = "cut",
         .rule = R"({"cut":100})",
         .curl_args = "",
         .curl_exit = 18,
         .code = "200",
         .min_bytes = 100,
         .max_bytes = 100,
         .redirect = ""},
        {.name = "reset",
         .rule = R"({"reset":100})",
         .curl_args = "",
         .curl_exit = 56,
         .code = "200",
         .min_bytes = 100,
         .max_bytes = 100,
         .redirect = ""},
        // Time-limited transfers leave seconds for the connection's set-up
        // on a loaded machine: a drip of 300 bytes a second sends its first
        // 300 at once and at most 300 more each second after.
        {.name = "stall",
         .rule = R"({"stall":100,"seconds":30})",
         .curl_args = "--max-time 5",
         .curl_exit = 28,
         .code = "200",
         .min_bytes = 100,
         .max_bytes = 100,
         .redirect = ""},
        {.name = "drip",
         .rule = R"({"drip":300})",
         .curl_args = "--max-time 3",
         .curl_exit = 28,
         .code = "200",
         .min_bytes = 300,
         .max_bytes = 1200,
         .redirect = ""},
        {.name = "delay",
         .rule = R"({"delay":0.2})",
         .curl_args = "",
         .curl_exit = 0,
         .code = "200",
         .min_bytes = full,
         .max_bytes = full,
         .redirect = ""},
    };
    // Over HTTPS from the build's base URL, and over plain HTTP, where the
    // service finds the connection differently.
    std::string plain = get_dlurl(("http://127.0.0.1" + foo_->path).c_str(), foo_->dlkey.c_str());
    for (const auto& c : cases) {
        for (const std::string& url : {https, plain}) {
            // Over plain HTTP only the modes that break off or hold a transfer midway are
            // repeated; the others run over HTTPS alone.
            if (url == plain && c.name != std::string("cut") && c.name != std::string("reset") &&
                c.name != std::string("stall"))
                continue;
            // Replaces all rules with a single one, keyed by the file's path. For "cut" the text
            // is an object whose only member is foo's path with the value {"cut":100}.
            svc()->set_faults(R"({")" + foo_->path + R"(":)" + c.rule + "}");
            Result r = curl(url, c.curl_args);
            EXPECT_EQ(r.status, c.curl_exit) << c.name << ": " << r.out;
            std::string code, bytes, redirect;
            {
                // Splits curl's three fields at the first two spaces. The format puts a space
                // after the byte count even when there is no redirect, so "404 0 " yields an empty
                // third field.
                size_t a = r.out.find(' '), b = r.out.find(' ', a + 1);
                code = r.out.substr(0, a);
                bytes = r.out.substr(a + 1, b - a - 1);
                redirect = b == std::string::npos ? "" : r.out.substr(b + 1);
            }
            EXPECT_EQ(code, c.code) << c.name;
            long long got = std::stoll(bytes);
            EXPECT_GE(got, c.min_bytes) << c.name;
            EXPECT_LE(got, c.max_bytes) << c.name;
            EXPECT_EQ(redirect, c.redirect) << c.name;
            LogLine l = last_log();
            EXPECT_EQ(l.verdict, "ok") << c.name;
            // The cases 404, 500 and 302 are named by their number and are all logged as "status";
            // the other modes are logged under the name of the case.
            EXPECT_EQ(l.fault, std::string(c.name).find_first_of("0123456789") == 0 ? "status" : c.name);
            EXPECT_EQ(l.tls, url == https) << c.name;
        }
    }
    // The full length is announced when the body is cut.
    svc()->set_faults(R"({")" + foo_->path + R"(":{"cut":10}})");
    // The headers go to standard output and the body is thrown away. The status of the pipeline is
    // that of grep, so curl's complaint about the short body does not matter here.
    Result h = dev()->run("curl -s -D - -o /dev/null " + shell_quote(https) +
                          " | tr -d '\\r' | grep -i content-length");
    EXPECT_EQ(h.out, "Content-Length: " + std::to_string(full) + "\n");
}

// A drip rate above the service's read chunk is kept: the first second's
// bytes at once, at most one more second's each second after.
TEST_F(ServiceTest, DripAboveAChunkKeepsItsRate) {
    // Within the limit of two seconds at most 400,000 bytes at once and twice 400,000 after can
    // arrive, 1,200,000 in all. That is less than the package's blob, so a service that keeps the
    // rate cannot finish in time and curl must end with 28.
    const long long rate = 400000;
    svc()->set_faults(R"({")" + big_path_ + R"(":{"drip":)" + std::to_string(rate) + "}}");
    // This package has no entry and so no dlkey of its own. foo's key signs its path as well,
    // since the path is part of what is signed.
    Result r = curl(get_dlurl(("http://127.0.0.1" + big_path_).c_str(), foo_->dlkey.c_str()), "--max-time 2");
    EXPECT_EQ(r.status, 28) << r.out;  // still dripping at the time limit
    long long got = std::stoll(r.out.substr(r.out.find(' ') + 1));
    EXPECT_GE(got, rate);
    EXPECT_LE(got, 3 * rate);
    EXPECT_EQ(last_log().fault, "drip");
}

TEST_F(ServiceTest, OtherContentCountsAndConfigFaults) {
    std::string url = get_dlurl(foo_->url.c_str(), foo_->dlkey.c_str());
    // The rule's key is a request path with its leading slash, while the value names a file
    // relative to the repository, hence the substr(1).
    svc()->set_faults(R"({")" + foo_->path + R"(":{"content":")" + bar_->path.substr(1) + R"("}})");
    ASSERT_EQ(curl(url).status, 0);
    EXPECT_EQ(body_sha256(), bar_->sign);
    EXPECT_EQ(last_log().fault, "content");

    // Two failures, then the real file: what a client's retries meet.
    svc()->set_faults(R"({")" + foo_->path + R"(":{"status":500,"count":2}})");
    EXPECT_EQ(curl(url).out.substr(0, 3), "500");
    EXPECT_EQ(curl(url).out.substr(0, 3), "500");
    EXPECT_EQ(curl(url).out.substr(0, 3), "200");
    EXPECT_EQ(body_sha256(), foo_->sign);

    // Faults apply only to requests that pass their checks.
    svc()->set_faults(R"({")" + foo_->path + R"(":{"status":500}})");
    // An unsigned request must get the 403 of the signature check; a 500 would mean the rule was
    // applied first.
    EXPECT_EQ(curl(foo_->url).out.substr(0, 3), "403");

    // The update-config path takes rules too; a broken rules file keeps the old rules.
    svc()->set_faults(R"({"/":{"cut":50}})");
    EXPECT_EQ(curl(std::string(settings::kProdUrl) + "?rid=1").status, 18);
    svc()->set_faults(R"({"/":{"cut":)");
    // The new text ends in the middle of an object and cannot be parsed. Exit code 18 shows that
    // the cut at 50 bytes from the earlier rules is still in force.
    EXPECT_EQ(curl(std::string(settings::kProdUrl) + "?rid=2").status, 18);
    EXPECT_NE(dev()->read(Service::kOutput).find("rules unchanged"), std::string::npos);
    svc()->set_faults("{}");
    EXPECT_EQ(curl(std::string(settings::kProdUrl) + "?rid=3").status, 0);
}

// A Range is answered with the file's own bytes or refused, never with bytes
// past the file's end, and only once the request's checks have passed.
TEST_P(WireTest, RangesAreAnsweredWithinTheFileAfterTheChecks) {
    // An empty unsigned_url marks a target that needs no signature. The loop below uses it to
    // choose the expected verdict and to skip the unsigned request.
    struct Target {
        const char* name;
        std::string url, unsigned_url, data, dev_path;
    } targets[] = {
        {"update-config", std::string(settings::kProdUrl) + "?rid=1", "", slurp(repo_->update_config_path()),
         std::string(Service::kRepoDir) + "/update-config"},
        {"pool file", get_dlurl(foo_->url.c_str(), foo_->dlkey.c_str()), foo_->url,
         slurp(repo_->dir() + foo_->path), Service::kRepoDir + foo_->path},
    };
    for (const auto& t : targets) {
        const size_t size = t.data.size();
        // The table counts on the size: "suffix" subtracts 100 from it, and the ranges up to
        // 200000 must reach past the end of the file to be clipped.
        ASSERT_GT(size, 300u) << t.name;
        const std::string n = std::to_string(size);
        // A range that overlaps the file is clipped to it and gets 206, one that starts past the
        // end gets 416, and one that is reversed, multiple or in another unit is ignored and gets
        // the whole file with 200. For a file of 4500 bytes the suffix of 100 starts at 4400 and
        // is announced as "bytes 4400-4499/4500".
        struct Case {
            const char* name;
            std::string range;
            int code;
            size_t first, len;  // of the bytes answered
            std::string content_range;
        } cases[] = {
            {.name = "inside",
             .range = "bytes=10-19",
             .code = 206,
             .first = 10,
             .len = 10,
             .content_range = "bytes 10-19/" + n},
            {.name = "open end",
             .range = "bytes=100-",
             .code = 206,
             .first = 100,
             .len = size - 100,
             .content_range = "bytes 100-" + std::to_string(size - 1) + "/" + n},
            {.name = "beyond the end",
             .range = "bytes=" + std::to_string(size + 100) + "-" + std::to_string(size + 1100),
             .code = 416,
             .first = 0,
             .len = 0,
             .content_range = "bytes */" + n},
            {.name = "oversized",
             .range = "bytes=0-200000",
             .code = 206,
             .first = 0,
             .len = size,
             .content_range = "bytes 0-" + std::to_string(size - 1) + "/" + n},
            {.name = "suffix",
             .range = "bytes=-100",
             .code = 206,
             .first = size - 100,
             .len = 100,
             .content_range =
                 "bytes " + std::to_string(size - 100) + "-" + std::to_string(size - 1) + "/" + n},
            {.name = "suffix longer than the file",
             .range = "bytes=-200000",
             .code = 206,
             .first = 0,
             .len = size,
             .content_range = "bytes 0-" + std::to_string(size - 1) + "/" + n},
            {.name = "reversed",
             .range = "bytes=20-10",
             .code = 200,
             .first = 0,
             .len = size,
             .content_range = ""},
            {.name = "several",
             .range = "bytes=0-1,5-6",
             .code = 200,
             .first = 0,
             .len = size,
             .content_range = ""},
            {.name = "other unit",
             .range = "lines=1-2",
             .code = 200,
             .first = 0,
             .len = size,
             .content_range = ""},
        };
        for (const auto& c : cases) {
            std::string what = std::string(t.name) + ", " + c.name;
            // Starts each case from an empty log, so that exactly one line can be demanded after
            // the request.
            clear_log();
            Result r = curl(t.url, "-D /tmp/headers -H " + shell_quote("Range: " + c.range));
            ASSERT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_EQ(r.out.substr(0, 3), std::to_string(c.code)) << what;
            // With 416 the body is not part of the file, so its content is left unchecked.
            if (c.code != 416) {
                EXPECT_EQ(body_sha256(), sha256_hex(t.data.substr(c.first, c.len))) << what;
            }
            std::string headers = dev()->read("/tmp/headers");
            // The header's name, colon and space are 15 characters, and the value runs from there
            // to the carriage return. A missing header gives an empty string, which is what the
            // cases answered with 200 expect.
            size_t at = headers.find("Content-Range: ");
            std::string got =
                at == std::string::npos ? "" : headers.substr(at + 15, headers.find('\r', at) - at - 15);
            EXPECT_EQ(got, c.content_range) << what;
            auto lines = svc()->log(1);
            ASSERT_EQ(lines.size(), 1u) << what;
            // The line was read directly and not through last_log(), so the counter is set by
            // hand. Without it last_log() would be content with this line and not wait for that of
            // the unsigned request below.
            seen_ = 1;
            EXPECT_EQ(lines[0].status, c.code) << what;
            EXPECT_EQ(lines[0].verdict, c.code == 416            ? "bad-range"
                                        : t.unsigned_url.empty() ? "config"
                                                                 : "ok")
                << what;
            if (t.unsigned_url.empty()) continue;
            // The signature is checked first: what is logged is what the client gets.
            Result u = curl(t.unsigned_url, "-H " + shell_quote("Range: " + c.range));
            EXPECT_EQ(u.out.substr(0, 3), "403") << what << " unsigned";
            LogLine l = last_log();
            EXPECT_EQ(l.verdict, "unsigned") << what;
            EXPECT_EQ(l.status, 403) << what;
        }

        // The validators are corvane-service's on both servers: a strong tag
        // of the file's size and modification time, and that time as an HTTP
        // date. An If-Range naming either gets the range; another tag, or a
        // weak one, gets the whole file.
        Result st =
            dev()->run("set -- $(stat -c '%s %.9Y' " + shell_quote(t.dev_path) +
                       "); n=$(echo ${2#*.} | sed 's/^0*//'); printf '\"%x-%x.%x\"' $1 ${2%.*} ${n:-0}");
        // Fetched without a Range, so the headers describe the whole file. The tag and date read
        // from them are sent back in the If-Range cases.
        ASSERT_EQ(curl(t.url, "-D /tmp/headers").status, 0);
        std::string headers = dev()->read("/tmp/headers");
        const std::string etag = header_value(headers, "etag"),
                          modified = header_value(headers, "last-modified");
        // The expected tag is built in the shell from size, seconds and nanoseconds, all in hex. A
        // size of 4660 and a time of 1700000000.000000255 give "1234-6553f100.ff" with its quotes.
        // Leading zeros are taken off the nanoseconds because printf would read them as octal, and
        // an empty rest counts as 0.
        EXPECT_EQ(etag, st.out) << t.name;
        // An HTTP date has a fixed width: weekday, comma and space take 5 characters, the day,
        // month and year 11, a space 1, the time 8 and the closing " GMT" 4, together 29.
        EXPECT_EQ(modified.size(), 29u) << t.name << ": " << modified;
        struct IfRange {
            const char* name;
            std::string value;
            int code;
        } ifs[] = {
            {"the entity tag", etag, 206},
            {"the date", modified, 206},
            {"another tag", "\"0-0.0\"", 200},
            {"a weak tag", "W/" + etag, 200},
        };
        for (const auto& c : ifs) {
            std::string what = std::string(t.name) + ", If-Range with " + c.name;
            clear_log();
            Result r = curl(t.url, "-H 'Range: bytes=10-19' -H " + shell_quote("If-Range: " + c.value));
            EXPECT_EQ(r.out.substr(0, 3), std::to_string(c.code)) << what;
            // A matching validator yields the ten bytes from offset 10, any other value the
            // complete file. The hash shows which one arrived, independently of the status code.
            EXPECT_EQ(body_sha256(), sha256_hex(c.code == 206 ? t.data.substr(10, 10) : t.data)) << what;
            EXPECT_EQ(last_log().status, c.code) << what;
        }
    }
}

TEST_F(ServiceTest, RequestLogStaysValidUtf8WhateverIsSent) {
    std::string mi = machine_id("00112233445566778899aabbccddeeff");
    // The printf runs in the device's shell and turns the octal escape into the single byte 0xFF,
    // which cannot occur in UTF-8.
    Result r = dev()->run("curl -s -o /dev/null -H \"$(printf 'Host: bad\\377host')\" " +
                          shell_quote(std::string("http://127.0.0.1/?rid=1&mi=") + mi));
    ASSERT_EQ(r.status, 0) << r.err;
    char sign[65];
    unsigned long long now = static_cast<unsigned long long>(time(nullptr));
    generate_report_sign(mi.c_str(), now, sign);
    // The octal escapes write, after "caf", a valid two-byte letter, an overlong two-byte form, a
    // three-byte surrogate and a lone 0xFF, with spaces between. They go through a file so that
    // curl sends the bytes unchanged.
    r = dev()->run(
        "printf 'caf\\303\\251 \\300\\257 \\355\\240\\200 \\377' > /tmp/odd && curl -s -o /dev/null "
        "-H 'X-Vark-Ts: " +
        std::to_string(now) + "' -H 'X-Vark-Sign: " + sign + "' --data-binary @/tmp/odd " +
        shell_quote(std::string(settings::kProdUrl) + "error?mi=" + mi));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<LogLine> lines;
    ASSERT_NO_THROW(lines = svc()->log());
    ASSERT_EQ(lines.size(), 2u);
    // The replacement character U+FFFD in UTF-8. One is expected for each invalid byte, so the
    // overlong form turns into two and the surrogate into three.
    const std::string bad = "\xEF\xBF\xBD";
    EXPECT_EQ(lines[0].host, "bad" + bad + "host");
    EXPECT_EQ(lines[0].verdict, "config");
    // Well-formed UTF-8 stays; an overlong form, a surrogate and a stray byte do not.
    EXPECT_EQ(lines[1].body, "caf\xC3\xA9 " + bad + bad + " " + bad + bad + bad + " " + bad);
    // The length counts the bytes received, not those of the repaired text: 3 for "caf", 2 for the
    // letter, 2 overlong, 3 surrogate, 1 stray and 3 spaces make 14.
    EXPECT_EQ(lines[1].body_length, 14);
    EXPECT_EQ(lines[1].verdict, "ok");
}

TEST_F(ServiceTest, RequestBodiesAreBoundedAndAReportWithoutBodyIsRefusedAtOnce) {
    std::string mi = machine_id("00112233445566778899aabbccddeeff");
    std::string url = std::string(settings::kProdUrl) + "error?mi=" + mi;
    char sign[65];
    unsigned long long now = static_cast<unsigned long long>(time(nullptr));
    generate_report_sign(mi.c_str(), now, sign);
    std::string headers = "-H 'X-Vark-Ts: " + std::to_string(now) + "' -H 'X-Vark-Sign: " + sign + "'";
    // One file is exactly as long as the longest body accepted, the other sixteen times that.
    // Their different letters make a mix-up visible in the log.
    ASSERT_EQ(dev()
                  ->run("head -c 4096 /dev/zero | tr '\\0' a > /tmp/4k && "
                        "head -c 65536 /dev/zero | tr '\\0' b > /tmp/64k")
                  .status,
              0);
    // The length is the one the log should report and logged is how much of the body it should
    // keep, which stops at 4096. A length of -1 marks the chunked case, where no exact number can
    // be expected.
    struct Case {
        const char* name;
        std::string args;
        int code;
        const char* verdict;
        long long length;
        size_t logged;
    } cases[] = {
        {.name = "at the bound",
         .args = "--data-binary @/tmp/4k",
         .code = 200,
         .verdict = "ok",
         .length = 4096,
         .logged = 4096},
        {.name = "beyond it",
         .args = "--data-binary @/tmp/64k",
         .code = 413,
         .verdict = "too-large",
         .length = 65536,
         .logged = 4096},
        {.name = "beyond it, chunked",
         .args = "-H 'Transfer-Encoding: chunked' --data-binary @/tmp/64k",
         .code = 413,
         .verdict = "too-large",
         .length = -1,
         .logged = 4096},
        {.name = "beyond it, unsigned",
         .args = "--data-binary @/tmp/64k",
         .code = 413,
         .verdict = "too-large",
         .length = 65536,
         .logged = 4096},
        {.name = "no body", .args = "-X POST", .code = 400, .verdict = "no-body", .length = 0, .logged = 0},
        {.name = "empty body",
         .args = "--data-binary ''",
         .code = 400,
         .verdict = "no-body",
         .length = 0,
         .logged = 0},
    };
    for (const auto& c : cases) {
        svc()->clear_log();
        // The case is picked out by its name, so renaming it would make it send the signature
        // after all. Without one it must still get 413: the size is judged before the signature.
        std::string h = std::string(c.name) == "beyond it, unsigned" ? "" : headers;
        // A report without a body used to wait for one until the read timed out.
        Result r = curl(url, "--max-time 3 " + h + " " + c.args);
        EXPECT_EQ(r.out.substr(0, 3), std::to_string(c.code)) << c.name << ": " << r.err;
        auto lines = svc()->log();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].verdict, c.verdict) << c.name;
        EXPECT_EQ(lines[0].status, c.code) << c.name;
        // A chunked body announces no length: what was read before it was refused.
        if (c.length >= 0) {
            EXPECT_EQ(lines[0].body_length, c.length) << c.name;
        } else {
            // The service has to read past the bound to learn that a chunked body is too long, so
            // the count must be above 4096, but where it stops depends on how the data arrives.
            EXPECT_GT(lines[0].body_length, 4096) << c.name;
        }
        EXPECT_EQ(lines[0].body.size(), c.logged) << c.name;
    }
    // The service answers on the same connection after a body it took.
    Result r = dev()->run("curl -s -o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' " +
                          headers + " --data-binary @/tmp/4k " + shell_quote(url) + " " + shell_quote(url));
    // The second number counts the connections newly opened for a transfer. One and then zero
    // means the second report went over the connection of the first.
    EXPECT_EQ(r.out, "200 1\n200 0\n");
}

// Large bodies and files pass through the service without being held in
// its memory.
TEST_F(ServiceTest, LargeBodiesAndFilesStayOutOfMemory) {
    // The file is created straight in the device's repository and belongs to no manifest, so its
    // URL is signed below with the development key.
    const std::string big = std::string(Service::kRepoDir) + "/pool/big.bin";
    ASSERT_EQ(
        dev()
            ->run("head -c 67108864 /dev/urandom > " + big + " && head -c 67108864 /dev/zero > /tmp/64m")
            .status,
        0);
    std::string base, path, query;
    parse_url(foo_->url.c_str(), base, path, query);
    std::string url = to_cdn_url((base + "/pool/big.bin").c_str(), sandbox::kDevCdnKey);
    // Writing 5 to clear_refs sets the process's peak memory back to its present size, so VmHWM
    // afterwards covers only this load: four downloads and one upload of 64 MiB each, at the same
    // time. Held in memory they would add up to 320 MiB. The extra echo ends the first number's
    // line, as tr has removed its newline.
    Result r = dev()->run(
        "pid=$(pidof corvane-service) && grep VmRSS /proc/$pid/status | tr -dc 0-9 && echo 5 > "
        "/proc/$pid/clear_refs"
        " && echo && for i in 1 2 3 4; do curl -s -o /dev/null -w '%{http_code} %{size_download}\\n' " +
        shell_quote(url) + " & done; curl -s -o /dev/null --data-binary @/tmp/64m " +
        shell_quote(std::string(settings::kProdUrl) + "error?mi=x") +
        "; wait; grep VmHWM /proc/$pid/status | tr -dc 0-9");
    // Comes before the assertions so that the large files are gone from the shared device even
    // when the test fails.
    dev()->run("rm -f " + big + " /tmp/64m");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    long long rss_kib = 0, hwm_kib = 0;
    std::string line;
    in >> rss_kib;
    // Extracting the number leaves its newline in the stream; this takes it, so that the loop
    // starts at the first curl line. The four lines are the same, so the order in which the
    // downloads finish does not matter.
    std::getline(in, line);
    for (int i = 0; i < 4; ++i) {
        std::getline(in, line);
        EXPECT_EQ(line, "200 67108864");
    }
    in >> hwm_kib;
    ASSERT_GT(rss_kib, 0) << r.out;
    // Both values are in KiB, so the permitted growth is 32 MiB, half of a single one of the
    // files.
    EXPECT_LT(hwm_kib - rss_kib, 32 * 1024) << "peak " << hwm_kib << " KiB, " << rss_kib << " KiB before";
    EXPECT_EQ(last_log().verdict, "too-large");
}

// More idle connections than any fixed set of workers: real requests are
// still answered at once.
TEST_F(ServiceTest, IdleConnectionsDoNotHoldUpRequests) {
    std::string mi = machine_id("00112233445566778899aabbccddeeff");
    std::string query = "?rid=1&mi=" + mi;
    // The loop opens 160 connections, 80 to each port, and sends nothing on them. They belong to
    // the shell itself and stay open while curl runs. bash is called by name because /dev/tcp and
    // the {a} form of descriptors are its own features. The URLs are quoted once for the inner
    // script and again with it. A request that hangs prints 000 after three seconds.
    Result r = dev()->run(
        "bash -c " +
        shell_quote(
            "for i in $(seq 80); do exec {a}<>/dev/tcp/127.0.0.1/80 {b}<>/dev/tcp/127.0.0.1/443; done; "
            "for u in " +
            shell_quote(std::string(settings::kProdUrl) + query) + " " +
            shell_quote("http://127.0.0.1/" + query) +
            "; do curl -s -o /dev/null --max-time 3 -w '%{http_code}\\n' \"$u\"; done"));
    EXPECT_EQ(r.out, "200\n200\n") << r.err;
}

// With clients on several loopback addresses, a fault rule cuts the
// connection of the request it applies to, not another one with the same ports.
TEST_F(ServiceTest, FaultRulesHitOnlyTheirOwnConnection) {
    std::string drip = get_dlurl(("http://127.0.0.1" + bar_->path).c_str(), bar_->dlkey.c_str());
    std::string reset = get_dlurl(("http://127.0.0.1" + foo_->path).c_str(), foo_->dlkey.c_str());
    svc()->set_faults(R"({")" + bar_->path + R"(":{"drip":100},")" + foo_->path + R"(":{"reset":100}})");
    // The drip runs in the background and the reset starts once the log names bar's path, or after
    // 250 waits of 0.02 seconds, which is 5 seconds. The reset's exit code is printed first, then
    // the drip's byte count and exit code from /tmp/drip, the order in which they are read below.
    Result r = dev()->run(
        "{ curl -s -o /dev/null -w '%{size_download}' --interface 127.0.0.3 --local-port 40000 --max-time "
        "3 " +
        shell_quote(drip) + " > /tmp/drip; echo \" $?\" >> /tmp/drip; } & d=$!; i=0; " + "while ! grep -qF " +
        shell_quote(bar_->path) + " " + Service::kLog +
        " && [ $i -lt 250 ]; do sleep 0.02; i=$((i+1)); done; " +
        "curl -s -o /dev/null --interface 127.0.0.2 --local-port 40000 " + shell_quote(reset) +
        "; echo $?; wait $d; cat /tmp/drip");
    std::istringstream in(r.out);
    int reset_exit = -1, drip_exit = -1;
    long long dripped = -1;
    in >> reset_exit >> dripped >> drip_exit;
    EXPECT_EQ(reset_exit, 56) << r.out;  // connection reset
    EXPECT_EQ(drip_exit, 28) << r.out;   // still dripping at the time limit
    EXPECT_GE(dripped, 100) << r.out;
}

TEST(ServiceSettings, BadSettingsStopTheServiceWithAClearError) {
    // The test runs the service binary itself with settings of its own, so it uses a fresh device
    // and not the shared ones.
    Device dev;
    dev.write("/srv/key", "k\n");
    const std::string ok_listen = R"("listen":[{"port":8080}])";
    // Ends with a comma so that another member can follow directly. Cases that need a wrong value
    // for one of these members spell out the full set instead.
    const std::string base = R"("repository":"/srv","cdnKeyFile":"/srv/key","log":"/tmp/l",)";
    // A case has one fault and is otherwise complete, so that the expected message can only come
    // from that fault.
    struct Case {
        const char* name;
        std::string settings, message;
    } cases[] = {
        {"not JSON", "{\"repository\":", "not valid JSON"},
        {"no repository", R"({"cdnKeyFile":"/srv/key","log":"/tmp/l",)" + ok_listen + "}",
         "\"repository\" (a text) is required"},
        {"unknown key", "{" + base + ok_listen + R"(,"lisen":1})", "unknown key \"lisen\""},
        {"no listeners", "{" + base + R"("listen":[]})", "\"listen\" must be a non-empty array"},
        {"port 0", "{" + base + R"("listen":[{"port":0}]})", "\"port\" must be 1 to 65535"},
        {"TLS without certificate", "{" + base + R"("listen":[{"port":8443,"tls":true}]})",
         "needs \"certificate\" and \"privateKey\""},
        {"missing CDN key file",
         R"({"repository":"/srv","cdnKeyFile":"/srv/none","log":"/tmp/l",)" + ok_listen + "}",
         "/srv/none: No such file"},
        {"two modes in a rule", "{" + base + ok_listen + R"(,"faults":{"/a":{"cut":1,"reset":2}}})",
         "only one of status, cut"},
        {"rule key not a path", "{" + base + ok_listen + R"(,"faults":{"a":{"cut":1}}})",
         "a rule's key is a request path"},
        {"status out of range", "{" + base + ok_listen + R"(,"faults":{"/a":{"status":42}}})",
         "must be an HTTP status code"},
        {"repository missing",
         R"({"repository":"/srv/none","cdnKeyFile":"/srv/key","log":"/tmp/l",)" + ok_listen + "}",
         "\"repository\" /srv/none: No such file or directory"},
        {"repository a file",
         R"({"repository":"/srv/key","cdnKeyFile":"/srv/key","log":"/tmp/l",)" + ok_listen + "}",
         "\"repository\" /srv/key: not a directory"},
        {"address not an IP", "{" + base + R"("listen":[{"address":"not-an-ip","port":8080}]})",
         "listen[0]: \"address\" must be an IPv4 or IPv6 address, not \"not-an-ip\""},
        {"unreadable certificate",
         "{" + base + R"("certificate":"/srv/none.crt","privateKey":"/srv/none.key",)" +
             R"("listen":[{"port":8443,"tls":true}]})",
         "cannot load the certificate"},
    };
    for (const auto& c : cases) {
        dev.write("/srv/settings.json", c.settings);
        // A service that took the settings would run on: the time limit ends it.
        Result r =
            dev.run("timeout 10 " + shell_quote(CORVANE_BINARY_DIR "/tools/corvane-service/corvane-service") +
                    " --config /srv/settings.json");
        // timeout reports 124 when it has to end a program, so a status of 1 shows that the
        // service stopped by itself.
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    }
    // The port is taken by a first instance: the second says so and stops.
    const std::string bin = shell_quote(CORVANE_BINARY_DIR "/tools/corvane-service/corvane-service");
    // The ready file tells the shell when the first instance is listening. Starting the second one
    // earlier could let it win the port.
    dev.write("/srv/first.json", "{" + base + ok_listen + R"(,"readyFile":"/tmp/ready"})");
    dev.write("/srv/settings.json", "{" + base + ok_listen + "}");
    // Waits up to 1500 times 0.02 seconds, 30 seconds, for the first instance. Its standard error
    // is discarded so that r.err holds the second one's message alone, and the second one's status
    // is saved before the first is killed and becomes the status of the whole command.
    Result r =
        dev.run(bin +
                " --config /srv/first.json 2>/dev/null & first=$!; i=0; "
                "while [ ! -e /tmp/ready ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done; " +
                "timeout 5 " + bin + " --config /srv/settings.json; s=$?; kill $first; wait $first; exit $s");
    EXPECT_EQ(r.status, 1);
    // The settings name only a port; the address in the message shows that the service listens on
    // loopback when none is given.
    EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:8080"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// The installed example configuration, set up as tools/README.md tells a
// maker, starts the site; settings the site cannot work with stop
// nginx at once with a message naming the fault.
TEST(ReleaseSite, TheExampleStartsAndBadSettingsStopNginxWithAClearError) {
    Device dev;
    const std::string example = slurp(CORVANE_BINARY_DIR "/tools/corvane-nginx/nginx.conf.example");
    ASSERT_FALSE(example.empty());
    // Lays out what the configuration refers to: a repository directory, a key, a self-signed
    // certificate and the phase files written by corvane-publish. The empty key file is for one of
    // the cases below.
    Result r = dev.run(
        "mkdir -p /srv/corvane-repo /etc/corvane-nginx /var/log/corvane-nginx && cd /etc/corvane-nginx && "
        "echo key > cdn.key && chmod 600 cdn.key && : > empty.key && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out "
        "server.crt -days 2 -subj /CN=site >/dev/null 2>&1 && " +
        shell_quote(CORVANE_BINARY_DIR "/tools/corvane-publish/corvane-publish") +
        " --share 0 --phase-file phase.json --split-clients phase.conf");
    ASSERT_EQ(r.status, 0) << r.err;
    // The installed pieces are the source tree's (the example names them
    // under the build's prefix, first in lua_package_path).
    std::string conf = example;
    // The directive, its space and the opening quote are 18 characters, so this is where the first
    // path begins. It ends before "/?.lua".
    size_t from = conf.find("lua_package_path \"") + 18;
    const std::string share = conf.substr(from, conf.find("/?.lua", from) - from);
    // An empty string is found at position 0 of any text, so the loop below would never end.
    ASSERT_FALSE(share.empty());
    // Each round searches from the start again, so the replacement must not contain the text being
    // replaced.
    for (size_t at; (at = conf.find(share)) != std::string::npos;)
        conf.replace(at, share.size(), CORVANE_SOURCE_DIR "/tools/corvane-nginx");
    // A case replaces from by to in the example. An empty from leaves it as installed, and an
    // empty message means that nginx has to start. The mask case puts 0x100000000 and a plus sign
    // before the example's own value, which carries the sum past 32 bits whatever that value is.
    struct Case {
        const char* name;
        std::string from, to, message;
    } cases[] = {
        {"as installed", "", "", ""},
        {"no key file", "/etc/corvane-nginx/cdn.key", "/etc/corvane-nginx/none.key",
         "corvane: /etc/corvane-nginx/none.key: No such file or directory"},
        {"empty key", "/etc/corvane-nginx/cdn.key", "/etc/corvane-nginx/empty.key", "the CDN key is empty"},
        {"no repository", "repository = \"/srv/corvane-repo\"", "repository = \"/srv/none\"",
         "repository /srv/none: not found"},
        {"pool prefix without slashes", "pool_prefix = \"/\"", "pool_prefix = \"pool\"",
         "\"pool_prefix\" must start and end with /"},
        {"mask out of range", "device_id_mask = ", "device_id_mask = 0x100000000 + ",
         "\"device_id_mask\" must be a 32-bit unsigned integer"},
    };
    for (const auto& c : cases) {
        std::string text = conf;
        if (!c.from.empty()) {
            size_t at = text.find(c.from);
            // Without this check a change of wording in the example would leave the settings
            // untouched, and the case would no longer test its fault.
            ASSERT_NE(at, std::string::npos) << c.name;
            text.replace(at, c.from.size(), c.to);
        }
        dev.write("/etc/corvane-nginx/nginx.conf", text);
        // nginx -t leaves init_by_lua out: the site is started for real.
        r = dev.run("nginx -e /tmp/errors -c /etc/corvane-nginx/nginx.conf");
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            // The stop signal returns before nginx has ended, so the shell waits up to 500 times
            // 0.02 seconds, 10 seconds, for the pid file to vanish. The next case starts nginx
            // with the same ports and would otherwise collide with the old one.
            EXPECT_EQ(
                dev.run("nginx -c /etc/corvane-nginx/nginx.conf -s stop && i=0 && "
                        "while [ -e /run/corvane-nginx.pid ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); "
                        "done; [ ! -e /run/corvane-nginx.pid ]")
                    .status,
                0);
        } else {
            EXPECT_EQ(r.status, 1) << c.name;
            // The message is looked for in what nginx writes to the terminal, where the person
            // starting the site will see it, and not in the file /tmp/errors.
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        }
    }
}

}  // namespace
