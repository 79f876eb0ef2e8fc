#pragma once
// An event record: "action", and optionally "path" and "destPath". Immutable once
// made and shared between every queue that selects it, so it is one allocation
// (header and both texts) with an intrusive reference count: a queued record costs
// its text bytes plus a few dozen bytes.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

class EventRecord;

class EventRecordRef {
 public:
  EventRecordRef() = default;
  explicit EventRecordRef(EventRecord* adopted) : record_(adopted) {}
  EventRecordRef(const EventRecordRef& other);
  EventRecordRef(EventRecordRef&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  EventRecordRef& operator=(EventRecordRef other) noexcept {
    std::swap(record_, other.record_);
    return *this;
  }
  ~EventRecordRef();

  const EventRecord* operator->() const { return record_; }
  const EventRecord& operator*() const { return *record_; }
  const EventRecord* get() const { return record_; }
  explicit operator bool() const { return record_ != nullptr; }

 private:
  EventRecord* record_ = nullptr;
};

class EventRecord {
 public:
  // Action numbers.
  static constexpr int32_t kCreated = 1;
  static constexpr int32_t kDeleted = 2;
  static constexpr int32_t kChanged = 3;
  static constexpr int32_t kMoved = 4;

  static EventRecordRef make(int32_t action, std::optional<std::string_view> path,
                             std::optional<std::string_view> destPath);

  int32_t action() const { return action_; }
  // Bytes of "path" and "destPath" together.
  size_t textBytes() const {
    return (pathLength_ == kAbsent ? 0 : pathLength_) + (destPathLength_ == kAbsent ? 0 : destPathLength_);
  }
  std::optional<std::string_view> path() const { return text(0, pathLength_); }
  std::optional<std::string_view> destPath() const {
    return text(pathLength_ == kAbsent ? 0 : pathLength_, destPathLength_);
  }

 private:
  friend class EventRecordRef;
  static constexpr uint32_t kAbsent = UINT32_MAX;

  std::optional<std::string_view> text(uint32_t offset, uint32_t length) const {
    if (length == kAbsent) return std::nullopt;
    return std::string_view(texts_ + offset, length);
  }

  mutable std::atomic<uint32_t> references_{1};
  int32_t action_ = 0;
  uint32_t pathLength_ = kAbsent;
  uint32_t destPathLength_ = kAbsent;
  char texts_[];  // path bytes, then destPath bytes
};

inline EventRecordRef::EventRecordRef(const EventRecordRef& other) : record_(other.record_) {
  if (record_ != nullptr) record_->references_.fetch_add(1, std::memory_order_relaxed);
}

inline EventRecordRef::~EventRecordRef() {
  if (record_ != nullptr && record_->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    record_->~EventRecord();
    ::operator delete(static_cast<void*>(record_));
  }
}
