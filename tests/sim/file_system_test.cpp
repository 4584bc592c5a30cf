// The token's file system through its commands: create, select with control information, list,
// delete, label and erase, with the rights of the directories in force.
#include <gtest/gtest.h>

#include "host.hpp"

namespace sim::testing {
namespace {

// SM4 of the P1 0 challenge, zero-padded to a block, under the default device key.
void authenticate_device(Host& host) {
  Bytes plain = data_of(host.exchange(frame(0, 0x80, 0, 0, 8), 8));
  plain.resize(16, 0);
  const Bytes proof = ecb(EVP_sm4_ecb(), text("1234567812345678"), plain);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0xA3, 0, 0, 16, proof))), 0x9000U);
}

const Bytes kApp1Template{0x38, 0x23, 0x23, 0x0F, 0x0F, 0x00, 0x04, 0x00, 'a', 'p', 'p', '1'};
// A binary file of 256 bytes named "bin1": type 01, rights 0F x4, name length 4, size 0x100,
// words 3 and 0, zeros, the name.
const Bytes kBin1Template{0x01, 0x0F, 0x0F, 0x0F, 0x0F, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00,
                          0x03, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,    0,
                          0,    0,    0,    0,    0,    0,    0,    0,    'b',  'i',  'n',  '1'};

TEST(SimFileSystem, CreateSelectListDeleteRoundTrip) {
  Machine machine;
  Token& token = machine.add_token('E');
  Host host(machine, 'E');
  // The master file lets only an authenticated device create applications.
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x90, 0x30, 0x00, 12, kApp1Template))), 0x6982U);
  authenticate_device(host);
  EXPECT_EQ(host.exchange(frame(0, 0xA6, 0, 0, 1), 1)[16], 1);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x90, 0x30, 0x00, 12, kApp1Template))), 0x9000U);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x90, 0x10, 0x00, 36, kBin1Template))), 0x9000U);  // in app1
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x90, 0x10, 0x00, 36, kBin1Template))), 0x6A89U);

  ASSERT_EQ(status_of(host.exchange(frame(0, 0x91, 0, 0, 2, {0x00, 0x3F}))), 0x9000U);
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x90, 0x30, 0x01, 12, kApp1Template))), 0x6A89U);  // same name
  EXPECT_EQ(data_of(host.exchange(frame(0, 0x95, 0, 0, 256), 256)), (Bytes{0x00, 0x30, 0x38, 0x00}));
  EXPECT_EQ(data_of(host.exchange(frame(0, 0x95, 1, 0, 256), 256)), (Bytes{0x01, 0x3F, 0x18, 0x00}));
  Bytes named{0x00, 0x30, 0x38, 0x04, 'a', 'p', 'p', '1'};
  named.resize(68, 0);
  EXPECT_EQ(data_of(host.exchange(frame(0, 0x95, 0, 1, 4352), 4352)), named);
  EXPECT_TRUE(data_of(host.exchange(frame(0, 0x95, 0, 0x10, 512), 512)).empty());

  // Directory FCP of app1 by name: type at 4, id at 7-8 (little-endian), rights at 11-14, name at 18.
  Bytes app_fcp(82, 0);
  app_fcp[4] = 0x38;
  app_fcp[7] = 0x00;
  app_fcp[8] = 0x30;
  std::copy(kApp1Template.begin() + 1, kApp1Template.begin() + 5, app_fcp.begin() + 11);
  std::copy(kApp1Template.begin() + 8, kApp1Template.end(), app_fcp.begin() + 18);
  EXPECT_EQ(data_of(host.exchange(frame(0, 0x91, 4, 1, 82, text("app1")), 82)), app_fcp);
  EXPECT_EQ(token.trace().back().data_length, 4U);
  EXPECT_EQ(token.trace().back().expected, 82U);

  // File FCP of bin1: type at 4, id at 7-8, two rights at 11-12, size at 17-18, name at 32.
  Bytes file_fcp(96, 0);
  file_fcp[4] = 0x01;
  file_fcp[7] = 0x00;
  file_fcp[8] = 0x10;
  file_fcp[11] = 0x0F;
  file_fcp[12] = 0x0F;
  file_fcp[17] = 0x00;
  file_fcp[18] = 0x01;
  std::copy(kBin1Template.begin() + 32, kBin1Template.end(), file_fcp.begin() + 32);
  EXPECT_EQ(data_of(host.exchange(frame(0, 0x91, 5, 1, 96, text("bin1")), 96)), file_fcp);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x91, 3, 0, 0))), 0x9000U);  // parent of app1: the MF
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x91, 5, 0, 4, text("bin1")))), 0x6A82U);
  EXPECT_EQ(data_of(host.exchange(frame(0, 0x91, 8, 1, 96, {0x00, 0x30, 0x00, 0x10}), 96)), file_fcp);
  EXPECT_EQ(token.trace().back().data_length, 4U);

  // Delete bin1 by name in app1, then app1 by id from the master file.
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x91, 8, 0, 2, {0x00, 0x30}))), 0x9000U);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x92, 1, 3, 4, text("bin1")))), 0x9000U);
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x91, 5, 0, 4, text("bin1")))), 0x6A82U);
  // Ids are found one after the other: one given twice, or one inside a directory deleted
  // before it, is gone by its turn.
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x90, 0x10, 0x00, 36, kBin1Template))), 0x9000U);
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x92, 0, 2, 4, {0x00, 0x10, 0x00, 0x10}))), 0x6A82U);
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x91, 5, 0, 4, text("bin1")))), 0x6A82U);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x90, 0x10, 0x00, 36, kBin1Template))), 0x9000U);
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x92, 0, 2, 4, {0x00, 0x30, 0x00, 0x10}))), 0x6A82U);  // app1 is current
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x95, 0, 0, 256), 256)), 0x9000U);
  EXPECT_TRUE(data_of(host.exchange(frame(0, 0x95, 0, 0, 256), 256)).empty());
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x92, 0, 2, 2, {0x00, 0x30}))), 0x6A82U);
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x91, 7, 0, 2, {0x00, 0x3F}))), 0x6A86U);
}

