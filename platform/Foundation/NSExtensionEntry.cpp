// The program entry of every app extension: the platform's, not the extension's.
#include "platform/Foundation/NSExtension.h"

int main(int argc, char** argv) { return platform::NSExtensionMain(argc, argv); }
