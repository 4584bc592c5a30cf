// The crypto objects: construction, key loading, the host's block buffering and PKCS#7 padding
// around the token's cipher, session-key generation, cloning and release; the hash objects; the
// agreement objects.
#include "skf/crypto_object.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>

#include "base/build_settings.hpp"
#include "crypto/pkcs1.hpp"
#include "skf/blob.hpp"

namespace skf::api {

// Stops the build when an alternative is added to or removed from the object variant.
static_assert(std::variant_size_v<decltype(CryptoObject::object)> == 3);

namespace {

// Covers the most that one step can add. With a 16-byte block, 15 waiting bytes plus a full
// padding block make the output at most 31 bytes longer than the input.
constexpr std::uint32_t kSizeQueryMargin = 32;  // what a size query of a step adds to the input
constexpr std::uint32_t kSessionKeyLength = 16;

// Serials start at 1, so 0 is no object's serial. Relaxed order is enough where the counter is
// used, because only distinct values matter, not their order against other memory. A token key
// records the serial of the object that last set its parameters.
std::atomic<std::uint64_t> g_next_serial{1};

// The layer's function list; loaded here when the layer has none yet.
const KV_FUNCLIST* layer_functions() {
  // A null result means that no table could be loaded; skf_key_new, skf_hash_new and skf_agree_new
  // turn it into SAR_MEMORYERR.
  if (g_layer.fun) return g_layer.fun;
  const void* table = nullptr;
  if (skf_load_table(2, &table) != 0) return nullptr;
  return static_cast<const KV_FUNCLIST*>(table);
}

// ---- The symmetric method operations --------------------------------------------------------------

std::uint32_t sym_set_key(Key& key, Bytes bytes) {
  std::uint32_t handle = 0;
  // The import takes the object's flag word, so mode and family must already be in key.flags;
  // skf_key_set adds the family just before it calls this.
  const std::uint32_t loaded = skf_kvr_to_sar(key.fun->KV_KEY_ImportSession(
      key.device, key.flags, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0, 0, &handle));
  if (loaded != SAR_OK) return loaded;
  try {
    key.token_key = std::make_shared<TokenKey>(key.fun, handle, key.serial);
  } catch (const std::bad_alloc&) {
    // No TokenKey owns the handle yet when the allocation throws, so it has to be destroyed by
    // hand or the token would keep it.
    key.fun->KV_KEY_Destroy(handle);
    return SAR_MEMORYERR;
  }
  return SAR_OK;
}

// Gives the token key the object's flag word and chaining value.
std::uint32_t send_parameters(Key& key, std::uint32_t flags) {
  const CipherState& state = *key.cipher;
  // Zeroed first: with an 8-byte block only 8 bytes of param.iv are filled, and the remainder
  // stays zero.
  KV_CIPHER_PARAM param{};
  param.algorithm = flags;
  std::copy_n(state.iv.begin(), key.block_size(), param.iv);
  param.iv_length = key.block_size();
  param.feedback = flags & key_flag::kFeedbackMask;
  const std::uint32_t sent = skf_kvr_to_sar(key.fun->KV_KEY_SetParam(key.token_handle(), &param));
  // The user changes only once the token has accepted the parameters. Marked earlier, a failed
  // send would make the next sym_update skip its resend and cipher under another object's
  // parameters.
  if (sent == SAR_OK) key.token_key->set_user(key.serial);
  return sent;
}

std::uint32_t sym_init(Key& key) {
  if (!key.token_key) return SAR_KEYNOTFOUNTERR;
  const DeviceHold hold(key.fun, key.device);  // the token key's last user changes with it
  const std::uint32_t sent = send_parameters(key, key.flags);
  // Kept apart from key.flags: sym_update sends these again when it has to take the token key
  // back, so a running operation continues with the flags it was started with.
  if (sent == SAR_OK) key.cipher->sent_flags = key.flags;
  return sent;
}

// Moves the chaining value on past one update, as the token's key does: CBC and CFB take the last
// cipher block, OFB the last keystream block, ECB nothing.
void chain(CipherState& state, std::uint32_t flags, Bytes last_in, Bytes last_out) {
  // The low three bits select the feedback mode. CBC and CFB chain on ciphertext, which is the
  // output when encrypting and the input when decrypting. OFB chains on keystream, recovered here
  // as input XOR output, so direction does not matter there.
  const std::uint32_t mode = flags & 0x7u;
  if (mode == key_flag::kEcb || mode == 5) return;
  if (mode == key_flag::kOfb) {
    std::ranges::transform(last_in, last_out, state.iv.begin(), std::bit_xor<>{});
    return;
  }
  std::ranges::copy((flags & key_flag::kEncrypt) != 0 ? last_out : last_in, state.iv.begin());
}

// Ciphers whole blocks and keeps the host's chaining value in step with the token's. The input
// must hold at least one block, since its last block is read, and the output must be as long as
// the input. `in` and `out` may be the same memory.
std::uint32_t sym_update(Key& key, Bytes in, MutableBytes out) {
  if (!key.token_key) return SAR_KEYNOTFOUNTERR;
  CipherState& state = *key.cipher;
  // A MAC shares the token key with its session key: whichever ciphers gives it its own
  // parameters back first. The check, the parameters and the cipher are one hold of the device,
  // so that the other object cannot take the token key in between (the MAC exports hold no lock;
  // the lock is the thread's own again inside the exports that do).
  const DeviceHold hold(key.fun, key.device);
  if (key.token_key->user() != key.serial) {
    // state.iv is the value after this object's own last update, so the cipher resumes where it
    // stopped even if another object has used the token key since.
    if (const std::uint32_t sent = send_parameters(key, state.sent_flags)) return sent;
  }
  const std::size_t block = key.block_size();
  SecretArray<kMaxBlock> last_in;  // kept: in place, the input is gone afterwards
  std::ranges::copy(in.last(block), last_in.span().begin());
  const std::uint32_t result = skf_kvr_to_sar(
      key.fun->KV_KEY_CipherUpdate(key.token_handle(), in.data(), static_cast<std::uint32_t>(in.size()), out.data()));
  // Moves on only after a successful cipher; after a failure state.iv still holds the value from
  // the last update that worked.
  if (result == SAR_OK) chain(state, state.sent_flags, Bytes(last_in.span()).first(block), out.last(block));
  return result;
}

// Draws on the device's generator and not on a token key, so it can run before skf_key_set has
// loaded one.
std::uint32_t sym_random(Key& key, MutableBytes out) {
  return skf_kvr_to_sar(key.fun->KV_DEV_GenRandom(key.device, out.data(), static_cast<std::uint32_t>(out.size())));
}

std::uint32_t sym_transform(Key& /*key*/, Bytes in, std::uint8_t* /*out*/, std::uint32_t* out_length) {
  *out_length = static_cast<std::uint32_t>(in.size());
  return SAR_OK;
}

std::uint32_t sym_cipher_digest(Key& key, std::uint32_t hash, Bytes in, MutableBytes out) {
  return skf_kvr_to_sar(key.fun->KV_KEY_CipherDigest(key.token_handle(), hash, in.data(),
                                                     static_cast<std::uint32_t>(in.size()), out.data()));
}

constexpr CipherMethod symmetric(std::uint32_t family, std::uint32_t block, std::uint32_t default_bits,
                                 std::uint32_t min_bits, std::uint32_t max_bits, const char* name) {
  // The symmetric algorithms share one set of operations and differ only in family, block size,
  // key bits and name. The import and export_key operations are not set here; skf_key_import and
  // skf_key_export_pub test for them before they call.
  return {.family = family,
          .block_size = block,
          .default_bits = default_bits,
          .min_bits = min_bits,
          .max_bits = max_bits,
          .name = name,
          .set_key = sym_set_key,
          .init = sym_init,
          .update = sym_update,
          .generate = sym_random,
          .transform = sym_transform,
          .digest = sym_cipher_digest};
}

// After the block size come the default, minimum and maximum key bits. skf_key_set does not read
// these: it picks the length it loads by family.
constexpr CipherMethod kSm1 = symmetric(family::kSm1, 16, 128, 128, 384, "SM1");
constexpr CipherMethod kSsf33 = symmetric(family::kSsf33, 16, 128, 128, 256, "SFF33");
constexpr CipherMethod kSm4 = symmetric(family::kSm4, 16, 128, 128, 128, "SM4");
constexpr CipherMethod kDes = symmetric(family::kDes, 8, 64, 64, 192, "DES");
constexpr CipherMethod kAes = symmetric(family::kAes, 16, 128, 128, 256, "AES");
constexpr CipherMethod kSm6 = symmetric(family::kSm6, 16, 128, 128, 384, "SM6");

// The object's mode, from bits 0-4 of a GM/T 0016 id; 0 for none.
constexpr std::uint32_t mode_of_id(std::uint32_t algorithm) {
  // Exactly one mode bit must be set. 0x402 gives 0x02 and so CBC, while 0x403 gives 0x03, which
  // matches no case and is refused by skf_key_new.
  switch (algorithm & 0x1Fu) {
    case 0x01: return key_flag::kEcb;
    case 0x02: return key_flag::kCbc;
    case 0x04: return key_flag::kCfb;
    case 0x08: return key_flag::kOfb;
    case 0x10: return key_flag::kMac;
    default: return 0;
  }
}

// ---- The block steps -------------------------------------------------------------------------------

// True when [a, a + a_size) and [b, b + b_size) share a byte.
bool overlap(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) {
  // std::less orders pointers into different buffers too, where a plain < would give an
  // unspecified result. Ranges that only touch do not overlap: [0,16) and [16,32) give false.
  const std::less<const std::uint8_t*> before;
  return before(a, b + b_size) && before(b, a + a_size);
}

bool stream_mode(const Key& key) { return key.mode() == key_flag::kCfb || key.mode() == key_flag::kOfb; }

// ECB, CBC and MAC need whole blocks when nothing pads them.
bool needs_whole_blocks(const Key& key) { return !key.padding() && !stream_mode(key); }

// The symmetric object behind an operation, or why there is none.
std::uint32_t check_symmetric(const Key& key) {
  // Only symmetric objects get a cipher state from skf_key_new, so asymmetric ones are refused
  // here, and so are objects that skf_key_free has emptied.
  return key.method && key.method->update && key.cipher && key.fun ? SAR_OK : SAR_KEYNOTFOUNTERR;
}

// Runs the buffered partial block through the token (CFB and OFB tails, and the padded block).
std::uint32_t cipher_block(Key& key, SecretArray<kMaxBlock>& result) {
  // Always sends a full block. For a CFB or OFB tail the bytes past `buffered` are ciphered as
  // well, and the caller copies out only the first `length` bytes of the result.
  const std::size_t block = key.block_size();
  return key.method->update(key, Bytes(key.cipher->block.span()).first(block), result.span().first(block));
}

// The length a final writes and the code it ends with, without a token call.
std::uint32_t final_length(const Key& key, std::uint32_t& length) {
  // Used by both finals, for size queries and for the real step, so the two agree on length and
  // error. It changes no state.
  const CipherState& state = *key.cipher;
  const std::uint32_t block = key.block_size();
  length = 0;
  if (key.encrypting()) {
    if (key.padding()) {
      length = block;
    } else if (stream_mode(key)) {
      length = state.buffered;
    } else if (state.buffered != 0) {
      return SAR_INDATALENERR;
    }
    return SAR_OK;
  }
  if (key.padding()) {
    // No held block means that no ciphertext came or that it ended inside a block; either way
    // there is no padding to check.
    if (!state.held) return SAR_DECRYPTPADERR;
    // Example with a 16-byte block ending in 03 03 03: pad is 3, bytes 13 to 15 are compared, and
    // the length is 13. A block of sixteen 0x10 bytes is valid too and gives length 0.
    const std::uint8_t pad = state.held_block[block - 1];
    if (pad == 0 || pad > block) return SAR_DECRYPTPADERR;
    for (std::uint32_t i = block - pad; i < block; ++i) {
      if (state.held_block[i] != pad) return SAR_DECRYPTPADERR;
    }
    length = block - pad;
    return SAR_OK;
  }
  if (stream_mode(key)) {
    length = state.buffered;
  } else if (state.buffered != 0) {
    return SAR_INDATALENERR;
  }
  return SAR_OK;
}

// Ends the operation on the host.
void clear_operation(CipherState& state) {
  // The chaining value, the sent flags and the token key stay as they are. With `active` false,
  // skf_key_set loads a key again instead of returning early.
  state.buffered = 0;
  state.held = false;
  state.active = false;
  secure_wipe(state.block.span());
  secure_wipe(state.held_block.span());
}

// Keeps the size query's sum within 32 bits: the largest accepted input plus the margin is exactly
// 0xFFFFFFFF.
bool too_long(Bytes in) { return in.size() > std::numeric_limits<std::uint32_t>::max() - kSizeQueryMargin; }

}  // namespace

// ---- Method records --------------------------------------------------------------------------------

const CipherMethod& skf_method_sm1() { return kSm1; }
const CipherMethod& skf_method_ssf33() { return kSsf33; }
const CipherMethod& skf_method_sm4() { return kSm4; }
const CipherMethod& skf_method_des() { return kDes; }
const CipherMethod& skf_method_aes() { return kAes; }
const CipherMethod& skf_method_sm6() { return kSm6; }

const CipherMethod* skf_symmetric_method(std::uint32_t algorithm) {
  // Looks only at the id without its low byte, where the mode lies: 0x402 and 0x401 both give the
  // SM4 record.
  switch (algorithm & ~0xFFu) {
    case 0x100: return &kSm1;
    case 0x200: return &kSsf33;
    case 0x400: return &kSm4;
    case 0x80000100: return &kDes;
    case 0x80000200: return &kAes;
    case 0x80000300: return &kSm6;
    default: return nullptr;
  }
}

// ---- Key objects -----------------------------------------------------------------------------------

Key::Key() : serial(g_next_serial.fetch_add(1, std::memory_order_relaxed)) {}

namespace {

std::uint32_t new_asymmetric(Key& key, std::uint32_t algorithm, std::uint32_t device) {
  constexpr std::uint32_t kPairBits = 0xF00;
  constexpr std::uint32_t kSigning = 0x100;
  constexpr std::uint32_t kExchange = 0x400;
  // The pair kind is tested apart from the algorithm. For 0x20401 the pair bits are 0x400, an
  // exchange pair, and the id without its low byte is 0x20400, which selects the SM2 exchange
  // record.
  const std::uint32_t pair = algorithm & kPairBits;
  if (pair != kSigning && pair != kExchange) return SAR_MEMORYERR;
  switch (algorithm & ~0xFFu) {  // the record, as for the symmetric ids, by the id without its low byte
    case 0x10100: key.method = &skf_method_rsa_sign(); break;
    case 0x10400: key.method = &skf_method_rsa_keyx(); break;
    case 0x20100: key.method = &skf_method_sm2_sign(); break;
    case 0x20400: key.method = &skf_method_sm2_keyx(); break;
    default: return SAR_NOTSUPPORTYETERR;
  }
  // The signing pair is marked by a flag, the exchange pair by its absence.
  key.flags = pair == kSigning ? key_flag::kSigningPair : 0;
  key.device = device;
  return SAR_OK;
}

}  // namespace

std::uint32_t skf_key_new(Key& key, std::uint32_t algorithm, std::uint32_t device) {
  key.fun = layer_functions();
  if (!key.fun) return SAR_MEMORYERR;
  // Asymmetric ids must branch off before mode_of_id, since their low byte need not name a cipher
  // mode and they get no cipher state.
  if ((algorithm & key_flag::kFamilyMask) != 0) return new_asymmetric(key, algorithm, device);
  const std::uint32_t mode = mode_of_id(algorithm);
  if (mode == 0) return SAR_NOTSUPPORTYETERR;
  key.method = skf_symmetric_method(algorithm);
  if (!key.method) return SAR_NOTSUPPORTYETERR;
  key.cipher.emplace();
  key.flags = mode;
  key.device = device;
  return SAR_OK;
}

// Loads the bytes that already lie in key.key, so the caller, or skf_key_gen_session, has to fill
// them first. The method family decides how many are used: of 16 generated bytes a DES object
// loads the first 8.
std::uint32_t skf_key_set(Key& key, std::uint32_t extra) {
  if (!key.method || !key.cipher || !key.method->set_key) return SAR_OBJERR;
  std::uint32_t length = 0;
  switch (key.method->family) {
    case family::kDes: length = 8; break;
    case family::kAes:
    case family::kSm4: length = 16; break;
    case family::kSm1:
      // An SM1 key is 16 bytes followed by 16 zero bytes.
      secure_wipe(key.key.span().subspan(16, 16));
      length = 32;
      break;
    default: break;  // SSF33 and SM6: the device library refuses a zero length
  }
  if (length != 0) key.key_length = length;
  // A running operation keeps its token key; nothing is imported until it has ended.
  if (key.cipher->active) return SAR_OK;
  key.flags |= key.method->family | extra;
  // Drops this object's reference before the import. A clone that shares the old token key keeps
  // it. If the import fails the object has no token key, and sym_init and sym_update answer
  // SAR_KEYNOTFOUNTERR.
  key.token_key.reset();
  return key.method->set_key(key, Bytes(key.key.span()).first(length));
}

std::uint32_t skf_key_init(Key& key, std::uint32_t direction) {
  if (const std::uint32_t missing = check_symmetric(key)) return missing;
  if (!key.method->init) return SAR_KEYNOTFOUNTERR;
  CipherState& state = *key.cipher;
  key.flags |= direction;
  // Bytes left waiting, or a block held back, by an operation that never reached its final must
  // not run into the new one.
  clear_operation(state);
  const std::uint32_t started = key.method->init(key);
  // The object counts as active only if the token took the parameters, so after a failed start
  // skf_key_set can still load a key.
  state.active = started == SAR_OK;
  return started;
}

std::uint32_t skf_key_update_blocks(Key& key, Bytes in, std::uint8_t* out, std::uint32_t& out_length) {
  CipherState& state = *key.cipher;
  const std::uint32_t block = key.block_size();
  out_length = 0;
  if (in.empty()) return SAR_OK;
  const std::size_t buffered = state.buffered;
  // Fewer than a block of bytes ever waits: input that completes a block exactly passes this test
  // and is ciphered at once.
  if (buffered + in.size() < block) {
    std::ranges::copy(in, state.block.span().begin() + static_cast<std::ptrdiff_t>(buffered));
    state.buffered += static_cast<std::uint32_t>(in.size());
    return SAR_OK;
  }
  // The input is the rest of the waiting block, whole blocks, and a new remainder; the output is
  // the completed block, then the whole blocks.
  const std::size_t fill = buffered != 0 ? block - buffered : 0;
  // Example with a 16-byte block, 5 bytes waiting and 40 coming in: fill is 11, whole is 16, 13
  // bytes remain, and lead is 16. So 32 bytes are written and 13 wait. The test above ensures that
  // the input is at least `fill` long, so the subtraction cannot wrap.
  const std::size_t whole = (in.size() - fill) / block * block;
  const Bytes rest = in.subspan(fill + whole);
  const std::size_t lead = buffered != 0 ? block : 0;

  // Everything that the output could overwrite is read first, so that `out` may be in's buffer.
  SecretArray<kMaxBlock> tail;
  std::ranges::copy(rest, tail.span().begin());
  SecretArray<kMaxBlock> first;
  if (buffered != 0) {
    std::copy_n(state.block.data(), buffered, first.data());
    std::copy_n(in.data(), fill, first.data() + buffered);
    const MutableBytes first_block = first.span().first(block);
    // Ciphered in a local buffer and copied to `out` later, because writing it now could destroy
    // whole blocks of input that are not yet sent.
    if (const std::uint32_t failed = key.method->update(key, first_block, first_block)) return failed;
  }
  Bytes whole_in = in.subspan(fill, whole);
  const MutableBytes whole_out(out + lead, whole);
  // The test covers the output from `out` on, not just from whole_out, since the completed block
  // written at `out` can also land on unsent input. With nothing waiting and out equal to in, the
  // pointers match and no move is needed.
  if (whole != 0 && whole_in.data() != whole_out.data() && overlap(whole_in.data(), whole, out, lead + whole)) {
    // Ahead of its input the output would overwrite input not yet sent: move the input to where
    // its output goes, and cipher it in place.
    std::memmove(whole_out.data(), whole_in.data(), whole);
    whole_in = whole_out;
  }
  std::copy_n(first.data(), lead, out);
  if (whole != 0) {
    if (const std::uint32_t failed = key.method->update(key, whole_in, whole_out)) return failed;
  }
  // The waiting bytes are replaced only after both token calls have succeeded; an error return
  // leaves state.block and state.buffered as they were.
  std::ranges::copy(tail.span().first(rest.size()), state.block.span().begin());
  state.buffered = static_cast<std::uint32_t>(rest.size());
  out_length = static_cast<std::uint32_t>(lead + whole);
  return SAR_OK;
}

std::uint32_t skf_key_enc_final(Key& key, std::uint8_t* out, std::uint32_t& out_length) {
  std::uint32_t length = 0;
  if (const std::uint32_t refused = final_length(key, length)) return refused;
  // Without `out` this is a size query: no padding is written and nothing is sent. Zero length
  // also ends here, as when CBC without padding has no bytes waiting.
  if (!out || length == 0) {
    out_length = length;
    return SAR_OK;
  }
  CipherState& state = *key.cipher;
  const std::uint32_t block = key.block_size();
  if (key.padding()) {
    // PKCS#7: a whole block of the pad value when nothing waits.
    const auto pad = static_cast<std::uint8_t>(block - state.buffered);
    // With 5 bytes waiting in a 16-byte block, bytes 5 to 15 become 0x0B. Since fewer than 16
    // bytes ever wait, the pad value is between 1 and the block size.
    std::fill(state.block.data() + state.buffered, state.block.data() + block, pad);
  }
  SecretArray<kMaxBlock> result;
  if (const std::uint32_t failed = cipher_block(key, result)) return failed;
  std::copy_n(result.data(), length, out);
  out_length = length;
  return SAR_OK;
}

// Padded decryption runs one block behind, because only the final can tell whether a block carries
// the padding. With 16-byte blocks, a first step of 16 bytes returns 0 and holds the block; a
// second step of 20 bytes returns 32, the held block and a new one, and leaves 4 bytes waiting.
std::uint32_t skf_key_dec_update(Key& key, Bytes in, std::uint8_t* out, std::uint32_t& out_length) {
  out_length = 0;
  if (in.empty()) return SAR_OK;
  if (!key.padding()) return skf_key_update_blocks(key, in, out, out_length);
  CipherState& state = *key.cipher;
  const std::uint32_t block = key.block_size();
  // A block held from the step before goes out first; it is written once the input is read.
  const std::uint32_t lead = state.held ? block : 0;
  std::uint32_t written = 0;
  // Writes after the place of the held block, so `out` needs room for that block as well as for
  // this step's blocks, including one that is taken back below.
  if (const std::uint32_t failed = skf_key_update_blocks(key, in, out + lead, written)) return failed;
  std::copy_n(state.held_block.data(), lead, out);
  std::uint32_t total = lead + written;
  // The last block may be the padded one: it waits for the next step or the final.
  state.held = block >= 2 && state.buffered == 0;
  if (state.held) {
    total -= block;
    std::copy_n(out + total, block, state.held_block.data());
    // The block already stands in the caller's buffer but is not counted in out_length. It is
    // erased there, so plaintext that may be padding does not show before the final has checked
    // it.
    secure_wipe({out + total, block});
  }
  out_length = total;
  return SAR_OK;
}

std::uint32_t skf_key_dec_final(Key& key, std::uint8_t* out, std::uint32_t& out_length) {
  std::uint32_t length = 0;
  if (const std::uint32_t refused = final_length(key, length)) return refused;
  if (!out || length == 0) {
    out_length = length;
    return SAR_OK;
  }
  if (key.padding()) {
    // The held block is already plaintext, so a padded final needs no token call; it copies what
    // precedes the padding.
    std::copy_n(key.cipher->held_block.data(), length, out);
  } else {
    SecretArray<kMaxBlock> result;
    if (const std::uint32_t failed = cipher_block(key, result)) return failed;
    std::copy_n(result.data(), length, out);
  }
  out_length = length;
  return SAR_OK;
}

std::uint32_t skf_key_update(Key& key, Bytes in, std::uint8_t* out, std::uint32_t& out_length) {
  if (const std::uint32_t missing = check_symmetric(key)) return missing;
  if (too_long(in)) return SAR_INDATALENERR;
  // The answer is an upper bound, not the exact length, and no state changes. The finals answer
  // their size queries exactly.
  if (!out) {
    out_length = static_cast<std::uint32_t>(in.size()) + kSizeQueryMargin;
    return SAR_OK;
  }
  return key.encrypting() ? skf_key_update_blocks(key, in, out, out_length)
                          : skf_key_dec_update(key, in, out, out_length);
}

std::uint32_t skf_key_final(Key& key, std::uint8_t* out, std::uint32_t& out_length) {
  if (const std::uint32_t missing = check_symmetric(key)) return missing;
  const std::uint32_t result =
      key.encrypting() ? skf_key_enc_final(key, out, out_length) : skf_key_dec_final(key, out, out_length);
  // Follows the final, which still reads the waiting and held blocks. A size query leaves them for
  // the real call; a call with a buffer ends the operation even if it failed.
  if (out) clear_operation(*key.cipher);
  return result;
}

// Update and final in one call. Bytes left waiting by earlier skf_key_update calls are part of the
// message: 5 waiting and 11 given make one whole 16-byte block and pass the length test.
std::uint32_t skf_key_crypt(Key& key, Bytes in, std::uint8_t* out, std::uint32_t& out_length) {
  if (const std::uint32_t missing = check_symmetric(key)) return missing;
  if (too_long(in)) return SAR_INDATALENERR;
  if (!out) {
    out_length = static_cast<std::uint32_t>(in.size()) + kSizeQueryMargin;
    return SAR_OK;
  }
  CipherState& state = *key.cipher;
  // A partial block that nothing pads would fail the final: no command is sent for it.
  if (needs_whole_blocks(key) && (state.buffered + in.size()) % key.block_size() != 0) {
    clear_operation(state);
    return SAR_INDATALENERR;
  }
  std::uint32_t written = 0;
  if (const std::uint32_t failed = skf_key_update(key, in, out, written)) return failed;
  std::uint32_t tail = 0;
  // The final writes right behind the update's output. Its pointer is not null, so it does real
  // work and clears the operation, and is not taken for a size query.
  const std::uint32_t ended = skf_key_final(key, out + written, tail);
  if (ended != SAR_OK) return ended;
  out_length = written + tail;
  return SAR_OK;
}

std::uint32_t skf_key_gen_session(Key& key) {
  if (!key.method || !key.method->generate || !key.fun) return SAR_OBJERR;
  key.key_length = kSessionKeyLength;
  const MutableBytes bytes = key.key.span().first(kSessionKeyLength);
  if (const std::uint32_t failed = key.method->generate(key, bytes)) return failed;
  // key.key ends up with the masked bytes, and these, not the device's raw output, are what
  // skf_key_set loads. XOR with a fixed mask keeps random bytes equally random.
  std::ranges::transform(bytes, settings::kSessionKeyMask, bytes.begin(), std::bit_xor<>{});
  return SAR_OK;
}

// ---- Asymmetric operations ----------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxModulus = 256;
constexpr std::size_t kMaxSignature = 1024;

bool is_rsa(const Key& key) { return key.method && key.method->family == family::kRsa; }

std::uint32_t check_asymmetric(const Key& key) {
  return key.method && key.method->transform && key.fun ? SAR_OK : SAR_OBJERR;
}

std::uint32_t transform(Key& key, std::uint32_t operation, Bytes in, std::uint8_t* out, std::uint32_t* out_length) {
  // The operation bits are replaced, not added, so that one object can sign and later decrypt
  // without carrying both operations; the other flags stay.
  key.flags = (key.flags & ~key_flag::kOperationMask) | operation;
  return key.method->transform(key, in, out, out_length);
}

// The key length of an RSA object as a block size, or none when it is not a modulus length.
std::optional<std::size_t> rsa_block_size(const Key& key) {
  // Lengths are in bytes, so this accepts moduli from 1024 to 2048 bits. The upper limit also
  // keeps a padded block within the kMaxModulus arrays of the callers.
  if (key.key_length < 128 || key.key_length > kMaxModulus) return std::nullopt;
  return key.key_length;
}

}  // namespace

