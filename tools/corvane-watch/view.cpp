/*
 * Turns parsed JSON records into one of three forms: the records' own text, plain event lines, or
 * progress bars redrawn in place. View::record picks one branch by the fields a record carries,
 * updates the packages, the total or the result, and appends text to the caller's string; nothing
 * here writes to the terminal itself. Bars and lasting lines share drawn_, the height of the bar
 * block, which holds only while the cursor rests on the row just below that block. A result is
 * stored when it arrives and shown by finish, which therefore has to come after the last record.
 */
#include "tools/corvane-watch/view.h"

#include <yyjson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace watch {

namespace {

struct DocFree {
    void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
};
using DocPtr = std::unique_ptr<yyjson_doc, DocFree>;
struct TextFree {
    // yyjson_write without an allocator returns malloc'ed memory, so free is its counterpart and
    // delete would be wrong.
    void operator()(char* p) const { free(p); }
};

// Null when the key is absent or its value is not a string, so callers test one pointer for both.
// The text belongs to the document and is gone once that is freed.
const char* str(yyjson_val* obj, const char* key) {
    yyjson_val* v = yyjson_obj_get(obj, key);
    return yyjson_is_str(v) ? yyjson_get_str(v) : nullptr;
}

std::string hex(uint32_t code) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%X", code);
    return buf;
}

// The update-config key of each script step message.
const char* script_of_step(const std::string& step) {
    // The returned key is what describe_fail compares with a failure's package name: step
    // "preUpdate" is remembered as "preupdate", so a later failure naming "preupdate" counts as a
    // script whose step was seen.
    if (step == "preUpdate") return "preupdate";
    if (step == "postUpdate") return "postupdate";
    if (step == "fixapt") return "fixapt";
    return nullptr;
}

}  // namespace

// Forty columns is the narrowest width a row from bar fits: 13 for the label, 10 for the bar, 9
// for brackets, spaces and percent, and 8 for "download".
View::View(Mode mode, bool check_mode, int width)
    : mode_(mode), check_mode_(check_mode), width_(std::max(width, 40)) {}

View::Package* View::find(const std::string& name) {
    for (auto& p : packages_)
        if (p.name == name) return &p;
    return nullptr;
}

// Adds at the end, so bars keep the order in which packages first appeared. Adding may move the
// vector's storage: a pointer or reference from an earlier find or package call must not be used
// after this one.
View::Package& View::package(const std::string& name) {
    if (Package* p = find(name)) return *p;
    packages_.push_back(Package{name});
    return packages_.back();
}

std::string View::bar(const std::string& label, unsigned percent, const std::string& state) const {
    // label, bar, percent and state share the terminal's width.
    const int label_w = std::min(24, width_ / 3);
    // At 80 columns the label takes 24 and the bar 36; the 20 held back cover 9 columns of
    // punctuation and percent plus the state word. A row that wrapped would break the row count
    // redraw relies on.
    const int bar_w = std::max(10, width_ - label_w - 20);
    // A label that is too long ends in "~" within the same width: with 24 columns, 30 characters
    // become the first 23 and the mark.
    std::string name =
        label.size() > static_cast<size_t>(label_w) ? label.substr(0, label_w - 1) + "~" : label;
    name.resize(label_w, ' ');
    int filled = static_cast<int>(std::min(percent, 100u) * bar_w / 100);
    char pct[8];
    snprintf(pct, sizeof pct, "%3u%%", std::min(percent, 999u));
    return name + " [" + std::string(filled, '#') + std::string(bar_w - filled, '.') + "] " + pct + " " +
           state;
}

void View::redraw(std::string& out) {
    if (mode_ != Mode::kBars) return;
    // The cursor is on the row below the block, so going up drawn_ rows reaches its first bar.
    // With nothing drawn, the block starts at the current row.
    if (drawn_ > 0) out += "\x1b[" + std::to_string(drawn_) + "A";
    int lines = 0;
    for (const auto& p : packages_) {
        // Indexed by Stage, so the words must stay in the order of that enum.
        static const char* const kState[] = {"download", "verify", "install", "done", "failed"};
        // Only downloads report a percentage. Later stages show a full bar, while a failed package
        // keeps its last download figure, so one that stopped at 40% stays at 40%.
        unsigned pct = p.stage == Stage::kDownload ? p.percent : p.stage == Stage::kFailed ? p.percent : 100;
        out += "\r\x1b[2K" + bar(p.name, pct, kState[static_cast<int>(p.stage)]) + "\n";
        ++lines;
    }
    if (total_ >= 0) {
        out += "\r\x1b[2K" + bar("total", static_cast<unsigned>(total_), "") + "\n";
        ++lines;
    }
    // Lines that were drawn before and are not any more are cleared.
    for (int i = lines; i < drawn_; ++i) out += "\r\x1b[2K\n";
    // Clearing leftover rows moved the cursor past the new block. With 3 rows before and 2 now,
    // one row is blanked and the cursor goes up one, back to just below the bars.
    if (drawn_ > lines) out += "\x1b[" + std::to_string(drawn_ - lines) + "A";
    drawn_ = lines;
}

