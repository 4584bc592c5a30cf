// The HD wallet: the word list, mnemonic conversions and derivation paths on their own; the wallet
// file and the wallet commands against a scripted peer, since only their bytes are known and not
// what the token does behind them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/caller_memory.hpp"
#include "base/kvr.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/keys/hd_wallet.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using testing::cat;
using testing::Octets;
using testing::text;

// Calls the wallet entry points and checks result codes, outputs and the exact bytes sent. The
// list, mnemonic and path conversions need no token and are called directly. The other tests build
// a Wallet, which registers a library, a device and an application and keeps the application's
// handle for the calls. Answers are queued on its peer in the order the commands will use them,
// and the sent frames are read back by index. Where a command makes sure of the wallet file first,
// the answer to that select has to be queued ahead of the command's own.
constexpr std::uint32_t kWalletType = 0x102;         // the device type whose profile has the wallet commands
constexpr std::uint32_t kSecurityCode = 0xE8000016;  // what status word 0x6982 becomes
// Literal bytes in wire order. The select, the deletion and most wallet commands are expected to
// begin with them, and file_fcp repeats them at offsets 7 and 8.
const Octets kFileId{0x02, 0x3F};

// "abandon zoo " and the zeros up to its buffer of 2 x 10 bytes.
Octets abandon_zoo() {
  Octets out = text("abandon zoo ");
  // The words have 7 + 3 = 10 letters, and twice that is 20. The text with its two spaces takes 12
  // bytes, so eight zeros follow, and comparing the whole buffer checks that tail too.
  out.resize(20, 0);
  return out;
}

// Gives 32 different bytes, since 3 * 31 = 93 stays within a byte: seed 0x3C yields 3C, 3F, 3A, 35
// and so on. Because the two halves differ, a key and an IV taken from the wrong half would show.
Octets challenge32(std::uint8_t seed) {
  Octets out(32);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed ^ (3 * i));
  return out;
}

// Control information of a file of this size.
Octets file_fcp(std::uint16_t size) {
  Octets fcp(96, 0);
  fcp[4] = 0x57;
  fcp[7] = 0x02;
  fcp[8] = 0x3F;
  // The size goes low byte first: 1024 (0x0400) becomes 00 04 at offsets 17 and 18, and 512
  // becomes 00 02.
  fcp[17] = static_cast<std::uint8_t>(size);
  fcp[18] = static_cast<std::uint8_t>(size >> 8);
  return fcp;
}

// A scripted token of the wallet's device type behind registered device and application objects.
class Wallet {
 public:
  Wallet() {
    peer.device.library->device_type = kWalletType;
    // The codec has to be created for the same device type as the library states, because the
    // parameter bytes expected in the tests are those of this type's profile.
    peer.device.codec = codec::Codec::create(peer.driver.link(kWalletType, false, 2048));
    std::uint32_t library = 0;
    EXPECT_EQ(add_library(std::make_shared<LibraryObject>(), &library), KVR_SUCCESS);
    // An aliasing shared_ptr with an empty owner: it points at the device inside peer but has no
    // control block, so dropping the last copy deletes nothing. The device must therefore outlive
    // the registry's entry for it.
    const std::shared_ptr<DeviceObject> device(std::shared_ptr<void>{}, &peer.device);
    EXPECT_EQ(current_registry()->table<DeviceObject>().add(device), KVR_SUCCESS);
    application = std::make_shared<ApplicationObject>();
    application->file_id = 0x3001;
    application->device = device;
    // The handle kept is the application's, which the wallet commands take. The arguments test
    // uses handle + 1 as one that is not registered.
    EXPECT_EQ(current_registry()->table<ApplicationObject>().add(application, &handle), KVR_SUCCESS);
  }
  // The body runs before the members are destroyed, so the registry lets go of its non-owning
  // device pointer while peer still exists.
  ~Wallet() { destroy_registry(); }
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  // Keeps "12345678" as the verified PIN, as the device cipher (SM4) keeps it.
  void keep_pin() const {
    // The cipher works on 16-byte blocks, so the eight characters are filled with zeros to one
    // block before they are encrypted under the first 16 bytes of the device's memory key.
    Octets pin = text("12345678");
    pin.resize(16, 0);
    const Octets kept = testing::ecb(testing::Algorithm::Sm4, Bytes(peer.device.mem_key.data(), 16), pin, true);
    std::copy(kept.begin(), kept.end(), application->kept_pin.data());
    // The length of the PIN itself, not of the 16 bytes stored; without it the zero filling would
    // count as part of the PIN.
    application->kept_pin_length = 8;
  }

  [[nodiscard]] Octets w16(std::uint16_t value) const { return peer.wire16(value); }
  [[nodiscard]] Octets w32(std::uint32_t value) const { return peer.wire32(value); }
  // Needs at least one frame sent, since the index is frames() - 1.
  [[nodiscard]] testing::SentFrame last() const { return peer.frame(peer.frames() - 1); }

  testing::ScriptedDevice peer;
  std::shared_ptr<ApplicationObject> application;
  std::uint32_t handle = 0;
};

