#include "platform/linux/remote/FrameStream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform::remote {

namespace {

// Buffers that grew for one large message are given back afterwards, so that a
// single big answer does not pin its size for the life of the connection.
constexpr std::size_t kRetainedBufferSize = 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

void InputBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (capacity_ > kRetainedBufferSize) release();
  }
}

void InputBuffer::reserve(std::size_t want) {
  if (spareSize() >= want) return;
  if (begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
    if (spareSize() >= want) return;
  }
  std::size_t capacity = std::max(capacity_ * 2, end_ + want);
  std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
  if (end_ > 0) std::memcpy(grown.get(), data_.get(), end_);
  data_ = std::move(grown);
  capacity_ = capacity;
}

void InputBuffer::release() {
  data_.reset();
  capacity_ = begin_ = end_ = 0;
}

void trimBuffer(std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  if (buffer.capacity() > kRetainedBufferSize) buffer.shrink_to_fit();
}

FrameStream::FrameStream(std::shared_ptr<NSRunLoop::Impl> loop, FileDescriptor socket, Events& events,
                         std::weak_ptr<void> guard)
    : loop_(std::move(loop)), socket_(loop_->io), events_(events), guard_(std::move(guard)) {
  asio::error_code ec;
  socket_.assign(socket.get(), ec);
  if (ec) {
    state_ = State::Closed;  // `socket` closes the descriptor
    return;
  }
  socket.release();
  registration_ = SourceRegistration(*loop_);
}

FrameStream::~FrameStream() { close(); }

void FrameStream::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  asio::error_code ec;
  socket_.close(ec);
  registration_.release();
  in_.release();
  trimBuffer(out_);
  outOffset_ = 0;
}

// ---- reading ----

FrameStream::Peek FrameStream::peek(std::uint32_t& length) const {
  if (in_.size() < wire::kFrameHeaderSize) return Peek::Incomplete;
  length = wire::readFrameLength(in_.data());
  if (length > frameLimit_) return Peek::Oversized;
  return in_.size() - wire::kFrameHeaderSize >= length ? Peek::Complete : Peek::Incomplete;
}

// Room grows with what has arrived, not with what a frame header announces: a
// peer that announces a large frame and sends little holds little memory.
void FrameStream::reserveForFrame() {
  std::uint32_t length = 0;
  std::size_t want = kReadChunk;
  if (peek(length) == Peek::Incomplete && in_.size() >= wire::kFrameHeaderSize)
    want = std::clamp(wire::kFrameHeaderSize + length - in_.size(), kReadChunk, std::max(kReadChunk, in_.size()));
  in_.reserve(want);
}

void FrameStream::noteEnd(int error) {
  hungUp_ = true;
  if (error == 0) {
    if (in_.size() > 0) hangUpReason_ = "the peer closed the connection in the middle of a frame";
  } else if (error != ECONNRESET) {
    hangUpReason_ = strerror(error);
  }
}

// The read is the reactor's own: it tries the socket at once and waits only when
// it has nothing. A wait of ours before a read of ours cost a failed receive and a
// re-registration with epoll at every message. Until it completes, the buffer's
// spare room belongs to it: nothing else reserves or consumes meanwhile.
void FrameStream::armRead() {
  reserveForFrame();
  readArmed_ = true;
  socket_.async_read_some(asio::buffer(in_.spare(), in_.spareSize()),
                          [this, guard = guard_](const asio::error_code& ec, std::size_t n) {
                            if (ec == asio::error::operation_aborted) return;
                            auto alive = guard.lock();
                            if (!alive) return;
                            if (!ec)
                              in_.commit(n);
                            else
                              noteEnd(ec == asio::error::eof ? 0 : ec.value());
                            onReadable();
                          });
}

void FrameStream::releaseHeld() {
  if (held_ != 0) in_.consume(std::exchange(held_, 0));
}

void FrameStream::postReadable() {
  readArmed_ = true;
  asio::post(loop_->io, [this, guard = guard_] {
    if (auto alive = guard.lock()) onReadable();
  });
}

// Makes sure that onReadable will run when there is something to handle: a
// buffered frame or an end (posted, to be handled in a pass of its own), or more
// bytes (a read).
void FrameStream::continueReading() {
  if (readArmed_ || state_ == State::Closed || (paused_ && state_ == State::Open)) return;
  releaseHeld();
  std::uint32_t length = 0;
  if (state_ == State::Ending || hungUp_ || peek(length) != Peek::Incomplete)
    postReadable();
  else
    armRead();
}

// One input source: a frame, an end, or nothing yet (more bytes needed).
void FrameStream::onReadable() {
  readArmed_ = false;
  if (state_ == State::Closed) return;
  releaseHeld();
  for (;;) {
    if (state_ == State::Ending) {
      ++loop_->handledSources;
      events_.onEnded(std::exchange(endReason_, std::string()));
      return;
    }
    if (paused_) return;  // resumeReading looks again
    std::uint32_t length = 0;
    Peek state = peek(length);
    if (state == Peek::Oversized) {
      ++loop_->handledSources;
      events_.onEnded(fmt::format("a frame announces {} bytes, more than the limit of {}", length, frameLimit_));
      return;
    }
    if (state == Peek::Complete) {
      ++loop_->handledSources;
      wire::Message message;
      std::string error;
      bool decoded = events_.decodeFrame(in_.data() + wire::kFrameHeaderSize, length, message, error);
      // Taken out of the buffer before it is acted on: acting on it may wait for an
      // answer on this same stream and read further frames meanwhile.
      in_.consume(wire::kFrameHeaderSize + length);
      if (!decoded) {
        events_.onEnded(error);
        return;
      }
      events_.onMessage(message);
      continueReading();
      return;
    }
    if (hungUp_) {
      ++loop_->handledSources;
      events_.onEnded(hangUpReason_);
      return;
    }
    armRead();
    return;
  }
}

