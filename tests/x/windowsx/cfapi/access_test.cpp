// Programs' reads and writes of a placeholder's missing data, checked against
// what Windows documents:
//  - "When the platform detects access to a dehydrated placeholder, it will
//    make sure the full content of the placeholder is available locally
//    before completing the user IO request, even if the request only asks for
//    1 byte" (CF_HYDRATION_POLICY_FULL,
//    learn.microsoft.com/windows/win32/api/cfapi/ne-cfapi-cf_hydration_policy_primary):
//    a program's read or write waits while the fetch-data callback (without
//    CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION) brings the whole file;
//  - a failed fetch, a provider that is not there or falls silent fails the
//    program's call (here with EIO); a program that gives up, and a provider
//    silent for 60 s, get the fetch cancelled (CF_CALLBACK_CANCEL_FLAG_IO_ABORTED,
//    CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT,
//    learn.microsoft.com/windows/win32/api/cfapi/ne-cfapi-cf_callback_cancel_flags);
//  - data in use is not dehydrated: ERROR_CLOUD_FILE_IN_USE (0x80070187);
//  - on Windows a copy reads the data, which hydrates it: here every way
//    another program learns a placeholder's content (cp in its sparse modes,
//    tar, rsync, a SEEK_DATA walk, copy_file_range, sendfile, splice, mmap, a
//    read by another user) gives the real bytes, because its open brings the
//    whole file; an open that truncates brings nothing;
//  - where programs cannot be made to wait (no fanotify pre-content events:
//    an unprivileged process, an older kernel), a placeholder with data
//    missing is unreadable until hydrated.
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <functional>
#include <future>
#include <iostream>

#include "x/windowsx/cfapi/standin_fixture.h"

namespace cfapi::standin_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program's read: the whole file, or the error of the first call that fails.
struct ProgramRead {
  std::string data;
  int error = 0;
};
ProgramRead ReadAsAProgram(const std::string& path, int64_t offset = 0, size_t length = 0) {
  ProgramRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  if (length == 0) length = size_t(Stat(path).st_size);
  r.data.resize(length);
  ssize_t n = ::pread(fd, r.data.data(), length, offset);
  if (n < 0) {
    r.error = errno;
    r.data.clear();
  } else {
    r.data.resize(size_t(n));
  }
  ::close(fd);
  return r;
}

class OnAccessFetch : public StandIn {
 protected:
  void SetUp() override {
    StandIn::SetUp();
    if (IsSkipped()) return;
    auto mode = standin::OnAccessMode();
    if (mode.mode != standin::OnAccess::Fetch) {
      GTEST_SKIP() << "programs cannot be made to wait for data here: " << mode.why;
    }
  }
};

TEST_F(OnAccessFetch, AProgramsReadWaitsWhileTheWholeFileIsFetched) {
  const int64_t size = 300000;
  std::string p = Create("read.bin", size);
  std::string content = Pattern(size, 31);
  provider.Set(p, content);
  // One byte in the middle brings the whole file.
  auto r = ReadAsAProgram(p, 150000, 1);
  ASSERT_EQ(r.error, 0) << std::strerror(r.error);
  EXPECT_EQ(r.data, content.substr(150000, 1));
  auto f = provider.Seen().fetches;
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].offset, 0);
  EXPECT_EQ(f[0].length, size);
  EXPECT_EQ(f[0].flags, uint32_t(CF_CALLBACK_FETCH_DATA_FLAG_NONE));
  EXPECT_EQ(ReadAsAProgram(p).data, content);
  EXPECT_EQ(provider.Seen().fetches.size(), 1u);  // all there now
  auto info = Info(p);
  EXPECT_EQ(info.OnDiskDataSize, size);
  EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_IN_SYNC);  // fetching is no change
  EXPECT_EQ(Stat(p).st_mtim.tv_sec, 1577836800);
}

TEST_F(OnAccessFetch, AnAppendFetchesTheFileFirst) {
  const int64_t size = 10000;
  std::string p = Create("append.bin", size);
  std::string content = Pattern(size, 32);
  provider.Set(p, content);
  {
    std::ofstream out(p, std::ios::app | std::ios::binary);
    out << "tail";
  }
  EXPECT_EQ(ReadAll(p), content + "tail");
  EXPECT_EQ(provider.Seen().fetches.size(), 1u);
  auto info = Info(p);
  EXPECT_EQ(info.InSyncState, CF_IN_SYNC_STATE_NOT_IN_SYNC);  // the program's change
  EXPECT_EQ(info.OnDiskDataSize, size + 4);
}

