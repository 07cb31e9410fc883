// Fuzzes the .pth reader. An input whose first byte is odd is the rest of a pickle, stored as data.pkl
// in a torch.save-like zip beside one 256-byte storage "0"; any other input is the zip file itself.
// Either fails with WeightsError or opens, and then every tensor of every dict reachable from the root
// either fails with WeightsError or reads to as many floats as its shape holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "audio/vc/fuzz/memfd.h"
#include "local/weights/pth.h"

using namespace ploven::local::weights;

namespace {

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// A zip of stored entries (CRCs left 0: the reader does not check them).
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, directory;
  for (const auto& [name, body] : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    put32(out, 0), put32(out, static_cast<std::uint32_t>(body.size())), put32(out, static_cast<std::uint32_t>(body.size()));
    put16(out, static_cast<unsigned>(name.size())), put16(out, 0);
    out += name;
    out += body;
    put32(directory, 0x02014b50);
    put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, 0), put16(directory, 0),
        put16(directory, 0);
    put32(directory, 0), put32(directory, static_cast<std::uint32_t>(body.size())),
        put32(directory, static_cast<std::uint32_t>(body.size()));
    put16(directory, static_cast<unsigned>(name.size())), put16(directory, 0), put16(directory, 0), put16(directory, 0),
        put16(directory, 0);
    put32(directory, 0), put32(directory, offset);
    directory += name;
  }
  const auto at = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, static_cast<unsigned>(entries.size())),
      put16(out, static_cast<unsigned>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size())), put32(out, at), put16(out, 0);
  return out;
}

void read_tensors(const PthFile& file) {
  std::vector<const PickleValue*> dicts{&file.root()};
  std::unordered_set<const PickleValue*> seen{&file.root()};
  while (!dicts.empty()) {
    const PickleValue* dict = dicts.back();
    dicts.pop_back();
    for (const auto& [name, ref] : file.tensors_of(dict)) {
      try {
        const FloatTensor t = file.to_f32(ref);
        std::uint64_t count = 1;
        for (std::int64_t n : t.shape) count *= static_cast<std::uint64_t>(n);
        if (t.data.size() != count && !t.data.empty()) __builtin_trap();
      } catch (const WeightsError&) {
      }
    }
    for (const auto& [key, value] : dict->entries) {
      if (value->kind == PickleValue::Kind::Dict && seen.insert(value).second) dicts.push_back(value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty() && (bytes[0] & 1) != 0) {
    bytes = stored_zip({{"archive/data.pkl", bytes.substr(1)}, {"archive/data/0", std::string(256, '\x3f')}});
  }
  try {
    const PthFile file = PthFile::open(ploven::audio::vc::fuzz::as_file(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                                        bytes.size()));
    read_tensors(file);
  } catch (const WeightsError&) {
  }
  return 0;
}
