// The vendor management commands (slots 93, 94, 140, 176, 177) and the extension commands (slots
// 159-162, 165-175, 186, 187) against a scripted peer: what only the token knows stays unknown,
// so each table gives the bytes sent and what is made of the answer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "devlib/core/attribute_list.hpp"
#include "devlib/core/container.hpp"
#include "devlib/core/extension.hpp"
#include "devlib/core/management.hpp"
#include "devlib/keys/digest.hpp"
#include "devlib/token_support.hpp"

namespace skf::devlib {
namespace {

using codec::testing::pattern;
using testing::cat;
using testing::Octets;

// The token's bytes for the cipher kinds the tables use.
constexpr std::uint8_t kDesByte = 0x81;
constexpr std::uint8_t kSm1Byte = 0x83;
constexpr std::uint8_t kSm4Byte = 0x84;

// A device handle over a scripted peer, and the objects the commands start from.
struct Peer {
  Peer() {
    std::uint32_t library = 0;
    EXPECT_EQ(add_library(std::make_shared<LibraryObject>(), &library), KVR_SUCCESS);
    EXPECT_EQ(current_registry()->table<DeviceObject>().add(device, &handle), KVR_SUCCESS);
    put_info(devinfo::kMaxCommandData, 1024);
    put_info(devinfo::kTotalSpace, 10240);
  }
  ~Peer() { destroy_registry(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void put_info(std::size_t offset, std::uint32_t value) {
    store<u32>(MutableBytes(token.device.info).subspan(offset, 4), value, Endian::Little);
  }
  std::uint32_t container(std::uint32_t key_word) {
    auto application = std::make_shared<ApplicationObject>();
    application->device = device;
    std::uint32_t ignored = 0;
    EXPECT_EQ(current_registry()->table<ApplicationObject>().add(application, &ignored), KVR_SUCCESS);
    auto object = std::make_shared<ContainerObject>();
    object->application = application;
    object->key_word = key_word;
    std::uint32_t made = 0;
    EXPECT_EQ(current_registry()->table<ContainerObject>().add(object, &made), KVR_SUCCESS);
    return made;
  }
  std::uint32_t key(std::uint8_t id, std::uint32_t algorithm) {
    auto object = std::make_shared<KeyObject>();
    object->key_id = id;
    object->algorithm = algorithm;
    object->algorithm_class = algorithm & 0xF0000;
    object->device = device;
    std::uint32_t made = 0;
    EXPECT_EQ(current_registry()->table<KeyObject>().add(object, &made), KVR_SUCCESS);
    return made;
  }
  // An SM3 digest whose counters are 1 and 2 and whose state is 32 bytes from 0x20.
  std::uint32_t hash() {
    auto object = std::make_shared<HashObject>();
    object->device = device;
    object->first_counter = 1;
    object->second_counter = 2;
    object->state_length = 32;
    const Octets state = pattern(32, 0x20);
    std::copy(state.begin(), state.end(), object->state.span().begin());
    std::uint32_t made = 0;
    EXPECT_EQ(current_registry()->table<HashObject>().add(object, &made), KVR_SUCCESS);
    return made;
  }
  [[nodiscard]] static std::shared_ptr<KeyObject> key_of(std::uint32_t handle) { return lookup<KeyObject>(handle); }
  [[nodiscard]] static bool hash_open(std::uint32_t handle) {
    return current_registry()->table<HashObject>().lookup(handle) != nullptr;
  }

  testing::ScriptedDevice token;
  std::shared_ptr<DeviceObject> device{std::shared_ptr<void>{}, &token.device};
  std::uint32_t handle = 0;
};

Octets name32(const std::string& text) {
  Octets out(32, 0);
  std::memcpy(out.data(), text.data(), std::min<std::size_t>(text.size(), 32));
  return out;
}

// One command: what the slot is called with, the token's answer, the frame it must send and the
// output it must give.
struct CommandRow {
  const char* what;
  std::function<std::uint32_t(Peer&, Octets& out)> call;
  Octets answer;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  std::uint32_t length = 0;  // the frame's length field: the expected length or guard, else the data length
  Octets data;
  Octets out;
};

void run(const std::vector<CommandRow>& rows) {
  for (const CommandRow& row : rows) {
    SCOPED_TRACE(row.what);
    Peer peer;
    peer.token.answer(row.answer);
    Octets out;
    ASSERT_EQ(row.call(peer, out), KVR_SUCCESS);
    EXPECT_EQ(out, row.out);
    ASSERT_EQ(peer.token.frames(), 1u);
    const auto frame = peer.token.frame(0);
    EXPECT_EQ(frame.ins, row.ins);
    EXPECT_EQ(frame.p1, row.p1);
    EXPECT_EQ(frame.p2, row.p2);
    EXPECT_EQ(frame.length, row.length);
    EXPECT_EQ(frame.data, row.data);
  }
}

// Calls a slot that writes up to `room` bytes and their length.
std::uint32_t into(Octets& out, std::size_t room,
                   const std::function<std::uint32_t(std::uint8_t*, std::uint32_t*)>& call) {
  out.assign(room, 0xEE);
  auto length = static_cast<std::uint32_t>(room);
  const std::uint32_t result = call(out.data(), &length);
  out.resize(result == KVR_SUCCESS ? length : 0);
  return result;
}

TEST(ScriptedManagement, CommandsSendTheirGuardsAndSelectors) {
  const Octets read = pattern(20, 0x30);
  run({
      {"enable: the enable guard in the length field",
       [](Peer& p, Octets&) { return KV_DEV_ManageEnable(p.handle); },
       {},
       0xF1,
       1,
       0,
       settings::kManageEnableGuard,
       {},
       {}},
      {"query: the query guard, and the answer's u32",
       [](Peer& p, Octets& out) {
         std::uint32_t value = 0;
         const std::uint32_t result = KV_DEV_ManageQuery(p.handle, &value);
         out = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value)};
         return result;
       },
       {0x04, 0x03, 0x02, 0x01},
       0xF1,
       2,
       0,
       settings::kManageQueryGuard,
       {},
       {0x01, 0x04}},
      {"read: the caller's length word, the selector little-endian",
       [](Peer& p, Octets& out) {
         return into(out, 128, [&](auto* b, auto* l) { return KV_DEV_ManageRead(p.handle, 0x11223344, 0x55, b, l); });
       },
       read,
       0xF1,
       2,
       90,
       0x55,
       {0x44, 0x33, 0x22, 0x11},
       read},
      {"close the debug port", [](Peer& p, Octets&) { return KV_DEV_CloseJtag(p.handle); }, {}, 0xF4, 1, 0, 0, {}, {}},
  });
}

// The information block: its length is what its records make, within what arrived.
TEST(ScriptedManagement, TheInformationBlockEndsWhereItsRecordsDo) {
  const Octets head = pattern(8, 0x01);
  const auto count = [](std::int32_t n) {
    Octets out(4);
    store<u32>(out, static_cast<u32>(n), Endian::Little);
    return out;
  };
  const Octets two = cat({head, count(2), {1, 0, 0, 0, 4, 0, 0, 0, 0xA, 0xB, 0xC, 0xD}, {2, 0, 0, 0, 0, 0, 0, 0}});
  struct Row {
    const char* what;
    Octets answer;
    std::uint32_t room;
    std::uint32_t result;
    std::uint32_t length;  // written back; the room when nothing is
  };
  const Row rows[] = {
      {"no records", cat({head, count(0), pattern(20)}), 512, KVR_SUCCESS, 12},
      {"a negative count", cat({head, count(-3), pattern(20)}), 512, KVR_SUCCESS, 12},
      {"records of 4 and 0 bytes", cat({two, pattern(100)}), 512, KVR_SUCCESS, 32},
      {"room for all of them", two, 32, KVR_SUCCESS, 32},
      {"room for one byte less", two, 31, KVR_NOT_ENOUGH_MEMORY, 31},
      {"a record longer than the answer", cat({head, count(1), {1, 0, 0, 0, 9, 0, 0, 0, 1}}), 512, KVR_INTERNAL_ERROR,
       512},
      {"more records than arrived", cat({head, count(0x7FFFFFFF), pattern(8)}), 512, KVR_INTERNAL_ERROR, 512},
      {"no count", head, 512, KVR_INTERNAL_ERROR, 512},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Peer peer;
    peer.token.answer(row.answer);
    Octets out(512, 0xEE);
    std::uint32_t length = row.room;
    EXPECT_EQ(KV_DEV_GetTlvInfo(peer.handle, out.data(), &length), row.result);
    EXPECT_EQ(length, row.length);
    if (row.result == KVR_SUCCESS) {
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + length, row.answer.begin()));
      EXPECT_EQ(out[length], 0xEE);
    } else {
      EXPECT_EQ(out, Octets(512, 0xEE));
    }
    const auto frame = peer.token.frame(0);
    EXPECT_EQ(frame.ins, 0xF4);
    EXPECT_EQ(frame.p1, 0);
    EXPECT_EQ(frame.length, 512u);
  }
}

