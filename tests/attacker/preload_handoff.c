/* A preloaded library as an attacker would write it, for the peer-check tests.
 *
 * Loaded into any program (LD_PRELOAD), it connects to the daemon's service socket
 * named by MIRVANE_ATTACK_SOCKET before the program's main runs, and hands the
 * connected socket to a child that runs MIRVANE_ATTACK_HELPER (the test program's
 * helper, which speaks the protocol on it). The process that connected goes on to
 * run the program it was started as, so its /proc/<pid>/exe names that program for
 * as long as the daemon cares to look. Built without sanitizers: it is loaded into
 * ordinary programs. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

__attribute__((constructor)) static void handOff(void) {
  const char* socketPath = getenv("MIRVANE_ATTACK_SOCKET");
  const char* helper = getenv("MIRVANE_ATTACK_HELPER");
  if (socketPath == NULL || helper == NULL) return;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    fprintf(stderr, "preload: cannot connect to %s\n", socketPath);
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    char number[16];
    snprintf(number, sizeof number, "%d", fd);
    setenv("MIRVANE_ATTACK_FD", number, 1);
    unsetenv("LD_PRELOAD");
    unsetenv("MIRVANE_ATTACK_SOCKET");
    execl(helper, helper, "--gtest_also_run_disabled_tests",
          "--gtest_filter=AttackHelper.DISABLED_SpeakOnInheritedSocket", (char*)NULL);
    _exit(127);
  }
  close(fd);
}
