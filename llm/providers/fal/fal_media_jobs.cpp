/*
 * Implements the media operations as one pipeline: build the body from the request, run it as a
 * queue job, and read the finished output into a typed result. `run_media` picks the model and the
 * bound of status reads and hands both to `fal_run`, so an error in building, running or reading
 * reaches the caller as an exception. The single-model upscalers only fill in a model and then
 * join the common upscale path.
 */
#include "llm/providers/fal/fal_provider.h"

#include "llm/providers/fal/fal_media.h"

namespace ploven::llm::providers {

using codec::Json;

// ---- media ----

namespace {
// Runs the job of one media operation: the request's model, else the operation's default, with the
// operation's bound of polls.
rt::Task<ComputeResult> run_media(const FalProvider& fal, const std::optional<std::string>& model,
                                  const FalMediaOperation& op, Json body) {
  // Being a plain function, this uses its reference parameters only before it returns; `fal_run`
  // takes the request by value, so the task owns model and body. The empty last field means no
  // webhook. At the default 1 s interval a bound of 1200 reads, as for video, allows about 20
  // minutes of sleeping, and 300 allows about 5.
  return fal.fal_run(ComputeRequest{model ? *model : std::string(op.default_model), std::move(body), std::nullopt},
                     op.max_polls);
}

// The upscalers of one model each: the request's model, else the operation's.
UpscaleRequest with_default_model(UpscaleRequest request, const FalMediaOperation& op) {
  // A model named by the request wins, so asking the aura upscaler for another model runs that
  // other model.
  if (!request.model) request.model = std::string(op.default_model);
  return request;
}
}  // namespace

rt::Task<ImageResult> FalProvider::generate_image(ImageRequest request) const {
  // The body is built from the request without moving from it, so the order in which the arguments
  // are evaluated does not matter for `request.model`.
  co_return fal_image_result(co_await run_media(*this, request.model, kFalGenerateImage, fal_image_body(request)));
}

rt::Task<ImageResult> FalProvider::upscale_image(UpscaleRequest request) const {
  co_return fal_upscale_result(co_await run_media(*this, request.model, kFalUpscale, fal_upscale_body(request)));
}

rt::Task<ImageResult> FalProvider::upscale_image_aura(UpscaleRequest request) const {
  // The model is set by now, so `upscale_image` does not fall back to its own default; the bound
  // of reads is that of `kFalUpscale`.
  return upscale_image(with_default_model(std::move(request), kFalUpscaleAura));
}
rt::Task<ImageResult> FalProvider::upscale_image_clarity(UpscaleRequest request) const {
  return upscale_image(with_default_model(std::move(request), kFalUpscaleClarity));
}
rt::Task<ImageResult> FalProvider::upscale_image_creative(UpscaleRequest request) const {
  return upscale_image(with_default_model(std::move(request), kFalUpscaleCreative));
}

rt::Task<ImageResult> FalProvider::remove_background(BackgroundRemovalRequest request) const {
  co_return fal_background_removal_result(
      co_await run_media(*this, request.model, kFalRemoveBackground, fal_background_removal_body(request)));
}

rt::Task<VideoResult> FalProvider::text_to_video(VideoRequest request) const {
  co_return fal_video_result(
      co_await run_media(*this, request.model, kFalTextToVideo, fal_text_to_video_body(request)));
}

rt::Task<VideoResult> FalProvider::image_to_video(VideoRequest request) const {
  co_return fal_video_result(
      co_await run_media(*this, request.model, kFalImageToVideo, fal_image_to_video_body(request)));
}

rt::Task<ThreeDResult> FalProvider::generate_3d(ThreeDRequest request) const {
  co_return fal_3d_result(co_await run_media(*this, request.model, kFalGenerate3d, fal_3d_body(request)));
}

rt::Task<AudioResult> FalProvider::text_to_speech(SpeechRequest request) const {
  co_return fal_audio_result(co_await run_media(*this, request.model, kFalTextToSpeech, fal_speech_body(request)));
}

rt::Task<AudioResult> FalProvider::generate_music(MusicRequest request) const {
  // Sound effects arrive here as well, through `generate_sfx`, and share this default model and
  // bound.
  co_return fal_audio_result(co_await run_media(*this, request.model, kFalGenerateMusic, fal_music_body(request)));
}

rt::Task<TranscriptionResult> FalProvider::transcribe(TranscriptionRequest request) const {
  co_return fal_transcription_result(
      co_await run_media(*this, request.model, kFalTranscribe, fal_transcription_body(request)));
}

}  // namespace ploven::llm::providers
