// On-demand download: the platform's fetch-data callback starts one download
// task per requested range, which streams the range from the files API to
// the platform; cancel-fetch-data, remote deletes and the end of the
// session cancel downloads.
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <vector>

#include "user/session.h"
#include "x/sysx/sysx.h"

namespace user {
namespace {

using namespace std::chrono_literals;

// The one buffer of a download; a whole number of the platform's 4 KiB
// transfer blocks.
constexpr size_t downloadBufSize = 131072;
constexpr syncx::Duration kShellProgressEvery = 5s;

// What every transfer-data operation of a download carries.
struct osFetchDataParameters {
  cfapi::CfConnectionKey connectionKey;
  cfapi::CfTransferKey transferKey = 0;
  cfapi::CfRequestKey requestKey = 0;
};

struct fetch {
  std::string osPath, rPath;
  int64_t offset = 0, length = 0;
  int64_t fileSize = 0;
  osFetchDataParameters keys;
};

// The path, offset and length; separated by NUL, which no path holds, so
// that two different ranges never share a signature.
std::string fetchSignature(const std::string& osPath, int64_t offset, int64_t length) {
  std::string s = osPath;
  s += '\0';
  s += std::to_string(offset);
  s += '\0';
  s += std::to_string(length);
  return s;
}

// Whether path is dir itself or lies below it.
bool AtOrBelow(const std::string& path, const std::string& dir) {
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  if (path.size() == dir.size()) return true;
  char c = path[dir.size()];
  return c == '/' || c == static_cast<char>(std::filesystem::path::preferred_separator) ||
         (!dir.empty() && (dir.back() == '/' || dir.back() == std::filesystem::path::preferred_separator));
}

// Refreshes Explorer's progress of a download every 5 s until stopped; a
// stop returns once no refresh runs any more.
class progressReporter {
 public:
  progressReporter(handle& s, const fetch& f, const syncx::SafeVar<uint64_t>& progress)
      : s_(s), f_(f), progress_(progress) {
    arm();
  }
  ~progressReporter() { Stop(); }
  void Stop() {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    if (timer_) timer_->Stop();
  }

 private:
  void arm() {
    timer_ = s_.clock.AfterFunc(kShellProgressEvery, [this] { tick(); });
  }
  void tick() {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    uint64_t done = progress_.Get() - static_cast<uint64_t>(f_.offset);
    if (auto err = s_.shell->UpdateOsUiStatus2(f_.osPath, shell::OsUIStatusTransfering, done,
                                               static_cast<uint64_t>(f_.length))) {
      s_.l.Debug("Error reporting shell progress for file",
                 {logx::Str("user", s_.sub), logx::Str("os_path", f_.osPath), logx::Err(err)});
    }
    arm();
  }

