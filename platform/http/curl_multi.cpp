// The libcurl multi handle on the reactor, and the transfers it runs.
//
// Readiness: libcurl's sockets sit in an epoll set of our own (level-triggered), which the reactor watches
// as one descriptor; each wake-up reads every ready socket of the set in one call.

#include "platform/http/curl_multi.h"

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <openssl/crypto.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <future>
#include <mutex>

#include "platform/codec/text.h"
#include "platform/runtime/readable_watch.h"

namespace ploven::http {
namespace {

/// A header value as text: visible ASCII and tab only, else "".
std::string header_text(std::string value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c > 126) return std::string();
  }
  return value;
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

long milliseconds_ceil(HttpDuration duration) {
  auto ns = duration.count() < 0 ? 0 : duration.count();
  long ms = static_cast<long>((ns + 999'999) / 1'000'000);
  return ms < 1 ? 1 : ms;  // 0 is libcurl's "no limit": a zero limit is the shortest one
}

// A connect time-out libcurl treats as none (its own 0 means a 300 s default).
constexpr long kNoConnectLimitMs = 30L * 24 * 3600 * 1000;

// Before 8.1.0, libcurl keeps a pointer to the last response header it stored for a handle after it
// frees the headers of that handle's transfer: on the handle's next transfer, a folded header line (one
// starting with a blank) before any other header is appended to that freed header, reading and
// reallocating freed memory. Handles are reused only where libcurl forgets that pointer.
bool reusable_easy_handles() {
  static const bool reusable = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080100;
  return reusable;
}

// Whether libcurl looks host names up off the thread that drives it: a blocking lookup must not hold up
// the caller that starts a request itself (CurlMulti::start_here).
bool asynchronous_name_lookups() {
  static const bool asynchronous = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS) != 0;
  return asynchronous;
}

// Both are made as the module loads (platform/runtime/fork.h): transfers ask for them on the runtime's
// threads.
[[maybe_unused]] const bool versions_read_at_load = (reusable_easy_handles(), asynchronous_name_lookups(), true);

// Collects libcurl's answers to a run of options: `ok` turns false once any of them is refused.
struct OptionResults {
  bool ok = true;
  void operator()(CURLcode code) { ok = ok && code == CURLE_OK; }
};

// The descriptors this process has open now (its entries in /proc/self/fd), or nullopt where that is not known.
std::optional<std::size_t> open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the folder's own descriptor
}

// Descriptors kept out of the connections' share for the rest of the process (its files, pipes, threads).
constexpr std::size_t kReservedDescriptors = 16;

// How many connections the client may hold open at once when the process's descriptor limit (RLIMIT_NOFILE)
// leaves no room for `wanted` of them; nullopt when it does. The connections get half of what is free after
// a reserve, since a name lookup holds a pair of descriptors while it runs and the rest of the process opens
// files too.
std::optional<std::size_t> descriptor_bound(std::size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  auto soft = static_cast<std::size_t>(limit.rlim_cur);
  std::size_t used = open_descriptors().value_or(0) + kReservedDescriptors;
  std::size_t room = soft > used ? (soft - used) / 2 : 0;
  if (room >= wanted) return std::nullopt;
  return std::max<std::size_t>(room, 1);
}

std::string descriptor_limit_text() {
  rlimit limit{};
  std::string text = "Too many open files (EMFILE): the process's descriptor limit";
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    text += " (RLIMIT_NOFILE " + std::to_string(limit.rlim_cur) + ")";
  }
  return text + " is reached";
}

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The reactor thread outlives `main` (the shared runtime is never torn down), and a client dropped
    // late closes its TLS connections there: OpenSSL's clean-up at exit must not pull its locks from under
    // it. (Effective when this is OpenSSL's first initialisation in the process.)
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace

// ------------------------------------------------------------------------------------------------------
// Transfer

Transfer::Transfer(std::shared_ptr<CurlMulti> multi, PreparedRequest request, std::optional<HttpDuration> timeout,
                   std::optional<HttpDuration> connect_timeout, bool streaming)
    : multi_(std::move(multi)),
      request_(std::move(request)),
      timeout_(timeout),
      connect_timeout_(connect_timeout),
      started_(std::chrono::steady_clock::now()),
      streaming_(streaming) {}

