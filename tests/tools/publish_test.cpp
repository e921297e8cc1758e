// corvane-publish end to end: real .deb files from dpkg-deb, the build's
// development key, the signature checked with openssl and with the
// program's own verifier.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sandbox/kit.h"
#include "sandbox/reference_service.h"
#include "settings.h"
#include "util/base64.h"
#include "util/ez_openssl.h"
#include "util/util.h"

namespace {

using sandbox::Repo;
using sandbox::Result;

// The path is fixed at build time through CORVANE_BINARY_DIR, so the tests that start the program
// by hand run the binary of this build tree, not one found on PATH.
const std::string kPublish = std::string(CORVANE_BINARY_DIR) + "/tools/corvane-publish/corvane-publish";

using kit::slurp;
using kit::spit;

// Hashes the file on disk independently of the publisher, so a "sign" value can be compared with
// what a downloader would compute. The 32 digest bytes become 64 hex digits, and hex has a 65th
// byte, zeroed at the start, as the terminator. A failed hash is reported with the path but does
// not stop the test.
std::string sha256_hex(const std::string& path) {
    unsigned char md[32];
    EXPECT_EQ(file_sha256(path.c_str(), md), 1) << path;
    char hex[65] = {};
    util::bin2str(md, 32, hex, true);
    return hex;
}

// Undoes what the publisher does to the CDN key: base64 first, then XOR of each byte with the
// one-byte x. XOR is its own inverse, so the same x that scrambled the key restores it. A decode
// length of zero or less skips the loop and gives an empty text, which then fails the caller's
// comparison.
std::string unscramble(const std::string& dlkey, int x) {
    unsigned char buf[256];
    int n = decode_base64(dlkey.c_str(), static_cast<int>(dlkey.size()), buf);
    std::string key;
    for (int i = 0; i < n; ++i) key += static_cast<char>(buf[i] ^ x);
    return key;
}

using Doc = kit::Json;

// An absent member comes back as the text "<missing>", so a comparison fails with a readable
// message, and a test can also ask for mere presence by comparing against that text.
std::string str(yyjson_val* obj, const char* key) { return kit::Json::str(obj, key, "<missing>"); }

// Splits the update-config into document and signature, and checks the
// signature with openssl against the build's public key.
std::string verified_document(const Repo& repo) {
    // The signature is the last 256 bytes of the file, the length of an RSA signature with a
    // 2048-bit key, and all bytes before it are the document. A file of 1000 bytes gives a
    // document of 744. There is no length field or separator, so the split has to count from the
    // end.
    std::string all = slurp(repo.update_config_path());
    EXPECT_GT(all.size(), 256u);
    std::string doc = all.substr(0, all.size() - 256), sig = all.substr(all.size() - 256);
    // openssl takes document and signature as separate files, so both halves are written into the
    // repository folder. A later call on the same Repo overwrites them.
    spit(repo.dir() + "/doc.out", doc);
    spit(repo.dir() + "/sig.out", sig);
    std::string cmd = std::string("openssl dgst -sha256 -verify ") + CORVANE_UPDATE_PUBKEY_FILE +
                      " -signature " + repo.dir() + "/sig.out " + repo.dir() + "/doc.out >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << "openssl does not verify the signature";
    // The same two halves go through the program's own verifier, so a format that only one of the
    // two implementations accepts shows up here. Mind the return values: rsa_verify reports
    // success as 0, while file_sha256 above reports it as 1.
    EXPECT_EQ(rsa_verify(RSA_PUBLIC_KEY_PEM, (repo.dir() + "/doc.out").c_str(),
                         reinterpret_cast<const unsigned char*>(sig.data()), sig.size()),
              0);
    return doc;
}

// One manifest with each kind of entry, followed field by field into the published document. It
// fixes which values come from the .deb (name, version, installed size), which from the file
// itself (size, hash), and which from the manifest (reboot, depends, the kernel's version).
TEST(Publish, WholeRepositoryFromManifest) {
    Repo repo;
    // The last argument ends up as the package's Installed-Size, which is checked further down as
    // "42K". The fourth holds extra control lines and is empty here.
    std::string foo = repo.add_deb("foo", "1.2-3", {{"usr/share/foo/data", "foo data\n"}}, "", "42");
    // The version has an epoch and a tilde, so it shows that the control field reaches the
    // document unchanged.
    std::string bar = repo.add_deb("bar", "2:0.9~rc1", {}, "", "7");
    std::string kern = repo.add_deb("linux-image-test", "6.1.99-1");
    std::string self = repo.add_deb("corvane", "1.0.14");
    std::string pre = repo.add_file("scripts/pre.sh", "#!/bin/sh\necho pre\n");
    std::string post = repo.add_file("scripts/post.sh", "#!/bin/sh\necho post\n");
    std::string fix = repo.add_file("scripts/fixapt.sh", "#!/bin/sh\necho fix\n");
    // The two package entries differ on purpose: foo leaves "dlkey" out and gets one in the
    // document, bar sets it to false and must get none. The paths are spliced between raw string
    // pieces, which works because they hold no character that JSON would have to escape.
    Result r = repo.publish(R"({
        "branchId": 42,
        "packages": [
            {"file": ")" + foo + R"(", "depends": ["bar"], "reboot": 2},
            {"file": ")" + bar + R"(", "dlkey": false}
        ],
        "kernel": {"file": ")" + kern +
                                R"(", "version": "6.1.99#1", "reboot": 2},
        "corvane": {"file": ")" +
                                self + R"("},
        "preupdate": {"file": ")" +
                                pre + R"("},
        "postupdate": {"file": ")" +
                                post + R"("},
        "fixapt": {"file": ")" + fix +
                                R"(", "reboot": 2}
    })",
                            "https://cdn.example.invalid/base");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = verified_document(repo);

    Doc doc(text);
    ASSERT_TRUE(doc.parsed()) << text;
    // Written compact: yyjson's own compact form of it is the same text.
    char* again = yyjson_write(doc.doc(), 0, nullptr);
    EXPECT_EQ(text, again);
    // yyjson_write hands over a buffer from malloc that the caller must release. It is separate
    // from doc, which is still read below.
    free(again);

    yyjson_val* root = doc.root();
    EXPECT_EQ(yyjson_get_uint(yyjson_obj_get(root, "branchId")), 42u);
    yyjson_val* pkgs = yyjson_obj_get(root, "packages");
    // An ASSERT, because the lines below index into this array and mean nothing if an entry is
    // missing.
    ASSERT_EQ(yyjson_arr_size(pkgs), 2u);

    yyjson_val* p0 = yyjson_arr_get(pkgs, 0);
    EXPECT_EQ(str(p0, "packageName"), "foo");
    EXPECT_EQ(str(p0, "version"), "1.2-3");
    // The URL is the base, a slash and the path relative to the repository, the same path that the
    // manifest gave as "file".
    EXPECT_EQ(str(p0, "url"), "https://cdn.example.invalid/base/" + foo);
    EXPECT_EQ(str(p0, "sign"), sha256_hex(repo.dir() + "/" + foo));
    struct stat st;
    ASSERT_EQ(stat((repo.dir() + "/" + foo).c_str(), &st), 0);
    // The size is published as text, so the number from stat is turned into a string before the
    // comparison.
    EXPECT_EQ(str(p0, "size"), std::to_string(st.st_size));
    // Installed-Size counts KiB in a control file, and the publisher only puts a K behind the
    // number: 42 becomes "42K".
    EXPECT_EQ(str(p0, "installSpace"), "42K");
    // No --dlkey-xor was given, so the key must come back with the default that the program shares
    // through settings.
    EXPECT_EQ(unscramble(str(p0, "dlkey"), settings::kDlkeyXor), sandbox::kDevCdnKey);
    yyjson_val* dep = yyjson_obj_get(p0, "depends");
    ASSERT_EQ(yyjson_arr_size(dep), 1u);
    EXPECT_STREQ(yyjson_get_str(yyjson_arr_get(dep, 0)), "bar");
    EXPECT_EQ(yyjson_get_int(yyjson_obj_get(p0, "reboot")), 2);

    yyjson_val* p1 = yyjson_arr_get(pkgs, 1);
    EXPECT_EQ(str(p1, "packageName"), "bar");
    EXPECT_EQ(str(p1, "version"), "2:0.9~rc1");
    EXPECT_EQ(str(p1, "installSpace"), "7K");
    // yyjson_obj_get gives a null pointer for a member that is not there. These three checks
    // therefore ask that the publisher leaves the keys out altogether, not that it writes false, 0
    // or an empty list.
    EXPECT_EQ(yyjson_obj_get(p1, "dlkey"), nullptr);
    EXPECT_EQ(yyjson_obj_get(p1, "reboot"), nullptr);
    EXPECT_EQ(yyjson_obj_get(p1, "depends"), nullptr);

    yyjson_val* k = yyjson_obj_get(root, "kernel");
    EXPECT_EQ(str(k, "packageName"), "linux-image-test");
    // The package's own version is 6.1.99-1, but the document must carry the manifest's text,
    // since this is compared with the running kernel and not with dpkg's database.
    EXPECT_EQ(str(k, "version"), "6.1.99#1");
    EXPECT_EQ(str(k, "sign"), sha256_hex(repo.dir() + "/" + kern));
    EXPECT_NE(str(k, "size"), "<missing>");
    EXPECT_EQ(yyjson_get_int(yyjson_obj_get(k, "reboot")), 2);

    yyjson_val* c = yyjson_obj_get(root, "corvane");
    EXPECT_EQ(str(c, "packageName"), "corvane");
    EXPECT_EQ(str(c, "version"), "1.0.14");

    // Only the first element spells out the pair type; the type of the list is deduced from it and
    // the other two braces are converted to it. All three scripts carry the same url, sign and
    // dlkey fields, so one body checks them and the key names the one that failed.
    for (const auto& [key, rel] :
         {std::pair<const char*, std::string>{"preupdate", pre}, {"postupdate", post}, {"fixapt", fix}}) {
        yyjson_val* s = yyjson_obj_get(root, key);
        EXPECT_EQ(str(s, "url"), "https://cdn.example.invalid/base/" + rel) << key;
        EXPECT_EQ(str(s, "sign"), sha256_hex(repo.dir() + "/" + rel)) << key;
        EXPECT_EQ(unscramble(str(s, "dlkey"), settings::kDlkeyXor), sandbox::kDevCdnKey) << key;
    }
    EXPECT_EQ(yyjson_get_int(yyjson_obj_get(yyjson_obj_get(root, "fixapt"), "reboot")), 2);
}

