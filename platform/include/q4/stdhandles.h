// The standard handles every program of ours starts with. A program started
// with handle 0, 1 or 2 closed would hand that number to the first file it
// opens, and its own console output (printf, the error report's writes to
// handle 1) would then land in that file. Each program's main calls
// q4::openStandardHandles before anything else.
#pragma once

namespace q4 {

// Makes sure handles 0, 1 and 2 are open: each one that is closed is opened
// onto the null device (reading for 0, writing for 1 and 2). Handles that
// are open are left alone. On Windows it does the same with the C
// run-time's handles. Nothing is reported; a handle the system cannot open
// stays closed.
void openStandardHandles();

}  // namespace q4
