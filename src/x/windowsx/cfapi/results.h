// The Win32 error codes the Cloud Files calls fail with (winerror.h), and the
// HRESULTs they reach callers as. The stand-in answers with these so that a
// caller's error paths see exactly what Windows would give them; the values
// are checked against Microsoft's published tables in results_test.cpp.
#pragma once

#include <cstdint>

namespace cfapi::results {

using HRESULT = int32_t;

// HRESULT_FROM_WIN32.
constexpr HRESULT FromWin32(uint32_t code) {
  return code == 0 ? 0 : HRESULT(0x80070000u | (code & 0xFFFFu));
}

// Win32 error codes.
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kGenFailure = 31;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kFilenameExcedRange = 206;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kCloudFileProviderNotRunning = 362;
inline constexpr uint32_t kCloudFileMetadataCorrupt = 363;
inline constexpr uint32_t kCloudFileMetadataTooLarge = 364;
inline constexpr uint32_t kNotACloudFile = 376;
inline constexpr uint32_t kCloudFileNotInSync = 377;
inline constexpr uint32_t kCloudFileAlreadyConnected = 378;
inline constexpr uint32_t kCloudFileNotSupported = 379;
inline constexpr uint32_t kCloudFileInvalidRequest = 380;
inline constexpr uint32_t kCloudFileUnsuccessful = 389;
inline constexpr uint32_t kCloudFileNotUnderSyncRoot = 390;
inline constexpr uint32_t kCloudFileInUse = 391;
inline constexpr uint32_t kCloudFilePinned = 392;
inline constexpr uint32_t kCloudFileRequestAborted = 393;
inline constexpr uint32_t kCloudFileAccessDenied = 395;
inline constexpr uint32_t kCloudFileRequestCanceled = 398;
inline constexpr uint32_t kCloudFileRequestTimeout = 426;
inline constexpr uint32_t kCloudFileDehydrationDisallowed = 434;
inline constexpr uint32_t kOplockHandleClosed = 803;

// HRESULTs that are not Win32 codes.
inline constexpr HRESULT kE_NOTIMPL = HRESULT(0x80004001);
inline constexpr HRESULT kE_FAIL = HRESULT(0x80004005);

}  // namespace cfapi::results