// The easy handle went back to the multi's pool (reset there) before the last owner let go.
Transfer::~Transfer() { curl_slist_free_all(header_list_); }

bool Transfer::configure(const TransferSettings& settings) {
  reset_hop(settings);
  bool ok = set_handle_options(settings);
  ok = set_time_limits(settings) && ok;
  ok = set_method_and_body() && ok;
  ok = set_headers(settings) && ok;
  if (!ok) error_buffer_[0] = 0;
  return ok;
}

void Transfer::reset_hop(const TransferSettings& settings) {
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  error_buffer_[0] = 0;
  status_ = 0;
  headers_.clear();
  body_.clear();
  head_complete_ = false;
  next_hop_.reset();
  refusal_.reset();
  socket_errno_ = 0;
  requests_made_ = 0;
  unsent_again_.reset();
  body_limit_ = request_.max_body_bytes.value_or(settings.max_body_bytes);
}

bool Transfer::set_handle_options(const TransferSettings& settings) {
  CURL* e = easy_;
  OptionResults set;
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, this));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_));
  set(curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  if (settings.ca_file) set(curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file->c_str()));
  if (settings.ca_dir) set(curl_easy_setopt(e, CURLOPT_CAPATH, settings.ca_dir->c_str()));
  if (request_.url.starts_with("https:")) set(curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, this));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, this));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this));
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_close_socket));
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, multi_.get()));
  set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prerequest));
  set(curl_easy_setopt(e, CURLOPT_PREREQDATA, this));
  return set.ok;
}

// Time-outs: the request's own, else the client's; the total spans every redirect hop.
bool Transfer::set_time_limits(const TransferSettings& settings) {
  OptionResults set;
  auto total = timeout_ ? timeout_ : settings.request_timeout;
  if (total) {
    auto left = *total - std::chrono::duration_cast<HttpDuration>(std::chrono::steady_clock::now() - started_);
    set(curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, milliseconds_ceil(left)));
  }
  auto connect = connect_timeout_ ? connect_timeout_ : settings.connect_timeout;
  set(curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, connect ? milliseconds_ceil(*connect) : kNoConnectLimitMs));
  return set.ok;
}

bool Transfer::set_method_and_body() {
  CURL* e = easy_;
  OptionResults set;
  std::string_view method = http_method_name(request_.method);
  if (request_.body) {
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size())));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body->data()));
    if (request_.method != HttpMethod::Post) set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.data()));
  } else if (request_.method == HttpMethod::Get) {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.data()));
  }
  return set.ok;
}

// libcurl sends its own Content-Type for a POST body and Expect for a large one: neither is wanted, so both
// are blanked unless the caller set them.
bool Transfer::set_headers(const TransferSettings& settings) {
  OptionResults set;
  bool has_content_type = false, has_expect = false;
  for (const auto& [name, value] : request_.headers) {
    has_content_type = has_content_type || find_header({{name, value}}, "content-type").has_value();
    has_expect = has_expect || find_header({{name, value}}, "expect").has_value();
    // "Name;" is libcurl's form for an empty value ("Name:" would remove the header).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  if (request_.body && !has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
  if (!has_expect) header_list_ = curl_slist_append(header_list_, "Expect:");
  set(curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_));
  if (settings.user_agent) set(curl_easy_setopt(easy_, CURLOPT_USERAGENT, settings.user_agent->c_str()));
  return set.ok;
}

curl_socket_t Transfer::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) noexcept {
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) static_cast<Transfer*>(self)->socket_errno_ = errno;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// A request is sent once. libcurl sends it again on a fresh connection when a reused one yields no byte
// of reply (or, over HTTP/2, when the stream was refused): the server may have read it and acted on it
// (a generation run and charged), so that second request is refused here and the hop fails with what
// ended the first one; retrying whole calls is the caller's policy. A pooled connection found closed
// before it is picked is discarded by libcurl before this is called, so a connection the server closed
// while idle costs no failure. (libcurl keeps no count of the bytes a request put on the wire that
// would show a first request that never left: every second one is refused.)
int Transfer::on_prerequest(void* self, char*, char*, int, int) noexcept {
  auto* transfer = static_cast<Transfer*>(self);
  if (++transfer->requests_made_ == 1) return CURL_PREREQFUNC_OK;
  try {
    // What the first request met: libcurl's text of a failed read, else (the connection closed at once)
    // its text for a reply that never came.
    transfer->unsent_again_ =
        transfer->error_buffer_[0] != 0 ? std::string(transfer->error_buffer_) : std::string("Empty reply from server");
  } catch (...) {
    // Out of memory: the hop fails all the same, with libcurl's text.
  }
  return CURL_PREREQFUNC_ABORT;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) noexcept {
  try {
    if (!static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count))) return 0;
  } catch (...) {
    return 0;  // out of memory: libcurl fails the transfer
  }
  return size * count;
}

