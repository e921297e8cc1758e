// Owners for C resources, so every early return releases what was acquired.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace util {

template <typename T, void (*Free)(T*)>
struct CDeleter {
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};

template <typename T, void (*Free)(T*)>
using CPtr = std::unique_ptr<T, CDeleter<T, Free>>;

inline void close_file(FILE* f) { fclose(f); }
inline void close_dir(DIR* d) { closedir(d); }
inline void free_text(char* p) { free(p); }
using FilePtr = CPtr<FILE, close_file>;
using DirPtr = CPtr<DIR, close_dir>;
// A text in a malloc'd block (as libraries that write text hand it out).
using TextPtr = CPtr<char, free_text>;

// A file descriptor; -1 means none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace util
