/*
 * Loads JSONL training files into memory and turns their rows into padded token batches. Each
 * `from_path` checks the settings, reads the text, parses every non-blank line into a row struct,
 * converts it to an example and compiles the chat template last. Rendering and tokenizing wait
 * until `batch`, so a row that fails there shows up when it is drawn, not at load time. Rows are
 * picked from the step number alone, so there is no cursor to save, and a resumed run gets the
 * same rows for the same step.
 */
#include "training/dataset.h"

#include <filesystem>
#include <limits>

#include "platform/codec/json.h"
#include "platform/codec/record.h"
#include "platform/codec/text.h"
#include "platform/core/file_read.h"

namespace ploven::training {

namespace {

// ---- rows as the files hold them ----

struct MessageRow {
  std::string role;
  std::string content;
};

// Overloading on type_identity lets one function name serve every row type without an object of
// that type. The spec is built on first use and lives until the program ends, so returning a
// reference to it is fine.
const auto& record_spec(std::type_identity<MessageRow>) {
  static const auto spec = codec::record<MessageRow>("struct ChatMessage", codec::field("role", &MessageRow::role),
                                                     codec::field("content", &MessageRow::content));
  return spec;
}

// All fields are optional because a row comes in two shapes, `messages` or `prompt` with
// `completion`; JsonlDataset::from_path picks the shape and rejects a row that has neither.
struct SftRow {
  std::optional<std::vector<MessageRow>> messages;
  std::optional<std::string> prompt;
  std::optional<std::string> completion;
};

const auto& record_spec(std::type_identity<SftRow>) {
  static const auto spec =
      codec::record<SftRow>("struct JsonlRow", codec::field("messages", &SftRow::messages),
                            codec::field("prompt", &SftRow::prompt), codec::field("completion", &SftRow::completion));
  return spec;
}

// The two sources of the prompt are optional, and from_path demands at least one of them; the
// answer and its label are plain values.
struct RatedRow {
  std::optional<std::string> prompt;
  std::string completion;
  bool label = false;
  std::optional<std::vector<MessageRow>> messages;
};

const auto& record_spec(std::type_identity<RatedRow>) {
  static const auto spec = codec::record<RatedRow>(
      "struct RatedJsonlRow", codec::field("prompt", &RatedRow::prompt), codec::field("completion", &RatedRow::completion),
      codec::field("label", &RatedRow::label), codec::field("messages", &RatedRow::messages));
  return spec;
}

// One prompt, given as text or as messages, serves both answers.
struct PreferenceRow {
  std::optional<std::string> prompt;
  std::string chosen;
  std::string rejected;
  std::optional<std::vector<MessageRow>> messages;
};

const auto& record_spec(std::type_identity<PreferenceRow>) {
  static const auto spec = codec::record<PreferenceRow>(
      "struct PreferenceJsonlRow", codec::field("prompt", &PreferenceRow::prompt),
      codec::field("chosen", &PreferenceRow::chosen), codec::field("rejected", &PreferenceRow::rejected),
      codec::field("messages", &PreferenceRow::messages));
  return spec;
}

// Takes the rows by value so that their strings can be moved out; a caller that moves its messages
// in must not read them afterwards.
std::vector<ChatTurn> turns_of(std::vector<MessageRow> rows) {
  std::vector<ChatTurn> turns;
  turns.reserve(rows.size());
  for (MessageRow& row : rows) turns.push_back({std::move(row.role), std::move(row.content)});
  return turns;
}

// ---- reading a file ----

/// The three kinds' wording: "" for SFT, "rated " and "preference " for the others.
struct KindText {
  // Ends in a space unless empty, as it is joined straight to the next word: "rated " + "jsonl".
  std::string prefix;  // "", "rated ", "preference "
};

std::string read_file(const std::string& path, const KindText& kind) {
  std::string text;
  try {
    text = files::read_regular_file(path);
  } catch (const files::FileReadError& e) {
    throw TrainError::dataset("failed to read " + kind.prefix + "jsonl at " + path + ": " + e.reason());
  }
  // Editors on Windows start UTF-8 files with a byte-order mark; it is not part of the first row.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // Checked once for the whole text. Splitting it at '\n' afterwards cannot cut a character in
  // two, as that byte does not occur inside a multi-byte UTF-8 sequence.
  if (!codec::is_valid_utf8(text)) {
    throw TrainError::dataset("failed to read " + kind.prefix + "jsonl at " + path +
                              ": stream did not contain valid UTF-8");
  }
  return text;
}

/// Calls `each(line_text, line_number)` for every non-blank line (trimmed), lines counted from 1.
template <class F>
void for_each_line(const std::string& text, F each) {
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    // A view into `text`: `each` has to copy whatever it keeps beyond the life of the text.
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r' && !last) line.remove_suffix(1);
    ++number;
    line = codec::trim_unicode_whitespace(line);
    if (!line.empty()) each(line, number);
    // After a last line without '\n' this is one past the size, and after a trailing '\n' it
    // equals the size; either way the loop ends without an extra empty line.
    start = end + 1;
  }
}

template <class Row>
Row parse_row(std::string_view line, const std::string& path, std::size_t number, const KindText& kind) {
  try {
    return codec::read_json_text<Row>(line);
  } catch (const codec::JsonError& error) {
    throw TrainError::dataset(kind.prefix + "jsonl parse error at " + path + ":" + std::to_string(number) + ": " +
                              error.what());
  }
}

std::string at(const std::string& path, std::size_t number) { return path + ":" + std::to_string(number); }

template <class Rows>
void require_rows(const Rows& rows, const std::string& path, const KindText& kind) {
  // A file of blank lines parses without an error and is caught here. batch_rows takes a remainder
  // by the row count, so that count must not be zero.
  if (rows.empty()) throw TrainError::dataset(kind.prefix + "jsonl file at " + path + " contains zero examples");
}

ChatTemplatePtr compile_template(const std::optional<std::string>& text, const ChatSpecialTokens& tokens) {
  // A missing template is no error yet: a file of plain prompts has no use for one, and `batch`
  // throws once it has to render a messages row.
  if (!text) return nullptr;
  try {
    return ChatTemplate::compile(*text, tokens);
  } catch (const TemplateError& error) {
    throw TrainError::dataset(std::string("chat_template compile failed: ") + error.what());
  }
}

void require_settings(const DatasetSettings& settings) {
  // With 0, tokenize_example would cut every example down to no tokens.
  if (settings.max_seq_len == 0) throw TrainError::dataset("max_seq_len must be > 0");
}

// `which` tells the two renderings of a conversation apart in the error text: "prompt" or "full".
std::string render_or_fail(const ChatTemplate& chat_template, const std::vector<ChatTurn>& messages,
                           bool add_generation_prompt, const char* which) {
  try {
    return chat_template.render(messages, add_generation_prompt);
  } catch (const TemplateError& error) {
    throw TrainError::dataset(std::string("chat_template render (") + which + ") failed: " + error.what());
  }
}

/// The prompt of a rated or preference example: its "prompt" as stored, else its messages rendered with
/// the generation prompt.
std::string context_prompt(const std::optional<std::string>& prompt, const std::optional<std::vector<ChatTurn>>& messages,
                           const DatasetSettings& settings, const std::string& kind) {
  // A stored prompt wins over messages in the same row, and then no template is needed.
  if (prompt) return *prompt;
  if (!messages) throw TrainError::dataset(kind + " example missing both `prompt` and `messages`");
  if (!settings.chat_template) {
    throw TrainError::dataset(kind + " messages row encountered but no chat_template was provided");
  }
  return render_or_fail(*settings.chat_template, *messages, true, "prompt");
}

void check_batch_request(std::uint64_t batch_size, std::size_t rows, const std::string& kind) {
  if (batch_size == 0) throw TrainError::dataset("batch_size must be > 0");
  // `kind` has no trailing space here, unlike KindText::prefix, so the message adds it.
  if (rows == 0) throw TrainError::dataset(kind.empty() ? "dataset is empty" : kind + " dataset is empty");
}

}  // namespace