void View::permanent(const std::string& line, std::string& out) {
    if (mode_ == Mode::kBars && drawn_ > 0) {
        // Every bar row is erased before the line goes there: a line wider
        // than the terminal wraps onto rows that held bars. Row by row, not
        // with one erase to the end of the screen, which a terminal may take
        // for clearing the screen and push into its scrollback.
        const std::string up = "\x1b[" + std::to_string(drawn_) + "A";
        out += up;
        for (int i = 0; i < drawn_; ++i) out += "\r\x1b[2K\n";
        out += up + line + "\n";
        // The old block is gone, so redraw must not move up; it would overwrite the line just
        // written.
        drawn_ = 0;
        redraw(out);
        return;
    }
    out += line + "\n";
}

void View::set_result(const std::string& text, bool failed, uint32_t code) {
    saw_result_ = true;
    // The first failure is kept against later failures and successes alike, whereas a success is
    // replaced by any later result.
    if (failed_) return;
    result_ = text;
    failed_ = failed;
    error_code_ = code;
}

void View::final_line(const std::string& line, std::string& out) {
    // The bars stay where they are, the cursor is on the row below them
    // (where the terminal may have echoed ^C).
    if (mode_ == Mode::kBars) out += "\r\x1b[K";
    drawn_ = 0;
    out += line + "\n";
}

void View::finish(const std::string& last_diagnostic, int exit_status, std::string& out) {
    // Filled in before the JSON return, so result_text() has an outcome in that mode too.
    // saw_result_ stays false, which lets the last diagnostic through below.
    if (result_.empty())
        result_ =
            "none: corvane exited with status " + std::to_string(exit_status) + " before it sent a result";
    if (mode_ == Mode::kJson) return;
    final_line("result: " + result_, out);
    if ((failed_ || !saw_result_) && !last_diagnostic.empty())
        final_line("corvane's last diagnostic: " + last_diagnostic, out);
}

void View::diagnostic(const std::string& line, std::string& out) { permanent("  | " + line, out); }

std::string View::describe_fail(uint32_t code, const char* pkg) {
    FailContext ctx;
    ctx.earlier_fail = earlier_fail_;
    if (pkg) {
        if (Package* p = find(pkg)) ctx.verify_seen = p->stage != Stage::kDownload;
        for (const auto& s : steps_seen_)
            if (s == pkg) ctx.script_step_seen = true;
    }
    // One meaning is given plainly and several as a choice: code 16 reads "failed: error 16
    // (0x10): A", or "one of A; B" after the colon.
    std::vector<std::string> meanings = error_meanings(code, pkg, ctx);
    std::string text = "failed: error " + std::to_string(code) + " (" + hex(code) + ")";
    if (pkg) text += std::string(", ") + (pkg[0] ? pkg : "(no name)");
    text += ": ";
    if (meanings.size() == 1) return text + meanings[0];
    text += "one of";
    for (size_t i = 0; i < meanings.size(); ++i) text += (i ? "; " : " ") + meanings[i];
    return text;
}

// p must be a yyjson_val whose document outlives the call. Update lines are shown at once, but the
// outcome is only stored for finish.
void View::show_document(void* p, std::string& out) {
    auto* root = static_cast<yyjson_val*>(p);
    int listed = 0;
    yyjson_val* kernel = yyjson_obj_get(root, "kernel");
    if (yyjson_is_obj(kernel)) {
        const char* cur = str(kernel, "currentVersion");
        const char* ver = str(kernel, "version");
        const char* name = str(kernel, "packageName");
        permanent(std::string("update: kernel ") + (name ? name : "") + " " + (cur && *cur ? cur : "(none)") +
                      " -> " + (ver ? ver : "?"),
                  out);
        ++listed;
    }
    yyjson_val* pkgs = yyjson_obj_get(root, "packages");
    size_t i, n;
    yyjson_val* e;
    // A missing or non-array "packages" gives no iterations. The kernel counts in listed as well,
    // so a kernel and two packages make "3 update(s) available".
    yyjson_arr_foreach(pkgs, i, n, e) {
        const char* name = str(e, "packageName");
        const char* cur = str(e, "currentVersion");
        const char* ver = str(e, "version");
        permanent(std::string("update: ") + (name ? name : "?") + " " +
                      (cur && *cur ? cur : "(not installed)") + " -> " + (ver ? ver : "?"),
                  out);
        ++listed;
    }
    const char* result = str(root, "result");
    if (result && std::strcmp(result, "succ") == 0) {
        set_result(
            listed ? std::to_string(listed) + " update(s) available" : std::string("no updates available"),
            false, 0);
    } else {
        uint32_t code = static_cast<uint32_t>(yyjson_get_uint(yyjson_obj_get(root, "errno")));
        set_result(describe_fail(code, nullptr), true, code);
    }
}

