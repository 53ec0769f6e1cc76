// The teeth and lip subsystem's own lenient JSON reader: one pass over the
// text into a tree of JVal, object members kept in text order (duplicates
// included). It accepts every valid JSON text and some that are not (numbers
// in any form strtod takes, missing colons, unterminated strings).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace le::tessera::json {

struct JVal {
  enum class Kind { Null, Bool, Num, Str, Arr, Obj };

  Kind kind = Kind::Null;
  bool b = false;
  double num = 0;  // 0 for every kind but Num
  std::string str;
  std::vector<JVal> arr;
  std::vector<std::pair<std::string, JVal>> obj;

  bool isObj() const { return kind == Kind::Obj; }
  bool isArr() const { return kind == Kind::Arr; }
  bool isStr() const { return kind == Kind::Str; }
  bool isNum() const { return kind == Kind::Num; }
  bool isBool() const { return kind == Kind::Bool; }
  bool isNull() const { return kind == Kind::Null; }

  // The value of the first member whose key equals `key`, or null (also when
  // this value is not an object).
  const JVal* find(std::string_view key) const;

  // Declared here and defaulted below, where JVal is complete (the member
  // vectors hold JVal).
  JVal();
  JVal(const JVal&);
  JVal(JVal&&) noexcept;
  JVal& operator=(const JVal&);
  JVal& operator=(JVal&&) noexcept;
  ~JVal();
};

inline JVal::JVal() = default;
inline JVal::JVal(const JVal&) = default;
inline JVal::JVal(JVal&&) noexcept = default;
inline JVal& JVal::operator=(const JVal&) = default;
inline JVal& JVal::operator=(JVal&&) noexcept = default;
inline JVal::~JVal() = default;

// Nesting deeper than this is refused ("teeth: JSON nested deeper than 256
// levels") instead of exhausting the stack.
inline constexpr int kMaxDepth = 256;

// Reads [pos, end); never looks at or past end. The caller keeps the text
// alive while the parser is used; the tree it returns copies what it needs.
class JParser {
 public:
  // Starts at the first character that is not blank, tab, LF or CR.
  JParser(const char* begin, const char* end);
  explicit JParser(std::string_view text) : JParser(text.data(), text.data() + text.size()) {}

  // One value at pos; pos ends just after it. Throws std::runtime_error.
  JVal val();
  // An object, array or string at pos (pos is at its opening character).
  JVal objv();
  JVal arrv();
  std::string strv();

  const char* pos;
  const char* end;

 private:
  void skipWs();
  JVal num();
  int depth_ = 0;
};

// Numbers that become integers: true with the value truncated toward zero in
// *out when v is finite and the truncated value lies in [lo, hi].
bool truncatedIn(double v, long long lo, long long hi, long long* out);
// v truncated toward zero as a message shows it ("512", "-3", "inf", "nan",
// "1e+300").
std::string truncatedText(double v);

// Parses a whole document: one value after leading white space; the rest of
// the text is not examined.
JVal parse(std::string_view text);

}  // namespace le::tessera::json
