// Voice conversion: meta.toml, the voice directory, the index walk against brute force, RMVPE decoding,
// the .pth reader (torch.save files and hostile pickles), WAV input, the blocks against python3-torch
// references and whole conversions on tiny random weights (tests/support/rvc_models.py).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "audio/vc/index.h"
#include "audio/vc/nets.h"
#include "audio/vc/rmvpe.h"
#include "audio/vc/rvc.h"
#include "audio/vc/voices.h"
#include "audio/wav/wav.h"
#include "local/torch/backend.h"
#include "local/weights/pth.h"
#include "model-cache/tests/support/fake_hub.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/missing_engine.h"
#include "platform/testing/run_fixture.h"
#include "platform/testing/temp_dir.h"

namespace ploven::audio::vc {
namespace {

namespace fs = std::filesystem;

using TempDir = ploven::test_support::TempDir;

// The parent directories are made first, so one call can lay down "a/meta.toml" in an empty
// directory. Binary mode keeps bytes such as "\r\n" and "\xff" exactly as the test gives them. The
// stream is a temporary, closed at the end of the statement, so the file is complete when the
// function returns.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Reads a file of raw values in the host's byte order. A remainder smaller than one T is dropped
// (10 bytes of float give 2 values), and a file that cannot be opened gives an empty vector, which
// the size check in expect_close then reports. Copying with memcpy avoids reading T through a char
// pointer.
template <class T>
std::vector<T> read_bin(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// The fixture tree, written once per test program by python3-torch and removed when it exits.
const fs::path& fixtures() {
  static TempDir dir;
  // A function-local static is initialised once, so the Python script runs on the first call only;
  // `dir` is declared above it because the script needs the path.
  static const bool written = [] {
    try {
      test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/rvc_models.py", {dir.path().string()});
    } catch (const std::exception& error) {
      // The exception must not leave the initialiser: C++ would then run it again on the next
      // call, and the script would start afresh for each test. Recording a failure and going on
      // shows the script's message once, and later tests fail on the files they miss.
      ADD_FAILURE() << error.what();
    }
    return true;
  }();
  (void)written;
  return dir.path();
}

// ---- meta.toml and the voice directory ----

TEST(VoiceMeta, Cases) {
  struct Case {
    const char* text;
    std::uint32_t rate;
    std::uint32_t speaker;
    RvcVersion version;
    const char* error;
  };
  // Some rows hold a rule apart from their value. 4294967295 is the largest u32 and passes, one
  // more is refused. "4#8000" gives 4, so a comment needs no space before it. Of two equal keys
  // the last counts. Keys are case-sensitive, so "Speaker_id = x" is an unknown key and its bad
  // value does no harm. The "nope" after "[[runs]]" is never parsed.
  const Case cases[] = {
      {"", 40000, 0, RvcVersion::V2, nullptr},
      {"sample_rate_hz = \"48000\" # studio\n", 48000, 0, RvcVersion::V2, nullptr},
      {"speaker_id = '+3'", 40000, 3, RvcVersion::V2, nullptr},
      {"speaker_id = -1\n", 0, 0, RvcVersion::V2, "speaker_id must be u32"},
      {"sample_rate_hz = 4294967296\n", 0, 0, RvcVersion::V2, "sample_rate_hz must be u32"},
      {"sample_rate_hz = 4294967295\r\n", 4294967295u, 0, RvcVersion::V2, nullptr},
      {"rvc_version = V1", 40000, 0, RvcVersion::V1, nullptr},
      {"rvc_version = \"1\"", 40000, 0, RvcVersion::V1, nullptr},
      {"rvc_version = 2", 40000, 0, RvcVersion::V2, nullptr},
      {"unknown = 5\nno equals sign\n# only a comment\nspeaker_id=7", 40000, 7, RvcVersion::V2, nullptr},
      {"speaker_id = 1\nspeaker_id = 9", 40000, 9, RvcVersion::V2, nullptr},
      {"Speaker_id = x", 40000, 0, RvcVersion::V2, nullptr},
      {"sample_rate_hz = 4#8000", 4, 0, RvcVersion::V2, nullptr},
      {"speaker_id = ''", 0, 0, RvcVersion::V2, "speaker_id must be u32"},
      // Only the top-level table is the voice's: keys after a table header are not read.
      {"speaker_id = 4\n[train]\nspeaker_id = 9\nsample_rate_hz = 0\n", 40000, 4, RvcVersion::V2, nullptr},
      {"  [[runs]]  # history\nrvc_version = v1\nsample_rate_hz = nope\n", 40000, 0, RvcVersion::V2, nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = parse_voice_meta(c.text);
    // With an error text set, the row's rate, speaker and version are placeholders and are not
    // compared.
    if (c.error != nullptr) {
      // An ASSERT, since std::get on the wrong alternative would throw and lose the text of the
      // row that failed. It also ends the whole test, not just this row.
      ASSERT_TRUE(std::holds_alternative<std::string_view>(parsed)) << c.text;
      EXPECT_EQ(std::get<std::string_view>(parsed), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<VoiceMeta>(parsed)) << c.text;
    const VoiceMeta& meta = std::get<VoiceMeta>(parsed);
    EXPECT_EQ(meta.sample_rate_hz, c.rate) << c.text;
    EXPECT_EQ(meta.speaker_id, c.speaker) << c.text;
    EXPECT_EQ(meta.version(), c.version) << c.text;
  }
}

TEST(VoiceDirectory, ListsDirectoriesWithTheirRates) {
  TempDir dir;
  write_text(dir.path() / "a" / "meta.toml", "sample_rate_hz = 48000\n");
  write_text(dir.path() / "b" / "meta.toml", "sample_rate_hz = nope\n");  // malformed: defaults
  fs::create_directories(dir.path() / "c");                                 // no model.pth: still listed
  write_text(dir.path() / "file.txt", "not a voice");
  std::vector<TargetVoice> voices = list_voices_in(dir.path());
  // Directory iteration has no defined order, so the list is sorted before it is indexed.
  std::sort(voices.begin(), voices.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  ASSERT_EQ(voices.size(), 3u);
  EXPECT_EQ(voices[0].id, "a");
  EXPECT_EQ(voices[0].sample_rate_hz, 48000u);
  EXPECT_EQ(voices[1].sample_rate_hz, 40000u);
  EXPECT_EQ(voices[2].id, "c");
  EXPECT_FALSE(voices[2].label);
  EXPECT_TRUE(list_voices_in(dir.path() / "missing").empty());
  // The key is unknown and its value would be ignored, yet the file is refused, because the
  // encoding counts for the text as a whole. Unlike "nope" in voice b, which falls back to the
  // defaults, this makes the whole listing throw, although a, b and c are still fine.
  write_text(dir.path() / "d" / "meta.toml", std::string("rate = \xff\n"));
  try {
    list_voices_in(dir.path());
    FAIL() << "invalid UTF-8 in meta.toml read";
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Vc, AudioError::Kind::Io}));
  }
}

TEST(VoiceDirectory, ResolutionOrderAndVoiceIds) {
  clear_voice_dir_setting();  // another test of this program may have made it
  ::unsetenv("PLOVEN_RVC_VOICE_DIR");
  const char* home = std::getenv("HOME");
  // The value is copied before HOME is changed, because setenv may invalidate the pointer that
  // getenv returned.
  const std::string saved_home = home ? home : "";
  ::setenv("PLOVEN_RVC_VOICE_DIR", "", 1);
  ::setenv("HOME", "/h", 1);
  // An empty PLOVEN_RVC_VOICE_DIR counts as not set, so the choice falls to HOME. An empty HOME is
  // passed over in the same way, which leaves the relative path checked next.
  EXPECT_EQ(resolve_voice_dir(), fs::path("/h/.cache/ploven/rvc/voices"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(resolve_voice_dir(), fs::path("ploven-rvc-voices"));
  ::setenv("PLOVEN_RVC_VOICE_DIR", "/v", 1);
  EXPECT_EQ(resolve_voice_dir(), fs::path("/v"));
  ::unsetenv("PLOVEN_RVC_VOICE_DIR");
  ::setenv("HOME", saved_home.c_str(), 1);
  // An id becomes one directory name under the voice directory, so it may not be empty, hold a
  // slash, or be exactly "." or "..". Dots inside a longer name do no harm: "..x" is an ordinary
  // name and is accepted.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "/abs"}) EXPECT_FALSE(valid_voice_id(bad)) << bad;
  for (const char* good : {"alice", "a.b", "..x", "voice-1"}) EXPECT_TRUE(valid_voice_id(good)) << good;
}

// ---- the retrieval index ----

struct SmallIndex {
  RetrievalIndex index;
  // The unit vectors as they were written, each at the position that is its id in the index. The
  // tests compute their expected distances from these and not from what was loaded.
  std::vector<std::vector<float>> points;
};

// A random index whose layer-0 lists hold each point's 10 nearest (connected through a ring), with
// one upper layer over the first 8 points; written to and read back from `path`.
SmallIndex write_small_index(const fs::path& path, std::size_t n, std::size_t dim, std::uint64_t breadth) {
  // A fixed seed gives the same points on each run, so a failing query can be repeated.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  SmallIndex out;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> p(dim);
    float norm = 0;
    for (float& v : p) {
      v = normal(rng);
      norm += v * v;
    }
    for (float& v : p) v /= std::sqrt(norm);
    out.points.push_back(p);
  }
  // Ids of the `keep` points closest to point i among the first `limit`, without i itself. The
  // limit keeps an upper layer's links inside that layer: with 8 nodes a link to id 20 would have
  // no node there. Pairs sort by distance and then by id, so ties go to the lower id.
  auto nearest = [&](std::size_t i, std::size_t limit, std::size_t keep) {
    std::vector<std::pair<float, std::uint32_t>> d;
    for (std::size_t j = 0; j < limit; ++j) {
      if (j != i) d.emplace_back(retrieval_distance(out.points[i], out.points[j]), static_cast<std::uint32_t>(j));
    }
    std::sort(d.begin(), d.end());
    std::vector<std::uint32_t> ids;
    for (std::size_t k = 0; k < std::min(keep, d.size()); ++k) ids.push_back(d[k].second);
    return ids;
  };
  std::ofstream f(path, std::ios::binary);
  auto u64 = [&](std::uint64_t v) { f.write(reinterpret_cast<const char*>(&v), 8); };
  // A vector is stored as its length in 8 bytes followed by the floats, so a point of 4 dimensions
  // takes 8 + 16 = 24 bytes.
  auto floats = [&](const std::vector<float>& v) {
    u64(v.size());
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  };
  // A node is a fixed number of 4-byte slots with no length before them, and unused slots hold
  // kEmptySlot. Layer 0 has 64 slots a node and the upper layer 32. The list is taken by value
  // because resize changes it; a list longer than the width would be cut.
  auto node = [&](std::vector<std::uint32_t> ids, std::size_t width) {
    ids.resize(width, RetrievalIndex::kEmptySlot);
    f.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(width * 4));
  };
  // From here the writes follow the order in which the loader reads: breadth, points, layer-0
  // nodes, the number of upper layers with their nodes, values, dimension. The format has no tags,
  // so a field moved or left out would shift the meaning of what follows.
  u64(breadth);
  u64(n);
  for (const auto& p : out.points) floats(p);
  u64(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> ids = nearest(i, n, 10);
    // Nearest-neighbour lists alone can fall into separate groups that a walk cannot cross. The
    // link from i to i + 1, and from the last point back to 0, makes each point reachable from any
    // other. The same id may then stand twice in a list.
    ids.push_back(static_cast<std::uint32_t>((i + 1) % n));
    node(ids, 64);
  }
  u64(1);
  u64(8);
  for (std::size_t i = 0; i < 8; ++i) node(nearest(i, 8, 3), 32);
  u64(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each component of value i is i, so a blended result shows which neighbours went into it: the
    // mean of values 0 and 1 is 0.5.
    std::vector<float> value(dim, static_cast<float>(i));
    floats(value);
  }
  u64(dim);
  // Closing flushes the stream's buffer. Without it the load below could see a file cut short.
  f.close();
  out.index = RetrievalIndex::load(path);
  return out;
}

TEST(RetrievalIndex, WalkFindsTheBruteForceNeighbours) {
  TempDir dir;
  // The breadth equals the number of points, so the walk has room to keep all 60 and its result
  // can be compared with a full sort. A smaller breadth would make the search approximate and
  // exact ranks could not be demanded.
  const SmallIndex small = write_small_index(dir.path() / "index.bin", 60, 16, 60);
  EXPECT_EQ(small.index.points.size(), 60u);
  EXPECT_EQ(small.index.hidden_dim, 16u);
  // A seed other than the index's own 7, so that the queries do not repeat the stored points.
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  for (int q = 0; q < 20; ++q) {
    std::vector<float> key(16);
    float norm = 0;
    for (float& v : key) {
      v = normal(rng);
      norm += v * v;
    }
    for (float& v : key) v /= std::sqrt(norm);
    std::vector<std::pair<float, std::uint32_t>> brute;
    for (std::uint32_t i = 0; i < 60; ++i) brute.emplace_back(retrieval_distance(key, small.points[i]), i);
    std::sort(brute.begin(), brute.end());
    const auto found = small.index.search(key);
    ASSERT_EQ(found.size(), 60u);
    // Pairs of distance and id are compared for exact equality. That works because both sides take
    // their distances from the same floats, so no tolerance is needed; only the first 8 ranks are
    // looked at.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(found[i], brute[i]) << "query " << q << " rank " << i;
  }
}

TEST(RetrievalIndex, QueryBlendsTheNearestValues) {
  TempDir dir;
  const SmallIndex small = write_small_index(dir.path() / "index.bin", 30, 4, 30);
  // A row equal to point 5 (scaled): its nearest is point 5 itself, whose stored value is all 5.
  std::vector<float> row = small.points[5];
  // The factor changes the row's length but not its direction, so the nearest point stays 5. The
  // row is blended at its own scale, which the half-and-half check below relies on.
  for (float& v : row) v *= 3;
  const std::vector<std::int64_t> shape{1, 1, 4};
  std::vector<float> one = small.index.query(shape, row, 1, 1.0f);
  for (float v : one) EXPECT_FLOAT_EQ(v, 5.0f);
  EXPECT_EQ(small.index.query(shape, row, 0, 1.5f), one);  // k 0 acts as 1, ratio clamped
  EXPECT_EQ(small.index.query(shape, row, 1, -0.5f), row);
  const std::vector<float> half = small.index.query(shape, row, 1, 0.5f);
  // The blend is row * (1 - ratio) + mean * ratio. With ratio 0.5 and a stored value of 5, a
  // component of 1.2 becomes 0.6 + 2.5 = 3.1.
  for (std::size_t j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(half[j], row[j] * 0.5f + 5.0f * 0.5f);
  // k beyond the values: the mean over all of them (0..29 -> 14.5).
  for (float v : small.index.query(shape, row, 100, 1.0f)) EXPECT_FLOAT_EQ(v, 14.5f);
  // An all-zero frame is searched as it is: every distance is 1, ties go to the lowest ids.
  std::vector<float> zero(4, 0.0f);
  // With k 2 the tie at equal distance is settled by id, so points 0 and 1 are taken and the
  // result is (0 + 1) / 2 = 0.5. A zero row has no direction, so this also covers a division by
  // its length.
  for (float v : small.index.query(shape, zero, 2, 1.0f)) EXPECT_FLOAT_EQ(v, 0.5f);
  // Zero frames are valid input with an empty result, not an error.
  EXPECT_TRUE(small.index.query({1, 0, 4}, {}, 8, 0.75f).empty());
}

TEST(RetrievalIndex, Refusals) {
  TempDir dir;
  const SmallIndex small = write_small_index(dir.path() / "index.bin", 12, 4, 8);
  auto build_error = [&](std::vector<std::int64_t> shape) {
    try {
      // The 64 floats fit neither shape that is tried: [1, 2, 3] needs 6 and [2, 50, 768] needs
      // 76800. The expected texts speak only of the shape, so the shape has to be judged before
      // the amount of data.
      small.index.query(shape, std::vector<float>(64), 8, 0.75f);
    } catch (const AudioError& e) {
      EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Retrieval, AudioError::Kind::Build}));
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(build_error({2, 50, 768}),
            "retrieval index build failed: expected (1, n_frames, hidden_dim) query tensor, got shape [2, 50, 768]");
  EXPECT_EQ(build_error({1, 2, 3}), "retrieval index build failed: query hidden_dim 3 != index hidden_dim 4");
  RetrievalIndex empty = small.index;
  empty.values.clear();
  // The shape [2, 2] would be refused as well. The text checked below shows that an index without
  // values is reported before the shape is looked at.
  EXPECT_THROW(empty.query({2, 2}, {}, 1, 1.0f), AudioError);
  try {
    empty.query({2, 2}, {}, 1, 1.0f);
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "retrieval index is empty");
  }
  // Values without points: every row passes through.
  RetrievalIndex no_points = small.index;
  no_points.points.clear();
  const std::vector<float> row{1, 2, 3, 4};
  EXPECT_EQ(no_points.query({1, 1, 4}, row, 8, 1.0f), row);
  // Cut short anywhere: Decode; missing: Io.
  std::ifstream in(dir.path() / "index.bin", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The cuts fall at different places: an empty file, the middle of the breadth, the points, and
  // the last byte of the final dimension. At 100, the two leading numbers take 16 bytes and three
  // points of 24 bytes take 72, so the file ends 12 bytes into the fourth point, after its length
  // and first float.
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{100}, bytes.size() - 1}) {
    write_text(dir.path() / "cut.bin", bytes.substr(0, cut));
    try {
      RetrievalIndex::load(dir.path() / "cut.bin");
      ADD_FAILURE() << "cut at " << cut << " loaded";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Retrieval, AudioError::Kind::Decode})) << cut;
      EXPECT_TRUE(std::string(e.what()).starts_with("retrieval index (de)serialization failed: "));
    }
  }
  // A huge count ends in a decoding failure, not an allocation.
  std::string huge = bytes.substr(0, 8) + std::string("\xff\xff\xff\xff\xff\xff\xff\x0f", 8);
  write_text(dir.path() / "huge.bin", huge);
  EXPECT_THROW(RetrievalIndex::load(dir.path() / "huge.bin"), AudioError);
  try {
    RetrievalIndex::load(dir.path() / "missing.bin");
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Retrieval, AudioError::Kind::Io}));
  }
}