bool Transfer::header_line(std::string_view line) {
  if (head_complete_) return true;  // trailers
  if (line.starts_with("HTTP/")) {
    headers_.clear();  // a new head: an interim (1xx) one or a redirect hop's is forgotten
    return true;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return true;  // interim response; the final head follows
    status_ = static_cast<std::uint16_t>(status);
    if (request_.follow_redirects && is_redirect(status) && redirects_ < kMaxRedirects) {
      if (auto location = find_header(headers_, "location")) {
        next_hop_ = redirect_request(request_, status_, *location);
        if (next_hop_) return true;  // the body of this hop is dropped; the next hop's head counts
      }
    }
    head_complete_ = true;
    if (!streaming_ && !announced_length_fits()) return false;
    if (streaming_) {
      {
        std::lock_guard lock(lock_);
        publish_head_locked();
      }
      queue_wake();
    }
    return true;
  }
  if (line.front() == ' ' || line.front() == '\t') return true;  // obsolete line folding: not kept
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  headers_.emplace_back(codec::ascii_lower(line.substr(0, colon)), header_text(std::string(codec::trim_back(codec::trim_front(line.substr(colon + 1), codec::kBlanks), " \t\r\n"))));
  return true;
}

// A body read whole is refused before any of it is read when its announced length is over the cap. An
// unreadable Content-Length is libcurl's to reject; growth past the cap is caught as the body arrives.
bool Transfer::announced_length_fits() {
  std::optional<std::string_view> length = find_header(headers_, "content-length");
  if (!length) return true;
  std::uint64_t announced = 0;
  const char* end = length->data() + length->size();
  auto [stop, error] = std::from_chars(length->data(), end, announced);
  if (stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) return true;
  if (error == std::errc() && announced <= body_limit_) return true;
  refuse_body("the reply announces a body of " + std::string(*length) + " bytes, more than the limit of " +
              std::to_string(body_limit_) + " bytes for a body read into memory");
  return false;
}

void Transfer::refuse_body(std::string why) {
  if (!refusal_) refusal_ = std::move(why);
}

void Transfer::publish_head_locked() {
  head_ready_ = true;
  ready_status_ = status_;
  ready_headers_ = std::move(headers_);
  headers_.clear();
  if (ready_status_ >= 400) request_.credentials.redact_in_place(ready_headers_);
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) noexcept {
  try {
    return static_cast<Transfer*>(self)->body_bytes(std::string_view(data, size * count));
  } catch (...) {
    return 0;
  }
}

size_t Transfer::body_bytes(std::string_view data) {
  if (next_hop_) return data.size();  // a redirect's own body
  if (!streaming_) {
    if (data.size() > body_limit_ - std::min(body_limit_, body_.size())) {
      refuse_body("the reply body grew past the limit of " + std::to_string(body_limit_) +
                  " bytes for a body read into memory");
      return 0;  // libcurl abandons the transfer
    }
    body_.append(data);
    return data.size();
  }
  if (data.empty()) return 0;
  {
    std::lock_guard lock(lock_);
    if (abandoned_) return 0;
    if (!head_ready_) publish_head_locked();
    if (queued_bytes_ >= request_.stream_buffer) {
      paused_ = true;  // libcurl keeps these bytes and hands them again once resumed
      return CURL_WRITEFUNC_PAUSE;
    }
    chunks_.emplace_back(data);
    queued_bytes_ += data.size();
  }
  queue_wake();
  return data.size();
}

// The reader is woken once per round of socket work, not once per chunk or head: a small reply whose
// head, body and end come in one read wakes it once.
void Transfer::queue_wake() {
  if (wake_queued_) return;
  wake_queued_ = true;
  multi_->queue_wake(shared_from_this());
}