std::uint32_t skf_key_export_pub(Key& key) {
  // A method without an export operation counts as success and leaves the object unchanged.
  if (!key.method || !key.method->export_key) return SAR_OK;
  key.flags = (key.flags & ~key_flag::kPrivatePart) | key_flag::kPublicPart;
  // The length is passed by address and starts out as the room allowed for the export. For RSA
  // objects the value left here later serves as the modulus length in rsa_block_size.
  key.key_length = kMaxModulus;
  return key.method->export_key(key, key.key.span().data(), &key.key_length);
}

std::uint32_t skf_key_sign(Key& key, std::uint32_t extra, Bytes data, std::uint8_t* signature,
                           std::uint32_t* signature_length) {
  if (const std::uint32_t missing = check_asymmetric(key)) return missing;
  key.flags |= extra;
  // Other families get the data unpadded. For RSA the host builds the full type 1 block, and the
  // token transforms k bytes.
  if (!is_rsa(key)) return transform(key, key_flag::kSign, data, signature, signature_length);
  const auto k = rsa_block_size(key);
  std::array<std::uint8_t, kMaxModulus> block{};
  // The order matters: `k` is tested before it is read, and the data size is limited to k, at most
  // 256, before it is narrowed to a signed 32-bit value.
  if (!k || data.size() > *k ||
      skf_pkcs1_pad_type1(block.data(), static_cast<std::uint32_t>(*k), data.data(),
                          static_cast<std::int32_t>(data.size())) != 0) {
    return SAR_INDATALENERR;
  }
  return transform(key, key_flag::kSign, Bytes(block).first(*k), signature, signature_length);
}

