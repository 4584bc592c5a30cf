// The HD wallet (slots 126-135): the wallet file, derivation paths, mnemonic words and the wallet
// commands.
#include "devlib/keys/hd_wallet.hpp"
#include "devlib/core/pin.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "base/caller_memory.hpp"
#include "base/kvr.hpp"
#include "base/secret.hpp"
#include "devlib/core/application.hpp"
#include "devlib/keys/transfer.hpp"
#include "devlib/token/file_system.hpp"
#include "devlib/token/secure_messaging.hpp"

namespace skf::devlib {

using codec::Command;

namespace {

// A word's position in this table is its mnemonic index, so the order of the included list must
// stay as it is. A shorter list would still compile and leave empty entries at the end, which
// would break the rule in KV_HDW_IndicesToWords that a word has at least one letter.
constexpr std::array<std::string_view, kWordCount> kEnglish{
#include "devlib/keys/bip39_english.inc"
};

constexpr std::string_view kWalletName = "HDWallet";
constexpr std::uint32_t kWalletRights = 0x45;
constexpr std::size_t kFileSizeOffset = 17;  // of a file's control information, low byte first
constexpr std::uint32_t kMaxField = 0xFFFF;  // what a u16 length field holds
constexpr std::uint32_t kMaxKeyBytes = 128;  // the key bytes of slot 135
constexpr std::uint32_t kHardened = 0x80000000;

// Each of these four sizes goes into a command twice, as its `le` and as the room passed to send,
// so the two must change together.
constexpr std::uint32_t kSeedAnswer = 512;
constexpr std::uint32_t kExportAnswer = 1024;
constexpr std::uint32_t kModeAnswer = 128;
constexpr std::uint32_t kPathAnswer = 512;

constexpr std::uint32_t kProtectedImport = 0x20;  // P1 of slot 129
constexpr std::uint32_t kMnemonicMode = 1;        // slots 127 and 128
constexpr std::uint32_t kNoLengthA = 3;           // slot 132
constexpr std::uint32_t kTextMode = 2;            // slot 133
// Both bits are compared, not just 0x20: mode 0x21 announces a path, while 0x31 and 0x01 announce
// key bytes.
constexpr std::uint32_t kPathBits = 0x30;         // slot 135: 0x20 when the first piece is a path
constexpr std::uint32_t kPathGiven = 0x20;

// The answer of slot 128 in mode 1: the index list's byte length, then the list.
constexpr std::size_t kListLengthAt = 4;
constexpr std::size_t kListAt = 6;

using Field = std::array<std::uint8_t, 2>;
using CallerBlock = std::unique_ptr<std::uint8_t[], decltype(&free_for_caller)>;

// The wallet file's id, low byte first, as the wallet commands begin.
constexpr Field kFileId{kWalletFileId & 0xFF, kWalletFileId >> 8};

bool given(const std::uint8_t* data, std::uint32_t length) { return data != nullptr && length != 0; }

// A u16 length field in the token's order; the caller has checked that the value fits.
Field field16(const DeviceObject& device, std::size_t value) {
  // The order comes from the device, unlike kFileId and the index lists, which are low byte first
  // on every device. The cast keeps only 16 bits: 65536 would be announced as 0, hence the
  // kMaxField checks in the callers.
  Field out{};
  Writer(out, device.word_order()).put(static_cast<u16>(value));
  return out;
}

// The text up to its first NUL.
std::string_view until_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

// The pieces of `text` between separators, runs of separators making no piece.
template <typename Each>
bool for_each_piece(std::string_view text, char separator, Each&& each) {
  // With '/' the text "44'//0" yields "44'" and then "0". A separator at the very end leaves an
  // empty rest and ends the loop. A false result from `each` stops the walk at once and becomes
  // the result here; a text without pieces gives true, so a caller that needs at least one must
  // count them.
  while (!text.empty()) {
    const std::size_t cut = text.find(separator);
    const std::string_view piece = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    if (!piece.empty() && !each(piece)) return false;
  }
  return true;
}

// The range from tab to carriage return covers the codes 9 to 13, which with the space are what
// strtol skips in the C locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One path component as strtol reads a signed 32-bit number (white space and a sign before the
// digits; no digits read nothing), then nothing or "'" and anything.
bool read_component(std::string_view piece, std::uint32_t& value) {
  // 2147483648, the magnitude of the smallest signed 32-bit number. It is allowed while digits are
  // read because the sign is applied only afterwards.
  constexpr std::int64_t kMagnitude = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::size_t at = 0;
  while (at < piece.size() && is_space(piece[at])) ++at;
  const bool negative = at < piece.size() && piece[at] == '-';
  if (at < piece.size() && (piece[at] == '-' || piece[at] == '+')) ++at;
  const std::size_t digits = at;
  std::int64_t number = 0;
  for (; at < piece.size() && piece[at] >= '0' && piece[at] <= '9'; ++at) {
    number = number * 10 + (piece[at] - '0');
    // Stopping here keeps the 64-bit number from overflowing, however many digits follow.
    if (number > kMagnitude) return false;
  }
  // Going back to the start makes the sign or white space count as unread text. A lone "'"
  // therefore gives 0 hardened, 0x80000000, while "-" or "x" fails at the check for the quote.
  if (at == digits) at = 0;  // no number: nothing is read
  if (negative) number = -number;
  // Only a positive 2147483648 is caught here; "-2147483648" passes and becomes 0x80000000.
  if (number > std::numeric_limits<std::int32_t>::max()) return false;
  // The signed step keeps the two's complement bits, so "-1" becomes 0xFFFFFFFF.
  value = static_cast<std::uint32_t>(static_cast<std::int32_t>(number));
  if (at == piece.size()) return true;
  if (piece[at] != '\'') return false;
  // "44'" gives 44 | 0x80000000 = 0x8000002C. A number that already has bit 31 set, from a
  // negative text, is unchanged by this.
  value |= kHardened;
  return true;
}

// A parsed path and its bytes as the token takes them.
struct Path {
  // Sized for the longest path of any slot; the slots with shorter paths pass a smaller `most` to
  // parse.
  std::array<std::uint32_t, kMaxPairPath> components{};
  std::uint32_t byte_length = 0;
  std::array<std::uint8_t, sizeof(std::uint32_t) * kMaxPairPath> wire{};

