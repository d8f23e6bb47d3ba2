// Remote operation through the real controller on the bench: the operator's
// commands and the camera's loops at entry and exit gates, the exact answers
// of their routes, the journal, the lock command's configuration rewrite and
// the remote property update.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "bench_fixture.h"
#include "foundation/config.h"
#include "stand_ins.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

using namespace bench;

// Fixture for tests that drive the gate through its HTTP routes and watch the results on the fake
// cloud, the fake display and the two relay pulse recorders. A test that needs a special cloud
// calls MakeGate first, adjusts the cloud, then calls StartGate; otherwise StartGate does both.
class Operator : public BenchGate {
 protected:
  void SetUp() override {
    BenchGate::SetUp();
    WireGpio();
  }
  // A gate of `type` whose plate check asks for card or ticket. Exit gates
  // run without the card reader (the bench has none attached).
  void MakeGate(const std::string& type) {
    MakeCloud(FakeGateItem{.type = type});
    // Only the plate check of the gate's own direction is given code 111; the other direction
    // keeps the fake's default.
    cloud->SetCode(type == "in" ? FakeCloud::kCheckLprIn : FakeCloud::kCheckLprOut, 111);
    if (type == "out") cloud->SetFeature("STI", false, false);
  }
  void StartGate(const std::string& type = "in") {
    // A cloud prepared by an earlier MakeGate is kept, and then the type passed here has no
    // effect. Creating it anew would drop the delays and properties the test had set on it.
    if (!cloud) MakeGate(type);
    Start();
    ASSERT_TRUE(WaitApi()) << proc->Dump();
    // This comes last so that a test's own loop and button changes start only after the start-up
    // edges are over.
    LetStartupEdgesPass();
  }
  // Builds the request by hand so that any method can carry a JSON body: the logger route is a GET
  // whose parameters are in the body. The long read timeout leaves room for routes that answer
  // only after their work, such as an opening that waits for the prompt.
  httplib::Result Send(const std::string& method, const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", apiPort);
    client.set_read_timeout(20s);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.set_header("Content-Type", "application/json");
    return client.send(req);
  }
  // The JSON answer of a route (always HTTP 200).
  json Call(const std::string& method, const std::string& path, const json& body = json::object()) {
    // When no response arrives the caller gets a JSON null, which equals none of the expected
    // objects. A body that is not JSON is parsed without exceptions, so it fails the caller's
    // comparison instead of throwing out of the test.
    auto res = Send(method, path, body.dump());
    EXPECT_TRUE(res) << method << " " << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body, nullptr, false);
  }
  // Hides the base fixture's Post within this class: the path here is the part after
  // /api/v1/gate/, the body is JSON, and the parsed answer is returned instead of the HTTP result.
  json Post(const std::string& path, const json& body) { return Call("POST", "/api/v1/gate/" + path, body); }
  json GateState() { return Call("GET", "/api/v1/gate/get_gate_state"); }
  // Location 1 is the one this gate acts on. An update for another location or gate gets the same
  // success answer, so a test must look at the effect, not the answer, to tell whether it was
  // applied.
  json UpdateProperty(const json& data, int64_t location = 1) {
    return Post("update-property", {{"type", "gate"}, {"location_id", location}, {"data", data}});
  }
  // Plain and Coded build the two answer shapes, without and with a code. They are compared as
  // whole objects, so an extra or a missing key fails the test just like a wrong value.
  static json Plain(bool status, const std::string& message) { return {{"status", status}, {"message", message}}; }
  static json Coded(bool status, int code, const std::string& message) {
    return {{"status", status}, {"code", code}, {"message", message}};
  }
  // Takes a fresh list on each call, so it can be polled with WaitUntil. It tells only that the
  // milestone was recorded, not in which place.
  bool HasMilestone(const std::string& order) {
    auto m = Milestones();
    return std::find(m.begin(), m.end(), order) != m.end();
  }
};

// ---- exact answers ----

struct RouteCase {
  const char* name;
  std::string method;
  // The part after /api/v1/gate/; the test puts the prefix in front.
  std::string path;
  json body;
  json answer;
};

// The parameter is the gate type, "in" or "out", so each expectation in the test has to hold for
// both directions.
class OperatorAnswers : public Operator, public ::testing::WithParamInterface<std::string> {};

