// The binding against a recording function table: what reaches the platform
// (laid out as the platform reads it), what comes back, and the error texts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/platform.h"

namespace cfapi {
namespace {

namespace P = platform;

// FILETIME ticks (100 ns units since 1601) for a whole-second instant; the Time test checks that
// it converts to 1577836800 Unix seconds.
constexpr int64_t kFt = 132223104000000000;  // 2020-01-01 UTC

// Reads a value at a byte offset, as the platform does.
template <class T>
T At(const void* base, size_t off) {
  T v;
  std::memcpy(&v, static_cast<const char*>(base) + off, sizeof v);
  return v;
}

// A null platform string reads as empty, so absent and empty fields compare alike.
std::u16string W(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// What the recording table saw, and what it answers.
struct Recorder {
  // Every recording function returns this value, so one assignment makes all of them succeed or
  // fail together.
  HRESULT result = kHrOk;
  int calls = 0;
  // Runs inside each call before it returns, so a test can act while the binding waits on the
  // platform.
  std::function<void()> onCall;

  // Last arguments, copied while the call runs.
  std::u16string path, name, version, base;
  std::vector<uint8_t> reg, pol, opInfo, opParams, metadata;
  std::vector<P::CF_CALLBACK_REGISTRATION> table;
  // The context pointer the binding registered, which the trampolines need in order to find their
  // handlers again.
  const void* context = nullptr;
  uint32_t flags = 0;
  std::vector<P::CF_PLACEHOLDER_CREATE_INFO> entries;
  std::vector<std::u16string> entryNames;
  std::vector<std::vector<uint8_t>> entryIds;
  std::vector<uint8_t> identity;
  // Tells "no identity passed" apart from "an empty identity passed", which both leave identity
  // empty.
  bool identityNull = false;
  std::vector<P::CF_FILE_RANGE> ranges;
  bool metadataNull = false;
  int64_t offset = 0, length = 0;
  bool overlappedGiven = false;
  P::DWORD infoLen = 0;
  // Lets a test write the platform's reply into the binding's buffer, using the buffer length the
  // binding offered.
  std::function<void(void*, P::DWORD)> fillInfo;
  std::function<void(P::CF_PLACEHOLDER_CREATE_INFO*, P::DWORD)> fillEntries;
  P::DWORD processed = 0;
  int64_t total = 0, completed = 0, transferKey = 0, key = 0;
  P::HANDLE handle = nullptr;
  // Handles given to CfCloseHandle and CloseHandle, in order, so tests can count closes.
  std::vector<P::HANDLE> closed;
};

// The recording lambdas convert to plain function pointers and cannot capture, so they reach the
// fixture's Recorder through this global, which the Binding fixture sets and clears.
Recorder* R = nullptr;

// Shared tail of every recording function: counts the call, runs onCall, then returns the
// configured result.
HRESULT Hit() {
  ++R->calls;
  if (R->onCall) R->onCall();
  return R->result;
}

P::Functions RecordingTable() {
  // Members left unset stay null, which the binding treats as a missing function (see
  // MissingFunctionFailsTheOperation).
  P::Functions f{};
  f.CfCloseHandle = [](P::HANDLE h) { R->closed.push_back(h); };
  f.CfRegisterSyncRoot = [](P::PCWSTR p, const P::CF_SYNC_REGISTRATION* r,
                            const P::CF_SYNC_POLICIES* pol, uint32_t fl) {
    R->path = W(p);
    // Copies the registration's raw 72 bytes and the policies' raw 24 bytes, so tests can check
    // field offsets the way the platform reads them.
    R->reg.assign(reinterpret_cast<const uint8_t*>(r), reinterpret_cast<const uint8_t*>(r) + 72);
    R->pol.assign(reinterpret_cast<const uint8_t*>(pol),
                  reinterpret_cast<const uint8_t*>(pol) + 24);
    R->name = W(r->ProviderName);
    R->version = W(r->ProviderVersion);
    R->flags = fl;
    return Hit();
  };
  f.CfConnectSyncRoot = [](P::PCWSTR p, const P::CF_CALLBACK_REGISTRATION* t, P::LPCVOID ctx,
                           uint32_t fl, P::CF_CONNECTION_KEY* k) {
    R->path = W(p);
    R->table.clear();
    // The table has no length parameter and ends at its CF_CALLBACK_TYPE_NONE entry, so the copy
    // keeps that terminator as its last element.
    for (int i = 0;; ++i) {
      R->table.push_back(t[i]);
      if (t[i].Type == CF_CALLBACK_TYPE_NONE) break;
    }
    R->context = ctx;
    R->flags = fl;
    // A fixed key lets tests check that the binding returns exactly what the platform filled in.
    k->Internal = 77;
    return Hit();
  };
  f.CfDisconnectSyncRoot = [](P::CF_CONNECTION_KEY k) {
    R->key = k.Internal;
    return Hit();
  };
  f.CfCreatePlaceholders = [](P::PCWSTR b, P::CF_PLACEHOLDER_CREATE_INFO* a, P::DWORD n,
                              uint32_t fl, P::DWORD* processed) {
    R->base = W(b);
    R->flags = fl;
    R->entries.assign(a, a + n);
    R->entryNames.clear();
    R->entryIds.clear();
    for (P::DWORD i = 0; i < n; ++i) {
      R->entryNames.push_back(W(a[i].RelativeFileName));
      auto id = static_cast<const uint8_t*>(a[i].FileIdentity);
      R->entryIds.emplace_back(id, id + a[i].FileIdentityLength);
    }
    // Runs after the names and identities are copied, so a test can write per-entry results that
    // the binding must copy back.
    if (R->fillEntries) R->fillEntries(a, n);
    *processed = R->processed;
    return Hit();
  };
  f.CfConvertToPlaceholder = [](P::HANDLE h, P::LPCVOID id, P::DWORD n, uint32_t fl, P::USN* usn,
                                P::OVERLAPPED* ov) {
    R->handle = h;
    R->identityNull = id == nullptr;
    auto b = static_cast<const uint8_t*>(id);
    R->identity.assign(b, b + n);
    R->flags = fl;
    // A USN out-pointer counts like an OVERLAPPED, so the flag is set if the binding asked for
    // either.
    R->overlappedGiven = ov != nullptr || usn != nullptr;
    return Hit();
  };
  f.CfUpdatePlaceholder = [](P::HANDLE h, const P::CF_FS_METADATA* md, P::LPCVOID id, P::DWORD n,
                             const P::CF_FILE_RANGE* r, P::DWORD rn, uint32_t fl, P::USN* usn,
                             P::OVERLAPPED* ov) {
    R->handle = h;
    R->metadataNull = md == nullptr;
    if (md) {
      auto m = reinterpret_cast<const uint8_t*>(md);
      // 48 bytes is the metadata block the binding passes; the Update test reads creation time at
      // 0, attributes at 32 and size at 40.
      R->metadata.assign(m, m + 48);
    }
    R->identityNull = id == nullptr;
    auto b = static_cast<const uint8_t*>(id);
    R->identity.assign(b, b + n);
    R->ranges.assign(r, r + rn);
    R->flags = fl;
    R->overlappedGiven = ov != nullptr || usn != nullptr;
    return Hit();
  };
  f.CfGetPlaceholderInfo = [](P::HANDLE h, uint32_t cls, void* buf, P::DWORD len, P::DWORD* ret) {
    R->handle = h;
    R->flags = cls;
    R->infoLen = len;
    // Writes before Hit, so the reply is in the buffer even when the call then reports failure.
    if (R->fillInfo) R->fillInfo(buf, len);
    return Hit();
  };
  f.CfSetInSyncState = [](P::HANDLE h, uint32_t s, uint32_t fl, P::USN* usn) {
    R->handle = h;
    R->flags = s;
    return Hit();
  };
  f.CfSetPinState = [](P::HANDLE h, uint32_t s, uint32_t fl, P::OVERLAPPED* ov) {
    R->handle = h;
    R->flags = s;
    return Hit();
  };
  f.CfHydratePlaceholder = [](P::HANDLE h, int64_t o, int64_t l, uint32_t fl, P::OVERLAPPED* ov) {
    R->handle = h;
    R->offset = o;
    R->length = l;
    R->overlappedGiven = ov != nullptr;
    return Hit();
  };
  // Both calls take the same arguments, so dehydration records into the same fields as hydration.
  f.CfDehydratePlaceholder = f.CfHydratePlaceholder;
  f.CfOpenFileWithOplock = [](P::PCWSTR p, uint32_t fl, P::HANDLE* h) {
    R->path = W(p);
    R->flags = fl;
    *h = reinterpret_cast<P::HANDLE>(0x1234);
    return Hit();
  };
  f.CfExecute = [](const P::CF_OPERATION_INFO* i, void* p) {
    auto ib = reinterpret_cast<const uint8_t*>(i);
    R->opInfo.assign(ib, ib + 48);
    // The parameter block starts with its own size as a uint32, so the copy takes exactly as many
    // bytes as the binding declared.
    auto size = At<uint32_t>(p, 0);
    auto pb = static_cast<const uint8_t*>(p);
    R->opParams.assign(pb, pb + size);
    return Hit();
  };
  f.CfReportProviderProgress = [](P::CF_CONNECTION_KEY k, int64_t t, int64_t total, int64_t done) {
    R->key = k.Internal;
    R->transferKey = t;
    R->total = total;
    R->completed = done;
    return Hit();
  };
  // Unlike the Cf calls, this one returns a plain error code, with zero meaning success, so the
  // result is passed through as a DWORD.
  f.OpenFileForInfo = [](P::PCWSTR p, P::HANDLE* h) -> P::DWORD {
    R->path = W(p);
    *h = reinterpret_cast<P::HANDLE>(0x99);
    ++R->calls;
    return P::DWORD(R->result);
  };
  f.CloseHandle = [](P::HANDLE h) { R->closed.push_back(h); };
  f.GetFileInformationByHandle = [](P::HANDLE h, P::BY_HANDLE_FILE_INFORMATION* i) -> P::DWORD {
    R->handle = h;
    *i = {};
    // Fixed values for each split field let FileInformationJoinsTheSplitFields check how they are
    // joined: size high 1 and low 2 give 2^32 + 2 = 4294967298.
    i->dwFileAttributes = 0x80010;
    // The 64-bit FILETIME is split into its low and high 32 bits, as the platform structure stores
    // it.
    i->ftLastWriteTime = {uint32_t(kFt), uint32_t(uint64_t(kFt) >> 32)};
    i->nFileSizeHigh = 1;
    i->nFileSizeLow = 2;
    i->nFileIndexHigh = 3;
    i->nFileIndexLow = 4;
    ++R->calls;
    return P::DWORD(R->result);
  };
  return f;
}

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    R = &rec;
    table = RecordingTable();
    // The previous table is kept so TearDown can restore it and no recording pointer outlives the
    // fixture.
    prev = P::SetTableForTesting(&table);
  }
  void TearDown() override {
    P::SetTableForTesting(prev);
    R = nullptr;
  }
  Recorder rec;
  P::Functions table;
  const P::Functions* prev = nullptr;
  // A made-up handle; the recording functions only store it, so it is never dereferenced.
  Handle h = reinterpret_cast<Handle>(0x42);
};

// Every operation's message for a failing HRESULT, misspellings included.
TEST_F(Binding, FailureTextsNameTheCallAndTheHResult) {
  // One failing code for every call, so each expected text differs only in the part that names the
  // call.
  rec.result = HRESULT(0x80070005);
  std::vector<CfPlaceholderCreateInfo> one(1);
  struct Case {
    const char* want;
    std::function<errx::Error()> call;
  } cases[] = {
      {"Error CfRegisterSyncRoot result 0x80070005",
       [&] { return CfRegisterSyncRoot("C:\\r", {}, {}, CF_REGISTER_FLAG_UPDATE); }},
      {"Error CfConnectSyncRoot result 0x80070005",
       [&] { return CfConnectSyncRoot("C:\\r", {}, nullptr, CF_CONNECT_FLAG_NONE).error(); }},
      {"Error CfDisconnectSyncRoot result 0x80070005", [&] { return CfDisconnectSyncRoot({1}); }},
      {"Error CfCreatePlaceHolders result 0x80070005",
       [&] { return CfCreatePlaceholders("C:\\r", one, CF_CREATE_FLAG_NONE).Err; }},
      {"Error CfConvertToPlaceholdert result 0x80070005",
       [&] { return CfConvertToPlaceholder(h, "/a", CF_CONVERT_FLAG_NONE); }},
      {"Error CfUpdatePlaceHolder result 0x80070005",
       [&] { return CfUpdatePlaceholders(h, nullptr, {}, {}, CF_UPDATE_FLAG_NONE); }},
      {"Error CfGetPlaceholderInfo 0x80070005", [&] { return CfGetPlaceholderInfo(h).error(); }},
      {"Error CfSetInSyncState result 0x80070005",
       [&] { return CfSetInSyncState(h, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE); }},
      {"Error CfSetPinState result 0x80070005",
       [&] { return CfSetPinState(h, CF_PIN_STATE_PINNED, CF_SET_PIN_FLAG_NONE); }},
      {"Error CfHydratePlaceholder 0x80070005",
       [&] { return CfHydratePlaceholder(h, 0, -1, CF_HYDRATE_FLAG_NONE, false).error(); }},
      {"ErrorCfDehydratePlaceholder 0x80070005",
       [&] { return CfDehydratePlaceholder(h, 0, -1, CF_DEHYDRATE_FLAG_NONE, false).error(); }},
      {"Error CfExecuteTransferData 0x80070005", [&] { return CfExecuteTransferData({}, {}); }},
      {"Error CfExecuteNotifyRename 0x80070005", [&] { return CfExecuteNotifyRename({}, {}); }},
      {"Error CfReportProviderProgrest result 0x80070005",
       [&] { return CfReportProviderProgress({1}, 2, 3, 4); }},
      {"Error CfOpenFileWithOplock 0x80070002",
       [&] { return CfOpenFileWithOplockHResultToError(HRESULT(0x80070002)); }},
  };
  // The texts are compared character for character, spacing and spelling included, so any change
  // to a message breaks this test.
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.call().Text(), c.want);
  }
}