std::uint32_t skf_key_verify(Key& key, std::uint32_t extra, Bytes signature, Bytes data) {
  if (const std::uint32_t missing = check_asymmetric(key)) return missing;
  key.flags |= extra | key_flag::kSigningPair;
  // The transform takes the signature where an output would go.
  std::array<std::uint8_t, kMaxSignature> compared{};
  std::array<std::uint8_t, kMaxModulus> block{};
  Bytes input = data;
  if (is_rsa(key)) {
    const auto k = rsa_block_size(key);
    if (!k || signature.size() < *k) return SAR_INDATALENERR;
    signature = signature.first(*k);
    if (data.size() > *k || skf_pkcs1_pad_type1(block.data(), static_cast<std::uint32_t>(*k), data.data(),
                                                static_cast<std::int32_t>(data.size())) != 0) {
      return SAR_INDATALENERR;
    }
    input = Bytes(block).first(*k);
  }
  // Bounds the copy into `compared`. It matters for the families other than RSA, whose signature
  // length has not been limited up to here.
  if (signature.size() > compared.size()) return SAR_INDATALENERR;
  std::ranges::copy(signature, compared.begin());
  auto length = static_cast<std::uint32_t>(signature.size());
  return transform(key, key_flag::kVerify, input, compared.data(), &length);
}

