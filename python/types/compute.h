#pragma once
// The Python classes of the compute records: the nine capability requests, the capability results with
// `TranscriptionSegment` and `VoiceHandle`, and the job records `ComputeRequest`, `JobHandle`,
// `JobStatus` and `ComputeResult`. Requests and results are immutable; providers take a request
// argument as a copy of its record (`PyConv<R>::from_py`, a TypeError naming the argument for anything
// else) and hand results out as new objects (`PyConv<R>::to_py`). Interpreter lock held.

#include <vector>

#include "llm/types/compute.h"
#include "python/types/record.h"

namespace ploven::py {

extern TypeSlot image_request_type;
extern TypeSlot upscale_request_type;
extern TypeSlot video_request_type;
extern TypeSlot speech_request_type;
extern TypeSlot voice_clone_request_type;
extern TypeSlot music_request_type;
extern TypeSlot three_d_request_type;
extern TypeSlot background_removal_request_type;
extern TypeSlot transcription_request_type;
extern TypeSlot image_result_type;
extern TypeSlot video_result_type;
extern TypeSlot audio_result_type;
extern TypeSlot three_d_result_type;
extern TypeSlot transcription_result_type;
extern TypeSlot transcription_segment_type;
extern TypeSlot compute_result_type;
extern TypeSlot voice_handle_type;
extern TypeSlot compute_request_type;
extern TypeSlot job_handle_type;
extern TypeSlot job_status_type;

template <>
struct PyConv<llm::ImageRequest> : InstanceConv<llm::ImageRequest, image_request_type, "ImageRequest"> {};
template <>
struct PyConv<llm::UpscaleRequest> : InstanceConv<llm::UpscaleRequest, upscale_request_type, "UpscaleRequest"> {};
template <>
struct PyConv<llm::VideoRequest> : InstanceConv<llm::VideoRequest, video_request_type, "VideoRequest"> {};
template <>
struct PyConv<llm::SpeechRequest> : InstanceConv<llm::SpeechRequest, speech_request_type, "SpeechRequest"> {};
template <>
struct PyConv<llm::VoiceCloneRequest>
    : InstanceConv<llm::VoiceCloneRequest, voice_clone_request_type, "VoiceCloneRequest"> {};
template <>
struct PyConv<llm::MusicRequest> : InstanceConv<llm::MusicRequest, music_request_type, "MusicRequest"> {};
template <>
struct PyConv<llm::ThreeDRequest> : InstanceConv<llm::ThreeDRequest, three_d_request_type, "ThreeDRequest"> {};
template <>
struct PyConv<llm::BackgroundRemovalRequest>
    : InstanceConv<llm::BackgroundRemovalRequest, background_removal_request_type, "BackgroundRemovalRequest"> {};
template <>
struct PyConv<llm::TranscriptionRequest>
    : InstanceConv<llm::TranscriptionRequest, transcription_request_type, "TranscriptionRequest"> {};
template <>
struct PyConv<llm::ImageResult> : InstanceConv<llm::ImageResult, image_result_type, "ImageResult"> {};
template <>
struct PyConv<llm::VideoResult> : InstanceConv<llm::VideoResult, video_result_type, "VideoResult"> {};
template <>
struct PyConv<llm::AudioResult> : InstanceConv<llm::AudioResult, audio_result_type, "AudioResult"> {};
template <>
struct PyConv<llm::ThreeDResult> : InstanceConv<llm::ThreeDResult, three_d_result_type, "ThreeDResult"> {};
template <>
struct PyConv<llm::TranscriptionResult>
    : InstanceConv<llm::TranscriptionResult, transcription_result_type, "TranscriptionResult"> {};
template <>
struct PyConv<llm::TranscriptionSegment>
    : InstanceConv<llm::TranscriptionSegment, transcription_segment_type, "TranscriptionSegment"> {};
template <>
struct PyConv<llm::ComputeResult> : InstanceConv<llm::ComputeResult, compute_result_type, "ComputeResult"> {};
template <>
struct PyConv<llm::VoiceHandle> : InstanceConv<llm::VoiceHandle, voice_handle_type, "VoiceHandle"> {};
template <>
struct PyConv<llm::ComputeRequest> : InstanceConv<llm::ComputeRequest, compute_request_type, "ComputeRequest"> {};
template <>
struct PyConv<llm::JobHandle> : InstanceConv<llm::JobHandle, job_handle_type, "JobHandle"> {};
template <>
struct PyConv<llm::JobStatus> : InstanceConv<llm::JobStatus, job_status_type, "JobStatus"> {};

/// A new list of new `VoiceHandle` objects, in order.
Ref voice_handles_to_pylist(const std::vector<llm::VoiceHandle>& voices);

/// Adds the request, result and job classes (run 31 of the registration table).
void add_compute_record_entries(PyObject* module);

}  // namespace ploven::py
