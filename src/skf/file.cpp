// File exports: data files of an application, with a read right and a write right each. A file
// handle of the device library lives within one export call: every call opens the file by name
// again, under the device lock, and closes it before the lock is released.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/bytes.hpp"
#include "devlib/core/device.hpp"
#include "devlib/core/file.hpp"
#include "skf/application.hpp"

static_assert(sizeof(FILEATTRIBUTE) == 44 && offsetof(FILEATTRIBUTE, FileSize) == 32 &&
              offsetof(FILEATTRIBUTE, ReadRights) == 36 && offsetof(FILEATTRIBUTE, WriteRights) == 40);

namespace skf::api {

namespace {

constexpr std::size_t kMaxFileName = devlib::kMaxFileName;
// Offsets travel to the token as 16 bits: no file is made larger than they address.
constexpr std::uint32_t kMaxFileSize = devlib::kMaxFileSize;

// A name of 1 to 32 characters; never read past the 33rd byte.
bool name_fits(const char* name) {
  const std::size_t length = strnlen(name, kMaxFileName + 1);
  return length >= 1 && length <= kMaxFileName;
}

// The standard's right for a device access code. Codes other than the four of the table give the
// accounts whose bits they hold: the user's 2 and the administrator's 4.
std::uint32_t standard_right(std::uint32_t code) {
  switch (code) {
    case 0: return 0x00;
    case 2: return 0x10;
    case 4: return 0x01;
    case 7: return 0xFF;
    default: return ((code & 0x2) != 0 ? 0x10u : 0u) | ((code & 0x4) != 0 ? 0x01u : 0u);
  }
}

// One file of an application, opened for one call. Letting go closes a handle still open.
class File {
 public:
  explicit File(const Application& app) : application_(app.application), fun_(app.fun) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (handle_ != 0) fun_->KV_LIB_CloseHandle(handle_);
  }

  [[nodiscard]] const KV_FILE_RECORD& record() const { return record_; }

  std::uint32_t create(const char* name, std::uint32_t size, std::uint32_t read, std::uint32_t write) {
    if (!name_fits(name)) return SAR_NAMELENERR;
    const std::int32_t read_code = skf_access_code(read);
    if (read_code < 0) return SAR_INVALIDPARAMERR;
    const std::int32_t write_code = skf_access_code(write);
    if (write_code < 0) return SAR_INVALIDPARAMERR;
    record_ = {};
    record_.rights = static_cast<std::uint32_t>(read_code) | (static_cast<std::uint32_t>(write_code) << 4);
    record_.size = size;
    std::memcpy(record_.name, name, strnlen(name, kMaxFileName));
    // A handle that comes with a failure (the file exists) is closed with the object.
    return skf_kvr_to_sar(fun_->KV_FILE_Create(application_, &record_, &handle_));
  }

  std::uint32_t open(const char* name) {
    if (const std::uint32_t opened = fun_->KV_FILE_Open(application_, name, &handle_)) return skf_kvr_to_sar(opened);
    return refresh();
  }

  // Reads from `offset` up to `length` bytes, never past the end of the file; `length` receives
  // the count read.
  std::uint32_t read(std::uint32_t offset, std::uint8_t* out, std::uint32_t& length) const {
    length = std::min(length, record_.size - offset);
    return skf_kvr_to_sar(fun_->KV_FILE_Read(handle_, offset, out, &length));
  }

  std::uint32_t write(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) {
    if (const std::uint32_t written = fun_->KV_FILE_Write(handle_, offset, data, &length)) {
      return skf_kvr_to_sar(written);
    }
    return refresh();
  }

  void describe(FILEATTRIBUTE& info) const {
    info.FileSize = record_.size;
    const std::size_t length = strnlen(record_.name, kMaxFileName);
    std::memcpy(info.FileName, record_.name, length);
    if (length < kMaxFileName) info.FileName[length] = '\0';
    info.ReadRights = standard_right(record_.rights & 0xFu);
    info.WriteRights = standard_right((record_.rights >> 4) & 0xFu);
  }

