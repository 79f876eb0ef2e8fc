// The daemon's settings file: its lines, the peer decision it makes, the queue cap and
// the grace time it gives. An identity is a user id; a program path only narrows a
// user rule; root is always accepted.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DaemonSettings.h"

namespace {

// Runs settings texts through the parsers and compares what comes out with expected values: who is
// accepted, which bundles match, the grace time and the queue limits. A text goes to
// parseDaemonSettings, or to parseMaxQueuedBytes for the overall cap; both answer an optional and
// put the reason for a refusal in an error string. The two tests of the refusal log skip the
// parser and fill PeerIdentityRules by hand. This helper makes the peers, with the group id equal
// to the user id and a default program path that the rules can match or miss.
platform::PeerCredentials peer(uid_t uid, std::string executable = "/usr/bin/app") {
  platform::PeerCredentials credentials;
  credentials.uid = uid;
  credentials.gid = uid;
  credentials.executable = std::move(executable);
  return credentials;
}

TEST(DaemonSettings, PeerDecision) {
  struct Case {
    const char* file;
    platform::PeerCredentials peer;
    bool accepted;
  };
  // A peer has to match a user or group rule and, where a program path is listed, that path as
  // well. With uid 501 and /usr/bin/app allowed, 501 running /usr/bin/other is refused, and so is
  // 501 with an empty path; root passes whatever it runs. The group rows read the host's own
  // databases, so they need user 65534 to have nogroup as its group and 65533 to be unused.
  const Case cases[] = {
      {"", peer(0), true},
      {"", peer(501), false},
      {"allow-uid = 501\n", peer(501), true},
      {"allow-uid = 501\n", peer(502), false},
      {"allow-uid = 501\n", peer(0), true},                     // root, though not named
      {"allow-executable = /usr/bin/app\n", peer(501), false},  // a program path admits nobody by itself
      {"allow-executable = /usr/bin/app\n", peer(0, "/usr/bin/other"), true},
      {"allow-uid = 501\nallow-executable = /usr/bin/app\n", peer(501), true},
      {"allow-uid = 501\nallow-executable = /usr/bin/app\n", peer(501, "/usr/bin/other"), false},
      {"allow-uid = 501\nallow-executable = /usr/bin/app\n", peer(501, ""), false},
      {"allow-uid = 501\nallow-executable = /usr/bin/app\n", peer(502), false},
      {"allow-uid = 501\nallow-uid = 502\nallow-executable = /usr/bin/app\n", peer(502), true},
      // Groups as the system's databases hold them: nobody's primary group is nogroup.
      {"allow-group = nogroup\n", peer(65534), true},
      {"allow-group = root\n", peer(65534), false},
      {"allow-group = nogroup\n", peer(65533), false},  // no such user: a member of nothing
      {"allow-group = no-such-group-here\n", peer(65534), false},
      {"allow-group = nogroup\nallow-executable = /usr/bin/app\n", peer(65534, "/usr/bin/other"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.file) + " uid " + std::to_string(c.peer.uid) + " " + c.peer.executable);
    std::string error;
    auto settings = parseDaemonSettings(c.file, &error);
    // Holds for the no-such-group-here row too: a well-formed but unknown group parses, and only
    // the peer decision turns on it.
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->peers.accepts(c.peer), c.accepted);
  }
}

// Each refused user is logged once, with the line of the settings file that would
// admit it; a hostile user's many processes, or many users, cannot grow the memory.
TEST(DaemonSettings, RefusedPeersAreLoggedOncePerUserWithinABound) {
  PeerIdentityRules rules;
  rules.uids = {501};
  // With both kinds of rule set, uid 1000 fails on its user and uid 501 can fail only on its
  // program, so the two wordings of the line can be told apart.
  rules.executables = {"/usr/bin/app"};
  PeerRefusalLog refusals;
  auto first = refusals.lineFor(rules, peer(1000));
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find("\"allow-uid = 1000\" would admit it"), std::string::npos) << *first;
  EXPECT_NE(first->find("/etc/mirvane/mirvaned.conf"), std::string::npos) << *first;
  auto again = peer(1000, "/usr/bin/other");
  // Another pid and another program under the same uid still give no second line, since the log
  // goes by user alone.
  again.pid = 4242;
  EXPECT_EQ(refusals.lineFor(rules, again), std::nullopt);
  auto narrowed = refusals.lineFor(rules, peer(501, "/usr/bin/other"));
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_NE(narrowed->find("allow-executable"), std::string::npos) << *narrowed;

  // Users 1000 and 501 already fill two places, so kMaxLogged - 2 new ones bring the log exactly
  // to its bound, each still getting its own line.
  for (uid_t uid = 2000; uid < 2000 + PeerRefusalLog::kMaxLogged - 2; ++uid)
    EXPECT_TRUE(refusals.lineFor(rules, peer(uid)).has_value()) << uid;
  // The first user past the bound gets one closing line, and the next one, 9001, gets none.
  auto full = refusals.lineFor(rules, peer(9000));
  ASSERT_TRUE(full.has_value());
  EXPECT_NE(full->find("are not"), std::string::npos) << *full;
  EXPECT_EQ(refusals.lineFor(rules, peer(9001)), std::nullopt);
  // Reaching the bound must not forget the users already logged, or 1000 would be reported again.
  EXPECT_EQ(refusals.lineFor(rules, peer(1000)), std::nullopt);
}

