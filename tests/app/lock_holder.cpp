// Holds the run lock the way another updater instance would, until killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "/run/vark_corvane.pid";
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return 1;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0) return 1;
    printf("%d\n", static_cast<int>(getpid()));
    fflush(stdout);
    pause();
    return 0;
}