void Transfer::notify() {
  wake_queued_ = false;
  rt::detail::TaskRef wake;
  {
    std::lock_guard lock(lock_);
    wake = fire_locked();
  }
  std::move(wake).wake();
}

rt::detail::TaskRef Transfer::fire_locked() noexcept {
  rt::detail::TaskRef wake;
  if (waiter_) {
    wake = waiter_.fire();
    waiter_ = {};
  }
  return wake;
}

bool Transfer::on_done(CURLcode code) {
  long connects = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    multi_->count_connections(static_cast<std::uint64_t>(connects));
  }
  if (code == CURLE_OK && next_hop_) {
    request_ = std::move(*next_hop_);
    next_hop_.reset();
    ++redirects_;
    return true;
  }
  if (code != CURLE_OK) {
    long os_errno = socket_errno_;
    if (os_errno == 0) curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    bool not_resent = unsent_again_ && code == CURLE_ABORTED_BY_CALLBACK;
    std::string detail = not_resent ? *unsent_again_
                         : refusal_ ? *refusal_
                         : error_buffer_[0] != 0 ? std::string(error_buffer_)
                                                 : std::string(curl_easy_strerror(code));
    // libcurl says "Couldn't connect to server" when it got no socket: name the limit that was hit.
    if (!not_resent && !refusal_ && (os_errno == EMFILE || os_errno == ENFILE)) {
      detail = (os_errno == EMFILE ? descriptor_limit_text() : "Too many open files in the system (ENFILE)") +
               " (" + detail + ")";
    }
    finish(detail);
  } else {
    if (status_ == 0) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      status_ = static_cast<std::uint16_t>(status);
    }
    finish(std::nullopt);
  }
  return false;
}

void Transfer::fail(std::string message) { finish(std::move(message)); }

void Transfer::finish(std::optional<std::string> error) {
  // Outside the lock: the reader may spin on it meanwhile.
  if (!error && !streaming_ && status_ >= 400) request_.credentials.redact_in_place(body_);
  rt::detail::TaskRef wake;
  {
    std::lock_guard lock(lock_);
    if (done_) return;
    done_ = true;
    if (error) {
      error_ = (head_complete_ ? "error reading response body: " : "error sending request: ") + *error;
    } else if (!head_ready_) {
      publish_head_locked();
    }
    if (!error && !streaming_) ready_body_ = std::move(body_);
    wake = fire_locked();
  }
  std::move(wake).wake();
}

bool Transfer::take_resume() noexcept {
  std::lock_guard lock(lock_);
  return !done_ && !abandoned_;
}

Transfer::HeadWait Transfer::wait_head() noexcept { return HeadWait(*this); }
Transfer::ChunkWait Transfer::next_chunk() noexcept { return ChunkWait(*this); }

bool Transfer::body_ended() noexcept {
  std::lock_guard lock(lock_);
  return done_ && chunks_.empty();
}

HttpResponse Transfer::take_response() {
  std::lock_guard lock(lock_);
  if (error_) throw ServiceError::request(*error_);
  return HttpResponse{ready_status_, std::move(ready_headers_), std::move(ready_body_)};
}

std::pair<std::uint16_t, HttpHeaders> Transfer::take_head() {
  std::lock_guard lock(lock_);
  if (!head_ready_ && error_) throw ServiceError::request(*error_);
  return {ready_status_, std::move(ready_headers_)};
}

void Transfer::abandon() noexcept {
  {
    std::lock_guard lock(lock_);
    if (abandoned_) return;
    abandoned_ = true;
    chunks_.clear();
    queued_bytes_ = 0;
    if (done_) return;
  }
  multi_->stop(shared_from_this());
}

