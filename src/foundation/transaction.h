// The vehicle record and the passage (life-cycle tracking) record. Each embeds
// a mutex that handlers take around short groups of reads and writes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/error.h"
#include "foundation/executor.h"
#include "foundation/logger.h"

namespace manless {

struct TransactionData {
  std::string TicketId;
  std::string TransactionId;
  std::string InDate;
  std::string InDateLocal;
  std::string OutDate;
  std::string LicensePlate;
  int64_t Price = 0;
  int64_t Fine = 0;
  std::string QRIS;
  std::string CardType;
  std::string CardNumber;
  uint32_t CardBalance = 0;
  std::string LicensePlateImage;
  std::string VehicleImage;
  std::string FaceImage;
  std::string LprData;
  bool LprDetected = false;
  bool IsMember = false;
  bool IsMembership = false;
  std::string TID;
  std::string MID;
  std::string PaymentMethod;
  std::string MemberName;
  int64_t EWalletBalance = 0;
  std::string EWalletType;
  std::string TicketIdURL;
  bool IsUrlKivo = false;
  double ConfidenceLPR = 0;
  std::string VehicleType;
};

class Transaction : public TransactionData {
 public:
  std::mutex mu;
  void Lock() { mu.lock(); }
  void Unlock() { mu.unlock(); }

  // Empties every field but TID and MID, under the mutex.
  void Reset();
  bool GetIsLprDetected();
  // Copies the fields of a vehicle (not the e-wallet ones nor IsUrlKivo);
  // takes no mutex.
  void Copy(const TransactionData& source);
  // Whether `other` still describes the same vehicle; takes no mutex.
  bool Compare(const TransactionData* other) const;
  TransactionData Snapshot();
};

using TrackingSender = std::function<Error(const std::string& trackingId, const std::string& gateId,
                                           const std::string& trackingCode, const std::string& order,
                                           const std::string& description)>;

class LifeCycleTracking {
 public:
  explicit LifeCycleTracking(Logger log = nullptr) : log_(std::move(log)) {}
  std::mutex mu;

  TrackingSender senderHandler;
  std::chrono::system_clock::time_point TimeIn{};
  std::chrono::system_clock::time_point TimeOut{};
  std::string TrackingId;
  std::string TrackingCode;
  int Order = 0;
  std::array<bool, 5> OrderBool{};
  std::string Description;
  std::string GateId;
  std::string LocationId;

  void SetLogger(Logger log) { log_ = std::move(log); }
  void Reset();
  std::string GetDuration() const;
  // Sends the current milestone on a background task; the caller holds `mu`.
  // Milestones go out one after another in the order they were reached.
  void SendTracking();

 private:
  Logger log_;
  // The milestones not yet sent, one at a time in order.
  SerialLane outbox_{ProcessExecutor()};
};

// "%d hari %d jam %d menit", "%d jam %d menit" or "%d menit" of whole seconds.
std::string TrackingDurationText(int64_t seconds);

}  // namespace manless
