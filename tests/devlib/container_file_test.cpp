// Containers, certificates and data files: the bytes they send and how they cut reads and writes,
// against a scripted peer; their objects and handles against the simulated token, which judges
// rights and authentication codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/caller_memory.hpp"
#include "base/kvr.hpp"
#include "devlib/core/application.hpp"
#include "devlib/core/container.hpp"
#include "devlib/core/device_ops.hpp"
#include "devlib/core/file.hpp"
#include "devlib/core/registry.hpp"
#include "devlib/core/session.hpp"
#include "devlib/keys/key_files.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"
#include "support/sim_machine.hpp"
#include "token_support.hpp"

namespace skf::devlib {
namespace {

using testing::cat;
using testing::DeviceSetup;
using testing::host_id;
using testing::named_entry;
using testing::Octets;
using testing::ScriptedDevice;
using testing::text;

// The class byte tells whether a command carries an authentication code: 0x00 without one, 0x20
// with one made from an ordinary user's kept PIN. Other ways of verifying the PIN give other
// bytes, listed in the table of the FileCodes test.
constexpr std::uint8_t kPlainCla = 0x00;
constexpr std::uint8_t kCodeCla = 0x20;
constexpr std::uint8_t kReadIns = 0x97;
constexpr std::uint8_t kWriteIns = 0x96;
// The library's result for these two statuses depends on the call. 0x6A82 becomes a missing
// object, file or certificate; 0x6982 becomes a request for a login when reading or writing a
// file, but KVR_AUTHORITY_LIMIT for the key commands.
constexpr std::uint16_t kNotFound = 0x6A82;
constexpr std::uint16_t kSecurity = 0x6982;

// A fixed challenge, 5A 5B 58 and so on, so that a test can work out the expected code for itself.
// No two of the 32 bytes are equal, so a shifted or cut challenge gives a different code.
Octets challenge32() {
  Octets out(32);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0x5A ^ i);
  return out;
}

// Control information of a file as the token sends it.
Octets file_fcp(std::uint16_t id, std::uint16_t size, std::uint8_t read, std::uint8_t write, std::string_view name) {
  // 96 bytes: a 32-byte header, then room for a name of up to 64 characters. The copy below does
  // not check the length, so a longer name must not be passed. Ids and sizes go lowest byte first:
  // id 0x1002 becomes 02 10.
  Octets fcp(96, 0);
  fcp[4] = 0x01;
  fcp[7] = static_cast<std::uint8_t>(id);
  fcp[8] = static_cast<std::uint8_t>(id >> 8);
  fcp[11] = read;
  fcp[12] = write;
  fcp[17] = static_cast<std::uint8_t>(size);
  fcp[18] = static_cast<std::uint8_t>(size >> 8);
  std::copy(name.begin(), name.end(), fcp.begin() + 32);
  return fcp;
}

std::vector<std::string> names_of(const char* list) {
  std::vector<std::string> out;
  // The library returns names one after another, each ended by a NUL, with an empty name at the
  // end: "keys", NUL, "other", NUL, NUL. A null list, the answer when there is nothing to list,
  // gives an empty vector.
  for (const char* at = list; at && *at; at += std::strlen(at) + 1) out.emplace_back(at);
  return out;
}

// A scripted token behind registered device and application objects, as the slots find them.
class ScriptedApplication {
 public:
  explicit ScriptedApplication(const DeviceSetup& setup = {}, std::uint32_t max_command = 2048) : peer(setup) {
    // The limit is put in two places, the device information and the codec's link, and both must
    // agree, since the tests derive piece sizes from this one number. The field in the device
    // information is little-endian whatever order the token uses.
    store<u32>(MutableBytes(peer.device.info).subspan(devinfo::kMaxCommandData, 4), max_command, Endian::Little);
    peer.device.codec = codec::Codec::create(peer.driver.link(0x400, setup.big_endian, max_command));
    std::uint32_t library = 0;
    // The registry has to exist before the device and the application can be added to its tables,
    // so the library object goes in first.
    EXPECT_EQ(add_library(std::make_shared<LibraryObject>(), &library), KVR_SUCCESS);
    // The device object lives in the fixture: the registry holds it without owning it.
    const std::shared_ptr<DeviceObject> device(std::shared_ptr<void>{}, &peer.device);
    EXPECT_EQ(current_registry()->table<DeviceObject>().add(device), KVR_SUCCESS);
    application = std::make_shared<ApplicationObject>();
    application->name = "APP";
    application->file_id = 0x3001;
    application->device = device;
    EXPECT_EQ(current_registry()->table<ApplicationObject>().add(application, &handle), KVR_SUCCESS);
  }
  // Runs before the members are destroyed, so the registry lets go of its unowned pointer to the
  // device while the device still exists.
  ~ScriptedApplication() { destroy_registry(); }
  // A copy would hold a second device while the registry goes on pointing at the first one, and
  // both destructors would destroy the registry.
  ScriptedApplication(const ScriptedApplication&) = delete;
  ScriptedApplication& operator=(const ScriptedApplication&) = delete;

  // Types 0x200 and 0x201 are used here for devices that read in pieces of 251 bytes, and 0x400
  // for one that reads a certificate in one command.
  void set_device_type(std::uint32_t type) const { peer.device.library->device_type = type; }

  // Keeps "12345678" as the verified PIN, as the device cipher (SM4) keeps it.
  void keep_pin() const {
    Octets pin = text("12345678");
    // The 8 characters are filled up with zeros to one 16-byte cipher block. The length kept
    // beside the block stays 8, so the padding does not count as part of the PIN; a length of 0
    // stands for no kept PIN.
    pin.resize(16, 0);
    const Octets kept = testing::ecb(testing::Algorithm::Sm4, Bytes(peer.device.mem_key.data(), 16), pin, true);
    std::copy(kept.begin(), kept.end(), application->kept_pin.data());
    application->kept_pin_length = 8;
  }

  // Registers a member object of the application and returns its handle.
  template <typename T>
  std::uint32_t add(std::uint16_t file_id, std::string name) const {
    // The object is registered without any command being sent, so a test's first frame belongs to
    // the call it makes. The link to the application lets a command on the member find the kept
    // PIN and the device.
    auto object = std::make_shared<T>();
    object->file_id = file_id;
    object->name = std::move(name);
    object->application = application;
    std::uint32_t out = 0;
    EXPECT_EQ(current_registry()->table<T>().add(object, &out), KVR_SUCCESS);
    return out;
  }

