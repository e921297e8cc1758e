#include "install/package_download.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "service/dlurl.h"
#include "settings.h"

PackageDownload::PackageDownload(PartialStore& store, std::string name, const char* url, const char* dlkey,
                                 const char* package_name, std::string path)
    : store_(store),
      name_(std::move(name)),
      url_(url),
      dlkey_(dlkey ? dlkey : ""),
      has_dlkey_(dlkey != nullptr),
      path_(std::move(path)),
      boot_id_(current_boot_id()) {
    std::string base, query;
    parse_url(url, base, plain_path_, query);
    progress_.name = package_name;
    load();
}

// What a record says is worth keeping: within this boot every byte the file
// holds was written (a killed run loses nothing that reached the file);
// after a reboot only what was flushed before the record was written.
void PackageDownload::load() {
    state_ = PartialState();
    PartialRecord r;
    util::Fd fd = store_.open_file(name_);
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !store_.read_record(name_, r) || r.path != plain_path_ ||
        static_cast<uint64_t>(st.st_size) < r.state.length) {
        if (fd && st.st_size > 0)
            syslog(LOG_INFO, "partial file of '%s' not usable; starting over.\n", progress_.name.c_str());
        store_.discard(name_);
        return;
    }
    state_ = r.state;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (r.boot_id.empty() || r.boot_id != boot_id_) {
        if (ftruncate(fd.get(), static_cast<off_t>(r.state.length)) != 0) {
            store_.discard(name_);
            state_ = PartialState();
            return;
        }
    } else if (size <= state_.total) {
        state_.length = size;
    } else {
        store_.discard(name_);
        state_ = PartialState();
    }
}

int32_t PackageDownload::share_percent() const {
    if (state_.total == 0) return 0;
    return static_cast<int32_t>(static_cast<double>(state_.length) * 100.0 / state_.total);
}

void PackageDownload::record(const PartialState& s) {
    if (s.validator.kind == Validator::none || s.total == 0) return;
    PartialRecord r{plain_path_, s, boot_id_};
    store_.write_record(name_, r);
}

bool PackageDownload::fetch() {
    // Already whole (the last run stopped between its last byte and the
    // move): straight to the digest check.
    resumed_ = state_.length > 0;
    if (state_.total > 0 && state_.length == state_.total && store_.publish(name_, path_)) return true;

    unsigned counted = 0;
    uint64_t high = state_.length;
    for (unsigned attempt = 1;; ++attempt) {
        util::Fd fd = store_.open_file(name_);
        if (!fd) return false;
        const bool last =
            counted + 1 == settings::kDownloadAttempts || attempt == settings::kDownloadMaxAttempts;
        // Made afresh: resumed attempts may outlast the window a signed URL
        // is valid for.
        const std::string address = get_dlurl(url_.c_str(), has_dlkey_ ? dlkey_.c_str() : nullptr);
        TransferResult r = transfer_package(address.c_str(), fd.get(), state_, path_.c_str(), last, progress_,
                                            [this](const PartialState& s) { record(s); });
        if (r.appended) resumed_ = true;
        if (r.restarted) resumed_ = false;
        if (r.end == TransferEnd::whole) {
            fd.reset();
            return store_.publish(name_, path_);
        }
        if (r.end == TransferEnd::stored) {
            drop_if_useless();
            return true;
        }
        // Only an attempt that carried the file on counts for nothing; a
        // server that answers every attempt from byte 0 uses up the
        // attempts as before.
        if (r.appended && state_.length >= high + settings::kDownloadProgressBytes) {
            high = state_.length;
        } else {
            ++counted;
        }
        if (counted == settings::kDownloadAttempts || attempt == settings::kDownloadMaxAttempts) {
            drop_if_useless();
            return false;
        }
        syslog(
            LOG_WARNING,
            "download of '%s' broke off at %llu of %llu bytes: attempt %u after a %u-second pause (%u of %u "
            "failed attempts used).\n",
            progress_.name.c_str(), static_cast<unsigned long long>(state_.length),
            static_cast<unsigned long long>(state_.total), attempt + 1, settings::kDownloadRetryPauseSeconds,
            counted, settings::kDownloadAttempts);
        sleep(settings::kDownloadRetryPauseSeconds);
    }
}

// Bytes that no later attempt could continue are not kept.
void PackageDownload::drop_if_useless() {
    if (state_.length == 0 || state_.validator.kind == Validator::none || state_.total == 0)
        store_.discard(name_);
}

void PackageDownload::restart() {
    store_.discard(name_);
    state_ = PartialState();
    progress_.last_percent = -1;
    progress_.last_time_ms = 0;
    resumed_ = false;
}