  // Closes the handle: the result of the call when nothing failed before.
  std::uint32_t close() {
    if (handle_ == 0) return SAR_OK;
    if (const std::uint32_t closed = fun_->KV_LIB_CloseHandle(handle_)) return skf_kvr_to_sar(closed);
    handle_ = 0;
    return SAR_OK;
  }

 private:
  std::uint32_t refresh() { return skf_kvr_to_sar(fun_->KV_FILE_GetInfo(handle_, &record_)); }

  KV_FILE_RECORD record_{};
  std::uint32_t handle_ = 0;
  std::uint32_t application_;
  const KV_FUNCLIST* fun_;
};

// The first failure: the operation's, else the close's.
Outcome closing(File& file, Outcome outcome) {
  const std::uint32_t closed = file.close();
  return outcome.code == SAR_OK && closed != SAR_OK ? Outcome{closed} : outcome;
}

}  // namespace

}  // namespace skf::api

using namespace skf;
using namespace skf::api;

ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, const CHAR* szFileName, ULONG ulFileSize, ULONG ulReadRights,
                            ULONG ulWriteRights) {
  const ExportCall call{__func__,
                        "\r\n\thApplication = %d\r\n\tszFileName = %s\r\n\tulFileSize = %d\r\n\tulReadRights = "
                        "%d\r\n\tulWriteRights = %d\r\n",
                        shown(hApplication),
                        shown(szFileName),
                        static_cast<int>(ulFileSize),
                        static_cast<int>(ulReadRights),
                        static_cast<int>(ulWriteRights)};
  if (!szFileName) return call.returned(SAR_INVALIDPARAMERR);
  return on_application(call, hApplication, [&](const Application& app) -> Outcome {
    const auto size = static_cast<std::uint32_t>(ulFileSize);
    if (size == 0 || size > kMaxFileSize) return Outcome::refused(SAR_INVALIDPARAMERR);
    devlib::DeviceInfo device{};
    app.fun->KV_DEV_GetInfo(app.device, device.data());  // a failed read leaves no free space
    const std::uint32_t free_space = load<u32>(Bytes(device).subspan(devlib::devinfo::kFreeSpace, 4), Endian::Little);
    if (size > free_space) return Outcome::refused(SAR_INVALIDPARAMERR);
    File file(app);
    return closing(file, file.create(szFileName, size, static_cast<std::uint32_t>(ulReadRights),
                                     static_cast<std::uint32_t>(ulWriteRights)));
  });
}

ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, const CHAR* szFileName) {
  const ExportCall call{__func__, "\r\n\thApplication = %d\r\n\tszFileName = %s\r\n", shown(hApplication),
                        shown(szFileName)};
  if (!szFileName) return call.returned(SAR_INVALIDPARAMERR);
  if (!name_fits(szFileName)) return call.returned(SAR_NAMELENERR);
  return on_application(call, hApplication, [&](const Application& app) -> Outcome {
    return skf_kvr_to_sar(app.fun->KV_FILE_Delete(app.application, szFileName));
  });
}

ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  const ExportCall call{__func__, "\r\n\thApplication = %d\r\n\tszFileList = %p\r\n\tpulSize = %p\r\n",
                        shown(hApplication), static_cast<void*>(szFileList), static_cast<void*>(pulSize)};
  if (!pulSize) return call.returned(SAR_INVALIDPARAMERR);
  return on_application(call, hApplication, [&](const Application& app) -> Outcome {
    char* list = nullptr;
    if (const std::uint32_t listed = app.fun->KV_FILE_Enum(app.application, &list)) return skf_kvr_to_sar(listed);
    auto size = static_cast<std::uint32_t>(*pulSize);
    const std::uint32_t copied = skf_copy_name_list(szFileList, &size, list);
    *pulSize = size;
    return copied;
  });
}

ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, const CHAR* szFileName, FILEATTRIBUTE* pFileInfo) {
  const ExportCall call{__func__, "\r\n\thApplication = %d\r\n\tszFileName = %s\r\n\tpFileInfo = %p\r\n",
                        shown(hApplication), shown(szFileName), static_cast<void*>(pFileInfo)};
  if (!szFileName || !pFileInfo) return call.returned(SAR_INVALIDPARAMERR);
  if (!name_fits(szFileName)) return call.returned(SAR_NAMELENERR);
  return on_application(call, hApplication, [&](const Application& app) -> Outcome {
    File file(app);
    if (const std::uint32_t opened = file.open(szFileName)) return opened;
    file.describe(*pFileInfo);
    return closing(file, SAR_OK);
  });
}

ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, const CHAR* szFileName, ULONG ulOffset, ULONG ulSize,
                          BYTE* pbOutData, ULONG* pulOutLen) {
  const ExportCall call{__func__,
                        "\r\n\thApplication = %d\r\n\tszFileName = %s\r\n\tulOffset = %d\r\n\tulSize = "
                        "%d\r\n\tpbOutData = %p\r\n\tpulOutLen = %p\r\n",
                        shown(hApplication),
                        shown(szFileName),
                        static_cast<int>(ulOffset),
                        static_cast<int>(ulSize),
                        static_cast<void*>(pbOutData),
                        static_cast<void*>(pulOutLen)};
  if (!szFileName || !pulOutLen) return call.returned(SAR_INVALIDPARAMERR);
  if (!name_fits(szFileName)) return call.returned(SAR_NAMELENERR);
  if (ulSize == 0) return call.returned(SAR_INDATALENERR);
  return on_application(call, hApplication, [&](const Application& app) -> Outcome {
    File file(app);
    if (const std::uint32_t opened = file.open(szFileName)) return opened;
    const auto offset = static_cast<std::uint32_t>(ulOffset);
    const std::uint32_t file_size = file.record().size;
    if (offset >= file_size) return closing(file, Outcome::refused(SAR_INDATALENERR));
    std::uint32_t count = std::min(static_cast<std::uint32_t>(ulSize), file_size - offset);
    // A size query never fails for lack of room.
    if (!pbOutData) {
      *pulOutLen = count;
      return closing(file, SAR_OK);
    }
    if (count > *pulOutLen) return closing(file, Outcome::refused(SAR_BUFFER_TOO_SMALL));
    if (const std::uint32_t read = file.read(offset, pbOutData, count)) return closing(file, read);
    *pulOutLen = count;
    return closing(file, SAR_OK);
  });
}

ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, const CHAR* szFileName, ULONG ulOffset, const BYTE* pbData,
                           ULONG ulSize) {
  const ExportCall call{__func__,
                        "\r\n\thApplication = %d\r\n\tszFileName = %s\r\n\tulOffset = %d\r\n\tpbData = "
                        "%p\r\n\tulSize = %d\r\n",
                        shown(hApplication),
                        shown(szFileName),
                        static_cast<int>(ulOffset),
                        static_cast<const void*>(pbData),
                        static_cast<int>(ulSize)};
  if (!szFileName) return call.returned(SAR_INVALIDPARAMERR);
  if (!name_fits(szFileName)) return call.returned(SAR_NAMELENERR);
  if (!pbData) return call.returned(SAR_INDATAERR);
  if (ulSize == 0) return call.returned(SAR_INDATALENERR);
  return on_application(call, hApplication, [&](const Application& app) -> Outcome {
    File file(app);
    if (const std::uint32_t opened = file.open(szFileName)) return opened;
    // A write never grows a file.
    if (std::uint64_t{ulOffset} + ulSize > file.record().size) return closing(file, Outcome::refused(SAR_INDATALENERR));
    return closing(file, file.write(static_cast<std::uint32_t>(ulOffset), pbData, static_cast<std::uint32_t>(ulSize)));
  });
}
