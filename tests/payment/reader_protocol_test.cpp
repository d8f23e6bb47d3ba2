// The reader's wire format without a line: request frames, the receiver's
// cutting of the byte stream, dates and records.
#include <gtest/gtest.h>

#include <ctime>

#include "payment/reader_protocol.h"

namespace manless::paymentreader {
namespace {

// Builds a reader answer as the assembler should see it: start byte 0x02, two length bytes, code,
// data, LRC. The length counts the code and the data but not the start byte, the length itself or
// the LRC. With the 16 bytes of kBalance it is 17, written 00 11, or 11 00 when littleEndian is
// set, and the whole frame is 21 bytes.
Bytes responseFrame(uint8_t code, const Bytes& data, bool littleEndian = false) {
  Bytes f{0x02};
  const size_t len = 1 + data.size();
  if (littleEndian) {
    f.push_back(uint8_t(len)), f.push_back(uint8_t(len >> 8));
  } else {
    f.push_back(uint8_t(len >> 8)), f.push_back(uint8_t(len));
  }
  f.push_back(code);
  f.insert(f.end(), data.begin(), data.end());
  // The LRC must be appended last: it covers everything after the start byte, the length bytes
  // included, so the two byte orders give the same value here.
  f.push_back(Lrc(f.data() + 1, f.size() - 1));
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Goes through mktime, so the fields are read in the machine's own time zone. tm_isdst = -1 lets
// the library decide about summer time; a fixed 0 could shift summer dates by an hour.
SysTime localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(ReaderProtocol, RequestFramesCarryLengthCommandDataAndLrc) {
  // The length 3 is the command alone. The LRC is the XOR of the bytes after 0x02: 03 ^ EF = EC, ^
  // 01 = ED, ^ 04 = E9.
  EXPECT_EQ(BuildRequest({0xEF, 0x01, 0x04}, {}), (Bytes{0x02, 0x00, 0x03, 0xEF, 0x01, 0x04, 0xE9}));
  const Bytes f = BuildRequest({0xEF, 0x01, 0x01}, {0xAA, 0xBB});
  // Three command bytes and two data bytes make the length 5. The high length byte is missing from
  // the XOR because zero does not change it.
  EXPECT_EQ(f, (Bytes{0x02, 0x00, 0x05, 0xEF, 0x01, 0x01, 0xAA, 0xBB, uint8_t(0x05 ^ 0xEF ^ 0x01 ^ 0x01 ^ 0xAA ^ 0xBB)}));
}

TEST(ReaderProtocol, HexTextsAreLowerCaseAndKeysMustBeHex) {
  EXPECT_EQ(Hex(Bytes{0x00, 0xAB, 0x7f}), "00ab7f");
  auto [b, err] = Unhex("00aBFf");
  ASSERT_FALSE(err);
  EXPECT_EQ(b, (Bytes{0x00, 0xAB, 0xFF}));
  // Three digits do not make whole bytes, so an odd length is refused even though each digit is
  // valid.
  EXPECT_TRUE(Unhex("abc").err);
  auto bad = Unhex("12zz34");
  ASSERT_TRUE(bad.err);
  // The error names where, not what: the text may be the reader key.
  EXPECT_EQ(bad.err->find('z'), std::string::npos);
}

struct AssemblyCase {
  const char* name;
  std::vector<Bytes> reads;
  std::vector<Bytes> frames;  // delivered, in order
  bool noted;  // something was skipped and reported
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of its byte vectors.
void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.name; }


// Data of a balance answer: three status bytes, card type 5, eight bytes of card number, then the
// balance 0x00002710 = 10,000.
const Bytes kBalance = {0x00, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x27, 0x10};
// Must stay below kBalance: globals in one source file are initialised from top to bottom, and
// this one reads kBalance while being built.
const Bytes kFrame = responseFrame(0, kBalance);
const Bytes kOther = responseFrame(0, {0x01, 0x10, 0x02});

class FrameAssembly : public ::testing::TestWithParam<AssemblyCase> {};

// One assembler takes all the reads of a case, so bytes left over from one read have to be kept
// for the next. Frames are collected in order of delivery, and one note in any read is enough to
// set noted.
TEST_P(FrameAssembly, CutsFramesOutOfTheStream) {
  const auto& c = GetParam();
  FrameAssembler a;
  std::vector<Bytes> got;
  bool noted = false;
  for (size_t i = 0; i < c.reads.size(); ++i) {
    auto out = a.Feed(c.reads[i].data(), c.reads[i].size());
    got.insert(got.end(), out.frames.begin(), out.frames.end());
    noted = noted || !out.notes.empty();
  }
  EXPECT_EQ(got, c.frames);
  EXPECT_EQ(noted, c.noted);
}

// Copies the half-open range from..to, so neighbouring slices sharing a bound join up without a
// gap. Nothing is checked: to must not exceed the size.
Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + long(from), b.begin() + long(to)); }

// A deduction answer: status, card type, MID, TID, date, card number,
// amount 5,000, remaining balance 66,048 (00 01 02 00), counter 42
// (00 00 00 2a), transaction log.
const Bytes kRecordFrame = responseFrame(
    0, cat({{0x00, 0x00, 0x00, 0x05},
            {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44},
            {0x55, 0x55, 0x66, 0x66},
            {0x18, 0x12, 0x20, 0x26, 0x07, 0x30, 0x00},
            {0x60, 0x32, 0x98, 0x40, 0x12, 0x34, 0x56, 0x78},
            {0x00, 0x00, 0x13, 0x88},
            {0x00, 0x01, 0x02, 0x00},
            {0x00, 0x00, 0x00, 0x2a},
            {0xde, 0xad, 0xbe, 0xef}}));

// A big-endian frame of 513 bytes: its LEN read little-endian says 258.
const Bytes kLong = responseFrame(0, Bytes(512, 0x11));

// The numbers behind the less obvious cases: FF F0 is 65,520 or, little-endian, 61,695, too long
// either way. 00 40 promises 64 bytes, a frame of 68, while only 25 bytes arrive. In kRecordFrame,
// 52 bytes long, the inner 02 00 00 00 ends at byte 45, so the first piece of 50 holds it whole.
// The first 300 bytes of kLong likewise already cover its shorter reading, which would end after
// 262.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameAssembly,
    ::testing::Values(
        AssemblyCase{"Whole", {kFrame}, {kFrame}, false},
        AssemblyCase{"SplitInThree", {slice(kFrame, 0, 2), slice(kFrame, 2, 9), slice(kFrame, 9, kFrame.size())},
                     {kFrame}, false},
        AssemblyCase{"ByteByByte",
                     [] {
                       std::vector<Bytes> r;
                       for (uint8_t b : kFrame) r.push_back({b});
                       return r;
                     }(),
                     {kFrame}, false},
        AssemblyCase{"LittleEndianLen", {responseFrame(0, kBalance, true)}, {responseFrame(0, kBalance, true)}, false},
        AssemblyCase{"TwoFramesInOneRead", {cat({kOther, kFrame})}, {kOther, kFrame}, false},
        AssemblyCase{"NoiseBeforeFrame", {cat({{0xFF, 0x13, 0x7E}, kFrame})}, {kFrame}, true},
        AssemblyCase{"LengthOutOfRange", {cat({{0x02, 0xFF, 0xF0, 0x11}, kFrame})}, {kFrame}, true},
        // A start byte with a length in range is a frame still arriving:
        // the receiver waits (the next command's clearing step drops it).
        AssemblyCase{"FalseStartKeepsWaiting", {cat({{0x02, 0x00, 0x40, 0x33}, kFrame})}, {}, false},
        // A deduction record whose remaining balance (66,048) and counter
        // hold 02 00 00 00, a well-formed empty frame: the answer still
        // arriving in two pieces comes out whole.
        AssemblyCase{"RecordHoldingAShortFrameFedInPieces",
                     {slice(kRecordFrame, 0, 50), slice(kRecordFrame, 50, kRecordFrame.size())},
                     {kRecordFrame}, false},
        AssemblyCase{"RecordHoldingAShortFrameByteByByte",
                     [] {
                       std::vector<Bytes> r;
                       // After 45 of the 52 bytes the inner short frame is complete while the
                       // outer one is not, so delivering the first thing that fits would cut the
                       // record apart.
                       for (uint8_t b : kRecordFrame) r.push_back({b});
                       return r;
                     }(),
                     {kRecordFrame}, false},
        AssemblyCase{"CorruptedFrameStillDelivered",
                     {[] {
                       Bytes f = kFrame;
                       // Flipping one bit of the last byte makes the LRC wrong and leaves the
                       // length intact. The assembler cuts by length and does not judge the LRC;
                       // that is left to DecodeResponse.
                       f.back() ^= 0x01;
                       return f;
                     }()},
                     {[] {
                       Bytes f = kFrame;
                       f.back() ^= 0x01;
                       return f;
                     }()},
                     false},
        AssemblyCase{"LongerReadingOfLenWins", {slice(kLong, 0, 300), slice(kLong, 300, kLong.size())}, {kLong},
                     false}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(ReaderProtocol, ReceiverStartsAfreshAfterReset) {
  FrameAssembler a;
  (void)a.Feed(kFrame.data(), 5);
  // Without the reset the 8 bytes of kOther would be added to the 5 already held. That makes 13 of
  // the 21 bytes kFrame needs, and no frame would come out.
  a.Reset();
  auto out = a.Feed(kOther.data(), kOther.size());
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0], kOther);
}

