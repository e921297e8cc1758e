#include "install/installer.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "install/child.h"
#include "install/download_dir.h"
#include "install/package_download.h"
#include "install/partial_store.h"
#include "install/rollback.h"
#include "runtime/messages.h"
#include "runtime/state.h"
#include "service/dlurl.h"
#include "service/http.h"
#include "service/verify.h"
#include "settings.h"
#include "util/raii.h"
#include "util/shell.h"
#include "util/util.h"

namespace {

void send(const std::string& msg) { output_json(msg.data(), static_cast<long>(msg.size())); }

// name goes into the message as it stands, so the caller must pass it already escaped for JSON.
void send_step(const char* step, const std::string& name) {
    send(format_message("{\"step\":\"%s\",\"packageName\":\"%s\",\"reqid\":\"%s\"}", step, name.c_str(),
                        to_json_string(g_reqid).c_str()));
}

// g_completed_size stops at its largest value instead of wrapping.
void add_completed(uint64_t size) {
    // The 128-bit sum cannot overflow, whatever the two 64-bit values are. With the counter 5
    // below INT64_MAX, adding 10 leaves it at INT64_MAX.
    __int128 sum = static_cast<__int128>(g_completed_size) + size;
    g_completed_size = sum > INT64_MAX ? INT64_MAX : static_cast<int64_t>(sum);
}

// Given O_DIRECTORY, this flushes a directory's entries, which is what makes a rename inside it
// durable.
bool fsync_path(const char* path, int flags) {
    util::Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags));
    return fd && fsync(fd.get()) == 0;
}

int run_dpkg(const std::string& path, uint64_t size) {
    std::vector<std::string> words = {settings::kDpkgProgram};
    for (const char* o : settings::kDpkgInstallOptions) words.emplace_back(o);
    words.push_back(path);
    // argv points into the strings of words, so words must be complete before the pointers are
    // taken and must outlive the call. The closing null ends the list for exec.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return forkexecvp_dpkg(settings::kDpkgProgram, argv.data(), size);
}

struct Job {
    const char* name;
    const char* current_version;
    const char* version;
    bool core;
    std::string path;  // empty while there is no download directory to delete from
    int restore = 0;   // the core tree was moved aside
    const char* url;
    const char* dlkey;
    // A package known by its digest keeps what it fetched; others download
    // from byte 0 every attempt.
    std::unique_ptr<PackageDownload> kept;

    void error(int code) const { output_error(code, name, current_version, version); }

    // Always false, so a caller can return it directly. restore tells the rollback whether the old
    // tree was really moved; for the core package the rollback is called even when it is still 0.
    bool fail() const {
        syslog(LOG_ERR, "failed to update '%s'.\n", name);
        if (!path.empty()) remove(path.c_str());
        if (core) restore_vark_old(restore);
        return false;
    }

    bool download() const {
        if (kept) return kept->fetch();
        for (unsigned attempt = 1;; ++attempt) {
            // Made afresh for every attempt: a signed URL is valid for a
            // while only.
            const std::string address = get_dlurl(url, dlkey);
            if (curl_download(address.c_str(), path.c_str(), name) == 0) return true;
            if (attempt == settings::kDownloadAttempts) return false;
            syslog(LOG_WARNING, "download of '%s' failed: attempt %u of %u after a %u-second pause.\n", name,
                   attempt + 1, settings::kDownloadAttempts, settings::kDownloadRetryPauseSeconds);
            sleep(settings::kDownloadRetryPauseSeconds);
        }
    }

    void send_download_start(const std::string& json_name, int32_t percent) const {
        send(format_message("{\"step\":\"download\",\"packageName\":\"%s\",\"percent\":%u,\"reqid\":\"%s\"}",
                            json_name.c_str(), static_cast<uint32_t>(percent), to_json_string(g_reqid).c_str()));
    }

    bool download_failed() const {
        error(kErrDownload);
        syslog(LOG_ERR, "failed to download '%s'.\n", name);
        return fail();
    }
};

}  // namespace