// With --dlkey-xor the given byte replaces the default. For 0x3c the first letter 'k' (0x6b) is
// stored as 0x57, and unscramble with 0x3c turns it back to 0x6b. The key also holds the control
// byte 0x01, so the path from key file to document must not depend on printable text.
TEST(Publish, DlkeyXorFromCommandLine) {
    Repo repo;
    std::string foo = repo.add_deb("foo", "1");
    Result r = repo.publish(R"({"packages":[{"file":")" + foo + R"("}]})", "", "key-\x01-bytes",
                            {"--dlkey-xor", "0x3c"});
    ASSERT_EQ(r.status, 0) << r.err;
    Doc doc(verified_document(repo));
    std::string dlkey = str(yyjson_arr_get(yyjson_obj_get(doc.root(), "packages"), 0), "dlkey");
    EXPECT_EQ(unscramble(dlkey, 0x3c), "key-\x01-bytes");
}

TEST(Publish, RawDocumentIsSignedAsItIs) {
    Repo repo;
    // The odd spacing, the number used as a package name and the trailing newline would not
    // survive parsing and rewriting, and the manifest checks would refuse such a name. Equality
    // with the published text shows that --raw neither checks nor reformats.
    std::string hand = "{ \"packages\": [ {\"packageName\": 7} ] }\n";
    Result r = repo.publish_raw(hand);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(verified_document(repo), hand);
}

// One refused publication. The manifest is a function and not a text because it first has to
// create its .deb files or scripts in the Repo that the loop makes for that case.
struct BadCase {
    const char* name;
    std::function<std::string(Repo&)> manifest;  // returns the manifest text
    std::vector<std::string> args;
    std::string cdn_key;
    const char* message;
    // Exit status 1 is for bad input and 2 for a wrong command line, so only the case with a
    // malformed option value sets this field.
    int status = 1;
};

// A .deb whose control file dpkg-deb would refuse to build without
// --nocheck (so Repo::add_deb cannot make it).
std::string add_unchecked_deb(Repo& repo, const std::string& package) {
    // The package name is pasted into a single-quoted shell word that is also printf's format, so
    // callers must pass names without quotes, percent signs or backslashes. The doubled
    // backslashes reach the shell as \n, which printf turns into the line ends of the control
    // file.
    std::string build = repo.dir() + "/.build-unchecked";
    // The file name is fixed, so a second call on the same Repo replaces the first package.
    // Callers use it once per Repo.
    std::string rel = "pool/unchecked.deb";
    EXPECT_EQ(system(("mkdir -p " + build + "/DEBIAN " + repo.dir() + "/pool && printf 'Package: " + package +
                      "\\nVersion: 1\\nArchitecture: all\\nMaintainer: t <t@corvane.invalid>\\n"
                      "Installed-Size: 4\\nDescription: t\\n' > " +
                      build + "/DEBIAN/control && dpkg-deb --nocheck --root-owner-group -b " + build + " " +
                      repo.dir() + "/" + rel + " >/dev/null 2>&1")
                         .c_str()),
              0);
    return rel;
}

