/*
 * Builds small weight files on disk and checks how the loaders read, refuse and give back memory
 * for them. Files go into one temporary directory per process, reached through a shared helper, so
 * a test can name the same file twice and get the same path. The mapping tests read a file until
 * it is fully resident, release ranges and compare what stays resident with block arithmetic. The
 * format tests either write and read back real tensors or feed broken bytes and look for a part of
 * the error text.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "local/weights/weights.h"
#include "platform/testing/mapped_resident.h"

namespace ploven::local::weights {
namespace {

using test_support::mapped_resident;

// The process id in the name keeps test processes running side by side out of each other's files.
// Removal takes an error code, so a directory that cannot be deleted does not fail the run.
struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("ploven-weights-" + std::to_string(::getpid()));
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The directory is created on the first call and removed when the static is destroyed at program
// exit. Equal names give equal paths, so a later write replaces an earlier test's file.
std::filesystem::path temp_file(const std::string& name) {
  static TempDir dir;
  return dir.path / name;
}

// Writes the 8-byte little-endian length, the header and zeroed data. A declared length of 0 means
// the header's true size; another value lets the length field lie, as 1000 does (bytes E8 03, then
// six zeros).
void write_raw(const std::filesystem::path& path, const std::string& header, std::size_t data_bytes,
               std::uint64_t declared_length = 0) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::uint64_t length = declared_length != 0 ? declared_length : header.size();
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xFF));
  out << header << std::string(data_bytes, '\0');
}

// Rounds the start up and the end down. With a block of 10, the range 12 to 47 holds 20 to 40, so
// 20 bytes; 12 to 18 rounds to 20 and 10, and the comparison gives 0 where the unsigned
// subtraction would wrap.
std::size_t whole_blocks(std::size_t first, std::size_t last, std::size_t block) {
  const std::size_t from = (first + block - 1) / block * block, to = last / block * block;
  return to > from ? to - from : 0;
}

TEST(MappedFileTest, CopiedRangesLeaveResidentMemoryInWholeBlocksOfTheirRuns) {
  const std::size_t block = MappedFile::release_block(), size = 12 * block + 12345;
  const auto path = temp_file("released.bin");
  {
    std::string bytes(size, '\0');
    // The second term makes pages differ, since i * 7 alone repeats every 256 bytes. At the
    // multiples of 512 that sum() samples the first term is 0 modulo 256, so offset 8192 holds 2.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  const auto file = MappedFile::open(path);
  const auto bytes = file->bytes();
  auto sum = [&] {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < size; i += 512) total += static_cast<unsigned char>(bytes[i]);
    return total;
  };
  const std::uint64_t expected = sum();  // every page read, so resident
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Resident memory counts whole pages, so the file's last, partly filled page is rounded up.
  const std::size_t all = (size + page - 1) / page * page;
  ASSERT_EQ(mapped_resident(path), all);

  // One range alone: its whole blocks go, and nothing of its neighbours, which are still in use.
  const std::size_t a = 2 * block + 123, b = 5 * block + 77;
  // The range covers blocks 3 and 4 whole and only parts of blocks 2 and 5, so two blocks leave.
  file->release(bytes.subspan(a, b - a));
  EXPECT_EQ(mapped_resident(path), all - whole_blocks(a, b, block));
  EXPECT_EQ(sum(), expected);  // read back from the file: the same bytes
  // The sum above faulted the dropped pages back in, so the next step starts from a full mapping
  // again. The file object still remembers the run from a to b.
  ASSERT_EQ(mapped_resident(path), all);

  // Neighbours said copied one by one (with padding between some): the blocks astride two of them go too,
  // and once the run covers the file only the tail past its last whole block stays.
  const std::size_t cuts[] = {0, block / 3, block / 3 + 16, 3 * block + 5, 7 * block + 999, 7 * block + 1020, size};
  // The skipped pieces are 16 and 21 bytes long, both within the default gap of 32, so the runs on
  // either side join. In the end one run covers all 12 whole blocks, and the 12345 bytes after
  // them stay.
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    if (i == 1 || i == 4) continue;  // the padding
    file->release(bytes.subspan(cuts[i], cuts[i + 1] - cuts[i]));
  }
  EXPECT_EQ(mapped_resident(path), all - whole_blocks(0, size, block));
  file->release(bytes.subspan(size - 1, 2));  // past the end: ignored
  EXPECT_EQ(sum(), expected);
}

TEST(MappedFileTest, RangesJoinAcrossTheGapBetweenThemAtABlockEdge) {
  // Two ranges astride the start of block 3, the bytes between them not said copied: within the gap they
  // are one run and every block goes, block 2 too (the second range completes it from the far side of the
  // edge); beyond it the blocks 2 and 3 that each shares with those bytes stay. A caller whose bytes
  // between are not read again either (an archive's headers) says a wider gap.
  const std::size_t block = MappedFile::release_block(), size = 6 * block;
  const auto path = temp_file("gap.bin");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
  struct Case {
    std::size_t between, gap, resident;
  };
  for (const Case c : {Case{20, MappedFile::kRunGap, 0}, Case{100, MappedFile::kRunGap, 2 * block},
                       Case{100, 4096, 0}}) {
    // A new mapping for each case starts with no remembered runs, and the previous one is already
    // unmapped, so neither its runs nor its pages count here.
    const auto file = MappedFile::open(path);
    const auto bytes = file->bytes();
    std::size_t total = 0;
    for (std::size_t i = 0; i < size; i += 512) total += static_cast<unsigned char>(bytes[i]);
    // Checking the total also makes the reads count, so they cannot be dropped as unused before
    // residency is measured.
    ASSERT_EQ(total, size / 512 * 'x');
    ASSERT_EQ(mapped_resident(path), size);
    // With 100 bytes between, the ranges end at 3 * block - 50 and restart at 3 * block + 50. A
    // gap of 32 leaves them as two runs, which free blocks 0, 1 and 4, 5.
    file->release(bytes.subspan(0, 3 * block - c.between / 2), c.gap);
    file->release(bytes.subspan(3 * block + c.between / 2), c.gap);
    EXPECT_EQ(mapped_resident(path), c.resident) << c.between << " bytes between, gap " << c.gap;
  }
}

TEST(SafetensorsTest, WritesAndReadsBackEveryFloatType) {
  const float f32[] = {1.5F, -2.0F, 0.25F, 3.0F, 0.0F, -1.0F};
  const std::uint16_t f16[] = {0x3C00, 0xC000};   // 1, -2
  const std::uint16_t bf16[] = {0x3FC0, 0xBF80};  // 1.5, -1
  const TensorToWrite tensors[] = {
      {"w", DType::F32, {2, 3}, std::as_bytes(std::span(f32))},
      {"h", DType::F16, {2}, std::as_bytes(std::span(f16))},
      {"b", DType::BF16, {1, 2}, std::as_bytes(std::span(bf16))},
  };
  // The tensors are given as w, h, b but stored in name order: b at 0 to 4, h at 4 to 8, w at 8 to
  // 32. The checks look them up by name and so do not depend on that order.
  const auto path = temp_file("round.safetensors");
  write_safetensors(path, tensors, {{"format", "pt"}});
  const SafetensorsFile file = SafetensorsFile::open(path);
  EXPECT_EQ(file.metadata().at("format"), "pt");
  ASSERT_EQ(file.tensors().size(), 3U);
  EXPECT_EQ(file.find("w")->shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(to_f32(*file.find("w")), std::vector<float>(std::begin(f32), std::end(f32)));
  EXPECT_EQ(to_f32(*file.find("h")), (std::vector<float>{1.0F, -2.0F}));
  EXPECT_EQ(to_f32(*file.find("b")), (std::vector<float>{1.5F, -1.0F}));
  EXPECT_EQ(file.find("missing"), nullptr);
}

TEST(SafetensorsTest, RefusesMalformedHeaders) {
  struct Case {
    std::string header;
    std::size_t data;
    std::uint64_t declared;
    std::string error;
  };
  // Each row breaks one rule, with a declared length of 0 standing for the true one. In the
  // overflow row 4294967296 squared is 2 to the 64th, so the product already fails at the second
  // dimension.
  const Case cases[] = {
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8, 1000, "header runs past the end"},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8, 200'000'000, "header too large"},
      {R"([1,2])", 0, 0, "invalid safetensors header"},
      {R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8, 0, "do not match the shape"},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,16]}})", 8, 0, "outside the data area"},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[8,0]}})", 8, 0, "outside the data area"},
      {R"({"a":{"dtype":"F7","shape":[2],"data_offsets":[0,8]}})", 8, 0, "unknown dtype F7"},
      {R"({"a":{"dtype":"F32","shape":[2,-1],"data_offsets":[0,8]}})", 8, 0, "unsigned integers"},
      {R"({"a":{"dtype":"U8","shape":[4294967296,4294967296,16],"data_offsets":[0,8]}})", 8, 0, "overflows"},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8, 0,
       "overlaps"},
      {R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8, 0,
       "appears twice"},
      {R"({"a":{"shape":[1],"data_offsets":[0,4]}})", 4, 0, "missing dtype"},
  };
  const auto path = temp_file("bad.safetensors");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    write_raw(path, c.header, c.data, c.declared);
    // The message is checked as well as the type, because a header refused for another reason
    // would also throw WeightsError. A file that opens is recorded as a failure and the remaining
    // rows still run.
    try {
      SafetensorsFile::open(path);
      ADD_FAILURE() << "opened";
    } catch (const WeightsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  {
    // Three bytes cannot hold even the 8-byte length field.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "abc";
  }
  EXPECT_THROW(SafetensorsFile::open(path), WeightsError);
  EXPECT_THROW(SafetensorsFile::open(temp_file("absent.safetensors")), WeightsError);
}

TEST(SafetensorsTest, SetRefusesANameInTwoShards) {
  const float one[] = {1.0F};
  const TensorToWrite a[] = {{"x", DType::F32, {1}, std::as_bytes(std::span(one))}};
  write_safetensors(temp_file("s1.safetensors"), a);
  write_safetensors(temp_file("s2.safetensors"), a);
  EXPECT_THROW(SafetensorsSet::open({temp_file("s1.safetensors"), temp_file("s2.safetensors")}), WeightsError);
  // The first shard opens alone, which shows that the refusal above came from the repeated name
  // and not from the file itself.
  const auto set = SafetensorsSet::open({temp_file("s1.safetensors")});
  EXPECT_TRUE(set.contains("x"));
}

TEST(GgufTest, RefusesAFileThatIsNotGguf) {
  const auto path = temp_file("bad.gguf");
  // The text starts with the right four magic letters, so the refusal has to come from what
  // follows them.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "GGUF but not really";
  try {
    GgufFile::open(path);
    ADD_FAILURE() << "opened";
  } catch (const WeightsError& e) {
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(std::string(e.what()).rfind("GGUF parse error: ", 0), 0U) << e.what();
  }
}

}  // namespace
}  // namespace ploven::local::weights
