#include "drivers/mass_storage.hpp"

#include <array>

#include "drivers/pass_through.hpp"

namespace skf::drivers {

namespace {

constexpr PassThroughKind kMassStorage{
    .mutex_prefix = "Global\\KORVEL_DEVICE_MS_",
    .drive_type = platform::DriveType::Removable,
    .upper_case_names = true,
    .identity_check = true,
    .command_block = vendor_command_block,
};

constexpr std::array<std::uint8_t, 2> kAcceptedTypes{KV_DRV_MASS_STORAGE, KV_DRV_MASS_STORAGE_OVERLAPPED};

}  // namespace

const KV_DRV_METH kMassStorageMethods{
    .CreateDrv = KV_MS_Create,
    .EnumDev = KV_MS_Enum,
    .OpenDev = KV_MS_Open,
    .CreateDrvW = KV_MS_Create,
    .EnumDevW = KV_MS_EnumW,
    .OpenDevW = KV_MS_OpenW,
    .CloseDev = KV_MS_Close,
    .SendData = KV_MS_Send,
    .RecvData = KV_MS_Recv,
    .TransmitData = nullptr,
    .DestroyDrv = KV_MS_Destroy,
    .LockDev = KV_DRV_Lock,
    .UnlockDev = KV_DRV_Unlock,
    .FreeMem = KV_DRV_FreeMem,
    .SetDevRes = nullptr,
};

}  // namespace skf::drivers

using skf::drivers::kMassStorage;

std::uint32_t KV_MS_Create(const KV_DRV_PARAM* param, KV_DRV_CTX** context) {
  return skf::drivers::create_driver<skf::drivers::DriverPrivate>(param, context, skf::drivers::kAcceptedTypes);
}

std::uint32_t KV_MS_Enum(KV_DRV_CTX* context, char** list) {
  return skf::drivers::pass_through_enumerate(kMassStorage, context, list, KV_MS_Open);
}

std::uint32_t KV_MS_EnumW(KV_DRV_CTX* context, wchar_t** list) {
  return skf::drivers::pass_through_enumerate(kMassStorage, context, list, KV_MS_OpenW);
}

std::uint32_t KV_MS_Open(KV_DRV_CTX* context, const char* name) {
  return skf::drivers::pass_through_open(kMassStorage, context, name, KV_MS_Send, KV_MS_Recv);
}

std::uint32_t KV_MS_OpenW(KV_DRV_CTX* context, const wchar_t* name) {
  return skf::drivers::pass_through_open(kMassStorage, context, name, KV_MS_Send, KV_MS_Recv);
}

void KV_MS_Close(KV_DRV_CTX* context) { skf::drivers::pass_through_close(context); }

std::uint32_t KV_MS_Send(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length) {
  return skf::drivers::pass_through_send(kMassStorage, context, data, length);
}

std::uint32_t KV_MS_Recv(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) {
  return skf::drivers::pass_through_receive(kMassStorage, context, buffer, length, count);
}

void KV_MS_Destroy(KV_DRV_CTX* context) { KV_DRV_Destroy(context, KV_MS_Close); }

std::uint32_t KV_MS_Handshake(KV_DRV_CTX* context) { return KV_DRV_Handshake(context, KV_MS_Send, KV_MS_Recv); }
