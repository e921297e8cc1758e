// Process-wide state of one updater run. Written by the command line, the
// package reader, the planner and the installer; read everywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

extern int32_t g_op;           // 0 check, 1 update (-u), 2 repair (-f)
extern const char* g_reqid;    // request id echoed in every message
extern int32_t g_output_pipe;  // descriptor of the message pipe
extern bool g_no_verify;       // signature and digest checks off
extern int32_t g_lockfile_fd;  // run-lock file, -1 until taken

extern std::map<std::string, std::string> g_deb_list;  // installed name -> version
extern std::map<std::string, int> g_deb_updated_list;  // settled in this planner call

extern int64_t g_install_size;                // base of the overall percentage
extern int64_t g_completed_size;              // bytes counted as done
extern uint64_t g_install_need_space;         // disk space the plan needs
extern std::atomic<uint64_t> g_report_bytes;  // downloaded, not yet reported

// The overall percentage ("totalPercent"): (g_completed_size + bytes in
// progress) * 100 / (2 * g_install_size), truncated; 0 while g_install_size
// is not above 0. Never negative, at most INT_MAX, whatever the sizes.
// Whole bytes (the installer, the dpkg progress poll):
int total_percent(int64_t in_progress);
// In double precision, as the download progress callback gets its count:
int total_percent_download(double dlnow);
