// Starts tests/support/mock_provider.py and speaks its control routes over a plain blocking socket (not
// through the client under test).

#include "platform/testing/remote/mock_provider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "platform/codec/base64.h"
#include "platform/codec/json.h"
#include "platform/testing/loopback.h"

// Handed to posix_spawn below, so the server inherits the test's environment.
extern char** environ;

namespace ploven::testing {
namespace {

#ifndef PLOVEN_SOURCE_DIR
#error "PLOVEN_SOURCE_DIR must name the source tree"
#endif

/// The server process: its standard input stays open while this object lives; closing it stops the server.
class ServerProcess {
 public:
  ServerProcess() {
    int to_child[2], from_child[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 onto 0
    // and 1 survive. Had the child inherited the write end of its own standard input, it would
    // never see that input end.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const char* python = std::getenv("PLOVEN_TEST_PYTHON") ? std::getenv("PLOVEN_TEST_PYTHON") : "/usr/bin/python3";
    std::string script = std::string(PLOVEN_SOURCE_DIR) + "/tests/support/mock_provider.py";
    char* argv[] = {const_cast<char*>(python), const_cast<char*>(script.c_str()), nullptr};
    int rc = posix_spawn(&pid_, python, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. While it held from_child[1], the read loop below could
    // not see end of file if the child died before printing its line.
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    if (rc != 0) {
      // After a failed spawn the pid is unspecified, and the destructor must not wait on it.
      pid_ = -1;
      close(from_child[0]);
      return;
    }
    // The first line is the JSON of the ports.
    std::string line;
    // Reading byte by byte stops exactly at the newline, and blocks until the server prints it or
    // exits.
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(from_child[0]);
    try {
      codec::Json ready = codec::parse_json(line);
      const auto& object = ready.as_object();
      server_.http = static_cast<std::uint16_t>(object.find("http")->as_u64());
      server_.http_alt = static_cast<std::uint16_t>(object.find("http_alt")->as_u64());
      server_.https = static_cast<std::uint16_t>(object.find("https")->as_u64());
      server_.h2 = static_cast<std::uint16_t>(object.find("h2")->as_u64());
      server_.ca_file = object.find("ca_file")->as_string();
    } catch (const std::exception&) {
      // Drops ports that were already filled in, so a half-read line is not taken for a started
      // server.
      server_ = MockServer{};
    }
  }
  ~ServerProcess() {
    // Must come before waitpid: the server runs until its input ends, so waiting first would block
    // forever.
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  const MockServer& server() const { return server_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  MockServer server_;
};

/// One blocking HTTP/1.1 exchange with the control routes; returns the body.
std::string control(const std::string& method, const std::string& path, const std::string& body) {
  // The first use starts the server, so this call can block until the ports are known.
  std::uint16_t port = MockServer::get().http;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = test_support::loopback_address(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("mock provider: cannot connect to its control port");
  }
  // Connection: close lets the read loop below take end of file as the end of the reply, without
  // parsing a length.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // A write may take only part of the request, so the rest is sent from where it stopped. An error
  // just ends the loop; the check of the reply then decides whether the call failed.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  close(fd);
  size_t split = reply.find("\r\n\r\n");
  // Only status 200 with a complete header block counts as success; the exception carries at most
  // the first 200 bytes of the reply.
  if (!reply.starts_with("HTTP/1.1 200") || split == std::string::npos) {
    throw std::runtime_error("mock provider: control request failed: " + reply.substr(0, 200));
  }
  return reply.substr(split + 4);
}

// The process id separates test processes, the counter separates sessions within one, and the
// random number covers a process id that is used again.
std::string next_session_id() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random());
}

}  // namespace

const MockServer& MockServer::get() {
  // Started once per process, on first use, and stopped when statics are destroyed. A failed start
  // is not retried: port 0 stays, and each later call records another test failure.
  static ServerProcess process;
  if (process.server().http == 0) ADD_FAILURE() << "the mock provider server did not start";
  return process.server();
}

MockSession::MockSession() : id_(next_session_id()) {}

std::string MockSession::base(MockListener listener) const { return url("", listener); }

// The path is appended as it stands, so it needs its own leading slash: session "7-0-9" with path
// "/v1" ends in "/s/7-0-9/v1". The session id in the path is what keeps tests sharing one server
// apart.
std::string MockSession::url(std::string_view path, MockListener listener, std::string_view host) const {
  const MockServer& server = MockServer::get();
  std::uint16_t port = server.http;
  std::string scheme = "http";
  switch (listener) {
    case MockListener::Http: break;
    case MockListener::HttpAlt: port = server.http_alt; break;
    case MockListener::Https: port = server.https; scheme = "https"; break;
    case MockListener::Http2: port = server.h2; scheme = "https"; break;
  }
  return scheme + "://" + std::string(host) + ":" + std::to_string(port) + "/s/" + id_ + std::string(path);
}

void MockSession::script(std::string_view method, std::string_view path, const std::vector<std::string>& replies) const {
  // Method and path are escaped as JSON strings, but the replies are pasted in unchanged, so each
  // must already be valid JSON text. Two replies A and B become [A, B], and an empty list becomes
  // [].
  std::string body = "{\"method\": " + codec::to_json_string(codec::Json(method)) +
                     ", \"path\": " + codec::to_json_string(codec::Json(path)) + ", \"replies\": [";
  for (size_t i = 0; i < replies.size(); ++i) body += (i ? ", " : "") + replies[i];
  body += "]}";
  control("POST", "/_mock/s/" + id_ + "/script", body);
}

std::vector<LoggedRequest> MockSession::log() const {
  // Fetched anew on each call, so the result is a snapshot of what the server has logged so far.
  codec::Json entries = codec::parse_json(control("GET", "/_mock/s/" + id_ + "/log", ""));
  std::vector<LoggedRequest> out;
  for (const codec::Json& entry : entries.as_array()) {
    const auto& object = entry.as_object();
    LoggedRequest request;
    request.method = object.find("method")->as_string();
    request.path = object.find("path")->as_string();
    request.query = object.find("query")->as_string();
    for (const codec::Json& pair : object.find("headers")->as_array()) {
      // Headers arrive as name and value pairs rather than an object, so repeated names and their
      // order are kept.
      request.headers.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
    }
    // Bodies travel as base64 because JSON strings cannot carry arbitrary bytes.
    auto body = codec::base64_decode_strict(object.find("body_b64")->as_string());
    request.body.assign(body.begin(), body.end());
    request.http_version = object.find("http_version")->as_string();
    request.peer = object.find("peer")->as_string();
    out.push_back(std::move(request));
  }
  return out;
}

TrustMockCa::TrustMockCa() {
  // Copied before setenv, which may invalidate the pointer getenv returned. The change affects the
  // whole process, so overlapping instances must be destroyed in reverse order to restore the
  // right value.
  if (const char* value = std::getenv("SSL_CERT_FILE")) previous_ = value;
  setenv("SSL_CERT_FILE", MockServer::get().ca_file.c_str(), 1);
}

TrustMockCa::~TrustMockCa() {
  // A variable that was set but empty is put back as empty; only one that was absent is unset.
  if (previous_) {
    setenv("SSL_CERT_FILE", previous_->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace ploven::testing
