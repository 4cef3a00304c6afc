// Ending the running application and running the installer: silently and
// hidden, else elevated, else visibly without parameters so that the user
// can install by hand; the wait for it is bounded.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "held.h"
#include "outcome.h"

// Ends every process whose program file is exeName (ASCII case ignored),
// without waiting for them to be gone.
void TerminateNamedProcess(const char* exeName);

// Starts the held installer with "/S /D=<appDir>", hashed once more before
// each start, and waits for it: END_INSTALLED when it ended with 0 or still
// runs after the wait, END_INSTALL_FAILED with *exitCode otherwise.
Outcome RunInstaller(HeldInstaller* held, const char* expectedHash, const char* appDir, DWORD* exitCode);

// Starts the installer kept in the install directory silently, hidden, else
// elevated, and waits for it as for a downloaded one; END_NOT_STARTED when
// there is none or it does not start.
Outcome RunKeptInstaller(const char* path, const char* appDir, DWORD* exitCode);