// ---- RMVPE ----

TEST(Rmvpe, DecodesTheWinningBin) {
  // Frames lie one after another with 360 bins each, so bin b of frame f is at f * 360 + b. A 50
  // among zeros gives its bin nearly the whole softmax weight.
  std::vector<float> logits(4 * 360, 0.0f);
  logits[0] = 50.0f;                // bin 0
  logits[360 + 359] = 50.0f;        // bin 359
  logits[720 + 60] = 50.0f;         // tie: bins 60 and 100, the lower wins
  logits[720 + 100] = 50.0f;
  // frame 3: all equal, confidence 1/360: unvoiced
  const std::vector<float> track = decode_pitch(logits, 6, 0.03f);
  ASSERT_EQ(track.size(), 6u);
  EXPECT_NEAR(track[0], 10.677f, 0.01f);
  EXPECT_NEAR(track[1], 675.47f, 0.05f);
  // Bins lie 60 to the octave: bin 60 is twice bin 0, 2 * 10.677 = 21.354. Had the tie gone to bin
  // 100, the result would be about 33.9 Hz.
  EXPECT_NEAR(track[2], 21.354f, 0.01f);
  EXPECT_EQ(track[3], 0.0f);
  EXPECT_EQ(track[4], 0.0f);
  EXPECT_EQ(decode_pitch(logits, 2, 0.03f).size(), 2u);  // extra frames dropped
  EXPECT_EQ(decode_pitch({}, 3, 0.03f), std::vector<float>(3, 0.0f));
  // A confidence equal to the threshold is voiced.
  const std::vector<float> flat(360, 0.0f);
  EXPECT_GT(decode_pitch(flat, 1, 1.0f / 360.0f)[0], 0.0f);
  EXPECT_EQ(decode_pitch(flat, 1, 0.03f)[0], 0.0f);
}

