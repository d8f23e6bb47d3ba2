/*
 * Checks that the parameter store hands out immutable snapshots and replaces them as a whole.
 * Readers take a shared pointer to the full record or to one part of it; Update gives a callback a
 * copy of the current record and publishes it when the callback returns true. The single-threaded
 * tests cover snapshot lifetime and declined changes, the last one runs readers against competing
 * writers.
 */
#include "foundation/gate_params_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace manless {
namespace {

TEST(GateParamsStore, SnapshotsStayAsTheyWereAfterUpdates) {
  GateParams initial;
  initial.gate.GateID = "G01";
  initial.pinout.RelayOpenDuration = 500;
  GateParamsStore store(initial);

  auto before = store.Get();
  auto pinoutBefore = store.GetPinout();
  auto after = store.Update([](GateParams& p) {
    p.pinout.RelayOpenDuration = 300;
    p.gate.DarkModeTime = "19:00:00 - 05:00:00";
    return true;
  });
  EXPECT_EQ(before->pinout.RelayOpenDuration, 500);
  EXPECT_EQ(before->gate.DarkModeTime, "");
  EXPECT_EQ(pinoutBefore->RelayOpenDuration, 500);
  // Equal pointers, not just equal contents: Update returns the very snapshot it published.
  EXPECT_EQ(after, store.Get());
  EXPECT_EQ(store.GetPinout()->RelayOpenDuration, 300);
  EXPECT_EQ(store.GetGate()->DarkModeTime, "19:00:00 - 05:00:00");
  EXPECT_EQ(store.GetGate()->GateID, "G01");  // the rest is carried over

  // A change that declines is not published, even if it touched its copy.
  auto same = store.Update([](GateParams& p) {
    p.pinout.RelayOpenDuration = 1;
    return false;
  });
  EXPECT_EQ(same, after);
  EXPECT_EQ(store.GetPinout()->RelayOpenDuration, 300);

  GateParams fresh;
  fresh.gate.GateID = "G02";
  store.Set(fresh);
  EXPECT_EQ(store.GetGate()->GateID, "G02");
  EXPECT_EQ(after->gate.GateID, "G01");
}

TEST(GateParamsStore, RecordOfASnapshotOutlivesTheStoreReference) {
  // The gate pointer must keep its snapshot alive by itself, through a later update and then the
  // destruction of the store at the end of the block.
  std::shared_ptr<const Gate> gate;
  {
    GateParamsStore store;
    store.Update([](GateParams& p) {
      p.gate.UiBaseUrl = "http://ui";
      return true;
    });
    gate = store.GetGate();
    store.Update([](GateParams& p) {
      p.gate.UiBaseUrl = "http://other";
      return true;
    });
  }
  EXPECT_EQ(gate->UiBaseUrl, "http://ui");
}

// Writers change several fields together; readers on other threads must see
// them agree in every snapshot, and no writer's change may be lost.
TEST(GateParamsStore, ConcurrentReadersNeverSeeATornRecordAndNoUpdateIsLost) {
  GateParams initial;
  // Matches the text form of a zero counter. Left empty, a read before the first update would
  // count as torn.
  initial.gate.DarkModeTime = "0";
  GateParamsStore store(initial);
  constexpr int kWriters = 2;
  constexpr int kUpdatesEach = 400;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};
  std::atomic<long> reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int64_t last = 0;
      // At least a few reads even when the writers finish first.
      for (int n = 0; !done.load() || n < 100; ++n) {
        auto p = store.Get();
        const int64_t v = p->pinout.RelayOpenDuration;
        // All five fields derive from one counter. At 400 the text must be "400" and the list must
        // hold 400 % 7 = 1 address; any mix of two updates breaks a match.
        if (p->pinout.RelayCloseDuration != v || p->gate.CheckLprDelay != v ||
            p->gate.DarkModeTime != std::to_string(v) || p->gate.TimedAdsUrl.size() != static_cast<size_t>(v % 7))
          torn.fetch_add(1);
        // Each reader keeps its own last value, so a later Get returning an older snapshot is
        // noticed.
        if (v < last) backwards.fetch_add(1);
        last = v;
        reads.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kUpdatesEach; ++i) {
        store.Update([](GateParams& p) {
          // Reads and increments inside the callback, so two writers working from the same old
          // record would lose a step.
          const int64_t v = p.pinout.RelayOpenDuration + 1;
          p.pinout.RelayOpenDuration = v;
          p.gate.DarkModeTime = std::to_string(v);
          p.gate.TimedAdsUrl.assign(static_cast<size_t>(v % 7), "http://ads/x.jpg");
          p.gate.CheckLprDelay = v;
          p.pinout.RelayCloseDuration = v;
          return true;
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers have joined, so readers overlap with the whole run of updates.
  done.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // Two writers with 400 updates each must end at exactly 800.
  EXPECT_EQ(store.GetPinout()->RelayOpenDuration, kWriters * kUpdatesEach);
}

}  // namespace
}  // namespace manless
