// mirvaned: the event daemon. launchd starts it as root; it takes no options.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "FSLogger.h"

int main(int argc, char** argv) {
  // Whoever reads the log may go away (a closed pipe, `mirvaned 2>&1 | head -1`): a
  // failed log write is then ignored, as NSLog means it to be, instead of the signal
  // ending the daemon. (A disposition is the whole process's: this covers every thread.)
  signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "Usage: mirvaned\n"
        "\n"
        "The event daemon. Run as root (normally by launchd). It reads the kernel's\n"
        "file-system event stream and serves event records to registered clients\n"
        "under the service name %s. Any other arguments are ignored.\n"
        "\n"
        "Environment:\n"
        "  MIRVANE_ROOT  folder under which every fixed system path is resolved\n",
        kDaemonServiceName);
    return 0;
  }
  // The daemon object lives until the process ends: all three threads use it to the last.
  auto* logger = new FSLogger();
  logger->startLogging();
  std::fflush(stdout);
  std::fflush(stderr);
  // The two other threads may still be finishing; end the process without running
  // static destructors under them.
  _exit(0);
}