TEST(Rmvpe, RunsTheModelOnTheInterpreter) {
  const fs::path path = fixtures() / "cache/models/lj1995/VoiceConversionWebUI/rmvpe.onnx";
  std::shared_ptr<const RmvpeModel> model = RmvpeModel::load(path, 0.03f);
  EXPECT_EQ(model->audio_input_index(), 0u);
  std::vector<float> samples(16000, 0.1f);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.05f);
  // One pitch frame covers 160 samples, 10 ms at 16 kHz, so 16000 samples give 100 frames. The
  // single frame from 160 samples further down follows the same rule.
  EXPECT_EQ(model->estimate(samples).size(), 100u);
  try {
    model->estimate({});
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Rmvpe, AudioError::Kind::InvalidInput}));
    EXPECT_STREQ(e.what(), "empty audio buffer; need at least one sample");
  }
  // 161 samples cannot be framed by this model: the run fails, the model stays usable.
  try {
    model->estimate(std::vector<float>(161, 0.0f));
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Rmvpe, AudioError::Kind::Run}));
    EXPECT_TRUE(std::string(e.what()).starts_with("onnxinterp run: ")) << e.what();
  }
  EXPECT_EQ(model->estimate(std::vector<float>(160, 0.0f)).size(), 1u);
  try {
    RmvpeModel::load(fixtures() / "missing.onnx", 0.03f);
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Rmvpe, AudioError::Kind::Load}));
    // The start of the text tells the two load failures apart: "open " for a file that cannot be
    // read, "optimize: " for a graph that was read but cannot be planned. Both carry the same
    // error code.
    EXPECT_TRUE(std::string(e.what()).starts_with("open ")) << e.what();
  }
  // A graph that opens but cannot be typed and optimised into a plan.
  try {
    RmvpeModel::load(fixtures() / "rmvpe_unplannable.onnx", 0.03f);
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Rmvpe, AudioError::Kind::Load}));
    EXPECT_TRUE(std::string(e.what()).starts_with("optimize: ")) << e.what();
  }
}

// ---- the .pth reader ----

