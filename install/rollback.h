// Rolling a half-installed core tree back, and the boot-time restore unit
// that does it after a power loss.
#pragma once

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

// Removes the status copy and the copies that go with it.
void remove_status_copy();

// Puts back the dpkg status copy (with the core package's info files and the
// trigger state, dropping the journal of the interrupted dpkg run) and
// removes the restore unit; with move_tree != 0 also brings /usr/vark.old
// back to /usr/vark, never leaving the device without a core tree.
void restore_vark_old(int move_tree);
