/*
 * Reads a zip-format torch.save file without running anything its pickle names. PthFile::open maps
 * the file, lists the stored zip entries, finds the pickle and records where each storage's bytes
 * lie, then Unpickler turns the pickle into PickleValue records in a deque that the PthFile keeps
 * alive. Tensors stay descriptions (storage key, type, offset, shape, stride) until to_f32 looks
 * the storage up and copies the elements out as floats. Sizes and offsets from the file are
 * checked against the mapped bytes before use, and malformed input ends in a WeightsError that
 * starts with the file's name.
 */
#include "local/weights/pth.h"

#include <cstring>
#include <limits>
#include <unordered_map>

namespace ploven::local::weights {

namespace {

// The three readers assemble little-endian values byte by byte, so `p` needs no alignment and the
// host's byte order does not matter. They check no bounds: the caller must have shown that 2, 4 or
// 8 bytes are there.
std::uint16_t u16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}
std::uint32_t u32(const std::byte* p) { return u16(p) | (static_cast<std::uint32_t>(u16(p + 2)) << 16); }
std::uint64_t u64(const std::byte* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// One stored member of the archive. `offset` counts from the start of the file to the member's
// data, past its local header, so offset and size can be used directly as a subspan of the
// mapping.
struct ZipEntry {
  std::string name;
  std::size_t offset = 0;
  std::size_t size = 0;
};

WeightsError zip_error(const std::string& name, const std::string& why) { return WeightsError(name + ": " + why); }

// Where the central directory lies, and how many entries it holds.
struct ZipDirectory {
  // All three are 64-bit so that the classic record and the ZIP64 one fill the same struct; `size`
  // and `offset` are in bytes.
  std::uint64_t count, size, offset;
};

ZipDirectory find_directory(std::span<const std::byte> data, const std::string& name) {
  if (data.size() < 22) throw zip_error(name, "not a zip-format torch.save file");
  // The end-of-central-directory record: within the last 64 KiB + 22 bytes.
  std::size_t eocd = std::string::npos;
  // 65557 is 22 bytes of record plus the longest comment a 16-bit length allows, 65535. A shorter
  // file is searched from its start.
  const std::size_t lowest = data.size() > 65557 ? data.size() - 65557 : 0;
  // Scans backwards, so the match nearest the end of the file wins. The decrement happens in the
  // condition: for a 100-byte file `i` starts at 79 and the first position tested is 78, the last
  // where 22 bytes still fit; `lowest` itself is tested too.
  for (std::size_t i = data.size() - 22 + 1; i-- > lowest;) {
    if (u32(data.data() + i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) throw zip_error(name, "not a zip-format torch.save file");
  ZipDirectory dir{u16(data.data() + eocd + 10), u32(data.data() + eocd + 12), u32(data.data() + eocd + 16)};
  // All ones in a classic field means that the real value did not fit and is held in the ZIP64
  // record.
  if (dir.offset == 0xffffffffu || dir.count == 0xffffu) {
    // ZIP64: the locator sits just before the record.
    if (eocd < 20 || u32(data.data() + eocd - 20) != 0x07064b50) throw zip_error(name, "zip64 locator missing");
    // The locator holds the position of the ZIP64 record as a 64-bit value straight from the file,
    // so it is checked before it is used as an index.
    const std::uint64_t record = u64(data.data() + eocd - 20 + 8);
    // The order matters: `record > data.size()` must be ruled out first, or the subtraction would
    // wrap and let an out-of-range position through.
    if (record > data.size() || data.size() - record < 56 || u32(data.data() + record) != 0x06064b50) {
      throw zip_error(name, "zip64 end record out of range");
    }
    dir = {u64(data.data() + record + 32), u64(data.data() + record + 40), u64(data.data() + record + 48)};
  }
  // Compared by subtraction because offset + size could wrap around in 64 bits. read_zip relies on
  // this when it adds the two.
  if (dir.offset > data.size() || dir.size > data.size() - dir.offset) throw zip_error(name, "zip directory out of range");
  return dir;
}

// ZIP64 extra field: the 64-bit forms of the fields that read all ones, in order.
void read_zip64_extra(const std::byte* x, std::size_t extra_len, std::uint64_t& size, std::uint64_t& compressed,
                      std::uint64_t& local) {
  // Walks the blocks of the extra field, each a 2-byte id, a 2-byte length and its data. A block
  // that claims to run past the field ends the walk, and the values read so far stand.
  for (std::size_t k = 0; k + 4 <= extra_len;) {
    const unsigned id = u16(x + k), len = u16(x + k + 2);
    if (k + 4 + len > extra_len) break;
    if (id == 1) {
      std::size_t f = k + 4;
      // Takes the next 8 bytes only for a field that reads all ones, so the position of a value
      // depends on which fields before it were replaced. If size and compressed are all ones and
      // local is not, size comes from the first 8 bytes, compressed from the next 8, and local
      // stays as it was.
      auto take = [&](std::uint64_t& field) {
        if (field == 0xffffffffu && f + 8 <= k + 4 + len) {
          field = u64(x + f);
          f += 8;
        }
      };
      take(size);
      take(compressed);
      take(local);
    }
    k += 4 + len;
  }
}

// The directory entry at `at` (before `end`); `at` moves past it.
ZipEntry read_directory_entry(std::span<const std::byte> data, std::size_t& at, std::size_t end, const std::string& name) {
  // `at` does not pass `end`, because the lengths are checked below before `at` moves; so `end -
  // at` cannot wrap.
  if (end - at < 46 || u32(data.data() + at) != 0x02014b50) throw zip_error(name, "zip directory entry malformed");
  const std::byte* e = data.data() + at;
  const unsigned method = u16(e + 10);
  std::uint64_t compressed = u32(e + 20);
  std::uint64_t size = u32(e + 24);
  const std::size_t name_len = u16(e + 28), extra_len = u16(e + 30), comment_len = u16(e + 32);
  std::uint64_t local = u32(e + 42);
  if (end - at - 46 < name_len + extra_len + comment_len) throw zip_error(name, "zip directory entry malformed");
  ZipEntry entry;
  entry.name.assign(reinterpret_cast<const char*>(e + 46), name_len);
  // Must run before the checks that follow, which need the full 64-bit sizes and position rather
  // than the all-ones placeholders.
  read_zip64_extra(e + 46 + name_len, extra_len, size, compressed, local);
  // The tensor data is read in place from the mapping, so only method 0 (stored) will do, and for
  // that both sizes must agree.
  if (method != 0 || compressed != size) throw zip_error(name, "zip entry " + entry.name + " is compressed");
  if (local > data.size() || data.size() - local < 30 || u32(data.data() + local) != 0x04034b50) {
    throw zip_error(name, "zip entry " + entry.name + " out of range");
  }
  // The name and extra lengths are read again from the local header because its extra field may
  // differ in length from the directory's. With the header at 0, a 16-byte name and 18 bytes of
  // extra data, the body starts at 0 + 30 + 16 + 18 = 64.
  const std::size_t body = local + 30 + u16(data.data() + local + 26) + u16(data.data() + local + 28);
  if (body > data.size() || size > data.size() - body) throw zip_error(name, "zip entry " + entry.name + " out of range");
  entry.offset = body;
  entry.size = size;
  at += 46 + name_len + extra_len + comment_len;
  return entry;
}

// The stored (uncompressed) entries of a zip archive, as torch.save writes it.
std::vector<ZipEntry> read_zip(std::span<const std::byte> data, const std::string& name) {
  const ZipDirectory dir = find_directory(data, name);
  // Every entry takes at least 46 bytes of the directory: a count the directory cannot hold is refused
  // before anything is read or reserved.
  if (dir.count > dir.size / 46) throw zip_error(name, "zip directory claims more entries than it holds");
  std::vector<ZipEntry> entries;
  // The cast and the reservation are bounded by the count check above: a directory of 460 bytes
  // can claim at most 10 entries.
  entries.reserve(static_cast<std::size_t>(dir.count));
  std::size_t at = dir.offset;
  const std::size_t end = dir.offset + dir.size;
  for (std::uint64_t i = 0; i < dir.count; ++i) entries.push_back(read_directory_entry(data, at, end, name));
  return entries;
}

// Maps the storage class named in a pickle to its element type, or nullopt for a name not in the
// table. interpreted_global uses the same table, so a storage class added here is also allowed as
// a global.
std::optional<DType> storage_dtype(std::string_view name) {
  static const std::pair<std::string_view, DType> table[] = {
      {"torch.FloatStorage", DType::F32},  {"torch.HalfStorage", DType::F16},  {"torch.BFloat16Storage", DType::BF16},
      {"torch.DoubleStorage", DType::F64}, {"torch.LongStorage", DType::I64},  {"torch.IntStorage", DType::I32},
      {"torch.ShortStorage", DType::I16},  {"torch.CharStorage", DType::I8},   {"torch.ByteStorage", DType::U8},
      {"torch.BoolStorage", DType::Bool},
  };
  for (const auto& [n, t] : table) {
    if (n == name) return t;
  }
  return std::nullopt;
}

// Globals a checkpoint may name. The interpreted ones are handled by name below; the data classes
// become stubs. Nothing else is allowed.
bool interpreted_global(std::string_view name) {
  return name == "torch._utils._rebuild_tensor_v2" || name == "torch._utils._rebuild_parameter" ||
         name == "collections.OrderedDict" || name == "_codecs.encode" || name == "torch.Size" ||
         storage_dtype(name).has_value();
}
// The prefixes end in a dot, so a module whose name merely begins with the same letters does not
// match. Values of these classes are kept as Stub records of their arguments and state.
bool stub_global(std::string_view name) {
  return name == "argparse.Namespace" || name.starts_with("fairseq.") || name.starts_with("omegaconf.") ||
         name == "torch.device";
}

// Reads a pickle into `values`, which owns every value it makes. Nothing it does recurses, and what it
// builds is bounded by the budgets of PthFile whatever the pickle asks for.
class Unpickler {
 public:
  // The text budget grows with the pickle because text can be charged twice: once when push_text
  // reads it and again when encoded_bytes converts it. A memo entry can be converted repeatedly
  // without adding much input, and the budget is what stops that.
  Unpickler(std::span<const std::byte> data, std::string name, std::deque<PickleValue>& values)
      : data_(data), name_(std::move(name)), values_(values), text_budget_(2 * data.size() + (std::size_t{1} << 20)) {}

  // Offers each opcode to the three handlers in turn; one that does not know it returns false
  // without reading operands, so the next starts at the same position. A pickle without STOP fails
  // in byte() once the data runs out, and STOP on an empty stack fails in pop().
  PickleRef run() {
    while (true) {
      const unsigned op = byte();
      if (op == '.') return pop();  // STOP
      if (!structure(op) && !scalar(op) && !object(op)) fail("unsupported pickle opcode 0x" + hex(op));
    }
  }

 private:
  // Framing, marks, empty containers, tuples and frozen sets, the memo and the stack: false for any other opcode.
  bool structure(unsigned op) {
    switch (op) {
      // The protocol number is read and ignored; what is supported is decided opcode by opcode.
      case 0x80: byte(); return true;                   // PROTO
      // The frame length is skipped because the whole pickle is already in memory and opcodes are
      // read straight through.
      case 0x95: take(8); return true;                  // FRAME
      case '(':
        // Marks count towards the same limit as stack values, so a long run of marks alone cannot
        // grow memory without bound.
        if (stack_.size() + marks_.size() >= PthFile::kMaxSlots) fail("pickle stack too deep");
        marks_.push_back(stack_.size());
        return true;
      case '}': push(make(PickleValue::Kind::Dict)); return true;
      case ']': push(make(PickleValue::Kind::List)); return true;
      case ')': push(make(PickleValue::Kind::Tuple)); return true;
      case 0x8f: push(make(PickleValue::Kind::Set)); return true;
      case 't': {
        PickleRef t = make(PickleValue::Kind::Tuple);
        t->items = pop_mark();
        push(t);
        return true;
      }
      case 0x91: {  // FROZENSET
        PickleRef s = make(PickleValue::Kind::Set);
        s->items = pop_mark();
        push(s);
        return true;
      }
      // The opcode gives the length: 0x85 - 0x84 = 1 up to 0x87 - 0x84 = 3. need(n) has to come
      // first, since the iterator arithmetic below assumes that n values are on the stack.
      case 0x85: case 0x86: case 0x87: {
        const std::size_t n = op - 0x84;
        need(n);
        charge_slots(n);
        PickleRef t = make(PickleValue::Kind::Tuple);
        t->items.assign(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
        stack_.resize(stack_.size() - n);
        push(t);
        return true;
      }
      case 'q': memo(byte()); return true;
      case 'r': memo(u32(take(4))); return true;
      case 0x94: memo(memo_.size()); return true;  // MEMOIZE: the next free index
      case 'h': push(recall(byte())); return true;
      case 'j': push(recall(u32(take(4)))); return true;
      case '0': pop(); return true;
      case '1': pop_mark(); return true;
      // Copies the reference, not the value: both stack slots then name the same PickleValue, and
      // a change through one shows in the other.
      case '2': push(top()); return true;
      default: return false;
    }
  }

  // None, booleans, integers, floats, strings and bytes: false for any other opcode.
  bool scalar(unsigned op) {
    switch (op) {
      case 'N': push(make(PickleValue::Kind::None)); return true;
      case 0x88: case 0x89: {
        PickleRef v = make(PickleValue::Kind::Bool);
        // 0x88 is true and 0x89 false. The flag is stored in `integer`, so as_int can read a Bool
        // as 1 or 0.
        v->integer = op == 0x88;
        push(v);
        return true;
      }
      // The cast to a signed 32-bit type before widening keeps the sign: ff ff ff ff becomes -1,
      // not 4294967295. The one- and two-byte forms below are unsigned.
      case 'J': push_int(static_cast<std::int32_t>(u32(take(4)))); return true;
      case 'K': push_int(byte()); return true;
      case 'M': push_int(u16(take(2))); return true;
      case 0x8a: case 0x8b: push_long(op == 0x8a ? byte() : u32(take(4))); return true;  // LONG1, LONG4
      case 'G': {
        const std::byte* p = take(8);
        std::uint64_t bits = 0;
        // Floats are stored big-endian, unlike the integers, so the first byte ends up highest: 3f
        // f0 followed by six zero bytes gives 0x3ff0000000000000, which is 1.0.
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | std::to_integer<unsigned>(p[i]);
        PickleRef v = make(PickleValue::Kind::Float);
        std::memcpy(&v->number, &bits, 8);
        push(v);
        return true;
      }
      case 'X': push_text(PickleValue::Kind::String, u32(take(4))); return true;
      case 0x8c: push_text(PickleValue::Kind::String, byte()); return true;
      case 0x8d: push_text(PickleValue::Kind::String, u64(take(8))); return true;
      case 'T': push_text(PickleValue::Kind::String, u32(take(4))); return true;   // BINSTRING
      case 'U': push_text(PickleValue::Kind::String, byte()); return true;         // SHORT_BINSTRING
      case 'C': push_text(PickleValue::Kind::Bytes, byte()); return true;
      case 'B': push_text(PickleValue::Kind::Bytes, u32(take(4))); return true;
      case 0x8e: push_text(PickleValue::Kind::Bytes, u64(take(8))); return true;
      default: return false;
    }
  }

  // Globals, object construction and filling containers: false for any other opcode.
  bool object(unsigned op) {
    switch (op) {
      case 'c': {  // GLOBAL "module\nname\n"
        std::string module = line(), name = line();
        push(global(module + "." + name));
        return true;
      }
      case 0x93: {  // STACK_GLOBAL
        // The name was pushed last and so comes off first; swapping the two pops would join the
        // parts the wrong way round.
        PickleRef name = pop(), module = pop();
        if (name->kind != PickleValue::Kind::String || module->kind != PickleValue::Kind::String) fail("malformed global");
        // global() does not charge the joined name to the text budget, so its length is limited
        // here; line() limits the parts for the other global opcode.
        if (module->text.size() + name->text.size() > 8192) fail("global name too long");
        push(global(module->text + "." + name->text));
        return true;
      }
      case 'R':     // REDUCE
      case 0x81: {  // NEWOBJ
        // The argument tuple lies above the callable. Calling a function and creating an object
        // are handled alike, since reduce only looks at the name.
        PickleRef args = pop(), callable = pop();
        push(reduce(callable, args));
        return true;
      }
      case 0x92: {  // NEWOBJ_EX
        // Drops the keyword arguments, which lie on top; the record is made from the positional
        // ones alone.
        pop();
        PickleRef args = pop(), cls = pop();
        push(reduce(cls, args));
        return true;
      }
      case 'b': {  // BUILD
        PickleRef state = pop();
        // The target stays on the stack, as it does for the append and set-item opcodes: top()
        // changes it in place and nothing is pushed back.
        build(state, top());
        return true;
      }
      case 'Q': {  // BINPERSID
        PickleRef pid = pop();
        push(persistent(pid));
        return true;
      }
      case 'a': {
        PickleRef item = pop();
        append(top(), {item}, false);
        return true;
      }
      case 'e':
      case 0x90: {  // APPENDS, ADDITEMS
        // pop_mark must run before top(): the container lies below the mark, where need() would
        // not let top() reach it.
        std::vector<PickleRef> items = pop_mark();
        append(top(), items, true);
        return true;
      }
      case 's': {
        // The value lies above the key, so it is popped first, then handed on in key, value order.
        PickleRef value = pop(), key = pop();
        set_items(top(), {key, value}, false);
        return true;
      }
      case 'u': {
        std::vector<PickleRef> items = pop_mark();
        set_items(top(), items, true);
        return true;
      }
      default: return false;
    }
  }

  // A little-endian two's-complement integer of `n` bytes.
  void push_long(std::uint64_t n) {
    // Checked before take so that each shift below stays under 64 bits. Zero bytes are valid and
    // give 0.
    if (n > 8) fail("integer wider than 64 bits");
    const std::byte* p = take(n);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(std::to_integer<unsigned>(p[i])) << (8 * i);
    // Extends the sign when the top bit of the last byte is set: a single byte ff becomes 0xff |
    // (~0 << 8), that is -1, while 7f stays 127. Eight bytes already fill the value, and a shift
    // by 64 would be undefined.
    if (n > 0 && n < 8 && (std::to_integer<unsigned>(p[n - 1]) & 0x80)) value |= ~std::uint64_t{0} << (8 * n);
    push_int(static_cast<std::int64_t>(value));
  }

  // BUILD: a stub object takes its state; a tensor's or dict's state (hooks, attributes) is not needed.
  void build(PickleRef state, PickleRef target) {
    if (target->kind != PickleValue::Kind::Stub) return;
    if (state->kind == PickleValue::Kind::Dict) {
      // The entries are copied, so they are charged again, two slots per pair.
      charge_slots(2 * state->entries.size());
      target->entries = state->entries;
      // The key index refers to positions in the old entries. Dropping it makes set_items build a
      // new one if the object is filled further.
      keys_.erase(target);
    } else {
      target->state = state;
    }
  }

  // The budgets: every value made, every container slot filled and every text byte held is counted.
  PickleRef make(PickleValue::Kind kind) {
    if (values_.size() >= PthFile::kMaxValues) {
      fail("pickle makes more than " + std::to_string(PthFile::kMaxValues) + " values");
    }
    // Adding at the end of a deque leaves the existing elements where they are. Every PickleRef on
    // the stack, in the memo or inside another value depends on that; a vector would move them.
    PickleValue& v = values_.emplace_back();
    v.kind = kind;
    return &v;
  }
  void charge_slots(std::size_t n) {
    // slots_ stays at or below kMaxSlots, so the subtraction cannot wrap, whereas slots_ + n could
    // overflow.
    if (n > PthFile::kMaxSlots - slots_) {
      fail("pickle fills more than " + std::to_string(PthFile::kMaxSlots) + " container slots");
    }
    slots_ += n;
  }
  void charge_text(std::size_t n) {
    if (n > text_budget_) fail("pickle holds more text than its size allows");
    text_budget_ -= n;
  }

  [[noreturn]] void fail(const std::string& why) const { throw WeightsError(name_ + ": " + why); }
  static std::string hex(unsigned v) {
    const char* digits = "0123456789abcdef";
    return {digits[(v >> 4) & 15], digits[v & 15]};
  }
  const std::byte* take(std::uint64_t n) {
    // `n` may be any 64-bit length from the file. at_ does not exceed the data size, so comparing
    // with the remainder is exact and a huge length cannot wrap past the check.
    if (n > data_.size() - at_) fail("pickle ends early");
    const std::byte* p = data_.data() + at_;
    at_ += n;
    return p;
  }
  unsigned byte() { return std::to_integer<unsigned>(*take(1)); }
  std::string line() {
    std::string out;
    while (true) {
      const unsigned c = byte();
      if (c == '\n') return out;
      out.push_back(static_cast<char>(c));
      if (out.size() > 4096) fail("global name too long");
    }
  }
  void need(std::size_t n) const {
    // Values below the last mark are out of reach until pop_mark removes it. With 5 values on the
    // stack and the last mark at 4, need(1) passes and need(2) fails. This also keeps each mark
    // within the stack, which the iterators in pop_mark rely on.
    const std::size_t floor = marks_.empty() ? 0 : marks_.back();
    if (stack_.size() < floor + n) fail("pickle stack underflow");
  }
  void push(PickleRef v) {
    if (stack_.size() + marks_.size() >= PthFile::kMaxSlots) fail("pickle stack too deep");
    stack_.push_back(v);
  }
  PickleRef pop() {
    need(1);
    PickleRef v = stack_.back();
    stack_.pop_back();
    return v;
  }
  PickleRef top() {
    need(1);
    return stack_.back();
  }
  // The items above the last mark, taken off the stack (they go into one container: slots charged).
  std::vector<PickleRef> pop_mark() {
    if (marks_.empty()) fail("pickle mark missing");
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    std::vector<PickleRef> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
    stack_.resize(mark);
    charge_slots(items.size());
    return items;
  }
  void push_int(std::int64_t value) {
    PickleRef v = make(PickleValue::Kind::Int);
    v->integer = value;
    push(v);
  }
  void push_text(PickleValue::Kind kind, std::uint64_t n) {
    // take comes first, so the length is known to fit the remaining input, and the budget is
    // charged before the string is allocated.
    const std::byte* p = take(n);
    charge_text(n);
    PickleRef v = make(kind);
    v->text.assign(reinterpret_cast<const char*>(p), n);
    push(v);
  }
  void memo(std::size_t index) {
    // The value stays on the stack and the memo keeps a reference to it. A container memoized
    // while empty and filled later is therefore seen filled through recall.
    PickleRef v = top();
    auto [it, inserted] = memo_.try_emplace(index, v);
    if (inserted && memo_.size() > PthFile::kMaxValues) fail("pickle memo too large");
    // An index used again takes the new value; only new indices count towards the limit.
    it->second = v;
  }
  PickleRef recall(std::size_t index) {
    auto it = memo_.find(index);
    if (it == memo_.end()) fail("memo entry " + std::to_string(index) + " missing");
    return it->second;
  }
  PickleRef global(std::string name) {
    // The single gate for names: both global opcodes pass through here, and a name outside the two
    // lists is refused before a value is made for it.
    if (!interpreted_global(name) && !stub_global(name)) {
      fail("pickle uses global " + name + ", which this reader does not allow");
    }
    PickleRef v = make(PickleValue::Kind::Global);
    v->text = std::move(name);
    return v;
  }
  PickleRef rebuilt_tensor(const std::vector<PickleRef>& a) {
    if (a.size() < 4 || a[0]->kind != PickleValue::Kind::Tensor) fail("malformed tensor record");
    PickleRef t = make(PickleValue::Kind::Tensor);
    // Copies the storage description instead of changing it, because several tensors may be
    // rebuilt from one memoized storage, each with its own offset and shape.
    t->tensor = std::make_shared<PthTensorRef>(*a[0]->tensor);
    // A negative offset becomes a huge unsigned number here; view_count later refuses it as beyond
    // the storage.
    t->tensor->offset = static_cast<std::uint64_t>(as_int(a[1]));
    t->tensor->shape = ints(a[2]);
    t->tensor->stride = ints(a[3]);
    // view_count and to_f32 index both lists with the same dimension number and depend on this.
    if (t->tensor->shape.size() != t->tensor->stride.size()) fail("tensor shape and stride differ in rank");
    return t;
  }
  PickleRef ordered_dict(const std::vector<PickleRef>& a) {
    PickleRef d = make(PickleValue::Kind::Dict);
    if (!a.empty() && (a[0]->kind == PickleValue::Kind::List || a[0]->kind == PickleValue::Kind::Tuple)) {
      // Each pair takes two slots, one for the key and one for the value. The charge is made
      // before any entry is copied.
      charge_slots(2 * a[0]->items.size());
      for (const PickleRef pair : a[0]->items) {
        if (pair->kind != PickleValue::Kind::Tuple || pair->items.size() != 2) fail("malformed OrderedDict item");
        d->entries.emplace_back(pair->items[0], pair->items[1]);
      }
    }
    return d;
  }
  // bytes in protocol 2: encode(text, "latin1"); the text's code points are the bytes.
  PickleRef encoded_bytes(const std::vector<PickleRef>& a) {
    if (a.empty() || a[0]->kind != PickleValue::Kind::String) fail("malformed bytes record");
    const std::string& s = a[0]->text;
    // The converted bytes are a second copy, so they are charged too; they cannot be longer than
    // the text they come from.
    charge_text(s.size());
    PickleRef b = make(PickleValue::Kind::Bytes);
    for (std::size_t i = 0; i < s.size(); ++i) {
      const unsigned c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        b->text.push_back(static_cast<char>(c));
      } else if ((c & 0xe0) == 0xc0 && i + 1 < s.size()) {
        // Joins a two-byte UTF-8 sequence into one byte: c3 a9 gives (3 << 6) | 0x29 = 0xe9. `++i`
        // skips the second byte. A longer sequence, or a lead byte at the end of the text, falls
        // through to the error.
        b->text.push_back(static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3f)));
      } else {
        fail("malformed bytes record");
      }
    }
    return b;
  }
  PickleRef reduce(PickleRef callable, PickleRef args) {
    // Since only global() makes values of this kind, the name has already passed the allowed list,
    // and whatever matches none of the names below is a data class or a storage class.
    if (callable->kind != PickleValue::Kind::Global) fail("pickle calls a value that is not a global");
    if (args->kind != PickleValue::Kind::Tuple) fail("pickle call arguments are not a tuple");
    const std::string& name = callable->text;
    const auto& a = args->items;
    if (name == "torch._utils._rebuild_tensor_v2") return rebuilt_tensor(a);
    if (name == "torch._utils._rebuild_parameter") {
      if (a.empty()) fail("malformed parameter record");
      // A parameter is represented by its first argument itself, so tensors_of finds it like a
      // plain tensor.
      return a[0];
    }
    if (name == "collections.OrderedDict") return ordered_dict(a);
    if (name == "_codecs.encode") return encoded_bytes(a);
    if (name == "torch.Size") {
      PickleRef t = make(PickleValue::Kind::Tuple);
      if (!a.empty()) {
        charge_slots(a[0]->items.size());
        t->items = a[0]->items;
      }
      return t;
    }
    // A data class: an inert record of its arguments; nothing is constructed or run.
    charge_slots(a.size());
    PickleRef s = make(PickleValue::Kind::Stub);
    s->text = name;
    s->items = a;
    return s;
  }
  std::int64_t as_int(PickleRef v) const {
    if (v->kind != PickleValue::Kind::Int && v->kind != PickleValue::Kind::Bool) fail("expected an integer");
    return v->integer;
  }
  std::vector<std::int64_t> ints(PickleRef v) const {
    if (v->kind != PickleValue::Kind::Tuple && v->kind != PickleValue::Kind::List) fail("expected a tuple of integers");
    // Checked before the loop, so the rank limit also bounds the index arithmetic per element in
    // to_f32.
    if (v->items.size() > PthFile::kMaxRank) fail("tensor of more than " + std::to_string(PthFile::kMaxRank) + " dimensions");
    std::vector<std::int64_t> out;
    for (const PickleRef item : v->items) {
      const std::int64_t n = as_int(item);
      // The same check serves shapes and strides. The unsigned casts in view_count and to_f32 are
      // valid because both are non-negative.
      if (n < 0) fail("negative tensor dimension");
      out.push_back(n);
    }
    return out;
  }
  PickleRef persistent(PickleRef pid) {
    // ('storage', storage type, key, location, element count)
    if (pid->kind != PickleValue::Kind::Tuple || pid->items.size() < 5 || pid->items[0]->text != "storage" ||
        pid->items[1]->kind != PickleValue::Kind::Global || pid->items[2]->kind != PickleValue::Kind::String) {
      fail("malformed storage record");
    }
    const std::optional<DType> dtype = storage_dtype(pid->items[1]->text);
    if (!dtype) fail("unknown storage type " + pid->items[1]->text);
    // The count is only a claim at this point; to_f32 compares it with the bytes the archive
    // really holds.
    const std::int64_t declared = as_int(pid->items[4]);
    if (declared < 0) fail("negative storage size");
    // Only the storage is described here. rebuilt_tensor copies this record and fills in offset,
    // shape and stride.
    PickleRef t = make(PickleValue::Kind::Tensor);
    t->tensor = std::make_shared<PthTensorRef>();
    t->tensor->storage_key = pid->items[2]->text;
    t->tensor->dtype = *dtype;
    t->tensor->storage_elements = static_cast<std::uint64_t>(declared);
    return t;
  }
  // Items come from pop_mark (charged there) or are one popped value (charged here).
  void append(PickleRef target, const std::vector<PickleRef>& items, bool charged) {
    // Stubs are accepted because an object of a data class may be filled like a list. Tuples are
    // refused, as they are complete when made.
    if (target->kind != PickleValue::Kind::List && target->kind != PickleValue::Kind::Set &&
        target->kind != PickleValue::Kind::Stub) {
      fail("append to a value that is not a list");
    }
    if (!charged) charge_slots(items.size());
    target->items.insert(target->items.end(), items.begin(), items.end());
  }
  void set_items(PickleRef target, const std::vector<PickleRef>& items, bool charged) {
    if (items.size() % 2 != 0) fail("odd number of dict items");
    if (target->kind != PickleValue::Kind::Dict && target->kind != PickleValue::Kind::Stub) {
      fail("set item on a value that is not a dict");
    }
    if (!charged) charge_slots(items.size());
    // A string key given again replaces the value of its first entry. The keys of each dict are indexed
    // on first use, so that filling a dict costs what its entries do.
    auto [index, fresh] = keys_.try_emplace(target);
    // Entries may be there already, put in by ordered_dict or build, so the index starts from
    // them. try_emplace keeps the first position of a repeated key, the one PickleValue::get would
    // find.
    if (fresh) {
      for (std::size_t e = 0; e < target->entries.size(); ++e) {
        const PickleRef k = target->entries[e].first;
        if (k->kind == PickleValue::Kind::String) index->second.try_emplace(k->text, e);
      }
    }
    for (std::size_t i = 0; i < items.size(); i += 2) {
      if (items[i]->kind == PickleValue::Kind::String) {
        // entries.size() is the position the new pair gets from the emplace_back below. Setting
        // a=1, b=2, a=3 leaves (a, 3), (b, 2). Keys that are not strings are not indexed and are
        // appended even when repeated.
        auto [at, added] = index->second.try_emplace(items[i]->text, target->entries.size());
        if (!added) {
          target->entries[at->second].second = items[i + 1];
          continue;
        }
      }
      target->entries.emplace_back(items[i], items[i + 1]);
    }
  }

  std::span<const std::byte> data_;
  std::string name_;
  // Owned by the caller, and it must outlive every PickleRef handed out, including the root that
  // run() returns.
  std::deque<PickleValue>& values_;
  std::size_t slots_ = 0;
  std::size_t text_budget_;
  std::size_t at_ = 0;
  std::vector<PickleRef> stack_;
  std::vector<std::size_t> marks_;
  std::unordered_map<std::size_t, PickleRef> memo_;
  // The string keys of the dicts filled so far: key -> entry index. The views point into key values,
  // whose text never changes once made.
  std::unordered_map<PickleRef, std::unordered_map<std::string_view, std::size_t>> keys_;
};

}  // namespace

// Searches linearly and returns the first match, or nullptr when the key is missing, so callers
// must test the result. It works on whatever has entries, dicts and stubs alike.
PickleRef PickleValue::get(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k->kind == Kind::String && k->text == key) return v;
  }
  return nullptr;
}

