/*
 * Keeps payment rows in CSV files: appends them, looks them up and removes single ones. A data
 * struct becomes a list of fields, CsvRecord turns that into a line and appendRow writes it to
 * disk. For lookups and removals, readFile and ParseCsv give rows with their byte ranges, and
 * removeRowLocked cuts one range out. LogCSVService guards its file with its mutex, whereas the
 * free functions for settlement files and SaveFileCsv take no lock.
 */
#include "payment/csv_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "foundation/format.h"
#include "foundation/strings.h"
#include "payment/payment_journal.h"
#include "foundation/durable_file.h"

namespace manless {

namespace fs = std::filesystem;

namespace {

// Must keep the order of gateOutFields; HasData and RemoveData find their columns by position,
// TrxID at 1 and Settlement at 2, counted from 0.
const std::vector<std::string> kGateOutHeader = {"GateID", "TrxID", "Settlement", "CardType", "CardNumber",
                                                 "PlateNumber", "Date", "QR", "ParkingRate", "AmountFine",
                                                 "AmountTotal"};
// Must keep the order of settlementFields; SettlementRowExists reads Settlement at position 8.
const std::vector<std::string> kSettlementHeader = {"TrxID", "TicketId", "Date", "CardName", "CardNumber",
                                                    "AmountRate", "AmountFine", "AmountTotal", "Settlement",
                                                    "CodeIdentifier"};

std::vector<std::string> gateOutFields(const GateOutData& d) {
  return {d.GateId, d.TrxId, d.Settlement, d.PaymentcardType, d.PaymentcardNumber, d.PlateNumber,
          d.Date, d.Qr, d.ParkingRate, d.AmountFine, d.AmountTotal};
}

std::vector<std::string> settlementFields(const SettlementData& d) {
  return {d.TrxId, d.TicketId, d.Date, d.PaymentCardName, d.PaymentCardNumber,
          d.AmountRate, d.AmountFine, d.AmountTotal, d.Settlement, d.CodeIdentifier};
}

// Adds no quotes, so a comma inside a value cannot be told from a separator. It serves the log
// lines; the files get CsvRecord.
std::string join(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ",";
    out += fields[i];
  }
  return out;
}

// Appends `row` (after `header` when the file is new) and syncs it. A write
// that fails part-way is cut off again, so the file never ends in half a row.
Error appendRow(const std::string& path, const std::vector<std::string>& header,
                const std::vector<std::string>& row) {
  struct stat st{};
  // Only a file reported missing is created; any other failure of the check
  // counts as existing and the open below reports it.
  const bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  bool created = false;
  int fd = -1;
  if (missing) {
    // O_EXCL makes the creation fail if another process made the file since the check. The branch
    // below then opens that file, and its size decides about the header.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) created = true;
    else if (errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  } else {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return ErrnoError("open", path);

  struct stat before{};
  // The size before the write serves twice: zero asks for a header, and a failed write is cut back
  // to it. Without a known size nothing is cut.
  const bool sized = ::fstat(fd, &before) == 0;
  // An empty file gets its header, whether it was just made, left empty by
  // a failed first write or emptied by the companion service.
  const bool empty = created || (sized && before.st_size == 0);
  // Header and row go out in one buffer, so undoing a failed first write removes both and the next
  // attempt writes the header again.
  std::string text = empty ? CsvRecord(header) : std::string();
  text += CsvRecord(row);
  Error err = WriteAll(fd, text, path);
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", path);
  if (err && sized) (void)!::ftruncate(fd, before.st_size);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", path);
  // A new file's name is stored in its folder, which needs its own sync for the file to be found
  // after a power cut.
  if (!err && created) err = SyncFolder(FolderOf(path));
  // The column count tells the two kinds of file apart, 11 against 10; headers of equal length
  // would report the wrong name here.
  if (!err) PaymentSyncPoint(header.size() == kGateOutHeader.size() ? "pending row" : "settlement row");
  return err;
}

// Creates `path` and its parents as rwxr-xr-x (before the creation mask).
Error mkdirAll(const std::string& path) {
  // An empty path stands for the current folder, so there is nothing to create.
  if (path.empty()) return {};
  std::string partial;
  for (const auto& part : fs::path(path)) {
    partial = (fs::path(partial) / part).string();
    // "/var/log/" splits into "/", "var", "log" and an empty last part; the first and last name no
    // folder to make.
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir", partial);
  }
  struct stat st{};
  // EEXIST is accepted above even when the existing name is a plain file, so the end result is
  // checked here.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err("mkdir " + path + ": not a folder");
  return {};
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, ErrnoError("open", path)};
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before the close, which may change errno.
      Error err = ErrnoError("read", path);
      ::close(fd);
      return {{}, err};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(text), {}};
}

// Reads the first byte unchecked, so `f` must not be empty; needsQuotes returns earlier for that
// case.
bool beginsWithSpace(const std::string& f) {
  const unsigned char c = static_cast<unsigned char>(f[0]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
  // U+0085 and U+00A0 in UTF-8.
  return f.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(f[1]) == 0x85 ||
                                         static_cast<unsigned char>(f[1]) == 0xA0);
}

// Decides on quotes for one field. An empty field stays bare, and a leading space needs quotes
// while a trailing one does not. A backslash and dot alone are quoted because some database
// loaders take them for the end of the data.
bool needsQuotes(const std::string& f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  return f.find_first_of(",\"\r\n") != std::string::npos || beginsWithSpace(f);
}

}  // namespace

