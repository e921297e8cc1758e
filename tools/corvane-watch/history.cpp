#include "tools/corvane-watch/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "util/raii.h"

namespace watch {

namespace {

struct MutDocFree {
    void operator()(yyjson_mut_doc* d) const { yyjson_mut_doc_free(d); }
};
struct DocFree {
    void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
};
std::string utc(time_t t, const char* format) {
    struct tm tm {};
    char buf[64];
    if (!gmtime_r(&t, &tm) || strftime(buf, sizeof buf, format, &tm) == 0) return "?";
    return buf;
}

time_t parse_utc(const char* text) {
    struct tm tm {};
    if (!text || !strptime(text, "%Y-%m-%dT%H:%M:%SZ", &tm)) return -1;
    return timegm(&tm);
}

// A word as a shell would need it quoted, for the command line shown.
std::string shell_word(const std::string& w) {
    if (!w.empty() &&
        w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.,/=:+@") ==
            std::string::npos)
        return w;
    std::string q = "'";
    for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// At most this much of the file's end is read for the last line: an entry
// is a few hundred bytes.
constexpr off_t kTailBytes = 64 * 1024;

}  // namespace

std::string history_line(const HistoryEntry& e) {
    std::unique_ptr<yyjson_mut_doc, MutDocFree> doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_val* root = yyjson_mut_obj(doc.get());
    yyjson_mut_doc_set_root(doc.get(), root);
    yyjson_mut_obj_add_strcpy(doc.get(), root, "start", utc(e.start, "%Y-%m-%dT%H:%M:%SZ").c_str());
    yyjson_mut_val* args = yyjson_mut_arr(doc.get());
    for (const auto& a : e.args) yyjson_mut_arr_add_strncpy(doc.get(), args, a.data(), a.size());
    yyjson_mut_obj_add_val(doc.get(), root, "args", args);
    yyjson_mut_obj_add_strcpy(doc.get(), root, "result", e.result.c_str());
    if (e.result == "fail") yyjson_mut_obj_add_uint(doc.get(), root, "errno", e.error_code);
    yyjson_mut_obj_add_strncpy(doc.get(), root, "outcome", e.text.data(), e.text.size());
    yyjson_mut_obj_add_int(doc.get(), root, "status", e.status);
    yyjson_mut_obj_add_real(doc.get(), root, "seconds", std::round(e.seconds * 10) / 10);
    util::TextPtr text(yyjson_mut_write(doc.get(), 0, nullptr));
    return text ? std::string(text.get()) + "\n" : std::string();
}

void append_history(const char* dir, const char* path, const std::string& line) {
    if (line.empty()) return;
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) return;
    util::Fd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return;
    // Readable by everyone whatever the caller's umask: --last is for any user.
    if ((st.st_mode & 07777) != 0644) fchmod(fd.get(), 0644);
    // One write: O_APPEND puts it after whatever another run appended.
    [[maybe_unused]] ssize_t n = write(fd.get(), line.data(), line.size());
}

bool describe_last(const char* path, std::string& text) {
    util::Fd fd(open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        text = errno == ENOENT ? std::string("none recorded (") + path + " does not exist)"
                               : std::string("cannot read ") + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        text = std::string(path) + " is not a file";
        return false;
    }
    off_t from = st.st_size > kTailBytes ? st.st_size - kTailBytes : 0;
    std::string tail(static_cast<size_t>(st.st_size - from), '\0');
    ssize_t n = pread(fd.get(), tail.data(), tail.size(), from);
    if (n < 0) {
        text = std::string("cannot read ") + path + ": " + strerror(errno);
        return false;
    }
    tail.resize(static_cast<size_t>(n));
    while (!tail.empty() && tail.back() == '\n') tail.pop_back();
    if (tail.empty()) {
        text = std::string("none recorded (") + path + " is empty)";
        return false;
    }
    size_t nl = tail.rfind('\n');
    std::string line = nl == std::string::npos ? tail : tail.substr(nl + 1);

    std::unique_ptr<yyjson_doc, DocFree> doc(yyjson_read(line.data(), line.size(), 0));
    yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    const char* start = yyjson_get_str(yyjson_obj_get(root, "start"));
    const char* outcome = yyjson_get_str(yyjson_obj_get(root, "outcome"));
    yyjson_val* status = yyjson_obj_get(root, "status");
    time_t t = parse_utc(start);
    if (!yyjson_is_obj(root) || t < 0 || !outcome || !yyjson_is_int(status)) {
        text = std::string("the last line of ") + path + " is not a run's entry";
        return false;
    }
    std::string cmd = "corvane";
    size_t i, max;
    yyjson_val* a;
    yyjson_arr_foreach(yyjson_obj_get(root, "args"), i, max, a) {
        if (yyjson_is_str(a)) cmd += " " + shell_word(yyjson_get_str(a));
    }
    char secs[32];
    snprintf(secs, sizeof secs, "%.1f", yyjson_get_num(yyjson_obj_get(root, "seconds")));
    text = utc(t, "%Y-%m-%d %H:%M:%S UTC") + ", " + secs + " s\n  command: " + cmd +
           "\n  outcome: " + outcome + "\n  exit status: " + std::to_string(yyjson_get_sint(status));
    return true;
}

}  // namespace watch
