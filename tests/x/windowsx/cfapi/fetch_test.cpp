// The cloud-filter stand-in's data requests, checked against what Windows
// documents:
//  - a hydration asks the connected provider's fetch-data callback for the
//    missing ranges in whole 4 KiB blocks, with one transfer key per request,
//    and ends when transfer-data operations cover them;
//  - a transfer must start on a 4 KiB boundary and be a whole number of
//    blocks unless it ends the file; any other transfer, one outside the
//    file and one without a pending request fail with
//    ERROR_CLOUD_FILE_INVALID_REQUEST (0x8007017c);
//  - a provider's failure status ends the hydration with
//    ERROR_CLOUD_FILE_UNSUCCESSFUL (0x80070185): the platform turns every
//    status outside the cloud-file range into that one
//    (learn.microsoft.com/windows/win32/api/cfapi/ns-cfapi-cf_operation_parameters);
//    a cancellation with ERROR_CLOUD_FILE_REQUEST_CANCELED (0x8007018e); a
//    provider silent for 60 s with ERROR_CLOUD_FILE_REQUEST_TIMEOUT
//    (0x800701aa) and a cancel-fetch-data callback; no connected provider
//    with ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING (0x8007016a)
//    (learn.microsoft.com/windows/win32/debug/system-error-codes--300-499-).
#include "x/windowsx/cfapi/standin_fixture.h"

namespace cfapi::standin_test {
namespace {

using namespace std::chrono_literals;

// ---- Hydration ----

TEST_F(StandIn, HydrationOutcomes) {
  const int64_t size = 300000;
  struct Case {
    const char* name;
    Provider::Mode mode;
    int64_t offset, length;
    const char* err;
    int64_t onDisk;
  } cases[] = {
      {"full", Provider::Mode::Serve, 0, -1, nullptr, size},
      // The platform asks for whole 4 KiB blocks: 69632 to 172032 for this one.
      {"range", Provider::Mode::Serve, 70000, 100000, nullptr, 172032 - 69632},
      {"past the end", Provider::Mode::Serve, 250000, 100000, nullptr, size - 249856},
      // ERROR_CLOUD_FILE_UNSUCCESSFUL, ERROR_CLOUD_FILE_REQUEST_CANCELED.
      {"error", Provider::Mode::Error, 0, -1, "Error CfHydratePlaceholder 0x80070185", 0},
      {"cancelled", Provider::Mode::Cancel, 0, -1, "Error CfHydratePlaceholder 0x8007018e", 0},
  };
  int seed = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = Create(c.name, size, false, kAttrPinned);
    std::string content = Pattern(size, ++seed);
    provider.Set(p, content);
    provider.mode = c.mode;
    size_t before = provider.Seen().fetches.size();
    auto err = Hydrate(p, c.offset, c.length);
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    auto fetches = provider.Seen().fetches;
    ASSERT_EQ(fetches.size(), before + 1);
    auto& f = fetches.back();
    EXPECT_EQ(f.path, p);
    int64_t end = std::min(c.offset + (c.length < 0 ? size : c.length), size);
    EXPECT_EQ(f.offset, c.offset / 4096 * 4096);
    EXPECT_EQ(f.offset + f.length, std::min((end + 4095) / 4096 * 4096, size));
    EXPECT_EQ(f.key, key);
    EXPECT_TRUE(f.hasProcessInfo);
    EXPECT_EQ(f.pid, uint32_t(::getpid()));
    std::string id = "/home/" + std::string(c.name);
    EXPECT_EQ(f.identity, Bytes(id.begin(), id.end()));
    auto info = Info(p);
    EXPECT_EQ(info.OnDiskDataSize, c.onDisk);
    EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);  // hydrating is not a change
    EXPECT_EQ(Stat(p).st_mtim.tv_sec, 1577836800);
    if (!c.err) {
      // Already there: no second fetch.
      EXPECT_FALSE(Hydrate(p, c.offset, c.length));
      EXPECT_EQ(provider.Seen().fetches.size(), before + 1);
      // (A program's read would fetch the rest first.)
      std::string got = ReadAll(p);
      EXPECT_EQ(got.substr(size_t(c.offset), size_t(end - c.offset)),
                content.substr(size_t(c.offset), size_t(end - c.offset)));
    }
  }
}

TEST_F(StandIn, HydratingAroundPresentDataFetchesOnlyTheGaps) {
  const int64_t size = 100000;
  std::string p = Create("gaps.bin", size);
  std::string content = Pattern(size, 3);
  provider.Set(p, content);
  ASSERT_FALSE(Hydrate(p, 40000, 20000));  // blocks 36864 to 61440
  ASSERT_FALSE(Hydrate(p));
  auto f = provider.Seen().fetches;
  ASSERT_EQ(f.size(), 3u);
  std::map<int64_t, int64_t> asked;
  for (size_t i = 1; i < 3; ++i) asked[f[i].offset] = f[i].length;
  EXPECT_EQ(asked, (std::map<int64_t, int64_t>{{0, 36864}, {61440, size - 61440}}));
  EXPECT_EQ(f[1].transferKey, f[2].transferKey);  // one request, one key
  EXPECT_NE(f[0].transferKey, f[1].transferKey);  // a fresh key per request
  EXPECT_EQ(ReadAll(p), content);
  EXPECT_EQ(Info(p).OnDiskDataSize, size);
}

