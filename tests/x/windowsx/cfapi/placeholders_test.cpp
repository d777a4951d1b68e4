// The cloud-filter stand-in's placeholders and their state, checked against
// what Windows documents:
//  - placeholder state (pin, in-sync, identity, attributes) survives with the
//    file; an ordinary file is "not a cloud file" (ERROR_NOT_A_CLOUD_FILE,
//    0x80070178);
//  - a folder listing's attributes and reparse tag tell the placeholder
//    state without opening the item: CF_PLACEHOLDER_STATE_NO_STATES for
//    anything else, IN_SYNC, PARTIAL with PARTIALLY_ON_DISK while data is
//    missing, SYNC_ROOT for the root
//    (learn.microsoft.com/windows/win32/api/cfapi/nf-cfapi-cfgetplaceholderstatefromattributetag);
//  - CfCreatePlaceholders takes a name, not a path: a path fails with
//    ERROR_CLOUD_FILE_INVALID_REQUEST (0x8007017c)
//    (learn.microsoft.com/windows/win32/api/cfapi/ns-cfapi-cf_placeholder_create_info);
//  - names follow NTFS through the Win32 layer: reserved characters, control
//    characters, device names (with or without extension) and a trailing dot
//    or space fail with ERROR_INVALID_NAME (0x8007007b)
//    (learn.microsoft.com/windows/win32/fileio/naming-a-file); a name that is
//    taken, also in another letter case, fails with ERROR_ALREADY_EXISTS
//    (0x800700b7), and the call itself fails with the first entry's error
//    (learn.microsoft.com/windows/win32/api/cfapi/ne-cfapi-cf_create_flags);
//  - outside a registered root: ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT
//    (0x80070186); a second connection: ERROR_CLOUD_FILE_ALREADY_CONNECTED
//    (0x8007017a); a nested root: ERROR_CLOUD_FILE_INVALID_REQUEST;
//  - dehydration keeps unsynchronised data (ERROR_CLOUD_FILE_NOT_IN_SYNC,
//    0x80070179), pinned data (ERROR_CLOUD_FILE_PINNED, 0x80070188) and
//    always-full files (ERROR_CLOUD_FILE_DEHYDRATION_DISALLOWED, 0x800701b2)
//    (learn.microsoft.com/windows/win32/debug/system-error-codes--300-499-).
#include <sys/xattr.h>

#include "x/windowsx/cfapi/standin_fixture.h"

