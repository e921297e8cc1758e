// The download-speed reporter: a detached thread that tells the update
// service every few seconds how fast the device is downloading packages.
#pragma once

// Thread body; arg is the branch id as a decimal text, which must stay valid
// for the life of the process (it is read on every cycle). Reports at once,
// then once a period, rate = bytes counted since the last report / period.
// Never returns.
void* report_speed_thread(void* arg);
