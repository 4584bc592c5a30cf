#include "sim/token.hpp"

#include "sim/core.hpp"

namespace sim {

Token::Core::Core(Personality personality) : p(std::move(personality)) {
  build_file_system();
  reset_volatile();
}

Token::Token(Personality personality) : core_(std::make_unique<Core>(std::move(personality))) {}
Token::~Token() = default;

const Personality& Token::personality() const { return core_->p; }  // fixed after construction

Trace Token::trace() const {
  const std::lock_guard lock(mutex_);
  return core_->trace;
}

void Token::clear_trace() {
  const std::lock_guard lock(mutex_);
  core_->trace.clear();
}

void Token::make_busy(unsigned answers) {
  const std::lock_guard lock(mutex_);
  core_->busy = answers;
}

void Token::corrupt_next(Corruption corruption) {
  const std::lock_guard lock(mutex_);
  core_->corruption = corruption;
}

void Token::set_unreachable(bool unreachable) {
  const std::lock_guard lock(mutex_);
  core_->unreachable = unreachable;
}

bool Token::unreachable() const {
  const std::lock_guard lock(mutex_);
  return core_->unreachable;
}

std::vector<std::vector<std::uint8_t>> Token::management_writes() const {
  const std::lock_guard lock(mutex_);
  return core_->management_writes;
}

unsigned Token::management_erases() const {
  const std::lock_guard lock(mutex_);
  return core_->management_erases;
}

std::uint8_t Token::device_parameter() const {
  const std::lock_guard lock(mutex_);
  return core_->device_parameter;
}

bool Token::device_authenticated() const {
  const std::lock_guard lock(mutex_);
  return core_->device_authenticated;
}

unsigned Token::device_key_tries() const {
  const std::lock_guard lock(mutex_);
  const KeyRecord* key = core_->device_key();
  return key ? key->tries : 0;
}

std::string Token::label() const {
  const std::lock_guard lock(mutex_);
  return core_->mf ? core_->mf->name : std::string{};
}

void Token::power_cycle() {
  const std::lock_guard lock(mutex_);
  core_->reset_volatile();
  core_->answer.clear();
  core_->busy = 0;
  core_->corruption.reset();
}

std::uint8_t Token::write(std::span<const std::uint8_t> data) {
  const std::lock_guard lock(mutex_);
  core_->take_block(data);
  return 0;
}

std::uint8_t Token::read(std::span<std::uint8_t> data) {
  const std::lock_guard lock(mutex_);
  core_->give_block(data);
  return 0;
}

}  // namespace sim
