/*
 * Checks how content is classified and how device names are parsed. Helpers build buffers holding
 * just enough of a format to be recognised, and a table pairs each buffer with the MIME type sniff
 * must return. Two more tables pin how a MIME type or a bare extension maps to a ContentKind. The
 * detection tests then combine bytes, declared type and file name, so they build on the answers
 * those tables fix. Device parsing stands apart and checks printed forms and exact error texts.
 */
#include "llm/content/detect.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "llm/types/device.h"
#include "platform/error/error.h"
#include "platform/testing/temp_dir.h"

namespace ploven::llm::detect {
namespace {

// Copies as many bytes as the view holds, so a zero byte survives only if the view knows its
// length, through the sv suffix or an explicit count. A view made from a plain literal ends at the
// first zero byte.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

/// `head` at the start and `tail` at `offset`, zero bytes between.
std::vector<std::uint8_t> at_offset(std::string_view head, std::size_t offset, std::string_view tail) {
  std::vector<std::uint8_t> out(bytes_of(head));
  // Pads only a head shorter than offset, which also keeps the insert position below inside the
  // vector. "BM" with 16 and an empty tail gives 16 bytes: the two letters and 14 zeros.
  if (out.size() < offset) out.resize(offset, 0);
  // Inserts rather than overwrites: a head longer than offset would have its remaining bytes
  // pushed behind the tail. "OggS", 28 and "OpusHead" give 36 bytes.
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(offset), tail.begin(), tail.end());
  return out;
}

/// A ZIP local file header naming `entry`, followed by `data` uncompressed.
std::vector<std::uint8_t> zip_entry(std::string_view entry, std::string_view data) {
  std::vector<std::uint8_t> out = bytes_of(std::string_view("PK\x03\x04", 4));
  // The fixed part of a local file header is 30 bytes, so the name has to start at index 30. The
  // zeros also mean "stored" as the compression method and no extra field, which puts the data
  // straight after the name.
  out.resize(30, 0);
  // Low byte of the little-endian name length; the high byte at 27 stays 0, so entry must be
  // shorter than 256 bytes. For "mimetype" this is 8 and the data begins at index 38.
  out[26] = static_cast<std::uint8_t>(entry.size());
  out.insert(out.end(), entry.begin(), entry.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> cfb_with(std::string_view stream) {
  std::vector<std::uint8_t> out = bytes_of(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  out.resize(512, 0);
  // Stream names in a compound file are UTF-16 little-endian, so each ASCII character is followed
  // by a zero byte: "Workbook" fills 16 bytes from index 512. The widening holds only for ASCII
  // names.
  for (const char c : stream) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// Some rows share their leading bytes and so fix which rule wins. "OggS" with "OpusHead" at 28 is
// audio/opus, without it audio/ogg; an ar archive starting with debian-binary is a Debian package,
// one starting with foo.o a plain archive; a ZIP naming only notes.txt stays application/zip.
TEST(Sniffer, RecognisesEachFormatFromASmallHeader) {
  using namespace std::string_view_literals;
  // Literals such as "\x00" "asm" are split because a hex escape takes in all hex digits that
  // follow it: unsplit, the a of asm would join the escape. Split a new row the same way if its
  // text begins with a digit or a letter from A to F.
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string_view mime;
  } cases[] = {
      {bytes_of("\x00" "asm\x01\x00\x00\x00"sv), "application/wasm"},
      {bytes_of("\x7F" "ELF\x02\x01"sv), "application/x-executable"},
      {bytes_of("MZ\x90\x00"sv), "application/vnd.microsoft.portable-executable"},
      {bytes_of("\xCA\xFE\xBA\xBE"sv), "application/java"},
      {bytes_of("BC\xC0\xDE"sv), "application/x-llvm"},
      {bytes_of("\xCF\xFA\xED\xFE"sv), "application/x-mach-binary"},
      {bytes_of("dex\n035\x00"sv), "application/vnd.android.dex"},
      {bytes_of("dey\n036\x00"sv), "application/vnd.android.dey"},
      {bytes_of("\x30\x82\x01\x0A"sv), "application/x-x509-ca-cert"},
      {bytes_of("\x64\x86\x03\x00"sv), "application/x-executable"},
      {bytes_of("-----BEGIN CERTIFICATE-----\n"sv), "application/x-x509-ca-cert"},
      {zip_entry("mimetype", "application/epub+zip"), "application/epub+zip"},
      {at_offset("", 60, "BOOKMOBI"), "application/x-mobipocket-ebook"},
      {bytes_of("\xFF\xD8\xFF\xE0"sv), "image/jpeg"},
      {bytes_of("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A"sv), "image/jp2"},
      {bytes_of("\x89PNG\r\n\x1A\n\x00\x00"sv), "image/png"},
      {bytes_of("GIF89a"sv), "image/gif"},
      {bytes_of("RIFF\x10\x00\x00\x00WEBPVP8 "sv), "image/webp"},
      {bytes_of("II*\x00\x10\x00\x00\x00" "CR\x02\x00"sv), "image/x-canon-cr2"},
      {bytes_of("MM\x00*\x00\x00\x00\x08"sv), "image/tiff"},
      {at_offset("BM", 16, ""), "image/bmp"},
      {bytes_of("II\xBC\x01"sv), "image/vnd.ms-photo"},
      {bytes_of("8BPS\x00\x01"sv), "image/vnd.adobe.photoshop"},
      {bytes_of("\x00\x00\x01\x00\x01\x00"sv), "image/vnd.microsoft.icon"},
      {bytes_of("\x00\x00\x00\x18" "ftypheic"sv), "image/heif"},
      {bytes_of("\x00\x00\x00\x1C" "ftypavif"sv), "image/avif"},
      {bytes_of("\xFF\x0A\xFA"sv), "image/jxl"},
      {zip_entry("mimetype", "image/openraster"), "image/openraster"},
      {bytes_of("AT&TFORM\x00\x00\x00\x10" "DJVU"sv), "image/vnd.djvu"},
      {bytes_of("\x00\x00\x00\x20" "ftypisom"sv), "video/mp4"},
      {bytes_of("\x00\x00\x00\x20" "ftypM4V "sv), "video/x-m4v"},
      {bytes_of("\x1A\x45\xDF\xA3\x93\x42\x82\x88matroska"sv), "video/x-matroska"},
      {bytes_of("\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm"sv), "video/webm"},
      {bytes_of("\x00\x00\x00\x14" "ftypqt  "sv), "video/quicktime"},
      {bytes_of("RIFF\x10\x00\x00\x00" "AVI LIST"sv), "video/x-msvideo"},
      {bytes_of("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9"sv), "video/x-ms-wmv"},
      {bytes_of("\x00\x00\x01\xBA\x44"sv), "video/mpeg"},
      {bytes_of("FLV\x01\x05"sv), "video/x-flv"},
      {bytes_of("MThd\x00\x00\x00\x06"sv), "audio/midi"},
      {bytes_of("ID3\x04\x00"sv), "audio/mpeg"},
      {bytes_of("\x00\x00\x00\x20" "ftypM4A "sv), "audio/m4a"},
      {at_offset("OggS", 28, "OpusHead"), "audio/opus"},
      {bytes_of("OggS\x00\x02"sv), "audio/ogg"},
      {bytes_of("fLaC\x00\x00"sv), "audio/x-flac"},
      {bytes_of("RIFF\x24\x00\x00\x00WAVEfmt "sv), "audio/x-wav"},
      {bytes_of("#!AMR\n"sv), "audio/amr"},
      {bytes_of("\xFF\xF1\x50"sv), "audio/aac"},
      {bytes_of("FORM\x00\x00\x00\x10" "AIFF"sv), "audio/x-aiff"},
      {bytes_of("DSD \x1C\x00"sv), "audio/x-dsf"},
      {bytes_of("MAC \x96\x0F"sv), "audio/x-ape"},
      {bytes_of("wOFF\x00\x01"sv), "application/font-woff"},
      {bytes_of("wOF2\x00\x01"sv), "application/font-woff"},
      {bytes_of("\x00\x01\x00\x00\x00\x10"sv), "application/font-sfnt"},
      {bytes_of("OTTO\x00\x0A"sv), "application/font-sfnt"},
      {cfb_with("WordDocument"), "application/msword"},
      {zip_entry("word/document.xml", ""), "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {cfb_with("Workbook"), "application/vnd.ms-excel"},
      {zip_entry("xl/workbook.xml", ""), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {cfb_with("PowerPoint Document"), "application/vnd.ms-powerpoint"},
      {zip_entry("ppt/presentation.xml", ""), "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {zip_entry("mimetype", "application/vnd.oasis.opendocument.text"), "application/vnd.oasis.opendocument.text"},
      {zip_entry("mimetype", "application/vnd.oasis.opendocument.spreadsheet"),
       "application/vnd.oasis.opendocument.spreadsheet"},
      {zip_entry("mimetype", "application/vnd.oasis.opendocument.presentation"),
       "application/vnd.oasis.opendocument.presentation"},
      {zip_entry("notes.txt", "hello"), "application/zip"},
      {at_offset("notes.txt", 257, "ustar\x00"), "application/x-tar"},
      {bytes_of("PAR2\x00PKT"sv), "application/x-par2"},
      {bytes_of("Rar!\x1A\x07\x00"sv), "application/vnd.rar"},
      {bytes_of("\x1F\x8B\x08\x00"sv), "application/gzip"},
      {bytes_of("BZh91AY"sv), "application/x-bzip2"},
      {bytes_of("BZ3v1\x00"sv), "application/vnd.bzip3"},
      {bytes_of("7z\xBC\xAF\x27\x1C\x00\x04"sv), "application/x-7z-compressed"},
      {bytes_of("\xFD" "7zXZ\x00\x00"sv), "application/x-xz"},
      {bytes_of("%PDF-1.7\n"sv), "application/pdf"},
      {bytes_of("FWS\x0A"sv), "application/x-shockwave-flash"},
      {bytes_of("{\\rtf1\\ansi"sv), "application/rtf"},
      {at_offset(std::string_view("\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01", 11), 34, "LP"), "application/octet-stream"},
      {bytes_of("%!PS-Adobe-3.0"sv), "application/postscript"},
      {bytes_of("SQLite format 3\x00"sv), "application/vnd.sqlite3"},
      {bytes_of("NES\x1A\x02"sv), "application/x-nintendo-nes-rom"},
      {bytes_of("Cr24\x02\x00"sv), "application/x-google-chrome-extension"},
      {bytes_of("MSCF\x00\x00"sv), "application/vnd.ms-cab-compressed"},
      {bytes_of("!<arch>\ndebian-binary   "sv), "application/vnd.debian.binary-package"},
      {bytes_of("!<arch>\nfoo.o/"sv), "application/x-unix-archive"},
      {bytes_of("\x1F\x9D\x90"sv), "application/x-compress"},
      {bytes_of("LZIP\x01"sv), "application/x-lzip"},
      {bytes_of("\xED\xAB\xEE\xDB\x03"sv), "application/x-rpm"},
      {at_offset("", 128, "DICM"), "application/dicom"},
      {bytes_of("\x28\xB5\x2F\xFD\x04"sv), "application/zstd"},
      {bytes_of("\x04\x22\x4D\x18\x64"sv), "application/x-lz4"},
      {cfb_with("SummaryInformation"), "application/x-ole-storage"},
      {bytes_of("070701000000"sv), "application/x-cpio"},
      {bytes_of("  <!DOCTYPE html>\n<html>"sv), "text/html"},
      {bytes_of("<?xml version=\"1.0\"?>"sv), "text/xml"},
  };
  for (const auto& c : cases) {
    const auto sniffed = sniff(c.bytes);
    // ASSERT, because the next line dereferences the optional; an unrecognised row has to end the
    // test here.
    ASSERT_TRUE(sniffed.has_value()) << c.mime;
    EXPECT_EQ(sniffed->mime, c.mime);
  }
  EXPECT_FALSE(sniff(bytes_of("just some text")).has_value());
  EXPECT_FALSE(sniff({}).has_value());
}

TEST(ContentKindClassifiers, ByMimeAndByExtension) {
  // Case is ignored, but parameters are not stripped. "text/html" has a rule of its own and is a
  // Document, while "text/html; charset=utf-8" misses it and falls to the general text rule, Code.
  // "application/json; charset=utf-8" has no such general rule to fall to and ends as Other.
  const struct {
    std::string_view mime;
    ContentKind kind;
  } mimes[] = {
      {"IMAGE/PNG", ContentKind::Image},
      {"image", ContentKind::Image},
      {"text/plain", ContentKind::Code},
      {"text", ContentKind::Code},
      {"text/html; charset=utf-8", ContentKind::Code},
      {"text/html", ContentKind::Document},
      {"text/csv", ContentKind::Data},
      {"application/json", ContentKind::Data},
      {"application/json; charset=utf-8", ContentKind::Other},
      {"application/vnd.ms-excel", ContentKind::Other},
      {"application/x-fbx-binary", ContentKind::ThreeDModel},
      {"model/anything", ContentKind::ThreeDModel},
      {"application/vnd.ms-pki.stl", ContentKind::Cad},
      {"application/octet-stream", ContentKind::Other},
      {"application/vnd.ms-fontobject", ContentKind::Font},
      {"font/woff2", ContentKind::Font},
      {"application/x-7z-compressed", ContentKind::Archive},
      {"chemical/x-pdb", ContentKind::Other},
  };
  for (const auto& c : mimes) EXPECT_EQ(kind_from_mime(c.mime), c.kind) << c.mime;

  // Takes one bare extension in upper or lower case; a leading dot or a second part makes it
  // unknown, so callers must cut the name first. Answers can differ from the MIME side: "xls" is a
  // Document although application/vnd.ms-excel is Other.
  const struct {
    std::string_view extension;
    ContentKind kind;
  } extensions[] = {
      {"png", ContentKind::Image}, {"PNG", ContentKind::Image},      {"Jpg", ContentKind::Image},
      {".png", ContentKind::Other}, {"tar.gz", ContentKind::Other}, {"", ContentKind::Other},
      {"xls", ContentKind::Document}, {"stl", ContentKind::ThreeDModel}, {"x_t", ContentKind::Cad},
      {"svelte", ContentKind::Code}, {"feather", ContentKind::Data}, {"woff2", ContentKind::Font},
  };
  for (const auto& c : extensions) EXPECT_EQ(kind_from_extension(c.extension), c.kind) << c.extension;
}

TEST(Detection, CombinesDeclaredMimeSniffedBytesAndFileName) {
  const auto png = bytes_of(std::string_view("\x89PNG\r\n\x1A\n\x00\x00", 10));
  const auto woff = bytes_of("wOFF\x00\x01");
  const auto zip = zip_entry("a.txt", "x");
  using Span = std::span<const std::uint8_t>;
  EXPECT_EQ(detect_kind_and_mime(Span(png), "application/octet-stream", std::nullopt),
            (Detected{ContentKind::Image, "image/png"}));
  // A sniffed type that names no kind is not reported either: the MIME type stays empty along with
  // the kind.
  EXPECT_EQ(detect_kind_and_mime(Span(woff), std::nullopt, std::nullopt), (Detected{ContentKind::Other, std::nullopt}));
  // With bytes, the sniffed type replaces a declared one that names no kind. Without bytes, as in
  // the next check, the name supplies the kind and the same declared type is kept.
  EXPECT_EQ(detect_kind_and_mime(Span(zip), "x-unknown/thing", std::nullopt),
            (Detected{ContentKind::Archive, "application/zip"}));
  EXPECT_EQ(detect_kind_and_mime(std::nullopt, "x-unknown/thing", "notes.md"),
            (Detected{ContentKind::Document, "x-unknown/thing"}));
  EXPECT_EQ(detect_kind_and_mime(std::nullopt, "image/svg+xml", "a.bin"), (Detected{ContentKind::Image, "image/svg+xml"}));
  EXPECT_EQ(detect_kind_and_mime(std::nullopt, std::nullopt, "backup.tar.gz"), (Detected{ContentKind::Archive, std::nullopt}));
  // Names that give no kind: a dot that only starts the name, a dot with nothing after it, and a
  // path whose .png belongs to a directory.
  EXPECT_EQ(detect_kind_and_mime(std::nullopt, std::nullopt, ".bashrc"), (Detected{ContentKind::Other, std::nullopt}));
  EXPECT_EQ(detect_kind_and_mime(std::nullopt, std::nullopt, "name."), (Detected{ContentKind::Other, std::nullopt}));
  EXPECT_EQ(detect_kind_and_mime(std::nullopt, std::nullopt, "dir.png/.."), (Detected{ContentKind::Other, std::nullopt}));
  // A WOFF header is recognised first and names no kind: sniffing stops there and the name decides.
  EXPECT_EQ(detect_kind_and_mime(Span(woff), std::nullopt, "font.woff"), (Detected{ContentKind::Font, std::nullopt}));
}

TEST(Detection, FromPathSniffsTheFileOrFallsBackToItsExtension) {
  const test_support::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  // The count of 16 keeps the zeros inside the header. A .bin name gives no kind, as the last
  // check shows, so Audio can come only from the content.
  temp.write("sound.bin", std::string_view("RIFF\x24\x00\x00\x00WAVEfmt ", 16));
  EXPECT_EQ(detect_from_path(dir / "sound.bin"), (Detected{ContentKind::Audio, "audio/x-wav"}));
  // A file that is not there raises no error: the extension alone decides, and without bytes the
  // MIME type stays empty.
  EXPECT_EQ(detect_from_path(dir / "missing.mp3"), (Detected{ContentKind::Audio, std::nullopt}));
  EXPECT_EQ(detect_from_path(dir / "missing.bin"), (Detected{ContentKind::Other, std::nullopt}));
}

TEST(Device, ParsesPrintsAndRefuses) {
  // Surrounding whitespace is trimmed, U+3000 and U+00A0 included, and the device name is
  // lowercased. A missing index prints as 0 for vulkan but not at all for metal and cpu. A leading
  // plus is accepted and dropped. The endpoint after "remote:" keeps its case.
  const struct {
    std::string_view text;
    std::string printed;
  } good[] = {
      {"  CUDA:2 \t", "cuda:2"}, {"Vulkan", "vulkan:0"}, {"metal", "metal"}, {"cpu", "cpu"}, {"cuda:+3", "cuda:3"},
      {"\u3000rocm:18446744073709551615\u00a0", "rocm:18446744073709551615"},
      {"remote:HTTP://Host:8080/Path", "remote:HTTP://Host:8080/Path"}, {"REMOTE:x", "remote:x"},
  };
  for (const auto& c : good) EXPECT_EQ(Device::parse(c.text).to_string(), c.printed) << c.text;
  EXPECT_EQ(Device::parse("remote:http://a").endpoint, "http://a");

  // Both tails start with the quote that closes the echoed device text, so each row that uses one
  // ends with that text, trimmed but in its original case.
  const std::string bad_index = "\": expected a non-negative integer";
  const std::string unknown = "\": expected cpu, cuda, metal, vulkan, or rocm";
  // The index is parsed before the name is checked: "tpu:x" fails on its index, "tpu:1" on its
  // name. cpu takes no index, so "cpu:0" is an unknown device. One past the largest 64-bit value
  // is refused instead of wrapping to 0. "ReMote:" is not taken as the remote form, unlike
  // "remote:" and "REMOTE:", and meets the same index and name checks as the others.
  const struct {
    std::string_view text;
    std::string message;
  } bad[] = {
      {" cpu:0 ", "invalid input: unknown device \"cpu:0" + unknown},
      {"cuda:-1", "invalid input: invalid device index in \"cuda:-1" + bad_index},
      {"cuda:", "invalid input: invalid device index in \"cuda:" + bad_index},
      {"cuda:+", "invalid input: invalid device index in \"cuda:+" + bad_index},
      {"cuda:1.5", "invalid input: invalid device index in \"cuda:1.5" + bad_index},
      {"cuda:18446744073709551616", "invalid input: invalid device index in \"cuda:18446744073709551616" + bad_index},
      {"tpu:x", "invalid input: invalid device index in \"tpu:x" + bad_index},
      {"tpu:1", "invalid input: unknown device \"tpu:1" + unknown},
      {"TPU", "invalid input: unknown device \"TPU" + unknown},
      {"remote:", "invalid input: remote device requires an endpoint URL: \"remote:<url>\""},
      {"ReMote:1", "invalid input: unknown device \"ReMote:1" + unknown},
      {"ReMote:x", "invalid input: invalid device index in \"ReMote:x" + bad_index},
  };
  for (const auto& c : bad) {
    try {
      Device::parse(c.text);
      // Reached only if parse accepted the text. The failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << c.text;
    } catch (const ServiceError& error) {
      EXPECT_EQ(error.kind(), ServiceErrorKind::Validation);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace ploven::llm::detect
