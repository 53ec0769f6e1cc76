/*
 * Reads the head member's serving config from JSON and its weights from a torch checkpoint held in
 * memory. For the weights, zipEntries lists the archive, Unpickler runs its data.pkl and collects
 * named tensor descriptions, and takeTensor finds each wanted one and copies its floats out of the
 * matching archive entry. The pickle is interpreted as data: just two callables are modelled and
 * any other is refused. Lengths and offsets taken from the input are checked before the bytes they
 * lead to are read, and failures go through refuse, which the code relies on not to return.
 */
#include "tessera/head_members.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "compute/refuse.h"
#include "tessera/json.h"

namespace le::tessera {

namespace {

// ------------------------------------------------------------ head config

const json::JVal& requiredKey(const json::JVal& block, const char* key) {
  const json::JVal* v = block.find(key);
  if (!v) refuse(std::string("teeth: member JSON lacks key '") + key + "'");
  return *v;
}

// A config number truncated toward zero into an int; non-numbers read as 0,
// non-finite and out-of-range numbers are refused.
int intKey(const json::JVal& block, const char* key) {
  // A key that is present with the wrong type gets through as 0; only a missing key is refused by
  // requiredKey.
  const double v = requiredKey(block, key).num;
  long long t = 0;
  if (!json::truncatedIn(v, INT_MIN, INT_MAX, &t))
    refuse(std::string("teeth: tessera_head.v1 config '") + key + "' = " + json::truncatedText(v) +
           " is not a finite 32-bit integer");
  return static_cast<int>(t);
}

// ------------------------------------------------------------ stored ZIP

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Little-endian. Each byte is widened before the shift, because p[3] << 24 on a plain int could
// run into the sign bit. The bytes 50 4b 05 06 give 0x06054b50, the end record's signature.
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The name is a view into the archive's bytes, so entries must not outlive them. The offset points
// at the entry's data, past its local header.
struct ZipEntry {
  std::string_view name;
  uint64_t offset = 0, size = 0;
};

// The central directory in order; every bound in 64 bits.
std::vector<ZipEntry> zipEntries(const uint8_t* p, uint64_t n) {
  // The end record has 22 fixed bytes; a shorter buffer would also make n - 22 wrap around.
  if (n < 22) refuse("teeth: head .pt is not a zip");
  uint64_t eocd = n;
  // Searches backwards from the last place the record fits, since a comment may follow it. The
  // loop tests before it decrements, so off starts at n - 22 and still reaches 0 without wrapping.
  for (uint64_t off = n - 22 + 1; off-- > 0;)
    if (rd32(p + off) == 0x06054b50u) {
      eocd = off;
      break;
    }
  if (eocd == n) refuse("teeth: head .pt has no zip EOCD");
  const uint64_t count = rd16(p + eocd + 10);
  uint64_t pos = rd32(p + eocd + 16);
  if (count == 0) refuse("teeth: head .pt has no data.pkl");

  std::vector<ZipEntry> entries;
  for (uint64_t k = 0; k < count; ++k) {
    // Comparing n - pos with 46 after pos > n keeps the subtraction from wrapping. It also catches
    // an earlier entry whose lengths pushed pos past the end.
    if (pos > n || n - pos < 46 || rd32(p + pos) != 0x02014b50u) refuse("teeth: head .pt central directory is malformed");
    const uint8_t* h = p + pos;
    if (rd16(h + 10) != 0)
      refuse("teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a compressed member");
    const uint64_t compressed = rd32(h + 20), uncompressed = rd32(h + 24);
    const uint64_t nameLen = rd16(h + 28), extraLen = rd16(h + 30), commentLen = rd16(h + 32);
    const uint64_t local = rd32(h + 42);
    if (pos + 46 + nameLen > n) refuse("teeth: head .pt central directory is malformed");
    if (local + 30 > n) refuse("teeth: head .pt local header out of range");
    // The name and extra lengths are read again from the local header, because its extra field may
    // differ in length from the one in the central directory.
    const uint64_t data = local + 30 + rd16(p + local + 26) + rd16(p + local + 28);
    // For a stored entry the two sizes agree, so the compressed one serves when the other is zero.
    const uint64_t size = uncompressed ? uncompressed : compressed;
    if (data > n || size > n - data) refuse("teeth: head .pt entry out of range");
    entries.push_back({std::string_view(reinterpret_cast<const char*>(h + 46), nameLen), data, size});
    pos += 46 + nameLen + extraLen + commentLen;
  }
  return entries;
}

// ------------------------------------------------------------ pickle subset

// Budgets: a program of a two-network checkpoint runs a few hundred opcodes,
// makes a few thousand values and nests a handful of levels.
constexpr uint64_t kMaxOpcodes = 1u << 20;
// The limit is on values as if each copy were deep, so shared objects cannot hide exponential
// growth.
constexpr uint64_t kMaxValues = 1u << 22;  // values made or copied, counted as deep copies
constexpr int kMaxDepth = 64;

struct PVal;
using PRef = std::shared_ptr<const PVal>;

// One value. Values never change once made, so a "copy" shares the value; the
// budget still counts every copy at its full deep size.
struct PVal {
  enum class Kind : uint8_t { None, Int, Bool, Text, Tuple, Global, Storage, Tensor, Dict };
  Kind kind = Kind::None;
  int64_t i = 0;               // Int
  bool b = false;              // Bool
  std::string text;            // Text, Global ("module name"), Storage and Tensor (storage key)
  std::vector<PRef> items;     // Tuple
  int64_t offset = 0;          // Tensor: storage offset in elements
  std::vector<int64_t> shape;  // Tensor
  // A tuple of two integers has size 3, and a tuple holding that one twice has size 7, although
  // the inner tuple exists once in memory.
  uint64_t size = 1;           // values in a deep copy (saturating at the budget)
  int depth = 1;               // nesting levels
};

// Gives an empty string for kinds without text, so callers can compare names without checking the
// kind first; a mismatch then ends in their refusal.
const std::string& textOf(const PVal& v) {
  static const std::string none;
  switch (v.kind) {
    case PVal::Kind::Text:
    case PVal::Kind::Global:
    case PVal::Kind::Storage:
    case PVal::Kind::Tensor:
      return v.text;
    default:
      return none;
  }
}

std::string hex2(uint8_t op) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", op);
  return buf;
}

using StateDict = std::vector<std::pair<std::string, PRef>>;

// A small stack machine for the opcodes listed in step. Values are pushed on stack_, MARK stores
// stack heights in marks_, and memo_ holds values for reuse by index. Storage references carry
// their key into tensors, and keep gathers named tensors in state_. The program bytes are
// borrowed, and run is meant for one call, as it moves the result out.
class Unpickler {
 public:
  Unpickler(const uint8_t* p, uint64_t n) : p_(p), n_(n) {}