// ---- shared steps ----

TokenizedExample tokenize_example(const std::string& prompt, const std::string& completion,
                                  const local::tokenizer::Tokenizer& tokenizer, std::uint64_t max_seq_len) {
  // The prompt is encoded by itself just to count its tokens. The training ids come from prompt
  // and completion encoded as one text, because a tokenizer may split the joined text differently
  // at the seam than the two pieces apart.
  std::vector<std::uint32_t> prompt_ids;
  try {
    prompt_ids = tokenizer.encode(prompt, false).ids;
  } catch (const std::exception& error) {
    throw TrainError::dataset(std::string("prompt tokenize failed: ") + error.what());
  }
  std::vector<std::uint32_t> full_ids;
  try {
    full_ids = tokenizer.encode(prompt + completion, false).ids;
  } catch (const std::exception& error) {
    throw TrainError::dataset(std::string("full tokenize failed: ") + error.what());
  }
  // Truncation drops tokens from the end. With 5 prompt tokens, 8 in full and max_seq_len 6, six
  // ids remain and one label counts, at index 5. With max_seq_len 4 the prompt fills the example
  // and every label is kIgnoreIndex.
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(full_ids.size(), max_seq_len));
  const std::size_t prompt_length = std::min(prompt_ids.size(), length);
  TokenizedExample example;
  example.input_ids.assign(full_ids.begin(), full_ids.begin() + static_cast<std::ptrdiff_t>(length));
  example.labels.resize(length);
  for (std::size_t k = 0; k < length; ++k) {
    // A label has the index of its own input id; no shift toward the next token is made here.
    example.labels[k] = k < prompt_length ? kIgnoreIndex : static_cast<std::int64_t>(full_ids[k]);
  }
  return example;
}