TEST_P(OperatorAnswers, RefusalsAndQueriesAnswerExactly) {
  StartGate(GetParam());
  // One running gate serves the rows in order, so a row must leave nothing behind that changes the
  // next answer. The texts are compared to the letter, including the two spaces in the loop2
  // message. The rows for another location and another gate are answered with success although
  // they must change nothing; the state check at the end would show a lock taken from them.
  const RouteCase cases[] = {
      {"unknown state", "POST", "set_state", {{"state", "halt"}}, Plain(false, "invalid state")},
      {"member plate", "POST", "set_state",
       {{"state", "close"}, {"reason", "member"}, {"plate_number", "B1234CD"}},
       Plain(false, "license plate mismatch with transaction")},
      {"plate without vehicle", "POST", "set_lpr",
       {{"transaction_id", "T1"}, {"plate_number", "B1"}, {"lpr_detected", 1}},
       Plain(false, "there is no vehicle detected")},
      {"lock in capitals", "POST", "set_lock_state", {{"state", "LOCK"}}, Plain(false, "LOCK is invalid command")},
      {"reader status 0", "POST", "set_nfc_status", {{"status", 0}}, Plain(false, "status should be 1")},
      {"reader status 1", "POST", "set_nfc_status", {{"status", 1}}, Plain(true, "success")},
      {"camera loop1 up", "POST", "cv_loop_event", {{"loop_status", "up"}, {"loop_type", "loop1"}},
       Plain(false, "cv as loop1 event failed: wrong loop status")},
      {"camera loop2 up", "POST", "cv_loop_event", {{"loop_status", "up"}, {"loop_type", "loop2"}},
       Plain(false, "cv as loop2 event failed: wrong loop  status")},
      {"camera loop9", "POST", "cv_loop_event", {{"loop_status", "fall"}, {"loop_type", "loop9"}},
       Plain(false, "cv as loop9 event failed: wrong loop type")},
      {"camera state", "POST", "cv_loop_state", {{"loop1_state", false}, {"loop2_state", false}},
       Plain(true, "set cv loop state success")},
      {"vehicle unlocked", "POST", "check-vehicle-lock", {{"is_lock", false}},
       Coded(true, 200, "Kendaraan tidak terkunci")},
      {"vehicle locked", "POST", "check-vehicle-lock", {{"is_lock", true}}, Coded(true, 200, "Kendaraan terkunci")},
      {"gate state", "GET", "get_gate_state", json::object(),
       {{"status", true}, {"message", "success"}, {"position", "opening"}, {"state", "unlock"}}},
      {"other location", "POST", "update-property",
       {{"type", "gate"}, {"location_id", 999}, {"data", {{"gate_id", "G01"}, {"relay_open_duration", "900"}}}},
       Coded(true, 200, "Data berhasil disinkron")},
      {"other gate", "POST", "update-property",
       {{"type", "gate"}, {"location_id", 1}, {"data", {{"gate_id", "G02"}, {"gate_lock_state", "lock"}}}},
       Coded(true, 200, "Data berhasil disinkron")},
      {"reset", "POST", "reset_transaction", {{"gate_id", "G01"}}, Plain(true, "success")},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.method, "/api/v1/gate/" + c.path, c.body), c.answer);
  }

  // The version answer carries the version file's values.
  const auto versions = ReadFile(proc->WorkDir() / "version_manless.txt");
  auto version = Call("GET", "/api/v1/gate/manless-version");
  EXPECT_EQ(version["status"], true);
  EXPECT_EQ(version["code"], 200);
  EXPECT_EQ(version["message"], "get manless version success");
  EXPECT_EQ(version["data"]["gate"], "G01");
  EXPECT_EQ(version["data"]["location"], "Lokasi Uji");
  // Written out rather than taken from a constant, so this value has to follow the version the
  // controller reports.
  EXPECT_EQ(version["data"]["manless_version"], "1.33.0-staging");
  // Each value is looked up in the file with its quotes, so 2.1.0 would be searched as ="2.1.0".
  // The search does not check which key of the file holds it.
  for (const char* key : {"ota_manless_version", "fe_version", "ota_fe_version"}) {
    const std::string value = version["data"][key];
    EXPECT_NE(versions.find("=\"" + value + "\""), std::string::npos) << key << ": " << versions;
  }

  // Bodies of the wrong shape are refused without touching the gate.
  auto res = Send("POST", "/api/v1/gate/set_state", R"({"state": 5})");
  // Send is used here because Call would record the expected 500 as a failure.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // These two routes report a wrong shape inside an ordinary 200 answer, so Call fits: a text
  // where a boolean belongs gives status false, and a location_id sent as text gives code 400 in
  // the body.
  auto loopState = Call("POST", "/api/v1/gate/cv_loop_state", json{{"loop1_state", "yes"}});
  EXPECT_EQ(loopState["status"], false);
  auto property = Call("POST", "/api/v1/gate/update-property", json{{"location_id", "1"}});
  EXPECT_EQ(property["status"], false);
  EXPECT_EQ(property["code"], 400);
  res = Send("POST", "/api/v1/gate/set_lock_state", "{\"state\":");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);

  EXPECT_TRUE(proc->Running());
  // After all the rows and malformed bodies the gate must read as it did at the start, with no
  // relay pulse and no plate check. Both check routes are looked at because the test runs for
  // entry and exit gates.
  EXPECT_EQ(GateState(), (json{{"status", true}, {"message", "success"}, {"position", "opening"}, {"state", "unlock"}}));
  EXPECT_TRUE(openPulses->Pulses().empty());
  EXPECT_TRUE(closePulses->Pulses().empty());
  EXPECT_TRUE(cloud->peer().RequestsTo(FakeCloud::kCheckLprIn).empty());
  EXPECT_TRUE(cloud->peer().RequestsTo(FakeCloud::kCheckLprOut).empty());
}

