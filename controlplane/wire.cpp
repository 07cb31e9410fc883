/*
 * Turns the control-plane records into payloads and back, and renders received frames as debug
 * text. The encode functions append values one by one to a CompactWriter and move the finished
 * payload out; the decode functions pull values off a CompactReader in wire order. No field name
 * is written, so the sequence of calls is itself the format: moving, adding or dropping one call
 * shifts the meaning of what follows. Lists travel as a count and then the items, optional values
 * as a presence mark and then the value if there is one. Worker-session frames begin with a number
 * that selects the record, client requests directly with the envelope version. Readers and writers
 * are local to one call, so calls share no state.
 */
#include "controlplane/wire.h"

#include <algorithm>

#include "platform/codec/float_text.h"
#include "platform/codec/text.h"

namespace ploven::controlplane {

namespace {

using net::CompactReader;
using net::CompactWriter;

// ---- writing ----

void write_strings(CompactWriter& out, const std::vector<std::string>& items) {
  out.varint(items.size());
  for (const std::string& item : items) out.string(item);
}

// Entries go out in ascending key order, since that is how std::map iterates; equal maps therefore
// give equal bytes.
void write_map(CompactWriter& out, const std::map<std::string, std::string>& map) {
  out.varint(map.size());
  for (const auto& [key, value] : map) {
    out.string(key);
    out.string(value);
  }
}

// Writes the kind's number and then only the limit that kind uses: Fixed with a cap of 4 gives 0,
// 4; VramBudget gives 1 and the megabytes; Reactive gives 2 and nothing more. The enum's order is
// thus part of the format, and read_admission must branch the same way.
void write_admission(CompactWriter& out, const AdmissionMode& mode) {
  out.u32(static_cast<std::uint32_t>(mode.kind));
  if (mode.kind == AdmissionMode::Kind::Fixed) out.u32(mode.max_in_flight);
  if (mode.kind == AdmissionMode::Kind::VramBudget) out.u64(mode.max_vram_mb);
}

// Writes three optional values and no mark for the hint itself. Where the whole hint is optional,
// as in encode_submission, the caller writes that presence mark first; write_hello_record calls
// this without one.
void write_hint(CompactWriter& out, const ResourceHint& hint) {
  out.presence(hint.vram_mb.has_value());
  if (hint.vram_mb) out.u64(*hint.vram_mb);
  out.presence(hint.cpu_cores.has_value());
  if (hint.cpu_cores) out.f32(*hint.cpu_cores);
  out.presence(hint.expected_seconds.has_value());
  if (hint.expected_seconds) out.u32(*hint.expected_seconds);
}

void write_optional_string(CompactWriter& out, const std::optional<std::string>& text) {
  out.presence(text.has_value());
  if (text) out.string(*text);
}

void write_toleration(CompactWriter& out, const Toleration& toleration) {
  out.string(toleration.key);
  write_optional_string(out, toleration.value);
  out.u32(toleration.effect);
}

void write_hello_record(CompactWriter& out, const HelloRecord& record) {
  out.string(record.name);
  out.string(record.capability.kind);
  out.u32(record.capability.version);
  out.string(record.text_a);
  out.string(record.text_b);
  write_hint(out, record.resource_hint);
  write_strings(out, record.selector.required);
  write_strings(out, record.selector.forbidden);
  write_strings(out, record.selector.preferred);
  out.u32(record.number);
  out.string(record.text_c);
  // No count precedes the options: the array has a fixed size of four, so four presence marks go
  // out even when all are empty.
  for (const std::optional<std::string>& option : record.options) write_optional_string(out, option);
}

// ---- reading ----

std::vector<std::string> read_strings(CompactReader& in) {
  std::vector<std::string> out;
  const std::size_t n = in.count();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(in.string());
  return out;
}

// Calls `read` only after a positive presence mark, so an absent value consumes the mark and
// nothing else. T appears only in the return type and can't be deduced, which is why callers spell
// it out.
template <class T, class Read>
std::optional<T> read_optional(CompactReader& in, Read read) {
  if (!in.presence()) return std::nullopt;
  return read();
}

ResourceHint read_hint(CompactReader& in) {
  ResourceHint hint;
  hint.vram_mb = read_optional<std::uint64_t>(in, [&] { return in.u64(); });
  hint.cpu_cores = read_optional<float>(in, [&] { return in.f32(); });
  hint.expected_seconds = read_optional<std::uint32_t>(in, [&] { return in.u32(); });
  return hint;
}

// Counterpart of write_admission. A limit that the kind doesn't carry keeps its default, so a
// Reactive mode comes back with max_in_flight 1 and max_vram_mb 0.
AdmissionMode read_admission(CompactReader& in) {
  AdmissionMode mode;
  // The 3 is the number of Kind values and has to grow with the enum, as the cast itself checks
  // nothing.
  mode.kind = static_cast<AdmissionMode::Kind>(in.variant(3));
  if (mode.kind == AdmissionMode::Kind::Fixed) mode.max_in_flight = in.u32();
  if (mode.kind == AdmissionMode::Kind::VramBudget) mode.max_vram_mb = in.u64();
  return mode;
}

AdmissionSnapshot read_snapshot(CompactReader& in) {
  AdmissionSnapshot snapshot;
  snapshot.capacity_score = in.f32();
  snapshot.model_residency = read_strings(in);
  // Sorting has to come first because std::unique drops only neighbouring equals: b, a, b becomes
  // a, b, b and then a, b. This establishes the order the struct promises for received snapshots;
  // encode_heartbeat writes the list as it is given.
  std::sort(snapshot.model_residency.begin(), snapshot.model_residency.end());
  snapshot.model_residency.erase(std::unique(snapshot.model_residency.begin(), snapshot.model_residency.end()),
                                 snapshot.model_residency.end());
  snapshot.vram_free_mb = read_optional<std::uint64_t>(in, [&] { return in.u64(); });
  snapshot.in_flight_vram_mb = in.u64();
  return snapshot;
}

// Reads an assignment both as a frame of its own and nested in an Offer. It starts with its own
// envelope version, so an Offer payload holds two: the offer's and then the assignment's.
Assignment read_assignment(CompactReader& in) {
  Assignment a;
  a.envelope_version = in.u32();
  a.run_id = in.uuid();
  a.parent_run_id = read_optional<codec::Uuid>(in, [&] { return in.uuid(); });
  a.workflow_name = in.string();
  a.workflow_version = read_optional<std::uint32_t>(in, [&] { return in.u32(); });
  a.input_json = in.bytes();
  a.deadline_ms = read_optional<std::uint64_t>(in, [&] { return in.u64(); });
  a.attempt = in.u32();
  a.resource_hint = read_optional<ResourceHint>(in, [&] { return read_hint(in); });
  a.priority = in.u8();
  a.selector.required = read_strings(in);
  a.selector.forbidden = read_strings(in);
  a.selector.preferred = read_strings(in);
  const std::size_t n = in.count();
  for (std::size_t i = 0; i < n; ++i) {
    Toleration t;
    t.key = in.string();
    t.value = read_optional<std::string>(in, [&] { return in.string(); });
    // The two alternatives are 0 NoSchedule and 1 PreferNoSchedule; debug_assignment names them by
    // this number.
    t.effect = in.variant(2);
    a.tolerations.push_back(std::move(t));
  }
  return a;
}

// ---- debug text ----

class Debug {
 public:
  // One flag is enough for nested records. open() sets it so that the first field gets no comma,
  // and close() clears it so that the parent's next field does: after the selector closes,
  // "tolerations" is preceded by ", ". An empty record works too, because close() clears the flag
  // regardless of fields written.
  Debug& open(std::string_view name) {
    out_ += name;
    out_ += " { ";
    first_ = true;
    return *this;
  }
  Debug& field(std::string_view name) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return *this;
  }
  Debug& close() {
    out_ += " }";
    first_ = false;
    return *this;
  }
  Debug& raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  // Takes the widest unsigned type so that smaller ones convert to it; a std::uint8_t such as the
  // priority prints as a number, not as a character.
  Debug& num(std::uint64_t value) { return raw(std::to_string(value)); }
  Debug& real(float value) {
    codec::append_float(out_, value, codec::FloatLayout::Repr);
    return *this;
  }
  Debug& text(std::string_view value) {
    codec::append_debug_quoted(out_, value);
    return *this;
  }
  Debug& uuid(const codec::Uuid& id) { return raw(id.to_string()); }
  // `write` gets the unwrapped value and appends to this same Debug between "Some(" and ")". Its
  // return value is ignored.
  template <class T, class F>
  Debug& opt(const std::optional<T>& value, F write) {
    if (!value) return raw("None");
    raw("Some(");
    write(*value);
    return raw(")");
  }
  Debug& strings(const std::vector<std::string>& items) {
    raw("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) raw(", ");
      text(items[i]);
    }
    return raw("]");
  }
  // Callable only on an rvalue, hence std::move(d).take() at the call: the text is moved out and
  // the object is not meant to be used afterwards.
  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
  bool first_ = true;
};

// The printed record names are literals and differ in places from the C++ types. A hint with only
// vram_mb 8 reads "ResourceHintWire { vram_mb: Some(8), cpu_cores: None, expected_seconds: None
// }".
void debug_hint(Debug& d, const ResourceHint& h) {
  d.open("ResourceHintWire");
  d.field("vram_mb").opt(h.vram_mb, [&](auto v) { d.num(v); });
  d.field("cpu_cores").opt(h.cpu_cores, [&](auto v) { d.real(v); });
  d.field("expected_seconds").opt(h.expected_seconds, [&](auto v) { d.num(v); });
  d.close();
}

void debug_assignment(Debug& d, const Assignment& a) {
  d.open("Assignment");
  d.field("envelope_version").num(a.envelope_version);
  d.field("run_id").uuid(a.run_id);
  d.field("parent_run_id").opt(a.parent_run_id, [&](const auto& v) { d.uuid(v); });
  d.field("workflow_name").text(a.workflow_name);
  d.field("workflow_version").opt(a.workflow_version, [&](auto v) { d.num(v); });
  // The input is shown as byte values, not as text: "{}" prints as [123, 125].
  d.field("input_json").raw("[");
  for (std::size_t i = 0; i < a.input_json.size(); ++i) {
    if (i > 0) d.raw(", ");
    // The cast comes before the widening to 64 bits. Where char is signed, byte 0xC3 would
    // otherwise be negative and print as a huge number instead of 195.
    d.num(static_cast<std::uint8_t>(a.input_json[i]));
  }
  d.raw("]");
  d.field("deadline_ms").opt(a.deadline_ms, [&](auto v) { d.num(v); });
  d.field("attempt").num(a.attempt);
  d.field("resource_hint").opt(a.resource_hint, [&](const auto& v) { debug_hint(d, v); });
  d.field("priority").num(a.priority);
  d.field("selector").open("NodeSelectorWire");
  d.field("required").strings(a.selector.required);
  d.field("forbidden").strings(a.selector.forbidden);
  d.field("preferred").strings(a.selector.preferred);
  d.close();
  d.field("tolerations").raw("[");
  for (std::size_t i = 0; i < a.tolerations.size(); ++i) {
    const Toleration& t = a.tolerations[i];
    // open() writes no separator, so the commas between list elements are added by hand; the flag
    // in Debug covers only fields.
    if (i > 0) d.raw(", ");
    d.open("TolerationSpecWire");
    d.field("key").text(t.key);
    d.field("value").opt(t.value, [&](const auto& v) { d.text(v); });
    d.field("effect").raw(t.effect == 0 ? "NoSchedule" : "PreferNoSchedule");
    d.close();
  }
  d.raw("]");
  d.close();
}

}  // namespace

