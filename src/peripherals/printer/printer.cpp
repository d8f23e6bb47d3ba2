/*
 * Prints parking tickets and receipts and reports the outcome within a time limit. PrintForGate
 * copies the record into a request, starts a task that builds and sends the job through State, and
 * waits on a shared slot for the result. The task holds State and the slot by shared pointer, so
 * it can go on after the wait has ended. State's mutex keeps jobs and presence checks from
 * overlapping. The functions after PrintForGate choose the record to print and the reaction to a
 * failed print, and touch no shared state.
 */
#include "peripherals/printer/printer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "foundation/amount.h"
#include "foundation/config.h"
#include "foundation/gate_type.h"
#include "foundation/strings.h"
#include "foundation/task.h"
#include "peripherals/escpos/escpos.h"

namespace manless {

namespace {

// Configuration 1, interface 0, alternate setting 0 of the printer.
constexpr int kCfgNum = 1;
constexpr int kIntfNum = 0;
constexpr int kIntfAlt = 0;

// A QR content longer than this gets smaller modules so the symbol fits the paper.
constexpr size_t kQrLargeModuleMax = 26;

// Margin and area width in inches: 6 mm and 70 mm.
constexpr double kLeftMarginInch = 0.23622;
constexpr double kAreaWidthInch = 2.75591;

// Sets modes that could still differ from an earlier job, so it has to run before any text. The
// margin comes to 42 motion units and the width to 496. Bold and alignment are left to the
// layouts, which set both before their first line.
void jobHead(escpos::Writer& w) {
  w.SetUpsideDown(false);
  w.SetLeftMargin(kLeftMarginInch);
  w.SetAreaWidth(kAreaWidthInch);
  w.SetCharCode(0);  // code table 0: code page 437
}

// One logger per job, writing to the gate's log files.
Logger jobLogger() {
  Logger log = LoggerSync::NewSync("PRINTER", false);
  log->SetDefaultStyle();
  log->SetWriteFilesEnable(GlobalValues().GlobalLogPath, GlobalValues().GlobalGateID);
  return log;
}

}  // namespace

// What a job needs beyond its request. `bus` and `transferLimit` are set in the Printer
// constructor, before any job can start, and are read without further care.
struct Printer::State {
  std::shared_ptr<UsbBus> bus;
  std::chrono::milliseconds transferLimit = kUsbWriteTimeLimit;
  // Atomic because the setters do not take `mu`, which a job may hold for its whole run. A job
  // reads the ids once it has the mutex, so a change reaches jobs still waiting for it.
  std::atomic<uint16_t> vid{0};
  std::atomic<uint16_t> pid{0};
  std::mutex mu;  // one job or presence check at a time, for its whole run

  // Sends the finished job and logs its outcome; errors of single text lines
  // were ignored while building (that line is missing from the paper).
  Error send(escpos::Writer& w) {
    w.SetWriteTimeLimit(transferLimit);
    Error err = w.WriteRaw(w.Done());
    Logger log = jobLogger();
    if (err) log->Errorf("Print error: %v", err);
    else log->Info("Write success");
    return err;
  }

  Error writeIn(const TicketRequest& t) {
    std::lock_guard<std::mutex> lock(mu);
    escpos::Writer w = escpos::NewWriter(vid.load(), pid.load(), kCfgNum, kIntfNum, kIntfAlt, bus);
    jobHead(w);
    w.SetAlign("center");
    w.SetBold(true);
    (void)w.Textln("TIKET MASUK");
    w.NewLine();
    w.SetAlign("left");
    (void)w.Textln(t.LocationName);
    // Only the title and the location are bold. The lines below carry their own line feed inside
    // the text, so a value that cannot be converted drops label, value and line break together and
    // the later lines move up.
    w.SetBold(false);
    (void)w.Textf("ID           : %s\n", t.TicketId);
    (void)w.Textf("Pintu        : %s\n", t.GateName);
    (void)w.Textf("Waktu Masuk  : %s\n", t.InTime);
    (void)w.Textf("Plat Nomor   : %s\n", t.LicensePlate);
    w.NewLine();
    w.SetAlign("center");
    // The length is counted in bytes: 26 bytes still print at 8 dots per module, 27 at 5.
    w.Qr(t.QrContent, t.QrContent.size() > kQrLargeModuleMax ? 5 : 8);
    w.NewLine();
    if (t.IsKivo) {
      (void)w.Textln("Scan QR untuk mengisi buku tamu");
      (void)w.Textln("sebelum keluar area parkir");
      w.NewLine();
    }
    (void)w.Textln("JANGAN TINGGALKAN STRUK DAN");
    (void)w.Textln("BARANG BERHARGA DI DALAM KENDARAAN ANDA");
    w.Print(5);
    w.Cut();
    return send(w);
  }

