// Entry by the ticket button: register the entry at the cloud, print the
// ticket, open the barrier. At an exit gate the same button prints the
// receipt of a completed exit.
#include <chrono>

#include "controller/controller.h"
#include "display/icons.h"
#include "foundation/strings.h"
#include "peripherals/audio/prompts.h"

namespace manless {

using namespace std::chrono_literals;

// The transaction status works in opposite ways at the two gate types: at an "in" gate a set
// status refuses the press, while at an "out" gate the press does nothing until it is set. A gate
// of another type ignores the button.
void Controller::ticketButtonHandler() {
  if (!flag.GetTicketButtonState()) {
    log->Warn("Ticket button disabled, skip");
    return;
  }
  if (gate.Type == "in") {
    if (flag.GetTransactionStatus()) {
      log->Error("ticket already been printed");
      return;
    }
    std::string date, id, lprData, plate;
    bool lprDetected;
    {
      // The fields are copied out together under one lock, which must be released before
      // ticketEntry runs: that method locks the same non-recursive mutex again to store the
      // result.
      std::lock_guard<std::mutex> l(transaction.mu);
      date = transaction.InDateLocal;
      // An id already held as ticket wins over the transaction id. With TicketId empty and
      // TransactionId "T7", "T7" is sent to the cloud; with TicketId "K3", "K3" is sent.
      id = transaction.TicketId.empty() ? transaction.TransactionId : transaction.TicketId;
      lprData = transaction.LprData;
      lprDetected = transaction.LprDetected;
      plate = transaction.LicensePlate;
    }
    // The ticket button works only after a check that recognised a plate.
    if (!lprDetected) {
      log->Error("LPR not detected");
      return;
    }
    ticketEntry(gate.GateID, gate.VehicleType, lprData, id, plate, date);
  } else if (gate.Type == "out") {
    if (!flag.GetTransactionStatus()) return;
    // Test and set in one step: two presses never print two receipts.
    if (!flag.ClaimPrinted()) {
      log->Error("ticket already been printed");
      return;
    }
    (void)printTicket();
  }
}

// Call this without holding transaction.mu. The gate-in state is claimed first, goes back to idle
// when the cloud refuses, and becomes done about a second after a success.
void Controller::ticketEntry(const std::string& gateId, const std::string& vehicleType, const std::string& lprData,
                             const std::string& id, const std::string& plate, const std::string& date) {
  // Claiming comes before the cloud call, so a second press while the first is still waiting for
  // its answer does not register the entry twice.
  if (!flag.ClaimGateInState()) {
    log->Error("gate in process is taken by another process");
    return;
  }
  (void)ui->Wait("Transaksi sedang diproses. Mohon tunggu...", "");
  GateInResult r = apiClient->GateIn({.GateID = gateId,
                                      .CredType = "ticket",
                                      .CredData = "",
                                      .VehicleType = vehicleType,
                                      .LprData = lprData,
                                      .TransactionID = id,
                                      .PlateNumber = plate,
                                      .Date = date});
  if (r.err) {
    gateInErrorHandler(*r.err);
    // The driver may press the button again.
    flag.SetGateInState(StateIdle);
    return;
  }
  // Both forms are kept: the trimmed id in TicketId, and the id exactly as the cloud returned it
  // in TicketIdURL.
  auto [ticketId, isUrl] = TrimTicketIDFromURL(r.ticketId);
  {
    // Locked only after the cloud has answered, so other users of the transaction are not held up
    // by the call. The result must be stored before printTicket, which is passed none of it.
    std::lock_guard<std::mutex> l(transaction.mu);
    transaction.TransactionId = id;
    transaction.TicketId = ticketId;
    transaction.IsUrlKivo = isUrl;
    transaction.TicketIdURL = r.ticketId;
    transaction.LicensePlateImage = r.lpImage;
    transaction.VehicleImage = r.vhImage;
    transaction.FaceImage = r.fcImage;
    transaction.LicensePlate = r.plateNumber;
    transaction.MemberName = r.nameMember;
    transaction.InDate = r.inDate;
  }
  // A failed print has cancelled the entry and called an operator; the
  // button stays refused until the cycle is reset.
  if (printTicket()) return;
  flag.SetPrintedStatus(true);
  transactionSuccess();
  // When the sleep returns false the state is left as claimed, not set to done.
  if (!sleepFor(1s)) return;
  flag.SetGateInState(StateDone);
}

// Only tells the driver what went wrong; releasing the gate-in state is left to ticketEntry, which
// does it after this returns.
void Controller::gateInErrorHandler(const std::string& err) {
  std::string plate;
  {
    std::lock_guard<std::mutex> l(transaction.mu);
    plate = transaction.LicensePlate;
  }
  // The icon is a pointer to a member of IconTable, looked up in Icons() only when the row is
  // shown. A null prompt means the alert is silent.
  struct Row {
    const char* code;
    std::string message;
    std::string IconTable::*icon;
    const char* prompt;
  };
  // Built on each call because the texts for "112" and "411" end with the current plate.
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
  // Codes are compared as text and the first match ends the search. "119" plays its prompt and
  // then shows its alert; "112" shows only the alert; a code not in the table, such as "500",
  // falls through to the general failure message, which does not pass the code on.
  for (const Row& row : rows) {
    if (err != row.code) continue;
    if (row.prompt) playPrompt(row.prompt);
    (void)ui->Alert(row.message, err, (*Icons()).*(row.icon));
    return;
  }
  (void)ui->Alert("Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas", "",
                  Icons()->TransaksiGagal);
}

}  // namespace manless
