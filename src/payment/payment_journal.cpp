/*
 * Keeps an append-only log of card deductions in which each new line is written and synced before
 * the in-memory map changes, so memory does not run ahead of the disk. Load rebuilds that map by
 * replaying the lines and belongs before the other calls, or ids would start again at 1. Begin
 * hands out an id, Outcome and Step add to its entry, and the lookups return copies. Once enough
 * lines have piled up, finishing an entry rewrites the file from memory. One mutex guards the
 * entries, accepted records, line count and next id; methods ending in Locked expect it held.
 */
#include "payment/payment_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "foundation/format.h"
#include "foundation/durable_file.h"

namespace manless {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Lines after which the file is compacted once an entry is done.
constexpr size_t kCompactLines = 256;

// These words are the file format: outcomeOf must read back the same ones, or entries in existing
// files would turn into open ones.
const char* outcomeText(DeductOutcome o) {
  switch (o) {
    case DeductOutcome::Open: return "open";
    case DeductOutcome::Debited: return "debited";
    case DeductOutcome::Refused: return "refused";
    case DeductOutcome::Unknown: return "unknown";
  }
  return "open";
}

// Any other text, a missing result included, becomes Open, which counts as unresolved, so a
// garbled outcome is not mistaken for a debit or a refusal.
DeductOutcome outcomeOf(const std::string& s) {
  if (s == "debited") return DeductOutcome::Debited;
  if (s == "refused") return DeductOutcome::Refused;
  if (s == "unknown") return DeductOutcome::Unknown;
  return DeductOutcome::Open;
}

// Holds only what is known before the command is sent; outcome and steps are lines of their own.
// The keys must match those applyLocked reads.
json entryLine(const JournalEntry& e) {
  return json{{"rec", "deduct"},      {"id", e.id},
              {"cycle", e.ctx.cycle}, {"trx", e.ctx.trxId},
              {"ticket", e.ctx.ticketId}, {"plate", e.ctx.plate},
              {"in", e.ctx.inDateLocal}, {"out", e.ctx.outDate},
              {"price", e.ctx.price}, {"fine", e.ctx.fine},
              {"card", e.card},       {"amount", e.amount},
              {"time", e.time},       {"ms", e.ms}};
}

}  // namespace

PaymentJournal::PaymentJournal(std::string path, Logger log) : path_(std::move(path)), log_(std::move(log)) {}

#ifdef MANLESS_FAULT_INJECTION
namespace {
std::atomic<long> gKillAt{0};
std::atomic<long> gSyncPoints{0};
}  // namespace

void InstallFaultInjection() {
  // Text that is not a number gives 0, which leaves the kill switched off.
  if (const char* at = std::getenv("MANLESS_KILL_AT")) gKillAt = std::atol(at);
}

// With MANLESS_KILL_AT=3 the first two points print and return, and the third prints and kills.
// SIGKILL cannot be caught, so no destructor or buffer flush runs, much as in a real crash.
void PaymentSyncPoint(const char* name) {
  const long at = gKillAt.load();
  if (at <= 0) return;
  const long n = ++gSyncPoints;
  // Straight to the console (standard error may be silenced by then).
  char line[160];
  const int len = std::snprintf(line, sizeof line, "fault injection: sync point %ld: %s\n", n, name);
  // snprintf returns the length it wanted, which may exceed the buffer; a 200-character text is
  // capped at the 159 that were stored.
  if (len > 0) (void)!::write(STDOUT_FILENO, line, std::min<size_t>(size_t(len), sizeof line - 1));
  if (n == at) ::raise(SIGKILL);
}
#else
void InstallFaultInjection() {}
void PaymentSyncPoint(const char*) {}
#endif

// A duplicate keeps its old place, so replaying the same settlement neither grows the list nor
// pushes out others. At 64 kept, the 65th new one drops the oldest.
void PaymentJournal::rememberAcceptedLocked(const std::string& settlement) {
  if (settlement.empty()) return;
  for (const auto& a : accepted_) {
    if (a == settlement) return;
  }
  accepted_.push_back(settlement);
  while (accepted_.size() > kAcceptedKept) accepted_.pop_front();
}

