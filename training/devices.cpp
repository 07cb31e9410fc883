/*
 * Turns device texts into a Device: "cpu" is the one form that yields a value, and a recognised
 * GPU form ends in an exception that says why it cannot be used. Both parsers trim and lowercase
 * the text first and share parse_index for the number after the colon. They differ in grammar and
 * in what they throw: ServiceError for a run configuration, DeviceError for a dataset.
 */
#include "training/devices.h"

#include <limits>
#include <string>

#include "platform/codec/text.h"
#include "platform/error/error.h"

namespace ploven::training {

namespace {

constexpr const char* kNoCuda = "this build's libtorch has no CUDA backend compiled in";
constexpr const char* kNoMetal = "this build's libtorch has no Metal backend compiled in";

/// An unsigned decimal with an optional leading "+"; the parser's error text when it is not one.
std::optional<std::uint64_t> parse_index(std::string_view text, std::string& error) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) {
    error = "cannot parse integer from empty string";
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      error = "invalid digit found in string";
      return std::nullopt;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. For a last digit of
    // 6 the limit is 1844674407370955160, so 18446744073709551616 is refused while
    // 18446744073709551615 still passes.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      error = "number too large to fit in target type";
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Device parse_training_device(std::string_view text) {
  const std::string t = codec::ascii_lower(codec::trim_unicode_whitespace(text));
  if (t == "cpu") return Device{};
  const std::size_t colon = t.find(':');
  const std::string name = colon == std::string::npos ? t : t.substr(0, colon);
  std::uint64_t index = 0;
  if (colon != std::string::npos) {
    const std::string index_text = t.substr(colon + 1);
    std::string error;
    const auto parsed = parse_index(index_text, error);
    // The index is checked before the name, so "tpu:x" is reported for its index and not as an
    // unknown device.
    if (!parsed) {
      throw ServiceError::validation("training device '" + std::string(text) + "' has non-numeric index '" +
                                     index_text + "': " + error);
    }
    index = *parsed;
  }
  if (name == "cuda") throw ServiceError::validation("cuda:" + std::to_string(index) + " unavailable: " + kNoCuda);
  if (name == "metal") throw ServiceError::validation("metal:" + std::to_string(index) + " unavailable: " + kNoMetal);
  throw ServiceError::validation("unknown training device '" + name + "' (want one of: cpu, cuda[:N], metal[:N])");
}

Device parse_dataset_device(std::string_view text) {
  const std::string_view trimmed = codec::trim_unicode_whitespace(text);
  const std::string t = codec::ascii_lower(trimmed);
  // Messages quote the text before lowercasing, so the caller sees its own spelling.
  const std::string quoted = codec::debug_quoted(trimmed);
  if (t == "cpu") return Device{};
  if (t == "cuda") throw DeviceError(std::string("failed to open cuda:0: ") + kNoCuda);
  if (t == "metal") throw DeviceError(std::string("failed to open metal:0: ") + kNoMetal);
  if (t.starts_with("cuda:")) {
    std::string error;
    const auto index = parse_index(std::string_view(t).substr(5), error);
    if (!index || t.substr(5).starts_with("+-")) throw DeviceError("invalid CUDA device " + quoted + ": expected 'cuda:N'");
    throw DeviceError("failed to open CUDA device " + std::to_string(*index) + ": " + kNoCuda);
  }
  // "metal:0" ends here too, because this grammar takes an index for cuda alone.
  throw DeviceError("unrecognized device " + quoted + ": expected 'cpu', 'cuda', 'cuda:N', or 'metal'");
}

}  // namespace ploven::training