  // Declared first and so destroyed last: the application below refers to the device inside it
  // without owning it.
  ScriptedDevice peer;
  std::shared_ptr<ApplicationObject> application;
  std::uint32_t handle = 0;
};

// ---- Reads and writes in pieces ----

TEST(FilePieces, WritesCutToTheCommandSizeWithOneCodeForEveryPiece) {
  struct Case {
    bool kept_pin;
    // The sizes add up to the 1000 bytes written: 496 + 496 + 8 without a code, 464 + 464 + 72
    // with one.
    std::vector<std::uint32_t> pieces;
  };
  // Maximum command data 512, header 16: 496 bytes a piece, 32 fewer with a code.
  for (const Case& c : {Case{false, {496, 496, 8}}, Case{true, {464, 464, 72}}}) {
    SCOPED_TRACE(c.kept_pin);
    ScriptedApplication app({}, 512);
    if (c.kept_pin) app.keep_pin();
    const std::uint32_t file = app.add<FileObject>(0x1003, "data");
    Octets data(1000);
    // Multiplying by 7 gives a pattern that repeats after 256 bytes. Neither piece size is a
    // multiple of 256, so a piece taken from the wrong place does not look right by chance.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // Answers are queued before the call, in the order in which the commands will come: the
    // select, the challenge if a PIN is kept, then one for each piece.
    app.peer.answer();  // select
    if (c.kept_pin) app.peer.answer(challenge32());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) app.peer.answer();
    std::uint32_t length = 1000;
    ASSERT_EQ(KV_FILE_Write(file, 0x0120, data.data(), &length), KVR_SUCCESS);

    // Index of the first write: after the select, and after the challenge too when there is a
    // code.
    const std::size_t first = c.kept_pin ? 2 : 1;
    ASSERT_EQ(app.peer.frames(), first + c.pieces.size());
    EXPECT_EQ(app.peer.frame(0).data, Octets({0x03, 0x10}));  // select by file id
    // The code is SM3 over the digest of the PIN followed by the challenge. One challenge serves
    // the whole write, so the same 32 bytes are expected behind each piece.
    const Octets code = testing::sm3(cat({testing::sm3(text("12345678")), challenge32()}));
    // The offset moves on by the data carried, not counting the code. Without a code the second
    // piece starts at 0x0120 + 496 = 0x0310, with one at 0x0120 + 464 = 0x02F0; the high byte goes
    // in P1 and the low byte in P2.
    std::uint32_t offset = 0x0120;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const auto frame = app.peer.frame(first + i);
      EXPECT_EQ(frame.ins, kWriteIns);
      EXPECT_EQ(frame.cla, c.kept_pin ? kCodeCla : kPlainCla);
      EXPECT_EQ(frame.p1, offset >> 8);
      EXPECT_EQ(frame.p2, offset & 0xFF);
      const Octets piece(data.begin() + (offset - 0x0120), data.begin() + (offset - 0x0120) + c.pieces[i]);
      EXPECT_EQ(frame.data, c.kept_pin ? cat({piece, code}) : piece);
      offset += c.pieces[i];
    }
  }
}

TEST(FilePieces, ReaderDevicesReadIn251BytePiecesAndStopAtAFailure) {
  ScriptedApplication app;
  app.set_device_type(0x200);
  const std::uint32_t file = app.add<FileObject>(0x1000, "data");
  // 251 + 251 + 98 = 600. Each piece has its own filler, so pieces joined in the wrong order would
  // be seen.
  const Octets first(251, 0x11), second(251, 0x22), third(98, 0x33);
  app.peer.answer();
  app.peer.answer(first);
  app.peer.answer(second);
  app.peer.answer(third);
  std::vector<std::uint8_t> buffer(600);
  std::uint32_t length = 600;
  ASSERT_EQ(KV_FILE_Read(file, 0x0100, buffer.data(), &length), KVR_SUCCESS);
  EXPECT_EQ(length, 600u);
  EXPECT_EQ(Octets(buffer.begin(), buffer.end()), cat({first, second, third}));
  // The starts follow from the size of a piece: 0x0100 + 251 = 0x01FB, and 251 more is 0x02F6.
  const std::uint32_t starts[] = {0x0100, 0x01FB, 0x02F6};
  const std::uint32_t sizes[] = {251, 251, 98};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto frame = app.peer.frame(1 + i);
    EXPECT_EQ(frame.ins, kReadIns);
    EXPECT_EQ(frame.p1, starts[i] >> 8);
    EXPECT_EQ(frame.p2, starts[i] & 0xFF);
    EXPECT_EQ(frame.length, sizes[i]);
  }

  // The second piece fails: the read stops, and counts what it has; a refusal of rights asks for
  // a login.
  for (const auto& [status, result] :
       {std::pair{std::uint16_t{0x6581}, KVR_FILE_READ_FAIL}, std::pair{kSecurity, KVR_USER_NEED_LOGIN}}) {
    // Forgets the frames seen so far, so that the count below covers this read alone.
    app.peer.driver.sent.clear();
    app.peer.answer();
    app.peer.answer(first);
    app.peer.fail(status);
    length = 600;
    EXPECT_EQ(KV_FILE_Read(file, 0, buffer.data(), &length), result);
    // One piece arrived before the failure, so the length reports 251 although the call fails. A
    // caller that looks at the length alone would take this for a short read.
    EXPECT_EQ(length, 251u);
    // The select, the good piece and the refused one; the third piece is not asked for.
    EXPECT_EQ(app.peer.frames(), 3u);
  }
}

TEST(FilePieces, AWriteRefusedByRightsAsksForALogin) {
  ScriptedApplication app;
  const std::uint32_t file = app.add<FileObject>(0x1000, "data");
  const Octets data(10, 1);
  std::uint32_t length = 10;
  // Here it is the select that fails, so the result names a missing file and no write follows. In
  // the next two cases the select succeeds and the write itself is refused.
  app.peer.fail(kNotFound);
  EXPECT_EQ(KV_FILE_Write(file, 0, data.data(), &length), KVR_FILE_NOT_FOUND);
  app.peer.answer();
  app.peer.fail(kSecurity);
  EXPECT_EQ(KV_FILE_Write(file, 0, data.data(), &length), KVR_USER_NEED_LOGIN);
  app.peer.answer();
  app.peer.fail(0x6581);
  EXPECT_EQ(KV_FILE_Write(file, 0, data.data(), &length), KVR_FILE_WRITE_FAIL);
}

TEST(FilePieces, OffsetsAndSizesBeyondSixteenBitsAreRefusedBeforeAnythingIsSent) {
  ScriptedApplication app;
  const std::uint32_t file = app.add<FileObject>(0x1000, "data");
  std::vector<std::uint8_t> buffer(0x10001);
  struct Case {
    std::uint32_t offset;
    std::uint32_t length;
  };
  // The end of the range must not pass 0x10000: 0xFFFF + 2 is 0x10001. For the last case the sum
  // wraps round in 32 bits, 0xFFFFFFFF + 2 = 1, so a check of the sum alone in that width would
  // let it through.
  for (const Case& c : {Case{0xFFFF, 2}, Case{0x10000, 1}, Case{0, 0x10001}, Case{0xFFFFFFFF, 2}}) {
    std::uint32_t length = c.length;
    EXPECT_EQ(KV_FILE_Write(file, c.offset, buffer.data(), &length), KVR_INVALID_PARAM);
    EXPECT_EQ(KV_FILE_Read(file, c.offset, buffer.data(), &length), KVR_INVALID_PARAM);
  }
  KV_FILE_RECORD record{};
  std::strcpy(record.name, "big");
  // One more than a 16-bit size field can hold.
  record.size = 0x10000;
  std::uint32_t created = 0;
  EXPECT_EQ(KV_FILE_Create(app.handle, &record, &created), KVR_INVALID_PARAM);
  // None of the refused calls has sent anything, not even the select that normally comes first.
  EXPECT_EQ(app.peer.frames(), 0u);

  // The last byte a 16-bit offset reaches is still written.
  app.peer.answer();
  app.peer.answer();
  std::uint32_t length = 1;
  EXPECT_EQ(KV_FILE_Write(file, 0xFFFF, buffer.data(), &length), KVR_SUCCESS);
  EXPECT_EQ(app.peer.frame(1).p1, 0xFF);
  EXPECT_EQ(app.peer.frame(1).p2, 0xFF);
}