std::uint32_t skf_key_pub_encrypt(Key& key, std::uint32_t extra, Bytes in, std::uint8_t* out,
                                  std::uint32_t* out_length) {
  if (const std::uint32_t missing = check_asymmetric(key)) return missing;
  key.flags |= extra;
  if (!is_rsa(key)) return transform(key, key_flag::kPublicEncrypt, in, out, out_length);
  const auto k = rsa_block_size(key);
  // Type 2 padding takes at least 11 bytes: 00 02, eight nonzero random bytes and a 00 separator.
  // With k = 128 the longest message is 117 bytes, with k = 256 it is 245.
  if (!k || in.size() + 11 > *k) return SAR_INDATALENERR;
  SecretArray<kMaxModulus> block;
  if (skf_pkcs1_pad_type2(block.span().data(), static_cast<std::uint32_t>(*k), in.data(),
                          static_cast<std::int32_t>(in.size())) != 0) {
    return SAR_FAIL;
  }
  return transform(key, key_flag::kPublicEncrypt, Bytes(block.span()).first(*k), out, out_length);
}

std::uint32_t skf_key_pub_raw(Key& key, std::uint32_t extra, Bytes in, std::uint8_t* out, std::uint32_t* out_length) {
  if (const std::uint32_t missing = check_asymmetric(key)) return missing;
  key.flags |= extra;
  // Unlike skf_key_pub_encrypt this adds no padding: an RSA caller supplies the complete block of
  // k bytes.
  if (is_rsa(key)) {
    const auto k = rsa_block_size(key);
    if (!k || in.size() < *k) return SAR_INDATALENERR;
    in = in.first(*k);
  }
  return transform(key, key_flag::kPublicEncrypt, in, out, out_length);
}

