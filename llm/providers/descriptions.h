#pragma once
// Plain records that describe providers and models: what a model can do, what a provider offers, the
// identity and limits of one provider instance, the capability a provider serves with its static
// metadata, and the information about one model a provider lists. No key or secret is held here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/pricing/pricing.h"

namespace ploven::llm {

/// What one model can do.
struct ModelCapabilities {
  bool chat = false;
  bool streaming = false;
  bool tool_use = false;
  bool structured_output = false;
  bool vision = false;
  bool image_generation = false;
  bool embeddings = false;
  bool video_generation = false;
  bool text_to_speech = false;
  bool speech_to_text = false;
  bool audio_generation = false;
  bool three_d_generation = false;

  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
};

/// What a provider as a whole offers.
struct ProviderCapabilities {
  bool streaming = false;
  bool tool_calling = false;
  bool structured_output = false;
  bool vision = false;
  bool model_listing = false;
  bool embeddings = false;

  friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

/// Identity, endpoint, limits and capabilities of one provider instance; every field optional.
struct ProviderConfig {
  std::optional<std::string> name;
  std::optional<std::string> model_id;
  /// A free-form provider name.
  std::optional<std::string> provider_id;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> memory_estimate_bytes;
  std::optional<pricing::ModelPricing> pricing;
  std::optional<ModelCapabilities> capabilities;
};

/// The capability a provider serves.
enum class CapabilityKind : std::uint8_t {
  Llm,
  Tts,
  Stt,
  Music,
  Vc,
  ThreeD,
  ImageGen,
  Embedding,
  Codec,
  BackgroundRemoval,
  Video,
};

inline constexpr std::array<std::string_view, 11> kCapabilityKindTexts = {
    "llm", "tts", "stt", "music", "vc", "three_d", "image_gen", "embedding", "codec", "background_removal", "video"};
inline constexpr std::array<std::string_view, 11> kCapabilityKindNames = {
    "Llm", "Tts", "Stt", "Music", "Vc", "ThreeD", "ImageGen", "Embedding", "Codec", "BackgroundRemoval", "Video"};

/// The stable lower-snake-case text of a capability ("three_d").
inline std::string_view as_str(CapabilityKind kind) { return kCapabilityKindTexts[static_cast<std::size_t>(kind)]; }

/// The static description of a provider: its canonical id (routing, telemetry and billing keys), its
/// capability, an optional display name and an optional version pin (model id or weights revision).
struct ProviderMetadata {
  std::string provider_id;
  CapabilityKind capability = CapabilityKind::Llm;
  std::optional<std::string> display_name;
  std::optional<std::string> version;

  /// The display name when set (also when empty), else the provider id.
  const std::string& display() const { return display_name ? *display_name : provider_id; }
};

/// One model a provider offers.
struct ModelInfo {
  std::string id;
  std::string provider;
  std::optional<std::string> name;
  std::optional<std::uint64_t> context_length;
  std::optional<pricing::ModelPricing> pricing;
  ModelCapabilities capabilities;
};

}  // namespace ploven::llm