// For a Fixed mode this is the share of free slots: 1 run of 4 gives 0.75.
float AdmissionMode::capacity_score(std::uint32_t in_flight) const noexcept {
  // The other two kinds have no cap on the number of runs to measure against, so they report full
  // capacity whatever `in_flight` is.
  if (kind != Kind::Fixed) return 1.0f;
  // Without this a cap of 0 would divide by zero, and 0 / 0 gives NaN.
  if (max_in_flight == 0) return 0.0f;
  const float score = 1.0f - static_cast<float>(in_flight) / static_cast<float>(max_in_flight);
  // More runs than the cap would go negative: 5 of 4 gives -0.25, reported as 0.
  return std::clamp(score, 0.0f, 1.0f);
}

// The leading number selects the record, and the case numbers follow the order of the alternatives
// in ServerToWorker. Each branch reads its fields in wire order, so its statements can't be
// rearranged.
ServerToWorker decode_server_frame(std::string_view payload) {
  CompactReader in(payload);
  switch (in.variant(8)) {
    case 0: {
      Welcome w;
      w.envelope_version = in.u32();
      w.session_id = in.uuid();
      w.negotiated_envelope_version = in.u32();
      return w;
    }
    case 1:
      return read_assignment(in);
    case 2: {
      Offer o;
      o.envelope_version = in.u32();
      o.assignment = read_assignment(in);
      return o;
    }
    case 3: {
      CancelInstruction c;
      c.envelope_version = in.u32();
      c.run_id = in.uuid();
      return c;
    }
    case 4: {
      DrainInstruction d;
      d.envelope_version = in.u32();
      d.immediate = in.boolean();
      return d;
    }
    case 5:
      // The one frame without an envelope version: the reason follows the selecting number
      // directly.
      return Reject{in.string()};
    case 6: {
      InputResponse r;
      r.envelope_version = in.u32();
      r.run_id = in.uuid();
      r.request_id = in.string();
      r.response_json = in.bytes();
      return r;
    }
    // Stands for index 7, the last of the eight alternatives. Being the default, it lets every
    // path through the switch return; a ninth frame needs its own case and a larger argument to
    // variant().
    default: {
      KeyResponse k;
      k.envelope_version = in.u32();
      k.request_id = in.uuid();
      k.key = read_optional<std::string>(in, [&] { return in.string(); });
      k.ttl_secs = read_optional<std::uint64_t>(in, [&] { return in.u64(); });
      k.version = in.u64();
      return k;
    }
  }
}