TEST_F(OnAccessFetch, ReadsFailWhenTheDataCannotBeHad) {
  std::string failing = Create("failing.bin", 5000);
  provider.mode = Provider::Mode::Error;
  auto r = ReadAsAProgram(failing);
  EXPECT_EQ(r.error, EIO);
  EXPECT_EQ(provider.Seen().fetches.size(), 1u);
  EXPECT_EQ(Info(failing).OnDiskDataSize, 0);

  provider.mode = Provider::Mode::Serve;
  std::string orphan = Create("orphan.bin", 5000);
  ASSERT_FALSE(CfDisconnectSyncRoot(key));
  connected = false;
  r = ReadAsAProgram(orphan);
  EXPECT_EQ(r.error, EIO);  // no provider to ask
  EXPECT_EQ(provider.Seen().fetches.size(), 1u);
}

TEST_F(OnAccessFetch, AProgramThatGivesUpCancelsTheFetch) {
  const int64_t size = 20000;
  std::string p = Create("abandoned.bin", size);
  provider.mode = Provider::Mode::Silent;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char buf[16];
    int fd = ::open(p.c_str(), O_RDONLY);
    (void)!::read(fd, buf, sizeof buf);  // waits for the data
    ::_exit(0);
  }
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  EXPECT_EQ(provider.Seen().fetches[0].pid, uint32_t(child));  // the program that asked
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.cancels.size() == 1; }));
  auto c = provider.Seen().cancels[0];
  EXPECT_EQ(c.Flags, uint32_t(CF_CALLBACK_CANCEL_FLAG_IO_ABORTED));
  EXPECT_EQ(c.FileOffset, 0);
  EXPECT_EQ(c.Length, size);
}

TEST_F(OnAccessFetch, ASilentProviderTimesOutAndTheReadFails) {
  syncx::FakeClock clock;
  standin::Configure({&clock, 60s});
  std::string p = Create("silent.bin", 5000);
  provider.mode = Provider::Mode::Silent;
  auto reading = std::async(std::launch::async, [&] { return ReadAsAProgram(p); });
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.fetches.size() == 1; }));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(60s);
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reading.get().error, EIO);
  ASSERT_TRUE(provider.WaitUntil([](auto& c) { return c.cancels.size() == 1; }));
  EXPECT_EQ(provider.Seen().cancels[0].Flags, uint32_t(CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT));
}

TEST_F(OnAccessFetch, DataInUseIsNotDehydratedAndComesBackWhenRead) {
  const int64_t size = 8192;
  std::string p = Create("used.bin", size, false, kAttrUnpinned);
  std::string content = Pattern(size, 33);
  provider.Set(p, content);
  ASSERT_FALSE(Hydrate(p));
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // Through a handle that shares: the other program's descriptor is open.
    CfProtectedHandle h;
    ASSERT_EQ(CfOpenFileWithOplock(p, CF_OPEN_FILE_FLAG_WRITE_ACCESS, h), kHrOk);
    EXPECT_EQ(CfDehydratePlaceholder(h, 0, -1, CF_DEHYDRATE_FLAG_NONE, false).error().Text(),
              "ErrorCfDehydratePlaceholder 0x80070187");
  }
  EXPECT_EQ(Info(p).OnDiskDataSize, size);
  ::close(fd);
  ASSERT_FALSE(Dehydrate(p));
  EXPECT_EQ(Info(p).OnDiskDataSize, 0);
  EXPECT_EQ(ReadAsAProgram(p).data, content);  // fetched again, never zeros
  EXPECT_EQ(provider.Seen().fetches.size(), 2u);
}

TEST_F(OnAccessFetch, ANewProcessGuardsTheTreeWhenItConnects) {
  std::string sub = Create("sub", 0, true);
  std::string p = Create("deep.bin", 6000, false, 0, sub);
  std::string content = Pattern(6000, 34);
  provider.Set(p, content);
  // What a new process sees: no connection, no marks.
  ASSERT_FALSE(CfDisconnectSyncRoot(key));
  standin::ResetForTesting();
  connected = false;
  Connect();
  EXPECT_EQ(ReadAsAProgram(p).data, content);
  EXPECT_EQ(provider.Seen().fetches.size(), 1u);
}

// Runs `work` in a child process (another program for the stand-in), as the
// user "nobody" when asked; its exit code (0: done, else an errno).
int InAnotherProgram(const std::function<int()>& work, bool asNobody = false) {
  pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    if (asNobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(120);
    }
    ::_exit(work());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 121;
  return WEXITSTATUS(status);
}