namespace cfapi::standin_test {
namespace {

namespace fs = std::filesystem;

// ---- Placeholder state ----

TEST_F(StandIn, PlaceholdersKeepTheirStateAcrossARestart) {
  struct Case {
    const char* name;
    int64_t size;
    bool dir;
    uint32_t attrs;
    CF_PIN_STATE pin;
  } cases[] = {
      {"pinned.bin", 1 << 20, false, kAttrPinned, CF_PIN_STATE_PINNED},
      {"unpinned.bin", 5000, false, kAttrUnpinned, CF_PIN_STATE_UNPINNED},
      {"plain.bin", 0, false, 0, CF_PIN_STATE_UNSPECIFIED},
      {"été 日本", 10, false, kAttrReadonly, CF_PIN_STATE_UNSPECIFIED},
      {"folder", 0, true, kAttrReadonly, CF_PIN_STATE_UNSPECIFIED},
  };
  for (auto& c : cases) Create(c.name, c.size, c.dir, c.attrs);
  for (int round = 0; round < 2; ++round) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (round ? " after restart" : ""));
      std::string p = root + "/" + c.name;
      auto st = Stat(p);
      EXPECT_EQ(S_ISDIR(st.st_mode), c.dir);
      auto info = Info(p);
      EXPECT_EQ(info.OnDiskDataSize, 0);
      EXPECT_EQ(info.PinState, c.pin);
      EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
      EXPECT_EQ(info.FileId, int64_t(st.st_ino));
      EXPECT_EQ(info.SyncRootFileId, int64_t(Stat(root).st_ino));
      std::string id = "/home/" + std::string(c.name);
      EXPECT_EQ(info.FileIdentity, Bytes(id.begin(), id.end()));
      {
        auto h = OpenFileForCfGetPlaceholderInfo(p);
        ASSERT_TRUE(h.ok());
        auto fi = GetFileInformationByHandle(*h);
        ASSERT_TRUE(fi.ok()) << fi.error().Text();
        EXPECT_EQ(fi->FileSize, c.dir ? 0 : c.size);  // all of it, on disk or not
        EXPECT_EQ(fi->FileIndex, uint64_t(st.st_ino));
        EXPECT_EQ(bool(fi->FileAttributes & kAttrDirectory), c.dir);
        EXPECT_EQ(fi->FileAttributes & kAttrPinned, c.attrs & kAttrPinned);
        if (!c.dir) {
          EXPECT_EQ(fi->LastWriteTime, modified);
        }
      }
      auto attrs = standin::GetAttributes(p);
      ASSERT_TRUE(attrs.ok());
      // Data not on disk shows as recall-on-access, as on Windows.
      uint32_t want = c.attrs | (!c.dir && c.size > 0 ? kAttrRecallOnDataAccess : 0);
      EXPECT_EQ(*attrs & ~kAttrDirectory, want == 0 ? kAttrNormal : want);
      if (!c.dir) {
        // A dehydrated file is sparse at its full size, dated as the remote one.
        EXPECT_EQ(st.st_size, c.size);
        EXPECT_LE(st.st_blocks * 512, kXattrBlock);
        EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
      }
    }
    // What a new process sees: no connection, the state read from the files.
    CfDisconnectSyncRoot(key);
    standin::ResetForTesting();
    connected = false;
    Connect();
  }
}

TEST_F(StandIn, OrdinaryItemsAreNotCloudFiles) {
  std::string file = root + "/plain.txt", folder = root + "/plain";
  std::ofstream(file) << "data";
  fs::create_directory(folder);
  for (const auto& p : {file, folder}) {
    SCOPED_TRACE(p);
    auto h = OpenFileForCfGetPlaceholderInfo(p);
    ASSERT_TRUE(h.ok());
    auto info = CfGetPlaceholderInfo(*h);
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.error().Is(ErrNotACloudFile()));
    EXPECT_EQ(info.error().Text(), "Not a cloud file");
    EXPECT_TRUE(CfSetInSyncState(*h, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE)
                    .Is(ErrNotACloudFile()));
  }
  auto missing = OpenFileForCfGetPlaceholderInfo(root + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
}

