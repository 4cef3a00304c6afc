// A DLL that someone without rights to the system folder could leave beside
// a program under a system DLL's name.
#include <windows.h>

extern "C" __declspec(dllexport) int OrvantaPlantedDll() {
    return 1;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