  StateDict run() {
    while (pos_ < n_) {
      if (++opcodes_ > kMaxOpcodes)
        refuse("teeth: pickle runs more than " + std::to_string(kMaxOpcodes) + " opcodes — refusing");
      op_ = p_[pos_++];
      if (!step()) break;
    }
    // The result is what keep gathered, not the value on top of the stack. A program that ends
    // without STOP gets here too.
    return std::move(state_);
  }

 private:
  // One opcode; false at STOP.
  bool step() {
    using K = PVal::Kind;
    switch (op_) {
      case 0x28:  // MARK
        marks_.push_back(stack_.size());
        break;
      case 0x29:  // EMPTY_TUPLE
        push(make(K::Tuple));
        break;
      case 0x2e:  // STOP
        return false;
      case 0x4a: {  // BININT
        auto v = make(K::Int);
        // The cast through int32_t keeps the sign, so ff ff ff ff is -1; the one- and two-byte
        // forms below are unsigned.
        v->i = static_cast<int32_t>(rd32(take(4)));
        push(std::move(v));
        break;
      }
      case 0x4b: {  // BININT1
        auto v = make(K::Int);
        v->i = *take(1);
        push(std::move(v));
        break;
      }
      case 0x4d: {  // BININT2
        auto v = make(K::Int);
        v->i = rd16(take(2));
        push(std::move(v));
        break;
      }
      case 0x4e:  // NONE
        push(make(K::None));
        break;
      case 0x51:  // BINPERSID
        persistentId();
        break;
      case 0x52:  // REDUCE
        reduce();
        break;
      case 0x58: {  // BINUNICODE
        const uint32_t len = rd32(take(4));
        auto v = make(K::Text);
        // take checks len against the bytes left before the string allocates, so a huge length
        // costs no memory.
        v->text.assign(reinterpret_cast<const char*>(take(len)), len);
        push(std::move(v));
        break;
      }
      case 0x62:  // BUILD: the stack is left as it is
        break;
      case 0x63: {  // GLOBAL
        auto v = make(K::Global);
        // Module and name sit on two lines and are joined by a space, as in "collections
        // OrderedDict". Two statements fix the order in which the lines are read.
        v->text = line() + " ";
        v->text += line();
        push(std::move(v));
        break;
      }
      case 0x68:  // BINGET
        get(*take(1), "teeth: pickle BINGET out of range");
        break;
      case 0x6a:  // LONG_BINGET
        get(rd32(take(4)), "teeth: pickle LONG_BINGET out of range");
        break;
      case 0x71:  // BINPUT
        put(*take(1));
        break;
      case 0x72:  // LONG_BINPUT
        put(rd32(take(4)));
        break;
      case 0x73: {  // SETITEM
        need(2);
        // The value lies above the key, so it comes off first. The dict below them stays on the
        // stack.
        PRef value = pop();
        PRef key = pop();
        keep(key, value);
        break;
      }
      case 0x74: {  // TUPLE
        // Everything from the mark upwards becomes the tuple, in stack order; with nothing above
        // the mark the tuple is empty.
        const size_t m = popMark();
        std::vector<PRef> items(stack_.begin() + static_cast<ptrdiff_t>(m), stack_.end());
        stack_.resize(m);
        push(tuple(std::move(items)));
        break;
      }
      case 0x75: {  // SETITEMS
        const size_t m = popMark();
        // Keys and values alternate from the mark; a last key without a value is ignored.
        for (size_t k = m; k + 1 < stack_.size(); k += 2) keep(stack_[k], stack_[k + 1]);
        stack_.resize(m);
        break;
      }
      case 0x7d:  // EMPTY_DICT
        push(make(K::Dict));
        break;
      case 0x80:  // PROTO
        take(1);
        break;
      case 0x85:
      case 0x86:
      case 0x87: {  // TUPLE1..3
        // The opcode gives the length: 0x85 is 1 and 0x87 is 3.
        const size_t k = static_cast<size_t>(op_ - 0x84);
        need(k);
        std::vector<PRef> items(stack_.end() - static_cast<ptrdiff_t>(k), stack_.end());
        stack_.resize(stack_.size() - k);
        push(tuple(std::move(items)));
        break;
      }
      case 0x88:
      case 0x89: {  // NEWTRUE, NEWFALSE
        auto v = make(K::Bool);
        v->b = op_ == 0x88;
        push(std::move(v));
        break;
      }
      default:
        refuse("teeth: unsupported pickle opcode 0x" + hex2(op_) + " in head .pt");
    }
    return true;
  }

