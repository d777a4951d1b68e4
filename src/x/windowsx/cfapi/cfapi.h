// The cloud files binding: one function per Cloud Files call, taking and
// returning this program's own records (UTF-8 text, time values, byte
// arrays). Every failing HRESULT becomes an error with a fixed message. On
// Windows the calls go to cldapi.dll; elsewhere to the cloud-filter stand-in
// (standin.h), which keeps the same contract over an ordinary directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "x/errx/errx.h"

namespace cfapi {

using HRESULT = int32_t;
using NTSTATUS = int32_t;
using Handle = void*;  // a platform file handle
using Time = std::chrono::system_clock::time_point;
using Bytes = std::vector<uint8_t>;

// Flag sets and states: one distinct type each, constants under the
// platform's names and values.
#define CFAPI_FLAG_OPS(T)                                                  \
  constexpr T operator|(T a, T b) { return T(uint32_t(a) | uint32_t(b)); } \
  constexpr T operator&(T a, T b) { return T(uint32_t(a) & uint32_t(b)); } \
  constexpr T& operator|=(T& a, T b) { return a = a | b; }

enum CF_CONNECT_FLAGS : uint32_t {
  CF_CONNECT_FLAG_NONE = 0,
  CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO = 2,
  CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH = 4,
  CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION = 8,
};
CFAPI_FLAG_OPS(CF_CONNECT_FLAGS)

enum CF_REGISTER_FLAGS : uint32_t {
  CF_REGISTER_FLAG_NONE = 0,
  CF_REGISTER_FLAG_UPDATE = 1,
  CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT = 2,
  CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT = 4,
};
CFAPI_FLAG_OPS(CF_REGISTER_FLAGS)

enum CF_HYDRATION_POLICY_PRIMARY : uint16_t {
  CF_HYDRATION_POLICY_PARTIAL = 0,
  CF_HYDRATION_POLICY_PROGRESSIVE = 1,
  CF_HYDRATION_POLICY_FULL = 2,
  CF_HYDRATION_POLICY_ALWAYS_FULL = 3,
};
enum CF_HYDRATION_POLICY_MODIFIER : uint16_t {
  CF_HYDRATION_POLICY_MODIFIER_NONE = 0,
  CF_HYDRATION_POLICY_MODIFIER_VALIDATION_REQUIRED = 1,
  CF_HYDRATION_POLICY_MODIFIER_STREAMING_ALLOWED = 2,
  CF_HYDRATION_POLICY_MODIFIER_AUTO_DEHYDRATION_ALLOWED = 4,
  CF_HYDRATION_POLICY_MODIFIER_ALLOW_FULL_RESTART_HYDRATION = 8,
};
enum CF_POPULATION_POLICY_PRIMARY : uint16_t {
  CF_POPULATION_POLICY_PARTIAL = 0,
  CF_POPULATION_POLICY_FULL = 2,
  CF_POPULATION_POLICY_ALWAYS_FULL = 3,
};
enum CF_POPULATION_POLICY_MODIFIER : uint16_t {
  CF_POPULATION_POLICY_MODIFIER_NONE = 0,
};
enum CF_INSYNC_POLICY : uint32_t {
  CF_INSYNC_POLICY_NONE = 0,
  CF_INSYNC_POLICY_TRACK_FILE_CREATION_TIME = 0x1,
  CF_INSYNC_POLICY_TRACK_FILE_READONLY_ATTRIBUTE = 0x2,
  CF_INSYNC_POLICY_TRACK_FILE_HIDDEN_ATTRIBUTE = 0x4,
  CF_INSYNC_POLICY_TRACK_FILE_SYSTEM_ATTRIBUTE = 0x8,
  CF_INSYNC_POLICY_TRACK_DIRECTORY_CREATION_TIME = 0x10,
  CF_INSYNC_POLICY_TRACK_DIRECTORY_READONLY_ATTRIBUTE = 0x20,
  CF_INSYNC_POLICY_TRACK_DIRECTORY_HIDDEN_ATTRIBUTE = 0x40,
  CF_INSYNC_POLICY_TRACK_DIRECTORY_SYSTEM_ATTRIBUTE = 0x80,
  CF_INSYNC_POLICY_TRACK_FILE_LAST_WRITE_TIME = 0x100,
  CF_INSYNC_POLICY_TRACK_DIRECTORY_LAST_WRITE_TIME = 0x200,
  CF_INSYNC_POLICY_TRACK_FILE_ALL = 0x0055550f,
  CF_INSYNC_POLICY_TRACK_DIRECTORY_ALL = 0x00aaaaf0,
  CF_INSYNC_POLICY_TRACK_ALL = 0x00ffffff,
  CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE = 0x80000000,
};
enum CF_HARDLINK_POLICY : uint32_t {
  CF_HARDLINK_POLICY_NONE = 0,
  CF_HARDLINK_POLICY_ALLOWED = 1,
};
enum CF_PLACEHOLDER_MANAGEMENT_POLICY : uint32_t {
  CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT = 0,
  CF_PLACEHOLDER_MANAGEMENT_POLICY_CREATE_UNRESTRICTED = 1,
  CF_PLACEHOLDER_MANAGEMENT_POLICY_CONVERT_TO_UNRESTRICTED = 2,
  CF_PLACEHOLDER_MANAGEMENT_POLICY_UPDATE_UNRESTRICTED = 4,
};
enum CF_CALLBACK_TYPE : uint32_t {
  CF_CALLBACK_TYPE_FETCH_DATA = 0,
  CF_CALLBACK_TYPE_VALIDATE_DATA = 1,
  CF_CALLBACK_TYPE_CANCEL_FETCH_DATA = 2,
  CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS = 3,
  CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS = 4,
  CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION = 5,
  CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION = 6,
  CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE = 7,
  CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION = 8,
  CF_CALLBACK_TYPE_NOTIFY_DELETE = 9,
  CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION = 10,
  CF_CALLBACK_TYPE_NOTIFY_RENAME = 11,
  CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION = 12,
  CF_CALLBACK_TYPE_NONE = 0xffffffff,
};
enum CF_CALLBACK_RENAME_FLAGS : uint32_t {
  CF_CALLBACK_RENAME_FLAG_NONE = 0,
  CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY = 1,
  CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE = 2,
  CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE = 4,
};
CFAPI_FLAG_OPS(CF_CALLBACK_RENAME_FLAGS)
enum CF_CALLBACK_RENAME_COMPLETION_FLAGS : uint32_t {
  CF_CALLBACK_RENAME_COMPLETION_FLAG_NONE = 0,
};
enum CF_CALLBACK_FETCH_DATA_FLAGS : uint32_t {
  CF_CALLBACK_FETCH_DATA_FLAG_NONE = 0,
  CF_CALLBACK_FETCH_DATA_FLAG_RECOVERY = 1,
  CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION = 2,
};
enum CF_CALLBACK_CANCEL_FLAGS : uint32_t {
  CF_CALLBACK_CANCEL_FLAG_NONE = 0,
  CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT = 1,
  CF_CALLBACK_CANCEL_FLAG_IO_ABORTED = 2,
};
enum CF_CALLBACK_DEHYDRATION_REASON : uint32_t {
  CF_CALLBACK_DEHYDRATION_REASON_NONE = 0,
  CF_CALLBACK_DEHYDRATION_REASON_USER_MANUAL = 1,
  CF_CALLBACK_DEHYDRATION_REASON_SYSTEM_LOW_SPACE = 2,
  CF_CALLBACK_DEHYDRATION_REASON_SYSTEM_INACTIVITY = 3,
  CF_CALLBACK_DEHYDRATION_REASON_SYSTEM_OS_UPGRADE = 4,
};
enum CF_OPEN_FILE_FLAGS : uint32_t {
  CF_OPEN_FILE_FLAG_NONE = 0,
  CF_OPEN_FILE_FLAG_EXCLUSIVE = 1,
  CF_OPEN_FILE_FLAG_WRITE_ACCESS = 2,
  CF_OPEN_FILE_FLAG_DELETE_ACCESS = 4,
  CF_OPEN_FILE_FLAG_FOREGROUND = 8,
};
CFAPI_FLAG_OPS(CF_OPEN_FILE_FLAGS)
enum CF_PLACEHOLDER_CREATE_FLAGS : uint32_t {
  CF_PLACEHOLDER_CREATE_FLAG_NONE = 0,
  CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 1,
  CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC = 2,
  CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE = 4,
  CF_PLACEHOLDER_CREATE_FLAG_ALWAYS_FULL = 8,
};
CFAPI_FLAG_OPS(CF_PLACEHOLDER_CREATE_FLAGS)
enum CF_CREATE_FLAGS : uint32_t {
  CF_CREATE_FLAG_NONE = 0,
  CF_CREATE_FLAG_STOP_ON_ERROR = 1,
};
enum CF_CONVERT_FLAGS : uint32_t {
  CF_CONVERT_FLAG_NONE = 0,
  CF_CONVERT_FLAG_MARK_IN_SYNC = 1,
  CF_CONVERT_FLAG_DEHYDRATE = 2,
  CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION = 4,
  CF_CONVERT_FLAG_ALWAYS_FULL = 8,
  CF_CONVERT_FLAG_FORCE_CONVERT_TO_CLOUD_FILE = 16,
};
CFAPI_FLAG_OPS(CF_CONVERT_FLAGS)
enum CF_UPDATE_FLAGS : uint32_t {
  CF_UPDATE_FLAG_NONE = 0,
  CF_UPDATE_FLAG_VERIFY_IN_SYNC = 0x1,
  CF_UPDATE_FLAG_MARK_IN_SYNC = 0x2,
  CF_UPDATE_FLAG_DEHYDRATE = 0x4,
  CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION = 0x8,
  CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x10,
  CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY = 0x20,
  CF_UPDATE_FLAG_CLEAR_IN_SYNC = 0x40,
  CF_UPDATE_FLAG_REMOVE_PROPERTY = 0x80,
  CF_UPDATE_FLAG_PASSTHROUGH_FS_METADATA = 0x100,
  CF_UPDATE_FLAG_ALWAYS_FULL = 0x200,
  CF_UPDATE_FLAG_ALLOW_PARTIAL = 0x400,
};
CFAPI_FLAG_OPS(CF_UPDATE_FLAGS)
enum CF_HYDRATE_FLAGS : uint32_t { CF_HYDRATE_FLAG_NONE = 0 };
enum CF_DEHYDRATE_FLAGS : uint32_t { CF_DEHYDRATE_FLAG_NONE = 0, CF_DEHYDRATE_FLAG_BACKGROUND = 1 };
enum CF_PIN_STATE : uint32_t {
  CF_PIN_STATE_UNSPECIFIED = 0,
  CF_PIN_STATE_PINNED = 1,
  CF_PIN_STATE_UNPINNED = 2,
  CF_PIN_STATE_EXCLUDED = 3,
  CF_PIN_STATE_INHERIT = 4,
};
enum CF_SET_PIN_FLAGS : uint32_t {
  CF_SET_PIN_FLAG_NONE = 0,
  CF_SET_PIN_FLAG_RECURSE = 1,
  CF_SET_PIN_FLAG_RECURSE_ONLY = 2,
  CF_SET_PIN_FLAG_RECURSE_STOP_ON_ERROR = 4,
};
enum CF_IN_SYNC_STATE : uint32_t {
  CF_IN_SYNC_STATE_NOT_IN_SYNC = 0,
  CF_IN_SYNC_STATE_IN_SYNC = 1,
};
enum CF_SET_IN_SYNC_FLAGS : uint32_t { CF_SET_IN_SYNC_FLAG_NONE = 0 };
enum CF_OPERATION_TYPE : uint32_t {
  CF_OPERATION_TYPE_TRANSFER_DATA = 0,
  CF_OPERATION_TYPE_RETRIEVE_DATA = 1,
  CF_OPERATION_TYPE_ACK_DATA = 2,
  CF_OPERATION_TYPE_RESTART_HYDRATION = 3,
  CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS = 4,
  CF_OPERATION_TYPE_ACK_DEHYDRATE = 5,
  CF_OPERATION_TYPE_ACK_DELETE = 6,
  CF_OPERATION_TYPE_ACK_RENAME = 7,
};
enum CF_OPERATION_TRANSFER_DATA_FLAGS : uint32_t { CF_OPERATION_TRANSFER_DATA_FLAG_NONE = 0 };
enum CF_OPERATION_ACK_RENAME_FLAGS : uint32_t { CF_OPERATION_ACK_RENAME_FLAG_NONE = 0 };
enum CF_PLACEHOLDER_INFO_CLASS : uint32_t {
  CF_PLACEHOLDER_INFO_BASIC = 0,
  CF_PLACEHOLDER_INFO_STANDARD = 1,
};
enum CF_PLACEHOLDER_STATE : uint32_t {
  CF_PLACEHOLDER_STATE_NO_STATES = 0,
  CF_PLACEHOLDER_STATE_PLACEHOLDER = 0x1,
  CF_PLACEHOLDER_STATE_SYNC_ROOT = 0x2,
  CF_PLACEHOLDER_STATE_ESSENTIAL_PROP_PRESENT = 0x4,
  CF_PLACEHOLDER_STATE_IN_SYNC = 0x8,
  CF_PLACEHOLDER_STATE_PARTIAL = 0x10,
  CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK = 0x20,
  CF_PLACEHOLDER_STATE_INVALID = 0xffffffff,
};
CFAPI_FLAG_OPS(CF_PLACEHOLDER_STATE)

#undef CFAPI_FLAG_OPS

// Result and status codes, and the file attribute bits of CfFsMetadata, under
// names of our own: windows.h defines the platform's names as macros, some of
// them with other values (its sharing violation is the Win32 code 32, not the
// HRESULT the calls return). constants_win32.cpp checks each against the SDK.
inline constexpr HRESULT kHrOk = 0;
inline constexpr HRESULT kHrSharingViolation = HRESULT(0x80070020);
inline constexpr HRESULT kHrNotACloudFile = HRESULT(0x80070178);
inline constexpr HRESULT kHrAccessDenied = HRESULT(0x80070005);
inline constexpr HRESULT kHrInvalidArg = HRESULT(0x80070057);
inline constexpr NTSTATUS kStatusSuccess = 0;
inline constexpr NTSTATUS kStatusUnsuccessful = NTSTATUS(0xC0000001);
inline constexpr NTSTATUS kStatusAccessDenied = NTSTATUS(0xC0000022);
inline constexpr NTSTATUS kStatusCancelled = NTSTATUS(0xC0000120);
inline constexpr uint32_t kAttrReadonly = 0x1;
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrSystem = 0x4;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;
inline constexpr uint32_t kAttrNormal = 0x80;
inline constexpr uint32_t kAttrReparsePoint = 0x400;
inline constexpr uint32_t kAttrPinned = 0x80000;
inline constexpr uint32_t kAttrUnpinned = 0x100000;
inline constexpr uint32_t kAttrRecallOnDataAccess = 0x400000;

// Keys and handles.
struct CfConnectionKey {
  int64_t Internal = 0;
  bool operator==(const CfConnectionKey&) const = default;
};
using CfTransferKey = int64_t;
using CfRequestKey = int64_t;

// The platform's correlation vector; handed through by reference only.
struct CfCorrelationVector {
  char Version;
  char Vector[129];
};

// The platform's OVERLAPPED; only made for asynchronous hydration.
struct Overlapped {
  uintptr_t Internal = 0;
  uintptr_t InternalHigh = 0;
  uintptr_t Offset = 0;
  void* hEvent = nullptr;
};

struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
};

