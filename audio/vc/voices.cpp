/*
 * Finds the voices prepared on disk for voice conversion and reads their settings files. The voice
 * directory comes from a process-wide setting guarded by one mutex, then from the environment,
 * then from a fixed relative path. Listing walks the directory it is given, passes each
 * `meta.toml` it finds through the UTF-8 check and the line parser, and keeps the default settings
 * when the parser refuses. Read failures surface as AudioError, while parse failures come back as
 * values.
 */
#include "audio/vc/voices.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/codec/text.h"
#include "platform/core/file_read.h"

namespace ploven::audio::vc {

namespace fs = std::filesystem;

namespace {

// Takes decimal digits with at most one leading '+'; an empty string, a lone '+', a '-' or an
// inner space gives nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so `value` fits 32 bits before the next multiplication and the
    // 64-bit sum cannot wrap, however long the input: 4294967295 passes, 4294967296 is refused.
    if (value > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::mutex& setting_mutex() {
  static std::mutex m;
  return m;
}
// Callers hold setting_mutex() for as long as they use the reference.
std::optional<fs::path>& setting() {
  static std::optional<fs::path> value;
  return value;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty and badly encoded variables look alike to the caller, which then moves on to its
  // next fallback.
  if (value == nullptr || *value == '\0' || !codec::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

/// Reads a whole file as UTF-8 text; throws AudioError (VcIo).
std::string read_text(const fs::path& path) {
  std::string text;
  try {
    text = files::read_regular_file(path);
  } catch (const files::FileReadError& e) {
    const std::error_code code(e.code(), std::generic_category());
    throw AudioError::vc_io(code, e.reason() + ": " + path.string());
  }
  if (!codec::is_valid_utf8(text)) {
    throw AudioError::vc_io(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8");
  }
  return text;
}

}  // namespace

RvcVersion VoiceMeta::version() const {
  std::string lower;
  for (char c : rvc_version) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return lower == "1" || lower == "v1" ? RvcVersion::V1 : RvcVersion::V2;
}

std::variant<VoiceMeta, std::string_view> parse_voice_meta(std::string_view text) {
  VoiceMeta meta;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // On a last line without a newline `nl` is npos, and substr then takes all the remaining text.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = codec::trim_ascii_whitespace(line);
    if (line.empty()) continue;
    // A table header ([name] or [[name]]): the keys after it belong to that table, not to the voice.
    if (line.front() == '[') break;
    // Splits at the first '=', so a value may contain others. A repeated key overwrites the
    // earlier value.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = codec::trim_ascii_whitespace(line.substr(0, eq));
    std::string_view value = codec::trim_ascii_whitespace(line.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (key == "sample_rate_hz") {
      // The quotes are already stripped, so "48000" reads the same as 48000. A bad number ends the
      // parse and discards the keys read before it.
      const auto n = parse_u32(value);
      if (!n) return std::string_view("sample_rate_hz must be u32");
      meta.sample_rate_hz = *n;
    } else if (key == "speaker_id") {
      const auto n = parse_u32(value);
      if (!n) return std::string_view("speaker_id must be u32");
      meta.speaker_id = *n;
    } else if (key == "rvc_version") {
      meta.rvc_version = std::string(value);
    }
  }
  return meta;
}

void set_voice_dir(fs::path dir) {
  std::lock_guard lock(setting_mutex());
  setting() = std::move(dir);
}

void clear_voice_dir_setting() {
  std::lock_guard lock(setting_mutex());
  setting().reset();
}

fs::path resolve_voice_dir() {
  {
    std::lock_guard lock(setting_mutex());
    // The path is copied out while the lock is still held. An empty path that was set counts as a
    // setting too.
    if (setting()) return *setting();
  }
  if (auto dir = env_text("PLOVEN_RVC_VOICE_DIR")) return fs::path(*dir);
  if (auto home = env_text("HOME")) return fs::path(*home) / ".cache" / "ploven" / "rvc" / "voices";
  return fs::path("ploven-rvc-voices");
}

bool valid_voice_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::vector<TargetVoice> list_voices_in(const fs::path& dir) {
  std::vector<TargetVoice> voices;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return voices;
  fs::directory_iterator it(dir, ec);
  if (ec) throw AudioError::vc_io(ec, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw AudioError::vc_io(ec, ec.message());
    const fs::path path = it->path();
    // Kept apart from `ec`, so an entry that cannot be examined, such as a dangling link, is
    // skipped without ending the listing.
    std::error_code kind_ec;
    if (!fs::is_directory(path, kind_ec)) continue;
    const std::string id = path.filename().string();
    if (!codec::is_valid_utf8(id)) continue;
    VoiceMeta meta;
    const fs::path meta_path = path / "meta.toml";
    if (fs::is_regular_file(meta_path, kind_ec)) {
      auto parsed = parse_voice_meta(read_text(meta_path));
      // A refused file leaves every default in place: a valid sample rate of 48000 followed by a
      // bad speaker_id still lists the voice at 40000.
      if (auto* m = std::get_if<VoiceMeta>(&parsed)) meta = *m;
    }
    voices.push_back(TargetVoice{id, std::nullopt, meta.sample_rate_hz});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs; this one reports the error.
  if (ec) throw AudioError::vc_io(ec, ec.message());
  return voices;
}

AudioError registration_refused() {
  return AudioError::vc_unsupported(
      "on-the-fly RVC voice registration requires training; precomputed voice profiles must be placed under "
      "$PLOVEN_RVC_VOICE_DIR/<voice_id>/ (containing model.pth, index.bin, and optional meta.toml)");
}

std::string read_voice_text(const fs::path& path) { return read_text(path); }

}  // namespace ploven::audio::vc
