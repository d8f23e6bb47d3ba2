/*
 * Turns commands into request frames and the reader's bytes back into checked answers and records.
 * A request is built in one step. On the way back the assembler collects bytes until a frame is
 * whole, decoding checks and strips the framing, and the record parser reads fields at fixed
 * offsets that count from the first status byte. The only state kept between calls is the
 * assembler's buffer, which has no lock of its own, so its callers must take turns.
 */
#include "payment/reader_protocol.h"

#include <algorithm>
#include <ctime>

#include "foundation/format.h"
#include "foundation/timeutil.h"

namespace manless::paymentreader {

// The code comes straight off the line, so a byte without a case gets a fixed text and not an
// error. Record parsing uses this text in its message about a short record.
std::string CardType::String() const {
  switch (code) {
    case 0: return "Unknown";
    case 1: return "Rozidid Prepaid Card";
    case 2: return "MANDIRI eMoney Card";
    case 3: return "BRI BRIZZI Card";
    case 4: return "BNI Tapcash Card";
    case 5: return "BCA FLAZZ Card";
    case 6: return "DKI JakCard";
    case 7: return "NOBU Card";
    case 8: return "MEGA MegaCash Card";
    case 9: return "QR Payment";
    case 65: return "A";
    case 77: return "Mifare";
    default: return "Invalid CardType";
  }
}

std::string Hex(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0F]);
  }
  return out;
}

namespace {

// Returns -1 for a character that is no hexadecimal digit, which a real digit value (0 to 15)
// cannot be mistaken for.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Bytes> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return {{}, Err("encoding/hex: odd length hex string")};
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The offending character is not quoted: the text may be a secret.
      return {{}, Err(Sprintf("encoding/hex: invalid byte at offset %d", hi < 0 ? i : i + 1))};
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return {std::move(out), {}};
}

uint8_t Lrc(const uint8_t* data, size_t len) {
  uint8_t x = 0;
  for (size_t i = 0; i < len; ++i) x ^= data[i];
  return x;
}

Bytes BuildRequest(const std::array<uint8_t, 3>& cmd, const Bytes& data) {
  Bytes frame;
  frame.reserve(data.size() + 7);
  frame.push_back(0x02);
  // LEN counts the three command bytes and the data, but not STX, LEN itself or the LRC. Command
  // ef 01 05 without data becomes 02 00 03 ef 01 05 e8.
  PutBigEndian(frame, 3 + data.size(), 2);
  frame.insert(frame.end(), cmd.begin(), cmd.end());
  frame.insert(frame.end(), data.begin(), data.end());
  // Starts after STX, so the LRC covers LEN, command and data. The receiving side checks the same
  // range.
  frame.push_back(Lrc(frame.data() + 1, frame.size() - 1));
  return frame;
}

namespace {

// The LEN values a frame starting at buf[pos] may have, smallest first.
std::vector<size_t> lengthCandidates(const Bytes& buf, size_t pos) {
  // Reads two bytes past pos, so the caller must have at least three bytes there.
  const size_t be = size_t(buf[pos + 1]) << 8 | buf[pos + 2];
  const size_t le = size_t(buf[pos + 2]) << 8 | buf[pos + 1];
  std::vector<size_t> out;
  // LEN bytes 00 10 read as 16 or 4096, and only 16 is within the limit. Bytes 01 01 read as 257
  // both ways and give one candidate.
  for (size_t c : {std::min(be, le), std::max(be, le)}) {
    if (c <= kMaxFrameLen && (out.empty() || out.back() != c)) out.push_back(c);
  }
  return out;
}

bool lrcMatches(const Bytes& buf, size_t pos, size_t total) {
  return Lrc(buf.data() + pos + 1, total - 2) == buf[pos + total - 1];
}

}  // namespace

FrameAssembler::Output FrameAssembler::Feed(const uint8_t* data, size_t len) {
  Output out;
  buf_.insert(buf_.end(), data, data + len);
  auto take = [&](size_t skip, size_t total) {
    out.frames.emplace_back(buf_.begin() + long(skip), buf_.begin() + long(skip + total));
    buf_.erase(buf_.begin(), buf_.begin() + long(skip + total));
  };
  for (;;) {
    // Without any STX the search ends at the end of the buffer, and everything collected so far is
    // dropped as noise.
    const auto stx = std::find(buf_.begin(), buf_.end(), uint8_t{0x02});
    if (stx != buf_.begin()) {
      const size_t skipped = size_t(stx - buf_.begin());
      out.notes.push_back(Sprintf("discarded %d bytes before a frame start: %s", skipped,
                                  Hex(buf_.data(), std::min<size_t>(skipped, 64))));
      buf_.erase(buf_.begin(), stx);
    }
    if (buf_.size() < 3) break;

    const auto candidates = lengthCandidates(buf_, 0);
    if (candidates.empty()) {
      out.notes.push_back(Sprintf("frame length %s out of range, resynchronising", Hex(buf_.data() + 1, 2)));
      // Drops only the STX, since the bytes after it may already hold the start of a real frame.
      buf_.erase(buf_.begin());
      continue;
    }
    bool incomplete = false;
    size_t good = 0;
    for (size_t c : candidates) {
      // The 4 is STX, two LEN bytes and the LRC. Candidates come smallest first, so when this one
      // has not fully arrived, a larger one has not either.
      if (buf_.size() < c + 4) {
        incomplete = true;
        break;
      }
      if (lrcMatches(buf_, 0, c + 4)) {
        good = c + 4;
        break;
      }
    }
    if (good) {
      take(0, good);
      continue;
    }
    // A wrong LRC on the shorter reading is not final while the longer one may still be arriving:
    // with LEN bytes 00 01, five bytes that fail the check wait for 260.
    if (!incomplete) {
      // Whole by its length but corrupted: hand it on so that the waiting
      // command fails at once instead of timing out.
      take(0, candidates.front() + 4);
      continue;
    }
    // Still arriving. A shorter frame that seems to sit inside it is part
    // of its data (a record may well hold 02 00 00 00), never a reason to
    // give it up; a start byte that was noise is dropped by the clearing
    // step before the next command.
    break;
  }
  return out;
}

