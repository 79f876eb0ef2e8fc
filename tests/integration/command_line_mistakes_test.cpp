// A newcomer's first hour with the real programs: each mistake a person makes on a
// command line gets a short message that says what is wrong, and an exit status that
// the program's --help names.
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>

#include "DaemonFixture.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kMirvaneSync = testsupport::bundleProgram("mirvane-sync").string();

struct Mistake {
  const char* what;
  std::string program;
  std::vector<std::string> arguments;
  int status;
  std::vector<std::string> said;  // each on standard error (or output, for help and version)
};

// Whatever the mistake, the message is a few lines, not a page (nor a 309-digit range).
constexpr std::size_t kShortMessage = 400;

void expectMistake(const Mistake& mistake, const RunResult& result) {
  SCOPED_TRACE(mistake.what);
  EXPECT_EQ(result.status, mistake.status) << result.out << result.err;
  const std::string& text = mistake.status == 0 ? result.out : result.err;
  for (const auto& said : mistake.said) EXPECT_NE(text.find(said), std::string::npos) << said << " in:\n" << text;
  if (mistake.status != 0) {
    EXPECT_LT(result.err.size(), kShortMessage) << result.err;
  }
}

}  // namespace

TEST(CommandLineMistakes, EachGetsAShortMessageAndADocumentedStatus) {
  TempDir scratch;
  writeFile(scratch / "file", "not a folder");
  const std::string folder = scratch.path().string();
  const std::string bundle = FINDER_INTEGRATION_BUNDLE;
  const Mistake mistakes[] = {
      {"a folder that does not exist",
       MIRVANECTL_PATH,
       {"watch", "/nonexistent"},
       105,
       {"/nonexistent: No such file or directory", "--allow-missing"}},
      {"a file", MIRVANECTL_PATH, {"watch", folder + "/file"}, 105, {folder + "/file is not a folder"}},
      {"a relative path", MIRVANECTL_PATH, {"watch", "some/folder"}, 105, {"some/folder is not an absolute path"}},
      {"a count of 0", MIRVANECTL_PATH, {"watch", "--count", "0", folder}, 105, {"not a count of records: 0"}},
      {"a count that is no number",
       MIRVANECTL_PATH,
       {"watch", "--count", "ten", folder},
       105,
       {"not a count of records: ten"}},
      {"a negative count", MIRVANECTL_PATH, {"watch", "--count", "-3", folder}, 105, {"-3"}},
      {"a count beyond any",
       MIRVANECTL_PATH,
       {"watch", "--count", "99999999999999999999999", folder},
       105,
       {"too large a count"}},
      {"no command", MIRVANECTL_PATH, {}, 106, {"subcommand"}},
      {"no folder", MIRVANECTL_PATH, {"watch"}, 106, {"FOLDER"}},
      {"an unknown command", MIRVANECTL_PATH, {"wach", folder}, 106, {"wach is not a command"}},
      {"a count without its value", MIRVANECTL_PATH, {"watch", folder, "--count"}, 114, {"--count"}},
      {"a reply time-out of 0",
       MIRVANE_FINDER_PATH,
       {"session", "--reply-timeout", "0", bundle},
       105,
       {"not a number of seconds"}},
      {"a reply time-out beyond any",
       MIRVANE_FINDER_PATH,
       {"session", "--reply-timeout", "1e400", bundle},
       105,
       {"not a number of seconds"}},
      {"an unknown option", kMirvaneSync, {"--folders", folder}, 109, {"--folders"}},
      {"install and login item at once",
       kMirvaneSync,
       {"--install-daemon", "--login-item", "on"},
       108,
       {"--install-daemon"}},
      {"mirvaned --version", MIRVANED_PATH, {"--version"}, 0, {"mirvaned "}},
  };
  for (const auto& mistake : mistakes) expectMistake(mistake, run(mistake.program, mistake.arguments, {}, 20s));
}

