#include "app/update_run.h"

#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "app/device_query.h"
#include "app/run_control.h"
#include "install/child.h"
#include "install/download_dir.h"
#include "install/installer.h"
#include "install/partial_store.h"
#include "install/restore_gate.h"
#include "install/rollback.h"
#include "install/script.h"
#include "packages/dpkg_status.h"
#include "packages/planner.h"
#include "ppjson/ppjson.h"
#include "runtime/messages.h"
#include "runtime/state.h"
#include "service/freshness.h"
#include "service/http.h"
#include "service/speed_reporter.h"
#include "service/verify.h"
#include "settings.h"
#include "util/guid.h"
#include "util/proc.h"
#include "util/raii.h"
#include "util/shell.h"
#include "util/util.h"

using util::exists;

namespace {

constexpr int kContinue = -1;

// The update-config's temporary file in the world-writable /var/tmp. It is
// made here, exclusively and without following a link, before the download
// writes into it, so a file or link someone else put at the name is never
// written through or read. Only the file made here is ever deleted.
class TempConfigFile {
public:
    TempConfigFile() {
        char uuid[40] = "";
        util::mkguidstr(uuid);
        if (!uuid[0]) {
            // No UUID from the kernel: random bytes keep the name unguessable.
            unsigned char raw[16];
            char hex[33] = "";
            if (getrandom(raw, sizeof raw, 0) == static_cast<ssize_t>(sizeof raw)) {
                util::bin2str(raw, sizeof raw, hex, true);
                hex[32] = '\0';
            }
            snprintf(uuid, sizeof uuid, "%s", hex);
        }
        path_ = std::string(settings::kUpdateConfigPrefix) + uuid;
    }
    ~TempConfigFile() { remove(); }
    TempConfigFile(const TempConfigFile&) = delete;
    TempConfigFile& operator=(const TempConfigFile&) = delete;

    const char* path() const { return path_.c_str(); }

