#include "foundation/gate_params_store.h"

namespace manless {

GateParamsStore::GateParamsStore() : GateParamsStore(GateParams{}) {}

GateParamsStore::GateParamsStore(GateParams initial)
    : current_(std::make_shared<const GateParams>(std::move(initial))) {}

std::shared_ptr<const GateParams> GateParamsStore::Get() const { return current_.load(std::memory_order_acquire); }

std::shared_ptr<const Gate> GateParamsStore::GetGate() const {
  auto snap = Get();
  return std::shared_ptr<const Gate>(snap, &snap->gate);
}

std::shared_ptr<const Pinout> GateParamsStore::GetPinout() const {
  auto snap = Get();
  return std::shared_ptr<const Pinout>(snap, &snap->pinout);
}

void GateParamsStore::Set(GateParams params) {
  auto next = std::make_shared<const GateParams>(std::move(params));
  std::lock_guard<std::mutex> l(writeMu_);
  current_.store(std::move(next), std::memory_order_release);
}

std::shared_ptr<const GateParams> GateParamsStore::Update(const std::function<bool(GateParams&)>& change) {
  std::lock_guard<std::mutex> l(writeMu_);
  auto next = std::make_shared<GateParams>(*current_.load(std::memory_order_acquire));
  if (!change(*next)) return current_.load(std::memory_order_acquire);
  std::shared_ptr<const GateParams> published = std::move(next);
  current_.store(published, std::memory_order_release);
  return published;
}

}  // namespace manless