// Most branches print an outer name, "(" and the record, and share the closing ")" after the
// chain. The outer name can be shorter than the record's, as in "Cancel(CancelInstruction { ...
// })".
std::string debug_text(const ServerToWorker& frame) {
  Debug d;
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Welcome>) {
          d.raw("Welcome(").open("Welcome");
          d.field("envelope_version").num(f.envelope_version);
          d.field("session_id").uuid(f.session_id);
          d.field("negotiated_envelope_version").num(f.negotiated_envelope_version);
          d.close();
        } else if constexpr (std::is_same_v<F, Assignment>) {
          d.raw("Assignment(");
          debug_assignment(d, f);
        } else if constexpr (std::is_same_v<F, Offer>) {
          d.raw("Offer(").open("Offer");
          d.field("envelope_version").num(f.envelope_version);
          d.field("assignment");
          // Continues right after "assignment: "; the nested record's close() leaves the flag
          // ready for the offer's own.
          debug_assignment(d, f.assignment);
          d.close();
        } else if constexpr (std::is_same_v<F, CancelInstruction>) {
          d.raw("Cancel(").open("CancelInstruction");
          d.field("envelope_version").num(f.envelope_version);
          d.field("run_id").uuid(f.run_id);
          d.close();
        } else if constexpr (std::is_same_v<F, DrainInstruction>) {
          d.raw("Drain(").open("DrainInstruction");
          d.field("envelope_version").num(f.envelope_version);
          d.field("immediate").raw(f.immediate ? "true" : "false");
          d.close();
        } else if constexpr (std::is_same_v<F, Reject>) {
          // Reject has named fields directly, without an inner record, so it closes with " }" and
          // returns before the shared ")". The flag is still true from construction, which keeps a
          // comma away from "reason".
          d.raw("Reject { ");
          d.field("reason").text(f.reason);
          d.close();
          return;
        } else if constexpr (std::is_same_v<F, InputResponse>) {
          d.raw("InputResponse(").open("InputResponse");
          d.field("envelope_version").num(f.envelope_version);
          d.field("run_id").uuid(f.run_id);
          d.field("request_id").text(f.request_id);
          // The response is read as raw bytes, so it goes through utf8_lossy before being quoted
          // as text.
          d.field("response_json").text(codec::utf8_lossy(f.response_json));
          d.close();
        } else {
          d.raw("KeyResponse(").open("KeyResponse");
          d.field("envelope_version").num(f.envelope_version);
          d.field("request_id").uuid(f.request_id);
          // The lambda ignores the value it is given: the output tells whether a key is present,
          // but never its content. Keep it that way, as debug text may end up in logs.
          d.field("key").opt(f.key, [&](const auto&) { d.text("<REDACTED>"); });
          d.field("ttl_secs").opt(f.ttl_secs, [&](auto v) { d.num(v); });
          d.field("version").num(f.version);
          d.close();
        }
        d.raw(")");
      },
      frame);
  return std::move(d).take();
}