TEST(DaemonSettings, GroupNamesAreRefusedWhenNoToolWouldMakeThem) {
  for (const char* value : {"", "two words", "-dash", "a/b", "a:b", "\xc3\xa9t\xc3\xa9"}) {
    SCOPED_TRACE(value);
    std::string error;
    EXPECT_FALSE(parseDaemonSettings(std::string("allow-group = ") + value + "\n", &error));
    // rfind with position 0 can match only at the start, so a result of 0 means the error begins
    // with this text.
    EXPECT_EQ(error.rfind("line 1: allow-group needs a group name", 0), 0u) << error;
  }
  std::string error;
  // A repeated allow-group adds to the set instead of replacing the earlier name.
  auto settings = parseDaemonSettings("allow-group = mirvane\nallow-group = staff.2\n", &error);
  ASSERT_TRUE(settings) << error;
  EXPECT_EQ(settings->peers.groups, (std::set<std::string>{"mirvane", "staff.2"}));
}

// A refused user is told of the groups too: joining one admits it.
TEST(DaemonSettings, ARefusalNamesTheGroupsThatWouldAdmit) {
  PeerIdentityRules rules;
  rules.groups = {"mirvane"};
  PeerRefusalLog refusals;
  auto line = refusals.lineFor(rules, peer(1000));
  ASSERT_TRUE(line.has_value());
  // The closing parenthesis is part of the match: it pins mirvane as the end of the group list.
  EXPECT_NE(line->find("\"allow-uid = 1000\" would admit it, or membership of a group it admits: mirvane)"),
            std::string::npos)
      << *line;
}

TEST(DaemonSettings, BundlePathsAreNamedOneWayOnly) {
  std::string error;
  auto settings = parseDaemonSettings(
      "# the sync application\nallow-bundle = /Applications/Mirvane.app/ \nallow-bundle=/opt/M.app # second\n", &error);
  ASSERT_TRUE(settings) << error;
  EXPECT_EQ(settings->replaceableBundles, (std::set<std::string>{"/Applications/Mirvane.app", "/opt/M.app"}));
  EXPECT_EQ(settings->replaceableBundle("/Applications/Mirvane.app"), "/Applications/Mirvane.app");
  // Trailing slashes are cut both from the file's value and from the path asked about, and the
  // answer is the stored spelling. Nothing else is normalised: inner double slashes, dot segments
  // and other letter case find no match, nor does a parent folder.
  EXPECT_EQ(settings->replaceableBundle("/Applications/Mirvane.app//"), "/Applications/Mirvane.app");
  EXPECT_EQ(settings->replaceableBundle("/Applications//Mirvane.app"), std::nullopt);
  EXPECT_EQ(settings->replaceableBundle("/Applications/./Mirvane.app"), std::nullopt);
  EXPECT_EQ(settings->replaceableBundle("/applications/mirvane.app"), std::nullopt);
  EXPECT_EQ(settings->replaceableBundle("/Applications"), std::nullopt);

  // As a 32-bit uid, 4294967295 is the same value as -1, which stands for no user, so both
  // spellings are refused. An unknown key and a line without an equals sign are errors too, not
  // skipped.
  for (const char* bad :
       {"allow-bundle = Mirvane.app", "allow-bundle = /", "allow-bundle = /a/../b", "allow-bundle = /a/./b",
        "allow-bundle = /a//b", "allow-bundle =", "allow-executable = app", "allow-uid = -1", "allow-uid = 4294967295",
        "allow-uid = 12x", "allow-everyone = 1", "allow-uid 501"}) {
    SCOPED_TRACE(bad);
    // A valid line comes first so that the error has to count lines to say 2.
    EXPECT_FALSE(parseDaemonSettings(std::string("allow-uid = 501\n") + bad + "\n", &error));
    EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
  }
}

