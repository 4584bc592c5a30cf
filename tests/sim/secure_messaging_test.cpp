// Secure messaging as the token checks it: key and value records under a MAC for every cipher
// index, device authentication with its tries, and authentication codes on protected commands.
// The host's side is computed here with libcrypto's CBC, independently of the token.
#include <gtest/gtest.h>

#include "records.hpp"

namespace sim::testing {
namespace {

class SimSecureMessaging : public ::testing::TestWithParam<int> {};

// The steps of a format: erase, master file, its key file, the derived-key record under the
// zero key and the device key under the derived key; then the new device key authenticates.
TEST_P(SimSecureMessaging, RecordsUnderAMacAndDeviceAuthentication) {
  const int index = GetParam();
  Machine machine;
  Personality p;
  p.sm_cipher_index = static_cast<std::uint32_t>(index);
  Token& token = machine.add_token('E', p);
  Host host(machine, 'E');
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x93, 0x45, 0x52, 0))), 0x9000U);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x90, 0x3F, 0x00, 14, kMasterFile))), 0x9000U);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x90, 0x3F, 0x01, 42, key_file_template()))), 0x9000U);
  Token14 records{host, index};
  const Bytes zero(16, 0);
  const Bytes derived = derived_key();
  const Bytes derived8(derived.begin(), derived.begin() + 8);
  const Bytes derived_record = key_record(0x11, 0, 0x0F, 0, 6, derived8);

  // A MAC that is off by one bit, made with a challenge that a newer one replaced, or under the
  // key of an application's derived-key record.
  Bytes bad = sealed(index, zero, records.challenge(), 2, 1, derived_record);
  bad.back() ^= 1;
  EXPECT_EQ(records.send(2, 1, bad), 0x6982U);
  EXPECT_EQ(records.write(derived, 2, 1, derived_record), 0x6982U);
  const Bytes stale = sealed(index, zero, records.challenge(), 2, 1, derived_record);
  records.challenge();
  EXPECT_EQ(records.send(2, 1, stale), 0x6982U);
  // The challenge of P1 0 does not replace the MAC's.
  const Bytes fresh = sealed(index, zero, records.challenge(), 2, 1, derived_record);
  host.exchange(frame(0, 0x80, 0, 0, 32), 32);
  EXPECT_EQ(records.send(2, 1, fresh), 0x9000U);
  // Without the MAC class, or with a record kind that disagrees with P2.
  EXPECT_EQ(status_of(host.exchange(frame(0x00, 0x98, 2, 1, static_cast<std::uint32_t>(fresh.size()), fresh))),
            0x6982U);
  EXPECT_EQ(records.write(derived_key(), 2, 0, derived_record), 0x6A80U);
  EXPECT_EQ(records.write(derived_key(), 2, 0, key_record(0x15, 2, 0x11, 1, 3, Bytes(16, 1))), 0x6A80U);  // key type

  Bytes device_key = text("ABCDEFGHIJKLMNOP");
  device_key.resize(32, 0);
  ASSERT_EQ(records.write(derived_key(), 2, 0, key_record(0x12, 2, 0x11, 1, 3, device_key)), 0x9000U);
  EXPECT_EQ(token.device_key_tries(), 3U);
  EXPECT_EQ(authenticate(host, text("1234567812345678")), 0x63C2U);
  EXPECT_EQ(authenticate(host, device_key), 0x9000U);
  EXPECT_TRUE(token.device_authenticated());
  EXPECT_EQ(token.device_key_tries(), 3U);

  // A new device key as a value record (kind 2), which the authenticated device may write.
  const Bytes new_key = text("0123456789abcdef");
  ASSERT_EQ(records.write(derived_key(), 1, 0, cat({2, 1, 16, 0}, new_key)), 0x9000U);
  EXPECT_EQ(authenticate(host, new_key), 0x9000U);
}

INSTANTIATE_TEST_SUITE_P(CipherIndexes, SimSecureMessaging, ::testing::Values(1, 2, 3, 4));