// Runs a program with `args`, quietly; its exit code.
int Run(std::vector<std::string> args) {
  return InAnotherProgram([&] {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    return 127;
  });
}

bool Installed(const std::string& program) {
  return Run({"sh", "-c", "command -v " + program}) == 0;
}

// Writes all of [buf, buf+n) to fd at its offset.
int WriteAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0) return errno;
    buf += w;
    n -= size_t(w);
  }
  return 0;
}

// The ways another program learns a file's content: each copies `from` to
// `to` (a new file outside the root).
struct Way {
  const char* name;
  std::function<int(const std::string& from, const std::string& to, const std::string& scratch)>
      copy;
  const char* needs = nullptr;  // a program that may not be installed
};

int CopyBy(const std::function<int(int in, int out, size_t size)>& how, const std::string& from,
           const std::string& to, bool asNobody = false) {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return errno;
  int rc = InAnotherProgram(
      [&] {
        int in = ::open(from.c_str(), O_RDONLY);
        if (in < 0) return errno;
        struct stat st;
        if (::fstat(in, &st) != 0) return errno;
        return how(in, out, size_t(st.st_size));
      },
      asNobody);
  ::close(out);
  return rc;
}

// What cp and tar --sparse do: only the extents SEEK_DATA reports are read;
// holes stay holes.
int SeekDataWalk(int in, int out, size_t size) {
  std::vector<char> buf(65536);
  for (off_t pos = 0;;) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) break;  // ENXIO: the rest is a hole
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return errno;
    for (off_t at = data; at < hole;) {
      ssize_t n = ::pread(in, buf.data(), std::min(buf.size(), size_t(hole - at)), at);
      if (n <= 0) return n < 0 ? errno : EIO;
      if (::pwrite(out, buf.data(), size_t(n), at) != n) return errno;
      at += n;
    }
    pos = hole;
  }
  return ::ftruncate(out, off_t(size)) == 0 ? 0 : errno;
}

// Calls step with what is left until size bytes have moved; step returns the
// bytes it moved, 0 at a premature end or -1 with errno set.
template <class Step>
int MoveAll(size_t size, Step step) {
  for (size_t done = 0; done < size;) {
    ssize_t n = step(size - done);
    if (n <= 0) return n < 0 ? errno : EIO;
    done += size_t(n);
  }
  return 0;
}

const std::vector<Way>& Ways() {
  static const std::vector<Way> ways = {
      {"cp", [](auto& f, auto& t, auto&) { return Run({"cp", f, t}); }},
      {"cp --sparse=always",
       [](auto& f, auto& t, auto&) { return Run({"cp", "--sparse=always", f, t}); }},
      {"cp --sparse=never",
       [](auto& f, auto& t, auto&) { return Run({"cp", "--sparse=never", f, t}); }},
      {"tar --sparse",
       [](auto& f, auto& t, auto& scratch) {
         std::string x = scratch + "/x";
         if (int rc = Run({"tar", "--sparse", "-cf", scratch + "/a.tar", "-C",
                           fs::path(f).parent_path().string(), fs::path(f).filename().string()});
             rc != 0) {
           return rc;
         }
         fs::create_directory(x);
         if (int rc = Run({"tar", "-xf", scratch + "/a.tar", "-C", x}); rc != 0) return rc;
         fs::rename(x + "/" + fs::path(f).filename().string(), t);
         return 0;
       }},
      {"tar", [](auto& f, auto& t, auto& scratch) {
         return Run({"sh", "-c", "tar -cf - -C \"$1\" \"$2\" | tar -xOf - > \"$3\"", "sh",
                     fs::path(f).parent_path().string(), fs::path(f).filename().string(), t});
       }},
      {"rsync", [](auto& f, auto& t, auto&) { return Run({"rsync", f, t}); }, "rsync"},
      {"rsync --sparse",
       [](auto& f, auto& t, auto&) { return Run({"rsync", "--sparse", f, t}); }, "rsync"},
      {"a SEEK_DATA walk", [](auto& f, auto& t, auto&) { return CopyBy(SeekDataWalk, f, t); }},
      {"copy_file_range",
       [](auto& f, auto& t, auto&) {
         return CopyBy(
             [](int in, int out, size_t size) {
               return MoveAll(size, [&](size_t left) {
                 return ::copy_file_range(in, nullptr, out, nullptr, left, 0);
               });
             },
             f, t);
       }},
      {"sendfile",
       [](auto& f, auto& t, auto&) {
         return CopyBy(
             [](int in, int out, size_t size) {
               return MoveAll(size, [&](size_t left) { return ::sendfile(out, in, nullptr, left); });
             },
             f, t);
       }},
      {"splice",
       [](auto& f, auto& t, auto&) {
         return CopyBy(
             [](int in, int out, size_t size) {
               int p[2];
               if (::pipe(p) != 0) return errno;
               int rc = MoveAll(size, [&](size_t left) -> ssize_t {
                 ssize_t n = ::splice(in, nullptr, p[1], nullptr, left, 0);
                 if (n <= 0) return n;
                 int drained = MoveAll(size_t(n), [&](size_t rest) {
                   return ::splice(p[0], nullptr, out, nullptr, rest, 0);
                 });
                 if (drained != 0) {
                   errno = drained;
                   return -1;
                 }
                 return n;
               });
               ::close(p[0]);
               ::close(p[1]);
               return rc;
             },
             f, t);
       }},
      {"mmap",
       [](auto& f, auto& t, auto&) {
         return CopyBy(
             [](int in, int out, size_t size) {
               void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, in, 0);
               if (m == MAP_FAILED) return errno;
               return WriteAll(out, static_cast<const char*>(m), size);
             },
             f, t);
       }},
      {"a read by another user",
       [](auto& f, auto& t, auto&) {
         return CopyBy(
             [](int in, int out, size_t size) {
               std::vector<char> buf(size);
               ssize_t n = ::read(in, buf.data(), size);
               if (n != ssize_t(size)) return n < 0 ? errno : EIO;
               return WriteAll(out, buf.data(), size);
             },
             f, t, /*asNobody=*/true);
       }},
  };
  return ways;
}

