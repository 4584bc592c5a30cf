// A scripted token behind registered device, application and container objects, for the key
// commands of a container whose token side is known only by its bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "devlib/core/application.hpp"
#include "devlib/core/container.hpp"
#include "devlib/core/library.hpp"
#include "devlib/core/registry.hpp"
#include "token_support.hpp"

namespace skf::devlib::testing {

// A scripted token behind registered device, application and container objects.
class ScriptedContainer {
 public:
  explicit ScriptedContainer(const DeviceSetup& setup = {}) : peer(setup) {
    std::uint32_t library = 0;
    EXPECT_EQ(add_library(std::make_shared<LibraryObject>(), &library), KVR_SUCCESS);
    const std::shared_ptr<DeviceObject> device(std::shared_ptr<void>{}, &peer.device);  // not owned
    EXPECT_EQ(current_registry()->table<DeviceObject>().add(device), KVR_SUCCESS);
    application = std::make_shared<ApplicationObject>();
    application->device = device;
    EXPECT_EQ(current_registry()->table<ApplicationObject>().add(application), KVR_SUCCESS);
    object = std::make_shared<ContainerObject>();
    object->file_id = 0x2000;
    object->application = application;
    EXPECT_EQ(current_registry()->table<ContainerObject>().add(object, &handle), KVR_SUCCESS);
  }
  ~ScriptedContainer() { destroy_registry(); }
  ScriptedContainer(const ScriptedContainer&) = delete;
  ScriptedContainer& operator=(const ScriptedContainer&) = delete;

  // The application keeps the PIN "12345678"; its code is SM3(SM3(PIN) || challenge of P1 0).
  Octets keep_pin(const Octets& challenge) {
    const Octets pin = text("12345678");
    Octets padded = pin;
    padded.resize(16, 0);
    const Octets kept = ecb(Algorithm::Sm4, peer.device.mem_key.span(), padded, true);
    std::copy(kept.begin(), kept.end(), application->kept_pin.span().begin());
    application->kept_pin_length = static_cast<std::uint32_t>(pin.size());
    return sm3(cat({sm3(pin), challenge}));
  }
  [[nodiscard]] SentFrame last() const { return peer.frame(peer.frames() - 1); }

  ScriptedDevice peer;
  std::shared_ptr<ApplicationObject> application;
  std::shared_ptr<ContainerObject> object;
  std::uint32_t handle = 0;
};

}  // namespace skf::devlib::testing
