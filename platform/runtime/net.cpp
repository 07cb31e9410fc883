// Sockets over Asio: placeholder definitions until the reactor-backed streams land.

#include "platform/runtime/net.h"

namespace ploven::rt {
namespace detail {
class StreamSocket {};
class ListenerSocket {};
}  // namespace detail

namespace {
[[noreturn]] void not_ready() { throw IoError("sockets are not available yet", std::make_error_code(std::errc::not_supported)); }
}  // namespace

Task<std::vector<SocketAddress>> resolve(std::string, uint16_t) { not_ready(); }
Stream::Stream() noexcept = default;
Stream::Stream(std::unique_ptr<detail::StreamSocket> socket) noexcept : socket_(std::move(socket)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;
Task<size_t> Stream::read_some(std::span<std::byte>) { not_ready(); }
Task<size_t> Stream::read_some(std::span<char>) { not_ready(); }
Task<void> Stream::write_all(std::span<const std::byte>) { not_ready(); }
Task<void> Stream::write_all(std::string_view) { not_ready(); }
void Stream::shutdown() { not_ready(); }
void Stream::close() noexcept {}
bool Stream::is_open() const noexcept { return false; }
Task<TcpStream> TcpStream::connect(std::string, uint16_t) { not_ready(); }
SocketAddress TcpStream::peer_address() const { not_ready(); }
SocketAddress TcpStream::local_address() const { not_ready(); }
void TcpStream::set_nodelay(bool) { not_ready(); }
Task<UnixStream> UnixStream::connect(std::string) { not_ready(); }
TcpListener::TcpListener() noexcept = default;
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;
TcpListener TcpListener::bind(const std::string&, uint16_t) { not_ready(); }
SocketAddress TcpListener::local_address() const { not_ready(); }
Task<TcpStream> TcpListener::accept() { not_ready(); }
void TcpListener::close() noexcept {}
UnixListener::UnixListener() noexcept = default;
UnixListener::UnixListener(UnixListener&&) noexcept = default;
UnixListener& UnixListener::operator=(UnixListener&&) noexcept = default;
UnixListener::~UnixListener() = default;
UnixListener UnixListener::bind(const std::string&) { not_ready(); }
Task<UnixStream> UnixListener::accept() { not_ready(); }
void UnixListener::close() noexcept {}

}  // namespace ploven::rt
