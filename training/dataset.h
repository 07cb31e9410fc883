#pragma once
// Training datasets read from JSON Lines files: supervised rows (`JsonlDataset`), rated rows for KTO
// (`RatedJsonlDataset`) and preference pairs (`PreferenceJsonlDataset`). A file is read whole at load
// time and its rows kept as text; every batch picks its rows cyclically by step, renders messages rows
// through the chat template, tokenizes, truncates to max_seq_len and pads to the longest example. The
// batches are plain arrays; the trainer makes tensors of them. A dataset never changes once loaded and
// may be read from several threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "local/tokenizer/tokenizer.h"
#include "training/chat_template.h"
#include "training/run_config.h"
#include "training/error.h"

namespace ploven::training {

/// The label of a position that takes no loss (prompt tokens and padding).
inline constexpr std::int64_t kIgnoreIndex = -100;

using TokenizerPtr = std::shared_ptr<const local::tokenizer::Tokenizer>;
using ChatTemplatePtr = std::shared_ptr<const ChatTemplate>;

struct PromptCompletion {
  std::string prompt;
  std::string completion;
};
using SftExample = std::variant<PromptCompletion, std::vector<ChatTurn>>;

struct RatedExample {
  std::string completion;
  std::optional<std::string> prompt;
  std::optional<std::vector<ChatTurn>> messages;
  bool desirable = false;
};

struct PreferenceExample {
  std::string chosen;
  std::string rejected;
  std::optional<std::string> prompt;
  std::optional<std::vector<ChatTurn>> messages;
};

struct TokenizedExample {
  std::vector<std::uint32_t> input_ids;
  std::vector<std::int64_t> labels;
};

/// Three row-major [rows, width] arrays: token ids, attention mask (1 token, 0 padding) and labels
/// (kIgnoreIndex where no loss is taken).
struct TokenBatch {
  std::size_t rows = 0;
  std::size_t width = 0;
  std::vector<std::uint32_t> input_ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::int64_t> labels;
};

using SftBatch = TokenBatch;

struct RatedBatch {
  TokenBatch tokens;
  std::vector<float> desirable;  // [rows]: 1.0 desirable, 0.0 undesirable
};

struct PreferenceBatch {
  TokenBatch chosen;
  TokenBatch rejected;
};

/// What every dataset keeps besides its rows.
struct DatasetSettings {
  TokenizerPtr tokenizer;
  ChatTemplatePtr chat_template;  // null when no template text was given
  ChatSpecialTokens chat_tokens;  // what the template is rendered with besides the messages
  std::uint64_t max_seq_len = 2048;
  std::uint32_t pad_token_id = 0;
  Device device;
};

/// The begin and end of sequence tokens of the tokenizer file at `tokenizer_path`, as the
/// tokenizer_config.json beside it names them ("bos_token" and "eos_token", a text or an object with its
/// "content"); none when there is no such file. Throws TrainError (dataset kind) for a file that cannot be
/// read or names them otherwise.
ChatSpecialTokens chat_tokens_beside(const std::string& tokenizer_path);

/// The first max_seq_len tokens of prompt + completion, labelled kIgnoreIndex over the prompt.
TokenizedExample tokenize_example(const std::string& prompt, const std::string& completion,
                                  const local::tokenizer::Tokenizer& tokenizer, std::uint64_t max_seq_len);

/// Pads a group to its longest example (at least width 1) with pad_token_id, mask 0 and kIgnoreIndex.
TokenBatch collate_examples(const std::vector<TokenizedExample>& examples, std::uint32_t pad_token_id);

/// A conversation split into the prompt (the template over the turns before the first assistant turn,
/// with the generation prompt) and the completion (the rest of the full rendering, or the first
/// assistant content when the full rendering does not begin with the prompt).
PromptCompletion render_chat_example(const std::vector<ChatTurn>& messages, const ChatTemplate& chat_template);

/// The row indices of one batch: batch_size rows from step × batch_size, wrapping around the rows.
std::vector<std::size_t> batch_rows(std::uint64_t batch_size, std::uint64_t step, std::size_t row_count);

class JsonlDataset {
 public:
  /// Reads and checks every row; throws TrainError (dataset kind) naming the path and line.
  static std::shared_ptr<const JsonlDataset> from_path(const std::string& path, DatasetSettings settings,
                                                       const std::optional<std::string>& chat_template);
  std::size_t len() const noexcept { return rows_.size(); }
  bool is_empty() const noexcept { return rows_.empty(); }
  const std::vector<SftExample>& rows() const noexcept { return rows_; }
  const DatasetSettings& settings() const noexcept { return settings_; }
  /// The batch of `batch_size` examples at `step`; throws TrainError.
  SftBatch batch(std::uint64_t batch_size, std::uint64_t step) const;

 private:
  std::vector<SftExample> rows_;
  DatasetSettings settings_;
};

class RatedJsonlDataset {
 public:
  static std::shared_ptr<const RatedJsonlDataset> from_path(const std::string& path, DatasetSettings settings,
                                                            const std::optional<std::string>& chat_template);
  std::size_t len() const noexcept { return rows_.size(); }
  bool is_empty() const noexcept { return rows_.empty(); }
  const std::vector<RatedExample>& rows() const noexcept { return rows_; }
  RatedBatch batch(std::uint64_t batch_size, std::uint64_t step) const;

 private:
  std::vector<RatedExample> rows_;
  DatasetSettings settings_;
};

class PreferenceJsonlDataset {
 public:
  static std::shared_ptr<const PreferenceJsonlDataset> from_path(const std::string& path, DatasetSettings settings,
                                                                 const std::optional<std::string>& chat_template);
  std::size_t len() const noexcept { return rows_.size(); }
  bool is_empty() const noexcept { return rows_.empty(); }
  const std::vector<PreferenceExample>& rows() const noexcept { return rows_; }
  PreferenceBatch batch(std::uint64_t batch_size, std::uint64_t step) const;

 private:
  std::vector<PreferenceExample> rows_;
  DatasetSettings settings_;
};

}  // namespace ploven::training
