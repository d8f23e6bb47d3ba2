/*
 * Encodes text as a QR code and draws it as a self-contained SVG, one unit square per dark module.
 * Failure is an empty return value, with the reason in error if the caller passed one.
 */
#include "qr_svg.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>

namespace manless::bench {

std::string QrSvg(const std::string& text, std::string* error) {
  if (text.empty()) {
    if (error) *error = "nothing to encode";
    return "";
  }
  // Version 0 lets the library pick the smallest symbol that fits. The result is owned here and
  // must be freed.
  QRcode* qr = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                 0, QR_ECLEVEL_M);
  if (!qr) {
    if (error) *error = std::string("QR encoding failed: ") + std::strerror(errno);
    return "";
  }
  // Four light modules surround the symbol on each side: width 21 gives size 29.
  const int quiet = 4, width = qr->width, size = width + 2 * quiet;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // Bit 0 of each cell is the dark module.
      if (qr->data[y * width + x] & 1)
        path += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h1v1h-1z";
    }
  }
  QRcode_free(qr);
  std::string n = std::to_string(size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + n + " " + n +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + n + "\" height=\"" + n +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

}  // namespace manless::bench