// cp, tar --sparse and the like read only what SEEK_DATA reports as data; a
// placeholder with data missing is all hole, so they never read, and no read
// would ever fetch.
TEST_F(OnAccessFetch, EveryWayAnotherProgramLearnsTheContentGivesTheRealBytes) {
  // Another user reaches the files too.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const int64_t size = 200000 + 123;
  int i = 0;
  for (const Way& way : Ways()) {
    SCOPED_TRACE(way.name);
    if (way.needs && !Installed(way.needs)) {
      std::cout << "[   NOTE   ] " << way.name << ": " << way.needs << " is not installed\n";
      continue;
    }
    std::string name = "orig" + std::to_string(i) + ".bin";
    std::string p = Create(name, size);
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    std::string content = Pattern(size_t(size), 40 + i);
    provider.Set(p, content);
    std::string scratch = dir + "/scratch" + std::to_string(i);
    fs::create_directory(scratch);
    std::string copy = scratch + "/copy.bin";
    const size_t fetches = provider.Seen().fetches.size();
    ASSERT_EQ(way.copy(p, copy, scratch), 0) << way.name << " failed";
    std::string got = ReadAll(copy);
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content) << "the copy differs from the provider's bytes"
                                << (got.find_first_not_of('\0') == std::string::npos
                                        ? " (all zeros)"
                                        : "");
    EXPECT_EQ(provider.Seen().fetches.size(), fetches + 1);
    EXPECT_EQ(Info(p).OnDiskDataSize, size);
    ++i;
  }
}

// Another program's open of a placeholder with data missing: what it brings,
// and how it fails.
TEST_F(OnAccessFetch, AnotherProgramsOpenBringsTheWholeFileUnlessItTruncates) {
  struct Case {
    const char* name;
    std::function<int(const char*)> open;  // a descriptor, or -1 and errno
    Provider::Mode mode;
    int error;       // of the open
    size_t fetches;  // asked of the provider
    int64_t sizeAfter;
  };
  const int64_t size = 30000;
  const std::vector<Case> cases = {
      {"read", [](const char* p) { return ::open(p, O_RDONLY); }, Provider::Mode::Serve, 0, 1,
       size},
      {"read and write", [](const char* p) { return ::open(p, O_RDWR); }, Provider::Mode::Serve,
       0, 1, size},
      {"append", [](const char* p) { return ::open(p, O_WRONLY | O_APPEND); },
       Provider::Mode::Serve, 0, 1, size},
      // On Windows the read would fail; here the open does.
      {"read, failing", [](const char* p) { return ::open(p, O_RDONLY); }, Provider::Mode::Error,
       EIO, 1, size},
      {"truncate", [](const char* p) { return ::open(p, O_WRONLY | O_TRUNC); },
       Provider::Mode::Error, 0, 0, 0},
      {"creat", [](const char* p) { return ::creat(p, 0644); }, Provider::Mode::Error, 0, 0, 0},
      {"truncate, read only", [](const char* p) { return ::open(p, O_RDONLY | O_TRUNC); },
       Provider::Mode::Error, 0, 0, 0},
      {"truncate through openat2",
       [](const char* p) {
         open_how how{};
         how.flags = O_RDWR | O_TRUNC;
         return int(::syscall(SYS_openat2, AT_FDCWD, p, &how, sizeof how));
       },
       Provider::Mode::Error, 0, 0, 0},
      {"path only", [](const char* p) { return ::open(p, O_PATH); }, Provider::Mode::Error, 0, 0,
       size},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = Create("open" + std::to_string(i++) + ".bin", size);
    provider.Set(p, Pattern(size_t(size), i));
    provider.mode = c.mode;
    const size_t before = provider.Seen().fetches.size();
    int rc = InAnotherProgram([&] {
      int fd = c.open(p.c_str());
      return fd < 0 ? errno : 0;
    });
    EXPECT_EQ(rc, c.error) << std::strerror(rc);
    EXPECT_EQ(provider.Seen().fetches.size() - before, c.fetches);
    EXPECT_EQ(Stat(p).st_size, c.sizeAfter);
  }
  provider.mode = Provider::Mode::Serve;
}

