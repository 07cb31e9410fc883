/*
 * Maps weight files read-only and describes their tensors as spans into the mapping, so opening a
 * file copies no tensor data. For safetensors the header is parsed and checked here, entry by
 * entry, before a span is made; for GGUF ggml parses the metadata and the spans are then checked
 * against the mapped size. A span does not keep its mapping alive: the file object, or a copy of
 * it, has to outlive the views taken from it. Once a caller has copied tensors out, release gives
 * their pages back in whole blocks, using a record of runs shared by all threads. Writing
 * safetensors goes the other way and lays the tensors out one after another in name order.
 */
#include "local/weights/weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

#include "ggml.h"
#include "gguf.h"
#include "platform/codec/json.h"
#include "platform/core/file_read.h"
#include "platform/core/file_write.h"
#include "platform/codec/json_reader.h"

namespace ploven::local::weights {

namespace {

// Both tables are indexed by the number of the DType enumerator, so their order has to follow the
// enum exactly. F32, for example, is number 9: name "F32", size 4. A new type needs an entry at
// the same place in all three.
constexpr std::array<std::string_view, 13> kDTypeNames = {"BOOL", "U8",  "I8",  "I16", "U16", "F16", "BF16",
                                                          "I32",  "U32", "F32", "F64", "I64", "U64"};
constexpr std::array<std::size_t, 13> kDTypeSizes = {1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 8, 8, 8};
// Larger headers are refused before reading them (the reference implementation's limit).
constexpr std::uint64_t kMaxHeader = 100'000'000;

WeightsError file_error(const std::filesystem::path& path, std::string_view what) {
  return WeightsError(path.string() + ": " + std::string(what));
}

// Divides before multiplying, so the test itself cannot wrap. For 2^32 times 2^32 the limit is
// 2^32 - 1, and the call throws. A zero factor gives 0 and is kept out of the division.
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const std::filesystem::path& path) {
  if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) throw file_error(path, "tensor size overflows");
  return a * b;
}

float half_to_float(std::uint16_t bits) { return ggml_fp16_to_fp32(static_cast<ggml_fp16_t>(bits)); }
// A BF16 value is the upper half of a 32-bit float, so a shift converts it exactly: 0x3FC0 becomes
// 0x3FC00000, which is 1.5. The bits move by memcpy because reading them through a float pointer
// would break the aliasing rules.
float bf16_to_float(std::uint16_t bits) {
  const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
  float out;
  std::memcpy(&out, &wide, sizeof out);
  return out;
}

}  // namespace

std::string_view dtype_name(DType dtype) noexcept { return kDTypeNames[static_cast<std::size_t>(dtype)]; }
std::size_t dtype_size(DType dtype) noexcept { return kDTypeSizes[static_cast<std::size_t>(dtype)]; }
// The inverse of dtype_name: the position found in the name table is the enumerator's number. The
// match is exact, so "f32" is unknown.
std::optional<DType> parse_dtype(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kDTypeNames.size(); ++i) {
    if (kDTypeNames[i] == name) return static_cast<DType>(i);
  }
  return std::nullopt;
}

// An empty shape gives 1, a scalar, and a zero dimension gives 0. The product is not checked here;
// for views made by SafetensorsFile::open, read_entry has already multiplied the same shape with
// checks.
std::uint64_t TensorView::elements() const noexcept {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) n *= d;
  return n;
}

// Relies on tensor.bytes holding exactly the elements of the shape, which read_entry enforces for
// views from a file. A view built by hand must keep the same rule.
std::vector<float> to_f32(const TensorView& tensor) {
  const std::size_t n = static_cast<std::size_t>(tensor.elements());
  std::vector<float> out(n);
  const std::byte* at = tensor.bytes.data();
  switch (tensor.dtype) {
    case DType::F32: std::memcpy(out.data(), at, n * 4); break;
    case DType::F16:
    case DType::BF16:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t bits;
        // The header may have any length, so the data can start at an odd address; memcpy reads
        // the two bytes without needing alignment.
        std::memcpy(&bits, at + 2 * i, 2);
        out[i] = tensor.dtype == DType::F16 ? half_to_float(bits) : bf16_to_float(bits);
      }
      break;
    default:
      throw WeightsError("tensor '" + tensor.name + "' has dtype " + std::string(dtype_name(tensor.dtype)) +
                         ", not a float type");
  }
  return out;
}

