"""A batch of texts embedded by a local ONNX sentence model, then ranked by their likeness to a question.

Get a model: the files "model.onnx" and "tokenizer.json" of https://huggingface.co/Qdrant/all-MiniLM-L6-v2-onnx
(about 90 MB), put in MODELS/Qdrant/all-MiniLM-L6-v2-onnx/; MODELS is the folder this example is given, which
the model cache reads as its own. The ONNX Runtime that `scripts/install-deps` unpacks runs the model.
Run: `python3 examples/local_embeddings.py MODELS` after `make build`; offline once the files are on disk."""

import asyncio
import math
import sys

from ploven import EmbeddingModel, EmbedOptions

TEXTS = [
    "Green tea is brewed at about 80 degrees for two to three minutes.",
    "Black tea wants boiling water and four minutes.",
    "The train to Oslo leaves at nine.",
    "Matcha is whisked, not steeped.",
]
QUESTION = "How hot should the water be for green tea?"


async def main(models: str) -> None:
    model = EmbeddingModel.local(options=EmbedOptions(model_name="AllMiniLML6V2", cache_dir=models,
                                                      show_download_progress=False))
    # One call embeds the whole batch; the question goes with it.
    response = await model.embed([QUESTION, *TEXTS])
    question, *vectors = response.embeddings
    print(f"embedded {len(response.embeddings)} texts with {response.model}: {len(question)} dimensions each")
    print(f"every vector has unit length: {all(abs(math.hypot(*v) - 1) < 1e-4 for v in response.embeddings)}")
    # Unit vectors: the dot product is the cosine similarity.
    scores = [sum(a * b for a, b in zip(question, vector)) for vector in vectors]
    for score, text in sorted(zip(scores, TEXTS), reverse=True):
        print(f"{score:+.3f}  {text}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} MODELS")
    asyncio.run(main(sys.argv[1]))