bool Transfer::HeadWait::ready_locked() const noexcept {
  return transfer_->done_ || (transfer_->streaming_ && transfer_->head_ready_);
}
Transfer::HeadWait::~HeadWait() {
  if (!waker_) return;
  std::lock_guard lock(transfer_->lock_);
  if (transfer_->waiter_ == waker_) transfer_->waiter_ = {};
}
bool Transfer::HeadWait::await_ready() noexcept {
  std::lock_guard lock(transfer_->lock_);
  return ready_locked();
}
bool Transfer::HeadWait::await_suspend(std::coroutine_handle<> awaiting) noexcept {
  rt::detail::Waker waker(rt::detail::suspend_here(awaiting));
  std::lock_guard lock(transfer_->lock_);
  if (ready_locked()) return false;
  transfer_->waiter_ = waker_ = waker;
  return true;
}
void Transfer::HeadWait::await_resume() noexcept { waker_ = {}; }

bool Transfer::ChunkWait::ready_locked() const noexcept { return !transfer_->chunks_.empty() || transfer_->done_; }
Transfer::ChunkWait::~ChunkWait() {
  if (!waker_) return;
  std::lock_guard lock(transfer_->lock_);
  if (transfer_->waiter_ == waker_) transfer_->waiter_ = {};
}
bool Transfer::ChunkWait::await_ready() noexcept {
  std::lock_guard lock(transfer_->lock_);
  return ready_locked();
}
bool Transfer::ChunkWait::await_suspend(std::coroutine_handle<> awaiting) noexcept {
  rt::detail::Waker waker(rt::detail::suspend_here(awaiting));
  std::lock_guard lock(transfer_->lock_);
  if (ready_locked()) return false;
  transfer_->waiter_ = waker_ = waker;
  return true;
}
std::optional<std::string> Transfer::ChunkWait::await_resume() {
  waker_ = {};
  bool resume = false;
  std::optional<std::string> chunk;
  {
    std::lock_guard lock(transfer_->lock_);
    if (!transfer_->chunks_.empty()) {
      chunk.emplace(std::move(transfer_->chunks_.front()));
      transfer_->chunks_.pop_front();
      transfer_->queued_bytes_ -= chunk->size();
      if (transfer_->paused_ && transfer_->queued_bytes_ <= transfer_->request_.stream_buffer / 2) {
        transfer_->paused_ = false;
        resume = true;
      }
    } else if (transfer_->error_) {
      std::string error = std::exchange(*transfer_->error_, {});
      transfer_->error_.reset();
      throw ServiceError::request(error);
    }
  }
  if (resume) transfer_->multi_->resume(transfer_->shared_from_this());
  return chunk;
}

// ------------------------------------------------------------------------------------------------------
// CurlMulti

std::shared_ptr<CurlMulti> CurlMulti::create(asio::io_context& io, TransferSettings settings) {
  init_curl();
  // The multi handle is touched on the reactor thread only: the last owner hands the destruction there
  // and waits for it, so that the connections are closed when the client is dropped (and before the
  // process's exit handlers run). A reactor that does not answer (its runtime is ending) deletes it later
  // or never.
  return std::shared_ptr<CurlMulti>(new CurlMulti(io, std::move(settings)), [](CurlMulti* multi) {
    asio::io_context& context = multi->io_;
    if (context.get_executor().running_in_this_thread() || context.stopped()) {
      delete multi;
      return;
    }
    auto deleted = std::make_shared<std::promise<void>>();
    std::future<void> done = deleted->get_future();
    asio::post(context, [multi, deleted] {
      delete multi;
      deleted->set_value();
    });
    done.wait_for(std::chrono::seconds(5));
  });
}

CurlMulti::CurlMulti(asio::io_context& io, TransferSettings settings)
    : io_(io), settings_(std::move(settings)), multi_(curl_multi_init()), timer_(io), poller_(io) {
  if (multi_ == nullptr) throw ServiceError::request("error creating the HTTP client: out of memory");
  int set = epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) {
    curl_multi_cleanup(multi_);
    throw ServiceError::request("error creating the HTTP client: no epoll set");
  }
  poller_.assign(set);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // Requests beyond the per-host cap wait in libcurl's queue for a connection to come free.
  std::size_t host_cap = settings_.max_host_connections;
  // Under a descriptor limit too low for that cap, the connections of every host together are bounded by
  // it instead, so that a burst waits for a connection rather than failing for want of a descriptor.
  if (auto bound = descriptor_bound(host_cap)) {
    host_cap = *bound;
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(*bound));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::min(kPooledConnections, static_cast<long>(*bound)));
  } else {
    // libcurl's own pool size follows the number of transfers running at the moment, so a lull between
    // requests would close keep-alive connections that the next burst needs.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kPooledConnections);
  }
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(host_cap));
}