bool View::record(const Record& r, std::string& shown, std::string& error) {
    // Owns the tree that root, step, name and result point into, so it has to live until the
    // function returns.
    DocPtr doc(yyjson_read(r.text.data(), r.text.size(), 0));
    yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_obj(root)) {
        error = "malformed record stream at byte " + std::to_string(r.offset) +
                ": the record is not a JSON object";
        return false;
    }
    // With --json the records are what is shown; the rest is still read,
    // for the outcome the history keeps.
    std::string unshown;
    std::string& out = mode_ == Mode::kJson ? unshown : shown;
    if (mode_ == Mode::kJson) {
        // JSON strings cannot hold a raw newline, so one found here is only layout between tokens.
        // Writing the document again without layout keeps each record on a single line.
        if (r.text.find('\n') == std::string::npos) {
            shown += r.text + "\n";
        } else {
            std::unique_ptr<char, TextFree> compact(yyjson_write(doc.get(), 0, nullptr));
            shown += std::string(compact.get()) + "\n";
        }
    }

    const char* step = str(root, "step");
    const char* name = str(root, "packageName");
    yyjson_val* total = yyjson_obj_get(root, "totalPercent");
    const char* result = str(root, "result");

    if (step && name && std::strcmp(step, "download") == 0) {
        Package& p = package(name);
        unsigned pct = static_cast<unsigned>(yyjson_get_uint(yyjson_obj_get(root, "percent")));
        // The installer announces a download at 0% and the client's first
        // progress record may say 0% again: one line says it.
        bool repeat = p.shown && p.stage == Stage::kDownload && p.percent == pct;
        p.stage = Stage::kDownload;
        p.percent = pct;
        p.shown = true;
        if (mode_ == Mode::kLines && !repeat)
            out += std::string(name) + ": download " + std::to_string(pct) + "%\n";
        redraw(out);
    } else if (step && name &&
               (!std::strcmp(step, "verify") || !std::strcmp(step, "update") ||
                !std::strcmp(step, "updateOK"))) {
        Package& p = package(name);
        p.stage = !std::strcmp(step, "verify")   ? Stage::kVerify
                  : !std::strcmp(step, "update") ? Stage::kInstall
                                                 : Stage::kDone;
        if (mode_ == Mode::kLines) {
            static const char* const kWord[] = {"", "verify", "install", "installed"};
            out += std::string(name) + ": " + kWord[static_cast<int>(p.stage)] + "\n";
        }
        redraw(out);
    } else if (step && !name) {
        const char* script = script_of_step(step);
        if (script) steps_seen_.push_back(script);
        // A step without a known script key is still shown, under its own name, but not remembered
        // for describe_fail.
        permanent(script ? std::string("script: ") + script : std::string("step: ") + step, out);
    } else if (total && yyjson_is_int(total)) {
        int t = static_cast<int>(yyjson_get_sint(total));
        // total_ starts at -1, so a first total of 0% counts as a change, while repeats of the
        // same figure add no line.
        if (t != total_) {
            total_ = t;
            if (mode_ == Mode::kLines) out += "total: " + std::to_string(t) + "%\n";
            redraw(out);
        }
    } else if (result && check_mode_ && !name) {
        // A check run's last record is its result document (or the failure
        // that stopped it before there was one).
        show_document(root, out);
    } else if (result && std::strcmp(result, "succ") == 0) {
        bool reboot = yyjson_get_bool(yyjson_obj_get(root, "reboot"));
        set_result(reboot ? "success; the device restarts now" : "success", false, 0);
    } else if (result) {
        uint32_t code = static_cast<uint32_t>(yyjson_get_uint(yyjson_obj_get(root, "errno")));
        if (name)
            if (Package* p = find(name)) p->stage = Stage::kFailed;
        set_result(describe_fail(code, name), true, code);
        // Set only after describe_fail has run, so a failure is not counted as its own
        // predecessor; only later ones see it.
        if (name) earlier_fail_ = true;
        redraw(out);
    } else {
        // Whatever matched no branch is shown as it came, including a named record whose step is
        // unknown and which has neither a total nor a result.
        permanent(std::string("record: ") + r.text, out);
    }
    return true;
}

}  // namespace watch
