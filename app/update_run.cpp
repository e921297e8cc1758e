#include "app/update_run.h"

#include <cstdio>

int update_run(RunFlags&, int, char**) {
    fprintf(stderr, "corvane: the update run is not built yet.\n");
    return 1;
}
