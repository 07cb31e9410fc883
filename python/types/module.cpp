// The registration-table entries of the model layer's message and response types.

#include "python/add_classes.h"
#include "python/registry.h"
#include "python/types/classes.h"

namespace ploven::py {

// Each slot is passed by address, so a new message or response type needs its slot listed here, or
// in one of the functions below, to be visible from the module.
void add_message_type_entries(PyObject* module) {
  module_add_classes(module, {&role_type, &content_part_type, &chat_message_type, &model_response_type,
                              &model_request_type, &artifact_type, &citation_type, &reasoning_trace_type,
                              &token_usage_type, &finish_reason_type, &response_format_type, &tool_output_type,
                              &llm_payload_type, &tool_call_type, &tool_definition_type});
}

void add_content_type_entries(PyObject* module) {
  module_add_classes(module, {&message_content_type, &image_content_type, &audio_content_type, &video_content_type,
                              &file_content_type, &image_source_type});
  // The same class object a second time: media sources are not only images.
  const stub::Type image_source = stub::own("ImageSource");
  // `MediaSource` is a second name for one class, so `MediaSource is ImageSource` holds in Python
  // and instance checks agree for both. The slot keeps its own reference to the class, hence
  // `Ref::borrow`. The stub declares the name as `type[...]` around the ImageSource type and
  // passes on that type's imports, which the annotation needs to resolve.
  module_add_constant(module, "MediaSource", Ref::borrow(reinterpret_cast<PyObject*>(image_source_type.get())),
                      stub::Type{"builtins.type[" + image_source.text + "]", image_source.imports});
  module_add_classes(module, {&stream_chunk_type, &stream_chunk_event_type, &stream_complete_event_type});
}

// `MediaType` has an entry function of its own, so calling the other functions here does not add
// it.
void add_media_type_entry(PyObject* module) { module_add_class(module, media_type_type); }

void add_generated_media_entries(PyObject* module) {
  module_add_classes(module, {&media_output_type, &generated_image_type, &generated_video_type, &generated_audio_type,
                              &generated_3d_model_type, &request_timing_type});
}

}  // namespace ploven::py
