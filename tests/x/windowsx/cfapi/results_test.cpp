// Every constant of the binding against the value Windows documents for it,
// so that a wrong value can never reach cldapi.dll or stand for Windows'
// answer in the stand-in. Sources:
//  - the CF_* enumerations: learn.microsoft.com/windows/win32/api/cfapi/
//    (one page per enumeration, e.g. ne-cfapi-cf_update_flags);
//  - Win32 error codes: learn.microsoft.com/windows/win32/debug/
//    system-error-codes--0-499- and --500-999-; HRESULT_FROM_WIN32 is
//    0x80070000 | code;
//  - NTSTATUS values: learn.microsoft.com/openspecs/windows_protocols/ms-erref/
//    (2.3.1 NTSTATUS Values);
//  - file attributes: learn.microsoft.com/windows/win32/fileio/file-attribute-constants.
#include "x/windowsx/cfapi/results.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "x/windowsx/cfapi/cfapi.h"

namespace cfapi {
namespace {

struct Constant {
  const char* name;
  uint64_t got;
  uint64_t documented;
};

#define C(name, value) \
  Constant { #name, uint64_t(name), uint64_t(value) }

void ExpectAll(std::initializer_list<Constant> table) {
  for (auto& c : table) EXPECT_EQ(c.got, c.documented) << c.name;
}

TEST(Constants, CloudFilesEnumerations) {
  ExpectAll({
      C(CF_CONNECT_FLAG_NONE, 0),
      C(CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO, 2),
      C(CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH, 4),
      C(CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION, 8),
      C(CF_REGISTER_FLAG_NONE, 0),
      C(CF_REGISTER_FLAG_UPDATE, 1),
      C(CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT, 2),
      C(CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT, 4),
      C(CF_HYDRATION_POLICY_PARTIAL, 0),
      C(CF_HYDRATION_POLICY_PROGRESSIVE, 1),
      C(CF_HYDRATION_POLICY_FULL, 2),
      C(CF_HYDRATION_POLICY_ALWAYS_FULL, 3),
      C(CF_HYDRATION_POLICY_MODIFIER_NONE, 0),
      C(CF_HYDRATION_POLICY_MODIFIER_VALIDATION_REQUIRED, 1),
      C(CF_HYDRATION_POLICY_MODIFIER_STREAMING_ALLOWED, 2),
      C(CF_HYDRATION_POLICY_MODIFIER_AUTO_DEHYDRATION_ALLOWED, 4),
      C(CF_HYDRATION_POLICY_MODIFIER_ALLOW_FULL_RESTART_HYDRATION, 8),
      C(CF_POPULATION_POLICY_PARTIAL, 0),
      C(CF_POPULATION_POLICY_FULL, 2),
      C(CF_POPULATION_POLICY_ALWAYS_FULL, 3),
      C(CF_POPULATION_POLICY_MODIFIER_NONE, 0),
      C(CF_INSYNC_POLICY_NONE, 0),
      C(CF_INSYNC_POLICY_TRACK_FILE_CREATION_TIME, 0x1),
      C(CF_INSYNC_POLICY_TRACK_FILE_READONLY_ATTRIBUTE, 0x2),
      C(CF_INSYNC_POLICY_TRACK_FILE_HIDDEN_ATTRIBUTE, 0x4),
      C(CF_INSYNC_POLICY_TRACK_FILE_SYSTEM_ATTRIBUTE, 0x8),
      C(CF_INSYNC_POLICY_TRACK_DIRECTORY_CREATION_TIME, 0x10),
      C(CF_INSYNC_POLICY_TRACK_DIRECTORY_READONLY_ATTRIBUTE, 0x20),
      C(CF_INSYNC_POLICY_TRACK_DIRECTORY_HIDDEN_ATTRIBUTE, 0x40),
      C(CF_INSYNC_POLICY_TRACK_DIRECTORY_SYSTEM_ATTRIBUTE, 0x80),
      C(CF_INSYNC_POLICY_TRACK_FILE_LAST_WRITE_TIME, 0x100),
      C(CF_INSYNC_POLICY_TRACK_DIRECTORY_LAST_WRITE_TIME, 0x200),
      C(CF_INSYNC_POLICY_TRACK_FILE_ALL, 0x0055550f),
      C(CF_INSYNC_POLICY_TRACK_DIRECTORY_ALL, 0x00aaaaf0),
      C(CF_INSYNC_POLICY_TRACK_ALL, 0x00ffffff),
      C(CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE, 0x80000000),
      C(CF_HARDLINK_POLICY_NONE, 0),
      C(CF_HARDLINK_POLICY_ALLOWED, 1),
      C(CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT, 0),
      C(CF_PLACEHOLDER_MANAGEMENT_POLICY_CREATE_UNRESTRICTED, 1),
      C(CF_PLACEHOLDER_MANAGEMENT_POLICY_CONVERT_TO_UNRESTRICTED, 2),
      C(CF_PLACEHOLDER_MANAGEMENT_POLICY_UPDATE_UNRESTRICTED, 4),
      C(CF_CALLBACK_TYPE_FETCH_DATA, 0),
      C(CF_CALLBACK_TYPE_VALIDATE_DATA, 1),
      C(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, 2),
      C(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, 3),
      C(CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS, 4),
      C(CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION, 5),
      C(CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, 6),
      C(CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, 7),
      C(CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION, 8),
      C(CF_CALLBACK_TYPE_NOTIFY_DELETE, 9),
      C(CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, 10),
      C(CF_CALLBACK_TYPE_NOTIFY_RENAME, 11),
      C(CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, 12),
      C(CF_CALLBACK_TYPE_NONE, 0xffffffff),
      C(CF_CALLBACK_RENAME_FLAG_NONE, 0),
      C(CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY, 1),
      C(CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE, 2),
      C(CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE, 4),
      C(CF_CALLBACK_RENAME_COMPLETION_FLAG_NONE, 0),
      C(CF_CALLBACK_FETCH_DATA_FLAG_NONE, 0),
      C(CF_CALLBACK_FETCH_DATA_FLAG_RECOVERY, 1),
      C(CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION, 2),
      C(CF_CALLBACK_CANCEL_FLAG_NONE, 0),
      C(CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT, 1),
      C(CF_CALLBACK_CANCEL_FLAG_IO_ABORTED, 2),
      C(CF_CALLBACK_DEHYDRATION_REASON_NONE, 0),
      C(CF_CALLBACK_DEHYDRATION_REASON_USER_MANUAL, 1),
      C(CF_CALLBACK_DEHYDRATION_REASON_SYSTEM_LOW_SPACE, 2),
      C(CF_CALLBACK_DEHYDRATION_REASON_SYSTEM_INACTIVITY, 3),
      C(CF_CALLBACK_DEHYDRATION_REASON_SYSTEM_OS_UPGRADE, 4),
      C(CF_OPEN_FILE_FLAG_NONE, 0),
      C(CF_OPEN_FILE_FLAG_EXCLUSIVE, 1),
      C(CF_OPEN_FILE_FLAG_WRITE_ACCESS, 2),
      C(CF_OPEN_FILE_FLAG_DELETE_ACCESS, 4),
      C(CF_OPEN_FILE_FLAG_FOREGROUND, 8),
      C(CF_PLACEHOLDER_CREATE_FLAG_NONE, 0),
      C(CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION, 1),
      C(CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC, 2),
      C(CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE, 4),
      C(CF_PLACEHOLDER_CREATE_FLAG_ALWAYS_FULL, 8),
      C(CF_CREATE_FLAG_NONE, 0),
      C(CF_CREATE_FLAG_STOP_ON_ERROR, 1),
      C(CF_CONVERT_FLAG_NONE, 0),
      C(CF_CONVERT_FLAG_MARK_IN_SYNC, 1),
      C(CF_CONVERT_FLAG_DEHYDRATE, 2),
      C(CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION, 4),
      C(CF_CONVERT_FLAG_ALWAYS_FULL, 8),
      C(CF_CONVERT_FLAG_FORCE_CONVERT_TO_CLOUD_FILE, 16),
      C(CF_UPDATE_FLAG_NONE, 0),
      C(CF_UPDATE_FLAG_VERIFY_IN_SYNC, 0x1),
      C(CF_UPDATE_FLAG_MARK_IN_SYNC, 0x2),
      C(CF_UPDATE_FLAG_DEHYDRATE, 0x4),
      C(CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION, 0x8),
      C(CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION, 0x10),
      C(CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY, 0x20),
      C(CF_UPDATE_FLAG_CLEAR_IN_SYNC, 0x40),
      C(CF_UPDATE_FLAG_REMOVE_PROPERTY, 0x80),
      C(CF_UPDATE_FLAG_PASSTHROUGH_FS_METADATA, 0x100),
      C(CF_UPDATE_FLAG_ALWAYS_FULL, 0x200),
      C(CF_UPDATE_FLAG_ALLOW_PARTIAL, 0x400),
      C(CF_HYDRATE_FLAG_NONE, 0),
      C(CF_DEHYDRATE_FLAG_NONE, 0),
      C(CF_DEHYDRATE_FLAG_BACKGROUND, 1),
      C(CF_PIN_STATE_UNSPECIFIED, 0),
      C(CF_PIN_STATE_PINNED, 1),
      C(CF_PIN_STATE_UNPINNED, 2),
      C(CF_PIN_STATE_EXCLUDED, 3),
      C(CF_PIN_STATE_INHERIT, 4),
      C(CF_SET_PIN_FLAG_NONE, 0),
      C(CF_SET_PIN_FLAG_RECURSE, 1),
      C(CF_SET_PIN_FLAG_RECURSE_ONLY, 2),
      C(CF_SET_PIN_FLAG_RECURSE_STOP_ON_ERROR, 4),
      C(CF_IN_SYNC_STATE_NOT_IN_SYNC, 0),
      C(CF_IN_SYNC_STATE_IN_SYNC, 1),
      C(CF_SET_IN_SYNC_FLAG_NONE, 0),
      C(CF_OPERATION_TYPE_TRANSFER_DATA, 0),
      C(CF_OPERATION_TYPE_RETRIEVE_DATA, 1),
      C(CF_OPERATION_TYPE_ACK_DATA, 2),
      C(CF_OPERATION_TYPE_RESTART_HYDRATION, 3),
      C(CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS, 4),
      C(CF_OPERATION_TYPE_ACK_DEHYDRATE, 5),
      C(CF_OPERATION_TYPE_ACK_DELETE, 6),
      C(CF_OPERATION_TYPE_ACK_RENAME, 7),
      C(CF_OPERATION_TRANSFER_DATA_FLAG_NONE, 0),
      C(CF_OPERATION_ACK_RENAME_FLAG_NONE, 0),
      C(CF_PLACEHOLDER_INFO_BASIC, 0),
      C(CF_PLACEHOLDER_INFO_STANDARD, 1),
  });
}

TEST(Constants, ResultStatusAndAttributeValues) {
  ExpectAll({
      C(kHrOk, 0),
      C(uint32_t(kHrAccessDenied), 0x80070005),
      C(uint32_t(kHrInvalidArg), 0x80070057),
      C(uint32_t(kHrSharingViolation), 0x80070020),  // as an HRESULT
      C(uint32_t(kHrNotACloudFile), 0x80070178),   // as an HRESULT
      C(kStatusSuccess, 0),
      C(uint32_t(kStatusUnsuccessful), 0xC0000001),
      C(uint32_t(kStatusAccessDenied), 0xC0000022),
      C(uint32_t(kStatusCancelled), 0xC0000120),
      C(kAttrReadonly, 0x1),
      C(kAttrHidden, 0x2),
      C(kAttrSystem, 0x4),
      C(kAttrDirectory, 0x10),
      C(kAttrArchive, 0x20),
      C(kAttrNormal, 0x80),
      C(kAttrPinned, 0x80000),
      C(kAttrUnpinned, 0x100000),
      C(kAttrRecallOnDataAccess, 0x400000),
  });
}

TEST(Constants, Win32ErrorCodes) {
  using namespace results;
  ExpectAll({
      C(kFileNotFound, 2),
      C(kPathNotFound, 3),
      C(kAccessDenied, 5),
      C(kInvalidHandle, 6),
      C(kGenFailure, 31),
      C(kSharingViolation, 32),
      C(kInvalidParameter, 87),
      C(kDiskFull, 112),
      C(kInvalidName, 123),
      C(kDirNotEmpty, 145),
      C(kAlreadyExists, 183),
      C(kFilenameExcedRange, 206),
      C(kMoreData, 234),
      C(kCloudFileProviderNotRunning, 362),
      C(kCloudFileMetadataCorrupt, 363),
      C(kCloudFileMetadataTooLarge, 364),
      C(kNotACloudFile, 376),
      C(kCloudFileNotInSync, 377),
      C(kCloudFileAlreadyConnected, 378),
      C(kCloudFileNotSupported, 379),
      C(kCloudFileInvalidRequest, 380),
      C(kCloudFileUnsuccessful, 389),
      C(kCloudFileNotUnderSyncRoot, 390),
      C(kCloudFileInUse, 391),
      C(kCloudFilePinned, 392),
      C(kCloudFileRequestAborted, 393),
      C(kCloudFileAccessDenied, 395),
      C(kCloudFileRequestCanceled, 398),
      C(kCloudFileRequestTimeout, 426),
      C(kCloudFileDehydrationDisallowed, 434),
      C(kOplockHandleClosed, 803),
      C(uint32_t(kE_NOTIMPL), 0x80004001),
      C(uint32_t(kE_FAIL), 0x80004005),
  });
  // HRESULT_FROM_WIN32.
  EXPECT_EQ(uint32_t(FromWin32(kCloudFileUnsuccessful)), 0x80070185u);
  EXPECT_EQ(uint32_t(FromWin32(kSharingViolation)), uint32_t(kHrSharingViolation));
  EXPECT_EQ(uint32_t(FromWin32(kNotACloudFile)), uint32_t(kHrNotACloudFile));
  EXPECT_EQ(FromWin32(0), 0);
}

#undef C

}  // namespace
}  // namespace cfapi