  // `most` must not exceed kMaxPairPath, as it cuts a span out of `components`. The length is set
  // only when parsing succeeds, so bytes() after a failed parse of a new object writes nothing.
  std::uint32_t parse(std::string_view text, std::size_t most) {
    return KV_HDW_ParsePath(text, std::span(components).first(most), byte_length);
  }
  // The result is a view of `wire` inside this object, so the Path has to outlive the send that
  // uses it. The conversion waits until a session is open because the word order belongs to the
  // device. "M/44'/0" gives 8 bytes: 0x8000002C, then 0.
  Bytes bytes(const DeviceObject& device) {
    Writer out(wire, device.word_order());
    for (std::size_t i = 0; i < byte_length / sizeof(std::uint32_t); ++i) out.put(components[i]);
    return out.written();
  }
};

// The passphrase as the seed commands announce it: P2 1 and its length, when one is given.
struct Passphrase {
  bool present = false;
  std::uint32_t length = 0;

  [[nodiscard]] std::uint32_t p2() const { return present ? 1 : 0; }
};
bool read_passphrase(const std::uint8_t* passphrase, std::uint32_t length, Passphrase& out) {
  // A null pointer with a length of 5 counts as no passphrase, and its length is set to 0, so P2
  // and the length field always agree.
  out = {.present = given(passphrase, length), .length = given(passphrase, length) ? length : 0};
  return out.length <= kMaxField;
}

// A copy of `data` for the caller, freed with slot 4; `extra` zero bytes follow it.
CallerBlock copy_for_caller(Bytes data, std::size_t extra = 0) {
  // The block stays owned here until the caller of this function releases it into an output
  // parameter; from then on the application has to free it.
  CallerBlock out(allocate_for_caller<std::uint8_t>(data.size() + extra), &free_for_caller);
  std::ranges::copy(data, out.get());
  return out;
}

}  // namespace

std::span<const std::string_view, kWordCount> bip39_english() { return kEnglish; }

// Works on whatever directory is current, so it has to run inside in_application. The result is
// success only if a file of the right size was found or the last step, creating it, succeeded.
std::uint32_t KV_HDW_EnsureFile(const Session& token) {
  Fcp fcp{};
  std::uint32_t rights = kWalletRights;
  if (const std::uint32_t selected = KV_FS_SelectFcp(token, kSelectFileId, kFileId, &fcp)) {
    // Only a missing file leads on to creation. Any other failure is returned, so an existing
    // wallet is not replaced because it could not be selected.
    if (selected != KVR_OBJECT_NOT_FOUND) return selected;
  } else {
    // The size in the control information is low byte first whatever the device's word order, so
    // 1024 is stored as 00 04. A match leaves the file and its contents untouched.
    if (load<u16>(Bytes(fcp).subspan(kFileSizeOffset, 2), Endian::Little) == kWalletFileSize) return KVR_SUCCESS;
    // What the old file held is lost here. The new file can be created only after this, since it
    // takes the same id.
    if (const std::uint32_t failed = KV_FS_DeleteFile(token, kDeleteByIds, kFileId, {})) return failed;
    rights = 0;  // made again as an open file
  }
  return KV_FS_CreateObject(token, {.kind = static_cast<std::uint32_t>(ObjectKind::HdWallet),
                                    .size = kWalletFileSize,
                                    .name = kWalletName,
                                    .file_id = kWalletFileId,
                                    .rights1 = rights,
                                    .rights2 = rights});
}

std::uint32_t KV_HDW_ParsePath(std::string_view path, std::span<std::uint32_t> components, std::uint32_t& byte_length) {
  path = until_nul(path);
  // The prefix is an exact capital "M/" with at least one character after it. That character may
  // be another separator: "M//" has no components and succeeds with a byte length of 0.
  if (path.size() <= 2 || !path.starts_with("M/")) return KVR_INVALID_PARAM;
  std::size_t count = 0;
  const bool parsed = for_each_piece(path.substr(2), '/', [&](std::string_view piece) {
    std::uint32_t value = 0;
    // The room is checked before the store, so a sixth component given to a span of five is
    // refused, not cut off. Components stored before a failure stay in the span, but `byte_length`
    // is left alone.
    if (!read_component(piece, value) || count == components.size()) return false;
    components[count++] = value;
    return true;
  });
  if (!parsed) return KVR_INVALID_PARAM;
  byte_length = static_cast<std::uint32_t>(count * sizeof(std::uint32_t));
  return KVR_SUCCESS;
}

std::uint32_t KV_HDW_IndicesToWords(Bytes indices, char** text, std::uint32_t* length) {
  if (!length) return KVR_INVALID_PARAM;
  const std::size_t count = indices.size() / 2;
  if (count == 0) return KVR_INVALID_PARAM;
  // Counts letters without spaces. The indices 0 and 3 are "abandon" and "about", 12 letters in
  // all: the buffer has 24 bytes, the text with its two spaces takes 14, and the reported length
  // is 23, not 14.
  std::size_t letters = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const u16 index = load<u16>(indices.subspan(2 * i, 2), Endian::Little);
    // This first pass checks the whole list before anything is allocated, and the second pass
    // reads the table unchecked on the strength of it.
    if (index >= kWordCount) return KVR_INVALID_PARAM;
    letters += kEnglish[index].size();
  }
  // Without `text` the list is still checked and the length reported, but nothing is allocated.
  if (text) {
    try {
      // Every word has at least one letter, so the words and their spaces fit in 2S bytes.
      char* const out = allocate_for_caller<char>(2 * letters);
      char* at = out;
      for (std::size_t i = 0; i < count; ++i) {
        at = std::ranges::copy(kEnglish[load<u16>(indices.subspan(2 * i, 2), Endian::Little)], at).out;
        *at++ = ' ';
      }
      *text = out;
    } catch (const std::bad_alloc&) {
      // `text` and `length` are both still as the caller left them on this path.
      return KVR_NOT_ENOUGH_MEMORY;
    }
  }
  *length = static_cast<std::uint32_t>(2 * letters - 1);
  return KVR_SUCCESS;
}