// ---- mapping ----

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
  // Only a regular file: a FIFO would hold the open for ever and a device has no size to map.
  std::optional<files::RegularFile> file;
  // Turns the file layer's error into WeightsError, the type this module's callers catch.
  try {
    file.emplace(files::RegularFile::open(path));
  } catch (const files::FileReadError& e) {
    throw WeightsError("cannot open " + path.string() + ": " + e.reason());
  }
  const auto size = static_cast<std::size_t>(file->size());
  const std::byte* data = nullptr;
  // mmap refuses a length of zero, so an empty file keeps a null pointer and size 0. The
  // destructor and release both test for that null.
  if (size > 0) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file->fd(), 0);
    if (mapped == MAP_FAILED) throw WeightsError("cannot open " + path.string() + ": " + std::strerror(errno));
    data = static_cast<const std::byte*>(mapped);
  }
  // The mapping outlives the descriptor, since closing a file does not unmap it. The constructor
  // is private, which rules out make_shared.
  return std::shared_ptr<const MappedFile>(new MappedFile(path, data, size));
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

std::size_t MappedFile::release_block() noexcept {
  // Worked out once, on the first call, and the same for every later one.
  static const std::size_t block = [] {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    std::size_t pmd = 0;
    // The kernel's figure is taken only when it is a multiple of the page size, because madvise
    // needs a page-aligned start. A missing or unreadable entry falls back to 2097152 bytes.
    if (in >> pmd && pmd >= page && pmd % page == 0) return pmd;
    return std::size_t{2} << 20;
  }();
  return block;
}

void MappedFile::release(std::span<const std::byte> copied, std::size_t gap) const noexcept {
  // The end is tested by subtraction after the start is known to lie within the mapping, so no sum
  // can run past it. SafetensorsSet::release depends on this early return, as it offers the same
  // bytes to each file in turn.
  if (data_ == nullptr || copied.empty() || copied.data() < data_ || copied.data() > data_ + size_ ||
      copied.size() > static_cast<std::size_t>(data_ + size_ - copied.data())) {
    return;
  }
  const auto added_first = static_cast<std::size_t>(copied.data() - data_);
  const std::size_t added_last = added_first + copied.size();
  std::size_t first = added_first, last = added_last;
  try {
    // The lock covers the record of runs only; the block arithmetic and madvise below work on
    // local values.
    const std::lock_guard lock(released_mutex_);
    // Finds the first run that starts after the new range. Recorded runs do not overlap, so of
    // those before it only the nearest can reach the range.
    auto it = released_.upper_bound(first);
    if (it != released_.begin() && std::prev(it)->second + gap >= first) {
      --it;
      first = it->first;
      last = std::max(last, it->second);
      it = released_.erase(it);
    }
    // `last` may grow with each run taken in, which can bring the next one within the gap, so the
    // test is repeated.
    while (it != released_.end() && it->first <= last + gap) {
      last = std::max(last, it->second);
      it = released_.erase(it);
    }
    // The joined run replaces the entries erased above, which keeps the recorded runs apart from
    // each other.
    released_.emplace(first, last);
  } catch (const std::bad_alloc&) {
    // Without room to note the run, the range's own whole blocks still go.
  }
  // The blocks the range can complete are those it or a gap it bridges reaches into.
  const std::size_t block = release_block();
  // Looks back by the gap because the new range may complete the block before its own. With blocks
  // of 1000 and a gap of 32, a range from 3010 to 6000 that joins a run from 0 gives lo 2000, so
  // block 2 goes as well; blocks 0 and 1 are not advised again.
  const std::size_t lo = std::max(first, (added_first > gap ? added_first - gap : 0) / block * block);
  const std::size_t hi = std::min(last, (added_last + gap + block - 1) / block * block);
  // Rounds inward, so a block only partly inside the run stays. If no whole block is left, `to` is
  // not above `from` and nothing is dropped.
  const std::size_t from = (lo + block - 1) / block * block, to = hi / block * block;
  // The mapping is read-only, so no page holds changes that could be lost; a later read brings the
  // same bytes back from the file.
  if (to > from) ::madvise(const_cast<std::byte*>(data_) + from, to - from, MADV_DONTNEED);
}

