// An application's PINs and files through the token's commands: PIN information, verification
// with its try counter, change and unblock under each cipher index, the level a verification
// holds until the security state is reset, and file data behind its rights.
#include <gtest/gtest.h>

#include "records.hpp"

namespace sim::testing {
namespace {

// An application as a host sets one up: the device authenticated, the directory "app1"
// (0x3000, rights 23 23 and `file_rights` twice), its key file, the derived-key record and the
// PIN records (administrator "admin123" and user "123456", each with its tries).
struct Application {
  Machine machine;
  Token& token;
  Host host;
  int index;

  explicit Application(int cipher_index = 4, std::uint8_t tries = 3, std::uint8_t file_rights = 0x0F)
      : token(machine.add_token('E', personality(cipher_index))), host(machine, 'E'), index(cipher_index) {
    EXPECT_EQ(authenticate(host, text("1234567812345678")), 0x9000U);
    EXPECT_EQ(create_directory("app1", 0x00, file_rights), 0x9000U);
    EXPECT_EQ(status_of(host.exchange(frame(0, 0x90, 0x3F, 0x01, 42, key_file_template()))), 0x9000U);
    const auto type = static_cast<std::uint8_t>(0x10 + cipher_index);
    const Bytes derived = derived_key();
    Token14 records{host, index};
    EXPECT_EQ(
        records.write(derived, 2, 1, key_record(type, 0, 0x0F, 0, 6, Bytes(derived.begin(), derived.begin() + 8))),
        0x9000U);
    EXPECT_EQ(records.write(derived, 2, 0, key_record(type, 4, 0x45, 4, tries, pin_digest("admin123"))), 0x9000U);
    EXPECT_EQ(records.write(derived, 2, 0, key_record(type, 1, 0x25, 2, tries, pin_digest("123456"))), 0x9000U);
  }

  static Personality personality(int cipher_index) {
    Personality p;
    p.sm_cipher_index = static_cast<std::uint32_t>(cipher_index);
    return p;
  }

