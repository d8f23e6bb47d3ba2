// The outcome table of the plate check, by backend code and gate type.
#include "controller/lpr_outcomes.h"

#include "peripherals/audio/prompts.h"

namespace manless {

// Starts from a default outcome that does nothing and lets the branch for the code fill it in.
// Nothing is shown, played or stored here: lprErrorHandler carries the outcome out, and without
// stateFirst or soundFirst its order is alert, sound, step state.
std::optional<LprOutcome> LprOutcomeFor(const std::string& code, GateType gateType) {
  const bool in = gateType == GateType::In;
  const bool out = gateType == GateType::Out;
  LprOutcome o;
  // The icon is a pointer to member, so the table names a field of IconTable and the handler reads
  // it only when the alert is shown. A message with appendPlate ends in a line feed, which puts
  // the plate on a line of its own.
  auto alert = [&](std::string message, std::string IconTable::*icon, bool appendPlate = false) {
    o.alert = true;
    o.message = std::move(message);
    o.icon = icon;
    o.appendPlate = appendPlate;
  };
  auto sound = [&](LprSound kind, const char* file, bool first = false) {
    o.sound = kind;
    o.file = file;
    o.soundFirst = first;
  };

  // A gate that is neither In nor Out gets no alert and no sound here, yet its step still becomes
  // Done.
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
    // The step is already Done when the alert goes up, unlike 111, where it changes last.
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
    // The order for this code is prompt, alert, then Idle.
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
    // Takes back the checked status that checkLPR set before it asked the cloud. It is cleared
    // together with the step state, so after the alert and the prompt.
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
    // For any other gate type the outcome returned is still the default one, and the handler then
    // changes nothing, just as for an unknown code.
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
    // The handler returns on this before touching the step, so the check stays in process.
    return std::nullopt;
  }
  return o;
}

}  // namespace manless