TEST(SimFileSystem, BlankTokenLabelCapacityAndErase) {
  Machine machine;
  Personality p;
  p.blank = true;
  p.files_per_directory = 2;
  p.total_bytes = 600;
  Token& token = machine.add_token('E', p);
  Host host(machine, 'E');
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x91, 0, 0, 2, {0x00, 0x3F}))), 0x6A82U);
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x90, 0x10, 0x00, 36, kBin1Template))), 0x6A82U);
  const Bytes mf{0x38, 0x0F, 0x0F, 0x0F, 0x0F, 0x00, 0x06, 0x00, 'T', 'o', 'l', 'm', 'a', 'r'};
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x90, 0x3F, 0x00, 14, mf))), 0x9000U);
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x90, 0x3F, 0x00, 14, mf))), 0x6A89U);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x94, 0, 0, 4, text("Test")))), 0x9000U);
  EXPECT_EQ(token.label(), "Test");
  const Bytes fcp = data_of(host.exchange(frame(0, 0x91, 0, 1, 82, {0x00, 0x3F}), 82));
  EXPECT_EQ(Bytes(fcp.begin() + 18, fcp.begin() + 23), (Bytes{'T', 'e', 's', 't', 0}));

  // Template errors: a name length that disagrees with the data, a reserved byte set.
  Bytes long_name = kBin1Template;
  long_name[6] = 5;
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x90, 0x10, 0x00, 36, long_name))), 0x6700U);
  Bytes reserved = kBin1Template;
  reserved[20] = 1;
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x90, 0x10, 0x00, 36, reserved))), 0x6A80U);

  // 600 bytes in all; two directories and two files besides the key file in a directory.
  Bytes key_file{0x18, 0x0F, 0x0F, 0x0F, 0x0F, 0x00, 10, 0x00, 0, 0, 0, 0, 0x03, 0, 0, 0};
  key_file.resize(32, 0);
  key_file = cat(key_file, text("Tolmar ISF"));
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x90, 0x3F, 0x01, 42, key_file))), 0x9000U);
  Bytes big = kBin1Template;
  big[9] = 0x03;  // 0x300 bytes
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x90, 0x10, 0x00, 36, big))), 0x6A88U);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x90, 0x10, 0x00, 36, kBin1Template))), 0x9000U);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x90, 0x10, 0x01, 36, kBin1Template))), 0x9000U);
  Bytes empty = kBin1Template;
  empty[9] = 0;  // no bytes: only the count refuses it
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x90, 0x10, 0x02, 36, empty))), 0x6A88U);
  for (const std::uint8_t low : Bytes{0, 1}) {
    const Bytes directory{0x38, 0x0F, 0x0F, 0x0F, 0x0F, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(0x61 + low)};
    ASSERT_EQ(status_of(host.exchange(frame(0, 0x90, 0x30, low, 9, directory))), 0x9000U);
    ASSERT_EQ(status_of(host.exchange(frame(0, 0x91, 0, 0, 2, {0x00, 0x3F}))), 0x9000U);
  }
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x90, 0x30, 0x02, 9, {0x38, 0x0F, 0x0F, 0x0F, 0x0F, 0, 1, 0, 'c'}))),
            0x6A88U);

  EXPECT_EQ(status_of(host.exchange(frame(0, 0x93, 0x45, 0x00, 0))), 0x6A86U);
  ASSERT_EQ(status_of(host.exchange(frame(0, 0x93, 0x45, 0x52, 0))), 0x9000U);
  EXPECT_EQ(status_of(host.exchange(frame(0, 0x91, 0, 0, 2, {0x00, 0x3F}))), 0x6A82U);
  EXPECT_EQ(token.label(), "");
}

}  // namespace
}  // namespace sim::testing