TEST(FileCodes, ProtectedCommandsAnnounceHowTheKeptPinWasVerified) {
  // The 0x400 profile's CLA modifiers: flag 1 gives 0x20, flag 8 0x04, flag 16 0x10.
  constexpr std::uint32_t kBoth = kAppByFingerprint | kAppAdminVerified;
  // The flags tell how the PIN was verified and the features what the device can do; the three
  // class bytes are what a write, a read and a creation must then carry.
  struct Case {
    const char* what;
    std::uint32_t flags;
    std::uint32_t features;
    std::uint8_t write_cla;
    std::optional<std::uint8_t> read_cla;  // none: the read goes without a code
    std::uint8_t create_cla;
  };
  // Without the caller rights feature, the fingerprint flag decides the class byte of a write and
  // the administrator flag that of a creation, so one login can give two different bytes. With the
  // feature, one byte serves all three commands, and the fingerprint goes before the
  // administrator.
  const Case cases[] = {
      {"user", 0, 0, 0x20, std::nullopt, 0x20},
      {"fingerprint", kAppByFingerprint, 0, 0x04, std::nullopt, 0x20},
      {"administrator", kAppAdminVerified, 0, 0x20, std::nullopt, 0x10},
      {"administrator by fingerprint", kBoth, 0, 0x04, std::nullopt, 0x10},
      {"user, caller rights", 0, devinfo::kFeatureCallerRights, 0x20, 0x20, 0x20},
      {"fingerprint, caller rights", kAppByFingerprint, devinfo::kFeatureCallerRights, 0x04, 0x04, 0x04},
      {"administrator, caller rights", kAppAdminVerified, devinfo::kFeatureCallerRights, 0x10, 0x10, 0x10},
      {"administrator by fingerprint, caller rights", kBoth, devinfo::kFeatureCallerRights, 0x04, 0x04, 0x04},
  };
  // The same code is expected in every row: the flags change how a command announces it, not how
  // it is computed.
  const Octets code = testing::sm3(cat({testing::sm3(text("12345678")), challenge32()}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedApplication app({.features = c.features});
    app.keep_pin();
    app.application->flags = c.flags;
    const std::uint32_t file = app.add<FileObject>(0x1003, "data");
    const Octets data{1, 2, 3, 4};

    // Select, challenge, write: the write must come third, with the data ahead of the code.
    app.peer.answer();
    app.peer.answer(challenge32());
    app.peer.answer();
    std::uint32_t length = 4;
    ASSERT_EQ(KV_FILE_Write(file, 0, data.data(), &length), KVR_SUCCESS);
    ASSERT_EQ(app.peer.frames(), 3u);
    EXPECT_EQ(app.peer.frame(2).cla, c.write_cla);
    EXPECT_EQ(app.peer.frame(2).data, cat({data, code}));

    app.peer.driver.sent.clear();
    app.peer.answer();
    // A challenge is queued just for the rows whose read carries a code. An answer too many would
    // be taken for the data of the read.
    if (c.read_cla) app.peer.answer(challenge32());
    app.peer.answer(data);
    std::array<std::uint8_t, 4> back{};
    ASSERT_EQ(KV_FILE_Read(file, 0, back.data(), &length), KVR_SUCCESS);
    const auto read = app.peer.frame(app.peer.frames() - 1);
    EXPECT_EQ(read.ins, kReadIns);
    EXPECT_EQ(read.cla, c.read_cla.value_or(kPlainCla));
    // A read has no data of its own to send, so the code is all there is in the command, or
    // nothing.
    EXPECT_EQ(read.data, c.read_cla ? code : Octets{});

    // A new file: read by the user (code 2, rights byte 0x23), written by the administrator (4,
    // 0x45). Only a device that keeps the caller's read right is given it; the others take 0x0F.
    app.peer.driver.sent.clear();
    app.peer.answer();
    app.peer.fail(kNotFound);
    app.peer.answer();  // no file yet: the first id of the range
    app.peer.answer(challenge32());
    app.peer.answer();
    KV_FILE_RECORD record{};
    std::strcpy(record.name, "new");
    record.size = 40;
    // The low digit holds who may read and the high digit who may write: 0x42 is read code 2 and
    // write code 4.
    record.rights = 0x42;
    std::uint32_t created = 0;
    ASSERT_EQ(KV_FILE_Create(app.handle, &record, &created), KVR_SUCCESS);
    ASSERT_EQ(app.peer.frames(), 5u);
    const auto create = app.peer.frame(4);
    EXPECT_EQ(create.cla, c.create_cla);
    // P1 and P2 give the new file's id high byte first, 0x1000, the reverse of the order in which
    // a select sends an id in its data.
    EXPECT_EQ(create.p1, 0x10);
    EXPECT_EQ(create.p2, 0x00);
    // A 32-byte header, the three letters of "new", and the 32-byte code at the end.
    ASSERT_EQ(create.data.size(), 32u + 3u + 32u);
    const std::uint8_t read_byte = c.features != 0 ? 0x23 : 0x0F;
    EXPECT_EQ(Octets(create.data.begin(), create.data.begin() + 5), Octets({0x01, read_byte, 0x45, 0x45, 0x0F}));
    EXPECT_EQ(Octets(create.data.end() - 32, create.data.end()), code);
  }
}

TEST(FileInfo, ReadsNameSizeAndAccessCodesFromTheControlInformation) {
  ScriptedApplication app;
  const std::uint32_t file = app.add<FileObject>(0x1002, "report");
  struct Case {
    std::uint8_t read;
    std::uint8_t write;
    std::uint32_t rights;
  };
  // The read byte gives the low digit of the rights and the write byte the high one: 0x11 is 1 and
  // 0x45 is 4, hence 0x41; 0x23 is 2 and 0x0F is 7, hence 0x72. The last pair matches no code, and
  // both digits come out as 0.
  for (const Case& c : {Case{0x11, 0x45, 0x41}, Case{0x23, 0x0F, 0x72}, Case{0x25, 0xF0, 0x00}}) {
    // The name sent is 40 characters long, more than the record holds, so that the cut to 32 is
    // put to the test.
    app.peer.answer(file_fcp(0x1002, 0x1234, c.read, c.write, std::string(40, 'n')));
    KV_FILE_RECORD record{};
    ASSERT_EQ(KV_FILE_GetInfo(file, &record), KVR_SUCCESS);
    EXPECT_EQ(record.rights, c.rights);
    EXPECT_EQ(record.size, 0x1234u);
    EXPECT_EQ(std::string(record.name), std::string(32, 'n'));  // held to the record's 32 characters
  }
  EXPECT_EQ(KV_FILE_GetInfo(file, nullptr), KVR_INVALID_PARAM);
  // Handle 0 is wrong as well, yet the result is about the parameter: the null record is noticed
  // before the handle is looked up.
  EXPECT_EQ(KV_FILE_GetInfo(0, nullptr), KVR_INVALID_PARAM);
}

TEST(FileCreate, SelectsTheApplicationThenTheNameAndTakesAnExistingFileFromItsControlInformation) {
  ScriptedApplication app;
  KV_FILE_RECORD record{};
  std::strcpy(record.name, "notes");
  record.size = 300;
  record.rights = 0x27;
  std::uint32_t file = 0;

  // The application's select fails: its code is returned as it is, and nothing more is sent.
  app.peer.fail(kNotFound);
  // The same status in a select by name would mean that the name is free and creation goes on.
  // From the application's select it has to end the call.
  EXPECT_EQ(KV_FILE_Create(app.handle, &record, &file), KVR_OBJECT_NOT_FOUND);
  ASSERT_EQ(app.peer.frames(), 1u);
  EXPECT_EQ(app.peer.frame(0).p1, 8);  // by path from the master file
  // The application's id 0x3001, lowest byte first.
  EXPECT_EQ(app.peer.frame(0).data, Octets({0x01, 0x30}));

  // The name exists: an object of its file id, with the record's size and rights.
  app.peer.driver.sent.clear();
  app.peer.answer();
  // The token's size of 40 and its access bytes differ from the record on purpose, so that the
  // checks at the end show which of the two the object takes.
  app.peer.answer(file_fcp(0x1005, 40, 0x0F, 0x0F, "notes"));
  // This result still delivers a usable handle, so a caller must not treat it like the failures
  // that leave nothing behind.
  EXPECT_EQ(KV_FILE_Create(app.handle, &record, &file), KVR_FILE_EXISTS);
  ASSERT_EQ(app.peer.frames(), 2u);
  EXPECT_EQ(app.peer.frame(1).p1, 5);
  EXPECT_EQ(app.peer.frame(1).p2, 1);  // with its control information
  EXPECT_EQ(app.peer.frame(1).data, text("notes"));
  const auto object = lookup<FileObject>(file);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->file_id, 0x1005);
  EXPECT_EQ(object->size, 300u);
  EXPECT_EQ(object->rights, 0x27u);
}

