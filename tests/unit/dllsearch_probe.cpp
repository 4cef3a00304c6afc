// Loads a system DLL by its bare name (the last word of the command line),
// as system DLLs do on their own, and says by its exit code which one came:
// 0 the system's, 2 one that lies beside the program (it exports
// OrvantaPlantedDll), 1 none. With the word "restrict" it first restricts
// the DLL search as both programs do at their start.
#include <windows.h>

#include <string.h>

#include "sysdll.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR cmdLine, int) {
    if (cmdLine && strstr(cmdLine, "restrict"))
        RestrictDllSearch();
    const char* name = cmdLine ? strrchr(cmdLine, ' ') : NULL;
    HMODULE module = name ? LoadLibraryA(name + 1) : NULL;
    if (!module)
        return 1;
    return GetProcAddress(module, "OrvantaPlantedDll") ? 2 : 0;
}
