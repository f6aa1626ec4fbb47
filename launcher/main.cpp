// vuo-zuzor: the desktop launcher. It takes no arguments and always ends with status 0: whatever goes
// wrong has already been shown to the person.
#include "launcher/launcher.h"

#ifdef _WIN32
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    vuo::launcher::launcher_main(vuo::launcher::system_platform());
    return 0;
}
#else
int main() {
    vuo::launcher::launcher_main(vuo::launcher::system_platform());
    return 0;
}
#endif
