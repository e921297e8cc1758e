// Test-only program run inside a device: prints the update query the
// updater builds ("query"), the machine id and its length ("mi"), or the
// UUID text between brackets ("guid").
#include <cstdio>
#include <cstring>

#include "app/device_query.h"
#include "util/guid.h"

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "mi") == 0) {
        char id[48];
        memset(id, '#', sizeof id);
        int n = internal_get_machine_id(id);
        printf("%d %s\n", n, id);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "guid") == 0) {
        char buf[40] = "untouched";
        util::mkguidstr(buf);
        printf("[%s]\n", buf);
        return 0;
    }
    printf("%s\n", build_device_query().c_str());
    return 0;
}
