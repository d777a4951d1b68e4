#include "x/windowsx/cfapi/cfapi.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "x/windowsx/cfapi/platform.h"
#include "x/windowsx/cfapi/text.h"

namespace cfapi {

namespace P = platform;

static_assert(sizeof(Overlapped) == sizeof(P::OVERLAPPED));
static_assert(sizeof(CfCorrelationVector) == sizeof(P::CORRELATION_VECTOR));
static_assert(sizeof(Guid) == sizeof(P::GUID));

namespace platform {
namespace {
std::atomic<const Functions*> g_override{nullptr};
}  // namespace

const Functions& Table() {
  const Functions* t = g_override.load(std::memory_order_acquire);
  return t ? *t : DefaultTable();
}

const Functions* SetTableForTesting(const Functions* table) {
  return g_override.exchange(table, std::memory_order_acq_rel);
}
}  // namespace platform

namespace {

constexpr HRESULT kErrorProcNotFound = HRESULT(0x8007007F);
constexpr HRESULT kErrorIoPending = HRESULT(0x800703E5);
constexpr int64_t kFiletimeEpochOffset = 116444736000000000LL;

errx::Error Fail(std::string_view message, HRESULT hr) {
  std::string s(message);
  s += ' ';
  s += HexHResult(hr);
  return errx::Error::New(std::move(s));
}

// Owns the platform-side copies of texts and buffers for the span of a call
// (or, for the callback table, of a connection).
struct Arena {
  std::deque<std::u16string> texts;