// ---- Listings ----

TEST(Listings, SixtyFourFullLengthNamesAllReachTheList) {
  for (const bool big : {false, true}) {
    ScriptedApplication app({.big_endian = big}, 4096);
    Octets listing;
    std::vector<std::string> expected;
    for (std::uint16_t i = 0; i < 64; ++i) {
      std::string name(64, static_cast<char>('A' + i % 26));
      // The first two characters hold the number, units first: entry 12 starts with "21". Without
      // them, entries 26 apart would have the same name.
      name[0] = static_cast<char>('0' + i % 10);
      name[1] = static_cast<char>('0' + i / 10);
      listing = cat({listing, named_entry(app.peer, static_cast<std::uint16_t>(0x2000 + i), 0x38, name)});
      expected.push_back(name);
    }
    app.peer.answer(listing);
    char* list = nullptr;
    ASSERT_EQ(KV_CTN_Enum(app.handle, &list), KVR_SUCCESS);
    EXPECT_EQ(names_of(list), expected);
    // The list was allocated for the caller, who has to give it back with the matching call.
    free_for_caller(list);
    const auto frame = app.peer.frame(0);
    EXPECT_EQ(frame.p1, 0);
    EXPECT_EQ(frame.p2, 1);
    // Room for 64 entries of 68 bytes, 4352 in all: a 64-character name and 4 bytes before it.
    EXPECT_EQ(frame.length, 64u * 68u);
  }
}

TEST(Listings, KeepOnlyTheirKindAndAskForWhatTheAnswerBufferHolds) {
  ScriptedApplication app;  // maximum command data 2048: answers of up to 3072 bytes with the header
  const ScriptedDevice& peer = app.peer;
  // The container range runs from 0x2000 to 0x2040, both included: "last" sits on its upper edge
  // and is kept, while 0x2041 and the application's 0x3000 are dropped although they have the same
  // kind byte.
  app.peer.answer(cat({named_entry(peer, 0x2000, 0x38, "first"), named_entry(peer, 0x3000, 0x38, "app"),
                       named_entry(peer, 0x2040, 0x38, "last"), named_entry(peer, 0x2041, 0x38, "beyond")}));
  char* list = nullptr;
  ASSERT_EQ(KV_CTN_EnumOther(app.handle, &list), KVR_SUCCESS);
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"first", "last"}));
  free_for_caller(list);
  // Tells this listing from the ordinary one, whose P2 is 1.
  EXPECT_EQ(app.peer.frame(0).p2, 17);
  EXPECT_EQ(app.peer.frame(0).length, 3072u - 16u);

  // An entry needs both the right kind and the right id: "key" has an id in the file range but
  // another kind, and "cert" has the right kind but an id outside it. 0x1040 is kept as the upper
  // edge.
  app.peer.answer(cat({named_entry(peer, 0x1000, 0x01, "one"), named_entry(peer, 0x1001, 0x1A, "key"),
                       named_entry(peer, 0x2F09, 0x01, "cert"), named_entry(peer, 0x1040, 0x01, "two")}));
  ASSERT_EQ(KV_FILE_Enum(app.handle, &list), KVR_SUCCESS);
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"one", "two"}));
  free_for_caller(list);
  EXPECT_EQ(app.peer.frame(1).p1, 1);
  EXPECT_EQ(app.peer.frame(1).p2, 1);

  // Nothing of the kind: a null list and success.
  list = reinterpret_cast<char*>(&app);
  app.peer.answer(named_entry(peer, 0x3000, 0x38, "app"));
  EXPECT_EQ(KV_CTN_Enum(app.handle, &list), KVR_SUCCESS);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(KV_CTN_Enum(0, &list), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_CTN_Enum(app.handle, nullptr), KVR_INVALID_PARAM);
}

// ---- Containers ----

Octets file_entries(const ScriptedDevice& token, std::initializer_list<std::uint16_t> ids) {
  Octets out;
  // Four bytes an entry: the id in the token's own byte order, then two fixed bytes.
  for (const std::uint16_t id : ids) out = cat({out, token.wire16(id), {0x01, 0x00}});
  return out;
}

TEST(ContainerScan, KeyFilesGiveTheKeyFamily) {
  struct Case {
    std::initializer_list<std::uint16_t> files;
    std::uint32_t bits;
    std::uint32_t family;
  };
  // The bits add up file by file. A certificate file counts in them without giving a family:
  // 0x2F0A alone yields 0x20 and family 0, and the data file 0x1000 beside it adds nothing.
  const Case cases[] = {
      {{0x2F01, 0x2F02}, 0xA01, key::kRsa},
      {{0x2F07, 0x2F08, 0x2F09}, 0x512, key::kSm2},
      {{0x2F01, 0x2F05}, 0x203, 0},  // RSA and SM2 files: neither family
      {{0x2F0A, 0x1000}, 0x20, 0},
  };
  // The file ids arrive in the token's byte order. Read in the wrong one, 0x2F01 would be 0x012F
  // and match no key file.
  for (const bool big : {false, true}) {
    for (const Case& c : cases) {
      ScriptedApplication app({.big_endian = big});
      const std::uint32_t container = app.add<ContainerObject>(0x2001, "c");
      app.peer.answer(file_entries(app.peer, c.files));
      std::uint32_t bits = 0;
      ASSERT_EQ(KV_CTN_GetType(container, &bits), KVR_SUCCESS);
      EXPECT_EQ(bits, c.bits);
      // Asking for the type also records the family in the container object, where later calls can
      // find it.
      EXPECT_EQ(lookup<ContainerObject>(container)->key_word, c.family);
      EXPECT_EQ(app.peer.frame(0).p1, 1);
      EXPECT_EQ(app.peer.frame(0).p2, 0);
      EXPECT_EQ(app.peer.frame(0).length, 256u);
    }
  }
}

TEST(StaleObjects, ANameThatNowHasAnotherFileIdGetsANewObject) {
  // The container and the file went away by other means, and others of their names took new ids:
  // the old handles reach nothing, not even what took their old ids.
  ScriptedApplication app;
  const std::uint32_t container = app.add<ContainerObject>(0x2001, "c");
  const std::uint32_t file = app.add<FileObject>(0x1002, "f");
  // Control information of a directory: the kind 0x38 at byte 4, the id 0x2005 lowest byte first
  // at 7 and 8, and the name from byte 18, not from 32 as for a file.
  Octets directory(82, 0);
  directory[4] = 0x38;
  directory[7] = 0x05;
  directory[8] = 0x20;
  directory[18] = 'c';
  app.peer.answer(directory);
  app.peer.answer();  // the new container's files: none
  std::uint32_t opened = 0;
  ASSERT_EQ(KV_CTN_Open(app.handle, "c", &opened), KVR_SUCCESS);
  EXPECT_NE(opened, container);
  EXPECT_EQ(lookup<ContainerObject>(opened)->file_id, 0x2005);
  // The old object is given up as soon as the same name turns up with another id. Kept alive, its
  // handle would go on selecting 0x2001, whatever is there by now.
  EXPECT_EQ(KV_CTN_Select(container), KVR_INVALID_HANDLE);

  app.peer.answer(file_fcp(0x1007, 10, 0x0F, 0x0F, "f"));
  ASSERT_EQ(KV_FILE_Open(app.handle, "f", &opened), KVR_SUCCESS);
  EXPECT_NE(opened, file);
  EXPECT_EQ(lookup<FileObject>(opened)->file_id, 0x1007);
  KV_FILE_RECORD record{};
  EXPECT_EQ(KV_FILE_GetInfo(file, &record), KVR_INVALID_HANDLE);
  // Two commands opened the container and one the file; the calls with old handles were turned
  // away without sending any.
  EXPECT_EQ(app.peer.frames(), 3u);
}