TokenBatch collate_examples(const std::vector<TokenizedExample>& examples, std::uint32_t pad_token_id) {
  TokenBatch batch;
  batch.rows = examples.size();
  // Starts at 1, so a batch of empty examples still gets one padded column rather than a width of
  // zero.
  batch.width = 1;
  for (const TokenizedExample& example : examples) batch.width = std::max(batch.width, example.input_ids.size());
  const std::size_t cells = batch.rows * batch.width;
  // All three arrays start out as padding, and the loop below overwrites the front of each row,
  // which leaves the padding on the right. Padded cells have mask 0 and label kIgnoreIndex, which
  // still marks them if the pad token also occurs as a real token.
  batch.input_ids.assign(cells, pad_token_id);
  batch.attention_mask.assign(cells, 0);
  batch.labels.assign(cells, kIgnoreIndex);
  for (std::size_t b = 0; b < examples.size(); ++b) {
    const TokenizedExample& example = examples[b];
    for (std::size_t k = 0; k < example.input_ids.size(); ++k) {
      // Rows lie one after another: with width 4, token 2 of row 1 goes to cell 1 * 4 + 2 = 6.
      // `labels` must be as long as `input_ids`, as tokenize_example makes them.
      batch.input_ids[b * batch.width + k] = example.input_ids[k];
      batch.attention_mask[b * batch.width + k] = 1;
      batch.labels[b * batch.width + k] = example.labels[k];
    }
  }
  return batch;
}