// Quotes inside a quoted field are doubled: a"b becomes "a""b". The record ends in a single line
// feed. One empty field alone gives a blank line, which ParseCsv skips.
std::string CsvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

// Splits the text into rows, the header being row 0, and notes each row's bytes from begin up to
// but not including end. The line end belongs to the row: "a,b\n1,2\n" gives the ranges 0 to 4 and
// 4 to 8, so cutting one out leaves whole lines. An error yields no rows at all.
Result<std::vector<CsvRow>> ParseCsv(std::string_view text) {
  std::vector<CsvRow> rows;
  const size_t n = text.size();
  size_t i = 0;
  int line = 1;
  // A carriage return counts as part of a line end just when a line feed follows; alone it is
  // ordinary data.
  auto crlf = [&](size_t at) { return at + 1 < n && text[at] == '\r' && text[at + 1] == '\n'; };
  auto lineEnd = [&](size_t at) { return at >= n || text[at] == '\n' || crlf(at); };
  auto fail = [&](int recordLine, size_t at, const char* what) -> Result<std::vector<CsvRow>> {
    size_t col = 1;
    // Counts bytes back to the previous line feed, so the column starts at 1 and a multi-byte
    // character counts more than once.
    for (size_t k = at; k > 0 && text[k - 1] != '\n'; --k) ++col;
    return {{}, Err(Sprintf("record on line %d; parse error on line %d, column %d: %s", recordLine, line, col,
                            what))};
  };

  while (i < n) {
    // Blank lines belong to no row, so they stay in the file when a row is removed.
    if (text[i] == '\n') {
      ++i, ++line;
      continue;
    }
    if (crlf(i)) {
      i += 2, ++line;
      continue;
    }
    CsvRow row;
    row.begin = i;
    const int recordLine = line;
    for (;;) {
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= n) return fail(recordLine, i, "extraneous or missing \" in quoted-field");
          const char c = text[i];
          if (c == '"') {
            // A doubled quote stands for one quote in the value; a single one closes the field.
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            // After the closing quote just a comma, a line end or the end of the text may follow.
            if (i < n && text[i] != ',' && !lineEnd(i)) {
              return fail(recordLine, i, "extraneous or missing \" in quoted-field");
            }
            break;
          }
          if (crlf(i)) {
            // The value gets a plain line feed, while the row's byte range still covers both
            // original characters, so a rewrite does not alter them.
            field += '\n';
            i += 2, ++line;
            continue;
          }
          if (c == '\n') ++line;
          field += c;
          ++i;
        }
      } else {
        const size_t start = i;
        while (i < n && text[i] != ',' && !lineEnd(i)) {
          if (text[i] == '"') return fail(recordLine, i, "bare \" in non-quoted-field");
          ++i;
        }
        field.assign(text.substr(start, i - start));
      }
      row.fields.push_back(std::move(field));
      // A comma promises another field, so "a," gives two fields, the second empty, even at the
      // end of the text.
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      // A last row without a line end stops at the end of the text, and its end equals the text
      // size.
      if (i < n) {
        i += crlf(i) ? 2 : 1;
        ++line;
      }
      break;
    }
    row.end = i;
    // The first row sets the width; one row of another width makes the whole parse fail.
    if (!rows.empty() && row.fields.size() != rows.front().fields.size()) {
      return {{}, Err(Sprintf("record on line %d: wrong number of fields", recordLine))};
    }
    rows.push_back(std::move(row));
  }
  return {std::move(rows), {}};
}

