// The updater's entry: the install directory from "--app-dir", the move to
// the temporary folder, and one updater per machine.
#pragma once

#include <stddef.h>

// The "--app-dir" value: blanks and quotes after the switch are skipped, then
// characters up to a quote or the end, at most size - 1. A blank does not end
// it, so an unquoted directory with spaces is taken whole.
void ReadAppDirSwitch(const char* cmdLine, char* value, size_t size);

// Settles g_appDir from the switch value, else the program's own folder;
// trimmed; "<ProgramFiles>\Orvanta Pro" when nothing is left.
void SettleAppDir(const char* appDirValue, const char* modulePath);
