// On-demand download: the session's fetch-data and cancel-fetch-data
// callbacks on a sync root of the stand-in, streaming from the reference
// service over TLS. A program's open is a hydration through the platform.
#include <gtest/gtest.h>

#include <thread>

#include "user/fixture.h"
#include "db/userdb/userdb.h"
#include "user/session.h"
#include "x/windowsx/syncroot/syncroot.h"

namespace user {
namespace {

using namespace usertest;

// The files API whose downloads arrive in odd little pieces, as a real
// network hands them over.
class ChoppyAPI : public api::Handle {
 public:
  explicit ChoppyAPI(std::shared_ptr<api::Handle> real) : real_(std::move(real)) {}
  errx::Result<std::shared_ptr<api::IFileSystemItem>> GetMetadata(const contextx::Context& c,
                                                                   std::string_view p) override {
    return real_->GetMetadata(c, p);
  }
  errx::Result<std::unique_ptr<api::ReadCloser>> DownloadFile(const contextx::Context& c, std::string_view p,
                                                              int64_t off, int64_t len) override {
    auto r = real_->DownloadFile(c, p, off, len);
    if (!r) return r.error();
    return std::unique_ptr<api::ReadCloser>(new choppy(std::move(*r)));
  }
  errx::Result<std::string> UploadFile(const contextx::Context& c, std::string_view p, api::File& f,
                                       api::ProgressCallback cb) override {
    return real_->UploadFile(c, p, f, std::move(cb));
  }
  errx::Error CreateDirectory(const contextx::Context& c, std::string_view p) override {
    return real_->CreateDirectory(c, p);
  }
  errx::Error MoveRenameTo(const contextx::Context& c, std::string_view p, std::string_view np,
                           std::string_view nn) override {
    return real_->MoveRenameTo(c, p, np, nn);
  }
  errx::Error DeleteItem(const contextx::Context& c, std::string_view p) override { return real_->DeleteItem(c, p); }

 private:
  class choppy : public api::ReadCloser {
   public:
    explicit choppy(std::unique_ptr<api::ReadCloser> r) : r_(std::move(r)) {}
    long Status() const override { return r_->Status(); }
    std::optional<std::string> Header(std::string_view n) const override { return r_->Header(n); }
    const httpx::Headers& AllHeaders() const override { return r_->AllHeaders(); }
    std::optional<uint64_t> ContentLength() const override { return r_->ContentLength(); }
    errx::Result<size_t> Read(char* buf, size_t n) override {
      static constexpr size_t pieces[] = {1, 1000, 4095, 7777, 513};
      return r_->Read(buf, std::min(n, pieces[i_++ % std::size(pieces)]));
    }
    void LimitTime(syncx::Duration d) override { r_->LimitTime(d); }
    void Close() override { r_->Close(); }

   private:
    std::unique_ptr<api::ReadCloser> r_;
    size_t i_ = 0;
  };
  std::shared_ptr<api::Handle> real_;
};

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    Srv()->SetFaults({});
    std::string why;
    dir = StandinDir(&why);
    if (dir.empty()) GTEST_SKIP() << why;
    sub = NewServiceAccount("download");
    userPath = dir + "/" + sub;
    fs::create_directories(userPath + "/home/dir");
    fs::create_directories(userPath + "/trash");
    ASSERT_FALSE(windowsx::registerSyncRoot(userPath));
    lines = std::make_shared<Lines>();
    log = DebugLogger(lines);
    std::tie(ctx, cancel) = contextx::WithCancel(contextx::Background());
    Options opt;
    opt.clock = &clock;
    s = std::make_shared<handle>(ctx, log, sub, nullptr, [] { return false; }, nullptr, opt);
    s->api = std::make_shared<ChoppyAPI>(api::New(TokensFor(sub)));
    s->pathx = pathx::New(
        log, [](std::string_view) -> errx::Result<api::FolderChild> { return errx::Error::New("no shares"); },
        userPath, sub);
    shell::Options so;
    so.clock = &clock;
    s->shell = shell::New(ctx, shellWg, log, s->pathx, sub, so);
    auto k = windowsx::connectSyncRoot(userPath, s->Callbacks());
    ASSERT_TRUE(k.ok()) << k.error().Text();
    key = *k;
    Srv()->ClearRequests();
  }

