// System DLLs, by one rule in both programs: after RestrictDllSearch, every
// later load, also those that system DLLs make on their own, comes from the
// system folder only, and the programs load every DLL they use at run time
// by its full path there. Windows looks for most DLLs in a program's own
// folder first, and the updater runs from the temporary folder, where anybody
// may have left a file named like a DLL.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

void RestrictDllSearch();

// The DLL of that name from the system folder, or NULL.
HMODULE LoadSystemLibrary(const char* name);

// One function of a system DLL and where its address goes.
struct ApiEntry {
    const char* dll;
    const char* name;
    void* slot;
};

// Fills every slot of the list (NULL where the function is missing); true
// when every function was found.
bool LoadApiEntries(const ApiEntry* entries, size_t count);
