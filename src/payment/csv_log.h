// Records of card payments on the gate's disk: the daily settlement files
// ("log_deduct/<date>:<gate>.csv") that keep the reader's settlement data for
// the bank, and the failed-transaction file ("log_failed_transaction.csv")
// that holds an exit from before its report to the cloud until the report
// succeeded. Rows that stay there are delivered later by the companion
// service, which reads the same file.
//
// Both are RFC 4180 CSV (comma, LF line ends, UTF-8); the header row is
// written when a file is created. A row counts as saved only once it is on
// the disk (written and synced); a failed write leaves the file as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/logger.h"

namespace manless {

// One settlement row; amounts as plain decimal digits.
struct SettlementData {
  std::string TrxId;
  std::string TicketId;
  std::string Date;
  std::string PaymentCardName;
  std::string PaymentCardNumber;
  std::string AmountRate;
  std::string AmountFine;
  std::string AmountTotal;
  std::string Settlement;  // the reader's settlement record (hexadecimal)
  std::string CodeIdentifier;  // the settlement file name
};

// One pending gate-out row; amounts as plain decimal digits.
struct GateOutData {
  std::string GateId;
  std::string TrxId;
  std::string Settlement;
  std::string PaymentcardType;
  std::string PaymentcardNumber;
  std::string PlateNumber;
  std::string Date;
  std::string Qr;
  std::string ParkingRate;
  std::string AmountFine;
  std::string AmountTotal;
};

// The failed-transaction file. One instance per file; its mutex keeps the
// writers of this process apart (the companion service keeps apart through
// the busy/idle state that the controller sets around its use).
struct CsvRow;

class LogCSVService {
 public:
  // Logs "LogCSVService initialized with file path: " + filePath.
  LogCSVService(std::string filePath, Logger log);

  // Appends one pending row and logs the outcome.
  Error WriteData(const GateOutData& data);
  // The append itself: the header first when the file is new; synced before
  // it returns success.
  Error SaveData(const GateOutData& data);
  // Removes the last row ("no records found" when only the header or nothing
  // is there). The file is replaced in one step: a crash or a full disk
  // leaves either the old or the new file, never a part of one; the new one
  // keeps the old one's owner, group and mode.
  Error RemoveLastData();

  // Whether a row of this exit (transaction id and settlement) is there.
  Result<bool> HasData(const std::string& trxId, const std::string& settlement);
  // Removes the last row of this exit, wherever it is ("no records found"
  // when there is none); replaced in one step like RemoveLastData.
  Error RemoveData(const std::string& trxId, const std::string& settlement);
  // Removes what an interrupted rewrite left beside the file (start-up).
  void RemoveLeftovers();

  const std::string& FilePath() const { return filePath; }

  // Replaces rename(2) in RemoveLastData (tests make it fail).
  using RenameFunc = std::function<int(const char* from, const char* to)>;
  void SetRenameForTest(RenameFunc fn) { rename_ = std::move(fn); }

 private:
  Error removeRowLocked(const std::string& text, const CsvRow& row);

  std::string filePath;
  std::mutex mutex;
  Logger log;
  RenameFunc rename_;
};

// Appends one settlement row to filePath + filename (joined as they are;
// filePath ends with "/"), creating the folder and the file with its header
// when needed, and syncs it before returning success. Logs "save csv file:"
// and the fields.
Error SaveSettlementData(const SettlementData& data, const std::string& filePath, const std::string& filename,
                         const Logger& log);

// Whether the settlement file filePath + filename holds a row with this
// settlement text (a missing file holds none).
Result<bool> SettlementRowExists(const std::string& filePath, const std::string& filename,
                                 const std::string& settlement);

// Writes `data` to the file `output` (created or truncated), creating its
// folder when needed. Handed to the payment session; nothing calls it today.
Error SaveFileCsv(const std::vector<uint8_t>& data, const std::string& output, const Logger& log);

// CSV helpers shared by the writers above.
// One record with its line feed; a field is quoted when it holds a comma, a
// double quote, CR or LF, or begins with white space.
std::string CsvRecord(const std::vector<std::string>& fields);

struct CsvRow {
  std::vector<std::string> fields;
  size_t begin = 0;  // byte offset of the record in the text
  size_t end = 0;  // just after its line end
};
// Strict RFC 4180 reading: quoted fields may hold commas, quotes ("") and
// line breaks; blank lines are skipped; CRLF counts as LF; every record must
// have as many fields as the first.
Result<std::vector<CsvRow>> ParseCsv(std::string_view text);

}  // namespace manless
