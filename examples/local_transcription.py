"""A WAV recording transcribed on this machine by whisper.cpp, with the time of each segment.

Get a model: one of whisper.cpp's GGML files, for example "ggml-tiny.bin" (75 MB) or "ggml-base.bin" from
https://huggingface.co/ggerganov/whisper.cpp; the file's name tells its size. The recording: a 16-bit PCM WAV file
(whisper.cpp's own samples/jfk.wav will do). The example lays the file out where the model cache looks for it,
in a temporary folder, so nothing is downloaded.
Run: `python3 examples/local_transcription.py path/to/ggml-tiny.bin clip.wav` after `make build`."""

import asyncio
import os
import sys
import tempfile

from ploven import TranscriptionRequest, WhisperCppProvider, WhisperModel, WhisperOptions

SIZES = {"tiny": WhisperModel.Tiny, "base": WhisperModel.Base, "small": WhisperModel.Small,
         "medium": WhisperModel.Medium, "large-v3": WhisperModel.LargeV3}


async def main(model_file: str, clip: str) -> None:
    size = os.path.basename(model_file).removeprefix("ggml-").removesuffix(".bin")
    if size not in SIZES:
        sys.exit(f"the model file's name should be ggml-<size>.bin, <size> one of {', '.join(SIZES)}")
    with tempfile.TemporaryDirectory() as cache:
        # The cache keeps the files of whisper.cpp's repository as <cache>/ggerganov/whisper.cpp/<file>.
        folder = os.path.join(cache, "ggerganov", "whisper.cpp")
        os.makedirs(folder)
        os.symlink(os.path.abspath(model_file), os.path.join(folder, f"ggml-{size}.bin"))
        provider = WhisperCppProvider(options=WhisperOptions(model=SIZES[size], cache_dir=cache))
        await provider.load()
        result = await provider.transcribe(TranscriptionRequest.from_file(clip, language="en"))
        await provider.unload()
    segments = result.segments or []
    print(f"transcribed {os.path.basename(clip)} with the {size} model: {len(segments)} segments, "
          f"language {result.language}")
    for segment in segments:
        print(f"[{segment.start:6.2f} - {segment.end:6.2f}] {segment.text.strip()}")
    print(f"text: {result.text}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(f"usage: {sys.argv[0]} ggml-<size>.bin CLIP.wav")
    asyncio.run(main(sys.argv[1], sys.argv[2]))
