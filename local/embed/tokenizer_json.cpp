// The tokenizer.json library is linked in by its own area; until then loading reports that it is absent.
#include <stdexcept>

#include "local/embed/text_encoder.h"

namespace ploven::embed {

TextEncoderPtr load_tokenizer_json(const std::filesystem::path&) {
  throw std::runtime_error("the tokenizer.json library is not linked into this build");
}

}  // namespace ploven::embed