TEST(DaemonSettings, TheGraceTimeIsFiveSecondsUnlessTheFileSaysAnother) {
  std::string error;
  auto settings = parseDaemonSettings("allow-uid = 501\n", &error);
  ASSERT_TRUE(settings) << error;
  EXPECT_EQ(settings->disconnectionGraceSeconds, 5.0);

  // The upper bound is included: 3600 passes here and 3600.5 is refused below. Spaces and a
  // trailing comment are stripped before the number is read.
  const std::vector<std::pair<std::string, double>> good = {
      {"0.2", 0.2}, {"1", 1.0}, {"7.5", 7.5}, {"3600", 3600.0}, {" 2 # tests", 2.0}};
  for (const auto& [value, seconds] : good) {
    SCOPED_TRACE(value);
    settings = parseDaemonSettings("disconnection-grace-seconds = " + value + "\n", &error);
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->disconnectionGraceSeconds, seconds);
  }
  // A nan compares false with both bounds, so a check that only looks for values too low or too
  // high would let it through.
  for (const char* bad : {"0", "-1", "", "3600.5", "1e9", "nan", "inf", "5s", "five"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(
        parseDaemonSettings(std::string("allow-uid = 501\ndisconnection-grace-seconds = ") + bad + "\n", &error));
    EXPECT_EQ(error.rfind("line 2: disconnection-grace-seconds needs a number of seconds above 0 and at most 3600", 0),
              0u)
        << error;
  }
}

TEST(DaemonSettings, TheQueueCapKeyGivesTheCap) {
  struct Case {
    std::string text;
    std::optional<size_t> bytes;  // nullopt: refused
  };
  // No row writes 7, so getting it back proves that the fallback was used.
  const size_t fallback = 7;
  // Units are powers of 1024, so 64K is 65536, and the last of repeated keys wins. 99999999999G
  // has digits that fit in 64 bits, but times 2^30 it is about 1.07e20, above the limit of about
  // 1.8e19, so the multiplication has to be checked as well.
  const std::vector<Case> cases = {
      {"", fallback},
      {"allow-uid = 501\n# max-queued-bytes = 9\n", fallback},
      {"max-queued-bytes = 65536\n", 65536},
      {"  max-queued-bytes=64K  # small\n", 64u * 1024},
      {"max-queued-bytes = 300M\n", 300u * 1024 * 1024},
      {"max-queued-bytes = 2G\nallow-executable = /bin/x\n", size_t{2} * 1024 * 1024 * 1024},
      {"max-queued-bytes = 1\nmax-queued-bytes = 2\n", 2},
      {"max-queued-bytes = 0\n", std::nullopt},
      {"max-queued-bytes = -5\n", std::nullopt},
      {"max-queued-bytes = 12 M\n", std::nullopt},
      {"max-queued-bytes = 5T\n", std::nullopt},
      {"max-queued-bytes =\n", std::nullopt},
      {"max-queued-bytes = 99999999999999999999\n", std::nullopt},
      {"max-queued-bytes = 99999999999G\n", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(parseMaxQueuedBytes(c.text, fallback, &error), c.bytes) << c.text;
    if (!c.bytes) {
      EXPECT_NE(error.find("max-queued-bytes needs a positive size"), std::string::npos) << error;
    }
  }
  // The peer rules read the same file and leave the key alone.
  std::string error;
  // An unknown key would be refused, so this parser has to recognise max-queued-bytes even though
  // the cap is read elsewhere.
  auto settings = parseDaemonSettings("max-queued-bytes = 64K\nallow-uid = 501\n", &error);
  ASSERT_TRUE(settings.has_value()) << error;
  EXPECT_EQ(settings->peers.uids.count(501), 1u);
}

TEST(DaemonSettings, TheBoundsOnOneUsersQueues) {
  struct Case {
    std::string text;
    std::optional<std::pair<size_t, size_t>> bounds;  // queues, bytes; nullopt: refused
  };
  const size_t queues = kDefaultMaxQueuesPerUser, bytes = kDefaultMaxQueuedBytesPerUser;
  // Setting one bound leaves the other at its default, and the order of the two keys does not
  // matter.
  const std::vector<Case> cases = {
      {"", std::pair{queues, bytes}},
      {"max-queues-per-user = 8\n", std::pair{size_t{8}, bytes}},
      {"max-queued-bytes-per-user = 1G\n", std::pair{queues, size_t{1} << 30}},
      {"max-queued-bytes-per-user=4096 # small\nmax-queues-per-user = 1\n", std::pair{size_t{1}, size_t{4096}}},
      {"max-queues-per-user = 0\n", std::nullopt},
      {"max-queues-per-user = 8K\n", std::nullopt},  // a count has no units
      {"max-queues-per-user = -1\n", std::nullopt},
      {"max-queued-bytes-per-user = 0\n", std::nullopt},
      {"max-queued-bytes-per-user = 3T\n", std::nullopt},
      {"max-queued-bytes-per-user =\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto settings = parseDaemonSettings(c.text, &error);
    // Stops on a mismatch either way, so the branch below reads c.bounds only when it holds a
    // value.
    ASSERT_EQ(settings.has_value(), c.bounds.has_value()) << error;
    if (settings) {
      EXPECT_EQ(settings->maxQueuesPerUser, c.bounds->first);
      EXPECT_EQ(settings->maxQueuedBytesPerUser, c.bounds->second);
    } else {
      EXPECT_NE(error.find("needs a positive"), std::string::npos) << error;
    }
  }
}

}  // namespace
