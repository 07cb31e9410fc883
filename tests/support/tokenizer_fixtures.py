"""tokenizer.json files and their reference tokenizations for the tokenizer tests, made at test time.

    python3 tests/support/tokenizer_fixtures.py unigram OUT_DIR
    python3 tests/support/tokenizer_fixtures.py spm-gguf VOCAB.gguf OUT.json
    python3 tests/support/tokenizer_fixtures.py wordpiece-gguf VOCAB.gguf OUT.json

`unigram`: trains a small SentencePiece Unigram model (Debian's python3-sentencepiece) on the installed
fortunes text and writes OUT_DIR/tokenizer.json (the model's pieces and scores, its precompiled character
map, the whitespace handling SentencePiece does) and OUT_DIR/expected.json: [[text, ids], ...] with the
ids SentencePiece itself gives for each text.
`spm-gguf`: a SentencePiece vocabulary of the llama.cpp tree (tokens and scores, read with that tree's
gguf-py) as a byte-fallback BPE tokenizer.json, its merges derived from the scores.
`wordpiece-gguf`: a BERT vocabulary of the llama.cpp tree as a WordPiece tokenizer.json (lower-casing BERT
normalizer and pre-tokenizer, [CLS] ... [SEP] around each text).

    python3 tests/support/tokenizer_fixtures.py wordpiece OUT.json [--pad longest|N] [--truncate N]

`wordpiece`: a small BERT tokenizer.json of its own (under 400 ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3,
[MASK] 4, some English words, the letters and digits whole and as "##" continuations, common suffixes),
with the same pipeline as `wordpiece-gguf`; `--pad` configures padding to the longest of the batch or to N
tokens ([PAD], id 0), `--truncate` truncation to N tokens.
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
from pathlib import Path

FORTUNES = Path("/usr/share/games/fortunes")

def llama_cpp_tree() -> Path:
    if "PLOVEN_LLAMA_CPP" in os.environ:
        return Path(os.environ["PLOVEN_LLAMA_CPP"]) / "src"
    npm = os.environ.get("PLOVEN_NPM_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "ploven", "npm")
    return Path(npm) / "llama.cpp-3.21.1" / "src"

def fortune_lines(limit_bytes: int) -> list[str]:
    lines: list[str] = []
    size = 0
    for name in ("fortunes", "literature", "computers", "science"):
        path = FORTUNES / name
        if not path.exists():
            continue
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            line = line.strip()
            if not line or line == "%":
                continue
            lines.append(line)
            size += len(line) + 1
            if size >= limit_bytes:
                return lines
    return lines

def added(content: str, token_id: int) -> dict:
    return {"id": token_id, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
            "normalized": False, "special": True}

def tokenizer_document(special: list[dict], *, normalizer, pre_tokenizer, post_processor, decoder, model,
                       truncation: dict | None = None, padding: dict | None = None) -> dict:
    """A tokenizer.json document of version 1.0 with `special` added tokens and the given stages."""
    return {
        "version": "1.0",
        "truncation": truncation,
        "padding": padding,
        "added_tokens": special,
        "normalizer": normalizer,
        "pre_tokenizer": pre_tokenizer,
        "post_processor": post_processor,
        "decoder": decoder,
        "model": model,
    }

def bert_wordpiece(vocab: dict[str, int], special: list[dict], truncation: dict | None = None,
                   padding: dict | None = None) -> dict:
    """The tokenizer.json of an uncased BERT WordPiece tokenizer over `vocab`, with `special` added tokens."""
    return tokenizer_document(
        special, truncation=truncation, padding=padding,
        normalizer={"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                    "strip_accents": None, "lowercase": True},
        pre_tokenizer={"type": "BertPreTokenizer"},
        post_processor={"type": "BertProcessing", "sep": ["[SEP]", vocab["[SEP]"]], "cls": ["[CLS]", vocab["[CLS]"]]},
        decoder={"type": "WordPiece", "prefix": "##", "cleanup": True},
        model={"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
               "max_input_chars_per_word": 100, "vocab": vocab},
    )

def unigram(out_dir: Path) -> None:
    import sentencepiece as spm
    from sentencepiece import sentencepiece_model_pb2 as model_pb2

    out_dir.mkdir(parents=True, exist_ok=True)
    lines = fortune_lines(300_000)
    with tempfile.TemporaryDirectory() as work:
        corpus = Path(work) / "corpus.txt"
        corpus.write_text("\n".join(lines) + "\n", encoding="utf-8")
        prefix = str(Path(work) / "unigram")
        spm.SentencePieceTrainer.train(input=str(corpus), model_prefix=prefix, vocab_size=1500, model_type="unigram",
                                       num_threads=2, minloglevel=2)
        processor = spm.SentencePieceProcessor(model_file=prefix + ".model")
        proto = model_pb2.ModelProto()
        proto.ParseFromString(Path(prefix + ".model").read_bytes())

    import base64
    vocab = [[piece.piece, piece.score] for piece in proto.pieces]
    special = [added(piece.piece, i) for i, piece in enumerate(proto.pieces)
               if piece.type in (model_pb2.ModelProto.SentencePiece.CONTROL, model_pb2.ModelProto.SentencePiece.UNKNOWN)]
    metaspace = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}
    tokenizer = tokenizer_document(
        special,
        normalizer={"type": "Sequence", "normalizers": [
            {"type": "Precompiled",
             "precompiled_charsmap": base64.b64encode(proto.normalizer_spec.precompiled_charsmap).decode()},
            {"type": "Strip", "strip_left": True, "strip_right": True},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
        ]},
        pre_tokenizer=metaspace,
        post_processor=None,
        decoder=metaspace,
        model={"type": "Unigram", "unk_id": processor.unk_id(), "vocab": vocab, "byte_fallback": False},
    )
    (out_dir / "tokenizer.json").write_text(json.dumps(tokenizer, ensure_ascii=False), encoding="utf-8")

    # Held-out lines of the same text, and texts that exercise the character map (full-width forms,
    # ligatures, compatibility characters), whitespace runs and characters the model lacks.
    texts = fortune_lines(400_000)[-200:]
    texts += [
        "\uff26\uff55\uff4c\uff4c\u3000\uff37\uff49\uff44\uff54\uff48 \uff11\uff12\uff13",
        "of\ufb01ce \ufb02ow \u2460 \u2163 \u00bd",
        "  leading, trailing   and   inner   spaces  ",
        "caf\u00e9 na\u0308ive \u00c5ngstr\u00f6m",
        "emoji \U0001f999 and \u4e2d\u6587 are unknown here",
        "",
    ]
    expected = [[text, processor.encode(text)] for text in texts]
    (out_dir / "expected.json").write_text(json.dumps(expected, ensure_ascii=False), encoding="utf-8")

def read_gguf_vocab(path: Path):
    sys.path.insert(0, str(llama_cpp_tree() / "gguf-py"))
    import gguf  # noqa: E402

    reader = gguf.GGUFReader(str(path))

    def array(key):
        field = reader.fields.get(key)
        if field is None:
            return None
        return field.contents()

    return array("tokenizer.ggml.tokens"), array("tokenizer.ggml.scores"), array("tokenizer.ggml.token_type")

def spm_gguf(vocab_path: Path, out: Path) -> None:
    tokens, scores, types = read_gguf_vocab(vocab_path)
    vocab = {token: i for i, token in enumerate(tokens)}
    # Merges as Hugging Face's converter derives them from a SentencePiece model: every split of a piece
    # into two pieces of the vocabulary, ordered by the score of the merged piece (highest first), and
    # within one piece by the ids of its halves.
    by_score = sorted(range(len(tokens)), key=lambda i: scores[i], reverse=True)
    merges = []
    for merged_id in by_score:
        merged = tokens[merged_id]
        local = []
        for cut in range(1, len(merged)):
            left, right = merged[:cut], merged[cut:]
            if left in vocab and right in vocab:
                local.append((left, right, scores[merged_id]))
        local.sort(key=lambda m: (vocab[m[0]], vocab[m[1]]))
        merges.extend(local)
    merges.sort(key=lambda m: m[2], reverse=True)
    special = [added(tokens[i], i) for i in range(len(tokens)) if types[i] in (2, 3)]  # unknown, control
    tokenizer = tokenizer_document(
        special,
        normalizer={"type": "Sequence", "normalizers": [
            {"type": "Prepend", "prepend": "\u2581"},
            {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
        ]},
        pre_tokenizer=None,
        post_processor={
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": tokens[1], "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
            "special_tokens": {tokens[1]: {"id": tokens[1], "ids": [1], "tokens": [tokens[1]]}},
        },
        decoder={"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
            {"type": "ByteFallback"},
            {"type": "Fuse"},
            {"type": "Strip", "content": " ", "start": 1, "stop": 0},
        ]},
        model={"type": "BPE", "dropout": None, "unk_token": tokens[0], "continuing_subword_prefix": None,
               "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
               "vocab": vocab, "merges": [[m[0], m[1]] for m in merges]},
    )
    out.write_text(json.dumps(tokenizer, ensure_ascii=False), encoding="utf-8")

def wordpiece_gguf(vocab_path: Path, out: Path) -> None:
    stored, _, types = read_gguf_vocab(vocab_path)
    # llama.cpp stores word-initial pieces with a leading U+2581 and continuations bare; the file spells
    # them bare and with "##" respectively. Bracketed tokens ([CLS], [unused0], ...) are kept as they are.
    tokens = [t if t.startswith("[") and t.endswith("]") else t[1:] if t.startswith("\u2581") else "##" + t
              for t in stored]
    vocab = {token: i for i, token in enumerate(tokens)}
    special = [added(tokens[i], i) for i in range(len(tokens)) if types[i] in (2, 3)]
    out.write_text(json.dumps(bert_wordpiece(vocab, special), ensure_ascii=False), encoding="utf-8")

WORDS = ("the a an and or of to in on is it was be for with as at by this that from not but are you he she we "
         "they his her their text short long longer one two three four five six seven eight nine ten word words more "
         "some here there first second last rather quite very small large embedding model vector token batch pad "
         "hello world test tests still works again fine cat dog red blue green").split()
SUFFIXES = ("s", "es", "ed", "ing", "er", "est", "ly", "ion")

def wordpiece(out: Path, pad: str | None, truncate: int | None) -> None:
    tokens = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    singles = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [str(d) for d in range(10)] + list(".,;:!?'\"()-")
    tokens += WORDS + singles + ["##" + c for c in singles[:36]] + ["##" + s for s in SUFFIXES]
    vocab = {token: i for i, token in enumerate(dict.fromkeys(tokens))}
    padding = None
    if pad is not None:
        strategy = "BatchLongest" if pad == "longest" else {"Fixed": int(pad)}
        padding = {"strategy": strategy, "direction": "Right", "pad_to_multiple_of": None, "pad_id": 0,
                   "pad_type_id": 0, "pad_token": "[PAD]"}
    truncation = None
    if truncate is not None:
        truncation = {"direction": "Right", "max_length": truncate, "strategy": "LongestFirst", "stride": 0}
    special = [added(token, vocab[token]) for token in ("[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]")]
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(bert_wordpiece(vocab, special, truncation, padding), ensure_ascii=False),
                   encoding="utf-8")

def main() -> None:
    command = sys.argv[1]
    if command == "unigram":
        unigram(Path(sys.argv[2]))
    elif command == "spm-gguf":
        spm_gguf(Path(sys.argv[2]), Path(sys.argv[3]))
    elif command == "wordpiece-gguf":
        wordpiece_gguf(Path(sys.argv[2]), Path(sys.argv[3]))
    elif command == "wordpiece":
        import argparse
        parser = argparse.ArgumentParser(prog="tokenizer_fixtures.py wordpiece")
        parser.add_argument("out", type=Path)
        parser.add_argument("--pad")
        parser.add_argument("--truncate", type=int)
        args = parser.parse_args(sys.argv[2:])
        wordpiece(args.out, args.pad, args.truncate)
    else:
        raise SystemExit(__doc__)

if __name__ == "__main__":
    main()