// Entries of the repository folder whose names begin with prefix.
std::vector<std::string> entries_named(const std::string& dir, const std::string& prefix) {
    // A folder that cannot be opened gives an empty list, the same as one without matches. The
    // comparison is for names that start with the prefix, so leftovers such as a temporary file
    // named after the output are found as well as the output itself.
    std::vector<std::string> found;
    // closedir is the deleter, so the handle is closed on return; unique_ptr does not call it for
    // a null pointer from a failed opendir.
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return found;
    while (dirent* e = readdir(d.get()))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(e->d_name);
    return found;
}

// Each row breaks one rule and leaves the rest of the input valid, so the expected message can
// come only from that rule. Besides the message and the status, a refusal must leave nothing
// behind in the repository that looks like an output.
TEST(Publish, BadInputGivesClearErrorAndNoOutput) {
    // These keys live in the build tree and are made only when they do not exist yet, so later
    // runs skip the key generation. One is of the wrong type and one is RSA but too short.
    std::string keys = std::string(CORVANE_BINARY_DIR) + "/tests/tools/keys";
    ASSERT_EQ(
        system(("mkdir -p " + keys + " && cd " + keys +
                " && { [ -e ec.pem ] || openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "
                "ec.pem; } && { [ -e rsa1024.pem ] || openssl genpkey -algorithm RSA -pkeyopt "
                "rsa_keygen_bits:1024 -out rsa1024.pem; } 2>/dev/null")
                   .c_str()),
        0);
    // Wraps a path in the smallest manifest with one package entry: one("a.deb") gives
    // {"packages":[{"file":"a.deb"}]}.
    auto one = [](const std::string& rel) { return R"({"packages":[{"file":")" + rel + R"("}]})"; };
    // A manifest with nothing wrong in it, for the rows whose fault lies in the options or the CDN
    // key.
    auto good = [one](Repo& r) { return one(r.add_deb("foo", "1")); };
    const std::string key = sandbox::kDevCdnKey;
    BadCase cases[] = {
        {"missing file",
         [one](Repo&) { return one("pool/none.deb"); },
         {},
         key,
         "pool/none.deb: No such file"},
        {"no Installed-Size",
         [one](Repo& r) { return one(r.add_deb("nosize", "1", {}, "", "")); },
         {},
         key,
         "control fields missing: Installed-Size"},
        {"not a .deb",
         [one](Repo& r) { return one(r.add_file("pool/fake.deb", "hello\n")); },
         {},
         key,
         "not a readable .deb file"},
        {"EC key", good, {"--key", keys + "/ec.pem"}, key, "not an RSA private key"},
        {"RSA 1024 key", good, {"--key", keys + "/rsa1024.pem"}, key, "must be 2048 bits"},
        {"public key", good, {"--key", CORVANE_UPDATE_PUBKEY_FILE}, key, "not a PEM private key"},
        {"missing key", good, {"--key", keys + "/none.pem"}, key, "none.pem: No such file"},
        {"manifest not JSON",
         [](Repo&) { return std::string("{\"packages\": ["); },
         {},
         key,
         "not valid JSON"},
        {"unknown key",
         [](Repo&) { return std::string("{\"pakages\": []}"); },
         {},
         key,
         "unknown key \"pakages\""},
        {"path escapes", [one](Repo&) { return one("../etc/passwd"); }, {}, key, "must not hold"},
        {"link out of the repository",
         [one](Repo& r) {
             // The name passed on is relative and holds no "..", so it gets past the checks on the
             // text of the path. The refusal has to come from finding out where the link leads.
             EXPECT_EQ(symlink("/etc/passwd", (r.dir() + "/passwd.deb").c_str()), 0);
             return one("passwd.deb");
         },
         {},
         key,
         "lies outside the repository"},
        {"absolute path", [one](Repo&) { return one("/etc/passwd"); }, {}, key, "relative to the repository"},
        {"reboot as text",
         [](Repo& r) { return R"({"packages":[{"file":")" + r.add_deb("foo", "1") + R"(","reboot":"2"}]})"; },
         {},
         key,
         "packages[0]: \"reboot\" must be 0, 1 or 2"},
        {"reboot -1",
         [](Repo& r) { return R"({"packages":[{"file":")" + r.add_deb("foo", "1") + R"(","reboot":-1}]})"; },
         {},
         key,
         "packages[0]: \"reboot\" must be 0, 1 or 2"},
        {"reboot 3 on the repair script",
         [](Repo& r) {
             // A script entry goes through the same range check as a package entry, and the
             // message names it by its key instead of by an index.
             return R"({"fixapt":{"file":")" + r.add_file("scripts/fix.sh", "#!/bin/sh\n") +
                    R"(","reboot":3}})";
         },
         {},
         key,
         "fixapt: \"reboot\" must be 0, 1 or 2"},
        {"depends not names",
         [](Repo& r) {
             // The list holds a JSON number, so there is no name to quote and the message says
             // "not a text" instead.
             return R"({"packages":[{"file":")" + r.add_deb("foo", "1") + R"(","depends":[3]}]})";
         },
         {},
         key,
         "\"depends\" must hold only Debian package names: not a text"},
        {"depends on a name dpkg refuses",
         [](Repo& r) {
             // "bar" is a valid name but is not offered by this release either. The expected
             // message is about Foo_Bar, so the form of all names is checked before the search for
             // the packages they name.
             return R"({"packages":[{"file":")" + r.add_deb("foo", "1") +
                    R"(","depends":["bar","Foo_Bar"]}]})";
         },
         {},
         key,
         "packages[0]: \"depends\" must hold only Debian package names: \"Foo_Bar\""},
        {"depends on an empty name",
         [](Repo& r) {
             // The empty text is refused as a name and is shown as "" in the message, so that the
             // maintainer can see what was wrong.
             return R"({"packages":[{"file":")" + r.add_deb("foo", "1") + R"(","depends":[""]}]})";
         },
         {},
         key,
         "\"depends\" must hold only Debian package names: \"\""},
        {"depends on a package the release does not offer",
         [](Repo& r) {
             // bar is part of the release, but as the kernel entry. A "depends" in the manifest
             // may name only entries of "packages", so this is refused all the same.
             return R"({"packages":[{"file":")" + r.add_deb("foo", "1") +
                    R"(","depends":["bar"]}],"kernel":{"file":")" + r.add_deb("bar", "6.1") +
                    R"(","version":"6.1#1"}})";
         },
         {},
         key,
         "packages[0]: \"depends\" names \"bar\", which no entry of \"packages\" offers"},
        {"package listed twice",
         [](Repo& r) {
             // The first and third files differ in name and version, but their Package fields are
             // both foo. Duplicates are found by package name, and the message gives both
             // positions, 2 and 0.
             return R"({"packages":[{"file":")" + r.add_deb("foo", "1") + R"("},{"file":")" +
                    r.add_deb("bar", "1") + R"("},{"file":")" + r.add_deb("foo", "2") + R"("}]})";
         },
         {},
         key,
         "packages[2]: package \"foo\" is listed twice (also packages[0])"},
        {"duplicate key in an entry",
         [](Repo& r) {
             // yyjson parses an object with a repeated key without complaint and a lookup returns
             // just one of the values, so the publisher has to look for duplicates itself.
             // Otherwise reboot 2 or 0 would be chosen silently.
             return R"({"packages":[{"file":")" + r.add_deb("foo", "1") + R"(","reboot":2,"reboot":0}]})";
         },
         {},
         key,
         "packages[0]: duplicate key \"reboot\""},
        {"duplicate key at the top",
         [one](Repo& r) {
             // The text from one() ends with the closing brace of the top object. Cutting that
             // last character allows two more members to be appended before the object is closed
             // again.
             std::string m = one(r.add_deb("foo", "1"));
             return m.substr(0, m.size() - 1) + R"(,"branchId":1,"branchId":2})";
         },
         {},
         key,
         "manifest: duplicate key \"branchId\""},
        {"kernel without version",
         [](Repo& r) {
             // The .deb does have a version, 6.1.99-1, but the publisher must not fall back on it,
             // because the text of the running kernel cannot be derived from the package version.
             return R"({"kernel":{"file":")" + r.add_deb("linux-image-test", "6.1.99-1") + R"("}})";
         },
         {},
         key,
         "kernel: \"version\" (the running kernel's text, e.g. 6.1.99#1) is required"},
        {"Package field dpkg refuses",
         [one](Repo& r) { return one(add_unchecked_deb(r, "Foo_Bar")); },
         {},
         key,
         "pool/unchecked.deb: Package is not a valid Debian package name: Foo_Bar"},
        {"Package field in upper case",
         [one](Repo& r) { return one(add_unchecked_deb(r, "FooBar")); },
         {},
         key,
         "Package is not a valid Debian package name: FooBar"},
        {"CDN key too long", good, {}, std::string(190, 'k'), "longer than 189 bytes"},
        {"base URL not absolute",
         good,
         {"--base-url", "cdn.example/pool"},
         key,
         "--base-url must be an absolute URL",
         2},
    };
    for (const auto& c : cases) {
        // A new repository for each row, so files from an earlier row can neither satisfy a path
        // nor count as leftover output.
        Repo repo;
        // c.manifest(repo) runs while the arguments are evaluated, so the files it creates exist
        // before the publisher starts.
        Result r = repo.publish(c.manifest(repo), "", c.cdn_key, c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_TRUE(entries_named(repo.dir(), "update-config").empty()) << c.name;
    }
}

