/*
 * Formats argument lists into text by Go's rules, on top of printf and to_chars. SprintfArgs walks
 * the format once and takes the next argument at each verb: number verbs go through formatNumber,
 * the others through FmtArg::ToString and, except for %q, pad. SprintArgs uses no format and only
 * decides where a blank goes. A bad format or a missing argument shows as a marker in the result
 * instead of failing the call.
 */
#include "foundation/format.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace manless {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Magnitude, so that negative values choose their form as positive ones do: 0.00001 gives
  // "1e-05", 0.8 stays "0.8". Zero is left out of the small case, or it would print with an
  // exponent.
  double a = std::fabs(v);
  // Go switches to exponent form for very large or small magnitudes.
  auto fmt = (a != 0 && (a < 1e-4 || a >= 1e21)) ? std::chars_format::scientific
                                                 : std::chars_format::fixed;
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  // to_chars writes no terminating null, so the end must come from res.ptr.
  return std::string(buf, res.ptr);
}

std::string FmtArg::ToString() const {
  switch (kind) {
    case Kind::Text: return text;
    case Kind::Int: return std::to_string(i);
    case Kind::Uint: return std::to_string(u);
    case Kind::Float: return FormatFloat(f);
    case Kind::Bool: return b ? "true" : "false";
  }
  return text;
}

namespace {

// The argument's kind picks the length modifier, so printf always gets the type it expects. Spec
// "05" with the Int 42 gives "00042". A text or bool under a number verb comes back in its default
// form, without padding.
std::string formatNumber(const FmtArg& a, const std::string& spec, char verb) {
  char buf[128];
  std::string f = "%" + spec;
  switch (verb) {
    case 'd':
      if (a.kind == FmtArg::Kind::Int) {
        f += PRId64;
        std::snprintf(buf, sizeof buf, f.c_str(), a.i);
      } else if (a.kind == FmtArg::Kind::Uint) {
        f += PRIu64;
        std::snprintf(buf, sizeof buf, f.c_str(), a.u);
      } else if (a.kind == FmtArg::Kind::Float) {
        // The cast drops the fraction: 2.9 prints as 2.
        f += PRId64;
        std::snprintf(buf, sizeof buf, f.c_str(), static_cast<int64_t>(a.f));
      } else {
        return a.ToString();
      }
      return buf;
    case 'f':
    case 'g':
    case 'e': {
      double v = a.kind == FmtArg::Kind::Float  ? a.f
                 : a.kind == FmtArg::Kind::Int  ? static_cast<double>(a.i)
                 : a.kind == FmtArg::Kind::Uint ? static_cast<double>(a.u)
                                                : 0.0;
      if (a.kind == FmtArg::Kind::Text || a.kind == FmtArg::Kind::Bool) return a.ToString();
      f += verb;
      std::snprintf(buf, sizeof buf, f.c_str(), v);
      return buf;
    }
    case 'x':
    case 'X':
      if (a.kind == FmtArg::Kind::Int || a.kind == FmtArg::Kind::Uint) {
        f += verb == 'x' ? PRIx64 : PRIX64;
        // A negative Int shows its 64-bit two's complement: -1 prints sixteen f digits.
        std::snprintf(buf, sizeof buf, f.c_str(), a.kind == FmtArg::Kind::Int
                                                       ? static_cast<uint64_t>(a.i)
                                                       : a.u);
        return buf;
      }
      return a.ToString();
    default:
      return a.ToString();
  }
}

// Never shortens: "abc" with spec "-5" gets two blanks after it, with "5" two before it. Width
// counts bytes.
std::string pad(std::string s, const std::string& spec) {
  // width for %s / %v / %t: "-" left-aligns
  bool left = !spec.empty() && spec[0] == '-';
  size_t w = 0;
  for (char c : spec)
    if (c >= '0' && c <= '9') w = w * 10 + static_cast<size_t>(c - '0');
  if (s.size() >= w) return s;
  return left ? s + std::string(w - s.size(), ' ') : std::string(w - s.size(), ' ') + s;
}

}  // namespace

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    size_t j = i + 1;
    std::string spec;
    while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos)
      spec += format[j++];
    // The format ended before a verb: "50%" gives "50%!(NOVERB)".
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    // Leaves i on the verb, so the loop's increment steps past it.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    // "%d" without an argument gives "%!d(MISSING)" and the rest of the format still prints.
    // Surplus arguments are ignored.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 'd':
      case 'f':
      case 'g':
      case 'e':
      case 'x':
      case 'X':
        out += formatNumber(a, spec, verb);
        break;
      case 'q':
        out += '"' + a.ToString() + '"';
        break;
      default:  // v, s, t
        out += pad(a.ToString(), spec);
        break;
    }
  }
  return out;
}

std::string SprintArgs(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // "a", 1, 2 joins to "a1 2".
    if (i > 0 && args[i].kind != FmtArg::Kind::Text && args[i - 1].kind != FmtArg::Kind::Text)
      out += ' ';
    out += args[i].ToString();
  }
  return out;
}

}  // namespace manless