LogCSVService::LogCSVService(std::string path, Logger logger)
    : filePath(std::move(path)), log(std::move(logger)), rename_(::rename) {
  if (log) log->Info("LogCSVService initialized with file path: " + filePath);
}

Error LogCSVService::SaveData(const GateOutData& data) {
  std::lock_guard l(mutex);
  return appendRow(filePath, kGateOutHeader, gateOutFields(data));
}

Error LogCSVService::WriteData(const GateOutData& data) {
  // SaveData takes the mutex for the append alone, so the logging here runs without it.
  if (Error err = SaveData(data)) {
    if (log) log->Info("LogCSVService save data error: ", LogSafe(*err));
    return err;
  }
  if (log) log->Info("LogCSVService save data success: ", LogSafe(join(gateOutFields(data))));
  return {};
}

Error LogCSVService::RemoveLastData() {
  std::lock_guard l(mutex);
  auto [text, readErr] = readFile(filePath);
  if (readErr) return readErr;
  auto [rows, parseErr] = ParseCsv(text);
  if (parseErr) return parseErr;
  // Row 0 is the header and is not removed, so at least two rows are needed.
  if (rows.size() < 2) return Err("no records found");
  return removeRowLocked(text, rows.back());
}

namespace {

// Index of the Settlement and TrxID columns of the failed-transaction file.
constexpr size_t kTrxColumn = 1;
// Both positions count from 0 in kGateOutHeader and must move with it.
constexpr size_t kSettlementColumn = 2;

}  // namespace

Result<bool> LogCSVService::HasData(const std::string& trxId, const std::string& settlement) {
  std::lock_guard l(mutex);
  struct stat st{};
  // No file means no rows and is not an error. Another failure of the check falls through to
  // readFile, which reports it if it persists.
  if (::stat(filePath.c_str(), &st) != 0 && errno == ENOENT) return {false, {}};
  auto [text, readErr] = readFile(filePath);
  if (readErr) return {false, readErr};
  auto [rows, parseErr] = ParseCsv(text);
  if (parseErr) return {false, parseErr};
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& f = rows[i].fields;
    // The length check matters for a file whose first row, and so each row, has fewer than three
    // fields.
    if (f.size() > kSettlementColumn && f[kTrxColumn] == trxId && f[kSettlementColumn] == settlement) {
      return {true, {}};
    }
  }
  return {false, {}};
}

// Removes one matching row per call, the newest first, so duplicates need further calls. Unlike
// HasData, it returns an error for a missing file.
Error LogCSVService::RemoveData(const std::string& trxId, const std::string& settlement) {
  std::lock_guard l(mutex);
  auto [text, readErr] = readFile(filePath);
  if (readErr) return readErr;
  auto [rows, parseErr] = ParseCsv(text);
  if (parseErr) return parseErr;
  // The index is lowered after the test: with three rows it visits 2 and 1 and then stops, leaving
  // the header out. With no rows the test fails at once.
  for (size_t i = rows.size(); i-- > 1;) {
    const auto& f = rows[i].fields;
    if (f.size() > kSettlementColumn && f[kTrxColumn] == trxId && f[kSettlementColumn] == settlement) {
      return removeRowLocked(text, rows[i]);
    }
  }
  return Err("no records found");
}

void LogCSVService::RemoveLeftovers() {
  // Holding the mutex keeps this from deleting the temporary file of a rewrite that another thread
  // is doing through the same object.
  std::lock_guard l(mutex);
  // A rewrite that was cut short leaves its new file, "<name>.XXXXXX".
  const fs::path path(filePath);
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string prefix = path.filename().string() + ".";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // Requires the name, a dot and exactly six characters: for "pending.csv" the prefix has 12
    // characters and a match has 18, so "pending.csv.bak" with 15 is left alone.
    if (name.size() != prefix.size() + 6 || name.rfind(prefix, 0) != 0) continue;
    if (!e.is_regular_file(ec)) continue;
    if (log) log->Warn("LogCSVService: removing the leftover of an interrupted rewrite: ", name);
    fs::remove(e.path(), ec);
  }
}

