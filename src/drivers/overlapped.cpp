#include "drivers/overlapped.hpp"

#include "drivers/mass_storage.hpp"
#include "drivers/pass_through.hpp"

namespace skf::drivers {

namespace {

// The drive of transport 18, and the same mutex for its letter: both drivers reach one token.
constexpr PassThroughKind kOverlapped{
    .mutex_prefix = "Global\\KORVEL_DEVICE_MS_",
    .drive_type = platform::DriveType::Removable,
    .upper_case_names = true,
    .identity_check = true,
    .command_block = vendor_command_block,
    .overlapped = true,
};

}  // namespace

const KV_DRV_METH kOverlappedMethods{
    .CreateDrv = KV_MS_Create,
    .EnumDev = KV_MSO_Enum,
    .OpenDev = KV_MSO_Open,
    .CreateDrvW = KV_MS_Create,
    .EnumDevW = KV_MSO_EnumW,
    .OpenDevW = KV_MSO_OpenW,
    .CloseDev = KV_MSO_Close,
    .SendData = KV_MSO_Send,
    .RecvData = KV_MSO_Recv,
    .TransmitData = nullptr,
    .DestroyDrv = KV_MSO_Destroy,
    .LockDev = KV_DRV_Lock,
    .UnlockDev = KV_DRV_Unlock,
    .FreeMem = KV_DRV_FreeMem,
    .SetDevRes = nullptr,
};

}  // namespace skf::drivers

using skf::drivers::kOverlapped;

std::uint32_t KV_MSO_Enum(KV_DRV_CTX* context, char** list) {
  return skf::drivers::pass_through_enumerate(kOverlapped, context, list, KV_MSO_Open);
}

std::uint32_t KV_MSO_EnumW(KV_DRV_CTX* context, wchar_t** list) {
  return skf::drivers::pass_through_enumerate(kOverlapped, context, list, KV_MSO_OpenW);
}

std::uint32_t KV_MSO_Open(KV_DRV_CTX* context, const char* name) {
  return skf::drivers::pass_through_open(kOverlapped, context, name, KV_MSO_Send, KV_MSO_Recv);
}

std::uint32_t KV_MSO_OpenW(KV_DRV_CTX* context, const wchar_t* name) {
  return skf::drivers::pass_through_open(kOverlapped, context, name, KV_MSO_Send, KV_MSO_Recv);
}

void KV_MSO_Close(KV_DRV_CTX* context) { skf::drivers::pass_through_close(context); }

std::uint32_t KV_MSO_Send(KV_DRV_CTX* context, const std::uint8_t* data, std::uint32_t length) {
  return skf::drivers::pass_through_send(kOverlapped, context, data, length);
}

std::uint32_t KV_MSO_Recv(KV_DRV_CTX* context, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) {
  return skf::drivers::pass_through_receive(kOverlapped, context, buffer, length, count);
}

void KV_MSO_Destroy(KV_DRV_CTX* context) { KV_DRV_Destroy(context, KV_MSO_Close); }
