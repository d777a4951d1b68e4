// The platform side of the binding: records laid out exactly as cldapi.dll
// expects them on 64-bit Windows, and the table of its functions. Only the
// binding, the Linux stand-in and their tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cfapi::platform {

using HRESULT = int32_t;
using NTSTATUS = int32_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using USHORT = uint16_t;
using UCHAR = uint8_t;
using LONGLONG = int64_t;
using LARGE_INTEGER = int64_t;  // the union's QuadPart; same size and alignment
using USN = int64_t;
using HANDLE = void*;
using WCHAR = char16_t;  // UTF-16 unit, as wchar_t is on Windows
using PCWSTR = const WCHAR*;
using LPCVOID = const void*;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

struct CF_CONNECTION_KEY {
  LONGLONG Internal;
};

struct CORRELATION_VECTOR {
  char Version;
  char Vector[129];
};
static_assert(sizeof(CORRELATION_VECTOR) == 130);

struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  uintptr_t Offset;  // Offset/OffsetHigh or Pointer
  HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 32);

struct CF_SYNC_REGISTRATION {
  ULONG StructSize;
  PCWSTR ProviderName;
  PCWSTR ProviderVersion;
  LPCVOID SyncRootIdentity;
  DWORD SyncRootIdentityLength;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
  GUID ProviderId;
};
static_assert(sizeof(CF_SYNC_REGISTRATION) == 72);
static_assert(offsetof(CF_SYNC_REGISTRATION, ProviderId) == 52);

struct CF_HYDRATION_POLICY {
  USHORT Primary;
  USHORT Modifier;
};
struct CF_POPULATION_POLICY {
  USHORT Primary;
  USHORT Modifier;
};
struct CF_SYNC_POLICIES {
  ULONG StructSize;
  CF_HYDRATION_POLICY Hydration;
  CF_POPULATION_POLICY Population;
  uint32_t InSync;
  uint32_t HardLink;
  uint32_t PlaceholderManagement;
};
static_assert(sizeof(CF_SYNC_POLICIES) == 24);

struct CF_CALLBACK_INFO;
struct CF_CALLBACK_PARAMETERS;
// CALLBACK (__stdcall) is the only convention on x64.
using CF_CALLBACK = void (*)(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*);

struct CF_CALLBACK_REGISTRATION {
  uint32_t Type;
  CF_CALLBACK Callback;
};
static_assert(sizeof(CF_CALLBACK_REGISTRATION) == 16);

struct FILE_BASIC_INFO {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFO) == 40);

struct CF_FS_METADATA {
  FILE_BASIC_INFO BasicInfo;
  LARGE_INTEGER FileSize;
};
static_assert(sizeof(CF_FS_METADATA) == 48);

struct CF_PLACEHOLDER_CREATE_INFO {
  PCWSTR RelativeFileName;
  CF_FS_METADATA FsMetadata;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
  uint32_t Flags;
  HRESULT Result;
  USN CreateUsn;
};
static_assert(sizeof(CF_PLACEHOLDER_CREATE_INFO) == 88);
static_assert(offsetof(CF_PLACEHOLDER_CREATE_INFO, Result) == 72);

struct CF_PLACEHOLDER_BASIC_INFO {
  uint32_t PinState;
  uint32_t InSyncState;
  LARGE_INTEGER FileId;
  LARGE_INTEGER SyncRootFileId;
  ULONG FileIdentityLength;
  uint8_t FileIdentity[1];
};
static_assert(offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentity) == 28);

struct CF_PLACEHOLDER_STANDARD_INFO {
  LARGE_INTEGER OnDiskDataSize;
  LARGE_INTEGER ValidatedDataSize;
  LARGE_INTEGER ModifiedDataSize;
  LARGE_INTEGER PropertiesSize;
  uint32_t PinState;
  uint32_t InSyncState;
  LARGE_INTEGER FileId;
  LARGE_INTEGER SyncRootFileId;
  ULONG FileIdentityLength;
  uint8_t FileIdentity[1];  // FileIdentityLength bytes follow in place
};
static_assert(sizeof(CF_PLACEHOLDER_STANDARD_INFO) == 64);
static_assert(offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity) == 60);

struct CF_PROCESS_INFO {
  DWORD StructSize;
  DWORD ProcessId;
  PCWSTR ImagePath;
  PCWSTR PackageName;
  PCWSTR ApplicationId;
  PCWSTR CommandLine;
  DWORD SessionId;
};
static_assert(sizeof(CF_PROCESS_INFO) == 48);

