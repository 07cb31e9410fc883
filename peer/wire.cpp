/*
 * Converts each record to bytes and back. Nothing in the bytes names a field, so an encoder and
 * its decoder must list the same fields in the same order and change together. A list or map is a
 * count followed by its entries, and an optional is a presence byte followed by the value only
 * when there is one. Decoders store the envelope version without judging it.
 */
#include "peer/wire.h"

#include "net/compact.h"

namespace ploven::peer {

using net::CompactReader;
using net::CompactWriter;

std::string encode(const SubWorkflowRequest& record) {
  CompactWriter out;
  out.u32(record.envelope_version);
  out.string(record.workflow_name);
  // An empty list is just the count 0, while the single id "a" becomes the count 1, the length 1
  // and the letter.
  out.varint(record.step_ids.size());
  for (const std::string& id : record.step_ids) out.string(id);
  out.bytes(record.input_json);
  // The presence byte keeps a missing timeout apart from a timeout of 0.
  out.presence(record.timeout_secs.has_value());
  if (record.timeout_secs) out.u64(*record.timeout_secs);
  return std::move(out).take();
}

std::string encode(const SubWorkflowResponse& record) {
  CompactWriter out;
  out.u32(record.envelope_version);
  out.varint(record.state_json.size());
  // Entries are written in the order they are held, and a repeated key is neither merged nor
  // refused.
  for (const auto& [key, value] : record.state_json) {
    out.string(key);
    out.bytes(value);
  }
  out.presence(record.result_json.has_value());
  if (record.result_json) out.bytes(*record.result_json);
  out.varint(record.remote_refs.size());
  for (const auto& [key, ref] : record.remote_refs) {
    out.uuid(key);
    out.string(ref.origin_node_id);
    out.string(ref.type_tag);
    out.u64(ref.created_at_epoch_ms);
  }
  out.presence(record.error.has_value());
  if (record.error) out.string(*record.error);
  return std::move(out).take();
}

std::string encode(const RefRequest& record) {
  CompactWriter out;
  out.u32(record.envelope_version);
  // The uuid carries its own length byte, so with version 1 the whole record takes 18 bytes.
  out.uuid(record.ref_uuid);
  return std::move(out).take();
}

std::string encode(const DerefResponse& record) {
  CompactWriter out;
  out.u32(record.envelope_version);
  out.bytes(record.payload);
  return std::move(out).take();
}

std::string encode(const ReleaseResponse& record) {
  CompactWriter out;
  out.u32(record.envelope_version);
  out.boolean(record.released);
  return std::move(out).take();
}

SubWorkflowRequest decode_sub_workflow_request(std::string_view bytes) {
  CompactReader in(bytes);
  SubWorkflowRequest record;
  record.envelope_version = in.u32();
  record.workflow_name = in.string();
  const std::size_t steps = in.count();
  record.step_ids.reserve(steps);
  for (std::size_t i = 0; i < steps; ++i) record.step_ids.push_back(in.string());
  record.input_json = in.bytes();
  if (in.presence()) record.timeout_secs = in.u64();
  return record;
}

SubWorkflowResponse decode_sub_workflow_response(std::string_view bytes) {
  CompactReader in(bytes);
  SubWorkflowResponse record;
  record.envelope_version = in.u32();
  const std::size_t states = in.count();
  for (std::size_t i = 0; i < states; ++i) {
    // The key is read in a statement of its own because C++ does not fix the order in which
    // arguments are evaluated; with both reads in one call, key and value could be swapped.
    std::string key = in.string();
    record.state_json.emplace_back(std::move(key), in.bytes());
  }
  if (in.presence()) record.result_json = in.bytes();
  const std::size_t refs = in.count();
  for (std::size_t i = 0; i < refs; ++i) {
    const codec::Uuid key = in.uuid();
    // Filled field by field, since each read moves the reader forward and has to follow the
    // encoder's order.
    RemoteRefWire ref;
    ref.origin_node_id = in.string();
    ref.type_tag = in.string();
    ref.created_at_epoch_ms = in.u64();
    record.remote_refs.emplace_back(key, std::move(ref));
  }
  if (in.presence()) record.error = in.string();
  return record;
}

RefRequest decode_ref_request(std::string_view bytes) {
  CompactReader in(bytes);
  RefRequest record;
  record.envelope_version = in.u32();
  record.ref_uuid = in.uuid();
  return record;
}

DerefResponse decode_deref_response(std::string_view bytes) {
  CompactReader in(bytes);
  DerefResponse record;
  record.envelope_version = in.u32();
  record.payload = in.bytes();
  return record;
}

ReleaseResponse decode_release_response(std::string_view bytes) {
  CompactReader in(bytes);
  ReleaseResponse record;
  record.envelope_version = in.u32();
  // A byte other than 0 or 1 throws instead of counting as true.
  record.released = in.boolean();
  return record;
}

SubWorkflowResponse failed_response(std::string error) {
  SubWorkflowResponse response;
  response.error = std::move(error);
  return response;
}

}  // namespace ploven::peer
