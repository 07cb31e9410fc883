#pragma once
// The error of every music backend (MusicGen, AudioGen, Stable Audio). Its text is user-visible: the
// Python music classes raise it as the exception message.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ploven::audio {

class MusicError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { EngineUnavailable, Unsupported, HubFetch, Io, Tensor, InvalidInput, Backend };

  static MusicError engine_unavailable();
  static MusicError unsupported(std::string m) { return {Kind::Unsupported, m, m}; }
  static MusicError hub_fetch(const std::string& repo, const std::string& detail) {
    return {Kind::HubFetch, detail, "model-hub fetch failed for " + repo + ": " + detail};
  }
  /// `message` is the I/O error's own text.
  static MusicError io(std::string m) { return {Kind::Io, m, "io error: " + m}; }
  /// `message` is the tensor library's error text.
  static MusicError tensor(std::string m) { return {Kind::Tensor, m, "tensorkit error: " + m}; }
  static MusicError invalid_input(std::string m) { return {Kind::InvalidInput, m, "invalid input: " + m}; }
  static MusicError backend(std::string m) { return {Kind::Backend, m, m}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  MusicError(Kind kind, std::string detail, const std::string& text)
      : std::runtime_error(text), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

inline MusicError MusicError::engine_unavailable() {
  return {Kind::EngineUnavailable, {},
          "ploven-audio-music was built without the engine feature for this backend; rebuild with its engine "
          "enabled (scripts/install-deps, then a fresh CMake configure) to generate music or sound effects on "
          "the device"};
}

}  // namespace ploven::audio