TEST(ContainerCommands, SettersNeedTheFeatureAndSendCommand83) {
  {
    ScriptedApplication app;
    const std::uint32_t container = app.add<ContainerObject>(0x2001, "c");
    const std::uint32_t file = app.add<FileObject>(0x1002, "f");
    // On a device without the feature both calls are refused before anything is sent.
    EXPECT_EQ(KV_CTN_ClearKeys(container, 7, 3), KVR_NOT_SUPPORT);
    EXPECT_EQ(KV_CTN_DeleteKeys(file, 3, 3), KVR_NOT_SUPPORT);
    EXPECT_EQ(app.peer.frames(), 0u);
  }
  ScriptedApplication app({.features = devinfo::kFeatureSecondListing});
  const std::uint32_t container = app.add<ContainerObject>(0x2001, "c");
  const std::uint32_t file = app.add<FileObject>(0x1002, "f");
  // The answers in order: two general commands, the listing of the container's files, then one for
  // each of the two files listed.
  for (int i = 0; i < 2; ++i) app.peer.answer();
  app.peer.answer(file_entries(app.peer, {0x2F01, 0x2F02}));
  app.peer.fail(kNotFound);  // the answers for each file are not examined
  app.peer.answer();
  ASSERT_EQ(KV_CTN_ClearKeys(container, 7, 3), KVR_SUCCESS);
  ASSERT_EQ(app.peer.frames(), 5u);
  // Compares one frame with the parts in which these commands differ; the instruction is the same
  // for all of them. Frame 2, the listing, is left out for that reason.
  const auto expect = [&](std::size_t index, std::uint8_t p1, std::uint8_t p2, const Octets& data) {
    const auto frame = app.peer.frame(index);
    EXPECT_EQ(frame.ins, 0xAA);
    EXPECT_EQ(frame.p1, p1);
    EXPECT_EQ(frame.p2, p2);
    EXPECT_EQ(frame.data, data);
  };
  // With 3 as the last argument, the first command carries 2 in P2 and the following ones 1. The
  // call on a file further down passes 0, and both of its commands carry 0.
  expect(0, 0x20, 2, {});
  expect(1, 0x10, 1, {});
  expect(3, 0x11, 1, Octets{0x01, 0x2F});
  expect(4, 0x11, 1, Octets{0x02, 0x2F});

  app.peer.driver.sent.clear();
  app.peer.answer();
  app.peer.answer();
  ASSERT_EQ(KV_CTN_DeleteKeys(file, 3, 0), KVR_SUCCESS);
  // For a file handle the commands name the file itself, id 0x1002 lowest byte first, and no
  // listing is needed.
  expect(0, 0x21, 0, Octets{0x02, 0x10});
  expect(1, 0x11, 0, Octets{0x02, 0x10});
  // A failure of the first ends the request.
  app.peer.driver.sent.clear();
  app.peer.fail(kSecurity);
  EXPECT_EQ(KV_CTN_DeleteKeys(file, 3, 3), KVR_AUTHORITY_LIMIT);
  EXPECT_EQ(app.peer.frames(), 1u);
}

// ---- Certificates ----

TEST(Certificates, ExportReadsInPiecesOnReaderDevicesAndInOneCommandElsewhere) {
  Octets certificate(600);
  for (std::size_t i = 0; i < certificate.size(); ++i) certificate[i] = static_cast<std::uint8_t>(i);
  // The same 600 bytes for two device types, so that the number of read commands is the difference
  // that counts.
  for (const std::uint32_t type : {0x200u, 0x400u}) {
    SCOPED_TRACE(type);
    ScriptedApplication app;
    app.set_device_type(type);
    const std::uint32_t container = app.add<ContainerObject>(0x2001, "c");
    // The select answers with the file's control information, and the 600 in it is how the export
    // knows how much to read.
    app.peer.answer(file_fcp(0x2F09, 600, 0x0F, 0x0F, "cert for sign"));
    if (type == 0x200) {
      app.peer.answer(Octets(certificate.begin(), certificate.begin() + 251));
      app.peer.answer(Octets(certificate.begin() + 251, certificate.begin() + 502));
      app.peer.answer(Octets(certificate.begin() + 502, certificate.end()));
    } else {
      app.peer.answer(certificate);
    }
    std::uint8_t* out = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(KV_CERT_Export(container, 3, &out, &length), KVR_SUCCESS);  // 3: the signing certificate
    EXPECT_EQ(Octets(out, out + length), certificate);
    free_for_caller(out);
    EXPECT_EQ(app.peer.frame(0).data, Octets({0x09, 0x2F}));
    if (type == 0x200) {
      ASSERT_EQ(app.peer.frames(), 4u);
      EXPECT_EQ(app.peer.frame(2).p1, 0);
      EXPECT_EQ(app.peer.frame(2).p2, 251);
      // The third piece starts at 502, which is 0x01F6: 1 in P1 and 0xF6 in P2.
      EXPECT_EQ(app.peer.frame(3).p1, 1);
      EXPECT_EQ(app.peer.frame(3).p2, 0xF6);
      EXPECT_EQ(app.peer.frame(3).length, 98u);
    } else {
      ASSERT_EQ(app.peer.frames(), 2u);
      EXPECT_EQ(app.peer.frame(1).length, 600u);
    }
  }
}

TEST(Certificates, ExportFailures) {
  ScriptedApplication app;
  app.set_device_type(0x201);
  const std::uint32_t container = app.add<ContainerObject>(0x2001, "c");
  std::uint8_t* out = nullptr;
  // A value other than 0, so that the 0 found after the failure must have been written by the
  // call.
  std::uint32_t length = 7;
  app.peer.fail(kNotFound);
  EXPECT_EQ(KV_CERT_Export(container, 1, &out, &length), KVR_CERT_NOT_FOUND);
  EXPECT_EQ(app.peer.frame(0).data, Octets({0x0A, 0x2F}));  // 1: the exchange certificate
  EXPECT_EQ(length, 0u);
  app.peer.answer(file_fcp(0x2F0A, 300, 0x0F, 0x0F, "cert for exchange"));
  // The first piece arrives and the second is refused. Unlike a file read, an export does not hand
  // over the part it has: both the length and the pointer are cleared.
  app.peer.answer(Octets(251, 1));
  app.peer.fail(kSecurity);
  length = 7;
  std::uint8_t stale = 0;
  out = &stale;  // a failure leaves nothing for the caller to free
  EXPECT_EQ(KV_CERT_Export(container, 1, &out, &length), KVR_USER_NEED_LOGIN);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(KV_CERT_Export(container, 4, &out, &length), KVR_INVALID_PARAM);
  // A zero handle counts as a bad parameter here, whereas listing and creating containers report
  // it as an invalid handle.
  EXPECT_EQ(KV_CERT_Export(0, 2, &out, &length), KVR_INVALID_PARAM);
}