  errx::Result<const char16_t*> Text(std::string_view s) {
    auto u = text::ToUTF16(s);
    if (!u) return u.error();
    texts.push_back(std::move(*u));
    return texts.back().c_str();
  }
};

// --- Encoding of the public records (DllEncode) -------------------------

P::FILE_BASIC_INFO DllEncode(const FileBasicInfo& b) {
  P::FILE_BASIC_INFO out{};
  out.CreationTime = TimeToFiletime(b.CreationTime);
  out.LastAccessTime = TimeToFiletime(b.LastAccessTime);
  out.LastWriteTime = TimeToFiletime(b.LastWriteTime);
  out.ChangeTime = TimeToFiletime(b.ChangeTime);
  out.FileAttributes = b.FileAttributes;
  return out;
}

P::CF_FS_METADATA DllEncode(const CfFsMetadata& m) {
  P::CF_FS_METADATA out{};
  out.BasicInfo = DllEncode(m.BasicInfo);
  out.FileSize = m.FileSize;
  return out;
}

errx::Result<P::CF_SYNC_REGISTRATION> DllEncode(const CfSyncRegistration& r, Arena& a) {
  P::CF_SYNC_REGISTRATION out{};
  out.StructSize = sizeof(P::CF_SYNC_REGISTRATION);
  auto name = a.Text(r.ProviderName);
  if (!name) return name.error();
  auto version = a.Text(r.ProviderVersion);
  if (!version) return version.error();
  out.ProviderName = *name;
  out.ProviderVersion = *version;
  if (r.SyncRootIdentity && !r.SyncRootIdentity->empty()) {
    out.SyncRootIdentity = r.SyncRootIdentity->data();
    out.SyncRootIdentityLength = P::DWORD(r.SyncRootIdentity->size());
  }
  if (r.FileIdentity && !r.FileIdentity->empty()) {
    out.FileIdentity = r.FileIdentity->data();
    out.FileIdentityLength = P::DWORD(r.FileIdentity->size());
  }
  std::memcpy(&out.ProviderId, &r.ProviderId, sizeof(out.ProviderId));
  return out;
}

P::CF_SYNC_POLICIES DllEncode(const CfSyncPolicies& p) {
  P::CF_SYNC_POLICIES out{};
  out.StructSize = sizeof(P::CF_SYNC_POLICIES);
  out.Hydration = {p.Hydration.Primary, p.Hydration.Modifier};
  out.Population = {p.Population.Primary, p.Population.Modifier};
  out.InSync = p.InSync;
  out.HardLink = p.HardLink;
  out.PlaceholderManagement = p.PlaceholderManagement;
  return out;
}

errx::Result<P::CF_PLACEHOLDER_CREATE_INFO> DllEncode(const CfPlaceholderCreateInfo& e, Arena& a) {
  P::CF_PLACEHOLDER_CREATE_INFO out{};
  auto name = a.Text(e.RelativeFileName);
  if (!name) return name.error();
  out.RelativeFileName = *name;
  out.FsMetadata = DllEncode(e.FsMetadata);
  if (!e.FileIdentity.empty()) {
    out.FileIdentity = e.FileIdentity.data();
    out.FileIdentityLength = P::DWORD(e.FileIdentity.size());
  }
  out.Flags = e.Flags;
  return out;
}

P::CF_OPERATION_INFO DllEncode(const CfOperationInfo& i, CF_OPERATION_TYPE type) {
  P::CF_OPERATION_INFO out{};
  out.StructSize = sizeof(P::CF_OPERATION_INFO);
  out.Type = type;
  out.ConnectionKey.Internal = i.ConnectionKey.Internal;
  out.TransferKey = i.TransferKey;
  out.CorrelationVector = reinterpret_cast<const P::CORRELATION_VECTOR*>(i.CorrelationVector);
  out.SyncStatus = i.SyncStatus;
  out.RequestKey = i.RequestKey;
  return out;
}

// --- Decoding of the platform records (DllDecode) -----------------------

Bytes CopyBytes(const void* p, size_t n) {
  if (!p || n == 0) return {};
  auto b = static_cast<const uint8_t*>(p);
  return Bytes(b, b + n);
}

CfProcessInfo DllDecode(const P::CF_PROCESS_INFO& p) {
  CfProcessInfo out;
  out.ProcessId = p.ProcessId;
  out.ImagePath = text::FromUTF16Z(p.ImagePath);
  out.PackageName = text::FromUTF16Z(p.PackageName);
  out.ApplicationId = text::FromUTF16Z(p.ApplicationId);
  out.CommandLine = text::FromUTF16Z(p.CommandLine);
  out.SessionId = p.SessionId;
  return out;
}

CfCallbackInfo DllDecode(const P::CF_CALLBACK_INFO& i) {
  CfCallbackInfo out;
  out.ConnectionKey.Internal = i.ConnectionKey.Internal;
  out.CallbackContext = i.CallbackContext;
  out.VolumeGuidName = text::FromUTF16Z(i.VolumeGuidName);
  out.VolumeDosName = text::FromUTF16Z(i.VolumeDosName);
  out.VolumeSerialNumber = i.VolumeSerialNumber;
  out.SyncRootFileId = i.SyncRootFileId;
  out.SyncRootFileIdentity = CopyBytes(i.SyncRootIdentity, i.SyncRootIdentityLength);
  out.FileId = i.FileId;
  out.FileSize = i.FileSize;
  out.FileIdentity = CopyBytes(i.FileIdentity, i.FileIdentityLength);
  out.NormalizedPath = text::FromUTF16Z(i.NormalizedPath);
  out.TransferKey = i.TransferKey;
  out.PriorityHint = i.PriorityHint;
  out.CorrelationVector = reinterpret_cast<const CfCorrelationVector*>(i.CorrelationVector);
  if (i.ProcessInfo) out.ProcessInfo = DllDecode(*i.ProcessInfo);
  out.RequestKey = i.RequestKey;
  return out;
}

CfCallbackParametersFetchData DecodeFetchData(const P::CF_CALLBACK_PARAMETERS& p) {
  CfCallbackParametersFetchData out;
  out.Flags = p.FetchData.Flags;
  out.RequiredFileOffset = p.FetchData.RequiredFileOffset;
  out.RequiredLength = p.FetchData.RequiredLength;
  out.OptionalFileOffset = p.FetchData.OptionalFileOffset;
  out.OptionalLength = p.FetchData.OptionalLength;
  out.LastDehydrationTime = FiletimeToTime(p.FetchData.LastDehydrationTime);
  out.LastDehydrationReason = p.FetchData.LastDehydrationReason;
  return out;
}

CfCallbackParametersCancel DecodeCancel(const P::CF_CALLBACK_PARAMETERS& p) {
  return {p.Cancel.Flags, p.Cancel.FileOffset, p.Cancel.Length};
}

CfCallbackParametersNotifyRename DecodeRename(const P::CF_CALLBACK_PARAMETERS& p) {
  CfCallbackParametersNotifyRename out;
  out.Flags = CF_CALLBACK_RENAME_FLAGS(p.Rename.Flags);
  out.TargetPath = text::FromUTF16Z(p.Rename.TargetPath);
  return out;
}

CfCallbackParametersNotifyRenameCompletion DecodeRenameCompletion(
    const P::CF_CALLBACK_PARAMETERS& p) {
  CfCallbackParametersNotifyRenameCompletion out;
  out.Flags = p.RenameCompletion.Flags;
  out.SourcePath = text::FromUTF16Z(p.RenameCompletion.SourcePath);
  return out;
}

// --- Callback table and trampolines -------------------------------------

// One per connected root: the handlers and the table the platform holds.
// Its address is the callback context given to the platform, which is how a
// trampoline finds its handlers; callers see their own context instead.
// A connected root's handlers. The platform only promises that no new
// callback starts once CfDisconnectSyncRoot returns; one already running
// still uses them, so a disconnection waits until `running` drops to zero
// before freeing them (and before the caller frees what they point to).
struct Connection {
  CfCallbackRegistration handlers;
  const void* userContext = nullptr;
  std::vector<P::CF_CALLBACK_REGISTRATION> table;
  int running = 0;  // callbacks inside a handler; guarded by g_connMu
};

std::mutex g_connMu;
std::condition_variable g_connDone;
// Every connection whose table the platform may call, by the context
// pointer the trampolines receive; and by key once connected.
std::unordered_map<const void*, std::unique_ptr<Connection>> g_live;
std::unordered_map<int64_t, const void*> g_connections;

template <class Params, class Decode, class Pick>
void Trampoline(const P::CF_CALLBACK_INFO* info, const P::CF_CALLBACK_PARAMETERS* params,
                Decode decode, Pick pick) {
  if (!info || !info->CallbackContext) return;
  Connection* c = nullptr;
  {
    std::lock_guard<std::mutex> l(g_connMu);
    auto it = g_live.find(info->CallbackContext);
    if (it == g_live.end()) return;  // disconnected meanwhile
    c = it->second.get();
    ++c->running;
  }
  struct Leave {
    Connection* c;
    ~Leave() {
      std::lock_guard<std::mutex> l(g_connMu);
      if (--c->running == 0) g_connDone.notify_all();
    }
  } leave{c};
  auto& handler = pick(c->handlers);
  if (!handler) return;
  CfCallbackInfo ci = DllDecode(*info);
  ci.CallbackContext = c->userContext;
  Params p{};
  if (params) p = decode(*params);
  // Nothing may unwind into the platform's frames.
  try {
    handler(ci, p);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cfapi: callback handler failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "cfapi: callback handler failed\n");
  }
}

void CancelFetchDataTrampoline(const P::CF_CALLBACK_INFO* i, const P::CF_CALLBACK_PARAMETERS* p) {
  Trampoline<CfCallbackParametersCancel>(
      i, p, DecodeCancel, [](auto& h) -> auto& { return h.CancelFetchData; });
}
void FetchDataTrampoline(const P::CF_CALLBACK_INFO* i, const P::CF_CALLBACK_PARAMETERS* p) {
  Trampoline<CfCallbackParametersFetchData>(
      i, p, DecodeFetchData, [](auto& h) -> auto& { return h.FetchData; });
}
void NotifyRenameTrampoline(const P::CF_CALLBACK_INFO* i, const P::CF_CALLBACK_PARAMETERS* p) {
  Trampoline<CfCallbackParametersNotifyRename>(
      i, p, DecodeRename, [](auto& h) -> auto& { return h.NotifyRename; });
}
void NotifyRenameCompletionTrampoline(const P::CF_CALLBACK_INFO* i,
                                      const P::CF_CALLBACK_PARAMETERS* p) {
  Trampoline<CfCallbackParametersNotifyRenameCompletion>(
      i, p, DecodeRenameCompletion, [](auto& h) -> auto& { return h.NotifyRenameCompletion; });
}

std::vector<P::CF_CALLBACK_REGISTRATION> DllEncode(const CfCallbackRegistration& r) {
  std::vector<P::CF_CALLBACK_REGISTRATION> t;
  if (r.CancelFetchData)
    t.push_back({CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, CancelFetchDataTrampoline});
  if (r.FetchData) t.push_back({CF_CALLBACK_TYPE_FETCH_DATA, FetchDataTrampoline});
  if (r.NotifyRename) t.push_back({CF_CALLBACK_TYPE_NOTIFY_RENAME, NotifyRenameTrampoline});
  if (r.NotifyRenameCompletion) {
    t.push_back({CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, NotifyRenameCompletionTrampoline});
  }
  t.push_back({CF_CALLBACK_TYPE_NONE, nullptr});
  return t;
}

const P::Functions& F() { return P::Table(); }

}  // namespace

