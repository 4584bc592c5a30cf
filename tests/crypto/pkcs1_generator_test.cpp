// Type-2 padding with a scripted system generator. The test program supplies getrandom itself, so
// the platform layer's generator draws from the script. Native build only.
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/pkcs1.hpp"
#include "hex.hpp"

namespace {

struct Script {
  std::size_t zero_bytes = 0;     // bytes handed out as 0 before real ones
  int calls_before_failure = -1;  // -1: never fail
};
Script script;

}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) noexcept {
  if (script.calls_before_failure == 0) {
    errno = EIO;
    return -1;
  }
  if (script.calls_before_failure > 0) --script.calls_before_failure;
  const std::size_t zeros = std::min(length, script.zero_bytes);
  std::memset(buffer, 0, zeros);
  script.zero_bytes -= zeros;
  if (zeros == length) return static_cast<ssize_t>(length);
  const long got = syscall(SYS_getrandom, static_cast<char*>(buffer) + zeros, length - zeros, flags);
  return got < 0 ? -1 : static_cast<ssize_t>(zeros + static_cast<std::size_t>(got));
}

namespace skf::test {
namespace {

class Pkcs1Generator : public ::testing::Test {
 protected:
  void TearDown() override { script = {}; }
  const ByteVector data_ = hex("c0ffee");
  ByteVector block_ = ByteVector(64, 0xEE);
};

TEST_F(Pkcs1Generator, ZeroBytesAreRedrawn) {
  // The whole first draw comes back as zeros, and the first redraws too.
  script.zero_bytes = 58 + 5;
  ASSERT_EQ(skf_pkcs1_pad_type2(block_.data(), 64, data_.data(), 3), 0);
  EXPECT_EQ(std::count(block_.begin() + 2, block_.begin() + 60, 0), 0);
  EXPECT_EQ(block_[60], 0x00);
  EXPECT_EQ(ByteVector(block_.begin() + 61, block_.end()), data_);
}

TEST_F(Pkcs1Generator, AFailingGeneratorLeavesNoUsableBlock) {
  // Failing on the first draw, and on a redraw after a first draw that held zeros.
  for (const Script failure : {Script{0, 0}, Script{4, 3}}) {
    script = failure;
    block_.assign(64, 0xEE);
    EXPECT_EQ(skf_pkcs1_pad_type2(block_.data(), 64, data_.data(), 3), -1);
    EXPECT_EQ(block_, ByteVector(64, 0x00));
    ByteVector out(64);
    EXPECT_EQ(skf_pkcs1_unpad_type2(out.data(), 64, block_.data(), 64), -1);
  }
}

}  // namespace
}  // namespace skf::test
