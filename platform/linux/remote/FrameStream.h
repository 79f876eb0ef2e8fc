#pragma once
// Private to the platform library: one connected socket as a stream of frames.
// Includes Asio (through RemoteRunLoop.h), so no public header may include it.
//
// States, and who moves between them:
//
//   Open ──endSoon()──▶ Ending ──(its own pass)──▶ Closed
//     │                                              ▲
//     ├──peer hangs up, or a frame is oversized or ──┤  (owner told: onEnded)
//     │  cannot be decoded                           │
//     └──close(), by the owner───────────────────────┘  (owner not told)
//
// Bytes the peer sent before it hung up are still delivered as frames; the
// hang-up is reported after the last of them, in a pass of its own. Every frame
// and every end is one input source handled on the run loop (a pass of
// `runMode:beforeDate:` ends after it).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/remote/RemoteWire.h"
#include "platform/linux/runloop/RemoteRunLoop.h"
#include "platform/posix/FileDescriptor.h"

namespace platform::remote {

// Keeps one input source counted on a run loop until it is released or destroyed:
// a run loop with no sources and no timers has nothing to wait for, so every
// registration must be undone exactly once.
class SourceRegistration {
 public:
  SourceRegistration() = default;
  explicit SourceRegistration(NSRunLoop::Impl& loop) : loop_(&loop) { ++loop.sources; }
  ~SourceRegistration() { release(); }
  SourceRegistration(SourceRegistration&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
  SourceRegistration& operator=(SourceRegistration&& other) noexcept {
    if (this != &other) {
      release();
      loop_ = std::exchange(other.loop_, nullptr);
    }
    return *this;
  }
  SourceRegistration(const SourceRegistration&) = delete;
  SourceRegistration& operator=(const SourceRegistration&) = delete;

  void release() {
    if (loop_ != nullptr) --std::exchange(loop_, nullptr)->sources;
  }

 private:
  NSRunLoop::Impl* loop_ = nullptr;
};

// Bytes received but not yet taken as frames. Grows with what arrives, never with
// what a frame header announces.
class InputBuffer {
 public:
  std::size_t size() const { return end_ - begin_; }
  const std::uint8_t* data() const { return data_.get() + begin_; }
  std::uint8_t* spare() { return data_.get() + end_; }
  std::size_t spareSize() const { return capacity_ - end_; }
  void commit(std::size_t n) { end_ += n; }
  void consume(std::size_t n);
  // Room for at least `want` more bytes.
  void reserve(std::size_t want);
  void release();

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

// Empties a buffer, and gives its memory back when one large message grew it.
void trimBuffer(std::vector<std::uint8_t>& buffer);

class FrameStream {
 public:
  // The stream's owner: decodes frames and acts on them. Called on the loop's thread.
  class Events {
   public:
    virtual ~Events() = default;
    virtual bool decodeFrame(const std::uint8_t* payload, std::size_t length, wire::Message& out,
                             std::string& error) = 0;
    // The frame is out of the buffer already: acting on it may run further handlers
    // of this same stream (a call made while serving waits for its answer), and may
    // close it.
    virtual void onMessage(wire::Message& message) = 0;
    // The stream can go no further and is to be closed: the peer hung up or broke
    // the format, or endSoon() was called. `reason` is a text for the log, or empty
    // when the end is an ordinary one.
    virtual void onEnded(const std::string& reason) = 0;
  };

  // Takes `socket` (a connected stream socket). `guard` is the owner's lifetime:
  // every handler locks it first, so the owner, which owns this stream, outlives
  // the handler. check ok() afterwards.
  FrameStream(std::shared_ptr<NSRunLoop::Impl> loop, FileDescriptor socket, Events& events, std::weak_ptr<void> guard);
  ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  bool ok() const { return state_ != State::Closed; }
  int nativeHandle() { return socket_.native_handle(); }

  // Makes sure the owner hears of the next frame or the end.
  void continueReading();

  // While paused, no frame is handed to the owner and nothing more is read: what
  // the peer sends waits in the socket, and a hang-up is noticed once reading
  // resumes. An end the stream itself decides (endSoon) is still reported.
  void pauseReading() { paused_ = true; }
  void resumeReading() {
    paused_ = false;
    continueReading();
  }

  // Frames announcing more than `bytes` end the stream at their header. Starts at
  // wire::kMaxFrameSize.
  void setFrameLimit(std::size_t bytes) { frameLimit_ = bytes; }

  // Whether the peer has sent a whole frame that is not handled yet (buffered here,
  // or still in the socket). Looks without taking anything, so it can be asked
  // from a timer while a read is armed. For small frames only (a greeting): it
  // looks at no more than a few hundred bytes.
  bool wholeFrameSent();

  // Sends `frame` (a whole frame) or queues what the socket does not take now, and
  // empties `frame`. false when the stream is ending or closed, or the peer left;
  // the owner then hears onEnded in a pass of its own.
  bool send(std::vector<std::uint8_t>& frame);

  // For a caller that waits in plain blocking system calls, on the loop's thread
  // while the loop does not run (NSDistantObject::callInPlace). sendBlocking writes
  // what is queued and then `frame`, whole; false when the peer is gone.
  // receiveBlocking waits for one whole frame; its payload stays in the buffer,
  // where the caller reads it, until the stream is next used. false when the peer
  // hung up or broke the format (`error` says how, or is empty for a hang-up).
  bool sendBlocking(std::vector<std::uint8_t>& frame);
  bool receiveBlocking(const std::uint8_t*& payload, std::uint32_t& length, std::string& error);

  // The connection cannot go on (the peer is gone, or does not read): stop talking
  // now, and end in a pass of its own like any other hang-up.
  void endSoon(const std::string& reason);

  // Closes the socket at once. The owner is not told.
  void close();

 private:
  enum class State { Open, Ending, Closed };
  enum class Peek { Incomplete, Complete, Oversized };

  Peek peek(std::uint32_t& length) const;
  void reserveForFrame();
  void noteEnd(int error);
  void armRead();
  void releaseHeld();
  void leaveTheLoop();
  void postReadable();
  void onReadable();
  ssize_t sendSome(const std::uint8_t* data, std::size_t size);
  void armWrite();
  void onWritable();

  std::shared_ptr<NSRunLoop::Impl> loop_;  // first: the socket needs its io_context
  asio::posix::stream_descriptor socket_;
  SourceRegistration registration_;
  Events& events_;
  std::weak_ptr<void> guard_;
  State state_ = State::Open;
  std::string endReason_;  // Ending: what endSoon() was told
  bool hungUp_ = false;    // the peer's end was seen; buffered frames still go first
  std::string hangUpReason_;
  bool readArmed_ = false;  // a wait or a posted continuation will call onReadable
  bool writeArmed_ = false;
  bool paused_ = false;
  InputBuffer in_;
  std::vector<std::uint8_t> out_;
  std::size_t outOffset_ = 0;
  std::size_t frameLimit_ = wire::kMaxFrameSize;
  std::size_t held_ = 0;  // bytes of a frame receiveBlocking handed out, taken at the next use
};

}  // namespace platform::remote