Result<Response> DecodeResponse(const Bytes& frame) {
  // A frame with LEN 0 is four bytes long and passes through the assembler, but has no response
  // code to read.
  if (frame.size() < 5) return {{}, Err(Sprintf("invalid frame length (%d bytes)", frame.size()))};
  const uint8_t received = frame.back();
  // Checked again here because the assembler also hands on frames whose LRC is wrong.
  const uint8_t computed = Lrc(frame.data() + 1, frame.size() - 2);
  if (received != computed) return {{}, Err(Sprintf("invalid LRC (%d != %d)", received, computed))};
  Response r;
  r.code = frame[3];
  r.data.assign(frame.begin() + 4, frame.end() - 1);
  return {std::move(r), {}};
}

// The empty text differs from "000000", so an answer too short for a status cannot pass as
// success.
std::string StatusOf(const Bytes& data) { return data.size() < 3 ? std::string() : Hex(data.data(), 3); }

std::array<uint8_t, 7> EncodeDateTime(SysTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Puts one decimal digit in each nibble: 37 becomes 0x37. The year takes two bytes, so 2024 is
  // sent as 20 24.
  auto bcd = [](int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); };
  const int year = tm.tm_year + 1900;
  return {bcd(tm.tm_mday), bcd(tm.tm_mon + 1), bcd(year / 100), bcd(year % 100),
          bcd(tm.tm_hour), bcd(tm.tm_min), bcd(tm.tm_sec)};
}

Result<SysTime> ParseDateTime(const uint8_t* bcd) {
  int v[7];
  for (int i = 0; i < 7; ++i) {
    const int hi = bcd[i] >> 4, lo = bcd[i] & 0x0F;
    if (hi > 9 || lo > 9) return {{}, Err("parsing time \"" + Hex(bcd, 7) + "\": not a decimal date")};
    v[i] = hi * 10 + lo;
  }
  // A year the clock's nanosecond count cannot hold (the BCD allows 0 to 9999).
  const int year = v[2] * 100 + v[3];
  if (!DateYearInRange(year)) return {{}, Err("parsing time \"" + Hex(bcd, 7) + "\": date out of range")};
  std::tm tm{};
  tm.tm_mday = v[0];
  tm.tm_mon = v[1] - 1;
  tm.tm_year = year - 1900;
  tm.tm_hour = v[4];
  tm.tm_min = v[5];
  tm.tm_sec = v[6];
  // Lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  // Copied first because mktime rewrites its argument in place, and the comparison needs the
  // fields as received.
  const std::tm want = tm;
  const std::time_t tt = std::mktime(&tm);
  // mktime moves an impossible date (31 February, hour 25) to another one.
  if (tt == std::time_t(-1) || tm.tm_mday != want.tm_mday || tm.tm_mon != want.tm_mon ||
      tm.tm_year != want.tm_year || tm.tm_hour != want.tm_hour || tm.tm_min != want.tm_min ||
      tm.tm_sec != want.tm_sec) {
    return {{}, Err("parsing time \"" + Hex(bcd, 7) + "\": date out of range")};
  }
  return {std::chrono::system_clock::from_time_t(tt), {}};
}

uint32_t BigEndian32(const uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would run
  // into the sign bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void PutBigEndian(Bytes& out, uint64_t value, int bytes) {
  // Bits above the requested width are dropped. 50000 in four bytes gives 00 00 c3 50.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

Result<Transaction> ParseDeductRecord(const Bytes& data) {
  // 23 bytes reach to the end of the date (offset 16, seven bytes), so the card type can be read
  // before the full length is known.
  if (data.size() < 23) return {{}, Err(Sprintf("deduction record too short (%d bytes)", data.size()))};
  const uint8_t* d = data.data();
  Transaction t;
  t.CardType = CardType{d[3]};
  // Each minimum ends with the last fixed field: 50 + 36 = 86 for the QR transaction id, 39 + 4 =
  // 43 for the card counter.
  const size_t need = t.CardType.code == kCardTypeQR ? 86 : 43;
  if (data.size() < need) {
    return {{}, Err(Sprintf("deduction record too short for %s (%d bytes)", t.CardType.String(), data.size()))};
  }
  auto [when, err] = ParseDateTime(d + 16);
  // An unreadable date rejects the whole record, amount included; a deduction then turns to the
  // last-transaction lookup.
  if (err) return {{}, err};
  t.Raw = Hex(d + 3, data.size() - 3);
  t.MID = Hex(d + 4, 8);
  t.TID = Hex(d + 12, 4);
  t.DateTime = when;
  if (t.CardType.code == kCardTypeQR) {
    t.QRPaymentType = d[23];
    t.DeductAmount = BigEndian32(d + 24);
    t.OrderId = Hex(d + 28, 22);
    t.TransactionId = Hex(d + 50, 36);
    if (data.size() > 87) t.RFU = Hex(d + 87, data.size() - 87);
  } else {
    t.CardNumber = Hex(d + 23, 8);
    t.DeductAmount = BigEndian32(d + 31);
    t.RemainBalance = BigEndian32(d + 35);
    t.Counter = BigEndian32(d + 39);
    // Empty when the record is exactly 43 bytes long.
    t.TransactionLog = Hex(d + 43, data.size() - 43);
  }
  return {std::move(t), {}};
}

}  // namespace manless::paymentreader
