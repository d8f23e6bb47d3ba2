/*
 * Passes cards to two handlers and turns the other flows' requests into state and flag changes on
 * one shared payment session. Each request fetches it through session() and skips those changes
 * when there is none. The mutex guards the pointer and the completed cycle id, not calls on the
 * session.
 */
#include "controller/card_session.h"

#include "foundation/gate_type.h"
#include "payment/session.h"

namespace manless {

void ReaderCardSession::cardAtEntry(const std::string& cardType, const std::string& cardNumber, uint32_t balance) {
  if (atEntry_) atEntry_(cardType, cardNumber, balance);
}

void ReaderCardSession::cardAtExit(const std::string& cardType, const std::string& cardNumber, uint32_t balance) {
  if (atExit_) atExit_(cardType, cardNumber, balance);
}

void ReaderCardSession::setSession(std::shared_ptr<STI> sti) {
  std::lock_guard<std::mutex> l(mu_);
  sti_ = std::move(sti);
}

std::shared_ptr<STI> ReaderCardSession::session() {
  std::lock_guard<std::mutex> l(mu_);
  // The copy keeps the session alive for the caller, even if setSession replaces it meanwhile.
  return sti_;
}

bool ReaderCardSession::cycleCompleted(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  // Just the latest id is kept: once 7 and then 8 complete, 7 gives false.
  return completedCycle_ == id;
}

void ReaderCardSession::startDeduct() {
  if (auto sti = session()) sti->SetState(STIState::Deduct);
}

void ReaderCardSession::deductNewAmount() {
  if (auto sti = session()) {
    sti->SetParkingPaid(false);
    sti->SetState(STIState::Deduct);
  }
}

void ReaderCardSession::readCardsAgain() {
  if (auto sti = session()) {
    sti->SetChecked(false);
    sti->SetState(STIState::ReadCard);
  }
}

bool ReaderCardSession::paid() {
  auto sti = session();
  return sti && sti->GetParkingPaid();
}

void ReaderCardSession::completed(const Cycle& cycle) {
  {
    // Noted before the gate checks, so entry gates record it too.
    std::lock_guard<std::mutex> l(mu_);
    completedCycle_ = cycle.id;
  }
  const auto gate = ctx_.state().gate();
  if (TypeOf(*gate) != GateType::Out || gate->STIDisable) return;
  auto sti = session();
  if (!sti) return;
  // A deduction in progress holds the session for seconds: the completion
  // does not wait for it.
  ctx_.tasks().Spawn([sti] {
    sti->SetChecked(true);
    sti->SetState(STIState::ReadCard);
  });
}

// Unlike in completed, the session calls run on the caller's thread and are done on return.
void ReaderCardSession::reset() {
  const auto gate = ctx_.state().gate();
  if (TypeOf(*gate) != GateType::Out || gate->STIDisable) return;
  auto sti = session();
  if (!sti) return;
  sti->SetChecked(false);
  sti->SetState(STIState::ReadCard);
  sti->SetParkingPaid(false);
  sti->CancelDeductCorrection();
}

}  // namespace manless
