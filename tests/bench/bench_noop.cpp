// The yardstick of the start benchmarks: a Win32 GUI program that starts and
// exits at once, started the same way as the launcher.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return 0;
}