// Applies one line to memory. With ok left false, Load counts the line as unreadable and carries
// on with the next.
void PaymentJournal::applyLocked(const std::string& line, bool& ok) {
  ok = false;
  // The last argument turns exceptions off; bad JSON comes back as a discarded value instead.
  const json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  const std::string rec = j.value("rec", "");
  if (rec == "accepted") {
    rememberAcceptedLocked(j.value("settlement", ""));
    ok = true;
    return;
  }
  const uint64_t id = j.value("id", uint64_t{0});
  // 0 stands for a missing id; it is never handed out because nextId_ starts at 1.
  if (id == 0) return;
  if (rec == "deduct") {
    JournalEntry e;
    e.id = id;
    e.ctx.cycle = j.value("cycle", uint64_t{0});
    e.ctx.trxId = j.value("trx", "");
    e.ctx.ticketId = j.value("ticket", "");
    e.ctx.plate = j.value("plate", "");
    e.ctx.inDateLocal = j.value("in", "");
    e.ctx.outDate = j.value("out", "");
    e.ctx.price = j.value("price", int64_t{0});
    e.ctx.fine = j.value("fine", int64_t{0});
    e.card = j.value("card", "");
    e.amount = j.value("amount", uint32_t{0});
    e.time = j.value("time", "");
    e.ms = j.value("ms", int64_t{0});
    entries_[id] = std::move(e);
    // Stays one above the highest id seen: after 7 and 12 the next is 13.
    if (id >= nextId_) nextId_ = id + 1;
    ok = true;
    return;
  }
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    // The entry was compacted away: nothing to apply, nothing lost.
    ok = true;
    return;
  }
  JournalEntry& e = it->second;
  if (rec == "outcome") {
    e.outcome = outcomeOf(j.value("result", ""));
    // Refused and unknown lines carry none of these three fields, so the defaults keep what the
    // entry already had.
    e.cardType = j.value("type", e.cardType);
    e.settlement = j.value("settlement", e.settlement);
    e.remain = j.value("remain", e.remain);
    if (e.outcome == DeductOutcome::Debited) rememberAcceptedLocked(e.settlement);
    ok = true;
  } else if (rec == "step") {
    const std::string step = j.value("step", "");
    if (step.empty()) return;
    e.steps.insert(step);
    if (step == "reported") e.reportedId = j.value("value", "");
    ok = true;
  }
}

Error PaymentJournal::Load() {
  std::lock_guard l(mu_);
  entries_.clear();
  accepted_.clear();
  lines_ = 0;
  nextId_ = 1;
  // A compaction that did not finish leaves its new file beside the old one.
  std::error_code ec;
  const fs::path dir = FolderOf(path_);
  // The trailing dot spares the journal itself but matches the ".compact" file. Any other file
  // named like the journal plus a dot and more text is deleted too.
  const std::string prefix = fs::path(path_).filename().string() + ".";
  for (const auto& de : fs::directory_iterator(dir, ec)) {
    const std::string name = de.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size()) {
      if (log_) log_->Warn("payment journal: removing the leftover of an interrupted compaction: ", name);
      fs::remove(de.path(), ec);
    }
  }

  // Opened for writing as well, because a torn end is cut off through the same descriptor.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return ErrnoError("open", path_);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = ErrnoError("read", path_);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  size_t pos = 0;
  size_t good = 0;  // end of the last whole line
  int skipped = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // torn: no line end
    bool ok = false;
    applyLocked(text.substr(pos, nl - pos), ok);
    // Blank lines are not reported as unreadable, yet they count in lines_, which tracks the
    // file's real length.
    if (!ok && nl - pos > 0) ++skipped;
    ++lines_;
    pos = nl + 1;
    good = pos;
  }
  if (skipped && log_) log_->Errorf("payment journal: %d unreadable lines skipped", skipped);
  Error err;
  // With 40 bytes and the last line feed at offset 29, good is 30 and the final 10 bytes go. Left
  // there, they would be glued to the next appended line and make both unreadable.
  if (good < text.size()) {
    if (log_) log_->Warnf("payment journal: dropping a torn last line (%d bytes)", text.size() - good);
    if (::ftruncate(fd, static_cast<off_t>(good)) != 0 || ::fsync(fd) != 0) err = ErrnoError("truncate", path_);
  }
  ::close(fd);
  return err;
}