TEST_F(StandIn, ListingsTellThePlaceholderStateAsOpeningDoes) {
  constexpr auto kPlaceholder = CF_PLACEHOLDER_STATE_PLACEHOLDER;
  constexpr auto kInSync = CF_PLACEHOLDER_STATE_IN_SYNC;
  constexpr auto kPartial = CF_PLACEHOLDER_STATE_PARTIAL | CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK;
  std::string hydrated = Create("hydrated.bin", 5000);
  provider.Set(hydrated, std::string(5000, 'h'));
  ASSERT_FALSE(Hydrate(hydrated));
  std::string cleared = Create("cleared.bin", 0);
  {
    auto h = OpenFileForCfGetPlaceholderInfo(cleared);
    ASSERT_TRUE(h.ok());
    ASSERT_FALSE(CfSetInSyncState(*h, CF_IN_SYNC_STATE_NOT_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE));
  }
  // Changed by a program behind the platform's back.
  std::string written = Create("written.bin", 0);
  std::ofstream(written, std::ios::app) << "more";
  std::ofstream(root + "/plain.txt") << "data";
  fs::create_directory(root + "/plain");
  fs::create_symlink(root + "/plain.txt", root + "/link");

  struct Case {
    std::string path;
    CF_PLACEHOLDER_STATE want;
  } cases[] = {
      {Create("dehydrated.bin", 10000), kPlaceholder | kInSync | kPartial},
      {Create("empty.bin", 0), kPlaceholder | kInSync},
      {hydrated, kPlaceholder | kInSync},
      {Create("folder", 0, true), kPlaceholder | kInSync},
      {cleared, kPlaceholder},
      {written, kPlaceholder},
      {root, kPlaceholder | CF_PLACEHOLDER_STATE_SYNC_ROOT},  // registered without the mark
      {root + "/plain.txt", CF_PLACEHOLDER_STATE_NO_STATES},
      {root + "/plain", CF_PLACEHOLDER_STATE_NO_STATES},
      {root + "/link", CF_PLACEHOLDER_STATE_NO_STATES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
    auto listed = standin::ListingAttributes(c.path, st);
    CF_PLACEHOLDER_STATE got = CfGetPlaceholderStateFromAttributeTag(listed.attributes, listed.reparseTag);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(bool(listed.attributes & kAttrReparsePoint), listed.reparseTag != 0);
    if (S_ISLNK(st.st_mode)) continue;
    auto attrs = standin::GetAttributes(c.path);
    ASSERT_TRUE(attrs.ok());
    EXPECT_EQ(listed.attributes & ~kAttrReparsePoint, *attrs);
    if (got & kPlaceholder) {
      EXPECT_EQ(PlaceholderInSync(got), Info(c.path).InSyncState == CF_IN_SYNC_STATE_IN_SYNC);
    }
  }
}

TEST_F(StandIn, ConvertUpdateInSyncAndPin) {
  std::string p = root + "/local.txt";
  std::ofstream(p) << "hello world";
  {
    CfProtectedHandle h;
    ASSERT_EQ(CfOpenFileWithOplock(p, CF_OPEN_FILE_FLAG_EXCLUSIVE, h), kHrOk);
    ASSERT_FALSE(CfConvertToPlaceholder(
        h, "/home/é.txt",
        CF_CONVERT_FLAG_MARK_IN_SYNC | CF_CONVERT_FLAG_FORCE_CONVERT_TO_CLOUD_FILE));
  }
  auto info = Info(p);
  EXPECT_EQ(info.OnDiskDataSize, 11);  // a converted file is all local
  EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
  std::u16string id16 = u"/home/é.txt";
  ASSERT_EQ(info.FileIdentity.size(), (id16.size() + 1) * 2);
  EXPECT_EQ(std::memcmp(info.FileIdentity.data(), id16.c_str(), info.FileIdentity.size()), 0);

  {
    CfProtectedHandle h;
    ASSERT_EQ(
        CfOpenFileWithOplock(p, CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS, h),
        kHrOk);
    ASSERT_FALSE(
        CfUpdatePlaceholders(h, nullptr, Bytes{'/', 'x'}, {}, CF_UPDATE_FLAG_CLEAR_IN_SYNC));
    EXPECT_EQ(CfGetPlaceholderInfo(h)->InSyncState, CF_IN_SYNC_STATE_NOT_IN_SYNC);
    EXPECT_EQ(CfGetPlaceholderInfo(h)->FileIdentity, (Bytes{'/', 'x'}));
    ASSERT_FALSE(CfSetPinState(h, CF_PIN_STATE_UNPINNED, CF_SET_PIN_FLAG_NONE));
    ASSERT_FALSE(CfSetInSyncState(h, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE));
  }
  info = Info(p);
  EXPECT_EQ(info.PinState, CF_PIN_STATE_UNPINNED);
  EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
  EXPECT_EQ(*standin::GetAttributes(p), kAttrArchive | kAttrUnpinned);
  // Setting the pinned attribute pins, as on the platform.
  ASSERT_FALSE(standin::SetAttributes(p, kAttrPinned));
  EXPECT_EQ(Info(p).PinState, CF_PIN_STATE_PINNED);

  // A program writing to the file takes it out of sync.
  std::ofstream(p, std::ios::app) << "!";
  info = Info(p);
  EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_NOT_IN_SYNC);
  EXPECT_EQ(info.OnDiskDataSize, 12);

  // New metadata resizes and redates the placeholder.
  CfFsMetadata md;
  md.FileSize = 4;
  md.BasicInfo.LastWriteTime = modified;
  md.BasicInfo.LastAccessTime = modified;
  {
    CfProtectedHandle h;
    ASSERT_EQ(
        CfOpenFileWithOplock(p, CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS, h),
        kHrOk);
    ASSERT_FALSE(CfUpdatePlaceholders(h, &md, {}, {}, CF_UPDATE_FLAG_MARK_IN_SYNC));
  }
  EXPECT_EQ(ReadAll(p), "hell");
  EXPECT_EQ(Stat(p).st_mtim.tv_sec, 1577836800);
  info = Info(p);
  EXPECT_EQ(info.OnDiskDataSize, 4);
  EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
}

