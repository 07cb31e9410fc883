#pragma once
// Files written for keeps (weights, adapters, checkpoints, cache entries) never show a partial state
// under their final name: the bytes go to a temporary name in the same folder, are flushed to the disk,
// and are then renamed over the final name in one step, the folder synced after. A process killed
// while writing leaves the earlier file (or none) under the name, and at most a temporary file beside
// it, whose name begins with "." and ends with ".tmp" and carries the writer's process id, so that
// `remove_stale_temporaries` can clear it once that process is gone.
//
// Failures throw std::system_error with the step that failed ("open", "write", "fsync", "rename") and
// the system's reason.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

namespace ploven::files {

/// A temporary name beside `path`: ".{file name}.{pid}-{16 hex digits}.tmp" in the same folder, {pid}
/// being this process's id in decimal.
std::filesystem::path temporary_beside(const std::filesystem::path& path);

/// Removes from `folder` the temporaries of `temporary_beside` (for any final name; folders whole) whose
/// writer process is no longer alive. A live writer's (this process's included) and names of any other
/// form are kept, as is an old folder that `replace_directory` set aside while the folder it stands for
/// is absent (a kill between its two renames: it is then the only copy). A folder that cannot be read
/// is left as it is. Never throws.
void remove_stale_temporaries(const std::filesystem::path& folder) noexcept;

/// As above, for a writer with its own naming: removes the entries of `folder` named `prefix` followed by
/// "{pid}-" and anything, whose {pid} is no longer alive. Never throws.
void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix) noexcept;

/// A new file written under a temporary name beside `path`, put in place by `commit`. Dropped without
/// a commit (an error on the way, an abandoned save), the temporary file is removed.
class AtomicFile {
 public:
  /// Creates the temporary file (mode 0644, never following a symbolic link). Throws.
  explicit AtomicFile(std::filesystem::path path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Appends `bytes`. Throws.
  void write(std::span<const std::byte> bytes);
  void write(std::string_view text) { write(std::as_bytes(std::span(text.data(), text.size()))); }
  void write(const void* data, std::size_t size) { write(std::span(static_cast<const std::byte*>(data), size)); }

  /// Flushes the bytes to the disk and closes the file, without putting it in place yet. Throws.
  void finish();
  /// `finish`, then renames the file over the final name and syncs the folder. Throws; the temporary
  /// file is removed on failure.
  void commit();

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::filesystem::path& temporary_path() const noexcept { return temporary_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

/// Writes `content` as the whole of `path` through an `AtomicFile`. Throws.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

/// Flushes a file already written (by its path) to the disk. Throws.
void sync_file(const std::filesystem::path& path);

/// Flushes a folder's entries (names created, renamed or removed in it) to the disk. Throws.
void sync_directory(const std::filesystem::path& dir);

/// Renames `temporary` over `path` in one step and syncs the folder of `path`; on failure removes
/// `temporary` and throws.
void rename_into_place(const std::filesystem::path& temporary, const std::filesystem::path& path);

/// Puts the folder `staged` (filled and synced by the caller) in place as `path`, in the same parent
/// folder. A folder already at `path` is swapped out in one step and then removed, so `path` names
/// either the old folder or the new one at every moment (where the file system cannot swap, the old
/// folder is first renamed aside: for that moment `path` is absent, never partial). Syncs the parent.
/// On failure `staged` is removed and the old folder kept. Throws.
void replace_directory(const std::filesystem::path& staged, const std::filesystem::path& path);

}  // namespace ploven::files