  handle& s_;
  const fetch& f_;
  const syncx::SafeVar<uint64_t>& progress_;
  std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<syncx::TimerHandle> timer_;
};

// The entity tag as 32 lower-case hex digits when it is a plain MD5 (quotes
// dropped); empty otherwise: a multipart upload's tag, for one, is not the
// MD5 of the file.
std::string plainMD5(std::string_view tag) {
  if (tag.size() == 34 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, 32);
  if (tag.size() != 32) return {};
  std::string out(tag);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  }
  return out;
}

std::string hex(const std::array<uint8_t, 16>& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The tag a fetch of the whole file is checked against: the one recorded
// for the placeholder's content, when it is a plain MD5.
std::string expectedMD5(handle& s, const fetch& f) {
  if (f.offset != 0 || f.fileSize <= 0 || f.offset + f.length < f.fileSize || !s.udb) return {};
  auto rec = s.udb->GetFileSystemItem(f.rPath);
  if (!rec || rec->Dir) return {};
  return plainMD5(rec->Etag);
}

// Tells the platform that the fetch failed or was cancelled.
void notifyDownloadEnd(handle& s, const fetch& f, cfapi::NTSTATUS status) {
  cfapi::CfOperationInfo op;
  op.ConnectionKey = f.keys.connectionKey;
  op.TransferKey = f.keys.transferKey;
  op.RequestKey = f.keys.requestKey;
  cfapi::CfOperationParametersTransferData td;
  td.CompletionStatus = status;
  td.Offset = f.offset;
  td.Length = f.length;
  if (auto err = cfapi::CfExecuteTransferData(op, td)) {
    s.l.Error(status == cfapi::kStatusCancelled ? "Error notifying transfer cancelled for file"
                                                : "Error notifying transfer error for file",
              {logx::Str("user", s.sub), logx::Str("os_path", f.osPath), logx::Err(err)});
  }
}
void notifyDownloadError(handle& s, const fetch& f) { notifyDownloadEnd(s, f, cfapi::kStatusUnsuccessful); }
void notifyDownloadCancel(handle& s, const fetch& f) { notifyDownloadEnd(s, f, cfapi::kStatusCancelled); }

// Streams the answer to the platform. The platform takes data in whole
// 4 KiB blocks (only the piece that ends the file may be shorter), while
// the network hands over whatever has arrived: the buffer is filled before
// each transfer, so every transfer but the last is a full buffer. Only the
// requested range is transferred; an answer that ends before it is an error.
// A fetch of the whole file is hashed as it goes and its last piece is held
// back until the MD5 matches the tag: a mismatch leaves the file short of
// complete, never complete with the wrong bytes.
errx::Error copyReaderToFile(handle& s, const contextx::Context& dctx, api::ReadCloser& r, const fetch& f,
                             syncx::SafeVar<uint64_t>& progress) {
  std::vector<uint8_t> buf(downloadBufSize);
  cfapi::CfOperationInfo op;
  op.ConnectionKey = f.keys.connectionKey;
  op.TransferKey = f.keys.transferKey;
  op.RequestKey = f.keys.requestKey;
  progressReporter reporter(s, f, progress);

  int64_t want = f.offset + f.length;
  if (f.fileSize > f.offset) want = std::min(want, f.fileSize);
  int64_t pos = f.offset;
  size_t filled = 0;
  bool eof = false;
  const std::string tag = expectedMD5(s, f);
  std::optional<sysx::MD5> md5;
  if (!tag.empty()) md5.emplace();
  const logx::Field user = logx::Str("user", s.sub), osp = logx::Str("os_path", f.osPath);
  while (pos < want) {
    if (dctx.IsDone()) {
      s.l.Info("Cancelling download", {user, osp});
      notifyDownloadCancel(s, f);
      return {};
    }
    size_t room = static_cast<size_t>(std::min<int64_t>(int64_t(buf.size() - filled), want - pos - int64_t(filled)));
    auto n = r.Read(reinterpret_cast<char*>(buf.data()) + filled, room);
    if (!n) {
      if (dctx.IsDone() || tools::IsContextError(n.error())) return n.error();
      s.l.Error("Error downloading file", {user, osp, logx::Err(n.error())});
      return n.error();
    }
    if (*n == 0) eof = true;
    filled += *n;
    if (filled == buf.size() || eof || pos + int64_t(filled) == want) {
      if (filled > 0) {
        if (md5) {
          md5->Update(buf.data(), filled);
          if (pos + int64_t(filled) == want) {
            if (std::string got = hex(md5->Sum()); got != tag) {
              return errx::Error::New("the downloaded content's MD5 " + got + " is not its entity tag " + tag);
            }
          }
        }
        // A failing report does not stop the copy (and would fail for
        // every chunk: Debug).
        if (auto err = cfapi::CfReportProviderProgress(f.keys.connectionKey, f.keys.transferKey, f.length,
                                                       pos - f.offset + int64_t(filled))) {
          s.l.Debug("Error reporting cloud progress for file", {user, osp, logx::Err(err)});
        }
        progress.Set(static_cast<uint64_t>(pos) + filled);
        cfapi::CfOperationParametersTransferData td;
        td.CompletionStatus = cfapi::kStatusSuccess;
        td.Buffer = std::span<const uint8_t>(buf.data(), filled);
        td.Offset = pos;
        td.Length = static_cast<int64_t>(filled);
        if (auto err = cfapi::CfExecuteTransferData(op, td)) {
          s.l.Error("Error writing data to disk for file", {user, osp, logx::Err(err)});
          return err;
        }
        pos += static_cast<int64_t>(filled);
        filled = 0;
      }
      if (eof) break;
    }
  }
  if (pos < want) {
    auto err = errx::Error::New("the service sent " + std::to_string(pos - f.offset) + " of " +
                                std::to_string(want - f.offset) + " bytes");
    s.l.Error("Error downloading file", {user, osp, logx::Err(err)});
    return err;
  }
  return {};
}

void osFetchFileToLocal(handle& s, const contextx::Context& dctx, api::ReadCloser& r, const fetch& f) {
  syncx::SafeVar<uint64_t> progress(static_cast<uint64_t>(f.offset));
  errx::Error err = copyReaderToFile(s, dctx, r, f, progress);
  const logx::Field user = logx::Str("user", s.sub), osp = logx::Str("os_path", f.osPath);
  if (err) {
    if (!tools::IsContextError(err) && !dctx.IsDone()) s.l.Error("Error downloading file", {user, osp, logx::Err(err)});
    notifyDownloadError(s, f);
    if (auto e = s.shell->UpdateOsUiStatus2(f.osPath, shell::OsUIStatusError)) {
      s.l.Debug("Error reporting shell file error download", {user, osp, logx::Err(e)});
    }
    return;
  }
  // The rest of the answer (the service sends one byte past the range) is
  // read so that its connection serves the next request.
  r.Discard(downloadBufSize);
  if (auto e = s.shell->UpdateOsUiStatus2(f.osPath, shell::OsUiStatusOk)) {
    s.l.Debug("Error reporting shell file downloaded", {user, osp, logx::Err(e)});
  }
}

void download(const std::shared_ptr<handle>& self, fetch f) {
  handle& s = *self;
  if (s.pathx->InTrash(f.rPath)) {
    notifyDownloadError(s, f);  // trashed files cannot be opened
    return;
  }
  const std::string sig = fetchSignature(f.osPath, f.offset, f.length);
  s.l.Info("Starting download", {logx::Str("relative_path", f.rPath), logx::Str("os_path", f.osPath)});
  auto [dctx, dcancel] = contextx::WithCancel(s.ctx);
  static std::atomic<uint64_t> nextID{0};
  const uint64_t id = ++nextID;
  s.inProgressDownloads.Store(sig, handle::inProgressDownload{f.osPath, id, dcancel});
  struct End {
    handle& s;
    const std::string& sig;
    uint64_t id;
    contextx::CancelFunc cancel;
    ~End() {
      cancel();
      s.inProgressDownloads.DeleteIf(sig, [&](const handle::inProgressDownload& d) { return d.id == id; });
    }
  } end{s, sig, id, dcancel};

  auto [rctx, rcancel] = contextx::WithCancel(dctx);
  auto stream = s.api->DownloadFile(rctx, f.rPath, f.offset, f.length);
  if (!stream) {
    rcancel();
    if (dctx.IsDone()) {
      notifyDownloadCancel(s, f);
      return;
    }
    s.l.Error("Error downloading file", {logx::Str("relative_path", f.rPath), logx::Str("os_path", f.osPath),
                                         logx::Err(stream.error())});
    notifyDownloadError(s, f);
    return;
  }
  osFetchFileToLocal(s, dctx, **stream, f);
  (*stream)->Close();
  rcancel();
}

}  // namespace

void handle::fetchDataCallback(const cfapi::CfCallbackInfo& info, const cfapi::CfCallbackParametersFetchData& p) {
  fetch f;
  f.osPath = info.VolumeDosName + info.NormalizedPath;
  f.offset = p.RequiredFileOffset;
  f.length = p.RequiredLength;
  f.fileSize = info.FileSize;
  f.keys = {info.ConnectionKey, info.TransferKey, info.RequestKey};
  auto rp = pathx->OsPathToRPath(f.osPath);
  // A request that arrives while the session stops, or for a path outside
  // the account's rules, fails at once: the callback never waits.
  if (!rp || ctx.IsDone()) {
    if (!rp) {
      l.Error("Error downloading file", {logx::Str("user", sub), logx::Str("os_path", f.osPath), logx::Err(rp.error())});
    }
    notifyDownloadEnd(*this, f, ctx.IsDone() ? cfapi::kStatusCancelled : cfapi::kStatusUnsuccessful);
    return;
  }
  f.rPath = *rp;
  syncx::Go(childWg, [self = shared_from_this(), f = std::move(f)] { download(self, f); });
}

void handle::cancelFetchDataCallback(const cfapi::CfCallbackInfo& info, const cfapi::CfCallbackParametersCancel& p) {
  childWg.Add(1);
  const std::string osPath = info.VolumeDosName + info.NormalizedPath;
  l.Info("Canceling download", {logx::Str("os_path", osPath)});
  auto [d, found] = inProgressDownloads.Load(fetchSignature(osPath, p.FileOffset, p.Length));
  if (found && d.cancel) d.cancel();
  childWg.Done();
}

// Every download of the item at osPath and, for a folder, below it.
void handle::CancelDownload(const std::string& osPath) {
  inProgressDownloads.Range([&](const std::string&, const inProgressDownload& d) {
    if (AtOrBelow(d.osPath, osPath) && d.cancel) d.cancel();
    return true;
  });
}

}  // namespace user