// Takes over a buffer handed out by the library: copies exactly size bytes, zeros included, then
// releases it, so the pointer must not be used afterwards. The explicit size lets a test compare
// the terminator and the filling, which a plain C string would cut off.
std::string caller_text(char* text, std::size_t size) {
  std::string out(text, size);
  free_for_caller(text);
  return out;
}

// ---- The word list, mnemonics and paths ----

TEST(WalletWords, TheListIsTheStandardsEnglishList) {
  const auto words = bip39_english();
  ASSERT_EQ(words.size(), 2048u);
  std::string file;
  // The last word gets its newline too. As the separators are hashed with the words, a change of
  // order, spelling or count alters the sum.
  for (const std::string_view word : words) file.append(word).push_back('\n');
  // The SHA-256 of the standard's english.txt, one word a line.
  const Octets sum = testing::digest(EVP_sha256(), as_bytes(file));
  std::string hex;
  for (const std::uint8_t byte : sum) {
    static constexpr std::string_view kDigits = "0123456789abcdef";
    // High half first, in lower case to match the constant: byte 0x2F gives '2', then 'f'.
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xF]);
  }
  EXPECT_EQ(hex, "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
}

TEST(WalletWords, IndicesBecomeSpacedWordsAndBack) {
  // 0 and 2047: one space after every word, zeros to 2S bytes, and the length 2S - 1.
  const Octets list{0x00, 0x00, 0xFF, 0x07};
  char* words = nullptr;
  std::uint32_t length = 0;
  ASSERT_EQ(KV_HDW_IndicesToWords(list, &words, &length), KVR_SUCCESS);
  EXPECT_EQ(length, 19u);
  const Octets expected = abandon_zoo();
  EXPECT_EQ(caller_text(words, 20), std::string(expected.begin(), expected.end()));
  // Cleared so that the 19 below has to come from the next call. A null output asks for the length
  // alone; the five bytes hold two whole indices and half of a third, which is ignored.
  length = 0;
  EXPECT_EQ(KV_HDW_IndicesToWords(cat({list, {0x01}}), nullptr, &length), KVR_SUCCESS) << "an odd byte is no word";
  EXPECT_EQ(length, 19u);
  // The list ends at 2047, so 0x0800 is the first index refused. A lone byte is refused as well,
  // because no complete index is left once it is ignored.
  EXPECT_EQ(KV_HDW_IndicesToWords(Octets{0x00, 0x08}, nullptr, &length), KVR_INVALID_PARAM);  // 2048
  EXPECT_EQ(KV_HDW_IndicesToWords(Octets{0x05}, nullptr, &length), KVR_INVALID_PARAM);        // no word

  std::array<std::uint16_t, 3> indices{};
  std::uint32_t byte_length = 0;
  // Leading, trailing and repeated spaces are skipped. Three words give 3 * 2 = 6 bytes, exactly
  // the room of the array.
  ASSERT_EQ(KV_HDW_WordsToIndices(indices, byte_length, "  zoo  abandon wrist "), KVR_SUCCESS);
  EXPECT_EQ(byte_length, 6u);
  EXPECT_EQ(indices, (std::array<std::uint16_t, 3>{2047, 0, 2035}));
  // In turn: a capital letter, four words for a room of three, spaces alone, an empty text, and
  // two words run together.
  for (const std::string_view refused : {"abandon Zoo", "abandon zoo abandon zoo", "   ", "", "abandonzoo"}) {
    EXPECT_EQ(KV_HDW_WordsToIndices(indices, byte_length, refused), KVR_INVALID_PARAM) << refused;
  }
  // The length 11 spans "zoo", the NUL and "abandon"; a view made from the bare literal would
  // already stop at the NUL and test nothing. One word read means 2 bytes.
  EXPECT_EQ(KV_HDW_WordsToIndices(indices, byte_length, std::string_view("zoo\0abandon", 11)), KVR_SUCCESS);
  EXPECT_EQ(byte_length, 2u) << "the text ends at its NUL";
}

