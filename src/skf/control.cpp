// V_Control: the token management that GM/T 0016 has no function for, one request number per
// handler. Each further argument takes one pointer-sized slot of the variable list; a ULONG is the
// low 32 bits of its slot.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/build_settings.hpp"
#include "base/bytes.hpp"
#include "base/kvr.hpp"
#include "base/secret.hpp"
#include "crypto/aes.hpp"
#include "crypto/sm4.hpp"
#include "devlib/core/device_ops.hpp"
#include "skf/container.hpp"

namespace skf::api {

namespace {

namespace info = devlib::devinfo;

constexpr const char* kDefaultLabel = "Tolmar Sys";
constexpr std::size_t kDeviceKey = 16;
// The 16 zero bytes count where the whole buffer is handed over: KV_DEV_Format and the SM1 branch
// of device_auth take all 32 bytes, while the AES and SM4 branches use the first 16.
constexpr std::size_t kKeyBuffer = 32;  // the device key and 16 zero bytes
constexpr std::size_t kNameList = 512;
constexpr std::size_t kMaxAppName = 32;
constexpr std::uint32_t kMinTries = 1;
constexpr std::uint32_t kMaxTries = 15;
constexpr std::uint32_t kEveryone = 0xFF;
constexpr std::size_t kText = 32;           // each identity text and the caller's buffer for it
constexpr std::uint32_t kTextTag = 0x1000;  // the extended information's identity text
constexpr std::size_t kSm2Value = 32;

// The flags of the key requests.
constexpr std::uint32_t kOperationBits = 0x7;
constexpr std::uint32_t kContainerHandle = 0x8;  // set by V_Control for a container's handle
constexpr std::uint32_t kIntoContainer = 0x10;   // public-key import: store it in the container
constexpr std::uint32_t kSigningPair = 0x100;
constexpr std::uint32_t kRsa = 0x10000;
constexpr std::uint32_t kFamilyBits = 0x30000;

// The further arguments, read in order.
class Arguments {
 public:
  // A copy of its own, since passing a va_list by value leaves the state of the caller's list
  // unspecified once va_arg has run on it. The destructor's va_end pairs with this va_copy;
  // V_Control ends its own list itself.
  explicit Arguments(va_list list) { va_copy(list_, list); }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  ~Arguments() { va_end(list_); }

  // Each call uses up one slot and there is no way back, so a handler must read its arguments in
  // the caller's order, one statement per slot. Reading past what the caller passed is undefined
  // behaviour.
  std::uintptr_t slot() { return va_arg(list_, std::uintptr_t); }
  // Narrowed because a caller that passes a 32-bit value may leave the upper half of a 64-bit slot
  // unset.
  std::uint32_t word() { return static_cast<std::uint32_t>(slot()); }
  template <typename T>
  T* pointer() {
    return reinterpret_cast<T*>(slot());  // NOLINT(performance-no-int-to-ptr)
  }