struct CF_CALLBACK_INFO {
  ULONG StructSize;
  CF_CONNECTION_KEY ConnectionKey;
  void* CallbackContext;
  PCWSTR VolumeGuidName;
  PCWSTR VolumeDosName;
  DWORD VolumeSerialNumber;
  LARGE_INTEGER SyncRootFileId;
  LPCVOID SyncRootIdentity;
  DWORD SyncRootIdentityLength;
  LARGE_INTEGER FileId;
  LARGE_INTEGER FileSize;
  LPCVOID FileIdentity;
  DWORD FileIdentityLength;
  PCWSTR NormalizedPath;
  LARGE_INTEGER TransferKey;
  UCHAR PriorityHint;
  const CORRELATION_VECTOR* CorrelationVector;
  CF_PROCESS_INFO* ProcessInfo;
  LARGE_INTEGER RequestKey;
};
static_assert(sizeof(CF_CALLBACK_INFO) == 152);
static_assert(offsetof(CF_CALLBACK_INFO, NormalizedPath) == 104);
static_assert(offsetof(CF_CALLBACK_INFO, RequestKey) == 144);

struct CF_CALLBACK_PARAMETERS {
  ULONG ParamSize;
  union {
    struct {
      uint32_t Flags;
      LARGE_INTEGER FileOffset;
      LARGE_INTEGER Length;
    } Cancel;  // the FetchData member of Cancel's own union
    struct {
      uint32_t Flags;
      LARGE_INTEGER RequiredFileOffset;
      LARGE_INTEGER RequiredLength;
      LARGE_INTEGER OptionalFileOffset;
      LARGE_INTEGER OptionalLength;
      LARGE_INTEGER LastDehydrationTime;
      uint32_t LastDehydrationReason;
    } FetchData;
    struct {
      uint32_t Flags;
      PCWSTR TargetPath;
    } Rename;
    struct {
      uint32_t Flags;
      PCWSTR SourcePath;
    } RenameCompletion;
  };
};
static_assert(offsetof(CF_CALLBACK_PARAMETERS, FetchData) == 8);
static_assert(sizeof(CF_CALLBACK_PARAMETERS::FetchData) == 56);
static_assert(sizeof(CF_CALLBACK_PARAMETERS::Cancel) == 24);
static_assert(sizeof(CF_CALLBACK_PARAMETERS::Rename) == 16);
static_assert(sizeof(CF_CALLBACK_PARAMETERS) == 64);

struct CF_OPERATION_INFO {
  ULONG StructSize;
  uint32_t Type;
  CF_CONNECTION_KEY ConnectionKey;
  LARGE_INTEGER TransferKey;
  const CORRELATION_VECTOR* CorrelationVector;
  const void* SyncStatus;  // CF_SYNC_STATUS; never set by this program
  LARGE_INTEGER RequestKey;
};
static_assert(sizeof(CF_OPERATION_INFO) == 48);

// The two members of CF_OPERATION_PARAMETERS this program sends, each with
// the union's header so that ParamSize covers exactly what is passed.
struct CF_OPERATION_PARAMETERS_TRANSFER_DATA {
  ULONG ParamSize;
  struct {
    uint32_t Flags;
    NTSTATUS CompletionStatus;
    LPCVOID Buffer;
    LARGE_INTEGER Offset;
    LARGE_INTEGER Length;
  } TransferData;
};
static_assert(sizeof(CF_OPERATION_PARAMETERS_TRANSFER_DATA) == 40);
static_assert(offsetof(CF_OPERATION_PARAMETERS_TRANSFER_DATA, TransferData) == 8);

struct CF_OPERATION_PARAMETERS_ACK_RENAME {
  ULONG ParamSize;
  // The platform's union is 8-aligned (TransferData holds 64-bit members).
  struct alignas(8) {
    uint32_t Flags;
    NTSTATUS CompletionStatus;
  } AckRename;
};
static_assert(sizeof(CF_OPERATION_PARAMETERS_ACK_RENAME) == 16);
static_assert(offsetof(CF_OPERATION_PARAMETERS_ACK_RENAME, AckRename) == 8);

// Reads the common header of any CF_OPERATION_PARAMETERS.
struct CF_OPERATION_PARAMETERS_HEADER {
  ULONG ParamSize;
};

struct CF_FILE_RANGE {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER Length;
};
static_assert(sizeof(CF_FILE_RANGE) == 16);

struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);

