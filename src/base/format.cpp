/*
 * Implements printf-style formatting with Go's verbs, reporting mistakes inside the output instead
 * of failing. FormatV scans the format once, fills a Spec for each verb and hands it with the next
 * argument to FormatOne, which picks a formatter by verb and argument kind. The formatters build
 * an unpadded body, sign and prefix included, and Pad then applies the width. Arguments are
 * consumed strictly left to right, also by '*', and the errors behind %w are collected for the
 * caller on the way.
 */
#include "base/format.h"

#include "base/hex.h"
#include "base/unicode.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace velto {

namespace {

// One parsed verb with its flags. A width or prec of -1 means not given, which differs from 0:
// %.0f prints no decimals, while %f falls back to six.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// The code point at s[i] and its width; -1 (width 1) for a byte that starts no valid sequence.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
  unicode::DecodedRune d = unicode::DecodeRune(s.substr(i));
  // A real U+FFFD in the text is three bytes wide, so only width 1 marks a broken byte.
  if (d.rune == unicode::kRuneError && d.width == 1) return {-1, 1};
  return {static_cast<int32_t>(d.rune), d.width};
}

void AppendRune(std::string& out, int32_t cp) { unicode::AppendRune(out, static_cast<char32_t>(cp)); }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += DecodeRune(s, i).second;
  return n;
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(int32_t cp) {
  if (cp == ' ') return true;
  switch (u_charType(cp)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int k = digits - 1; k >= 0; k--) out.push_back(hex::kLower[(v >> (4 * k)) & 0xF]);
}

void QuoteRuneInto(std::string& out, int32_t cp, char quote) {
  // Tested before IsPrint, since the quote and the backslash are printable and would go out bare.
  // Only the active quote is escaped: an apostrophe stays as it is inside double quotes.
  if (cp == quote || cp == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(cp));
    return;
  }
  if (IsPrint(cp)) {
    AppendRune(out, cp);
    return;
  }
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (cp < ' ' || cp == 0x7F) {
    AppendHexEscape(out, 'x', static_cast<uint32_t>(cp), 2);
  } else if (cp < 0x10000) {
    AppendHexEscape(out, 'u', static_cast<uint32_t>(cp), 4);
  } else {
    AppendHexEscape(out, 'U', static_cast<uint32_t>(cp), 8);
  }
}

// Brings body to sp.width code points; a longer body is never cut. numeric permits zero fill, so
// it must be true only for bodies where zeros after the sign keep the value.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  size_t n = RuneCount(body);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric && body.find_first_of("IN") == std::string_view::npos) {
    // Zeros go after the sign and a 0x prefix; infinities and NaN are padded with spaces.
    size_t lead = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // Without this step the zeros would land before the prefix. For %#08x of -31 the body is -0x1f
    // and fill is 3; lead grows from 1 to 3 and the result is -0x0001f.
    if (body.size() >= lead + 2 && body[lead] == '0' && (body[lead + 1] == 'x' || body[lead + 1] == 'X')) {
      lead += 2;
    }
    out.append(body.substr(0, lead));
    out.append(fill, '0');
    out.append(body.substr(lead));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string FormatUnsigned(uint64_t v, int base, bool upper) {
  // Base 2 is the longest case with 64 digits, so the buffer fits every uint64_t in the bases used
  // here.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, res.ptr);
  if (upper) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

// Puts sign, prefix, precision zeros and digits together in that order. %.5d of -42 has two
// digits, gets three zeros and reads -00042. A verb not listed in the switch, such as 'd' or 'v',
// is decimal.
std::string FormatInteger(bool neg, uint64_t mag, const Spec& sp) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (sp.verb) {
    case 'x': base = 16; if (sp.sharp) prefix = "0x"; break;
    case 'X': base = 16; upper = true; if (sp.sharp) prefix = "0X"; break;
    case 'o': base = 8; if (sp.sharp) prefix = "0"; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string digits = FormatUnsigned(mag, base, upper);
  // An explicit precision of 0 prints zero as no digits at all; a sign or prefix still appears.
  if (sp.prec == 0 && mag == 0) digits.clear();
  size_t zeros = sp.prec > 0 && digits.size() < static_cast<size_t>(sp.prec)
                     ? static_cast<size_t>(sp.prec) - digits.size()
                     : 0;
  std::string s;
  s.reserve(1 + prefix.size() + zeros + digits.size());
  if (neg) {
    s.push_back('-');
  } else if (sp.plus) {
    s.push_back('+');
  } else if (sp.space) {
    s.push_back(' ');
  }
  s.append(prefix).append(zeros, '0').append(digits);
  return s;
}

// The shortest decimal digits and decimal-point position of v (v finite, positive).
void ShortestDigits(double v, std::string& digits, int& dp) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, res.ptr);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // from_chars rejects a leading '+', so it is stepped over; a '-' is accepted and gives the
  // negative exponent.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The point is counted from the front of digits: 1234.5 is written 1.2345e+03, giving digits
  // 12345, exp 3 and dp 4.
  dp = exp + 1;
}