    bool create() {
        util::Fd fd(open(path(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct stat st;
        if (!fd || fstat(fd.get(), &st) != 0) return false;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        created_ = true;
        return true;
    }

    void remove() {
        if (!created_) return;
        created_ = false;
        struct stat st;
        if (lstat(path(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) unlink(path());
    }

private:
    std::string path_;
    bool created_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

const char* base_url(const RunFlags& flags) {
    if (flags.hotfix_service) return settings::kHotfixUrl;
    if (flags.test_service) return settings::kTestUrl;
    return settings::kProdUrl;
}

// Downloads, verifies, parses and checks the freshness of the update-config
// into doc and root. false after the one "fail" message; the temporary file
// is gone either way.
bool fetch_update_config(const RunFlags& flags, const std::string& query, PPJson::Document& doc,
                         PPJson::Value& root) {
    const char* base = base_url(flags);
    const std::string url = base + query;
    TempConfigFile tmp;
    int got = tmp.create() ? curl_download(url.c_str(), tmp.path(), "", settings::kConfigMaxBytes) : -1;
    if (got != 0) {
        if (got == kDownloadTooLarge)
            syslog(LOG_ERR, "update-config larger than %" PRIu64 " bytes.\n", settings::kConfigMaxBytes);
        tmp.remove();
        output_error(kErrConfigDownload, nullptr, nullptr, nullptr);
        return false;
    }
    // Nothing reads the document before its freshness is known.
    if (verify_update_config_file(tmp.path()) != 0 || !doc.parse(tmp.path(), root, 0) ||
        !check_freshness(root, base)) {
        tmp.remove();
        output_error(kErrConfig, nullptr, nullptr, nullptr);
        return false;
    }
    tmp.remove();
    return true;
}

void send_step(const char* step) {
    std::string msg =
        format_message("{\"step\":\"%s\",\"reqid\":\"%s\"}", step, to_json_string(g_reqid).c_str());
    output_json(msg.data(), static_cast<long>(msg.size()));
}

void reboot_device() {
    sleep(settings::kRebootPauseSeconds);
    [[maybe_unused]] int status = util::run_shell(settings::kRebootCommand);
}

void start_speed_reporter(PPJson::Value& root) {
    char text[24];
    snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(root["branchId"].asUInt64(0)));
    // The thread reads its text on every cycle for the life of the process:
    // it gets a copy of its own that nothing ever frees.
    char* arg = strdup(text);
    if (!arg) return;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        free(arg);
        return;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (pthread_create(&thread, &attr, report_speed_thread, arg) != 0) free(arg);
    pthread_attr_destroy(&attr);
}

// The executable of pid, without the mark the kernel adds once the file has
// been replaced (dpkg renames the new program over the running one).
bool exe_path(pid_t pid, std::string& out) {
    char buf[4096];
    if (util::get_exe_path_by_pid(pid, buf, sizeof buf) < 0) return false;
    out = buf;
    const size_t n = strlen(settings::kDeletedExeSuffix);
    if (out.size() >= n && out.compare(out.size() - n, n, settings::kDeletedExeSuffix) == 0)
        out.resize(out.size() - n);
    return true;
}

// True when the parent is this same program, as in the re-run after a
// self-update. A caller of another name (a watcher at /usr/bin/corvane-watch)
// is not, wherever the program is installed. When this process cannot
// tell its own path the answer is yes, so that a re-run never loops.
bool parent_is_this_program() {
    std::string own, parent;
    if (!exe_path(getpid(), own)) return true;
    if (!exe_path(getppid(), parent)) return false;
    return parent == own;
}

// kContinue when no self-update is due, else this process's exit status.
int self_update(PPJson::Value& root, char** argv) {
    PPJson::Value& e = root["corvane"];
    if (!e || !e["version"].isString()) return kContinue;
    const char* version = e["version"].asCString("");
    if (strcasecmp(version, settings::kVersion) == 0) return kContinue;
    if (parent_is_this_program()) {
        // Re-run, and still not the version offered: the package does not
        // carry it, and installing it again would go round for ever.
        output_error(kErrConfig, "corvane", settings::kVersion, version);
        return 1;
    }
    if (!do_update(e["url"].asCString(""), e["packageName"].asCString(""), e["sign"].asCString(""), 0,
                   e["dlkey"].asCString(nullptr), settings::kVersion, version))
        return 1;
    unlock_running();
    return forkexecvp(argv[0], argv, kForkKeepFds) == 0 ? 0 : 1;
}

int check_mode(PPJson::Value& root, PPJson::Value& kernel_entry, const char* kernel, bool kernel_update) {
    PPJson::MutDocument d;
    PPJson::MutValue r(d);
    if (kernel_update) {
        r["kernel"] = kernel_entry;
        r["kernel"]["currentVersion"] = kernel;
    }
    if (g_reqid[0]) r["reqid"] = g_reqid;
    bool scratch = false;
    if (do_update_packages(root, true, d, r["packages"], scratch) >= 0) {
        r["result"] = "succ";
    } else {
        r["errno"] = static_cast<int>(kErrConfig);
        r["result"] = "fail";
    }
    util::TextPtr text(d.write(r));
    if (text) output_json(text.get(), -1);
    return 0;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// Partial downloads of packages the update-config no longer offers go, and
// so do old ones: the offer they were fetched for is long past.
void clean_partial_files(PPJson::Value& root) {
    std::set<std::string> offered;
    auto offer = [&](PPJson::Value& e) {
        std::string n = partial_name(e["sign"].asCString(""));
        if (!n.empty()) offered.insert(n);
    };
    offer(root["kernel"]);
    offer(root["corvane"]);
    PPJson::Value& pkgs = root["packages"];
    for (size_t i = 0, n = pkgs.size(); i < n; ++i) offer(pkgs[i]);
    PartialStore store;
    if (store.open()) store.clean(offered);
}

int run_script(PPJson::Value& entry, const char* step, const char* name) {
    if (!entry["url"].isString()) return 0;
    send_step(step);
    return do_script(entry["url"].asCString(""), entry["sign"].asCString(""),
                     entry["dlkey"].asCString(nullptr), name);
}

int update_phase(PPJson::Value& root, PPJson::Value& k, const char* kernel, bool kernel_update) {
    syslog(LOG_INFO, "starting update...");
    bool reboot = false;
    PPJson::MutDocument plan_doc;
    PPJson::MutValue plan(plan_doc);

    rm_dir(settings::kDownloadDir);
    clean_partial_files(root);
    if (exists(settings::kVarkDir) && exists(settings::kVarkOldDir)) {
        rm_dir(settings::kVarkOldDir);
        if (exists(settings::kVarkOldDir)) {
            output_error(kErrSystem, nullptr, nullptr, nullptr);
            syslog(LOG_WARNING, "failed to delete '%s'.\n", settings::kVarkOldDir);
            return 1;
        }
        syslog(LOG_INFO, "delete '%s'.\n", settings::kVarkOldDir);
    }
    rm_dir(settings::kVarkDeleteDir);
    // The status copy goes with the core package's info and trigger copies.
    remove_status_copy();

    util::mkdirs(settings::kDownloadDir, settings::kDownloadDirMode, static_cast<uid_t>(-1),
                 static_cast<gid_t>(-1));
    // Verified packages and scripts wait in it: one that another user made
    // or linked meanwhile is made afresh, and the run stops when it cannot be.
    if (!prepare_download_dir() || chdir(settings::kDownloadDir) != 0) {
        output_error(kErrSystem, nullptr, nullptr, nullptr);
        syslog(LOG_ERR, "unsafe download directory '%s'.\n", settings::kDownloadDir);
        return 1;
    }

    // Sizes past the signed range count as negative: the plan is refused.
    constexpr uint64_t kMaxSize = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (kernel_update) {
        uint64_t size = parse_size(k["size"].asCString(""));
        g_install_size = size > kMaxSize ? -1 : static_cast<int64_t>(size);
    }
    int64_t planned = do_update_packages(root, true, plan_doc, plan, reboot);
    plan.clear();
    if (planned < 0 || g_install_size < 0 || planned > std::numeric_limits<int64_t>::max() - g_install_size) {
        output_error(kErrConfig, nullptr, nullptr, nullptr);
        syslog(LOG_ERR, "update-config error.\n");
        return 1;
    }
    g_install_size += planned;

    struct statfs fs;
    uint64_t free_bytes = 0;
    bool known = statfs(settings::kDownloadDir, &fs) == 0;
    if (known && __builtin_mul_overflow(static_cast<uint64_t>(fs.f_bsize), static_cast<uint64_t>(fs.f_bavail),
                                        &free_bytes))
        free_bytes = std::numeric_limits<uint64_t>::max();
    const uint64_t need = saturating_add(g_install_need_space, settings::kDiskReserveBytes);
    if (!known || free_bytes < need) {
        output_error(kErrNoSpace, nullptr, nullptr, nullptr);
        syslog(LOG_ERR, "system disk is full(%" PRIu64 "/%" PRIu64 ")\n", need, free_bytes);
        return 1;
    }

    if (run_script(root["preupdate"], "preUpdate", "preupdate") != 0) return 1;

    if (kernel_update) {
        const char* name = k["packageName"].asCString("");
        if (!do_update(k["url"].asCString(""), name, k["sign"].asCString(""),
                       parse_size(k["size"].asCString("")), k["dlkey"].asCString(nullptr), kernel,
                       k["version"].asCString(""))) {
            syslog(LOG_ERR, "failed to update '%s'.\n", name);
            return 1;
        }
        if (k["reboot"].asInt64(0) == 2) reboot = true;
    }

    if (do_update_packages(root, false, plan_doc, plan, reboot) < 0) return 1;

    if (run_script(root["postupdate"], "postUpdate", "postupdate") != 0) return 1;

    output_completed(reboot);
    if (reboot) reboot_device();
    return 0;
}

int repair_phase(PPJson::Value& root) {
    PPJson::Value& fix = root["fixapt"];
    if (!fix["url"].isString()) {
        output_error(kErrConfig, "fixapt", nullptr, nullptr);
        return 1;
    }
    send_step("fixapt");
    if (do_script(fix["url"].asCString(""), fix["sign"].asCString(""), fix["dlkey"].asCString(nullptr),
                  "fixapt") != 0)
        return 1;
    const bool reboot = fix["reboot"].asInt64(0) == 2;
    output_completed(reboot);
    if (reboot) reboot_device();
    return 0;
}

}  // namespace

int update_run(RunFlags& flags, int, char** argv) {
    // The device describes itself before it asks the update service
    // anything; the query follows the service's base URL.
    const std::string query = build_device_query();

    // The update-config is read through root until the process ends.
    PPJson::Document doc;
    PPJson::Value root;
    if (!fetch_update_config(flags, query, doc, root)) return 1;

    // Before anything that may run dpkg (the self-update, the repair script)
    // or delete /usr/vark.old: a restore to come or one that could not finish.
    if (!flags.check_only) {
        int status = check_core_restore();
        if (status != kContinue) return status;
    }

    if (flags.repair) return repair_phase(root);

    start_speed_reporter(root);

    if (!flags.check_only && !flags.no_self_update) {
        int status = self_update(root, argv);
        if (status != kContinue) return status;
    }

    char kernel[256] = "unknown";
    PPJson::Value& k = root["kernel"];
    bool kernel_update = false;
    if (k) {
        if (!k["version"].isString() || !k["url"].isString() || !k["sign"].isString()) {
            output_error(kErrConfig, "kernel", nullptr, nullptr);
            return 1;
        }
        if (!get_kernel_version(kernel)) {
            output_error(kErrSystem, "kernel", nullptr, nullptr);
            return 1;
        }
        kernel_update = strcasecmp(kernel, k["version"].asCString("")) != 0;
    }

    parse_deb_list();

    if (!flags.check_only) return update_phase(root, k, kernel, kernel_update);
    return check_mode(root, k, kernel, kernel_update);
}