std::uint32_t KV_HDW_WordsToIndices(std::span<std::uint16_t> indices, std::uint32_t& byte_length,
                                    std::string_view text) {
  std::size_t count = 0;
  const bool known = for_each_piece(until_nul(text), ' ', [&](std::string_view word) {
    // A linear search for an exact match, so "Abandon" with a capital is not found. The position
    // fits in 16 bits, as the table ends at 2047.
    const auto found = std::ranges::find(kEnglish, word);
    if (found == kEnglish.end() || count == indices.size()) return false;
    indices[count++] = static_cast<std::uint16_t>(found - kEnglish.begin());
    return true;
  });
  // Indices stored before an unknown word remain in the caller's array; KV_HDW_ImportSeed wipes
  // its array on this path too.
  if (!known || count == 0) return KVR_INVALID_PARAM;
  byte_length = static_cast<std::uint32_t>(count * 2);
  return KVR_SUCCESS;
}

}  // namespace skf::devlib

using skf::Bytes;
using skf::devlib::Answer;
using skf::devlib::ApplicationObject;
using skf::devlib::Session;

// The token makes the wallet even when `text` is null, and the caller then learns only the
// reported length. A second call to fetch the text would run the generating command again.
std::uint32_t KV_HDW_GenMnemonic(std::uint32_t application, const std::uint8_t* passphrase,
                                 std::uint32_t passphrase_length, char** text, std::uint32_t* text_length) {
  using namespace skf::devlib;
  Passphrase phrase;
  if (!text_length || !read_passphrase(passphrase, passphrase_length, phrase)) return skf::KVR_INVALID_PARAM;
  return in_application(application, [&](const Session& token, const ApplicationObject&) {
    if (const std::uint32_t failed = KV_HDW_EnsureFile(token)) return failed;
    // The length of the seed data, zero because none travels. Two zero bytes read the same in
    // either word order, so field16 is not needed.
    const Field none{};
    const Field length = field16(token.device(), phrase.length);
    // The pieces are views, so the fields and the array have to live until send returns.
    const std::array pieces{Bytes(kFileId), Bytes(none), Bytes(length)};
    const Answer answer = token.send(
        {.id = Command::WalletSeed, .p1 = 0, .p2 = phrase.p2(), .le = kSeedAnswer, .data = pieces}, kSeedAnswer);
    if (const std::uint32_t failed = answer.need(2)) return failed;
    skf::Reader reader(answer.data(), token.device().word_order());
    skf::u16 count = 0;
    Bytes list;
    // `count` is in bytes, not words: a 12-word mnemonic is announced as 24. An answer with fewer
    // bytes than it announces is an internal error, and nothing is handed out.
    if (!reader.read(count) || !reader.take(count, list)) return skf::KVR_INTERNAL_ERROR;
    return KV_HDW_IndicesToWords(list, text, text_length);
  });
}