PthFile PthFile::open(const std::filesystem::path& path) {
  PthFile file;
  file.name_ = path.string();
  file.file_ = MappedFile::open(path);
  const std::span<const std::byte> data = file.file_->bytes();
  const std::vector<ZipEntry> entries = read_zip(data, file.name_);
  const ZipEntry* pickle = nullptr;
  std::string prefix;
  for (const ZipEntry& entry : entries) {
    const std::size_t slash = entry.name.find('/');
    // The pickle lies one folder deep under a name that varies. "model/data.pkl" gives the prefix
    // "model/data/", and the entry "model/data/0" is then recorded as storage "0". The prefix must
    // be known before the storages are collected, hence two passes.
    if (slash != std::string::npos && entry.name.substr(slash + 1) == "data.pkl") {
      pickle = &entry;
      prefix = entry.name.substr(0, slash + 1) + "data/";
    }
  }
  if (pickle == nullptr) throw WeightsError(file.name_ + ": no data.pkl in the archive");
  for (const ZipEntry& entry : entries) {
    if (entry.name.starts_with(prefix)) file.storages_[entry.name.substr(prefix.size())] = {entry.offset, entry.size};
  }
  auto values = std::make_shared<std::deque<PickleValue>>();
  Unpickler unpickler(data.subspan(pickle->offset, pickle->size), file.name_, *values);
  file.root_ = unpickler.run();
  // root_ points into this deque. Moving the shared pointer leaves the elements in place, so the
  // root stays valid as long as values_ is held.
  file.values_ = std::move(values);
  return file;
}