ChatSpecialTokens chat_tokens_beside(const std::string& tokenizer_path) {
  const std::filesystem::path config = std::filesystem::path(tokenizer_path).parent_path() / "tokenizer_config.json";
  std::error_code missing;
  // A missing file means no special tokens. With the error_code overload a failed lookup also
  // returns false and counts as missing instead of throwing.
  if (!std::filesystem::exists(config, missing)) return {};
  const std::string where = "tokenizer_config.json at " + config.string();
  std::string text;
  try {
    text = files::read_regular_file(config);
  } catch (const files::FileReadError& e) {
    throw TrainError::dataset("failed to read " + where + ": " + e.reason());
  }
  codec::Json document;
  try {
    document = codec::parse_json(std::move(text));
  } catch (const codec::JsonError& error) {
    throw TrainError::dataset("invalid " + where + ": " + error.what());
  }
  if (!document.is_object()) throw TrainError::dataset("invalid " + where + ": not a JSON object");
  // An absent or null key gives nullopt, and a string or an object with a string `content` gives
  // the text. Anything else throws, as otherwise the template would render without the token and
  // nobody would be told.
  auto token = [&](std::string_view key) -> std::optional<std::string> {
    const codec::Json* value = document.as_object().find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (value->is_string()) return value->as_string();
    // An added token written out whole: {"__type": "AddedToken", "content": "<s>", ...}.
    const codec::Json* content = value->is_object() ? value->as_object().find("content") : nullptr;
    if (content != nullptr && content->is_string()) return content->as_string();
    throw TrainError::dataset("invalid " + where + ": " + std::string(key) + " must be a string or have a content string");
  };
  // The order has to follow the fields of ChatSpecialTokens: both have the same type, so a swap
  // would compile and exchange the tokens.
  return {token("bos_token"), token("eos_token")};
}

// Splits the conversation at its first assistant turn. For system, user, assistant, user,
// assistant, `first` is 2: turns 0 and 1 make the prompt, and the completion runs from turn 2 to
// the end, the later user turn included.
PromptCompletion render_chat_example(const std::vector<ChatTurn>& messages, const ChatTemplate& chat_template) {
  std::size_t first = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == "assistant") {
      first = i;
      break;
    }
  }
  if (first == messages.size()) {
    throw TrainError::dataset(messages.size() >= 2 ? "messages row has no assistant turn to train on"
                                                   : "messages row has no trailing assistant turn to train on");
  }
  const std::vector<ChatTurn> before(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first));
  PromptCompletion out;
  // The generation prompt opens the assistant's turn; the full rendering goes without it, as it
  // already contains that opening. If the prompt renders as "U:hi A:" and the conversation as
  // "U:hi A:yo", the completion is "yo".
  out.prompt = render_or_fail(chat_template, before, true, "prompt");
  const std::string full = render_or_fail(chat_template, messages, false, "full");
  // The prompt need not be a prefix, as a template may render earlier turns differently once later
  // ones follow. The completion is then the first assistant turn's raw content, without the
  // template's markers and without later turns.
  if (full.size() >= out.prompt.size() && full.compare(0, out.prompt.size(), out.prompt) == 0) {
    out.completion = full.substr(out.prompt.size());
  } else {
    out.completion = messages[first].content;
  }
  return out;
}

// Walks the rows in file order and starts over at the end: with 5 rows and a batch size of 2,
// steps 0, 1 and 2 give rows 0 1, 2 3 and 4 0. A batch larger than the dataset repeats rows within
// itself. `row_count` must not be zero, which check_batch_request ensures for the callers here.
std::vector<std::size_t> batch_rows(std::uint64_t batch_size, std::uint64_t step, std::size_t row_count) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates when step * batch_size would overflow; the test for zero stands first because of the
  // division.
  const std::uint64_t start = batch_size != 0 && step > kMax / batch_size ? kMax : step * batch_size;
  std::vector<std::size_t> rows;
  rows.reserve(static_cast<std::size_t>(batch_size));
  for (std::uint64_t i = 0; i < batch_size; ++i) {
    rows.push_back(static_cast<std::size_t>((start + i) % row_count));  // the addition wraps, as unsigned does
  }
  return rows;
}

// ---- supervised rows ----

