// Rolling a half-installed core tree back, and the boot-time restore unit
// that does it after a power loss.
#pragma once

// Writes and enables the restore unit; true when both worked.
bool enable_corvane_service();

// Disables and deletes the restore unit; 0 when the unit file was deleted.
int disable_corvane_service();

// Puts back the dpkg status copy and removes the restore unit; with
// move_tree != 0 also brings /usr/vark.old back to /usr/vark.
void restore_vark_old(int move_tree);