// --- Fixed errors -------------------------------------------------------

const errx::Error& ErrNotACloudFile() {
  static const errx::Error e = errx::Error::New("Not a cloud file");
  return e;
}
const errx::Error& ErrPermission() {
  static const errx::Error e = errx::Error::New("permission denied");
  return e;
}
const errx::Error& ErrNotExist() {
  static const errx::Error e = errx::Error::New("file does not exist");
  return e;
}
const errx::Error& ErrInvalidText() {
  static const errx::Error e = errx::Error::New("invalid argument");
  return e;
}

std::string HexHResult(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<uint32_t>(hr));
  return buf;
}

int64_t TimeToFiletime(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns / 100 + kFiletimeEpochOffset;
}

Time FiletimeToTime(int64_t filetime) {
  // A FILETIME spans far more than 64-bit nanoseconds; saturate outside.
  __int128 ns = (static_cast<__int128>(filetime) - kFiletimeEpochOffset) * 100;
  constexpr __int128 lo = INT64_MIN, hi = INT64_MAX;
  if (ns < lo) ns = lo;
  if (ns > hi) ns = hi;
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(ns))));
}

// --- Handles --------------------------------------------------------------

CfProtectedHandle& CfProtectedHandle::operator=(CfProtectedHandle&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

void CfProtectedHandle::Close() {
  if (h_) {
    CfCloseHandle(h_);
    h_ = nullptr;
  }
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

void FileHandle::Close() {
  if (h_) {
    if (auto fn = F().CloseHandle) fn(h_);
    h_ = nullptr;
  }
}

// --- Operations ---------------------------------------------------------

errx::Error CfRegisterSyncRoot(std::string_view rootPath, const CfSyncRegistration& registration,
                               const CfSyncPolicies& policies, CF_REGISTER_FLAGS flags) {
  constexpr std::string_view msg = "Error CfRegisterSyncRoot result";
  Arena a;
  auto path = a.Text(rootPath);
  if (!path) return path.error();
  auto reg = DllEncode(registration, a);
  if (!reg) return reg.error();
  P::CF_SYNC_POLICIES pol = DllEncode(policies);
  auto fn = F().CfRegisterSyncRoot;
  HRESULT hr = fn ? fn(*path, &*reg, &pol, flags) : kErrorProcNotFound;
  return hr == kHrOk ? errx::Error{} : Fail(msg, hr);
}

errx::Result<CfConnectionKey> CfConnectSyncRoot(std::string_view rootPath,
                                                const CfCallbackRegistration& callbacks,
                                                const void* callbackContext,
                                                CF_CONNECT_FLAGS flags) {
  Arena a;
  auto path = a.Text(rootPath);
  if (!path) return path.error();
  auto conn = std::make_unique<Connection>();
  conn->handlers = callbacks;
  conn->userContext = callbackContext;
  conn->table = DllEncode(conn->handlers);
  auto fn = F().CfConnectSyncRoot;
  P::CF_CONNECTION_KEY key{};
  // Live before the call: the platform may call back before it returns.
  const void* ctx = conn.get();
  const P::CF_CALLBACK_REGISTRATION* table = conn->table.data();
  {
    std::lock_guard<std::mutex> l(g_connMu);
    g_live[ctx] = std::move(conn);
  }
  HRESULT hr = fn ? fn(*path, table, ctx, flags, &key) : kErrorProcNotFound;
  std::lock_guard<std::mutex> l(g_connMu);
  if (hr != kHrOk) {
    g_live.erase(ctx);
    return Fail("Error CfConnectSyncRoot result", hr);
  }
  g_connections[key.Internal] = ctx;
  return CfConnectionKey{key.Internal};
}

errx::Error CfDisconnectSyncRoot(CfConnectionKey key) {
  auto fn = F().CfDisconnectSyncRoot;
  HRESULT hr = fn ? fn(P::CF_CONNECTION_KEY{key.Internal}) : kErrorProcNotFound;
  if (hr != kHrOk) return Fail("Error CfDisconnectSyncRoot result", hr);
  // No trampoline of this root starts any more; the ones running finish
  // with their handlers before these go.
  std::unique_ptr<Connection> gone;
  {
    std::unique_lock<std::mutex> l(g_connMu);
    auto it = g_connections.find(key.Internal);
    if (it != g_connections.end()) {
      auto live = g_live.find(it->second);
      g_connections.erase(it);
      if (live != g_live.end()) {
        gone = std::move(live->second);
        g_live.erase(live);
        g_connDone.wait(l, [&] { return gone->running == 0; });
      }
    }
  }
  return {};
}

CfCreatePlaceholdersResult CfCreatePlaceholders(std::string_view baseDirectoryPath,
                                                std::vector<CfPlaceholderCreateInfo>& entries,
                                                CF_CREATE_FLAGS flags) {
  Arena a;
  auto base = a.Text(baseDirectoryPath);
  if (!base) return {0, base.error()};
  std::vector<P::CF_PLACEHOLDER_CREATE_INFO> raw;
  raw.reserve(entries.size());
  for (const auto& e : entries) {
    auto r = DllEncode(e, a);
    if (!r) return {0, r.error()};
    raw.push_back(*r);
  }
  P::DWORD processed = 0;
  auto fn = F().CfCreatePlaceholders;
  HRESULT hr =
      fn ? fn(*base, raw.empty() ? nullptr : raw.data(), P::DWORD(raw.size()), flags, &processed)
         : kErrorProcNotFound;
  if (hr != kHrOk) return {int32_t(processed), Fail("Error CfCreatePlaceHolders result", hr)};
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].Result = raw[i].Result;
    entries[i].CreateUsn = raw[i].CreateUsn;
  }
  return {int32_t(processed), {}};
}

