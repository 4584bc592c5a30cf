// Serves one simulated machine to any number of processes over TCP on 127.0.0.1, in the framing
// of protocol.hpp: one thread per connection, the machine shared by all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "sim/machine.hpp"

namespace sim::server {

// What one connection owns: the volumes it opened, closed when it ends.
struct Session {
  std::set<std::uint64_t> volumes;
  bool shutdown = false;  // the client asked the server to stop
};

// The answer body to one request body; a request that cannot be read gives nothing, and the
// connection is dropped.
std::optional<std::vector<std::uint8_t>> answer(Machine& machine, Session& session,
                                                std::span<const std::uint8_t> request);

class LoopbackServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks. Throws std::system_error.
  explicit LoopbackServer(Machine& machine);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Accepts and serves until `stop_fd` becomes readable or a client asks for shutdown; then
  // ends every connection and returns once their threads have finished.
  void run(int stop_fd);

 private:
  struct Client {
    int fd;
    std::thread thread;
    bool done = false;
  };
  void serve(Client& client);
  void reap(bool all);

  Machine& machine_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  int wake_[2] = {-1, -1};  // written by a connection that received Shutdown
  std::mutex mutex_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace sim::server
