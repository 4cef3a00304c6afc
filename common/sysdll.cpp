#include "sysdll.h"

#include <string.h>

#include "text.h"

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

// Windows 7 without its loader update lacks SetDefaultDllDirectories and the
// LOAD_LIBRARY_SEARCH_ flags; there the full paths and the empty DLL
// directory still keep the program's folder out of the explicit loads.
void RestrictDllSearch() {
    typedef BOOL(WINAPI * SetDefaultDllDirectoriesFn)(DWORD);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    SetDefaultDllDirectoriesFn setDefault =
        kernel ? (SetDefaultDllDirectoriesFn)(void*)GetProcAddress(kernel, "SetDefaultDllDirectories") : NULL;
    if (setDefault)
        setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryA("");
}

HMODULE LoadSystemLibrary(const char* name) {
    char path[MAX_PATH];
    UINT n = GetSystemDirectoryA(path, sizeof(path));
    if (n == 0 || n >= sizeof(path) || !Format(path + n, sizeof(path) - n, "\\%s", name))
        return NULL;
    // What the DLL imports comes from the system folder too. Where the
    // platform lacks that flag, the altered search looks beside the DLL,
    // which is the system folder as well.
    HMODULE module = LoadLibraryExA(path, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module)
        module = LoadLibraryExA(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    return module ? module : LoadLibraryA(path);
}

bool LoadApiEntries(const ApiEntry* entries, size_t count) {
    bool complete = true;
    for (size_t i = 0; i < count; i++) {
        HMODULE module = LoadSystemLibrary(entries[i].dll);
        FARPROC proc = module ? GetProcAddress(module, entries[i].name) : NULL;
        memcpy(entries[i].slot, &proc, sizeof(proc));
        if (!proc)
            complete = false;
    }
    return complete;
}