// The accepting side of the limits tested above: names with plus signs, dots and dashes, a name of
// two characters, one that starts with a digit, and the reboot values 0 and 1. It guards against a
// check that is tightened too far.
TEST(Publish, EdgeValuesThatAreSound) {
    Repo repo;
    std::string a = repo.add_deb("libstdc++6", "1"), b = repo.add_deb("g++-12.x", "1");
    std::string c = repo.add_deb("ab", "1"), d = repo.add_deb("0ad", "1");
    // The second entry depends on the first and on the fourth, so a dependency may point to an
    // entry that comes later in the list.
    Result r = repo.publish(R"({"packages":[{"file":")" + a + R"(","reboot":0},{"file":")" + b +
                            R"(","reboot":1,"depends":["libstdc++6","0ad"]},{"file":")" + c +
                            R"("},{"file":")" + d + R"("}]})");
    ASSERT_EQ(r.status, 0) << r.err;
    Doc doc(verified_document(repo));
    yyjson_val* pkgs = yyjson_obj_get(doc.root(), "packages");
    ASSERT_EQ(yyjson_arr_size(pkgs), 4u);
    EXPECT_EQ(yyjson_get_int(yyjson_obj_get(yyjson_arr_get(pkgs, 0), "reboot")), 0);
    EXPECT_EQ(yyjson_get_int(yyjson_obj_get(yyjson_arr_get(pkgs, 1), "reboot")), 1);
    EXPECT_EQ(str(yyjson_arr_get(pkgs, 1), "packageName"), "g++-12.x");
}

// dpkg-deb that writes far more than a pipe holds to its standard error
// before it says anything on standard output.
TEST(Publish, ChattyDpkgDebDoesNotStallThePublisher) {
    Repo repo;
    std::string foo = repo.add_deb("foo", "1.0");
    // This first run is there for what it leaves on disk, the manifest and the CDN key file, which
    // the command below reads. Its output is removed so that the document checked at the end can
    // come only from the second run.
    ASSERT_EQ(repo.publish(R"({"packages":[{"file":")" + foo + R"("}]})").status, 0);
    ASSERT_EQ(unlink(repo.update_config_path().c_str()), 0);
    std::string fake = repo.dir() + "/fakebin";
    spit(repo.dir() + "/.fake-dpkg-deb",
         "#!/bin/sh\nhead -c 1048576 /dev/zero | tr '\\000' w >&2\nexec /usr/bin/dpkg-deb \"$@\"\n");
    // install copies the script and sets the execute bits in one step; the name dpkg-deb is what
    // lets it take the place of the real program on PATH.
    ASSERT_EQ(system(("mkdir -p " + fake + " && install -m 755 " + repo.dir() + "/.fake-dpkg-deb " + fake +
                      "/dpkg-deb")
                         .c_str()),
              0);
    // The PATH assignment holds for this command only, so the test's own dpkg-deb calls are not
    // affected. timeout passes on the program's exit status, or gives 124 after 60 seconds, which
    // turns a hang into a plain failure.
    std::string cmd = "PATH=" + fake + ":$PATH timeout 60 " + kPublish + " --manifest " + repo.dir() +
                      "/manifest.json --base-url " + settings::kProdUrl + " --key " + CORVANE_DEV_PRIVKEY +
                      " --cdn-key-file " + repo.dir() + "/.cdn-key --out " + repo.update_config_path() +
                      " >/dev/null 2>&1";
    int st = system(cmd.c_str());
    // WEXITSTATUS has a meaning only when the process ended by itself, so a death by signal is
    // ruled out first.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "124 is the time-out: the publisher waited on one pipe";
    Doc doc(verified_document(repo));
    EXPECT_EQ(str(yyjson_arr_get(yyjson_obj_get(doc.root(), "packages"), 0), "packageName"), "foo");
}

