// Hashing and signature checking against the command-line tools that do the
// same job, on the same files, in one run:
//   file_sha256 (1 GiB)   vs  sha256sum
//   rsa_verify  (64 MiB)  vs  openssl dgst -sha256 -verify
// Inputs are generated in a scratch folder (default /dev/shm, or the first
// argument) and deleted at the end. Each side runs several times,
// interleaved, after one warm-up; the best time of each is compared.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "figure.h"
#include "sandbox/kit.h"
#include "util/ez_openssl.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times in-process hashing and signature checks against child processes doing the same work. Each
// section of main makes its input, passes two closures to compare, which times them through this
// function on a steady clock, and hands the resulting Pair to report. Result codes are gathered in
// variables the closures capture, so main looks at them only after compare returns. The signature
// section needs its key pair and signature on disk before its timing starts.
double seconds(const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs a program with its standard output discarded; its exit status.
int run(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        // Both output streams go to /dev/null, so messages from a failing tool are lost and only
        // its exit status tells.
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached only if exec failed; _exit keeps the child from flushing stdio buffers copied
        // from the parent.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void make_file(const std::string& path, size_t size) {
    // The fixed seed gives the same bytes on every run, so results stay comparable. The last write
    // is trimmed to the size asked for: 1.5 MiB would go out as 1 MiB, then 0.5 MiB.
    std::mt19937_64 gen(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream f(path, std::ios::binary);
    for (size_t done = 0; done < size; done += block.size() * 8) {
        for (auto& w : block) w = gen();
        f.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min(size - done, block.size() * 8)));
    }
}

struct Pair {
    // Larger than any real timing, so the first round's std::min replaces it.
    double ours = 1e9, peer = 1e9;
};

Pair compare(int rounds, const std::function<void()>& ours, const std::function<void()>& peer) {
    // These untimed calls still run the closures' side effects, so a failure during warm-up also
    // reaches the caller's result code.
    ours();
    peer();
    Pair best;
    for (int i = 0; i < rounds; ++i) {
        best.ours = std::min(best.ours, seconds(ours));
        best.peer = std::min(best.peer, seconds(peer));
    }
    return best;
}

void report(const char* what, const char* ours, const char* peer, double mib, const Pair& p) {
    printf("%s\n", what);
    printf("  %-34s %8.3f s  %8.1f MiB/s\n", ours, p.ours, mib / p.ours);
    printf("  %-34s %8.3f s  %8.1f MiB/s\n", peer, p.peer, mib / p.peer);
    // Below 1 means our side was faster: 0.4 s against 0.5 s gives 0.800.
    printf("  ratio (ours / peer)               %8.3f\n", p.ours / p.peer);
    bench::ratio_figure(std::string(what) + ": " + ours + " / " + peer, bench::fmt("%.3f s", p.ours),
                        bench::fmt("%.3f s", p.peer), p.ours / p.peer, 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string base = argc > 1 ? argv[1] : "/dev/shm";
    std::string dir = base + "/corvane-digest-bench." + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    int status = 0;

    // file_sha256 vs sha256sum on a 1 GiB file.
    {
        std::string big = dir + "/big.bin";
        make_file(big, size_t(1) << 30);
        unsigned char md[32];
        int rc = 0;
        Pair p = compare(
            5, [&] { file_sha256(big.c_str(), md); },
            [&] {
                rc |= run({"sha256sum", big});
            });
        if (rc != 0) {
            fprintf(stderr, "sha256sum failed\n");
            status = 1;
        }
        report("SHA-256 of a 1 GiB file", "file_sha256", "sha256sum", 1024.0, p);
        std::filesystem::remove(big);
    }

    // rsa_verify vs openssl dgst -verify on a 64 MiB document.
    {
        std::string doc = dir + "/doc.bin", key = dir + "/key.pem", pub = dir + "/pub.pem",
                    sig = dir + "/doc.sig";
        make_file(doc, size_t(64) << 20);
        if (run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                 key}) != 0 ||
            run({"openssl", "pkey", "-in", key, "-pubout", "-out", pub}) != 0 ||
            run({"openssl", "dgst", "-sha256", "-sign", key, "-out", sig, doc}) != 0) {
            fprintf(stderr, "openssl could not make the key or the signature\n");
            std::filesystem::remove_all(dir);
            return 1;
        }
        std::string pem = kit::slurp(pub), signature = kit::slurp(sig);
        int ours_rc = 0, peer_rc = 0;
        Pair p = compare(
            15,
            [&] {
                ours_rc |=
                    rsa_verify(pem.c_str(), doc.c_str(),
                               reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
            },
            [&] {
                peer_rc |= run({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig, doc});
            });
        if (ours_rc != 0 || peer_rc != 0) {
            fprintf(stderr, "a verification failed (rsa_verify %d, openssl %d)\n", ours_rc, peer_rc);
            status = 1;
        }
        report("RSA-2048 SHA-256 signature over a 64 MiB document", "rsa_verify",
               "openssl dgst -sha256 -verify", 64.0, p);
    }

    std::filesystem::remove_all(dir);
    return status;
}
