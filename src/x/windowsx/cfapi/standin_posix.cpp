// The cloud-filter stand-in's function table and control functions (see
// standin.h). Compiled on every system but Windows, where the table comes from
// cldapi.dll instead.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "x/windowsx/cfapi/standin_internal.h"

namespace cfapi::standin {

namespace impl {

CloudFilter& CF() { return CloudFilter::Get(); }

}  // namespace impl

namespace {

using namespace impl;

// ---- The function table ----

void TCfCloseHandle(P::HANDLE h) { CF().CloseHandle(h); }
HRESULT TCfConnectSyncRoot(P::PCWSTR p, const P::CF_CALLBACK_REGISTRATION* t, P::LPCVOID c,
                           uint32_t f, P::CF_CONNECTION_KEY* k) {
  return CF().Connect(p, t, c, f, k);
}
HRESULT TCfConvertToPlaceholder(P::HANDLE h, P::LPCVOID id, DWORD n, uint32_t f, P::USN* u,
                                P::OVERLAPPED* o) {
  return CF().Convert(h, id, n, f, u, o);
}
HRESULT TCfCreatePlaceholders(P::PCWSTR b, P::CF_PLACEHOLDER_CREATE_INFO* a, DWORD n, uint32_t f,
                              DWORD* p) {
  return CF().CreatePlaceholders(b, a, n, f, p);
}
HRESULT TCfDehydratePlaceholder(P::HANDLE h, int64_t o, int64_t l, uint32_t f, P::OVERLAPPED* ov) {
  return CF().Dehydrate(h, o, l, f, ov);
}
HRESULT TCfDisconnectSyncRoot(P::CF_CONNECTION_KEY k) { return CF().Disconnect(k); }
HRESULT TCfExecute(const P::CF_OPERATION_INFO* i, void* p) { return CF().Execute(i, p); }
HRESULT TCfGetPlaceholderInfo(P::HANDLE h, uint32_t c, void* b, DWORD n, DWORD* r) {
  return CF().GetInfo(h, c, b, n, r);
}
// Reads back what a listing shows (ListingAttributes).
uint32_t TCfGetPlaceholderStateFromAttributeTag(DWORD attrs, DWORD tag) {
  if (!(attrs & kAttrReparsePoint) || (tag & ~kCloudTagMask) != kCloudTag) {
    return CF_PLACEHOLDER_STATE_NO_STATES;
  }
  CF_PLACEHOLDER_STATE s = CF_PLACEHOLDER_STATE_PLACEHOLDER;
  if (tag & kCloudTagInSync) s |= CF_PLACEHOLDER_STATE_IN_SYNC;
  if (tag & kCloudTagPartial) s |= CF_PLACEHOLDER_STATE_PARTIAL | CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK;
  if (tag & kCloudTagSyncRoot) s |= CF_PLACEHOLDER_STATE_SYNC_ROOT;
  return s;
}
HRESULT TCfHydratePlaceholder(P::HANDLE h, int64_t o, int64_t l, uint32_t f, P::OVERLAPPED* ov) {
  return CF().Hydrate(h, o, l, f, ov);
}
HRESULT TCfOpenFileWithOplock(P::PCWSTR p, uint32_t f, P::HANDLE* h) {
  return CF().OpenWithOplock(p, f, h);
}
HRESULT TCfRegisterSyncRoot(P::PCWSTR p, const P::CF_SYNC_REGISTRATION* r,
                            const P::CF_SYNC_POLICIES* pol, uint32_t f) {
  return CF().Register(p, r, pol, f);
}
HRESULT TCfReportProviderProgress(P::CF_CONNECTION_KEY k, int64_t t, int64_t total, int64_t done) {
  return CF().ReportProgress(k, t, total, done);
}
HRESULT TCfSetInSyncState(P::HANDLE h, uint32_t s, uint32_t f, P::USN* u) {
  return CF().SetInSync(h, s, f, u);
}
HRESULT TCfSetPinState(P::HANDLE h, uint32_t s, uint32_t f, P::OVERLAPPED* o) {
  return CF().SetPin(h, s, f, o);
}
HRESULT TCfUpdatePlaceholder(P::HANDLE h, const P::CF_FS_METADATA* m, P::LPCVOID id, DWORD n,
                             const P::CF_FILE_RANGE* r, DWORD rn, uint32_t f, P::USN* u,
                             P::OVERLAPPED* o) {
  return CF().Update(h, m, id, n, r, rn, f, u, o);
}
DWORD TOpenFileForInfo(P::PCWSTR p, P::HANDLE* h) { return CF().OpenForInfo(p, h); }
void TCloseHandle(P::HANDLE h) { CF().CloseHandle(h); }
DWORD TGetFileInformationByHandle(P::HANDLE h, P::BY_HANDLE_FILE_INFORMATION* i) {
  return CF().FileInformation(h, i);
}

constexpr P::Functions kTable = {
    .CfCloseHandle = TCfCloseHandle,
    .CfConnectSyncRoot = TCfConnectSyncRoot,
    .CfConvertToPlaceholder = TCfConvertToPlaceholder,
    .CfCreatePlaceholders = TCfCreatePlaceholders,
    .CfDehydratePlaceholder = TCfDehydratePlaceholder,
    .CfDisconnectSyncRoot = TCfDisconnectSyncRoot,
    .CfExecute = TCfExecute,
    .CfGetPlaceholderInfo = TCfGetPlaceholderInfo,
    .CfGetPlaceholderStateFromAttributeTag = TCfGetPlaceholderStateFromAttributeTag,
    .CfHydratePlaceholder = TCfHydratePlaceholder,
    .CfOpenFileWithOplock = TCfOpenFileWithOplock,
    .CfRegisterSyncRoot = TCfRegisterSyncRoot,
    .CfReportProviderProgress = TCfReportProviderProgress,
    .CfSetInSyncState = TCfSetInSyncState,
    .CfSetPinState = TCfSetPinState,
    .CfUpdatePlaceholder = TCfUpdatePlaceholder,
    .OpenFileForInfo = TOpenFileForInfo,
    .CloseHandle = TCloseHandle,
    .GetFileInformationByHandle = TGetFileInformationByHandle,
};

}  // namespace

void Configure(const Settings& s) { CF().Configure(s); }
Settings CurrentSettings() { return CF().Current(); }
errx::Error Move(std::string_view from, std::string_view to) {
  return CF().Move(std::string(from), std::string(to));
}
std::vector<ProgressReport> ProgressReports() { return CF().Progress(); }
void ClearProgressReports() { CF().ClearProgress(); }
errx::Result<uint32_t> GetAttributes(std::string_view path) {
  return CF().GetAttributes(std::string(path));
}
errx::Error SetAttributes(std::string_view path, uint32_t attributes) {
  return CF().SetAttributes(std::string(path), attributes);
}
void ResetForTesting() { CF().Reset(); }
OnAccessInfo OnAccessMode() { return CF().AccessMode(); }

bool Supported(const std::string& dir, std::string* why) {
  auto fail = [&](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  std::string probe = dir + "/.vantry-cf-probe-" + std::to_string(getpid());
  int fd = open(probe.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_TRUNC, 0600);
  if (fd < 0) return fail("cannot create a file in " + dir + ": " + std::strerror(errno));
  struct Cleanup {
    int fd;
    std::string p;
    ~Cleanup() {
      close(fd);
      unlink(p.c_str());
    }
  } cleanup{fd, probe};
  if (fsetxattr(fd, kStateXattr, "x", 1, 0) < 0) {
    return fail("no user extended attributes on " + dir + ": " + std::strerror(errno));
  }
  if (ftruncate(fd, 1 << 20) < 0 || pwrite(fd, "x", 1, 0) != 1) {
    return fail(std::string("cannot size a file: ") + std::strerror(errno));
  }
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) < 0) {
    return fail("no hole punching on " + dir + ": " + std::strerror(errno));
  }
  return true;
}

}  // namespace cfapi::standin

namespace cfapi::platform {
const Functions& DefaultTable() { return cfapi::standin::kTable; }
}  // namespace cfapi::platform