CurlMulti::~CurlMulti() {
  for (auto& [easy, transfer] : running_) {
    curl_multi_remove_handle(multi_, easy);
    transfer->fail("the HTTP client was shut down");
    transfer->detach();
    curl_easy_cleanup(easy);
  }
  running_.clear();
  curl_multi_cleanup(multi_);  // closes pooled connections (through on_close_socket)
  for (CURL* easy : idle_easies_) curl_easy_cleanup(easy);
}

void CurlMulti::start(std::shared_ptr<Transfer> transfer) {
  if (start_here(transfer)) return;
  std::weak_ptr<CurlMulti> self = weak_from_this();
  asio::post(io_, [self, transfer = std::move(transfer)] {
    if (auto multi = self.lock()) {
      std::lock_guard lock(multi->mutex_);
      multi->add(transfer);
    }
  });
}

// A request made one after another (a caller awaiting each reply before the next) finds the multi idle:
// posting its start would wake the reactor's thread for it, only for that thread to sleep again until
// the reply. It is sent here instead, libcurl's first action for it included (which it asks for through
// the timer callback); libcurl's socket and timer callbacks only update the epoll set and the timer,
// which the reactor then watches. Where the reactor's thread or another caller is working in the multi,
// or transfers are running (their work belongs on the reactor), or the last one started beside others
// (callers with several requests in flight, whose thread has their replies to handle meanwhile: the
// reactor's thread sets up their next requests beside it), or libcurl would look the host up on the
// calling thread, the start is posted as before.
bool CurlMulti::start_here(const std::shared_ptr<Transfer>& transfer) {
  // The hint spares busy callers the mutex, which the reactor's thread would otherwise wait for.
  if (!may_start_here_.load(std::memory_order_relaxed) || !asynchronous_name_lookups() || io_.stopped()) {
    return false;
  }
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !running_.empty() || !ran_alone_) return false;
  working_here_ = true;
  add(transfer);
  run_timeouts_here();
  if (!running_.empty()) watch_here();
  return true;
}

// libcurl's calls for an action at once while this thread works in the multi are run here, a few rounds
// (a connection just made takes two or three before the request goes out); more go to the reactor.
void CurlMulti::run_timeouts_here() {
  for (int round = 0; round < kTimeoutRoundsHere && std::exchange(timeout_due_, false); ++round) run_timeout();
  working_here_ = false;
  if (std::exchange(timeout_due_, false)) post_timeout();
}

// A thread with an event loop of its own waits there for the reply: it watches the set itself, so that
// the reply wakes it alone rather than the reactor's thread, which would then wake it.
void CurlMulti::watch_here() {
  rt::ReadableWatcher* watcher = rt::this_thread_readable_watcher();
  if (watcher == nullptr) return;
  std::weak_ptr<CurlMulti> weak = weak_from_this();
  watcher->watch_readable(poller_.native_handle(), weak, [weak] {
    if (auto multi = weak.lock()) multi->drain_here();
  });
}

// The reactor's thread wakes for the same readiness and may be reading the set already: the caller waits
// for it busily (a round of socket work; sleeping on the mutex instead would cost a wake-up, which after an
// idle spell takes longer than the round), and the wake-ups it handed on are queued for the caller by then.
void CurlMulti::drain_here() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  const auto deadline = std::chrono::steady_clock::now() + kDrainWait;
  while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
    rt::detail::cpu_relax();
    (void)lock.try_lock();
  }
  if (!lock.owns_lock()) lock.lock();
  working_here_ = true;  // libcurl's next steps at once (a connection made, say) are taken here too
  drain_sockets();
  run_timeouts_here();
  // A lone transfer still running (a reply that came in pieces, a stream): the caller goes on watching
  // for it. Once others run beside it, their replies are the reactor's.
  if (running_.size() == 1) watch_here();
}

void CurlMulti::stop(std::shared_ptr<Transfer> transfer) {
  std::weak_ptr<CurlMulti> self = weak_from_this();
  asio::post(io_, [self, transfer = std::move(transfer)] {
    auto multi = self.lock();
    if (!multi) return;
    std::lock_guard lock(multi->mutex_);
    if (multi->running_.contains(transfer->easy())) multi->remove(transfer->easy());
  });
}