  // The next k argument bytes of the current opcode.
  const uint8_t* take(uint64_t k) {
    // pos_ never passes n_, so the subtraction cannot wrap, whereas pos_ + k might for a large k.
    if (k > n_ - pos_) refuse("teeth: pickle truncated");
    const uint8_t* at = p_ + pos_;
    pos_ += k;
    return at;
  }

  // Up to a line feed (consumed) or the end of the program.
  std::string line() {
    const uint64_t start = pos_;
    while (pos_ < n_ && p_[pos_] != '\n') ++pos_;
    std::string s(reinterpret_cast<const char*>(p_ + start), pos_ - start);
    if (pos_ < n_) ++pos_;
    return s;
  }

  // Each charge is at most a little over the budget and the first excess is refused, so the 64-bit
  // sum cannot overflow.
  void spend(uint64_t values) {
    spent_ += values;
    if (spent_ > kMaxValues)
      refuse("teeth: pickle makes or copies more than " + std::to_string(kMaxValues) +
             " values — refusing (a copy bomb?)");
  }

  std::shared_ptr<PVal> make(PVal::Kind kind) {
    spend(1);
    auto v = std::make_shared<PVal>();
    v->kind = kind;
    return v;
  }

  // Adds up the deep size and depth from the items' stored values, without walking into them. Both
  // are charged or checked before the tuple is made.
  PRef tuple(std::vector<PRef> items) {
    uint64_t size = 1;
    int depth = 1;
    for (const PRef& it : items) {
      // Capped one above the budget: enough for spend to refuse it, and repeated doubling cannot
      // overflow the sum.
      size = std::min(size + it->size, kMaxValues + 1);
      depth = std::max(depth, it->depth + 1);
    }
    if (depth > kMaxDepth)
      refuse("teeth: pickle nests deeper than " + std::to_string(kMaxDepth) + " levels — refusing");
    spend(size);
    auto v = std::make_shared<PVal>();
    v->kind = PVal::Kind::Tuple;
    v->items = std::move(items);
    v->size = size;
    v->depth = depth;
    return v;
  }

