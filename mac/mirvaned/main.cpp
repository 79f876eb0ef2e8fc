// mirvaned: the event daemon. launchd starts it as root, without arguments.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Capabilities.h"
#include "FSLogger.h"

int main(int argc, char** argv) {
  // Whoever reads the log may go away (a closed pipe, `mirvaned 2>&1 | head -1`): a
  // failed log write is then ignored, as NSLog means it to be, instead of the signal
  // ending the daemon. (A disposition is the whole process's: this covers every thread.)
  signal(SIGPIPE, SIG_IGN);
  // launchd starts it without arguments, and it takes no account of them; a person's
  // --help or --version alone is answered, and nothing is started.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "Usage: mirvaned\n"
        "       mirvaned --help | --version\n"
        "\n"
        "The event daemon. Run as root (normally by launchd, or systemd through launchctl). It reads\n"
        "the kernel's file-system event stream and serves event records to registered clients under\n"
        "the service name %s, until its last client leaves. Other arguments are\n"
        "ignored.\n"
        "\n"
        "Environment:\n"
        "  MIRVANE_ROOT  folder under which every fixed system path is resolved: the launch markers\n"
        "                ($MIRVANE_ROOT/var/run/mirvane-daemon.launch, .../tmp/mirvane-daemon.launch),\n"
        "                the service sockets (.../var/run/mirvane/), the settings file\n"
        "                (.../etc/mirvane/mirvaned.conf) and the event device (.../dev/fsevents: a\n"
        "                replay device when that is a Unix socket). Clients must be given the same.\n"
        "\n"
        "The real event device watches whole file systems through fanotify, which needs root rights.\n"
        "\n"
        "Exit status: 0 stopped when its last client left; 1 the event device could not be opened or\n"
        "cloned (its system error is on standard error).\n",
        kDaemonServiceName);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("mirvaned %s\n", MIRVANE_VERSION);
    return 0;
  }
  // Root without one of the capabilities the daemon needs would start, register
  // clients and deliver nothing (or refuse them for the wrong reason): it says which
  // it lacks and ends as a failure to open the event device ends it. Without root
  // rights at all, the device's refusal says so (startLogging).
  if (geteuid() == 0) {
    if (auto missing = missingCapabilities(); !missing.empty()) {
      std::fprintf(stderr, "%s\n", missingCapabilitiesLine(missing).c_str());
      std::fflush(stderr);
      _exit(1);
    }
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