std::string ExpForm(double v, int prec, bool upper) {
  // prec < 0: shortest.
  char buf[512];
  std::to_chars_result res = prec < 0 ? std::to_chars(buf, buf + sizeof buf, v,
                                                      std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, v,
                                                      std::chars_format::scientific, prec);
  std::string s(buf, res.ptr);
  // Go writes at least two exponent digits: 1e+06, 1e-07.
  size_t e = s.find('e');
  std::string exp = s.substr(e + 2);
  while (exp.size() < 2) exp.insert(exp.begin(), '0');
  s = s.substr(0, e + 2) + exp;
  if (upper) s[e] = 'E';
  return s;
}

std::string FormatFloat(double v, const Spec& sp) {
  std::string body;
  // The sign is split off and put back at the end, so the branches below work on the magnitude
  // only. signbit, unlike v < 0, keeps the minus of negative zero, which prints as -0.
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  if (std::isnan(v)) {
    body = "NaN";
    neg = false;
  } else if (std::isinf(v)) {
    body = "Inf";
  } else {
    char buf[512];
    switch (sp.verb) {
      case 'f':
      case 'F': {
        auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed,
                                 sp.prec < 0 ? 6 : sp.prec);
        body.assign(buf, res.ptr);
        break;
      }
      case 'e':
      case 'E':
        body = ExpForm(a, sp.prec < 0 ? 6 : sp.prec, sp.verb == 'E');
        break;
      default: {  // 'g', 'G', 'v'
        // ShortestDigits requires a positive value, so zero is settled first.
        if (a == 0) {
          body = "0";
          break;
        }
        std::string digits;
        int dp;
        if (sp.prec >= 0) {
          auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::general,
                                   sp.prec == 0 ? 1 : sp.prec);
          body.assign(buf, res.ptr);
          size_t e = body.find('e');
          if (e != std::string::npos) {
            std::string exp = body.substr(e + 2);
            while (exp.size() < 2) exp.insert(exp.begin(), '0');
            body = body.substr(0, e + 2) + exp;
          }
          break;
        }
        // Shortest digits; the exponent form when the exponent is below -4 or at least 6.
        ShortestDigits(a, digits, dp);
        // With one digit before the point the exponent is dp - 1. 123456 has exp 5 and stays
        // 123456; 1000000 has exp 6 and becomes 1e+06; 0.00001 has exp -5 and becomes 1e-05.
        int exp = dp - 1;
        if (exp < -4 || exp >= 6) {
          body = ExpForm(a, -1, sp.verb == 'G');
        } else {
          auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed);
          body.assign(buf, res.ptr);
        }
        break;
      }
    }
  }
  std::string s;
  if (neg) {
    s = "-";
  } else if (sp.plus) {
    s = "+";
  } else if (sp.space) {
    s = " ";
  }
  return s + body;
}

const char* KindName(FmtArg::Kind k) {
  switch (k) {
    case FmtArg::Kind::kString: return "string";
    case FmtArg::Kind::kInt: return "int";
    case FmtArg::Kind::kUint: return "uint";
    case FmtArg::Kind::kFloat: return "float64";
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kError: return "error";
    case FmtArg::Kind::kNil: return "<nil>";
    case FmtArg::Kind::kFormatted: return "formatted";
  }
  return "?";
}

std::string PlainValue(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString: return std::string(a.str());
    case FmtArg::Kind::kInt: return std::to_string(a.i());
    case FmtArg::Kind::kUint: return std::to_string(a.u());
    case FmtArg::Kind::kFloat: {
      Spec sp;
      sp.verb = 'v';
      return FormatFloat(a.f(), sp);
    }
    case FmtArg::Kind::kBool: return a.u() ? "true" : "false";
    case FmtArg::Kind::kError: return a.err().Message();
    case FmtArg::Kind::kNil: return "<nil>";
    case FmtArg::Kind::kFormatted: return std::string(a.str());
  }
  return {};
}

