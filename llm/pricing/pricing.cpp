#include "llm/pricing/pricing.h"

#include <locale.h>
#include <wctype.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/codec/text.h"
#include "platform/core/thread_owned.h"
#include "platform/runtime/fork.h"

namespace ploven::llm::pricing {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The C.UTF-8 locale's case tables, opened once; null when the system has none (ASCII letters only then).
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Decodes the UTF-8 sequence at `at` (the text is valid there); returns its length.
std::size_t decode(std::string_view text, std::size_t at, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0xE0) {
    out = static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(at + 1) & 0x3F));
    return 2;
  }
  if (lead < 0xF0) {
    out = static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F));
    return 3;
  }
  out = static_cast<char32_t>(((lead & 0x07) << 18) | ((byte(at + 1) & 0x3F) << 12) | ((byte(at + 2) & 0x3F) << 6) |
                              (byte(at + 3) & 0x3F));
  return 4;
}

// Lower-cases every letter (Unicode case mapping; the capital I with dot above becomes "i" and a
// combining dot). Bytes that are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += (lead >= 'A' && lead <= 'Z') ? static_cast<char>(lead - 'A' + 'a') : static_cast<char>(lead);
      ++i;
      continue;
    }
    const auto fault = codec::find_utf8_fault(text.substr(i, 4));
    if (fault && fault->valid_up_to == 0) {
      out += text[i++];  // not the start of a valid character: kept as it is
      continue;
    }
    char32_t code_point = 0;
    const std::size_t length = decode(text, i, code_point);
    i += length;
    if (code_point == U'\u0130') {
      out += "i\xCC\x87";
      continue;
    }
    const locale_t locale = utf8_locale();
    char32_t lower = code_point;
    if (locale != static_cast<locale_t>(nullptr)) lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(code_point), locale));
    codec::append_utf8(out, lower);
  }
  return out;
}

// "-DDDD-DD-DD" in the last 11 bytes.
bool ends_in_date(std::string_view id) {
  if (id.size() < 11) return false;
  const std::string_view tail = id.substr(id.size() - 11);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const bool separator = i == 0 || i == 5 || i == 8;
    if (separator ? tail[i] != '-' : !is_ascii_digit(tail[i])) return false;
  }
  return true;
}

using PriceMap = std::unordered_map<std::string, PricingEntry>;

// Registrations replace the whole map (copy, change, publish) under `write`, and count `version` up.
// Lookups read a snapshot their thread keeps, renewed only when the version has moved, so that lookups
// from many threads share no written cache line: a lookup is an atomic load and one or two hash lookups.
struct Registry {
  std::mutex write;
  std::shared_ptr<const PriceMap> snapshot = std::make_shared<const PriceMap>(builtin_prices());  // guarded by write
  std::atomic<std::uint64_t> version{1};
};

Registry& registry() {
  static Registry instance;  // seeded once, as the module loads (below)
  return instance;
}

// The registry and the locale are made as the module loads, and the registry's lock is held across each
// fork (platform/runtime/fork.h): replies are priced on the runtime's threads, and a child forked while
// one of them seeded the registry, or held its lock, would wait for it for ever.
[[maybe_unused]] const bool registry_made_at_load = [] {
  rt::hold_lock_across_fork(registry().write);
  (void)utf8_locale();
  return true;
}();

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// One thread's view of the registry: the snapshot of `version`, and the answers it gave for the ids
// the thread asked about (as written, before canonicalisation), dropped when the version moves or when
// it grows past kMemoLimit ids.
struct ThreadView {
  static constexpr std::size_t kMemoLimit = 1024;
  std::uint64_t version = 0;
  std::shared_ptr<const PriceMap> snapshot;
  std::unordered_map<std::string, std::optional<PricingEntry>, TextHash, std::equal_to<>> memo;
};

// The thread's view, destroyed when the thread ends; a lookup from a later destructor reads the shared
// snapshot instead.
constinit thread_local threads::ThreadOwned<ThreadView> tls_view;

ThreadView& current_view() {
  ThreadView& view = tls_view.get();
  Registry& r = registry();
  if (view.version != r.version.load(std::memory_order_acquire)) {
    std::lock_guard guard(r.write);
    view.snapshot = r.snapshot;
    view.version = r.version.load(std::memory_order_relaxed);
    view.memo.clear();
  }
  return view;
}

void publish(std::vector<std::pair<std::string, PricingEntry>> entries) {
  Registry& r = registry();
  std::lock_guard guard(r.write);
  auto next = std::make_shared<PriceMap>(*r.snapshot);
  for (auto& [key, entry] : entries) next->insert_or_assign(std::move(key), entry);
  r.snapshot = std::move(next);
  r.version.fetch_add(1, std::memory_order_release);
}

}  // namespace

