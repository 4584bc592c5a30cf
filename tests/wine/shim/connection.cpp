// The loopback connection to the server: one per process, opened on first use, one exchange at a
// time. Test infrastructure: never installed.
#include <winsock2.h>

#include "tests/wine/shim/connection.hpp"

#include <cstdlib>

namespace shim {

namespace {

SRWLOCK connection_lock = SRWLOCK_INIT;
SOCKET connection = INVALID_SOCKET;

bool connect_to_server() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  char text[16] = {};
  const std::string variable(sim::server::kPortVariable);
  const DWORD length = GetEnvironmentVariableA(variable.c_str(), text, sizeof text);
  if (!started || length == 0 || length >= sizeof text) return false;
  const unsigned long port = std::strtoul(text, nullptr, 10);
  if (port == 0 || port > 65535) return false;

  connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (connection == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  const BOOL one = TRUE;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    closesocket(connection);
    connection = INVALID_SOCKET;
    return false;
  }
  return true;
}

bool send_all(const std::vector<std::uint8_t>& data) {
  for (std::size_t at = 0; at < data.size();) {
    const int sent =
        send(connection, reinterpret_cast<const char*>(data.data() + at), static_cast<int>(data.size() - at), 0);
    if (sent <= 0) return false;
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

bool receive_all(std::uint8_t* out, std::size_t length) {
  for (std::size_t at = 0; at < length;) {
    const int got = recv(connection, reinterpret_cast<char*>(out + at), static_cast<int>(length - at), 0);
    if (got <= 0) return false;
    at += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> exchange(const Body& body) {
  const DWORD last_error = GetLastError();
  const ExclusiveLock hold(connection_lock);
  std::optional<std::vector<std::uint8_t>> reply;
  if (connection != INVALID_SOCKET || connect_to_server()) {
    std::uint8_t field[sim::server::kLengthField];
    if (send_all(body.frame()) && receive_all(field, sizeof field)) {
      const std::uint32_t length = sim::server::body_length(field);
      if (length <= sim::server::kMaxBody) {
        std::vector<std::uint8_t> answer(length);
        if (receive_all(answer.data(), answer.size())) reply = std::move(answer);
      }
    }
    if (!reply) {
      closesocket(connection);
      connection = INVALID_SOCKET;
    }
  }
  SetLastError(last_error);
  return reply;
}

}  // namespace shim