  std::uint32_t create_directory(const std::string& name, std::uint8_t low, std::uint8_t file_rights) {
    const Bytes data =
        cat({0x38, 0x23, 0x23, file_rights, file_rights, 0x00, static_cast<std::uint8_t>(name.size()), 0}, text(name));
    return status_of(host.exchange(frame(0, 0x90, 0x30, low, static_cast<std::uint32_t>(data.size()), data)));
  }
  std::uint32_t send(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    return status_of(host.exchange(frame(cla, ins, p1, p2, static_cast<std::uint32_t>(data.size()), data)));
  }
  std::uint32_t verify(std::uint8_t p1, const std::string& pin) { return send(0, 0xA0, p1, 0, pin_proof(host, pin)); }
  Bytes info(std::uint8_t p1) { return data_of(host.exchange(frame(0, 0xA5, p1, 0, 12), 12)); }
  std::uint8_t tries_left(std::uint8_t p1) { return info(p1).at(10); }
  std::uint32_t change(std::uint8_t p1, const std::string& old_pin, const std::string& new_pin) {
    return send(0, 0xA1, p1, 0, cat(pin_proof(host, old_pin, 16), sealed_digest(index, old_pin, new_pin)));
  }
  std::uint32_t unblock(const std::string& admin, const std::string& new_user) {
    return send(0, 0xA2, 0, 0, cat(pin_proof(host, admin), sealed_digest(index, admin, new_user)));
  }
};

TEST(SimPins, InformationAndVerificationCountDownToBlocked) {
  Application app;
  // The user record's head: 00 01, key type 14, kind 1, 0F, rights 25, use 2, 3 tries, a
  // 32-byte digest, FF while the PIN is the one written, 3 tries left (little-endian).
  EXPECT_EQ(app.info(0), (Bytes{0x00, 0x01, 0x14, 0x01, 0x0F, 0x25, 0x02, 0x03, 0x20, 0xFF, 0x03, 0x00}));
  EXPECT_EQ(app.info(1), (Bytes{0x00, 0x01, 0x14, 0x04, 0x0F, 0x45, 0x04, 0x03, 0x20, 0xFF, 0x03, 0x00}));
  EXPECT_EQ(status_of(app.host.exchange(frame(0, 0xA5, 0, 0, 16), 16)), 0x6700U);

  // A wrong PIN costs a try; the right one gives them all back. P1 picks the PIN.
  EXPECT_EQ(app.verify(0, "654321"), 0x63C2U);
  EXPECT_EQ(app.verify(0, "admin123"), 0x63C1U);
  EXPECT_EQ(app.tries_left(0), 1);
  EXPECT_EQ(app.verify(0, "123456"), 0x9000U);
  EXPECT_EQ(app.tries_left(0), 3);
  EXPECT_EQ(app.tries_left(1), 3);
  const Bytes proof = pin_proof(app.host, "123456");
  EXPECT_EQ(app.send(0, 0xA0, 0, 0, Bytes(proof.begin(), proof.begin() + 16)), 0x6700U);
  EXPECT_EQ(app.send(0x20, 0xA0, 0, 0, proof), 0x6E00U);

  // Three wrong tries block it: 63C0 alone, and then even the right PIN is refused.
  EXPECT_EQ(app.verify(0, "000000"), 0x63C2U);
  EXPECT_EQ(app.verify(0, "000000"), 0x63C1U);
  EXPECT_EQ(app.verify(0, "000000"), 0x63C0U);
  EXPECT_EQ(app.verify(0, "123456"), 0x63C0U);
  EXPECT_EQ(app.tries_left(0), 0);
  EXPECT_EQ(app.verify(1, "admin123"), 0x9000U);

  // Outside an application there is no PIN.
  ASSERT_EQ(app.send(0, 0x91, 0, 0, {0x00, 0x3F}), 0x9000U);
  EXPECT_EQ(status_of(app.host.exchange(frame(0, 0xA5, 0, 0, 12), 12)), 0x6A82U);
  EXPECT_EQ(app.verify(1, "admin123"), 0x6A82U);
}

class SimPinChange : public ::testing::TestWithParam<int> {};

// The new digest travels under the old one with the cipher of each secure-messaging index.
TEST_P(SimPinChange, ChangeAndUnblockUnderTheDigestOfTheAuthorisingPin) {
  Application app(GetParam());
  EXPECT_EQ(app.change(0, "111111", "222222"), 0x63C2U);
  ASSERT_EQ(app.change(0, "123456", "222222"), 0x9000U);
  EXPECT_EQ(app.info(0).at(9), 0x00);  // no longer the PIN that was written
  EXPECT_EQ(app.info(1).at(9), 0xFF);
  EXPECT_EQ(app.verify(0, "123456"), 0x63C2U);
  EXPECT_EQ(app.verify(0, "222222"), 0x9000U);
  ASSERT_EQ(app.change(1, "admin123", "admin456"), 0x9000U);
  EXPECT_EQ(app.verify(1, "admin456"), 0x9000U);

  // Block the user PIN, then unblock it: a wrong administrator PIN costs the administrator a try.
  for (int i = 0; i < 3; ++i) app.verify(0, "000000");
  EXPECT_EQ(app.change(0, "222222", "333333"), 0x63C0U);
  EXPECT_EQ(app.unblock("admin123", "333333"), 0x63C2U);
  EXPECT_EQ(app.tries_left(1), 2);
  ASSERT_EQ(app.unblock("admin456", "333333"), 0x9000U);
  EXPECT_EQ(app.tries_left(1), 3);
  EXPECT_EQ(app.tries_left(0), 3);
  EXPECT_EQ(app.verify(0, "222222"), 0x63C2U);
  EXPECT_EQ(app.verify(0, "333333"), 0x9000U);
  // A blocked administrator PIN unblocks nothing.
  for (int i = 0; i < 3; ++i) app.verify(1, "000000");
  EXPECT_EQ(app.unblock("admin456", "444444"), 0x63C0U);
  EXPECT_EQ(app.verify(0, "333333"), 0x9000U);
}

INSTANTIATE_TEST_SUITE_P(CipherIndexes, SimPinChange, ::testing::Values(1, 2, 3, 4));

// "bin1" (0x1000, 256 bytes): read and write by the user only (rights 23 23 23 0F).
const Bytes kUserFile =
    cat({0x01, 0x23, 0x23, 0x23, 0x0F, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
         0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0},
        text("bin1"));

TEST(SimFiles, DataBehindRightsUntilTheSecurityStateIsReset) {
  Application app;
  ASSERT_EQ(app.send(0, 0x90, 0x10, 0x00, kUserFile), 0x9000U);
  const auto read = [&](std::uint8_t cla, std::uint16_t offset, std::uint32_t length, const Bytes& code = {}) {
    return app.host.exchange(
        frame(cla, 0x97, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset), length, code),
        length);
  };
  const auto write = [&](std::uint8_t cla, std::uint16_t offset, const Bytes& data) {
    return app.send(cla, 0x96, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset), data);
  };
  // Without a PIN, and with the administrator's (a level that 23 does not admit).
  EXPECT_EQ(status_of(read(0, 0, 16)), 0x6982U);
  EXPECT_EQ(write(0, 0, text("hello")), 0x6982U);
  ASSERT_EQ(app.verify(1, "admin123"), 0x9000U);
  EXPECT_EQ(status_of(read(0, 0, 16)), 0x6982U);