errx::Error CfConvertToPlaceholder(Handle h, std::string_view identity, CF_CONVERT_FLAGS flags) {
  std::u16string id;
  if (!identity.empty()) {
    auto u = text::ToUTF16(identity);
    if (!u) return u.error();
    id = std::move(*u);
  }
  // The identity is the UTF-16 text with its terminating zero.
  const void* idPtr = identity.empty() ? nullptr : id.c_str();
  P::DWORD idLen = identity.empty() ? 0 : P::DWORD((id.size() + 1) * sizeof(char16_t));
  auto fn = F().CfConvertToPlaceholder;
  HRESULT hr = fn ? fn(h, idPtr, idLen, flags, nullptr, nullptr) : kErrorProcNotFound;
  return hr == kHrOk ? errx::Error{} : Fail("Error CfConvertToPlaceholdert result", hr);
}

errx::Error CfUpdatePlaceholders(Handle h, const CfFsMetadata* metadata, const Bytes& identity,
                                 const std::vector<CfFileRange>& dehydrateRanges,
                                 CF_UPDATE_FLAGS flags) {
  P::CF_FS_METADATA md{};
  if (metadata) md = DllEncode(*metadata);
  std::vector<P::CF_FILE_RANGE> ranges;
  ranges.reserve(dehydrateRanges.size());
  for (const auto& r : dehydrateRanges) ranges.push_back({r.StartingOffset, r.Length});
  auto fn = F().CfUpdatePlaceholder;
  HRESULT hr = fn ? fn(h, metadata ? &md : nullptr, identity.empty() ? nullptr : identity.data(),
                       P::DWORD(identity.size()), ranges.empty() ? nullptr : ranges.data(),
                       P::DWORD(ranges.size()), flags, nullptr, nullptr)
                  : kErrorProcNotFound;
  return hr == kHrOk ? errx::Error{} : Fail("Error CfUpdatePlaceHolder result", hr);
}

