// A package download that keeps what it fetched: into its partial file,
// attempt after attempt, resuming where the last one stopped, and across
// runs of the program.
#pragma once

#include <cstdint>
#include <string>

#include "install/partial_store.h"
#include "service/package_transfer.h"

class PackageDownload {
public:
    // name: the partial file's (partial_name); url and dlkey as the
    // update-config gives them; path: where the whole file goes.
    PackageDownload(PartialStore& store, std::string name, const char* url, const char* dlkey,
                    const char* package_name, std::string path);

    // What is on disk already, as a percent of the whole (0 when unknown).
    int32_t share_percent() const;

    // Runs attempts until the file is whole (moved to the path), an answer's
    // body has been stored at the path instead (the last attempt's answer
    // that did not continue the file), or the attempts are used up. true
    // unless they were used up.
    bool fetch();

    // Whether the whole file was put together from more than one transfer.
    bool resumed() const { return resumed_; }

    // Drops what is kept: the next fetch starts from byte 0, with attempts
    // of its own.
    void restart();

private:
    void load();
    void record(const PartialState& s);
    void drop_if_useless();

    PartialStore& store_;
    std::string name_;
    std::string url_, dlkey_;
    bool has_dlkey_;
    std::string path_;
    std::string plain_path_;  // of the URL, kept in the record
    std::string boot_id_;
    PartialState state_;
    PackageProgress progress_;
    bool resumed_ = false;
};