TEST(Certificates, ImportKeepsAFileOfTheSameSizeAndRefusesWhatOneCommandCannotCarry) {
  ScriptedApplication app({}, 512);
  const std::uint32_t container = app.add<ContainerObject>(0x2001, "c");
  const Octets certificate(496, 0xCE);  // 512 less the header: the most one command carries

  // Too long: refused before the stored certificate's file is touched.
  const Octets too_long(497, 0xCE);
  EXPECT_EQ(KV_CERT_Import(container, 2, too_long.data(), 497), KVR_INVALID_LENGTH);
  EXPECT_EQ(app.peer.frames(), 0u);

  // A file of the same size is written as it is.
  app.peer.answer(file_fcp(0x2F09, 496, 0x0F, 0x0F, "cert for sign"));
  app.peer.answer();
  ASSERT_EQ(KV_CERT_Import(container, 2, certificate.data(), 496), KVR_SUCCESS);
  // The select and the write: with the sizes equal, nothing is deleted or created in between.
  ASSERT_EQ(app.peer.frames(), 2u);
  EXPECT_EQ(app.peer.frame(1).ins, kWriteIns);
  EXPECT_EQ(app.peer.frame(1).p1, 0);
  EXPECT_EQ(app.peer.frame(1).p2, 0);
  EXPECT_EQ(app.peer.frame(1).data, certificate);

  // One of another size is deleted and made anew with the certificate's size and name.
  app.peer.driver.sent.clear();
  // The stored file holds 100 bytes and the new certificate 496, so four commands are expected:
  // select, delete, create and write.
  app.peer.answer(file_fcp(0x2F0A, 100, 0x0F, 0x0F, "cert for exchange"));
  for (int i = 0; i < 3; ++i) app.peer.answer();
  ASSERT_EQ(KV_CERT_Import(container, 1, certificate.data(), 496), KVR_SUCCESS);
  ASSERT_EQ(app.peer.frames(), 4u);
  EXPECT_EQ(app.peer.frame(1).data, Octets({0x0A, 0x2F}));  // deleted by id
  const auto create = app.peer.frame(2);
  EXPECT_EQ(create.p1, 0x2F);
  // The create gives the id high byte first in P1 and P2, while the delete above sends it lowest
  // byte first as data.
  EXPECT_EQ(create.p2, 0x0A);
  // The size is in the token's byte order, at bytes 8 to 11 of the header. The name runs from byte
  // 32 to the end, with no code behind it, since no PIN is kept in this test.
  EXPECT_EQ(Octets(create.data.begin() + 8, create.data.begin() + 12), app.peer.wire32(496));
  EXPECT_EQ(Octets(create.data.begin() + 32, create.data.end()), text("cert for exchange"));
}

// ---- Against the simulated token ----

using skf::testing::InstalledSimMachine;

// A token with one application "APP" whose user PIN is "12345678", opened through the library.
class SimApplication {
 public:
  explicit SimApplication(const sim::Personality& personality = {}) : token(machine->add_token('E', personality)) {
    KV_LIB_CONFIG config{};
    config.device_type = 0x400;
    EXPECT_EQ(KV_LIB_Init(&config, &library), 0u);
    EXPECT_EQ(KV_DEV_Open(library, "E", &device_handle), 0u);
    device = lookup<DeviceObject>(device_handle);
    // The application is put on the token with direct commands first, and then opened by name
    // through the library, so the tests work with the same kind of object that a caller would
    // have.
    make_application();
    EXPECT_EQ(KV_DEV_SelectMF(device_handle), KVR_SUCCESS);
    EXPECT_EQ(KV_APP_Open(device_handle, "APP", &handle), KVR_SUCCESS);
    application = lookup<ApplicationObject>(handle);
  }
  // The registry goes first, while the simulated machine is still in place; the members are
  // destroyed after this body.
  ~SimApplication() { destroy_registry(); }
  SimApplication(const SimApplication&) = delete;
  SimApplication& operator=(const SimApplication&) = delete;

  // The verified PIN as the application keeps it; none for an empty text.
  void keep_pin(std::string_view pin) const {
    // The zero-filled buffer supplies the padding. The copy does not check the length, so the PIN
    // must not be longer than the buffer.
    std::array<std::uint8_t, kKeptValueSize> buffer{};
    std::copy(pin.begin(), pin.end(), buffer.begin());
    ASSERT_EQ(KV_SM_Encrypt(*device, device->mem_key.span(), buffer, application->kept_pin.span()), KVR_SUCCESS);
    // Set apart from the encrypted block, which has the same size for any PIN. A length of 0 makes
    // the later commands go out without a code.
    application->kept_pin_length = static_cast<std::uint32_t>(pin.size());
  }

  // Must stay ahead of the token: members are initialised in the order of their declaration, and
  // the token is a reference obtained from the machine.
  InstalledSimMachine machine;
  sim::Token& token;
  std::uint32_t library = 0;
  std::uint32_t device_handle = 0;
  std::shared_ptr<DeviceObject> device;
  std::uint32_t handle = 0;
  std::shared_ptr<ApplicationObject> application;

 private:
  void make_application() const {
    // One session serves all the steps, because each command builds on the rights and the selected
    // directory that the ones before it left on the token.
    const Session session(*device);
    std::array<std::uint8_t, 8> challenge{};
    ASSERT_EQ(KV_DEV_GetChallenge(session, 0, challenge), KVR_SUCCESS);
    // The 8-byte challenge is filled up with zeros to one 16-byte block; enciphered with the
    // device key, it is the proof that gives the right to create an application.
    Octets padded(challenge.begin(), challenge.end());
    padded.resize(16, 0);
    const Octets proof = testing::ecb(testing::Algorithm::Sm4, token.personality().device_key, padded, true);
    ASSERT_EQ(KV_DEV_Auth(device_handle, proof.data(), 16), KVR_SUCCESS);
    // The new application belongs under the master file, so that has to be selected before the
    // creation.
    ASSERT_EQ(KV_FS_Select(session, kSelectFileId, host_id(kMasterFileId), nullptr), KVR_SUCCESS);
    ASSERT_EQ(KV_FS_CreateObject(session, {.kind = 4, .name = "APP", .file_id = KV_FS_GetFid(session, 4), .extra = 7}),
              KVR_SUCCESS);
    ASSERT_EQ(KV_FS_CreateObject(session, {.kind = 5, .size = 256, .file_id = 0x3F01}), KVR_SUCCESS);
    ASSERT_EQ(KV_SM_WriteKeyRecord(session, kRecordAppDerived, 4, {}, 0, 6, 0x0F), KVR_SUCCESS);
    std::array<std::uint8_t, 32> user{};
    // The record holds the digest of the PIN rather than the PIN. Authentication codes start from
    // the same digest, which is how the token can check them.
    ASSERT_EQ(KV_SM_Digest(*device, text("12345678"), user), KVR_SUCCESS);
    ASSERT_EQ(KV_SM_WriteKeyRecord(session, kRecordUserPin, 4, user, 2, 6, 0x0F), KVR_SUCCESS);
    // Gives up the rights won by the device authentication. With those still in force, a test that
    // expects a refusal without a PIN would prove nothing.
    ASSERT_EQ(KV_DEV_ResetSecurity(session), KVR_SUCCESS);
  }
};

