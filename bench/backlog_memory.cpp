// The real daemon's resident memory with a client that never pulls and a backlog
// of records behind it (1,000,000 by default), per record beyond its path.
//
//   build/bench/backlog_memory [--records N] [--path-length L]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "DaemonFixture.h"
#include "KernelRecords.h"

using namespace testsupport;

namespace {

// Finds the line of /proc/PID/status that starts with field and turns its kB figure into bytes:
// "VmRSS:   2048 kB" gives 2097152, since stoull skips the blanks and stops at the unit. Pass the
// field with its colon. The result is 0 when the file can't be read, as once the process is gone,
// or has no such line.
size_t statusBytes(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t records = 1000000;
  size_t pathLength = 80;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: backlog_memory [--records N] [--path-length L]\n\n"
          "Starts mirvaned with a replay device, registers a client that never pulls,\n"
          "feeds N records of L-byte paths (default 1000000 and 80) and prints the\n"
          "daemon's resident memory before and after, and per record beyond its path.\n");
      return 0;
    }
    // An option given last, with no value after it, fails this test and is reported as an unknown
    // argument.
    if ((arg == "--records" || arg == "--path-length") && i + 1 < argc) {
      (arg == "--records" ? records : pathLength) = std::stoull(argv[++i]);
    } else {
      std::fprintf(stderr, "backlog_memory: unknown argument %s (try --help)\n", arg.c_str());
      return 2;
    }
  }
  // "/backlog/" takes 9 bytes, an index up to 999999 takes 6 and the closing slash 1, so 16 bytes
  // keep the index whole and the paths of the default million records distinct.
  if (pathLength < 16) pathLength = 16;

  MirvaneRoot root;
  Daemon daemon(root);
  if (!daemon.waitUntilServing()) {
    std::fprintf(stderr, "backlog_memory: the daemon did not start:\n%s", daemon.log().c_str());
    return 1;
  }
  Session stalled(root);
  Session marker(root);
  // The registry's order is the names' order: the marker's queue is served after
  // the stalled one, so once the marker has its record the backlog is complete.
  stalled.call(R"(["registerClient:", "stalled"])");
  marker.call(R"(["registerClient:", "zz-marker::/marker"])");
  const pid_t pid = daemon.process().pid();
  // Taken after both registrations, so that what the clients themselves cost is not counted as
  // backlog.
  const size_t before = statusBytes(pid, "VmRSS:");

  KernelBuffer buffer;
  std::string path;
  for (size_t i = 0; i < records; ++i) {
    path = "/backlog/" + std::to_string(i) + "/";
    path.resize(pathLength, 'p');
    KernelBuffer one;
    one.record(FSE_CONTENT_MODIFIED, 1, {path});
    // Sends what has gathered before a record would carry it past 131072 bytes, so no record is
    // split between two sends; that record then opens the emptied buffer.
    if (buffer.size() + one.size() > 131072) {
      if (!daemon.device()->send(buffer.bytes())) return 1;
      buffer.clear();
    }
    buffer.raw(one.bytes());
  }
  buffer.record(FSE_CREATE_FILE, 1, {"/marker/end"});
  if (!daemon.device()->send(buffer.bytes())) return 1;
  std::string answer;
  // An answer may come without the marker's record, so the client asks again, up to 20 times.
  for (int i = 0; i < 20 && answer.find("/marker/end") == std::string::npos; ++i)
    answer = marker.call(R"(["getEventsList:", "zz-marker"])");
  const size_t after = statusBytes(pid, "VmRSS:");
  const size_t peak = statusBytes(pid, "VmHWM:");
  // Growth of 200 MB over 1000000 records is 200 bytes per record, or 120 beyond an 80-byte path.
  const double perRecord = static_cast<double>(after - before) / static_cast<double>(records);
  std::printf(
      "records %zu, path %zu bytes: resident %.1f MB before, %.1f MB after (peak %.1f MB);\n"
      "%.1f bytes per record, %.1f beyond the path\n",
      records, pathLength, before / 1e6, after / 1e6, peak / 1e6, perRecord,
      perRecord - static_cast<double>(pathLength));
  marker.call(R"(["unregisterClient:", "zz-marker"])");
  stalled.call(R"(["unregisterClient:", "stalled"])");
  daemon.process().wait();
  return 0;
}
