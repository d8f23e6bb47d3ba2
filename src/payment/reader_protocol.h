// The card reader's wire format: request frames, the receiver that cuts
// response frames out of the byte stream, packed-BCD dates and the records
// the reader answers with. Pure functions, no I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace manless::paymentreader {

using Bytes = std::vector<uint8_t>;
using SysTime = std::chrono::system_clock::time_point;

// Issuer of a card, as the reader codes it in one byte.
struct CardType {
  uint8_t code = 0;

  // "MANDIRI eMoney Card", "BCA FLAZZ Card", ...; "Invalid CardType" for an
  // unknown code.
  std::string String() const;
  friend bool operator==(const CardType&, const CardType&) = default;
};

inline constexpr uint8_t kCardTypeQR = 9;

// A balance check.
struct CardInfo {
  CardType Type;
  std::string Number;  // 16 hexadecimal digits
  uint32_t Balance = 0;  // rupiah
};

// The reader's record of one deduction (not the gate's vehicle record).
struct Transaction {
  std::string Raw;  // response data from the card-type byte on, hexadecimal
  ::manless::paymentreader::CardType CardType;
  std::string MID;  // 16 hexadecimal digits
  std::string TID;  // 8 hexadecimal digits
  SysTime DateTime{};  // as the reader reports it, read in the local zone
  uint32_t DeductAmount = 0;
  std::string CardNumber;  // 16 hexadecimal digits (not for QR payments)
  uint32_t RemainBalance = 0;
  uint32_t Counter = 0;
  std::string TransactionLog;  // rest of a card record, hexadecimal
  uint8_t QRPaymentType = 0;  // QR payments only
  std::string OrderId;  // 44 hexadecimal digits, QR payments only
  std::string TransactionId;  // 72 hexadecimal digits, QR payments only
  std::string RFU;  // rest of a QR record, hexadecimal

  bool operator==(const Transaction&) const = default;
};

// Lower-case hexadecimal, two digits a byte, no separators.
std::string Hex(const uint8_t* data, size_t len);
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }
// The bytes of a hexadecimal text (either case); an error for an odd length
// or a non-hexadecimal character.
Result<Bytes> Unhex(std::string_view text);

// Exclusive-or of the bytes.
uint8_t Lrc(const uint8_t* data, size_t len);

// STX, LEN (big-endian, 3 + data length), command, data, LRC.
Bytes BuildRequest(const std::array<uint8_t, 3>& cmd, const Bytes& data);

// Longest response LEN the receiver accepts; a longer one is taken for line
// noise and skipped.
inline constexpr size_t kMaxFrameLen = 1024;

// Cuts response frames out of the bytes read from the line. A frame is STX,
// LEN in either byte order, LEN bytes, LRC. Bytes before an STX are skipped,
// a LEN out of range skips that STX, several frames in one read come out one
// by one, and a frame split over several reads comes out once it is whole.
// A frame still arriving is waited for: bytes inside it that look like a
// shorter frame are its data. A complete frame whose LRC is wrong still comes
// out (the command reports it), unless the other byte order of LEN gives a
// frame with a right LRC.
class FrameAssembler {
 public:
  struct Output {
    std::vector<Bytes> frames;
    std::vector<std::string> notes;  // what was skipped, for the log
  };

  Output Feed(const uint8_t* data, size_t len);
  void Reset() { buf_.clear(); }
  size_t Pending() const { return buf_.size(); }

 private:
  Bytes buf_;
};

// A response frame taken apart. The LRC must match; the frame must hold at
// least a response code.
struct Response {
  uint8_t code = 0;
  Bytes data;  // from the status bytes up to, not including, the LRC
};
Result<Response> DecodeResponse(const Bytes& frame);

// The status bytes of response data as 6 digits ("000000" is success); empty
// when the data is shorter than 3 bytes.
std::string StatusOf(const Bytes& data);

// Local time as 7 bytes of packed BCD, ddMMyyyyHHmmss.
std::array<uint8_t, 7> EncodeDateTime(SysTime t);
// The reverse; an error when a nibble is not a decimal digit or the date does
// not exist.
Result<SysTime> ParseDateTime(const uint8_t* bcd);

// A deduction record (response data, status included) by the layout of its
// card type; an error when it is too short for that layout or its date is
// not a date.
Result<Transaction> ParseDeductRecord(const Bytes& data);

// Big-endian numbers.
uint32_t BigEndian32(const uint8_t* p);
void PutBigEndian(Bytes& out, uint64_t value, int bytes);

}  // namespace manless::paymentreader