 private:
  va_list list_;
};

// A device-library code becomes an export code; an export code stays as it is.
std::uint32_t to_sar(std::uint32_t code) {
  // The top four bits tell the two families apart: 0xE0000001 goes through skf_kvr_to_sar, while
  // 0x0A000001 comes back unchanged. A code that is already an SAR one can therefore be passed
  // through again, which lets handlers return either kind.
  return code == 0 || (code & 0xF0000000u) == 0xE0000000u ? skf_kvr_to_sar(code) : code;
}

template <typename Object>
std::shared_ptr<Object> find(HANDLE handle) {
  // Null when the lists do not exist or the number is not in the list for this type. The shared
  // pointer keeps the object alive for the caller even if the handle leaves the list meanwhile.
  return g_layer.lists ? g_layer.lists->table<Object>().lookup(handle_number(handle)) : nullptr;
}

std::uint32_t record_word(const devlib::DeviceInfo& record, std::size_t offset) {
  // Reads little-endian whatever the byte order of the host. The offset must leave four bytes
  // within the record.
  return load<u32>(Bytes(record).subspan(offset, 4), Endian::Little);
}

// The device of a request that names its token by an SKF handle or by name: a connection of the
// request's own for a name, closed when the request ends.
struct Target {
  // A request fills one of the two. A listed device belongs to the handle list and stays open
  // after the request; an opened one belongs to this struct and goes with it.
  std::shared_ptr<Device> listed;
  std::unique_ptr<Device> opened;
  [[nodiscard]] Device* get() const { return listed ? listed.get() : opened.get(); }
};

// Opens the named token for the request, a token without a file system too.
std::uint32_t open_by_name(Target& target, const char* name) {
  // An empty name is refused as well as a null one. This also covers format_dev's default name
  // when the token list turns out to be empty.
  if (!name || *name == '\0') return KVR_INVALID_PARAM;
  std::unique_ptr<Device> device;
  if (const std::uint32_t created = skf_dev_new(device)) return created;
  if (const std::uint32_t opened = skf_dev_open(*device, name, false)) return opened;
  // Handed over only after the open succeeded: on the failure paths above, the target stays empty
  // and the local object is destroyed.
  target.opened = std::move(device);
  return SAR_OK;
}

// ---- Request 0 ----------------------------------------------------------------------------------

struct FormatRequest {
  const char* label;
  const std::uint8_t* device_key;
  std::string_view app;  // empty: no application
  const char* admin_pin;
  const char* user_pin;
  std::uint32_t admin_tries;
  std::uint32_t user_tries;
};

// What the application's creation would refuse is refused before anything is erased: the name
// and both PINs are used whole.
std::uint32_t read_format(const VFORMATPARAM* record, FormatRequest& out) {
  // This refusal is a device-library code and the ones below are SAR codes, so the caller has to
  // pass the result through to_sar.
  if (!record || !record->pbDevAuthKey) return KVR_INVALID_PARAM;
  // The request borrows the caller's strings and key and copies nothing, so the record's buffers
  // must stay valid until the format is over. The key needs at least 16 readable bytes, as
  // format_steps copies that many.
  out = {.label = record->szLabel ? record->szLabel : kDefaultLabel,
         .device_key = record->pbDevAuthKey,
         .app = {},
         .admin_pin = record->szAdminPin ? record->szAdminPin : settings::kDefaultPin,
         .user_pin = record->szUserPin ? record->szUserPin : settings::kDefaultPin,
         .admin_tries = static_cast<std::uint32_t>(record->ulAdminPinRetry),
         .user_tries = static_cast<std::uint32_t>(record->ulUserPinRetry)};
  // Without an application name the PINs and try counts are never used, so they are not checked: a
  // record with a try count of 0 is accepted here and refused once it names an application.
  if (!record->szAppName || *record->szAppName == '\0') return SAR_OK;
  // Looking one byte past the limit is enough to tell a name that fits from one that is too long:
  // 32 characters give 32 and pass, 33 or more give 33 and are refused, without reading further.
  const std::size_t length = strnlen(record->szAppName, kMaxAppName + 1);
  if (length > kMaxAppName) return SAR_NAMELENERR;
  if (out.admin_tries < kMinTries || out.admin_tries > kMaxTries) return SAR_INVALIDPARAMERR;
  if (out.user_tries < kMinTries || out.user_tries > kMaxTries) return SAR_INVALIDPARAMERR;
  if (const std::uint32_t rejected = skf_check_pin(out.admin_pin)) return rejected;
  if (const std::uint32_t rejected = skf_check_pin(out.user_pin)) return rejected;
  out.app = {record->szAppName, length};
  return SAR_OK;
}

// Proves the device key over 8 bytes of token random in a zeroed 16-byte block, ECB, with the
// device's authentication algorithm: SM4 and AES run here; SM1, which only the token has, runs on
// the token with the whole key buffer.
std::uint32_t device_auth(const Device& device, const SecretArray<kKeyBuffer>& key) {
  const KV_FUNCLIST& fun = *device.fun;
  // The random goes into the first 8 bytes; the other 8 stay zero from the initialisation and are
  // encrypted with them as one 16-byte block.
  std::array<std::uint8_t, 16> block{};
  if (const std::uint32_t failed = fun.KV_DEV_GenRandom(device.device, block.data(), 8)) return failed;
  std::array<std::uint8_t, 16> proof{};
  switch (record_word(device.info, info::kDevAuthAlgorithm)) {
    case 3: KV_AES_Ecb(block.data(), proof.data(), block.size(), key.data(), kDeviceKey, 1); break;
    case 4:
      // This cipher reports success as 1, unlike the device library's functions, where 0 is
      // success.
      if (KV_SM4_Ecb(key.data(), kDeviceKey, block.data(), proof.data(), 16, 0) != 1) return KVR_INTERNAL_ERROR;
      break;
    default: {
      KV_CIPHER_PARAM param{};
      param.algorithm = 0x30081;  // SM1, encrypt, ECB
      // Goes in as the input length and comes back as the output length, which is compared below
      // so that a short proof is not sent on.
      auto length = static_cast<std::uint32_t>(block.size());
      if (const std::uint32_t failed = fun.KV_KEY_CipherExt(device.device, key.data(), kKeyBuffer, &param, block.data(),
                                                            &length, proof.data())) {
        return failed;
      }
      if (length != proof.size()) return KVR_INTERNAL_ERROR;
    }
  }
  return fun.KV_DEV_Auth(device.device, proof.data(), static_cast<std::uint32_t>(proof.size()));
}

// Creates the application with create-file rights for everyone; its handle is closed again.
std::uint32_t app_create(const Device& device, const FormatRequest& request) {
  device.fun->KV_DEV_SelectMF(device.device);
  std::unique_ptr<Application> app;
  if (const std::uint32_t made = skf_app_new(app, device)) return made;
  // The view carries no terminating NUL of its own, and the creation takes a C string.
  const std::string name(request.app);
  const std::uint32_t created = skf_app_create(*app, name.c_str(), request.admin_pin, request.admin_tries,
                                               request.user_pin, request.user_tries, kEveryone);
  // The application is to stay on the token, not open. A failed close does not change the result,
  // because the creation itself has succeeded.
  if (created == SAR_OK) static_cast<void>(skf_app_close(*app));
  return created;
}

// Rebuilds the token's file system and, when the request names one, makes its application after
// the device authentication. The device lock is held from the format to the last step.
std::uint32_t format_steps(const ExportCall& call, const Device& device, const FormatRequest& request) {
  const KV_FUNCLIST& fun = *device.fun;
  SecretArray<kKeyBuffer> key;
  // Fills the first half of the buffer. The same buffer serves the format as authentication key
  // and device_auth afterwards, so the proof is made with the key that the format was given.
  std::memcpy(key.data(), request.device_key, kDeviceKey);
  const KV_FORMAT_PARAM format{.label = request.label,
                               .first_key_type = 1,
                               .second_key_type = 2,
                               .auth_key = key.data(),
                               .auth_key_length = static_cast<std::uint16_t>(kKeyBuffer)};
  fun.KV_DEV_SelectMF(device.device);
  // From here on the token's former contents may be gone, which is why read_format has to check
  // the request beforehand. A failure ends the request before any application step.
  if (const std::uint32_t failed = fun.KV_DEV_Format(device.device, &format)) return failed;
  if (request.app.empty()) return SAR_OK;

  // The selection is made again after the format, so that the application is looked up from the
  // root of the new file system.
  fun.KV_DEV_SelectMF(device.device);
  const std::string name(request.app);
  std::uint32_t existing = 0;
  std::uint32_t result = SAR_OK;
  // A successful open means the application is already there: result stays SAR_OK, and both the
  // authentication and the creation are skipped. Any failure to open is taken as absence and leads
  // to the creation.
  if (fun.KV_APP_Open(device.device, name.c_str(), &existing) != 0) {
    result = device_auth(device, key);
    // Logs the code as it came, before to_sar, so a device-library code shows up in its own
    // numbering.
    call.line("device_auth() ret: %#x\n", result);
    if (result == SAR_OK) {
      result = app_create(device, request);
      call.line("app_create() ret: %#x\n", result);
    }
  }
  if (result == SAR_OK) fun.KV_DEV_SelectMF(device.device);
  // Closed on each path that reaches this point, whatever the result; zero means the open gave no
  // handle.
  if (existing != 0) fun.KV_LIB_CloseHandle(existing);
  return result;
}

std::uint32_t format_dev(HANDLE handle, Arguments& args) {
  const auto* record = args.pointer<const VFORMATPARAM>();
  // Both slots are read before the handle is looked at. With a handle the name is ignored; without
  // one it selects the token.
  const char* name = args.pointer<const char>();
  const ExportCall call{"format_dev"};
  FormatRequest request{};
  // Comes before any token is opened, so a bad record leaves the tokens untouched.
  if (const std::uint32_t refused = read_format(record, request)) return call.returned(to_sar(refused));

  Target target;
  if (handle) {
    target.listed = find<Device>(handle);
    if (!target.listed) return call.error(SAR_INVALIDHANDLEERR);
  } else {
    std::array<char, kNameList> names{};
    // With neither handle nor name the first token found is formatted. An empty name is a
    // different case: it skips this branch and is refused by open_by_name.
    if (!name) {
      char* list = nullptr;
      if (const std::uint32_t listed = SKF_Dev_Enum(&list, nullptr)) return call.returned(listed);
      auto size = static_cast<std::uint32_t>(names.size());
      if (const std::uint32_t copied = skf_copy_name_list(names.data(), &size, list)) return call.returned(copied);
      names.back() = '\0';
      // The copied list holds NUL-terminated names one after another, so read as a single C string
      // it yields the first. The array is local to this branch, and the open below has to happen
      // inside it.
      name = names.data();
    }
    if (const std::uint32_t opened = open_by_name(target, name)) return call.returned(to_sar(opened));
  }
  // One of the two pointers is set by now. The reference dies with target.opened, so it must not
  // be used after the reset below when the token was opened by name.
  const Device& device = *target.get();
  device.fun->KV_DEV_Lock(device.device, platform::kWaitForever);
  // There is no scope guard on the lock: an early return or an exception between lock and unlock
  // would leave the device locked. Further steps belong in format_steps.
  const std::uint32_t result = guarded([&] { return format_steps(call, device, request); });
  device.fun->KV_DEV_Unlock(device.device);
  target.opened.reset();  // the request's own connection, closed before the result line
  return call.returned(to_sar(result));
}

// ---- Requests 1 to 5 ----------------------------------------------------------------------------

// The device-library handles of a key request: the device's, and the container's or 0.
struct KeyTarget {
  const KV_FUNCLIST* fun = nullptr;
  std::uint32_t device = 0;
  std::uint32_t container = 0;
};

// Runs body(target) under the device lock.
template <typename Body>
std::uint32_t locked(const KeyTarget& target, Body&& body) {
  // The body must not leave by an exception that gets past guarded, or the unlock below is
  // skipped. Its result is passed on unconverted; V_Control turns it into an SAR code.
  target.fun->KV_DEV_Lock(target.device, platform::kWaitForever);
  const std::uint32_t result = guarded(std::forward<Body>(body));
  target.fun->KV_DEV_Unlock(target.device);
  return result;
}

std::uint32_t import_pubkey(const KeyTarget& target, std::uint32_t flags, const void* blob) {
  if (!blob) return SAR_INVALIDPARAMERR;
  // Zeroed first, because the fields of the key record that are not filled below must read as
  // zero.
  KV_ASYMKEY record{};
  // Both family bits are compared, so a value without kRsa, zero included, takes the SM2 branch.
  // The blob's type follows from the flags alone; the caller must pass the matching structure.
  if ((flags & kFamilyBits) == kRsa) {
    const auto& rsa = *static_cast<const RSAPUBLICKEYBLOB*>(blob);
    // The bit length goes straight into the low bits: 2048 (0x800) gives 0x1010830. On the SM2
    // side 256 (0x100) gives 0x2010100, the same word that zvalue sets.
    record.attributes = static_cast<std::uint32_t>(rsa.BitLen) | 0x1010030u;
    std::memcpy(record.rsa.n, rsa.Modulus, sizeof rsa.Modulus);
    // The exponent is big-endian and sits at the right end of its field, with the zeros of the
    // fresh record before it: 65537 ends the field as 00 01 00 01.
    std::memcpy(record.rsa.e + sizeof record.rsa.e - sizeof rsa.PublicExponent, rsa.PublicExponent,
                sizeof rsa.PublicExponent);
  } else {
    const auto& ecc = *static_cast<const ECCPUBLICKEYBLOB*>(blob);
    record.attributes = static_cast<std::uint32_t>(ecc.BitLen) | 0x2010000u;
    std::memcpy(record.sm2.x, ecc.XCoordinate, sizeof ecc.XCoordinate);
    std::memcpy(record.sm2.y, ecc.YCoordinate, sizeof ecc.YCoordinate);
  }
  if ((flags & kSigningPair) != 0) record.attributes |= devlib::key::kSigningPair;
  const bool into_container = (flags & kIntoContainer) != 0;
  if (into_container) record.attributes |= devlib::key::kInContainer;
  return locked(target, [&]() -> std::uint32_t {
    if (into_container) {
      // The selection and the import run under one lock, so another user of the lock cannot select
      // something else in between.
      if (const std::uint32_t selected = target.fun->KV_CTN_Select(target.container)) return selected;
      return target.fun->KV_KEY_ImportKeyPair(target.container, &record);
    }
    // Also taken for a container's handle when kIntoContainer is not set: the key then goes in
    // through the device's handle.
    return target.fun->KV_KEY_ImportKeyPair(target.device, &record);
  });
}

std::uint32_t asym_key_op(const KeyTarget& target, std::uint32_t flags, Arguments& args) {
  // Four slots: input, its length, output, and the length of the output. Only the last one is
  // checked here; the buffers go to the device library as they are.
  auto* input = args.pointer<std::uint8_t>();
  const std::uint32_t input_length = args.word();
  auto* output = args.pointer<std::uint8_t>();
  auto* output_length = args.pointer<ULONG>();
  if (!output_length) return SAR_INVALIDPARAMERR;

  const bool in_container = (flags & kContainerHandle) != 0;
  const bool rsa = (flags & kRsa) != 0;
  const std::uint32_t operation = flags & kOperationBits;
  // The RSA size is taken from the input length: 128 bytes are 1024 bits (0x400), and any other
  // length selects 2048 bits (0x800). A 128-byte input thus starts from 0x1000420 and a 256-byte
  // one from 0x1000820. SM2 has the fixed size 256 (0x100).
  std::uint32_t word = rsa ? 0x1000020u | (input_length == 128 ? 0x400u : 0x800u) : 0x2000100u;
  word |= (in_container ? devlib::asym::kContainerKey : 0) | operation;
  if (operation == devlib::asym::kVerify) word |= devlib::asym::kReturnBlock;
  if ((flags & kSigningPair) != 0) word |= devlib::key::kSigningPair;
  const std::uint32_t handle = in_container ? target.container : target.device;
  Length length(output_length);
  return locked(target, [&]() -> std::uint32_t {
    if (in_container) {
      if (const std::uint32_t selected = target.fun->KV_CTN_Select(target.container)) return selected;
    }
    // An RSA verification takes the signature in the output's place and writes its block there.
    if (rsa && operation == devlib::asym::kVerify) {
      // The two buffers change roles against the call below. input_length now counts the bytes
      // read from output, and the result goes into input, so the caller's first buffer must be
      // writable and large enough for it.
      return target.fun->KV_KEY_AsymOperation(handle, word, nullptr, output, input_length, input, length.get());
    }
    return target.fun->KV_KEY_AsymOperation(handle, word, nullptr, input, input_length, output, length.get());
  });
}

// Requests 1 to 5, on a device's handle or a container's.
Outcome key_request(HANDLE handle, std::uint32_t request, Arguments& args) {
  KeyTarget target;
  std::uint32_t flags = args.word();
  // The handle's type is not known beforehand, so the device list is searched first and the
  // container list next. The target takes copies of the handle numbers; it does not keep the
  // object alive.
  if (const auto device = find<Device>(handle)) {
    target = {device->fun, device->device, 0};
  } else if (const auto container = find<Container>(handle)) {
    target = {container->fun, container->device, container->container};
    flags |= kContainerHandle;
  } else {
    // Without a result line in the log, unlike the other failures of this function.
    return Outcome::unlogged(SAR_INVALIDHANDLEERR);
  }
  if (!target.fun) return SAR_INVALIDHANDLEERR;
  if (request == 1) return import_pubkey(target, flags, args.pointer<const void>());
  // The request number decides the operation: 2 to 5 become 0 to 3. Operation bits that the caller
  // put into the flags are cleared first.
  return asym_key_op(target, (flags & ~kOperationBits) | (request - 2), args);
}

// ---- Request 7 ----------------------------------------------------------------------------------

// The value of `tag` in a run of extended-information records {u32 tag, u32 length, value}, in the
// token's byte order; empty when there is none.
Bytes tlv_value(Bytes extended, std::uint32_t tag, Endian order) {
  // Each round takes off at least the 8 header bytes, so a run of zero-length records still comes
  // to an end. Fewer than 8 bytes left over are ignored.
  while (extended.size() >= 8) {
    const std::uint32_t found = load<u32>(extended.first(4), order);
    const std::uint32_t length = load<u32>(extended.subspan(4, 4), order);
    extended = extended.subspan(8);
    // A length beyond the remaining bytes ends the search with an empty result, since no later
    // record can be located after it.
    if (length > extended.size()) break;
    // The first record with the tag wins. The result is a view into the token's data and not a
    // copy, so it has to be used while that data is valid.
    if (found == tag) return extended.first(length);
    extended = extended.subspan(length);
  }
  return {};
}

// Copies a text of at most kText - 1 bytes and its NUL; a null output is skipped.
void put_text(char* out, Bytes text) {
  if (!out) return;
  // Leaves room for the NUL in a 32-byte buffer: a text of 32 bytes is cut to 31, and an empty one
  // writes just the NUL.
  const std::size_t length = std::min(text.size(), kText - 1);
  if (length > 0) std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

Bytes record_text(const std::uint8_t* record, std::size_t offset) {
  const auto* start = reinterpret_cast<const char*>(record + offset);
  // A text that fills its field has no NUL, so the length is bounded at 32 instead of relying on
  // one.
  return {record + offset, strnlen(start, kText)};
}

Outcome get_dev_record(HANDLE handle, Arguments& args) {
  std::array<char*, 3> out{};
  // All three slots are read before the handle is checked. Each pointer may be null, in which case
  // put_text skips that text.
  for (char*& text : out) text = args.pointer<char>();
  const auto device = find<Device>(handle);
  if (!device || !device->fun) return Outcome::unlogged(SAR_INVALIDHANDLEERR);
  const KV_FUNCLIST& fun = *device->fun;
  // Held until the texts have been copied, because the library hands out pointers to its record
  // rather than a copy.
  fun.KV_DEV_Lock(device->device, platform::kWaitForever);
  const std::uint8_t* record = nullptr;
  const std::uint8_t* extended = nullptr;
  std::uint32_t extended_length = 0;
  const std::uint32_t read = fun.KV_DEV_GetInfoPtr(device->device, &record, &extended, &extended_length);
  if (read == 0 && record) {
    // The mark shows the token's byte order: bytes 78 56 34 12 read as 0x12345678 and mean
    // little-endian, and anything else is taken as big-endian. The order matters for the tags and
    // lengths in tlv_value.
    const Bytes mark(record + info::kMark, 4);
    const Endian order = load<u32>(mark, Endian::Little) == 0x12345678 ? Endian::Little : Endian::Big;
    const std::uint32_t format = load<u32>(Bytes(record + info::kVersion, 4), Endian::Little);
    const Bytes chip = record_text(record, info::kChipModel);
    const Bytes firmware = record_text(record, info::kFirmware);
    put_text(out[0], chip);
    // Format 0 has its additional text in the record itself. The later formats put the firmware
    // text second, and the third text comes from the extended information, except in format 1,
    // where it is empty.
    if (format == 0) {
      put_text(out[1], record_text(record, info::kExtraText));
      put_text(out[2], firmware);
    } else {
      put_text(out[1], firmware);
      const Bytes all = extended ? Bytes(extended, extended_length) : Bytes{};
      put_text(out[2], format == 1 ? Bytes{} : tlv_value(all, kTextTag, order));
    }
  }
  fun.KV_DEV_Unlock(device->device);
  // A device-library code is returned as it is and converted in V_Control. On failure the caller's
  // buffers have not been written.
  return read != 0 ? read : (record ? SAR_OK : SAR_FAIL);
}

// ---- Requests 8, 9, 10 and 17 -------------------------------------------------------------------

std::uint32_t delete_asymkey(HANDLE handle, Arguments& args) {
  const std::uint32_t sign_flag = args.word();
  const std::uint32_t parts = args.word();
  const ExportCall call{"delete_asymkey", "\r\n\thContainer = %d\r\n\tbSignFlag = %d\r\n\t", shown(handle),
                        static_cast<int>(sign_flag)};
  return on_container(call, handle, [&](const Container& container) -> Outcome {
    std::uint32_t attributes = 0;
    // The family comes from the object's key_kind, which skf_con_open and skf_con_get_type fill
    // from the token. With kNone the request ends here, before the deletion is sent.
    if ((container.key_kind & key_kind::kRsa) != 0) {
      attributes = devlib::key::kRsa;
    } else if ((container.key_kind & key_kind::kSm2) != 0) {
      attributes = devlib::key::kSm2;
    } else {
      return Outcome::refused(SAR_KEYNOTFOUNTERR);
    }
    if (sign_flag != 0) attributes |= devlib::key::kSigningPair;
    // The two low bits select the halves of the pair independently: 1 the public key, 2 the
    // private key, 3 both.
    if ((parts & 1) != 0) attributes |= devlib::key::kPublic;
    if ((parts & 2) != 0) attributes |= devlib::key::kPrivate;
    return Outcome::refused(to_sar(container.fun->KV_CTN_DeleteAsymKey(container.container, attributes)));
  });
}

std::uint32_t delete_cert(HANDLE handle, Arguments& args) {
  const std::uint32_t sign_flag = args.word();
  const ExportCall call{"delete_cert", "\r\n\thContainer = %d\r\n\tbSignFlag = %d\r\n\t", shown(handle),
                        static_cast<int>(sign_flag)};
  return on_container(call, handle, [&](const Container& container) -> Outcome {
    // Any non-zero flag means the signing certificate here, whereas import and export accept only
    // 1 for it.
    return Outcome::refused(to_sar(container.fun->KV_CERT_Delete(container.container, sign_flag != 0 ? 2 : 1)));
  });
}

// A token's right as GM/T 0016 gives it.
std::uint32_t gm_right(std::uint32_t token) {
  // Compares whole values, not single bits: 6, for instance, matches none of the cases and gives
  // 0.
  switch (token) {
    case 2: return 0x10;  // user
    case 4: return 0x01;  // administrator
    case 7: return 0xFF;  // everyone
    default: return 0;    // never
  }
}

std::uint32_t get_appinfo(HANDLE handle, Arguments& args) {
  auto* create_rights = args.pointer<ULONG>();
  auto* delete_rights = args.pointer<ULONG>();
  const ExportCall call{"get_appinfo",
                        "\r\n\thApplication = %d\r\n\tplcCreateRights = %p\r\n\tplcDeleteRights = %p\r\n\t",
                        shown(handle), static_cast<void*>(create_rights), static_cast<void*>(delete_rights)};
  // One of the two pointers may be null, and that right is then left out; asking for neither is
  // refused.
  if (!create_rights && !delete_rights) return call.returned(SAR_INVALIDPARAMERR);
  return on_application(call, handle, [&](const Application& app) -> Outcome {
    std::uint32_t create = 0;
    std::uint32_t remove = 0;
    const std::uint32_t read = app.fun->KV_APP_GetInfo(app.application, &create, &remove);
    // The outputs are written only after a successful read, so a failure leaves the caller's
    // values as they were.
    if (read == 0) {
      if (create_rights) *create_rights = gm_right(create);
      if (delete_rights) *delete_rights = gm_right(remove);
    }
    return Outcome::refused(to_sar(read));
  });
}

std::uint32_t remove_fp(HANDLE handle, Arguments& args) {
  const std::uint32_t flags = args.word();
  const std::uint32_t id = args.word();
  const ExportCall call{"remove_fp", "\r\n\thApplication = %d\r\n\tlcFlags = %#x\r\n\tuId = %d\r\n\t", shown(handle),
                        flags, static_cast<int>(id)};
  if (flags > 1) return call.returned(SAR_INVALIDPARAMERR);
  return on_application(call, handle, [&](const Application& app) -> Outcome {
    // The id is cut to its low byte: 0x102 addresses entry 2. Of the two flag values admitted
    // above, 1 is passed on as 2 and 0 as 0.
    const std::uint32_t removed =
        app.fun->KV_FP_Unregister(app.application, static_cast<std::uint8_t>(id & 0xFF), flags == 1 ? 2 : 0);
    return Outcome::refused(to_sar(removed));
  });
}

// ---- Requests 15, 18 to 21 ----------------------------------------------------------------------

Outcome dev_record_ref(HANDLE handle, Arguments& args) {
  auto** out = args.pointer<const void*>();
  const auto device = find<Device>(handle);
  if (!device) {
    skf_log("V_Control", "error code: %s", skf_err_name(SAR_INVALIDHANDLEERR));
    return SAR_INVALIDHANDLEERR;
  }
  // Gives out a pointer into the device object's own record. The caller must not free it, nor use
  // it once the device object is gone.
  if (out) *out = device->info.data();
  return SAR_OK;
}

std::uint32_t delete_fs(HANDLE handle, Arguments& args) {
  const char* name = args.pointer<const char>();
  const ExportCall call{"delete_fs", "\r\n\thDev = %d\r\n\tszDevName = %s\r\n\t", shown(handle), shown(name)};
  Target target;
  if (handle) {
    target.listed = find<Device>(handle);
    if (!target.listed) return call.error(SAR_INVALIDHANDLEERR);
  } else {
    // Unlike the format request, this one does not fall back to the first token: without a handle,
    // the caller has to name the token to be erased.
    if (!name || *name == '\0') {
      call.line("error code: %#x", KVR_INVALID_PARAM);
      return call.returned(to_sar(KVR_INVALID_PARAM));
    }
    if (const std::uint32_t opened = open_by_name(target, name)) return call.returned(to_sar(opened));
  }
  const Device& device = *target.get();
  device.fun->KV_DEV_Lock(device.device, platform::kWaitForever);
  const std::uint32_t erased = device.fun->KV_DEV_EraseFS(device.device);
  device.fun->KV_DEV_Unlock(device.device);
  // Closes a connection opened by name before the result is logged; for a listed device this does
  // nothing. The device reference above may be dangling afterwards.
  target.opened.reset();
  return call.returned(to_sar(erased));
}

std::uint32_t get_tlv(HANDLE handle, Arguments& args) {
  auto* buffer = args.pointer<std::uint8_t>();
  auto* buffer_length = args.pointer<ULONG>();
  const ExportCall call{"get_tlv", "\r\n\thDev = %d\r\n\tpbInfo = %p\r\n\tpcbInfo = %p\r\n\t", shown(handle),
                        static_cast<void*>(buffer), static_cast<void*>(buffer_length)};
  // Only the length pointer is required. A null buffer is passed on to the device library, which
  // decides what to do with it.
  if (!buffer_length) return call.returned(SAR_INVALIDPARAMERR);
  const auto device = find<Device>(handle);
  if (!device) return call.error(SAR_INVALIDHANDLEERR);
  Length length(buffer_length);
  return call.returned(to_sar(device->fun->KV_DEV_GetTlvInfo(device->device, buffer, length.get())));
}

std::uint32_t close_jtag_private(HANDLE handle) {
  const ExportCall call{"close_jtag_private", "\r\n\thDev = %d\r\n\t", shown(handle)};
  const auto device = find<Device>(handle);
  if (!device) return call.error(SAR_INVALIDHANDLEERR);
  return call.returned(to_sar(device->fun->KV_DEV_CloseJtag(device->device)));
}

std::uint32_t zvalue(HANDLE handle, Arguments& args) {
  const auto* public_key = args.pointer<const ECCPUBLICKEYBLOB>();
  const auto* id = args.pointer<const std::uint8_t>();
  const std::uint32_t id_length = args.word();
  auto* z = args.pointer<std::uint8_t>();
  const ExportCall call{"zvalue",
                        "\r\n\thDev = %d\r\n\tpPubKey = %p\r\n\tpucID = %p\r\n\tulIDLen = %d\r\n\tpbZValue = %p\r\n\t",
                        shown(handle),
                        static_cast<const void*>(public_key),
                        static_cast<const void*>(id),
                        static_cast<int>(id_length),
                        static_cast<void*>(z)};
  if (!public_key || !id || !z) return call.returned(SAR_INVALIDPARAMERR);
  // Zeroed so that the left parts of the wider coordinate fields hold zeros.
  KV_ASYMKEY record{};
  record.attributes = 0x2010100;
  // Each blob coordinate is a 64-byte field with the 32-byte value in its right half, so bytes 32
  // to 63 are copied, to the right end of the record's field. Copying from the start of the blob
  // field would pick up the padding.
  std::memcpy(record.sm2.x + sizeof record.sm2.x - kSm2Value, public_key->XCoordinate + kSm2Value, kSm2Value);
  std::memcpy(record.sm2.y + sizeof record.sm2.y - kSm2Value, public_key->YCoordinate + kSm2Value, kSm2Value);
  return on_device_outcome(call, handle, [&](const Device& device) -> Outcome {
    device.fun->KV_DEV_SelectMF(device.device);
    // No output length is passed: the caller's buffer must hold the 32 bytes of an SM3 digest.
    return Outcome::refused(to_sar(device.fun->KV_HASH_GetZ(device.device, id, id_length, &record, z)));
  });
}

Outcome dispatch(HANDLE handle, std::uint32_t request, Arguments& args) {
  // Each handler reads its own slots from args, so nothing may be read before the switch. Handlers
  // that return a plain code have it converted to an Outcome here.
  switch (request) {
    case 0: return format_dev(handle, args);
    case 1:
    case 2:
    case 3:
    case 4:
    case 5: return key_request(handle, request, args);
    case 7: return get_dev_record(handle, args);
    case 8: return delete_asymkey(handle, args);
    case 9: return delete_cert(handle, args);
    case 10: return get_appinfo(handle, args);
    case 15: return dev_record_ref(handle, args);
    case 17: return remove_fp(handle, args);
    case 18: return delete_fs(handle, args);
    case 19: return get_tlv(handle, args);
    case 20: return close_jtag_private(handle);
    case 21: return zvalue(handle, args);
    // Also reached by the gaps in the numbering, such as 6, 11 and 16. The code is turned into an
    // SAR code in V_Control.
    default: return KVR_NOT_SUPPORT;
  }
}

}  // namespace

}  // namespace skf::api

using namespace skf;
using namespace skf::api;

ULONG DEVAPI V_Control(HANDLE hHandle, ULONG request, ...) {
  const ExportCall call{__func__, "\r\n\thHandle = %d\r\n\trequest = %d\r\n\t", shown(hHandle),
                        static_cast<int>(request)};
  va_list list;
  va_start(list, request);
  Outcome outcome = SAR_OK;
  {
    // The block ends the copied list before va_end closes the original, as both have to be ended
    // in this function's call.
    Arguments args(list);
    try {
      // Running out of memory in a handler becomes SAR_MEMORYERR instead of an exception that
      // leaves through the exported C function.
      outcome = dispatch(hHandle, static_cast<std::uint32_t>(request), args);
    } catch (const std::bad_alloc&) {
      outcome = SAR_MEMORYERR;
    }
  }
  va_end(list);
  // Handlers may return codes of either kind. One that was already converted passes through
  // unchanged.
  const std::uint32_t code = to_sar(outcome.code);
  // An unlogged outcome, such as an unknown handle in a key request, still returns its code but
  // leaves no result line.
  if (outcome.line == Outcome::Line::None) return code;
  return call.returned(code);
}