TEST(PthReader, ReadsTorchSaveFiles) {
  using local::weights::PthFile;
  using Kind = local::weights::PickleValue::Kind;
  const PthFile file = PthFile::open(fixtures() / "pth/plain.pth");
  std::map<std::string, local::weights::FloatTensor> t;
  // to_f32 widens or narrows each stored element type to float, so tensors of different types can
  // be compared as plain float vectors below.
  for (const auto& [name, ref] : file.tensors_of()) t[name] = file.to_f32(ref);
  std::vector<float> base(24);
  for (int i = 0; i < 24; ++i) base[i] = static_cast<float>(i);
  EXPECT_EQ(t["f32"].data, base);
  EXPECT_EQ(t["f32"].shape, (std::vector<std::int64_t>{4, 6}));
  // 65504 is the largest finite half-precision value, so this checks the top of the exponent range
  // as well as sign and fraction.
  EXPECT_EQ(t["f16"].data, (std::vector<float>{1.5f, -2.0f, 65504.0f}));
  EXPECT_EQ(t["bf16"].data, (std::vector<float>{1.0f, -0.5f, 3.0f}));
  EXPECT_EQ(t["f64"].data, (std::vector<float>{0.25f, 8.0f}));
  EXPECT_EQ(t["i64"].data, (std::vector<float>{3.0f, -7.0f}));
  EXPECT_EQ(t["transposed"].shape, (std::vector<std::int64_t>{6, 4}));
  // A transposed tensor shares the order of its storage and differs only in its strides. In the 4
  // x 6 base, element (1, 0) is 1 * 6 + 0 = 6; a reader that ignored the strides would give 1
  // here.
  EXPECT_EQ(t["transposed"].data[1], 6.0f);  // element (0, 1) of the transpose is (1, 0)
  // These are rows 1 and 2, columns 2 to 4 of the 4 x 6 base: 6 + 2 = 8 up to 10, then 12 + 2 = 14
  // up to 16. The view needs both its storage offset and its row stride to come out right.
  EXPECT_EQ(t["view"].data, (std::vector<float>{8, 9, 10, 14, 15, 16}));
  EXPECT_EQ(t["param"].data, std::vector<float>(6, 1.0f));
  EXPECT_EQ(t["scalar"].data, std::vector<float>{2.5f});
  EXPECT_TRUE(t["empty"].data.empty());
  const auto& root = file.root();
  auto nested = root.get("nested");
  ASSERT_TRUE(nested);
  EXPECT_EQ(file.to_f32(file.tensors_of(nested).at(0).second).data, (std::vector<float>{7, 7}));
  auto args = root.get("args");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->kind, Kind::Stub);  // stubbed, never constructed
  EXPECT_EQ(args->text, "argparse.Namespace");
  ASSERT_TRUE(args->get("lr"));
  EXPECT_DOUBLE_EQ(args->get("lr")->number, 0.1);
  EXPECT_EQ(root.get("text")->text, "hello");
  EXPECT_EQ(root.get("number")->integer, 4);
  EXPECT_EQ(root.get("items")->items.size(), 4u);

  const PthFile shared = PthFile::open(fixtures() / "pth/shared.pth");
  std::map<std::string, local::weights::FloatTensor> s;
  for (const auto& [name, ref] : shared.tensors_of()) s[name] = shared.to_f32(ref);
  EXPECT_EQ(s["b"].data, (std::vector<float>{2, 3, 4, 5}));
}

TEST(PthReader, RefusesHostileAndBrokenFiles) {
  using local::weights::PthFile;
  for (const char* name : {"hostile_os.pth", "hostile_eval.pth", "hostile_import.pth"}) {
    try {
      PthFile::open(fixtures() / "pth" / name);
      ADD_FAILURE() << name << " was read";
    } catch (const local::weights::WeightsError& e) {
      EXPECT_NE(std::string(e.what()).find("which this reader does not allow"), std::string::npos) << e.what();
    }
  }
  // The marker would be there if a call named in one of the pickles had been carried out. The
  // refusal alone would not show that, since an error can also come after the call.
  EXPECT_FALSE(fs::exists(fixtures() / "pth/hostile-ran"));
  for (const char* name : {"not_zip.pth", "truncated.pth", "missing.pth"}) {
    EXPECT_THROW(PthFile::open(fixtures() / "pth" / name), local::weights::WeightsError) << name;
  }
  // Views beyond their storage open (the pickle is sound) but never read outside it.
  for (const char* name : {"bad_stride.pth", "bad_view.pth"}) {
    // Opening only builds the references; the bounds of a view are checked when to_f32 reads it.
    // The open stands outside EXPECT_THROW so that a failure there is not taken for the expected
    // one.
    const PthFile file = PthFile::open(fixtures() / "pth" / name);
    EXPECT_THROW(file.to_f32(file.tensors_of().at(0).second), local::weights::WeightsError) << name;
  }
}

// Pickles that ask for more than their size: each is refused with its text, at open or when a tensor is
// read, or read without harm (deep nesting is neither built nor freed by recursion).
TEST(PthReader, BoundsWhatAPickleCanAskFor) {
  using local::weights::PthFile;
  struct Case {
    const char* file;
    const char* open_error;    // nullptr: opens
    const char* tensor_error;  // nullptr: every tensor reads
  };
  // Two entries need explaining. In a zip directory the count 65535 means that the real count is
  // in the zip64 record, so that file fails on the missing locator, while 65534 is taken at its
  // word. The view with stride 0 never leaves its storage, so a bounds check would pass it; it is
  // refused for asking 65536 * 8192 = 536870912 elements of a storage of 65536.
  const Case cases[] = {
      {"hostile_nested_lists.pth", nullptr, nullptr},
      {"hostile_nested_tuples.pth", nullptr, nullptr},
      {"hostile_key_flood.pth", nullptr, nullptr},
      {"hostile_none_flood.pth", "pickle makes more than 1048576 values", nullptr},
      {"hostile_size_copies.pth", "pickle fills more than 8388608 container slots", nullptr},
      {"hostile_bytes_copies.pth", "pickle holds more text than its size allows", nullptr},
      {"zip_claims_65534.pth", "zip directory claims more entries than it holds", nullptr},
      {"zip_claims_65535.pth", "zip64 locator missing", nullptr},
      {"hostile_stride0_view.pth", nullptr, "tensor view of 65536 x 8192 elements exceeds the 65536 elements of storage 0"},
      {"hostile_huge_view.pth", nullptr, "tensor view beyond its storage 0"},
      {"hostile_storage_claim.pth", nullptr, "storage 0 declares 1073741824 elements but holds 4"},
      {"hostile_offset_past_end.pth", nullptr, "tensor view beyond its storage 0"},
  };
  for (const Case& c : cases) {
    const fs::path path = fixtures() / "pth" / c.file;
    // Held in an optional because the file is opened inside the try block but its tensors are read
    // after it.
    std::optional<PthFile> file;
    try {
      file = PthFile::open(path);
      EXPECT_EQ(c.open_error, nullptr) << c.file << " opened";
    } catch (const local::weights::WeightsError& e) {
      ASSERT_NE(c.open_error, nullptr) << c.file << ": " << e.what();
      // The whole message is compared, path included, so a file refused for some other reason does
      // not pass.
      EXPECT_EQ(std::string(e.what()), path.string() + ": " + c.open_error);
      continue;
    }
    // tensors_of covers one dictionary, so nested ones are visited by recursion, and a lambda can
    // call itself only through a named std::function. Only dictionaries are followed; the lists
    // and tuples nested very deep are not, which keeps this recursion shallow.
    std::function<void(const local::weights::PickleValue&)> read_all = [&](const local::weights::PickleValue& dict) {
      for (const auto& [name, ref] : file->tensors_of(&dict)) file->to_f32(ref);
      for (const auto& [key, value] : dict.entries) {
        if (value->kind == local::weights::PickleValue::Kind::Dict) read_all(*value);
      }
    };
    try {
      read_all(file->root());
      EXPECT_EQ(c.tensor_error, nullptr) << c.file << ": tensors read";
    } catch (const local::weights::WeightsError& e) {
      ASSERT_NE(c.tensor_error, nullptr) << c.file << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), path.string() + ": " + c.tensor_error);
    }
  }
  // The deep chain is all there.
  const PthFile deep = PthFile::open(fixtures() / "pth/hostile_nested_lists.pth");
  std::size_t depth = 0;
  // A loop and not a recursion, because a chain this long would exhaust the stack. It counts the
  // steps between lists: 999999 steps join 1000000 lists, the last of which is empty.
  for (const local::weights::PickleValue* v = &deep.root(); !v->items.empty(); v = v->items[0]) ++depth;
  EXPECT_EQ(depth, 999999u);
  // Every key of the flood is kept and found.
  const PthFile keys = PthFile::open(fixtures() / "pth/hostile_key_flood.pth");
  EXPECT_EQ(keys.root().entries.size(), 300000u);
  ASSERT_TRUE(keys.root().get("k299999"));
}