TEST_F(StandIn, NamesFollowTheWindowsRules) {
  constexpr HRESULT kInvalidName = HRESULT(0x8007007b), kExists = HRESULT(0x800700b7),
                    kNotAName = HRESULT(0x8007017c);
  Create("Taken.txt", 1);
  Create("Folder", 0, true);
  struct Case {
    std::string name;
    HRESULT want;
  } cases[] = {
      {"fine name.txt", kHrOk},
      {"été 日本 🎵", kHrOk},
      {"con.d", kInvalidName},  // "con" then ".d": a device name with an extension
      {"CON", kInvalidName},
      {"nul.tar.gz", kInvalidName},
      {"Com7", kInvalidName},
      {"lpt9.log", kInvalidName},
      {"com0", kHrOk},
      {"console", kHrOk},
      {"a<b", kInvalidName},
      {"a>b", kInvalidName},
      {"a:b", kInvalidName},
      {"a\"b", kInvalidName},
      {"a\\b", kInvalidName},
      {"a|b", kInvalidName},
      {"a?b", kInvalidName},
      {"a*b", kInvalidName},
      {"tab\there", kInvalidName},
      {"trailing dot.", kInvalidName},
      {"trailing space ", kInvalidName},
      {" leading space", kHrOk},
      {"..", kNotAName},
      {"sub/name", kNotAName},
      {"../escape", kNotAName},
      {"/abs", kNotAName},
      {"Taken.txt", kExists},
      {"taken.TXT", kExists},  // NTFS compares names without case
      {"FOLDER", kExists},
      {"ÉTÉ 日本 🎵", kExists},  // taken by an entry above, in another case
      {std::string(255, 'n'), kHrOk},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CfPlaceholderCreateInfo> e(1);
    e[0].RelativeFileName = c.name;
    e[0].FsMetadata.FileSize = 1;
    auto r = CfCreatePlaceholders(root, e, CF_CREATE_FLAG_NONE);
    EXPECT_EQ(r.Processed, 1);
    if (c.want == kHrOk) {
      EXPECT_FALSE(r.Err) << r.Err.Text();
      EXPECT_EQ(e[0].Result, kHrOk);
    } else {
      // The call itself fails with the entry's error.
      EXPECT_EQ(r.Err.Text(), "Error CfCreatePlaceHolders result " + HexHResult(c.want));
    }
  }
  EXPECT_FALSE(fs::exists(dir + "/escape"));
  EXPECT_EQ(ReadAll(root + "/Taken.txt").size(), 1u);
  EXPECT_FALSE(fs::exists(root + "/taken.TXT"));
}

