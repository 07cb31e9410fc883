/*
 * Takes content stores through their whole cycle: a body goes in with put, and the handle that
 * comes back drives resolve, fetch_bytes, fetch_stream, metadata and remove, with results compared
 * to exact values and error texts. The first tests cover what the stores share, including the
 * defaults as seen through a store built from callbacks. The in-memory tests then pin that
 * references are kept unread, and the local-file tests that bytes become files under a root while
 * registered paths stay where they are. Tests that touch the disk declare their TempDir before the
 * store, so the directory outlives it.
 */
#include "llm/content/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/content/stores/custom.h"
#include "llm/content/stores/in_memory.h"
#include "llm/content/stores/local_file.h"
#include "llm/tests/support/content_streams.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/temp_dir.h"

namespace ploven::llm::content {
namespace {

using testing::error_text;
using testing::stream_of;
using testing::Bytes;
using testing::bytes_of;
using testing::drain_chunks;
using testing::kPng;
using testing::put;


using test_support::TempDir;


// One data item of a stream; an item can also be a ServiceError, as in the failing-stream test.
StreamItem chunk(std::string_view text) { return Chunk(bytes_of(text)); }

// Drops the chunk boundaries, so a comparison with the source checks content and order without
// depending on where the reads were split.
Bytes joined(const std::vector<Bytes>& chunks) {
  Bytes out;
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}


// ---- the interface's shared parts ----

TEST(ContentStoreInterface, ContentIdsAndInternalErrors) {
  const std::string a = new_content_id();
  const std::string b = new_content_id();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    // 23 is the 7 characters of "ploven_" plus 16 hex digits. Digit 12 of those is the version
    // digit of a random UUID, hence the fixed '4'. This is an ASSERT because id[19] is read next
    // without a bounds check.
    ASSERT_EQ(id.size(), 23u);
    EXPECT_TRUE(id.starts_with("ploven_"));
    EXPECT_EQ(id[7 + 12], '4');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  }
  EXPECT_STREQ(internal_error("x").what(), "request failed: internal: x");
}

TEST(ContentStoreInterface, SingleChunkStreamYieldsOneChunkEvenWhenEmpty) {
  // The expected value is a vector holding one empty chunk, not an empty vector.
  EXPECT_EQ(drain_chunks(single_chunk_stream({})), (std::vector<Bytes>{Bytes{}}));
  EXPECT_EQ(drain_chunks(single_chunk_stream(Bytes(10, 7))), (std::vector<Bytes>{Bytes(10, 7)}));
}

TEST(ContentStoreInterface, CollectCapsTheReservationFromAnAnnouncedSize) {
  // The announced size may be far from the truth. Reserving UINT64_MAX bytes would throw, so
  // collect has to cap the reservation and let the vector grow with the 3 bytes that really
  // arrive.
  const Bytes out = rt::block_on(collect(stream_of({chunk("abc")}), UINT64_MAX));
  EXPECT_EQ(out, bytes_of("abc"));
  EXPECT_LE(out.capacity(), kMaxReserve);
}

TEST(ContentStoreInterface, StreamChannelIsBoundedAndEndsWhenEitherSideGoes) {
  rt::block_on([]() -> rt::Task<void> {
    std::pair<StreamSender, StreamReceiver> channel = stream_channel();
    StreamSender& tx = channel.first;
    StreamReceiver& rx = channel.second;
    // Four items fit while nobody is receiving; if the channel held fewer, this loop would never
    // finish.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await tx.send(chunk("x")));
    // The fifth send waits for room; taking one item makes room.
    auto sender = std::make_shared<StreamSender>(std::move(tx));
    // The sender comes in as a parameter, not a capture: parameters are copied into the coroutine
    // frame, so the spawned task keeps the sender alive by itself. The string_view stays valid
    // because the callers pass literals.
    auto send_one = [](std::shared_ptr<StreamSender> to, std::string_view text) -> rt::Task<bool> {
      co_return co_await to->send(chunk(text));
    };
    auto fifth = rt::spawn(send_one(sender, "y"));
    EXPECT_TRUE(co_await rx.recv());
    EXPECT_TRUE(co_await fifth);
    // Five items went in and one is out, so four receives empty the channel. The sender is still
    // alive, so try_recv comes back with nothing because the queue is empty, not because the
    // stream ended.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await rx.recv());
    EXPECT_FALSE(rx.try_recv());
    // A producer waiting for room learns that the receiver is gone.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await sender->send(chunk("z")));
    // The channel is full again, so this send can finish only when room appears or the receiver
    // goes. Destroying the receiver in the scope below has to wake it with false; otherwise the
    // co_await after it would hang.
    auto blocked = rt::spawn(send_one(sender, "w"));
    { StreamReceiver dropped = std::move(rx); }
    EXPECT_FALSE(co_await blocked);
  }());
}

TEST(ContentStoreInterface, DefaultsGoThroughResolveAndFetchBytes) {
  // Counts calls to show that the default metadata goes through resolve. The callback captures it
  // by reference, so it is declared before the store and outlives it.
  std::atomic<int> resolves{0};
  auto store = CustomContentStore::builder("c")
                   .put([](ContentBody, ContentHint) -> rt::Task<ContentHandle> { co_return ContentHandle{}; })
                   .resolve([&](ContentHandle h) -> rt::Task<ImageSource> {
                     ++resolves;
                     if (h.id == "bad") throw ServiceError::unsupported("no");
                     co_return ImageSource::url("u");
                   })
                   .fetch_bytes([](ContentHandle h) -> rt::Task<Bytes> {
                     if (h.id == "bad") throw ServiceError::auth("k");
                     co_return Bytes(5, 1);
                   })
                   .build();
  const ContentHandle handle{"h", ContentKind::Video, "video/mp4", 99, "clip"};
  // The handle's own fields come back, whatever the store would say.
  EXPECT_EQ(rt::block_on(store->metadata(handle)), (ContentMetadata{ContentKind::Video, "video/mp4", 99, "clip"}));
  // The one call came from metadata: the default runs resolve so that its error can surface, as
  // the bad handle shows next, but does not use the source it returns.
  EXPECT_EQ(resolves.load(), 1);
  const ContentHandle bad{"bad", ContentKind::Other, {}, {}, {}};
  EXPECT_EQ(error_text([&] { rt::block_on(store->metadata(bad)); }), "unsupported: no");
  // The default fetch_stream wraps the result of fetch_bytes, so five bytes arrive as one chunk.
  // An error from fetch_bytes is thrown by the call itself and is not delivered as a stream item.
  EXPECT_EQ(drain_chunks(rt::block_on(store->fetch_stream(handle))), (std::vector<Bytes>{Bytes(5, 1)}));
  EXPECT_EQ(error_text([&] { rt::block_on(store->fetch_stream(bad)); }), "authentication failed: k");
  rt::block_on(store->remove(handle));  // no delete callback: nothing to do
  EXPECT_EQ(store->debug(), "CustomContentStore { name: \"c\", .. }");
}

TEST(CustomContentStore, BuilderNamesTheFirstMissingCallback) {
  auto put = [](ContentBody, ContentHint) -> rt::Task<ContentHandle> { co_return ContentHandle{}; };
  auto resolve = [](ContentHandle) -> rt::Task<ImageSource> { co_return ImageSource::url("u"); };
  // build checks put, resolve and fetch_bytes in that order and stops at the first gap, so
  // supplying one more callback per step moves the message on by one.
  EXPECT_EQ(error_text([] { CustomContentStore::builder("x").build(); }),
            "request failed: CustomContentStore::builder: missing `put` callback");
  EXPECT_EQ(error_text([&] { CustomContentStore::builder("x").put(put).build(); }),
            "request failed: CustomContentStore::builder: missing `resolve` callback");
  EXPECT_EQ(error_text([&] { CustomContentStore::builder("x").put(put).resolve(resolve).build(); }),
            "request failed: CustomContentStore::builder: missing `fetch_bytes` callback");
}

// ---- the in-memory store ----

TEST(InMemoryContentStore, KeepsReferencesWithoutReadingThem) {
  InMemoryContentStore store;
  // The kind hint decides the kind although the bytes are a PNG, and no MIME type is derived from
  // them either: mime_type stays unset.
  const ContentHandle doc = put(store, {ContentBody::Bytes{kPng}}, {.kind_hint = ContentKind::Document});
  EXPECT_EQ(doc.kind, ContentKind::Document);
  EXPECT_EQ(doc.mime_type, std::nullopt);

  const ContentHandle empty = put(store, {ContentBody::Bytes{}});
  EXPECT_EQ(empty.byte_size, 0u);
  EXPECT_EQ(rt::block_on(store.resolve(empty)), ImageSource::base64(""));
  EXPECT_EQ(drain_chunks(rt::block_on(store.fetch_stream(empty))), (std::vector<Bytes>{Bytes{}}));

  // Nothing is fetched for a URL, so the size is the caller's hint of 42 and the kind follows from
  // the .mp4 ending.
  const ContentHandle url = put(store, {ContentBody::Url{"https://x/y/clip.mp4"}}, {.byte_size = 42});
  EXPECT_EQ(url.byte_size, 42u);
  EXPECT_EQ(url.kind, ContentKind::Video);
  EXPECT_EQ(rt::block_on(store.resolve(url)), ImageSource::url("https://x/y/clip.mp4"));
  const std::string unsupported =
      "unsupported: InMemoryContentStore::fetch_bytes only supports inline-bytes records; use a store that knows how "
      "to materialize URL / file / provider-file refs";
  // There are no bytes at hand for a URL record. Both ways of reading fail with the same text, so
  // the message names fetch_bytes even when fetch_stream was called.
  EXPECT_EQ(error_text([&] { rt::block_on(store.fetch_bytes(url)); }), unsupported);
  EXPECT_EQ(error_text([&] { rt::block_on(store.fetch_stream(url)); }), unsupported);

  // put and resolve succeed although the file does not exist, because the path is recorded and not
  // opened. The kind comes from the .mp3 ending.
  const ContentHandle missing_file = put(store, {ContentBody::LocalPath{"/nowhere/track.mp3"}});
  EXPECT_EQ(missing_file.kind, ContentKind::Audio);
  EXPECT_EQ(rt::block_on(store.resolve(missing_file)), ImageSource::file("/nowhere/track.mp3"));

  // "files/1" has no extension to go by, so the kind falls back to Other.
  const ContentHandle remote = put(store, {ContentBody::ProviderFile{ProviderId::Gemini, "files/1"}});
  EXPECT_EQ(remote.kind, ContentKind::Other);
  EXPECT_EQ(rt::block_on(store.resolve(remote)), (ImageSource{source::ProviderFile{ProviderId::Gemini, "files/1"}}));

  // metadata reports what was stored, not what the caller's copy says.
  ContentHandle altered = doc;
  altered.kind = ContentKind::Font;
  altered.display_name = "changed";
  EXPECT_EQ(rt::block_on(store.metadata(altered)), (ContentMetadata{ContentKind::Document, std::nullopt, kPng.size(), std::nullopt}));
}

// ---- the local-file store ----

TEST(LocalFileContentStore, WritesPrivateFilesNamedByIdAndExtension) {
  TempDir dir;
  // Two missing levels above the root show that the constructor creates parent directories as
  // well.
  const auto root = dir.path() / "a" / "b" / "root";
  LocalFileContentStore store(root);
  EXPECT_TRUE(std::filesystem::is_directory(root));
  LocalFileContentStore again(root);  // an existing root is fine

  // No hint is given, so the .png extension can come from the bytes alone.
  const ContentHandle png = put(store, {ContentBody::Bytes{kPng}});
  const auto path = root / (png.id + ".png");
  EXPECT_EQ(rt::block_on(store.resolve(png)), ImageSource::file(path.native()));
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file-type bits of st_mode; what remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Case is ignored when the MIME type picks the extension, .jpg here, but the handle keeps the
  // caller's spelling.
  const ContentHandle jpeg = put(store, {ContentBody::Bytes{bytes_of("x")}}, {.mime_type = "IMAGE/JPEG"});
  EXPECT_EQ(jpeg.mime_type, "IMAGE/JPEG");
  EXPECT_TRUE(std::filesystem::exists(root / (jpeg.id + ".jpg")));
  // With no MIME type given and plain text as content, the extension is taken from the display
  // name.
  const ContentHandle notes = put(store, {ContentBody::Bytes{bytes_of("# hi")}}, {.display_name = "notes.md"});
  EXPECT_TRUE(std::filesystem::exists(root / (notes.id + ".md")));
  // A display name cannot steer the file out of the root: only its last extension is used.
  const ContentHandle sneaky =
      put(store, {ContentBody::Bytes{bytes_of("x")}}, {.display_name = "../../../etc/passwd.x/../evil.sh"});
  EXPECT_TRUE(std::filesystem::exists(root / (sneaky.id + ".sh")));

  // The stream announces no size, so the 3 is counted from what arrives. With no hint and no
  // recognised type, the file is named by the bare id.
  const ContentHandle streamed = put(store, {ContentBody::Stream{stream_of({chunk("abc")}), std::nullopt}});
  EXPECT_EQ(streamed.kind, ContentKind::Other);
  EXPECT_EQ(streamed.mime_type, std::nullopt);
  EXPECT_EQ(streamed.byte_size, 3u);
  EXPECT_TRUE(std::filesystem::exists(root / streamed.id));

  // Deleting removes the store's own file.
  rt::block_on(store.remove(png));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Another store over the same root knows none of these handles.
  EXPECT_EQ(error_text([&] { rt::block_on(again.resolve(jpeg)); }),
            "request failed: internal: LocalFileContentStore: handle '" + jpeg.id + "' not found");
}

TEST(LocalFileContentStore, AFailedStreamLeavesNoFileBehind) {
  TempDir dir;
  LocalFileContentStore store(dir.path());
  // A chunk arrives before the error, so the store already has data in hand when it fails. The
  // stream's own timeout must reach the caller unchanged, and the empty root also rules out a
  // leftover temporary file.
  EXPECT_EQ(error_text([&] {
              put(store, {ContentBody::Stream{stream_of({chunk("partial"), ServiceError::timeout(1)}), std::nullopt}});
            }),
            "timed out after 1ms");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(LocalFileContentStore, RegisteredFilesAreReadButNeverDeleted) {
  TempDir dir;
  LocalFileContentStore store(dir.path() / "root");
  const auto mine = dir.write("mine.txt", "hello");
  // The path is registered, not copied: name, size and kind are taken from the file it points to,
  // and the root stays empty.
  const ContentHandle handle = put(store, {ContentBody::LocalPath{mine}});
  EXPECT_EQ(handle.display_name, "mine.txt");
  EXPECT_EQ(handle.byte_size, 5u);
  EXPECT_EQ(handle.kind, ContentKind::Document);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "root"));
  EXPECT_EQ(rt::block_on(store.fetch_bytes(handle)), bytes_of("hello"));
  // The file belongs to the caller, so remove must leave it in place, unlike a file the store
  // wrote itself.
  rt::block_on(store.remove(handle));
  EXPECT_TRUE(std::filesystem::exists(mine));