// The caller must hold the mutex and pass a row parsed from this same text, since begin and end
// are offsets into it.
Error LogCSVService::removeRowLocked(const std::string& text, const CsvRow& row) {
  // Everything but the row stays byte for byte; it goes to a new file beside
  // the old one, which then takes the old one's place, with its owner, group
  // and mode (the companion service writes it too).
  std::string keep = text.substr(0, row.begin);
  keep += text.substr(row.end);
  // The temporary file sits in the same folder because rename cannot cross file systems. mkostemp
  // replaces the six X in place, so the real name is known just after the call.
  std::string tmpl = filePath + ".XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("create temporary file for", filePath);
  const std::string tmp = tmpl;
  auto abandon = [&](Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  struct stat st{};
  // mkostemp makes the file readable and writable by its owner alone, so without this step the
  // companion service could lose access after the rename. The owner is set before the mode because
  // a change of owner can clear mode bits.
  if (::stat(filePath.c_str(), &st) == 0) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not allowed to give the file its owner back: shorten it where it
      // is instead (only when the row is the last one; the length is one
      // step on the disk).
      const int saved = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      if (row.end != text.size()) {
        // The close and unlink above may have changed errno, and the message is to give the reason
        // fchown failed.
        errno = saved;
        return ErrnoError("keep the owner of", filePath);
      }
      const int in = ::open(filePath.c_str(), O_WRONLY | O_CLOEXEC);
      if (in < 0) return ErrnoError("open", filePath);
      Error err;
      // With a text of 300 bytes and a last row from 240 to 300, the file is cut to 240 bytes and
      // the earlier rows are not touched.
      if (::ftruncate(in, static_cast<off_t>(row.begin)) != 0) err = ErrnoError("truncate", filePath);
      if (!err && ::fsync(in) != 0) err = ErrnoError("sync", filePath);
      ::close(in);
      return err;
    }
    (void)::fchmod(fd, st.st_mode & 07777);
  }
  Error err = WriteAll(fd, keep, tmp);
  // The new contents must be on disk before the rename; otherwise a power cut could leave the
  // file's name pointing at missing data.
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", tmp);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", tmp);
  if (err) return abandon(err);
  // Readers see either the old file or the complete new one. On failure the old file is unchanged
  // and the temporary one is deleted.
  if (rename_(tmp.c_str(), filePath.c_str()) != 0) return abandon(ErrnoError("rename over", filePath));
  if (Error syncErr = SyncFolder(FolderOf(filePath))) {
    // The row is gone from the file; only its durability across a power cut
    // is in doubt.
    if (log) log->Warn("LogCSVService: ", *syncErr);
  }
  PaymentSyncPoint("pending row removed");
  return {};
}

Error SaveSettlementData(const SettlementData& data, const std::string& filePath, const std::string& filename,
                         const Logger& log) {
  (void)mkdirAll(filePath);  // a failure shows in the open below
  const std::vector<std::string> fields = settlementFields(data);
  if (log) log->Info("save csv file:", LogSafe(join(fields)));
  // Folder and name are joined as they stand, so filePath must end in a slash.
  return appendRow(filePath + filename, kSettlementHeader, fields);
}

// Looks for the settlement value in the rows after the header. A missing file gives false without
// an error, while an unreadable or malformed one gives an error, so false alone does not prove the
// row is absent.
Result<bool> SettlementRowExists(const std::string& filePath, const std::string& filename,
                                 const std::string& settlement) {
  const std::string path = filePath + filename;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {false, {}};
  auto [text, readErr] = readFile(path);
  if (readErr) return {false, readErr};
  auto [rows, parseErr] = ParseCsv(text);
  if (parseErr) return {false, parseErr};
  // Counted from 0 in kSettlementHeader; this differs from kSettlementColumn, which belongs to the
  // failed-transaction file.
  constexpr size_t kSettlement = 8;
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].fields.size() > kSettlement && rows[i].fields[kSettlement] == settlement) return {true, {}};
  }
  return {false, {}};
}

Error SaveFileCsv(const std::vector<uint8_t>& data, const std::string& output, const Logger& log) {
  const std::string folder = FolderOf(output);
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    if (Error err = mkdirAll(folder)) {
      if (log) log->Error("Error creating directory: " + *err);
      return err;
    }
    if (log) log->Info("Directory created: " + folder);
  }
  // An existing file is emptied on opening, so its old contents are gone before the first new byte
  // is written.
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error err = ErrnoError("create", output);
    if (log) log->Error("Error creating file: " + *err);
    return err;
  }
  // The bytes are written unchanged, without CSV quoting; an empty vector leaves an empty file.
  Error err = WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), output);
  // Some file systems report a failed write as late as the close, so its result counts unless an
  // earlier error is already held.
  if (::close(fd) != 0 && !err) err = ErrnoError("close", output);
  if (err) {
    if (log) log->Error("Error writing to file: " + *err);
    return err;
  }
  if (log) log->Info("Output saved to " + output);
  return {};
}

}  // namespace manless