TEST_F(StandIn, EveryEntryIsTriedAndTheCallFailsWithTheFirstFailure) {
  Create("taken", 1);
  std::vector<CfPlaceholderCreateInfo> e(3);
  e[0].RelativeFileName = "first";
  e[1].RelativeFileName = "TAKEN";
  e[2].RelativeFileName = "third";
  auto r = CfCreatePlaceholders(root, e, CF_CREATE_FLAG_NONE);
  EXPECT_EQ(r.Err.Text(), "Error CfCreatePlaceHolders result 0x800700b7");
  EXPECT_EQ(r.Processed, 3);
  EXPECT_TRUE(fs::exists(root + "/first"));
  EXPECT_TRUE(fs::exists(root + "/third"));  // not told to stop at the error

  std::vector<CfPlaceholderCreateInfo> s(2);
  s[0].RelativeFileName = "TAKEN";
  s[1].RelativeFileName = "fourth";
  r = CfCreatePlaceholders(root, s, CF_CREATE_FLAG_STOP_ON_ERROR);
  EXPECT_EQ(r.Err.Text(), "Error CfCreatePlaceHolders result 0x800700b7");
  EXPECT_EQ(r.Processed, 1);
  EXPECT_FALSE(fs::exists(root + "/fourth"));

  // Superseding replaces a file of the same name in another case.
  std::vector<CfPlaceholderCreateInfo> x(1);
  x[0].RelativeFileName = "Taken";
  x[0].FsMetadata.FileSize = 7;
  x[0].Flags = CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE;
  r = CfCreatePlaceholders(root, x, CF_CREATE_FLAG_NONE);
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_FALSE(fs::exists(root + "/taken"));
  EXPECT_EQ(fs::file_size(root + "/Taken"), 7u);

  std::string outside = dir + "/outside";
  fs::create_directory(outside);
  std::vector<CfPlaceholderCreateInfo> one(1);
  one[0].RelativeFileName = "x";
  EXPECT_EQ(CfCreatePlaceholders(outside, one, CF_CREATE_FLAG_NONE).Err.Text(),
            "Error CfCreatePlaceHolders result 0x80070186");
}

// The folder given is resolved, and its root's registration read, at every
// call: a link out of the root, a root replaced by an unregistered folder or
// by a link, and a root no longer registered are refused even after
// placeholders were made there.
TEST_F(StandIn, EveryCreationChecksItsFolderIsUnderARegisteredRoot) {
  const std::string refused = "Error CfCreatePlaceHolders result 0x80070186";
  std::string outside = dir + "/outside", sub = root + "/sub";
  fs::create_directory(outside);
  fs::create_directory(sub);
  fs::create_directory_symlink(outside, root + "/escape");
  fs::create_directory_symlink(sub, dir + "/alias");
  auto make = [](const std::string& base, const std::string& name) {
    std::vector<CfPlaceholderCreateInfo> e(1);
    e[0].RelativeFileName = name;
    return CfCreatePlaceholders(base, e, CF_CREATE_FLAG_NONE).Err;
  };
  ASSERT_FALSE(make(sub, "first"));
  EXPECT_EQ(make(root + "/escape", "x").Text(), refused);
  EXPECT_FALSE(fs::exists(outside + "/x"));
  EXPECT_EQ(make(root + "/sub/../escape", "y").Text(), refused);
  EXPECT_FALSE(fs::exists(outside + "/y"));
  // A link into the root reaches it, as the path it stands for.
  EXPECT_FALSE(make(dir + "/alias", "through-link"));
  EXPECT_TRUE(fs::exists(sub + "/through-link"));
  EXPECT_FALSE(make(root + "/./sub/", "dotted"));
  EXPECT_TRUE(fs::exists(sub + "/dotted"));

  // The root renamed away, an unregistered folder in its place.
  fs::rename(root, dir + "/moved");
  fs::create_directories(sub);
  EXPECT_EQ(make(sub, "second").Text(), refused);
  fs::remove_all(root);
  // A link to the real root in its place is followed to it.
  fs::create_directory_symlink(dir + "/moved", root);
  EXPECT_FALSE(make(sub, "via-root-link"));
  EXPECT_TRUE(fs::exists(dir + "/moved/sub/via-root-link"));
  fs::remove(root);
  fs::rename(dir + "/moved", root);
  EXPECT_FALSE(make(sub, "back"));

  // No longer registered.
  ASSERT_EQ(removexattr(root.c_str(), standin::kSyncRootXattr), 0);
  EXPECT_EQ(make(sub, "third").Text(), refused);
  EXPECT_FALSE(fs::exists(sub + "/third"));
  ASSERT_FALSE(Register(root));
}

