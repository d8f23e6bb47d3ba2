// The failed-transaction file as the companion may have left it: the reader
// behind the removal of the last row.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "payment/csv_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [rows, err] = manless::ParseCsv(text);
  if (err) return 0;
  size_t last = 0;
  for (const auto& row : rows) {
    // Rows are where the reader says, in order, inside the text.
    FUZZ_CHECK(row.begin >= last && row.begin < row.end && row.end <= text.size());
    last = row.end;
    // A row written by the gate reads back as the same fields (a lone empty
    // field is a blank line, which readers skip; the gate writes none).
    if (row.fields.size() == 1 && row.fields[0].empty()) continue;
    // Readers take CRLF inside a quoted field for a line feed, as they do at
    // the end of a record.
    std::vector<std::string> expected = row.fields;
    for (auto& f : expected) {
      for (size_t at = f.find("\r\n"); at != std::string::npos; at = f.find("\r\n", at)) f.erase(at, 1), ++at;
    }
    auto [again, againErr] = manless::ParseCsv(manless::CsvRecord(row.fields));
    FUZZ_CHECK(!againErr && again.size() == 1 && again[0].fields == expected);
  }
  return 0;
}