errx::Result<CfPlaceholderStandardInfo> CfGetPlaceholderInfo(Handle h) {
  constexpr size_t kIdentityRoom = 4096;
  constexpr size_t kSize = sizeof(P::CF_PLACEHOLDER_STANDARD_INFO) + kIdentityRoom;
  alignas(8) uint8_t buf[kSize] = {};
  auto fn = F().CfGetPlaceholderInfo;
  HRESULT hr =
      fn ? fn(h, CF_PLACEHOLDER_INFO_STANDARD, buf, P::DWORD(kSize), nullptr) : kErrorProcNotFound;
  if (hr == kHrNotACloudFile) return ErrNotACloudFile();
  if (hr != kHrOk) return Fail("Error CfGetPlaceholderInfo", hr);
  P::CF_PLACEHOLDER_STANDARD_INFO raw;
  std::memcpy(&raw, buf, sizeof raw);
  CfPlaceholderStandardInfo out;
  out.OnDiskDataSize = raw.OnDiskDataSize;
  out.ValidatedDataSize = raw.ValidatedDataSize;
  out.ModifiedDataSize = raw.ModifiedDataSize;
  out.PropertiesSize = raw.PropertiesSize;
  out.PinState = CF_PIN_STATE(raw.PinState);
  out.InSyncState = CF_IN_SYNC_STATE(raw.InSyncState);
  out.FileId = raw.FileId;
  out.SyncRootFileId = raw.SyncRootFileId;
  // Never read past the buffer, whatever length the platform reports.
  constexpr size_t off = offsetof(P::CF_PLACEHOLDER_STANDARD_INFO, FileIdentity);
  size_t n = std::min<size_t>(raw.FileIdentityLength, kSize - off);
  out.FileIdentity.assign(buf + off, buf + off + n);
  return out;
}