INSTANTIATE_TEST_SUITE_P(Gates, OperatorAnswers, ::testing::Values("in", "out"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param == "in" ? "Entry" : "Exit"; });

// ---- open and close ----

TEST_F(Operator, OperatorOpensAndClosesAnEntry) {
  StartGate("in");
  // Loop 2 has to be occupied before the close command, since that is what makes the gate refuse
  // it.
  ASSERT_GE(Hold(kLoop2, true).line, 0);
  EXPECT_EQ(Post("set_state", {{"state", "close"}, {"reason", "manual"}}),
            Plain(false, "can not close gate. a vehicle detected in front of gate"));

  // There is no member_name, which selects the general welcome. The license_plate picture is
  // expected back on the screen as image_1.
  json open = {{"state", "open"},
               {"reason", "manual"},
               {"plate_number", "B1234CD"},
               {"in_date", "2025-03-01 07:00:00"},
               {"image", {{"license_plate", "http://127.0.0.1:9/lp.jpg"}, {"vehicle", ""}, {"face", ""}}}};
  EXPECT_EQ(Post("set_state", open), Plain(true, "success"));
  // Without a member name the answer follows the prompt.
  EXPECT_GE(proc->FindLine("Playing ./media/v2/selamat_datang.mp3"), 0) << proc->Dump();
  ASSERT_TRUE(openPulses->WaitPulses(1, 5s)) << proc->Dump();
  ASSERT_TRUE(display->WaitForRequests("/gate_in", 1, 5s));
  auto screen = json::parse(display->RequestsTo("/gate_in")[0].body);
  EXPECT_EQ(screen["message"], "Selamat Datang");
  EXPECT_EQ(screen["license_plate"], "B1234CD");
  EXPECT_EQ(screen["image_1"], "http://127.0.0.1:9/lp.jpg");
  EXPECT_EQ(GateState()["position"], "opening");

  // The vehicle leaves loop 2: the gate closes behind it by itself.
  gpio->SetInput(kLoop2, false);
  // Waiting for this first pulse keeps the automatic closing apart from the operator's: only then
  // does a count of 2 further down prove that the command produced a pulse of its own.
  ASSERT_TRUE(closePulses->WaitPulses(1, 5s)) << proc->Dump();
  // Cleared so that a standby screen found later can only come from the close command that
  // follows.
  display->ClearRequests();
  EXPECT_EQ(Post("set_state", {{"state", "close"}, {"reason", "manual"}}), Plain(true, "success"));
  ASSERT_TRUE(closePulses->WaitPulses(2, 5s)) << proc->Dump();
  EXPECT_GE(WaitLine("reset control.", 5s), 0);
  EXPECT_TRUE(display->WaitForRequests("/standby", 1, 5s));
  // The position reads opening from start-up on, so closing here shows that it follows the
  // commands.
  EXPECT_EQ(GateState()["position"], "closing");
  EXPECT_EQ(openPulses->Pulses().size(), 1u);
}

