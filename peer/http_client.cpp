#include "peer/http_client.h"

#include <array>
#include <functional>
#include <unordered_map>

#include "llm/providers/hosted/http_errors.h"
#include "platform/error/error.h"
#include "peer/error.h"
#include "platform/codec/json_reader.h"
#include "platform/codec/json_writer.h"
#include "platform/codec/text.h"
#include "platform/tracing/tracing.h"

namespace ploven::peer {

namespace {

constexpr char kTarget[] = "ploven_peer::http_client";

void write_bytes(std::string& out, std::string_view bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
}

// Reads one record (object or positional array form): `read(index)` reads the value of field `index`.
// Fields marked required must be present in the object form; the array form needs every field.
void read_record(codec::JsonReader& reader, std::string_view expected, std::span<const std::string_view> names,
                 std::span<const bool> required, const std::function<void(int)>& read) {
  if (reader.begin_record(expected) == codec::JsonReader::Shape::Array) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!reader.next_element()) reader.fail_too_short(i, expected);
      read(static_cast<int>(i));
    }
    reader.end_record_array(names.size());
    return;
  }
  std::vector<bool> seen(names.size(), false);
  int index = -1;
  while (reader.next_field(names, index)) {
    if (index < 0) {
      reader.skip_value();
      continue;
    }
    if (seen[index]) reader.fail_duplicate(names[index]);
    seen[index] = true;
    read(index);
  }
  reader.end_record_object();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen[i] && required[i]) reader.fail_missing(names[i]);
  }
}

// An array of byte values, or (when `text_allowed`) a string whose UTF-8 bytes are the value.
std::string read_bytes(codec::JsonReader& reader, bool text_allowed) {
  if (text_allowed && reader.peek() == codec::JsonReader::Next::String) return reader.read_string();
  std::string out;
  reader.begin_array(text_allowed ? "a byte array or a string" : "a byte array");
  while (reader.next_element()) out.push_back(static_cast<char>(reader.read_unsigned("u8", 255)));
  reader.end_array();
  return out;
}

RemoteRefWire read_descriptor(codec::JsonReader& reader) {
  static constexpr std::array<std::string_view, 3> names = {"type_tag", "origin_node_id", "created_at_epoch_ms"};
  static constexpr std::array<bool, 3> required = {true, true, true};
  RemoteRefWire ref;
  read_record(reader, "struct RemoteRefDescriptor", names, required, [&](int i) {
    if (i == 0) ref.type_tag = reader.read_string();
    if (i == 1) ref.origin_node_id = reader.read_string();
    if (i == 2) ref.created_at_epoch_ms = reader.read_unsigned();
  });
  return ref;
}

template <class Read>
auto read_document(std::string_view text, Read read) {
  codec::JsonReader reader(text);
  auto value = read(reader);
  reader.finish();
  return value;
}

// A 2xx body as its record; a body that does not decode is the transport failure "json deserialize".
template <class Record>
Record deserialize(std::string_view text, Record (*read)(std::string_view)) {
  try {
    return read(text);
  } catch (const codec::JsonError& error) {
    throw PeerError::transport(std::string("json deserialize: ") + error.what());
  }
}

}  // namespace

std::string sub_workflow_request_json(const SubWorkflowRequest& request) {
  std::string out = "{\"envelope_version\":" + std::to_string(request.envelope_version) + ",\"workflow_name\":";
  codec::write_json_string(out, request.workflow_name);
  out += ",\"step_ids\":[";
  for (std::size_t i = 0; i < request.step_ids.size(); ++i) {
    if (i) out += ',';
    codec::write_json_string(out, request.step_ids[i]);
  }
  out += "],\"input_json\":";
  write_bytes(out, request.input_json);
  out += ",\"timeout_secs\":" + (request.timeout_secs ? std::to_string(*request.timeout_secs) : std::string("null")) + "}";
  return out;
}

std::string ref_request_json(const codec::Uuid& key) {
  return "{\"envelope_version\":" + std::to_string(ENVELOPE_VERSION) + ",\"ref_uuid\":\"" + key.to_string() + "\"}";
}

SubWorkflowResponse sub_workflow_response_from_json(std::string_view text) {
  return read_document(text, [](codec::JsonReader& reader) {
    static constexpr std::array<std::string_view, 5> names = {"envelope_version", "state_json", "result_json",
                                                              "remote_refs", "error"};
    static constexpr std::array<bool, 5> required = {true, true, true, true, false};
    SubWorkflowResponse response;
    read_record(reader, "struct SubWorkflowResponse", names, required, [&](int i) {
      std::string key;
      switch (i) {
        case 0: response.envelope_version = static_cast<std::uint32_t>(reader.read_unsigned("u32", UINT32_MAX)); break;
        case 1:
          reader.begin_object();
          while (reader.next_key(key)) response.state_json.emplace_back(key, read_bytes(reader, false));
          reader.end_object();
          break;
        case 2:
          if (!reader.read_null_if_present()) response.result_json = read_bytes(reader, true);
          break;
        case 3: {
          // Where each key stands in the list: a later entry under the same key replaces the earlier one
          // (the earlier slot is dropped once the map is read), so that a reply of any size reads in
          // linear time.
          std::unordered_map<codec::Uuid, std::size_t> slots;
          std::vector<bool> replaced;
          reader.begin_object();
          while (reader.next_key(key)) {
            codec::Uuid id;
            try {
              id = codec::Uuid::parse(key);
            } catch (const codec::UuidError& error) {
              reader.fail(std::string("UUID parsing failed: ") + error.what());
            }
            RemoteRefWire ref = read_descriptor(reader);
            auto [slot, fresh] = slots.try_emplace(id, response.remote_refs.size());
            if (!fresh) {
              replaced[slot->second] = true;
              slot->second = response.remote_refs.size();
            }
            response.remote_refs.emplace_back(id, std::move(ref));
            replaced.push_back(false);
          }
          reader.end_object();
          if (slots.size() < response.remote_refs.size()) {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < response.remote_refs.size(); ++i) {
              if (!replaced[i]) response.remote_refs[kept++] = std::move(response.remote_refs[i]);
            }
            response.remote_refs.resize(kept);
          }
          break;
        }
        default:
          if (!reader.read_null_if_present()) response.error = reader.read_string();
      }
    });
    return response;
  });
}