// Reports the mismatch in the output and lets formatting go on: %d with the string hi gives
// %!d(string=hi). A nil has no value to show, so it prints without a kind and '='.
void BadVerb(std::string& out, const Spec& sp, const FmtArg& a) {
  out += "%!";
  out.push_back(sp.verb);
  out += "(";
  if (a.kind() == FmtArg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += KindName(a.kind());
    out += "=";
    out += PlainValue(a);
  }
  out += ")";
}

// A code point from an integer argument; what is not one is U+FFFD.
int32_t RuneOf(const FmtArg& a) {
  int64_t cp = a.kind() == FmtArg::Kind::kInt ? a.i() : static_cast<int64_t>(a.u());
  // A uint64_t above the int64_t range turns negative in the cast and is caught by the first test.
  // Surrogates are excluded because they are not characters of their own.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  return static_cast<int32_t>(cp);
}

// %q: a quoted string, or a quoted character for an integer.
void FormatQuoted(std::string& out, const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  if (a.kind() == K::kString || a.kind() == K::kError) {
    Pad(out, Quote(PlainValue(a)), sp, false);
  } else if (a.kind() == K::kInt || a.kind() == K::kUint) {
    std::string q = "'";
    QuoteRuneInto(q, RuneOf(a), '\'');
    q += "'";
    Pad(out, q, sp, false);
  } else {
    BadVerb(out, sp, a);
  }
}

// %x and %X of a string: its bytes in hex, "0x" before them with #.
void FormatHexString(std::string& out, const Spec& sp, const FmtArg& a) {
  std::string v = PlainValue(a);
  const char* digits = sp.verb == 'x' ? hex::kLower : hex::kUpper;
  std::string h(sp.sharp ? 2 : 0, '0');
  if (sp.sharp) h[1] = sp.verb;  // "0x" or "0X"
  h.reserve(h.size() + 2 * v.size());
  for (unsigned char c : v) hex::AppendByte(h, c, digits);
  Pad(out, h, sp, false);
}

// The integer verbs (and %v of a number or a bool); anything else is a bad verb.
void FormatNumber(std::string& out, const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  if (a.kind() == K::kInt) {
    int64_t v = a.i();
    // Negating in unsigned arithmetic avoids signed overflow: for the lowest int64_t, -2^63, it
    // yields 2^63, which int64_t cannot hold.
    uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
    // A precision already fixes the number of digits, so giving one turns zero fill off and the
    // width is met with spaces: %08.3d of 7 gives five spaces and 007.
    Pad(out, FormatInteger(v < 0, mag, sp), sp, sp.prec < 0);
  } else if (a.kind() == K::kUint) {
    Pad(out, FormatInteger(false, a.u(), sp), sp, sp.prec < 0);
  } else if (a.kind() == K::kBool && sp.verb == 'v') {
    Pad(out, PlainValue(a), sp, false);
  } else {
    BadVerb(out, sp, a);
  }
}