TEST_F(Operator, OperatorOpensAnExitForAMember) {
  StartGate("out");
  json open = {{"state", "open"},
               {"reason", "manual"},
               {"plate_number", "B1234CD"},
               {"in_date", "2025-03-01 07:00:00"},
               {"out_date", "2025-03-01 08:15:00"},
               {"member_name", "Budi"}};
  EXPECT_EQ(Post("set_state", open), Plain(true, "success"));
  ASSERT_TRUE(openPulses->WaitPulses(1, 5s)) << proc->Dump();
  ASSERT_TRUE(display->WaitForRequests("/gate_out", 1, 5s));
  auto screen = json::parse(display->RequestsTo("/gate_out")[0].body);
  EXPECT_EQ(screen["message"], "Selamat jalan");
  EXPECT_EQ(screen["member_name"], "Budi");
  EXPECT_EQ(screen["license_plate"], "B1234CD");
  // From 07:00:00 to 08:15:00 is 75 minutes, shown as 1 hour and 15 minutes; the seconds carry
  // three decimals even when they are zero.
  EXPECT_EQ(screen["duration"], "1 jam 15 menit 0.000 detik");
  // A member hears the plate, then the farewell.
  int farewell = WaitLine("Playing ./media/v2/selamat_jalan.mp3", 10s);
  ASSERT_GE(farewell, 0) << proc->Dump();
  // FindLine gives the position in the output, so the smaller number was logged first. B is the
  // first character of B1234CD. The check against 0 is needed because a missing line gives -1,
  // which would also pass as being before the farewell.
  int spelled = proc->FindLine("Playing ./media/lpr-characters/B.mp3");
  EXPECT_GE(spelled, 0);
  EXPECT_LT(spelled, farewell);
  EXPECT_TRUE(display->RequestsTo("/gate_in").empty());
}

// ---- reset ----

TEST_F(Operator, ResetWithAVehicleChecksItAfresh) {
  MakeGate("in");
  // The cloud holds its gate-in answer for 2 s, which keeps the entry in progress long enough for
  // the first reset to fall inside it. It is set before the gate starts, hence the separate
  // MakeGate.
  cloud->SetDelay(FakeCloud::kGateIn, 2s);
  StartGate("in");
  gpio->SetInput(kLoop1, true);
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kCheckLprIn, 1, 10s)) << proc->Dump();
  // The ticket button is pressed only after the prompt, when the gate has finished the plate check
  // and is asking for a card or ticket.
  ASSERT_GE(WaitLine("Playing ./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3", 10s), 0);

  // While the entry is at the cloud the reset is refused.
  Press(kTicket);
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kGateIn, 1, 5s)) << proc->Dump();
  // The cloud has received the request but is still holding its answer, so this reset meets an
  // unfinished entry.
  EXPECT_EQ(Post("reset_transaction", {{"gate_id", "G01"}}), Plain(false, "GateIn transaction in progress"));
  ASSERT_TRUE(openPulses->WaitPulses(1, 10s)) << proc->Dump();
  ASSERT_GE(WaitLine("transaction success", 5s), 0);

  // The entry step stays in process a moment after completing; then the
  // reset goes through and the waiting vehicle is checked again.
  json answer;
  // The reset is repeated until it is accepted, and polling stops there, so exactly one goes
  // through. The assignment inside the comparison keeps the last answer for the failure message.
  ASSERT_TRUE(WaitUntil([&] { return (answer = Post("reset_transaction", {{"gate_id", "G01"}})) ==
                                     Plain(true, "success"); },
                        10s))
      << answer.dump();
  // Loop 1 has stayed occupied since the arrival, so no new edge can cause this second check: one
  // came from the arrival and one from the reset.
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kCheckLprIn, 2, 10s)) << proc->Dump();
  EXPECT_GE(proc->FindLine("reset control."), 0);
}

// ---- parking rate ----