// ---- WAV input, resampling, pitch quantisation, output ----

std::vector<std::uint8_t> wav_bytes(std::uint16_t channels, std::uint32_t rate, std::vector<std::int16_t> samples,
                                    std::uint16_t format = 1, std::uint16_t bits = 16, std::uint32_t extra = 0) {
  // The header of a rate the reader may refuse, which the writer need not be able to write.
  std::vector<std::uint8_t> out = encode_wav_pcm16({}, 16000, 1);
  // WAV header fields are little-endian, so the low byte goes first. The offsets below belong to
  // the 44-byte header: format at 20, channels at 22, rate at 24, bits at 34, data length at 40.
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(24, static_cast<std::uint16_t>(rate));
  put16(26, static_cast<std::uint16_t>(rate >> 16));
  put16(20, format);
  put16(22, channels);
  put16(34, bits);
  // `extra` adds bytes to the length claimed without adding them to the file. The other header
  // fields keep what the encoder wrote for an empty mono file, so a test that sets two channels
  // relies on the parser working out the frame size from channels and bits.
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2) + extra;
  std::memcpy(out.data() + 40, &data, 4);
  for (std::int16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(s));
    // The sample goes through uint16_t so that the shift works on its bit pattern: -32767 is
    // 0x8001 and is written as 0x01, 0x80.
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

// Gives the parser's own text (`detail()`, without the prefix that `what()` puts before it), or
// "no error" when the bytes parse. The error code is checked here, so the callers compare only the
// text.
std::string wav_error(std::vector<std::uint8_t> bytes) {
  std::uint32_t rate = 0;
  try {
    parse_input_wav(bytes, rate);
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Vc, AudioError::Kind::Run}));
    return e.detail();
  }
  return "no error";
}

TEST(WavInput, ChecksAndDecodes) {
  EXPECT_EQ(wav_error(std::vector<std::uint8_t>(43, 0)), "input WAV too small (need at least 44-byte header)");
  std::vector<std::uint8_t> notwav = wav_bytes(1, 16000, {});
  // Byte 8 is the first letter of "WAVE"; the "RIFF" at byte 0 stays right, so both marks have to
  // be checked.
  notwav[8] = 'X';
  EXPECT_EQ(wav_error(notwav), "input is not a RIFF/WAVE file");
  EXPECT_EQ(wav_error(wav_bytes(1, 16000, {1}, 3)), "WAV audio_format = 3; only PCM (1) is supported");
  EXPECT_EQ(wav_error(wav_bytes(1, 16000, {1}, 1, 8)), "WAV bits_per_sample = 8; only 16-bit PCM is supported");
  EXPECT_EQ(wav_error(wav_bytes(0, 16000, {1})), "WAV has zero channels");
  // Three samples are 6 bytes, while a stereo frame of 16-bit samples takes 4, so the last frame
  // would lack its right channel.
  EXPECT_EQ(wav_error(wav_bytes(2, 16000, {1, 2, 3})), "WAV data length 6 not a multiple of frame stride 4");
  std::vector<std::uint8_t> no_data(wav_bytes(1, 16000, {}));
  // The cut at 36 removes the data chunk's header, and the zeros put 8 bytes back. The file is
  // again 44 bytes long and passes the size check, but its only chunk after the format is an empty
  // one named "junk".
  no_data.resize(36);
  no_data.resize(44, 0);
  std::memcpy(no_data.data() + 36, "junk", 4);
  EXPECT_EQ(wav_error(no_data), "WAV missing data chunk");
  std::uint32_t rate = 0;
  // Stereo is averaged; a data chunk longer than the file is cut at its end.
  const auto stereo = parse_input_wav(wav_bytes(2, 22050, {32767, -32767, 32767, 32767}, 1, 16, 400), rate);
  EXPECT_EQ(rate, 22050u);
  // The header claims 8 + 400 = 408 data bytes and 8 are there, which makes two stereo frames.
  // They average to (32767 - 32767) / 2 = 0 and to 32767, which scales to 1.0.
  ASSERT_EQ(stereo.size(), 2u);
  EXPECT_FLOAT_EQ(stereo[0], 0.0f);
  EXPECT_FLOAT_EQ(stereo[1], 1.0f);
  EXPECT_TRUE(parse_input_wav(wav_bytes(1, 16000, {}), rate).empty());
  // The rate must be one audio is recorded at; nothing is decoded or resampled otherwise.
  for (std::uint32_t bad : {1u, 7999u, 192001u, 4294967295u}) {
    EXPECT_EQ(wav_error(wav_bytes(1, bad, {1, 2})),
              "WAV sample_rate = " + std::to_string(bad) + " Hz; only 8000 to 192000 Hz is supported");
  }
  for (std::uint32_t good : {8000u, 192000u}) {
    EXPECT_EQ(parse_input_wav(wav_bytes(1, good, {1, 2}), rate).size(), 2u);
    EXPECT_EQ(rate, good);
  }
  // A header without a rate is read as 16 kHz: the samples are kept as they are, and bounded at that rate.
  EXPECT_EQ(parse_input_wav(wav_bytes(1, 0, {1, 2}), rate).size(), 2u);
  EXPECT_EQ(resample_to_16k(std::vector<float>{0.5f, 0.25f, 0.0f}, rate).size(), 3u);
  EXPECT_EQ(wav_error(wav_bytes(1, 0, std::vector<std::int16_t>(16000 * 600 + 1))),
            "WAV of 9600001 frames at 16000 Hz lasts longer than the 600 s a conversion takes");
  // At most ten minutes: 8000 Hz * 600 s frames pass, one more does not.
  std::vector<std::uint8_t> long_wav = wav_bytes(1, 8000, std::vector<std::int16_t>(8000 * 600));
  EXPECT_EQ(parse_input_wav(long_wav, rate).size(), 8000u * 600u);
  long_wav = wav_bytes(1, 8000, std::vector<std::int16_t>(8000 * 600 + 1));
  EXPECT_EQ(wav_error(long_wav), "WAV of 4800001 frames at 8000 Hz lasts longer than the 600 s a conversion takes");
}