// ---- safetensors ----

namespace {

// A header entry: the tensor and its byte range in the data area.
struct HeaderEntry {
  // The view's bytes stay empty until open has sorted the entries and ruled out overlaps.
  TensorView view;
  std::uint64_t begin, end;
};

// A null value counts as no metadata. A value that is not a string fails the whole file instead of
// being skipped.
void read_metadata(const std::filesystem::path& path, const codec::Json& value,
                   std::map<std::string, std::string>& metadata) {
  if (value.is_null()) return;
  if (!value.is_object()) throw file_error(path, "__metadata__ is not an object");
  for (const auto& [k, v] : value.as_object()) {
    if (!v.is_string()) throw file_error(path, "__metadata__ value '" + k + "' is not a string");
    metadata.emplace(k, v.as_string());
  }
}

HeaderEntry read_entry(const std::filesystem::path& path, const std::string& key, const codec::Json& value,
                       std::size_t data_size) {
  // Builds the error and returns it, so each check below reads as a throw at its own place.
  const auto bad = [&](std::string_view why) { return file_error(path, "tensor '" + key + "': " + std::string(why)); };
  if (!value.is_object()) throw bad("entry is not an object");
  const codec::Json* dtype = value.as_object().find("dtype");
  const codec::Json* shape = value.as_object().find("shape");
  const codec::Json* offsets = value.as_object().find("data_offsets");
  if (dtype == nullptr || !dtype->is_string()) throw bad("missing dtype");
  if (shape == nullptr || !shape->is_array()) throw bad("missing shape");
  if (offsets == nullptr || !offsets->is_array() || offsets->as_array().size() != 2 ||
      !offsets->as_array()[0].is_u64() || !offsets->as_array()[1].is_u64()) {
    throw bad("data_offsets must be two unsigned integers");
  }
  const auto parsed = parse_dtype(dtype->as_string());
  if (!parsed) throw bad("unknown dtype " + dtype->as_string());
  HeaderEntry entry{{key, *parsed, {}, {}}, offsets->as_array()[0].as_u64(), offsets->as_array()[1].as_u64()};
  // Starting from 1 makes an empty shape a scalar of one element, so an F32 tensor of shape []
  // needs exactly 4 bytes.
  std::uint64_t count = 1;
  for (const codec::Json& d : shape->as_array()) {
    if (!d.is_u64()) throw bad("shape entries must be unsigned integers");
    entry.view.shape.push_back(d.as_u64());
    count = checked_mul(count, d.as_u64(), path);
  }
  const std::uint64_t size = checked_mul(count, dtype_size(*parsed), path);
  // Has to come before the next check: with begin no greater than end, the subtraction there
  // cannot wrap. Offsets [8,0] stop here.
  if (entry.begin > entry.end || entry.end > data_size) throw bad("data offsets outside the data area");
  if (entry.end - entry.begin != size) throw bad("data offsets do not match the shape and dtype");
  return entry;
}

}  // namespace

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& path) {
  SafetensorsFile out;
  out.file_ = MappedFile::open(path);
  const auto bytes = out.file_->bytes();
  // Also guards the subtraction of 8 in the bounds check below.
  if (bytes.size() < 8) throw file_error(path, "not a safetensors file (shorter than its header length)");
  std::uint64_t header_len = 0;
  // Reads the little-endian length from its highest byte down: E8 03 followed by six zeros gives
  // 0x03E8, which is 1000.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | static_cast<std::uint8_t>(bytes[i]);
  if (header_len > kMaxHeader) throw file_error(path, "safetensors header too large");
  // Compares with the size less 8 rather than adding 8 to a number taken from the file.
  if (header_len > bytes.size() - 8) throw file_error(path, "safetensors header runs past the end of the file");
  const std::string_view header(reinterpret_cast<const char*>(bytes.data() + 8), header_len);
  const std::span<const std::byte> data = bytes.subspan(8 + header_len);

  std::vector<HeaderEntry> entries;
  try {
    codec::JsonReader in(header);
    in.begin_object("a safetensors header object");
    std::string key;
    std::set<std::string> seen;
    while (in.next_key(key)) {
      // Keys are read one at a time, so a repeated name is seen here before a second entry could
      // be stored. "__metadata__" falls under the same rule.
      if (!seen.insert(key).second) throw file_error(path, "tensor '" + key + "' appears twice in the header");
      const codec::Json value = in.read_value();
      if (key == "__metadata__") {
        read_metadata(path, value, out.metadata_);
      } else {
        entries.push_back(read_entry(path, key, value, data.size()));
      }
    }
    in.end_object();
    in.finish();
  } catch (const codec::JsonError& error) {
    // Only JSON errors are rewritten; the WeightsErrors thrown inside the block already name the
    // file and pass through.
    throw file_error(path, "invalid safetensors header: " + std::string(error.what()));
  }
  // Ordering by end as well puts an empty tensor before a longer one at the same offset. Were
  // [4,8] placed before [4,4], the overlap check would refuse the empty one, as 4 is below the
  // covered 8.
  std::sort(entries.begin(), entries.end(), [](const HeaderEntry& a, const HeaderEntry& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  std::uint64_t covered = 0;
  for (HeaderEntry& entry : entries) {
    // After sorting, one running end is enough to find any overlap. Unused bytes between tensors
    // are accepted.
    if (entry.begin < covered) throw file_error(path, "tensor '" + entry.view.name + "' overlaps another tensor");
    covered = std::max(covered, entry.end);
    entry.view.bytes = data.subspan(entry.begin, entry.end - entry.begin);
    // The index holds a position, not a pointer, because tensors_ is still growing. It has to be
    // filled before the next line moves the name away.
    out.index_.emplace(entry.view.name, out.tensors_.size());
    out.tensors_.push_back(std::move(entry.view));
  }
  return out;
}

const TensorView* SafetensorsFile::find(std::string_view name) const noexcept {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tensors_[it->second];
}

SafetensorsSet SafetensorsSet::open(const std::vector<std::filesystem::path>& paths) {
  SafetensorsSet out;
  out.files_.reserve(paths.size());
  for (const auto& path : paths) out.files_.push_back(SafetensorsFile::open(path));
  // A second pass, once files_ is complete: the index stores pointers to tensors owned by these
  // files, so files_ must not change afterwards.
  for (const SafetensorsFile& file : out.files_) {
    for (const TensorView& tensor : file.tensors()) {
      // emplace leaves an existing entry alone and reports false, so the error names the later of
      // the two files.
      if (!out.index_.emplace(tensor.name, &tensor).second) {
        throw file_error(file.path(), "tensor '" + tensor.name + "' is also in another file of the set");
      }
    }
  }
  return out;
}

const TensorView* SafetensorsSet::find(std::string_view name) const noexcept {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

void write_safetensors(const std::filesystem::path& path, std::span<const TensorToWrite> tensors,
                       const std::map<std::string, std::string>& metadata) {
  std::vector<const TensorToWrite*> order;
  // Sorts pointers, leaving the caller's array in its own order. The tensors and their bytes must
  // stay valid until the function returns.
  for (const TensorToWrite& t : tensors) order.push_back(&t);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->name < b->name; });
  codec::JsonObject header;
  if (!metadata.empty()) {
    codec::JsonObject meta;
    for (const auto& [k, v] : metadata) meta.insert_or_assign(k, v);
    header.insert_or_assign("__metadata__", std::move(meta));
  }
  std::uint64_t offset = 0;
  for (const TensorToWrite* t : order) {
    std::uint64_t count = 1;
    codec::Json::Array shape;
    for (std::uint64_t d : t->shape) {
      count = checked_mul(count, d, path);
      shape.emplace_back(d);
    }
    // Checked before the output file is created, so a tensor of the wrong size leaves nothing on
    // disk.
    if (checked_mul(count, dtype_size(t->dtype), path) != t->bytes.size()) {
      throw file_error(path, "tensor '" + t->name + "': bytes do not match the shape and dtype");
    }
    // The second part of the result is false when the name was already in the header, which is how
    // a repeated tensor shows up.
    if (t->name == "__metadata__" || !header.insert_or_assign(t->name, codec::JsonObject{
            {"dtype", std::string(dtype_name(t->dtype))},
            {"shape", std::move(shape)},
            {"data_offsets", codec::Json::Array{offset, offset + t->bytes.size()}}}).second) {
      throw file_error(path, "tensor name '" + t->name + "' given twice or reserved");
    }
    // Tensors follow each other without padding: sizes 4, 4 and 24 get the offsets [0,4], [4,8]
    // and [8,32].
    offset += t->bytes.size();
  }
  std::string text = codec::to_json_string(header);
  while (text.size() % 8 != 0) text.push_back(' ');
  // Taken after the padding, since the length field counts the trailing spaces too: a 61-byte
  // header is written as 64.
  std::array<char, 8> length{};
  for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  // Under a temporary name, renamed over `path` once whole: an earlier file there is never cut short.
  std::optional<files::AtomicFile> file;
  try {
    file.emplace(path);
  } catch (const std::system_error& e) {
    throw WeightsError("cannot create " + path.string() + ": " + e.what());
  }
  try {
    file->write(length.data(), 8);
    file->write(text);
    // Must use the same order as the loop that assigned the offsets, or the header would point at
    // other tensors' bytes.
    for (const TensorToWrite* t : order) file->write(t->bytes);
    file->commit();
  } catch (const std::system_error& e) {
    throw WeightsError("cannot write " + path.string() + ": " + e.what());
  }
}

// ---- GGUF ----

void GgufFile::Free::operator()(gguf_context* context) const noexcept { gguf_free(context); }

GgufFile GgufFile::open(const std::filesystem::path& path) {
  GgufFile out;
  out.file_ = MappedFile::open(path);
  const auto bytes = out.file_->bytes();
  // With no_alloc and no ggml context to fill, ggml reads only the metadata; the tensor data is
  // reached through the mapping.
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  gguf_context* context = gguf_init_from_file(path.c_str(), params);
  if (context == nullptr) throw WeightsError("GGUF parse error: " + path.string() + " is not a readable GGUF file");
  // Handing the context over at once means it is freed also when a check below throws.
  out.context_.reset(context, Free{});
  const std::uint64_t data_offset = gguf_get_data_offset(context);
  const std::int64_t n = gguf_get_n_tensors(context);
  for (std::int64_t i = 0; i < n; ++i) {
    Tensor tensor;
    tensor.name = gguf_get_tensor_name(context, i);
    tensor.type = static_cast<int>(gguf_get_tensor_type(context, i));
    const std::int64_t* ne = gguf_get_tensor_ne(context, i);
    // ggml stores a fixed number of dimensions and fills the unused ones with 1. Trailing ones are
    // dropped but the first is kept, so {5, 3, 1, 1} becomes {5, 3} and a single value becomes
    // {1}.
    int dims = GGML_MAX_DIMS;
    while (dims > 1 && ne[dims - 1] == 1) --dims;
    tensor.ne.assign(ne, ne + dims);
    // ggml's tensor offsets count from the start of the data section, while the mapping starts at
    // the beginning of the file.
    const std::uint64_t begin = data_offset + gguf_get_tensor_offset(context, i);
    const std::uint64_t size = gguf_get_tensor_size(context, i);
    // The first test keeps the subtraction in the second from wrapping.
    if (begin > bytes.size() || size > bytes.size() - begin) {
      throw WeightsError("GGUF parse error: tensor '" + tensor.name + "' runs past the end of " + path.string());
    }
    tensor.bytes = bytes.subspan(begin, size);
    out.index_.emplace(tensor.name, out.tensors_.size());
    out.tensors_.push_back(std::move(tensor));
  }
  return out;
}

const GgufFile::Tensor* GgufFile::find(std::string_view name) const noexcept {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tensors_[it->second];
}

std::optional<std::string> GgufFile::get_string(std::string_view key) const {
  // The key is copied into a string because ggml expects a terminating zero, which a string_view
  // need not have. The type is tested before the value is fetched, as ggml's getters insist on the
  // matching one.
  const std::int64_t id = gguf_find_key(context_.get(), std::string(key).c_str());
  if (id < 0 || gguf_get_kv_type(context_.get(), id) != GGUF_TYPE_STRING) return std::nullopt;
  return std::string(gguf_get_val_str(context_.get(), id));
}

std::optional<std::int64_t> GgufFile::get_int(std::string_view key) const {
  const gguf_context* c = context_.get();
  const std::int64_t id = gguf_find_key(c, std::string(key).c_str());
  if (id < 0) return std::nullopt;
  switch (gguf_get_kv_type(c, id)) {
    case GGUF_TYPE_UINT8: return gguf_get_val_u8(c, id);
    case GGUF_TYPE_INT8: return gguf_get_val_i8(c, id);
    case GGUF_TYPE_UINT16: return gguf_get_val_u16(c, id);
    case GGUF_TYPE_INT16: return gguf_get_val_i16(c, id);
    case GGUF_TYPE_UINT32: return gguf_get_val_u32(c, id);
    case GGUF_TYPE_INT32: return gguf_get_val_i32(c, id);
    case GGUF_TYPE_UINT64: {
      const std::uint64_t v = gguf_get_val_u64(c, id);
      // A value above 9223372036854775807 gives none rather than a negative number.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(v);
    }
    case GGUF_TYPE_INT64: return gguf_get_val_i64(c, id);
    case GGUF_TYPE_BOOL: return gguf_get_val_bool(c, id) ? 1 : 0;
    default: return std::nullopt;
  }
}

std::optional<double> GgufFile::get_float(std::string_view key) const {
  const gguf_context* c = context_.get();
  const std::int64_t id = gguf_find_key(c, std::string(key).c_str());
  if (id < 0) return std::nullopt;
  switch (gguf_get_kv_type(c, id)) {
    case GGUF_TYPE_FLOAT32: return gguf_get_val_f32(c, id);
    case GGUF_TYPE_FLOAT64: return gguf_get_val_f64(c, id);
    default: {
      // An integer or boolean key is accepted as a number too, so a stored 10000 reads as 10000.0.
      // Integers beyond 2^53 may be rounded.
      const auto i = get_int(key);
      if (!i) return std::nullopt;
      return static_cast<double>(*i);
    }
  }
}

std::optional<std::vector<std::int64_t>> GgufFile::get_int_array(std::string_view key) const {
  const gguf_context* c = context_.get();
  const std::int64_t id = gguf_find_key(c, std::string(key).c_str());
  if (id < 0 || gguf_get_kv_type(c, id) != GGUF_TYPE_ARRAY) return std::nullopt;
  const std::size_t n = gguf_get_arr_n(c, id);
  const void* data = gguf_get_arr_data(c, id);
  std::vector<std::int64_t> out(n);
  switch (gguf_get_arr_type(c, id)) {
    case GGUF_TYPE_INT32:
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<const std::int32_t*>(data)[i];
      return out;
    case GGUF_TYPE_UINT32:
      // Read through the unsigned type so that 4294967295 keeps its value in 64 bits and does not
      // become -1.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<const std::uint32_t*>(data)[i];
      return out;
    default: return std::nullopt;
  }
}

}  // namespace ploven::local::weights