std::shared_ptr<const JsonlDataset> JsonlDataset::from_path(const std::string& path, DatasetSettings settings,
                                                            const std::optional<std::string>& chat_template) {
  require_settings(settings);
  const KindText kind{""};
  const std::string text = read_file(path, kind);
  // Filled here and returned as const. A throw from any row drops the half-filled dataset, so one
  // bad line fails the whole load.
  auto dataset = std::shared_ptr<JsonlDataset>(new JsonlDataset());
  for_each_line(text, [&](std::string_view line, std::size_t number) {
    SftRow row = parse_row<SftRow>(line, path, number, kind);
    // `messages` decides when a row has both shapes; its `prompt` and `completion` are then
    // ignored.
    if (row.messages) {
      if (row.messages->empty()) throw TrainError::dataset("empty messages array at " + at(path, number));
      dataset->rows_.emplace_back(turns_of(std::move(*row.messages)));
    } else if (row.prompt && row.completion) {
      dataset->rows_.emplace_back(PromptCompletion{std::move(*row.prompt), std::move(*row.completion)});
    } else {
      throw TrainError::dataset("row at " + at(path, number) +
                                " must have either `messages` or both `prompt` and `completion`");
    }
  });
  require_rows(dataset->rows_, path, kind);
  // Replaces whatever template the caller's settings held, with null if no text is given. It reads
  // `settings.chat_tokens`, so it has to run before the settings are moved into the dataset.
  settings.chat_template = compile_template(chat_template, settings.chat_tokens);
  dataset->settings_ = std::move(settings);
  return dataset;
}

SftBatch JsonlDataset::batch(std::uint64_t batch_size, std::uint64_t step) const {
  check_batch_request(batch_size, rows_.size(), "");
  std::vector<TokenizedExample> examples;
  for (std::size_t index : batch_rows(batch_size, step, rows_.size())) {
    const SftExample& row = rows_[index];
    if (const auto* pair = std::get_if<PromptCompletion>(&row)) {
      examples.push_back(tokenize_example(pair->prompt, pair->completion, *settings_.tokenizer, settings_.max_seq_len));
      continue;
    }
    // One file may mix both kinds of row, so a missing template shows up at the first batch that
    // reaches a messages row.
    if (!settings_.chat_template) {
      throw TrainError::dataset("chat-template messages row encountered but no chat_template was provided");
    }
    // Rendered again on every draw; the result is not stored in the row.
    const PromptCompletion rendered = render_chat_example(std::get<std::vector<ChatTurn>>(row), *settings_.chat_template);
    examples.push_back(
        tokenize_example(rendered.prompt, rendered.completion, *settings_.tokenizer, settings_.max_seq_len));
  }
  return collate_examples(examples, settings_.pad_token_id);
}

// ---- rated rows ----

std::shared_ptr<const RatedJsonlDataset> RatedJsonlDataset::from_path(const std::string& path, DatasetSettings settings,
                                                                      const std::optional<std::string>& chat_template) {
  require_settings(settings);
  const KindText kind{"rated "};
  const std::string text = read_file(path, kind);
  auto dataset = std::shared_ptr<RatedJsonlDataset>(new RatedJsonlDataset());
  for_each_line(text, [&](std::string_view line, std::size_t number) {
    RatedRow row = parse_row<RatedRow>(line, path, number, kind);
    // Unlike in supervised rows, messages are just the context here: the answer comes from
    // `completion`, and no assistant turn is looked for among them.
    if (!row.prompt && !row.messages) {
      throw TrainError::dataset("rated row at " + at(path, number) + " must have either `prompt` or `messages`");
    }
    // Holds even if the row has a `prompt`, so stored messages are never an empty list.
    if (row.messages && row.messages->empty()) throw TrainError::dataset("empty messages array at " + at(path, number));
    RatedExample example;
    example.completion = std::move(row.completion);
    example.prompt = std::move(row.prompt);
    // Both sources are kept when both are given; context_prompt chooses between them when a batch
    // is drawn.
    if (row.messages) example.messages = turns_of(std::move(*row.messages));
    example.desirable = row.label;
    dataset->rows_.push_back(std::move(example));
  });
  require_rows(dataset->rows_, path, kind);
  settings.chat_template = compile_template(chat_template, settings.chat_tokens);
  dataset->settings_ = std::move(settings);
  return dataset;
}