std::vector<std::pair<std::string, PthTensorRef>> PthFile::tensors_of(const PickleValue* dict) const {
  // Without an argument the root is used. Only direct entries are looked at: tensors inside nested
  // dicts need a call with that dict.
  if (dict == nullptr) dict = root_;
  std::vector<std::pair<std::string, PthTensorRef>> out;
  for (const auto& [k, v] : dict->entries) {
    if (k->kind == PickleValue::Kind::String && v->kind == PickleValue::Kind::Tensor) out.emplace_back(k->text, *v->tensor);
  }
  return out;
}

namespace {

// The element count of a strided view over `available` elements of its storage (no dimension empty).
// Refuses a view that reaches past the storage, and one that holds more elements than the storage:
// a stride-0 view could otherwise turn a small storage into any amount of memory.
std::uint64_t view_count(const PthTensorRef& tensor, std::uint64_t available, const std::string& name) {
  const auto beyond = [&] { return WeightsError(name + ": tensor view beyond its storage " + tensor.storage_key); };
  std::uint64_t count = 1;
  std::uint64_t last = tensor.offset;  // highest element index touched
  // Also guarantees that `available` is at least 1 and `last` below it, so `available - 1 - last`
  // further down cannot wrap.
  if (last >= available) throw beyond();
  for (std::size_t d = 0; d < tensor.shape.size(); ++d) {
    const auto n = static_cast<std::uint64_t>(tensor.shape[d]);
    const auto stride = static_cast<std::uint64_t>(tensor.stride[d]);
    // Checked before anything is multiplied: count and last stay below `available`.
    if (n > available / count) {
      throw WeightsError(name + ": tensor view of " + std::to_string(n) + " x " + std::to_string(count) +
                         " elements exceeds the " + std::to_string(available) + " elements of storage " +
                         tensor.storage_key);
    }
    count *= n;
    // Tests whether (n - 1) * stride still fits, by division so that nothing overflows; n = 1 is
    // left out because it would divide by zero and its stride does not matter. For shape {2, 3},
    // stride {3, 1} and offset 0, `last` goes 0, 3, 5, so the storage needs at least 6 elements.
    if (n > 1 && stride > (available - 1 - last) / (n - 1)) throw beyond();
    last += (n - 1) * stride;
  }
  return count;
}

// Converts one element. The memcpy calls allow for data that is not aligned in the file. F64 and
// the integers are rounded to the nearest float value available, so integers above 2^24 may not
// stay exact.
float read_element(const std::byte* p, DType dtype, const std::string& name) {
  switch (dtype) {
    case DType::F32: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case DType::F64: {
      double f;
      std::memcpy(&f, p, 8);
      return static_cast<float>(f);
    }
    case DType::F16:
    case DType::BF16: {
      // Wraps the two bytes in a one-element view so that the shared conversion decodes the half
      // formats.
      TensorView view{"", dtype, {1}, {p, 2}};
      return weights::to_f32(view)[0];
    }
    case DType::I64: {
      std::int64_t v;
      std::memcpy(&v, p, 8);
      return static_cast<float>(v);
    }
    case DType::I32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<float>(v);
    }
    default:
      throw WeightsError(name + ": tensor of type " + std::string(dtype_name(dtype)) + " has no float form");
  }
}

}  // namespace