  void push(PRef v) { stack_.push_back(std::move(v)); }

  void need(size_t k) {
    if (stack_.size() < k) refuse("teeth: pickle stack underflow at opcode 0x" + hex2(op_));
  }

  PRef pop() {
    need(1);
    PRef v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }

  size_t popMark() {
    if (marks_.empty()) refuse("teeth: pickle has no MARK for opcode 0x" + hex2(op_));
    const size_t m = marks_.back();
    marks_.pop_back();
    // Pops after a MARK can leave the stack lower than the recorded height; a range built from
    // such a mark would run backwards.
    if (m > stack_.size()) refuse("teeth: pickle MARK lies above the stack top at opcode 0x" + hex2(op_));
    return m;
  }

  void get(uint64_t index, const char* outOfRange) {
    if (index >= memo_.size()) refuse(outOfRange);
    if (!memo_[index]) {  // a slot the memo grew past reads as none
      push(make(PVal::Kind::None));
      return;
    }
    // Only a pointer is pushed, but the full size is charged, so a short program that keeps
    // fetching a large tuple runs out of budget.
    spend(memo_[index]->size);
    push(memo_[index]);
  }

  // Stores the top of the stack without popping it. On an empty stack nothing happens.
  void put(uint64_t index) {
    if (stack_.empty()) return;
    // The memo grows to index + 1 entries; no program needs an index beyond
    // its own length.
    if (index > n_)
      refuse("teeth: pickle memo index " + std::to_string(index) + " is beyond the program's length — refusing");
    if (index >= memo_.size()) memo_.resize(index + 1);
    spend(stack_.back()->size);
    memo_[index] = stack_.back();
  }

  // Takes pairs from whichever dict they are set in and drops those that are not a text key with a
  // tensor. Duplicate names are all kept, for takeTensor to detect.
  void keep(const PRef& key, const PRef& value) {
    if (key->kind == PVal::Kind::Text && value->kind == PVal::Kind::Tensor) state_.emplace_back(key->text, value);
  }

  // The tuple holds a tag, the storage type and the storage key in its first three places. Just
  // the key is carried on; requiring float storage here is what lets takeTensor count four bytes
  // per element.
  void persistentId() {
    const PRef id = pop();
    if (id->kind != PVal::Kind::Tuple || id->items.size() < 5 || textOf(*id->items[0]) != "storage")
      refuse("teeth: unexpected persistent id in head .pt");
    const std::string& type = textOf(*id->items[1]);
    if (type != "torch FloatStorage")
      refuse("teeth: head .pt storage is " + type + ", not torch FloatStorage — refusing to reinterpret it");
    auto v = make(PVal::Kind::Storage);
    v->text = textOf(*id->items[2]);
    push(std::move(v));
  }