// The taints share write_toleration's layout, and the labels come after the supported versions,
// not next to the tags.
std::string encode_hello(const Hello& hello) {
  CompactWriter out;
  // The number that selects the frame on the receiving side. The worker's frames use 0 to 5 in the
  // order of the encode functions here, from hello to key request.
  out.u8(0);
  out.u32(kEnvelopeVersion);
  out.string(hello.node_id);
  out.varint(hello.capabilities.size());
  for (const WorkerCapability& cap : hello.capabilities) {
    out.string(cap.kind);
    out.u32(cap.version);
  }
  write_map(out, hello.tags);
  write_admission(out, hello.admission);
  out.varint(hello.supported_envelope_versions.size());
  for (const std::uint32_t version : hello.supported_envelope_versions) out.u32(version);
  write_map(out, hello.labels);
  out.varint(hello.taints.size());
  for (const Toleration& taint : hello.taints) write_toleration(out, taint);
  out.varint(hello.hello_records.size());
  for (const HelloRecord& record : hello.hello_records) write_hello_record(out, record);
  write_optional_string(out, hello.place);
  return std::move(out).take();
}

std::string encode_heartbeat(std::uint32_t in_flight, const AdmissionSnapshot& snapshot) {
  CompactWriter out;
  out.u8(1);
  out.u32(kEnvelopeVersion);
  out.u32(in_flight);
  // These three zeros are constants that hold their places in the record; leaving one out would
  // shift the snapshot behind them.
  out.u32(0);
  out.u64(0);
  out.f32(0.0f);
  // The snapshot is optional in the format but sent with every heartbeat, so the mark is constant.
  // The values after it follow the layout read_snapshot expects.
  out.presence(true);
  out.f32(snapshot.capacity_score);
  write_strings(out, snapshot.model_residency);
  out.presence(snapshot.vram_free_mb.has_value());
  if (snapshot.vram_free_mb) out.u64(*snapshot.vram_free_mb);
  out.u64(snapshot.in_flight_vram_mb);
  return std::move(out).take();
}