void CurlMulti::resume(std::shared_ptr<Transfer> transfer) {
  std::weak_ptr<CurlMulti> self = weak_from_this();
  asio::post(io_, [self, transfer = std::move(transfer)] {
    auto multi = self.lock();
    if (!multi) return;
    std::lock_guard lock(multi->mutex_);
    if (!multi->running_.contains(transfer->easy()) || !transfer->take_resume()) return;
    curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
    multi->collect_done();
  });
}

void CurlMulti::add(const std::shared_ptr<Transfer>& transfer) {
  ran_alone_ = running_.empty();
  add_running(transfer);
  may_start_here_.store(running_.empty() && ran_alone_, std::memory_order_relaxed);
}

void CurlMulti::add_running(const std::shared_ptr<Transfer>& transfer) {
  CURL* easy = acquire_easy();
  if (easy == nullptr) {
    transfer->fail("out of memory");
    return;
  }
  transfer->attach(easy);
  if (!transfer->configure(settings_)) {
    transfer->detach();
    release_easy(easy);
    transfer->fail("the request could not be set up");
    return;
  }
  CURLMcode code = curl_multi_add_handle(multi_, easy);
  if (code != CURLM_OK) {
    transfer->detach();
    release_easy(easy);
    transfer->fail(curl_multi_strerror(code));
    return;
  }
  running_[easy] = transfer;
}

void CurlMulti::remove(CURL* easy) {
  curl_multi_remove_handle(multi_, easy);
  auto found = running_.find(easy);
  if (found != running_.end()) {
    found->second->detach();
    running_.erase(found);
  }
  may_start_here_.store(running_.empty() && ran_alone_, std::memory_order_relaxed);
  release_easy(easy);
}

CURL* CurlMulti::acquire_easy() {
  if (idle_easies_.empty()) return curl_easy_init();
  CURL* easy = idle_easies_.back();
  idle_easies_.pop_back();
  return easy;
}

// A handle that is not kept is cleaned up as it stands: resetting it first costs more than the clean-up.
void CurlMulti::release_easy(CURL* easy) {
  if (reusable_easy_handles() && idle_easies_.size() < kIdleEasyLimit) {
    curl_easy_reset(easy);  // drops every pointer into the transfer it served
    idle_easies_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

int CurlMulti::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) noexcept {
  static_cast<CurlMulti*>(self)->watch(fd, what);
  return 0;
}

int CurlMulti::on_close_socket(void* self, curl_socket_t fd) noexcept {
  static_cast<CurlMulti*>(self)->forget(fd);
  return ::close(fd);
}

// libcurl moves its deadline with every step of every transfer. Re-arming the timer each time would
// cost a system call each: a deadline of 0 becomes a posted action, a later deadline than the armed one
// waits for the armed one to fire (which then re-arms), and only an earlier one re-arms at once.
int CurlMulti::on_timer(CURLM*, long timeout_ms, void* self) noexcept {
  auto* multi = static_cast<CurlMulti*>(self);
  if (timeout_ms < 0) {
    multi->deadline_.reset();
  } else if (timeout_ms == 0) {
    multi->deadline_.reset();
    if (multi->working_here_) {
      multi->timeout_due_ = true;  // start_here or drain_here runs it as it ends
    } else {
      multi->post_timeout();
    }
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    multi->deadline_ = deadline;
    if (!multi->timer_armed_ || multi->timer_expiry_ > deadline) multi->arm_timer(deadline);
  }
  return 0;
}

void CurlMulti::arm_timer(std::chrono::steady_clock::time_point expiry) {
  timer_.expires_at(expiry);
  timer_armed_ = true;
  timer_expiry_ = expiry;
  std::uint64_t generation = ++timer_generation_;
  std::weak_ptr<CurlMulti> weak = weak_from_this();
  timer_.async_wait([weak, generation](const std::error_code& ec) {
    if (ec) return;
    auto owner = weak.lock();
    if (!owner) return;
    std::lock_guard lock(owner->mutex_);
    if (owner->timer_generation_ != generation) return;
    owner->timer_armed_ = false;
    if (!owner->deadline_) return;
    if (std::chrono::steady_clock::now() < *owner->deadline_) {
      owner->arm_timer(*owner->deadline_);
      return;
    }
    owner->deadline_.reset();
    owner->run_timeout();
  });
}

void CurlMulti::post_timeout() {
  if (timeout_posted_) return;
  timeout_posted_ = true;
  std::weak_ptr<CurlMulti> weak = weak_from_this();
  asio::post(io_, [weak] {
    auto owner = weak.lock();
    if (!owner) return;
    std::lock_guard lock(owner->mutex_);
    owner->timeout_posted_ = false;
    owner->run_timeout();
  });
}

void CurlMulti::run_timeout() {
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  collect_done();
}

// The sockets libcurl watches live in our own epoll set, level-triggered; the reactor watches that set.
// A socket libcurl stops watching (a connection going back to the pool) keeps its registration, so reusing
// it usually costs no system call; should it report anything while idle, it is quieted then (edge-only,
// no events) instead of being handed to libcurl.
void CurlMulti::watch(curl_socket_t fd, int what) {
  auto found = registered_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (found != registered_.end()) found->second.idle = true;
    return;
  }
  std::uint32_t wanted = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  if (found != registered_.end() && found->second.events == wanted) {
    found->second.idle = false;
    return;
  }
  bool added = found == registered_.end();
  if (added) found = registered_.emplace(fd, Registration{}).first;
  found->second = Registration{wanted, false};
  set_events(fd, wanted, added);
  if (!waiting_) wait_for_sockets();
}

