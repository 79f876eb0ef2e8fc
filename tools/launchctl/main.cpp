// launchctl for Linux: the two commands of launchd's tool that the daemon installer
// runs, done with systemd.
//
//   launchctl load FILE     translate the job in FILE into systemd units and start them
//   launchctl unload FILE   stop the job's units and remove them
#include <CLI/CLI.hpp>
#include <string>

#include "Launchctl.h"

int main(int argc, char** argv) {
  CLI::App app{
      "Loads and unloads launchd jobs with systemd. A job kept alive by launch markers\n"
      "(KeepAlive PathState) becomes a service unit that runs its program and a path unit\n"
      "that starts the service when a marker exists, both named after the job's Label in\n"
      "/etc/systemd/system (under $MIRVANE_ROOT when it is set; systemctl then only\n"
      "works on the files there, with --root). As launchd does, systemd then starts the\n"
      "program again whenever it ends while a marker exists, at most once every 10\n"
      "seconds, and never gives up."};
  app.set_version_flag("--version", std::string("launchctl ") + MIRVANE_VERSION, "Print the version and exit");
  app.require_subcommand(1);

  std::string file;
  auto* load = app.add_subcommand("load", "Writes, enables and starts the units of the job in FILE");
  load->add_option("FILE", file, "The job's property list, relative to the working folder")->required();
  auto* unload = app.add_subcommand("unload", "Stops, disables and removes the units of the job in FILE");
  unload->add_option("FILE", file, "The job's property list, relative to the working folder")->required();

  app.footer(
      "Exit status: 0 done (unload of a job that is not loaded included); 1 the job was refused\n"
      "or a step failed; 2 (load) the units were written and enabled, but systemd is not the\n"
      "running service manager, or MIRVANE_ROOT is set, so nothing can start them now;\n"
      "106 no command or an unknown one, or no FILE; 109 an argument too many or unknown.");

  CLI11_PARSE(app, argc, argv);
  return load->parsed() ? launchctl::load(file) : launchctl::unload(file);
}