// `status` is widened to a u32 and not checked here, and `error` is written whenever it is set,
// whatever the status. Keeping the two consistent is up to the caller.
std::string encode_assignment_result(const codec::Uuid& run_id, std::string_view output_json, std::uint8_t status,
                                     const std::optional<std::string>& error) {
  CompactWriter out;
  out.u8(2);
  out.u32(kEnvelopeVersion);
  out.uuid(run_id);
  out.string(output_json);
  out.u32(status);
  out.presence(error.has_value());
  if (error) out.string(*error);
  return std::move(out).take();
}

// After the frame number, the layout is the one decode_run_event reads: version, run id, type,
// data, timestamp.
std::string encode_event(const codec::Uuid& run_id, std::string_view event_type, std::string_view data_json,
                         std::uint64_t timestamp_ms) {
  CompactWriter out;
  out.u8(3);
  out.u32(kEnvelopeVersion);
  out.uuid(run_id);
  out.string(event_type);
  out.bytes(data_json);
  out.u64(timestamp_ms);
  return std::move(out).take();
}

// An empty `decline` means the offer is accepted, and the payload ends with the negative presence
// mark.
std::string encode_offer_decision(const codec::Uuid& run_id, const std::optional<DeclineReason>& decline) {
  CompactWriter out;
  out.u8(4);
  out.u32(kEnvelopeVersion);
  out.uuid(run_id);
  out.presence(decline.has_value());
  if (decline) {
    out.u32(decline->index);
    // Only index 3 has a text on the wire. With index 1 and a text set, just the 1 is written and
    // the text is dropped.
    if (decline->index == 3) out.string(decline->text);
  }
  return std::move(out).take();
}

std::string encode_key_request(const codec::Uuid& request_id, std::string_view provider) {
  CompactWriter out;
  out.u8(5);
  out.u32(kEnvelopeVersion);
  out.uuid(request_id);
  out.string(provider);
  return std::move(out).take();
}

std::string encode_submission(const Submission& s) {
  // Serialized before any writing begins, so a JsonError leaves no half-built payload.
  const std::string input = codec::to_json_string(s.input);
  CompactWriter out;
  out.u32(kEnvelopeVersion);
  out.string(s.workflow_name);
  out.presence(s.workflow_version.has_value());
  if (s.workflow_version) out.u32(*s.workflow_version);
  out.bytes(input);
  write_strings(out, s.required_tags);
  out.presence(s.idempotency_key.has_value());
  if (s.idempotency_key) out.string(*s.idempotency_key);
  out.presence(s.deadline_ms.has_value());
  if (s.deadline_ms) out.u64(*s.deadline_ms);
  out.boolean(s.wait_for_worker);
  out.presence(s.resource_hint.has_value());
  if (s.resource_hint) write_hint(out, *s.resource_hint);
  // A last optional field that this side always sends as absent; the mark is still needed to
  // complete the record.
  out.presence(false);
  return std::move(out).take();
}

