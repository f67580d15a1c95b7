// Whether the system clock is kept in step by a time service: receipts, records and the back
// office's checks carry the gate's time, and a board without a real-time clock starts in the past.
#pragma once

namespace platform {

// The kernel's view, read without changing anything (what timedatectl calls "System clock
// synchronized"). Simulated: synchronised unless the simulation folder holds "clock.unsynced".
bool ClockSynchronised();

}  // namespace platform