// A length that reaches past the largest offset means "to the end": it must
// neither wrap around into an empty range (reported as done with nothing
// fetched) nor leave the data in place.
TEST_F(StandIn, HugeLengthsMeanToTheEnd) {
  const int64_t size = 100000;
  std::string p = Create("huge.bin", size, false, kAttrUnpinned);
  std::string content = Pattern(size, 4);
  provider.Set(p, content);
  ASSERT_FALSE(Hydrate(p, 5000, INT64_MAX));
  auto f = provider.Seen().fetches;
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].offset, 4096);
  EXPECT_EQ(f[0].length, size - 4096);
  EXPECT_EQ(Info(p).OnDiskDataSize, size - 4096);
  ASSERT_FALSE(Hydrate(p));
  EXPECT_EQ(ReadAll(p), content);

  CfProtectedHandle h;
  ASSERT_EQ(
      CfOpenFileWithOplock(p, CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS, h),
      kHrOk);
  ASSERT_FALSE(CfDehydratePlaceholder(h, 4096, INT64_MAX, CF_DEHYDRATE_FLAG_NONE, false).error());
  EXPECT_EQ(Info(p).OnDiskDataSize, 4096);
  ASSERT_FALSE(CfHydratePlaceholder(h, 0, -1, CF_HYDRATE_FLAG_NONE, false).error());
  ASSERT_FALSE(CfUpdatePlaceholders(h, nullptr, {}, {{8192, INT64_MAX}}, CF_UPDATE_FLAG_NONE));
  EXPECT_EQ(Info(p).OnDiskDataSize, 8192);
  EXPECT_EQ(CfUpdatePlaceholders(h, nullptr, {}, {{-1, 10}}, CF_UPDATE_FLAG_NONE).Text(),
            "Error CfUpdatePlaceHolder result 0x80070057");
}

TEST_F(StandIn, ProviderThatNeverAnswersTimesOutAndIsCancelled) {
  syncx::FakeClock clock;
  standin::Configure({&clock, 60s});
  std::string p = Create("silent.bin", 5000);
  provider.mode = Provider::Mode::Silent;
  errx::Error err;
  std::thread t([&] { err = Hydrate(p); });
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(59s);
  ASSERT_TRUE(clock.WaitForTimers(1));  // still waiting
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(err.Text(), "Error CfHydratePlaceholder 0x800701aa");
  // The platform cancels the fetch on the provider's side.
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.cancels.size() == 1; }));
  auto cancels = provider.Seen().cancels;
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].Flags, uint32_t(CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT));
  EXPECT_EQ(cancels[0].FileOffset, 0);
  EXPECT_EQ(cancels[0].Length, 5000);
  // A late answer finds no request.
  auto f = provider.Seen().fetches.back();
  std::string data(5000, 'x');
  CfOperationParametersTransferData td;
  td.Buffer = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  td.Length = 5000;
  EXPECT_EQ(CfExecuteTransferData({f.key, f.transferKey, nullptr, nullptr, 0}, td).Text(),
            "Error CfExecuteTransferData 0x8007017c");
  EXPECT_EQ(Info(p).OnDiskDataSize, 0);
}

TEST_F(StandIn, ProgressKeepsARequestAliveAndIsRecorded) {
  syncx::FakeClock clock;
  standin::Configure({&clock, 60s});
  std::string p = Create("slow.bin", 10000);
  std::string content = Pattern(10000, 9);
  provider.mode = Provider::Mode::Silent;
  errx::Error err;
  std::thread t([&] { err = Hydrate(p); });
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  ASSERT_TRUE(clock.WaitForTimers(1));
  auto f = provider.Seen().fetches[0];
  clock.Advance(40s);
  ASSERT_FALSE(CfReportProviderProgress(f.key, f.transferKey, 10000, 0));
  clock.Advance(40s);  // 80 s after the fetch, 40 s after the report
  ASSERT_TRUE(clock.WaitForTimers(1));
  CfOperationParametersTransferData td;
  td.Buffer =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  td.Length = 10000;
  ASSERT_FALSE(CfExecuteTransferData({f.key, f.transferKey, nullptr, nullptr, 0}, td));
  t.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(p), content);
  auto reports = standin::ProgressReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].path, p);
  EXPECT_EQ(reports[0].total, 10000);
  EXPECT_EQ(reports[0].transferKey, f.transferKey);
}