  ASSERT_EQ(app.verify(0, "123456"), 0x9000U);
  ASSERT_EQ(write(0, 0x00FB, text("hello")), 0x9000U);
  EXPECT_EQ(data_of(read(0, 0x00FA, 6)), cat({0}, text("hello")));
  EXPECT_EQ(app.token.trace().back().expected, 6U);
  // At the end of the file the answer is short; beyond it the offset is wrong, and a write
  // that runs past the end writes nothing.
  EXPECT_EQ(data_of(read(0, 0x00FE, 16)), text("lo"));
  EXPECT_TRUE(data_of(read(0, 0x0100, 16)).empty());
  EXPECT_EQ(status_of(read(0, 0x0101, 16)), 0x6A86U);
  EXPECT_EQ(write(0, 0x00FE, text("XYZ")), 0x6A84U);
  EXPECT_EQ(data_of(read(0, 0x00FE, 2)), text("lo"));
  EXPECT_EQ(status_of(read(0, 0, 0)), 0x6700U);

  // Command 19 forgets the level; a code of the user PIN then opens the file for one command.
  ASSERT_EQ(app.send(0, 0xA7, 0x80, 0x00, {}), 0x9000U);
  EXPECT_EQ(status_of(read(0, 0x00FB, 5)), 0x6982U);
  Bytes code = pin_proof(app.host, "123456");
  EXPECT_EQ(data_of(read(0x20, 0x00FB, 5, code)), text("hello"));
  EXPECT_EQ(write(0x20, 0, cat(text("abc"), code)), 0x9000U);
  code[0] ^= 1;
  EXPECT_EQ(status_of(read(0x20, 0, 3, code)), 0x6982U);
  EXPECT_EQ(write(0x20, 0, cat(text("abc"), code)), 0x6982U);

  // So does a power cycle (which also leaves the master file current).
  ASSERT_EQ(app.verify(0, "123456"), 0x9000U);
  app.token.power_cycle();
  ASSERT_EQ(app.send(0, 0x91, 8, 0, {0x00, 0x30, 0x00, 0x10}), 0x9000U);
  EXPECT_EQ(status_of(read(0, 0, 3)), 0x6982U);

  // A key file is never read this way, whatever is held.
  ASSERT_EQ(app.verify(0, "123456"), 0x9000U);
  ASSERT_EQ(app.send(0, 0x91, 0, 0, {0x01, 0x3F}), 0x9000U);
  EXPECT_EQ(status_of(read(0, 0, 16)), 0x6981U);
  // Nor is deleting a user file allowed once the level is gone.
  ASSERT_EQ(app.send(0, 0xA7, 0x00, 0x00, {}), 0x9000U);
  EXPECT_EQ(app.send(0, 0x92, 1, 3, text("bin1")), 0x6982U);
}

TEST(SimApplications, SetUpBeforeTheirRightsApplyThenListedAndDeleted) {
  // File rights F0: nobody creates files, yet the key file and records were written in setup.
  Application app(4, 3, 0xF0);
  ASSERT_EQ(app.verify(0, "123456"), 0x9000U);
  EXPECT_EQ(app.send(0, 0x90, 0x10, 0x00, kUserFile), 0x6982U);

  ASSERT_EQ(app.send(0, 0x91, 0, 0, {0x00, 0x3F}), 0x9000U);
  ASSERT_EQ(app.create_directory("second", 0x01, 0x0F), 0x9000U);
  ASSERT_EQ(app.send(0, 0x91, 0, 0, {0x00, 0x3F}), 0x9000U);
  Bytes listing{0x00, 0x30, 0x38, 0x04, 'a', 'p', 'p', '1'};
  listing.resize(68, 0);
  listing = cat(listing, {0x01, 0x30, 0x38, 0x06, 's', 'e', 'c', 'o', 'n', 'd'});
  listing.resize(136, 0);
  EXPECT_EQ(data_of(app.host.exchange(frame(0, 0x95, 0, 1, 4352), 4352)), listing);

  // Deleting an application asks for the authenticated device, which a power cycle forgets.
  app.token.power_cycle();
  EXPECT_EQ(app.send(0, 0x92, 1, 2, text("app1")), 0x6982U);
  ASSERT_EQ(authenticate(app.host, text("1234567812345678")), 0x9000U);
  ASSERT_EQ(app.send(0, 0x92, 1, 2, text("app1")), 0x9000U);
  EXPECT_EQ(app.send(0, 0x91, 4, 0, text("app1")), 0x6A82U);
  EXPECT_EQ(app.send(0, 0x91, 4, 0, text("second")), 0x9000U);
  ASSERT_EQ(app.send(0, 0x91, 0, 0, {0x00, 0x3F}), 0x9000U);
  EXPECT_EQ(data_of(app.host.exchange(frame(0, 0x95, 0, 1, 4352), 4352)), Bytes(listing.begin() + 68, listing.end()));
}

}  // namespace
}  // namespace sim::testing
