// The binding's own names for the platform's constants, checked against the
// SDK's macros with windows.h included first, as any file of the Windows build
// may do. A name the SDK at hand lacks (older headers, mingw-w64) is skipped.
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>

#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/results.h"

namespace cfapi {
namespace {

using results::FromWin32;

static_assert(kHrOk == S_OK);
static_assert(kHrAccessDenied == E_ACCESSDENIED);
static_assert(kHrInvalidArg == E_INVALIDARG);
// windows.h has the Win32 codes; the calls return them as HRESULTs.
static_assert(kHrSharingViolation == FromWin32(ERROR_SHARING_VIOLATION));
#ifdef ERROR_NOT_A_CLOUD_FILE
static_assert(kHrNotACloudFile == FromWin32(ERROR_NOT_A_CLOUD_FILE));
#endif

static_assert(kStatusSuccess == STATUS_SUCCESS);
static_assert(kStatusUnsuccessful == STATUS_UNSUCCESSFUL);
static_assert(kStatusAccessDenied == STATUS_ACCESS_DENIED);
static_assert(kStatusCancelled == STATUS_CANCELLED);

static_assert(kAttrReadonly == uint32_t(FILE_ATTRIBUTE_READONLY));
static_assert(kAttrHidden == uint32_t(FILE_ATTRIBUTE_HIDDEN));
static_assert(kAttrSystem == uint32_t(FILE_ATTRIBUTE_SYSTEM));
static_assert(kAttrDirectory == uint32_t(FILE_ATTRIBUTE_DIRECTORY));
static_assert(kAttrArchive == uint32_t(FILE_ATTRIBUTE_ARCHIVE));
static_assert(kAttrNormal == uint32_t(FILE_ATTRIBUTE_NORMAL));
static_assert(kAttrReparsePoint == uint32_t(FILE_ATTRIBUTE_REPARSE_POINT));
#ifdef FILE_ATTRIBUTE_PINNED
static_assert(kAttrPinned == uint32_t(FILE_ATTRIBUTE_PINNED));
static_assert(kAttrUnpinned == uint32_t(FILE_ATTRIBUTE_UNPINNED));
#endif
#ifdef FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS
static_assert(kAttrRecallOnDataAccess == uint32_t(FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS));
#endif

// The Win32 codes the stand-in answers with.
#define CHECK_WIN32(ours, sdk) static_assert(results::ours == uint32_t(sdk))
CHECK_WIN32(kFileNotFound, ERROR_FILE_NOT_FOUND);
CHECK_WIN32(kPathNotFound, ERROR_PATH_NOT_FOUND);
CHECK_WIN32(kAccessDenied, ERROR_ACCESS_DENIED);
CHECK_WIN32(kInvalidHandle, ERROR_INVALID_HANDLE);
CHECK_WIN32(kGenFailure, ERROR_GEN_FAILURE);
CHECK_WIN32(kSharingViolation, ERROR_SHARING_VIOLATION);
CHECK_WIN32(kInvalidParameter, ERROR_INVALID_PARAMETER);
CHECK_WIN32(kDiskFull, ERROR_DISK_FULL);
CHECK_WIN32(kInvalidName, ERROR_INVALID_NAME);
CHECK_WIN32(kDirNotEmpty, ERROR_DIR_NOT_EMPTY);
CHECK_WIN32(kAlreadyExists, ERROR_ALREADY_EXISTS);
CHECK_WIN32(kFilenameExcedRange, ERROR_FILENAME_EXCED_RANGE);
CHECK_WIN32(kMoreData, ERROR_MORE_DATA);
#ifdef ERROR_OPLOCK_HANDLE_CLOSED
CHECK_WIN32(kOplockHandleClosed, ERROR_OPLOCK_HANDLE_CLOSED);
#endif
#ifdef ERROR_CLOUD_FILE_UNSUCCESSFUL
CHECK_WIN32(kCloudFileProviderNotRunning, ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING);
CHECK_WIN32(kCloudFileMetadataCorrupt, ERROR_CLOUD_FILE_METADATA_CORRUPT);
CHECK_WIN32(kCloudFileMetadataTooLarge, ERROR_CLOUD_FILE_METADATA_TOO_LARGE);
CHECK_WIN32(kNotACloudFile, ERROR_NOT_A_CLOUD_FILE);
CHECK_WIN32(kCloudFileNotInSync, ERROR_CLOUD_FILE_NOT_IN_SYNC);
CHECK_WIN32(kCloudFileAlreadyConnected, ERROR_CLOUD_FILE_ALREADY_CONNECTED);
CHECK_WIN32(kCloudFileNotSupported, ERROR_CLOUD_FILE_NOT_SUPPORTED);
CHECK_WIN32(kCloudFileInvalidRequest, ERROR_CLOUD_FILE_INVALID_REQUEST);
CHECK_WIN32(kCloudFileUnsuccessful, ERROR_CLOUD_FILE_UNSUCCESSFUL);
CHECK_WIN32(kCloudFileNotUnderSyncRoot, ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
CHECK_WIN32(kCloudFileInUse, ERROR_CLOUD_FILE_IN_USE);
CHECK_WIN32(kCloudFilePinned, ERROR_CLOUD_FILE_PINNED);
CHECK_WIN32(kCloudFileRequestAborted, ERROR_CLOUD_FILE_REQUEST_ABORTED);
CHECK_WIN32(kCloudFileAccessDenied, ERROR_CLOUD_FILE_ACCESS_DENIED);
CHECK_WIN32(kCloudFileRequestCanceled, ERROR_CLOUD_FILE_REQUEST_CANCELED);
CHECK_WIN32(kCloudFileRequestTimeout, ERROR_CLOUD_FILE_REQUEST_TIMEOUT);
CHECK_WIN32(kCloudFileDehydrationDisallowed, ERROR_CLOUD_FILE_DEHYDRATION_DISALLOWED);
#endif
#undef CHECK_WIN32

}  // namespace
}  // namespace cfapi