// Records the callers fill.
struct CfSyncRegistration {
  std::string ProviderName;
  std::string ProviderVersion;
  std::optional<Bytes> SyncRootIdentity;
  std::optional<Bytes> FileIdentity;
  Guid ProviderId;
};

struct CfHydrationPolicy {
  uint16_t Primary = 0;
  uint16_t Modifier = 0;
};
struct CfPopulationPolicy {
  uint16_t Primary = 0;
  uint16_t Modifier = 0;
};
struct CfSyncPolicies {
  CfHydrationPolicy Hydration;
  CfPopulationPolicy Population;
  uint32_t InSync = 0;
  uint32_t HardLink = 0;
  uint32_t PlaceholderManagement = 0;
};

struct FileBasicInfo {
  Time CreationTime;
  Time LastAccessTime;
  Time LastWriteTime;
  Time ChangeTime;
  uint32_t FileAttributes = 0;
};

struct CfFsMetadata {
  FileBasicInfo BasicInfo;
  int64_t FileSize = 0;
};

struct CfPlaceholderCreateInfo {
  std::string RelativeFileName;
  CfFsMetadata FsMetadata;
  Bytes FileIdentity;  // empty: none
  CF_PLACEHOLDER_CREATE_FLAGS Flags = CF_PLACEHOLDER_CREATE_FLAG_NONE;
  int32_t Result = 0;     // set by the call
  int64_t CreateUsn = 0;  // set by the call
};