// The client's own opens (uploads, state checks, dehydration) bring nothing:
// only its reads wait for data.
TEST_F(OnAccessFetch, TheClientsOwnOpenBringsNothing) {
  std::string p = Create("own.bin", 9000);
  provider.Set(p, Pattern(9000, 50));
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_DATA), -1);
  EXPECT_TRUE(provider.Seen().fetches.empty());
  char c;
  EXPECT_EQ(::pread(fd, &c, 1, 0), 1);
  EXPECT_EQ(provider.Seen().fetches.size(), 1u);
  ::close(fd);
}

// Without fanotify's pre-content events (here: an unprivileged process) a
// placeholder with data missing cannot be opened until it is hydrated.
TEST_F(StandIn, UnreadableUntilHydratedWithoutOnAccessFetch) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "checked by RefusingProgramsAsAnUnprivilegedUser in a child of another user";
  }
  auto mode = standin::OnAccessMode();
  if (mode.mode != standin::OnAccess::Refuse) GTEST_SKIP() << "programs wait for data here";
  const int64_t size = 10000;
  std::string p = Create("locked.bin", size);
  std::string content = Pattern(size, 35);
  provider.Set(p, content);
  EXPECT_EQ(Stat(p).st_mode & 07777, 0u);
  EXPECT_EQ(ReadAsAProgram(p).error, EACCES);
  auto info = Info(p);  // the stand-in still reads its state
  EXPECT_EQ(info.OnDiskDataSize, 0);
  EXPECT_EQ(info.FileIdentity, (Bytes{'/', 'h', 'o', 'm', 'e', '/', 'l', 'o', 'c', 'k', 'e', 'd',
                                      '.', 'b', 'i', 'n'}));
  EXPECT_EQ(*standin::GetAttributes(p), kAttrRecallOnDataAccess);

  ASSERT_FALSE(Hydrate(p));
  EXPECT_NE(Stat(p).st_mode & 0777, 0u);
  EXPECT_EQ(ReadAsAProgram(p).data, content);

  ASSERT_FALSE(Dehydrate(p));
  EXPECT_EQ(Stat(p).st_mode & 07777, 0u);
  EXPECT_EQ(ReadAsAProgram(p).error, EACCES);

  // A new process finds it as it was.
  ASSERT_FALSE(CfDisconnectSyncRoot(key));
  standin::ResetForTesting();
  connected = false;
  Connect();
  EXPECT_EQ(Info(p).OnDiskDataSize, 0);
  EXPECT_EQ(ReadAsAProgram(p).error, EACCES);
  ASSERT_FALSE(Hydrate(p));
  EXPECT_EQ(ReadAsAProgram(p).data, content);
}

// Root may use fanotify: the unprivileged case runs in a child switched to
// the user "nobody", which runs the test above.
TEST(StandInAsAnotherUser, RefusingProgramsAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the check directly as this user";
  int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(self, 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("VANTRY_CFAPI_TEST_DIR");  // may be closed to that user
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    char arg0[] = "standin_test";
    char filter[] = "--gtest_filter=StandIn.UnreadableUntilHydratedWithoutOnAccessFetch";
    char* argv[] = {arg0, filter, nullptr};
    ::fexecve(self, argv, environ);
    ::_exit(4);
  }
  ::close(self);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check failed as user nobody (output above)";
}

}  // namespace
}  // namespace cfapi::standin_test