TEST_F(Operator, ParkingRateShowsThePaymentThenCompletesTheExitWhenNothingIsDue) {
  StartGate("out");
  json rate = {{"transaction_id", "TRX-OP"},
               {"ticket_id", "TCK-OP"},
               {"parking_rate", "5000"},
               {"amount_fine", "0"},
               {"qris_value", ""},
               {"in_date", "2025-03-01 07:00:00"},
               {"out_date", "2025-03-01 08:15:00"},
               {"plate_number", "B7777OP"},
               {"lpr_data", ""},
               {"generate_qris", true},
               {"image", {{"license_plate", ""}, {"vehicle", ""}, {"face", ""}}}};
  // The same body is accepted below once a vehicle is on loop 1, so this refusal is about the
  // empty loop and not about the data.
  EXPECT_EQ(Post("set_parking_rate", rate), Plain(false, "there is no vehicle detected"));

  gpio->SetInput(kLoop1, true);
  ASSERT_GE(WaitLine("Playing ./media/v2/silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3", 10s), 0)
      << proc->Dump();
  EXPECT_EQ(Post("set_lpr", {{"transaction_id", "TRX-OP"}, {"plate_number", "B7777OP"}, {"lpr_detected", 1}}),
            Plain(true, "success"));

  // An amount due: the payment screen, then the QRIS generated for it.
  display->ClearRequests();
  EXPECT_EQ(Post("set_parking_rate", rate), Plain(true, "success"));
  // The display was cleared just before, so both requests belong to this call: the first shows the
  // amount with a placeholder for the QRIS, the second replaces the placeholder once the cloud has
  // generated it.
  ASSERT_TRUE(display->WaitForRequests("/payment", 2, 10s)) << proc->Dump();
  auto payments = display->RequestsTo("/payment");
  auto first = json::parse(payments[0].body);
  EXPECT_EQ(first["message"], "Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran");
  EXPECT_EQ(first["license_plate"], "B7777OP");
  // A rate of 5000 with a fine of 0 gives the same price and total, written with a dot between the
  // thousands.
  EXPECT_EQ(first["price"], "Rp 5.000");
  EXPECT_EQ(first["total_price"], "Rp 5.000");
  EXPECT_EQ(first["qris"], "loading");
  auto second = json::parse(payments[1].body);
  EXPECT_EQ(second["qris_message"], "Scan QRIS di bawah untuk pembayaran cashless");
  // The value depends on the fake cloud; what matters is that the placeholder is gone.
  EXPECT_NE(second["qris"], "loading");
  auto generated = cloud->peer().RequestsTo(FakeCloud::kGenerateQris);
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0].FormValue("transaction_id"), "TRX-OP");
  EXPECT_GE(WaitLine("Playing ./media/v2/silahkan_gunakan_qris_untuk_melakukan_pembayaran.mp3", 10s), 0);
  // Showing an amount due must neither report the exit nor open the barrier.
  EXPECT_TRUE(cloud->peer().RequestsTo(FakeCloud::kGateOut).empty());
  EXPECT_TRUE(openPulses->Pulses().empty());

  // The operator finds nothing is due: the exit is reported and the barrier opens.
  rate["parking_rate"] = "0";
  EXPECT_EQ(Post("set_parking_rate", rate), Plain(true, "success"));
  // The gate-out request is read right after the pulse without a wait of its own, so the report
  // has to reach the cloud before the barrier opens.
  ASSERT_TRUE(openPulses->WaitPulses(1, 10s)) << proc->Dump();
  auto out = cloud->peer().RequestsTo(FakeCloud::kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FormValue("transaction_id"), "TRX-OP");
  EXPECT_EQ(out[0].FormValue("plate_number"), "B7777OP");
  // The scan date is the out_date the operator sent, not the time of the test run.
  EXPECT_EQ(out[0].FormValue("scan_date"), "2025-03-01 08:15:00");
  // The display was not cleared since the first rate, so the list still holds the two earlier
  // screens and only the last one is the paid one.
  payments = display->RequestsTo("/payment");
  ASSERT_FALSE(payments.empty());
  auto paid = json::parse(payments.back().body);
  EXPECT_EQ(paid["message"], "Transaksi sudah dibayar");
  EXPECT_EQ(paid["qris"], "unavailable");
  EXPECT_EQ(paid["qris_message"], "QRIS Tidak tersedia");
  ASSERT_TRUE(display->WaitForRequests("/gate_out", 1, 5s));
  EXPECT_EQ(json::parse(display->RequestsTo("/gate_out")[0].body)["message"], "Selamat Jalan");
  EXPECT_GE(WaitLine("transaction success", 5s), 0);
}

// ---- camera loops ----

