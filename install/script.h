// Maintenance scripts of the update-config ("preupdate", "postupdate",
// "fixapt").
#pragma once

// Downloads the script once, checks its digest, and runs it with its
// standard streams on /dev/null. 0 when it ran and exited with 0; -1 when
// its download or digest failed; otherwise what forkexecvp returned. name
// is the update-config key, the name in error messages.
int do_script(const char* url, const char* sign, const char* dlkey, const char* name);
