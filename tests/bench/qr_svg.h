// QR codes for the bench page, made by libqrencode and drawn as SVG.
#pragma once

#include <string>

namespace manless::bench {

// An SVG of `text` as a QR code (8-bit mode, error correction level M, the
// smallest version that holds it) with a four-module quiet zone; empty with
// `error` set when the text cannot be encoded (empty or too long).
std::string QrSvg(const std::string& text, std::string* error = nullptr);

}  // namespace manless::bench
