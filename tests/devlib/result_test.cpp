#include "devlib/core/result.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/kvr.hpp"

namespace {

using Translator = std::unique_ptr<KV_SW_TRANSLATOR, decltype(&KV_SW_DestroyTranslator)>;

Translator make_translator(std::uint32_t device_type) {
  return {KV_SW_CreateTranslator(device_type), &KV_SW_DestroyTranslator};
}

TEST(StatusWords, TranslateToTheFirstCodeOfTheChain) {
  struct Case {
    std::uint32_t status;
    std::uint32_t result;
  };
  const Case cases[] = {
      {0x63C0, 0xE8000012},                            // no tries left
      {0x63C3, 0xE8000010},                            // tries remaining: counts as 0x63C0, the invalid PIN comes first
      {0x63CF, 0xE8000010},     {0x73C5, 0xE8000010},  // a mask test: every bit of 0x63C0 is set
      {0x6A82, 0xE8000003},     {0x7005, 0xE8000064}, {0x6F10, 0xE800007C}, {0x6985, 0xFFFF},
      {0xE8000005, 0xE8000005},                        // a tagged answer's 32-bit status that is a code of its own
      {0xE8000070, 0xE8000070}, {0x6F00, 0xE8000052},  // before the unknown error of the later node
      {0x9000, 0xE8000040},                            // the device's data answer comes before success
      {0x5A5A, 0xE8000041},     {0x6A86, 0xE8000002}, {0x6A89, 0xE8000004}, {0x6284, 0xE8000006},
      {0x6982, 0xE8000016},     {0x6D00, 0xE800000D}, {0x6A88, 0xE8000030}, {0x6700, 0xE8000054},
      {0x6581, 0xE8000053},     {0x7802, 0xE8000024}, {0x6F09, 0xE800007E}, {0x6F11, 0xE800007F},
      {0x7010, 0xE8000100},     {0x7019, 0xE8000109}, {0x7001, 0xE8000060}, {0x700F, 0xE800006E},
      {0x0000, 0xE800006F},     {0x6100, 0xFFFF},     {0x6200, 0xFFFF},     {0x6281, 0xFFFF},
      {0x6283, 0xFFFF},         {0x6289, 0xFFFF},     {0x6300, 0xFFFF},     {0x6381, 0xFFFF},
      {0x6400, 0xFFFF},         {0x6401, 0xFFFF},     {0x6500, 0xFFFF},     {0x6800, 0xFFFF},
      {0x6884, 0xFFFF},         {0x6900, 0xFFFF},     {0x6981, 0xFFFF},     {0x6983, 0xFFFF},
      {0x6986, 0xFFFF},         {0xE8000017, 0xFFFF}, {0xE8000040, 0xFFFF},
  };
  const Translator translator = make_translator(0x400);
  ASSERT_TRUE(translator);
  for (const Case& c : cases) {
    EXPECT_EQ(KV_SW_ToResult(translator.get(), c.status), c.result) << std::hex << c.status;
    EXPECT_EQ(translator->ToResult(translator.get(), c.status), c.result) << std::hex << c.status;
  }
}

TEST(StatusWords, GiveTheStatusWordOfACode) {
  struct Case {
    std::uint32_t code;
    std::uint32_t status;
  };
  const Case cases[] = {
      {0xE8000070, 0xE8000070}, {0x12345, 0},
      {0x00000000, 0x9000},     {0xE8000040, 0x9000},
      {0xE8000041, 0x5A5A},     {0xE800000C, 0x6F00},
      {0xE8000052, 0x6F00},     {0xE8000010, 0x63C0},
      {0xE8000011, 0x63C0},     {0xE8000012, 0xE8000012},
      {0xE8000013, 0x63C0},     {0xE8000016, 0x6982},
      {0xE8000017, 0},          {0xE8000069, 0x700A},
      {0xE800006F, 0},          {0xE8000109, 0x7019},
      {0xE800010A, 0},          {0xE800007C, 0x6F10},
      {0xE6000001, 0},          {0xE8000001, 0xE8000001},
      {0xE800000E, 0},          {0xE8000024, 0x7802},
      {0xE8000031, 0xE8000031},
  };
  // The device type does not change the translation.
  for (const std::uint32_t device_type : {0x400u, 0x100u}) {
    const Translator translator = make_translator(device_type);
    ASSERT_TRUE(translator);
    for (const Case& c : cases) {
      EXPECT_EQ(KV_SW_FromResult(translator.get(), c.code), c.status) << std::hex << c.code;
      EXPECT_EQ(translator->FromResult(translator.get(), c.code), c.status) << std::hex << c.code;
    }
  }
  KV_SW_TRANSLATOR* own = KV_SW_CreateTranslator(0x400);
  ASSERT_NE(own, nullptr);
  own->Destroy(own);  // through its slot; the sanitizers see a leak or a double free
}

TEST(ResultCodes, NamesComeFromTheNameTableAndOthersByValue) {
  struct Case {
    std::uint32_t code;
    const char* name;
  };
  const Case cases[] = {
      {0x00000000, "KVR_SUCCESS"},
      {0xE6000001, "KVR_DEVICE_UNKOWN"},
      {0xE6000002, "KVR_E_NO_DEVICE_FOUND"},
      {0xE6000003, "KVR_SCSI_STATUS_ERROR"},
      {0xE8000001, "KVR_INVALID_HANDLE"},
      {0xE8000002, "KVR_INVALID_PARAM"},
      {0xE8000003, "KVR_OBJECT_NOT_FOUND"},
      {0xE8000004, "KVR_OBJECT_ALREADY_EXIST"},
      {0xE8000005, "KVR_CTN_TYPE_NOT_MATCH"},
      {0xE8000006, "KVR_DEV_NOT_INITIALIZED"},
      {0xE8000007, "KVR_BUFFER_TOO_SMALL"},
      {0xE8000008, "KVR_NOT_ENOUGH_MEMORY"},
      {0xE8000009, "KVR_INTERNAL_ERROR"},
      {0xE8000010, "KVR_PIN_INVALID"},
      {0xE8000011, "KVR_PIN_INCORRECT"},
      {0xE8000012, "KVR_PIN_LOCKED"},
      {0xE8000013, "KVR_AUTH_FAIL"},
      {0xE8000014, "KVR_USER_ALREADY_LOGIN"},
      {0xE8000015, "KVR_USER_NEED_LOGIN"},
      {0xE8000020, "KVR_ALGO_NOT_SUPPORT"},
      {0xE8000021, "KVR_INVALID_PADDING"},
      {0xE8000022, "KVR_BAD_SIGNATURE"},
      {0xE8000023, "KVR_CALC_ERROR"},
      {0xE8000030, "KVR_NO_SPACE"},
      {0xE8000031, "KVR_CANCELED_BY_USER"},
      // Named elsewhere, but not in the name table.
      {0xE8000054, "0xE8000054"},
      {0xE800000C, "0xE800000C"},
      {0xE8000016, "0xE8000016"},
      {0xE8000040, "0xE8000040"},
      {0x00000057, "0x00000057"},
      {0xFFFFFFFF, "0xFFFFFFFF"},
  };
  for (const Case& c : cases) {
    const char* name = nullptr;
    ASSERT_EQ(KV_LIB_GetErrorName(c.code, &name), 0u);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name);
  }
  EXPECT_EQ(KV_LIB_GetErrorName(0, nullptr), skf::KVR_INVALID_PARAM);
}