// Creations race in one folder: of names Windows holds for the same, one is
// made and the others find it taken.
TEST_F(StandIn, ConcurrentCreationsOfOneNameInDifferentCaseMakeOne) {
  const std::vector<std::string> spellings = {"Report.txt", "REPORT.TXT", "report.txt",
                                              "rEpOrT.TxT", "Report.TXT", "REPORT.txt"};
  for (int round = 0; round < 20; ++round) {
    std::string base = root + "/r" + std::to_string(round);
    ASSERT_TRUE(fs::create_directory(base));
    std::atomic<int> made{0}, taken{0};
    std::vector<std::thread> threads;
    for (const auto& name : spellings) {
      threads.emplace_back([&, name] {
        std::vector<CfPlaceholderCreateInfo> e(1);
        e[0].RelativeFileName = name;
        e[0].FsMetadata.FileSize = 3;
        auto err = CfCreatePlaceholders(base, e, CF_CREATE_FLAG_NONE).Err;
        if (!err) {
          ++made;
        } else if (err.Text() == "Error CfCreatePlaceHolders result 0x800700b7") {
          ++taken;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), 1) << "round " << round;
    EXPECT_EQ(taken.load(), int(spellings.size()) - 1) << "round " << round;
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 1);
  }
}

// Names made by another program meanwhile are seen too: the folder index is
// read again when the folder changed.
TEST_F(StandIn, CaseClashesWithEntriesMadeByOtherPrograms) {
  Create("one", 1);
  std::ofstream(root + "/Made-Elsewhere") << "x";
  std::vector<CfPlaceholderCreateInfo> e(1);
  e[0].RelativeFileName = "made-elsewhere";
  EXPECT_EQ(CfCreatePlaceholders(root, e, CF_CREATE_FLAG_NONE).Err.Text(),
            "Error CfCreatePlaceHolders result 0x800700b7");
  fs::remove(root + "/Made-Elsewhere");
  EXPECT_FALSE(CfCreatePlaceholders(root, e, CF_CREATE_FLAG_NONE).Err);
}

TEST_F(StandIn, IdentityThatDoesNotFitLeavesNothingBehind) {
  std::vector<CfPlaceholderCreateInfo> e(1);
  e[0].RelativeFileName = "big-identity";
  e[0].FsMetadata.FileSize = 10;
  e[0].FileIdentity.assign(4096, 'i');
  auto r = CfCreatePlaceholders(root, e, CF_CREATE_FLAG_NONE);
  if (!r.Err) {
    EXPECT_EQ(Info(root + "/big-identity").FileIdentity.size(), 4096u);
  } else {
    EXPECT_EQ(r.Err.Text(), "Error CfCreatePlaceHolders result 0x8007016c");  // metadata too large
    EXPECT_FALSE(fs::exists(root + "/big-identity"));
  }
  e[0].RelativeFileName = "bigger-identity";
  e[0].FileIdentity.assign(4097, 'i');
  EXPECT_EQ(CfCreatePlaceholders(root, e, CF_CREATE_FLAG_NONE).Err.Text(),
            "Error CfCreatePlaceHolders result 0x8007016c");
  EXPECT_FALSE(fs::exists(root + "/bigger-identity"));
}

TEST_F(StandIn, RegistrationRules) {
  std::string other = dir + "/other", nested = root + "/nested";
  fs::create_directory(other);
  fs::create_directory(nested);
  CfSyncRegistration reg;
  EXPECT_FALSE(Register(root));  // again, as at every start
  EXPECT_EQ(CfRegisterSyncRoot(root, reg, {}, CF_REGISTER_FLAG_NONE).Text(),
            "Error CfRegisterSyncRoot result 0x800700b7");
  EXPECT_EQ(Register(nested).Text(), "Error CfRegisterSyncRoot result 0x8007017c");
  EXPECT_EQ(Register(dir + "/missing").Text(), "Error CfRegisterSyncRoot result 0x80070002");
  // Converting needs a registered root above the item.
  std::string stray = other + "/f";
  std::ofstream(stray) << "x";
  CfProtectedHandle h;
  ASSERT_EQ(CfOpenFileWithOplock(stray, CF_OPEN_FILE_FLAG_EXCLUSIVE, h), kHrOk);
  EXPECT_EQ(CfConvertToPlaceholder(h, "/f", CF_CONVERT_FLAG_MARK_IN_SYNC).Text(),
            "Error CfConvertToPlaceholdert result 0x80070186");
  // The root is a placeholder folder itself.
  auto info = Info(root);
  EXPECT_EQ(info.FileId, info.SyncRootFileId);
}

TEST_F(StandIn, ConnectionsAreOnePerRegisteredRoot) {
  EXPECT_EQ(CfConnectSyncRoot(root, {}, nullptr, CF_CONNECT_FLAG_NONE).error().Text(),
            "Error CfConnectSyncRoot result 0x8007017a");
  std::string other = dir + "/other";
  fs::create_directory(other);
  EXPECT_EQ(CfConnectSyncRoot(other, {}, nullptr, CF_CONNECT_FLAG_NONE).error().Text(),
            "Error CfConnectSyncRoot result 0x80070186");
  EXPECT_EQ(CfDisconnectSyncRoot({12345}).Text(), "Error CfDisconnectSyncRoot result 0x80070057");
}

// ---- Dehydration ----

TEST_F(StandIn, DehydrationFreesTheBlocksOfSyncedUnpinnedFiles) {
  const int64_t size = 1 << 20;
  std::string p = Create("big.bin", size, false, kAttrUnpinned);
  provider.Set(p, Pattern(size, 5));
  ASSERT_FALSE(Hydrate(p));
  EXPECT_GE(Stat(p).st_blocks * 512, size);
  EXPECT_EQ(*standin::GetAttributes(p), kAttrUnpinned);
  ASSERT_FALSE(Dehydrate(p));
  EXPECT_EQ(*standin::GetAttributes(p),
            kAttrUnpinned | kAttrRecallOnDataAccess);
  auto st = Stat(p);
  EXPECT_LE(st.st_blocks * 512, kXattrBlock);
  EXPECT_EQ(st.st_size, size);
  EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
  EXPECT_EQ(Info(p).OnDiskDataSize, 0);

  // Data that is not in sync, or pinned, stays.
  ASSERT_FALSE(Hydrate(p));
  {
    auto h = OpenFileForCfGetPlaceholderInfo(p);
    ASSERT_FALSE(CfSetInSyncState(*h, CF_IN_SYNC_STATE_NOT_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE));
  }
  EXPECT_EQ(Dehydrate(p).Text(), "ErrorCfDehydratePlaceholder 0x80070179");
  {
    auto h = OpenFileForCfGetPlaceholderInfo(p);
    ASSERT_FALSE(CfSetInSyncState(*h, CF_IN_SYNC_STATE_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE));
    ASSERT_FALSE(CfSetPinState(*h, CF_PIN_STATE_PINNED, CF_SET_PIN_FLAG_NONE));
  }
  EXPECT_EQ(Dehydrate(p).Text(), "ErrorCfDehydratePlaceholder 0x80070188");
  EXPECT_EQ(Info(p).OnDiskDataSize, size);
}

TEST_F(StandIn, AlwaysFullFilesMayNotBeDehydrated) {
  std::vector<CfPlaceholderCreateInfo> e(1);
  e[0].RelativeFileName = "always-full.bin";
  e[0].FsMetadata.FileSize = 5000;
  e[0].Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC | CF_PLACEHOLDER_CREATE_FLAG_ALWAYS_FULL;
  ASSERT_FALSE(CfCreatePlaceholders(root, e, CF_CREATE_FLAG_NONE).Err);
  std::string p = root + "/always-full.bin";
  provider.Set(p, Pattern(5000, 8));
  ASSERT_FALSE(Hydrate(p));
  EXPECT_EQ(Dehydrate(p).Text(), "ErrorCfDehydratePlaceholder 0x800701b2");
  EXPECT_EQ(Info(p).OnDiskDataSize, 5000);
}

}  // namespace
}  // namespace cfapi::standin_test
