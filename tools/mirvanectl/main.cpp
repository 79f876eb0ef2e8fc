// mirvanectl: talks to the event daemon over its service "com.quorvel.mirvane.daemon".
//
//   mirvanectl session        one call per input line, one JSON answer per output line
//   mirvanectl watch FOLDER   register, print event records, unregister: JSON lines, or
//                             on a terminal lines for a person (--json forces JSON)
//   mirvanectl status         whether the daemon runs and admits this user, its clients
//                             and the file systems it watches
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "DaemonClient.h"
#include "Status.h"
#include "platform/fsevents/fsevents.h"

namespace {

// A count of records: a whole number from 1 up, said in a few words when it is not.
std::string checkCount(std::string& text) {
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error == std::errc::result_out_of_range) return "too large a count: " + text;
  if (error != std::errc() || stop != end || value == 0)
    return "not a count of records: " + text + " (a whole number from 1 up)";
  return {};
}

// The daemon names every change by its absolute path, so a folder given any other way,
// or one that is not there, would be watched in vain: it is refused before anything
// is registered. With --allow-missing a folder may appear later.
std::string checkFolder(const std::string& folder, bool allowMissing) {
  if (folder.empty() || folder[0] != '/') {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(folder, ec).lexically_normal().string();
    return folder + " is not an absolute path; the daemon names changes from / on" +
           (ec || folder.empty() ? std::string() : " (for this one: " + absolute + ")");
  }
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT && allowMissing) return {};
    return folder + ": " + std::strerror(errno) + (errno == ENOENT ? " (--allow-missing watches it all the same)" : "");
  }
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output is noticed as a failed write, not as a fatal signal.
  signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Command-line client of the Mirvane event daemon (service com.quorvel.mirvane.daemon)."};
  app.set_version_flag("--version", std::string("mirvanectl ") + MIRVANE_VERSION, "Print the version and exit");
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
  watchCommand->add_option("--count", watch.count, "Stop after this many records (1 or more)")
      ->check(CLI::Validator(checkCount, "COUNT"));
  bool json = false;
  watchCommand->add_flag("--json", json, "Print JSON lines on a terminal too");
  bool allowMissing = false;
  watchCommand->add_flag("--allow-missing", allowMissing,
                         "Accept FOLDERs that do not exist (yet): the daemon matches records by their paths");
  watchCommand->add_option("FOLDER", watch.folders, "Folders to watch: absolute paths of folders")->required();

  auto* statusCommand =
      app.add_subcommand("status",
                         "Says whether the daemon runs, whether it admits this user (and if not, what would), the\n"
                         "clients and their watch folders (your own; every client for root), and the file systems\n"
                         "the daemon watches and those it cannot watch, with the reason.");
  bool statusJson = false;
  statusCommand->add_flag("--json", statusJson, "Print it as one JSON object");

  const std::string footer =
      "Environment:\n"
      "  MIRVANE_ROOT  the folder under which the daemon's service is looked up (its sockets in\n"
      "                $MIRVANE_ROOT/var/run/mirvane): the same as the daemon was started with\n"
      "\n"
      "Exit status: 0 done (status: the daemon runs and admits this user); 1 the daemon refused\n"
      "the registration or output failed; 2 the daemon cannot be reached, refused this peer, or the\n"
      "connection was lost;\n"
      "105 an argument's value is refused (a count, a folder that is not there); 106 no command or\n"
      "an unknown one, or no folder; 109 an argument too many or unknown; 114 an option without its value.";
  app.footer(footer);
  session->footer(footer);
  watchCommand->footer(footer);
  statusCommand->footer(footer);

  // A mistyped command is named, rather than taken for no command at all.
  if (argc >= 2 && argv[1][0] != '-' && std::strcmp(argv[1], "session") != 0 && std::strcmp(argv[1], "watch") != 0 &&
      std::strcmp(argv[1], "status") != 0) {
    std::fprintf(stderr, "mirvanectl: %s is not a command; the commands are session, watch and status (see --help)\n",
                 argv[1]);
    return static_cast<int>(CLI::ExitCodes::RequiredError);
  }
  CLI11_PARSE(app, argc, argv);
  if (session->parsed()) return mirvanectl::runSession();
  if (statusCommand->parsed()) return mirvanectl::runStatus(statusJson);
  if (watchCommand->parsed()) {
    // A folder on a file system that the daemon cannot watch is watched in vain: said,
    // not refused (the file system may be mounted over, or unmounted, later). Said
    // first: the checks below wait on a file system whose server does not answer.
    for (const auto& folder : watch.folders)
      if (std::optional<std::string> why = platform::fsevents_unwatched_reason(folder))
        std::fprintf(stderr, "mirvanectl watch: changes under %s cannot be reported: %s\n", folder.c_str(),
                     why->c_str());
    for (const auto& folder : watch.folders) {
      if (std::string problem = checkFolder(folder, allowMissing); !problem.empty()) {
        std::fprintf(stderr, "mirvanectl watch: %s\n", problem.c_str());
        return static_cast<int>(CLI::ExitCodes::ValidationError);
      }
    }
    watch.human = !json && isatty(STDOUT_FILENO) == 1;
    return mirvanectl::runWatch(watch);
  }
  return 1;
}
