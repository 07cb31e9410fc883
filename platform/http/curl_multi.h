#pragma once
// Inside the stock transport (not for other areas): one libcurl multi handle on a runtime's reactor, and
// the transfers it runs. libcurl calls on a multi handle and its easy handles happen under the multi's
// mutex, one at a time: on the reactor's thread (callers post to it), or on the calling thread for a
// transfer started while the multi runs none (CurlMulti::start). Tasks meet a transfer only through its
// locked hand-off state.

#include <curl/curl.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/credentials.h"
#include "platform/http/http.h"
#include "platform/runtime/detail/core.h"
#include "platform/runtime/detail/spin_lock.h"

namespace ploven::http {

/// A request checked and ready for libcurl: the final URL (query appended), the validated header lines.
struct PreparedRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  bool follow_redirects = true;
  std::size_t stream_buffer = 256 * 1024;  // see HttpRequest::stream_buffer
  std::optional<std::size_t> max_body_bytes;  // see HttpRequest::max_body_bytes
  /// What an error reply may echo; kept across redirect hops (a reply is redacted of everything sent).
  RequestCredentials credentials;
};

/// Checks `request` and builds its URL; throws ServiceError (Request) naming what is wrong (never a value).
PreparedRequest prepare_request(const HttpRequest& request);
/// `pairs` in application/x-www-form-urlencoded form ("a=1&b=x+y").
std::string form_encode(const HttpHeaders& pairs);
/// The request that follows a redirect to `location` (resolved against `from.url`) with status `status`,
/// or nullopt when it is not to be followed (not http(s), unparsable). Credential headers are dropped when
/// the origin changes.
std::optional<PreparedRequest> redirect_request(const PreparedRequest& from, std::uint16_t status,
                                                std::string_view location);

/// Settings a multi handle applies to every transfer.
struct TransferSettings {
  std::optional<HttpDuration> request_timeout;
  std::optional<HttpDuration> connect_timeout;
  std::optional<std::string> user_agent;
  std::optional<std::string> ca_file;  // SSL_CERT_FILE when the client was made
  std::optional<std::string> ca_dir;   // SSL_CERT_DIR
  std::size_t max_body_bytes = HttpClientConfig::kDefaultMaxBodyBytes;
  std::size_t max_host_connections = HttpClientConfig::kDefaultMaxConnectionsPerHost;
};

class CurlMulti;

