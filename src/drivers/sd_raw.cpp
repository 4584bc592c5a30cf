#include "drivers/sd_raw.hpp"

#include <array>

#include "drivers/pass_through.hpp"

namespace skf::drivers {

namespace {

// The sector the card's firmware watches: logical block 1024.
constexpr std::uint32_t kMailboxBlock = 1024;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;

// WRITE(10) or READ(10): the block address big-endian at bytes 2 to 5, the count at 7 and 8.
CommandBlock sector_command_block(bool write, std::uint8_t sectors) {
  CommandBlock block{};
  block[0] = write ? kWrite10 : kRead10;
  block[2] = static_cast<std::uint8_t>(kMailboxBlock >> 24);
  block[3] = static_cast<std::uint8_t>(kMailboxBlock >> 16);
  block[4] = static_cast<std::uint8_t>(kMailboxBlock >> 8);
  block[5] = static_cast<std::uint8_t>(kMailboxBlock);
  block[7] = 0;
  block[8] = sectors;
  return block;
}

constexpr PassThroughKind kSdRaw{
    .mutex_prefix = "Global\\KORVEL_DEVICE_SD_",
    .drive_type = platform::DriveType::Removable,
    .upper_case_names = true,
    .identity_check = false,
    .command_block = sector_command_block,
    .lock_volume_for_writes = true,
};

constexpr std::array<std::uint8_t, 2> kAcceptedTypes{KV_DRV_SD_FILE, KV_DRV_SD_RAW};

}  // namespace

const KV_DRV_METH kSdRawMethods{
    .CreateDrv = KV_SDS_Create,
    .EnumDev = KV_SDS_Enum,
    .OpenDev = KV_SDS_Open,
    .CreateDrvW = KV_SDS_Create,
    .EnumDevW = KV_SDS_EnumW,
    .OpenDevW = KV_SDS_OpenW,
    .CloseDev = KV_SDS_Close,
    .SendData = KV_SDS_Send,
    .RecvData = KV_SDS_Recv,
    .TransmitData = nullptr,
    .DestroyDrv = KV_SDS_Destroy,
    .LockDev = KV_DRV_Lock,
    .UnlockDev = KV_DRV_Unlock,
    .FreeMem = KV_DRV_FreeMem,
    .SetDevRes = nullptr,
};

}  // namespace skf::drivers

using skf::drivers::kSdRaw;

std::uint32_t KV_SDS_Create(const KV_DRV_PARAM* param, KV_DRV_CTX** context) {
  return skf::drivers::create_driver<skf::drivers::DriverPrivate>(param, context, skf::drivers::kAcceptedTypes);
}

std::uint32_t KV_SDS_Enum(KV_DRV_CTX* context, char** list) {
  return skf::drivers::pass_through_enumerate(kSdRaw, context, list, KV_SDS_Open);
}

std::uint32_t KV_SDS_EnumW(KV_DRV_CTX* context, wchar_t** list) {
  return skf::drivers::pass_through_enumerate(kSdRaw, context, list, KV_SDS_OpenW);
}

std::uint32_t KV_SDS_Open(KV_DRV_CTX* context, const char* name) {
  return skf::drivers::pass_through_open(kSdRaw, context, name, KV_SDS_Send, KV_SDS_Recv);
}

std::uint32_t KV_SDS_OpenW(KV_DRV_CTX* context, const wchar_t* name) {
  return skf::drivers::pass_through_open(kSdRaw, context, name, KV_SDS_Send, KV_SDS_Recv);
}

void KV_SDS_Close(KV_DRV_CTX* context) { skf::drivers::pass_through_close(context); }

std::uint32_t KV_SDS_Send(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length) {
  return skf::drivers::pass_through_send(kSdRaw, context, data, length);
}

std::uint32_t KV_SDS_Recv(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) {
  return skf::drivers::pass_through_receive(kSdRaw, context, buffer, length, count);
}

void KV_SDS_Destroy(KV_DRV_CTX* context) { KV_DRV_Destroy(context, KV_SDS_Close); }