// The payload is the same for all the requests that use it and doesn't say which one is meant;
// that depends on the method the caller sends it to.
std::string encode_run_request(const codec::Uuid& run_id) {
  CompactWriter out;
  out.u32(kEnvelopeVersion);
  out.uuid(run_id);
  return std::move(out).take();
}

std::string encode_subscribe_all(const std::vector<std::string>& required_tags) {
  CompactWriter out;
  out.u32(kEnvelopeVersion);
  write_strings(out, required_tags);
  return std::move(out).take();
}

std::string encode_list_workers() {
  CompactWriter out;
  out.u32(kEnvelopeVersion);
  return std::move(out).take();
}

std::string encode_drain_worker(std::string_view node_id, bool immediate) {
  CompactWriter out;
  out.u32(kEnvelopeVersion);
  out.string(node_id);
  out.boolean(immediate);
  return std::move(out).take();
}

std::string encode_respond_to_input(const codec::Uuid& run_id, std::string_view request_id,
                                    std::string_view response_json) {
  CompactWriter out;
  out.u32(kEnvelopeVersion);
  out.uuid(run_id);
  out.string(request_id);
  out.string(response_json);
  return std::move(out).take();
}

RunStateRecord decode_run_state(std::string_view payload) {
  CompactReader in(payload);
  RunStateRecord record;
  // An alias into `record`, so the snapshot is filled in place.
  RunStateSnapshot& s = record.snapshot;
  // The envelope version is dropped, but it must be read to reach the run id.
  in.u32();
  s.run_id = in.uuid();
  s.status = static_cast<RunStatus>(in.variant(5));
  s.started_at_ms = in.u64();
  s.completed_at_ms = read_optional<std::uint64_t>(in, [&] { return in.u64(); });
  s.assigned_to = read_optional<std::string>(in, [&] { return in.string(); });
  s.last_event_at_ms = read_optional<std::uint64_t>(in, [&] { return in.u64(); });
  // The output stays JSON text beside the snapshot; `snapshot.output` is left empty here for the
  // caller to fill.
  record.output_json = in.bytes();
  s.error = read_optional<std::string>(in, [&] { return in.string(); });
  in.string();  // trailing text, not used
  return record;
}

std::vector<WorkerInfo> decode_list_workers(std::string_view payload) {
  CompactReader in(payload);
  in.u32();
  std::vector<WorkerInfo> workers;
  const std::size_t n = in.count();
  for (std::size_t i = 0; i < n; ++i) {
    WorkerInfo w;
    // Each worker entry has an envelope version of its own, in addition to the one that opens the
    // reply.
    in.u32();
    w.node_id = in.string();
    const std::size_t caps = in.count();
    for (std::size_t c = 0; c < caps; ++c) {
      WorkerCapability cap;
      cap.kind = in.string();
      cap.version = in.u32();
      w.capabilities.push_back(std::move(cap));
    }
    const std::size_t tags = in.count();
    for (std::size_t t = 0; t < tags; ++t) {
      // The key needs its own statement: C++ doesn't fix the order in which arguments are
      // evaluated, so two reads inside the call below could swap key and value. If a key occurs
      // twice, the later value wins.
      std::string key = in.string();
      w.tags.insert_or_assign(std::move(key), in.string());
    }
    w.admission = read_admission(in);
    w.in_flight = in.u32();
    w.admission_snapshot = read_optional<AdmissionSnapshot>(in, [&] { return read_snapshot(in); });
    w.connected_at_ms = in.u64();
    // Has to be consumed even though it is dropped, or the next worker would be read from the
    // middle of this one.
    in.string();  // trailing text, not used
    workers.push_back(std::move(w));
  }
  return workers;
}

// The layout of encode_event without the leading frame number. The data is kept as unparsed text,
// so malformed JSON isn't noticed here.
RunEventRecord decode_run_event(std::string_view payload) {
  CompactReader in(payload);
  RunEventRecord e;
  in.u32();
  e.run_id = in.uuid();
  e.event_type = in.string();
  e.data = in.bytes();
  e.timestamp_ms = in.u64();
  return e;
}

}  // namespace ploven::controlplane
