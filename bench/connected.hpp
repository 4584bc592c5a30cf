// A token in drive E: behind the instant peer, with the library started and connected to it, for
// the benchmarks that go through the exports; torn down again at the end of the run.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "instant_peer.hpp"
#include "sim/machine.hpp"
#include "skf/device.hpp"
#include "skf/layer.hpp"
#include "skf/skf.h"

namespace skf::bench {

class Connected {
 public:
  explicit Connected(std::uint32_t command_size = 0) : machine_(std::make_shared<sim::Machine>()) {
    sim::Personality personality;
    if (command_size != 0) personality.max_command_data = command_size;
    token_ = &machine_->add_token('E', personality);
    peer_ = std::make_shared<InstantPeer>(machine_, personality.order);
    platform::install_machine(peer_);
    started_ = api::SKF_Init() == 0 && connect() == SAR_OK;
  }
  ~Connected() {
    peer_->set_instant(false);
    if (device_) SKF_DisConnectDev(device_);
    api::SKF_Uninit();
    platform::install_machine(nullptr);
  }
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;

  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] DEVHANDLE device() const { return device_; }
  [[nodiscard]] InstantPeer& peer() const { return *peer_; }
  // The simulated token, which answers what the peer does not.
  [[nodiscard]] sim::Token& token() const { return *token_; }

  // A host's connect, again after `disconnect`.
  ULONG disconnect() {
    const ULONG result = SKF_DisConnectDev(device_);
    device_ = nullptr;
    return result;
  }
  ULONG connect() { return SKF_ConnectDev("E", &device_); }

  // The device authentication as a host makes it: the token's challenge, zero-padded to a block,
  // encrypted with the token's device key under SM4-ECB.
  [[nodiscard]] bool authenticate() const {
    const auto device = api::g_layer.lists->table<api::Device>().lookup(api::handle_number(device_));
    std::array<std::uint8_t, 16> challenge{};
    if (!device || api::skf_dev_gen_random(*device, challenge.data(), 8) != SAR_OK) return false;
    const std::vector<std::uint8_t>& key = token_->personality().device_key;
    std::array<std::uint8_t, 32> proof{};
    int written = 0;
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                  EVP_CIPHER_CTX_free);
    if (!context || key.size() != 16 ||
        EVP_EncryptInit_ex(context.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_EncryptUpdate(context.get(), proof.data(), &written, challenge.data(), challenge.size()) != 1 ||
        written != 16) {
      return false;
    }
    return SKF_DevAuth(device_, proof.data(), 16) == SAR_OK;
  }

 private:
  std::shared_ptr<sim::Machine> machine_;
  sim::Token* token_ = nullptr;
  std::shared_ptr<InstantPeer> peer_;
  DEVHANDLE device_ = nullptr;
  bool started_ = false;
};

}  // namespace skf::bench
