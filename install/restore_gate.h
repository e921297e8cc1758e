// What an update or repair run checks before it may touch the core package:
// a restore still to run at boot, or one that could not finish.
#pragma once

// -1 when the run may go on; else the run's exit status, after its "fail"
// message. A pending restore unit (enabled, its program present) stops the
// run; one whose program is gone is removed. A failed-restore marker stops
// the run unless the restore, tried once more, now succeeds.
int check_core_restore();
