#pragma once
// The media operations of fal as pure pieces: each operation's default model and poll bound, the input
// body built from its request (extra parameters merged in), and the reader that turns a finished job's
// output into the operation's result. The provider runs the job between the two (fal_provider.h).

#include <cstdint>
#include <span>
#include <string_view>

#include "llm/types/compute.h"
#include "platform/codec/json.h"

namespace ploven::llm::providers {

/// One media operation: the model used when the request names none, and its bound of status reads.
struct FalMediaOperation {
  std::string_view default_model;
  std::uint32_t max_polls;
};

inline constexpr FalMediaOperation kFalGenerateImage{"fal-ai/flux/schnell", 300};
inline constexpr FalMediaOperation kFalUpscale{"fal-ai/esrgan", 300};
inline constexpr FalMediaOperation kFalUpscaleAura{"fal-ai/aura-sr", 300};
inline constexpr FalMediaOperation kFalUpscaleClarity{"fal-ai/clarity-upscaler", 300};
inline constexpr FalMediaOperation kFalUpscaleCreative{"fal-ai/creative-upscaler", 300};
inline constexpr FalMediaOperation kFalRemoveBackground{"fal-ai/birefnet", 300};
inline constexpr FalMediaOperation kFalTextToVideo{"fal-ai/minimax/video-01", 1200};
inline constexpr FalMediaOperation kFalImageToVideo{"fal-ai/kling-video/v2.1/pro/image-to-video", 1200};
inline constexpr FalMediaOperation kFalGenerate3d{"fal-ai/triposr", 300};
inline constexpr FalMediaOperation kFalTextToSpeech{"fal-ai/kokoro", 240};
inline constexpr FalMediaOperation kFalGenerateMusic{"fal-ai/stable-audio", 300};
inline constexpr FalMediaOperation kFalTranscribe{"fal-ai/whisper", 300};

// ---- bodies (parameters merged) ----

codec::Json fal_image_body(const ImageRequest& request);
codec::Json fal_upscale_body(const UpscaleRequest& request);
codec::Json fal_background_removal_body(const BackgroundRemovalRequest& request);
codec::Json fal_text_to_video_body(const VideoRequest& request);
/// Throws ServiceError::Validation "image_url is required for image-to-video" without an image URL.
codec::Json fal_image_to_video_body(const VideoRequest& request);
codec::Json fal_3d_body(const ThreeDRequest& request);
codec::Json fal_speech_body(const SpeechRequest& request);
/// Music and sound effects alike.
codec::Json fal_music_body(const MusicRequest& request);
codec::Json fal_transcription_body(const TranscriptionRequest& request);

/// A duration as the whole seconds text video models take: truncated toward zero into 0..4294967295
/// (negative and NaN give 0).
std::string fal_duration_text(float seconds);

// ---- output readers (throw ServiceError::Serialization when the output does not read) ----

ImageResult fal_image_result(ComputeResult job);
ImageResult fal_upscale_result(ComputeResult job);
ImageResult fal_background_removal_result(ComputeResult job);
GeneratedVideo read_fal_video(const codec::Json& output);
VideoResult fal_video_result(ComputeResult job);
ThreeDResult fal_3d_result(ComputeResult job);
GeneratedAudio read_fal_audio(const codec::Json& output);
AudioResult fal_audio_result(ComputeResult job);
/// Never fails: unusable chunks are skipped, a missing transcript is the empty text.
TranscriptionResult fal_transcription_result(ComputeResult job);
/// The next segment that the front of `remaining` yields, skipping unusable chunks; nothing at the end.
std::optional<TranscriptionSegment> read_fal_segment(std::span<const codec::Json>& remaining);

}  // namespace ploven::llm::providers