errx::Error CfSetInSyncState(Handle h, CF_IN_SYNC_STATE state, CF_SET_IN_SYNC_FLAGS flags) {
  auto fn = F().CfSetInSyncState;
  HRESULT hr = fn ? fn(h, state, flags, nullptr) : kErrorProcNotFound;
  if (hr == kHrNotACloudFile) return ErrNotACloudFile();
  return hr == kHrOk ? errx::Error{} : Fail("Error CfSetInSyncState result", hr);
}

CF_PLACEHOLDER_STATE CfGetPlaceholderStateFromAttributeTag(uint32_t fileAttributes,
                                                           uint32_t reparseTag) {
  auto fn = F().CfGetPlaceholderStateFromAttributeTag;
  return fn ? CF_PLACEHOLDER_STATE(fn(fileAttributes, reparseTag)) : CF_PLACEHOLDER_STATE_INVALID;
}

errx::Error CfSetPinState(Handle h, CF_PIN_STATE state, CF_SET_PIN_FLAGS flags) {
  auto fn = F().CfSetPinState;
  HRESULT hr = fn ? fn(h, state, flags, nullptr) : kErrorProcNotFound;
  return hr == kHrOk ? errx::Error{} : Fail("Error CfSetPinState result", hr);
}

namespace {
using HydrateFn = P::HRESULT (*)(P::HANDLE, P::LARGE_INTEGER, P::LARGE_INTEGER, uint32_t,
                                 P::OVERLAPPED*);

errx::Result<std::shared_ptr<Overlapped>> HydrateOrDehydrate(HydrateFn fn, std::string_view msg,
                                                             Handle h, int64_t offset,
                                                             int64_t length, uint32_t flags,
                                                             bool asynchronous) {
  std::shared_ptr<Overlapped> ov;
  if (asynchronous) ov = std::make_shared<Overlapped>();
  HRESULT hr = fn ? fn(h, offset, length, flags, reinterpret_cast<P::OVERLAPPED*>(ov.get()))
                  : kErrorProcNotFound;
  // An asynchronous call that was started reports "pending".
  if (hr == kHrOk || (asynchronous && hr == kErrorIoPending)) return ov;
  return Fail(msg, hr);
}
}  // namespace

