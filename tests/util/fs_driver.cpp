// Runs rm_dir inside a sandbox device while another user attacks the tree.
//
//   fs_driver swap UID SUB TARGET TOP
//
// A child with the given user id waits for the first deletion inside the
// directory SUB, then renames SUB away (to SUB.away) and puts a symbolic link
// to TARGET in its place, as a user who owns SUB can. Meanwhile the driver,
// as root, calls rm_dir(TOP). Prints "rm_dir=R swapped=S" (S 1 when the
// child made the swap).
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/util.h"

namespace {

int attacker(uid_t uid, const std::string& sub, const std::string& target, int ready) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return 3;
    int in = inotify_init1(IN_CLOEXEC);
    if (in < 0 || inotify_add_watch(in, sub.c_str(), IN_DELETE) < 0) return 4;
    if (write(ready, "r", 1) != 1) return 5;
    alignas(inotify_event) char buf[4096];
    if (read(in, buf, sizeof buf) <= 0) return 6;
    std::string away = sub + ".away";
    if (rename(sub.c_str(), away.c_str()) != 0) return 7;
    if (symlink(target.c_str(), sub.c_str()) != 0) return 8;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 || strcmp(argv[1], "swap") != 0) {
        fprintf(stderr, "usage: fs_driver swap UID SUB TARGET TOP\n");
        return 2;
    }
    uid_t uid = static_cast<uid_t>(atol(argv[2]));
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 2;
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) _exit(attacker(uid, argv[3], argv[4], p[1]));
    close(p[1]);
    char c;
    if (read(p[0], &c, 1) != 1) {
        waitpid(pid, nullptr, 0);
        fprintf(stderr, "fs_driver: the attacker did not start\n");
        return 2;
    }
    int rc = rm_dir(argv[5]);
    // The child wakes at the first deletion inside SUB; a walk that never
    // deleted there leaves it waiting.
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i) usleep(10000);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    bool swapped = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    printf("rm_dir=%d swapped=%d\n", rc, swapped ? 1 : 0);
    return 0;
}
