// Paths, directories and hex text.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "util/raii.h"

namespace util {

// Folds runs of slashes into one and drops a trailing slash ("/" stays "/").
// Returns dst, or nullptr when size is 0 or the result does not fit.
char* format_path(const char* src, char* dst, size_t size);

// Creates every missing level of path with mode; uid and gid -1 leave the
// owner alone. 1 when path is a directory at the end, else 0 (errno set).
int mkdirs(const char* path, mode_t mode, uid_t uid, gid_t gid);

// Two hex digits per byte, high nibble first; writes no terminator.
void bin2str(const unsigned char* data, int len, char* out, bool lower);

// True when something (a link too, not followed) is at path.
bool exists(const char* path);

// Reads a whole file into data; false when it cannot be opened or read.
bool read_file(const std::string& path, std::string& data);

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool is_utf8(const char* text);

// Hex text to bytes; len < 0 takes strlen(hex). Non-hex characters count 0.
void str2bin(const char* hex, int len, unsigned char* out);

}  // namespace util

// Deletes a file or a whole tree, clearing immutable and append-only
// attributes on the way. The tree is walked by directory descriptors, each
// level opened from its parent's without following a link, so a directory
// swapped for a link during the walk leads nowhere outside the tree.
// 0 when path is gone.
int rm_dir(const char* path);

// Makes sure path is a real directory (not a link) of root's whose mode
// has none of the forbidden bits (by default: no group or other user may
// write); anything else found there is removed (rm_dir) and the directory
// made afresh with mode. A directory that another user made, or could
// write in, would let them change what root keeps there. Its descriptor,
// or none when no such directory could be had: nothing may then be kept or
// deleted in it.
util::Fd prepare_root_dir(const char* path, mode_t mode, mode_t forbidden = S_IWGRP | S_IWOTH);

// Clears FS_IMMUTABLE_FL and FS_APPEND_FL of a regular file or directory
// (a link at path is not followed). 0 when neither is set any more, -1 when
// the attributes cannot be read or written.
int chattr_remove_i_a(const char* path);