  // The arguments lie above the callable. Nothing is called: an ordered dict becomes an empty Dict
  // value, and the tensor rebuild becomes a description made of storage key, offset and shape.
  void reduce() {
    need(2);
    const PRef args = pop();
    const PRef callable = pop();
    const std::string& name = textOf(*callable);
    if (name == "collections OrderedDict") {
      push(make(PVal::Kind::Dict));
    } else if (name == "torch._utils _rebuild_tensor_v2") {
      if (args->kind != PVal::Kind::Tuple || args->items.size() < 4) refuse("teeth: malformed _rebuild_tensor_v2");
      auto v = make(PVal::Kind::Tensor);
      v->text = textOf(*args->items[0]);
      // A value that is not an integer reads as 0 here and in the shape. A shape that is not a
      // tuple stays empty and so matches no expected tensor.
      v->offset = args->items[1]->i;
      const PVal& shape = *args->items[2];
      if (shape.kind == PVal::Kind::Tuple)
        for (const PRef& e : shape.items) v->shape.push_back(e->i);
      // make has charged 1 already; the dimensions are charged on top, so the total equals the
      // size stored next.
      spend(v->shape.size());
      v->size = 1 + v->shape.size();
      push(std::move(v));
    } else {
      refuse("teeth: head .pt calls " + name + " — this reader refuses code it does not model");
    }
  }

  const uint8_t* p_;
  uint64_t n_;
  uint64_t pos_ = 0;
  uint8_t op_ = 0;
  uint64_t opcodes_ = 0;
  uint64_t spent_ = 0;
  std::vector<PRef> stack_;
  std::vector<size_t> marks_;
  std::vector<PRef> memo_;
  StateDict state_;
};

// ------------------------------------------------------------ tensors

struct Expected {
  const char* name;
  std::vector<int64_t> shape;
  // Tells takeTensor which vector of HeadWeights to fill, so one table row carries name, shape and
  // destination.
  std::vector<float> HeadWeights::*field;
};

const Expected kCand[] = {
    {"cand.0.weight", {16, 7, 3, 3}, &HeadWeights::cand0_weight},
    {"cand.0.bias", {16}, &HeadWeights::cand0_bias},
    {"cand.2.weight", {16, 16, 3, 3}, &HeadWeights::cand2_weight},
    {"cand.2.bias", {16}, &HeadWeights::cand2_bias},
    {"cand.4.weight", {1, 16, 3, 3}, &HeadWeights::cand4_weight},
    {"cand.4.bias", {1}, &HeadWeights::cand4_bias},
};
const Expected kSyn[] = {
    {"syn.0.weight", {16, 3, 3, 3}, &HeadWeights::syn0_weight},
    {"syn.0.bias", {16}, &HeadWeights::syn0_bias},
    {"syn.2.weight", {1, 16, 3, 3}, &HeadWeights::syn2_weight},
    {"syn.2.bias", {1}, &HeadWeights::syn2_bias},
};

// Finds the one tensor with the wanted name, requires the exact shape, and copies its floats from
// the storage entry its key names. The output vector owns its copy, so the archive bytes can be
// released after loading.
void takeTensor(const StateDict& sd, const std::vector<ZipEntry>& zip, const uint8_t* bytes, const Expected& want,
                HeadWeights& out) {
  const std::string name = want.name;
  const PVal* found = nullptr;
  size_t count = 0;
  // The count rises only on a matching name, and found keeps the first match.
  for (const auto& [k, v] : sd)
    if (k == name && count++ == 0) found = v.get();
  if (count > 1) refuse("teeth: head .pt names '" + name + "' " + std::to_string(count) + " times — ambiguous");
  if (!found) refuse("teeth: head .pt lacks '" + name + "'");
  if (found->kind != PVal::Kind::Tensor) refuse("teeth: '" + name + "' is not a tensor");
  if (found->shape != want.shape) {
    std::string dims;
    for (int64_t d : found->shape) dims += std::to_string(d) + ",";
    refuse("teeth: head '" + name + "' has shape [" + dims + "] — not the BlendHead(16) arch");
  }
  // The product uses the expected shape, a constant of the tables, so it cannot overflow;
  // cand.0.weight gives 16 * 7 * 3 * 3 = 1008.
  uint64_t elements = 1;
  for (int64_t d : want.shape) elements *= static_cast<uint64_t>(d);

  const std::string& key = found->text;
  // The archive's top folder can have any name, so just the end is compared. The leading "/data/"
  // keeps key 3 from matching an entry that ends in data/13.
  const std::string suffix = "/data/" + key;
  const ZipEntry* storage = nullptr;
  for (const ZipEntry& e : zip)
    if (e.name.size() >= suffix.size() && e.name.substr(e.name.size() - suffix.size()) == suffix) {
      storage = &e;
      break;
    }
  if (!storage) refuse("teeth: head storage " + key + " missing");
  // A storage offset is a signed pickle integer: one below zero would read
  // before the storage.
  if (found->offset < 0)
    refuse("teeth: head '" + name + "' has a negative storage offset (" + std::to_string(found->offset) + ")");
  const uint64_t offset = static_cast<uint64_t>(found->offset);
  // Counts in elements of four bytes. Testing the offset first makes the subtraction valid, and no
  // sum or product of file values can overflow.
  if (offset > storage->size / 4 || elements > storage->size / 4 - offset)
    refuse("teeth: head storage " + key + " too small");
  std::vector<float>& dst = out.*want.field;
  dst.resize(elements);
  // memcpy is used because the data in the archive need not be aligned for float.
  std::memcpy(dst.data(), bytes + storage->offset + offset * 4, elements * 4);
}

}  // namespace