void PthFile::release(const PthTensorRef& tensor) const noexcept {
  const auto it = storages_.find(tensor.storage_key);
  if (it == storages_.end()) return;
  // Passes on the bytes of the whole storage, not just this tensor's view, so tensors that share
  // the storage are affected together. An unknown key is ignored, since the function must not
  // throw.
  file_->release(file_->bytes().subspan(it->second.first, it->second.second), kEntryGap);
}

FloatTensor PthFile::to_f32(const PthTensorRef& tensor) const {
  auto it = storages_.find(tensor.storage_key);
  if (it == storages_.end()) throw WeightsError(name_ + ": storage " + tensor.storage_key + " missing from the archive");
  const std::size_t width = dtype_size(tensor.dtype);
  // Rounds down, so a trailing partial element does not count: 4001 bytes of a 2-byte type hold
  // 2000 elements.
  const std::uint64_t held = it->second.second / width;
  if (tensor.storage_elements > held) {
    throw WeightsError(name_ + ": storage " + tensor.storage_key + " declares " + std::to_string(tensor.storage_elements) +
                       " elements but holds " + std::to_string(held));
  }
  const std::uint64_t available = tensor.storage_elements;
  FloatTensor out;
  out.shape = tensor.shape;
  for (std::int64_t n : tensor.shape) {
    // An empty tensor keeps its shape and has no data. It must return here because view_count
    // divides by the running count, which a zero dimension would make 0.
    if (n == 0) return out;
  }
  const std::uint64_t count = view_count(tensor, available, name_);
  const std::byte* base = file_->bytes().data() + it->second.first;
  // Allocated only after view_count has limited the count to the storage's own elements. A tensor
  // of rank 0 has a count of 1 and yields one value.
  out.data.resize(count);
  const std::size_t rank = tensor.shape.size();
  std::vector<std::int64_t> index(rank, 0);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t at = tensor.offset;
    // Strides count elements, not bytes; the width is applied below. `at` stays within the highest
    // index that view_count checked, so each read lies inside the storage.
    for (std::size_t d = 0; d < rank; ++d) at += static_cast<std::uint64_t>(index[d]) * static_cast<std::uint64_t>(tensor.stride[d]);
    out.data[i] = read_element(base + at * width, tensor.dtype, name_);
    // Steps the index like an odometer, last dimension fastest, so the output is in row-major
    // order whatever the strides. Shape {3, 2} with stride {1, 3} reads elements 0, 3, 1, 4, 2, 5.
    for (std::size_t d = rank; d-- > 0;) {
      if (++index[d] < tensor.shape[d]) break;
      index[d] = 0;
    }
  }
  return out;
}

}  // namespace ploven::local::weights