TEST_F(Operator, CameraLoopsDriveTheSameHandlersAsTheLoops) {
  StartGate("in");
  // Arrival seen by the camera alone: the plate check runs before the answer.
  EXPECT_EQ(Post("cv_loop_event", {{"loop_status", "fall"}, {"loop_type", "loop1"}}),
            Plain(true, "cv as loop1 event success"));
  EXPECT_EQ(cloud->peer().RequestsTo(FakeCloud::kCheckLprIn).size(), 1u) << proc->Dump();
  // A repeated event is answered with success like the first; the log line checked below is what
  // tells that it was ignored.
  EXPECT_EQ(Post("cv_loop_event", {{"loop_status", "fall"}, {"loop_type", "loop1"}}),
            Plain(true, "cv as loop1 event success"));
  EXPECT_GE(proc->FindLine("Loop 1 already in fall state, ignore CV trigger"), 0);

  // The opening completes the transaction. Without it, leaving loop 1 would not count as a passage
  // to report.
  EXPECT_EQ(Post("set_state", {{"state", "open"}, {"reason", "manual"}}), Plain(true, "success"));
  ASSERT_TRUE(openPulses->WaitPulses(1, 5s));
  // Leaving loop 1 after completion reports the passage.
  EXPECT_EQ(Post("cv_loop_event", {{"loop_status", "rise"}, {"loop_type", "loop1"}}),
            Plain(true, "cv as loop1 event success"));
  EXPECT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kGateResponseIn, 1, 5s)) << proc->Dump();
  EXPECT_EQ(Post("cv_loop_event", {{"loop_status", "fall"}, {"loop_type", "loop2"}}),
            Plain(true, "cv as loop2 event success"));
  // The milestones are polled because the route's answer alone does not show that they are
  // recorded: occupying loop 2 gives 4, leaving it gives 5.
  EXPECT_TRUE(WaitUntil([&] { return HasMilestone("4"); })) << ::testing::PrintToString(Milestones());
  EXPECT_EQ(Post("cv_loop_event", {{"loop_status", "rise"}, {"loop_type", "loop2"}}),
            Plain(true, "cv as loop2 event success"));
  EXPECT_TRUE(WaitUntil([&] { return HasMilestone("5"); })) << ::testing::PrintToString(Milestones());
  // Leaving loop 2 closes the barrier here just as it does with the wired loop.
  ASSERT_TRUE(closePulses->WaitPulses(1, 5s)) << proc->Dump();
  EXPECT_EQ(Post("cv_loop_event", {{"loop_status", "rise"}, {"loop_type", "loop2"}}),
            Plain(true, "cv as loop2 event success"));
  EXPECT_GE(proc->FindLine("Loop 2 already in rise state, ignore CV trigger"), 0);
}

// ---- gate state from start-up ----

class GateStateAtStart : public Operator, public ::testing::WithParamInterface<std::string> {};

TEST_P(GateStateAtStart, ReportsPositionAndLock) {
  MakeGate("in");
  // Has to be set between MakeGate and StartGate, because the test is about the lock state the
  // gate finds in its cloud properties at start-up.
  cloud->SetProperty("gate_lock_state", GetParam());
  StartGate();
  EXPECT_EQ(GateState(), (json{{"status", true}, {"message", "success"}, {"position", "opening"},
                               {"state", GetParam()}}));
  // A gate that starts locked opens its barrier once, and an unlocked one leaves it alone. The
  // position reads opening in both cases.
  if (GetParam() == "lock") {
    EXPECT_TRUE(openPulses->WaitPulses(1, 5s));
  } else {
    EXPECT_TRUE(openPulses->Pulses().empty());
  }
}

// The parameter itself becomes the test name, so a new value may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Locks, GateStateAtStart, ::testing::Values("lock", "unlock"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// ---- logger ----

