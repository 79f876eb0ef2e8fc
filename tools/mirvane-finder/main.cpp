// mirvane-finder: plays the file manager for a Finder Sync extension bundle.
//
//   mirvane-finder session BUNDLE        one JSON command per input line, one JSON answer per line
//   mirvane-finder show BUNDLE FOLDER    prints the badges the extension sets in FOLDER, live
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <string>

#include "FinderSession.h"
#include "platform/Foundation/NSProcessInfo.h"

namespace {
// A day: a longer bound on one answer (or between two starts) is no bound at all,
// and the seconds must fit the run loop's clock.
constexpr double kLongestWait = 86400;
}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);

  CLI::App app{
      "Plays the file manager for a Finder Sync extension: starts the extension from its bundle,\n"
      "keeps what it tells the file manager (badge images, watched folders, badges) and drives it."};
  app.set_version_flag("--version", std::string("mirvane-finder ") + MIRVANE_VERSION, "Print the version and exit");
  app.require_subcommand(1);

  mirvanefinder::HostSettings settings;
  settings.systemVersion = platform::kCurrentSystemVersion;
  auto versionCheck = CLI::Validator(
      [](std::string& text) {
        return platform::parseOperatingSystemVersion(text) ? std::string() : "not a version X.Y.Z: " + text;
      },
      "X.Y.Z");
  auto secondsCheck = CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > kLongestWait)
          return "not a number of seconds from above 0 up to " + std::to_string(int(kLongestWait)) + ": " + text;
        return {};
      },
      "SECONDS");
  auto addCommon = [&](CLI::App* command) {
    command
        ->add_option(
            "--system-version", settings.systemVersion,
            std::string("System version reported to the extension (default ") + platform::kCurrentSystemVersion + ")")
        ->check(versionCheck);
    command
        ->add_option("--reply-timeout", settings.replyTimeout,
                     "Seconds the extension may take to answer one call (default 10)")
        ->check(secondsCheck);
    command->add_option("BUNDLE", settings.bundlePath, "The extension bundle (X.appex)")->required();
  };

  auto* session = app.add_subcommand(
      "session",
      "Reads commands from standard input, one JSON array per line, and prints one JSON answer\n"
      "per line ({\"error\": reason} when a command fails):\n"
      "  [\"open\", FOLDER]              begin observing FOLDER (answer null)\n"
      "  [\"close\", FOLDER]             end observing FOLDER\n"
      "  [\"list\", FOLDER]              one badge request per item: [{\"path\":..,\"badge\":..}, ...]\n"
      "  [\"badge\", PATH]               one badge request: {\"path\":..,\"badge\":..}\n"
      "  [\"menu\", TARGET, [SELECTED...], KIND]   the menu tree, or null (selection and kind optional)\n"
      "  [\"choose\", TITLE]             choose the item with that title in the last menu\n"
      "  [\"state\"]                     {\"watched\":[..],\"badgeImages\":{..},\"badges\":{..},\"extension\":..}\n"
      "  [\"watched\"], [\"badgeImages\"], [\"badges\"]   parts of the state");
  addCommon(session);

  std::string folder;
  auto* show = app.add_subcommand("show",
                                  "Opens FOLDER, asks for the badge of each of its items, and prints one JSON line\n"
                                  "{\"path\":..,\"badge\":..} for every badge the extension sets in it, until Ctrl-C.");
  addCommon(show);
  show->add_option("FOLDER", folder, "The folder to show")->required();
  double restartSeconds = 60;
  show->add_option("--restart-interval", restartSeconds,
                   "An extension that ends is started again, but at most once in this many seconds, counted\n"
                   "from its last start (default 60, as a file manager's host)")
      ->check(secondsCheck);

  app.footer(
      "When the sync application's service is registered anew (the application has started again),\n"
      "the extension is started anew, so that it registers with it; the folders opened are opened\n"
      "again in it. Under show, an extension that ends is started again too (at most once per\n"
      "--restart-interval), and each new one is asked again for the folder's badges.\n"
      "\n"
      "Environment:\n"
      "  MIRVANE_ROOT  folder under which the service sockets are found: the extension reaches the\n"
      "                sync application only when both run with the same\n"
      "\n"
      "Exit status: 0 done; 1 output failed; 2 the extension could not start; 105 an argument's\n"
      "value is refused; 106 no command or an unknown one, or an argument is missing;\n"
      "109 an argument too many or unknown; 114 an option without its value.");
  CLI11_PARSE(app, argc, argv);
  if (session->parsed()) return mirvanefinder::runSession(settings);
  if (show->parsed()) {
    settings.restartInterval = std::chrono::milliseconds(static_cast<long long>(restartSeconds * 1000));
    return mirvanefinder::runShow(settings, folder);
  }
  return 1;
}