TEST_F(StandIn, TransfersOutsideTheFileOrWithoutARequestAreRefused) {
  std::string p = Create("edge.bin", 1000);
  provider.mode = Provider::Mode::Silent;
  std::thread t([&] { EXPECT_FALSE(Hydrate(p)); });
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  auto f = provider.Seen().fetches[0];
  std::string data(2000, 'y');
  CfOperationParametersTransferData td;
  td.Buffer = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  td.Offset = 500;
  td.Length = 501;  // one byte past the end
  CfOperationInfo op{f.key, f.transferKey, nullptr, nullptr, 0};
  EXPECT_EQ(CfExecuteTransferData(op, td).Text(), "Error CfExecuteTransferData 0x8007017c");
  CfOperationInfo wrongRoot{{f.key.Internal + 1000}, f.transferKey, nullptr, nullptr, 0};
  td.Offset = 0;
  td.Length = 1000;
  EXPECT_EQ(CfExecuteTransferData(wrongRoot, td).Text(), "Error CfExecuteTransferData 0x8007017c");
  EXPECT_FALSE(CfExecuteTransferData(op, td));
  t.join();
  EXPECT_EQ(ReadAll(p), data.substr(0, 1000));
}

TEST_F(StandIn, HydrationNeedsAConnectedProvider) {
  std::string p = Create("orphan.bin", 100);
  ASSERT_FALSE(CfDisconnectSyncRoot(key));
  connected = false;
  EXPECT_EQ(Hydrate(p).Text(), "Error CfHydratePlaceholder 0x8007016a");
}

TEST_F(StandIn, DisconnectingEndsPendingHydrations) {
  std::string p = Create("pending.bin", 100);
  provider.mode = Provider::Mode::Silent;
  errx::Error err;
  std::thread t([&] { err = Hydrate(p); });
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  ASSERT_FALSE(CfDisconnectSyncRoot(key));
  connected = false;
  t.join();
  EXPECT_EQ(err.Text(), "Error CfHydratePlaceholder 0x8007016a");
}

TEST_F(StandIn, ManyHydrationsAtOnce) {
  const int n = 8;
  const int64_t size = 1 << 20;
  std::vector<std::string> paths, contents;
  for (int i = 0; i < n; ++i) {
    paths.push_back(Create("f" + std::to_string(i), size));
    contents.push_back(Pattern(size, i));
    provider.Set(paths.back(), contents.back());
  }
  std::vector<std::thread> ts;
  std::vector<errx::Error> errs(n);
  for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { errs[i] = Hydrate(paths[i]); });
  for (auto& t : ts) t.join();
  for (int i = 0; i < n; ++i) {
    EXPECT_FALSE(errs[i]) << errs[i].Text();
    EXPECT_EQ(ReadAll(paths[i]), contents[i]);
  }
}

TEST_F(StandIn, TransfersComeInWholeBlocks) {
  const int64_t size = 3 * 4096 + 100;
  std::string p = Create("blocks.bin", size);
  std::string data = Pattern(size_t(size), 12);
  provider.mode = Provider::Mode::Silent;
  errx::Error err;
  std::thread t([&] { err = Hydrate(p); });
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  auto f = provider.Seen().fetches[0];
  CfOperationInfo op{f.key, f.transferKey, nullptr, nullptr, 0};
  auto send = [&](int64_t offset, int64_t length) {
    CfOperationParametersTransferData td;
    td.Buffer = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()) + offset,
                                         size_t(length));
    td.Offset = offset;
    td.Length = length;
    return CfExecuteTransferData(op, td);
  };
  const std::string kInvalid = "Error CfExecuteTransferData 0x8007017c";
  struct Case {
    const char* name;
    int64_t offset, length;
    bool ok;
  } cases[] = {
      {"short first piece", 0, 1000, false},     {"unaligned start", 100, 4096, false},
      {"short piece inside", 4096, 4095, false}, {"one block", 0, 4096, true},
      {"two blocks", 4096, 8192, true},          {"the short end", 3 * 4096, 100, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = send(c.offset, c.length);
    if (c.ok) {
      EXPECT_FALSE(e) << e.Text();
    } else {
      EXPECT_EQ(e.Text(), kInvalid);
    }
  }
  t.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(p), data);
}

// A transfer's blocks may hold bytes already on disk: only the missing ones
// are written, so what is there is never overwritten by the provider.
TEST_F(StandIn, TransfersLeaveWhatIsOnDisk) {
  const int64_t size = 10000;
  std::string p = Create("partial.bin", size);
  std::string remote = Pattern(size_t(size), 13);
  provider.Set(p, remote);
  ASSERT_FALSE(Hydrate(p, 0, 4096));
  EXPECT_EQ(Info(p).OnDiskDataSize, 4096);
  ASSERT_FALSE(Hydrate(p));
  EXPECT_EQ(ReadAll(p), remote);
  auto f = provider.Seen().fetches;
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].offset, 4096);
  EXPECT_EQ(f[1].length, size - 4096);
}

}  // namespace
}  // namespace cfapi::standin_test
