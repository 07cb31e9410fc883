/*
 * Classifies content by trying evidence in order of trust: a MIME type, then leading bytes, then a
 * file extension. The byte tests are small predicates listed in one ordered table; sniff walks it
 * and stops at the first match, so table order is part of the logic. The resulting MIME text goes
 * through kind_from_mime, the same mapping that declared MIME types use, and a result of Other
 * sends the detectors on to the extension table. Nothing is parsed in full: the predicates compare
 * or search the bytes they are given and answer false when the input is too short. The tables are
 * constant, so calls share no mutable state.
 */
#include "llm/content/detect.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/codec/text.h"

namespace ploven::llm::detect {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The base of nearly all signature tests. The size check must come before memcmp, since callers
// pass fixed offsets such as 257 without looking at the length themselves; short or empty input
// simply fails to match.
bool at(Bytes b, std::size_t offset, std::string_view pattern) {
  if (b.size() < offset + pattern.size()) return false;
  return std::memcmp(b.data() + offset, pattern.data(), pattern.size()) == 0;
}
bool starts(Bytes b, std::string_view pattern) { return at(b, 0, pattern); }

// Needed for signatures that contain a zero byte. A string_view built from a plain literal stops
// at the first NUL, so a pattern beginning with \x00 would become empty and match all input.
// Taking the length from the array type keeps embedded zeros and drops just the terminator:
// "II*\x00" has N = 5 and yields 4 bytes.
template <std::size_t N>
constexpr std::string_view raw(const char (&text)[N]) {
  return std::string_view(text, N - 1);
}

// The needle must lie wholly inside the first `limit` bytes; one that starts before the limit but
// ends after it is not found. Without a limit the whole buffer is searched.
bool contains(Bytes b, std::string_view needle, std::size_t limit = SIZE_MAX) {
  const std::size_t size = std::min(b.size(), limit);
  if (needle.size() > size) return false;
  const auto* begin = reinterpret_cast<const char*>(b.data());
  return std::string_view(begin, size).find(needle) != std::string_view::npos;
}

// ---- containers ----

bool is_zip(Bytes b) {
  // The three endings are a local file header (3, 4), the end record that opens an empty archive
  // (5, 6) and the marker of a split archive (7, 8).
  return b.size() > 3 && b[0] == 'P' && b[1] == 'K' &&
         ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8));
}
/// A ZIP whose first entry is the uncompressed "mimetype" file holding `mime` (EPUB, OpenDocument,
/// OpenRaster).
bool zip_mimetype(Bytes b, std::string_view mime) {
  // A ZIP local header has 30 fixed bytes, then the name. "mimetype" is 8 bytes long, so stored
  // content starts at 38 when the entry has no extra field. The comparison covers just the length
  // of `mime`, so a longer type that begins with it matches too.
  return is_zip(b) && at(b, 30, "mimetype") && at(b, 38, mime);
}
/// Whether some local-file entry of the ZIP (as far as the bytes reach) has a name starting `prefix`.
bool zip_entry_prefix(Bytes b, std::string_view prefix) {
  if (!is_zip(b)) return false;
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  std::size_t pos = 0;
  // Searches for header signatures instead of following entry sizes, so it works on a truncated
  // archive and doesn't need the central directory, which sits at the end of the file.
  while ((pos = text.find(raw("PK\x03\x04"), pos)) != std::string_view::npos) {
    // The fixed header must be complete before the name length at offsets 26 and 27 is read. Later
    // signatures would be even closer to the end, so the loop can stop here.
    if (pos + 30 > text.size()) break;
    // The length is little-endian: bytes 0x11 0x00 give 17, the length of "word/document.xml".
    const std::size_t name_len = static_cast<std::size_t>(b[pos + 26]) | (static_cast<std::size_t>(b[pos + 27]) << 8);
    // A name cut off by the end of the buffer is not compared, even if its visible part would
    // match.
    if (pos + 30 + name_len <= text.size() && text.substr(pos + 30, name_len).starts_with(prefix)) return true;
    // Steps past the signature alone, not the whole entry, so the search goes on through the name
    // and the compressed data to the next signature.
    pos += 4;
  }
  return false;
}

// The eight-byte signature shared by all compound files. It can't tell a Word file from an
// installer; cfb_stream does that by stream name, and ole accepts whatever is left.
constexpr std::string_view kCfb = raw("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");

/// A compound file whose directory (as far as the bytes reach) names the stream `name` (UTF-16LE).
bool cfb_stream(Bytes b, std::string_view name) {
  if (!starts(b, kCfb)) return false;
  // Directory names are stored as UTF-16LE, so each ASCII character is followed by a zero byte:
  // "Book" becomes the 8 bytes B 0 o 0 o 0 k 0. This widening is right for ASCII names only.
  std::string wide;
  for (const char c : name) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  // Looks for the name anywhere in the buffer without locating the directory. If the directory
  // lies beyond the bytes supplied, the test fails and the file can still match the generic ole
  // entry.
  return contains(b, wide);
}