TEST(Publish, UsageErrors) {
    Repo repo;
    // The cases are no options at all, a missing input, --raw together with --manifest, an unknown
    // option, and --verify with no file, with two files or with --out. Each text starts with a
    // space, as it is joined directly to the program's path.
    for (const char* args : {"", " --out x", " --raw a --manifest b --key k --out x", " --bogus",
                             " --verify k.pem", " --verify k.pem a b", " --verify k.pem --out x f"}) {
        int st = system((kPublish + args + " 2>/dev/null").c_str());
        EXPECT_EQ(WEXITSTATUS(st), 2) << args;
    }
}

// expires and serial: the defaults, and the serial rising from the document
// at --out whatever key signed it; refusals leave that document as it was.
TEST(Publish, ExpiryAndSerial) {
    Repo repo;
    const std::string manifest = "{}";
    // yyjson_get_uint gives 0 for a member that is absent or of another type, so the two flags are
    // needed to tell such a member from a real 0.
    struct Fields {
        bool has_expires = false, has_serial = false;
        unsigned long long expires = 0, serial = 0;
    };
    // Reads the document at the output path without checking its signature, as some runs below
    // sign with another key. A file shorter than 256 bytes is handed on as an empty document
    // instead of letting the subtraction wrap.
    auto fields = [&] {
        Fields f;
        std::string all = slurp(repo.update_config_path());
        Doc doc(all.size() >= 256 ? all.substr(0, all.size() - 256) : "");
        yyjson_val* e = yyjson_obj_get(doc.root(), "expires");
        yyjson_val* n = yyjson_obj_get(doc.root(), "serial");
        f.has_expires = yyjson_is_uint(e);
        f.has_serial = yyjson_is_uint(n);
        f.expires = yyjson_get_uint(e);
        f.serial = yyjson_get_uint(n);
        return f;
    };
    const std::string bin = std::string(CORVANE_BINARY_DIR) + "/tools/corvane-publish/corvane-publish";
    // The publisher itself, also over an output the kit would clear first.
    auto publish = [&](const std::string& args) {
        return system((bin + " --manifest " + repo.dir() + "/manifest.json --base-url " + settings::kProdUrl +
                       " --key " + CORVANE_DEV_PRIVKEY + " --cdn-key-file " + repo.dir() +
                       "/.cdn-key --out " + repo.update_config_path() + " " + args + " 2>" + repo.dir() +
                       "/err")
                          .c_str());
    };
    ASSERT_EQ(repo.publish(manifest).status, 0);  // writes the manifest and the CDN key file
    // Taken before the first run that counts, so it is a lower bound for each clock value the
    // publisher writes from here on. With the output deleted as well, that run finds no previous
    // serial.
    const unsigned long long t0 = static_cast<unsigned long long>(time(nullptr));
    ASSERT_EQ(unlink(repo.update_config_path().c_str()), 0);

    ASSERT_EQ(publish(""), 0);
    Fields f = fields();
    const unsigned long long t1 = static_cast<unsigned long long>(time(nullptr));
    ASSERT_TRUE(f.has_expires && f.has_serial);
    // The default lifetime is 7 days, 604800 seconds. The publisher reads the clock somewhere
    // between t0 and t1, so both bounds are needed and the test does not depend on how long the
    // run takes.
    EXPECT_GE(f.expires, t0 + 7 * 86400);
    EXPECT_LE(f.expires, t1 + 7 * 86400);
    EXPECT_GE(f.serial, t0);
    EXPECT_LE(f.serial, t1);

    // Published again within the same second: still above the previous one.
    unsigned long long prev = f.serial;
    ASSERT_EQ(publish("--valid-for 2h"), 0);
    f = fields();
    // If the clock has not moved on, the new serial must be the previous one plus one; if it has,
    // the time itself is already higher. Either way it rises strictly.
    EXPECT_GT(f.serial, prev);
    EXPECT_GE(f.expires, t0 + 7200);
    EXPECT_LE(f.expires, static_cast<unsigned long long>(time(nullptr)) + 7200);

    // Not above the previous one: refused, the output stays.
    prev = f.serial;
    const std::string before = slurp(repo.update_config_path());
    // The equal value is tested on purpose: a serial has to be above the previous one, and the
    // same number again is refused just like the 5 below.
    EXPECT_EQ(WEXITSTATUS(publish("--serial " + std::to_string(prev))), 1);
    EXPECT_NE(slurp(repo.dir() + "/err").find("--serial " + std::to_string(prev) + " is not above"),
              std::string::npos);
    EXPECT_EQ(slurp(repo.update_config_path()), before);
    EXPECT_EQ(WEXITSTATUS(publish("--serial 5")), 1);

    // --force publishes it anyway; then the default is the time again.
    ASSERT_EQ(publish("--serial 5 --force --no-expiry"), 0);
    f = fields();
    EXPECT_EQ(f.serial, 5u);
    EXPECT_FALSE(f.has_expires);
    // The previous serial is now 5, so the clock is far above it and the default is the time
    // again, not 6.
    ASSERT_EQ(publish(""), 0);
    EXPECT_GE(fields().serial, t0);

    // A serial far ahead of the clock is taken on by one.
    ASSERT_EQ(publish("--serial 9000000000000"), 0);
    ASSERT_EQ(publish(""), 0);
    EXPECT_EQ(fields().serial, 9000000000001u);

    // The previous document is read whatever key signed it.
    ASSERT_EQ(publish(std::string("--serial 9000000000100 --key ") + CORVANE_DEV_NEXT_PRIVKEY), 0);
    ASSERT_EQ(publish(""), 0);
    EXPECT_EQ(fields().serial, 9000000000101u);

    // A previous serial that cannot be raised, or a previous file that is no
    // document: refused, unless --force.
    ASSERT_EQ(publish("--serial 18446744073709551615"), 0);
    EXPECT_EQ(WEXITSTATUS(publish("")), 1);
    EXPECT_NE(slurp(repo.dir() + "/err").find("largest there is"), std::string::npos);
    // 21 bytes, fewer than the 256 of a signature alone, so there is no document from which a
    // previous serial could be read.
    spit(repo.update_config_path(), "not a signed document");
    EXPECT_EQ(WEXITSTATUS(publish("")), 1);
    EXPECT_NE(slurp(repo.dir() + "/err").find("the previous document is shorter than its signature"),
              std::string::npos);
    EXPECT_EQ(slurp(repo.update_config_path()), "not a signed document");
    // With --force the unreadable file is replaced, and the serial comes from the clock because
    // there is nothing to count on from.
    ASSERT_EQ(publish("--force"), 0);
    EXPECT_GE(fields().serial, t0);

    // Values the options do not take, and --raw, which adds nothing.
    for (const char* args :
         {"--valid-for 0", "--valid-for 7x", "--valid-for ''", "--valid-for -1", "--valid-for 1d --no-expiry",
          "--serial -1", "--serial 18446744073709551616", "--serial ''"})
        EXPECT_EQ(WEXITSTATUS(publish(args)), 2) << args;
    spit(repo.dir() + "/hand.json", "{}");
    for (const char* args : {" --serial 7", " --no-expiry", " --valid-for 1h"}) {
        // Exit status 2 shows that these combinations are refused as a wrong command line. The
        // hand-written document is fine in itself and would be signed without the extra option.
        int st = system((bin + " --raw " + repo.dir() + "/hand.json --key " + CORVANE_DEV_PRIVKEY +
                         " --out " + repo.dir() + "/raw.out" + args + " 2>/dev/null")
                            .c_str());
        EXPECT_EQ(WEXITSTATUS(st), 2) << args;
    }
}