bool FrameStream::receiveBlocking(const std::uint8_t*& payload, std::uint32_t& length, std::string& error) {
  leaveTheLoop();
  error.clear();
  for (;;) {
    if (state_ != State::Open) return false;
    Peek state = peek(length);
    if (state == Peek::Oversized) {
      error = fmt::format("a frame announces {} bytes, more than the limit of {}", length, frameLimit_);
      return false;
    }
    if (state == Peek::Complete) {
      payload = in_.data() + wire::kFrameHeaderSize;
      held_ = wire::kFrameHeaderSize + length;
      return true;
    }
    if (hungUp_) {
      error = hangUpReason_;
      return false;
    }
    reserveForFrame();
    ssize_t n = ::recv(socket_.native_handle(), in_.spare(), in_.spareSize(), 0);
    if (n > 0) {
      in_.commit(static_cast<std::size_t>(n));
    } else if (n == 0) {
      noteEnd(0);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd wait{socket_.native_handle(), POLLIN, 0};  // the loop's reads made it non-blocking
      ::poll(&wait, 1, -1);
    } else if (errno != EINTR) {
      noteEnd(errno);
    }
  }
}

void FrameStream::leaveTheLoop() {
  // The loop's read and write give up their claims (their handlers see an abort):
  // the buffer and the queued output are this caller's now.
  if (readArmed_ || writeArmed_) {
    asio::error_code ignored;
    socket_.cancel(ignored);
    readArmed_ = writeArmed_ = false;
  }
  // The reactor's reads leave the descriptor non-blocking; the calls here wait in
  // the kernel instead. Told once, until the loop reads again.
  asio::error_code ignored;
  if (socket_.native_non_blocking()) socket_.native_non_blocking(false, ignored);
  releaseHeld();
}

bool FrameStream::sendBlocking(std::vector<std::uint8_t>& frame) {
  leaveTheLoop();
  if (state_ != State::Open) {
    trimBuffer(frame);
    return false;
  }
  if (outOffset_ < out_.size()) {
    // What the loop had still to write goes first.
    frame.insert(frame.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outOffset_), out_.end());
    trimBuffer(out_);
    outOffset_ = 0;
  }
  std::size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = ::send(socket_.native_handle(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd wait{socket_.native_handle(), POLLOUT, 0};
      ::poll(&wait, 1, -1);
    } else if (errno != EINTR) {
      trimBuffer(frame);
      hungUp_ = true;
      return false;
    }
  }
  trimBuffer(frame);
  return true;
}

bool FrameStream::wholeFrameSent() {
  if (state_ == State::Closed) return false;
  std::uint8_t seen[512];
  std::size_t have = std::min(in_.size(), sizeof seen);
  std::memcpy(seen, in_.data(), have);
  if (have < sizeof seen) {
    ssize_t n = ::recv(socket_.native_handle(), seen + have, sizeof seen - have, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) have += static_cast<std::size_t>(n);
  }
  if (have < wire::kFrameHeaderSize) return false;
  return have - wire::kFrameHeaderSize >= wire::readFrameLength(seen);
}

// ---- writing ----

bool FrameStream::send(std::vector<std::uint8_t>& frame) {
  if (state_ != State::Open) {
    trimBuffer(frame);
    return false;
  }
  const std::uint8_t* data = frame.data();
  std::size_t size = frame.size();
  if (out_.size() == outOffset_) {
    ssize_t n = sendSome(data, size);
    if (n < 0) {
      trimBuffer(frame);
      endSoon(std::string());
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  if (size > 0) {
    if (out_.size() - outOffset_ + size > wire::kMaxQueuedOutput) {
      trimBuffer(frame);
      endSoon(fmt::format("more than {} bytes of messages wait unread", wire::kMaxQueuedOutput));
      return false;
    }
    out_.insert(out_.end(), data, data + size);
    armWrite();
  }
  trimBuffer(frame);
  return true;
}

// Bytes written, 0 when the socket is full, -1 when the peer is gone.
ssize_t FrameStream::sendSome(const std::uint8_t* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::send(socket_.native_handle(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

void FrameStream::armWrite() {
  if (writeArmed_) return;
  writeArmed_ = true;
  socket_.async_wait(asio::posix::descriptor_base::wait_write, [this, guard = guard_](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto alive = guard.lock()) onWritable();
  });
}

void FrameStream::onWritable() {
  writeArmed_ = false;
  if (state_ != State::Open) return;
  while (outOffset_ < out_.size()) {
    ssize_t n = sendSome(out_.data() + outOffset_, out_.size() - outOffset_);
    if (n < 0) {
      endSoon(std::string());
      return;
    }
    if (n == 0) {
      armWrite();
      return;
    }
    outOffset_ += static_cast<std::size_t>(n);
  }
  trimBuffer(out_);
  outOffset_ = 0;
}

void FrameStream::endSoon(const std::string& reason) {
  if (state_ != State::Open) return;
  state_ = State::Ending;
  endReason_ = reason;
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
  trimBuffer(out_);
  outOffset_ = 0;
  if (!readArmed_) postReadable();
}

}  // namespace platform::remote
