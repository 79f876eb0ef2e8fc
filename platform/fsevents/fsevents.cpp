#include "platform/fsevents/fsevents.h"
#include "platform/posix/FileDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "platform/linux/fanotify/FanotifyDevice.h"
#include "platform/posix/SystemPaths.h"

// The one place that decides which device answers. The replay device speaks a
// fixed protocol that test programs implement; keep it to the byte:
//   clone request: one message of 17 bytes, the 9 selection bytes, then num_events
//                  and event_queue_depth as 32-bit little-endian signed integers;
//   answer:        one message of 4 bytes, a 32-bit little-endian signed integer,
//                  0 when granted or a positive errno value when refused;
//   then:          each message is the content of one read (at most 131072
//                  bytes); the device closing makes reads return 0.

namespace platform {

namespace {

constexpr int kReplaySelectionSize = 9;
constexpr int kReplayAnswerTimeoutMs = 10000;

bool isSocketPath(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

int openReplayDevice(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  FileDescriptor fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  int result;
  do result = connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  while (result != 0 && errno == EINTR);
  if (result != 0) {
    int saved = errno;
    fd.reset();
    errno = saved;
    return -1;
  }
  return fd.release();
}

void putLittleEndian32(char* at, int32_t value) {
  auto bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
}

int32_t getLittleEndian32(const unsigned char* at) {
  return static_cast<int32_t>(uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24);
}

int cloneReplayDevice(int fd, fsevent_clone_args* args) {
  if (args->num_events != kReplaySelectionSize) {
    errno = EINVAL;
    return -1;
  }
  char request[kReplaySelectionSize + 8];
  std::memcpy(request, args->event_list, kReplaySelectionSize);
  putLittleEndian32(request + kReplaySelectionSize, args->num_events);
  putLittleEndian32(request + kReplaySelectionSize + 4, args->event_queue_depth);
  ssize_t sent;
  do sent = send(fd, request, sizeof request, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) {
    if (sent >= 0 || errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) errno = EIO;
    return -1;
  }

  // A device that never answers must not hold the daemon forever.
  pollfd answerReady{fd, POLLIN, 0};
  int ready;
  do ready = poll(&answerReady, 1, kReplayAnswerTimeoutMs);
  while (ready < 0 && errno == EINTR);
  if (ready == 0) errno = ETIMEDOUT;
  if (ready <= 0) return -1;

  unsigned char answer[8];
  ssize_t got;
  do got = recv(fd, answer, sizeof answer, MSG_TRUNC);
  while (got < 0 && errno == EINTR);
  if (got != 4) {
    if (got >= 0 || errno == ECONNRESET) errno = EIO;  // closed (0) or an answer of the wrong size
    return -1;
  }
  int32_t refusal = getLittleEndian32(answer);
  if (refusal != 0) {
    errno = refusal > 0 ? refusal : EIO;
    return -1;
  }
  // The daemon closes the device right after the clone and reads the clone; with
  // the replay device both are the one connection.
  int clone = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (clone < 0) return -1;
  *args->fd = clone;
  return 0;
}

}  // namespace

int fsevents_open(int flags) {
  std::string path = systemPath("/dev/fsevents");
  if (isSocketPath(path)) return openReplayDevice(path);
  return fanotify::openDevice(flags);
}

int fsevents_ioctl(int fd, unsigned long request, fsevent_clone_args* args) {
  if (request != FSEVENTS_CLONE) {
    errno = ENOTTY;
    return -1;
  }
  if (args == nullptr || args->event_list == nullptr || args->fd == nullptr) {
    errno = EFAULT;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (S_ISSOCK(st.st_mode)) return cloneReplayDevice(fd, args);
  if (!fanotify::isDevice(fd)) {
    errno = ENOTTY;
    return -1;
  }
  if (args->num_events < 1 || args->num_events > 4096 || args->event_queue_depth < 1) {
    errno = EINVAL;
    return -1;
  }
  return fanotify::cloneDevice(
      fd, std::span<const int8_t>(args->event_list, static_cast<std::size_t>(args->num_events)), args->fd);
}

ssize_t fsevents_read(int fd, void* buffer, size_t size) { return fanotify::readClone(fd, buffer, size); }

std::optional<std::vector<FseventsFileSystem>> fsevents_filesystems(int fd) { return fanotify::cloneFileSystems(fd); }

void fsevents_watch_folders(std::vector<FseventsWatchFolder> folders) { fanotify::setWatchFolders(std::move(folders)); }

std::optional<std::string> fsevents_unwatched_reason(const std::string& folder) {
  // The replay device watches nothing on disk: nothing to say of a folder.
  if (isSocketPath(systemPath("/dev/fsevents"))) return std::nullopt;
  return fanotify::unwatchedReason(folder);
}

}  // namespace platform