errx::Result<std::shared_ptr<Overlapped>> CfHydratePlaceholder(Handle h, int64_t offset,
                                                               int64_t length,
                                                               CF_HYDRATE_FLAGS flags,
                                                               bool asynchronous) {
  return HydrateOrDehydrate(F().CfHydratePlaceholder, "Error CfHydratePlaceholder", h, offset,
                            length, flags, asynchronous);
}

errx::Result<std::shared_ptr<Overlapped>> CfDehydratePlaceholder(Handle h, int64_t offset,
                                                                 int64_t length,
                                                                 CF_DEHYDRATE_FLAGS flags,
                                                                 bool asynchronous) {
  return HydrateOrDehydrate(F().CfDehydratePlaceholder, "ErrorCfDehydratePlaceholder", h, offset,
                            length, flags, asynchronous);
}

HRESULT CfOpenFileWithOplock(std::string_view path, CF_OPEN_FILE_FLAGS flags,
                             CfProtectedHandle& out) {
  out.Close();
  auto p = text::ToUTF16(path);
  if (!p) return kHrInvalidArg;
  auto fn = F().CfOpenFileWithOplock;
  if (!fn) return kErrorProcNotFound;
  P::HANDLE h = nullptr;
  HRESULT hr = fn(p->c_str(), flags, &h);
  if (hr == kHrOk) out = CfProtectedHandle(h);
  return hr;
}

errx::Error CfOpenFileWithOplockHResultToError(HRESULT hr) {
  if (hr == kHrAccessDenied || hr == kHrSharingViolation) return ErrPermission();
  return Fail("Error CfOpenFileWithOplock", hr);
}

void CfCloseHandle(Handle h) {
  if (auto fn = F().CfCloseHandle) fn(h);
}

errx::Result<FileHandle> OpenFileForCfGetPlaceholderInfo(std::string_view path) {
  auto p = text::ToUTF16(path);
  if (!p) return p.error();
  auto fn = F().OpenFileForInfo;
  if (!fn) return Fail("Error CreateFileW", kErrorProcNotFound);
  P::HANDLE h = nullptr;
  P::DWORD err = fn(p->c_str(), &h);
  if (err == 0) return FileHandle(h);
  std::string prefix = "open " + std::string(path) + ": ";
  switch (err) {
    case 2:
      return errx::Error::WithCause(ErrNotExist(),
                                    prefix + "The system cannot find the file specified.");
    case 3:
      return errx::Error::WithCause(ErrNotExist(),
                                    prefix + "The system cannot find the path specified.");
    case 5:
      return errx::Error::WithCause(ErrPermission(), prefix + "Access is denied.");
    case 32:
      return errx::Error::WithCause(
          ErrPermission(),
          prefix +
              "The process cannot access the file because it is being used by another process.");
    default:
      return errx::Error::New(prefix + "Win32 error " + std::to_string(err));
  }
}