TEST(ResultCodes, TheTextOfAnUnnamedCodeBelongsToItsThread) {
  std::promise<void> named;
  std::promise<void> overwritten;
  std::string seen;
  std::thread other([&] {
    const char* name = nullptr;
    KV_LIB_GetErrorName(0xE8000054, &name);
    named.set_value();
    overwritten.get_future().wait();
    seen = name;
  });
  named.get_future().wait();
  const char* mine = nullptr;
  KV_LIB_GetErrorName(0xE8000055, &mine);
  overwritten.set_value();
  other.join();
  EXPECT_EQ(seen, "0xE8000054");
  EXPECT_STREQ(mine, "0xE8000055");
}

TEST(ResultCodes, TextsByRange) {
  struct Case {
    std::uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0x00000000, "success"},
      {0xE6000001, "unknown error"},
      {0xE8000001, "invalid handle"},
      {0xE8000002, "invalid param"},
      {0xE8000003, "object not found"},
      {0xE8000004, "object already found"},
      {0xE8000005, "container type not match"},
      {0xE8000006, "device not initialized"},
      {0xE8000007, "buffer too small"},
      {0xE8000008, "not enough memory"},
      {0xE8000009, "internal error"},
      {0xE800000A, "name length error"},
      {0xE800000B, "data length error"},
      {0xE800000C, "unkown error"},
      {0xE800000D, "not support"},
      {0xE800000E, "unknown error"},
      {0xE8000010, "pin invalid"},
      {0xE8000011, "pin incorrect"},
      {0xE8000012, "pin locked"},
      {0xE8000013, "auth fail"},
      {0xE8000014, "user already login"},
      {0xE8000015, "user need login"},
      {0xE8000016, "authority limit"},
      {0xE8000017, "unknown error"},
      {0xE8000020, "algo not support"},
      {0xE8000021, "invalid padding"},
      {0xE8000022, "bad signature"},
      {0xE8000023, "calc error"},
      {0xE8000024, "sym key id used up"},
      {0xE8000030, "no space"},
      {0xE8000031, "canceled by user"},
      {0xE8000040, "device return data succ"},
      {0xE8000041, "device is busy"},
      {0xE8000050, "write fail"},
      {0xE8000051, "read fail"},
      {0xE8000052, "crc error"},
      {0xE8000053, "id overflow"},
      {0xE8000054, "name length overflow"},
      {0xE8000055, "invalid head"},
      {0xE8000060, "invalid fingerprint id"},
      {0xE8000061, "image capture error"},
      {0xE8000062, "register id overflow"},
      {0xE8000063, "match failed"},
      {0xE8000064, "finger not leave"},
      {0xE8000065, "finger not touch"},
      {0xE8000066, "id already register"},
      {0xE8000067, "register failed"},
      {0xE8000068, "not register in application"},
      {0xE8000069, "finger name length error"},
      {0xE800006A, "unknown error"},
      {0xE8000070, "unknown error"},
      {0xE8000100, "unknown error"},
      {0x00000001, "unknown error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(KV_LIB_GetErrorText(c.code), c.text) << std::hex << c.code;
}

}  // namespace
