// A pull's answer of event records: written as a dictionary value per record and
// encoded (the general way), against written straight in MessagePack, apart or
// into the frame itself; and read back by a client as a whole value, against its
// envelope only.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/linux/remote/RemoteWire.h"

namespace {

using platform::Value;
namespace wire = platform::wire;

struct Record {
  int action;
  std::string path, destPath;
};

std::vector<Record> records(std::size_t count) {
  std::vector<Record> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back({i % 5 == 4 ? 4 : 1, "/home/user/Sync/Documents/file-" + std::to_string(i) + ".txt",
                   i % 5 == 4 ? "/home/user/Sync/Documents/moved-" + std::to_string(i) + ".txt" : ""});
  return out;
}

void BM_AnswerAsValues(benchmark::State& state) {
  auto batch = records(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> frame;
  for (auto _ : state) {
    Value list = Value::array();
    for (const Record& r : batch) {
      Value value = Value::object();
      value["action"] = r.action;
      value["path"] = r.path;
      value["destPath"] = r.destPath;
      list.push_back(std::move(value));
    }
    wire::repairUtf8(list);
    frame.clear();
    wire::encodeAnswer(frame, 1, list);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnswerAsValues)->Arg(16)->Arg(1024);

// The list as the daemon writes it: each record a map of its keys in key order.
void writeStraight(wire::EncodedValueWriter& list, const std::vector<Record>& batch) {
  list.array(batch.size());
  for (const Record& r : batch) {
    list.map(3);
    list.string("action");
    list.integer(r.action);
    list.string("destPath");
    list.string(r.destPath);
    list.string("path");
    list.string(r.path);
  }
}

void BM_AnswerWrittenStraight(benchmark::State& state) {
  auto batch = records(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> frame;
  for (auto _ : state) {
    wire::EncodedValueWriter list;
    writeStraight(list, batch);
    Value answer = list.take();
    frame.clear();
    wire::encodeAnswer(frame, 1, answer);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnswerWrittenStraight)->Arg(16)->Arg(1024);

// As the daemon answers a pull: spelled straight into the frame it sends, which
// keeps its capacity from one answer to the next.
void BM_AnswerSpelledIntoFrame(benchmark::State& state) {
  auto batch = records(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> frame;
  for (auto _ : state) {
    frame.clear();
    wire::encodeAnswer(frame, 1, [&batch](wire::EncodedValueWriter& list) { writeStraight(list, batch); });
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnswerSpelledIntoFrame)->Arg(16)->Arg(1024);

std::vector<std::uint8_t> answerFrame(std::size_t count) {
  wire::EncodedValueWriter list;
  auto batch = records(count);
  writeStraight(list, batch);
  std::vector<std::uint8_t> frame;
  wire::encodeAnswer(frame, 1, list.take());
  return frame;
}

void BM_ReadAnswerAsValue(benchmark::State& state) {
  auto frame = answerFrame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    wire::Message message;
    std::string error;
    wire::decodeMessage(frame.data() + wire::kFrameHeaderSize, frame.size() - wire::kFrameHeaderSize, message, error);
    benchmark::DoNotOptimize(message.value.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadAnswerAsValue)->Arg(16)->Arg(1024);

void BM_ReadAnswerEnvelopeOnly(benchmark::State& state) {
  auto frame = answerFrame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    wire::Message message;
    std::string error;
    wire::decodeMessage(frame.data() + wire::kFrameHeaderSize, frame.size() - wire::kFrameHeaderSize, message, error,
                        [](std::uint64_t) { return true; });
    benchmark::DoNotOptimize(wire::encodedBytes(message.value));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadAnswerEnvelopeOnly)->Arg(16)->Arg(1024);

}  // namespace
