// Runs the machine's own "dpkg --compare-versions" (read-only) for tests that
// hold our version order against dpkg's. Several comparisons run at once.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace dpkg_cli {

struct Query {
    std::string a;
    std::string relation;  // lt, eq, gt, ...
    std::string b;
};

struct Answer {
    int status = -1;  // 0 relation holds, 1 it does not, 2 a version was rejected
    std::string err;  // dpkg's standard error
};

// dpkg's messages in English, whatever this machine's locale.
inline std::vector<std::string> c_locale_env() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "LC_", 3) == 0 || strncmp(*e, "LANG", 4) == 0) continue;
        env.emplace_back(*e);
    }
    env.emplace_back("LC_ALL=C");
    return env;
}

struct Child {
    pid_t pid = -1;
    int err_fd = -1;
};

inline Child spawn(const Query& q, const std::vector<std::string>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> argv = {const_cast<char*>("dpkg"),      const_cast<char*>("--compare-versions"),
                               const_cast<char*>("--"),  // versions may start with '-'
                               const_cast<char*>(q.a.c_str()), const_cast<char*>(q.relation.c_str()),
                               const_cast<char*>(q.b.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Child c;
    int rc = posix_spawnp(&c.pid, "dpkg", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot run dpkg");
    }
    c.err_fd = fds[0];
    return c;
}

inline Answer collect(const Child& c) {
    Answer a;
    char buf[512];
    ssize_t n;
    while ((n = read(c.err_fd, buf, sizeof buf)) > 0) a.err.append(buf, n);
    close(c.err_fd);
    int st = 0;
    if (waitpid(c.pid, &st, 0) == c.pid && WIFEXITED(st)) a.status = WEXITSTATUS(st);
    return a;
}

// Answers in the order of the queries. A child's few bytes of messages fit
// the pipe, so children never block while they wait to be collected.
inline std::vector<Answer> run(const std::vector<Query>& queries, size_t parallel = 4) {
    const std::vector<std::string> env = c_locale_env();
    std::vector<Answer> answers;
    answers.reserve(queries.size());
    for (size_t i = 0; i < queries.size(); i += parallel) {
        std::vector<Child> batch;
        for (size_t j = i; j < queries.size() && j < i + parallel; ++j)
            batch.push_back(spawn(queries[j], env));
        for (const Child& c : batch) answers.push_back(collect(c));
    }
    return answers;
}

inline Answer run_one(const std::string& a, const std::string& rel, const std::string& b) {
    return run({{a, rel, b}}, 1).front();
}

}  // namespace dpkg_cli