RatedBatch RatedJsonlDataset::batch(std::uint64_t batch_size, std::uint64_t step) const {
  check_batch_request(batch_size, rows_.size(), "rated");
  std::vector<TokenizedExample> examples;
  RatedBatch batch;
  for (std::size_t index : batch_rows(batch_size, step, rows_.size())) {
    const RatedExample& row = rows_[index];
    const std::string prompt = context_prompt(row.prompt, row.messages, settings_, "rated");
    examples.push_back(tokenize_example(prompt, row.completion, *settings_.tokenizer, settings_.max_seq_len));
    // Pushed in the same pass as the example, and collate_examples keeps the order, so entry i
    // rates row i of `tokens`.
    batch.desirable.push_back(row.desirable ? 1.0F : 0.0F);
  }
  batch.tokens = collate_examples(examples, settings_.pad_token_id);
  return batch;
}

// ---- preference pairs ----

std::shared_ptr<const PreferenceJsonlDataset> PreferenceJsonlDataset::from_path(
    const std::string& path, DatasetSettings settings, const std::optional<std::string>& chat_template) {
  require_settings(settings);
  const KindText kind{"preference "};
  const std::string text = read_file(path, kind);
  auto dataset = std::shared_ptr<PreferenceJsonlDataset>(new PreferenceJsonlDataset());
  for_each_line(text, [&](std::string_view line, std::size_t number) {
    PreferenceRow row = parse_row<PreferenceRow>(line, path, number, kind);
    // Either source will do: the messages supply the prompt alone, and the two answers come from
    // `chosen` and `rejected`.
    if (!row.prompt && !row.messages) {
      throw TrainError::dataset("preference row at " + at(path, number) + " must have either `prompt` or `messages`");
    }
    if (row.messages && row.messages->empty()) throw TrainError::dataset("empty messages array at " + at(path, number));
    PreferenceExample example;
    example.chosen = std::move(row.chosen);
    example.rejected = std::move(row.rejected);
    example.prompt = std::move(row.prompt);
    if (row.messages) example.messages = turns_of(std::move(*row.messages));
    dataset->rows_.push_back(std::move(example));
  });
  require_rows(dataset->rows_, path, kind);
  // Compiled after the rows have been read, so an error in the file is reported ahead of one in
  // the template.
  settings.chat_template = compile_template(chat_template, settings.chat_tokens);
  dataset->settings_ = std::move(settings);
  return dataset;
}

PreferenceBatch PreferenceJsonlDataset::batch(std::uint64_t batch_size, std::uint64_t step) const {
  check_batch_request(batch_size, rows_.size(), "preference");
  std::vector<TokenizedExample> chosen;
  std::vector<TokenizedExample> rejected;
  for (std::size_t index : batch_rows(batch_size, step, rows_.size())) {
    const PreferenceExample& row = rows_[index];
    const std::string prompt = context_prompt(row.prompt, row.messages, settings_, "preference");
    // Both answers follow the same `prompt` text and are pushed in one pass, so row i of the two
    // batches is the same pair. Each is cut to max_seq_len by itself.
    chosen.push_back(tokenize_example(prompt, row.chosen, *settings_.tokenizer, settings_.max_seq_len));
    rejected.push_back(tokenize_example(prompt, row.rejected, *settings_.tokenizer, settings_.max_seq_len));
  }
  // Padded separately, so the widths can differ: if the longest chosen example has 7 tokens and
  // the longest rejected one 12, the batches are 7 and 12 wide. Their row counts are equal.
  return PreferenceBatch{collate_examples(chosen, settings_.pad_token_id), collate_examples(rejected, settings_.pad_token_id)};
}

}  // namespace ploven::training
