// One vehicle's work never lands on the next: a car leaves while a step of its
// passage is still slow (its entry at the cloud, its plate-check screen at the
// display, its plate check at the cloud); the next car is served as if the
// first had never been there, and the late result is dropped (an entry that
// may exist at the cloud is cancelled).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "bench_fixture.h"
#include "test_files.h"

namespace manless::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace bench;
constexpr auto kSlow = 4s;

class StaleWork;

struct StaleCase {
  const char* name;
  // Makes one step of the first car slow.
  std::function<void(StaleWork&)> slowDown;
  // The first car goes as far as the slow step and waits there.
  std::function<void(StaleWork&)> firstCar;
  // The step named in the "result dropped" line.
  const char* droppedStep;
  // The first car's entry may exist at the cloud and must be cancelled.
  bool cancelsEntry;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class StaleWork : public BenchGate, public ::testing::WithParamInterface<StaleCase> {
 public:
  using BenchGate::cloud;
  using BenchGate::display;
  using BenchGate::WaitLine;

  void SetUp() override {
    BenchGate::SetUp();
    WireGpio();
    MakeCloud();
    cloud->SetCode(FakeCloud::kCheckLprIn, 111);
  }
  void TearDown() override {
    if (cloud) cloud->peer().Stop();
    BenchGate::TearDown();
  }

  void Arrive() { ASSERT_GE(Hold(kLoop1, true).line, 0); }
  // The car backs off loop 1; returns the line of that edge.
  int Leave() { return Hold(kLoop1, false).line; }
  void PressTicket() { ASSERT_GE(Press(kTicket).line, 0); }
  // The answer of `path` as the fake would give it, but the first one held
  // for kSlow and changed by `first`.
  void SlowFirstAnswer(const std::string& path, std::function<void(nlohmann::json&)> first = {}) {
    nlohmann::json normal = cloud->AnswerBody(path);
    nlohmann::json slow = normal;
    if (first) first(slow);
    cloud->peer().On("POST", path, [this, normal, slow](const RecordedRequest&) {
      if (calls++ == 0) return Reply{200, slow.dump(), "application/json", kSlow};
      return Reply{200, normal.dump()};
    });
  }
  int CountLines(const std::string& text) {
    int n = 0;
    for (const auto& l : proc->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> PrintJobs() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(proc->UsbDir() / kPrinterDir))
      if (e.path().filename().string().rfind("ep01-", 0) == 0) out.push_back(e.path().string());
    return out;
  }

  std::atomic<int> calls{0};
};

TEST_P(StaleWork, NextCarIsServedAndTheLateResultDropped) {
  const StaleCase& c = GetParam();
  c.slowDown(*this);
  Start();
  ASSERT_TRUE(WaitApi()) << proc->Dump();
  LetStartupEdgesPass();

  // The first car, stuck in its slow step, backs off loop 1.
  c.firstCar(*this);
  const int resetsBefore = CountLines("reset control.");
  const int left = Leave();
  ASSERT_GE(left, 0);
  ASSERT_TRUE(WaitUntil([&] { return CountLines("reset control.") > resetsBefore; }, 10s)) << proc->Dump();

  // The late result is dropped with one line saying so; an entry the cloud may
  // hold is cancelled; nothing is printed or opened for the car that left.
  ASSERT_GE(WaitLine(std::string(c.droppedStep) + ": vehicle cycle", kSlow + 6s), 0) << proc->Dump();
  if (c.cancelsEntry) {
    ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kCancelGateIn, 1, 10s)) << proc->Dump();
    EXPECT_EQ(cloud->peer().RequestsTo(FakeCloud::kCancelGateIn)[0].FormValue("transaction_id"), "TRX-0001");
  } else {
    EXPECT_TRUE(cloud->peer().RequestsTo(FakeCloud::kCancelGateIn).empty());
  }
  EXPECT_TRUE(PrintJobs().empty());
  EXPECT_TRUE(openPulses->Pulses().empty());

  // The next car: plate check, ticket, printed ticket, barrier.
  cloud->peer().ClearRequests();
  display->ClearRequests();
  LetLoop1Rearm(left);
  const int arrived = Hold(kLoop1, true).line;
  ASSERT_GE(arrived, 0);
  // Nothing of the first car is spoken after its reset: a prompt or plate
  // read-out that outlived its vehicle would talk over the next one.
  {
    const auto lines = proc->Lines();
    for (int i = proc->FindLine("reset control.", left); i >= 0 && i < arrived; ++i)
      EXPECT_EQ(lines.at(i).find("[AUDIO  ]: Playing "), std::string::npos) << lines.at(i);
  }
  ASSERT_TRUE(cloud->peer().WaitForRequests(FakeCloud::kCheckLprIn, 1, 10s)) << proc->Dump();
  ASSERT_GE(WaitLine("Playing ./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3", 20s, arrived), 0)
      << proc->Dump();
  PressTicket();
  ASSERT_TRUE(openPulses->WaitPulses(1, 10s)) << proc->Dump();
  const auto gateIn = cloud->peer().RequestsTo(FakeCloud::kGateIn);
  ASSERT_EQ(gateIn.size(), 1u);
  EXPECT_EQ(gateIn[0].FormValue("plate_number"), "B1234CD");
  EXPECT_EQ(PrintJobs().size(), 1u);
  EXPECT_EQ(CountLines("LPR has taken by another process"), 0) << proc->Dump();
  EXPECT_EQ(CountLines("ticket already been printed"), 0) << proc->Dump();
  // Whatever the first car's step left behind, it is not shown to this driver.
  const auto alerts = display->RequestsTo("/alert");
  ASSERT_FALSE(alerts.empty());
  EXPECT_EQ(nlohmann::json::parse(alerts.back().body).value("message", ""),
            "Silahkan tempelkan kartu atau tekan tombol tiket\nB1234CD");
}