// Each entry's "depends" in the published document ("-" when it has none).
std::map<std::string, std::string> published_depends(const Repo& repo) {
    std::map<std::string, std::string> out;
    Doc doc(verified_document(repo));
    size_t i, n;
    yyjson_val* e;
    yyjson_arr_foreach(yyjson_obj_get(doc.root(), "packages"), i, n, e) {
        yyjson_val* dep = yyjson_obj_get(e, "depends");
        // An entry without the key gives "-" and one with an empty list gives "", two states that
        // the cases below keep apart. With a null dep the inner loop does not run and "-" stays as
        // it is.
        std::string list = dep ? "" : "-";
        size_t j, m;
        yyjson_val* d;
        yyjson_arr_foreach(dep, j, m, d) list += (j ? "," : "") + std::string(yyjson_get_str(d));
        out[str(e, "packageName")] = list;
    }
    return out;
}

// The search resumes one character after the last match, so overlapping matches count too; "aa"
// occurs twice in "aaa". For the warning prefix it is used with, that makes no difference.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A manifest that forgets a dependency between two packages of its release
// would leave every device with a package dpkg cannot configure.
TEST(Publish, ControlFileDependsOnTheReleaseJoinTheManifests) {
    struct Pkg {
        const char* name;
        // An empty listed leaves "depends" out of the manifest entry, while "[]" writes an empty
        // list. The first is published as "-" when nothing is added, the second as "".
        std::string control, listed;  // control lines; the manifest's "depends" (JSON), or empty
    };
    // The rows fix how control fields are merged into "depends". In the cycle row, foo gets bar,
    // then bar gets baz; for baz the edge to foo would close the ring, so baz stays at "-" and a
    // warning tells of it. A cycle that the manifest itself writes is kept, with a warning only.
    struct Case {
        const char* name;
        // The order counts: entries are listed in the manifest in this order, the warnings give
        // their index, and of the edges in a cycle the one from the last entry is the one dropped.
        std::vector<Pkg> pkgs;
        // Example: the manifest lists baz, the control file asks for "bar, baz, other | baz". baz
        // stays first, bar is added behind it, the second baz is not repeated, and the alternative
        // is already met by baz, so the result is "baz,bar".
        std::map<std::string, std::string> want;  // name -> depends as published
        // The number of warnings is compared as well, so an empty list means that the publisher
        // must not warn at all.
        std::vector<std::string> warnings;        // one a line, each found in the publisher's error text
    } cases[] = {
        {"a later entry, versions and qualifiers dropped",
         {{"foo", "Depends: libc6 (>= 2.36), bar:any (>= 1.0)\n", ""}, {"bar", "", ""}},
         {{"foo", "bar"}, {"bar", "-"}},
         {"packages[0] (foo): depends on libc6, which this release does not offer"}},
        {"Pre-Depends first, a folded Depends",
         {{"foo", "Pre-Depends: baz\nDepends: qux (>= 1) | quux,\n bar\n", ""},
          {"bar", "", ""},
          {"baz", "", ""}},
         {{"foo", "baz,bar"}, {"bar", "-"}, {"baz", "-"}},
         {"packages[0] (foo): depends on qux | quux, which this release"}},
        {"the first alternative the release offers",
         {{"foo", "Depends: gone | baz | bar\n", ""}, {"bar", "", ""}, {"baz", "", ""}},
         {{"foo", "baz"}, {"bar", "-"}, {"baz", "-"}},
         {}},
        {"the manifest's own kept first, none twice, an alternative it names is enough",
         {{"foo", "Depends: bar, baz, other | baz\n", R"(["baz"])"}, {"bar", "", "[]"}, {"baz", "", ""}},
         {{"foo", "baz,bar"}, {"bar", ""}, {"baz", "-"}},
         {}},
        {"mutual Depends: the edge that closes the cycle is left out",
         {{"foo", "Depends: bar\n", ""}, {"bar", "Depends: baz\n", ""}, {"baz", "Depends: foo\n", ""}},
         {{"foo", "bar"}, {"bar", "baz"}, {"baz", "-"}},
         {"packages[2] (baz): its dependency on foo is not added to \"depends\": it would close the cycle "
          "baz -> foo -> bar -> baz"}},
        {"another alternative where the first closes a cycle",
         {{"foo", "Depends: bar\n", ""}, {"bar", "Depends: foo | baz\n", ""}, {"baz", "", ""}},
         {{"foo", "bar"}, {"bar", "baz"}, {"baz", "-"}},
         {}},
        {"a virtual package that an entry provides",
         {{"foo", "Depends: mail-transport-agent\n", ""},
          {"postfix", "Provides: mail-transport-agent (= 1)\n", ""}},
         {{"foo", "postfix"}, {"postfix", "-"}},
         {}},
        {"a cycle the manifest writes is kept and named",
         {{"foo", "", R"(["bar"])"}, {"bar", "", R"(["foo"])"}},
         {{"foo", "bar"}, {"bar", "foo"}},
         {"packages[0]: the manifest's \"depends\" form the cycle foo -> bar -> foo"}},
        {"the kernel and corvane entries are in place before any package",
         {{"foo", "Depends: linux-image-test, corvane, foo\n", ""}},
         {{"foo", "-"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo;
        std::string entries;
        for (const Pkg& p : c.pkgs) {
            std::string file = repo.add_deb(p.name, "1", {}, p.control);
            // A comma goes before each entry but the first, and "depends" is written only when the
            // row gives one. The listed text is pasted in as JSON, so its quotes and brackets have
            // to be there already.
            entries += std::string(entries.empty() ? "" : ",") + R"({"file":")" + file + "\"" +
                       (p.listed.empty() ? "" : R"(,"depends":)" + p.listed) + "}";
        }
        // The kernel and corvane entries are added to each row, not just to the last one that
        // depends on them. They must have no effect on the other rows, and in the last one they
        // must count as present without being added to "depends".
        Result r = repo.publish(R"({"packages":[)" + entries + R"(],"kernel":{"file":")" +
                                repo.add_deb("linux-image-test", "6.1") +
                                R"(","version":"6.1#1"},"corvane":{"file":")" +
                                repo.add_deb("corvane", "1.0.14") + R"("}})");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(published_depends(repo), c.want);
        // Counting the program's warning prefix catches a warning that no row expects; the loop
        // after it checks the wording of the expected ones.
        EXPECT_EQ(count_of(r.err, "corvane-publish: warning: "), c.warnings.size()) << r.err;
        for (const std::string& w : c.warnings) EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
    }
}

