// The payment journal: a record of every card deduction on the gate's disk,
// written before the deduction command goes to the reader, so that a crash
// or a power cut at any moment of a card payment leaves enough to finish it
// at the next start without taking the money twice.
//
// One JSON object per line ("payment_journal.jsonl" in the working folder),
// each line appended and synced (file and folder) before the step it
// records goes on:
//
//   {"rec":"deduct","id":7,"cycle":3,"trx":"TRX-1","ticket":"6032..","plate":"B1234CD",
//    "in":"2026-12-18 07:00:00","out":"2026-12-18 09:00:00","price":5000,"fine":0,
//    "card":"6032984012345678","amount":5000,"time":"2026-12-18 09:00:01.25","ms":1797...}
//   {"rec":"outcome","id":7,"result":"debited","type":"BCA FLAZZ Card","settlement":"05..","remain":95000}
//   {"rec":"outcome","id":7,"result":"refused"}  or  "unknown"
//   {"rec":"step","id":7,"step":"settled"}   settlement row written
//   {"rec":"step","id":7,"step":"pending"}   pending exit row written
//   {"rec":"step","id":7,"step":"reported","value":"TRX-OUT-1"}  the cloud took the exit
//   {"rec":"step","id":7,"step":"closed"}    nothing more to do for the money
//   {"rec":"step","id":7,"step":"passed"}    the barrier opened for the vehicle
//   {"rec":"step","id":7,"step":"alerted"}   an operator was called instead
//   {"rec":"accepted","settlement":"05.."}  a reader record already taken as a payment
//
// Reading applies the lines in order; a last line cut short by a crash (no
// line end, or not JSON) is dropped and cut off the file. Compaction keeps
// the entries not yet resolved and the most recent accepted records, in a new
// file that replaces the old one in one step.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/logger.h"

namespace manless {

// The vehicle a deduction is for, as the controller knows it.
struct DeductContext {
  uint64_t cycle = 0;
  std::string trxId{};
  std::string ticketId{};
  std::string plate{};
  std::string inDateLocal{};
  std::string outDate{};
  int64_t price = 0;
  int64_t fine = 0;
};

enum class DeductOutcome { Open, Debited, Refused, Unknown };

struct JournalEntry {
  uint64_t id = 0;
  DeductContext ctx;
  std::string card;
  uint32_t amount = 0;
  std::string time;  // local time text of the attempt
  int64_t ms = 0;  // milliseconds since 1970 of the attempt
  DeductOutcome outcome = DeductOutcome::Open;
  std::string cardType;
  std::string settlement;
  uint32_t remain = 0;
  std::set<std::string> steps;
  std::string reportedId;

  bool Has(const std::string& step) const { return steps.count(step) != 0; }
  // Open or unknown: the reader must be asked before anything else.
  bool Unresolved() const { return outcome == DeductOutcome::Open || outcome == DeductOutcome::Unknown; }
  // Money taken whose vehicle has not passed the barrier for it.
  bool Owed() const { return outcome == DeductOutcome::Debited && !Has("passed"); }
  // Nothing is left to do for this entry.
  bool Done() const {
    return outcome == DeductOutcome::Refused ||
           (outcome == DeductOutcome::Debited && Has("closed") && (Has("passed") || Has("alerted")));
  }
};

// Called after every sync of a payment file (journal, settlement and pending
// rows) with the name of the point reached. In a build with fault injection,
// MANLESS_KILL_AT=<n> makes the process kill itself (SIGKILL) at the n-th
// point and logs every point on standard error; otherwise it does nothing.
void PaymentSyncPoint(const char* name);
// Reads MANLESS_KILL_AT (fault-injection builds only).
void InstallFaultInjection();

class PaymentJournal {
 public:
  static constexpr const char* kFileName = "payment_journal.jsonl";
  // Accepted reader records kept after compaction.
  static constexpr size_t kAcceptedKept = 64;
  // Debits whose vehicle did not pass, kept after compaction.
  static constexpr size_t kOwedKept = 64;

  PaymentJournal(std::string path, Logger log);

  // Reads the file (a missing one is an empty journal), drops a torn last
  // line and removes what an interrupted compaction left behind.
  Error Load();

  // Notes a deduction about to be sent; its id, or the error that must stop
  // the deduction (nothing on the disk, no money taken).
  Result<uint64_t> Begin(const DeductContext& ctx, const std::string& card, uint32_t amount,
                         const std::string& timeText, int64_t ms);
  Error Outcome(uint64_t id, DeductOutcome outcome, const std::string& cardType = "",
                const std::string& settlement = "", uint32_t remain = 0);
  Error Step(uint64_t id, const std::string& step, const std::string& value = "");

  // Entries not yet done, oldest first.
  std::vector<JournalEntry> Pending();
  std::optional<JournalEntry> Find(uint64_t id);
  // The newest debited entry with this settlement text.
  std::optional<JournalEntry> FindDebit(const std::string& settlement);
  // The newest debit of `card` made less than `windowMs` before `nowMs`
  // whose vehicle has not passed yet (an operator may have been called): the
  // card tapped again passes without paying twice.
  std::optional<JournalEntry> OwedTo(const std::string& card, int64_t nowMs, int64_t windowMs);
  // A reader record (its settlement text) was already taken as a payment.
  bool Accepted(const std::string& settlement);

  // Rewrites the file with only what is still needed.
  Error Compact();

  const std::string& Path() const { return path_; }


 private:
  Error appendLocked(const std::string& line, const std::string& point);
  void applyLocked(const std::string& line, bool& ok);
  void rememberAcceptedLocked(const std::string& settlement);

  std::string path_;
  Logger log_;
  std::mutex mu_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, JournalEntry> entries_;
  std::deque<std::string> accepted_;
  size_t lines_ = 0;
};

}  // namespace manless