std::uint32_t skf_key_pri_decrypt(Key& key, std::uint32_t extra, Bytes in, std::uint8_t* out, std::uint32_t* out_length,
                                  bool unpad) {
  if (const std::uint32_t missing = check_asymmetric(key)) return missing;
  // Here a null `out` is an error and not a size query, because the unpadding works inside the
  // caller's buffer.
  if (!out || !out_length) return SAR_INVALIDPARAMERR;
  key.flags |= extra;
  if (const std::uint32_t failed = transform(key, key_flag::kPrivateDecrypt, in, out, out_length)) return failed;
  if (!unpad || !is_rsa(key)) return SAR_OK;
  const std::uint32_t block_length = *out_length;
  // Source and destination are both `out`. The padded block length is saved beforehand, because
  // the wipe below needs it after the message has moved to the front.
  const std::int32_t message = skf_pkcs1_unpad_type2(out, static_cast<std::int32_t>(block_length), out, block_length);
  const std::uint32_t kept = message > 0 ? static_cast<std::uint32_t>(message) : 0;
  secure_wipe({out + kept, block_length - kept});  // the rest of the block
  *out_length = kept;
  // A result of zero or less is reported as a padding error; by then the whole block has been
  // wiped and the length set to 0.
  return message > 0 ? SAR_OK : SAR_DECRYPTPADERR;
}