void CurlMulti::set_events(curl_socket_t fd, std::uint32_t events, bool add) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  int set = poller_.native_handle();
  if (epoll_ctl(set, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0) {
    // A socket closed behind our back and its number reused: register it afresh.
    epoll_ctl(set, errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
  }
}

void CurlMulti::forget(curl_socket_t fd) {
  if (registered_.erase(fd) != 0) epoll_ctl(poller_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
}

// The wait is queued before the set is read, so readiness that comes while it is read is not missed.
void CurlMulti::wait_for_sockets() {
  waiting_ = true;
  std::weak_ptr<CurlMulti> weak = weak_from_this();
  poller_.async_wait(asio::posix::descriptor_base::wait_read, [weak](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto owner = weak.lock()) {
      std::lock_guard lock(owner->mutex_);
      owner->waiting_ = false;
      owner->wait_for_sockets();
      owner->drain_sockets();
    }
  });
}

void CurlMulti::drain_sockets() {
  epoll_event events[128];
  for (int round = 0; round < 8; ++round) {
    int ready = epoll_wait(poller_.native_handle(), events, 128, 0);
    if (ready <= 0) return;
    for (int i = 0; i < ready; ++i) {
      curl_socket_t fd = events[i].data.fd;
      auto found = registered_.find(fd);
      if (found != registered_.end() && found->second.idle) {
        if (found->second.events != EPOLLET) {
          found->second.events = EPOLLET;
          set_events(fd, EPOLLET, false);
        }
        continue;
      }
      int flags = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
      int running = 0;
      curl_multi_socket_action(multi_, fd, flags, &running);
    }
    collect_done();
  }
  // Still busy after several rounds: let the reactor's other work run, then go on.
  std::weak_ptr<CurlMulti> weak = weak_from_this();
  asio::post(io_, [weak] {
    if (auto owner = weak.lock()) {
      std::lock_guard lock(owner->mutex_);
      owner->drain_sockets();
    }
  });
}

void CurlMulti::collect_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    auto found = running_.find(easy);
    if (found == running_.end()) {
      curl_multi_remove_handle(multi_, easy);
      continue;
    }
    std::shared_ptr<Transfer> transfer = found->second;
    bool next_hop = transfer->on_done(code);
    remove(easy);
    if (next_hop) add(transfer);
  }
  flush_wakes();
}

void CurlMulti::queue_wake(std::shared_ptr<Transfer> transfer) { to_wake_.push_back(std::move(transfer)); }

void CurlMulti::flush_wakes() {
  if (to_wake_.empty()) return;
  std::vector<std::shared_ptr<Transfer>> waking;
  waking.swap(to_wake_);
  for (auto& transfer : waking) transfer->notify();
}

}  // namespace ploven::http