  // put accepts a path with no file behind it and falls back to the hinted size. The failure
  // appears on reading: fetch_bytes reports a failed read, while fetch_stream throws a failed open
  // from the call, before there is a stream.
  const ContentHandle missing = put(store, {ContentBody::LocalPath{dir.path() / "gone.bin"}}, {.byte_size = 7});
  EXPECT_EQ(missing.byte_size, 7u);
  EXPECT_TRUE(error_text([&] { rt::block_on(store.fetch_bytes(missing)); })
                  .starts_with("request failed: LocalFileContentStore: read failed for '" + (dir.path() / "gone.bin").native() +
                               "': No such file or directory"));
  EXPECT_TRUE(error_text([&] { rt::block_on(store.fetch_stream(missing)); })
                  .starts_with("request failed: LocalFileContentStore: failed to open '"));
}

// Content the page cache does not hold (dropped from it after the write) is read on the blocking pool,
// with the same chunks in the same order.
TEST(LocalFileContentStore, StreamsWhatThePageCacheDoesNotHold) {
  TempDir dir;
  LocalFileContentStore store(dir.path() / "root");
  // The extra 77 bytes put the end of the file inside a page instead of on a page boundary.
  Bytes big(3 * 1024 * 1024 + 77);
  // The first term repeats every 256 bytes, so the second is added to tell neighbouring 4096-byte
  // pages apart: byte 0 is 0, while byte 4096 is 0 + 1 = 1. A page delivered in its neighbour's
  // place would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  const auto path = dir.path() / "cold.bin";
  {
    // The enclosing scope closes the stream, which flushes its buffer, before the file is opened
    // again below.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  }
  // The sync comes before the advice because dirty pages are not dropped from the cache. Offset 0
  // with length 0 means the whole file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  const ContentHandle handle = put(store, {ContentBody::LocalPath{path}});
  const auto chunks = drain_chunks(rt::block_on(store.fetch_stream(handle)));
  for (const Bytes& c : chunks) EXPECT_LE(c.size(), LocalFileContentStore::kChunkSize);
  EXPECT_EQ(joined(chunks), big);
}

// A file that opens but cannot be read (a directory): the stream's one item is the read error, and the
// stream stays ended after it.
TEST(LocalFileContentStore, AReadErrorIsTheStreamsLastItem) {
  TempDir dir;
  LocalFileContentStore store(dir.path() / "root");
  std::filesystem::create_directory(dir.path() / "folder");
  // Opening a directory read-only succeeds and the read then fails with EISDIR, so the error comes
  // up after the stream has been handed out.
  const ContentHandle handle = put(store, {ContentBody::LocalPath{dir.path() / "folder"}});
  ByteStream stream = rt::block_on(store.fetch_stream(handle));
  auto item = rt::block_on(stream.next());
  ASSERT_TRUE(item && std::holds_alternative<ServiceError>(*item));
  EXPECT_EQ(std::string(std::get<ServiceError>(*item).what()), "request failed: LocalFileContentStore: read error for '" +
                                                          (dir.path() / "folder").native() + "': Is a directory");
  EXPECT_FALSE(rt::block_on(stream.next()));
  // An answer that neither waits nor carries an item is how try_next reports the end.
  EXPECT_FALSE(stream.try_next().waits);
  EXPECT_FALSE(stream.try_next().item);

  // Taken as the item at hand, the same error ends the stream the same way.
  ByteStream polled = rt::block_on(store.fetch_stream(handle));
  // Whether the error is ready at once is left open. When try_next says it waits, there is no item
  // yet and next has to fetch it.
  ByteStream::Polled first = polled.try_next();
  std::optional<StreamItem> at_hand = first.waits ? rt::block_on(polled.next()) : std::move(first.item);
  ASSERT_TRUE(at_hand && std::holds_alternative<ServiceError>(*at_hand));
  EXPECT_FALSE(rt::block_on(polled.next()));
}

/// The chunks of a stream, each kept as the stream gave it until the end; an error item is thrown.
std::vector<Chunk> drain_held(ByteStream stream) {
  // The stream is passed as a parameter, so it lives in the coroutine frame for the whole drain.
  // The lambda captures nothing.
  return rt::block_on([](ByteStream s) -> rt::Task<std::vector<Chunk>> {
    std::vector<Chunk> out;
    while (auto item = co_await s.next()) {
      if (auto* error = std::get_if<ServiceError>(&*item)) throw *error;
      out.push_back(std::get<Chunk>(*item));
    }
    co_return out;
  }(std::move(stream)));
}

/// The same, read as a reader on its own thread does: the item at hand when there is one, else a pull.
std::vector<Chunk> drain_polled(ByteStream stream) {
  std::vector<Chunk> out;
  for (;;) {
    // There are three outcomes: waits means nothing is ready and next must be blocked on, an item
    // is a chunk or an error, and neither of the two is the end.
    ByteStream::Polled polled = stream.try_next();
    std::optional<StreamItem> item = polled.waits ? rt::block_on(stream.next()) : std::move(polled.item);
    if (!item) break;
    if (auto* error = std::get_if<ServiceError>(&*item)) throw *error;
    out.push_back(std::get<Chunk>(*item));
  }
  EXPECT_FALSE(stream.try_next().waits);  // ended: the end at hand from now on
  return out;
}

// Chunks of at most one read each, in file order, each in a buffer of its own: sizes around the chunk
// boundary, read with every chunk released at once and with every chunk held to the end (a buffer
// written again while a chunk of it is held would change that chunk), by pulls and by taking what is
// at hand.
TEST(LocalFileContentStore, StreamsInBoundedChunksInFileOrder) {
  TempDir dir;
  LocalFileContentStore store(dir.path());
  constexpr std::size_t kChunk = LocalFileContentStore::kChunkSize;
  // These are the smallest file, one byte under, at and over a full chunk, several chunks with a
  // short tail, and a file beyond 2 MiB. One byte over, for instance, needs at least two chunks.
  for (std::size_t size : {std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 150, std::size_t{2 * 1024 * 1024 + 4099}}) {
    SCOPED_TRACE(size);
    Bytes big(size);
    // i * 7 repeats every 256 bytes; the XOR with i >> 20 makes each MiB differ, so byte 0 is 0
    // and byte 1048576 is 0 ^ 1 = 1.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 20));
    const ContentHandle handle = put(store, {ContentBody::Bytes{big}});

    const auto chunks = drain_chunks(rt::block_on(store.fetch_stream(handle)));
    for (const Bytes& c : chunks) {
      EXPECT_LE(c.size(), LocalFileContentStore::kChunkSize);
      EXPECT_FALSE(c.empty());
    }
    EXPECT_EQ(joined(chunks), big);

    Bytes held;
    for (const Chunk& c : drain_held(rt::block_on(store.fetch_stream(handle)))) {
      held.insert(held.end(), c.data(), c.data() + c.size());
    }
    EXPECT_EQ(held, big);

    Bytes polled;
    for (const Chunk& c : drain_polled(rt::block_on(store.fetch_stream(handle)))) {
      EXPECT_LE(c.size(), LocalFileContentStore::kChunkSize);
      polled.insert(polled.end(), c.data(), c.data() + c.size());
    }
    EXPECT_EQ(polled, big);
  }

  // An empty file gives no chunk at all, in keeping with the check above that no chunk is empty.
  // The in-memory store yields one empty chunk for the same body.
  const ContentHandle empty = put(store, {ContentBody::Bytes{}});
  EXPECT_TRUE(drain_chunks(rt::block_on(store.fetch_stream(empty))).empty());
}

TEST(LocalFileContentStore, RefusesReferencesAndAnUncreatableRoot) {
  TempDir dir;
  LocalFileContentStore store(dir.path() / "root");
  const std::string refusal =
      "unsupported: LocalFileContentStore: only Bytes and LocalPath bodies are supported. Use InMemoryContentStore or "
      "a provider-file store for URL / ProviderFile references, or fetch the bytes first.";
  // Both kinds of reference are refused with one text, and the root is still empty afterwards.
  EXPECT_EQ(error_text([&] { put(store, {ContentBody::Url{"https://x"}}); }), refusal);
  EXPECT_EQ(error_text([&] { put(store, {ContentBody::ProviderFile{ProviderId::Fal, "f"}}); }), refusal);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "root"));

  const auto file = dir.write("plain", "x");
  // No directory can be created below a regular file. The text after the colon is the reason for
  // the failure and is left out of the comparison.
  EXPECT_TRUE(error_text([&] { LocalFileContentStore bad(file / "below"); })
                  .starts_with("request failed: LocalFileContentStore: failed to create root '" + (file / "below").native() + "': "));
}

}  // namespace
}  // namespace ploven::llm::content