/// An ISO base media file whose major brand is one of `brands`.
bool ftyp(Bytes b, std::initializer_list<std::string_view> brands) {
  // The file starts with a 4-byte box size, then "ftyp", then the 4-byte major brand. The length
  // check guards the read of bytes 8 to 11 below. Compatible brands further on are not considered.
  if (!at(b, 4, "ftyp") || b.size() < 12) return false;
  const std::string_view brand(reinterpret_cast<const char*>(b.data()) + 8, 4);
  return std::find(brands.begin(), brands.end(), brand) != brands.end();
}

// Bytes 4 to 7 hold the chunk size, which varies by file, so they are skipped and the form type is
// compared at 8.
bool riff(Bytes b, std::string_view form) { return starts(b, "RIFF") && at(b, 8, form); }

// Matroska and WebM share the EBML signature and differ in their DocType text. The header is not
// parsed; the text has to appear within the first 64 bytes, which keeps a chance occurrence later
// in the media data from counting.
bool ebml_doctype(Bytes b, std::string_view doctype) {
  return starts(b, raw("\x1A\x45\xDF\xA3")) && contains(b, doctype, 64);
}

// ---- the formats, in test order ----

bool wasm(Bytes b) { return starts(b, raw("\x00\x61\x73\x6D\x01\x00\x00\x00")); }
// The literal is split because a hex escape takes in all the hex digits that follow: "\x7FELF"
// would read \x7FE as one escape. The xz signature is split for the same reason, there before a 7.
bool elf(Bytes b) { return starts(b, raw("\x7F" "ELF")); }
bool exe(Bytes b) { return starts(b, "MZ"); }
bool java_class(Bytes b) { return starts(b, raw("\xCA\xFE\xBA\xBE")); }
bool llvm(Bytes b) { return starts(b, raw("BC\xC0\xDE")); }
// Covers the 32-bit and 64-bit magic numbers, each in both byte orders.
bool mach(Bytes b) {
  return starts(b, raw("\xFE\xED\xFA\xCE")) || starts(b, raw("\xFE\xED\xFA\xCF")) ||
         starts(b, raw("\xCE\xFA\xED\xFE")) || starts(b, raw("\xCF\xFA\xED\xFE"));
}
// The signature is followed by a three-digit version and a NUL, so index 7 is the terminator; any
// version is accepted.
bool dex(Bytes b) { return starts(b, raw("dex\n")) && b.size() > 7 && b[7] == 0; }
bool dey(Bytes b) { return starts(b, raw("dey\n")) && b.size() > 7 && b[7] == 0; }
// 0x30 opens a DER sequence and 0x82 says that two length bytes follow. This accepts any such
// structure, not certificates alone, and leaves out sequences whose length is encoded in another
// form.
bool der(Bytes b) { return b.size() > 2 && b[0] == 0x30 && b[1] == 0x82; }
// An object file has no magic number and begins with its machine type, little-endian: 4C 01 is
// 0x014C for x86, 64 86 is 0x8664 for x64 and 64 AA is 0xAA64 for ARM64. Two bytes are weak
// evidence, so chance matches are possible.
bool coff(Bytes b) {
  return starts(b, raw("\x4C\x01")) || starts(b, raw("\x64\x86")) || starts(b, raw("\x64\xAA"));
}
bool pem(Bytes b) { return starts(b, "-----BEGIN "); }
bool epub(Bytes b) { return zip_mimetype(b, "application/epub+zip"); }
bool mobi(Bytes b) { return at(b, 60, "BOOKMOBI"); }
bool jpeg(Bytes b) { return starts(b, raw("\xFF\xD8\xFF")); }
bool jp2(Bytes b) { return starts(b, raw("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A")); }
bool png(Bytes b) { return starts(b, raw("\x89PNG\r\n\x1A\n")); }
bool gif(Bytes b) { return starts(b, "GIF87a") || starts(b, "GIF89a"); }
bool webp(Bytes b) { return riff(b, "WEBP"); }
// "II" marks little-endian and "MM" big-endian data, each followed by the number 42 in that order.
// cr2 builds on this test.
bool tiff_header(Bytes b) { return starts(b, raw("II*\x00")) || starts(b, raw("MM\x00*")); }
// A CR2 file is also a valid TIFF, so this entry must stay ahead of tiff in the table.
bool cr2(Bytes b) { return tiff_header(b) && at(b, 8, "CR"); }
bool tiff(Bytes b) { return tiff_header(b); }
// "BM" is just two letters of text, so more bytes than the 14-byte file header are required as
// well.
bool bmp(Bytes b) { return starts(b, "BM") && b.size() > 14; }
bool jxr(Bytes b) { return starts(b, raw("II\xBC")); }
bool psd(Bytes b) { return starts(b, "8BPS"); }
bool ico(Bytes b) { return starts(b, raw("\x00\x00\x01\x00")); }
bool heif(Bytes b) { return ftyp(b, {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"}); }
bool avif(Bytes b) { return ftyp(b, {"avif", "avis"}); }
// The first form is a bare codestream, the second the boxed container.
bool jxl(Bytes b) {
  return starts(b, raw("\xFF\x0A")) || starts(b, raw("\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0A"));
}
bool ora(Bytes b) { return zip_mimetype(b, "image/openraster"); }
bool djvu(Bytes b) { return starts(b, "AT&TFORM") && at(b, 12, "DJV"); }
bool mp4(Bytes b) {
  return ftyp(b, {"avc1", "dash", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mmp4", "mp41", "mp42", "mp4v",
                  "mp71", "MSNV", "NDAS", "NDSC", "NSDC", "NDSH", "NDSM", "NDSP", "NDSS", "NDXC", "NDXH", "NDXM",
                  "NDXP", "NDXS", "F4V ", "F4P "});
}
bool m4v(Bytes b) { return ftyp(b, {"M4V ", "M4VH", "M4VP"}); }
bool mkv(Bytes b) { return ebml_doctype(b, "matroska"); }
bool webm(Bytes b) { return ebml_doctype(b, "webm"); }
// Besides the "qt  " brand this accepts files that have no ftyp box and begin directly with one of
// the listed atoms, whose name follows a 4-byte size.
bool mov(Bytes b) {
  return ftyp(b, {"qt  "}) || at(b, 4, "moov") || at(b, 4, "mdat") || at(b, 4, "wide") || at(b, 4, "free");
}
bool avi(Bytes b) { return riff(b, "AVI "); }
bool wmv(Bytes b) { return starts(b, raw("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9")); }
bool mpeg(Bytes b) { return starts(b, raw("\x00\x00\x01\xBA")) || starts(b, raw("\x00\x00\x01\xB3")); }
bool flv(Bytes b) { return starts(b, raw("FLV\x01")); }
bool midi(Bytes b) { return starts(b, "MThd"); }
// Either an ID3 tag comes first or the file opens directly on an audio frame, whose sync bits and
// header flags give the three two-byte patterns.
bool mp3(Bytes b) {
  return starts(b, "ID3") || starts(b, raw("\xFF\xFB")) || starts(b, raw("\xFF\xF3")) || starts(b, raw("\xFF\xF2"));
}
bool m4a(Bytes b) { return ftyp(b, {"M4A "}); }
// The first Ogg page header takes 27 bytes plus one segment-table byte, so the first packet starts
// at 28. This must be tested before ogg, which accepts any Ogg stream.
bool opus(Bytes b) { return starts(b, "OggS") && at(b, 28, "OpusHead"); }
bool ogg(Bytes b) { return starts(b, "OggS"); }
bool flac(Bytes b) { return starts(b, "fLaC"); }
bool wav(Bytes b) { return riff(b, "WAVE"); }
bool amr(Bytes b) { return starts(b, "#!AMR\n"); }
bool aac(Bytes b) { return starts(b, raw("\xFF\xF1")) || starts(b, raw("\xFF\xF9")); }
bool aiff(Bytes b) { return starts(b, "FORM") && at(b, 8, "AIFF"); }
bool dsf(Bytes b) { return starts(b, "DSD "); }
bool ape(Bytes b) { return starts(b, "MAC "); }
bool woff(Bytes b) { return starts(b, "wOFF"); }
bool woff2(Bytes b) { return starts(b, "wOF2"); }
// The fifth byte is the high half of the table count, zero for any font with fewer than 256
// tables. It makes the match stricter than the version number alone; otf does the same.
bool ttf(Bytes b) { return starts(b, raw("\x00\x01\x00\x00\x00")); }
bool otf(Bytes b) { return starts(b, raw("OTTO\x00")); }
bool doc(Bytes b) { return cfb_stream(b, "WordDocument"); }
bool docx(Bytes b) { return zip_entry_prefix(b, "word/"); }
// Older workbooks name the stream "Book". The search is case-sensitive, so "Book" isn't found
// inside "Workbook" and both names are needed.
bool xls(Bytes b) { return cfb_stream(b, "Workbook") || cfb_stream(b, "Book"); }
bool xlsx(Bytes b) { return zip_entry_prefix(b, "xl/"); }
bool ppt(Bytes b) { return cfb_stream(b, "PowerPoint Document"); }
bool pptx(Bytes b) { return zip_entry_prefix(b, "ppt/"); }
bool odt(Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.text"); }
bool ods(Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.spreadsheet"); }
bool odp(Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.presentation"); }
bool tar(Bytes b) { return at(b, 257, "ustar"); }
bool par2(Bytes b) { return starts(b, raw("PAR2\x00PKT")); }
// The first signature belongs to the older archive format, the second to RAR 5, which has an extra
// 01 before the final zero.
bool rar(Bytes b) { return starts(b, raw("Rar!\x1A\x07\x00")) || starts(b, raw("Rar!\x1A\x07\x01\x00")); }
bool gz(Bytes b) { return starts(b, raw("\x1F\x8B\x08")); }
bool bz2(Bytes b) { return starts(b, "BZh"); }
bool bz3(Bytes b) { return starts(b, "BZ3v1"); }
bool seven_z(Bytes b) { return starts(b, raw("7z\xBC\xAF\x27\x1C")); }
bool xz(Bytes b) { return starts(b, raw("\xFD" "7zXZ\x00")); }
bool pdf(Bytes b) { return starts(b, "%PDF"); }
// The first letter gives the compression: F for none, C for zlib, Z for LZMA. The size check asks
// for at least one byte after the signature.
bool swf(Bytes b) { return (starts(b, "CWS") || starts(b, "FWS") || starts(b, "ZWS")) && b.size() > 3; }
bool rtf(Bytes b) { return starts(b, "{\\rtf"); }
bool eot(Bytes b) {
  return at(b, 34, "LP") && (at(b, 8, raw("\x02\x00\x01")) || at(b, 8, raw("\x01\x00\x00")) || at(b, 8, raw("\x02\x00\x02")));
}
bool ps(Bytes b) { return starts(b, "%!"); }
bool sqlite(Bytes b) { return starts(b, raw("SQLite format 3\x00")); }
bool nes(Bytes b) { return starts(b, raw("NES\x1A")); }
bool crx(Bytes b) { return starts(b, "Cr24"); }
bool cab(Bytes b) { return starts(b, "MSCF") || starts(b, "ISc("); }
// A Debian package is an ar archive whose first member is "debian-binary", so this entry has to
// precede ar.
bool deb(Bytes b) { return starts(b, "!<arch>\ndebian-binary"); }
bool ar(Bytes b) { return starts(b, "!<arch>"); }
bool compress(Bytes b) { return starts(b, raw("\x1F\xA0")) || starts(b, raw("\x1F\x9D")); }
bool lzip(Bytes b) { return starts(b, "LZIP"); }
bool rpm(Bytes b) { return starts(b, raw("\xED\xAB\xEE\xDB")); }
bool dicom(Bytes b) { return at(b, 128, "DICM"); }
bool zstd(Bytes b) { return starts(b, raw("\x28\xB5\x2F\xFD")); }
bool lz4(Bytes b) { return starts(b, raw("\x04\x22\x4D\x18")); }
// Accepts any compound file, so it must come after doc, xls and ppt. One that none of them
// recognised is reported with the extension "msi".
bool ole(Bytes b) { return starts(b, kCfb); }
// Three ASCII header variants, then the binary magic, octal 070707 or 0x71C7, in both byte orders.
bool cpio(Bytes b) {
  return starts(b, "070707") || starts(b, "070701") || starts(b, "070702") || starts(b, raw("\xC7\x71")) ||
         starts(b, raw("\x71\xC7"));
}
bool html(Bytes b) {
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  // For input that is all whitespace this is 0, so `head` is empty and no tag matches.
  const std::size_t rest = b.size() - i;
  // Sixteen bytes are enough: the longest tag below has 14 characters and one more is needed for
  // the delimiter. Lowercasing makes the comparison ignore case.
  const std::string head = codec::ascii_lower(std::string_view(reinterpret_cast<const char*>(b.data()) + i, std::min<std::size_t>(rest, 16)));
  for (const std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<iframe", "<title",
                                     "<style", "<table", "<div", "<font", "<h1", "<br", "<p", "<a", "<b", "<!--"}) {
    // A tag at the very end of `head` has no following character to check, so it doesn't count;
    // this also guards the index on the next line.
    if (!head.starts_with(tag) || head.size() <= tag.size()) continue;
    const char after = head[tag.size()];
    // The delimiter stops short tags from matching longer words: "<b>" matches "<b", but in
    // "<body>" the character after "<b" is "o", and the match comes from the "<body" entry
    // instead.
    if (after == ' ' || after == '>') return true;
  }
  return false;
}
bool xml(Bytes b) { return starts(b, "<?xml "); }

// Pairs a predicate with the result to report when it returns true.
struct Format {
  bool (*matches)(Bytes);
  Sniffed sniffed;
};

constexpr std::string_view kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr std::string_view kPptx = "application/vnd.openxmlformats-officedocument.presentationml.presentation";

// Order matters, because the first match wins. Specific formats stand before the general ones that
// would also accept them: cr2 before tiff, opus before ogg, the Office and OpenDocument types
// before is_zip, doc, xls and ppt before ole, and deb before ar. Put a new entry above any broader
// signature that covers it. Each MIME text also decides the kind through kind_from_mime, so
// changing one can change what the detectors return.
constexpr Format kFormats[] = {
    {&wasm, {"application/wasm", "wasm"}},
    {&elf, {"application/x-executable", "elf"}},
    {&exe, {"application/vnd.microsoft.portable-executable", "exe"}},
    {&java_class, {"application/java", "class"}},
    {&llvm, {"application/x-llvm", "bc"}},
    {&mach, {"application/x-mach-binary", "mach"}},
    {&dex, {"application/vnd.android.dex", "dex"}},
    {&dey, {"application/vnd.android.dey", "dey"}},
    {&der, {"application/x-x509-ca-cert", "der"}},
    {&coff, {"application/x-executable", "obj"}},
    {&pem, {"application/x-x509-ca-cert", "pem"}},
    {&epub, {"application/epub+zip", "epub"}},
    {&mobi, {"application/x-mobipocket-ebook", "mobi"}},
    {&jpeg, {"image/jpeg", "jpg"}},
    {&jp2, {"image/jp2", "jp2"}},
    {&png, {"image/png", "png"}},
    {&gif, {"image/gif", "gif"}},
    {&webp, {"image/webp", "webp"}},
    {&cr2, {"image/x-canon-cr2", "cr2"}},
    {&tiff, {"image/tiff", "tif"}},
    {&bmp, {"image/bmp", "bmp"}},
    {&jxr, {"image/vnd.ms-photo", "jxr"}},
    {&psd, {"image/vnd.adobe.photoshop", "psd"}},
    {&ico, {"image/vnd.microsoft.icon", "ico"}},
    {&heif, {"image/heif", "heif"}},
    {&avif, {"image/avif", "avif"}},
    {&jxl, {"image/jxl", "jxl"}},
    {&ora, {"image/openraster", "ora"}},
    {&djvu, {"image/vnd.djvu", "djvu"}},
    {&mp4, {"video/mp4", "mp4"}},
    {&m4v, {"video/x-m4v", "m4v"}},
    {&mkv, {"video/x-matroska", "mkv"}},
    {&webm, {"video/webm", "webm"}},
    {&mov, {"video/quicktime", "mov"}},
    {&avi, {"video/x-msvideo", "avi"}},
    {&wmv, {"video/x-ms-wmv", "wmv"}},
    {&mpeg, {"video/mpeg", "mpg"}},
    {&flv, {"video/x-flv", "flv"}},
    {&midi, {"audio/midi", "mid"}},
    {&mp3, {"audio/mpeg", "mp3"}},
    {&m4a, {"audio/m4a", "m4a"}},
    {&opus, {"audio/opus", "opus"}},
    {&ogg, {"audio/ogg", "ogg"}},
    {&flac, {"audio/x-flac", "flac"}},
    {&wav, {"audio/x-wav", "wav"}},
    {&amr, {"audio/amr", "amr"}},
    {&aac, {"audio/aac", "aac"}},
    {&aiff, {"audio/x-aiff", "aiff"}},
    {&dsf, {"audio/x-dsf", "dsf"}},
    {&ape, {"audio/x-ape", "ape"}},
    {&woff, {"application/font-woff", "woff"}},
    {&woff2, {"application/font-woff", "woff2"}},
    {&ttf, {"application/font-sfnt", "ttf"}},
    {&otf, {"application/font-sfnt", "otf"}},
    {&doc, {"application/msword", "doc"}},
    {&docx, {kDocx, "docx"}},
    {&xls, {"application/vnd.ms-excel", "xls"}},
    {&xlsx, {kXlsx, "xlsx"}},
    {&ppt, {"application/vnd.ms-powerpoint", "ppt"}},
    {&pptx, {kPptx, "pptx"}},
    {&odt, {"application/vnd.oasis.opendocument.text", "odt"}},
    {&ods, {"application/vnd.oasis.opendocument.spreadsheet", "ods"}},
    {&odp, {"application/vnd.oasis.opendocument.presentation", "odp"}},
    {&epub, {"application/epub+zip", "epub"}},
    {&is_zip, {"application/zip", "zip"}},
    {&tar, {"application/x-tar", "tar"}},
    {&par2, {"application/x-par2", "par2"}},
    {&rar, {"application/vnd.rar", "rar"}},
    {&gz, {"application/gzip", "gz"}},
    {&bz2, {"application/x-bzip2", "bz2"}},
    {&bz3, {"application/vnd.bzip3", "bz3"}},
    {&seven_z, {"application/x-7z-compressed", "7z"}},
    {&xz, {"application/x-xz", "xz"}},
    {&pdf, {"application/pdf", "pdf"}},
    {&swf, {"application/x-shockwave-flash", "swf"}},
    {&rtf, {"application/rtf", "rtf"}},
    {&eot, {"application/octet-stream", "eot"}},
    {&ps, {"application/postscript", "ps"}},
    {&sqlite, {"application/vnd.sqlite3", "sqlite"}},
    {&nes, {"application/x-nintendo-nes-rom", "nes"}},
    {&crx, {"application/x-google-chrome-extension", "crx"}},
    {&cab, {"application/vnd.ms-cab-compressed", "cab"}},
    {&deb, {"application/vnd.debian.binary-package", "deb"}},
    {&ar, {"application/x-unix-archive", "ar"}},
    {&compress, {"application/x-compress", "Z"}},
    {&lzip, {"application/x-lzip", "lz"}},
    {&rpm, {"application/x-rpm", "rpm"}},
    {&dicom, {"application/dicom", "dcm"}},
    {&zstd, {"application/zstd", "zst"}},
    {&lz4, {"application/x-lz4", "lz4"}},
    {&ole, {"application/x-ole-storage", "msi"}},
    {&cpio, {"application/x-cpio", "cpio"}},
    {&html, {"text/html", "html"}},
    {&xml, {"text/xml", "xml"}},
};

// Exact, case-sensitive comparison, so callers pass lowercased text and the lists hold lowercase
// entries.
template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

constexpr std::array<std::string_view, 10> kDocumentSubtypes = {
    "pdf", "rtf", "msword", "epub+zip", "vnd.oasis.opendocument.text", "vnd.oasis.opendocument.spreadsheet",
    "vnd.oasis.opendocument.presentation", "vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "vnd.openxmlformats-officedocument.wordprocessingml.document",
    "vnd.openxmlformats-officedocument.presentationml.presentation"};
constexpr std::array<std::string_view, 9> kDataSubtypes = {"json",  "yaml",      "toml",
                                                           "x-yaml", "x-toml",   "ld+json",
                                                           "x-parquet", "vnd.apache.arrow.file", "vnd.apache.arrow.stream"};
constexpr std::array<std::string_view, 8> kArchiveSubtypes = {"zip",     "gzip",    "x-tar",           "x-bzip",
                                                              "x-bzip2", "vnd.rar", "x-7z-compressed", "x-zip-compressed"};
// "vnd.ms-pki.stl" also contains the model marker "stl". It counts as Cad because kind_from_mime
// checks this list before the markers.
constexpr std::array<std::string_view, 11> kCadSubtypes = {"iges",   "step",  "acad",    "x-dxf",   "x-dwg",
                                                           "x-step", "x-iges", "x-acad", "vnd.dwg", "vnd.dxf",
                                                           "vnd.ms-pki.stl"};
// Matched as substrings, unlike the lists above, so vendor spellings are covered: "vnd.usdz+zip"
// contains "usdz" and becomes a ThreeDModel.
constexpr std::array<std::string_view, 6> kModelMarkers = {"gltf", "ply", "usdz", "fbx", "obj", "stl"};

struct ExtensionKind {
  std::string_view extension;
  ContentKind kind;
};

// Entries are lowercase and have no dot, as kind_from_extension lowercases its argument and
// compares for equality. Only the last extension of a name arrives here, so "a.tar.gz" is looked
// up as "gz".
constexpr ExtensionKind kExtensions[] = {
    {"png", ContentKind::Image},   {"jpg", ContentKind::Image},    {"jpeg", ContentKind::Image},
    {"gif", ContentKind::Image},   {"webp", ContentKind::Image},   {"bmp", ContentKind::Image},
    {"svg", ContentKind::Image},   {"ico", ContentKind::Image},    {"tif", ContentKind::Image},
    {"tiff", ContentKind::Image},  {"avif", ContentKind::Image},   {"heic", ContentKind::Image},
    {"heif", ContentKind::Image},  {"mp3", ContentKind::Audio},    {"wav", ContentKind::Audio},
    {"ogg", ContentKind::Audio},   {"aac", ContentKind::Audio},    {"m4a", ContentKind::Audio},
    {"wma", ContentKind::Audio},   {"flac", ContentKind::Audio},   {"opus", ContentKind::Audio},
    {"mp4", ContentKind::Video},   {"mov", ContentKind::Video},    {"mkv", ContentKind::Video},
    {"avi", ContentKind::Video},   {"wmv", ContentKind::Video},    {"flv", ContentKind::Video},
    {"m4v", ContentKind::Video},   {"webm", ContentKind::Video},   {"pdf", ContentKind::Document},
    {"doc", ContentKind::Document}, {"docx", ContentKind::Document}, {"ppt", ContentKind::Document},
    {"pptx", ContentKind::Document}, {"xls", ContentKind::Document}, {"xlsx", ContentKind::Document},
    {"odt", ContentKind::Document}, {"ods", ContentKind::Document}, {"odp", ContentKind::Document},
    {"rtf", ContentKind::Document}, {"txt", ContentKind::Document}, {"htm", ContentKind::Document},
    {"html", ContentKind::Document}, {"epub", ContentKind::Document}, {"md", ContentKind::Document},
    {"markdown", ContentKind::Document}, {"glb", ContentKind::ThreeDModel}, {"gltf", ContentKind::ThreeDModel},
    {"obj", ContentKind::ThreeDModel}, {"fbx", ContentKind::ThreeDModel}, {"usd", ContentKind::ThreeDModel},
    {"usdz", ContentKind::ThreeDModel}, {"stl", ContentKind::ThreeDModel}, {"ply", ContentKind::ThreeDModel},
    {"dae", ContentKind::ThreeDModel}, {"3ds", ContentKind::ThreeDModel}, {"abc", ContentKind::ThreeDModel},
    {"blend", ContentKind::ThreeDModel}, {"stp", ContentKind::Cad},   {"step", ContentKind::Cad},
    {"igs", ContentKind::Cad},     {"iges", ContentKind::Cad},     {"dwg", ContentKind::Cad},
    {"dxf", ContentKind::Cad},     {"sat", ContentKind::Cad},      {"x_t", ContentKind::Cad},
    {"x_b", ContentKind::Cad},     {"ipt", ContentKind::Cad},      {"iam", ContentKind::Cad},
    {"prt", ContentKind::Cad},     {"asm", ContentKind::Cad},      {"sldprt", ContentKind::Cad},
    {"sldasm", ContentKind::Cad},  {"zip", ContentKind::Archive},  {"tar", ContentKind::Archive},
    {"tgz", ContentKind::Archive}, {"gz", ContentKind::Archive},   {"bz2", ContentKind::Archive},
    {"xz", ContentKind::Archive},  {"7z", ContentKind::Archive},   {"rar", ContentKind::Archive},
    {"zst", ContentKind::Archive}, {"ttf", ContentKind::Font},     {"otf", ContentKind::Font},
    {"eot", ContentKind::Font},    {"woff", ContentKind::Font},    {"woff2", ContentKind::Font},
    {"c", ContentKind::Code},      {"h", ContentKind::Code},       {"rs", ContentKind::Code},
    {"py", ContentKind::Code},     {"js", ContentKind::Code},      {"ts", ContentKind::Code},
    {"go", ContentKind::Code},     {"cc", ContentKind::Code},      {"hh", ContentKind::Code},
    {"cs", ContentKind::Code},     {"rb", ContentKind::Code},      {"kt", ContentKind::Code},
    {"sh", ContentKind::Code},     {"tsx", ContentKind::Code},     {"jsx", ContentKind::Code},
    {"cpp", ContentKind::Code},    {"cxx", ContentKind::Code},     {"hpp", ContentKind::Code},
    {"php", ContentKind::Code},    {"lua", ContentKind::Code},     {"zsh", ContentKind::Code},
    {"ps1", ContentKind::Code},    {"sql", ContentKind::Code},     {"vue", ContentKind::Code},
    {"java", ContentKind::Code},   {"bash", ContentKind::Code},    {"fish", ContentKind::Code},
    {"swift", ContentKind::Code},  {"scala", ContentKind::Code},   {"astro", ContentKind::Code},
    {"svelte", ContentKind::Code}, {"yml", ContentKind::Data},     {"csv", ContentKind::Data},
    {"tsv", ContentKind::Data},    {"ipc", ContentKind::Data},     {"xml", ContentKind::Data},
    {"json", ContentKind::Data},   {"yaml", ContentKind::Data},    {"toml", ContentKind::Data},
    {"jsonl", ContentKind::Data},  {"arrow", ContentKind::Data},   {"ndjson", ContentKind::Data},
    {"parquet", ContentKind::Data}, {"feather", ContentKind::Data},
};

struct MimeExtension {
  std::string_view mime;
  std::string_view extension;
};
// Keys are full lowercase MIME texts, with aliases listed separately: "audio/x-wav" is the
// spelling sniff reports, "audio/wav" a common declared one. This table is independent of the
// extensions held in kFormats.
constexpr MimeExtension kWriteExtensions[] = {
    {"image/png", "png"},        {"image/jpeg", "jpg"},         {"image/gif", "gif"},     {"image/webp", "webp"},
    {"image/svg+xml", "svg"},    {"audio/mpeg", "mp3"},         {"audio/mp3", "mp3"},     {"audio/wav", "wav"},
    {"audio/x-wav", "wav"},      {"audio/ogg", "ogg"},          {"audio/flac", "flac"},   {"video/mp4", "mp4"},
    {"video/webm", "webm"},      {"model/gltf-binary", "glb"},  {"model/gltf+json", "gltf"},
    {"application/pdf", "pdf"},  {"application/zip", "zip"},    {"application/json", "json"},
};

/// The first signature that matches, when its MIME names a kind; a first match that names no kind
/// ends the sniffing.
std::optional<Detected> sniff_kind(Bytes bytes) {
  const std::optional<Sniffed> sniffed = sniff(bytes);
  if (!sniffed) return std::nullopt;
  const ContentKind kind = kind_from_mime(sniffed->mime);
  // A recognised format can still have no kind. WOFF data is sniffed as "application/font-woff",
  // which kind_from_mime maps to Other, so the result is nullopt and the caller goes on to the
  // extension, where "woff" gives Font.
  if (kind == ContentKind::Other) return std::nullopt;
  // Copies the static text into an owned string, as Detected holds its MIME by value.
  return Detected{kind, std::string(sniffed->mime)};
}

// A name ending in "/" gives an empty component, for which extension_of then finds no dot.
std::string_view last_component(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::optional<Sniffed> sniff(std::span<const std::uint8_t> bytes) {
  for (const Format& format : kFormats) {
    // The predicates check lengths themselves, so empty or very short input is fine here. The
    // returned views refer to string literals and stay valid for the whole program.
    if (format.matches(bytes)) return format.sniffed;
  }
  return std::nullopt;
}

ContentKind kind_from_mime(std::string_view mime) {
  // `type` and `subtype` below are views into this string, so it must stay alive and unchanged
  // until the function returns.
  const std::string lower = codec::ascii_lower(mime);
  const std::size_t slash = lower.find('/');
  // Without a slash, `slash` is npos and the whole text becomes the type, so a bare "image" still
  // gives Image.
  const std::string_view type = std::string_view(lower).substr(0, slash);
  // Parameters are not cut off. "application/json; charset=utf-8" has the subtype "json;
  // charset=utf-8", matches no list and ends as Other, whereas "image/png; q=1" is still Image
  // because the type alone decides.
  const std::string_view subtype = slash == std::string::npos ? std::string_view() : std::string_view(lower).substr(slash + 1);
  if (type == "font") return ContentKind::Font;
  if (type == "text") {
    if (subtype == "rtf" || subtype == "html" || subtype == "markdown" || subtype == "richtext") return ContentKind::Document;
    if (subtype == "csv" || subtype == "tab-separated-values") return ContentKind::Data;
    // Every other text type counts as Code, "text/plain" and "text/xml" included. The extension
    // route can differ: "txt" gives Document and "xml" gives Data.
    return ContentKind::Code;
  }
  if (type == "image") return ContentKind::Image;
  if (type == "audio") return ContentKind::Audio;
  if (type == "video") return ContentKind::Video;
  if (type == "model") return ContentKind::ThreeDModel;
  if (type != "application") return ContentKind::Other;
  // The exact lists come before the substring search for model markers, so a listed subtype keeps
  // its kind even if it contains a marker.
  if (one_of(subtype, kDocumentSubtypes)) return ContentKind::Document;
  if (one_of(subtype, kDataSubtypes)) return ContentKind::Data;
  if (one_of(subtype, kArchiveSubtypes)) return ContentKind::Archive;
  if (one_of(subtype, kCadSubtypes)) return ContentKind::Cad;
  if (subtype == "vnd.ms-fontobject") return ContentKind::Font;
  if (subtype == "octet-stream") return ContentKind::Other;
  for (const std::string_view marker : kModelMarkers) {
    if (subtype.find(marker) != std::string_view::npos) return ContentKind::ThreeDModel;
  }
  return ContentKind::Other;
}

ContentKind kind_from_extension(std::string_view extension) {
  const std::string lower = codec::ascii_lower(extension);
  for (const ExtensionKind& entry : kExtensions) {
    if (entry.extension == lower) return entry.kind;
  }
  return ContentKind::Other;
}

// The returned view points into the storage behind `name`, so that must outlive the result.
// "src.d/.bashrc" has none, and "archive.tar.gz" gives "gz".
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::string_view component = last_component(name);
  // Needed because the last dot of ".." is at index 1, which would pass the check below and give
  // an empty extension.
  if (component == "..") return std::nullopt;
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return component.substr(dot + 1);
}

Detected detect_kind_and_mime(std::optional<std::span<const std::uint8_t>> bytes,
                              const std::optional<std::string>& declared_mime,
                              const std::optional<std::string>& file_name) {
  if (declared_mime) {
    const ContentKind kind = kind_from_mime(*declared_mime);
    // A declared type that names a kind wins without the bytes being examined, and is returned as
    // written. One such as "application/octet-stream" names none and falls through.
    if (kind != ContentKind::Other) return Detected{kind, declared_mime};
  }
  if (bytes && !bytes->empty()) {
    // Here the sniffed MIME replaces the declared one: "application/octet-stream" with PNG bytes
    // gives Image and "image/png".
    if (std::optional<Detected> sniffed = sniff_kind(*bytes)) return std::move(*sniffed);
  }
  if (file_name) {
    if (const std::optional<std::string_view> extension = extension_of(*file_name)) {
      const ContentKind kind = kind_from_extension(*extension);
      // An extension supplies a kind but no MIME type, so the declared one is kept:
      // "application/octet-stream" with unrecognised bytes and "a.csv" gives Data with
      // "application/octet-stream".
      if (kind != ContentKind::Other) return Detected{kind, declared_mime};
    }
  }
  return Detected{ContentKind::Other, declared_mime};
}

Detected detect_from_path(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_CLOEXEC keeps the
  // descriptor out of programs started by a concurrent exec. A failed open skips to the extension.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    // Left uninitialised; only the first `got` bytes are passed on.
    std::array<std::uint8_t, 8192> head;
    ssize_t got;
    // Repeats only when a signal interrupted the read. One successful read is enough, even if it
    // returns fewer bytes than asked for; the predicates then work on the shorter input.
    do {
      got = ::read(fd, head.data(), head.size());
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    // Zero means an empty file and a negative value a failed read, as for a directory. Both go on
    // to the extension.
    if (got > 0) {
      if (std::optional<Detected> sniffed = sniff_kind(std::span(head.data(), static_cast<std::size_t>(got)))) {
        return std::move(*sniffed);
      }
    }
  }
  // native() returns a reference to the string inside `path`, so the view stays valid for this
  // block.
  if (const std::optional<std::string_view> extension = extension_of(path.native())) {
    const ContentKind kind = kind_from_extension(*extension);
    if (kind != ContentKind::Other) return Detected{kind, std::nullopt};
  }
  return Detected{ContentKind::Other, std::nullopt};
}

std::optional<std::string_view> extension_for_mime(std::string_view mime) {
  const std::string lower = codec::ascii_lower(mime);
  for (const MimeExtension& entry : kWriteExtensions) {
    // The whole MIME text must match, so one with parameters or an unlisted type yields nullopt.
    if (entry.mime == lower) return entry.extension;
  }
  return std::nullopt;
}

}  // namespace ploven::llm::detect
