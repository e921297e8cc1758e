// Rolling a half-installed core tree back, and the boot-time restore unit
// that does it after a power loss.
#pragma once

#include <string>

// Writes and enables the restore unit; true when both worked.
bool enable_corvane_service();

// Disables and deletes the restore unit; 0 when the unit file was deleted.
int disable_corvane_service();

// Takes the copy of dpkg's database that a core installation can be rolled
// back to: the status file (after folding dpkg's journal into it, so the
// copy is the whole database), the core package's info files and dpkg's
// trigger state, all flushed to disk. false when any of it failed; no copy
// is left then, so a partial one can never be restored.
bool take_status_copy();

// Removes the status copy, the copies that go with it and whatever a
// restore set aside (not its marker).
void remove_status_copy();

// Puts back the dpkg status copy (with the core package's info files and the
// trigger state, setting aside the journal of the interrupted dpkg run) and
// removes the restore unit; with move_tree != 0 also brings /usr/vark.old
// back to /usr/vark, never leaving the device without a core tree. Safe to
// cut off at any point and to run again. Afterwards dpkg's record of the
// core package matches the tree at /usr/vark: when the old tree cannot be
// moved back, or dpkg refuses the copy, the database of the new tree is put
// back, the old copies are kept (unless refused) and the failed-restore
// marker says so.
void restore_vark_old(int move_tree);

// The marker a restore leaves when it could not finish.
struct RestoreMarker {
    enum Kind { none, gave_up, refused } kind = none;
    std::string status_sha256;  // of the status file as the restore left it, hex
};
RestoreMarker read_restore_marker();

// SHA-256 of dpkg's status file, and of the status copy, in hex; empty
// when it cannot be read.
std::string dpkg_status_sha256();
std::string status_copy_sha256();
