// The gate parameters as immutable snapshots. Handlers on many threads read
// pulse lengths, delays, dark-mode times and addresses while the remote
// property update changes them; each reader takes one snapshot and sees a
// gate and pinout of one moment, never a record half written. Writers copy the
// current snapshot, change the copy and publish it whole.
//
//   GateParamsStore params;
//   params.Set(std::move(fetched));                    // start-up
//   auto p = params.Get();                             // a reader: p->gate.CheckLprDelay
//   params.Update([&](GateParams& next) { next.pinout.RelayOpenDuration = 300; return true; });
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "foundation/gate_params.h"

namespace manless {

class GateParamsStore {
 public:
  GateParamsStore();  // empty records until Set
  explicit GateParamsStore(GateParams initial);
  GateParamsStore(const GateParamsStore&) = delete;
  GateParamsStore& operator=(const GateParamsStore&) = delete;

  // The current snapshot; it stays valid and unchanged however long it is
  // held. A reader waits at most for a writer's pointer swap, never for its
  // copy or its change.
  std::shared_ptr<const GateParams> Get() const;
  // One record of the current snapshot (the snapshot lives as long as it).
  std::shared_ptr<const Gate> GetGate() const;
  std::shared_ptr<const Pinout> GetPinout() const;

  // Publishes `params` as the current snapshot.
  void Set(GateParams params);

  // Copies the current snapshot, lets `change` modify the copy and publishes
  // it unless `change` returns false. Writers run one at a time, so no update
  // is lost to another; `change` may read the store but must not call Set or
  // Update. Readers see the whole change or none of it. Returns the snapshot
  // current afterwards.
  std::shared_ptr<const GateParams> Update(const std::function<bool(GateParams&)>& change);

 private:
  void publish(std::shared_ptr<const GateParams> next);

  std::mutex writeMu_;  // one writer at a time, held across copy, change and publish
  // Guards only the pointer: held for a reference-count increment or a swap.
  // (libstdc++ 12's std::atomic<std::shared_ptr> unlocks a load with relaxed
  // order, which the thread sanitizer rightly reports as a race.)
  mutable std::mutex currentMu_;
  std::shared_ptr<const GateParams> current_;
};

}  // namespace manless