std::uint32_t KV_HDW_ImportSeed(std::uint32_t application, std::uint8_t mode, const std::uint8_t* passphrase,
                                std::uint32_t passphrase_length, const std::uint8_t* data, std::uint32_t data_length) {
  using namespace skf::devlib;
  // The higher bits of the mode are dropped, so 5 acts as 1 and 4 is refused like 0.
  const std::uint32_t kind = mode & 0x3u;
  Passphrase phrase;
  if (kind == 0 || !given(data, data_length) || !read_passphrase(passphrase, passphrase_length, phrase)) {
    return skf::KVR_INVALID_PARAM;
  }
  // A mnemonic becomes its index list before the token is reached.
  std::array<std::uint16_t, kMaxMnemonicWords> indices{};
  // Declared after `indices`, so it is destroyed first and clears the array while that still
  // exists, on the early returns as well.
  const skf::WipeOnExit wipe(indices);
  skf::SecretBytes list;
  // Modes 2 and 3 send the caller's own bytes through this view without a copy. Mode 1 points it
  // at `list` instead, which therefore is declared outside the branch.
  Bytes payload(data, data_length);
  if (kind == kMnemonicMode) {
    std::uint32_t length = 0;
    const std::string_view mnemonic(reinterpret_cast<const char*>(data), data_length);
    if (const std::uint32_t rejected = KV_HDW_WordsToIndices(indices, length, mnemonic)) return rejected;
    try {
      list.resize(length);
    } catch (const std::bad_alloc&) {
      return skf::KVR_NOT_ENOUGH_MEMORY;
    }
    for (std::size_t i = 0; i < length / 2; ++i) {
      // The entries are low byte first on every device, so index 258 is stored as 02 01, while the
      // length field in front of the list follows the device's order.
      skf::store<skf::u16>(skf::MutableBytes(list).subspan(2 * i, 2), indices[i], skf::Endian::Little);
    }
    payload = list;
  }
  // A mnemonic can't reach this limit, as 1024 words make 2048 bytes; the check matters for modes
  // 2 and 3, where the caller sets the length.
  if (payload.size() > kMaxField) return skf::KVR_INVALID_PARAM;
  return in_application(application, [&](const Session& token, const ApplicationObject&) {
    if (const std::uint32_t failed = KV_HDW_EnsureFile(token)) return failed;
    const Field length = field16(token.device(), payload.size());
    const std::array pieces{Bytes(kFileId), Bytes(length), payload};
    return token.send({.id = Command::WalletSeed, .p1 = kind, .p2 = phrase.p2(), .data = pieces}).result();
  });
}