TEST_F(Binding, NotACloudFileIsOneFixedError) {
  // This code becomes the shared ErrNotACloudFile only for placeholder info and in-sync state; the
  // pin-state check below shows another call formatting it as a number.
  rec.result = kHrNotACloudFile;
  auto info = CfGetPlaceholderInfo(h);
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().Is(ErrNotACloudFile()));
  EXPECT_EQ(info.error().Text(), "Not a cloud file");
  auto e = CfSetInSyncState(h, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE);
  EXPECT_TRUE(e.Is(ErrNotACloudFile()));
  // The other calls report the code as it is.
  EXPECT_EQ(CfSetPinState(h, CF_PIN_STATE_PINNED, CF_SET_PIN_FLAG_NONE).Text(),
            "Error CfSetPinState result 0x80070178");
}

TEST_F(Binding, OplockOpenReturnsTheHResultAndMapsSharingToPermission) {
  CfProtectedHandle ph;
  EXPECT_EQ(CfOpenFileWithOplock("C:\\r\\f",
                                 CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS, ph),
            kHrOk);
  // EXCLUSIVE and WRITE_ACCESS together reach the platform as 3, so the flags pass through
  // unchanged.
  EXPECT_EQ(rec.flags, 3u);
  EXPECT_EQ(rec.path, u"C:\\r\\f");
  EXPECT_EQ(ph.Get(), reinterpret_cast<Handle>(0x1234));
  ph.Close();
  // The handle is cleared on the first Close, so the second one reaches no close function; closed
  // holds one entry.
  ph.Close();  // closing twice closes once
  ASSERT_EQ(rec.closed.size(), 1u);
  EXPECT_EQ(rec.closed[0], reinterpret_cast<Handle>(0x1234));

  rec.result = kHrSharingViolation;
  EXPECT_EQ(CfOpenFileWithOplock("C:\\r\\f", CF_OPEN_FILE_FLAG_EXCLUSIVE, ph),
            kHrSharingViolation);
  // Although the recording function wrote a handle, a failing open leaves the protected handle
  // invalid.
  EXPECT_FALSE(ph.Valid());
  EXPECT_TRUE(CfOpenFileWithOplockHResultToError(kHrSharingViolation).Is(ErrPermission()));
  EXPECT_TRUE(CfOpenFileWithOplockHResultToError(kHrAccessDenied).Is(ErrPermission()));
}

