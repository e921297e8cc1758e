#include "app/update_run.h"

#include <cstdio>
#include <string>

#include "app/device_query.h"

int update_run(RunFlags&, int, char**) {
    // The device describes itself before it asks the update service
    // anything; the query follows the service's base URL.
    const std::string query = build_device_query();
    (void)query;
    fprintf(stderr, "corvane: the update run is not built yet.\n");
    return 1;
}