TEST(WavInput, ResamplesAndQuantises) {
  std::vector<float> in(48000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(static_cast<float>(i) * 0.001f);
  const auto out = resample_to_16k(in, 48000);
  ASSERT_EQ(out.size(), 16000u);
  // Both ends are pinned: output 0 is input 0 and output 15999 is input 47999. The step is
  // therefore 47999 / 15999, slightly more than 3, and not the plain ratio of the rates.
  EXPECT_EQ(out.front(), in.front());
  EXPECT_FLOAT_EQ(out.back(), in.back());
  EXPECT_EQ(resample_to_16k(in, 0).size(), in.size());
  EXPECT_TRUE(resample_to_16k({}, 8000).empty());
  // The scale runs from 50 Hz at 1 to 1100 Hz at 255, and 0 is kept for unvoiced, which a negative
  // frequency also gets. It is not linear: a straight line would put 100 Hz at 13, where 20 is
  // expected.
  const std::pair<float, std::int64_t> pitches[] = {{0, 0}, {50, 1}, {100, 20}, {440, 122}, {1000, 238},
                                                    {1099, 255}, {1100, 255}, {-3, 0}};
  for (auto [hz, coarse] : pitches) EXPECT_EQ(coarse_pitch(hz), coarse) << hz;
  const auto wav = encode_wav_pcm16(std::vector<float>{0.5f, -2.0f, 1.0f}, 40000, 1);
  ASSERT_EQ(wav.size(), 50u);
  std::int16_t s[3];
  std::memcpy(s, wav.data() + 44, 6);
  // 0.5 * 32767 = 16383.5 is cut, not rounded up. The -2.0 is clamped to -1 and becomes -32767, so
  // -32768 is not used. The file size above is 44 header bytes plus 3 * 2.
  EXPECT_EQ(s[0], 16383);
  EXPECT_EQ(s[1], -32767);
  EXPECT_EQ(s[2], 32767);
}

// ---- weights: names and folding ----

TEST(GeneratorWeights, NameMappingAndFolding) {
  // Passed by reference to each call. It must still be false after the keys that are kept, among
  // them "emb_g", which is needed although it stands under "enc_p.".
  bool dropped = false;
  EXPECT_EQ(remap_generator_key("dec.conv_pre.weight", dropped), "conv_pre.weight");
  EXPECT_EQ(remap_generator_key("dec.", dropped), "");
  EXPECT_FALSE(dropped);
  EXPECT_EQ(remap_generator_key("enc_p.emb_g.weight", dropped), "emb_g.weight");
  remap_generator_key("enc_p.encoder.x", dropped);
  EXPECT_TRUE(dropped);
  remap_generator_key("flow.x", dropped);
  EXPECT_TRUE(dropped);
  NamedTensors t;
  // The norm is taken for each index of the first axis. Row (3, 4) has norm 5 and gain 10, giving
  // (6, 8); row (0, 2) has norm 2 and gain 1, giving (0, 1).
  t["c.weight_v"] = {{2, 1, 2}, {3, 4, 0, 2}};
  t["c.weight_g"] = {{2, 1, 1}, {10, 1}};
  fold_weight_norm(t);
  ASSERT_TRUE(t.count("c.weight"));
  EXPECT_FALSE(t.count("c.weight_v"));
  EXPECT_EQ(t["c.weight"].data, (std::vector<float>{6, 8, 0, 1}));
  // A direction or gain with an empty dimension has no norm: refused, whichever axis is empty.
  for (const std::vector<std::int64_t>& shape : {std::vector<std::int64_t>{4, 0, 3}, {0, 2, 2}, {4, 3, 0}}) {
    NamedTensors empty;
    empty["e.weight_v"] = {shape, {}};
    empty["e.weight_g"] = {{4, 1, 1}, {1, 1, 1, 1}};
    EXPECT_THROW(fold_weight_norm(empty), AudioError);
  }
  try {
    // The same refusal through the file loader. This test does not need libtorch, so it also
    // demands that weights are read and folded before the engine is asked for; otherwise a build
    // without it would answer Unavailable and not Load.
    load_generator_weights(fixtures() / "pth/hostile_empty_weight_norm.pth", VoiceMeta{});
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Vc, AudioError::Kind::Load}));
    EXPECT_EQ(e.detail(),
              "rvc generator construct: nsf-hifigan tensorkit: weight-norm pair ups.0 has an empty dimension: "
              "ups.0.weight_v of shape [4, 0, 3]");
  }
  NsfHifiganConfig config;
  EXPECT_EQ(check_config(config), "");
  // The channel count halves at each of the 4 stages: 8 goes 4, 2, 1, 0, while 16 goes 8, 4, 2, 1
  // and just fits. It is set to 16 before the length check so that the list lengths are the only
  // thing wrong there.
  config.upsample_initial_channel = 8;
  EXPECT_EQ(check_config(config), "upsample_initial_channel 8 is too small for 4 stages (would reach 0 channels)");
  config.upsample_initial_channel = 16;
  EXPECT_EQ(check_config(config), "");
  config.upsample_kernel_sizes.pop_back();
  EXPECT_EQ(check_config(config), "upsample_rates len 4 != upsample_kernel_sizes len 3");
}

// ---- the networks against python3-torch, and whole conversions ----

class Torch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!local::torch::available()) PLOVEN_SKIP_MISSING_ENGINE("the libtorch backend is not part of this build");
    local::torch::set_threads(2);  // tiny networks: more threads only wait on one another under load
  }
  static const RvcNets& nets() { return local::torch::entry_as<RvcNets>("audio.rvc"); }
};

// Compares by the largest absolute difference of any element, so one bad sample fails even where
// the average is good. An ASSERT in a helper ends only the helper, which must return void for it;
// the calling test goes on.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tolerance) {
  ASSERT_EQ(got.size(), want.size());
  float worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
  EXPECT_LT(worst, tolerance);
}

TEST_F(Torch, HubertMatchesTheReference) {
  const fs::path dir = fixtures();
  auto hubert = load_hubert(dir / "cache/models/lj1995/VoiceConversionWebUI/hubert_base.pt", RvcVersion::V2);
  const auto samples = read_bin<float>(dir / "ref/hubert_in.bin");
  std::size_t frames = 0;
  const auto out = hubert->forward(samples, frames);
  // A content frame takes 400 samples and the next starts 320 later. For 3200 samples the integer
  // division gives 2800 / 320 = 8, plus the first frame makes 9.
  EXPECT_EQ(frames, (3200u - 400u) / 320u + 1u);
  expect_close(out, read_bin<float>(dir / "ref/hubert_out.bin"), 1e-4f);
  // A flat weight_g loads the same.
  auto flat = load_hubert(dir / "ref/hubert_flat_g.pt", RvcVersion::V2);
  expect_close(flat->forward(samples, frames), out, 1e-5f);
  try {
    // The file is the one that has just loaded as V2, so the refusal comes from the version and
    // not from the weights.
    load_hubert(dir / "ref/hubert_flat_g.pt", RvcVersion::V1);
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_NE(e.detail().find("RVC v1 (256-dim legacy ContentVec)"), std::string::npos);
  }
  try {
    // V1 would be refused too. The text expected here shows that the path is checked before the
    // version.
    load_hubert(dir / "nothing.pt", RvcVersion::V1);
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_NE(e.detail().find("weights path does not exist: "), std::string::npos);
  }
}