std::uint32_t skf_key_import(Key& key, std::uint32_t extra, Bytes source) {
  if (!key.method || !key.method->import || !key.fun) return SAR_OBJERR;
  key.flags |= extra;
  if (const std::uint32_t failed = key.method->import(key, source)) return failed;
  // Stays in force only for a container key whose method has no export operation. Otherwise
  // skf_key_export_pub or the copy below sets the length again.
  key.key_length = kMaxModulus;
  // For a container key the object keeps the exported public part instead of the source. For
  // others it keeps the source bytes, cut to the size of key.key.
  if ((key.flags & key_flag::kContainerKey) != 0) return skf_key_export_pub(key);
  const Bytes kept = source.first(std::min(source.size(), key.key.size()));
  std::ranges::copy(kept, key.key.span().begin());
  key.key_length = static_cast<std::uint32_t>(kept.size());
  return SAR_OK;
}

std::uint32_t skf_key_generate(Key& key, MutableBytes out) {
  if (!key.method || !key.method->generate || !key.fun) return SAR_OBJERR;
  // Set before the call so that the generate method finds both halves of the pair marked in the
  // flag word.
  key.flags |= key_flag::kBothParts;
  return key.method->generate(key, out);
}

std::uint32_t skf_key_clone(Key& destination, const Key& source) {
  // The clone shares the token key but has its own copy of the cipher state, so both can go on
  // from the same point. The serial is deliberately not copied: it differs from the token key's
  // recorded user, which makes sym_update send the clone's own chaining value before it ciphers.
  // With equal serials the two would mix their chains.
  if (!source.method) return SAR_OBJERR;
  destination.flags = source.flags & ~(0x1u | key_flag::kApplicationKey);
  destination.key_length = source.key_length;
  destination.key = source.key;
  destination.token_key = source.token_key;
  destination.device = source.device;
  destination.fun = source.fun;
  destination.method = source.method;
  destination.cipher = source.cipher;
  destination.last_mac_block = source.last_mac_block;
  return SAR_OK;
}