std::string normalize_model_id(std::string_view model_id) {
  std::string id = unicode_lower(model_id);
  if (const auto slash = id.rfind('/'); slash != std::string::npos) id.erase(0, slash + 1);

  bool numeric_cut = false;
  if (const auto dash = id.rfind('-'); dash != std::string::npos) {
    const std::string_view suffix = std::string_view(id).substr(dash + 1);
    bool digits = suffix.size() >= 8;
    for (const char c : suffix) digits = digits && is_ascii_digit(c);
    if (digits) {
      id.erase(dash);
      numeric_cut = true;
    }
  }
  if (!numeric_cut && ends_in_date(id)) id.erase(id.size() - 11);

  if (const auto version = id.rfind("-v"); version != std::string::npos) {
    const std::string_view rest = std::string_view(id).substr(version + 2);
    bool plain = !rest.empty();
    for (const char c : rest) plain = plain && (is_ascii_digit(c) || c == '.' || c == ':');
    if (plain) id.erase(version);
  }
  return id;
}

std::unordered_map<std::string, PricingEntry> builtin_prices() {
  return {
      {"claude-haiku-4", {0.8, 4.0, {}, {}}},
      {"claude-opus-4", {15.0, 75.0, {}, {}}},
      {"claude-sonnet-4", {3.0, 15.0, {}, {}}},
      {"command-a", {2.5, 10.0, {}, {}}},
      {"deepseek-chat", {0.27, 1.1, {}, {}}},
      {"gemini-2.5-flash", {0.15, 0.6, {}, {}}},
      {"gemini-2.5-pro", {1.25, 10.0, {}, {}}},
      {"gpt-4.1", {2.0, 8.0, {}, {}}},
      {"gpt-4.1-mini", {0.4, 1.6, {}, {}}},
      {"gpt-4.1-nano", {0.1, 0.4, {}, {}}},
      {"gpt-4o", {2.5, 10.0, {}, {}}},
      {"gpt-4o-mini", {0.15, 0.6, {}, {}}},
      {"grok-3", {3.0, 15.0, {}, {}}},
      {"llama-3.3-70b-instruct-turbo", {0.88, 0.88, {}, {}}},
      {"llama-3.3-70b-versatile", {0.59, 0.79, {}, {}}},
      {"mistral-large-latest", {2.0, 6.0, {}, {}}},
      {"o3", {10.0, 40.0, {}, {}}},
      {"o4-mini", {1.1, 4.4, {}, {}}},
      {"sonar-pro", {3.0, 15.0, {}, {}}},
  };
}

std::optional<PricingEntry> lookup_model_price(std::string_view model_id) {
  if (tls_view.ended()) [[unlikely]] {
    Registry& r = registry();
    std::shared_ptr<const PriceMap> snapshot;
    {
      std::lock_guard guard(r.write);
      snapshot = r.snapshot;
    }
    const auto found = snapshot->find(normalize_model_id(model_id));
    if (found == snapshot->end()) return std::nullopt;
    return found->second;
  }
  ThreadView& view = current_view();
  if (const auto known = view.memo.find(model_id); known != view.memo.end()) return known->second;
  std::optional<PricingEntry> answer;
  if (const auto found = view.snapshot->find(normalize_model_id(model_id)); found != view.snapshot->end()) {
    answer = found->second;
  }
  if (view.memo.size() >= ThreadView::kMemoLimit) view.memo.clear();
  view.memo.emplace(std::string(model_id), answer);
  return answer;
}

void register_price(std::string_view model_id, PricingEntry entry) {
  std::vector<std::pair<std::string, PricingEntry>> one;
  one.emplace_back(normalize_model_id(model_id), entry);
  publish(std::move(one));
}

void register_prices(const std::vector<std::pair<std::string, PricingEntry>>& entries) {
  std::vector<std::pair<std::string, PricingEntry>> keyed;
  keyed.reserve(entries.size());
  for (const auto& [model_id, entry] : entries) keyed.emplace_back(normalize_model_id(model_id), entry);
  publish(std::move(keyed));
}

std::optional<double> completion_cost(std::string_view model_id, std::uint64_t prompt_tokens,
                                      std::uint64_t completion_tokens) {
  const auto entry = lookup_model_price(model_id);
  if (!entry) return std::nullopt;
  return static_cast<double>(prompt_tokens) * entry->input_per_million / 1000000.0 +
         static_cast<double>(completion_tokens) * entry->output_per_million / 1000000.0;
}

}  // namespace ploven::llm::pricing