TEST_F(Torch, GeneratorMatchesTheReference) {
  const fs::path dir = fixtures();
  // The default meta claims 40000 Hz, which has to equal the fixture generator's rate or the load
  // is refused.
  auto generator = load_generator_weights(dir / "voices/tiny/model.pth", VoiceMeta{});
  const auto content = read_bin<float>(dir / "ref/gen_content.bin");
  const auto hz = read_bin<float>(dir / "ref/gen_hz.bin");
  const auto coarse = read_bin<std::int64_t>(dir / "ref/gen_coarse.bin");
  // The generator draws random noise, so its output can match stored samples only from a fixed
  // seed. The seed must be set right before the forward pass, as any draw in between would shift
  // the sequence.
  nets().seed(1234);
  const auto out = generator->forward(content, generator->content_dim(), coarse, hz, 2);
  // Six frames at 100 frames a second and 40000 Hz give 400 samples each, 2400 in total.
  EXPECT_EQ(out.size(), 6u * 400u);
  expect_close(out, read_bin<float>(dir / "ref/gen_out.bin"), 1e-4f);
  try {
    generator->forward(content, 7, coarse, hz, 2);
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_NE(std::string(e.what()).find("content hidden dim 7 != configured"), std::string::npos);
  }
  try {
    // One pitch value is dropped while content and coarse pitch keep 6 frames. Content, coarse
    // pitch and pitch in hertz are read frame by frame together, so unequal lengths are refused
    // and not cut to the shortest.
    generator->forward(content, generator->content_dim(), coarse, std::span(hz).first(5), 2);
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "frame-count mismatch: content 6, pitch_coarse 6, pitch_hz 5");
  }
}

TEST(WithoutTorch, ConversionAnswersEngineNotAvailable) {
  if (local::torch::available()) GTEST_SKIP() << "the libtorch backend is part of this build";
  try {
    load_generator_weights(fixtures() / "voices/tiny/model.pth", VoiceMeta{});
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Vc, AudioError::Kind::Unavailable}));
    EXPECT_TRUE(std::string(e.what()).starts_with("voice-conversion engine not available: ")) << e.what();
  }
}

class Conversion : public Torch {
 protected:
  void SetUp() override {
    Torch::SetUp();
    // A skip in the base SetUp returns only from that function, so this one must stop by itself or
    // it would go on with the setup for a test that will not run.
    if (IsSkipped()) return;
    set_voice_dir(fixtures() / "voices");
    for (const char* name : {"rmvpe.onnx", "hubert_base.pt"}) {
      std::ifstream in(fixtures() / "cache/models" / kSharedModelRepo / name, std::ios::binary);
      // The fixture files are served from memory by the fake hub, so the fetch takes its usual way
      // through the client without a network.
      hub_->add_file(kSharedModelRepo, name, std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  // A backend whose hub client reaches the in-process hub and keeps its cache in `hub_cache_`.
  std::shared_ptr<RvcBackend> backend(std::shared_ptr<model_cache::testing::FakeHub> hub = nullptr) const {
    model_cache::hub::HubConfig config;
    config.endpoint = model_cache::testing::FakeHub::kEndpoint;
    config.transport = hub ? std::move(hub) : hub_;
    config.cache_dir = hub_cache_.path();
    // With retries, the test of a hub that lacks the files could wait between attempts; without
    // them the first failure is the answer.
    config.retry.max_retries = 0;
    return RvcBackend::create(std::move(config));
  }
  template <class T>
  T run(rt::Task<T> task) {
    // Runs the task to its end on the calling thread and passes on its result or exception, which
    // is why the tests can catch AudioError around a call to run.
    return runtime_.block_on(std::move(task));
  }
  std::shared_ptr<model_cache::testing::FakeHub> hub_ = std::make_shared<model_cache::testing::FakeHub>();
  TempDir hub_cache_;
  // Members are destroyed in reverse order, so being last the runtime goes first, while the hub
  // and the cache directory still exist for work that is ending.
  rt::Runtime runtime_;
};

std::vector<float> jfk_samples() {
  const char* npm = std::getenv("PLOVEN_NPM_CACHE");
  const fs::path root = npm ? fs::path(npm) : fs::path(std::getenv("HOME")) / ".cache/ploven/npm";
  std::ifstream in(root / "nodejs-whisper-0.3.1/cpp/whisper.cpp/bindings/go/samples/jfk.wav", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint32_t rate = 0;
  return bytes.empty() ? std::vector<float>{} : parse_input_wav(bytes, rate);
}

TEST_F(Conversion, TheSharedModelsAreFetchedIntoTheHubClientsOwnCache) {
  // The program's model cache stays untouched.
  TempDir program_cache;
  ::setenv("PLOVEN_CACHE_DIR", program_cache.path().c_str(), 1);
  // The local variable hides the member function of the same name, so `this->` is needed here and
  // in the tests below.
  auto backend = this->backend();
  run(backend->load_shared_models());
  EXPECT_TRUE(run(backend->shared_models_loaded()));
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(hub_cache_.path() / "models--lj1995--VoiceConversionWebUI/snapshots")) {
    for (const auto& file : fs::directory_iterator(entry.path())) {
      // is_regular_file follows the link, so together the two calls require a link whose target
      // exists; a dangling link fails.
      EXPECT_TRUE(file.is_symlink() && file.is_regular_file()) << file.path();
      entries.push_back(file.path().filename().string());
    }
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"hubert_base.pt", "rmvpe.onnx"}));
  EXPECT_TRUE(fs::is_empty(program_cache.path()));
  ::unsetenv("PLOVEN_CACHE_DIR");
  // A hub without the files: the fetch's failure names the file, and the slot stays empty.
  auto bare = this->backend(std::make_shared<model_cache::testing::FakeHub>());
  try {
    run(bare->load_shared_models());
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Vc, AudioError::Kind::Load}));
    // The pitch model is the first to be fetched, so a hub that has neither file is reported with
    // the name of rmvpe.onnx.
    EXPECT_TRUE(e.detail().starts_with("rvc model-hub fetch lj1995/VoiceConversionWebUI/rmvpe.onnx: ")) << e.what();
  }
  EXPECT_FALSE(run(bare->shared_models_loaded()));
  // A hub client that cannot be built is a failure of its own.
  model_cache::hub::HubConfig unusable;
  // The client refuses the scheme when it is built, before any request. The backend is made
  // directly, because the fixture's helper would set a usable endpoint.
  unusable.endpoint = "ftp://hub.invalid";
  auto unbuilt = RvcBackend::create(std::move(unusable));
  try {
    run(unbuilt->load_shared_models());
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Vc, AudioError::Kind::Load}));
    EXPECT_EQ(e.detail(), "rvc model-hub api: the hub endpoint is not an http(s) URL");
  }
  EXPECT_FALSE(run(unbuilt->shared_models_loaded()));
}

