/*
 * Writes a batch straight into protobuf wire bytes. A thin writer appends tagged fields to one
 * string, and nested messages are lambdas that run between reserving a length prefix and filling
 * it in. The request nests resource, scope runs, spans and attributes in that way, all appending
 * to the same buffer, so the order of the calls is the order of the bytes.
 */
#include "telemetry/otel/otlp_encode.h"

#include <bit>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

namespace ploven::otel {

namespace {

// The protobuf wire types used here.
enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// The largest length prefix a nested message gets (a varint of up to 35 bits).
constexpr std::size_t kLengthRoom = 5;

// Seven bits go into each byte, lowest first, with the top bit meaning that more follow: 300
// becomes AC 02. The caller provides room for up to ten bytes, which a full 64-bit value needs.
std::size_t put_varint(char* out, std::uint64_t value) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<char>(value);
  return n;
}

// Appends protobuf fields to one string.
class Wire {
 public:
  explicit Wire(std::string& out) : out_(out) {}

  void varint(std::uint64_t value) {
    char buffer[10];
    out_.append(buffer, put_varint(buffer, value));
  }
  // The field number sits above three bits of wire type: field 1 with type 2 is the single byte
  // 0A, while field 16 with type 5 is 133 and takes two bytes, 85 01.
  void tag(std::uint32_t field, WireType type) { varint((static_cast<std::uint64_t>(field) << 3) | type); }
  void uint_field(std::uint32_t field, std::uint64_t value) {
    tag(field, kVarint);
    varint(value);
  }
  void bytes_field(std::uint32_t field, std::string_view bytes) {
    tag(field, kLengthDelimited);
    varint(bytes.size());
    out_.append(bytes);
  }
  void fixed64_field(std::uint32_t field, std::uint64_t value) {
    tag(field, kFixed64);
    char buffer[8];
    // Shifting gives the little-endian order the wire format needs, whatever the byte order of the
    // host.
    for (int i = 0; i < 8; ++i) buffer[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    out_.append(buffer, 8);
  }
  void fixed32_field(std::uint32_t field, std::uint32_t value) {
    tag(field, kFixed32);
    char buffer[4];
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    out_.append(buffer, 4);
  }
  /// A nested message written by `body`: its length is known only once written, so the body goes after
  /// room for the longest prefix, and the tail moves back over what the actual prefix leaves unused.
  template <class Body>
  void message_field(std::uint32_t field, Body&& body) {
    tag(field, kLengthDelimited);
    // An offset, not a pointer, because `body` appends to the same string and may make it
    // reallocate.
    const std::size_t at = out_.size();
    out_.append(kLengthRoom, '\0');
    body();
    char prefix[kLengthRoom + 5];
    const std::size_t prefix_size = put_varint(prefix, out_.size() - at - kLengthRoom);
    // A body of 300 bytes needs a two-byte prefix, so the five reserved bytes become two and the
    // body moves back by three.
    out_.replace(at, kLengthRoom, prefix, prefix_size);
  }

 private:
  std::string& out_;
};

// common.v1.KeyValue: key = 1, value = 2 (AnyValue: string_value = 1, bool_value = 2, int_value = 3,
// double_value = 4).
void write_attribute(Wire& wire, std::uint32_t field, const Attribute& attribute) {
  wire.message_field(field, [&] {
    if (!attribute.first.empty()) wire.bytes_field(1, attribute.first);
    // The value message is written even for an empty string, false or 0: a member set in a oneof
    // keeps its presence, unlike a plain proto3 field at its default.
    wire.message_field(2, [&] {
      std::visit(
          [&wire](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
              wire.bytes_field(1, v);
            } else if constexpr (std::is_same_v<V, bool>) {
              wire.uint_field(2, v ? 1 : 0);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              // A negative number is sign-filled to 64 bits, so -5 takes ten bytes as a varint.
              wire.uint_field(3, static_cast<std::uint64_t>(v));
            } else {
              wire.fixed64_field(4, std::bit_cast<std::uint64_t>(v));
            }
          },
          attribute.second);
    });
  });
}

template <class Bytes>
std::string_view bytes_of(const Bytes& id) {
  // The view borrows the id's storage and must not outlive it.
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

// trace.v1.Span: trace_id = 1, span_id = 2, parent_span_id = 4, name = 5, kind = 6,
// start_time_unix_nano = 7, end_time_unix_nano = 8, attributes = 9, status = 15 (Status: message = 2,
// code = 3), flags = 16.
void write_span(Wire& wire, const SpanData& span) {
  wire.message_field(2, [&] {
    wire.bytes_field(1, bytes_of(span.trace_id));
    wire.bytes_field(2, bytes_of(span.span_id));
    if (span.parent_span_id != SpanId{}) wire.bytes_field(4, bytes_of(span.parent_span_id));
    if (!span.name.empty()) wire.bytes_field(5, span.name);
    // The zero kind has no enumerator, so `Internal`, which is 1, is written out.
    if (span.kind != SpanKind{}) wire.uint_field(6, static_cast<std::uint64_t>(span.kind));
    if (span.start_unix_nano != 0) wire.fixed64_field(7, span.start_unix_nano);
    if (span.end_unix_nano != 0) wire.fixed64_field(8, span.end_unix_nano);
    for (const Attribute& attribute : span.attributes) write_attribute(wire, 9, attribute);
    // A message alone is enough to produce a status; its code is then left out as the default.
    if (span.status != StatusCode::Unset || !span.status_message.empty()) {
      wire.message_field(15, [&] {
        if (!span.status_message.empty()) wire.bytes_field(2, span.status_message);
        if (span.status != StatusCode::Unset) wire.uint_field(3, static_cast<std::uint64_t>(span.status));
      });
    }
    wire.fixed32_field(16, 1);  // sampled
  });
}

}  // namespace

// ExportTraceServiceRequest: resource_spans = 1. ResourceSpans: resource = 1 (Resource: attributes = 1),
// scope_spans = 2. ScopeSpans: scope = 1 (InstrumentationScope: name = 1), spans = 2.
std::string encode_export_request(const ExportBatch& batch) {
  std::string out;
  out.reserve(256 + 192 * batch.spans.size());
  Wire wire(out);
  wire.message_field(1, [&] {
    if (!batch.resource.attributes.empty()) {
      wire.message_field(1, [&] {
        for (const Attribute& attribute : batch.resource.attributes) write_attribute(wire, 1, attribute);
      });
    }
    std::size_t at = 0;
    while (at < batch.spans.size()) {
      // Runs are told apart by pointer, not by name: scopes a, a, b, a give three groups, and
      // equal names held in two strings stay separate.
      const std::string* scope = batch.spans[at].scope.get();
      wire.message_field(2, [&] {
        if (scope != nullptr) {
          wire.message_field(1, [&] {
            if (!scope->empty()) wire.bytes_field(1, *scope);
          });
        }
        // `at` is shared with the outer loop. Its first span matches by construction, so each pass
        // takes at least one span and the outer loop ends.
        for (; at < batch.spans.size() && batch.spans[at].scope.get() == scope; ++at) write_span(wire, batch.spans[at]);
      });
    }
  });
  return out;
}

}  // namespace ploven::otel