struct CfFileRange {
  int64_t StartingOffset = 0;
  int64_t Length = 0;
};

struct CfOperationInfo {
  CfConnectionKey ConnectionKey;
  CfTransferKey TransferKey = 0;
  const CfCorrelationVector* CorrelationVector = nullptr;
  const void* SyncStatus = nullptr;  // never set by this program
  CfRequestKey RequestKey = 0;
};

struct CfOperationParametersTransferData {
  CF_OPERATION_TRANSFER_DATA_FLAGS Flags = CF_OPERATION_TRANSFER_DATA_FLAG_NONE;
  NTSTATUS CompletionStatus = kStatusSuccess;
  std::span<const uint8_t> Buffer;  // empty for an error or cancel status
  int64_t Offset = 0;
  int64_t Length = 0;
};

struct CfOperationParametersNotifyRename {
  CF_OPERATION_ACK_RENAME_FLAGS Flags = CF_OPERATION_ACK_RENAME_FLAG_NONE;
  NTSTATUS CompletionStatus = kStatusSuccess;
};

// Records the binding returns.
struct CfPlaceholderStandardInfo {
  int64_t OnDiskDataSize = 0;
  int64_t ValidatedDataSize = 0;
  int64_t ModifiedDataSize = 0;
  int64_t PropertiesSize = 0;
  CF_PIN_STATE PinState = CF_PIN_STATE_UNSPECIFIED;
  CF_IN_SYNC_STATE InSyncState = CF_IN_SYNC_STATE_NOT_IN_SYNC;
  int64_t FileId = 0;
  int64_t SyncRootFileId = 0;
  Bytes FileIdentity;
};

