#include "llm/providers/custom/custom_host.h"

namespace ploven::llm {

ServiceError CustomProviderHost::not_implemented(std::string_view operation) {
  return ServiceError::unsupported("CustomProvider::" + std::string(operation) + " not implemented");
}


rt::Task<ModelResponse> CustomProviderHost::complete(ModelRequest) {
  throw not_implemented("complete");
  co_return ModelResponse{};
}
rt::Task<ChunkStreamPtr> CustomProviderHost::stream(ModelRequest) {
  throw not_implemented("stream");
  co_return nullptr;
}
rt::Task<EmbeddingResponse> CustomProviderHost::embed(std::vector<std::string>) {
  throw not_implemented("embed");
  co_return EmbeddingResponse{};
}
rt::Task<AudioResult> CustomProviderHost::text_to_speech(SpeechRequest) {
  throw not_implemented("text_to_speech");
  co_return AudioResult{};
}
rt::Task<AudioResult> CustomProviderHost::generate_music(MusicRequest) {
  throw not_implemented("generate_music");
  co_return AudioResult{};
}
rt::Task<AudioResult> CustomProviderHost::generate_sfx(MusicRequest) {
  throw not_implemented("generate_sfx");
  co_return AudioResult{};
}
rt::Task<VoiceHandle> CustomProviderHost::clone_voice(VoiceCloneRequest) {
  throw not_implemented("clone_voice");
  co_return VoiceHandle{};
}
rt::Task<std::vector<VoiceHandle>> CustomProviderHost::list_voices() {
  throw not_implemented("list_voices");
  co_return std::vector<VoiceHandle>{};
}
rt::Task<void> CustomProviderHost::delete_voice(VoiceHandle) {
  throw not_implemented("delete_voice");
  co_return;
}
rt::Task<ImageResult> CustomProviderHost::generate_image(ImageRequest) {
  throw not_implemented("generate_image");
  co_return ImageResult{};
}
rt::Task<ImageResult> CustomProviderHost::upscale_image(UpscaleRequest) {
  throw not_implemented("upscale_image");
  co_return ImageResult{};
}
rt::Task<VideoResult> CustomProviderHost::text_to_video(VideoRequest) {
  throw not_implemented("text_to_video");
  co_return VideoResult{};
}
rt::Task<VideoResult> CustomProviderHost::image_to_video(VideoRequest) {
  throw not_implemented("image_to_video");
  co_return VideoResult{};
}
rt::Task<TranscriptionResult> CustomProviderHost::transcribe(TranscriptionRequest) {
  throw not_implemented("transcribe");
  co_return TranscriptionResult{};
}
rt::Task<ThreeDResult> CustomProviderHost::generate_3d(ThreeDRequest) {
  throw not_implemented("generate_3d");
  co_return ThreeDResult{};
}
rt::Task<ImageResult> CustomProviderHost::remove_background(BackgroundRemovalRequest) {
  throw not_implemented("remove_background");
  co_return ImageResult{};
}

}  // namespace ploven::llm