TEST(SimDeviceAuthentication, TriesRunOutAndTheKeyBlocks) {
  Machine machine;
  Personality p;
  p.device_key_tries = 3;
  Token& token = machine.add_token('E', p);
  Host host(machine, 'E');
  const Bytes wrong = text("0000000000000000");
  EXPECT_EQ(authenticate(host, wrong), 0x63C2U);
  EXPECT_EQ(authenticate(host, wrong), 0x63C1U);
  EXPECT_EQ(authenticate(host, wrong), 0x63C0U);
  EXPECT_EQ(authenticate(host, text("1234567812345678")), 0x63C0U);  // blocked
  EXPECT_FALSE(token.device_authenticated());
  // Without a challenge of the right length the proof has the wrong length.
  EXPECT_EQ(status_of(host.exchange(frame(0, 0xA3, 0, 0, 8, Bytes(8, 0)))), 0x63C0U);
}

TEST(SimAuthenticationCode, ProvesTheUserPinOfTheCurrentApplication) {
  Machine machine;
  machine.add_token('E');
  Host host(machine, 'E');
  ASSERT_EQ(authenticate(host, text("1234567812345678")), 0x9000U);
  const Bytes app{0x38, 0x23, 0x23, 0x0F, 0x0F, 0x00, 0x04, 0x00, 'a', 'p', 'p', '1'};
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x90, 0x30, 0x00, 12, app))), 0x9000U);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x90, 0x3F, 0x01, 42, key_file_template()))), 0x9000U);
  const Bytes pin_digest = digest(EVP_sm3(), text("123456"));
  Token14 records{host, 4};
  // An application's derived-key record is under the device-derived key, not the zero key.
  const Bytes derived = derived_key();
  const Bytes derived_record = key_record(0x14, 0, 0x0F, 0, 6, Bytes(derived.begin(), derived.begin() + 8));
  EXPECT_EQ(records.write(Bytes(16, 0), 2, 1, derived_record), 0x6982U);
  ASSERT_EQ(records.write(derived, 2, 1, derived_record), 0x9000U);
  ASSERT_EQ(records.write(derived_key(), 2, 0, key_record(0x14, 1, 0x25, 2, 6, pin_digest)), 0x9000U);

  const Bytes container{0x38, 0xF0, 0xF0, 0x0F, 0x0F, 0x01, 0x02, 0x00, 'c', '1'};
  const auto create = [&](std::uint8_t cla, std::uint8_t low, const Bytes& code) {
    const Bytes data = cat(container, code);
    return status_of(host.exchange(frame(cla, 0x90, 0x20, low, static_cast<std::uint32_t>(data.size()), data)));
  };
  const auto code_for = [&](const Bytes& secret_digest) {
    const Bytes challenge = data_of(host.exchange(frame(0, 0x80, 0, 0, 32), 32));
    return digest(EVP_sm3(), cat(secret_digest, challenge));
  };
  EXPECT_EQ(create(0x00, 0x00, {}), 0x6982U);  // the application lets only the user create
  Bytes code = code_for(pin_digest);
  Bytes wrong = code;
  wrong[0] ^= 1;
  EXPECT_EQ(create(0x20, 0x00, wrong), 0x6982U);
  EXPECT_EQ(create(0x10, 0x00, code), 0x6982U);  // the administrator's PIN is asked for
  EXPECT_EQ(create(0x20, 0x00, Bytes(code.begin(), code.begin() + 16)), 0x6700U);
  ASSERT_EQ(create(0x20, 0x00, code), 0x9000U);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x91, 3, 0, 0))), 0x9000U);  // back to app1
  const Bytes second{0x38, 0xF0, 0xF0, 0x0F, 0x0F, 0x01, 0x02, 0x00, 'c', '2'};
  const auto create_second = [&](const Bytes& with) {
    const Bytes data = cat(second, with);
    return status_of(host.exchange(frame(0x20, 0x90, 0x20, 0x01, static_cast<std::uint32_t>(data.size()), data)));
  };
  // The code stays valid until the next challenge of P1 0, and not after it.
  host.exchange(frame(0, 0x80, 1, 0, 8), 8);
  host.exchange(frame(0, 0x80, 0, 0, 8), 8);
  EXPECT_EQ(create_second(code), 0x6982U);
  code = code_for(pin_digest);
  EXPECT_EQ(create_second(code), 0x9000U);
}

}  // namespace
}  // namespace sim::testing
