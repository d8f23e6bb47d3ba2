/*
 * Decodes a print job in one pass over its bytes into paper items, which two further functions
 * render as JSON or plain text. Printable bytes gather in a line buffer, while commands change
 * state, add an item or both. The buffered line has to become an item before a cut, QR symbol,
 * feed or unknown marker is added, or the items would leave paper order. Command handlers move the
 * shared read position past what they consume, which keeps the loop advancing.
 */
#include "escpos_text.h"

#include <iconv.h>

#include <cstdio>

namespace manless::bench {

namespace {

// Code page 437 to UTF-8 through glibc iconv; a byte it cannot map becomes '?'.
std::string cp437ToUtf8(const std::string& in) {
  // Pure ASCII reads the same in UTF-8, so such text needs no converter.
  bool ascii = true;
  for (unsigned char c : in) ascii = ascii && c < 0x80;
  if (ascii) return in;
  iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  std::string out;
  // One byte per call confines a failure to that byte, so its neighbours still come out; 0x82, for
  // example, becomes the two bytes C3 A9.
  for (char ch : in) {
    char src[1] = {ch};
    char dst[8];
    char* ip = src;
    char* op = dst;
    size_t il = 1, ol = sizeof dst;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
      out += '?';
    else
      out.append(dst, static_cast<size_t>(op - dst));
  }
  iconv_close(cd);
  return out;
}

std::string hex(const std::string& bytes, size_t from, size_t n) {
  std::string out;
  char buf[4];
  for (size_t i = from; i < from + n && i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(bytes[i]));
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// Holds a reference to the caller's bytes, so they must outlive it, and serves for one run because
// run() moves the paper out.
class Decoder {
 public:
  explicit Decoder(const std::string& b) : b_(b) {}

  Paper run() {
    while (i_ < b_.size()) {
      unsigned char c = static_cast<unsigned char>(b_[i_]);
      if (c == 0x0A) {
        flushLine(true);
        ++i_;
      } else if (c == 0x1B) {
        esc();
      } else if (c == 0x1D) {
        gs();
      } else if (c < 0x20) {
        // Any other control byte, such as 0x0D, ends the line in progress and gets its own marker.
        unknown(1);
      } else {
        // A line keeps the alignment and weight in force at its first
        // character; a change in mid-line applies from the next line.
        if (line_.empty()) {
          lineAlign_ = align_;
          lineBold_ = bold_;
        }
        line_ += static_cast<char>(c);
        ++i_;
      }
    }
    flushLine(false);
    return std::move(paper_);
  }

 private:
  bool has(size_t n) const { return i_ + n <= b_.size(); }
  unsigned char at(size_t k) const { return static_cast<unsigned char>(b_[i_ + k]); }

  // With force, an empty buffer still yields a blank line, so two line feeds in a row show one.
  // That line takes the current settings, since no first character fixed any.
  void flushLine(bool force) {
    if (!force && line_.empty()) return;
    PaperItem item;
    item.text = cp437ToUtf8(line_);
    item.align = line_.empty() ? align_ : lineAlign_;
    item.bold = line_.empty() ? bold_ : lineBold_;
    paper_.items.push_back(std::move(item));
    line_.clear();
    lineAlign_.clear();
    lineBold_ = false;
  }

  // n must not pass the end of the bytes, since i_ moves by all of it; callers pass 1 inside the
  // loop, 2 after has(2), or the exact remainder.
  void unknown(size_t n) {
    flushLine(false);
    PaperItem item;
    item.kind = PaperItem::Kind::kUnknown;
    item.text = hex(b_, i_, n);
    paper_.items.push_back(std::move(item));
    i_ += n;
  }

  void esc() {
    // A command cut off by the end of the job puts all remaining bytes into one marker, which ends
    // the loop.
    if (!has(2)) return unknown(b_.size() - i_);
    unsigned char cmd = at(1);
    switch (cmd) {
      case '@':  // initialise
        align_ = "left";
        bold_ = false;
        i_ += 2;
        return;
      case 'E':
      case 'a':
      case '{':
      case 't':
      case 'd':
        break;
      case 'm':
      case 'i':
        flushLine(false);
        paper_.items.push_back(PaperItem{PaperItem::Kind::kCut, "", "left", false, 0});
        i_ += 2;
        return;
      default:
        return unknown(2);
    }
    if (!has(3)) return unknown(b_.size() - i_);
    unsigned char n = at(2);
    if (cmd == 'E') {
      // Only the lowest bit counts: 1 and 49 ('1') switch bold on, 0 and 48 ('0') switch it off.
      bold_ = (n & 1) != 0;
    } else if (cmd == 'a') {
      if (n == 0 || n == '0') align_ = "left";
      else if (n == 1 || n == '1') align_ = "center";
      else if (n == 2 || n == '2') align_ = "right";
    } else if (cmd == '{') {
      paper_.upsideDown = (n & 1) != 0;
    } else if (cmd == 'd') {
      // Print what is buffered, then feed n blank lines.
      flushLine(false);
      for (int k = 0; k < n; ++k) paper_.items.push_back(PaperItem{PaperItem::Kind::kText, "", align_, false, 0});
    }
    // 't' (character table): the gate always selects table 0.
    i_ += 3;
  }

  void gs() {
    if (!has(2)) return unknown(b_.size() - i_);
    unsigned char cmd = at(1);
    if (cmd == 'L' || cmd == 'W') {
      if (!has(4)) return unknown(b_.size() - i_);
      // Low byte first: 0x40 0x01 gives 64 + 256 = 320 dots.
      int v = at(2) | (at(3) << 8);
      (cmd == 'L' ? paper_.leftMarginDots : paper_.areaWidthDots) = v;
      i_ += 4;
      return;
    }
    if (cmd == 'V') {  // cut, GS V m [n]
      if (!has(3)) return unknown(b_.size() - i_);
      flushLine(false);
      paper_.items.push_back(PaperItem{PaperItem::Kind::kCut, "", "left", false, 0});
      // Modes 65 and 66 carry one more byte, which must be skipped or it would be read as text or
      // a command.
      i_ += (at(2) == 65 || at(2) == 66) && has(4) ? 4 : 3;
      return;
    }
    if (cmd == '(' && has(5) && at(2) == 'k') {
      size_t len = at(3) | (at(4) << 8);
      // len counts the bytes after the five-byte header, so a length field of 03 00 consumes 8 in
      // total. Below 2 there would be no cn and fn for qrFunction to read.
      if (!has(5 + len) || len < 2) return unknown(b_.size() - i_);
      qrFunction(b_.substr(i_ + 5, len));
      i_ += 5 + len;
      return;
    }
    unknown(2);
  }

  // GS ( k: cn fn [parameters]; cn 49 is the QR symbol.
  void qrFunction(const std::string& p) {
    unsigned char cn = static_cast<unsigned char>(p[0]), fn = static_cast<unsigned char>(p[1]);
    if (cn != 49) return;
    // Functions 67 and 80 only store values, and these stay, so a repeated function 81 prints the
    // same symbol again.
    if (fn == 67 && p.size() >= 3) qrModule_ = static_cast<unsigned char>(p[2]);
    if (fn == 80 && p.size() >= 3) qrData_ = p.substr(3);
    if (fn == 81) {
      flushLine(false);
      PaperItem item;
      item.kind = PaperItem::Kind::kQr;
      item.text = qrData_;
      item.align = align_;
      item.qrModule = qrModule_;
      paper_.items.push_back(std::move(item));
    }
  }

  const std::string& b_;
  size_t i_ = 0;
  Paper paper_;
  std::string line_;
  std::string align_ = "left", lineAlign_;
  bool bold_ = false, lineBold_ = false;
  std::string qrData_;
  int qrModule_ = 3;
};

const char* kindName(PaperItem::Kind k) {
  switch (k) {
    case PaperItem::Kind::kText: return "text";
    case PaperItem::Kind::kQr: return "qr";
    case PaperItem::Kind::kCut: return "cut";
    case PaperItem::Kind::kUnknown: return "unknown";
  }
  return "unknown";
}

}  // namespace

Paper DecodeEscPos(const std::string& bytes) { return Decoder(bytes).run(); }

nlohmann::json PaperJson(const Paper& paper) {
  // Starting from an array makes a paper without items give [] rather than null.
  nlohmann::json items = nlohmann::json::array();
  for (const auto& it : paper.items) {
    nlohmann::json j = {{"kind", kindName(it.kind)}};
    if (it.kind == PaperItem::Kind::kText) {
      j["text"] = it.text;
      j["align"] = it.align;
      j["bold"] = it.bold;
    } else if (it.kind == PaperItem::Kind::kQr) {
      j["text"] = it.text;
      j["align"] = it.align;
      j["module"] = it.qrModule;
    } else if (it.kind == PaperItem::Kind::kUnknown) {
      j["text"] = it.text;
    }
    items.push_back(std::move(j));
  }
  return {{"items", items},
          {"upside_down", paper.upsideDown},
          {"left_margin_dots", paper.leftMarginDots},
          {"area_width_dots", paper.areaWidthDots}};
}

std::string PaperText(const Paper& paper) {
  std::string out;
  for (const auto& it : paper.items) {
    switch (it.kind) {
      case PaperItem::Kind::kText: out += it.text + "\n"; break;
      case PaperItem::Kind::kQr: out += "[QR: " + it.text + "]\n"; break;
      case PaperItem::Kind::kCut: out += "--- cut ---\n"; break;
      case PaperItem::Kind::kUnknown: out += "[command " + it.text + "]\n"; break;
    }
  }
  return out;
}

}  // namespace manless::bench