TEST(WalletPaths, ParseAsStrtolReadsEachComponent) {
  struct Case {
    std::string_view path;
    std::uint32_t result;
    std::vector<std::uint32_t> components;
  };
  // An apostrophe sets the top bit: 44' is 0x2C | 0x80000000 = 0x8000002C. A negative number keeps
  // its 32-bit pattern, so -1 is 0xFFFFFFFF, while 2147483648 is beyond a signed 32-bit value and
  // refused. What follows the apostrophe is ignored, but a letter straight after the digits is
  // not. Doubled and final slashes add no component, yet "M/" alone is refused.
  const std::vector<Case> cases{
      {"M/44'/0'/0'/0/5", KVR_SUCCESS, {0x8000002C, 0x80000000, 0x80000000, 0, 5}},
      {"M/1'x", KVR_SUCCESS, {0x80000001}},
      {"M/-1", KVR_SUCCESS, {0xFFFFFFFF}},
      {"M/-2147483648", KVR_SUCCESS, {0x80000000}},
      {"M/ +7//8/", KVR_SUCCESS, {7, 8}},
      {"M//", KVR_SUCCESS, {}},
      {"m/0", KVR_INVALID_PARAM, {}},
      {"M/", KVR_INVALID_PARAM, {}},
      {"M/1x", KVR_INVALID_PARAM, {}},
      {"M/x", KVR_INVALID_PARAM, {}},
      {"M/2147483648", KVR_INVALID_PARAM, {}},
      {"M/99999999999999999999", KVR_INVALID_PARAM, {}},
      {"M/1/2/3/4/5/6", KVR_INVALID_PARAM, {}},  // one more than the five there is room for
  };
  for (const Case& c : cases) {
    std::array<std::uint32_t, kMaxExportPath> out{};
    // No path can give 99, which is not a multiple of 4, so a success that leaves the length unset
    // is noticed.
    std::uint32_t byte_length = 99;
    ASSERT_EQ(KV_HDW_ParsePath(c.path, out, byte_length), c.result) << c.path;
    if (c.result != KVR_SUCCESS) continue;
    EXPECT_EQ(byte_length, 4 * c.components.size()) << c.path;
    EXPECT_EQ(std::vector<std::uint32_t>(out.begin(), out.begin() + byte_length / 4), c.components) << c.path;
  }
}

// ---- The wallet file ----

TEST(WalletFile, IsMadeWhenMissingAndMadeAgainWhenItsSizeIsWrong) {
  struct Case {
    const char* name;
    std::uint16_t size;  // 0: the select finds nothing
    bool deleted;
    std::optional<std::uint8_t> rights;  // none: nothing is created
  };
  // The rights byte depends on the route: 0x45 when the select found nothing, 0x00 when a file of
  // the wrong size was deleted first. A file of 1024 bytes goes straight to the command.
  const std::vector<Case> cases{
      {"missing", 0, false, 0x45},
      {"512 bytes", 512, true, 0x00},
      {"1024 bytes", 1024, false, std::nullopt},
  };
  // Generation and import both make sure of the file first.
  const std::vector<std::function<std::uint32_t(std::uint32_t)>> slots{
      [](std::uint32_t h) {
        std::uint32_t length = 0;
        // With no output for the words only the length is asked for, so there is nothing to
        // release.
        return KV_HDW_GenMnemonic(h, nullptr, 0, nullptr, &length);
      },
      [](std::uint32_t h) {
        const Octets seed{1, 2, 3};
        return KV_HDW_ImportSeed(h, 2, nullptr, 0, seed.data(), 3);
      },
  };
  for (const Case& c : cases) {
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
      SCOPED_TRACE(std::string(c.name) + (slot == 0 ? ", generation" : ", import"));
      // A new token for each run, so frames count from 0 and no answer is left over from the run
      // before.
      Wallet wallet;
      testing::ScriptedDevice& peer = wallet.peer;
      if (c.size == 0) {
        // The status for a file not found is the one select failure shown here to lead on to a
        // creation; 0x6982 at the end of this test stops the call.
        peer.fail(0x6A82);
      } else {
        peer.answer(file_fcp(c.size));
      }
      if (c.deleted) peer.answer();
      if (c.rights) peer.answer();
      // Queued last because the wallet command goes out last. It reads as a 2-byte list holding
      // index 0, which generation accepts as one word; the import succeeds with the same answer.
      peer.answer(cat({wallet.w16(2), {0x00, 0x00}}));
      ASSERT_EQ(slots[slot](wallet.handle), KVR_SUCCESS);
      // The select and the command are sent in each case, which makes 2 frames for 1024 bytes, 3
      // for a missing file and 4 for 512 bytes.
      ASSERT_EQ(peer.frames(), 2u + (c.deleted ? 1 : 0) + (c.rights ? 1 : 0));
      std::size_t at = 0;
      EXPECT_EQ(peer.frame(at).ins, 0x91);  // select by file id
      EXPECT_EQ(peer.frame(at++).data, kFileId);
      if (c.deleted) {
        EXPECT_EQ(peer.frame(at).ins, 0x92);
        EXPECT_EQ(peer.frame(at++).data, kFileId);
      }
      if (c.rights) {
        const auto created = peer.frame(at++);
        EXPECT_EQ(created.ins, 0x90);
        // The rights byte appears twice. The size written, 1024, is the one the select accepts as
        // it stands, so a file made here is not deleted by the next call.
        EXPECT_EQ(created.data, cat({{0x57, *c.rights, *c.rights, 0x0F, 0x0F, 0x00},
                                     wallet.w16(8),
                                     wallet.w32(1024),
                                     wallet.w16(3),
                                     wallet.w16(0),
                                     Octets(16, 0),
                                     text("HDWallet")}));
      }
      EXPECT_EQ(peer.frame(at).ins, 0xB7);
    }
  }

  // Another failure of the select is returned, and nothing more is sent.
  Wallet wallet;
  wallet.peer.fail(0x6982);
  std::uint32_t length = 0;
  EXPECT_EQ(KV_HDW_GenMnemonic(wallet.handle, nullptr, 0, nullptr, &length), kSecurityCode);
  EXPECT_EQ(wallet.peer.frames(), 1u);
}

