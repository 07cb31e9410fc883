/*
 * Supplies the fallback for each capability a host leaves out. Every default ignores its request
 * and returns a task from not_implemented_task, which fails with the error built by
 * not_implemented. A host therefore overrides just the operations it supports.
 */
#include "llm/providers/custom/custom_host.h"

#include <type_traits>

namespace ploven::llm {

ServiceError CustomProviderHost::not_implemented(std::string_view operation) {
  // For "embed" the message reads "CustomProvider::embed not implemented".
  return ServiceError::unsupported("CustomProvider::" + std::string(operation) + " not implemented");
}

namespace {

// The task of an operation the host does not provide: awaiting it throws the not-implemented error.
template <class T>
rt::Task<T> not_implemented_task(std::string_view operation) {
  // The co_return statements below are never reached, but they make this function a coroutine.
  // Without them the throw would escape from the call itself instead of surfacing through the
  // task. The frame stores operation as a view, so callers must pass text that outlives the task,
  // as the literals below do.
  throw CustomProviderHost::not_implemented(operation);
  // A void task cannot return a value, so it needs its own branch; any other T must be
  // default-constructible.
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return T{};
  }
}

}  // namespace

rt::Task<ModelResponse> CustomProviderHost::complete(ModelRequest) {
  return not_implemented_task<ModelResponse>("complete");
}
rt::Task<ChunkStreamPtr> CustomProviderHost::stream(ModelRequest) {
  return not_implemented_task<ChunkStreamPtr>("stream");
}
rt::Task<EmbeddingResponse> CustomProviderHost::embed(std::vector<std::string>) {
  return not_implemented_task<EmbeddingResponse>("embed");
}
rt::Task<AudioResult> CustomProviderHost::text_to_speech(SpeechRequest) {
  return not_implemented_task<AudioResult>("text_to_speech");
}
rt::Task<AudioResult> CustomProviderHost::generate_music(MusicRequest) {
  return not_implemented_task<AudioResult>("generate_music");
}
// The error names generate_sfx, although the role hook for the same call sees the music operation.
rt::Task<AudioResult> CustomProviderHost::generate_sfx(MusicRequest) {
  return not_implemented_task<AudioResult>("generate_sfx");
}
rt::Task<VoiceHandle> CustomProviderHost::clone_voice(VoiceCloneRequest) {
  return not_implemented_task<VoiceHandle>("clone_voice");
}
rt::Task<std::vector<VoiceHandle>> CustomProviderHost::list_voices() {
  return not_implemented_task<std::vector<VoiceHandle>>("list_voices");
}
rt::Task<void> CustomProviderHost::delete_voice(VoiceHandle) { return not_implemented_task<void>("delete_voice"); }
rt::Task<ImageResult> CustomProviderHost::generate_image(ImageRequest) {
  return not_implemented_task<ImageResult>("generate_image");
}
rt::Task<ImageResult> CustomProviderHost::upscale_image(UpscaleRequest) {
  return not_implemented_task<ImageResult>("upscale_image");
}
rt::Task<VideoResult> CustomProviderHost::text_to_video(VideoRequest) {
  return not_implemented_task<VideoResult>("text_to_video");
}
// Through CustomProvider, filled video defaults run before this is called, so their hook runs even
// when the host lacks the operation.
rt::Task<VideoResult> CustomProviderHost::image_to_video(VideoRequest) {
  return not_implemented_task<VideoResult>("image_to_video");
}
rt::Task<TranscriptionResult> CustomProviderHost::transcribe(TranscriptionRequest) {
  return not_implemented_task<TranscriptionResult>("transcribe");
}
rt::Task<ThreeDResult> CustomProviderHost::generate_3d(ThreeDRequest) {
  return not_implemented_task<ThreeDResult>("generate_3d");
}
rt::Task<ImageResult> CustomProviderHost::remove_background(BackgroundRemovalRequest) {
  return not_implemented_task<ImageResult>("remove_background");
}

}  // namespace ploven::llm