TEST(ReaderProtocol, ResponsesAreCheckedByLrc) {
  auto [r, err] = DecodeResponse(responseFrame(0, kBalance));
  ASSERT_FALSE(err);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.data, kBalance);
  EXPECT_EQ(StatusOf(r.data), "000000");

  Bytes bad = responseFrame(0, kBalance);
  const uint8_t right = bad.back();
  bad.back() = 7;
  // The received value comes first and the computed one second, both in decimal. For this frame
  // the computed LRC is 0x2B, so the text reads "invalid LRC (7 != 43)".
  EXPECT_EQ(DecodeResponse(bad).err, "invalid LRC (7 != " + std::to_string(right) + ")");
  // The LRC of this frame is right, but a length of zero leaves no room for a response code, so it
  // cannot be decoded.
  EXPECT_TRUE(DecodeResponse(Bytes{0x02, 0x00, 0x00, 0x00}).err);
  // A status takes three bytes; with fewer the result is empty, not a shortened status.
  EXPECT_EQ(StatusOf({0x01, 0x10}), "");
}

TEST(ReaderProtocol, DatesArePackedBcdInLocalTime) {
  const SysTime t = localTime(2026, 12, 14, 15, 30, 0);
  const auto bcd = EncodeDateTime(t);
  // Two decimal digits per byte in the order day, month, century, year, hour, minute, second. The
  // round trip below is exact because t has no fraction of a second.
  EXPECT_EQ(Hex(bcd.data(), bcd.size()), "14122026153000");
  auto [back, err] = ParseDateTime(bcd.data());
  ASSERT_FALSE(err);
  EXPECT_EQ(back, t);

  // 1A has a half-byte above 9. In noSuchDay every half-byte is a digit, but 31 February does not
  // exist, so the calendar has to be checked as well.
  const uint8_t notDigits[7] = {0x1A, 0x12, 0x20, 0x26, 0x15, 0x30, 0x00};
  const uint8_t noSuchDay[7] = {0x31, 0x02, 0x20, 0x26, 0x15, 0x30, 0x00};
  EXPECT_TRUE(ParseDateTime(notDigits).err);
  EXPECT_TRUE(ParseDateTime(noSuchDay).err);
  // Years the clock cannot hold are refused, not wrapped.
  const uint8_t farFuture[7] = {0x31, 0x12, 0x99, 0x99, 0x23, 0x59, 0x59};
  const uint8_t yearOne[7] = {0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  EXPECT_TRUE(ParseDateTime(farFuture).err);
  EXPECT_TRUE(ParseDateTime(yearOne).err);
}

// The 23 bytes that card and QR records share: status and type (4), MID (8), TID (4) and date (7).
// The offsets used in the tests below count from here.
Bytes recordHead(uint8_t type) {
  Bytes d{0x00, 0x00, 0x00, type};
  for (int i = 0; i < 8; ++i) d.push_back(uint8_t(0x10 + i));  // MID
  for (int i = 0; i < 4; ++i) d.push_back(uint8_t(0xA0 + i));  // TID
  const auto when = EncodeDateTime(localTime(2026, 1, 2, 3, 4, 5));
  d.insert(d.end(), when.begin(), when.end());
  return d;
}

TEST(ReaderProtocol, CardDeductionRecord) {
  Bytes d = recordHead(2);
  for (int i = 0; i < 8; ++i) d.push_back(uint8_t(0x60 + i));  // card number
  PutBigEndian(d, 15000, 4);
  PutBigEndian(d, 85000, 4);
  PutBigEndian(d, 42, 4);
  d.insert(d.end(), {0xDE, 0xAD});
  auto [t, err] = ParseDeductRecord(d);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(t.CardType.String(), "MANDIRI eMoney Card");
  EXPECT_EQ(t.MID, "1011121314151617");
  EXPECT_EQ(t.TID, "a0a1a2a3");
  EXPECT_EQ(t.DateTime, localTime(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ(t.CardNumber, "6061626364656667");
  EXPECT_EQ(t.DeductAmount, 15000u);
  EXPECT_EQ(t.RemainBalance, 85000u);
  EXPECT_EQ(t.Counter, 42u);
  EXPECT_EQ(t.TransactionLog, "dead");
  // Raw leaves out the three status bytes, which are the first six hex digits.
  EXPECT_EQ(t.Raw, Hex(d).substr(6));
  EXPECT_TRUE(t.OrderId.empty());

  // The counter occupies bytes 39 to 42, so a cut at 40 leaves one byte of it.
  d.resize(40);
  EXPECT_TRUE(ParseDeductRecord(d).err);
}

TEST(ReaderProtocol, QrPaymentRecord) {
  Bytes d = recordHead(kCardTypeQR);
  d.push_back(3);  // QR payment type
  PutBigEndian(d, 7000, 4);
  for (int i = 0; i < 22; ++i) d.push_back(uint8_t(i));  // order id
  for (int i = 0; i < 36; ++i) d.push_back(uint8_t(0x80 + i));  // transaction id
  d.push_back(0xEE);  // not read
  d.insert(d.end(), {0x01, 0x02});
  auto [t, err] = ParseDeductRecord(d);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(t.CardType.String(), "QR Payment");
  EXPECT_EQ(t.QRPaymentType, 3);
  EXPECT_EQ(t.DeductAmount, 7000u);
  // After the 23-byte head come the payment type at 23 and the amount at 24 to 27. The order id
  // therefore takes 28 to 49, the transaction id 50 to 85, and RFU starts at 87, after the skipped
  // byte.
  EXPECT_EQ(t.OrderId, Hex(slice(d, 28, 50)));
  EXPECT_EQ(t.OrderId.size(), 44u);
  EXPECT_EQ(t.TransactionId, Hex(slice(d, 50, 86)));
  EXPECT_EQ(t.RFU, "0102");
  EXPECT_TRUE(t.CardNumber.empty());
}

TEST(ReaderProtocol, CardTypeNames) {
  const std::pair<int, const char*> table[] = {
      {0, "Unknown"}, {1, "Rozidid Prepaid Card"}, {2, "MANDIRI eMoney Card"}, {3, "BRI BRIZZI Card"},
      {4, "BNI Tapcash Card"}, {5, "BCA FLAZZ Card"}, {6, "DKI JakCard"}, {7, "NOBU Card"},
      {8, "MEGA MegaCash Card"}, {9, "QR Payment"}, {65, "A"}, {77, "Mifare"}, {10, "Invalid CardType"},
      {255, "Invalid CardType"}};
  // The code is kept as an int so that a failure prints a number; a uint8_t would be printed as a
  // character.
  for (const auto& [code, name] : table) EXPECT_EQ(CardType{uint8_t(code)}.String(), name) << code;
}

}  // namespace
}  // namespace manless::paymentreader
