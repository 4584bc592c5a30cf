#include "devlib/codec/profile.hpp"

#include <algorithm>

namespace skf::codec {

const CommandEntry* Profile::find(Command id) const {
  if (lookup == Lookup::ByPosition) {
    const u32 at = to_u32(id);
    return at < commands.size() ? &commands[at] : nullptr;
  }
  // Unsigned comparison of the ids: every u32 orders correctly, ids far above the table included.
  const auto row =
      std::ranges::lower_bound(commands, to_u32(id), {}, [](const CommandEntry& e) { return to_u32(e.id); });
  return row != commands.end() && row->id == id ? &*row : nullptr;
}

namespace {

u8 make_cla(ClaRule rule, u32 flags, const CommandEntry* entry) {
  const u8 entry_cla = entry != nullptr ? entry->cla : u8{0};
  switch (rule) {
    case ClaRule::Modifier: break;
    case ClaRule::ModifierOrEntry: return static_cast<u8>(cla_modifier(flags) | entry_cla);
    case ClaRule::EntryOrLow4: return static_cast<u8>(cla_modifier(flags & 0x0Fu) | entry_cla);
  }
  return cla_modifier(flags);
}

}  // namespace

u8 Profile::cla(u32 flags, Command id) const { return make_cla(cla_rule, flags, find(id)); }

u8 Profile::ins(Command id) const {
  const CommandEntry* entry = find(id);
  return entry != nullptr ? entry->ins : kMissing;
}

u8 Profile::p1(Command id, u32 word) const {
  const CommandEntry* entry = find(id);
  return entry != nullptr ? entry->p1(word) : kMissing;
}

u8 Profile::p2(Command id, u32 word) const {
  const CommandEntry* entry = find(id);
  return entry != nullptr ? entry->p2(word) : kMissing;
}

Header Profile::header(u32 flags, Command id, u32 p1_word, u32 p2_word) const {
  const CommandEntry* entry = find(id);
  const u8 cla_byte = make_cla(cla_rule, flags, entry);
  if (entry == nullptr) return {cla_byte, kMissing, kMissing, kMissing};
  return {cla_byte, entry->ins, entry->p1(p1_word), entry->p2(p2_word)};
}

const Profile* profile_for(u32 device_type) {
  switch (device_type & 0xFFFFu) {
    case 0x100:
    case 0x101:
    case 0x300:
    case 0x500: return &KV_PROFILE_Type100;
    case 0x102: return &KV_PROFILE_Type102;
    case 0x200:
    case 0x201:
    case 0x202: return &KV_PROFILE_Type200;
    case 0x203: return &KV_PROFILE_Type203;
    case 0x400:
    case 0x800:
    case 0x801:
    case 0x900:
    case 0xA00: return &KV_PROFILE_Type400;
    case 0x600: return &KV_PROFILE_Type600;
    case 0x700: return &KV_PROFILE_Type700;
    default: return nullptr;
  }
}

}  // namespace skf::codec