TEST_F(Operator, LoggerReturnsTheJournal) {
  const std::string journal =
      "Mar 01 07:00:00 gate manless[9]: [INFO] [CONTROL]: reset control.\n"
      "Mar 01 07:00:01 gate manless[9]: [INFO] [SERVER ]: get logger\n";
  proc->SystemCommands().SetJournal(journal);
  StartGate("in");
  auto logger = [&](const json& body) { return Call("GET", "/api/v1/gate/logger", body); };

  // An empty tag returns the journal unchanged. The tag CONTROL leaves only the first line, with
  // its line break, and works without dates or hours.
  json whole = Plain(true, "success");
  whole["data"] = journal;
  EXPECT_EQ(logger({{"date_since", "2025-03-01"}, {"hour_since", "07:00"}, {"date_until", "2025-03-01"},
                    {"hour_until", "08:00"}, {"tag", ""}}),
            whole);
  json filtered = Plain(true, "success");
  filtered["data"] = "Mar 01 07:00:00 gate manless[9]: [INFO] [CONTROL]: reset control.\n";
  EXPECT_EQ(logger({{"tag", "CONTROL"}}), filtered);

  // Texts that a shell would run reach journalctl as plain arguments.
  const std::string marker = (proc->WorkDir() / "pwned").string();
  // The text holds two ways to make a shell create the marker file: a quote that ends the argument
  // followed by a command, and a command substitution. The missing marker at the end shows that
  // neither ran.
  const std::string hostile = "2025-03-01'; touch " + marker + "; echo '$(touch " + marker + ")";
  ASSERT_TRUE(WaitNfcUnitCommand()) << proc->Dump();
  // Start-up runs system commands of its own. They are waited for and cleared so that the
  // comparison below sees the journalctl call alone.
  proc->SystemCommands().ClearCommands();
  EXPECT_EQ(logger({{"date_since", hostile}, {"hour_since", "07:00"}, {"tag", "x"}}), filtered);
  // Date and hour are joined with a space into one argument. With no end given that argument is a
  // single space, which after the separator makes two spaces behind --until. The tag is not part
  // of the command line.
  EXPECT_EQ(proc->SystemCommands().Commands(),
            std::vector<std::string>{"journalctl --user -u manless.service --since " + hostile +
                                     " 07:00 --until  "});
  EXPECT_FALSE(fs::exists(marker));

  proc->SystemCommands().FailWhen("journalctl");
  // On failure the command's exit status becomes the message, and the answer has no data key.
  EXPECT_EQ(logger({{"tag", ""}}), Plain(false, "exit status 1"));
}

// ---- lock command ----

TEST_F(Operator, LockCommandRewritesTheConfigurationKeepingItsKeys) {
  StartGate("in");
  const fs::path path = proc->WorkDir() / "config.yaml";
  ::chmod(path.c_str(), 0600);
  // The file is compared in parsed form before and after, so its layout may change but no value
  // the configuration reads may be lost.
  const auto before = NewConfig(path.string());
  ASSERT_TRUE(before);

  EXPECT_EQ(Post("set_lock_state", {{"state", "lock"}}), Plain(true, "success"));
  EXPECT_EQ(GateState()["state"], "lock");
  const auto after = NewConfig(path.string());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. A rewrite that left the file with
  // 0644, for example, would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The lock command does not move the barrier.
  EXPECT_TRUE(openPulses->Pulses().empty());

  // A configuration that cannot be read is left as it is, and so is the lock.
  const std::string broken = "base_url: [unclosed\n";
  // The temporary stream is closed at the end of this statement, so the broken text is on disk
  // before the command arrives.
  std::ofstream(path, std::ios::trunc) << broken;
  EXPECT_EQ(Post("set_lock_state", {{"state", "unlock"}}),
            Plain(false, "cannot read config.yaml, lock state unchanged"));
  EXPECT_EQ(ReadFile(path), broken);
  // Still locked from the command above: the state in memory must not change when the file cannot
  // be rewritten.
  EXPECT_EQ(GateState()["state"], "lock");
}

// ---- restart ----

TEST_F(Operator, RestartAnswersFirstThenEndsTheProcessCleanly) {
  StartGate("in");
  // Taken before the request, so the measured time covers the answer as well as the delay before
  // the process ends.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Post("restart_service", json::object()), Plain(true, "success"));
  EXPECT_TRUE(proc->Running());
  auto status = proc->WaitExit(10s);
  const auto elapsed = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(status) << proc->Dump();
  EXPECT_EQ(*status, 0);
  // The lower limit shows that the process lingers after answering, so the answer can get out. The
  // upper one is tighter than the 10 s wait, so a slow ending fails here with its measured time.
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_GE(proc->FindLine("[ERROR] [CONTROL]: Restart service"), 0) << proc->Dump();
}

// ---- property update ----

