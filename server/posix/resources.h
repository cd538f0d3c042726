// The host program's resources for our POSIX window layer; its address is
// the program's instance handle.
#pragma once

#include <q4/win32res.h>

extern const q4win32::Module hostResources;
