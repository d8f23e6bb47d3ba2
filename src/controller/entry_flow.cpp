/*
 * Takes a vehicle's entry from the cloud's answer to a stored record and a completed passage, and
 * prints the ticket, or the receipt at an exit gate. The button path claims the gate-in step and
 * calls the cloud itself, while the credential path joins once an answer exists. Both carry the
 * Cycle they started under and check it again after the answer, when storing and when completing,
 * because the vehicle can leave at any of these points. An entry that outlives its vehicle is
 * cancelled at the cloud, and a refusal returns the step to idle for another try.
 */
#include "controller/entry_flow.h"

#include <chrono>

#include "cloud/client.h"
#include "display/icons.h"
#include "foundation/gate_type.h"
#include "foundation/strings.h"
#include "peripherals/audio/prompts.h"

namespace manless {

using namespace std::chrono_literals;

void EntryFlow::ticketButtonHandler() {
  GateState& s = ctx_.state();
  Flag& flag = s.flag();
  if (!flag.GetTicketButtonState()) {
    ctx_.log()->Warn("Ticket button disabled, skip");
    return;
  }
  const auto gate = s.gate();
  if (TypeOf(*gate) == GateType::In) {
    if (flag.GetTransactionStatus()) {
      ctx_.log()->Error("ticket already been printed");
      return;
    }
    std::string date, id, lprData, plate;
    bool lprDetected;
    // The callback runs with the record's lock held, so it only copies. All five values therefore
    // belong to the same vehicle, and the slow cloud call happens after the lock is released.
    s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
      date = t.InDateLocal;
      // The ticket id wins when both exist: TicketId "T7" with TransactionId "X3" gives "T7", and
      // an empty TicketId gives "X3".
      id = t.TicketId.empty() ? t.TransactionId : t.TicketId;
      lprData = t.LprData;
      lprDetected = t.LprDetected;
      plate = t.LicensePlate;
    });
    // The ticket button works only after a check that recognised a plate.
    if (!lprDetected) {
      ctx_.log()->Error("LPR not detected");
      return;
    }
    ticketEntry({.GateID = gate->GateID,
                 .VehicleType = gate->VehicleType,
                 .LprData = lprData,
                 .TransactionID = id,
                 .PlateNumber = plate,
                 .Date = date});
  } else if (TypeOf(*gate) == GateType::Out) {
    // The receipt of the vehicle whose exit is complete, read in one cycle.
    const Cycle cycle = s.CurrentCycle();
    // The cycle is captured before this check, so if a reset falls in between, the print is tied
    // to the ended cycle and not to the next vehicle.
    if (!flag.GetTransactionStatus()) return;
    // Test and set in one step: two presses never print two receipts.
    if (!flag.ClaimPrinted()) {
      ctx_.log()->Error("ticket already been printed");
      return;
    }
    (void)printTicket(cycle);
  }
}

void EntryFlow::cancelStaleGateIn(const std::string& trxId, const CloudError& err) {
  // A backend code means the cloud refused the entry: there is nothing to
  // cancel. A success, or a call the reset aborted (its outcome unknown),
  // may have left an entry behind.
  if (err.IsCode()) return;
  ctx_.log()->Warnf("gate in of %s ended after its vehicle left, cancelling the entry", LogSafe(trxId));
  if (Error cancel = ctx_.parts().apiClient->CancelGateIn(trxId, ctx_.state().gate()->GateID))
    ctx_.log()->Errorf("cancel gate in of %s failed: %v", LogSafe(trxId), cancel);
}

void EntryFlow::ticketEntry(const TicketEntry& entry) {
  GateState& s = ctx_.state();
  const std::string& id = entry.TransactionID;
  // The claim lets one press through and yields the cycle it was made in. A second press while the
  // step is taken gets nothing and stops here, before any cloud call.
  std::optional<Cycle> claimed = s.Claim(Flag::Step::GateIn);
  if (!claimed) {
    ctx_.log()->Error("gate in process is taken by another process");
    return;
  }
  const Cycle cycle = *claimed;
  (void)ctx_.parts().ui->Wait("Transaksi sedang diproses. Mohon tunggu...", "", cycle.stop);
  GateInResult r = ctx_.parts().apiClient->GateIn({.GateID = entry.GateID,
                                                   .CredType = "ticket",
                                                   .VehicleType = entry.VehicleType,
                                                   .LprData = entry.LprData,
                                                   .TransactionID = id,
                                                   .PlateNumber = entry.PlateNumber,
                                                   .Date = entry.Date,
                                                   .Cancel = cycle.stop});
  // This comes before the error check because a call aborted by the reset may also return an
  // error, yet its entry may exist and need cancelling.
  if (!s.InCycle(cycle, "gate in")) {
    cancelStaleGateIn(id, r.err);
    return;
  }
  if (r.err) {
    gateInErrorHandler(*r.err, cycle);
    // The driver may press the button again.
    (void)s.SetStepState(cycle, "gate in", Flag::Step::GateIn, StateIdle);
    return;
  }
  // Plain names, not a structured binding: a lambda below captures them.
  const auto trimmed = TrimTicketIDFromURL(r.ticketId);
  const std::string& ticketId = trimmed.first;
  const bool isUrl = trimmed.second;
  // The cycle is checked again under the record's lock, since a reset may come after the check
  // above. By now the cloud has accepted the entry, so a refused store has to cancel it.
  if (!s.UpdateTransaction(cycle, "gate in", [&](Transaction& t) {
        // The record takes the id the entry was sent under, which is the ticket id when there was
        // one. The cancel calls here use the same id.
        t.TransactionId = id;
        t.TicketId = ticketId;
        t.IsUrlKivo = isUrl;
        t.TicketIdURL = r.ticketId;
        t.LicensePlateImage = r.lpImage;
        t.VehicleImage = r.vhImage;
        t.FaceImage = r.fcImage;
        t.LicensePlate = r.plateNumber;
        t.MemberName = r.nameMember;
        t.InDate = r.inDate;
      })) {
    cancelStaleGateIn(id, std::nullopt);
    return;
  }
  // A failed print has cancelled the entry and called an operator.
  if (printTicket(cycle)) return;
  s.flag().SetPrintedStatus(true);
  // False means the cycle ended during or after printing and the barrier was not opened for this
  // vehicle, so the entry is withdrawn.
  if (!completion_.transactionSuccess(cycle)) {
    cancelStaleGateIn(id, std::nullopt);
    return;
  }
  // The step stays claimed during this pause and is marked done only after it. If the sleep
  // returns false, the step state is left as it is.
  if (!ctx_.tasks().SleepFor("entry.step_hold", 1s)) return;
  (void)s.SetStepState(cycle, "gate in", Flag::Step::GateIn, StateDone);
}