// The order the publisher adds is the one dpkg needs: a device installs a
// release whose manifest lists the dependent package first and names no
// dependency.
TEST(Publish, DeviceInstallsInTheOrderTheControlFilesAsk) {
    Repo repo;
    // app needs libapp but is listed before it, and the manifest says nothing about that. The
    // order can come only from the control file, through the "depends" that the publisher adds.
    std::string app = repo.add_deb("app", "2.0", {}, "Depends: libapp (>= 2.0)\n");
    std::string lib = repo.add_deb("libapp", "2.0");
    Result p = repo.publish(R"({"packages":[{"file":")" + app + R"("},{"file":")" + lib + R"("}]})");
    ASSERT_EQ(p.status, 0) << p.err;
    sandbox::Device dev;
    sandbox::ServiceOptions o;
    // The service offers the same folder that was just published, so the device reads the signed
    // document and the .deb files exactly as the publisher left them.
    o.repository = repo.dir();
    // Declared after the device it is tied to, so it is destroyed before it.
    sandbox::Service svc(dev, o);
    Result r = dev.run("corvane -u -p 1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The status "ii" means wanted and fully installed; a package that was unpacked but not
    // configured would show other letters. The abbreviation has a third column, blank when there
    // is no error, hence the space before each line end.
    EXPECT_EQ(dev.run("dpkg-query -W -f='${Package} ${Version} ${db:Status-Abbrev}\\n' app libapp").out,
              "app 2.0 ii \nlibapp 2.0 ii \n");
}

// The maker's key pair as tools/README.md makes it: an encrypted private
// key and its public half. Each test makes its own: ctest runs the tests
// that use it at once, and a pair shared in the build tree was read by one
// while the other was still writing it.
struct MakerKeys {
    // Members are initialised in the order of declaration: dir is taken from tmp, and the three
    // paths from dir. Moving tmp or dir further down would build the paths from members that do
    // not exist yet.
    kit::TempDir tmp;
    std::string dir = tmp.path();
    std::string priv = dir + "/maker-private.pem", pub = dir + "/maker-public.pem",
                pass = dir + "/maker.pass";
    MakerKeys() {
        // set -e ends the script at the first command that fails, so an error in the first openssl
        // call is not hidden by the next one. umask 077 keeps the passphrase and the private key
        // readable by the owner alone. openssl takes the first line of the file as the passphrase,
        // without the line end.
        EXPECT_EQ(
            system(("set -e; cd " + sandbox::shell_quote(dir) +
                    "; umask 077; printf 'maker secret\\n' > maker.pass; "
                    "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc "
                    "-pass file:maker.pass -out maker-private.pem 2>/dev/null; "
                    "openssl pkey -in maker-private.pem -passin file:maker.pass -pubout -out maker-public.pem")
                       .c_str()),
            0);
    }
};

TEST(Publish, PassphraseProtectedKey) {
    MakerKeys k;
    Repo repo;
    std::string foo = repo.add_deb("foo", "1");
    std::string manifest = R"({"packages":[{"file":")" + foo + R"("}]})";
    // The same passphrase as in maker.pass, so the file and the environment rows must open the
    // same key. The variables are set in this process and inherited by the publisher it starts.
    setenv("CORVANE_TEST_MAKER_PASS", "maker secret", 1);
    setenv("CORVANE_TEST_WRONG_PASS", "not it", 1);
    struct Case {
        std::vector<std::string> args;
        int status;
        // Successful rows use an empty text, which is found in any output, so one check serves
        // both kinds of row.
        const char* message;
    } cases[] = {
        {{"--key", k.priv, "--key-pass", "file:" + k.pass}, 0, ""},
        {{"--key", k.priv, "--key-pass", "env:CORVANE_TEST_MAKER_PASS"}, 0, ""},
        {{"--key", k.priv}, 1, "the key is encrypted; give its passphrase with --key-pass"},
        {{"--key", k.priv, "--key-pass", "env:CORVANE_TEST_WRONG_PASS"}, 1, "does not open the key"},
        {{"--key", k.priv, "--key-pass", "env:CORVANE_TEST_NO_SUCH_VARIABLE"},
         1,
         "holds no CORVANE_TEST_NO_SUCH"},
        {{"--key", k.priv, "--key-pass", "file:" + k.dir + "/none"}, 1, "none: No such file"},
        {{"--key", k.priv, "--key-pass", "pass:maker secret"}, 1, "takes file:PATH or env:NAME, not pass:"},
        // An unencrypted key needs none and ignores one.
        {{"--key-pass", "file:" + k.pass}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        // Removes what an earlier row published, so that a successful row is verified on its own
        // output. The result is not checked, because before the first row and after a refused one
        // there is nothing to delete.
        unlink(repo.update_config_path().c_str());
        Result r = repo.publish(manifest, "", sandbox::kDevCdnKey, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The last row succeeds without naming a key, so its first argument is --key-pass and the
        // document carries the development key's signature. The public key for the check has to be
        // chosen to match.
        bool signed_by_maker = c.status == 0 && c.args[0] == "--key";
        if (c.status != 0) continue;
        Result v =
            sandbox::host_run({kPublish, "--verify", signed_by_maker ? k.pub : CORVANE_UPDATE_PUBKEY_FILE,
                               repo.update_config_path()});
        EXPECT_EQ(v.status, 0) << v.err;
    }
}

TEST(Publish, VerifyChecksAsTheDeviceDoesAndSummarises) {
    MakerKeys maker;
    Repo repo;
    // foo's control file asks for bar while the manifest below does not mention it, so the
    // "depends: bar" in the summary shows what was published, not what was written by hand.
    std::string foo = repo.add_deb("foo", "1.2-3", {}, "Depends: bar\n"), bar = repo.add_deb("bar", "2:0.9");
    std::string kern = repo.add_deb("linux-image-test", "6.1.99-1"),
                pre = repo.add_file("scripts/pre.sh", "x");
    ASSERT_EQ(repo.publish(R"({"branchId":7,"packages":[{"file":")" + foo + R"(","reboot":2},{"file":")" +
                           bar + R"("}],"kernel":{"file":")" + kern +
                           R"(","version":"6.1.99#1"},"preupdate":{"file":")" + pre + R"("}})")
                  .status,
              0);
    // Kept to show at the end that --verify only reads: the file must be the same byte for byte
    // after the check.
    std::string published = slurp(repo.update_config_path());
    Result v =
        sandbox::host_run({kPublish, "--verify", CORVANE_UPDATE_PUBKEY_FILE, repo.update_config_path()});
    EXPECT_EQ(v.status, 0) << v.err;
    // The expected text is compared whole up to and including "expires: ", which is 9 characters
    // long, because the date that follows differs from run to run. Reboot value 2 appears as
    // "(restarts the device)", the kernel with the manifest's version text, and of the scripts
    // only the one in the manifest is named.
    EXPECT_EQ(v.out.substr(0, v.out.rfind("expires: ") + 9),
              repo.update_config_path() + ": signature good (" + CORVANE_UPDATE_PUBKEY_FILE +
                  ")\n"
                  "branchId: 7\n"
                  "packages: 2\n"
                  "  foo 1.2-3  depends: bar (restarts the device)\n"
                  "  bar 2:0.9\n"
                  "kernel: linux-image-test 6.1.99#1\n"
                  "scripts: preupdate\n"
                  "serial: " +
                  std::to_string(sandbox::published_serial(repo)) +
                  "\n"
                  "expires: ");
    // Seven days ahead as published, six and a fraction once a second has gone.
    EXPECT_TRUE(v.out.find(" UTC (in 7 days)\n") != std::string::npos ||
                v.out.find(" UTC (in 6 days)\n") != std::string::npos)
        << v.out;
    EXPECT_EQ(slurp(repo.update_config_path()), published) << "the checked file is left as it was";

    // The dates in the rows are set from this moment. The future one adds 600 seconds to three
    // days so that it still counts as 3 whole days when the program runs a little later; the past
    // one lies 7200 seconds back, which is reported as 2 hours.
    long long now = static_cast<long long>(time(nullptr));
    struct Case {
        const char* name;
        // The order of the rows matters: those with an empty document check the file published
        // above, so they have to come before the first row that overwrites it.
        std::string document;  // signed with the development key; empty: the published file
        std::string keys;
        int status;
        std::vector<std::string> out;  // lines found on standard output
        const char* err;
    } cases[] = {
        {.name = "another key",
         .document = "",
         .keys = maker.pub,
         .status = 1,
         .out = {},
         .err = "the signature does not verify against"},
        {.name = "a file that is no key",
         .document = "",
         .keys = repo.dir() + "/manifest.json",
         .status = 1,
         .out = {},
         .err = "holds no PEM public key"},
        {.name = "missing key file",
         .document = "",
         .keys = repo.dir() + "/none.pem",
         .status = 1,
         .out = {},
         .err = "none.pem: No such file"},
        {.name = "serial and a future expiry",
         .document = R"({"serial":42,"expires":)" + std::to_string(now + 3 * 86400 + 600) + "}",
         .keys = CORVANE_UPDATE_PUBKEY_FILE,
         .status = 0,
         .out = {"packages: 0\n", "serial: 42\n", "UTC (in 3 days)\n"},
         .err = ""},
        {.name = "expired",
         .document = R"({"expires":)" + std::to_string(now - 7200) + "}",
         .keys = CORVANE_UPDATE_PUBKEY_FILE,
         .status = 1,
         .out = {"(expired 2 hours ago)\n"},
         .err = "devices refuse it; publish again"},
        {.name = "serial of the wrong type",
         .document = R"({"serial":"42"})",
         .keys = CORVANE_UPDATE_PUBKEY_FILE,
         .status = 1,
         .out = {},
         .err = "\"serial\" is not an unsigned integer"},
        {.name = "not JSON",
         .document = "{\"packages\":[",
         .keys = CORVANE_UPDATE_PUBKEY_FILE,
         .status = 1,
         .out = {},
         .err = "the signed document is not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.document.empty()) {
            // publish_raw signs even a broken document, so the signature is good in these rows and
            // a refusal must come from the checks that follow it: the JSON, the type of the
            // serial, the expiry.
            ASSERT_EQ(repo.publish_raw(c.document).status, 0);
        }
        Result r = sandbox::host_run({kPublish, "--verify", c.keys, repo.update_config_path()});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // The expired row expects its line on standard output although the status is 1, so the
        // summary is still printed when the document is refused for its age.
        for (const std::string& line : c.out) EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The keyring as a device holds it: a document signed by its second key
    // (the key a maker rotates to) verifies too.
    ASSERT_EQ(repo.publish_raw(R"({"serial":43})", CORVANE_DEV_NEXT_PRIVKEY).status, 0);
    Result next =
        sandbox::host_run({kPublish, "--verify", CORVANE_UPDATE_PUBKEY_FILE, repo.update_config_path()});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("serial: 43\n"), std::string::npos) << next.out;
    // A file cut short of its signature.
    spit(repo.dir() + "/short", std::string(255, 'x'));
    // The file has 255 bytes, one fewer than a signature. That is the largest size that must be
    // refused for its length, before anything is split off or verified.
    Result s = sandbox::host_run({kPublish, "--verify", CORVANE_UPDATE_PUBKEY_FILE, repo.dir() + "/short"});
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.err.find("shorter than its 256-byte signature"), std::string::npos) << s.err;
}

}  // namespace