TEST(SimContainers, CreateOpenListAndDeleteWithTheKeptPin) {
  SimApplication sim;
  // A fatal check in the setup leaves just the helper it is in, and the constructor carries on.
  // This check stops the test before it uses an application that was not opened.
  ASSERT_NE(sim.application, nullptr);
  // The container calls work in the directory that is selected on the token and do not select the
  // application themselves, so the selection is repeated before them throughout this test.
  ASSERT_EQ(KV_APP_Select(sim.handle), KVR_SUCCESS);
  char* list = nullptr;
  ASSERT_EQ(KV_CTN_Enum(sim.handle, &list), KVR_SUCCESS);
  EXPECT_EQ(list, nullptr);

  // The application's directory takes containers from the user only.
  std::uint32_t container = 0;
  EXPECT_EQ(KV_CTN_Create(sim.handle, "keys", &container), KVR_AUTHORITY_LIMIT);
  sim.keep_pin("12345678");
  ASSERT_EQ(KV_CTN_Create(sim.handle, "keys", &container), KVR_SUCCESS);
  ASSERT_NE(container, 0u);
  // The first id of the container range.
  EXPECT_EQ(lookup<ContainerObject>(container)->file_id, 0x2000);

  // Creating it again, or opening it, gives the same object.
  ASSERT_EQ(KV_APP_Select(sim.handle), KVR_SUCCESS);
  std::uint32_t again = 0;
  EXPECT_EQ(KV_CTN_Create(sim.handle, "keys", &again), KVR_CTN_EXISTS);
  // Although the result says that the container exists, the handle is delivered, and it is the one
  // handed out before.
  EXPECT_EQ(again, container);
  ASSERT_EQ(KV_APP_Select(sim.handle), KVR_SUCCESS);
  std::uint32_t opened = 0;
  ASSERT_EQ(KV_CTN_Open(sim.handle, "keys", &opened), KVR_SUCCESS);
  EXPECT_EQ(opened, container);
  ASSERT_EQ(KV_APP_Select(sim.handle), KVR_SUCCESS);
  EXPECT_EQ(KV_CTN_Open(sim.handle, "none", &opened), KVR_CTN_NOT_FOUND);
  // A failed open overwrites the handle of the earlier success with 0.
  EXPECT_EQ(opened, 0u);

  // Key files in it give its kind; a signing certificate file is deleted by slot.
  ASSERT_EQ(KV_CTN_Select(container), KVR_SUCCESS);
  {
    const Session session(*sim.device);
    ASSERT_EQ(KV_FS_CreateObject(session, {.kind = 8, .size = 68, .file_id = 0x2F05}), KVR_SUCCESS);
    ASSERT_EQ(KV_FS_CreateObject(session, {.kind = 10, .size = 300, .file_id = 0x2F09}), KVR_SUCCESS);
  }
  std::uint32_t bits = 0;
  ASSERT_EQ(KV_CTN_GetType(container, &bits), KVR_SUCCESS);
  // 0x10 of this comes from the signing certificate file 0x2F09 and the rest, 0x202, from the key
  // file 0x2F05.
  EXPECT_EQ(bits, 0x212u);
  EXPECT_EQ(lookup<ContainerObject>(container)->key_word, key::kSm2);
  EXPECT_EQ(KV_CERT_Delete(container, 2), KVR_SUCCESS);
  // The second delete of the same slot finds nothing, which shows that the first one took the file
  // away on the token.
  EXPECT_EQ(KV_CERT_Delete(container, 2), KVR_CERT_NOT_FOUND);
  EXPECT_EQ(KV_CERT_Delete(container, 0), KVR_INVALID_PARAM);

  ASSERT_EQ(KV_APP_Select(sim.handle), KVR_SUCCESS);
  std::uint32_t other = 0;
  ASSERT_EQ(KV_CTN_Create(sim.handle, "other", &other), KVR_SUCCESS);
  ASSERT_EQ(KV_APP_Select(sim.handle), KVR_SUCCESS);
  ASSERT_EQ(KV_CTN_Enum(sim.handle, &list), KVR_SUCCESS);
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"keys", "other"}));
  free_for_caller(list);

  // Deleted with three references: none of them reaches the container made next in its place.
  ASSERT_EQ(KV_APP_Select(sim.handle), KVR_SUCCESS);
  ASSERT_EQ(KV_CTN_Delete(sim.handle, "keys"), KVR_SUCCESS);
  EXPECT_EQ(KV_CTN_Select(container), KVR_INVALID_HANDLE);
  EXPECT_EQ(KV_CTN_Delete(sim.handle, "keys"), KVR_CTN_NOT_FOUND);
  std::uint32_t renewed = 0;
  ASSERT_EQ(KV_CTN_Create(sim.handle, "keys", &renewed), KVR_SUCCESS);
  // The freed id is given out again. That is why the old handle has to be dead: selecting by id
  // alone would now land in the new container.
  EXPECT_EQ(lookup<ContainerObject>(renewed)->file_id, 0x2000);
  EXPECT_NE(lookup<ContainerObject>(container), lookup<ContainerObject>(renewed));
  EXPECT_EQ(KV_CTN_GetType(container, &bits), KVR_INVALID_HANDLE);
  ASSERT_EQ(KV_CTN_Select(renewed), KVR_SUCCESS);

  // Without the kept PIN the token refuses the delete.
  sim.keep_pin("");
  sim.application->kept_pin_length = 0;
  ASSERT_EQ(KV_APP_Select(sim.handle), KVR_SUCCESS);
  EXPECT_EQ(KV_CTN_Delete(sim.handle, "other"), KVR_AUTHORITY_LIMIT);
  // 73 characters are refused because of the name's length, before the missing PIN could matter.
  EXPECT_EQ(KV_CTN_Create(sim.handle, std::string(73, 'x').c_str(), &other), KVR_NAME_LENGTH_ERROR);
  EXPECT_EQ(KV_CTN_Create(0, "x", &other), KVR_INVALID_HANDLE);
}

TEST(SimFiles, CreateOpenDescribeListAndDelete) {
  SimApplication sim;
  ASSERT_NE(sim.application, nullptr);
  sim.keep_pin("12345678");
  KV_FILE_RECORD record{};
  std::strcpy(record.name, "notes");
  record.size = 300;
  record.rights = 0x27;  // read by anyone, written by the user
  std::uint32_t file = 0;
  // No selection comes before the file calls: unlike the container calls, they select the
  // application on their own.
  ASSERT_EQ(KV_FILE_Create(sim.handle, &record, &file), KVR_SUCCESS);
  EXPECT_EQ(lookup<FileObject>(file)->file_id, 0x1000);

  std::uint32_t again = 0;
  // As with containers, the existing file is reported and its handle given as well.
  EXPECT_EQ(KV_FILE_Create(sim.handle, &record, &again), KVR_FILE_EXISTS);
  EXPECT_EQ(again, file);
  std::uint32_t opened = 0;
  ASSERT_EQ(KV_FILE_Open(sim.handle, "notes", &opened), KVR_SUCCESS);
  EXPECT_EQ(opened, file);
  EXPECT_EQ(KV_FILE_Open(sim.handle, "other", &opened), KVR_FILE_NOT_FOUND);
  // One character more than the 32 a file name may have.
  EXPECT_EQ(KV_FILE_Open(sim.handle, std::string(33, 'x').c_str(), &opened), KVR_NAME_LENGTH_ERROR);

  KV_FILE_RECORD info{};
  ASSERT_EQ(KV_FILE_GetInfo(file, &info), KVR_SUCCESS);
  EXPECT_EQ(std::string(info.name), "notes");
  EXPECT_EQ(info.size, 300u);
  EXPECT_EQ(info.rights, 0x27u);

  std::strcpy(record.name, "second");
  record.rights = 0x77;
  std::uint32_t second = 0;
  ASSERT_EQ(KV_FILE_Create(sim.handle, &record, &second), KVR_SUCCESS);
  // The second file takes the next id, since 0x1000 is in use.
  EXPECT_EQ(lookup<FileObject>(second)->file_id, 0x1001);
  char* list = nullptr;
  ASSERT_EQ(KV_FILE_Enum(sim.handle, &list), KVR_SUCCESS);
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"notes", "second"}));
  free_for_caller(list);

  // A file the user writes is deleted with the user's code only.
  sim.application->kept_pin_length = 0;
  EXPECT_EQ(KV_FILE_Delete(sim.handle, "notes"), KVR_AUTHORITY_LIMIT);
  sim.keep_pin("12345678");
  ASSERT_EQ(KV_FILE_Delete(sim.handle, "notes"), KVR_SUCCESS);
  EXPECT_EQ(KV_FILE_Delete(sim.handle, "notes"), KVR_FILE_NOT_FOUND);
  // Its handles (two references) reach nothing, not even the file made next with its id.
  std::strcpy(record.name, "third");
  std::uint32_t third = 0;
  ASSERT_EQ(KV_FILE_Create(sim.handle, &record, &third), KVR_SUCCESS);
  // The first free id is 0x1000 again, left by the deleted file. The old handle is refused all the
  // same, while the new one describes "third".
  EXPECT_EQ(lookup<FileObject>(third)->file_id, 0x1000);
  EXPECT_EQ(KV_FILE_GetInfo(file, &info), KVR_INVALID_HANDLE);
  ASSERT_EQ(KV_FILE_GetInfo(third, &info), KVR_SUCCESS);
  EXPECT_EQ(std::string(info.name), "third");

  // 32 characters and the NUL at index 32, which the next line overwrites. Creation must therefore
  // look for the end of the name within the field and not beyond it.
  std::strcpy(record.name, std::string(32, 'n').c_str());
  record.name[32] = 'x';  // no NUL within the record
  EXPECT_EQ(KV_FILE_Create(sim.handle, &record, &third), KVR_NAME_LENGTH_ERROR);
}

