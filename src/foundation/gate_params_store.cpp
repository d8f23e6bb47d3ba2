/*
 * Holds the current parameters behind one shared pointer. Set and Update hold writeMu_ and take
 * currentMu_ inside it, through Get or publish, so the locks nest in one order only.
 */
#include "foundation/gate_params_store.h"

namespace manless {

GateParamsStore::GateParamsStore() : GateParamsStore(GateParams{}) {}

GateParamsStore::GateParamsStore(GateParams initial)
    : current_(std::make_shared<const GateParams>(std::move(initial))) {}

std::shared_ptr<const GateParams> GateParamsStore::Get() const {
  std::lock_guard<std::mutex> l(currentMu_);
  return current_;
}

std::shared_ptr<const Gate> GateParamsStore::GetGate() const {
  auto snap = Get();
  // Shares ownership of the whole snapshot while pointing at its gate, so the record outlives
  // `snap`.
  return std::shared_ptr<const Gate>(snap, &snap->gate);
}

std::shared_ptr<const Pinout> GateParamsStore::GetPinout() const {
  auto snap = Get();
  return std::shared_ptr<const Pinout>(snap, &snap->pinout);
}

void GateParamsStore::publish(std::shared_ptr<const GateParams> next) {
  std::lock_guard<std::mutex> l(currentMu_);
  current_.swap(next);
  // The old snapshot is released after the lock, when `next` goes out of
  // scope, so a reader never waits for its destruction.
}

void GateParamsStore::Set(GateParams params) {
  // Built before locking, so the allocation delays no other writer.
  auto next = std::make_shared<const GateParams>(std::move(params));
  std::lock_guard<std::mutex> l(writeMu_);
  publish(std::move(next));
}

std::shared_ptr<const GateParams> GateParamsStore::Update(const std::function<bool(GateParams&)>& change) {
  std::lock_guard<std::mutex> l(writeMu_);
  // Copied under writeMu_, so no other writer can publish between this copy and its publication.
  auto next = std::make_shared<GateParams>(*Get());
  // On false, or if `change` throws, the altered copy is dropped unpublished.
  if (!change(*next)) return Get();
  std::shared_ptr<const GateParams> published = std::move(next);
  publish(published);
  return published;
}

}  // namespace manless