Error PaymentJournal::appendLocked(const std::string& line, const std::string& point) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError("open", path_);
  struct stat before{};
  // Without a known size there is no rollback: before.st_size would still be 0, and truncating to
  // it would wipe the journal.
  const bool sized = ::fstat(fd, &before) == 0;
  Error err = WriteAll(fd, line + "\n", path_);
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", path_);
  // Never leave half a line for the next one to be glued to.
  if (err && sized) (void)!::ftruncate(fd, before.st_size);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", path_);
  // Syncing the folder makes the name of a newly created file survive a power cut, not just its
  // contents.
  if (!err) err = SyncFolder(FolderOf(path_));
  if (err) return err;
  ++lines_;
  PaymentSyncPoint(("journal " + point).c_str());
  return {};
}

Result<uint64_t> PaymentJournal::Begin(const DeductContext& ctx, const std::string& card, uint32_t amount,
                                       const std::string& timeText, int64_t ms) {
  std::lock_guard l(mu_);
  JournalEntry e;
  e.id = nextId_;
  e.ctx = ctx;
  e.card = card;
  e.amount = amount;
  e.time = timeText;
  e.ms = ms;
  // The id is used up only after the append succeeds; on failure nextId_ and the map stay as they
  // were.
  if (Error err = appendLocked(entryLine(e).dump(), "deduct")) return {0, err};
  ++nextId_;
  entries_[e.id] = e;
  return {e.id, {}};
}

// The line is written even when the id is no longer in the map; then only the update of the entry
// in memory is skipped. Card type, settlement and remain are stored for debits alone.
Error PaymentJournal::Outcome(uint64_t id, DeductOutcome outcome, const std::string& cardType,
                              const std::string& settlement, uint32_t remain) {
  std::unique_lock l(mu_);
  json j{{"rec", "outcome"}, {"id", id}, {"result", outcomeText(outcome)}};
  if (outcome == DeductOutcome::Debited) {
    j["type"] = cardType;
    j["settlement"] = settlement;
    j["remain"] = remain;
  }
  if (Error err = appendLocked(j.dump(), std::string("outcome:") + outcomeText(outcome))) return err;
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    it->second.outcome = outcome;
    if (outcome == DeductOutcome::Debited) {
      it->second.cardType = cardType;
      it->second.settlement = settlement;
      it->second.remain = remain;
    }
  }
  if (outcome == DeductOutcome::Debited) rememberAcceptedLocked(settlement);
  // A refusal finishes an entry by itself. A debit still needs its closing steps, so compaction
  // for debits starts from Step.
  const bool compact = lines_ >= kCompactLines && outcome == DeductOutcome::Refused;
  // Compact locks mu_ itself, and std::mutex is not recursive, so calling it with the lock held
  // would deadlock.
  l.unlock();
  if (compact) return Compact();
  return {};
}

Error PaymentJournal::Step(uint64_t id, const std::string& step, const std::string& value) {
  std::unique_lock l(mu_);
  json j{{"rec", "step"}, {"id", id}, {"step", step}};
  if (!value.empty()) j["value"] = value;
  if (Error err = appendLocked(j.dump(), "step:" + step)) return err;
  bool done = false;
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    it->second.steps.insert(step);
    if (step == "reported") it->second.reportedId = value;
    // Done turns true on whichever closing step comes last: "closed" may come before or after
    // "passed" or "alerted".
    done = it->second.Done();
  }
  const bool compact = done && lines_ >= kCompactLines;
  l.unlock();
  if (compact) return Compact();
  return {};
}

std::vector<JournalEntry> PaymentJournal::Pending() {
  std::lock_guard l(mu_);
  std::vector<JournalEntry> out;
  // The map is ordered by id, and ids only grow, which gives oldest first.
  for (const auto& [id, e] : entries_) {
    if (!e.Done()) out.push_back(e);
  }
  return out;
}

std::optional<JournalEntry> PaymentJournal::Find(uint64_t id) {
  std::lock_guard l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<JournalEntry> PaymentJournal::FindDebit(const std::string& settlement) {
  std::lock_guard l(mu_);
  // Walking backwards by id meets the newest match first.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->second.outcome == DeductOutcome::Debited && it->second.settlement == settlement) return it->second;
  }
  return std::nullopt;
}

