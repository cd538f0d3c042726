// Console input of the DOS C run-time: our POSIX stand-in for the Windows
// header of this name.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Reads one key from standard input without echo and returns it (0-255).
// A terminal is put into raw no-echo mode for that one byte and restored.
// When standard input is not a terminal one byte is read; at end of input,
// or on a read error, -1 comes back at once so that nothing ever waits on a
// closed input. Fault point "dos.getch" (the read).
int _getch(void);

#ifdef __cplusplus
}
#endif
