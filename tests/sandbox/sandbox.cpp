/*
 * Drives the sandbox script from C++ so that tests can create, fill, run and destroy devices.
 * Calls on a Device become an argument list for sandbox_cmd, which forks, runs the script and
 * hands back its exit status and output as a Result. A Device's only state is the folder path the
 * script printed when making it; that path goes along with later calls and is destroyed with the
 * object. Creating, seeding and writing throw on failure, while read, exists and run leave a
 * failure to the caller.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sandbox/kit.h"

namespace sandbox {

namespace {

using kit::slurp;

// The empty file mkstemp makes stays in place to reserve the unique name; tag is only added to the
// returned text, so no file of that longer name is created here.
std::string temp_path(const char* tag) {
    char tmpl[] = "/tmp/corvane-sbxio.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return std::string(tmpl) + tag;
}

}  // namespace

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so a quote closes the text, adds an escaped
        // quote and reopens it: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The child's streams are files, not pipes, so the parent can just wait: large output cannot fill
// a pipe and block the child.
Result sandbox_cmd(const std::vector<std::string>& args, const std::string& stdin_data) {
    std::string base = temp_path("");
    std::string in_path = base + ".in", out_path = base + ".out", err_path = base + ".err";
    {
        // The inner scope closes the stream, so the input is on file before the child opens it.
        std::ofstream in(in_path, std::ios::binary);
        in << stdin_data;
    }
    Result r;
    // Everything the child needs is made before the fork: a test program may
    // have other threads (transfers, the speed reporter), and a child that
    // allocates can wait for ever on a lock one of them held at the fork.
    std::string script = CORVANE_SANDBOX;
    std::vector<std::string> copy = args;
    // These pointers refer into script and copy, which must stay unchanged until execv.
    std::vector<char*> argv;
    argv.push_back(script.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(script.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and buffers inherited from
        // the parent.
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    // A child killed by signal 9 gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    unlink(base.c_str());
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

Device::Device() {
    Result r = sandbox_cmd({"new"});
    if (r.status != 0) throw std::runtime_error("sandbox new failed: " + r.err);
    dir_ = r.out.substr(0, r.out.find('\n'));
    Result i = sandbox_cmd({"install", dir_, CORVANE_BIN, "/usr/bin/corvane"});
    if (i.status != 0) throw std::runtime_error("sandbox install failed: " + i.err);
}

// Installs no program, since the copied files bring their own.
Device::Device(CopyTag, const std::string& from_dir) {
    Result r = sandbox_cmd({"new", "--from", from_dir});
    if (r.status != 0) throw std::runtime_error("sandbox new --from failed: " + r.err);
    dir_ = r.out.substr(0, r.out.find('\n'));
}

std::unique_ptr<Device> Device::copy_of(const Device& from) {
    // The constructor is private, out of make_unique's reach.
    return std::unique_ptr<Device>(new Device(CopyTag{}, from.dir_));
}

Device::~Device() {
    if (!dir_.empty()) sandbox_cmd({"destroy", dir_});
}

void Device::seed(const std::string& host_src, const std::string& dev_path) {
    Result r = sandbox_cmd({"seed", dir_, host_src, dev_path});
    if (r.status != 0) throw std::runtime_error("sandbox seed failed: " + r.err);
}

void Device::write(const std::string& dev_path, const std::string& content, mode_t mode, uid_t uid,
                   gid_t gid) {
    char m[16];
    // The mode goes to chmod as octal digits: 0644 becomes 644.
    snprintf(m, sizeof m, "%o", static_cast<unsigned>(mode));
    std::string q = shell_quote(dev_path);
    std::string cmd = "mkdir -p \"$(dirname " + q + ")\" && cat > " + q + " && chmod " + m + " " + q +
                      " && chown " + std::to_string(uid) + ":" + std::to_string(gid) + " " + q;
    Result r = sandbox_cmd({"run", dir_, "--", "/bin/sh", "-c", cmd}, content);
    if (r.status != 0) throw std::runtime_error("sandbox write failed: " + r.err);
}

std::string Device::read(const std::string& dev_path) {
    // A failed cat is not reported, so a missing file reads like an empty one.
    return sandbox_cmd({"run", dir_, "--", "/bin/cat", dev_path}).out;
}

bool Device::exists(const std::string& dev_path) {
    // test -e follows links, so -L is needed to find a dangling one.
    return sandbox_cmd(
               {"run", dir_, "--", "/bin/sh", "-c", "test -e \"$1\" || test -L \"$1\"", "sh", dev_path})
               .status == 0;
}

Result Device::run(const std::string& shell_cmd, const std::string& user, const std::string& stdin_data) {
    std::vector<std::string> args = {"run", dir_};
    if (!user.empty()) {
        args.push_back("-u");
        args.push_back(user);
    }
    args.insert(args.end(), {"--", "/bin/sh", "-c", shell_cmd});
    return sandbox_cmd(args, stdin_data);
}

long long Device::kill_when_file_reaches(const std::string& shell_cmd, const std::string& dev_path,
                                         long long bytes) {
    // setsid makes the shell a group leader and exec keeps its pid, so the number written names
    // the whole group.
    Result start = run("setsid sh -c 'echo $$ > /run/sandbox-session; exec \"$0\" -c \"$1\"' /bin/sh " +
                       shell_quote(shell_cmd) + " </dev/null >/dev/null 2>&1 &");
    if (start.status != 0) return -1;
    // Waits for the event (the bytes on disk), looking twenty times a second.
    Result r =
        run("while [ ! -s /run/sandbox-session ]; do sleep 0.05; done; g=$(cat /run/sandbox-session); "
            "for i in $(seq 1 6000); do s=$(stat -c %s " +
            shell_quote(dev_path) + " 2>/dev/null || echo 0); [ \"$s\" -ge " + std::to_string(bytes) +
            " ] && break; sleep 0.05; done; /bin/kill -KILL -- -$g; "
            "while /bin/kill -0 -- -$g 2>/dev/null; do sleep 0.05; done; rm -f /run/sandbox-session; "
            "echo $s");
    if (r.status != 0 || r.out.empty()) return -1;
    long long size = std::stoll(r.out);
    return size >= bytes ? size : -1;
}

std::vector<std::string> Device::reboots() {
    std::vector<std::string> lines;
    std::istringstream in(sandbox_cmd({"reboots", dir_}).out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

}  // namespace sandbox