void FormatOne(std::string& out, const Spec& sp, const FmtArg& a, std::vector<Error>* wrapped) {
  using K = FmtArg::Kind;
  // Text that is already formatted goes out as it is: verb, flags, width and precision are
  // ignored. %w is let through so that it ends in BadVerb.
  if (a.kind() == K::kFormatted && sp.verb != 'w') {
    out += a.str();
    return;
  }
  switch (sp.verb) {
    case 'w':
      if (wrapped == nullptr || a.kind() != K::kError) {
        BadVerb(out, sp, a);  // Go: %!w(<nil>) for a nil error
        return;
      }
      // The error joins the list in argument order, and its message still goes into the text. A
      // nil or another kind never reaches the list.
      wrapped->push_back(a.err());
      Pad(out, PlainValue(a), sp, false);
      return;
    case 'v':
      if (a.kind() == K::kInt || a.kind() == K::kUint) break;  // numeric path below
      if (a.kind() == K::kFloat) {
        Spec s2 = sp;
        Pad(out, FormatFloat(a.f(), s2), sp, true);
        return;
      }
      Pad(out, PlainValue(a), sp, false);
      return;
    case 's':
      if (a.kind() == K::kString || a.kind() == K::kError) {
        std::string v = PlainValue(a);
        if (sp.prec >= 0) {
          size_t i = 0;
          // Precision counts code points, so the cut never splits one: for %.2s of héllo, i goes
          // from 0 to 1 to 3 and hé remains.
          for (int r = 0; r < sp.prec && i < v.size(); r++) i += DecodeRune(v, i).second;
          v.resize(i);
        }
        Pad(out, v, sp, false);
      } else {
        BadVerb(out, sp, a);
      }
      return;
    case 'q':
      FormatQuoted(out, sp, a);
      return;
    case 't':
      if (a.kind() == K::kBool) {
        Pad(out, PlainValue(a), sp, false);
      } else {
        BadVerb(out, sp, a);
      }
      return;
    case 'c':
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        std::string r;
        AppendRune(r, RuneOf(a));
        Pad(out, r, sp, false);
      } else {
        BadVerb(out, sp, a);
      }
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind() == K::kFloat) {
        Pad(out, FormatFloat(a.f(), sp), sp, true);
      } else if (a.kind() == K::kInt || a.kind() == K::kUint) {
        BadVerb(out, sp, a);
      } else {
        BadVerb(out, sp, a);
      }
      return;
    case 'x':
    case 'X':
      if (a.kind() == K::kString || a.kind() == K::kError) {
        FormatHexString(out, sp, a);
        return;
      }
      break;
    case 'd':
    case 'o':
    case 'b':
      break;
    default:
      BadVerb(out, sp, a);
      return;
  }
  FormatNumber(out, sp, a);
}

}  // namespace

// wrapped may be null, which makes %w a bad verb; otherwise the errors of %w are appended to what
// it already holds.
std::string FormatV(std::string_view format, std::initializer_list<FmtArg> args,
                    std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const FmtArg* next = args.begin();
  const FmtArg* end = args.end();
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '%') {
      out.push_back('%');
      i++;
      continue;
    }
    Spec sp;
    for (; i < format.size(); i++) {
      char c = format[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = true;
      else if (c == '#') sp.sharp = true;
      else break;
    }
    // Reads a number or a '*' at i into dst and leaves dst alone if there is none. '*' takes the
    // next argument only if it is an integer; another kind stays in place for the verb.
    auto readNum = [&](int& dst) {
      if (i < format.size() && format[i] == '*') {
        i++;
        if (next != end && next->kind() == FmtArg::Kind::kInt) {
          dst = static_cast<int>((next++)->i());
        } else if (next != end && next->kind() == FmtArg::Kind::kUint) {
          dst = static_cast<int>((next++)->u());
        }
        return;
      }
      int v = 0;
      bool any = false;
      // The limit is tested before the multiplication, so v stays below 10000000 and cannot
      // overflow. Further digits are still consumed; otherwise the first of them would be read as
      // the verb.
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        if (v < 1000000) v = v * 10 + (format[i] - '0');  // Go caps widths at 1e6 too
        i++;
        any = true;
      }
      if (any) dst = v;
    };
    readNum(sp.width);
    // A negative width from an argument means left alignment: -5 becomes width 5 with the minus
    // flag. The check for '*' keeps the default -1 of a verb such as %d out of this.
    if (sp.width < 0 && i > 0 && format[i - 1] == '*') {
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < format.size() && format[i] == '.') {
      i++;
      // A point without a number means precision 0. A negative precision from '*' reads as not
      // given, since the formatters test for values below 0.
      sp.prec = 0;
      readNum(sp.prec);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    auto [cp, len] = DecodeRune(format, i);
    // Skips the whole code point, so a multi-byte character used as a verb leaves no stray bytes
    // in the output.
    i += len;
    sp.verb = static_cast<char>(cp < 0x80 && cp >= 0 ? cp : '?');
    if (sp.minus) sp.zero = false;
    if (next == end) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, sp, *next++, wrapped);
  }
  // Leftover arguments are listed at the end: the format a with an int 1 and a string x gives
  // a%!(EXTRA int=1, string=x).
  if (next != end) {
    out += "%!(EXTRA ";
    for (bool first = true; next != end; ++next, first = false) {
      if (!first) out += ", ";
      out += KindName(next->kind());
      out += "=";
      out += PlainValue(*next);
    }
    out += ")";
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s, i);
    // A byte that starts no valid sequence is kept by its value, 0xFF as \xff, so the quoted text
    // stays distinct from that of a real U+FFFD.
    if (cp < 0) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else {
      QuoteRuneInto(out, cp, '"');
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace velto
