#include "sim/server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <string>
#include <system_error>

#include "sim/server/protocol.hpp"

namespace sim::server {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

bool read_all(int fd, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t got = ::recv(fd, out.data(), out.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> answer(Machine& machine, Session& session,
                                                std::span<const std::uint8_t> request) {
  Fields fields(request);
  const auto op = fields.u8();
  if (!op) return std::nullopt;
  Body reply;
  switch (static_cast<Op>(*op)) {
    case Op::Roots: {
      if (!fields.empty()) return std::nullopt;
      const std::string roots = machine.drive_roots();
      reply.bytes(std::span(reinterpret_cast<const std::uint8_t*>(roots.data()), roots.size()));
      break;
    }
    case Op::DriveType: {
      const auto letter = fields.u8();
      if (!letter || !fields.empty()) return std::nullopt;
      reply.u32(machine.drive_type(static_cast<char>(*letter)));
      break;
    }
    case Op::Open: {
      const auto path = fields.rest();
      std::uint64_t id = 0;
      const std::uint32_t error = machine.open(std::string(path.begin(), path.end()), id);
      if (error == 0) session.volumes.insert(id);
      reply.u32(error).u64(id);
      break;
    }
    case Op::Control: {
      const auto id = fields.u64();
      const auto code = fields.u32();
      const auto capacity = fields.u32();
      if (!id || !code || !capacity || *capacity > kMaxBody) return std::nullopt;
      const auto input = fields.rest();
      std::vector<std::uint8_t> output(*capacity, 0);
      std::uint32_t returned = 0;
      // Another process's volume is no handle of this one.
      const std::uint32_t error =
          session.volumes.contains(*id) ? machine.control(*id, *code, input, output, returned) : win::kInvalidHandle;
      returned = std::min(returned, *capacity);
      reply.u32(error).u32(returned).bytes(std::span(output).first(returned));
      break;
    }
    case Op::Close: {
      const auto id = fields.u64();
      if (!id || !fields.empty()) return std::nullopt;
      if (session.volumes.erase(*id) != 0) machine.close(*id);
      break;
    }
    case Op::Shutdown:
      if (!fields.empty()) return std::nullopt;
      session.shutdown = true;
      break;
    case Op::FileOpen:
    case Op::FileAttributes:
    case Op::FileWrite:
    case Op::FileRead:
    case Op::FileClose:
      if (!answer_file_op(machine, session, static_cast<Op>(*op), fields, reply)) return std::nullopt;
      break;
    case Op::CardEstablish:
    case Op::CardRelease:
    case Op::CardReaders:
    case Op::CardConnect:
    case Op::CardDisconnect:
    case Op::CardAttribute:
    case Op::CardTransmit:
      if (!answer_card_op(machine, session, static_cast<Op>(*op), fields, reply)) return std::nullopt;
      break;
    case Op::Interfaces: {
      const auto text = fields.rest();
      for (const std::string& path : machine.interface_paths(std::string(text.begin(), text.end()))) {
        reply.bytes(std::span(reinterpret_cast<const std::uint8_t*>(path.c_str()), path.size() + 1));
      }
      break;
    }
    // Device changes.
    case Op::DrivePlug:
    case Op::DriveUnplug: {
      const auto letter = fields.u8();
      if (!letter || !fields.empty()) return std::nullopt;
      if (static_cast<Op>(*op) == Op::DrivePlug) {
        machine.plug(static_cast<char>(*letter));
      } else {
        machine.unplug(static_cast<char>(*letter));
      }
      break;
    }
    case Op::DriveAdd: {
      const auto letter = fields.u8();
      const auto kind = fields.u8();
      if (!letter || !kind || *kind > 3 || !fields.empty()) return std::nullopt;
      if (*kind == 0) {
        machine.add_token(static_cast<char>(*letter));
      } else {
        constexpr std::array kKinds{DriveKind::Removable, DriveKind::Fixed, DriveKind::CdRom};
        machine.add_drive(static_cast<char>(*letter), kKinds.at(*kind - 1U));
      }
      break;
    }
    default: return std::nullopt;
  }
  return reply.frame();
}

LoopbackServer::LoopbackServer(Machine& machine) : machine_(machine) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(listener_, SOMAXCONN) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
}

LoopbackServer::~LoopbackServer() {
  reap(true);
  for (const int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void LoopbackServer::run(int stop_fd) {
  for (;;) {
    std::array<pollfd, 3> watched{{{listener_, POLLIN, 0}, {stop_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if ((watched[1].revents | watched[2].revents) != 0) break;
    if ((watched[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the client gave up before it was accepted
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reap(false);
    const std::lock_guard lock(mutex_);
    auto& client = clients_.emplace_back(std::make_unique<Client>(Client{fd, {}}));
    client->thread = std::thread([this, raw = client.get()] { serve(*raw); });
  }
  reap(true);
}

void LoopbackServer::serve(Client& client) {
  Session session;
  std::vector<std::uint8_t> body;
  for (;;) {
    std::array<std::uint8_t, kLengthField> field{};
    if (!read_all(client.fd, field)) break;
    const std::uint32_t length = body_length(field);
    if (length > kMaxBody) break;
    body.resize(length);
    if (!read_all(client.fd, body)) break;
    const auto reply = answer(machine_, session, body);
    if (!reply || !write_all(client.fd, *reply)) break;
    if (session.shutdown) {
      const char byte = 1;
      [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &byte, 1);
      break;
    }
  }
  for (const std::uint64_t id : session.volumes) machine_.close(id);
  close_files(machine_, session);
  close_cards(machine_, session);
  ::shutdown(client.fd, SHUT_RDWR);  // the client sees the end now; the descriptor closes when reaped
  const std::lock_guard lock(mutex_);
  client.done = true;
}

// Joins the connections that have ended; with `all`, ends the others first.
void LoopbackServer::reap(bool all) {
  std::vector<std::unique_ptr<Client>> finished;
  {
    const std::lock_guard lock(mutex_);
    for (auto& client : clients_) {
      if (all && !client->done) ::shutdown(client->fd, SHUT_RDWR);  // wakes its blocked read
    }
    if (!all) {
      const auto ended =
          std::stable_partition(clients_.begin(), clients_.end(), [](const auto& c) { return !c->done; });
      std::move(ended, clients_.end(), std::back_inserter(finished));
      clients_.erase(ended, clients_.end());
    } else {
      finished = std::move(clients_);
      clients_.clear();
    }
  }
  for (auto& client : finished) {
    client->thread.join();
    ::close(client->fd);
  }
}

}  // namespace sim::server
