/*
 * Resets, copies and compares the vehicle record, and times and reports a vehicle's passage. The
 * Reset methods, GetIsLprDetected and Snapshot lock the mutex themselves, so a caller already
 * holding it would deadlock; Copy, Compare, GetDuration and SendTracking leave locking to the
 * caller. Milestones are queued on a serial lane, so the sender does not run under the caller's
 * lock.
 */
#include "foundation/transaction.h"


namespace manless {

void Transaction::Reset() {
  std::lock_guard<std::mutex> l(mu);
  std::string tid = std::move(TID), mid = std::move(MID);
  // Assigning through the base replaces the data alone, as the mutex cannot be assigned. It wipes
  // TID and MID too, hence the move out and back.
  static_cast<TransactionData&>(*this) = TransactionData{};
  TID = std::move(tid);
  MID = std::move(mid);
}

bool Transaction::GetIsLprDetected() {
  std::lock_guard<std::mutex> l(mu);
  return LprDetected;
}

TransactionData Transaction::Snapshot() {
  std::lock_guard<std::mutex> l(mu);
  return static_cast<const TransactionData&>(*this);
}

// Fields are listed by hand: one added to TransactionData is picked up by Reset and Snapshot, but
// not here or in Compare.
void Transaction::Copy(const TransactionData& s) {
  TicketId = s.TicketId;
  TransactionId = s.TransactionId;
  InDate = s.InDate;
  InDateLocal = s.InDateLocal;
  OutDate = s.OutDate;
  LicensePlate = s.LicensePlate;
  QRIS = s.QRIS;
  CardType = s.CardType;
  CardNumber = s.CardNumber;
  CardBalance = s.CardBalance;
  LicensePlateImage = s.LicensePlateImage;
  VehicleImage = s.VehicleImage;
  FaceImage = s.FaceImage;
  LprData = s.LprData;
  ConfidenceLPR = s.ConfidenceLPR;
  LprDetected = s.LprDetected;
  IsMember = s.IsMember;
  IsMembership = s.IsMembership;
  TID = s.TID;
  MID = s.MID;
  Price = s.Price;
  Fine = s.Fine;
  PaymentMethod = s.PaymentMethod;
  MemberName = s.MemberName;
  TicketIdURL = s.TicketIdURL;
  VehicleType = s.VehicleType;
}

// MemberName, VehicleType, the e-wallet fields and IsUrlKivo do not count as a difference.
bool Transaction::Compare(const TransactionData* o) const {
  if (!o) return false;
  return TicketId == o->TicketId && TransactionId == o->TransactionId && InDate == o->InDate &&
         InDateLocal == o->InDateLocal && OutDate == o->OutDate && LicensePlate == o->LicensePlate &&
         QRIS == o->QRIS && CardType == o->CardType && CardNumber == o->CardNumber &&
         CardBalance == o->CardBalance && LicensePlateImage == o->LicensePlateImage &&
         VehicleImage == o->VehicleImage && FaceImage == o->FaceImage && LprData == o->LprData &&
         ConfidenceLPR == o->ConfidenceLPR && LprDetected == o->LprDetected && IsMember == o->IsMember &&
         IsMembership == o->IsMembership && TID == o->TID && MID == o->MID && Price == o->Price &&
         Fine == o->Fine && PaymentMethod == o->PaymentMethod && TicketIdURL == o->TicketIdURL;
}

// TrackingId, GateId, LocationId and the sender survive for the next passage.
void LifeCycleTracking::Reset() {
  std::lock_guard<std::mutex> l(mu);
  TimeIn = TimeOut = {};
  TrackingCode.clear();
  Description.clear();
  Order = 0;
  OrderBool.fill(false);
}

std::string TrackingDurationText(int64_t seconds) {
  int64_t days = seconds / 86400;
  // 90061 s is 1 day with 3661 s left, so 1 hour, and 61 s past the hour, so 1 minute; leftover
  // seconds are dropped.
  int64_t hours = (seconds - days * 86400) / 3600;
  int64_t minutes = (seconds % 3600) / 60;
  if (days > 0) return Sprintf("%d hari %d jam %d menit", days, hours, minutes);
  if (hours > 0) return Sprintf("%d jam %d menit", hours, minutes);
  return Sprintf("%d menit", minutes);
}

std::string LifeCycleTracking::GetDuration() const {
  using namespace std::chrono;
  // Each end is cut to whole seconds before subtracting, so 10.9 s to 70.1 s counts as 60 s.
  int64_t out = duration_cast<seconds>(TimeOut.time_since_epoch()).count();
  int64_t in = duration_cast<seconds>(TimeIn.time_since_epoch()).count();
  return TrackingDurationText(out - in);
}

void LifeCycleTracking::SendTracking() {
  if (!senderHandler) {
    if (log_) log_->Warn("Tracking Handler is Nil");
    return;
  }
  // Captures copies, so a Reset or a later milestone cannot change what is already queued. The
  // sender's error is discarded.
  auto send = [sender = senderHandler, id = TrackingId, gate = GateId, code = TrackingCode,
               order = std::to_string(Order), desc = Description] { (void)sender(id, gate, code, order, desc); };
  (void)outbox_.Post([send = std::move(send)](std::stop_token) { send(); });
}

}  // namespace manless