// ---- The commands' bytes ----

TEST(WalletCommands, SendTheirParametersAndData) {
  struct Case {
    const char* name;
    bool ensures;  // the wallet file is selected first
    std::function<std::uint32_t(std::uint32_t)> call;
    std::uint8_t ins;
    std::uint8_t p1;
    std::uint8_t p2;
    // A function rather than ready bytes, because the numbers in the data are laid out by the
    // fixture, and that is built anew for each case.
    std::function<Octets(const Wallet&)> data;
  };
  // These are static so that the capture-less data lambdas can name them.
  static const Octets kSeed{1, 2, 3};
  static const Octets kA{0xA1};
  static const Octets kB{0xB1, 0xB2};
  static const Octets kKey{0xCC, 0xDD};
  static const std::string kMnemonic = "abandon zoo";
  static const std::string kPathText = "M/0/1";
  const auto passphrase = reinterpret_cast<const std::uint8_t*>("secret");
  std::uint32_t length = 0;
  std::uint8_t room[128];
  // Room on the way in, answer length on the way out, shared by three cases. The first call gets
  // 128 and leaves 6, and the later 6-byte answers still fit exactly.
  std::uint32_t room_length = sizeof room;
  std::uint8_t* data = nullptr;
  // The answer overwrites this buffer, so the expected data spells out {7, 7} instead of reading
  // it back.
  std::uint8_t inout[8] = {7, 7};
  std::uint32_t inout_length = 2;
  const std::vector<Case> cases{
      {"generation", true, [&](std::uint32_t h) { return KV_HDW_GenMnemonic(h, nullptr, 0, nullptr, &length); }, 0xB7,
       0, 0,
       [](const Wallet& w) {
         return cat({kFileId, {0, 0}, w.w16(0)});
       }},
      // The passphrase shows in its length; P2 word 1 has no bit that this profile's P2 takes.
      {"generation with a passphrase", true,
       [&](std::uint32_t h) { return KV_HDW_GenMnemonic(h, passphrase, 6, nullptr, &length); }, 0xB7, 0, 0,
       [](const Wallet& w) {
         return cat({kFileId, {0, 0}, w.w16(6)});
       }},
      {"mnemonic import", true,
       [&](std::uint32_t h) {
         return KV_HDW_ImportSeed(h, 1, passphrase, 6, reinterpret_cast<const std::uint8_t*>(kMnemonic.data()),
                                  static_cast<std::uint32_t>(kMnemonic.size()));
       },
       0xB7, 1, 0,
       [](const Wallet& w) {
         // The text is sent as its index list: two words, 4 bytes, values 0 and 2047. The
         // passphrase given to the call does not appear in the data.
         return cat({kFileId, w.w16(4), {0x00, 0x00, 0xFF, 0x07}});
       }},
      {"seed import, mode 2", true,
       [&](std::uint32_t h) { return KV_HDW_ImportSeed(h, 2, nullptr, 0, kSeed.data(), 3); }, 0xB7, 2, 0,
       [](const Wallet& w) {
         return cat({kFileId, w.w16(3), kSeed});
       }},
      {"seed import, mode 3", true,
       [&](std::uint32_t h) { return KV_HDW_ImportSeed(h, 0xFF, nullptr, 0, kSeed.data(), 3); }, 0xB7, 0, 0,
       [](const Wallet& w) {
         // 0xFF counts as mode 3 by its two low bits, and mode 3 goes out as P1 0, whereas modes 1
         // and 2 go out as their own number.
         return cat({kFileId, w.w16(3), kSeed});
       }},
      {"seed export", false, [&](std::uint32_t h) { return KV_HDW_ExportSeed(h, 2, passphrase, 4, nullptr, &length); },
       0xB8, 2, 0,
       [](const Wallet& w) {
         return cat({kFileId, w.w16(4)});
       }},
      {"protected import without data A", false,
       [&](std::uint32_t h) { return KV_HDW_ImportProtected(h, nullptr, 0, kB.data(), 2); }, 0xB8, 0, 0,
       [](const Wallet& w) {
         // Without data A there is nothing to encrypt, so no challenge is fetched and this is the
         // only frame. The length of A is still sent, as 0, after the length of B.
         return cat({kFileId, w.w16(2), w.w16(0), kB});
       }},
      {"switch on", false, [](std::uint32_t h) { return KV_HDW_Cmd37On(h); }, 0xB9, 1, 0,
       [](const Wallet&) { return kFileId; }},
      {"switch off", false, [](std::uint32_t h) { return KV_HDW_Cmd37Off(h); }, 0xB9, 0, 0,
       [](const Wallet&) { return kFileId; }},
      {"mode operation 1", false,
       [&](std::uint32_t h) { return KV_HDW_Cmd38(h, 1, kA.data(), 1, kB.data(), 2, room, &room_length); }, 0xBA, 0, 0,
       [](const Wallet& w) {
         return cat({w.w16(1), w.w16(2), kA, kB});
       }},
      {"mode operation 3: no length A", false,
       [&](std::uint32_t h) { return KV_HDW_Cmd38(h, 3, kA.data(), 1, kB.data(), 2, room, &room_length); }, 0xBA, 2, 0,
       [](const Wallet& w) {
         // Operation 3 sends the length of B alone, though A still precedes B. Operations 1 and 5
         // send both lengths, with 0 for an absent A.
         return cat({w.w16(2), kA, kB});
       }},
      {"mode operation 5 without data A", false,
       [&](std::uint32_t h) { return KV_HDW_Cmd38(h, 5, nullptr, 0, kB.data(), 2, room, &room_length); }, 0xBA, 3, 0,
       [](const Wallet& w) {
         return cat({w.w16(0), w.w16(2), kB});
       }},
      {"export by path", false,
       [&](std::uint32_t h) { return KV_HDW_ExportByPath(h, 1, "M/44'/1", &data, &length, nullptr); }, 0xBB, 0, 0,
       [](const Wallet& w) {
         return cat({kFileId, w.w16(8), w.w32(0x8000002C), w.w32(1)});
       }},
      {"data along a path", false,
       [&](std::uint32_t h) { return KV_HDW_PathCmd39(h, 2, "M/1", inout, &inout_length, sizeof inout); }, 0xBC, 1, 0,
       [](const Wallet& w) {
         return cat({kFileId, w.w16(4), w.w16(2), w.w32(1), {7, 7}});
       }},
      {"pair with a path", false,
       [&](std::uint32_t h) {
         return KV_HDW_PathCmd40(h, 0x20, reinterpret_cast<const std::uint8_t*>(kPathText.data()),
                                 static_cast<std::uint32_t>(kPathText.size()), kA.data(), 1, kB.data(), 2);
       },
       0xBD, 1, 0,
       [](const Wallet& w) {
         // Selector 0x20 takes the second argument as the text of a path: "M/0/1" becomes two
         // 4-byte components, length 8. Selector 0x10 in the next case sends the bytes as given.
         return cat({kFileId, w.w16(8), w.w16(1), w.w16(2), w.w32(0), w.w32(1), kA, kB});
       }},
      {"pair with key bytes", false,
       [&](std::uint32_t h) { return KV_HDW_PathCmd40(h, 0x10, kKey.data(), 2, kA.data(), 1, kB.data(), 2); }, 0xBD, 0,
       1,
       [](const Wallet& w) {
         return cat({kFileId, w.w16(2), w.w16(1), w.w16(2), kKey, kA, kB});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wallet wallet;
    if (c.ensures) wallet.peer.answer(file_fcp(1024));
    // One answer suits all the cases. Generation reads a count of 2 and index 0, command 39 reads
    // 2 bytes of data after the two it skips, and the export by path takes all six bytes.
    wallet.peer.answer(cat({wallet.w16(2), {0x00, 0x00, 0x00, 0x00}}));
    ASSERT_EQ(c.call(wallet.handle), KVR_SUCCESS);
    ASSERT_EQ(wallet.peer.frames(), c.ensures ? 2u : 1u);
    const auto frame = wallet.last();
    EXPECT_EQ(frame.cla, 0x00);
    EXPECT_EQ(frame.ins, c.ins);
    EXPECT_EQ(frame.p1, c.p1);
    EXPECT_EQ(frame.p2, c.p2);
    EXPECT_EQ(frame.data, c.data(wallet));
    // The pointer is cleared as its buffer is released, so the cases that follow do not release it
    // again.
    if (data) free_for_caller(std::exchange(data, nullptr));
  }
}

// Data A travels under the key-transfer encryption of a fresh challenge, flagged as protected.
TEST(WalletCommands, ProtectedImportEncryptsDataAUnderAChallenge) {
  Wallet wallet;
  const Octets challenge = challenge32(0x3C);
  const Octets a = text("seed!");
  const Octets b{0xB1, 0xB2, 0xB3};
  wallet.peer.answer(challenge);
  wallet.peer.answer(Octets(40, 0xEE));  // not returned
  ASSERT_EQ(KV_HDW_ImportProtected(wallet.handle, a.data(), 5, b.data(), 3), KVR_SUCCESS);
  ASSERT_EQ(wallet.peer.frames(), 2u);
  EXPECT_EQ(wallet.peer.frame(0).ins, 0x80);
  EXPECT_EQ(wallet.peer.frame(0).p1, 0x01);
  // The plain text is a 4-byte length and 5 bytes of data, 9 in all, filled with zeros to one
  // 16-byte block. The length in front tells the data from the filling.
  Octets plain = cat({wallet.w32(5), a});
  plain.resize(16, 0);
  // The first half of the challenge is the SM4 key and the second half the IV.
  const Octets wrapped =
      testing::cbc(testing::Algorithm::Sm4, Bytes(challenge).first(16), Bytes(challenge).subspan(16), plain, true);
  const auto frame = wallet.last();
  EXPECT_EQ(frame.cla, 0x40);
  EXPECT_EQ(frame.ins, 0xB8);
  EXPECT_EQ(frame.p1, 0x00);
  // The lengths come in the order B, wrapped A (3 and 16), and the data follows in that order. The
  // 16 is the size after encryption, not the 5 bytes given.
  EXPECT_EQ(frame.data, cat({kFileId, wallet.w16(3), wallet.w16(16), b, wrapped}));

  // A failed challenge sends nothing more; data A beyond one transfer is refused at once.
  Wallet failing;
  failing.peer.fail(0x6982);
  EXPECT_EQ(KV_HDW_ImportProtected(failing.handle, a.data(), 5, b.data(), 3), kSecurityCode);
  EXPECT_EQ(failing.peer.frames(), 1u);
  // With the 4-byte length in front this makes 1953 bytes, which pad to 1968, one block more than
  // 1948 bytes of data would need. The frame count stays at 1, so not even a challenge is asked
  // for.
  const Octets too_long(1949, 1);
  EXPECT_EQ(KV_HDW_ImportProtected(failing.handle, too_long.data(), 1949, nullptr, 0), KVR_INVALID_PARAM);
  EXPECT_EQ(failing.peer.frames(), 1u);
}

// The code of the kept PIN ends the data of command 39, with no flag for it.
TEST(WalletCommands, DataAlongAPathCarriesTheKeptPinsCode) {
  Wallet wallet;
  wallet.keep_pin();
  const Octets challenge = challenge32(0x51);
  // The challenge is fetched before the command, so its answer is queued first; the empty one
  // belongs to the command.
  wallet.peer.answer(challenge);
  wallet.peer.answer();
  std::uint8_t data[4] = {9};
  std::uint32_t length = 1;
  ASSERT_EQ(KV_HDW_PathCmd39(wallet.handle, 1, "M/3'", data, &length, sizeof data), KVR_SUCCESS);
  ASSERT_EQ(wallet.peer.frames(), 2u);
  EXPECT_EQ(wallet.peer.frame(0).p1, 0x00);  // the code's challenge
  // The code is SM3 over the SM3 of the PIN followed by the challenge. The inner hash covers the
  // eight characters only, so the kept PIN has to be decrypted and cut to its length first.
  const Octets code = testing::sm3(cat({testing::sm3(text("12345678")), challenge}));
  const auto frame = wallet.last();
  EXPECT_EQ(frame.cla, 0x00);
  EXPECT_EQ(frame.data, cat({kFileId, wallet.w16(4), wallet.w16(1), wallet.w32(0x80000003), {9}, code}));
  EXPECT_EQ(length, 1u) << "an empty answer leaves the data";

  wallet.peer.fail(0x6982);
  EXPECT_EQ(KV_HDW_PathCmd39(wallet.handle, 1, "M/3'", data, &length, sizeof data), kSecurityCode);
  EXPECT_EQ(wallet.peer.frames(), 3u) << "no command without its code";
}

// ---- What the answers become ----

TEST(WalletAnswers, GenerationAndExportHandOutTheMnemonicOrTheData) {
  Wallet wallet;
  testing::ScriptedDevice& peer = wallet.peer;
  const Octets list{0x00, 0x00, 0xFF, 0x07};

  // Generation: a u16 count, then the index list.
  peer.answer(file_fcp(1024));
  // Generation selects the wallet file first, hence the control information queued ahead of this
  // answer. The count of 4 covers two indices; the 0xEE behind it must not be read as part of a
  // word.
  peer.answer(cat({wallet.w16(4), list, {0xEE}}));
  char* words = nullptr;
  std::uint32_t length = 0;
  ASSERT_EQ(KV_HDW_GenMnemonic(wallet.handle, nullptr, 0, &words, &length), KVR_SUCCESS);
  EXPECT_EQ(length, 19u);
  const Octets expected = abandon_zoo();
  EXPECT_EQ(caller_text(words, 20), std::string(expected.begin(), expected.end()));
  peer.answer(file_fcp(1024));
  // A count of 6 with 4 bytes behind it: the answer is refused, not read as far as it goes.
  peer.answer(cat({wallet.w16(6), list}));
  EXPECT_EQ(KV_HDW_GenMnemonic(wallet.handle, nullptr, 0, nullptr, &length), KVR_INTERNAL_ERROR) << "short";

  // Export in mode 1: the stated length alone, or the text of the list at offset 6 (its byte
  // length at offset 4) with the text's length.
  const Octets mode1 = cat({wallet.w16(10), {0x11, 0x22, 0x04, 0x33}, list});
  // The answer is 2 + 4 + 4 = 10 bytes, the number its first field states. With no output pointer
  // that number is returned and the words are not converted.
  peer.answer(mode1);
  ASSERT_EQ(KV_HDW_ExportSeed(wallet.handle, 1, nullptr, 0, nullptr, &length), KVR_SUCCESS);
  EXPECT_EQ(length, 10u);
  peer.answer(mode1);
  std::uint8_t* data = nullptr;
  ASSERT_EQ(KV_HDW_ExportSeed(wallet.handle, 1, nullptr, 0, &data, &length), KVR_SUCCESS);
  EXPECT_EQ(length, 19u);
  EXPECT_EQ(caller_text(reinterpret_cast<char*>(data), 20), std::string(expected.begin(), expected.end()));
  // The byte at offset 4 now claims 6 bytes of list where 4 are left.
  peer.answer(cat({wallet.w16(10), {0x11, 0x22, 0x06, 0x33}, list}));
  EXPECT_EQ(KV_HDW_ExportSeed(wallet.handle, 1, nullptr, 0, &data, &length), KVR_INTERNAL_ERROR);

  // Modes 2 and 3: the stated number of bytes after the length.
  peer.answer(cat({wallet.w16(3), {1, 2, 3, 4}}));
  // The stated 3 excludes the last byte, so 4 is not handed out.
  ASSERT_EQ(KV_HDW_ExportSeed(wallet.handle, 3, nullptr, 0, &data, &length), KVR_SUCCESS);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(Octets(data, data + 3), (Octets{1, 2, 3}));
  free_for_caller(data);
  peer.answer(cat({wallet.w16(5), {1, 2}}));
  EXPECT_EQ(KV_HDW_ExportSeed(wallet.handle, 2, nullptr, 0, &data, &length), KVR_INTERNAL_ERROR);
}

TEST(WalletAnswers, PathAndModeCommandsHoldTheAnswerToWhatTheCallerHas) {
  Wallet wallet;
  testing::ScriptedDevice& peer = wallet.peer;

  // Command 38: the answer within the room given, else the length needed.
  const Octets answer{5, 4, 3, 2, 1};
  const Octets b{0xB1};
  std::uint8_t out[8] = {};
  std::uint32_t out_length = sizeof out;
  peer.answer(answer);
  ASSERT_EQ(KV_HDW_Cmd38(wallet.handle, 2, nullptr, 0, b.data(), 1, out, &out_length), KVR_SUCCESS);
  EXPECT_EQ(Octets(out, out + out_length), answer);
  // Room for 4 against an answer of 5: the needed length comes back in the same variable, which
  // then serves as the room for the next call.
  out_length = 4;
  peer.answer(answer);
  EXPECT_EQ(KV_HDW_Cmd38(wallet.handle, 2, nullptr, 0, b.data(), 1, out, &out_length), KVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out_length, 5u);
  peer.answer();
  ASSERT_EQ(KV_HDW_Cmd38(wallet.handle, 2, nullptr, 0, b.data(), 1, out, &out_length), KVR_SUCCESS);
  EXPECT_EQ(out_length, 0u);

  // Export by path: mode 2 hands out text alone, other modes the bytes and their length.
  const Octets node = text("xpub");
  std::uint8_t* data = nullptr;
  std::uint32_t length = 77;
  char* node_text = nullptr;
  peer.answer(node);
  // Null and 77 are there to be left alone: in mode 2 neither the data pointer nor the length is
  // written. The text is read as 5 bytes to check its terminating zero.
  ASSERT_EQ(KV_HDW_ExportByPath(wallet.handle, 2, "M/0", &data, &length, &node_text), KVR_SUCCESS);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(caller_text(node_text, 5), std::string("xpub", 5));
  peer.answer(node);
  ASSERT_EQ(KV_HDW_ExportByPath(wallet.handle, 4, "M/0", &data, &length, nullptr), KVR_SUCCESS);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(Octets(data, data + 4), node);
  free_for_caller(data);
  EXPECT_EQ(wallet.last().ins, 0xBB);

  // Command 39: u16 length, two bytes, then the data that replaces the caller's; more than the
  // capacity is refused, with the length.
  std::uint8_t inout[4] = {1, 1, 1, 1};
  std::uint32_t inout_length = 1;
  peer.answer(cat({wallet.w16(3), {0xFF, 0xFF}, {7, 8, 9}}));
  ASSERT_EQ(KV_HDW_PathCmd39(wallet.handle, 1, "M/0", inout, &inout_length, 4), KVR_SUCCESS);
  EXPECT_EQ(inout_length, 3u);
  // Three bytes replace the one sent, and the fourth keeps its old value: only the answer's data
  // is written.
  EXPECT_EQ(Octets(inout, inout + 4), (Octets{7, 8, 9, 1}));
  peer.answer(cat({wallet.w16(3), {0xFF, 0xFF}, {4, 5, 6}}));
  inout_length = 2;
  // Command 39 reports a lack of room with a different code from command 38. The needed length is
  // returned and the buffer stays as it was.
  EXPECT_EQ(KV_HDW_PathCmd39(wallet.handle, 1, "M/0", inout, &inout_length, 2), KVR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(inout_length, 3u);
  EXPECT_EQ(Octets(inout, inout + 4), (Octets{7, 8, 9, 1}));
  peer.answer(cat({wallet.w16(3), {0xFF, 0xFF}, {4, 5}}));
  EXPECT_EQ(KV_HDW_PathCmd39(wallet.handle, 1, "M/0", inout, &inout_length, 4), KVR_INTERNAL_ERROR);

  // A failure of the token passes through.
  peer.fail(0x6982);
  EXPECT_EQ(KV_HDW_Cmd37On(wallet.handle), kSecurityCode);
}

// ---- Arguments ----

TEST(WalletArguments, AreRefusedBeforeAnythingIsSent) {
  Wallet wallet;
  const std::uint32_t h = wallet.handle;
  const Octets seed{1, 2, 3};
  // One byte more than 128. The path of 33 components further down makes 33 * 4 = 132 bytes, also
  // above 128.
  const Octets key(129, 1);
  std::string many;
  for (int i = 0; i < 1025; ++i) many += "abandon ";
  std::string deep = "M";
  for (int i = 0; i < 33; ++i) deep += "/1";
  const auto bytes = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
  const auto size = [](const std::string& s) { return static_cast<std::uint32_t>(s.size()); };
  const std::string wrong_case = "abandon Zoo";
  std::uint32_t length = 0;
  std::uint8_t out[8];
  std::uint8_t* data = nullptr;
  struct Case {
    const char* name;
    std::function<std::uint32_t()> call;
    // The default lets a case leave its result out; only the unknown handle names another.
    std::uint32_t result = KVR_INVALID_PARAM;
  };
  // Some values are zero only in their low bits: the import gets 4 and counts as mode 0, and
  // command 38 gets 8 and counts as operation 0.
  const std::vector<Case> cases{
      {"generation without a length", [&] { return KV_HDW_GenMnemonic(h, nullptr, 0, nullptr, nullptr); }},
      {"import in mode 0", [&] { return KV_HDW_ImportSeed(h, 4, nullptr, 0, seed.data(), 3); }},
      {"import without data", [&] { return KV_HDW_ImportSeed(h, 2, nullptr, 0, nullptr, 3); }},
      {"import of no bytes", [&] { return KV_HDW_ImportSeed(h, 2, nullptr, 0, seed.data(), 0); }},
      {"a word in capitals", [&] { return KV_HDW_ImportSeed(h, 1, nullptr, 0, bytes(wrong_case), size(wrong_case)); }},
      {"1025 words", [&] { return KV_HDW_ImportSeed(h, 1, nullptr, 0, bytes(many), size(many)); }},
      {"export in mode 0", [&] { return KV_HDW_ExportSeed(h, 0, nullptr, 0, &data, &length); }},
      {"export without a length", [&] { return KV_HDW_ExportSeed(h, 1, nullptr, 0, &data, nullptr); }},
      {"data B not supplied", [&] { return KV_HDW_ImportProtected(h, nullptr, 0, nullptr, 4); }},
      {"mode operation 0", [&] { return KV_HDW_Cmd38(h, 8, nullptr, 0, seed.data(), 3, out, &length); }},
      {"mode operation without B", [&] { return KV_HDW_Cmd38(h, 1, nullptr, 0, nullptr, 3, out, &length); }},
      {"mode operation without room", [&] { return KV_HDW_Cmd38(h, 1, nullptr, 0, seed.data(), 3, nullptr, &length); }},
      {"data A not supplied", [&] { return KV_HDW_Cmd38(h, 1, nullptr, 2, seed.data(), 3, out, &length); }},
      {"export without a path", [&] { return KV_HDW_ExportByPath(h, 1, nullptr, &data, &length, nullptr); }},
      {"export by a lower-case path", [&] { return KV_HDW_ExportByPath(h, 1, "m/0", &data, &length, nullptr); }},
      {"export by six components", [&] { return KV_HDW_ExportByPath(h, 1, "M/1/2/3/4/5/6", &data, &length, nullptr); }},
      {"path data without capacity", [&] { return KV_HDW_PathCmd39(h, 1, "M/0", out, &length, 0); }},
      {"path data without a length", [&] { return KV_HDW_PathCmd39(h, 1, "M/0", out, nullptr, 8); }},
      {"path data beyond its capacity",
       [&] {
         // States 9 bytes against a capacity of 8. The refusal has to come before the data is
         // read, as the buffer holds only 8.
         std::uint32_t held = 9;
         return KV_HDW_PathCmd39(h, 1, "M/0", out, &held, 8);
       }},
      {"path data by a bad path", [&] { return KV_HDW_PathCmd39(h, 1, "M/1x", out, &length, 8); }},
      {"pair with 129 key bytes",
       [&] { return KV_HDW_PathCmd40(h, 0x10, key.data(), 129, seed.data(), 1, seed.data(), 1); }},
      {"pair with 33 components",
       [&] { return KV_HDW_PathCmd40(h, 0x20, bytes(deep), size(deep), seed.data(), 1, seed.data(), 1); }},
      {"pair without data B", [&] { return KV_HDW_PathCmd40(h, 0x10, seed.data(), 1, seed.data(), 1, nullptr, 0); }},
      {"an unknown handle", [&] { return KV_HDW_Cmd37On(h + 1); }, KVR_INVALID_HANDLE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
  // One count covers all the cases above, since they share the token and no answer was queued for
  // it.
  EXPECT_EQ(wallet.peer.frames(), 0u);
}

}  // namespace
}  // namespace skf::devlib
