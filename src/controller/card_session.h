// The prepaid-card side of the gate as the other flows see it: the card
// payment session of an exit (deduct, read again, paid, completed, reset)
// and the cards the NFC service reads through the local API. One interface
// for every caller: the rate outcomes, the payment-status checker, the
// operator's commands and the completion.
//
// ReaderCardSession is the gate's own: it drives the payment reader's
// session (none when card payments are off; every call then does nothing)
// and hands a card read by the NFC service to the handlers the controller
// gave it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "controller/flow_context.h"
#include "controller/gate_state.h"

namespace manless {

class STI;

class CardSession {
 public:
  virtual ~CardSession() = default;

  // A card the NFC service read and the gate accepted: the entry's
  // credential or the exit's card.
  virtual void cardAtEntry(const std::string& cardType, const std::string& cardNumber, uint32_t balance) = 0;
  virtual void cardAtExit(const std::string& cardType, const std::string& cardNumber, uint32_t balance) = 0;
  // An amount is due: a card tapped now pays it (the session goes to "deduct").
  virtual void startDeduct() = 0;
  // A rate set by an operator: the paid flag cleared, then "deduct".
  virtual void deductNewAmount() = 0;
  // A plate set by an operator: the checked flag cleared, then "readcard".
  virtual void readCardsAgain() = 0;
  // The session has taken the payment of this vehicle (asked on the
  // payment-status checker's task).
  virtual bool paid() = 0;
  // The completion of `cycle`: no card is read until the next reset.
  virtual void completed(const Cycle& cycle) = 0;
  // The reset: cards are read again, unpaid, with no pending correction.
  virtual void reset() = 0;
};

class ReaderCardSession : public CardSession {
 public:
  using CardRead = std::function<void(const std::string& cardType, const std::string& cardNumber, uint32_t balance)>;

  ReaderCardSession(FlowContext& ctx, CardRead atEntry, CardRead atExit)
      : ctx_(ctx), atEntry_(std::move(atEntry)), atExit_(std::move(atExit)) {}

  void cardAtEntry(const std::string& cardType, const std::string& cardNumber, uint32_t balance) override;
  void cardAtExit(const std::string& cardType, const std::string& cardNumber, uint32_t balance) override;
  void startDeduct() override;
  void deductNewAmount() override;
  void readCardsAgain() override;
  bool paid() override;
  void completed(const Cycle& cycle) override;
  void reset() override;

  // The payment session (start-up, exit gates with card payments); none
  // leaves card payments off.
  void setSession(std::shared_ptr<STI> sti);
  std::shared_ptr<STI> session();
  // True when `id` is the last cycle that completed.
  bool cycleCompleted(uint64_t id);

 private:
  FlowContext& ctx_;
  CardRead atEntry_;
  CardRead atExit_;

  std::mutex mu_;
  std::shared_ptr<STI> sti_;
  uint64_t completedCycle_ = 0;  // the last cycle that completed (0: none)
};

}  // namespace manless