struct CfProcessInfo {
  uint32_t ProcessId = 0;
  std::string ImagePath;
  std::string PackageName;
  std::string ApplicationId;
  std::string CommandLine;
  uint32_t SessionId = 0;
};

struct CfCallbackInfo {
  CfConnectionKey ConnectionKey;
  const void* CallbackContext = nullptr;
  std::string VolumeGuidName;
  std::string VolumeDosName;
  uint32_t VolumeSerialNumber = 0;
  int64_t SyncRootFileId = 0;
  Bytes SyncRootFileIdentity;
  int64_t FileId = 0;
  int64_t FileSize = 0;
  Bytes FileIdentity;
  // The path on the volume: VolumeDosName + NormalizedPath is absolute.
  std::string NormalizedPath;
  CfTransferKey TransferKey = 0;
  uint8_t PriorityHint = 0;
  const CfCorrelationVector* CorrelationVector = nullptr;  // not copied
  std::optional<CfProcessInfo> ProcessInfo;
  CfRequestKey RequestKey = 0;
};

struct CfCallbackParametersFetchData {
  uint32_t Flags = 0;
  int64_t RequiredFileOffset = 0;
  int64_t RequiredLength = 0;
  int64_t OptionalFileOffset = 0;
  int64_t OptionalLength = 0;
  Time LastDehydrationTime;
  uint32_t LastDehydrationReason = 0;
};

