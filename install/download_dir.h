// The download directory, where packages and scripts wait between their
// digest check and their use.
#pragma once

#include <string>

// Makes sure the download directory is a real directory (not a link) owned
// by root that no group or other user can write; anything else found at its
// path is removed and the directory made afresh. /var/tmp is writable by
// every user, and a directory someone else made would let them swap a
// verified file before root runs it. false when no such directory could be
// had: nothing may then be stored or deleted in it.
bool prepare_download_dir();

// Where the file of url is stored: the download directory and the text after
// url's last slash, cut to 1023 characters.
std::string download_path(const char* url);
