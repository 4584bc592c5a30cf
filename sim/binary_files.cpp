// The data of binary files (type 0x01: data and certificate files), read and written at the
// offset that P1 (high byte) and P2 (low byte) give, in the current elementary file. A file's
// first rights byte guards reading it and its second writing it; an authentication code after
// the header, when the CLA asks for one, proves the PIN that the rights call for. Key files and
// key-pair files are never read or written this way.
#include <algorithm>

#include "sim/core.hpp"

namespace sim {

namespace {

constexpr std::uint8_t kBinaryType = 0x01;

std::uint32_t offset_of(const Request& r) { return (std::uint32_t{r.p1} << 8) | r.p2; }

}  // namespace

Reply Token::Core::read_binary(Request& r) {
  // The length field is the answer's length; the data is the code alone, if any.
  r.expected = r.length;
  const std::size_t given = (r.cla & kClaCodeBits) != 0 ? kCodeSize : 0;
  if (r.body.size() < given || !r.blank_from(given)) return status(sw::kWrongLength);
  r.data_length = static_cast<std::uint32_t>(given);
  View data = r.body.first(given);
  std::optional<std::uint8_t> granted;
  if (const auto refusal = take_code(r, data, granted)) return status(*refusal);
  if (r.length == 0 || r.length > r.max_data) return status(sw::kWrongLength);
  Node* file = current_file;
  if (!file) return status(sw::kNotFound);
  if (file->type != kBinaryType) return status(sw::kIncompatible);
  if (!permits(file->rights[0], granted)) return status(sw::kSecurity);
  const std::uint32_t offset = offset_of(r);
  if (offset > file->size) return status(sw::kBadP1P2);
  file->content.resize(file->size, 0);
  // Up to the end of the file: a short answer tells the host that it has read it all.
  const auto from = file->content.begin() + offset;
  return Reply{sw::kOk, Bytes(from, from + std::min(r.length, file->size - offset))};
}

Reply Token::Core::write_binary(Request& r) {
  const auto given = r.data();
  if (!given) return status(sw::kWrongLength);
  View data = *given;
  std::optional<std::uint8_t> granted;
  if (const auto refusal = take_code(r, data, granted)) return status(*refusal);
  if (data.empty()) return status(sw::kWrongLength);
  Node* file = current_file;
  if (!file) return status(sw::kNotFound);
  if (file->type != kBinaryType) return status(sw::kIncompatible);
  if (!permits(file->rights[1], granted)) return status(sw::kSecurity);
  const std::uint32_t offset = offset_of(r);
  if (offset > file->size) return status(sw::kBadP1P2);
  if (data.size() > file->size - offset) return status(sw::kFileFull);  // nothing is written then
  file->content.resize(file->size, 0);
  std::copy(data.begin(), data.end(), file->content.begin() + offset);
  return status(sw::kOk);
}

}  // namespace sim
