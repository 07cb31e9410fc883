// Makes the golden token counts of token_corpus.json with the reference counter (the tiktoken npm package
// that scripts/install-deps unpacks), once; the counts are kept in token_golden.json.
//   node llm/tests/data/make_golden.cjs [package dir]
const fs = require("fs");
const path = require("path");
const pkg = process.argv[2] || path.join(process.env.HOME, ".cache/ploven/npm/tiktoken-1.0.22");
const { Tiktoken } = require(pkg);

function load(name) {
  return JSON.parse(fs.readFileSync(path.join(pkg, "encoders", name + ".json"), "utf8"));
}

function harmony() {
  const base = load("o200k_base");
  const special = { ...base.special_tokens };
  const named = { "<|startoftext|>": 199998, "<|endoftext|>": 199999, "<|return|>": 200002, "<|constrain|>": 200003,
                  "<|channel|>": 200005, "<|start|>": 200006, "<|end|>": 200007, "<|message|>": 200008, "<|call|>": 200012 };
  Object.assign(special, named);
  for (const id of [200000, 200001, 200004, 200009, 200010, 200011]) special[`<|reserved_${id}|>`] = id;
  for (let id = 200013; id < 201088; ++id) special[`<|reserved_${id}|>`] = id;
  return { ...base, special_tokens: special };
}

const corpus = JSON.parse(fs.readFileSync(path.join(__dirname, "token_corpus.json"), "utf8")).texts;
const counts = {};
const encodings = ["gpt2", "r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base", "o200k_harmony"];
for (const name of encodings) {
  const data = name === "o200k_harmony" ? harmony() : load(name);
  const enc = new Tiktoken(data.bpe_ranks, data.special_tokens, data.pat_str);
  counts[name] = {
    texts: corpus.map((text) => enc.encode(text, "all").length),
    joined: enc.encode(corpus.join("\n"), "all").length,
  };
  enc.free();
}
fs.writeFileSync(path.join(__dirname, "token_golden.json"), JSON.stringify(counts) + "\n");
