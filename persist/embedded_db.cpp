#include "persist/embedded_db.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "persist/error.h"
#include "platform/runtime/fork.h"
#include "platform/codec/text.h"

namespace ploven::persist {
namespace {

// The map is address space, not disk: the file grows only as pages are used. 64 GiB leaves room for
// any realistic set of checkpoints while keeping many stores per process affordable.
constexpr size_t kMapSize = size_t{64} << 30;
// Read transactions are not tied to threads (MDB_NOTLS), so every concurrent read takes a slot.
constexpr unsigned kMaxReaders = 1024;

[[noreturn]] void fail(std::string_view what, int rc) {
  throw PersistError::database(std::string(what) + ": " + mdb_strerror(rc));
}

void check(std::string_view what, int rc) {
  if (rc != MDB_SUCCESS) fail(what, rc);
}

class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
  }

 private:
  int fd_ = -1;
};

// Creates the file (0600) if needed and locks it exclusively. The lock is a flock on the data file: it
// belongs to this descriptor, so it also keeps out a second open within this process, and it never
// touches the fcntl locks LMDB keeps on its lock file.
FileLock lock_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw PersistError::database("cannot open " + codec::caller_text(path) + ": " + std::strerror(errno));
  FileLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    if (error == EWOULDBLOCK) throw PersistError::database(codec::caller_text(path) + " is already open in another store (file is locked)");
    throw PersistError::database("cannot lock " + codec::caller_text(path) + ": " + std::strerror(error));
  }
  return lock;
}

struct EnvClose {
  void operator()(MDB_env* env) const noexcept { mdb_env_close(env); }
};

// A transaction that is aborted unless committed.
class Transaction {
 public:
  Transaction(MDB_env* env, bool write) {
    check(write ? "cannot begin write transaction" : "cannot begin read transaction",
          mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn_));
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  MDB_txn* get() const { return txn_; }
  void commit() {
    MDB_txn* txn = std::exchange(txn_, nullptr);
    check("cannot commit", mdb_txn_commit(txn));  // commit frees the transaction, also on failure
  }

 private:
  MDB_txn* txn_ = nullptr;
};

MDB_val as_val(std::string_view bytes) { return MDB_val{bytes.size(), const_cast<char*>(bytes.data())}; }
std::string_view as_view(const MDB_val& val) { return {static_cast<const char*>(val.mv_data), val.mv_size}; }

}  // namespace

struct EmbeddedDb::Handle {
  // LMDB's environment belongs to the process that opened it: a forked child must neither use it nor
  // close it (closing would free the parent's reader slots). There it is refused, and left unclosed.
  ~Handle() {
    if (!opened_here.same_process()) (void)env.release();
  }
  MDB_env* checked_env() const {
    opened_here.check("the embedded database " + path);
    return env.get();
  }

  FileLock lock;  // declared first: released after the environment is closed
  std::unique_ptr<MDB_env, EnvClose> env;
  MDB_dbi table = 0;
  std::string path;
  rt::ForkGuard opened_here;
};

EmbeddedDb EmbeddedDb::open(const std::string& path, const std::string& table) {
  if (path.find('\0') != std::string::npos) throw PersistError::database("path contains a NUL character");
  auto handle = std::make_unique<Handle>();
  handle->path = path;
  handle->lock = lock_file(path);

  MDB_env* env = nullptr;
  check("cannot create environment", mdb_env_create(&env));
  handle->env.reset(env);
  check("cannot set map size", mdb_env_set_mapsize(env, kMapSize));
  check("cannot set reader slots", mdb_env_set_maxreaders(env, kMaxReaders));
  check("cannot set table count", mdb_env_set_maxdbs(env, 1));
  int rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != MDB_SUCCESS) fail("cannot open " + codec::caller_text(path), rc);
  int stale = 0;
  mdb_reader_check(env, &stale);  // frees reader slots of processes that died

  Transaction txn(env, /*write=*/true);
  check("cannot open table " + table, mdb_dbi_open(txn.get(), table.c_str(), MDB_CREATE, &handle->table));
  txn.commit();
  return EmbeddedDb(std::move(handle));
}

EmbeddedDb::EmbeddedDb(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
EmbeddedDb::EmbeddedDb(EmbeddedDb&&) noexcept = default;
EmbeddedDb& EmbeddedDb::operator=(EmbeddedDb&&) noexcept = default;
EmbeddedDb::~EmbeddedDb() = default;

void EmbeddedDb::put(std::string_view key, std::string_view value) const {
  Transaction txn(handle_->checked_env(), /*write=*/true);
  MDB_val k = as_val(key);
  MDB_val v = as_val(value);
  check("cannot write", mdb_put(txn.get(), handle_->table, &k, &v, 0));
  txn.commit();
}

std::optional<std::string> EmbeddedDb::get(std::string_view key) const {
  Transaction txn(handle_->checked_env(), /*write=*/false);
  MDB_val k = as_val(key);
  MDB_val v{};
  int rc = mdb_get(txn.get(), handle_->table, &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  check("cannot read", rc);
  return std::string(as_view(v));
}

void EmbeddedDb::remove(std::string_view key) const {
  Transaction txn(handle_->checked_env(), /*write=*/true);
  MDB_val k = as_val(key);
  int rc = mdb_del(txn.get(), handle_->table, &k, nullptr);
  if (rc != MDB_NOTFOUND) check("cannot remove", rc);
  txn.commit();
}

void EmbeddedDb::for_each(const std::function<void(std::string_view, std::string_view)>& visit) const {
  Transaction txn(handle_->checked_env(), /*write=*/false);
  MDB_cursor* raw = nullptr;
  check("cannot open cursor", mdb_cursor_open(txn.get(), handle_->table, &raw));
  std::unique_ptr<MDB_cursor, decltype(&mdb_cursor_close)> cursor(raw, &mdb_cursor_close);
  MDB_val k{};
  MDB_val v{};
  for (int rc = mdb_cursor_get(raw, &k, &v, MDB_FIRST); rc != MDB_NOTFOUND; rc = mdb_cursor_get(raw, &k, &v, MDB_NEXT)) {
    check("cannot read", rc);
    visit(as_view(k), as_view(v));
  }
}

}  // namespace ploven::persist