bool do_update(const char* url, const char* packageName, const char* sign, uint64_t size, const char* dlkey,
               const char* currentVersion, const char* version) {
    syslog(LOG_INFO, "updating '%s'...\n", packageName);
    Job job{packageName, currentVersion, version, strcmp(packageName, settings::kCorePackage) == 0, {}, 0,
            url, dlkey, nullptr};
    const std::string name = to_json_string(packageName);
    if (!prepare_download_dir()) {
        // No directory to trust: fail at once, as a download would.
        return job.download_failed();
    }
    job.path = download_path(url);
    PartialStore store;
    const std::string partial = partial_name(sign);
    // Without a directory of its own for partial files the package is
    // fetched as any other.
    if (!partial.empty() && store.open())
        job.kept = std::make_unique<PackageDownload>(store, partial, url, dlkey, packageName, job.path);

    job.send_download_start(name, job.kept ? job.kept->share_percent() : 0);
    if (!job.download()) return job.download_failed();

    add_completed(size);
    send_step("verify", name);
    int r = verify_file(job.path.c_str(), sign);
    if (r != 0 && job.kept && job.kept->resumed()) {
        // A file put together from several transfers may hold bytes of a
        // version the validators could not tell apart: once more, whole.
        syslog(LOG_WARNING, "resumed download of '%s' failed its digest; fetching it whole.\n", packageName);
        remove(job.path.c_str());
        job.kept->restart();
        job.send_download_start(name, 0);
        if (!job.download()) return job.download_failed();
        send_step("verify", name);
        r = verify_file(job.path.c_str(), sign);
    }
    if (r != 0) {
        job.error(r);
        syslog(LOG_ERR, "failed to verify '%s'.\n", packageName);
        return job.fail();
    }

    send_step("update", name);
    if (job.core) {
        if (!enable_corvane_service()) {
            job.error(kErrInstall);
            syslog(LOG_ERR, "failed to enable corvane service.\n");
            return job.fail();
        }
        // The copy (status file, the core package's info files, the trigger
        // state) is on disk before the tree moves, and a failed one is gone:
        // a partial copy may still parse, and the rollback would put it over
        // the intact database.
        if (!take_status_copy()) {
            job.error(kErrInstall);
            syslog(LOG_ERR, "failed to backup 'dpkg/status'.\n");
            return job.fail();
        }
        if (rename(settings::kVarkDir, settings::kVarkOldDir) != 0) {
            job.error(kErrInstall);
            syslog(LOG_ERR, "failed to rename '/usr/vark' to '%s'.\n", settings::kVarkOldDir);
            return job.fail();
        }
        job.restore = 1;
        // The move must be on disk before dpkg writes the new tree: the
        // restore at boot looks for the old tree under its new name.
        if (!fsync_path(settings::kVarkParentDir, O_DIRECTORY)) {
            job.error(kErrInstall);
            syslog(LOG_ERR, "failed to rename '/usr/vark' to '%s'.\n", settings::kVarkOldDir);
            return job.fail();
        }
    }

    if (run_dpkg(job.path, size) != 0) {
        job.error(kErrInstall);
        syslog(LOG_ERR, "failed to install '%s'.\n", packageName);
        syslog(LOG_ERR, "dpkg's own messages are at the end of %s.\n", settings::kDpkgErrorLog);
        return job.fail();
    }

    if (job.core) {
        if (util::run_shell(settings::kNginxTestCommand) != 0) {
            job.error(kErrInstall);
            syslog(LOG_ERR, "failed to test nginx.\n");
            return job.fail();
        }
        if (util::run_shell(settings::kVarkTestCommand) != 0) {
            job.error(kErrInstall);
            syslog(LOG_ERR, "failed to test vark.\n");
            return job.fail();
        }
        // The commit point: the new tree and dpkg's records are on disk,
        // whatever dpkg's own I/O settings, before the safety net goes.
        sync();
        disable_corvane_service();
        if (rm_dir(settings::kVarkOldDir) != 0)
            syslog(LOG_WARNING, "failed to delete '%s'.\n", settings::kVarkOldDir);
        remove_status_copy();
    }

    send_step("updateOK", name);
    if (g_install_size > 0 && size != 0) {
        add_completed(size);
        send(format_message("{\"totalPercent\":%d,\"reqid\":\"%s\"}", total_percent(0),
                            to_json_string(g_reqid).c_str()));
    }
    syslog(LOG_INFO, "'%s' update successfully.\n", packageName);
    remove(job.path.c_str());
    return true;
}