struct CfCallbackParametersCancel {
  uint32_t Flags = 0;
  int64_t FileOffset = 0;
  int64_t Length = 0;
};

struct CfCallbackParametersNotifyRename {
  CF_CALLBACK_RENAME_FLAGS Flags = CF_CALLBACK_RENAME_FLAG_NONE;
  std::string TargetPath;  // VolumeDosName + TargetPath is absolute
};

struct CfCallbackParametersNotifyRenameCompletion {
  uint32_t Flags = 0;
  std::string SourcePath;  // VolumeDosName + SourcePath is absolute
};

// The four handlers; an empty one is not registered. Handlers run on the
// platform's threads, possibly several at once.
struct CfCallbackRegistration {
  std::function<void(const CfCallbackInfo&, const CfCallbackParametersCancel&)> CancelFetchData;
  std::function<void(const CfCallbackInfo&, const CfCallbackParametersFetchData&)> FetchData;
  std::function<void(const CfCallbackInfo&, const CfCallbackParametersNotifyRename&)> NotifyRename;
  std::function<void(const CfCallbackInfo&, const CfCallbackParametersNotifyRenameCompletion&)>
      NotifyRenameCompletion;
};

// A handle from CfOpenFileWithOplock; Close (or destruction) calls
// CfCloseHandle. Converts to Handle wherever a file handle is taken.
class CfProtectedHandle {
 public:
  CfProtectedHandle() = default;
  explicit CfProtectedHandle(Handle h) : h_(h) {}
  CfProtectedHandle(CfProtectedHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  CfProtectedHandle& operator=(CfProtectedHandle&& o) noexcept;
  CfProtectedHandle(const CfProtectedHandle&) = delete;
  CfProtectedHandle& operator=(const CfProtectedHandle&) = delete;
  ~CfProtectedHandle() { Close(); }

  void Close();
  bool Valid() const { return h_ != nullptr; }
  Handle Get() const { return h_; }
  operator Handle() const { return h_; }

 private:
  Handle h_ = nullptr;
};

// A plain handle from OpenFileForCfGetPlaceholderInfo; Close (or
// destruction) closes it.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(Handle h) : h_(h) {}
  FileHandle(FileHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { Close(); }

  void Close();
  bool Valid() const { return h_ != nullptr; }
  Handle Get() const { return h_; }
  operator Handle() const { return h_; }

 private:
  Handle h_ = nullptr;
};

// Fixed errors, compared by identity (errx::Error::Is).
const errx::Error& ErrNotACloudFile();  // "Not a cloud file"
const errx::Error& ErrPermission();     // "permission denied"
const errx::Error& ErrNotExist();       // "file does not exist"
const errx::Error& ErrInvalidText();    // "invalid argument": text holds a NUL or bad UTF-8

// Operations.
errx::Error CfRegisterSyncRoot(std::string_view rootPath, const CfSyncRegistration& registration,
                               const CfSyncPolicies& policies, CF_REGISTER_FLAGS flags);
errx::Result<CfConnectionKey> CfConnectSyncRoot(std::string_view rootPath,
                                                const CfCallbackRegistration& callbacks,
                                                const void* callbackContext,
                                                CF_CONNECT_FLAGS flags);
errx::Error CfDisconnectSyncRoot(CfConnectionKey key);

struct CfCreatePlaceholdersResult {
  int32_t Processed = 0;
  errx::Error Err;
};
// Entries get their Result and CreateUsn back on success.
CfCreatePlaceholdersResult CfCreatePlaceholders(std::string_view baseDirectoryPath,
                                                std::vector<CfPlaceholderCreateInfo>& entries,
                                                CF_CREATE_FLAGS flags);
// identity: text (the item's relative path); empty means none.
errx::Error CfConvertToPlaceholder(Handle h, std::string_view identity, CF_CONVERT_FLAGS flags);
errx::Error CfUpdatePlaceholders(Handle h, const CfFsMetadata* metadata, const Bytes& identity,
                                 const std::vector<CfFileRange>& dehydrateRanges,
                                 CF_UPDATE_FLAGS flags);
errx::Result<CfPlaceholderStandardInfo> CfGetPlaceholderInfo(Handle h);
errx::Error CfSetInSyncState(Handle h, CF_IN_SYNC_STATE state, CF_SET_IN_SYNC_FLAGS flags);
// The state of a listed item from what a folder listing already gives: its
// attributes and, when they hold FILE_ATTRIBUTE_REPARSE_POINT, its reparse
// tag (WIN32_FIND_DATA's dwFileAttributes and dwReserved0). Opens nothing, so
// a walk can leave in-sync placeholders alone. CF_PLACEHOLDER_STATE_INVALID
// when the platform cannot tell.
CF_PLACEHOLDER_STATE CfGetPlaceholderStateFromAttributeTag(uint32_t fileAttributes,
                                                           uint32_t reparseTag);
// Whether a state says: a placeholder, in sync.
constexpr bool PlaceholderInSync(CF_PLACEHOLDER_STATE s) {
  return s != CF_PLACEHOLDER_STATE_INVALID &&
         (s & (CF_PLACEHOLDER_STATE_PLACEHOLDER | CF_PLACEHOLDER_STATE_IN_SYNC)) ==
             (CF_PLACEHOLDER_STATE_PLACEHOLDER | CF_PLACEHOLDER_STATE_IN_SYNC);
}
errx::Error CfSetPinState(Handle h, CF_PIN_STATE state, CF_SET_PIN_FLAGS flags);
// length -1: to the end of the file. The Overlapped is only made when
// asynchronous (null otherwise).
errx::Result<std::shared_ptr<Overlapped>> CfHydratePlaceholder(Handle h, int64_t offset,
                                                               int64_t length,
                                                               CF_HYDRATE_FLAGS flags,
                                                               bool asynchronous);
errx::Result<std::shared_ptr<Overlapped>> CfDehydratePlaceholder(Handle h, int64_t offset,
                                                                 int64_t length,
                                                                 CF_DEHYDRATE_FLAGS flags,
                                                                 bool asynchronous);
// Returns the HRESULT itself (0: success, out holds the handle).
HRESULT CfOpenFileWithOplock(std::string_view path, CF_OPEN_FILE_FLAGS flags,
                             CfProtectedHandle& out);
errx::Error CfOpenFileWithOplockHResultToError(HRESULT hr);
void CfCloseHandle(Handle h);
// Opens an existing file or folder for the placeholder queries.
errx::Result<FileHandle> OpenFileForCfGetPlaceholderInfo(std::string_view path);
// What GetFileInformationByHandle tells about an open item (any handle of
// this binding; on Linux the handles are the stand-in's own).
struct ByHandleFileInformation {
  uint32_t FileAttributes = 0;
  Time CreationTime;
  Time LastAccessTime;
  Time LastWriteTime;
  uint32_t VolumeSerialNumber = 0;
  int64_t FileSize = 0;  // FileSizeHigh << 32 | FileSizeLow
  uint32_t NumberOfLinks = 0;
  uint64_t FileIndex = 0;
};
errx::Result<ByHandleFileInformation> GetFileInformationByHandle(Handle h);
errx::Error CfExecuteTransferData(const CfOperationInfo& info,
                                  const CfOperationParametersTransferData& params);
errx::Error CfExecuteNotifyRename(const CfOperationInfo& info,
                                  const CfOperationParametersNotifyRename& params);
errx::Error CfReportProviderProgress(CfConnectionKey key, CfTransferKey transferKey, int64_t total,
                                     int64_t completed);

// Time conversion (FILETIME: 100-ns ticks since 1601-01-01 UTC).
int64_t TimeToFiletime(Time t);
Time FiletimeToTime(int64_t filetime);

// "0x" followed by lower-case hex digits of the value as unsigned 32-bit.
std::string HexHResult(HRESULT hr);

}  // namespace cfapi