const StaleCase kCases[] = {
    {"SlowGateIn",
     [](StaleWork& t) { t.SlowFirstAnswer(FakeCloud::kGateIn); },
     [](StaleWork& t) {
       t.Arrive();
       ASSERT_GE(t.WaitLine("Playing ./media/v2/silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3"), 0);
       t.PressTicket();
       ASSERT_TRUE(t.cloud->peer().WaitForRequests(FakeCloud::kGateIn, 1, 10s));
     },
     "gate in", true},
    {"SlowDisplay",
     [](StaleWork& t) { t.display->SetReply("/alert", Reply{200, R"({"status":true})", "application/json", kSlow}); },
     [](StaleWork& t) {
       t.Arrive();
       ASSERT_TRUE(t.display->WaitForRequests("/alert", 1, 10s));
     },
     "plate check prompt", false},
    {"LongReadOut",
     [](StaleWork&) {},
     [](StaleWork& t) {
       // The car leaves while its plate is still being read out.
       t.Arrive();
       ASSERT_GE(t.WaitLine("Playing ./media/lpr-characters/B.mp3"), 0);
     },
     "plate read-out", false},
    {"SlowPlateCheck",
     [](StaleWork& t) {
       t.SlowFirstAnswer(FakeCloud::kCheckLprIn, [](nlohmann::json& body) {
         body["data"]["plate_number"] = "B1111AA";
         body["data"]["transaction_id"] = "TRX-OLD";
       });
     },
     [](StaleWork& t) {
       t.Arrive();
       ASSERT_TRUE(t.cloud->peer().WaitForRequests(FakeCloud::kCheckLprIn, 1, 10s));
     },
     "plate check", false},
};

INSTANTIATE_TEST_SUITE_P(Cycle, StaleWork, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StaleCase>& p) { return p.param.name; });

}  // namespace
}  // namespace manless::testing