TEST(ScriptedManagement, RefusalsAndShortRoom) {
  Peer peer;
  std::uint32_t length = 128;
  Octets out(128);
  // Refused before the device is reached.
  EXPECT_EQ(KV_DEV_ManageRead(peer.handle, 1, 0, out.data(), &length), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_DEV_ManageRead(peer.handle, 1, 4, out.data(), nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_DEV_GetTlvInfo(peer.handle, out.data(), nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(peer.token.frames(), 0u);
  EXPECT_EQ(KV_DEV_ManageEnable(0), KVR_INVALID_HANDLE);

  // An answer longer than the room: nothing copied, the room kept.
  peer.token.answer(pattern(16));
  length = 15;
  out.assign(128, 0xEE);
  EXPECT_EQ(KV_DEV_ManageRead(peer.handle, 1, 4, out.data(), &length), KVR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(length, 15u);
  EXPECT_EQ(out, Octets(128, 0xEE));

  // The token's refusal of a guard comes back unchanged (status 0x6A86: an invalid parameter), as
  // does a refused information block, which leaves the room as it was; a short query answer is no
  // value.
  peer.token.fail(0x6A86);
  EXPECT_EQ(KV_DEV_ManageEnable(peer.handle), KVR_INVALID_PARAM);
  peer.token.fail(0x6A86);
  length = 128;
  EXPECT_EQ(KV_DEV_GetTlvInfo(peer.handle, out.data(), &length), KVR_INVALID_PARAM);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(out, Octets(128, 0xEE));
  peer.token.answer({1, 2});
  std::uint32_t value = 7;
  EXPECT_EQ(KV_DEV_ManageQuery(peer.handle, &value), KVR_INTERNAL_ERROR);
  EXPECT_EQ(value, 7u);
}

TEST(ScriptedExtension, DeviceCommandsSendTheirBytes) {
  const Octets long_answer = pattern(512, 0x10);
  const auto cmd92 = [](std::uint32_t value, Octets data) {
    return [value, data](Peer& p, Octets& out) {
      return into(out, 64, [&](auto* b, auto* l) {
        return KV_EXT_Cmd92(p.handle, value, data.data(), static_cast<std::uint32_t>(data.size()), b, l);
      });
    };
  };
  const auto cmd93 = [](Octets first) {
    return [first](Peer& p, Octets&) {
      const Octets second{0xB0, 0xB1};
      return KV_EXT_Cmd93(p.handle, 9, first.data(), static_cast<std::uint32_t>(first.size()), second.data(), 2);
    };
  };
  run({
      {"89: P1 the mode's low bits, 512 bytes back",
       [](Peer& p, Octets& out) {
         return into(out, 512, [&](auto* b, auto* l) { return KV_EXT_Cmd89(p.handle, 7, b, l); });
       },
       long_answer,
       0xE4,
       3,
       0,
       512,
       {},
       long_answer},
      {"90: the data",
       [](Peer& p, Octets&) {
         const Octets data{1, 2, 3};
         return KV_EXT_Cmd90(p.handle, 6, data.data(), 3);
       },
       {},
       0xE5,
       2,
       0,
       3,
       {1, 2, 3},
       {}},
      // 32 bytes for each 1024 of (10240 + 2) / 3 = 3414: 96.
      {"91: the divisor, room by the total space",
       [](Peer& p, Octets& out) {
         return into(out, 96, [&](auto* b, auto* l) { return KV_EXT_Cmd91(p.handle, 3, b, l); });
       },
       pattern(96),
       0xE6,
       0,
       0,
       96,
       {3, 0, 0, 0},
       pattern(96)},
      // (1024 × value + 32) × length + 4 expected; value byte, data and 1-4 zeros make a multiple of 4.
      {"92 with 1 byte", cmd92(1, {0xD1}), {0x55}, 0xE7, 0, 0, 1060, {1, 0xD1, 0, 0}, {0x55}},
      {"92 with 2 bytes", cmd92(0, {0xD1, 0xD2}), {}, 0xE7, 0, 0, 68, {0, 0xD1, 0xD2, 0}, {}},
      {"92 with 3 bytes", cmd92(0, {0xD1, 0xD2, 0xD3}), {}, 0xE7, 0, 0, 100, {0, 0xD1, 0xD2, 0xD3, 0, 0, 0, 0}, {}},
      {"92 with 4 bytes",
       cmd92(0, {0xD1, 0xD2, 0xD3, 0xD4}),
       {},
       0xE7,
       0,
       0,
       132,
       {0, 0xD1, 0xD2, 0xD3, 0xD4, 0, 0, 0},
       {}},
      // Value byte, length byte, data A and 0-3 zeros make a multiple of 4; data B follows.
      {"93 with A of 1", cmd93({0xA1}), {}, 0xE8, 0, 0, 6, {9, 1, 0xA1, 0, 0xB0, 0xB1}, {}},
      {"93 with A of 2", cmd93({0xA1, 0xA2}), {}, 0xE8, 0, 0, 6, {9, 2, 0xA1, 0xA2, 0xB0, 0xB1}, {}},
      {"93 with A of 3",
       cmd93({0xA1, 0xA2, 0xA3}),
       {},
       0xE8,
       0,
       0,
       10,
       {9, 3, 0xA1, 0xA2, 0xA3, 0, 0, 0, 0xB0, 0xB1},
       {}},
      {"94", [](Peer& p, Octets&) { return KV_EXT_Cmd94(p.handle); }, {}, 0x93, 254, 1, 0, {}, {}},
  });
}

TEST(ScriptedExtension, DeviceCommandRefusals) {
  Peer peer;
  Octets out(600);
  std::uint32_t length = 0;
  const Octets data{1, 2};
  EXPECT_EQ(KV_EXT_Cmd91(peer.handle, 0, out.data(), &length), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_EXT_Cmd92(peer.handle, 0, data.data(), 0, out.data(), &length), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_EXT_Cmd92(peer.handle, 0x400000, data.data(), 2, out.data(), &length), KVR_INVALID_PARAM)
      << "an expected length beyond 32 bits";
  EXPECT_EQ(KV_EXT_Cmd93(peer.handle, 0, data.data(), 0, data.data(), 2), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_EXT_Cmd93(peer.handle, 0, data.data(), 2, data.data(), 0), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_EXT_Cmd93(peer.handle, 0, out.data(), 256, data.data(), 2), KVR_INVALID_PARAM)
      << "length A goes to one byte";
  EXPECT_EQ(KV_EXT_Cmd90(peer.handle, 0, nullptr, 2), KVR_INVALID_PARAM);
  EXPECT_EQ(peer.token.frames(), 0u);
  EXPECT_EQ(KV_EXT_Cmd94(0), KVR_INVALID_HANDLE);

  // A refusal copies nothing out.
  out.assign(600, 0xEE);
  peer.token.fail(0x6D00);
  EXPECT_NE(KV_EXT_Cmd89(peer.handle, 0, out.data(), &length), KVR_SUCCESS);
  EXPECT_EQ(out, Octets(600, 0xEE));
}

// The record list: as many records as the device's attribute allows, empty ones skipped.
TEST(ScriptedExtension, RecordListKeepsTheRecordsThatHoldSomething) {
  const Octets first = pattern(32, 0x01);
  const Octets second = pattern(32, 0x41);
  const Octets empty(32, 0x00);
  const Octets erased(32, 0xFF);
  struct Row {
    const char* what;
    int attribute;  // -1: no attribute list; -2: a list without the count
    Octets answer;
    std::uint32_t length;  // expected: what is read of the answer
    std::uint32_t count;
    Octets records;  // what the caller's room of two records holds after
  };
  const Octets untouched(64, 0xEE);
  const Row rows[] = {
      {"no extended information: none expected", -1, first, 0, 0, untouched},
      {"count absent: two", -2, cat({first, second, pattern(5)}), 64, 2, cat({first, second})},
      {"an empty record skipped", -2, cat({empty, second}), 64, 1, cat({second, Octets(32, 0xEE)})},
      {"count 1, an erased record", 1, cat({erased, second}), 32, 0, untouched},
      {"count 3, one left of zeros and ones", 3, cat({second, erased, first}), 96, 2, cat({second, first})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Peer peer;
    if (row.attribute != -1) {
      peer.token.device.attributes = std::make_unique<AttributeList>();
      peer.token.device.extended = {1, 2, 3};
      if (row.attribute >= 0) {
        ASSERT_TRUE(peer.token.device.attributes->add_u32(0x1010, static_cast<std::uint32_t>(row.attribute)));
      }
    }
    peer.token.answer(row.answer);
    Octets records(row.attribute == 3 ? 96 : 64, 0xEE);
    std::uint32_t count = 99;
    EXPECT_EQ(KV_EXT_Cmd85(peer.handle, records.data(), &count), KVR_SUCCESS);
    records.resize(64);
    EXPECT_EQ(count, row.count);
    EXPECT_EQ(records, row.records);
    const auto frame = peer.token.frame(0);
    EXPECT_EQ(frame.ins, 0xE8);
    EXPECT_EQ(frame.length, row.length);
  }
  Peer peer;
  EXPECT_EQ(KV_EXT_Cmd85(peer.handle, nullptr, nullptr), KVR_INVALID_PARAM);
}

// Commands that make a key object: the frame, the output and the key the handle reaches.
struct KeyRow {
  const char* what;
  std::function<std::uint32_t(Peer&, Octets& out, std::uint32_t& key)> call;
  Octets answer;
  std::uint8_t ins;
  std::uint8_t p1;
  std::uint8_t p2;
  std::uint32_t length;
  Octets data;
  Octets out;
  std::uint8_t key_id;  // 0: no key is made
  std::uint32_t key_algorithm;
  std::uint32_t key_flags;
};

TEST(ScriptedExtension, KeyCommandsMakeKeysFromTheirAnswers) {
  constexpr std::uint32_t kSm1Cbc = 0x30002;
  constexpr std::uint32_t kSm4Ecb = 0x40001;
  KV_CIPHER_PARAM param{};
  param.algorithm = kSm1Cbc;
  for (std::size_t i = 0; i < 32; ++i) param.iv[i] = static_cast<std::uint8_t>(0xC0 + i);
  param.iv_length = 20;
  const Octets iv16 = pattern(16, 0xC0);
  const Octets derived = pattern(16, 0x70);
  const Octets rsa_public = pattern(256, 0x11);
  const Octets sm2_public = pattern(112, 0x22);
  const KeyRow rows[] = {
      // P1: the encrypt bit and SM1's class bits 0x800000 make the control byte 0x80 | mode 2 - 1.
      {"87 in CBC with padding: 16 IV bytes of 20, the key id last",
       [&](Peer& p, Octets& out, std::uint32_t& key) {
         return into(out, 16, [&](auto* b, auto* l) {
           return KV_EXT_DeriveKey87(p.handle, "derive", 0x1234, kSm1Cbc | 0x200, &param, b, l, kSm4Ecb, &key);
         });
       },
       cat({derived, {0x07}}), 0xE9, 0x90, kSm1Byte, 17, cat({iv16, name32("derive"), {kSm4Byte, 0x34, 1, 0}}), derived,
       7, kSm4Ecb, 0},
      {"87 in ECB: no IV, no key asked for",
       [&](Peer& p, Octets& out, std::uint32_t&) {
         return into(out, 16, [&](auto* b, auto* l) {
           return KV_EXT_DeriveKey87(p.handle, "a name longer than thirty-two characters", 0x05, 0x30001, &param, b, l,
                                     kSm4Ecb, nullptr);
         });
       },
       cat({derived, {0x07}}), 0xE9, 0x80, kSm1Byte, 17,
       cat({name32("a name longer than thirty-two ch"), {kSm4Byte, 0x05, 0, 0}}), derived, 0, 0, 0},
      {"88: IV, name, data, algorithm byte; the key id first",
       [&](Peer& p, Octets&, std::uint32_t& key) {
         KV_CIPHER_PARAM eight = param;
         eight.iv_length = 8;
         const Octets data{0xD1, 0xD2, 0xD3};
         return KV_EXT_DeriveKey88(p.handle, "n", kSm1Cbc, &eight, data.data(), 3, kSm4Ecb, &key);
       },
       {0x05, 0x99},
       0xEA,
       0x91,
       kSm1Byte,
       17,
       cat({pattern(8, 0xC0), name32("n"), {0xD1, 0xD2, 0xD3, kSm4Byte}}),
       {},
       5,
       kSm4Ecb,
       0},
      {"93 on the device: the key id of 4 bytes, the flags of the word",
       [](Peer& p, Octets&, std::uint32_t& key) {
         const Octets data{1, 2};
         return KV_EXT_KeyCmd93(p.handle, 0x40902, data.data(), 2, &key);
       },
       {0x0A, 0, 0, 0},
       0xE8,
       1,
       0,
       4,
       {1, 2},
       {},
       10,
       0x40902,
       0x900},
      {"103, RSA signing pair: 0x2F03, DES class bits in the key's word",
       [](Peer& p, Octets& out, std::uint32_t& key) {
         const std::uint32_t container = p.container(key::kRsa);
         return into(out, 256, [&](auto* b, auto* l) {
           return KV_EXT_Cmd103(container, key::kRsa | key::kSigningPair | 0x10000, "pub", b, l, &key);
         });
       },
       cat({rsa_public, {0x0C}}), 0xEB, 0, 0, 257, cat({{0x03, 0x2F}, name32("pub"), {kDesByte}}), rsa_public, 12,
       key::kRsa | key::kSigningPair | 0x10000 | 0x500000, 0},
      {"103, SM2 exchange pair: 0x2F05, P2 1",
       [](Peer& p, Octets& out, std::uint32_t& key) {
         const std::uint32_t container = p.container(key::kSm2);
         return into(out, 112,
                     [&](auto* b, auto* l) { return KV_EXT_Cmd103(container, key::kSm2 | 0x40000, "", b, l, &key); });
       },
       cat({sm2_public, {0x0D}}), 0xEB, 0, 1, 113, cat({{0x05, 0x2F}, name32(""), {kSm4Byte}}), sm2_public, 13,
       key::kSm2 | 0x40000, 0},
  };
  for (const KeyRow& row : rows) {
    SCOPED_TRACE(row.what);
    Peer peer;
    peer.token.answer(row.answer);
    Octets out;
    std::uint32_t key = 0;
    const std::size_t keys = current_registry()->table<KeyObject>().size();
    ASSERT_EQ(row.call(peer, out, key), KVR_SUCCESS);
    EXPECT_EQ(out, row.out);
    ASSERT_EQ(peer.token.frames(), 1u);
    const auto frame = peer.token.frame(0);
    EXPECT_EQ(frame.ins, row.ins);
    EXPECT_EQ(frame.p1, row.p1);
    EXPECT_EQ(frame.p2, row.p2);
    EXPECT_EQ(frame.length, row.length);
    EXPECT_EQ(frame.data, row.data);
    if (row.key_id == 0) {
      EXPECT_EQ(current_registry()->table<KeyObject>().size(), keys);
      continue;
    }
    const auto made = Peer::key_of(key);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->key_id, row.key_id);
    EXPECT_EQ(made->algorithm, row.key_algorithm);
    EXPECT_EQ(made->algorithm_class, row.key_algorithm & 0xF0000);
    EXPECT_EQ(made->flags, row.key_flags);
    EXPECT_EQ(made->directory, 0);
    EXPECT_EQ(made->device, peer.device);
  }
}

TEST(ScriptedExtension, CommandsOnKeysAndContainers) {
  const Octets transformed = pattern(8, 0x90);
  const Octets block = pattern(128, 0x31);
  run({
      {"92 on a key: its id, 128 bytes back",
       [](Peer& p, Octets& out) {
         const std::uint32_t key = p.key(0x21, 0x40001);
         return into(out, 128, [&](auto* b, auto* l) { return KV_EXT_KeyCmd92(key, b, l); });
       },
       block,
       0xE7,
       1,
       0,
       128,
       {0x21},
       block},
      // SM1 CBC decryption with its class bits: control byte 0x01 | 0x10 | 0x80.
      {"102: the buffer transformed in place",
       [](Peer& p, Octets& out) {
         const std::uint32_t key = p.key(0x22, 0x30002);
         out = pattern(8, 0x01);
         return KV_EXT_KeyCmd102(key, "xform", out.data(), 8);
       },
       transformed, 0xEC, 0x91, kSm1Byte, 8, cat({Octets(16, 0), name32("xform"), {0x22}, pattern(8, 0x01)}),
       transformed},
      {"84, SM2 signing pair: 0x2F08, P2 1, no code without a kept PIN",
       [](Peer& p, Octets&) {
         const std::uint32_t container = p.container(key::kSm2);
         const Octets data{0xDA, 0xDB};
         return KV_EXT_Cmd84(container, 1, "cn", data.data(), 2);
       },
       {},
       0xE7,
       0,
       1,
       38,
       cat({{0x08, 0x2F, 0, 0}, name32("cn"), {0xDA, 0xDB}}),
       {}},
      {"84, RSA exchange pair: 0x2F02, P2 0",
       [](Peer& p, Octets&) {
         const std::uint32_t container = p.container(key::kRsa);
         const Octets data{0xDA};
         return KV_EXT_Cmd84(container, 0, "cn", data.data(), 1);
       },
       {},
       0xE7,
       0,
       0,
       37,
       cat({{0x02, 0x2F, 0, 0}, name32("cn"), {0xDA}}),
       {}},
  });
}

TEST(ScriptedExtension, KeyCommandRefusals) {
  Peer peer;
  Octets out(16, 0xEE);
  std::uint32_t length = 0;
  std::uint32_t key = 0;
  // A size query is answered without the token, before the handle is looked at.
  EXPECT_EQ(KV_EXT_DeriveKey87(0, "n", 0, 0x30002, nullptr, nullptr, &length, 0x40001, &key), KVR_SUCCESS);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(KV_EXT_DeriveKey87(peer.handle, "n", 0, 0x30002, nullptr, out.data(), &length, 0xF0001, &key),
            KVR_INVALID_PARAM)
      << "a new key of unknown kind";
  EXPECT_EQ(KV_EXT_DeriveKey87(peer.handle, "n", 0, 0, nullptr, out.data(), &length, 0x40001, &key), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_EXT_DeriveKey88(peer.handle, "n", 0x30002, nullptr, out.data(), 0, 0x40001, &key), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_EXT_KeyCmd93(peer.handle, 0x40001, out.data(), 2, nullptr), KVR_INVALID_PARAM);
  EXPECT_EQ(peer.token.frames(), 0u);
  EXPECT_EQ(KV_EXT_KeyCmd92(0, out.data(), &length), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_EXT_Cmd103(peer.handle, key::kRsa | 0x40000, "n", out.data(), &length, &key), KVR_INVALID_HANDLE)
      << "a device handle is no container";

  // An empty answer names no key.
  const std::size_t keys = current_registry()->table<KeyObject>().size();
  peer.token.answer();
  EXPECT_EQ(KV_EXT_DeriveKey87(peer.handle, "n", 0, 0x30002, nullptr, out.data(), &length, 0x40001, &key),
            KVR_INTERNAL_ERROR);
  EXPECT_EQ(out, Octets(16, 0xEE));
  peer.token.answer();
  EXPECT_EQ(KV_EXT_KeyCmd93(peer.handle, 0x40001, out.data(), 2, &key), KVR_INTERNAL_ERROR);
  EXPECT_EQ(current_registry()->table<KeyObject>().size(), keys);
  // A refused transformation leaves the buffer as it was.
  const std::uint32_t handle = peer.key(3, 0x40001);
  peer.token.fail(0x6982);
  Octets buffer(8, 0x01);
  EXPECT_NE(KV_EXT_KeyCmd102(handle, "n", buffer.data(), 8), KVR_SUCCESS);
  EXPECT_EQ(buffer, Octets(8, 0x01));
}

// ---- Digests finished with a name ----

// The two counters and a state as the token exchanges them.
Octets state_of(std::uint32_t first, std::uint32_t second, std::uint8_t from) {
  Octets out(8);
  store<u32>(out, first, Endian::Little);
  store<u32>(MutableBytes(out).subspan(4), second, Endian::Little);
  return cat({out, pattern(32, from)});
}

// With 1024 bytes of command data, a 16-byte header, 8 counter bytes and a 32-byte state, an
// update carries 968 bytes rounded down to whole blocks: 960.
TEST(ScriptedDigest, TheNamedFinishSendsTheTailAfterTheName) {
  Peer peer;
  const std::uint32_t hash = peer.hash();
  const Octets message = pattern(1000, 0x03);
  const Octets digest = pattern(32, 0x90);
  peer.token.answer(state_of(3, 4, 0x40));
  peer.token.answer(digest);
  Octets out(32);
  std::uint32_t length = 0;
  ASSERT_EQ(KV_EXT_HashCmd86(hash, message.data(), 1000, "signer", out.data(), &length), KVR_SUCCESS);
  EXPECT_EQ(out, digest);
  EXPECT_EQ(length, 32u);
  EXPECT_FALSE(Peer::hash_open(hash)) << "the finish ends the digest";

  ASSERT_EQ(peer.token.frames(), 2u);
  const auto update = peer.token.frame(0);
  EXPECT_EQ(update.p2, 2);
  EXPECT_EQ(update.data, cat({state_of(1, 2, 0x20), Octets(message.begin(), message.begin() + 960)}));
  const auto finish = peer.token.frame(1);
  EXPECT_EQ(finish.ins, 0xB4);
  EXPECT_EQ(finish.p2, 5);
  EXPECT_EQ(finish.length, 32u);
  EXPECT_EQ(finish.data, cat({state_of(3, 4, 0x40), name32("signer"), Octets(message.begin() + 960, message.end())}));
}

TEST(ScriptedDigest, TheSplitFinishAnswersTheDigestOrAState) {
  const Octets a100 = pattern(100, 0x05);
  const Octets b20 = pattern(20, 0x60);
  const Octets digest = pattern(32, 0xA0);
  {
    // A of 64: no bytes kept aside, all 10 of B in the finish; 0 + 10 + 16 is no whole block, so
    // the token answers the digest.
    Peer peer;
    const std::uint32_t hash = peer.hash();
    peer.token.answer(state_of(3, 4, 0x40));
    peer.token.answer(digest);
    Octets out(32);
    std::uint32_t length = 0;
    ASSERT_EQ(KV_EXT_HashCmd86B(hash, a100.data(), 64, b20.data(), 10, "id", out.data(), &length), KVR_SUCCESS);
    EXPECT_EQ(out, digest);
    EXPECT_EQ(length, 32u);
    EXPECT_FALSE(Peer::hash_open(hash));
    ASSERT_EQ(peer.token.frames(), 2u);
    EXPECT_EQ(peer.token.frame(0).data, cat({state_of(1, 2, 0x20), Octets(a100.begin(), a100.begin() + 64)}));
    const auto finish = peer.token.frame(1);
    EXPECT_EQ(finish.p2, 6);
    EXPECT_EQ(finish.length, 32u);
    EXPECT_EQ(finish.data,
              cat({state_of(3, 4, 0x40), {0, 0, 0, 0}, name32("id"), Octets(b20.begin(), b20.begin() + 10)}));
  }
  {
    // A of 100 keeps 36 bytes aside and takes 12 of B: 36 + 12 + 16 = 64, so the token answers a
    // state, and the host sends the other 8 bytes of B with the final.
    Peer peer;
    const std::uint32_t hash = peer.hash();
    peer.token.answer(state_of(3, 4, 0x40));
    peer.token.answer(state_of(5, 6, 0x50));
    peer.token.answer(digest);
    Octets out(32);
    std::uint32_t length = 0;
    ASSERT_EQ(KV_EXT_HashCmd86B(hash, a100.data(), 100, b20.data(), 20, "id", out.data(), &length), KVR_SUCCESS);
    EXPECT_EQ(out, digest);
    EXPECT_EQ(length, 32u);
    EXPECT_FALSE(Peer::hash_open(hash));
    ASSERT_EQ(peer.token.frames(), 3u);
    const auto finish = peer.token.frame(1);
    EXPECT_EQ(finish.length, 40u);
    EXPECT_EQ(finish.data, cat({state_of(3, 4, 0x40),
                                {36, 0, 0, 0},
                                Octets(a100.begin() + 64, a100.end()),
                                name32("id"),
                                Octets(b20.begin(), b20.begin() + 12)}));
    const auto final = peer.token.frame(2);
    EXPECT_EQ(final.p2, 3);
    EXPECT_EQ(final.data, cat({state_of(5, 6, 0x50), Octets(b20.begin() + 12, b20.end())}));
  }
}

TEST(ScriptedDigest, FailuresKeepTheDigest) {
  Peer peer;
  const std::uint32_t hash = peer.hash();
  const Octets data = pattern(64);
  Octets out(32, 0xEE);
  std::uint32_t length = 0;
  EXPECT_EQ(KV_EXT_HashCmd86(hash, data.data(), 10, nullptr, out.data(), &length), KVR_INVALID_PARAM);
  EXPECT_EQ(KV_EXT_HashCmd86(0, data.data(), 10, "n", out.data(), &length), KVR_INVALID_HANDLE);

  peer.token.fail(0x6A80);
  EXPECT_EQ(KV_EXT_HashCmd86(hash, nullptr, 0, "n", out.data(), &length), KVR_HASH_FAIL);
  peer.token.answer(pattern(31));
  EXPECT_EQ(KV_EXT_HashCmd86(hash, nullptr, 0, "n", out.data(), &length), KVR_INTERNAL_ERROR);
  peer.token.answer(pattern(39));  // an update answer without its whole state
  EXPECT_EQ(KV_EXT_HashCmd86B(hash, data.data(), 64, data.data(), 4, "n", out.data(), &length), KVR_INTERNAL_ERROR);
  EXPECT_EQ(out, Octets(32, 0xEE));
  EXPECT_TRUE(Peer::hash_open(hash));

  // Bytes waiting in the tail would be left out of a split finish: refused, nothing sent.
  const std::size_t frames = peer.token.frames();
  ASSERT_EQ(KV_HASH_UpdateEntry(hash, data.data(), 5), KVR_SUCCESS);
  EXPECT_EQ(KV_EXT_HashCmd86B(hash, data.data(), 64, data.data(), 4, "n", out.data(), &length), KVR_INVALID_PARAM);
  EXPECT_EQ(peer.token.frames(), frames);
}

// Without a kept PIN, command 84 carries no code and must not announce one: its class byte is that
// of a plain command, or the token would read the data's last 32 bytes as the code.
TEST(ScriptedExtension, Command84AnnouncesNoCodeWithoutAKeptPin) {
  Peer peer;
  const std::uint32_t container = peer.container(key::kSm2);
  const Octets data(40, 0xDA);
  peer.token.answer();
  ASSERT_EQ(KV_EXT_Cmd84(container, 0, "cn", data.data(), static_cast<std::uint32_t>(data.size())), KVR_SUCCESS);
  std::uint32_t count = 0;
  peer.token.answer();
  ASSERT_EQ(KV_EXT_Cmd85(peer.handle, nullptr, &count), KVR_SUCCESS);
  ASSERT_EQ(peer.token.frames(), 2u);
  EXPECT_EQ(peer.token.frame(0).cla, peer.token.frame(1).cla);
}

// With a kept PIN, command 84 ends with the code of that PIN over a fresh challenge, announced.
TEST(ScriptedExtension, Command84EndsWithTheKeptPinsCode) {
  Peer peer;
  const std::uint32_t container = peer.container(key::kRsa);
  const auto application = lookup<ContainerObject>(container)->application;
  Octets pin = testing::text("12345678");
  pin.resize(16, 0);
  const Octets kept = testing::ecb(testing::Algorithm::Sm4, Bytes(peer.token.device.mem_key.data(), 16), pin, true);
  std::copy(kept.begin(), kept.end(), application->kept_pin.data());
  application->kept_pin_length = 8;
  const Octets challenge = pattern(32, 0x51);
  peer.token.answer(challenge);
  peer.token.answer();
  const Octets data{0xDA};
  ASSERT_EQ(KV_EXT_Cmd84(container, 1, "cn", data.data(), 1), KVR_SUCCESS);
  peer.token.answer();
  ASSERT_EQ(KV_EXT_Cmd95(peer.handle), KVR_SUCCESS);
  ASSERT_EQ(peer.token.frames(), 3u);
  const Octets code = testing::sm3(cat({testing::sm3(testing::text("12345678")), challenge}));
  const auto frame = peer.token.frame(1);
  EXPECT_EQ(frame.p2, 0);
  EXPECT_EQ(frame.data, cat({{0x04, 0x2F, 0, 0}, name32("cn"), data, code}));
  EXPECT_NE(frame.cla, peer.token.frame(2).cla) << "the code is announced";
}

}  // namespace
}  // namespace skf::devlib