// What varies between the runs of the tests below: the byte order, the command size that sets the
// length of the pieces, and the device's features.
struct Profile {
  sim::ByteOrder order;
  std::uint32_t max_command;
  std::uint32_t features;
};

class SimData : public ::testing::TestWithParam<Profile> {};
INSTANTIATE_TEST_SUITE_P(Token, SimData,
                         ::testing::Values(Profile{sim::ByteOrder::Little, 2048, 0},
                                           Profile{sim::ByteOrder::Big, 512, devinfo::kFeatureCallerRights}),
                         [](const auto& test) {
                           // Builds the test's suffix, such as LittleEndian2048Features0. gtest
                           // takes letters and digits here and needs a different name for each
                           // profile.
                           return std::string(test.param.order == sim::ByteOrder::Big ? "BigEndian" : "LittleEndian") +
                                  std::to_string(test.param.max_command) + "Features" +
                                  std::to_string(test.param.features);
                         });

sim::Personality personality_of(const Profile& profile) {
  sim::Personality out;
  out.order = profile.order;
  out.max_command_data = profile.max_command;
  out.features = profile.features;
  return out;
}

TEST_P(SimData, FilesTakeWhatTheirRightsAllowInPieces) {
  SimApplication sim(personality_of(GetParam()));
  ASSERT_NE(sim.application, nullptr);
  sim.keep_pin("12345678");
  KV_FILE_RECORD record{};
  std::strcpy(record.name, "data");
  record.size = 3000;
  record.rights = 0x22;  // read and written by the user
  std::uint32_t file = 0;
  ASSERT_EQ(KV_FILE_Create(sim.handle, &record, &file), KVR_SUCCESS);

  Octets data(2500);
  // The pattern repeats after 256 bytes, and neither 2000 nor 464 is a multiple of that, so a
  // piece stored at the wrong offset would be noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  std::uint32_t length = 2500;
  // Clears what the setup and the creation sent, so that the counts below belong to this one
  // write.
  sim.token.clear_trace();
  ASSERT_EQ(KV_FILE_Write(file, 100, data.data(), &length), KVR_SUCCESS);
  // Pieces of 2000 bytes (2048 less the header, less the code) or 464 (512): one challenge, and
  // the token takes the same code with each piece.
  const auto trace = sim.token.trace();
  const auto count = [&](std::uint8_t ins) {
    return std::count_if(trace.begin(), trace.end(), [&](const auto& entry) { return entry.ins == ins; });
  };
  // 0x80 is the challenge command. Asking for a new challenge with each piece would raise this
  // count.
  EXPECT_EQ(count(0x80), 1);
  // 2500 bytes in pieces of 464 take five full ones, 2320 bytes, and a sixth of 180; in pieces of
  // 2000 they take two.
  EXPECT_EQ(count(kWriteIns), GetParam().max_command == 512 ? 6 : 2);

  std::vector<std::uint8_t> back(2600);
  length = 2600;
  ASSERT_EQ(KV_FILE_Read(file, 0, back.data(), &length), KVR_SUCCESS);
  EXPECT_EQ(length, 2600u);
  EXPECT_EQ(Octets(back.begin() + 100, back.end()), data);
  // The write began at offset 100, and the bytes before it read back as zero, as the simulated
  // token made the file.
  EXPECT_EQ(Octets(back.begin(), back.begin() + 100), Octets(100, 0));

  // Past the end of the file the token answers short: the read ends there.
  length = 500;
  ASSERT_EQ(KV_FILE_Read(file, 2800, back.data(), &length), KVR_SUCCESS);
  // The file ends at 3000, so 200 of the 500 bytes asked for exist after offset 2800. The call
  // succeeds, and the length tells how much arrived.
  EXPECT_EQ(length, 200u);

  // Without the kept PIN a write is refused as needing a login; so is a read where the token
  // keeps the read right the caller chose.
  sim.application->kept_pin_length = 0;
  // Set again before each call, because the calls write their result into it.
  length = 10;
  EXPECT_EQ(KV_FILE_Write(file, 0, data.data(), &length), KVR_USER_NEED_LOGIN);
  length = 10;
  // Holds for the second profile only. The first one does not keep the caller's read right, so
  // there the file can be read without a PIN even though it was created with user-only reading.
  const bool read_protected = (GetParam().features & devinfo::kFeatureCallerRights) != 0;
  EXPECT_EQ(KV_FILE_Read(file, 0, back.data(), &length), read_protected ? KVR_USER_NEED_LOGIN : KVR_SUCCESS);
}

TEST_P(SimData, CertificatesAreStoredReplacedAndReadBack) {
  SimApplication sim(personality_of(GetParam()));
  ASSERT_NE(sim.application, nullptr);
  sim.keep_pin("12345678");
  std::uint32_t container = 0;
  ASSERT_EQ(KV_APP_Select(sim.handle), KVR_SUCCESS);
  ASSERT_EQ(KV_CTN_Create(sim.handle, "keys", &container), KVR_SUCCESS);
  // The most that one command carries after its 16-byte header: 2032 bytes in the first profile
  // and 496 in the second.
  const std::uint32_t room = GetParam().max_command - 16;
  // In the small profile the first certificate is cut to exactly 496 bytes, so the largest size
  // that fits is tried as well.
  Octets first(std::min<std::uint32_t>(room, 600)), second(300);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(0xFF - i);

  // Copies the certificate before giving the buffer back. The starting values of null and 0 make a
  // failed export come out as an empty copy instead of reading through an unset pointer.
  const auto exported = [&](std::uint32_t which) {
    std::uint8_t* out = nullptr;
    std::uint32_t length = 0;
    EXPECT_EQ(KV_CERT_Export(container, which, &out, &length), KVR_SUCCESS);
    Octets copy(out, out + length);
    free_for_caller(out);
    return copy;
  };
  // The certificate calls begin by selecting a file by its id in the current directory, so the
  // container must be selected first.
  ASSERT_EQ(KV_CTN_Select(container), KVR_SUCCESS);
  ASSERT_EQ(KV_CERT_Import(container, 2, first.data(), static_cast<std::uint32_t>(first.size())), KVR_SUCCESS);
  // Slot 1 is the exchange certificate and slot 2 the signing one. Two different contents show
  // that neither import writes over the other.
  ASSERT_EQ(KV_CERT_Import(container, 1, second.data(), 300), KVR_SUCCESS);
  EXPECT_EQ(exported(2), first);
  EXPECT_EQ(exported(1), second);

  // Replaced by one of another size; then one too long for a command leaves it as it is.
  ASSERT_EQ(KV_CERT_Import(container, 2, second.data(), 300), KVR_SUCCESS);
  EXPECT_EQ(exported(2), second);
  const Octets too_long(room + 1, 0xAB);
  EXPECT_EQ(KV_CERT_Import(container, 2, too_long.data(), room + 1), KVR_INVALID_LENGTH);
  // The old certificate is still whole, because the length is refused before the stored file is
  // touched.
  EXPECT_EQ(exported(2), second);
  std::uint32_t bits = 0;
  ASSERT_EQ(KV_CTN_GetType(container, &bits), KVR_SUCCESS);
  // The two certificate files give 0x10 and 0x20; no key file is there to add to them.
  EXPECT_EQ(bits, 0x30u);
}

}  // namespace
}  // namespace skf::devlib
