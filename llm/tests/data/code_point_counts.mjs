// Token counts of the reference counter (the tiktoken npm package that scripts/install-deps unpacks) on
// probes of every assigned code point of Unicode 16.0 (from the pinned Unicode data package), for the
// every-code-point test of the token counter.
//   node code_point_counts.mjs <tiktoken dir> <Unicode data dir> <encoding>
// Prints three lines: the probed code points as "first-last" hexadecimal ranges, the suffixes that follow
// the code point in its probes, and the counts, one character per probe ("0" + count), code point by code
// point and within one code point suffix by suffix.
import fs from "fs";
import path from "path";
import { createRequire } from "module";

const [tiktokenDir, unicodeDir, name] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const { Tiktoken } = require(path.join(tiktokenDir, "tiktoken.cjs"));

// A code point's class decides where the pieces around these suffixes are cut: a letter or number ends
// its piece before "'d" (the contraction), other characters take the apostrophe along; a number starts
// the digit group that "123" continues.
const suffixes = ["'d", "123"];

const excluded = [];
for (const category of ["Unassigned", "Surrogate"]) {
  const { default: ranges } = await import(path.join(unicodeDir, "General_Category", category, "ranges.mjs"));
  for (const range of ranges) excluded.push([range.begin, range.end]);
}
excluded.sort((a, b) => a[0] - b[0]);
const probed = [];
let next = 0;
for (const [begin, end] of excluded) {
  if (begin > next) probed.push([next, begin]);
  next = Math.max(next, end);
}
if (next < 0x110000) probed.push([next, 0x110000]);

const lines = [probed.map(([b, e]) => `${b.toString(16)}-${(e - 1).toString(16)}`).join(" "), suffixes.join(" ")];
const data = JSON.parse(fs.readFileSync(path.join(tiktokenDir, "encoders", name + ".json"), "utf8"));
const encoder = new Tiktoken(data.bpe_ranks, data.special_tokens, data.pat_str);
const counts = [];
for (const [begin, end] of probed) {
  for (let cp = begin; cp < end; ++cp) {
    const c = String.fromCodePoint(cp);
    for (const suffix of suffixes) counts.push(String.fromCharCode(48 + encoder.encode_ordinary(c + suffix).length));
  }
}
encoder.free();
lines.push(counts.join(""));
process.stdout.write(lines.join("\n") + "\n");