/// One logical request (its redirect hops included). The reactor side fills the response; the task side
/// waits for the head, the whole response, or the next chunk. Shared by the multi (while running) and
/// the waiting task or stream.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  static constexpr size_t kMaxRedirects = 10;

  Transfer(std::shared_ptr<CurlMulti> multi, PreparedRequest request, std::optional<HttpDuration> timeout,
           std::optional<HttpDuration> connect_timeout, bool streaming);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // --- task side (any thread) ---
  /// Awaits the end of the transfer (send) or its head (send_streaming).
  class HeadWait;
  HeadWait wait_head() noexcept;
  /// The response of a finished `send`; throws the transport's ServiceError.
  HttpResponse take_response();
  /// The head of a streamed response; throws the transport's ServiceError when it failed before the head.
  std::pair<std::uint16_t, HttpHeaders> take_head();
  class ChunkWait;
  /// The next chunk; nullopt at the end of the body, or after a wake-up that found nothing (see
  /// `body_ended`). Throws the transport's ServiceError when the body broke off.
  ChunkWait next_chunk() noexcept;
  /// Whether the body has ended: the transfer is done and every chunk was taken.
  bool body_ended() noexcept;
  /// Stops the transfer if it still runs (the waiting side is gone).
  void abandon() noexcept;

  // --- reactor side ---
  CURL* easy() const noexcept { return easy_; }
  void attach(CURL* easy) noexcept { easy_ = easy; }
  void detach() noexcept { easy_ = nullptr; }
  /// Sets the easy handle up for the current hop. False with `error` set when libcurl refuses.
  bool configure(const TransferSettings& settings);
  /// Called when libcurl reports the hop done. True when a redirect hop must start next.
  bool on_done(CURLcode code);
  /// The stream was drained below its limit: resume a paused transfer.
  bool take_resume() noexcept;
  void fail(std::string message);
  /// Wakes the reader (queued by `queue_wake`, flushed by the multi after its round of work).
  void notify();

 private:
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) noexcept;
  /// libcurl is about to send the hop's request on a connection it made or picked (once per request it
  /// sends): a second time is its own retry, which is refused.
  static int on_prerequest(void* self, char*, char*, int, int) noexcept;
  static size_t on_header(char* data, size_t size, size_t count, void* self) noexcept;
  static size_t on_body(char* data, size_t size, size_t count, void* self) noexcept;
  // The steps of `configure`: forget the last hop, then set the handle's options, time limits, method and
  // body, and headers (each false when libcurl refuses an option).
  void reset_hop(const TransferSettings& settings);
  bool set_handle_options(const TransferSettings& settings);
  bool set_time_limits(const TransferSettings& settings);
  bool set_method_and_body();
  bool set_headers(const TransferSettings& settings);
  /// False when the head announces a body over the cap (the transfer is then refused).
  bool header_line(std::string_view line);
  bool announced_length_fits();
  size_t body_bytes(std::string_view data);
  void refuse_body(std::string why);
  void publish_head_locked();
  void queue_wake();
  void finish(std::optional<std::string> error);
  /// Wakes the waiting task (call with the lock held; schedule the returned task after unlocking).
  rt::detail::TaskRef fire_locked() noexcept;

  std::shared_ptr<CurlMulti> multi_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  PreparedRequest request_;
  std::optional<HttpDuration> timeout_;
  std::optional<HttpDuration> connect_timeout_;
  std::chrono::steady_clock::time_point started_;
  bool streaming_;
  size_t redirects_ = 0;
  size_t body_limit_ = HttpClientConfig::kDefaultMaxBodyBytes;  // for a body read whole
  std::optional<std::string> refusal_;  // why the body was refused, replacing libcurl's write error
  int socket_errno_ = 0;                // why the hop's last socket could not be made (EMFILE, …)
  int requests_made_ = 0;               // the hop's requests libcurl set out to send (on_prerequest)
  std::optional<std::string> unsent_again_;  // why the hop failed when libcurl would have sent it again

  // Reactor-side response state of the current hop.
  std::uint16_t status_ = 0;
  HttpHeaders headers_;
  std::string body_;
  bool head_complete_ = false;
  std::optional<PreparedRequest> next_hop_;
  bool wake_queued_ = false;

  // Hand-off state, under lock_.
  rt::detail::SpinLock lock_;
  rt::detail::Waker waiter_;
  bool head_ready_ = false;
  bool done_ = false;
  bool paused_ = false;
  bool abandoned_ = false;
  std::optional<std::string> error_;
  std::deque<std::string> chunks_;
  size_t queued_bytes_ = 0;
  std::uint16_t ready_status_ = 0;
  HttpHeaders ready_headers_;
  std::string ready_body_;

  friend class HeadWait;
  friend class ChunkWait;
};

/// Awaits a transfer's head (streaming) or end.
class Transfer::HeadWait {
 public:
  explicit HeadWait(Transfer& transfer) noexcept : transfer_(&transfer) {}
  HeadWait(HeadWait&& other) noexcept : transfer_(other.transfer_), waker_(std::exchange(other.waker_, {})) {}
  HeadWait(const HeadWait&) = delete;
  HeadWait& operator=(const HeadWait&) = delete;
  ~HeadWait();
  bool await_ready() noexcept;
  bool await_suspend(std::coroutine_handle<> awaiting) noexcept;
  void await_resume() noexcept;

 private:
  bool ready_locked() const noexcept;
  Transfer* transfer_;
  rt::detail::Waker waker_;
};

/// Awaits the next chunk of a streamed body.
class Transfer::ChunkWait {
 public:
  explicit ChunkWait(Transfer& transfer) noexcept : transfer_(&transfer) {}
  ChunkWait(ChunkWait&& other) noexcept : transfer_(other.transfer_), waker_(std::exchange(other.waker_, {})) {}
  ChunkWait(const ChunkWait&) = delete;
  ChunkWait& operator=(const ChunkWait&) = delete;
  ~ChunkWait();
  bool await_ready() noexcept;
  bool await_suspend(std::coroutine_handle<> awaiting) noexcept;
  /// The chunk, nullopt at the end; throws ServiceError (Request) when the body broke off.
  std::optional<std::string> await_resume();

 private:
  bool ready_locked() const noexcept;
  Transfer* transfer_;
  rt::detail::Waker waker_;
};

