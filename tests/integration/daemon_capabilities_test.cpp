// A daemon started as root without a capability it needs names it and ends with
// status 1, starting nothing, rather than run blind: without CAP_DAC_READ_SEARCH it
// would register clients and deliver nothing; without CAP_SYS_PTRACE it would refuse
// peers for the wrong reason. Each is taken away by the bounding set, as a service
// unit's CapabilityBoundingSet= would.
#include <gtest/gtest.h>
#include <unistd.h>

#include "DaemonFixture.h"

using namespace testsupport;
using namespace std::chrono_literals;

TEST(DaemonCapabilities, EachMissingOneIsNamedAndTheDaemonEndsWithStatus1) {
  if (geteuid() != 0) GTEST_SKIP() << "the capabilities are root's";
  struct Case {
    const char* dropped;  // as setpriv names them
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {"-sys_admin", {"CAP_SYS_ADMIN, needed to watch whole file systems"}},
      {"-dac_read_search", {"CAP_DAC_READ_SEARCH, needed to name a change"}},
      {"-sys_ptrace", {"CAP_SYS_PTRACE, needed to read which program a peer runs"}},
      {"-setuid,-chown", {"CAP_SETUID, needed", "CAP_CHOWN, needed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped);
    MirvaneRoot root;
    ChildProcess::Options options;
    options.environment = root.environment();
    RunResult result = run("/usr/bin/setpriv", {"--bounding-set", c.dropped, MIRVANED_PATH}, options, 20s);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
    EXPECT_EQ(result.err.rfind("mirvaned: runs as root without ", 0), 0u) << result.err;
    for (const auto& name : c.named) EXPECT_NE(result.err.find(name), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(root / "var/run/mirvane-daemon.launch")) << "it started its service";
  }
  // With them all it starts, as before.
  MirvaneRoot root;
  Daemon daemon(root);
  EXPECT_TRUE(daemon.waitUntilServing()) << daemon.log();
}