ServeConfig ServeConfig::fromHeadMemberJson(const std::string& text) {
  const json::JVal root = json::parse(text);
  // These pointers lead into root, which has to stay alive until the last field is read.
  const json::JVal* retrieval = root.find("retrieval");
  const json::JVal* temporal = root.find("temporal");
  if (!retrieval || !retrieval->isObj() || !temporal || !temporal->isObj())
    refuse("teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to serve "
           "defaults (W3-01)");
  ServeConfig c;
  c.kshort = intKey(*retrieval, "kshort");
  c.aperture_tol = requiredKey(*retrieval, "aperture_tol").num;
  c.cut = intKey(*retrieval, "cut");
  c.K = intKey(*retrieval, "K");
  c.hysteresis = intKey(*temporal, "hysteresis");
  c.lookahead = intKey(*temporal, "lookahead");
  const json::JVal* decode = root.find("decode");
  const json::JVal* clamp = decode && decode->isObj() ? decode->find("envelope_clamp_255") : nullptr;
  // The clamp is optional, but one that is given must be 12 within 1e-6. Negating the comparison
  // makes a NaN fail as well.
  if (clamp && !(std::fabs(clamp->num - 12.0) <= 1e-6))
    refuse("teeth: member envelope_clamp_255 != the envelope of record (12/255) — the envelope is a gated quantity");
  return c;
}

int HeadWeights::params() const {
  size_t n = 0;
  for (const auto* v : {&cand0_weight, &cand0_bias, &cand2_weight, &cand2_bias, &cand4_weight, &cand4_bias,
                        &syn0_weight, &syn0_bias, &syn2_weight, &syn2_bias})
    n += v->size();
  return static_cast<int>(n);
}

HeadWeights loadHeadPt(const std::vector<uint8_t>& bytes) {
  const uint8_t* p = bytes.data();
  const std::vector<ZipEntry> zip = zipEntries(p, bytes.size());

  const ZipEntry* program = nullptr;
  // Without a break the last matching entry wins, unlike the storage search in takeTensor, which
  // stops at the first.
  for (const ZipEntry& e : zip)
    if (e.name.size() >= 9 && e.name.substr(e.name.size() - 9) == "/data.pkl") program = &e;
  if (!program) refuse("teeth: head .pt has no data.pkl");

  const StateDict sd = Unpickler(p + program->offset, program->size).run();
  if (sd.empty()) refuse("teeth: head .pt state_dict is empty");

  HeadWeights w;
  for (const Expected& e : kCand) takeTensor(sd, zip, p, e, w);
  // One name from the second table is enough to require all four, so a partly present branch is
  // refused instead of left empty. Names in neither table are ignored.
  bool syn = false;
  for (const auto& [name, v] : sd)
    for (const Expected& e : kSyn) syn = syn || name == e.name;
  if (syn)
    for (const Expected& e : kSyn) takeTensor(sd, zip, p, e, w);

  const int params = w.params();
  // The candidate tensors hold 1024 + 2320 + 145 = 3489 values, and the syn tensors add 448 + 145
  // = 593 to make 4082. As takeTensor enforces the shapes, these are the two totals the present
  // tables can give; changing a table means changing these numbers too.
  if (params != 4082 && params != 3489)
    refuse("teeth: head has " + std::to_string(params) +
           " params, not the 4,082 of BlendHead(16) nor the 3,489 of BlendHead8(16)");
  return w;
}

}  // namespace le::tessera