// Unlike the generating and importing calls this one does not run KV_HDW_EnsureFile, so an export
// neither creates nor replaces a wallet file.
std::uint32_t KV_HDW_ExportSeed(std::uint32_t application, std::uint8_t mode, const std::uint8_t* passphrase,
                                std::uint32_t passphrase_length, std::uint8_t** data, std::uint32_t* length) {
  using namespace skf::devlib;
  const std::uint32_t kind = mode & 0x3u;
  Passphrase phrase;
  if (kind == 0 || !length || !read_passphrase(passphrase, passphrase_length, phrase)) return skf::KVR_INVALID_PARAM;
  return in_application(application, [&](const Session& token, const ApplicationObject&) {
    const Field phrase_length = field16(token.device(), phrase.length);
    const std::array pieces{Bytes(kFileId), Bytes(phrase_length)};
    const Answer answer = token.send(
        {.id = Command::WalletData, .p1 = kind, .p2 = phrase.p2(), .le = kExportAnswer, .data = pieces}, kExportAnswer);
    // The two bytes are needed for the length read below, and they keep `got.size() - 2` further
    // down from wrapping around.
    if (const std::uint32_t failed = answer.need(2)) return failed;
    const Bytes got = answer.data();
    const skf::u16 stated = skf::load<skf::u16>(got.first(2), token.device().word_order());
    *length = stated;
    // A call without `data` asks for the length only. In mode 1 that is the token's stated length,
    // whereas a call with `data` replaces it with the reported length of the text, so the two
    // calls can give different numbers.
    if (!data) return skf::KVR_SUCCESS;
    if (kind == kMnemonicMode) {
      // The size is compared with kListAt first so that the subtraction can't wrap. For 12 words
      // the byte at offset 4 is 24 and the answer must have at least 6 + 24 = 30 bytes. That
      // length is read as a single byte.
      if (got.size() < kListAt || got.size() - kListAt < got[kListLengthAt]) return skf::KVR_INTERNAL_ERROR;
      char* text = nullptr;
      if (const std::uint32_t failed = KV_HDW_IndicesToWords(got.subspan(kListAt, got[kListLengthAt]), &text, length)) {
        return failed;
      }
      *data = reinterpret_cast<std::uint8_t*>(text);
      return skf::KVR_SUCCESS;
    }
    // More bytes than stated are accepted and left out of the copy; fewer are an error.
    if (got.size() - 2 < stated) return skf::KVR_INTERNAL_ERROR;
    *data = copy_for_caller(got.subspan(2, stated)).release();
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_HDW_ImportProtected(std::uint32_t application, const std::uint8_t* data_a, std::uint32_t length_a,
                                     const std::uint8_t* data_b, std::uint32_t length_b) {
  using namespace skf::devlib;
  // Data B may be missing altogether, null with length 0, and is then announced with length 0.
  if ((!data_b && length_b != 0) || length_b > kMaxField) return skf::KVR_INVALID_PARAM;
  const bool with_a = given(data_a, length_a);
  if (with_a && length_a > kMaxTransferData) return skf::KVR_INVALID_PARAM;
  return in_application(application, [&](const Session& token, const ApplicationObject&) {
    skf::SecretBytes wrapped;
    // Stays 0 without data A, which gives a length field of 0 and an empty last piece without a
    // separate case.
    std::uint32_t wrapped_length = 0;
    if (with_a) {
      // The buffer gets the size transfer_size names for this device; the length actually used
      // comes back in `wrapped_length`, and only that many bytes are sent.
      wrapped.resize(transfer_size(token.device(), length_a));
      if (const std::uint32_t failed =
              KV_KEY_WrapForTransfer(token, Bytes(data_a, length_a), wrapped, &wrapped_length)) {
        return failed;
      }
    }
    const Field b = field16(token.device(), length_b);
    const Field a = field16(token.device(), wrapped_length);
    // B comes before A both in the lengths and in the data; swapping one pair alone would make the
    // token split the data at the wrong place.
    const std::array pieces{Bytes(kFileId), Bytes(b), Bytes(a), Bytes(data_b, data_b ? length_b : 0),
                            Bytes(wrapped).first(wrapped_length)};
    return token
        .send({.id = Command::WalletData,
               .flags = with_a ? skf::codec::build_flag::kProtected : 0,
               .p1 = kProtectedImport,
               .p2 = with_a ? 1u : 0u,
               .le = kSeedAnswer,
               .data = pieces},
              kSeedAnswer)
        .result();
  });
}

namespace {

// P1 alone tells on from off; the only data is the file id.
std::uint32_t wallet_switch(std::uint32_t application, std::uint32_t on) {
  using namespace skf::devlib;
  return in_application(application, [&](const Session& token, const ApplicationObject&) {
    const std::array pieces{Bytes(kFileId)};
    return token.send({.id = Command::WalletSwitch, .p1 = on, .data = pieces}).result();
  });
}

}  // namespace

std::uint32_t KV_HDW_Cmd37On(std::uint32_t application) { return wallet_switch(application, 1); }

std::uint32_t KV_HDW_Cmd37Off(std::uint32_t application) { return wallet_switch(application, 0); }

std::uint32_t KV_HDW_Cmd38(std::uint32_t application, std::uint32_t mode, const std::uint8_t* data_a,
                           std::uint32_t length_a, const std::uint8_t* data_b, std::uint32_t length_b,
                           std::uint8_t* output, std::uint32_t* output_length) {
  using namespace skf::devlib;
  if ((mode & 0x7u) == 0 || !given(data_b, length_b) || !output || !output_length) return skf::KVR_INVALID_PARAM;
  // Data A that was not supplied is never read.
  if ((!data_a && length_a != 0) || length_a > kMaxField || length_b > kMaxField) return skf::KVR_INVALID_PARAM;
  return in_application(application, [&](const Session& token, const ApplicationObject&) {
    const Field a = field16(token.device(), length_a);
    const Field b = field16(token.device(), length_b);
    // Mode 3 leaves out the length field alone: data A, if supplied, still goes in front of data
    // B. The low three bits decide, so mode 0x0B is treated the same way, while P1 carries the
    // whole mode.
    const bool without_a = (mode & 0x7u) == kNoLengthA;
    const std::array pieces{without_a ? Bytes{} : Bytes(a), Bytes(b), Bytes(data_a, data_a ? length_a : 0),
                            Bytes(data_b, length_b)};
    const Answer answer =
        token.send({.id = Command::WalletModeOp, .p1 = mode, .le = kModeAnswer, .data = pieces}, kModeAnswer);
    if (!answer.ok()) return answer.result();
    const Bytes got = answer.data();
    if (got.size() > kModeAnswer) return skf::KVR_INTERNAL_ERROR;
    const auto size = static_cast<std::uint32_t>(got.size());
    // The token has already carried out the command by now, so a retry with a larger buffer runs
    // it again. With room for 64 bytes and an answer of 100, `output_length` becomes 100 and
    // nothing is copied.
    if (size > *output_length) {
      *output_length = size;
      return skf::KVR_BUFFER_TOO_SMALL;
    }
    std::ranges::copy(got, output);
    *output_length = size;
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_HDW_ExportByPath(std::uint32_t application, std::uint32_t mode, const char* path, std::uint8_t** data,
                                  std::uint32_t* length, char** text) {
  using namespace skf::devlib;
  if (!path) return skf::KVR_INVALID_PARAM;
  Path parsed;
  // The path is checked before the token is reached, so a bad one costs no exchange.
  if (const std::uint32_t rejected = parsed.parse(path, kMaxExportPath)) return rejected;
  return in_application(application, [&](const Session& token, const ApplicationObject&) {
    const Field path_length = field16(token.device(), parsed.byte_length);
    const std::array pieces{Bytes(kFileId), Bytes(path_length), parsed.bytes(token.device())};
    const Answer answer =
        token.send({.id = Command::WalletExportByPath, .p1 = mode, .le = kPathAnswer, .data = pieces}, kPathAnswer);
    if (!answer.ok()) return answer.result();
    const Bytes got = answer.data();
    // None of the outputs is written for an empty answer. A caller has to set its pointers and
    // length beforehand to be able to tell this from an answer with data.
    if (got.empty()) return skf::KVR_SUCCESS;
    if ((mode & 0x7u) == kTextMode) {
      // The extra zero byte ends the text, since its length is not reported: `length` and `data`
      // are not touched in this mode.
      if (text) *text = reinterpret_cast<char*>(copy_for_caller(got, 1).release());
      return skf::KVR_SUCCESS;
    }
    if (data) *data = copy_for_caller(got).release();
    if (length) *length = static_cast<std::uint32_t>(got.size());
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_HDW_PathCmd39(std::uint32_t application, std::uint32_t mode, const char* path, std::uint8_t* data,
                               std::uint32_t* data_length, std::uint32_t capacity) {
  using namespace skf::devlib;
  if (!path || !data_length || capacity == 0) return skf::KVR_INVALID_PARAM;
  // Taken before the exchange because `data_length` is both input and output.
  const std::uint32_t sent = *data_length;
  if ((!data && sent != 0) || sent > capacity || sent > kMaxField) return skf::KVR_INVALID_PARAM;
  Path parsed;
  if (const std::uint32_t rejected = parsed.parse(path, kMaxExportPath)) return rejected;
  return in_application(application, [&](const Session& token, const ApplicationObject& object) {
    PinProof proof;
    // The proof is made in the same session, directly before the command that carries it, and
    // `proof` must live until the send is done because its bytes go as a view.
    if (const std::uint32_t failed = prove_kept_pin(token, object, proof)) return failed;
    const Field path_length = field16(token.device(), parsed.byte_length);
    const Field length = field16(token.device(), sent);
    const std::array pieces{
        Bytes(kFileId), Bytes(path_length), Bytes(length), parsed.bytes(token.device()), Bytes(data, data ? sent : 0),
        proof.bytes()};
    const Answer answer =
        token.send({.id = Command::WalletPathData, .p1 = mode, .le = kPathAnswer, .data = pieces}, kPathAnswer);
    // A successful but empty answer returns success with `data_length` still holding the length
    // that was sent, and the data unchanged.
    if (!answer.ok() || answer.data().empty()) return answer.result();
    // A u16 length, two bytes, then the data.
    skf::Reader reader(answer.data(), token.device().word_order());
    skf::u16 stated = 0;
    skf::u16 ignored = 0;
    Bytes got;
    // The second u16 is read only to step over it, so an answer stating 20 bytes must have at
    // least 4 + 20 = 24.
    if (!reader.read(stated) || !reader.read(ignored) || !reader.take(stated, got)) return skf::KVR_INTERNAL_ERROR;
    *data_length = stated;
    // The length is stored before this check, so the caller learns the size it needs: a capacity
    // of 16 and a stated 20 give `data_length` 20 and leave the buffer unchanged.
    if (stated > capacity) return skf::KVR_NOT_ENOUGH_MEMORY;
    // The answer overwrites the bytes that were sent, which is possible only because the exchange
    // is over. With null data just the length is reported.
    if (data) std::ranges::copy(got, data);
    return skf::KVR_SUCCESS;
  });
}

std::uint32_t KV_HDW_PathCmd40(std::uint32_t application, std::uint32_t mode, const std::uint8_t* first,
                               std::uint32_t first_length, const std::uint8_t* data_a, std::uint32_t length_a,
                               const std::uint8_t* data_b, std::uint32_t length_b) {
  using namespace skf::devlib;
  if (!given(first, first_length) || !given(data_a, length_a) || !given(data_b, length_b)) {
    return skf::KVR_INVALID_PARAM;
  }
  if (length_a > kMaxField || length_b > kMaxField) return skf::KVR_INVALID_PARAM;
  const bool by_path = (mode & kPathBits) == kPathGiven;
  Path parsed;
  if (by_path) {
    // The length is given separately, so the text needs no NUL at its end; if it has one, parsing
    // stops there.
    const std::string_view text(reinterpret_cast<const char*>(first), first_length);
    if (const std::uint32_t rejected = parsed.parse(text, kMaxPairPath)) return rejected;
  } else if (first_length > kMaxKeyBytes) {
    return skf::KVR_INVALID_PARAM;
  }
  return in_application(application, [&](const Session& token, const ApplicationObject&) {
    // Either form becomes one piece, so the length field and the order of the data are the same
    // for both. A path is counted in converted bytes, not characters: "M/44'/0" is announced as 8.
    const Bytes head = by_path ? parsed.bytes(token.device()) : Bytes(first, first_length);
    const Field head_length = field16(token.device(), head.size());
    const Field a = field16(token.device(), length_a);
    const Field b = field16(token.device(), length_b);
    const std::array pieces{Bytes(kFileId),          Bytes(head_length),     Bytes(a), Bytes(b), head,
                            Bytes(data_a, length_a), Bytes(data_b, length_b)};
    // The mode goes into both P1 and P2, whereas the other path commands set P1 alone.
    return token.send({.id = Command::WalletPathPair, .p1 = mode, .p2 = mode, .data = pieces}).result();
  });
}