std::optional<JournalEntry> PaymentJournal::OwedTo(const std::string& card, int64_t nowMs, int64_t windowMs) {
  std::lock_guard l(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const JournalEntry& e = it->second;
    // The window end is exclusive: with windowMs 60000, a debit 59999 ms old matches and one of
    // 60000 does not.
    if (e.Owed() && e.card == card && nowMs - e.ms < windowMs) return e;
  }
  return std::nullopt;
}

bool PaymentJournal::Accepted(const std::string& settlement) {
  std::lock_guard l(mu_);
  for (const auto& a : accepted_) {
    if (a == settlement) return true;
  }
  return false;
}

// Builds the whole new text from memory, writes it beside the journal and renames it over. Until
// the rename succeeds, the old file and the map both stay untouched, so an error before that loses
// nothing.
Error PaymentJournal::Compact() {
  std::lock_guard l(mu_);
  std::string text;
  size_t lines = 0;
  // Accepted records go first and in list order, so a replay rebuilds the same order before
  // debited outcomes add theirs.
  for (const auto& a : accepted_) {
    text += json{{"rec", "accepted"}, {"settlement", a}}.dump() + "\n";
    ++lines;
  }
  std::map<uint64_t, JournalEntry> kept;
  uint64_t last = nextId_ > 1 ? nextId_ - 1 : 0;
  // Debits whose vehicle did not pass stay a while, so their card passes
  // when tapped again (the newest few).
  std::set<uint64_t> owed;
  for (auto it = entries_.rbegin(); it != entries_.rend() && owed.size() < kOwedKept; ++it) {
    if (it->second.Owed()) owed.insert(it->first);
  }
  for (const auto& [id, e] : entries_) {
    // A debit that is closed and alerted but not passed is both done and owed, so it stays while
    // among the newest 64 owed.
    if (e.Done() && !owed.count(id)) continue;
    kept[id] = e;
    text += entryLine(e).dump() + "\n";
    ++lines;
    // An open entry gets no outcome line; its absence reads back as Open.
    if (e.outcome != DeductOutcome::Open) {
      json o{{"rec", "outcome"}, {"id", id}, {"result", outcomeText(e.outcome)}};
      if (e.outcome == DeductOutcome::Debited) {
        o["type"] = e.cardType;
        o["settlement"] = e.settlement;
        o["remain"] = e.remain;
      }
      text += o.dump() + "\n";
      ++lines;
    }
    for (const auto& s : e.steps) {
      json st{{"rec", "step"}, {"id", id}, {"step", s}};
      if (s == "reported" && !e.reportedId.empty()) st["value"] = e.reportedId;
      text += st.dump() + "\n";
      ++lines;
    }
  }
  // Say nextId_ is 8, entry 7 is done and 5 is the highest kept. Without a line for 7, the next
  // Load would set nextId_ to 6 and hand out 6 and 7 again.
  if (kept.empty() || kept.rbegin()->first != last) {
    // Ids must never be handed out twice: the newest one stays, as a
    // refused entry, when it is done.
    auto it = entries_.find(last);
    if (it != entries_.end() && it->second.Done()) {
      text += entryLine(it->second).dump() + "\n";
      text += json{{"rec", "outcome"}, {"id", last}, {"result", "refused"}}.dump() + "\n";
      lines += 2;
      kept[last] = it->second;
      // Memory must say the same as the file. As refused, the entry is neither pending nor owed,
      // and a later compaction drops it once a newer id exists.
      kept[last].outcome = DeductOutcome::Refused;
    }
  }
  const std::string tmp = path_ + ".compact";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError("create", tmp);
  Error err = WriteAll(fd, text, tmp);
  // Synced before the rename; otherwise a power cut could leave the journal's name on a file whose
  // contents never reached the disk.
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", tmp);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", tmp);
  if (!err && ::rename(tmp.c_str(), path_.c_str()) != 0) err = ErrnoError("rename over", path_);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename has already happened, so memory follows the new file even when this sync fails; the
  // error is still returned.
  if (Error e = SyncFolder(FolderOf(path_))) err = e;
  entries_ = std::move(kept);
  lines_ = lines;
  if (log_) log_->Infof("payment journal compacted: %d lines", lines);
  PaymentSyncPoint("journal compact");
  return err;
}

}  // namespace manless