errx::Result<ByHandleFileInformation> GetFileInformationByHandle(Handle h) {
  auto fn = F().GetFileInformationByHandle;
  P::BY_HANDLE_FILE_INFORMATION raw{};
  P::DWORD err = fn ? fn(h, &raw) : 127;
  if (err != 0)
    return errx::Error::New("GetFileInformationByHandle: Win32 error " + std::to_string(err));
  auto ft = [](const P::FILETIME& t) {
    return FiletimeToTime(int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime));
  };
  ByHandleFileInformation out;
  out.FileAttributes = raw.dwFileAttributes;
  out.CreationTime = ft(raw.ftCreationTime);
  out.LastAccessTime = ft(raw.ftLastAccessTime);
  out.LastWriteTime = ft(raw.ftLastWriteTime);
  out.VolumeSerialNumber = raw.dwVolumeSerialNumber;
  out.FileSize = int64_t((uint64_t(raw.nFileSizeHigh) << 32) | raw.nFileSizeLow);
  out.NumberOfLinks = raw.nNumberOfLinks;
  out.FileIndex = (uint64_t(raw.nFileIndexHigh) << 32) | raw.nFileIndexLow;
  return out;
}

errx::Error CfExecuteTransferData(const CfOperationInfo& info,
                                  const CfOperationParametersTransferData& params) {
  constexpr std::string_view msg = "Error CfExecuteTransferData";
  // The platform reads Length bytes from Buffer when handing data over.
  if (params.Length < 0 || (params.CompletionStatus == kStatusSuccess &&
                            uint64_t(params.Length) > params.Buffer.size())) {
    return Fail(msg, kHrInvalidArg);
  }
  P::CF_OPERATION_INFO oi = DllEncode(info, CF_OPERATION_TYPE_TRANSFER_DATA);
  P::CF_OPERATION_PARAMETERS_TRANSFER_DATA op{};
  op.ParamSize = sizeof(op);
  op.TransferData.Flags = params.Flags;
  op.TransferData.CompletionStatus = params.CompletionStatus;
  op.TransferData.Buffer = params.Buffer.empty() ? nullptr : params.Buffer.data();
  op.TransferData.Offset = params.Offset;
  op.TransferData.Length = params.Length;
  auto fn = F().CfExecute;
  HRESULT hr = fn ? fn(&oi, &op) : kErrorProcNotFound;
  return hr == kHrOk ? errx::Error{} : Fail(msg, hr);
}

errx::Error CfExecuteNotifyRename(const CfOperationInfo& info,
                                  const CfOperationParametersNotifyRename& params) {
  P::CF_OPERATION_INFO oi = DllEncode(info, CF_OPERATION_TYPE_ACK_RENAME);
  P::CF_OPERATION_PARAMETERS_ACK_RENAME op{};
  op.ParamSize = sizeof(op);
  op.AckRename.Flags = params.Flags;
  op.AckRename.CompletionStatus = params.CompletionStatus;
  auto fn = F().CfExecute;
  HRESULT hr = fn ? fn(&oi, &op) : kErrorProcNotFound;
  return hr == kHrOk ? errx::Error{} : Fail("Error CfExecuteNotifyRename", hr);
}

errx::Error CfReportProviderProgress(CfConnectionKey key, CfTransferKey transferKey, int64_t total,
                                     int64_t completed) {
  auto fn = F().CfReportProviderProgress;
  HRESULT hr = fn ? fn(P::CF_CONNECTION_KEY{key.Internal}, transferKey, total, completed)
                  : kErrorProcNotFound;
  return hr == kHrOk ? errx::Error{} : Fail("Error CfReportProviderProgrest result", hr);
}

}  // namespace cfapi
