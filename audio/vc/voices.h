#pragma once
// Voice conversion's target voices on disk (its failures are the Vc family of AudioError). A voice is a
// directory prepared beforehand under the voice directory, holding the generator weights `model.pth`,
// the retrieval index `index.bin` and optionally `meta.toml` (lines of key = value, read by a line
// reader of its own).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "audio/backend.h"

namespace ploven::audio::vc {

enum class RvcVersion : std::uint8_t { V1, V2 };

struct VoiceMeta {
  std::string rvc_version = "v2";
  std::uint32_t speaker_id = 0;
  std::uint32_t sample_rate_hz = 40000;

  /// V1 when `rvc_version`, lower-cased, is "1" or "v1"; otherwise V2.
  RvcVersion version() const;
};

/// Parses `meta.toml`: the keys of its top-level table, up to the first table header. The failure is
/// "sample_rate_hz must be u32" or "speaker_id must be u32".
std::variant<VoiceMeta, std::string_view> parse_voice_meta(std::string_view text);

/// The process-wide voice-directory setting (made by `VcModel.rvc(voice_dir=...)`); kept for the rest
/// of the process.
void set_voice_dir(std::filesystem::path dir);

/// Forgets the setting, for tests that check the resolution without it.
void clear_voice_dir_setting();

/// The setting when made; else $PLOVEN_RVC_VOICE_DIR when set, valid UTF-8 and not empty; else
/// $HOME/.cache/ploven/rvc/voices; else "ploven-rvc-voices". Evaluated anew on every call.
std::filesystem::path resolve_voice_dir();

/// Whether `id` names exactly one path component: not empty, no separator, not "." or "..", no NUL.
bool valid_voice_id(std::string_view id);

/// The voices of `dir` in directory order: each subdirectory (symbolic links followed) with the
/// sample rate of its `meta.toml` (the default when the file is missing or malformed). A missing
/// directory gives none. Throws AudioError (VcIo) for an unreadable directory or `meta.toml`.
std::vector<TargetVoice> list_voices_in(const std::filesystem::path& dir);

/// Reads a voice file whole as UTF-8 text; throws AudioError (VcIo), invalid UTF-8 included.
std::string read_voice_text(const std::filesystem::path& path);

/// The refusal of run-time voice registration.
AudioError registration_refused();

}  // namespace ploven::audio::vc