  void TearDown() override {
    Srv()->SetFaults({});
    if (cancel) cancel();
    if (s) { EXPECT_TRUE(s->childWg.WaitFor(60s)) << "every download ends"; }
    if (key.Internal) (void)cfapi::CfDisconnectSyncRoot(key);
    shellWg.Wait();
    cfapi::standin::Configure({});
    if (!dir.empty()) fs::remove_all(dir);
  }

  // A file on the service and its placeholder; returns its local path.
  std::string Remote(const std::string& rp, const std::string& content) {
    std::string parent(tools::ParentRPath(rp));
    if (parent.rfind("/trash", 0) == 0) {
      // Items reach the trash by being moved there.
      EXPECT_FALSE(Srv()->PutFile("/home/" + std::string(tools::BaseRPath(rp)), content, std::nullopt, sub));
      EXPECT_FALSE(Srv()->Move("/home/" + std::string(tools::BaseRPath(rp)), parent, "", sub));
    } else {
      EXPECT_FALSE(Srv()->MakeFolder(parent, sub));
      EXPECT_FALSE(Srv()->PutFile(rp, content, std::nullopt, sub));
    }
    std::vector<cfapi::CfPlaceholderCreateInfo> e(1);
    e[0].RelativeFileName = std::string(tools::BaseRPath(rp));
    e[0].FsMetadata.FileSize = static_cast<int64_t>(content.size());
    e[0].FileIdentity.assign(rp.begin(), rp.end());
    e[0].Flags = cfapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    auto r = cfapi::CfCreatePlaceholders(userPath + parent, e, cfapi::CF_CREATE_FLAG_NONE);
    EXPECT_FALSE(r.Err) << r.Err.Text();
    return userPath + rp;
  }

  size_t Gets(const std::string& rp) { return Srv()->CountRequests("GET", rp); }

  std::string dir, sub, userPath;
  cfapi::CfConnectionKey key;
  std::shared_ptr<Lines> lines;
  logx::Logger log;
  contextx::Context ctx;
  contextx::CancelFunc cancel;
  syncx::WaitGroup shellWg;
  syncx::FakeClock clock;
  std::shared_ptr<handle> s;
};

// Sizes around the platform's 4 KiB blocks and the 128 KiB buffer: the
// network's short reads become whole-block transfers.
TEST_F(Download, AnOpenBringsExactlyTheServiceBytes) {
  const size_t sizes[] = {1, 4095, 4096, 4097, 131072, 131073, 3 * 131072 + 5, (1 << 20) + 12345};
  uint32_t seed = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string content = Bytes(size, ++seed);
    std::string p = Remote("/home/f" + std::to_string(size) + ".bin", content);
    ASSERT_FALSE(Hydrate(p));
    EXPECT_EQ(MD5(ReadFile(p)), MD5(content));
    auto info = PlaceholderInfo(p);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->OnDiskDataSize, static_cast<int64_t>(size));
    EXPECT_EQ(info->InSyncState, cfapi::CF_IN_SYNC_STATE_IN_SYNC);
  }
  EXPECT_EQ(lines->Count("Starting download"), std::size(sizes));
  EXPECT_EQ(lines->Errors().size(), 0u);
  EXPECT_TRUE(Eventually([&] { return s->inProgressDownloads.Size() == 0; })) << "ended downloads are forgotten";
  // Progress went to the platform with every transfer.
  bool reported = false;
  for (auto& r : cfapi::standin::ProgressReports()) reported |= r.connectionKey == key.Internal;
  EXPECT_TRUE(reported);
}

TEST_F(Download, ARangeFetchesOnlyThatRange) {
  std::string content = Bytes(1 << 20, 7);
  std::string p = Remote("/home/range.bin", content);
  const int64_t off = 2 * 131072 + 4096, len = 8192;
  ASSERT_FALSE(Hydrate(p, off, len));
  EXPECT_EQ(PlaceholderInfo(p)->OnDiskDataSize, len);
  EXPECT_EQ(ReadFile(p).substr(off, len), content.substr(off, len));
  auto recs = Srv()->Requests();
  auto it = std::find_if(recs.begin(), recs.end(), [](auto& r) { return r.path == "/home/range.bin"; });
  ASSERT_NE(it, recs.end());
  EXPECT_EQ(it->range, "bytes=266240-274432");
}

