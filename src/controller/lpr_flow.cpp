#include "controller/lpr_flow.h"

#include "cloud/client.h"
#include "controller/lpr_outcomes.h"
#include "display/icons.h"
#include "foundation/timeutil.h"

namespace manless {

void LprFlow::checkLPR() {
  GateState& s = ctx_.state();
  std::optional<Cycle> claimed = s.Claim(Flag::Step::CheckLpr);
  if (!claimed) {
    ctx_.log()->Error("LPR has taken by another process");
    return;
  }
  const Cycle cycle = *claimed;
  const auto gate = s.gate();
  const std::string date = GetTimeStr();
  std::string knownPlate;
  if (!s.UpdateTransaction(cycle, "plate check", [&](Transaction& t) {
        t.InDateLocal = date;
        knownPlate = t.LicensePlate;
      })) {
    return;
  }
  ctx_.log()->Infof("in date local: %s", date);

  WaitingWatch watch = help_.startWaitingWatch(cycle);
  s.flag().SetLPRCheckedStatusInCycle(cycle.id, true);
  (void)ctx_.parts().ui->Wait("Sedang membaca plat nomor kendaraan, mohon tunggu.", "", cycle.stop);
  // The reset of this cycle ends the call at once instead of at its time-out.
  CheckLPRResult r = ctx_.parts().apiClient->CheckLPR({.GateID = gate->GateID,
                                                       .Type = gate->Type,
                                                       .VehicleType = gate->VehicleType,
                                                       .PlateNumber = knownPlate,
                                                       .Date = date,
                                                       .Cancel = cycle.stop});
  watch.Signal();

  // A vehicle that left (and the reset that followed) owns nothing of this
  // answer any more: not the record, not the screen, not the step state.
  if (!s.InCycle(cycle, "plate check")) return;

  if (!barrier_.loop1Occupied() && s.flag().IsStepInCycle(cycle.id, Flag::Step::CheckLpr, StateInProcess)) {
    ctx_.log()->Error("check LPR not valid because no vehicle detected");
    s.flag().SetLPRCheckedStatusInCycle(cycle.id, false);
    (void)s.SetStepState(cycle, "plate check", Flag::Step::CheckLpr, StateIdle);
    if (s.InCycle(cycle, "plate check")) (void)ctx_.parts().ui->Standby();
    return;
  }

  // Stored whatever the outcome: a failed call leaves the fields empty. An
  // operator who set the plate meanwhile has settled the step: the
  // operator's plate wins, and this answer is neither stored nor shown.
  if (!s.UpdateTransactionIfStep(cycle, "plate check", Flag::Step::CheckLpr, StateInProcess, [&](Transaction& t) {
        t.LprDetected = r.lprDetected;
        t.LprData = r.lprData;
        t.ConfidenceLPR = r.confidenceLPR;
        t.TransactionId = r.trxId;
        t.IsMember = r.isMember;
        t.IsMembership = r.isMembership;
        t.LicensePlate = r.plateNumber;
        t.MemberName = r.nameMember;
        t.LicensePlateImage = r.lpImage;
        t.VehicleImage = r.vehicleImage;
        t.FaceImage = r.faceImage;
        t.VehicleType = r.vehicleTypeResp;
      })) {
    if (s.flag().IsCycle(cycle.id)) ctx_.log()->Info("plate check answer dropped: the plate was set by an operator");
    return;
  }

  if (r.lprDetected) {
    s.UpdateTracking([&](LifeCycleTracking& tracking) {
      help_.reachMilestoneLocked(tracking, 1);
      tracking.Description = r.err ? *r.err : std::string();
      tracking.SendTracking();
    });
  }

  // Without an error the wait message stays and the check stays in process:
  // the passage goes on by the driver's credential or an operator command.
  if (r.err) lprErrorHandler(r.err, cycle);
}

void LprFlow::lprErrorHandler(const CloudError& err, const Cycle& cycle) {
  GateState& s = ctx_.state();
  std::string plate;
  double confidence;
  s.Read(GateState::Record::Vehicle, [&](const TransactionData& t) {
    plate = t.LicensePlate;
    confidence = t.ConfidenceLPR;
  });
  if (!err.IsCode()) return;
  const std::optional<LprOutcome> outcome = LprOutcomeFor(*err, TypeOf(*s.gate()));
  if (!outcome) return;
  const LprOutcome& o = *outcome;

  auto applyState = [&] {
    if (o.state == LprStateChange::Idle) (void)s.SetStepState(cycle, "plate check outcome", Flag::Step::CheckLpr, StateIdle);
    if (o.state == LprStateChange::Done) (void)s.SetStepState(cycle, "plate check outcome", Flag::Step::CheckLpr, StateDone);
    if (o.clearLprChecked) s.flag().SetLPRCheckedStatusInCycle(cycle.id, false);
  };
  auto startSound = [&] {
    if (!s.InCycle(cycle, "plate check prompt")) return;
    if (o.sound == LprSound::Prompt) prompts_.playPrompt(o.file);
    if (o.sound == LprSound::Readout) prompts_.playReadout(cycle, plate, confidence, o.file);
  };

  if (o.stateFirst) applyState();
  if (o.soundFirst) startSound();
  if (o.alert && s.InCycle(cycle, "plate check alert")) {
    const std::string icon = o.icon ? (*Icons()).*(o.icon) : std::string();
    (void)ctx_.parts().ui->Alert(o.appendPlate ? o.message + plate : o.message, *err, icon, cycle.stop);
  }
  if (!o.soundFirst) startSound();
  if (!o.stateFirst) applyState();
}

}  // namespace manless
