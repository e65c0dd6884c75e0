/*
 * Follows a capture through its life: reads are kept in buffers against a shared ByteBudget, built
 * into a record, settled so the budget counts what the record holds, and pushed into a
 * CaptureStore that keeps the latest 50 and can pass summaries on through a bounded channel.
 * captured() runs these steps in the order the accounting needs, with settling before the push.
 * The budget ties the tests together: bytes that are refused, dropped or evicted have to show in
 * used(). The last two tests use the store from several threads and check which options create
 * one.
 */
#include "client/capture/capture_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/capture/build_record.h"
#include "client/capture/observe_setup.h"
#include "tests/unit/capture/capture_test_bytes.h"

namespace tevla {
namespace {

using testing::buffer_of;
using testing::bytes_of;

TEST(ByteBudget, ReservationIsAllOrNothingAndReleaseSaturates) {
  ByteBudget budget;
  EXPECT_EQ(budget.limit(), 33'554'432u);
  ASSERT_TRUE(budget.reserve(budget.limit() - 10));
  EXPECT_FALSE(budget.reserve(100));
  EXPECT_EQ(budget.used(), budget.limit() - 10);
  // With limit - 10 in use, adding the largest 64-bit value would wrap round to limit - 11 and
  // look like a fit, so a check that adds first and compares afterwards would accept it.
  EXPECT_FALSE(budget.reserve(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_TRUE(budget.reserve(10));
  EXPECT_TRUE(budget.reserve(0));
  EXPECT_EQ(budget.used(), budget.limit());
  budget.release(budget.limit() + 5);
  EXPECT_EQ(budget.used(), 0u);
  budget.release(1);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(KeepRead, LargeCapKeepsTheFirst128KiBAndCountsEverything) {
  ByteBudget budget;
  CaptureBuffer buffer;
  const ByteList read(200'000, std::byte{'x'});
  // One read may cross the cap: the first 131,072 of these 200,000 bytes are kept and charged, and
  // the rest only add to total.
  keep_read(buffer, budget, true, read);
  EXPECT_EQ(buffer.bytes.size(), 131'072u);
  EXPECT_TRUE(buffer.truncated);
  EXPECT_FALSE(buffer.over_budget);
  EXPECT_EQ(buffer.total, 200'000u);
  keep_read(buffer, budget, true, bytes_of("more"));
  EXPECT_EQ(buffer.bytes.size(), 131'072u);
  EXPECT_EQ(buffer.total, 200'004u);
  EXPECT_EQ(budget.used(), 131'072u);
}

TEST(KeepRead, SmallCapFillsExactlyThenTruncatesOnTheNextRead) {
  ByteBudget budget;
  CaptureBuffer buffer;
  keep_read(buffer, budget, false, ByteList(16'000, std::byte{'a'}));
  keep_read(buffer, budget, false, ByteList(384, std::byte{'b'}));
  EXPECT_EQ(buffer.bytes.size(), 16'384u);
  EXPECT_FALSE(buffer.truncated);  // nothing was refused yet
  keep_read(buffer, budget, false, bytes_of("c"));
  EXPECT_TRUE(buffer.truncated);
  EXPECT_EQ(buffer.total, 16'385u);
  EXPECT_EQ(budget.used(), 16'384u);
}

// The budget counts kept bytes; what the buffer allocates must not run ahead of them. Growth goes
// through powers of two only, so every exchange reuses the same few buffer sizes, a few times each.
TEST(KeepRead, ManySmallReadsNeverAllocateBeyondTheCap) {
  for (const bool large : {true, false}) {
    ByteBudget budget;
    CaptureBuffer buffer;
    const ByteList read(1'000, std::byte{'r'});
    std::size_t most = 0;
    int grown = 0;
    // 200 reads of 1,000 bytes exceed both caps, 131,072 and 16,384, so either run fills its
    // buffer and then goes on feeding a full one.
    for (int i = 0; i < 200; ++i) {
      const std::size_t before = buffer.bytes.capacity();
      keep_read(buffer, budget, large, read);
      if (buffer.bytes.capacity() != before) {
        ++grown;
        EXPECT_TRUE(std::has_single_bit(buffer.bytes.capacity())) << buffer.bytes.capacity();
      }
      most = std::max(most, buffer.bytes.capacity());
    }
    EXPECT_EQ(buffer.bytes.size(), capture_cap(large)) << large;
    EXPECT_LE(most, capture_cap(large)) << large;
    // For the large cap, 131,072 / 1,000 is 131, which is 8 bits wide, so 9 growths are allowed;
    // doubling from 1,024 to 131,072 passes through 8 sizes. For the small cap the bound is 5 + 1
    // = 6, and 1,024 to 16,384 is 5 sizes.
    EXPECT_LE(grown, std::bit_width(capture_cap(large) / 1'000) + 1) << large;
    EXPECT_EQ(budget.used(), capture_cap(large)) << large;
  }
}

TEST(KeepRead, RefusedReservationStopsKeepingForGood) {
  ByteBudget budget;
  ASSERT_TRUE(budget.reserve(budget.limit() - 10));
  CaptureBuffer buffer;
  // Ten bytes are still free, but the reservation for these 100 is refused as a whole, so not even
  // ten are kept. That sets over_budget; truncated is for reaching the cap.
  keep_read(buffer, budget, true, ByteList(100, std::byte{'x'}));
  EXPECT_TRUE(buffer.over_budget);
  EXPECT_FALSE(buffer.truncated);
  EXPECT_TRUE(buffer.bytes.empty());
  budget.release(budget.limit());
  keep_read(buffer, budget, true, bytes_of("y"));  // room again, but this buffer keeps nothing more
  EXPECT_TRUE(buffer.bytes.empty());
  EXPECT_EQ(buffer.total, 101u);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(SharedCaptureBuffer, TakeLeavesItEmpty) {
  ByteBudget budget;
  SharedCaptureBuffer shared;
  shared.keep(budget, true, bytes_of("abc"));
  const CaptureBuffer taken = shared.take();
  EXPECT_EQ(taken, buffer_of("abc"));
  EXPECT_EQ(shared.take(), CaptureBuffer{});
}

// A record as the forwarder makes one: the buffers filled within the store's budget, built,
// settled against what was reserved.
CaptureRecord captured(CaptureStore& store, const std::string& request, const std::string& response) {
  CaptureBuffer req;
  CaptureBuffer resp;
  keep_read(req, *store.budget(), !store.inspector_off(), bytes_of(request));
  keep_read(resp, *store.budget(), !store.inspector_off(), bytes_of(response));
  // Taken before the buffers are moved into build_record, because afterwards their sizes would no
  // longer tell what was reserved.
  const std::uint64_t reserved = req.bytes.size() + resp.bytes.size();
  CaptureRecord record = build_record(store.take_id(), CaptureTime{}, std::move(req), std::move(resp), 1,
                                      !store.inspector_off());
  // Brings the charge from the raw bytes down to what the record holds. For kRequest and
  // kResponse, 33 + 40 = 73 bytes were reserved and the record holds 4 + 2 + 33 = 39, so 34 go
  // back.
  store.settle_budget(record, reserved);
  return record;
}

const std::string kRequest = "POST /a HTTP/1.1\r\nHost: a\r\n\r\nbody";
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(CaptureStore, SettledBudgetHoldsBodiesAndTheRequestCopy) {
  CaptureStore store(false);
  const CaptureRecord record = captured(store, kRequest, kResponse);
  EXPECT_EQ(held_bytes(record), 4 + 2 + kRequest.size());
  EXPECT_EQ(store.budget()->used(), held_bytes(record));

  CaptureStore export_only(true);
  const CaptureRecord light = captured(export_only, kRequest, kResponse);
  EXPECT_EQ(held_bytes(light), 0u);
  EXPECT_EQ(export_only.budget()->used(), 0u);
}

TEST(CaptureStore, FullBudgetDropsTheRequestCopyButStillStoresTheRecord) {
  // The copy duplicates the body: with the budget full its extra charge is refused.
  CaptureStore store(false);
  const std::string request = "POST / HTTP/1.1\r\n\r\n" + std::string(1000, 'x');
  const std::string response = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_TRUE(store.budget()->reserve(store.budget()->limit()));  // the tees' reservations and every other
  CaptureRecord record = build_record(store.take_id(), CaptureTime{}, buffer_of(request), buffer_of(response), 1, true);
  ASSERT_TRUE(record.request_copy);
  // The reservation being settled is 1,019 + 19 = 1,038 bytes. Body and copy together need 2,019,
  // and a full budget cannot supply the missing 981, so the copy is dropped. The 1,000-byte body
  // stays and 38 bytes come back.
  store.settle_budget(record, request.size() + response.size());
  EXPECT_FALSE(record.request_copy);
  EXPECT_EQ(held_bytes(record), 1000u);
  EXPECT_EQ(store.budget()->limit() - store.budget()->used(), request.size() + response.size() - 1000);
  store.push(record);
  const auto found = store.find(record.id);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->request_copy);
  EXPECT_FALSE(store.snapshot().front().replayable);
}

TEST(CaptureStore, FiftyFirstPushDropsTheOldestAndGivesItsBytesBack) {
  CaptureStore store(false);
  std::uint64_t first_held = 0;
  for (int i = 0; i < 51; ++i) {
    // The request grows by one byte a round, and both its body and its copy carry that byte, so
    // round i makes a record of 39 + 2i bytes. The unequal sizes prove that the last push returns
    // the oldest record's 39 bytes and not the newest one's 139.
    CaptureRecord record = captured(store, kRequest + std::string(static_cast<std::size_t>(i), 'x'), kResponse);
    if (i == 0) first_held = held_bytes(record);
    if (i == 50) {
      const std::uint64_t before = store.budget()->used();  // record 51's bytes already settled
      store.push(std::move(record));
      EXPECT_EQ(store.budget()->used(), before - first_held);
    } else {
      store.push(std::move(record));
    }
  }
  EXPECT_EQ(store.version(), 51u);
  const std::vector<RecordSummary> summaries = store.snapshot();
  ASSERT_EQ(summaries.size(), 50u);
  EXPECT_EQ(summaries.front().id, 2u);
  EXPECT_EQ(summaries.back().id, 51u);
  EXPECT_FALSE(store.find(1));
  const auto last = store.find(51);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->req_bytes, kRequest.size() + 50);
  EXPECT_TRUE(summaries.back().replayable);
}

TEST(CaptureStore, ExportGetsSummariesWithoutEverWaiting) {
  CaptureStore store(true);
  SummaryChannel channel = SummaryChannel::make();
  store.set_export_sink(std::move(channel.sender));
  // Nobody receives during these pushes, so a push that waited for room in the channel would hang
  // the test at the 257th record.
  for (int i = 0; i < 300; ++i) store.push(captured(store, kRequest, kResponse));
  EXPECT_EQ(store.version(), 300u);
  EXPECT_EQ(store.snapshot().size(), 50u);
  std::vector<std::uint64_t> received;
  // This has to come before the loop: with the sender still alive, receive() would wait for more
  // once the channel was drained.
  store.set_export_sink(SummaryChannel::make().sender);  // the first sender goes: the channel ends
  while (auto summary = channel.receiver.receive()) received.push_back(summary->id);
  ASSERT_EQ(received.size(), 256u);  // the rest were dropped while the channel was full
  EXPECT_EQ(received.front(), 1u);
  EXPECT_EQ(received.back(), 256u);
}

RecordSummary summary_with_id(std::uint64_t id) {
  RecordSummary summary;
  summary.id = id;
  return summary;
}

TEST(SummaryChannel, ClosedByEitherEnd) {
  {
    SummaryChannel channel = SummaryChannel::make(2);
    EXPECT_TRUE(channel.sender.try_send(summary_with_id(1)));
    { SummaryReceiver gone = std::move(channel.receiver); }
    // One of the two slots is still free, so the refusal comes from the missing receiver and not
    // from a full channel.
    EXPECT_FALSE(channel.sender.try_send(summary_with_id(2)));
  }
  SummaryChannel channel = SummaryChannel::make(2);
  std::thread receiver([&] {
    std::vector<std::uint64_t> ids;
    while (auto summary = channel.receiver.receive()) ids.push_back(summary->id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
  });
  EXPECT_TRUE(channel.sender.try_send(summary_with_id(1)));
  while (!channel.sender.try_send(summary_with_id(2))) std::this_thread::yield();
  { SummarySender gone = std::move(channel.sender); }
  // The sender is destroyed just before this join; otherwise the thread would go on waiting for a
  // third summary and the join would not return.
  receiver.join();
}

TEST(CaptureStore, ManyThreadsPushFindAndSnapshotAtOnce) {
  CaptureStore store(false);
  SummaryChannel channel = SummaryChannel::make();
  store.set_export_sink(std::move(channel.sender));
  std::atomic<std::uint64_t> exported{0};
  std::thread writer([&] {
    while (channel.receiver.receive()) exported.fetch_add(1);
  });
  constexpr int kThreads = 8;
  constexpr int kPushesEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPushesEach; ++i) {
        store.push(captured(store, kRequest + std::to_string(t), kResponse));
        const std::vector<RecordSummary> seen = store.snapshot();
        EXPECT_LE(seen.size(), 50u);
        // Another thread may have pushed this record out since the snapshot, so finding nothing is
        // legitimate and the result is ignored.
        if (!seen.empty()) (void)store.find(seen.back().id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(store.version(), std::uint64_t{kThreads * kPushesEach});
  const std::vector<RecordSummary> kept = store.snapshot();
  ASSERT_EQ(kept.size(), 50u);
  std::set<std::uint64_t> ids;
  std::uint64_t held = 0;
  // The pushing threads have been joined, so no record can leave the store between the snapshot
  // and find(), and the result can be dereferenced.
  for (const RecordSummary& summary : kept) {
    ids.insert(summary.id);
    held += held_bytes(*store.find(summary.id));
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(store.budget()->used(), held);  // the books balance
  // Replaces the sender the writer thread is listening to, which ends its loop; joining it first
  // would hang.
  store.set_export_sink(SummaryChannel::make().sender);
  writer.join();
  EXPECT_GT(exported.load(), 0u);
  EXPECT_LE(exported.load(), std::uint64_t{kThreads * kPushesEach});
}

TEST(ObserveSetup, StoreAndInspectorFromOptionsAndConfiguration) {
  struct Case {
    const char* name;
    bool no_inspect;
    bool log_json;
    bool log_file;
    std::optional<std::uint16_t> flag_port;
    std::optional<bool> config_inspect;
    std::optional<std::uint16_t> config_port;
    bool store;
    bool inspector_off;
    bool inspect;
    std::uint16_t port;
  };
  // The inspector is on unless the flag or the configuration turns it off. A store is made for the
  // inspector or for a log, and inspector_off marks the log-only case. The port is the flag's,
  // else the configured one, else 4040, and it is filled in even with the inspector off.
  const Case cases[] = {
      {"defaults", false, false, false, {}, {}, {}, true, false, true, 4040},
      {"--no-inspect alone", true, false, false, {}, {}, {}, false, false, false, 4040},
      {"--no-inspect with --log-json", true, true, false, {}, {}, {}, true, true, false, 4040},
      {"inspect false with --log-file", false, false, true, {}, false, {}, true, true, false, 4040},
      {"inspect false alone", false, false, false, {}, false, {}, false, false, false, 4040},
      {"configured port", false, false, false, {}, {}, 5000, true, false, true, 5000},
      {"flag port wins", false, false, false, 4100, {}, 5000, true, false, true, 4100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObserveOpts observe;
    observe.no_inspect = c.no_inspect;
    observe.log_json = c.log_json;
    if (c.log_file) observe.log_file = "requests.log";
    observe.inspect_port = c.flag_port;
    Config config;
    config.inspect = c.config_inspect;
    config.inspect_port = c.config_port;
    const ObserveSetup setup = observe_setup(observe, config);
    ASSERT_EQ(setup.capture != nullptr, c.store);
    // Without a store there is nothing to ask, so the table's inspector_off value counts only in
    // rows where store is true.
    if (setup.capture) {
      EXPECT_EQ(setup.capture->inspector_off(), c.inspector_off);
    }
    EXPECT_EQ(setup.inspect, c.inspect);
    EXPECT_EQ(setup.inspect_port, c.port);
  }
}

}  // namespace
}  // namespace tevla
