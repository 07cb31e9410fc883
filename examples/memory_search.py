"""Memory: keep a few notes in a JSONL file and find them again, by meaning and by wording.

The embedding model here is a stand-in written in Python (the words of a text counted into a vector);
a real one comes from a provider. Entries keep similarity hashes of their embeddings, never the embeddings.
Run it with `python3 examples/memory_search.py` after `make build`."""

import asyncio
import tempfile

from ploven import JsonlBackend, Memory


class WordEmbedder:
    """Counts the words of each text into 64 dimensions: texts that share words come out close."""

    async def embed(self, texts: list[str]) -> list[list[float]]:
        vectors = []
        for text in texts:
            vector = [0.0] * 64
            for word in text.lower().replace("?", " ").replace(".", " ").split():
                vector[sum(word.encode()) % 64] += 1.0
            vectors.append(vector)
        return vectors


async def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        backend = await JsonlBackend.create(f"{folder}/notes.jsonl")
        memory = Memory(WordEmbedder(), backend)
        await memory.add("tea", "Green tea tastes best brewed at 80 degrees.", {"topic": "drinks"})
        await memory.add_many([
            {"id": "bread", "text": "Sourdough needs a starter fed the day before.", "metadata": {"topic": "baking"}},
            {"text": "Black tea takes boiling water and four minutes.", "metadata": {"topic": "drinks"}},
        ])
        for result in await memory.search("green tea is best brewed at how many degrees?", limit=2):
            print(f"{result.score:.3f}  {result.id}: {result.text}")
        drinks = await memory.search_local("tea brewing", limit=5, metadata_filter={"topic": "drinks"})
        print("about drinks:", [result.text for result in drinks])
        print("stored:", await memory.count())


asyncio.run(main())
