/*
 * Stores content as files and keeps an index from content id to path. Bytes go to a fresh path
 * under the root and are indexed only once fully written; a caller's file is indexed where it
 * lies. Later calls find the path by id: `resolve` hands it out, `fetch_bytes` reads it. The
 * `written_here` flag set at insertion decides whether `remove` also deletes the file. `lock_`
 * guards the index and is released before any blocking job is awaited.
 */
#include "llm/content/stores/local_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "llm/content/detect.h"
#include "llm/content/stores/local_file_io.h"
#include "platform/codec/text.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm::content {

namespace {

using local_file::create_new;
using local_file::Fd;
using local_file::file_error;
using local_file::quoted_path;

/// The extension part of a written file's name: from the MIME type, else from the display name. Only
/// its last component's text after the last "." is taken, so it holds neither "/" nor ".".
std::optional<std::string> extension_for(const std::optional<std::string>& mime,
                                         const std::optional<std::string>& display_name) {
  // The MIME type goes first; the display name counts only when there is no MIME type or it has no
  // known extension. With neither usable, the file is named by the id alone.
  if (mime) {
    if (auto extension = detect::extension_for_mime(*mime)) return std::string(*extension);
  }
  if (display_name) {
    // An empty extension, as from a name ending in ".", is passed over; it would leave a bare dot
    // at the end of the file name.
    if (auto extension = detect::extension_of(*display_name); extension && !extension->empty()) {
      // A NUL would end the path early in the system calls, so the file created would have another
      // name than the one indexed.
      if (codec::is_valid_utf8(*extension) && extension->find('\0') == std::string_view::npos) {
        return std::string(*extension);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

LocalFileContentStore::LocalFileContentStore(std::filesystem::path root) : root_(std::move(root)) {
  // The file system would take the path only up to the NUL: another directory than the one named.
  if (root_.native().find('\0') != std::string::npos) {
    throw ServiceError::request("LocalFileContentStore: root " + quoted_path(root_) + ": path contains a NUL character");
  }
  std::error_code error;
  std::filesystem::create_directories(root_, error);
  // The first test keeps a creation error from being overwritten, as is_directory resets `error`.
  // The last one keeps an error of is_directory itself; not_a_directory is set only when the check
  // worked and found something else at the path.
  if (!error && !std::filesystem::is_directory(root_, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) {
    throw ServiceError::request("LocalFileContentStore: failed to create root " + quoted_path(root_) + ": " +
                               error.message());
  }
}

std::string LocalFileContentStore::debug() const {
  std::string out = "LocalFileContentStore { root: ";
  codec::append_debug_quoted(out, root_.native());
  // Held to the end of the loop, since an insertion or removal by another task would invalidate
  // the iteration. The entries come in no fixed order.
  std::lock_guard guard(lock_);
  out += ", index: Mutex { data: {";
  bool first = true;
  for (const auto& [id, entry] : index_) {
    out += first ? "" : ", ";
    first = false;
    codec::append_debug_quoted(out, id);
    out += ": IndexEntry { path: ";
    codec::append_debug_quoted(out, entry.path.native());
    out += " }";
  }
  out += "} } }";
  return out;
}

// Returns a copy of the path, which stays usable if the entry is removed after the lock is
// released. The file itself may be gone by then.
std::filesystem::path LocalFileContentStore::lookup(const std::string& id) const {
  std::lock_guard guard(lock_);
  auto found = index_.find(id);
  if (found == index_.end()) throw internal_error("LocalFileContentStore: handle '" + id + "' not found");
  return found->second.path;
}

void LocalFileContentStore::insert(std::string id, IndexEntry entry) {
  std::lock_guard guard(lock_);
  index_.insert_or_assign(std::move(id), std::move(entry));
}

// The name is built from the fresh id, never from the caller's display name beyond its extension:
// with the MIME type unknown and the name "a/report.tar.gz", the file is the id followed by ".gz".
std::pair<std::string, std::filesystem::path> LocalFileContentStore::new_entry(
    const std::optional<std::string>& mime, const std::optional<std::string>& display_name) const {
  std::string id = new_content_id();
  std::string file_name = id;
  if (auto extension = extension_for(mime, display_name)) file_name += "." + *extension;
  return {std::move(id), root_ / file_name};
}

rt::Task<ContentHandle> LocalFileContentStore::put(ContentBody body, ContentHint hint) {
  switch (body.kind()) {
    case ContentBody::Kind::Bytes:
      co_return co_await put_bytes(std::move(std::get<ContentBody::Bytes>(body.value).data), std::move(hint));
    case ContentBody::Kind::LocalPath:
      co_return co_await put_path(std::move(std::get<ContentBody::LocalPath>(body.value).path), std::move(hint));
    case ContentBody::Kind::Stream:
      co_return co_await put_stream(std::move(std::get<ContentBody::Stream>(body.value).stream), std::move(hint));
    case ContentBody::Kind::Url:
    case ContentBody::Kind::ProviderFile:
      // Both kinds only refer to content held elsewhere; they leave the switch for the refusal
      // below.
      break;
  }
  throw ServiceError::unsupported(
      "LocalFileContentStore: only Bytes and LocalPath bodies are supported. Use InMemoryContentStore or a "
      "provider-file store for URL / ProviderFile references, or fetch the bytes first.");
}

// No references to frame locals, and no lambda capture named like a local of the frame (coroutine
// rules, DEVELOPERS.md).
rt::Task<ContentHandle> LocalFileContentStore::put_bytes(std::vector<std::uint8_t> data, ContentHint hint) {
  // Detection runs even with a kind hint, because the MIME type it finds also picks the file's
  // extension. The hints still win over what it finds.
  detect::Detected detected =
      detect::detect_kind_and_mime(std::span<const std::uint8_t>(data), hint.mime_type, hint.display_name);
  std::optional<std::string> mime = hint.mime_type ? hint.mime_type : std::move(detected.mime);
  std::pair<std::string, std::filesystem::path> entry = new_entry(mime, hint.display_name);
  // Shared between this frame and the job: the job's own reference keeps the bytes alive while it
  // writes, and the frame still needs their count afterwards.
  auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
  auto job = rt::spawn_blocking([target = entry.second, shared] {
    Fd fd = create_new(target);
    // Set up only after `create_new` has returned, so it is never applied to a path this call
    // failed to create.
    local_file::PartialFile partial(target);
    int error = local_file::write_all(fd.get(), *shared);
    // A failed close counts as a failed write, since some file systems report a write error only
    // then. `commit` is reached only when both have succeeded.
    if (error == 0) error = fd.close();
    if (error != 0) throw file_error("write failed for", target, error);
    partial.commit();
  });
  co_await job;
  const std::uint64_t size = shared->size();
  // Comes after the job, whose exception would leave through the await above, so no id ever leads
  // to a half-written file. The `true` marks the file as the store's own, for `remove`.
  insert(entry.first, IndexEntry{entry.second, true});
  co_return ContentHandle{std::move(entry.first), hint.kind_hint.value_or(detected.kind), std::move(mime), size,
                          std::move(hint.display_name)};
}

rt::Task<ContentHandle> LocalFileContentStore::put_path(std::filesystem::path path, ContentHint hint) {
  // Registered, the path would name the file up to its NUL whenever the content is read.
  if (path.native().find('\0') != std::string::npos) {
    throw ServiceError::request("LocalFileContentStore: file " + quoted_path(path) + ": path contains a NUL character");
  }
  // Detection by path and the stat call may both touch the disk, so they run together in one
  // blocking job. It gets a copy of the path because the original is still needed for the name and
  // the index.
  auto job = rt::spawn_blocking([target = path] {
    detect::Detected detected = detect::detect_from_path(target);
    std::optional<std::uint64_t> size;
    struct stat info{};
    // A failed stat is not an error: the size stays empty and the path is registered all the same,
    // so a file that is missing now shows up only when its content is read.
    if (::stat(target.c_str(), &info) == 0) size = static_cast<std::uint64_t>(info.st_size);
    return std::pair(std::move(detected), size);
  });
  std::pair<detect::Detected, std::optional<std::uint64_t>> found = co_await job;
  std::string id = new_content_id();
  // Kind and MIME type follow the hint first, but for the size the measured value wins: a 10-byte
  // file with a hint of 99 gives 10.
  ContentHandle handle{id, hint.kind_hint.value_or(found.first.kind),
                       hint.mime_type ? std::move(hint.mime_type) : std::move(found.first.mime),
                       found.second ? found.second : hint.byte_size, std::move(hint.display_name)};
  // A file name may hold any bytes, so it is converted to valid UTF-8 for display only; the index
  // keeps the exact path. This must precede the next line, which moves `path` away.
  if (!handle.display_name && !path.filename().empty()) handle.display_name = codec::utf8_lossy(path.filename().native());
  // The `false` marks the file as the caller's, so that `remove` drops the entry and leaves the
  // file alone.
  insert(std::move(id), IndexEntry{std::move(path), false});
  co_return handle;
}


rt::Task<ImageSource> LocalFileContentStore::resolve(ContentHandle handle) {
  // Hands out the path without opening the file. For a file the store wrote, the path stops
  // working once the handle is removed.
  co_return ImageSource::file(lookup(handle.id).native());
}

rt::Task<std::vector<std::uint8_t>> LocalFileContentStore::fetch_bytes(ContentHandle handle) {
  // An unknown id throws here, before any blocking job is started.
  std::filesystem::path path = lookup(handle.id);
  auto job = rt::spawn_blocking([target = std::move(path)] { return local_file::read_whole(target); });
  co_return co_await job;
}

rt::Task<void> LocalFileContentStore::remove(ContentHandle handle) {
  // The entry is taken out of the index under the lock and the file deleted after it is released.
  // Of two removals of the same id only one finds the entry; the other returns as a success, as
  // for any unknown id.
  std::optional<IndexEntry> removed;
  {
    std::lock_guard guard(lock_);
    auto found = index_.find(handle.id);
    if (found == index_.end()) co_return;
    removed = std::move(found->second);
    index_.erase(found);
  }
  // Only a file the store wrote itself is deleted; a registered file of the caller's stays.
  if (removed->written_here) {
    // The result of unlink is not looked at, so a file that is already gone does not make the
    // removal fail. The job owns its path, moved out of the entry.
    auto job = rt::spawn_blocking([target = std::move(removed->path)] { ::unlink(target.c_str()); });
    co_await job;
  }
}

}  // namespace ploven::llm::content