  Error writeOut(const ReceiptRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    escpos::Writer w = escpos::NewWriter(vid.load(), pid.load(), kCfgNum, kIntfNum, kIntfAlt, bus);
    jobHead(w);
    w.SetAlign("center");
    w.SetBold(true);  // the whole receipt is bold
    (void)w.Textln("BUKTI PEMBAYARAN PARKIR");
    w.NewLine();
    w.NewLine();
    w.NewLine();
    w.SetAlign("left");
    (void)w.Textf("Kode Transaksi : %s\n", r.TrxId);
    (void)w.Textf("Pintu          : %s\n", r.GateName);
    (void)w.Textf("Masuk          : %s\n", r.InDate);
    (void)w.Textf("Keluar         : %s\n", r.OutDate);
    (void)w.Textf("Durasi         : %s\n", r.Duration);
    (void)w.Textf("Biaya Parkir   : %s\n", r.Price);
    (void)w.Textf("Kendaraan      : %s\n", r.VehicleType);
    (void)w.Textf("Plat Nomor     : %s\n", r.LicensePlate);
    (void)w.Textf("Pembayaran     : %s\n", r.PaymentMethod);
    // The comparison is exact. Any other method, "by system" included, gets three blank lines in
    // place of the five card lines.
    if (r.PaymentMethod == "Prepaid Card") {
      (void)w.Textf("Sisa Saldo     : %s\n", r.Balance);
      (void)w.Textf("No Kartu       : %s\n", r.CardNumber);
      (void)w.Textf("jenis Kartu    : %s\n", r.CardType);
      (void)w.Textf("Terminal ID    : %s\n", r.TerminalId);
      (void)w.Textf("Merchant ID    : %s\n", r.MerchantId);
    } else {
      w.NewLine();
      w.NewLine();
      w.NewLine();
    }
    w.NewLine();
    w.SetAlign("center");
    (void)w.Textln("TERIMA KASIH");
    w.Print(4);
    w.Cut();
    return send(w);
  }

  // Waits for a running job first, so it can block as long as that job does. It only opens and
  // closes the device: true says nothing about paper or whether a print would succeed.
  bool checkConnection() {
    std::lock_guard<std::mutex> lock(mu);
    UsbOpenResult opened = bus->Open(vid.load(), pid.load());
    if (opened.err || !opened.device) return false;
    opened.device->Close();
    return true;
  }
};

Printer::Printer(std::shared_ptr<UsbBus> bus, std::chrono::milliseconds transferLimit)
    : state_(std::make_shared<State>()) {
  state_->bus = std::move(bus);
  state_->transferLimit = transferLimit;
}

// The cast keeps the low 16 bits, so 65537 would be stored as 1.
void Printer::SetVID(int64_t vid) { state_->vid.store(static_cast<uint16_t>(vid)); }
void Printer::SetPID(int64_t pid) { state_->pid.store(static_cast<uint16_t>(pid)); }

bool Printer::CheckConnection() { return state_->checkConnection(); }

// Runs the job on the calling thread, including the wait for the mutex. The time limit of
// PrintForGate does not apply here.
Error Printer::WriteIn(const TicketRequest& ticket) { return state_->writeIn(ticket); }

Error Printer::WriteOut(const ReceiptRequest& receipt) { return state_->writeOut(receipt); }

PrintResult Printer::PrintForGate(const Gate& gate, const TransactionData& record, const std::string& duration,
                                  const Logger& logIn, std::chrono::milliseconds limit) {
  Logger log = logIn ? logIn : LoggerSync::NewSync("PRINTER", false);

  // Room for one result: a job that ends after the limit leaves its result
  // here and never blocks.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> result;
  };
  // Owned by the waiter and the task together, so a job that ends after the timeout still has a
  // valid slot to write to.
  auto slot = std::make_shared<Slot>();
  auto deliver = [slot](Error err) {
    {
      std::lock_guard<std::mutex> l(slot->mu);
      if (!slot->result) slot->result = std::move(err);
    }
    // Notified after the lock is released, so the woken waiter does not run straight into a held
    // mutex.
    slot->cv.notify_all();
  };