TEST_F(Conversion, OutputIsAsLongAsTheInputAndStreamingMatchesOneShot) {
  auto backend = this->backend();
  const std::vector<float> jfk = jfk_samples();
  if (jfk.empty()) PLOVEN_SKIP_MISSING_ENGINE("jfk.wav is not in the npm cache");
  const std::vector<float> out = run(backend->convert_pcm_16k(jfk, "tiny"));
  // At 40000 Hz the output has 2.5 samples for each input sample, so 32000 become 80000. The
  // multiplication comes first because 40000 / 16000 in integers would be 2.
  EXPECT_EQ(out.size(), jfk.size() * 40000 / 16000);
  // A stream of one chunk's worth converts that chunk exactly as a one-shot conversion does.
  const std::vector<float> head(jfk.begin(), jfk.begin() + kStreamChunk);
  // Both conversions start from the same seed, so they draw the same noise and the samples can be
  // compared exactly. Without the second call the stream would go on from where the first
  // conversion left the sequence.
  nets().seed(5);
  const std::vector<float> once = run(backend->convert_pcm_16k(head, "tiny"));
  nets().seed(5);
  auto stream = run(backend->stream_convert_pcm(head, "tiny"));
  auto first = run(stream->next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->samples, once);
  EXPECT_FALSE(run(stream->next()));
  // Longer input: 32000-sample chunks and the rest.
  auto chunks = run(backend->stream_convert_pcm(std::vector<float>(jfk.begin(), jfk.begin() + 70400), "tiny"));
  std::vector<std::size_t> sizes;
  while (auto chunk = run(chunks->next())) sizes.push_back(chunk->samples.size());
  // 70400 samples are two chunks of 32000 and a rest of 6400, which becomes 6400 * 2.5 = 16000.
  // The rest is converted at its own length and not padded.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{80000, 80000, 16000}));
  // A final chunk shorter than one content frame fails with the encoder's text.
  auto tail = run(backend->stream_convert_pcm(std::vector<float>(kStreamChunk + 160, 0.01f), "tiny"));
  // The first chunk is whole and must be delivered before the error. The 160 samples after it are
  // fewer than the 400 that one content frame needs.
  EXPECT_TRUE(run(tail->next()));
  try {
    run(tail->next());
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Vc, AudioError::Kind::Run}));
    EXPECT_TRUE(e.detail().starts_with("hubert: input too short: 160")) << e.what();
  }
}

TEST_F(Conversion, AStreamGoesOnPastAFailedChunkAndItsProducerStopsWhenItIsDropped) {
  auto backend = this->backend();
  // Nothing in, nothing out, for good.
  auto empty = run(backend->stream_convert_pcm({}, "tiny"));
  EXPECT_FALSE(run(empty->next()));
  EXPECT_FALSE(run(empty->next()));
  // Every chunk of a voice that is not there fails on its own: one error item each, then the end.
  auto missing = run(backend->stream_convert_pcm(std::vector<float>(2 * kStreamChunk + 1, 0.01f), "nobody"));
  // 2 * 32000 + 1 samples make three chunks, the last of one sample. The voice is looked up before
  // the encoder sees the audio, so even that chunk reports the missing voice and not its length.
  for (int chunk = 0; chunk < 3; ++chunk) {
    try {
      run(missing->next());
      ADD_FAILURE() << "chunk " << chunk << " converted";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Vc, AudioError::Kind::VoiceNotFound}));
    }
  }
  EXPECT_FALSE(run(missing->next()));
  // A reader that takes one chunk and goes: the producer, ahead by at most the queue and the chunk in
  // progress, gives the backend back once its next send fails.
  auto dropped = run(backend->stream_convert_pcm(std::vector<float>(12 * kStreamChunk, 0.01f), "tiny"));
  // Twelve chunks are more than the producer can get rid of alone: one is taken, 8 fit in the
  // queue and one is in progress. It is still busy or waiting when the stream is dropped, which is
  // the case to be tested.
  EXPECT_TRUE(run(dropped->next()));
  dropped.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The producer holds a reference to the backend, so the count falls to the test's own 1 when it
  // ends. There is nothing to wait on, hence the polling; the deadline turns a producer that never
  // stops into a failure and not a hang.
  while (backend.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(backend.use_count(), 1) << "the producer still runs";
}

TEST_F(Conversion, VoiceLoadingRefusalsAndTheRegistry) {
  auto backend = this->backend();
  // Returns the code and text of a refused load. Success is reported as "loaded" with the Io code,
  // which none of the checks below expect, so a voice that loads by mistake fails them.
  auto error_of = [&](const std::string& id) {
    try {
      run(backend->load_voice(id));
    } catch (const AudioError& e) {
      return std::pair(e.code(), std::string(e.what()));
    }
    return std::pair(AudioError::Code{AudioError::Family::Vc, AudioError::Kind::Io}, std::string("loaded"));
  };
  TempDir dir;
  fs::copy(fixtures() / "voices/tiny", dir.path() / "copy");
  fs::create_directories(dir.path() / "empty");
  write_text(dir.path() / "bad/meta.toml", "speaker_id = -1\n");
  // The bad voice gets a working model and index, so its meta.toml is the only reason left to
  // refuse it.
  fs::copy(fixtures() / "voices/tiny/model.pth", dir.path() / "bad/model.pth");
  fs::copy(fixtures() / "voices/tiny/index.bin", dir.path() / "bad/index.bin");
  // The setting holds for the whole program and not for this backend alone, so it is put back at
  // the end of the test.
  set_voice_dir(dir.path());
  auto [kind, text] = error_of("nobody");
  EXPECT_EQ(kind, (AudioError::Code{AudioError::Family::Vc, AudioError::Kind::VoiceNotFound}));
  EXPECT_TRUE(text.starts_with("target voice not found: nobody: directory "));
  EXPECT_TRUE(text.ends_with(" does not exist (see $PLOVEN_RVC_VOICE_DIR)"));
  const AudioError::Code not_found{AudioError::Family::Vc, AudioError::Kind::VoiceNotFound};
  EXPECT_EQ(error_of("..").first, not_found);  // never a path outside the directory
  // This id leads out of the directory and back to a complete voice. Joined to the path it would
  // be found, so only the check of the id itself can give "not found".
  EXPECT_EQ(error_of("../" + dir.path().filename().string() + "/copy").first, not_found);
  std::tie(kind, text) = error_of("empty");
  EXPECT_EQ(kind, (AudioError::Code{AudioError::Family::Vc, AudioError::Kind::VoiceNotFound}));
  EXPECT_NE(text.find(": missing model.pth at "), std::string::npos);
  std::tie(kind, text) = error_of("bad");
  EXPECT_EQ(kind, (AudioError::Code{AudioError::Family::Vc, AudioError::Kind::Load}));
  EXPECT_TRUE(text.ends_with("speaker_id must be u32")) << text;
  // The output rate is the generator's; a voice that claims another is refused, as is a v1 voice.
  const std::pair<const char*, const char*> refused[] = {
      {"sample_rate_hz = 0", "model load failed: rvc generator construct: meta.toml sample_rate_hz 0 differs from the "
                             "generator's output rate of 40000 Hz"},
      {"sample_rate_hz = 48000", "model load failed: rvc generator construct: meta.toml sample_rate_hz 48000 differs "
                                 "from the generator's output rate of 40000 Hz"},
      {"rvc_version = \"v1\"", "model load failed: meta: hubert: RVC v1 (256-dim legacy ContentVec) requires"},
  };
  for (const auto& [meta, error] : refused) {
    // The same id is used for each row, with fresh files. This also shows that a refused load is
    // not remembered: otherwise the later rows would get the first row's answer.
    fs::remove_all(dir.path() / "meta");
    fs::copy(fixtures() / "voices/tiny", dir.path() / "meta");
    write_text(dir.path() / "meta/meta.toml", std::string(meta) + "\n");
    std::tie(kind, text) = error_of("meta");
    EXPECT_EQ(kind, (AudioError::Code{AudioError::Family::Vc, AudioError::Kind::Load})) << meta;
    EXPECT_TRUE(text.starts_with(error)) << text;
  }
  auto voice = run(backend->load_voice("copy"));
  EXPECT_EQ(voice->speaker_id, 2u);
  fs::remove_all(dir.path() / "copy");
  // The pointers are compared, so the second call has to return the same object and not an equal
  // one loaded again. With the directory gone, a fresh load could only fail.
  EXPECT_EQ(run(backend->load_voice("copy")), voice);  // kept, without touching the disk
  set_voice_dir(fixtures() / "voices");
}

}  // namespace
}  // namespace ploven::audio::vc
