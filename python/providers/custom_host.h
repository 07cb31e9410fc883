#pragma once
// The custom-provider host over a Python object: each capability the engine asks for calls the Python
// method of the same name with the request as plain Python values (a dict in the request's own field
// order; a list of str for `embed`; nothing for `list_voices`), awaits the coroutine it returns on the
// event loop of the Python code that started the engine call, and reads the value it returns back into
// the engine result type, strictly (`decode_host_result`). Every call takes the one road into Python
// (`call_python`).
//
// Failures, as engine errors: a missing method is the unsupported error "CustomProvider::<name> not
// implemented on Python class"; a method that cannot be looked up, a request that does not convert, a
// method that raises when called or returns no awaitable, or no event loop to run it on is the provider
// error of "custom" "dispatch setup failed: <exception>"; a coroutine that raises gives "host method
// `<name>` raised: <exception>"; a result that does not decode gives "failed to decode result of
// `<name>`: <exception>". An exception is written as its type's qualified name, ": " and its text.
//
// Re-entry: a host method that awaits the base class's method of the same name (`super()`) would come
// back here and find itself again; a dispatch already running for the same host and method fails the
// nested one with the unsupported error instead. The mark travels in the context variables the host
// coroutine runs in, so concurrent calls of one method from separate callers are not affected.

#include <memory>
#include <string>
#include <string_view>

#include "llm/providers/custom/custom_host.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// Immutable after construction; shared by the engine provider and the completion model over it.
class PyCustomProviderAdapter final : public llm::CustomProviderHost {
 public:
  /// The provider id is the object's `provider_id` attribute (called first when callable) when that
  /// gives a str, else `default_id`; the model id its `model_id` likewise, else the provider id. Lock held.
  static std::shared_ptr<PyCustomProviderAdapter> from_instance(PyObject* instance, std::string default_id);

  std::string provider_id() const override { return provider_id_; }
  std::string model_id() const override { return model_id_; }

  rt::Task<llm::ModelResponse> complete(llm::ModelRequest request) override;
  /// Refused at once: "CustomProvider::stream() over a Python instance is not yet supported; call
  /// stream() directly on the Python object".
  rt::Task<llm::ChunkStreamPtr> stream(llm::ModelRequest request) override;
  rt::Task<llm::EmbeddingResponse> embed(std::vector<std::string> texts) override;
  rt::Task<llm::AudioResult> text_to_speech(llm::SpeechRequest request) override;
  rt::Task<llm::AudioResult> generate_music(llm::MusicRequest request) override;
  rt::Task<llm::AudioResult> generate_sfx(llm::MusicRequest request) override;
  rt::Task<llm::VoiceHandle> clone_voice(llm::VoiceCloneRequest request) override;
  rt::Task<std::vector<llm::VoiceHandle>> list_voices() override;
  /// Succeeds whatever value the coroutine returns.
  rt::Task<void> delete_voice(llm::VoiceHandle voice) override;
  rt::Task<llm::ImageResult> generate_image(llm::ImageRequest request) override;
  rt::Task<llm::ImageResult> upscale_image(llm::UpscaleRequest request) override;
  rt::Task<llm::VideoResult> text_to_video(llm::VideoRequest request) override;
  rt::Task<llm::VideoResult> image_to_video(llm::VideoRequest request) override;
  rt::Task<llm::TranscriptionResult> transcribe(llm::TranscriptionRequest request) override;
  rt::Task<llm::ThreeDResult> generate_3d(llm::ThreeDRequest request) override;
  rt::Task<llm::ImageResult> remove_background(llm::BackgroundRemovalRequest request) override;

  /// The Python object (a new reference), or nullptr once released. Lock held.
  Ref instance() const;

  // For an object that owns the engine provider holding this adapter and is itself the host (a
  // `CustomProvider` subclass instance): the cycle collector's view of the adapter's reference.
  /// Visits the reference to `owner` when the adapter holds it and no operation in flight shares it.
  int visit_instance(PyObject* owner, visitproc visit, void* arg) const;
  /// Drops the reference (the owner is being collected); later operations fail. Lock held.
  void release_instance() const;

  struct Held;
  PyCustomProviderAdapter(std::string provider_id, std::string model_id, std::shared_ptr<const Held> held)
      : provider_id_(std::move(provider_id)), model_id_(std::move(model_id)), held_(std::move(held)) {}

 private:
  // A static coroutine over a copy of the holder: an operation does not need the adapter once started.
  template <class Result, class Argument>
  static rt::Task<Result> dispatch(std::shared_ptr<const Held> held, std::string_view method, Argument argument);

  std::string provider_id_;
  std::string model_id_;
  std::shared_ptr<const Held> held_;
};

/// The C function of a method that must count as missing when the host finds it by `list_voices`: the
/// base class's own `list_voices`, which leads straight back here. Set by that class; null otherwise.
extern PyCFunction builtin_list_voices_function;

/// The JSON value of what a host method returned: None, bool, int (within the 64-bit ranges), float
/// (not finite: null), str, list, tuple, set, frozenset, any other Sequence, dict, any other Mapping
/// (str keys only), and dataclass instances (their fields). Raises ValueError "failed to depythonize
/// result: ..." otherwise. Lock held.
codec::Json host_value_to_json(PyObject* value);

/// The host's returned value read as T: `host_value_to_json`, then T's JSON form; a mismatch raises
/// ValueError "result did not match expected schema: <reader's message>". Lock held.
template <class T>
T decode_host_result(PyObject* value);

}  // namespace ploven::py