  if (TypeOf(gate) == GateType::In) {
    log->Info("print time in: " + LogSafe(record.InDate));
    // The request holds its own strings, because the caller's record may be gone by the time a
    // late job prints. The QR symbol carries the ticket URL if there is one, otherwise the ticket
    // id.
    TicketRequest ticket{
        .TicketId = record.TicketId,
        .GateName = gate.Name,
        .InTime = record.InDate,
        .LicensePlate = record.LicensePlate,
        .LocationName = gate.LocationName,
        .QrContent = !record.TicketIdURL.empty() ? record.TicketIdURL : record.TicketId,
        .IsKivo = record.IsUrlKivo,
    };
    // Captures `state_` by value rather than `this`, so the job does not depend on the Printer
    // object still existing.
    StartTask([state = state_, deliver, ticket = std::move(ticket)] { deliver(state->writeIn(ticket)); });
  } else if (TypeOf(gate) == GateType::Out) {
    log->Info("print time in: " + LogSafe(record.InDate) + " | " + "time out:" + LogSafe(record.OutDate));
    // An empty payment method prints as "by system", an empty card number or card type as "-". The
    // card fields are filled for every method; writeOut decides whether they reach the paper.
    ReceiptRequest receipt{
        .PaymentMethod = record.PaymentMethod.empty() ? "by system" : record.PaymentMethod,
        .TrxId = record.TicketId,
        .GateName = gate.Name + " " + gate.Type,
        .InDate = record.InDate,
        .OutDate = record.OutDate,
        .Duration = duration,
        .Price = AmountTotalRupiah(record.Price, record.Fine),
        .VehicleType = gate.VehicleType,
        .LicensePlate = record.LicensePlate,
        .Balance = formatRupiah(record.CardBalance),
        .CardNumber = record.CardNumber.empty() ? std::string("-") : record.CardNumber,
        .CardType = record.CardType.empty() ? std::string("-") : record.CardType,
        .TerminalId = record.TID,
        .MerchantId = record.MID,
    };
    StartTask([state = state_, deliver, receipt = std::move(receipt)] { deliver(state->writeOut(receipt)); });
  }

  std::unique_lock<std::mutex> lock(slot->mu);
  // The limit runs from here and includes the job's wait for the print mutex: with 2000 ms, a job
  // held up 1500 ms by an earlier one has about 500 ms left to print. A result delivered before
  // the wait begins is seen at once, since the condition is tested first.
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->result.has_value(); })) {
    log->Error(kPrintTimedOut);
    return PrintResult{Err(kPrintTimedOut), true};
  }
  Error err = *slot->result;
  lock.unlock();
  if (err) {
    log->Errorf("print operation error: %v", err);
    return PrintResult{err, false};
  }
  log->Info("print operation success");
  return PrintResult{};
}

TransactionData PrintSource(const Gate& gate, const TransactionData& transaction,
                            const TransactionData& tempTransactionTicket) {
  // A filled card type marks the kept ticket as a card payment. At an entry gate it is ignored,
  // whatever it holds.
  if (TypeOf(gate) == GateType::Out && !tempTransactionTicket.CardType.empty()) {
    // Works on a copy, so the kept ticket keeps its URL and mark.
    TransactionData copy = tempTransactionTicket;
    copy.TicketIdURL.clear();
    copy.IsUrlKivo = false;
    return copy;
  }
  return transaction;
}

// For a gate type other than entry or exit the alert fields keep their defaults and no entry is
// cancelled, but the help request below is still filled in.
PrintFailurePlan PrintFailurePlanFor(const Gate& gate) {
  PrintFailurePlan plan;
  if (TypeOf(gate) == GateType::In) {
    plan.cancelGateIn = true;
    plan.alertMessage = "Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!";
    plan.alertCode = "419";
    plan.alertIcon = PrintFailureIcon::GagalCetakStrukIn;
  } else if (TypeOf(gate) == GateType::Out) {
    plan.alertMessage = "Struk gagal dicetak\nSedang memanggil petugas";
    plan.alertCode = "419";
    plan.alertIcon = PrintFailureIcon::GagalCetakStrukOut;
  }
  plan.askType = "emergency_printer";
  plan.helpTitle = Sprintf("Terjadi Error Printer di %s %s", gate.Name, gate.LocationName);
  plan.helpMessage = Sprintf("Segera menuju ke %s %s", gate.Name, gate.LocationName);
  return plan;
}

std::string PrintHelpLogLine(bool sent) {
  return std::string("ask help sent. ask type: ") + "emergency_printer" + "status: " + (sent ? "success" : "failed");
}

}  // namespace manless
