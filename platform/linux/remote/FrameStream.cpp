#include "platform/linux/remote/FrameStream.h"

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

// Reads what the socket has. false when it would block (nothing more now).
bool FrameStream::receive() {
  // Room grows with what has arrived, not with what a frame header announces:
  // a peer that announces a large frame and sends little holds little memory.
  std::uint32_t length = 0;
  std::size_t want = kReadChunk;
  if (peek(length) == Peek::Incomplete && in_.size() >= wire::kFrameHeaderSize)
    want = std::clamp(wire::kFrameHeaderSize + length - in_.size(), kReadChunk, std::max(kReadChunk, in_.size()));
  in_.reserve(want);
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), in_.spare(), in_.spareSize(), MSG_DONTWAIT);
    if (n > 0) {
      in_.commit(static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      hungUp_ = true;
      if (in_.size() > 0) hangUpReason_ = "the peer closed the connection in the middle of a frame";
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    hungUp_ = true;
    if (errno != ECONNRESET) hangUpReason_ = strerror(errno);
    return true;
  }
}

void FrameStream::postReadable() {
  readArmed_ = true;
  asio::post(loop_->io, [this, guard = guard_] {
    if (auto alive = guard.lock()) onReadable();
  });
}

// Makes sure that onReadable will run when there is something to handle: a
// buffered frame or an end (posted, to be handled in a pass of its own), or more
// bytes (a wait, armed only after the socket said EAGAIN: the reactor is
// edge-triggered, so a wait armed over unread bytes would never complete).
void FrameStream::continueReading() {
  if (readArmed_ || state_ == State::Closed || (paused_ && state_ == State::Open)) return;
  for (;;) {
    std::uint32_t length = 0;
    if (state_ == State::Ending || hungUp_ || peek(length) != Peek::Incomplete) {
      postReadable();
      return;
    }
    if (!receive()) {
      readArmed_ = true;
      socket_.async_wait(asio::posix::descriptor_base::wait_read, [this, guard = guard_](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (auto alive = guard.lock()) onReadable();
      });
      return;
    }
  }
}

// One input source: a frame, an end, or nothing yet (more bytes needed).
void FrameStream::onReadable() {
  readArmed_ = false;
  if (state_ == State::Closed) return;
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
    if (!receive()) {
      continueReading();
      return;
    }
  }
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
