"""Ordinary user code over the provider base classes, checked with `mypy --strict` against the generated
stubs (scripts/run-tests) and run by tests/test_stubs.py: subclassing each capability base with and
without keywords, calling the base initializer through `super()`, and custom providers in both modes."""

from __future__ import annotations

from typing import Any

from ploven import (
    ApiProtocol,
    BackgroundRemovalProvider,
    CustomProvider,
    EmbeddingProvider,
    ImageGenProvider,
    ImageProvider,
    LLMProvider,
    MusicProvider,
    OpenAiCompatConfig,
    ThreeDProvider,
    TTSProvider,
    Transcription,
    VcProvider,
    VideoProvider,
    VoiceProvider,
)


class Echo(LLMProvider):
    def __init__(self, name: str) -> None:
        super().__init__(provider_id=name, memory_estimate_bytes=1024)


class Vectors(EmbeddingProvider):
    pass


class Transcriber(Transcription):
    def __init__(self) -> None:
        super().__init__(provider_id="mine", memory_estimate_bytes=0)


class Mine(CustomProvider):
    async def complete(self, request: Any) -> dict[str, Any]:
        return {"content": "hi"}


def build() -> list[object]:
    bases = [TTSProvider(), MusicProvider(), ImageProvider(), VideoProvider(), ThreeDProvider(),
             BackgroundRemovalProvider(), VoiceProvider(), LLMProvider(), EmbeddingProvider(), ImageGenProvider(),
             VcProvider()]
    named = EmbeddingProvider(provider_id="vectors", base_url="http://127.0.0.1:1")
    config = OpenAiCompatConfig(provider_name="srv", base_url="http://127.0.0.1:1/v1", api_key="sk-test",
                                default_model="m")
    custom = [Mine("mine"), Mine("mine", None), CustomProvider("compat", protocol=ApiProtocol.openai(config))]
    return [*bases, named, Echo("echo"), Vectors(provider_id="v"), *custom, Transcriber()]


def main() -> list[str | None]:
    built = build()
    return [getattr(item, "provider_id", None) for item in built]
