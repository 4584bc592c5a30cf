// Serves one simulated machine to any number of processes over TCP on 127.0.0.1, in the framing
// of protocol.hpp: one thread per connection, the machine shared by all of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine.hpp"
#include "sim/server/protocol.hpp"

namespace sim::server {

// A file the connection created: empty on the machine until its handle closes, when it takes
// the size the host wrote (the machine's new files hold zeros only).
struct NewFile {
  std::string path;
  std::uint32_t size = 0;
};

// What one connection owns: the volumes, files, service contexts and card connections it
// opened, closed when it ends.
struct Session {
  std::set<std::uint64_t> volumes;
  std::set<std::uint64_t> files;  // on drives, and pipes
  std::map<std::uint64_t, NewFile> new_files;
  std::set<std::uint64_t> card_contexts;
  std::map<std::uint64_t, std::uint32_t> cards;  // each with its active protocol
  bool shutdown = false;                         // the client asked the server to stop
};

// The file and smart-card operations (file_ops.cpp, card_ops.cpp): false for a request that
// cannot be read. The close functions end what a session still holds.
bool answer_file_op(Machine& machine, Session& session, Op op, Fields& fields, Body& reply);
void close_files(Machine& machine, Session& session);
bool answer_card_op(Machine& machine, Session& session, Op op, Fields& fields, Body& reply);
void close_cards(Machine& machine, Session& session);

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
