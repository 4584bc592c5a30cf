// The token's file system: the master file, directories and elementary files; select with its
// control information, create from templates, delete, list, label and erase. The rights bytes
// are kept as given; a byte XY lets a command through while the token holds a security level
// from X to Y (0x0F: anyone, 0x11: device authenticated, 0x23: user, 0x45: administrator,
// 0xF0: nobody). A directory's first byte guards creating directories in it, its second byte
// deleting them and its third creating files; a file's third byte guards deleting it.
#include <algorithm>

#include "sim/core.hpp"

namespace sim {

namespace {

constexpr std::size_t kNameMax = 64;
constexpr std::size_t kDirectoryFcp = 82;
constexpr std::size_t kFileFcp = 96;
constexpr std::array<std::uint8_t, 9> kFileTypes{0x01, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x27, 0x57};

Bytes fcp(const Node& node) {
  Bytes out(node.directory() ? kDirectoryFcp : kFileFcp, 0);
  out[4] = node.type;
  out[7] = static_cast<std::uint8_t>(node.fid);  // file ids and sizes of the FCP are little-endian
  out[8] = static_cast<std::uint8_t>(node.fid >> 8);
  if (node.directory()) {
    std::copy(node.rights.begin(), node.rights.end(), out.begin() + 11);
    std::copy(node.name.begin(), node.name.end(), out.begin() + 18);
  } else {
    out[11] = node.rights[0];
    out[12] = node.rights[1];
    out[17] = static_cast<std::uint8_t>(node.size);
    out[18] = static_cast<std::uint8_t>(node.size >> 8);
    std::copy(node.name.begin(), node.name.end(), out.begin() + 32);
  }
  return out;
}

Node* child(const Node& parent, auto&& match) {
  const auto found = std::find_if(parent.children.begin(), parent.children.end(),
                                  [&](const std::unique_ptr<Node>& node) { return match(*node); });
  return found == parent.children.end() ? nullptr : found->get();
}

bool is_key_file(const Node& node) { return node.fid == kKeyFile && node.type == kKeyFileType; }

bool holds_pin(const Node& directory) {
  const Node* keys = child(directory, is_key_file);
  return keys && (keys->records.contains(record::kUserPin) || keys->records.contains(record::kAdminPin));
}

bool inside(const Node* node, const Node* root) {
  for (; node; node = node->parent) {
    if (node == root) return true;
  }
  return false;
}

std::uint32_t subtree_bytes(const Node& node) {
  std::uint32_t total = node.size;
  for (const auto& c : node.children) total += subtree_bytes(*c);
  return total;
}

// What a select names: file ids, or a name.
struct Target {
  std::vector<std::uint16_t> ids;
  std::string name;
};

}  // namespace

void Token::Core::build_file_system() {
  mf.reset();
  used_bytes = 0;
  fingerprints.clear();
  finger_values.clear();
  if (p.blank) return;
  mf = make_node(kMasterFile, kDirectoryType, {0x11, 0x11, 0x0F, 0x0F}, p.label.substr(0, kNameMax));
  auto keys = make_node(kKeyFile, kKeyFileType, {0x0F, 0x0F, 0x0F, 0x0F}, "Tolmar ISF", 256);
  const Bytes derived = derived_key();
  keys->records[record::kDerived] = KeyRecord{.key_type = 0,
                                              .rights = 0x0F,
                                              .use = 0,
                                              .max_tries = 6,
                                              .tries = 6,
                                              .key = Bytes(derived.begin(), derived.begin() + 8)};
  keys->records[record::kDeviceKey] = KeyRecord{.key_type = 0x12,
                                                .rights = 0x11,
                                                .use = 1,
                                                .max_tries = p.device_key_tries,
                                                .tries = p.device_key_tries,
                                                .key = p.device_key};
  keys->parent = mf.get();
  used_bytes = keys->size;
  mf->children.push_back(std::move(keys));
}

void Token::Core::reset_volatile() {
  current = mf.get();
  current_file = nullptr;
  auth_challenge.clear();
  mac_challenge.clear();
  device_authenticated = false;
  pin_levels.clear();
}

Node* Token::Core::application_of(Node* directory) const {
  while (directory && directory->parent && directory->parent != mf.get()) directory = directory->parent;
  return directory && directory->parent == mf.get() ? directory : nullptr;
}

Node* Token::Core::key_file(Node* directory) const {
  if (!directory) return nullptr;
  return child(*directory, is_key_file);
}

bool Token::Core::permits(std::uint8_t rights, std::optional<std::uint8_t> granted) const {
  const auto holds = [&](unsigned level) { return (rights >> 4) <= level && level <= (rights & 0x0F); };
  if (holds(0) || (device_authenticated && holds(1)) || (granted && holds(*granted))) return true;
  const auto pin = pin_levels.find(application_of(current));
  return pin != pin_levels.end() && holds(pin->second);
}

Reply Token::Core::select(Request& r) {
  if (r.p2 > 1) return status(sw::kBadP1P2);
  const bool ids = r.p1 != 4 && r.p1 != 5;
  // With its control information asked for, the length field is the answer's length and the
  // data ends where the zeros after it begin (anything after them is too much); otherwise the
  // length field is the data length.
  View data;
  if (r.p2 == 1) {
    r.expected = r.length;
    if (r.length == 0) return status(sw::kWrongLength);
    std::size_t end = 0;
    if (ids) {
      const std::size_t most = (r.p1 == 0 || r.p1 == 1) ? 2 : r.p1 == 3 ? 0 : 16;
      while (end + 2 <= std::min(most, r.body.size()) && (r.body[end] | r.body[end + 1]) != 0) end += 2;
    } else {
      while (end < std::min(kNameMax, r.body.size()) && r.body[end] != 0) ++end;
    }
    if (!r.blank_from(end)) return status(sw::kWrongLength);
    data = r.body.first(end);
    r.data_length = static_cast<std::uint32_t>(end);
  } else {
    const auto given = r.data();
    if (!given) return status(sw::kWrongLength);
    data = *given;
  }
  Target target;
  if (ids) {
    if (data.size() % 2 != 0) return status(sw::kWrongLength);
    for (std::size_t at = 0; at < data.size(); at += 2) target.ids.push_back(get_u16(data, at, p.order));
  } else {
    if (data.empty() || data.size() > kNameMax) return status(sw::kWrongLength);
    target.name.assign(data.begin(), data.end());
  }
  const std::size_t count = target.ids.size();
  if (((r.p1 == 0 || r.p1 == 1) && count != 1) || (r.p1 == 3 && count != 0) ||
      ((r.p1 == 8 || r.p1 == 9) && count == 0)) {
    return status(sw::kWrongLength);
  }
  if (!mf) return status(sw::kNotFound);

  Node* found = nullptr;
  switch (r.p1) {
    case 0: {
      const std::uint16_t id = target.ids[0];
      found = id == kMasterFile ? mf.get() : child(*current, [&](const Node& n) { return n.fid == id; });
      if (!found && current->fid == id) found = current;
      break;
    }
    case 1: found = child(*current, [&](const Node& n) { return n.directory() && n.fid == target.ids[0]; }); break;
    case 3: found = current->parent; break;
    case 4: found = child(*current, [&](const Node& n) { return n.directory() && n.name == target.name; }); break;
    case 5: found = child(*current, [&](const Node& n) { return !n.directory() && n.name == target.name; }); break;
    case 8:
    case 9: {
      found = r.p1 == 8 ? mf.get() : current;
      for (const std::uint16_t id : target.ids) {
        if (!found || !found->directory()) return status(sw::kNotFound);
        found = child(*found, [&](const Node& n) { return n.fid == id; });
      }
      break;
    }
    default: return status(sw::kBadP1P2);
  }
  if (!found) return status(sw::kNotFound);
  if (found->directory()) {
    current = found;
    current_file = nullptr;
  } else {
    current = found->parent;
    current_file = found;
  }
  return r.p2 == 1 ? Reply{sw::kOk, fcp(*found)} : status(sw::kOk);
}

Reply Token::Core::create(Request& r) {
  const auto given = r.data();
  if (!given) return status(sw::kWrongLength);
  View data = *given;
  std::optional<std::uint8_t> granted;
  if (const auto refusal = take_code(r, data, granted)) return status(*refusal);
  if (data.size() < 8) return status(sw::kWrongLength);
  const auto fid = static_cast<std::uint16_t>((r.p1 << 8) | r.p2);
  const bool directory = data[0] == kDirectoryType;
  const std::uint16_t name_length = get_u16(data, 6, p.order);
  const std::size_t head = directory ? 8 : 32;
  if (name_length > kNameMax || data.size() != head + name_length) return status(sw::kWrongLength);
  if (fid == 0 || fid == 0xFFFF) return status(sw::kBadP1P2);
  auto node = make_node(fid, data[0], {data[1], data[2], data[3], data[4]}, std::string(data.begin() + 8, data.end()));
  node->flag = data[5];
  if (!directory) {
    const bool known = std::find(kFileTypes.begin(), kFileTypes.end(), data[0]) != kFileTypes.end();
    if (!known || !std::all_of(data.begin() + 16, data.begin() + 32, [](std::uint8_t b) { return b == 0; })) {
      return status(sw::kBadData);
    }
    node->name.assign(data.begin() + 32, data.end());
    node->size = get_u32(data, 8, p.order);
  }
  if (!mf) {  // a blank token takes its master file first
    if (!directory || fid != kMasterFile) return status(sw::kNotFound);
    mf = std::move(node);
    reset_volatile();
    return status(sw::kOk);
  }
  if (fid == kMasterFile) return status(sw::kExists);
  Node& parent = *current;
  // Until its key file holds a PIN an application is being set up: its own files (the key file
  // first) are created under the right that created the application, not under its third byte.
  const bool setting_up = !directory && application_of(&parent) == &parent && !holds_pin(parent);
  const std::uint8_t rights = setting_up ? mf->rights[0] : parent.rights[directory ? 0 : 2];
  if (!permits(rights, granted)) return status(sw::kSecurity);
  const bool taken = child(parent, [&](const Node& n) {
    return n.fid == fid || (directory && n.directory() && !n.name.empty() && n.name == node->name);
  });
  if (taken) return status(sw::kExists);
  // A directory holds so many directories and, its key file aside, so many elementary files.
  const auto counted = [&](const Node& n) { return n.directory() == directory && !is_key_file(n); };
  const auto entries = std::count_if(parent.children.begin(), parent.children.end(),
                                     [&](const std::unique_ptr<Node>& c) { return counted(*c); });
  if ((counted(*node) && static_cast<std::size_t>(entries) >= p.files_per_directory) ||
      std::uint64_t{used_bytes} + node->size > p.total_bytes) {
    return status(sw::kNoSpace);
  }
  node->parent = &parent;
  used_bytes += node->size;
  Node* made = node.get();
  parent.children.push_back(std::move(node));
  if (directory) {
    current = made;
    current_file = nullptr;
  } else {
    current_file = made;
  }
  return status(sw::kOk);
}

Reply Token::Core::remove(Request& r) {
  if (r.p1 > 1 || (r.p2 != 2 && r.p2 != 3)) return status(sw::kBadP1P2);
  const auto given = r.data();
  if (!given) return status(sw::kWrongLength);
  View data = *given;
  std::optional<std::uint8_t> granted;
  if (const auto refusal = take_code(r, data, granted)) return status(*refusal);
  if (!mf) return status(sw::kNotFound);
  // Each target is looked up in the current directory when its turn comes, so that an id given
  // twice, or one inside a directory deleted before it, is no longer found.
  Node* const scope = current;
  bool scope_deleted = false;
  const auto erase = [&](Node* node) -> std::optional<std::uint16_t> {
    if (!node) return sw::kNotFound;
    if (node == mf.get()) return sw::kConditions;
    const std::uint8_t rights = node->directory() ? node->parent->rights[1] : node->rights[2];
    if (!permits(rights, granted)) return sw::kSecurity;
    Node* parent = node->parent;
    if (inside(current, node)) current = parent;
    if (inside(current_file, node)) current_file = nullptr;
    scope_deleted = scope_deleted || inside(scope, node);
    std::erase_if(pin_levels, [&](const auto& level) { return inside(level.first, node); });
    // The fingerprints and the value of a deleted application go with it.
    std::erase_if(fingerprints, [&](const auto& enrolled) { return inside(enrolled.first, node); });
    std::erase_if(finger_values, [&](const auto& value) { return inside(value.first, node); });
    used_bytes -= subtree_bytes(*node);
    std::erase_if(parent->children, [&](const std::unique_ptr<Node>& c) { return c.get() == node; });
    return std::nullopt;
  };
  if (r.p1 == 0) {  // by file ids
    if (data.empty() || data.size() % 2 != 0) return status(sw::kWrongLength);
    for (std::size_t at = 0; at < data.size(); at += 2) {
      const std::uint16_t id = get_u16(data, at, p.order);
      Node* node = nullptr;
      if (!scope_deleted) {
        node = child(*scope, [&](const Node& n) { return n.fid == id; });
        if (!node && scope->fid == id) node = scope;
      }
      if (const auto refusal = erase(node)) return status(*refusal);
    }
    return status(sw::kOk);
  }
  // By name: P2 2 a directory, P2 3 a file.
  if (data.empty() || data.size() > kNameMax) return status(sw::kWrongLength);
  const std::string name(data.begin(), data.end());
  const bool directory = r.p2 == 2;
  if (const auto refusal =
          erase(child(*scope, [&](const Node& n) { return n.directory() == directory && n.name == name; }))) {
    return status(*refusal);
  }
  return status(sw::kOk);
}

Reply Token::Core::list(Request& r) {
  // P1 0 lists directories, P1 1 files; P2 bit 0 adds names, bit 4 asks for the second listing.
  if (r.p1 > 1 || (r.p2 & ~0x11) != 0) return status(sw::kBadP1P2);
  const std::uint32_t room = r.le().value_or(0);
  if (room == 0) return status(sw::kWrongLength);
  if (!mf) return status(sw::kNotFound);
  Reply reply;
  if (r.p2 & 0x10) return reply;  // this token keeps nothing that the second listing shows
  const bool named = (r.p2 & 0x01) != 0;
  const std::size_t entry = named ? 68 : 4;
  for (const auto& node : current->children) {
    if (node->directory() != (r.p1 == 0)) continue;
    if (reply.data.size() + entry > room) break;
    append_u16(reply.data, node->fid, p.order);
    reply.data.push_back(node->type);
    if (named) {
      reply.data.push_back(static_cast<std::uint8_t>(node->name.size()));
      reply.data.insert(reply.data.end(), node->name.begin(), node->name.end());
      reply.data.resize(reply.data.size() + kNameMax - node->name.size(), 0);
    } else {
      reply.data.push_back(0);
    }
  }
  return reply;
}

Reply Token::Core::set_label(Request& r) {
  if (r.p1 != 0 || r.p2 != 0) return status(sw::kBadP1P2);
  const auto data = r.data();
  if (!data || data->empty() || data->size() > kNameMax) return status(sw::kWrongLength);
  if (!mf) return status(sw::kNotFound);
  mf->name.assign(data->begin(), data->end());
  return status(sw::kOk);
}

Reply Token::Core::erase(Request& r) {
  if (r.p1 != p.erase_guard_p1 || r.p2 != p.erase_guard_p2) return status(sw::kBadP1P2);
  const auto data = r.data();
  if (!data || !data->empty()) return status(sw::kWrongLength);
  mf.reset();
  used_bytes = 0;
  reset_volatile();
  fingerprints.clear();
  finger_values.clear();
  return status(sw::kOk);
}

}  // namespace sim
