/*
 * Holds the model table as compile-time data and answers which row a name selects and whether a
 * row's file counts as dynamically quantized. Rows are views of string literals and of the small
 * file lists above the table, all with static storage, so a row can be copied and kept for as long
 * as the program runs. Nothing changes at run time, so concurrent lookups need no lock.
 */
#include "local/embed/catalogue.h"

#include "platform/codec/text.h"

namespace ploven::local::embed {
namespace {

// Each list gives full repository paths, in the folder of the ONNX file it goes with: BGEM3 loads
// onnx/model.onnx, so its extra files are under onnx/ too, while MultilingualE5Large has
// model.onnx at the root and uses the root list.
constexpr std::string_view kBgeM3Extra[] = {"onnx/model.onnx_data", "onnx/Constant_7_attr__value"};
constexpr std::string_view kRootDataExtra[] = {"model.onnx_data"};
constexpr std::string_view kOnnxDataExtra[] = {"onnx/model.onnx_data"};

constexpr PoolingKind Cls = PoolingKind::Cls;
constexpr PoolingKind Mean = PoolingKind::Mean;

// Takes the extra files last so that rows without any can leave them out, then puts them fourth,
// where the struct has them. The initialisation goes by position, so a moved field in
// EmbeddingModelEntry has to be matched here.
constexpr EmbeddingModelEntry row(std::string_view name, std::string_view repository, std::string_view file,
                                  std::size_t dimensions, PoolingKind pooling,
                                  std::span<const std::string_view> extra = {}) {
  return {name, repository, file, extra, dimensions, pooling};
}

// Lookup takes the first match, so a name that differs from an earlier one only in ASCII letter
// case could not be reached. The row named by kDefaultEmbeddingModel has to stay, as requests
// without a model name are looked up here too.
constexpr std::array kCatalogue = {
    row("AllMiniLML6V2", "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx", 384, Mean),
    row("AllMiniLML6V2Q", "Orvanti/all-MiniLM-L6-v2", "onnx/model_quantized.onnx", 384, Mean),
    row("AllMiniLML12V2", "Orvanti/all-MiniLM-L12-v2", "onnx/model.onnx", 384, Mean),
    row("AllMiniLML12V2Q", "Orvanti/all-MiniLM-L12-v2", "onnx/model_quantized.onnx", 384, Mean),
    row("AllMpnetBaseV2", "Orvanti/all-mpnet-base-v2", "onnx/model.onnx", 768, Mean),
    row("BGEBaseENV15", "Orvanti/bge-base-en-v1.5", "onnx/model.onnx", 768, Cls),
    row("BGEBaseENV15Q", "Qdrant/bge-base-en-v1.5-onnx-Q", "model_optimized.onnx", 768, Cls),
    row("BGELargeENV15", "Orvanti/bge-large-en-v1.5", "onnx/model.onnx", 1024, Cls),
    row("BGELargeENV15Q", "Qdrant/bge-large-en-v1.5-onnx-Q", "model_optimized.onnx", 1024, Cls),
    row("BGESmallENV15", "Orvanti/bge-small-en-v1.5", "onnx/model.onnx", 384, Cls),
    row("BGESmallENV15Q", "Qdrant/bge-small-en-v1.5-onnx-Q", "model_optimized.onnx", 384, Cls),
    row("NomicEmbedTextV1", "nomic-ai/nomic-embed-text-v1", "onnx/model.onnx", 768, Mean),
    row("NomicEmbedTextV15", "nomic-ai/nomic-embed-text-v1.5", "onnx/model.onnx", 768, Mean),
    row("NomicEmbedTextV15Q", "nomic-ai/nomic-embed-text-v1.5", "onnx/model_quantized.onnx", 768, Mean),
    row("ParaphraseMLMiniLML12V2", "Orvanti/paraphrase-multilingual-MiniLM-L12-v2", "onnx/model.onnx", 384, Mean),
    row("ParaphraseMLMiniLML12V2Q", "Qdrant/paraphrase-multilingual-MiniLM-L12-v2-onnx-Q", "model_optimized.onnx", 384,
        Mean),
    row("ParaphraseMLMpnetBaseV2", "Orvanti/paraphrase-multilingual-mpnet-base-v2", "onnx/model.onnx", 768, Mean),
    row("BGESmallZHV15", "Orvanti/bge-small-zh-v1.5", "onnx/model.onnx", 512, Cls),
    row("BGELargeZHV15", "Orvanti/bge-large-zh-v1.5", "onnx/model.onnx", 1024, Cls),
    row("BGEM3", "BAAI/bge-m3", "onnx/model.onnx", 1024, Cls, kBgeM3Extra),
    row("ModernBertEmbedLarge", "lightonai/modernbert-embed-large", "onnx/model.onnx", 1024, Mean),
    row("MultilingualE5Small", "pellamor/multilingual-e5-small", "onnx/model.onnx", 384, Mean),
    row("MultilingualE5Base", "pellamor/multilingual-e5-base", "onnx/model.onnx", 768, Mean),
    row("MultilingualE5Large", "Qdrant/multilingual-e5-large-onnx", "model.onnx", 1024, Mean, kRootDataExtra),
    row("MxbaiEmbedLargeV1", "mixedbread-ai/mxbai-embed-large-v1", "onnx/model.onnx", 1024, Cls),
    row("MxbaiEmbedLargeV1Q", "mixedbread-ai/mxbai-embed-large-v1", "onnx/model_quantized.onnx", 1024, Cls),
    row("GTEBaseENV15", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model.onnx", 768, Cls),
    row("GTEBaseENV15Q", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model_quantized.onnx", 768, Cls),
    row("GTELargeENV15", "Alibaba-NLP/gte-large-en-v1.5", "onnx/model.onnx", 1024, Cls),
    row("GTELargeENV15Q", "Alibaba-NLP/gte-large-en-v1.5", "onnx/model_quantized.onnx", 1024, Cls),
    row("ClipVitB32", "Qdrant/clip-ViT-B-32-text", "model.onnx", 512, Mean),
    row("JinaEmbeddingsV2BaseCode", "jinaai/jina-embeddings-v2-base-code", "onnx/model.onnx", 768, Mean),
    row("JinaEmbeddingsV2BaseEN", "jinaai/jina-embeddings-v2-base-en", "model.onnx", 768, Mean),
    row("EmbeddingGemma300M", "onnx-community/embeddinggemma-300m-ONNX", "onnx/model.onnx", 768, Mean, kOnnxDataExtra),
    row("SnowflakeArcticEmbedXS", "snowflake/snowflake-arctic-embed-xs", "onnx/model.onnx", 384, Cls),
    row("SnowflakeArcticEmbedXSQ", "snowflake/snowflake-arctic-embed-xs", "onnx/model_quantized.onnx", 384, Cls),
    row("SnowflakeArcticEmbedS", "snowflake/snowflake-arctic-embed-s", "onnx/model.onnx", 384, Cls),
    row("SnowflakeArcticEmbedSQ", "snowflake/snowflake-arctic-embed-s", "onnx/model_quantized.onnx", 384, Cls),
    row("SnowflakeArcticEmbedM", "Snowflake/snowflake-arctic-embed-m", "onnx/model.onnx", 768, Cls),
    row("SnowflakeArcticEmbedMQ", "Snowflake/snowflake-arctic-embed-m", "onnx/model_quantized.onnx", 768, Cls),
    row("SnowflakeArcticEmbedMLong", "snowflake/snowflake-arctic-embed-m-long", "onnx/model.onnx", 768, Cls),
    row("SnowflakeArcticEmbedMLongQ", "snowflake/snowflake-arctic-embed-m-long", "onnx/model_quantized.onnx", 768, Cls),
    row("SnowflakeArcticEmbedL", "snowflake/snowflake-arctic-embed-l", "onnx/model.onnx", 1024, Cls),
    row("SnowflakeArcticEmbedLQ", "snowflake/snowflake-arctic-embed-l", "onnx/model_quantized.onnx", 1024, Cls),
};
// The array takes its size from its rows, so adding or removing one stops the build until this
// count is changed; the count in the header's comment has to be changed by hand.
static_assert(kCatalogue.size() == 44);

}  // namespace

std::span<const EmbeddingModelEntry> embedding_model_catalogue() noexcept { return kCatalogue; }

std::optional<EmbeddingModelEntry> find_embedding_model(std::string_view name) noexcept {
  for (const EmbeddingModelEntry& entry : kCatalogue) {
    // The name "bgem3" selects BGEM3, while the same name with a leading space matches no row.
    if (codec::ascii_equals_ignoring_case(entry.name, name)) return entry;
  }
  return std::nullopt;
}

bool is_dynamically_quantized(const EmbeddingModelEntry& entry) noexcept {
  // The file name decides, not a Q in the model's name: AllMiniLML6V2Q loads
  // onnx/model_quantized.onnx and gives true, BGESmallENV15Q loads model_optimized.onnx and gives
  // false.
  return entry.model_file.ends_with("model_quantized.onnx");
}

}  // namespace ploven::local::embed