TEST_F(Operator, PropertyUpdateForThisGateTakesEffect) {
  StartGate("in");
  auto openByOperator = [&] { EXPECT_EQ(Post("set_state", {{"state", "open"}}), Plain(true, "success")); };

  // For another gate: nothing changes.
  EXPECT_EQ(UpdateProperty({{"gate_id", "G02"}, {"relay_open_duration", "900"}}),
            Coded(true, 200, "Data berhasil disinkron"));
  openByOperator();
  ASSERT_TRUE(openPulses->WaitPulses(1, 5s));
  // The gate started with 200 ms, so a pulse below 500 ms shows that the 900 ms meant for G02 was
  // not taken over.
  EXPECT_LT(openPulses->Pulses().back().shortest, 500ms);

  // For this gate: the next pulse takes the new length.
  EXPECT_EQ(UpdateProperty({{"gate_id", "G01"}, {"relay_open_duration", "700"}}),
            Coded(true, 200, "Data berhasil disinkron"));
  // The old value in this line is 200, not 900, which confirms once more that the update for G02
  // left nothing behind.
  EXPECT_GE(proc->FindLine("Pinout relay open duration updated from 200 to 700"), 0);
  openByOperator();
  ASSERT_TRUE(openPulses->WaitPulses(2, 5s));
  // A pulse carries a shortest and a longest length, so the lower limit is held against the
  // longest and the upper against the shortest. The test fails only if the whole range lies below
  // 700 ms or at 1000 ms and above.
  EXPECT_GE(openPulses->Pulses().back().longest, 700ms);
  EXPECT_LT(openPulses->Pulses().back().shortest, 1000ms);

  // Lock opens the barrier; unlock leaves it.
  EXPECT_EQ(UpdateProperty({{"gate_id", "G01"}, {"gate_lock_state", "lock"}}),
            Coded(true, 200, "Data berhasil disinkron"));
  // Pulses are counted from the start of the test: two operator openings, then this one from the
  // lock. The set_lock_state route, in contrast, changes the state without moving the barrier.
  ASSERT_TRUE(openPulses->WaitPulses(3, 5s));
  EXPECT_EQ(GateState()["state"], "lock");
  EXPECT_EQ(UpdateProperty({{"gate_id", "G01"}, {"gate_lock_state", "unlock"}}),
            Coded(true, 200, "Data berhasil disinkron"));
  EXPECT_EQ(GateState()["state"], "unlock");
  // Waits the full 1.5 s for a fourth pulse that must not come.
  EXPECT_FALSE(openPulses->WaitPulses(4, 1500ms));
  EXPECT_TRUE(closePulses->Pulses().empty());

  // A new display address receives the next screens.
  FakeDisplay other;
  EXPECT_EQ(UpdateProperty({{"gate_id", "G01"}, {"ui_base_url", other.BaseUrl()}}),
            Coded(true, 200, "Data berhasil disinkron"));
  // Cleared so that an alert found on the old display could only have been sent after the address
  // changed.
  display->ClearRequests();
  EXPECT_EQ(Post("check-vehicle-lock", {{"is_lock", true}}), Coded(true, 200, "Kendaraan terkunci"));
  ASSERT_TRUE(other.WaitForRequests("/alert", 1, 5s));
  EXPECT_EQ(json::parse(other.RequestsTo("/alert")[0].body)["custom_code"], "115");
  EXPECT_TRUE(display->RequestsTo("/alert").empty());
}

TEST_F(Operator, NewCycleTimeoutCallsTheOperatorOnTime) {
  StartGate("in");
  // The duration is sent as text and counts seconds. It is changed before the vehicle arrives, so
  // the cycle that follows is timed with it.
  EXPECT_EQ(UpdateProperty({{"gate_id", "G01"}, {"max_life_cycle_duration", "3"}}),
            Coded(true, 200, "Data berhasil disinkron"));
  const auto arrived = std::chrono::steady_clock::now();
  gpio->SetInput(kLoop1, true);
  // Other reasons may also ask for help, so only a request of the cycle monitor's type counts.
  auto called = [&] {
    for (auto& r : cloud->peer().RequestsTo(FakeCloud::kAskHelp))
      if (r.FormValue("type") == "emergency_cyclemonitor") return true;
    return false;
  };
  ASSERT_TRUE(WaitUntil(called, 15s)) << proc->Dump();
  const auto elapsed = std::chrono::steady_clock::now() - arrived;
  // 3 s after the monitor started (the plate check waits 100 ms first), not
  // the 300 s the gate started with.
  EXPECT_GE(elapsed, 3s);
  // The call is due about 3.1 s after arrival, which leaves nearly 3 s for polling and a slow
  // machine while staying far below the old limit.
  EXPECT_LT(elapsed, 6s);
  EXPECT_GE(proc->FindLine("maximum cycle count monitor 3s reached. "), 0);
}

}  // namespace
}  // namespace manless::testing
