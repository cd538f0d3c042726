// Sharing modes of the DOS C run-time's _sopen_s: our POSIX stand-in for
// the Windows header of this name (io.h gives the functions).
#pragma once

#define _SH_DENYRW 0x10  // nobody else may open the file
#define _SH_DENYWR 0x20  // taken as _SH_DENYRW: others would be kept out
#define _SH_DENYRD 0x30  // taken as _SH_DENYRW
#define _SH_DENYNO 0x40  // others may read and write
