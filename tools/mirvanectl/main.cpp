// mirvanectl: talks to the event daemon over its service "com.quorvel.mirvane.daemon".
//
//   mirvanectl session        one call per input line, one JSON answer per output line
//   mirvanectl watch FOLDER   register, print event records, unregister: JSON lines, or
//                             on a terminal lines for a person (--json forces JSON)
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <string>

#include "DaemonClient.h"

int main(int argc, char** argv) {
  // A closed standard output is noticed as a failed write, not as a fatal signal.
  signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Command-line client of the Mirvane event daemon (service com.quorvel.mirvane.daemon)."};
  app.require_subcommand(1);

  auto* session =
      app.add_subcommand("session",
                         "Reads calls from standard input, one JSON array per line: [selector, argument, ...].\n"
                         "Prints one JSON line per call: the answer (null when there is none), or {\"error\": reason}\n"
                         "when the call raised or the line is not such an array. Example line:\n"
                         "  [\"registerClient:\", \"c1::/home/u/Sync\"]");

  mirvanectl::WatchOptions watch;
  watch.name = "mirvanectl." + std::to_string(getpid());
  auto* watchCommand =
      app.add_subcommand("watch",
                         "Registers with the daemon, prints every event record under the folders, and unregisters on\n"
                         "SIGINT, SIGTERM or after --count records. Into a pipe or file each record is one JSON line\n"
                         "{\"action\":..,\"path\":..,\"destPath\":..}; on a terminal it is a line for a person:\n"
                         "  14:03:12 created  /home/u/Sync/a.txt\n"
                         "  14:03:13 moved    /home/u/Sync/a.txt -> /home/u/Sync/b.txt\n"
                         "(the time it was printed; control characters in paths shown as escapes such as \\n, \\x1b).");
  watchCommand->add_option("--name", watch.name, "IPC name to register under (default mirvanectl.<pid>)");
  watchCommand->add_flag("--exact", watch.exact, "Watch only the folders themselves, not what lies under them");
  watchCommand->add_option("--count", watch.count, "Stop after this many records")->check(CLI::PositiveNumber);
  bool json = false;
  watchCommand->add_flag("--json", json, "Print JSON lines on a terminal too");
  watchCommand->add_option("FOLDER", watch.folders, "Folders to watch")->required();

  app.footer(
      "Exit status: 0 done; 1 the daemon refused the registration or output failed;\n"
      "2 the daemon cannot be reached, refused this peer, or the connection was lost.");

  CLI11_PARSE(app, argc, argv);
  if (session->parsed()) return mirvanectl::runSession();
  if (watchCommand->parsed()) {
    watch.human = !json && isatty(STDOUT_FILENO) == 1;
    return mirvanectl::runWatch(watch);
  }
  return 1;
}