// A text holding NUL fails before the platform hears of it.
TEST_F(Binding, TextWithNulFailsBeforeAnyCall) {
  // The length 6 keeps the embedded NUL and the "b" after it, which a C-string constructor would
  // cut off.
  const std::string bad("C:\\a\0b", 6);
  std::vector<CfPlaceholderCreateInfo> entries(1);
  entries[0].RelativeFileName = bad;
  CfSyncRegistration reg;
  reg.ProviderName = bad;
  CfProtectedHandle ph;
  std::vector<errx::Error> errs = {
      CfRegisterSyncRoot(bad, {}, {}, CF_REGISTER_FLAG_NONE),
      CfRegisterSyncRoot("C:\\r", reg, {}, CF_REGISTER_FLAG_NONE),
      CfConnectSyncRoot(bad, {}, nullptr, CF_CONNECT_FLAG_NONE).error(),
      CfCreatePlaceholders(bad, entries, CF_CREATE_FLAG_NONE).Err,
      CfCreatePlaceholders("C:\\r", entries, CF_CREATE_FLAG_NONE).Err,
      CfConvertToPlaceholder(h, bad, CF_CONVERT_FLAG_NONE),
      OpenFileForCfGetPlaceholderInfo(bad).error(),
      // Broken UTF-8 is refused the same way.
      CfRegisterSyncRoot("C:\\\xff", {}, {}, CF_REGISTER_FLAG_NONE),
  };
  // Each entry is checked against ErrInvalidText, whichever field or argument held the bad text.
  for (auto& e : errs) EXPECT_TRUE(e.Is(ErrInvalidText())) << e.Text();
  // The oplock open returns an HRESULT, not an error, so bad text shows up as kHrInvalidArg.
  EXPECT_EQ(CfOpenFileWithOplock(bad, CF_OPEN_FILE_FLAG_NONE, ph), kHrInvalidArg);
  // Zero recorded calls proves that every conversion failed before any platform function was
  // reached.
  EXPECT_EQ(rec.calls, 0);
}

