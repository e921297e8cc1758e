// The watcher's record of the runs it started: one JSON line a run.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace watch {

struct HistoryEntry {
    time_t start = 0;
    std::vector<std::string> args;  // corvane's, as the caller gave them
    std::string result;             // "succ", "fail", "none" (no result came) or "interrupted"
    std::string text;               // the outcome as the watcher showed it
    uint32_t error_code = 0;        // with "fail"
    int status = 0;                 // the watcher's exit status
    double seconds = 0;
};

// The entry's JSON text and a newline.
std::string history_line(const HistoryEntry& e);

// Appends line to the file at path with one write, creating the file (and
// its folder) as root's, mode 0644. Runs may overlap (a check beside an
// update): each line goes in whole. A failure is silent: the history never
// changes what the run shows or its status.
void append_history(const char* dir, const char* path, const std::string& line);

// The last entry of the file at path, as a person reads it. false (with
// text saying why) when there is none or it cannot be read.
bool describe_last(const char* path, std::string& text);

}  // namespace watch
