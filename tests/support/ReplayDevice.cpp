/*
 * Plays the device's side of a single clone. The constructor binds and listens in the caller's
 * thread, so a client can connect as soon as it returns, and serve() then handles one client on
 * thread_. The result passes to the test under mutex_: answered_ is set and, if the clone was
 * granted, clientFd_ keeps the connection for send(). close() drops that connection and writes to
 * the wake pipe, which ends a serve() that is still waiting.
 */
#include "ReplayDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

ReplayDevice::ReplayDevice(const std::filesystem::path& root, Options options)
    : socketPath_(root / "dev" / "fsevents"), options_(std::move(options)) {
  std::filesystem::create_directories(socketPath_.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = socketPath_.string();
  // The path needs room for its zero byte too: with the 108 bytes Linux gives sun_path, 107
  // characters fit and 108 are refused.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("replay device path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 4) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    // The reason is copied first because the closes below may change errno. They are needed here
    // since no destructor runs when a constructor throws.
    std::string reason = std::strerror(errno);
    for (int fd : {listenFd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot create the replay device " + path + ": " + reason);
  }
  // Started last, when the sockets and the pipe that serve() uses exist.
  thread_ = std::thread([this] { serve(); });
}

ReplayDevice::~ReplayDevice() {
  // Must come before the join, or a thread waiting for a client would never end.
  close();
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wake_[0], wake_[1]}) ::close(fd);
  ::unlink(socketPath_.c_str());
}

// Waits for `fd` or for the wake pipe; false when woken (or on failure).
bool ReplayDevice::waitReadable(int fd) {
  // The wake byte is never read, so once close() has run, later waits return false at once, even
  // if `fd` is ready too.
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (true) {
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }
}

void ReplayDevice::serve() {
  if (!waitReadable(listenFd_)) return;
  int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  if (!waitReadable(client)) {
    ::close(client);
    return;
  }
  char request[4096];
  ssize_t got = recv(client, request, sizeof request, 0);
  {
    // Kept before answering, so that whoever the answer wakes can look at it.
    std::lock_guard lock(mutex_);
    if (got > 0) request_.assign(request, static_cast<std::size_t>(got));
  }
  std::string answer(4, '\0');
  uint32_t bits = static_cast<uint32_t>(options_.answer);
  // Lowest byte first: an answer of 13 is sent as 0D 00 00 00.
  for (int i = 0; i < 4; ++i) answer[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  if (options_.rawAnswer) answer = *options_.rawAnswer;
  bool granted = false;
  if (got > 0 && !options_.closeWithoutAnswer) {
    // A raw answer never grants the clone, not even four zero bytes: the client is hung up on
    // after it.
    granted = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size()) &&
              options_.answer == 0 && !options_.rawAnswer;
  }
  std::lock_guard lock(mutex_);
  if (granted) {
    clientFd_ = client;
  } else {
    ::close(client);
  }
  answered_ = true;
  answeredChanged_.notify_all();
}

bool ReplayDevice::waitForClone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return answeredChanged_.wait_for(lock, timeout, [this] { return answered_; });
}

std::string ReplayDevice::cloneRequest() const {
  std::lock_guard lock(mutex_);
  return request_;
}

bool ReplayDevice::send(std::string_view message, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // The lock is held from here to the end, also while polling, so close() cannot take clientFd_
  // away in the middle of a send.
  if (!answeredChanged_.wait_for(lock, timeout, [this] { return answered_; }) || clientFd_ < 0) return false;
  while (true) {
    // MSG_DONTWAIT leaves the waiting to poll, which the deadline bounds; MSG_NOSIGNAL turns a
    // client that has gone into an error instead of SIGPIPE.
    ssize_t sent = ::send(clientFd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return sent == static_cast<ssize_t>(message.size());
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    // The client has not read enough yet; poll says writable only once most of
    // the socket's buffer is free again.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd writable{clientFd_, POLLOUT, 0};
    if (left.count() <= 0 || poll(&writable, 1, static_cast<int>(left.count())) <= 0) return false;
  }
}

void ReplayDevice::close() {
  std::lock_guard lock(mutex_);
  if (clientFd_ >= 0) {
    ::close(clientFd_);
    clientFd_ = -1;
  }
  char wake = 1;
  if (::write(wake_[1], &wake, 1) < 0) {
    // The pipe is full only if it was woken many times already: the thread has seen it.
  }
}

}  // namespace testsupport