TEST_F(Binding, RegistrationRecordsAsThePlatformReadsThem) {
  CfSyncRegistration reg;
  reg.ProviderName = "Torvanel";
  reg.ProviderVersion = "v1.0.0";
  reg.ProviderId = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  CfSyncPolicies pol;
  pol.Hydration = {CF_HYDRATION_POLICY_FULL, CF_HYDRATION_POLICY_MODIFIER_NONE};
  pol.Population = {CF_POPULATION_POLICY_ALWAYS_FULL, CF_POPULATION_POLICY_MODIFIER_NONE};
  pol.InSync = CF_INSYNC_POLICY_TRACK_ALL;
  // The path includes a non-ASCII letter, so it checks that UTF-8 is converted to UTF-16 and not
  // copied byte by byte.
  ASSERT_FALSE(CfRegisterSyncRoot("C:\\Users\\é", reg, pol, CF_REGISTER_FLAG_UPDATE));
  EXPECT_EQ(rec.path, u"C:\\Users\\é");
  EXPECT_EQ(rec.name, u"Torvanel");
  EXPECT_EQ(rec.version, u"v1.0.0");
  EXPECT_EQ(rec.flags, 1u);
  const uint8_t* r = rec.reg.data();
  // Offsets are those of the platform's registration layout; the pointers at 24 and 40 are null
  // because no identities were set.
  EXPECT_EQ(At<uint32_t>(r, 0), 72u);          // StructSize
  EXPECT_EQ(At<const void*>(r, 24), nullptr);  // no sync-root identity
  EXPECT_EQ(At<uint32_t>(r, 32), 0u);
  EXPECT_EQ(At<const void*>(r, 40), nullptr);   // no file identity
  // ProviderId is a GUID: a 32-bit field at 52, a 16-bit field at 56, and its eighth trailing byte
  // at 67, the last byte of the 16-byte GUID.
  EXPECT_EQ(At<uint32_t>(r, 52), 0x11223344u);  // ProviderId
  EXPECT_EQ(At<uint16_t>(r, 56), 0x5566u);
  EXPECT_EQ(At<uint8_t>(r, 67), 8u);
  const uint8_t* p = rec.pol.data();
  // The policies block declares its size of 24, then holds primary hydration at 4, primary
  // population at 8 and the in-sync policy at 12.
  EXPECT_EQ(At<uint32_t>(p, 0), 24u);
  EXPECT_EQ(At<uint16_t>(p, 4), 2u);
  EXPECT_EQ(At<uint16_t>(p, 8), 3u);
  EXPECT_EQ(At<uint32_t>(p, 12), 0x00ffffffu);
}

TEST_F(Binding, OperationRecordsAsThePlatformReadsThem) {
  CfCorrelationVector cv{};
  std::vector<uint8_t> data(300, 7);
  // Connection key 5, transfer key 6, correlation vector, no sync status, request key 8; the
  // record offsets below read them back at 8, 16, 24 and 40.
  CfOperationInfo info{{5}, 6, &cv, nullptr, 8};
  CfOperationParametersTransferData td;
  td.CompletionStatus = kStatusSuccess;
  td.Buffer = data;
  td.Offset = 4096;
  td.Length = 300;
  ASSERT_FALSE(CfExecuteTransferData(info, td));
  const uint8_t* i = rec.opInfo.data();
  EXPECT_EQ(At<uint32_t>(i, 0), 48u);
  EXPECT_EQ(At<uint32_t>(i, 4), uint32_t(CF_OPERATION_TYPE_TRANSFER_DATA));
  EXPECT_EQ(At<int64_t>(i, 8), 5);
  EXPECT_EQ(At<int64_t>(i, 16), 6);
  EXPECT_EQ(At<const void*>(i, 24), &cv);
  EXPECT_EQ(At<int64_t>(i, 40), 8);
  // The transfer-data parameters are 40 bytes: status at 12, buffer pointer at 16, offset at 24
  // and length at 32.
  ASSERT_EQ(rec.opParams.size(), 40u);
  const uint8_t* p = rec.opParams.data();
  EXPECT_EQ(At<int32_t>(p, 12), kStatusSuccess);
  EXPECT_EQ(At<const void*>(p, 16), data.data());
  EXPECT_EQ(At<int64_t>(p, 24), 4096);
  EXPECT_EQ(At<int64_t>(p, 32), 300);

  ASSERT_FALSE(
      CfExecuteNotifyRename(info, {CF_OPERATION_ACK_RENAME_FLAG_NONE, kStatusAccessDenied}));
  EXPECT_EQ(At<uint32_t>(rec.opInfo.data(), 4), uint32_t(CF_OPERATION_TYPE_ACK_RENAME));
  // A rename acknowledgement carries a smaller, 16-byte parameter block with its status at the
  // same offset 12.
  ASSERT_EQ(rec.opParams.size(), 16u);
  EXPECT_EQ(At<int32_t>(rec.opParams.data(), 12), kStatusAccessDenied);

  // An error status carries no buffer but keeps the range.
  CfOperationParametersTransferData fail;
  fail.CompletionStatus = kStatusUnsuccessful;
  fail.Offset = 10;
  fail.Length = 20;
  ASSERT_FALSE(CfExecuteTransferData(info, fail));
  // No buffer is passed on failure, yet Length 20 still goes out, so the platform learns which
  // range failed.
  EXPECT_EQ(At<const void*>(rec.opParams.data(), 16), nullptr);
  EXPECT_EQ(At<int64_t>(rec.opParams.data(), 32), 20);

  // The platform would read past the buffer: refused before the call.
  int before = rec.calls;
  // The buffer holds 300 bytes, so a length of 301 would read one byte past it; the binding
  // returns an error without calling CfExecute.
  td.Length = 301;
  EXPECT_EQ(CfExecuteTransferData(info, td).Text(), "Error CfExecuteTransferData 0x80070057");
  EXPECT_EQ(rec.calls, before);

  ASSERT_FALSE(CfReportProviderProgress({5}, 6, 1000, 250));
  EXPECT_EQ(rec.key, 5);
  EXPECT_EQ(rec.transferKey, 6);
  EXPECT_EQ(rec.total, 1000);
  EXPECT_EQ(rec.completed, 250);
}

TEST_F(Binding, CreatePlaceholdersEncodesEntriesAndCopiesResultsBack) {
  std::vector<CfPlaceholderCreateInfo> entries(2);
  entries[0].RelativeFileName = "doc.txt";
  entries[0].FileIdentity = {'/', 'd'};
  entries[0].Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  entries[0].FsMetadata.FileSize = 1234;
  entries[0].FsMetadata.BasicInfo.FileAttributes = kAttrPinned;
  entries[0].FsMetadata.BasicInfo.LastWriteTime = FiletimeToTime(132223104000000000);
  entries[1].RelativeFileName = "dir";
  entries[1].Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC |
                     CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
  // The platform's processed count and per-entry results come only from these settings, so the
  // test controls exactly what the binding copies back.
  rec.processed = 2;
  rec.fillEntries = [](P::CF_PLACEHOLDER_CREATE_INFO* a, P::DWORD n) {
    a[0].Result = 0;
    a[0].CreateUsn = 11;
    a[1].Result = HRESULT(0x800700b7);
    a[1].CreateUsn = 12;
  };
  auto r = CfCreatePlaceholders("C:\\root", entries, CF_CREATE_FLAG_NONE);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Processed, 2);
  EXPECT_EQ(rec.base, u"C:\\root");
  ASSERT_EQ(rec.entries.size(), 2u);
  EXPECT_EQ(rec.entryNames[0], u"doc.txt");
  EXPECT_EQ(rec.entryIds[0], (std::vector<uint8_t>{'/', 'd'}));
  // MARK_IN_SYNC alone reaches the platform as 2; with DISABLE_ON_DEMAND_POPULATION added, entry 1
  // below shows 3.
  EXPECT_EQ(rec.entries[0].Flags, 2u);
  EXPECT_EQ(rec.entries[0].FsMetadata.FileSize, 1234);
  // kAttrPinned reaches the platform unchanged as 0x80000.
  EXPECT_EQ(rec.entries[0].FsMetadata.BasicInfo.FileAttributes, 0x80000u);
  EXPECT_EQ(rec.entries[0].FsMetadata.BasicInfo.LastWriteTime, 132223104000000000);
  // An empty identity is passed as none.
  EXPECT_EQ(rec.entries[1].FileIdentity, nullptr);
  EXPECT_EQ(rec.entries[1].FileIdentityLength, 0u);
  EXPECT_EQ(rec.entries[1].Flags, 3u);
  // Result and CreateUsn were written into the platform's array by fillEntries; finding them in
  // the caller's entries shows that the binding copied them back.
  EXPECT_EQ(entries[0].Result, 0);
  EXPECT_EQ(entries[0].CreateUsn, 11);
  EXPECT_EQ(entries[1].Result, HRESULT(0x800700b7));
  EXPECT_EQ(entries[1].CreateUsn, 12);

  // On failure the entries stay as they were.
  std::vector<CfPlaceholderCreateInfo> again(1);
  rec.result = HRESULT(0x80070005);
  rec.processed = 0;
  rec.fillEntries = nullptr;
  r = CfCreatePlaceholders("C:\\root", again, CF_CREATE_FLAG_NONE);
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.Processed, 0);
  // With fillEntries cleared and a failing call, the entries keep their zero defaults; nothing is
  // copied back on error.
  EXPECT_EQ(again[0].Result, 0);
  EXPECT_EQ(again[0].CreateUsn, 0);
}