// Every program's --help names MIRVANE_ROOT and the exit statuses it uses.
TEST(CommandLineMistakes, EveryHelpNamesTheRootAndTheExitStatuses) {
  struct Help {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> said;
  };
  const Help helps[] = {
      {MIRVANED_PATH, {"--help"}, {"MIRVANE_ROOT", "Exit status: 0", "1 the event device", "root rights"}},
      {MIRVANECTL_PATH, {"--help"}, {"MIRVANE_ROOT", "Exit status: 0", "105", "106", "109", "114"}},
      {MIRVANECTL_PATH, {"watch", "--help"}, {"MIRVANE_ROOT", "105", "--allow-missing"}},
      {kMirvaneSync, {"--help"}, {"MIRVANE_ROOT", "Exit status: 0", "105", "108", "109"}},
      {MIRVANE_UTILS_PATH, {"--help"}, {"MIRVANE_ROOT", "Exit status: 0", "1 the job file"}},
      {LAUNCHCTL_PATH, {"--help"}, {"MIRVANE_ROOT", "Exit status: 0", "106", "109"}},
      {MIRVANE_FINDER_PATH, {"--help"}, {"MIRVANE_ROOT", "Exit status: 0", "105", "106", "109"}},
  };
  for (const auto& help : helps) {
    SCOPED_TRACE(help.program + " " + (help.arguments.size() > 1 ? help.arguments[0] : ""));
    auto result = run(help.program, help.arguments, {}, 20s);
    EXPECT_EQ(result.status, 0) << result.err;
    for (const auto& said : help.said) EXPECT_NE(result.out.find(said), std::string::npos) << said << result.out;
  }
  // --help and --version start nothing: no daemon, no marker.
  MirvaneRoot root;
  ChildProcess::Options options;
  options.environment = root.environment();
  for (const char* argument : {"--help", "--version"}) {
    auto result = run(MIRVANED_PATH, {argument}, options, 5s);
    EXPECT_EQ(result.status, 0) << argument << result.err;
    EXPECT_EQ(result.err, "") << argument;
  }
  EXPECT_FALSE(std::filesystem::exists(root / "var/run/mirvane-daemon.launch"));
}

// Every program of ours says its name and the same version, and starts nothing.
// mirvane-utils keeps the command line its documents fix: it has no --version.
TEST(CommandLineMistakes, EveryProgramSaysItsVersion) {
  const std::string launcher = std::string(MIRVANE_LAUNCHER_BUNDLE) + "/Contents/MacOS/MirvaneLauncher";
  const std::pair<const char*, std::string> programs[] = {
      {"mirvaned", MIRVANED_PATH},   {"mirvanectl", MIRVANECTL_PATH},         {"mirvane-sync", kMirvaneSync},
      {"launchctl", LAUNCHCTL_PATH}, {"mirvane-finder", MIRVANE_FINDER_PATH}, {"MirvaneLauncher", launcher},
  };
  MirvaneRoot root;
  ChildProcess::Options options;
  options.environment = root.environment();
  std::set<std::string> versions;
  for (const auto& [name, program] : programs) {
    SCOPED_TRACE(name);
    auto result = run(program, {"--version"}, options, 20s);
    EXPECT_EQ(result.status, 0) << result.err;
    std::smatch said;
    ASSERT_TRUE(std::regex_match(result.out, said, std::regex(std::string(name) + " ([0-9]+\\.[0-9]+\\.[0-9]+)\n")))
        << result.out;
    versions.insert(said[1]);
  }
  EXPECT_EQ(versions.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(root / "tmp")) << "a --version started something";
}

// A client on a terminal without the daemon's MIRVANE_ROOT, and a user the daemon
// does not admit: each is told what would make it work.
TEST(CommandLineMistakes, ClientsAreToldWhatWouldReachTheDaemon) {
  MirvaneRoot daemonRoot, otherRoot;
  Daemon daemon(daemonRoot);
  ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();

  ChildProcess::Options elsewhere;
  elsewhere.environment = otherRoot.environment();
  elsewhere.standardInput = "[\"daemonIsAlive\"]\n";
  auto missed = run(MIRVANECTL_PATH, {"session"}, elsewhere, 20s);
  EXPECT_EQ(missed.status, 2);
  EXPECT_NE(missed.err.find("No service named com.quorvel.mirvane.daemon is running under MIRVANE_ROOT=" +
                            otherRoot.path().string()),
            std::string::npos)
      << missed.err;
  EXPECT_NE(missed.err.find("another MIRVANE_ROOT"), std::string::npos) << missed.err;

  ChildProcess::Options asNobody;
  asNobody.environment = daemonRoot.environment();
  asNobody.runAsUser = 65534;
  asNobody.runAsGroup = 65534;
  asNobody.standardInput = "[\"daemonIsAlive\"]\n";
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto refused = run(MIRVANECTL_PATH, {"session"}, asNobody, 20s);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("refused this connection"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("\"allow-uid = 65534\""), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find((daemonRoot / "etc/mirvane/mirvaned.conf").string()), std::string::npos) << refused.err;
  }
  // The daemon logs the refusal once for the user, however often it comes (each line
  // is written before the refusal goes out).
  EXPECT_EQ(countOf(daemon.log(), "Refused a peer of uid 65534"), 1u) << daemon.log();
  EXPECT_NE(daemon.log().find("\"allow-uid = 65534\" would admit it"), std::string::npos) << daemon.log();
}
