/*
 * Pins down the rules of the gate's small shared records and helpers: Flag, Transaction,
 * LifeCycleTracking, and the functions for URLs, money and times. The record tests fill an object,
 * call Reset, Copy or Compare, and check which fields changed and which stayed. Flag's steps are
 * taken through Claim methods that admit one caller, which is also raced from several threads. The
 * text helpers are checked against tables of inputs and exact outputs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/flag.h"
#include "foundation/strings.h"
#include "foundation/timeutil.h"
#include "foundation/transaction.h"

namespace manless {
namespace {

// Operators and the bench read these texts in the gate-state answer.
TEST(Flag, LockAndPositionTexts) {
  struct LockCase {
    const char* text;
    GateLock lock;
    const char* back;
  } locks[] = {{"lock", GateLock::Lock, "lock"},
               {"unlock", GateLock::Unlock, "unlock"},
               {"LOCK", GateLock::Invalid, ""},
               {"lock ", GateLock::Invalid, ""},
               {"", GateLock::Invalid, ""}};
  // Parsing is exact: upper case or a trailing space gives Invalid. Invalid turns back into empty
  // text, so the bad input is not kept.
  for (const LockCase& c : locks) {
    EXPECT_EQ(ParseGateLock(c.text), c.lock) << "[" << c.text << "]";
    EXPECT_STREQ(GateLockText(c.lock), c.back) << "[" << c.text << "]";
  }
  EXPECT_STREQ(GatePositionText(GatePosition::Unknown), "");
  EXPECT_STREQ(GatePositionText(GatePosition::Opening), "opening");
  EXPECT_STREQ(GatePositionText(GatePosition::Opened), "opened");
  EXPECT_STREQ(GatePositionText(GatePosition::Closing), "closing");
  EXPECT_STREQ(GatePositionText(GatePosition::Closed), "closed");
}

// Reset clears the transaction status, the rate error code, the help type and the gate-in claim,
// while the lock, the position and the device states survive it.
TEST(Flag, ResetKeepsLockPositionAndFeatures) {
  Flag f;
  f.SetGateLockState(GateLock::Lock);
  f.SetGatePosition(GatePosition::Opened);
  f.SetIntercomState(true);
  f.SetPrinterState(false);
  f.SetTransactionStatus(true);
  f.SetCheckParkingRateErrorCode(411);
  f.SetAskHelpType("payment_cash");
  ASSERT_TRUE(f.ClaimGateInState());
  f.Reset();
  EXPECT_EQ(f.GetGateLockState(), GateLock::Lock);
  EXPECT_EQ(f.GetGatePosition(), GatePosition::Opened);
  EXPECT_TRUE(f.GetIntercomState());
  EXPECT_FALSE(f.GetPrinterState());
  EXPECT_FALSE(f.GetTransactionStatus());
  EXPECT_EQ(f.GetCheckParkingRateErrorCode(), 0);
  EXPECT_EQ(f.GetAskHelpType(), "");
  EXPECT_EQ(f.GetGateInState(), StateIdle);
}

// Two kinds of step. The LPR check stays refused after StateDone until Reset, so it runs once per
// cycle; the loop 1 fall can be claimed again as soon as it is done, without a Reset.
TEST(Flag, OnceStepRefusedUntilResetEdgeRefusedOnlyWhileRunning) {
  Flag f;
  EXPECT_TRUE(f.ClaimCheckLprState());
  EXPECT_FALSE(f.ClaimCheckLprState());
  f.SetCheckLprState(StateDone);
  EXPECT_FALSE(f.ClaimCheckLprState());
  f.Reset();
  EXPECT_TRUE(f.ClaimCheckLprState());

  EXPECT_TRUE(f.ClaimLoop1FallState());
  EXPECT_FALSE(f.ClaimLoop1FallState());
  f.SetLoop1FallState(StateDone);
  EXPECT_TRUE(f.ClaimLoop1FallState());
}

// How many of `threads` threads racing for `claim` got it.
int claimWinners(int threads, const std::function<bool()>& claim) {
  std::atomic<int> winners{0};
  std::vector<std::thread> ts;
  // The lambda holds references to winners and claim, so each thread must be joined before this
  // function returns. The join also makes the final count complete.
  for (int i = 0; i < threads; ++i) ts.emplace_back([&] { winners += claim() ? 1 : 0; });
  for (auto& t : ts) t.join();
  return winners;
}

TEST(Flag, ConcurrentClaimsAdmitExactlyOne) {
  Flag f;
  EXPECT_EQ(claimWinners(16, [&] { return f.ClaimGateOutState(); }), 1);
}

// The printed mark has no running or done stage: the winning claim sets it at once, and it stays
// set until Reset.
TEST(Flag, PrintedClaimedOncePerVehicle) {
  Flag f;
  EXPECT_EQ(claimWinners(8, [&] { return f.ClaimPrinted(); }), 1);
  EXPECT_TRUE(f.GetPrintedStatus());
  f.Reset();
  EXPECT_TRUE(f.ClaimPrinted());
}

TEST(Flag, HardwareDefaults) {
  Flag f;
  // Intercom and monitor start at the opposite of the expected values, so the test passes only if
  // InitHardwareState writes them.
  f.SetIntercomState(true);
  f.SetMonitorState(false);
  f.InitHardwareState();
  EXPECT_TRUE(f.GetNFCScannerState());
  EXPECT_TRUE(f.GetMonitorState());
  EXPECT_FALSE(f.GetIntercomState());
  EXPECT_FALSE(f.GetVSMState());
}

TEST(TransactionRecord, ResetKeepsTerminalAndMerchantIds) {
  Transaction t;
  t.TID = "T1";
  t.MID = "M1";
  t.LicensePlate = "B 1234 XY";
  t.Price = 5000;
  t.LprDetected = true;
  t.Reset();
  EXPECT_EQ(t.TID, "T1");
  EXPECT_EQ(t.MID, "M1");
  EXPECT_EQ(t.LicensePlate, "");
  EXPECT_EQ(t.Price, 0);
  EXPECT_FALSE(t.GetIsLprDetected());
}

// Compare stays true although b differs in MemberName, VehicleType and EWalletType. A card balance
// of 99 against 100 makes it false, and so does a null argument.
TEST(TransactionRecord, CompareIgnoresMemberNameAndVehicleTypeOnly) {
  Transaction a;
  a.TicketId = "T";
  a.CardBalance = 100;
  TransactionData b = a.Snapshot();
  b.MemberName = "Budi";
  b.VehicleType = "MOTOR";
  b.EWalletType = "x";
  EXPECT_TRUE(a.Compare(&b));
  b.CardBalance = 99;
  EXPECT_FALSE(a.Compare(&b));
  EXPECT_FALSE(a.Compare(nullptr));
}

// Copy takes the ticket and vehicle type from src but leaves the receiver's e-wallet balance,
// e-wallet type and IsUrlKivo. Source and receiver hold different values in those three, so an
// overwrite would show.
TEST(TransactionRecord, CopyLeavesEWalletFieldsOfReceiver) {
  Transaction dst;
  dst.EWalletBalance = 7;
  dst.EWalletType = "OVO";
  dst.IsUrlKivo = true;
  TransactionData src;
  src.TicketId = "A1";
  src.EWalletBalance = 99;
  src.IsUrlKivo = false;
  src.VehicleType = "MOBIL";
  dst.Copy(src);
  EXPECT_EQ(dst.TicketId, "A1");
  EXPECT_EQ(dst.VehicleType, "MOBIL");
  EXPECT_EQ(dst.EWalletBalance, 7);
  EXPECT_EQ(dst.EWalletType, "OVO");
  EXPECT_TRUE(dst.IsUrlKivo);
}

TEST(Tracking, DurationTexts) {
  struct Case { int64_t seconds; const char* text; };
  // Seconds are cut off, not rounded, so 59 gives "0 menit". Leading units that are zero are left
  // out, but units below the largest one stay: 86400 is one day and prints its zero hours and
  // minutes.
  for (auto c : {Case{59, "0 menit"}, Case{3 * 3600 + 5 * 60, "3 jam 5 menit"}, Case{86400, "1 hari 0 jam 0 menit"},
                 Case{7200, "2 jam 0 menit"}}) {
    EXPECT_EQ(TrackingDurationText(c.seconds), c.text) << c.seconds;
  }
  LifeCycleTracking t;
  t.TimeIn = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  // The difference is 11130 s; the last 30 s are dropped, leaving 3 hours and 5 minutes.
  t.TimeOut = t.TimeIn + std::chrono::seconds(3 * 3600 + 5 * 60 + 30);
  EXPECT_EQ(t.GetDuration(), "3 jam 5 menit");
}

TEST(Tracking, SendsSnapshotOnTaskAndResetKeepsIds) {
  LifeCycleTracking t;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  t.senderHandler = [&](const std::string& id, const std::string& gate, const std::string& code,
                        const std::string& order, const std::string& desc) -> Error {
    // A mutex of the test's own, apart from t.mu, guards `got` between the handler and the waiting
    // test.
    std::lock_guard<std::mutex> l(mu);
    got = {id, gate, code, order, desc};
    cv.notify_all();
    return std::nullopt;
  };
  t.GateId = "G1";
  t.LocationId = "7";
  t.TrackingCode = "C1";
  t.Order = 3;
  t.Description = "d";
  {
    // The caller holds t.mu around SendTracking, which therefore must not lock it again on this
    // thread.
    std::lock_guard<std::mutex> l(t.mu);
    t.SendTracking();
  }
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return !got.empty(); }));
  // The id is empty because none was set, and Order 3 arrives as the text "3". LocationId is not
  // among the handler's arguments.
  EXPECT_EQ(got, (std::vector<std::string>{"", "G1", "C1", "3", "d"}));
  t.Reset();
  EXPECT_EQ(t.GateId, "G1");
  EXPECT_EQ(t.LocationId, "7");
  EXPECT_EQ(t.TrackingCode, "");
  EXPECT_EQ(t.Order, 0);
}

TEST(Strings, TicketIdFromUrl) {
  struct Case { const char* in; const char* out; bool ok; };
  // The value is percent-decoded, so A%20B becomes "A B". The first ticket_id decides: when it is
  // empty the lookup fails even though a second one holds B. On failure the input comes back
  // unchanged with false, which lets a plain ticket number pass through.
  for (auto c : {Case{"https://x.id/t?ticket_id=ABC123&x=1", "ABC123", true},
                 Case{"https://x.id/t?x=1&ticket_id=A%20B", "A B", true},
                 Case{"https://x.id/t?ticket_id=&ticket_id=B", "https://x.id/t?ticket_id=&ticket_id=B", false},
                 Case{"TCK-0001", "TCK-0001", false},
                 Case{"https://x.id/t?other=1", "https://x.id/t?other=1", false}}) {
    auto [v, ok] = TrimTicketIDFromURL(c.in);
    EXPECT_EQ(v, c.out) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

TEST(Strings, ParseQueryKeepsOrderAndDropsBrokenPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Repeated keys are all kept in their order, and a key without "=" gets an empty value.
  EXPECT_EQ(ParseQuery("type=help&title=&type=help&flag"),
            (Pairs{{"type", "help"}, {"title", ""}, {"type", "help"}, {"flag", ""}}));
  // "+" becomes a space and %3A a colon. The pair with the bad escape %zz is dropped whole, the
  // empty piece between the two "&" is skipped, and parsing goes on to x=1.
  EXPECT_EQ(ParseQuery("date=2025-03-01+07%3A15&bad=%zz&&x=1"), (Pairs{{"date", "2025-03-01 07:15"}, {"x", "1"}}));
  EXPECT_TRUE(ParseQuery("").empty());
}

TEST(Strings, Rupiah) {
  struct Case { int64_t v; const char* text; };
  // Dots split groups of three digits from the right, so 1234567 becomes 1.234.567, and zeros
  // inside a group are kept.
  for (auto c : {Case{0, "Rp 0"}, Case{250, "Rp 250"}, Case{1500, "Rp 1.500"}, Case{1234567, "Rp 1.234.567"},
                 Case{1000000, "Rp 1.000.000"}}) {
    EXPECT_EQ(formatRupiah(c.v), c.text);
  }
}

TEST(Strings, FormEscaping) {
  // Escaping writes a space as "+", while dot, tilde, underscore and hyphen pass unescaped.
  EXPECT_EQ(QueryEscape("2025-03-01 07:15:02.5"), "2025-03-01+07%3A15%3A02.5");
  EXPECT_EQ(QueryEscape("a&b=c/~_-"), "a%26b%3Dc%2F~_-");
  std::string out;
  EXPECT_TRUE(QueryUnescape("a+b%2Fc", out));
  EXPECT_EQ(out, "a b/c");
  // An escape needs two hex digits, so a text ending in "%4" is refused.
  EXPECT_FALSE(QueryUnescape("bad%4", out));
}

TEST(Time, TimeStrDropsTrailingZeros) {
  using namespace std::chrono;
  // A whole second, so its text has no fraction. The other cases compare with that text and not
  // with a fixed date, which keeps the test independent of the time zone.
  auto base = system_clock::time_point(seconds(1700000000));
  std::string whole = FormatTimeStr(base);
  EXPECT_EQ(whole.size(), 19u);
  EXPECT_EQ(FormatTimeStr(base + milliseconds(500)), whole + ".5");
  // Only trailing zeros go: 41 ms keeps its leading zero as .041, while 120 ms shortens to .12.
  EXPECT_EQ(FormatTimeStr(base + milliseconds(41)), whole + ".041");
  EXPECT_EQ(FormatTimeStr(base + milliseconds(120)), whole + ".12");
}

}  // namespace
}  // namespace manless
