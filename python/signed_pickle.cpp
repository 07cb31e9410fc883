/*
 * Seals pickles with a keyed hash and gives them back only when that hash matches. Writing runs
 * `dumps`, copies the result into a C++ buffer and appends the seal. Reading is two separate
 * calls, `verified_pickle` and then `load_pickle`, and the caller must make them in that order.
 * Both directions use one key, fixed at first use for the life of the process.
 */
#include "python/signed_pickle.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "python/bind/error.h"
#include "python/byte_input.h"

namespace ploven::py {
namespace {

constexpr std::size_t kTagSize = 32;  // HMAC-SHA256
constexpr std::string_view kSealMark = "PLOVNSG1";
// 32 + 8 = 40 bytes: a 100-byte pickle is sealed to 140, with the tag at offset 100 and the mark
// at 132.
constexpr std::size_t kSealSize = kTagSize + kSealMark.size();

using Tag = std::array<std::uint8_t, kTagSize>;

std::vector<std::uint8_t> load_key() {
  const char* configured = std::getenv(kPickleKeyVariable);
  if (configured != nullptr && *configured != '\0') {
    const auto* first = reinterpret_cast<const std::uint8_t*>(configured);
    return std::vector<std::uint8_t>(first, first + std::strlen(configured));
  }
  std::vector<std::uint8_t> random(32);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    throw std::runtime_error("cannot draw a random pickle key");
  }
  return random;
}

// Read once: every pickle of the process is sealed and checked under the same key.
const std::vector<std::uint8_t>& process_key() {
  // Concurrent first calls wait for a single initialisation; if `load_key` throws, the static
  // stays uninitialised and the next call tries again.
  static const std::vector<std::uint8_t> key = load_key();
  return key;
}

Tag tag_of(std::span<const std::uint8_t> pickle) {
  const std::vector<std::uint8_t>& key = process_key();
  Tag tag{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), pickle.data(), pickle.size(), tag.data(),
           &length) == nullptr ||
      length != kTagSize) {
    throw std::runtime_error("cannot compute the HMAC of a pickle");
  }
  return tag;
}

Ref pickle_function(const char* name) {
  Ref pickle = checked(PyImport_ImportModule("pickle"));
  return checked(PyObject_GetAttrString(pickle.get(), name));
}

std::vector<std::uint8_t> buffer_bytes(PyObject* result) {
  if (PyBytes_Check(result)) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(result));
    return std::vector<std::uint8_t>(first, first + PyBytes_GET_SIZE(result));
  }
  // Other results are read through the buffer protocol; the copy must be complete before the view
  // is released, as the memory is only lent until then.
  Py_buffer view;
  if (PyObject_GetBuffer(result, &view, PyBUF_SIMPLE) < 0) throw_python_error();
  const auto* first = static_cast<const std::uint8_t*>(view.buf);
  std::vector<std::uint8_t> bytes(first, first + view.len);
  PyBuffer_Release(&view);
  return bytes;
}

}  // namespace

std::vector<std::uint8_t> seal_pickle(std::vector<std::uint8_t> pickle) {
  // Computed before anything is appended, since the tag covers the pickle bytes alone.
  const Tag tag = tag_of(pickle);
  pickle.insert(pickle.end(), tag.begin(), tag.end());
  pickle.insert(pickle.end(), kSealMark.begin(), kSealMark.end());
  return pickle;
}

std::optional<std::span<const std::uint8_t>> verified_pickle(std::span<const std::uint8_t> sealed) {
  // Keeps the size subtraction below from wrapping: 39 bytes are refused here, while 40 go on as
  // an empty pickle with a seal.
  if (sealed.size() < kSealSize) return std::nullopt;
  const std::span<const std::uint8_t> mark = sealed.last(kSealMark.size());
  if (std::memcmp(mark.data(), kSealMark.data(), kSealMark.size()) != 0) return std::nullopt;
  const std::span<const std::uint8_t> pickle = sealed.first(sealed.size() - kSealSize);
  const Tag expected = tag_of(pickle);
  // Runs in constant time, so the duration does not tell how many leading bytes matched.
  if (CRYPTO_memcmp(expected.data(), sealed.data() + pickle.size(), kTagSize) != 0) return std::nullopt;
  // This is a view into the caller's buffer, valid only while that buffer lives.
  return pickle;
}

std::vector<std::uint8_t> pickle_and_seal(PyObject* value) {
  Ref dumps = pickle_function("dumps");
  Ref pickled = checked(PyObject_CallOneArg(dumps.get(), value));
  return seal_pickle(buffer_bytes(pickled.get()));
}

std::optional<std::vector<std::uint8_t>> pickle_and_seal_if_picklable(PyObject* value) {
  Ref dumps = pickle_function("dumps");
  // Not passed through `checked`, so that a failing `dumps` can be answered with nullopt instead
  // of a throw.
  Ref pickled = Ref::steal(PyObject_CallOneArg(dumps.get(), value));
  if (!pickled) {
    clear_error_for_fallback();
    return std::nullopt;
  }
  return seal_pickle(buffer_bytes(pickled.get()));
}

// Checks no seal itself: `loads` can run code named by the data, so pass only bytes that
// `verified_pickle` returned.
Ref load_pickle(std::span<const std::uint8_t> pickle) {
  Ref loads = pickle_function("loads");
  Ref data = to_python_bytes(pickle);
  return checked(PyObject_CallOneArg(loads.get(), data.get()));
}

}  // namespace ploven::py
