// The plate check: asks the cloud to recognise the vehicle on loop 1, keeps
// the answer in the transaction and tells the driver what to do next.
#include "controller/controller.h"
#include "controller/lpr_outcomes.h"
#include "display/icons.h"
#include "foundation/timeutil.h"
#include "peripherals/audio/lpr_spelling.h"
#include "peripherals/audio/prompts.h"

namespace manless {

// Only describes the reaction to a code; lprErrorHandler carries it out. Keeping the two apart
// means no flag, screen or sound changes here. For a gate type that is neither "in" nor "out",
// branches that depend on direction leave their fields at the defaults.
std::optional<LprOutcome> LprOutcomeFor(const std::string& code, const std::string& gateType) {
  const bool in = gateType == "in";
  const bool out = gateType == "out";
  LprOutcome o;
  // The icon is a pointer to a member of IconTable, so the actual icon is looked up only when the
  // alert is shown.
  auto alert = [&](std::string message, std::string IconTable::*icon, bool appendPlate = false) {
    o.alert = true;
    o.message = std::move(message);
    o.icon = icon;
    o.appendPlate = appendPlate;
  };
  // `first` starts the sound before the alert instead of after it.
  auto sound = [&](LprSound kind, const char* file, bool first = false) {
    o.sound = kind;
    o.file = file;
    o.soundFirst = first;
  };

  // The messages end in a line break so that the appended plate stands on its own line. The exit
  // gate starts its readout before the alert, the entry gate after it.
  if (code == "111" || code == "411") {
    o.state = LprStateChange::Done;
    if (in) {
      alert("Silahkan tempelkan kartu atau tekan tombol tiket\n", &IconTable::TempelKartuAtauTombolTiket, true);
      sound(LprSound::Readout, prompts::kTapKartuAtauTombolTiket);
    } else if (out) {
      alert("Silahkan tempelkan kartu atau scan tiket\n", &IconTable::TempelKartuAtauScanTiket, true);
      sound(LprSound::Readout, prompts::kTapKartuAtauScanTiket, true);
    }
  } else if (code == "112") {
    o.state = LprStateChange::Done;
    // Moves the state change ahead of alert and sound, where most codes leave it until last.
    o.stateFirst = true;
    if (in) {
      alert("Silakan tempelkan kartu atau tekan tombol tiket\n", &IconTable::TempelKartuAtauTombolTiket, true);
      sound(LprSound::Readout, prompts::kTapKartuAtauTombolTiket);
    } else if (out) {
      alert("Membership overtime, mohon melakukan pembayaran biaya parkir", &IconTable::MembershipBerakhir);
    }
  } else if (code == "113") {
    o.state = LprStateChange::Done;
    alert("Kendaraan Anda yang lain telah memasuki lokasi parkir\nSilahkan tempelkan kartu atau tekan tombol tiket\n",
          &IconTable::KendaraanLainTelahMasuk, true);
    sound(LprSound::Readout, prompts::kTapKartuAtauTombolTiket);
  } else if (code == "114") {
    o.state = LprStateChange::Idle;
    alert("Status kendaraan tidak ditemukan, tekan tombol bantuan untuk memanggil petugas",
          &IconTable::KendaraanTidakDitemukan);
  } else if (code == "115") {
    o.state = LprStateChange::Done;
    alert("Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi", &IconTable::KendaraanTerkunci);
  } else if (code == "118") {
    o.state = LprStateChange::Idle;
    alert("Mohon maaf, Anda tidak memiliki akses untuk memasuki area tersebut", &IconTable::Failed);
    sound(LprSound::Prompt, prompts::kTidakMemilikiAkses, true);
  } else if (code == "119") {
    o.state = LprStateChange::Idle;
    alert("Mohon maaf, area parkir saat ini penuh", &IconTable::Failed);
    sound(LprSound::Prompt, prompts::kAreaParkirPenuh, true);
  } else if (code == "214") {
    o.state = LprStateChange::Idle;
    o.stateFirst = true;
    alert("Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai",
          &IconTable::KendaraanTidakSesuai);
  } else if (code == "311") {
    o.state = LprStateChange::Idle;
    // The one code that also clears the checked flag, in addition to setting the state to idle.
    o.clearLprChecked = true;
    alert("Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas",
          &IconTable::LPRTidakTerdeteksi);
    if (in) sound(LprSound::Prompt, prompts::kPlatTidakTerdeteksi);
    if (out) sound(LprSound::Prompt, prompts::kPlatTidakTerdeteksiOut);
  } else if (code == "312") {
    o.state = LprStateChange::Done;
    alert("Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas",
          &IconTable::LPRTidakTerdeteksi);
  } else if (code == "313") {
    o.state = LprStateChange::Done;
    alert("Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas",
          &IconTable::LPRTidakTerdeteksi);
  } else if (code == "412") {
    // The same code means opposite things by direction: still inside at an entry gate, already
    // gone at an exit gate.
    if (in) {
      o.state = LprStateChange::Idle;
      alert("Status kendaraan masih di dalam, tekan tombol bantuan untuk memanggil petugas",
            &IconTable::KendaraanMasihDidalam);
    } else if (out) {
      o.state = LprStateChange::Idle;
      alert("Kendaraan Anda sudah keluar dari area parkir\nSilakan tekan tombol bantuan untuk memanggil petugas.",
            &IconTable::KendaraanSudahKeluar);
    }
  } else {
    // Lets the caller tell an unknown code from a known one whose outcome has little to do.
    return std::nullopt;
  }
  return o;
}

// Claims the check, asks the cloud, confirms that the vehicle is still there, stores the answer,
// records the milestone and finally reacts to an error code. The claim comes first because
// everything after it changes shared flags and the transaction.
void Controller::checkLPR() {
  if (!flag.ClaimCheckLprState()) {
    log->Error("LPR has taken by another process");
    return;
  }
  // One timestamp is both stored and sent, so a later help request, which reads InDateLocal,
  // carries the time of this check.
  const std::string date = GetTimeStr();
  std::string knownPlate;
  {
    std::lock_guard<std::mutex> l(transaction.mu);
    transaction.InDateLocal = date;
    // Copied before the call because the answer overwrites LicensePlate further down.
    knownPlate = transaction.LicensePlate;
  }
  log->Infof("in date local: %s", date);

  WaitingWatch watch = startWaitingWatch();
  flag.SetLPRCheckedStatus(true);
  (void)ui->Wait("Sedang membaca plat nomor kendaraan, mohon tunggu.", "");
  CheckLPRResult r = apiClient->CheckLPR(gate.GateID, gate.Type, gate.VehicleType, knownPlate, date);
  // Signalled as soon as the answer is in, so the timeout alert does not keep repeating over the
  // screens that follow.
  watch.Signal();

  // The vehicle may leave while the cloud is working. Its answer is then dropped before it reaches
  // the transaction, and both flags are put back.
  if (!loop1Occupied()) {
    log->Error("check LPR not valid because no vehicle detected");
    flag.SetLPRCheckedStatus(false);
    flag.SetCheckLprState(StateIdle);
    (void)ui->Standby();
    return;
  }

  // Stored whatever the outcome: a failed call leaves the fields empty.
  {
    // The whole answer is written under one lock, so a reader cannot see the plate of one check
    // with the transaction id of another.
    std::lock_guard<std::mutex> l(transaction.mu);
    transaction.LprDetected = r.lprDetected;
    transaction.LprData = r.lprData;
    transaction.ConfidenceLPR = r.confidenceLPR;
    transaction.TransactionId = r.trxId;
    transaction.IsMember = r.isMember;
    transaction.IsMembership = r.isMembership;
    transaction.LicensePlate = r.plateNumber;
    transaction.MemberName = r.nameMember;
    transaction.LicensePlateImage = r.lpImage;
    transaction.VehicleImage = r.vehicleImage;
    transaction.FaceImage = r.faceImage;
    transaction.VehicleType = r.vehicleTypeResp;
  }

  // Depends on detection, not success: a detected plate with an error code still reaches milestone
  // 1, with the code as its description. The transaction lock is already released, so the two
  // mutexes are not nested.
  if (r.lprDetected) {
    std::lock_guard<std::mutex> l(tracking.mu);
    reachMilestoneLocked(1);
    tracking.Description = r.err ? *r.err : std::string();
    tracking.SendTracking();
  }

  // Without an error the wait message stays and the check stays in process:
  // the passage goes on by the driver's credential or an operator command.
  if (r.err) lprErrorHandler(*r.err);
}

// Reads the plate and confidence that checkLPR has just stored, so it must run after the answer is
// written.
void Controller::lprErrorHandler(const std::string& err) {
  std::string plate;
  double confidence;
  {
    std::lock_guard<std::mutex> l(transaction.mu);
    plate = transaction.LicensePlate;
    confidence = transaction.ConfidenceLPR;
  }
  // Outcome codes have three characters. Other text, such as a longer error message, returns here
  // with flags, screen and sound untouched.
  if (err.size() != 3) return;
  const std::optional<LprOutcome> outcome = LprOutcomeFor(err, gate.Type);
  if (!outcome) return;
  const LprOutcome& o = *outcome;

  // A state that is neither Idle nor Done leaves the check state as it was.
  auto applyState = [&] {
    if (o.state == LprStateChange::Idle) flag.SetCheckLprState(StateIdle);
    if (o.state == LprStateChange::Done) flag.SetCheckLprState(StateDone);
    if (o.clearLprChecked) flag.SetLPRCheckedStatus(false);
  };
  auto startSound = [&] {
    if (o.sound == LprSound::Prompt) playPrompt(o.file);
    if (o.sound == LprSound::Readout) playReadout(plate, confidence, o.file);
  };

  // The two flags give the order. "112" at an entry gate sets the state, alerts, then reads out
  // the plate; "118" plays its prompt, alerts, then sets the state; "114" alerts, then sets the
  // state.
  if (o.stateFirst) applyState();
  if (o.soundFirst) startSound();
  if (o.alert) {
    // A null member pointer must not be applied to the table, so no icon gives an empty string.
    const std::string icon = o.icon ? (*Icons()).*(o.icon) : std::string();
    (void)ui->Alert(o.appendPlate ? o.message + plate : o.message, err, icon);
  }
  if (!o.soundFirst) startSound();
  if (!o.stateFirst) applyState();
}

void Controller::PlayLPRSpellingSound(const std::string& lpr, double confidence) {
  LprSpellingRules rules;
  rules.vsmEnabled = flag.GetVSMState();
  {
    // Held only to copy the vehicle type, so the transaction is not locked while the plate is
    // being spelled out.
    std::lock_guard<std::mutex> l(transaction.mu);
    rules.vehicleType = transaction.VehicleType;
  }
  rules.minConfidence = gate.MinConfidenceLPR;
  // The qualifier is needed: inside this method the plain name would find the member itself, not
  // the free function.
  manless::PlayLPRSpellingSound(lpr, confidence, rules, runAudio, *log);
}

// Runs as a task so the caller does not wait for the sound. The file name is captured by value
// because the caller's string may be gone by then.
void Controller::playPrompt(const std::string& file) {
  spawn([this, file] {
    if (runAudio) runAudio(file);
  });
}

// Plate and instruction share one task so that they play in sequence; two separate tasks could
// overlap.
void Controller::playReadout(const std::string& plate, double confidence, const std::string& file) {
  spawn([this, plate, confidence, file] {
    PlayLPRSpellingSound(plate, confidence);
    if (runAudio) runAudio(file);
  });
}

}  // namespace manless
