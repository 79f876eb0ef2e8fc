// MirvaneLauncher: started at login, opens the sync application that contains it.
#include "platform/AppKit/NSApplication.h"

int main(int argc, char** argv) { return platform::NSApplicationMain(argc, argv); }