// The functions of cldapi.dll this program calls, under their own names, plus
// the kernel32 calls the binding needs for its file handles. A null
// entry means the function could not be found.
struct Functions {
  void (*CfCloseHandle)(HANDLE FileHandle);
  HRESULT(*CfConnectSyncRoot)
  (PCWSTR SyncRootPath, const CF_CALLBACK_REGISTRATION* CallbackTable, LPCVOID CallbackContext,
   uint32_t ConnectFlags, CF_CONNECTION_KEY* ConnectionKey);
  HRESULT(*CfConvertToPlaceholder)
  (HANDLE FileHandle, LPCVOID FileIdentity, DWORD FileIdentityLength, uint32_t ConvertFlags,
   USN* ConvertUsn, OVERLAPPED* Overlapped);
  HRESULT(*CfCreatePlaceholders)
  (PCWSTR BaseDirectoryPath, CF_PLACEHOLDER_CREATE_INFO* PlaceholderArray, DWORD PlaceholderCount,
   uint32_t CreateFlags, DWORD* EntriesProcessed);
  HRESULT(*CfDehydratePlaceholder)
  (HANDLE FileHandle, LARGE_INTEGER StartingOffset, LARGE_INTEGER Length, uint32_t DehydrateFlags,
   OVERLAPPED* Overlapped);
  HRESULT (*CfDisconnectSyncRoot)(CF_CONNECTION_KEY ConnectionKey);
  HRESULT (*CfExecute)(const CF_OPERATION_INFO* OpInfo, void* OpParams);
  HRESULT(*CfGetPlaceholderInfo)
  (HANDLE FileHandle, uint32_t InfoClass, void* InfoBuffer, DWORD InfoBufferLength,
   DWORD* ReturnedLength);
  uint32_t (*CfGetPlaceholderStateFromAttributeTag)(DWORD FileAttributes, DWORD ReparseTag);
  HRESULT(*CfHydratePlaceholder)
  (HANDLE FileHandle, LARGE_INTEGER StartingOffset, LARGE_INTEGER Length, uint32_t HydrateFlags,
   OVERLAPPED* Overlapped);
  HRESULT (*CfOpenFileWithOplock)(PCWSTR FilePath, uint32_t Flags, HANDLE* ProtectedHandle);
  HRESULT(*CfRegisterSyncRoot)
  (PCWSTR SyncRootPath, const CF_SYNC_REGISTRATION* Registration, const CF_SYNC_POLICIES* Policies,
   uint32_t RegisterFlags);
  HRESULT(*CfReportProviderProgress)
  (CF_CONNECTION_KEY ConnectionKey, LARGE_INTEGER TransferKey, LARGE_INTEGER ProviderProgressTotal,
   LARGE_INTEGER ProviderProgressCompleted);
  HRESULT(*CfSetInSyncState)
  (HANDLE FileHandle, uint32_t InSyncState, uint32_t InSyncFlags, USN* InSyncUsn);
  HRESULT(*CfSetPinState)
  (HANDLE FileHandle, uint32_t PinState, uint32_t PinFlags, OVERLAPPED* Overlapped);
  HRESULT(*CfUpdatePlaceholder)
  (HANDLE FileHandle, const CF_FS_METADATA* FsMetadata, LPCVOID FileIdentity,
   DWORD FileIdentityLength, const CF_FILE_RANGE* DehydrateRangeArray, DWORD DehydrateRangeCount,
   uint32_t UpdateFlags, USN* UpdateUsn, OVERLAPPED* Overlapped);

  // CreateFileW(path, SYNCHRONIZE, no sharing, OPEN_EXISTING,
  // FILE_FLAG_BACKUP_SEMANTICS); returns the Win32 error (0 on success).
  DWORD (*OpenFileForInfo)(PCWSTR FilePath, HANDLE* FileHandle);
  void (*CloseHandle)(HANDLE FileHandle);
  // GetFileInformationByHandle; returns the Win32 error (0 on success).
  DWORD (*GetFileInformationByHandle)(HANDLE FileHandle, BY_HANDLE_FILE_INFORMATION* Info);
};

// The table in use: on Windows filled from cldapi.dll on first use, on other
// systems the cloud-filter stand-in. Never null.
const Functions& Table();

// Tests of the binding swap in their own table; null restores the default.
// Returns the previous override.
const Functions* SetTableForTesting(const Functions* table);

// The default table of this platform (loader_win32.cpp or standin_posix.cpp).
const Functions& DefaultTable();

}  // namespace cfapi::platform