TEST_F(Binding, ConvertPassesTheIdentityAsUtf16WithItsTerminator) {
  ASSERT_FALSE(CfConvertToPlaceholder(
      h, "/home/été/日本",
      CF_CONVERT_FLAG_MARK_IN_SYNC | CF_CONVERT_FLAG_FORCE_CONVERT_TO_CLOUD_FILE));
  std::u16string want = u"/home/été/日本";
  // The string has 12 UTF-16 units, so (12 + 1) * 2 = 26 bytes, terminator included.
  ASSERT_EQ(rec.identity.size(), (want.size() + 1) * 2);
  EXPECT_EQ(std::memcmp(rec.identity.data(), want.c_str(), rec.identity.size()), 0);
  // The two convert flags combine to 17 at the platform.
  EXPECT_EQ(rec.flags, 17u);
  // Neither a USN nor an OVERLAPPED is requested, so the call stays synchronous.
  EXPECT_FALSE(rec.overlappedGiven);
  EXPECT_EQ(rec.handle, h);

  ASSERT_FALSE(CfConvertToPlaceholder(h, "", CF_CONVERT_FLAG_NONE));
  // An empty identity goes out as a null pointer with length zero, not as an empty string.
  EXPECT_TRUE(rec.identityNull);
  EXPECT_TRUE(rec.identity.empty());
}

TEST_F(Binding, UpdatePassesOnlyWhatIsGiven) {
  ASSERT_FALSE(CfUpdatePlaceholders(h, nullptr, {'/', 'a'}, {}, CF_UPDATE_FLAG_CLEAR_IN_SYNC));
  // No metadata, no ranges: the binding passes null for what was not given, while the identity
  // goes out as its raw bytes.
  EXPECT_TRUE(rec.metadataNull);
  EXPECT_EQ(rec.identity, (std::vector<uint8_t>{'/', 'a'}));
  EXPECT_TRUE(rec.ranges.empty());
  // CLEAR_IN_SYNC reaches the platform as 64.
  EXPECT_EQ(rec.flags, 64u);

  CfFsMetadata md;
  md.FileSize = 99;
  md.BasicInfo.CreationTime = FiletimeToTime(kFt);
  md.BasicInfo.FileAttributes = kAttrReadonly;
  ASSERT_FALSE(
      CfUpdatePlaceholders(h, &md, {}, {{0, 4096}, {8192, -1}}, CF_UPDATE_FLAG_MARK_IN_SYNC));
  ASSERT_FALSE(rec.metadataNull);
  EXPECT_EQ(At<int64_t>(rec.metadata.data(), 0), kFt);   // CreationTime
  EXPECT_EQ(At<uint32_t>(rec.metadata.data(), 32), 1u);  // FileAttributes
  EXPECT_EQ(At<int64_t>(rec.metadata.data(), 40), 99);   // FileSize
  EXPECT_TRUE(rec.identityNull);
  ASSERT_EQ(rec.ranges.size(), 2u);
  EXPECT_EQ(rec.ranges[1].StartingOffset, 8192);
  EXPECT_EQ(rec.ranges[1].Length, -1);
}