// Data is never lost: a download that fails half-way leaves the placeholder
// a placeholder, never counted as complete, and the next open fetches what
// is missing.
TEST_F(Download, AFailedDownloadLeavesThePlaceholderForTheNextOpen) {
  struct Case {
    const char* name;
    testserver::Faults faults;
  };
  testserver::Faults error, drop, truncate;
  error.error_next = 1;
  drop.drop_next = 3;  // beyond the HTTP client's own retry of a reused connection
  truncate.truncate_next = 1;
  const Case cases[] = {{"500", error}, {"dropped", drop}, {"truncated", truncate}};
  uint32_t seed = 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Bytes((1 << 20) + 777, ++seed);
    std::string p = Remote(std::string("/home/") + c.name + ".bin", content);
    Srv()->SetFaults(c.faults);
    EXPECT_TRUE(Hydrate(p)) << "the open fails";
    Srv()->SetFaults({});
    auto info = PlaceholderInfo(p);
    ASSERT_TRUE(info.ok()) << "still a placeholder";
    EXPECT_LT(info->OnDiskDataSize, static_cast<int64_t>(content.size()));
    EXPECT_EQ(info->InSyncState, cfapi::CF_IN_SYNC_STATE_IN_SYNC);
    EXPECT_EQ(fs::file_size(p), content.size());
    ASSERT_FALSE(Hydrate(p)) << "the next open fetches again";
    EXPECT_EQ(MD5(ReadFile(p)), MD5(content));
  }
  EXPECT_GE(lines->Count("Error downloading file"), 3u);
}

// A fetch of the whole file is checked against the file's entity tag: bytes
// that do not match fail the open, and their last piece never reaches the
// disk, so the file is never complete with the wrong bytes (it was: the
// corrupted file counted as fully downloaded). A tag that is not a plain
// MD5 (a multipart upload's) is not compared.
TEST_F(Download, AWholeFetchIsCheckedAgainstTheEntityTag) {
  using R = testserver::Faults::Ranges;
  auto db = userdb::NewUserDB(sub, userPath);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  s->udb = *db;
  struct Close {
    std::shared_ptr<userdb::DB> db;
    ~Close() { db->Close(); }
  } closeDB{*db};
  userdb::FileSystemItem home;
  home.Name = "home";
  home.Dir = true;
  ASSERT_FALSE(s->udb->CreateFileSystemItem("/home", home));
  auto upper = [](std::string t) {
    for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  struct Case {
    const char* name;
    size_t size;
    R fault;
    std::function<std::string(const std::string& md5)> tag;
    bool fails;
  };
  const Case cases[] = {
      {"corrupt", 5000, R::Corrupt, [](auto& m) { return m; }, true},
      {"corrupt, many pieces", 3 * 131072 + 5, R::Corrupt, [](auto& m) { return m; }, true},
      {"quoted upper-case tag", 5000, R::Honest, [&](auto& m) { return "\"" + upper(m) + "\""; }, false},
      {"multipart tag, not compared", 5000, R::Corrupt, [](auto& m) { return m + "-2"; }, false},
      {"range ignored", 3 * 131072 + 5, R::Ignored, [](auto& m) { return m; }, false},
  };
  uint32_t seed = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Bytes(c.size, ++seed);
    const std::string rp = "/home/tag" + std::to_string(seed) + ".bin";
    std::string p = Remote(rp, content);
    userdb::FileSystemItem rec;
    rec.Name = std::string(tools::BaseRPath(rp));
    rec.Size = c.size;
    rec.Etag = c.tag(MD5(content));
    ASSERT_FALSE(s->udb->CreateFileSystemItem(rp, rec));
    testserver::Faults f;
    f.ranges = c.fault;
    Srv()->SetFaults(f);
    errx::Error err = Hydrate(p);
    Srv()->SetFaults({});
    auto info = PlaceholderInfo(p);
    ASSERT_TRUE(info.ok());
    if (!c.fails) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(info->OnDiskDataSize, static_cast<int64_t>(c.size));
      continue;
    }
    EXPECT_TRUE(err) << "the open fails";
    EXPECT_LT(info->OnDiskDataSize, static_cast<int64_t>(c.size)) << "never complete with the wrong bytes";
    EXPECT_EQ(lines->Count("Error downloading file", {p, "is not its entity tag " + MD5(content)}), 1u);
    if (c.size <= 131072) {
      EXPECT_EQ(info->OnDiskDataSize, 0);
      ASSERT_FALSE(Hydrate(p)) << "the next open fetches again";
      EXPECT_EQ(MD5(ReadFile(p)), MD5(content));
    }
  }
  // A ranged open of a service that ignores Range gets the bytes of its
  // range, not the file's first ones.
  const std::string content = Bytes(1 << 20, 77);
  std::string p = Remote("/home/ignored.bin", content);
  testserver::Faults f;
  f.ranges = R::Ignored;
  Srv()->SetFaults(f);
  ASSERT_FALSE(Hydrate(p, 131072, 131072));
  Srv()->SetFaults({});
  EXPECT_EQ(ReadFile(p).substr(131072, 131072), content.substr(131072, 131072));
}

