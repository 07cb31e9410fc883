"""Content stores: keep large inputs (images, audio, documents) in a store and pass small handles around.

A local-file store in a temporary folder takes bytes and files, tells what kind of content each is (from
its first bytes, its name or a given MIME type), resolves a handle to what a model request can carry,
streams the content back in chunks and deletes it. Runs offline:
`python3 examples/content.py` after `make build`."""

import asyncio
import pathlib
import tempfile

from ploven import ContentHandle, ContentKind, ContentStore, PlovenError

PNG = b"\x89PNG\r\n\x1a\n" + bytes(64)  # the first bytes of a PNG image
WAV = b"RIFF\0\0\0\0WAVE" + bytes(200_000)  # a WAV header and silence


def describe(handle: ContentHandle) -> str:
    return f"{handle.display_name or 'unnamed'}: {handle.kind.name_str}, {handle.mime_type}, {handle.byte_size} bytes"


async def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        store = ContentStore.local_file(pathlib.Path(folder) / "content")  # files private to this user (0600)

        image = await store.put(PNG)  # kind and MIME type from the first bytes
        notes = await store.put(b"Steep for three minutes.", mime_type="text/markdown", display_name="notes.md")
        recording = pathlib.Path(folder) / "interview.wav"
        recording.write_bytes(WAV)
        audio = await store.put(recording)  # a file on disk: the store refers to it, nothing is copied
        for handle in (image, notes, audio):
            print(describe(handle))

        source = await store.resolve(image)  # what a model request carries: here a file path
        print(f"the image resolves to a {source['type']} in {pathlib.Path(source['path']).parent.name}/")

        chunks = [chunk async for chunk in await store.fetch_stream(audio)]
        print(f"audio streamed in {len(chunks)} chunks, {sum(map(len, chunks))} bytes")
        print("notes:", (await store.fetch_bytes(notes)).decode())

        await store.delete(image)
        try:
            await store.fetch_bytes(image)
        except PlovenError:
            print("the image is gone after delete")

    # Kinds are also detected without a store, from a MIME type or an extension.
    print("audio/ogg is", ContentKind.from_mime("audio/ogg").name_str, "| .STL is",
          ContentKind.from_extension("STL").name_str, "| .zip is", ContentKind.from_extension("zip").name_str)


if __name__ == "__main__":
    asyncio.run(main())
