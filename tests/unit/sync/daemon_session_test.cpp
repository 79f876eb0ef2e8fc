// What a client reads of the daemon's settings file to tell a refused user what to
// run: the groups its allow-group lines name, only as a command line can carry them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/daemon-session/DaemonSession.h"

using mirvanetools::DaemonSession;

TEST(DaemonSession, AdmittingGroupsAreReadAsTheDaemonReadsTheLines) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> groups;
  };
  std::string many;
  for (int i = 0; i < 20; ++i) many += "allow-group = g" + std::to_string(i) + "\n";
  std::vector<std::string> first16;
  for (int i = 0; i < 16; ++i) first16.push_back("g" + std::to_string(i));
  const Case cases[] = {
      {"none", "allow-uid = 1000\n", {}},
      {"the package's file", "# a comment\nallow-group = mirvane\n#allow-uid = 1000\n", {"mirvane"}},
      {"spaces, tabs, a comment after it, a CR", "  allow-group\t=  staff  # who may sync\r\n", {"staff"}},
      {"commented out", "#allow-group = mirvane\n", {}},
      {"no value", "allow-group =\n", {}},
      {"what a shell would read", "allow-group = a;b\nallow-group = $(x)\nallow-group = 'q'\n", {}},
      {"a key that only begins so", "allow-groups = x\n", {}},
      {"at most 16", many, first16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DaemonSession::admittingGroups(c.text), c.groups);
  }
}
