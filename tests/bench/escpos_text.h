// Reads back a print job (the ESC/POS bytes a printer received) as the paper
// would show it: text lines with their alignment and weight, QR symbols with
// their content, feeds and cuts. The bench page draws tickets and receipts
// from this; commands it does not know are kept as visible markers, never
// guessed at.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace manless::bench {

struct PaperItem {
  enum class Kind { kText, kQr, kCut, kUnknown };
  Kind kind = Kind::kText;
  std::string text;  // a text line (UTF-8), a QR symbol's content, or an unknown command in hex
  std::string align = "left";  // "left", "center", "right"
  bool bold = false;
  int qrModule = 0;  // dots per QR module
};

struct Paper {
  std::vector<PaperItem> items;
  bool upsideDown = false;
  int leftMarginDots = 0, areaWidthDots = 0;  // 1/180 inch units
};

// Decodes a job. Text bytes are code page 437 (table 0, the only one the
// gate selects) and come out as UTF-8; an unfinished last line is kept.
Paper DecodeEscPos(const std::string& bytes);

// The paper as JSON for the page: {"items":[{"kind":"text","text":..,"align":..,"bold":..},
// {"kind":"qr","text":..,"module":..},{"kind":"cut"},{"kind":"unknown","text":..}], ...}.
nlohmann::json PaperJson(const Paper& paper);

// Plain text of the paper (QR symbols as "[QR: content]"), for the terminal.
std::string PaperText(const Paper& paper);

}  // namespace manless::bench