/// A libcurl multi handle driven by an Asio io_context run by one thread: curl's socket callback keeps an
/// epoll set that the reactor watches, its timer callback one steady timer; completions are handed to their
/// transfers.
/// Thread-safe entry points post to the reactor thread, or run under the mutex on the caller's.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  static std::shared_ptr<CurlMulti> create(asio::io_context& io, TransferSettings settings);
  ~CurlMulti();

  /// Starts `transfer` (any thread). While the multi runs no transfer, ran its last ones one at a time
  /// and no other thread works in it, the request is set up and sent on the calling thread, which saves
  /// waking the reactor's thread for it (the reply comes through the reactor, or is read on the calling
  /// thread where that thread has a `rt::ReadableWatcher` to watch for it); otherwise the start is posted
  /// to the reactor.
  void start(std::shared_ptr<Transfer> transfer);
  /// Stops `transfer` if it runs (any thread).
  void stop(std::shared_ptr<Transfer> transfer);
  /// Resumes a paused transfer (any thread).
  void resume(std::shared_ptr<Transfer> transfer);

  /// libcurl's close-socket callback of every transfer (its data is the multi).
  static int on_close_socket(void* self, curl_socket_t fd) noexcept;
  const TransferSettings& settings() const noexcept { return settings_; }
  std::uint64_t connections_opened() const noexcept { return connections_opened_.load(std::memory_order_relaxed); }
  /// Queues a reader's wake-up until the current round of socket work ends (reactor thread).
  void queue_wake(std::shared_ptr<Transfer> transfer);
  void count_connections(std::uint64_t opened) noexcept {
    connections_opened_.fetch_add(opened, std::memory_order_relaxed);
  }

 private:
  CurlMulti(asio::io_context& io, TransferSettings settings);
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data) noexcept;
  static int on_timer(CURLM* multi, long timeout_ms, void* self) noexcept;
  void watch(curl_socket_t fd, int what);
  void forget(curl_socket_t fd);
  void set_events(curl_socket_t fd, std::uint32_t events, bool add);
  void wait_for_sockets();
  void drain_sockets();
  void collect_done();
  void add(const std::shared_ptr<Transfer>& transfer);
  void add_running(const std::shared_ptr<Transfer>& transfer);
  /// `start` on the calling thread; false (nothing done) when the multi is busy.
  bool start_here(const std::shared_ptr<Transfer>& transfer);
  /// Has the calling thread's `rt::ReadableWatcher`, if it has one, watch the set for `drain_here`.
  void watch_here();
  /// Reads the set's ready sockets on the calling thread.
  void drain_here();
  /// Ends the calling thread's work in the multi (`working_here_`), running the actions libcurl asked for.
  void run_timeouts_here();
  void remove(CURL* easy);
  CURL* acquire_easy();
  void release_easy(CURL* easy);
  void arm_timer(std::chrono::steady_clock::time_point expiry);
  void flush_wakes();
  void post_timeout();
  void run_timeout();

  /// Easy handles kept for reuse (a handle's set-up costs more than a small request), where libcurl
  /// allows it (`reusable_easy_handles`).
  static constexpr size_t kIdleEasyLimit = 256;
  /// How long `drain_here` waits busily for the reactor's thread to leave the multi before it sleeps.
  static constexpr std::chrono::microseconds kDrainWait{200};
  /// How many of libcurl's immediate actions a thread working in the multi runs before it posts the next.
  static constexpr int kTimeoutRoundsHere = 4;
  /// Idle connections kept open (across every host of the client).
  static constexpr long kPooledConnections = 256;

  asio::io_context& io_;
  TransferSettings settings_;
  // Held by whoever calls libcurl or touches the state below (the reactor's handlers, start_here);
  // the destructor runs with no other owner left.
  std::mutex mutex_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  asio::posix::stream_descriptor poller_;  // our epoll set of libcurl's sockets
  struct Registration {
    std::uint32_t events = 0;  // as registered in the set
    bool idle = false;         // libcurl does not watch it now
  };
  std::unordered_map<curl_socket_t, Registration> registered_;
  bool waiting_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  std::vector<CURL*> idle_easies_;
  std::vector<std::shared_ptr<Transfer>> to_wake_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // libcurl's, when it wants one
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point timer_expiry_;
  std::uint64_t timer_generation_ = 0;
  bool timeout_posted_ = false;
  bool working_here_ = false;  // inside start_here or drain_here: libcurl's call for an action at once is run there
  bool timeout_due_ = false;    // libcurl asked for that action meanwhile
  bool ran_alone_ = true;       // the last transfer started found no other running
  // Whether start_here may find the multi idle after a lone transfer (none running and ran_alone_), as
  // last set under the mutex: a hint read without it.
  std::atomic<bool> may_start_here_{true};
  std::atomic<std::uint64_t> connections_opened_{0};
};

}  // namespace ploven::http