void EntryFlow::gateInErrorHandler(const std::string& err, const Cycle& cycle) {
  GateState& s = ctx_.state();
  if (!s.InCycle(cycle, "gate in outcome")) return;
  std::string plate;
  s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    plate = t.LicensePlate;
  });
  // One refusal: the exact code text, the screen message, the IconTable field to show, and a
  // prompt that may be null for a silent alert.
  struct Row {
    const char* code;
    std::string message;
    std::string IconTable::*icon;
    const char* prompt;
  };
  // Built on each call because two messages end with this vehicle's plate.
  const Row rows[] = {
      {"112", "Membership Anda berakhir.\nMohon tempelkan kartu atau tekan tombol tiket\n" + plate,
       &IconTable::MembershipBerakhir, nullptr},
      {"118", "Mohon maaf, Anda tidak memiliki akses untuk memasuki area tersebut", &IconTable::Failed,
       prompts::kTidakMemilikiAkses},
      {"119", "Mohon maaf, area parkir saat ini penuh", &IconTable::Failed, prompts::kAreaParkirPenuh},
      {"214", "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai",
       &IconTable::KendaraanTidakSesuai, nullptr},
      {"411",
       "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat masuk\n" + plate,
       &IconTable::TransaksiTidakDitemukan, nullptr},
      {"414", "Kartu prepaid sudah digunakan\nGunakan kartu prepaid lain atau tekan tombol tiket",
       &IconTable::TiketKartuSudahDigunakan, nullptr},
      {"418",
       "Kuota kendaraan masuk area Anda telah terpenuhi.\nSilakan tekan tombol tiket atau tap kartu pembayaran Anda!",
       &IconTable::KuotaKendaraanPenuh, prompts::kKuotaRawatInapPenuh},
      {"425", "Kartu Anda belum terdaftar pada sistem", &IconTable::Alert, nullptr},
      {"426", "Konfigurasi KIVO belum lengkap atau tidak aktif", &IconTable::Alert, nullptr},
  };
  // The first equal code wins and ends the search. For "119" the rows "112" and "118" are skipped,
  // then the full-area prompt plays and the alert shows with its code. A code such as "999"
  // matches no row and falls through to the general alert, which carries no code.
  for (const Row& row : rows) {
    if (err != row.code) continue;
    if (row.prompt) prompts_.playPrompt(row.prompt);
    (void)ctx_.parts().ui->Alert(row.message, err, (*Icons()).*(row.icon), cycle.stop);
    return;
  }
  (void)ctx_.parts().ui->Alert("Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas", "",
                               Icons()->TransaksiGagal, cycle.stop);
}

// Follows the same order as the button entry after its cloud call, but neither claims the step nor
// prints. It still writes the GateIn state, so the caller must have claimed that step under this
// cycle.
void EntryFlow::finishCredentialGateIn(const Cycle& cycle, const char* step, const std::string& trxId,
                                       const GateInResult& r) {
  GateState& s = ctx_.state();
  if (!s.InCycle(cycle, step)) {
    cancelStaleGateIn(trxId, r.err);
    return;
  }
  if (r.err) {
    gateInErrorHandler(*r.err, cycle);
    // The credential may be presented again.
    (void)s.SetStepState(cycle, step, Flag::Step::GateIn, StateIdle);
    return;
  }
  // TransactionId, TicketIdURL and IsUrlKivo are not written here and keep what the record already
  // holds.
  if (!s.UpdateTransaction(cycle, step, [&](Transaction& t) {
        t.TicketId = r.ticketId;
        t.LicensePlateImage = r.lpImage;
        t.VehicleImage = r.vhImage;
        t.FaceImage = r.fcImage;
        t.LicensePlate = r.plateNumber;
        t.MemberName = r.nameMember;
        t.InDate = r.inDate;
      })) {
    cancelStaleGateIn(trxId, std::nullopt);
    return;
  }
  if (!completion_.transactionSuccess(cycle)) {
    cancelStaleGateIn(trxId, std::nullopt);
    return;
  }
  if (!ctx_.tasks().SleepFor("entry.step_hold", 1s)) return;
  (void)s.SetStepState(cycle, step, Flag::Step::GateIn, StateDone);
}

}  // namespace manless
