// The update run that follows start-up: query, update-config, then check,
// update or repair mode.
#pragma once

struct RunFlags {
    bool check_only = true;
    bool repair = false;
    bool test_service = false;
    bool no_self_update = false;
    bool hotfix_service = false;
};

// Returns the process exit status.
int update_run(RunFlags& flags, int argc, char** argv);