TEST_F(Binding, PlaceholderInfoCopiesTheFullIdentity) {
  rec.fillInfo = [](void* buf, P::DWORD len) {
    // The binding must offer room for the 60-byte record plus a 4096-byte identity; ASSERT inside
    // the lambda only returns from the lambda.
    ASSERT_GE(len, 64u + 4096u);
    P::CF_PLACEHOLDER_STANDARD_INFO info{};
    info.OnDiskDataSize = 10;
    info.ValidatedDataSize = 11;
    info.ModifiedDataSize = 12;
    info.PropertiesSize = 13;
    info.PinState = CF_PIN_STATE_UNPINNED;
    info.InSyncState = CF_IN_SYNC_STATE_IN_SYNC;
    info.FileId = 14;
    info.SyncRootFileId = 15;
    info.FileIdentityLength = 4096;
    // The fixed record takes the first 60 bytes, so the identity starts at offset 60.
    std::memcpy(buf, &info, 60);
    // The pattern repeats every 251 bytes, so a misplaced or truncated copy would show at byte
    // 4095 (value 4095 % 251 = 79).
    for (int i = 0; i < 4096; ++i) static_cast<uint8_t*>(buf)[60 + i] = uint8_t(i % 251);
  };
  auto info = CfGetPlaceholderInfo(h);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(rec.flags, uint32_t(CF_PLACEHOLDER_INFO_STANDARD));
  EXPECT_EQ(info->OnDiskDataSize, 10);
  EXPECT_EQ(info->ValidatedDataSize, 11);
  EXPECT_EQ(info->ModifiedDataSize, 12);
  EXPECT_EQ(info->PropertiesSize, 13);
  EXPECT_EQ(info->PinState, CF_PIN_STATE_UNPINNED);
  EXPECT_EQ(info->InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
  EXPECT_EQ(info->FileId, 14);
  EXPECT_EQ(info->SyncRootFileId, 15);
  ASSERT_EQ(info->FileIdentity.size(), 4096u);
  EXPECT_EQ(info->FileIdentity[4095], uint8_t(4095 % 251));

  // A length past the buffer is cut at the buffer.
  rec.fillInfo = [](void* buf, P::DWORD len) {
    // Overwrites FileIdentityLength, at offset 56, with 2^30.
    uint32_t big = 1u << 30;
    std::memcpy(static_cast<char*>(buf) + 56, &big, 4);
  };
  info = CfGetPlaceholderInfo(h);
  ASSERT_TRUE(info.ok());
  // The binding copies only what fits after the record: 64 + 4096 − 60 = 4100 bytes, not 2^30.
  EXPECT_EQ(info->FileIdentity.size(), 64u + 4096u - 60u);
}

TEST_F(Binding, HydrationAsksForTheRangeAndOnlyAsyncMakesAnOverlapped) {
  auto r = CfHydratePlaceholder(h, 0, -1, CF_HYDRATE_FLAG_NONE, false);
  ASSERT_TRUE(r.ok());
  // A synchronous request returns a null OVERLAPPED and passes none to the platform.
  EXPECT_EQ(*r, nullptr);
  EXPECT_FALSE(rec.overlappedGiven);
  EXPECT_EQ(rec.length, -1);
  r = CfDehydratePlaceholder(h, 5, 6, CF_DEHYDRATE_FLAG_NONE, true);
  ASSERT_TRUE(r.ok());
  // An asynchronous one gets an OVERLAPPED from the binding, which goes to the platform and back
  // to the caller.
  EXPECT_NE(*r, nullptr);
  EXPECT_TRUE(rec.overlappedGiven);
  EXPECT_EQ(rec.offset, 5);
  EXPECT_EQ(rec.length, 6);
}

TEST_F(Binding, MissingFunctionFailsTheOperation) {
  // A null entry stands for a function the platform does not provide; the call fails with a fixed
  // code instead of crashing.
  table.CfSetPinState = nullptr;
  EXPECT_EQ(CfSetPinState(h, CF_PIN_STATE_PINNED, CF_SET_PIN_FLAG_NONE).Text(),
            "Error CfSetPinState result 0x8007007f");
  // A state nobody could read is no placeholder in sync.
  table.CfGetPlaceholderStateFromAttributeTag = nullptr;
  auto state = CfGetPlaceholderStateFromAttributeTag(kAttrReparsePoint, 0x9000101A);
  // Without the lookup function, any attribute and tag gives INVALID, which PlaceholderInSync
  // treats as not in sync.
  EXPECT_EQ(state, CF_PLACEHOLDER_STATE_INVALID);
  EXPECT_FALSE(PlaceholderInSync(state));
}

TEST_F(Binding, PlaceholderStateFromTheListingPassesBothValues) {
  // Static because the lambda must convert to a plain function pointer and so cannot capture.
  static uint32_t seenAttrs, seenTag;
  table.CfGetPlaceholderStateFromAttributeTag = [](P::DWORD a, P::DWORD t) -> uint32_t {
    seenAttrs = a;
    seenTag = t;
    return CF_PLACEHOLDER_STATE_PLACEHOLDER | CF_PLACEHOLDER_STATE_IN_SYNC;
  };
  auto state = CfGetPlaceholderStateFromAttributeTag(0x420, 0x9000F01A);
  EXPECT_EQ(seenAttrs, 0x420u);
  EXPECT_EQ(seenTag, 0x9000F01Au);
  // PlaceholderInSync needs both the PLACEHOLDER and the IN_SYNC bits; the loop checks that
  // neither bit alone, nor no bits, is enough.
  EXPECT_TRUE(PlaceholderInSync(state));
  for (auto s : {CF_PLACEHOLDER_STATE_NO_STATES, CF_PLACEHOLDER_STATE_PLACEHOLDER,
                 CF_PLACEHOLDER_STATE_IN_SYNC}) {
    EXPECT_FALSE(PlaceholderInSync(s)) << s;
  }
}

TEST_F(Binding, OpenForInfoMapsAbsenceAndClosesOnce) {
  // A result of 2 from the open maps to ErrNotExist instead of a generic error.
  rec.result = 2;  // ERROR_FILE_NOT_FOUND
  auto r = OpenFileForCfGetPlaceholderInfo("C:\\x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNotExist()));
  rec.result = 0;
  {
    auto ok = OpenFileForCfGetPlaceholderInfo("C:\\x");
    ASSERT_TRUE(ok.ok());
    // Moving the handle out leaves the moved-from one empty, so only the new owner closes it when
    // the scope ends, and closed holds exactly one entry.
    FileHandle moved = std::move(*ok);
    EXPECT_EQ(moved.Get(), reinterpret_cast<Handle>(0x99));
  }
  EXPECT_EQ(rec.closed, std::vector<P::HANDLE>{reinterpret_cast<P::HANDLE>(0x99)});
}

TEST_F(Binding, FileInformationJoinsTheSplitFields) {
  auto fi = GetFileInformationByHandle(h);
  ASSERT_TRUE(fi.ok());
  EXPECT_EQ(rec.handle, h);
  EXPECT_EQ(fi->FileAttributes, 0x80010u);
  // High 1 and low 2 join to 2^32 + 2; the file index joins 3 and 4 the same way.
  EXPECT_EQ(fi->FileSize, (int64_t(1) << 32) + 2);
  EXPECT_EQ(fi->FileIndex, (uint64_t(3) << 32) + 4);
  EXPECT_EQ(fi->LastWriteTime, FiletimeToTime(kFt));
  // Any non-zero result fails the call.
  rec.result = 6;
  EXPECT_FALSE(GetFileInformationByHandle(h).ok());
}

// ---- Callback table and trampolines ----

struct Seen {
  // Counts per handler, so a test can tell which trampoline reached which handler and how often.
  int cancel = 0, fetch = 0, rename = 0, completion = 0;
  CfCallbackInfo info;
  CfCallbackParametersFetchData fetchParams;
  CfCallbackParametersCancel cancelParams;
  CfCallbackParametersNotifyRename renameParams;
  CfCallbackParametersNotifyRenameCompletion completionParams;
};

// With all false, only FetchData and NotifyRenameCompletion are set, so the callback table must
// leave out the other two.
CfCallbackRegistration Handlers(Seen& s, bool all = true) {
  CfCallbackRegistration r;
  if (all) {
    r.CancelFetchData = [&s](const CfCallbackInfo& i, const CfCallbackParametersCancel& p) {
      ++s.cancel;
      s.info = i;
      s.cancelParams = p;
    };
  }
  r.FetchData = [&s](const CfCallbackInfo& i, const CfCallbackParametersFetchData& p) {
    ++s.fetch;
    s.info = i;
    s.fetchParams = p;
  };
  if (all) {
    r.NotifyRename = [&s](const CfCallbackInfo& i, const CfCallbackParametersNotifyRename& p) {
      ++s.rename;
      s.info = i;
      s.renameParams = p;
    };
  }
  r.NotifyRenameCompletion = [&s](const CfCallbackInfo& i,
                                  const CfCallbackParametersNotifyRenameCompletion& p) {
    ++s.completion;
    s.info = i;
    s.completionParams = p;
  };
  return r;
}

TEST_F(Binding, CallbackTableListsPresentHandlersInOrderThenNone) {
  Seen s;
  auto key = CfConnectSyncRoot(
      "C:\\r", Handlers(s), nullptr,
      CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Internal, 77);
  // The two connect flags combine to 6 at the platform.
  EXPECT_EQ(rec.flags, 6u);
  std::vector<uint32_t> types;
  for (auto& e : rec.table) types.push_back(e.Type);
  // Present handlers appear in a fixed order (cancel, fetch, rename, rename completion), then the
  // NONE terminator with a null callback.
  EXPECT_EQ(types, (std::vector<uint32_t>{2, 0, 11, 12, 0xffffffff}));
  EXPECT_EQ(rec.table.back().Callback, nullptr);
  ASSERT_FALSE(CfDisconnectSyncRoot(*key));

  Seen s2;
  ASSERT_TRUE(CfConnectSyncRoot("C:\\r", Handlers(s2, false), nullptr, CF_CONNECT_FLAG_NONE).ok());
  types.clear();
  for (auto& e : rec.table) types.push_back(e.Type);
  // Missing handlers leave no entry, not an entry with a null callback.
  EXPECT_EQ(types, (std::vector<uint32_t>{0, 12, 0xffffffff}));

  ASSERT_TRUE(CfConnectSyncRoot("C:\\r", {}, nullptr, CF_CONNECT_FLAG_NONE).ok());
  // With no handlers the table is just the terminator.
  ASSERT_EQ(rec.table.size(), 1u);
  EXPECT_EQ(rec.table[0].Type, uint32_t(CF_CALLBACK_TYPE_NONE));
}

class Trampolines : public Binding {
 protected:
  void SetUp() override {
    Binding::SetUp();
    // The user's context is passed in; the platform is handed the binding's own context
    // (rec.context), which must lead back to &userContext in every callback.
    auto key = CfConnectSyncRoot("C:\\r", Handlers(seen), &userContext, CF_CONNECT_FLAG_NONE);
    ASSERT_TRUE(key.ok());
    // Maps each callback type to the raw function the binding gave the platform, so tests can call
    // a trampoline directly, as the platform would.
    for (auto& e : rec.table) byType[e.Type] = e.Callback;
    info.StructSize = sizeof info;
    info.ConnectionKey.Internal = 77;
    // The callback gets the context the binding registered, just as the platform would pass it.
    info.CallbackContext = const_cast<void*>(rec.context);
    info.VolumeGuidName = u"\\\\?\\Volume{1}\\";
    info.VolumeDosName = u"C:";
    info.VolumeSerialNumber = 9;
    info.SyncRootFileId = 3;
    info.FileId = 4;
    info.FileSize = 5000;
    info.NormalizedPath = u"\\Users\\me\\Vantry\\é.txt";
    info.TransferKey = 21;
    info.PriorityHint = 7;
    info.CorrelationVector = &cv;
    info.RequestKey = 22;
  }
  Seen seen;
  int userContext = 0;
  std::map<uint32_t, P::CF_CALLBACK> byType;
  P::CF_CALLBACK_INFO info{};
  P::CORRELATION_VECTOR cv{};
};

TEST_F(Trampolines, FetchDataDecodesInfoAndParameters) {
  uint8_t id[3] = {1, 2, 3};
  info.FileIdentity = id;
  info.FileIdentityLength = 3;
  P::CF_CALLBACK_PARAMETERS p{};
  p.ParamSize = sizeof p;
  p.FetchData.RequiredFileOffset = 4096;
  p.FetchData.RequiredLength = 8192;
  p.FetchData.OptionalFileOffset = 1;
  p.FetchData.OptionalLength = 2;
  p.FetchData.LastDehydrationTime = 116444736000000000 + 10;  // 1 us after 1970
  p.FetchData.LastDehydrationReason = 1;
  // Calling the raw trampoline is the only way the handler runs here; seen.fetch shows that it
  // did.
  byType[CF_CALLBACK_TYPE_FETCH_DATA](&info, &p);
  ASSERT_EQ(seen.fetch, 1);
  const auto& i = seen.info;
  EXPECT_EQ(i.ConnectionKey.Internal, 77);
  EXPECT_EQ(i.CallbackContext, &userContext);
  EXPECT_EQ(i.VolumeGuidName, "\\\\?\\Volume{1}\\");
  // The DOS volume name plus the normalized path gives the full path, converted from UTF-16 to
  // UTF-8 along the way.
  EXPECT_EQ(i.VolumeDosName + i.NormalizedPath, "C:\\Users\\me\\Vantry\\é.txt");
  EXPECT_EQ(i.VolumeSerialNumber, 9u);
  EXPECT_EQ(i.SyncRootFileId, 3);
  EXPECT_EQ(i.FileId, 4);
  EXPECT_EQ(i.FileSize, 5000);
  EXPECT_EQ(i.FileIdentity, (Bytes{1, 2, 3}));
  EXPECT_TRUE(i.SyncRootFileIdentity.empty());  // length 0: empty, not an error
  EXPECT_FALSE(i.ProcessInfo.has_value());
  EXPECT_EQ(i.TransferKey, 21);
  EXPECT_EQ(i.PriorityHint, 7);
  EXPECT_EQ(static_cast<const void*>(i.CorrelationVector), &cv);  // a reference, not a copy
  EXPECT_EQ(i.RequestKey, 22);
  const auto& f = seen.fetchParams;
  EXPECT_EQ(f.RequiredFileOffset, 4096);
  EXPECT_EQ(f.RequiredLength, 8192);
  EXPECT_EQ(f.OptionalFileOffset, 1);
  EXPECT_EQ(f.OptionalLength, 2);
  // FILETIME 116444736000000000 is the Unix epoch, and 10 ticks of 100 ns each add 1 µs.
  EXPECT_EQ(f.LastDehydrationTime.time_since_epoch(), std::chrono::microseconds(1));
  EXPECT_EQ(f.LastDehydrationReason, 1u);
}

TEST_F(Trampolines, ProcessInfoRenameCompletionAndCancel) {
  P::CF_PROCESS_INFO pi{};
  pi.StructSize = sizeof pi;
  pi.ProcessId = 1234;
  pi.ImagePath = u"C:\\Windows\\explorer.exe";
  // An empty package name is set so that empty platform strings are read along with non-empty
  // ones.
  pi.PackageName = u"";
  pi.ApplicationId = u"app";
  pi.CommandLine = u"explorer.exe /e";
  pi.SessionId = 2;
  info.ProcessInfo = &pi;
  P::CF_CALLBACK_PARAMETERS p{};
  p.Rename.Flags =
      CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE | CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
  p.Rename.TargetPath = u"\\Users\\me\\Vantry\\b.txt";
  byType[CF_CALLBACK_TYPE_NOTIFY_RENAME](&info, &p);
  ASSERT_EQ(seen.rename, 1);
  ASSERT_TRUE(seen.info.ProcessInfo.has_value());
  EXPECT_EQ(seen.info.ProcessInfo->ProcessId, 1234u);
  EXPECT_EQ(seen.info.ProcessInfo->ImagePath, "C:\\Windows\\explorer.exe");
  EXPECT_EQ(seen.info.ProcessInfo->ApplicationId, "app");
  EXPECT_EQ(seen.info.ProcessInfo->CommandLine, "explorer.exe /e");
  EXPECT_EQ(seen.info.ProcessInfo->SessionId, 2u);
  // SOURCE_IN_SCOPE and TARGET_IN_SCOPE together give 6.
  EXPECT_EQ(seen.renameParams.Flags, 6u);
  EXPECT_EQ(seen.renameParams.TargetPath, "\\Users\\me\\Vantry\\b.txt");

  P::CF_CALLBACK_PARAMETERS c{};
  c.RenameCompletion.SourcePath = u"\\Users\\me\\Vantry\\a.txt";
  byType[CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION](&info, &c);
  ASSERT_EQ(seen.completion, 1);
  EXPECT_EQ(seen.completionParams.SourcePath, "\\Users\\me\\Vantry\\a.txt");

  P::CF_CALLBACK_PARAMETERS x{};
  x.Cancel.Flags = CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT;
  x.Cancel.FileOffset = 100;
  x.Cancel.Length = 200;
  byType[CF_CALLBACK_TYPE_CANCEL_FETCH_DATA](&info, &x);
  ASSERT_EQ(seen.cancel, 1);
  // CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT comes through as 1.
  EXPECT_EQ(seen.cancelParams.Flags, 1u);
  EXPECT_EQ(seen.cancelParams.FileOffset, 100);
  EXPECT_EQ(seen.cancelParams.Length, 200);

  // Null parameters still reach the handler, with empty records.
  byType[CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION](&info, nullptr);
  // The count rising to 2 shows the handler ran with null parameters; SourcePath is empty instead
  // of read through null.
  EXPECT_EQ(seen.completion, 2);
  EXPECT_EQ(seen.completionParams.SourcePath, "");
}

// ---- Time ----

TEST(Time, FiletimeConversion) {
  using namespace std::chrono;
  // Pairs a Time with its FILETIME: ticks = 116444736000000000 + nanoseconds / 100.
  struct {
    Time t;
    int64_t ft;
  } cases[] = {
      {Time{}, 116444736000000000},
      {Time(seconds(1577836800)), 132223104000000000},  // 2020-01-01 UTC
      {Time(nanoseconds(199)), 116444736000000001},     // truncated to 100 ns
      {Time(nanoseconds(-199)), 116444735999999999},    // truncated towards zero
  };
  // Division truncates toward zero: 199 ns gives 1 tick, −199 ns gives −1 tick.
  for (auto& c : cases) EXPECT_EQ(TimeToFiletime(c.t), c.ft);
  EXPECT_EQ(FiletimeToTime(132223104000000000), Time(seconds(1577836800)));
  // FILETIME 0 (1601) lies outside 64-bit nanoseconds: it saturates.
  EXPECT_EQ(FiletimeToTime(0), Time::min());
  // Large FILETIMEs clamp the same way at the top end.
  EXPECT_EQ(FiletimeToTime(INT64_MAX), Time::max());
}

// The platform stops starting callbacks when a root disconnects, but one
// already running goes on: its handlers (and what they capture) must outlive
// it, so the disconnection waits for it.
TEST_F(Trampolines, DisconnectWaitsForARunningCallback) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false, returned = false;
  // Captured by value, so it lives only as long as the handler's copies; reading 42 inside the
  // handler shows they still exist.
  auto state = std::make_shared<int>(42);
  CfCallbackRegistration r;
  r.FetchData = [&, state](const CfCallbackInfo&, const CfCallbackParametersFetchData&) {
    std::unique_lock<std::mutex> l(mu);
    inside = true;
    cv.notify_all();
    // Keeps the callback running until the main thread checks that disconnection has not returned.
    cv.wait(l, [&] { return release; });
    EXPECT_EQ(*state, 42);  // the handler's captures are still there
  };
  auto key = CfConnectSyncRoot("C:\\s", r, nullptr, CF_CONNECT_FLAG_NONE);
  ASSERT_TRUE(key.ok());
  P::CF_CALLBACK fetch = nullptr;
  for (auto& e : rec.table)
    if (e.Type == CF_CALLBACK_TYPE_FETCH_DATA) fetch = e.Callback;
  ASSERT_NE(fetch, nullptr);
  P::CF_CALLBACK_INFO ci = info;
  // The raw fetch trampoline needs the binding's registered context, as the platform would pass
  // it.
  ci.CallbackContext = const_cast<void*>(rec.context);
  P::CF_CALLBACK_PARAMETERS params{};
  std::thread platform([&] { fetch(&ci, &params); });
  {
    std::unique_lock<std::mutex> l(mu);
    // Disconnecting only begins once the handler is surely running.
    cv.wait(l, [&] { return inside; });
  }
  std::thread disconnect([&] {
    EXPECT_FALSE(CfDisconnectSyncRoot(*key));
    std::lock_guard<std::mutex> l(mu);
    returned = true;
  });
  // Gives the disconnecting thread time to return too early; a pass depends on this delay, so it
  // is no proof.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> l(mu);
    // The callback has not been released yet, so a finished disconnection would mean the handlers
    // could be freed while still in use.
    EXPECT_FALSE(returned) << "disconnected while a callback ran";
    release = true;
    cv.notify_all();
  }
  platform.join();
  disconnect.join();
  // Once the callback returns, disconnection completes.
  EXPECT_TRUE(returned);
  // A callback arriving after the disconnection reaches no handler.
  fetch(&ci, &params);
}

}  // namespace
}  // namespace cfapi