TEST_F(Download, TrashedFilesFailAtOnce) {
  std::string p = Remote("/trash/old.txt", "old");
  EXPECT_TRUE(Hydrate(p));
  EXPECT_EQ(Gets("/trash/old.txt"), 0u);
  EXPECT_EQ(PlaceholderInfo(p)->OnDiskDataSize, 0);
}

TEST_F(Download, ACancelledDownloadStopsWithoutWaitingForTheService) {
  std::string a = Remote("/home/dir/a", "aaaa");
  std::string ab = Remote("/home/dir/ab", "abab");
  std::string other = Remote("/home/other", "other");
  testserver::Faults slow;
  slow.latency = 3s;
  Srv()->SetFaults(slow);
  errx::Error errA, errAB, errOther;
  std::thread ta([&] { errA = Hydrate(a); });
  std::thread tab([&] { errAB = Hydrate(ab); });
  std::thread tother([&] { errOther = Hydrate(other); });
  ASSERT_TRUE(Eventually([&] { return s->inProgressDownloads.Size() == 3; }));

  // A file's path cancels that file only, not "ab" beside it.
  auto t0 = std::chrono::steady_clock::now();
  s->CancelDownload(a);
  ta.join();
  EXPECT_TRUE(errA);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "no wait for the service";
  // A folder's path cancels everything below it.
  s->CancelDownload(userPath + "/home/dir");
  tab.join();
  EXPECT_TRUE(errAB);
  tother.join();
  EXPECT_FALSE(errOther) << "outside the folder";
  EXPECT_EQ(ReadFile(other), "other");
  EXPECT_EQ(PlaceholderInfo(a)->OnDiskDataSize, 0);
  EXPECT_TRUE(Eventually([&] { return s->inProgressDownloads.Size() == 0; }));
}

TEST_F(Download, ThePlatformsCancelEndsTheDownload) {
  // The platform gives up on a silent provider and says so.
  cfapi::standin::Configure({&syncx::RealClock(), 300ms});
  std::string p = Remote("/home/slow.bin", Bytes(10000, 3));
  testserver::Faults slow;
  slow.latency = 3s;
  Srv()->SetFaults(slow);
  EXPECT_TRUE(Hydrate(p));
  EXPECT_TRUE(lines->WaitFor("Canceling download", {userPath + "/home/slow.bin"}, 10s));
  EXPECT_TRUE(Eventually([&] { return s->inProgressDownloads.Size() == 0; }, 2s)) << "before the service answers";
}

TEST_F(Download, AStoppingSessionFailsNewFetchesAtOnce) {
  std::string p = Remote("/home/late.txt", "late");
  cancel();
  EXPECT_TRUE(Hydrate(p));
  EXPECT_EQ(Gets("/home/late.txt"), 0u);
}

}  // namespace
}  // namespace user
