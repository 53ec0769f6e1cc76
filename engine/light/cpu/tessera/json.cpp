/*
 * Turns JSON text into a tree of values by recursive descent and converts parsed numbers to
 * integers on request. One cursor moves through the text: val looks at the next character and
 * hands over to the object, array, string or number reader, each of which leaves the cursor just
 * after what it consumed. Objects and arrays call val again and share one depth counter that
 * bounds the recursion. Broken structure throws, while several slips inside strings and keys are
 * read leniently.
 */
#include "tessera/json.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdexcept>

namespace le::tessera::json {

namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that can appear in a prefix strtod accepts (signs, digits, hex
// digits and exponents, ".", "inf", "infinity", "nan(chars)").
bool numberish(char c) {
  // Taking in too much is harmless, since strtod decides where the number ends; a missing
  // character would cut numbers short.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.' || c == '_' || c == '(' || c == ')';
}

// Pins the decimal point to a dot whatever locale the process has set. It is created once and kept
// for the life of the process.
locale_t posixLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

bool startsWith(const char* p, const char* end, const char* word) {
  const size_t n = std::strlen(word);
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, word, n) == 0;
}

// Counts one nesting level for the lifetime of the guard.
struct Nest {
  explicit Nest(int& d) : depth(d) {
    if (++depth > kMaxDepth) {
      // A constructor that throws gets no destructor call, so the count is undone here.
      --depth;
      throw std::runtime_error("teeth: JSON nested deeper than 256 levels");
    }
  }
  ~Nest() { --depth; }
  int& depth;
};

}  // namespace

const JVal* JVal::find(std::string_view key) const {
  if (kind != Kind::Obj) return nullptr;
  for (const auto& [k, v] : obj)
    if (k == key) return &v;
  return nullptr;
}

JParser::JParser(const char* begin, const char* e) : pos(begin), end(e) { skipWs(); }

void JParser::skipWs() {
  while (pos < end && isWs(*pos)) ++pos;
}

JVal JParser::val() {
  skipWs();
  if (pos >= end) throw std::runtime_error("teeth: JSON truncated");
  JVal v;
  switch (*pos) {
    case '{':
      return objv();
    case '[':
      return arrv();
    case '"':
      v.kind = JVal::Kind::Str;
      v.str = strv();
      return v;
    default:
      break;
  }
  if (startsWith(pos, end, "true")) {
    v.kind = JVal::Kind::Bool;
    v.b = true;
    pos += 4;
  } else if (startsWith(pos, end, "false")) {
    v.kind = JVal::Kind::Bool;
    pos += 5;
  } else if (startsWith(pos, end, "null")) {
    pos += 4;
  } else {
    return num();
  }
  return v;
}

JVal JParser::num() {
  // strtod needs a terminated buffer; copy the run of characters that can
  // belong to its prefix (the prefix never reaches past that run).
  // strtod itself skips leading white space, which includes VT and FF.
  const char* q = pos;
  while (q < end && (isWs(*q) || *q == '\v' || *q == '\f')) ++q;
  while (q < end && numberish(*q)) ++q;
  // Leading blanks stay in the copy so that the distance strtod covers applies to pos unchanged.
  const std::string buf(pos, q);
  char* stop = nullptr;
  const double d = strtod_l(buf.c_str(), &stop, posixLocale());
  if (stop == buf.c_str()) throw std::runtime_error("teeth: bad JSON number");
  // For 12abc this advances by 2 and leaves abc to the caller, which refuses it inside an object
  // or array.
  pos += stop - buf.c_str();
  JVal v;
  v.kind = JVal::Kind::Num;
  v.num = d;
  return v;
}

std::string JParser::strv() {
  std::string s;
  if (pos < end) ++pos;  // the opening character, whatever it is
  while (pos < end) {
    const char c = *pos;
    if (c == '"') {
      ++pos;
      return s;
    }
    if (c != '\\') {
      s.push_back(c);
      ++pos;
      continue;
    }
    if (end - pos < 2) {  // a trailing backslash ends the string
      pos = end;
      return s;
    }
    const char e = pos[1];
    pos += 2;
    switch (e) {
      case 'b': s.push_back('\b'); break;
      case 'f': s.push_back('\f'); break;
      case 'n': s.push_back('\n'); break;
      case 'r': s.push_back('\r'); break;
      case 't': s.push_back('\t'); break;
      case 'u':
        s.push_back('?');
        if (end - pos >= 4) pos += 4;
        break;
      default: s.push_back(e); break;
    }
  }
  // An unterminated string is returned as read; an enclosing object or array then throws at the
  // end of the text.
  return s;
}

JVal JParser::objv() {
  Nest nest(depth_);
  JVal v;
  v.kind = JVal::Kind::Obj;
  ++pos;
  skipWs();
  if (pos < end && *pos == '}') {
    ++pos;
    return v;
  }
  for (;;) {
    skipWs();
    std::string key = strv();
    skipWs();
    if (pos < end && *pos == ':') ++pos;
    JVal member = val();
    v.obj.emplace_back(std::move(key), std::move(member));
    skipWs();
    if (pos >= end) throw std::runtime_error("teeth: malformed JSON object");
    if (*pos == ',') {
      ++pos;
      continue;
    }
    if (*pos == '}') {
      ++pos;
      return v;
    }
    throw std::runtime_error("teeth: malformed JSON object");
  }
}

JVal JParser::arrv() {
  Nest nest(depth_);
  JVal v;
  v.kind = JVal::Kind::Arr;
  ++pos;
  skipWs();
  if (pos < end && *pos == ']') {
    ++pos;
    return v;
  }
  for (;;) {
    // After a comma a value is required, so [1,] fails in num with the bad number message.
    v.arr.push_back(val());
    skipWs();
    if (pos >= end) throw std::runtime_error("teeth: malformed JSON array");
    if (*pos == ',') {
      ++pos;
      continue;
    }
    if (*pos == ']') {
      ++pos;
      return v;
    }
    throw std::runtime_error("teeth: malformed JSON array");
  }
}

bool truncatedIn(double v, long long lo, long long hi, long long* out) {
  if (!std::isfinite(v)) return false;
  const double t = std::trunc(v);
  // The range test follows truncation, so 2147483647.9 still fits a limit of 2147483647. It must
  // precede the cast, which is undefined for values outside long long.
  if (t < static_cast<double>(lo) || t > static_cast<double>(hi)) return false;
  *out = static_cast<long long>(t);
  return true;
}

std::string truncatedText(double v) {
  long long n = 0;
  // Up to 2^53 a double holds every integer exactly, so full digits are shown; %g handles larger
  // values, inf and nan.
  if (truncatedIn(v, -(1LL << 53), 1LL << 53, &n)) return std::to_string(n);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", std::trunc(v));
  return buf;
}

JVal parse(std::string_view text) {
  JParser p(text);
  return p.val();
}

}  // namespace le::tessera::json