DerefResponse deref_response_from_json(std::string_view text) {
  return read_document(text, [](codec::JsonReader& reader) {
    static constexpr std::array<std::string_view, 2> names = {"envelope_version", "payload"};
    static constexpr std::array<bool, 2> required = {true, true};
    DerefResponse response;
    read_record(reader, "struct DerefResponse", names, required, [&](int i) {
      if (i == 0) response.envelope_version = static_cast<std::uint32_t>(reader.read_unsigned("u32", UINT32_MAX));
      if (i == 1) response.payload = read_bytes(reader, true);
    });
    return response;
  });
}

ReleaseResponse release_response_from_json(std::string_view text) {
  return read_document(text, [](codec::JsonReader& reader) {
    static constexpr std::array<std::string_view, 2> names = {"envelope_version", "released"};
    static constexpr std::array<bool, 2> required = {true, true};
    ReleaseResponse response;
    read_record(reader, "struct ReleaseResponse", names, required, [&](int i) {
      if (i == 0) response.envelope_version = static_cast<std::uint32_t>(reader.read_unsigned("u32", UINT32_MAX));
      if (i == 1) response.released = reader.read_bool();
    });
    return response;
  });
}

std::string error_body_from_json(std::string_view text) {
  return read_document(text, [](codec::JsonReader& reader) {
    static constexpr std::array<std::string_view, 1> names = {"error"};
    static constexpr std::array<bool, 1> required = {true};
    std::string error;
    read_record(reader, "struct ErrorBody", names, required, [&](int) { error = reader.read_string(); });
    return error;
  });
}

rt::Task<std::string> HttpPeerClient::post_json(const char* path, std::string body) const {
  std::string_view base = base_url_;
  while (base.ends_with('/')) base.remove_suffix(1);
  http::HttpRequest request(http::HttpMethod::Post, std::string(base) + path,
                           {{"Content-Type", "application/json"}, {"X-Ploven-Peer-Node-Id", node_id_}}, std::move(body));
  http::HttpResponse response;
  try {
    response = co_await transport_->send(std::move(request));
  } catch (const ServiceError& error) {
    throw PeerError::transport(std::string("http transport: ") + error.what());
  }
  if (response.status >= 200 && response.status <= 299) co_return std::move(response.body);
  std::string detail;
  try {
    detail = error_body_from_json(response.body);
  } catch (const codec::JsonError&) {
    detail = codec::utf8_lossy(response.body);
  }
  // The peer's text is outside data of any size: the error keeps a bounded part of it.
  detail = llm::providers::cut_raw_body(std::move(detail));
  throw PeerError::transport("HTTP " + std::to_string(response.status) + " from " + path + ": " + detail);
}

rt::Task<SubWorkflowResponse> HttpPeerClient::invoke_sub_workflow(SubWorkflowRequest request) const {
  auto guard = co_await lock_.lock();
  tracing::event(tracing::Level::Debug, kTarget, "invoking remote sub-workflow over http/json",
                 {{"node_id", node_id_}, {"workflow", request.workflow_name}});
  const std::string body = co_await post_json(kHttpInvokePath, sub_workflow_request_json(request));
  co_return deserialize(body, sub_workflow_response_from_json);
}

rt::Task<DerefResponse> HttpPeerClient::deref_session_ref(codec::Uuid key) const {
  auto guard = co_await lock_.lock();
  tracing::event(tracing::Level::Debug, kTarget, "dereferencing remote session ref over http/json",
                 {{"node_id", node_id_}, {"key", key.to_string()}});
  const std::string body = co_await post_json(kHttpDerefPath, ref_request_json(key));
  co_return deserialize(body, deref_response_from_json);
}

rt::Task<ReleaseResponse> HttpPeerClient::release_session_ref(codec::Uuid key) const {
  auto guard = co_await lock_.lock();
  tracing::event(tracing::Level::Debug, kTarget, "releasing remote session ref over http/json",
                 {{"node_id", node_id_}, {"key", key.to_string()}});
  const std::string body = co_await post_json(kHttpReleasePath, ref_request_json(key));
  co_return deserialize(body, release_response_from_json);
}

}  // namespace ploven::peer