std::uint32_t skf_key_free(Key& key) {
  // Gives up only this object's reference; a clone can go on using the token key. With method and
  // cipher gone too, the checks at the start of the later operations refuse this object.
  key.token_key.reset();
  key.method = nullptr;
  key.cipher.reset();
  secure_wipe(key.key.span());
  key.key_length = 0;
  return SAR_OK;
}

std::optional<SessionAlgorithm> skf_session_algorithm(std::uint32_t algorithm) {
  struct Family {
    std::uint32_t base;  // the id without its mode bits
    std::uint32_t family;
    std::uint32_t key_length;
    bool full_modes;  // CFB and OFB too
  };
  static constexpr std::array kFamilies{Family{0x100, family::kSm1, 32, true}, Family{0x400, family::kSm4, 16, true},
                                        Family{0x80000100, family::kDes, 8, false},
                                        Family{0x80000200, family::kAes, 16, true}};
  for (const Family& each : kFamilies) {
    // The base must match in full and the low byte must be one of the listed modes. 0x402 gives
    // SM4 in CBC with 16 key bytes; 0x80000104 gives nothing, since DES has no CFB here. SSF33 and
    // SM6 are not in the table.
    if ((algorithm & ~0xFFu) != each.base) continue;
    std::uint32_t mode = 0;
    switch (algorithm & 0xFFu) {
      case 0x01: mode = key_flag::kEcb; break;
      case 0x02:
      case 0x10: mode = key_flag::kCbc; break;  // a MAC key ciphers in CBC
      case 0x04: mode = each.full_modes ? key_flag::kCfb : 0; break;
      case 0x08: mode = each.full_modes ? key_flag::kOfb : 0; break;
      default: break;
    }
    if (mode == 0) return std::nullopt;
    return SessionAlgorithm{each.family | mode, each.key_length};
  }
  return std::nullopt;
}

std::uint32_t skf_session_key_bytes(const Key& key) {
  // Counts the key bytes proper. SM1 is 16 here but 32 in skf_session_algorithm, where the 16 zero
  // bytes that skf_key_set appends are included.
  switch (key.method ? key.method->family : 0) {
    case family::kDes: return 8;
    case family::kAes:
    case family::kSm1:
    case family::kSm4: return 16;
    default: return 0;
  }
}

