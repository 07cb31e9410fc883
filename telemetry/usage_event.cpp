/*
 * Builds custom modalities and names each kind; a custom label is kept apart from the name, which
 * stays "Custom" whatever the label.
 */
#include "telemetry/usage_event.h"

#include <utility>

namespace ploven::telemetry {

Modality Modality::custom(std::string label) {
  Modality modality(Kind::Custom);
  modality.label_ = std::move(label);
  return modality;
}

std::string_view Modality::name() const noexcept {
  switch (kind_) {
    case Kind::Llm: return "Llm";
    case Kind::Embedding: return "Embedding";
    case Kind::ImageGen: return "ImageGen";
    case Kind::AudioTts: return "AudioTts";
    case Kind::AudioStt: return "AudioStt";
    case Kind::Video: return "Video";
    case Kind::ThreeD: return "ThreeD";
    case Kind::BackgroundRemoval: return "BackgroundRemoval";
    case Kind::Custom: return "Custom";
  }
  // Reached only when the kind holds a number outside the enumerators, as a cast can produce.
  return "Llm";
}

}  // namespace ploven::telemetry
