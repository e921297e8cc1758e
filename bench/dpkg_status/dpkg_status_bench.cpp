// Reads a generated status file of 50,000 packages with parse_deb_list's
// path variant, and lists the same file with "dpkg-query --admindir=DIR -W"
// as a whole process, in one run; prints the best time of each and the
// ratio ours / dpkg-query (goal: at most 1.0).
//
// The file lives in a temporary admin directory that is removed at the end;
// the machine's own dpkg database is never used.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "figure.h"
#include "packages/dpkg_status.h"
#include "runtime/state.h"

// Measures an in-process parse of a package status file against a whole dpkg-query process reading
// the same data. A synthetic file is written first, then one untimed pass of each side warms the
// cache and lets main compare the dpkg-query listing with g_deb_list, the global map the parser
// fills. The timed rounds then alternate the two, emptying the map before each parse. Failures are
// remembered rather than acted on at once, so the figures are still printed and the temporary
// files still removed.
extern char** environ;

namespace {

constexpr int kPackages = 50000;
constexpr int kRounds = 5;

// Indexed by i % 8 and, for the words below, i % 10, so the moduli must change along with the
// array lengths.
const char* const kSections[] = {"admin", "libs", "utils", "net", "devel", "python", "perl", "misc"};
const char* const kWords[] = {"core",    "util", "data", "common", "tools",
                              "runtime", "bin",  "doc",  "dev",    "plugin"};

// Mixes version forms by the divisors of i, so epochs, tildes and missing revisions all occur.
// Package 1 gets a plain form such as 7.3-4, while package 0 matches every divisor and looks like
// 1:4.12.150~rc3+deb12u2, with no dash part because 0 % 5 is 0.
std::string make_version(std::mt19937& rng, int i) {
    std::ostringstream v;
    if (i % 11 == 0) v << (1 + i % 3) << ":";
    v << rng() % 20 << "." << rng() % 40;
    if (i % 3 == 0) v << "." << rng() % 200;
    if (i % 17 == 0) v << "~rc" << rng() % 5;
    if (i % 5 != 0) v << "-" << 1 + rng() % 9;
    if (i % 7 == 0) v << "+deb12u" << 1 + rng() % 4;
    return v.str();
}

// A file in dpkg's own layout, with the fields a real one has in its order.
void write_status(const std::string& path) {
    // A fixed seed makes the file identical from run to run.
    std::mt19937 rng(4242);
    std::ofstream out(path);
    for (int i = 0; i < kPackages; ++i) {
        const char* word = kWords[i % 10];
        std::string name = std::string("lib") + word + std::to_string(i);
        // Every fiftieth package, 1,000 in all, is on hold; it is still installed, so it must
        // appear in both listings.
        const char* status = i % 50 == 0 ? "hold ok installed" : "install ok installed";
        out << "Package: " << name << "\nStatus: " << status
            << "\nPriority: optional\nSection: " << kSections[i % 8] << "\nInstalled-Size: " << rng() % 100000
            << "\nMaintainer: Appliance Developers <dev@example.invalid>\nArchitecture: all\n";
        if (i % 3 == 0) out << "Multi-Arch: foreign\n";
        if (i % 4 == 0) out << "Source: " << word << "-src" << i / 4 << "\n";
        out << "Version: " << make_version(rng, i) << "\n";
        // Dependencies point only at earlier packages, with names rebuilt by the same word rule:
        // libdoc7 depends on libbin6 and libcommon3. Package 0 has nothing before it and gets no
        // such field.
        if (i > 0)
            out << "Depends: lib" << kWords[(i - 1) % 10] << i - 1 << " (>= 0.1), lib" << kWords[i / 2 % 10]
                << i / 2 << "\n";
        if (i % 10 == 0)
            out << "Conffiles:\n /etc/" << name << "/main.conf 0123456789abcdef0123456789abcdef\n /etc/"
                << name << "/extra.conf fedcba9876543210fedcba9876543210\n";
        out << "Description: " << word << " library number " << i << "\n";
        for (int l = 0; l < 5; ++l)
            out << " This package provides the " << word << " parts of component " << i << ", line " << l
                << " of its long description.\n";
        // A lone dot stands for a blank line inside the description; a truly empty line would end
        // the package's entry.
        out << " .\n More text after a paragraph break.\n";
        if (i % 2 == 0) out << "Homepage: https://example.invalid/" << name << "\n";
        out << "\n";
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One whole dpkg-query process; its listing goes to out_path.
int run_dpkg_query(const std::string& admindir, const std::string& out_path, const std::string& err_path) {
    // Kept in a named string because argv points into it until the spawn is done.
    std::string opt = "--admindir=" + admindir;
    char* argv[] = {const_cast<char*>("dpkg-query"), const_cast<char*>(opt.c_str()), const_cast<char*>("-W"),
                    nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_TRUNC makes each run start with empty files, so the listing never holds lines from an
    // earlier round.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int rc = posix_spawnp(&pid, "dpkg-query", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns an error number instead of setting errno. A failed spawn, a failed wait
    // and death by a signal all come back as -1, apart from real exit codes.
    if (rc != 0) return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

}  // namespace

int main() {
    // mkdtemp replaces the X characters in place, so this must be a writable array; dir points
    // into it.
    char dir_template[] = "/tmp/dpkg_status_bench.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string admindir = dir;
    const std::string status = admindir + "/status";
    const std::string listing = admindir + "/listing";
    const std::string errors = admindir + "/errors";
    write_status(status);

    int failed = 0;
    // Warm the page cache, and check both see the same packages.
    if (run_dpkg_query(admindir, listing, errors) != 0) {
        fprintf(stderr, "dpkg-query failed\n");
        failed = 1;
    }
    std::ifstream err_in(errors);
    std::string err_line;
    // Any line on the error stream counts as a failure, even when dpkg-query exits with 0, since a
    // complaint would mean the generated file is malformed.
    if (std::getline(err_in, err_line)) {
        fprintf(stderr, "dpkg-query complained: %s\n", err_line.c_str());
        failed = 1;
    }
    // Peak memory only ever rises, so the growth caused by parsing has to be taken around the
    // first read, before later rounds reuse memory.
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    parse_deb_list_from(status.c_str());
    getrusage(RUSAGE_SELF, &after);
    size_t listed = 0, mismatched = 0;
    std::ifstream list_in(listing);
    std::string line;
    while (std::getline(list_in, line)) {
        ++listed;
        size_t tab = line.find('\t');
        auto it = g_deb_list.find(line.substr(0, tab));
        // Each listing line is a name, a tab and a version. A line without a tab, an unknown name
        // or a differing version counts once as a mismatch.
        if (tab == std::string::npos || it == g_deb_list.end() || it->second != line.substr(tab + 1))
            ++mismatched;
    }
    // Both counts are checked as well, because a package missing from the listing would produce no
    // mismatch.
    if (listed != kPackages || g_deb_list.size() != kPackages || mismatched != 0) {
        fprintf(stderr, "listings differ: dpkg-query %zu, ours %zu, %zu mismatched\n", listed,
                g_deb_list.size(), mismatched);
        failed = 1;
    }

    double ours = 1e30, peer = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        // Emptied before the clock starts, so each parse fills an empty map and freeing the old
        // entries isn't timed.
        g_deb_list.clear();
        auto t0 = std::chrono::steady_clock::now();
        if (parse_deb_list_from(status.c_str()) != 1) failed = 1;
        ours = std::min(ours, seconds_since(t0));

        // The peer's time runs from spawn to exit, including process start and writing the
        // listing.
        t0 = std::chrono::steady_clock::now();
        if (run_dpkg_query(admindir, listing, errors) != 0) failed = 1;
        peer = std::min(peer, seconds_since(t0));
    }

    struct rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    // For children, ru_maxrss is that of the largest one waited for, so it covers all the
    // dpkg-query runs.
    getrusage(RUSAGE_CHILDREN, &children);
    // Opening at the end makes tellg give the file size, shown in units of 1,000,000 bytes.
    std::ifstream size_in(status, std::ios::ate | std::ios::binary);
    printf("status file: %d packages, %.1f MB; best of %d rounds\n", kPackages, size_in.tellg() / 1e6,
           kRounds);
    printf(
        "parse_deb_list_from:        %8.2f ms (peak RSS %ld KB; the first read grew it by %ld KB with the "
        "map's %zu entries)\n",
        ours * 1e3, self.ru_maxrss, after.ru_maxrss - before.ru_maxrss, g_deb_list.size());
    printf("dpkg-query --admindir -W:   %8.2f ms (peak RSS %ld KB)\n", peer * 1e3, children.ru_maxrss);
    printf("ratio ours / dpkg-query: %.3f (goal: at most 1.0)\n", ours / peer);
    bench::ratio_figure(
        "status file of " + std::to_string(kPackages) + " packages: parse_deb_list_from / dpkg-query -W",
        bench::fmt("%.2f ms", ours * 1e3), bench::fmt("%.2f ms", peer * 1e3), ours / peer, 1.0);

    // rmdir removes only an empty directory, so the files go first.
    unlink(status.c_str());
    unlink(listing.c_str());
    unlink(errors.c_str());
    rmdir(dir);
    // Reflects failed runs and differing listings only; a ratio above the goal doesn't change it.
    return failed;
}
