// What a person (or a script, with --json) sees of corvane's records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/corvane-watch/catalogue.h"
#include "tools/corvane-watch/record_reader.h"

namespace watch {

enum class Mode {
    kJson,   // one record's JSON text a line
    kLines,  // one plain line an event, for logs and pipes
    kBars,   // progress bars redrawn in place, for a terminal
};

class View {
public:
    // check_mode: corvane was started without -u or -f, so its last record
    // is the result document. width: terminal columns (bars only).
    View(Mode mode, bool check_mode, int width = 80);

    // Shows one record, appending the text to out. false when the record is
    // not a JSON object; error then says so with the record's offset.
    bool record(const Record& r, std::string& out, std::string& error);
    // One line of corvane's own diagnostics (no newline at its end), among
    // the bars on a terminal.
    void diagnostic(const std::string& line, std::string& out);
    // The same line where no bars are (standard error when it is not the
    // terminal): never a terminal sequence.
    static void plain_diagnostic(const std::string& line, std::string& out) { out += "  | " + line + "\n"; }
    // Ends the view once corvane has exited and both its pipes have closed:
    // the result below the bars, the last thing shown. After a failure
    // last_diagnostic (when not empty) follows it; exit_status is corvane's,
    // named when no result came.
    void finish(const std::string& last_diagnostic, int exit_status, std::string& out);
    // A last line below the bars when the watching stops early.
    void final_line(const std::string& line, std::string& out);

    bool saw_result() const { return saw_result_; }
    // What the run came to, as finish shows it without "result: "; empty
    // before a result. failed(): a failure record was the result, with
    // error_code() its code.
    const std::string& result_text() const { return result_; }
    bool failed() const { return failed_; }
    uint32_t error_code() const { return error_code_; }

private:
    enum class Stage { kDownload, kVerify, kInstall, kDone, kFailed };
    struct Package {
        std::string name;
        Stage stage = Stage::kDownload;
        unsigned percent = 0;
        bool shown = false;  // a download line was written for it
    };

    Package& package(const std::string& name);
    Package* find(const std::string& name);
    // A line that stays: above the bars on a terminal.
    void permanent(const std::string& line, std::string& out);
    void redraw(std::string& out);
    std::string bar(const std::string& label, unsigned percent, const std::string& state) const;
    std::string describe_fail(uint32_t code, const char* package);
    void show_document(void* root, std::string& out);

    Mode mode_;
    bool check_mode_;
    int width_;
    std::vector<Package> packages_;
    int total_ = -1;
    int drawn_ = 0;  // lines of the bar block now on the terminal
    std::vector<std::string> steps_seen_;
    bool earlier_fail_ = false;
    bool saw_result_ = false;
    // The result waits for the end of the run; the first failure is the one
    // that names the cause (the planner's comes before the plan's own).
    std::string result_;
    bool failed_ = false;
    uint32_t error_code_ = 0;
    void set_result(const std::string& text, bool failed, uint32_t code);
};

}  // namespace watch