std::uint32_t skf_register(std::shared_ptr<CryptoObject> object, std::uint32_t& handle) {
  // Without the layer's object lists there is nowhere to keep the object, and `handle` is left
  // unwritten.
  if (!g_layer.lists) return SAR_FAIL;
  return skf_kvr_to_sar(g_layer.lists->table<CryptoObject>().add(std::move(object), &handle));
}

// ---- Hash objects ----------------------------------------------------------------------------------

namespace {

std::uint32_t hash_m_init(Hash& hash) {
  return skf_kvr_to_sar(hash.fun->KV_HASH_Init(hash.device, hash.method->hash_word, nullptr, 0, nullptr, &hash.hash));
}

std::uint32_t hash_m_update(Hash& hash, Bytes data) {
  return skf_kvr_to_sar(hash.fun->KV_HASH_UpdateEntry(hash.hash, data.data(), static_cast<std::uint32_t>(data.size())));
}

std::uint32_t hash_m_final(Hash& hash) {
  const std::uint32_t result = skf_kvr_to_sar(hash.fun->KV_HASH_FinalEntry(hash.hash, hash.digest.data()));
  hash.hash = 0;  // the final ends the token's hash whatever it answers
  return result;
}

// The first number is the word passed to KV_HASH_Init to select the algorithm, the second the
// digest length in bytes. The three records share the same operations.
constexpr HashMethod kSm3Method{0, 32, "SM3", hash_m_init, hash_m_update, hash_m_final};
constexpr HashMethod kSha1Method{0x200000, 20, "SHA1", hash_m_init, hash_m_update, hash_m_final};
constexpr HashMethod kSha256Method{0x400000, 32, "SHA256", hash_m_init, hash_m_update, hash_m_final};

std::uint32_t check_hash(const Hash& hash) { return hash.fun && hash.method ? SAR_OK : SAR_HASHOBJERR; }

}  // namespace

const HashMethod& skf_hash_method_sm3() { return kSm3Method; }
const HashMethod& skf_hash_method_sha1() { return kSha1Method; }
const HashMethod& skf_hash_method_sha256() { return kSha256Method; }

// Releases a token hash that never reached its final. After a final the handle is already 0, so it
// is not freed twice.
Hash::~Hash() { skf_hash_free(*this); }

std::uint32_t skf_hash_new(Hash& hash, std::uint32_t algorithm, std::uint32_t device) {
  switch (algorithm) {
    case 1: hash.method = &kSm3Method; break;
    case 2: hash.method = &kSha1Method; break;
    case 4: hash.method = &kSha256Method; break;
    default: return SAR_HASHNOTEQUALERR;
  }
  hash.fun = layer_functions();
  if (!hash.fun) return SAR_MEMORYERR;
  hash.device = device;
  return SAR_OK;
}

std::uint32_t skf_hash_init(Hash& hash) {
  if (const std::uint32_t missing = check_hash(hash)) return missing;
  // Starting again in the middle of a hash first gives back the old token handle, which the new
  // init would overwrite.
  if (hash.hash != 0) static_cast<void>(KV_HASH_Free(hash.hash));
  // Cleared before the init, so that a failed start leaves no freed handle behind for the
  // destructor to release again.
  hash.hash = 0;
  hash.finished = false;
  return hash.method->init(hash);
}

std::uint32_t skf_hash_update(Hash& hash, Bytes data) {
  if (const std::uint32_t missing = check_hash(hash)) return missing;
  return hash.method->update(hash, data);
}

std::uint32_t skf_hash_final(Hash& hash) {
  if (const std::uint32_t missing = check_hash(hash)) return missing;
  // A repeated final succeeds with the digest already stored in the object; the token's handle is
  // gone by then and cannot be asked again.
  if (hash.finished) return SAR_OK;
  // Only a digest that the token gave finishes the object: a failed final is not a digest.
  const std::uint32_t result = hash.method->final(hash);
  hash.finished = result == SAR_OK;
  return result;
}

std::uint32_t skf_hash_free(Hash& hash) {
  if (hash.hash != 0) static_cast<void>(KV_HASH_Free(hash.hash));
  hash.hash = 0;
  return SAR_OK;
}

// ---- Agreement objects -----------------------------------------------------------------------------

std::uint32_t skf_agree_new(Agreement& agreement, std::uint32_t session_algorithm, std::uint32_t key_bits,
                            std::uint32_t device) {
  agreement.fun = layer_functions();
  if (!agreement.fun) return SAR_MEMORYERR;
  // With session algorithm 0 the object gets neither a session key nor key material.
  if (session_algorithm != 0) {
    agreement.session_key.emplace();
    if (skf_key_new(*agreement.session_key, session_algorithm, device) != SAR_OK) {
      // Removes the half-built session key, so that a later test of the optional does not take it
      // for a usable one.
      agreement.session_key.reset();
      return SAR_INVALIDPARAMERR;
    }
    try {
      // Room for three keys of the given size: 128 key bits give 3 * 16 = 48 bytes.
      agreement.key_material.assign(std::size_t{3} * (key_bits / 8), 0);
    } catch (const std::bad_alloc&) {
      skf_agree_free(agreement);
      return SAR_MEMORYERR;
    }
  }
  agreement.device = device;
  agreement.method = &skf_method_sm2_wrap();
  return SAR_OK;
}

std::uint32_t skf_agree_free(Agreement& agreement) {
  agreement.key_material.clear();
  agreement.key_material.shrink_to_fit();
  secure_wipe(agreement.z.span());
  // Destroys the session key object and with it the object's reference to any token key. The
  // fields handled here may be empty, so skf_agree_new can call this on a partly built object.
  agreement.session_key.reset();
  agreement.container = 0;
  agreement.device = 0;
  return SAR_OK;
}

}  // namespace skf::api
