#include "drivers/cdrom.hpp"

#include <array>

#include "drivers/pass_through.hpp"

namespace skf::drivers {

namespace {

constexpr PassThroughKind kCdrom{
    .mutex_prefix = "Global\\KORVEL_DEVICE_CDROM_",
    .drive_type = platform::DriveType::CdRom,
    .upper_case_names = false,
    .identity_check = true,
    .command_block = vendor_command_block,
    .lock_volume_for_writes = true,
};

constexpr std::array<std::uint8_t, 1> kAcceptedTypes{KV_DRV_CDROM};

}  // namespace

const KV_DRV_METH kCdromMethods{
    .CreateDrv = KV_CDROM_Create,
    .EnumDev = KV_CDROM_Enum,
    .OpenDev = KV_CDROM_Open,
    .CreateDrvW = KV_CDROM_Create,
    .EnumDevW = KV_CDROM_EnumW,
    .OpenDevW = KV_CDROM_OpenW,
    .CloseDev = KV_CDROM_Close,
    .SendData = KV_CDROM_Send,
    .RecvData = KV_CDROM_Recv,
    .TransmitData = nullptr,
    .DestroyDrv = KV_CDROM_Destroy,
    .LockDev = KV_DRV_Lock,
    .UnlockDev = KV_DRV_Unlock,
    .FreeMem = KV_DRV_FreeMem,
    .SetDevRes = nullptr,
};

}  // namespace skf::drivers

using skf::drivers::kCdrom;

std::uint32_t KV_CDROM_Create(const KV_DRV_PARAM* param, KV_DRV_CTX** context) {
  return skf::drivers::create_driver<skf::drivers::DriverPrivate>(param, context, skf::drivers::kAcceptedTypes);
}

std::uint32_t KV_CDROM_Enum(KV_DRV_CTX* context, char** list) {
  return skf::drivers::pass_through_enumerate(kCdrom, context, list, KV_CDROM_Open);
}

std::uint32_t KV_CDROM_EnumW(KV_DRV_CTX* context, wchar_t** list) {
  return skf::drivers::pass_through_enumerate(kCdrom, context, list, KV_CDROM_OpenW);
}

std::uint32_t KV_CDROM_Open(KV_DRV_CTX* context, const char* name) {
  return skf::drivers::pass_through_open(kCdrom, context, name, KV_CDROM_Send, KV_CDROM_Recv);
}

std::uint32_t KV_CDROM_OpenW(KV_DRV_CTX* context, const wchar_t* name) {
  return skf::drivers::pass_through_open(kCdrom, context, name, KV_CDROM_Send, KV_CDROM_Recv);
}

void KV_CDROM_Close(KV_DRV_CTX* context) { skf::drivers::pass_through_close(context); }

std::uint32_t KV_CDROM_Send(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length) {
  return skf::drivers::pass_through_send(kCdrom, context, data, length);
}

std::uint32_t KV_CDROM_Recv(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) {
  return skf::drivers::pass_through_receive(kCdrom, context, buffer, length, count);
}

void KV_CDROM_Destroy(KV_DRV_CTX* context) { KV_DRV_Destroy(context, KV_CDROM_Close); }
