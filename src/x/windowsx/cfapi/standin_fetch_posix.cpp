// The cloud-filter stand-in: fetching data: hydration requests, transfers and the callbacks (see
// standin.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>

#include "x/syncx/select.h"
#include "x/windowsx/cfapi/standin_internal.h"
#include "x/windowsx/cfapi/text.h"

namespace cfapi::standin::impl {

HRESULT CloudFilter::Connect(P::PCWSTR path, const P::CF_CALLBACK_REGISTRATION* table,
                             P::LPCVOID context, uint32_t flags, P::CF_CONNECTION_KEY* key) {
  if (!path || !table || !key) return kHrInvalidArg;
  std::string root = Canonical(text::FromUTF16Z(path));
  if (root.empty()) return FromErrno(errno);
  if (!PathHasXattr(root, kSyncRootXattr)) return kNotUnderSyncRoot;
  RememberRoot(root);
  auto c = std::make_shared<Conn>();
  c->root = root;
  c->rootInode = InodeOf(root);
  c->flags = flags;
  c->context = const_cast<void*>(context);
  for (int i = 0; i < 64 && table[i].Type != CF_CALLBACK_TYPE_NONE; ++i) {
    if (table[i].Callback) c->callbacks[table[i].Type] = table[i].Callback;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [k, other] : conns_) {
      if (other->root == root) return kAlreadyConnected;
    }
    c->key = nextKey_++;
    conns_[c->key] = c;
    key->Internal = c->key;
  }
  GuardTree(root);
  ObserveRoot(root);
  return kHrOk;
}

HRESULT CloudFilter::Disconnect(P::CF_CONNECTION_KEY key) {
  std::unique_lock<std::mutex> l(mu_);
  auto it = conns_.find(key.Internal);
  if (it == conns_.end()) return kHrInvalidArg;
  auto c = it->second;
  conns_.erase(it);
  DropLocked(*c, l);
  l.unlock();
  ForgetRoot(c->root);
  return kHrOk;
}

HRESULT CloudFilter::Hydrate(P::HANDLE hh, int64_t offset, int64_t length, uint32_t flags,
                             P::OVERLAPPED* ov) {
  HandleUse use(hh);
  if (HRESULT hr = use.status(); hr != kHrOk) return hr;
  SHandle* h = use.get();
  if (offset < 0 || length < -1) return kHrInvalidArg;
  struct stat st;
  State s;
  {
    auto sl = LockState(*h);
    if (HRESULT hr = Load(*h, st, s); hr != kHrOk) return hr;
  }
  if (!S_ISREG(st.st_mode)) {
    Complete(ov);
    return kHrOk;
  }
  int64_t end = RangeEnd(offset, length, st.st_size);
  auto gaps = AlignedGaps(s.onDisk, offset, end, st.st_size);
  if (gaps.empty()) {
    Complete(ov);
    return kHrOk;
  }
  std::string path = FdPath(h->fd);
  int wfd = WritableFd(*h);
  if (wfd < 0) return FromErrno(errno);
  Settings set;
  HRESULT hr;
  auto req = StartFetch(path, st, s, gaps, wfd, LoadIdentity(*h),
                        CF_CALLBACK_FETCH_DATA_FLAG_EXPLICIT_HYDRATION, set, hr);
  if (!req) return hr;
  Outcome out = Wait(*req, set);
  KeepFetched(*h, st, *req);
  if (out == Outcome::Done) Complete(ov);
  return FetchResult(out);
}

std::shared_ptr<Request> CloudFilter::StartFetch(const std::string& path, const struct stat& st,
                                                 const State& s, const Gaps& gaps, int wfd,
                                                 const std::string& identity, uint32_t flags,
                                                 Settings& set, HRESULT& hr, pid_t requester) {
  auto req = std::make_shared<Request>();
  req->wfd = wfd;  // owned by the request from here
  req->requester = requester;
  if (!text::ToUTF16(path).ok()) {
    hr = kInvalidName;  // the provider could not be told
    return nullptr;
  }
  req->path = path;
  req->start = gaps.front().first;
  req->end = gaps.back().second;
  req->fileSize = st.st_size;
  req->covered = s.onDisk;
  {
    std::lock_guard<std::mutex> l(mu_);
    set = settings_;
    req->conn = ConnFor(path);
    if (!req->conn || !req->conn->Callback(CF_CALLBACK_TYPE_FETCH_DATA)) {
      hr = kProviderNotRunning;
      return nullptr;
    }
    req->transferKey = nextKey_++;
    req->requestKey = nextKey_++;
    req->lastActivity = set.clock->Now();
    requests_[req->transferKey] = req;
  }
  SetBusy(st, +1);
  for (auto [b, e] : gaps) {
    P::CF_CALLBACK_PARAMETERS params{};
    params.ParamSize = sizeof params;
    params.FetchData.Flags = flags;
    params.FetchData.RequiredFileOffset = b;
    params.FetchData.RequiredLength = e - b;
    params.FetchData.OptionalFileOffset = b;
    params.FetchData.OptionalLength = e - b;
    params.FetchData.LastDehydrationTime = s.lastDehydration;
    params.FetchData.LastDehydrationReason =
        s.lastDehydration ? uint32_t(CF_CALLBACK_DEHYDRATION_REASON_USER_MANUAL) : 0u;
    Dispatch(req, CF_CALLBACK_TYPE_FETCH_DATA, path, st, identity, params);
  }
  hr = kHrOk;
  return req;
}

void CloudFilter::KeepFetched(SHandle& h, const struct stat& st, Request& req) {
  // Keep what arrived, whatever the outcome: it is the provider's data.
  // Hydration leaves the modification time as it was.
  {
    auto sl = LockState(h);
    State now;
    struct stat st2;
    if (fstat(h.fd, &st2) == 0 && LoadState(h, st2, now, false) == kHrOk && now.placeholder) {
      {
        std::lock_guard<std::mutex> l(mu_);
        for (auto& [b, e] : req.covered.Ranges()) now.onDisk.Add(b, e);
      }
      if (now.size >= 0 && st2.st_size == now.size) {
        timespec ts[2];
        ts[0].tv_sec = 0;
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_sec = now.mtimeNs / 1000000000;
        ts[1].tv_nsec = now.mtimeNs % 1000000000;
        std::lock_guard<std::mutex> wl(req.wmu);
        if (req.wfd >= 0) futimens(req.wfd, ts);
      }
      if (StoreState(h, now) == kHrOk) UpdateGuard(h, st2, now);
    }
    SetBusy(st, -1);
  }
  req.CloseWriter();
}

HRESULT CloudFilter::FetchResult(Outcome out) {
  switch (out) {
    case Outcome::Done:
      return kHrOk;
    case Outcome::Canceled:
      return kRequestCanceled;
    case Outcome::Aborted:
      return kRequestAborted;
    case Outcome::Disconnected:
      return kProviderNotRunning;
    case Outcome::TimedOut:
      return kRequestTimeout;
    default:
      return kUnsuccessful;
  }
}

HRESULT CloudFilter::Execute(const P::CF_OPERATION_INFO* info, void* params) {
  if (!info || !params || info->StructSize < sizeof(P::CF_OPERATION_INFO)) return kHrInvalidArg;
  auto paramSize = static_cast<const P::CF_OPERATION_PARAMETERS_HEADER*>(params)->ParamSize;
  if (info->Type == CF_OPERATION_TYPE_TRANSFER_DATA) {
    if (paramSize < sizeof(P::CF_OPERATION_PARAMETERS_TRANSFER_DATA)) return kHrInvalidArg;
    return Transfer(
        *info, static_cast<const P::CF_OPERATION_PARAMETERS_TRANSFER_DATA*>(params)->TransferData);
  }
  if (info->Type == CF_OPERATION_TYPE_ACK_RENAME) {
    if (paramSize < sizeof(P::CF_OPERATION_PARAMETERS_ACK_RENAME)) return kHrInvalidArg;
    auto& p = static_cast<const P::CF_OPERATION_PARAMETERS_ACK_RENAME*>(params)->AckRename;
    std::lock_guard<std::mutex> l(mu_);
    auto req = FindLocked(*info, true);
    if (!req) return kInvalidRequest;
    req->ackStatus = p.CompletionStatus;
    FinishLocked(*req, p.CompletionStatus == kStatusSuccess ? Outcome::Done : Outcome::Failed);
    return kHrOk;
  }
  return kE_NOTIMPL;
}

HRESULT CloudFilter::ReportProgress(P::CF_CONNECTION_KEY key, int64_t transferKey, int64_t total,
                                    int64_t completed) {
  std::lock_guard<std::mutex> l(mu_);
  P::CF_OPERATION_INFO info{};
  info.ConnectionKey = key;
  info.TransferKey = transferKey;
  auto req = FindLocked(info, false);
  if (!req) return kInvalidRequest;
  req->lastActivity = settings_.clock->Now();
  progress_.push_back({key.Internal, transferKey, req->path, total, completed});
  if (progress_.size() > 10000) progress_.pop_front();
  return kHrOk;
}

void CloudFilter::Reset() {
  std::unique_lock<std::mutex> l(mu_);
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& [k, c] : conns) DropLocked(*c, l);
  l.unlock();
  for (auto& [k, c] : conns) ForgetRoot(c->root);
  ForgetMarks();
  std::unique_lock<std::shared_mutex> rl(rootsMu_);
  roots_.clear();
}

std::shared_ptr<Request> CloudFilter::FindLocked(const P::CF_OPERATION_INFO& info, bool rename) {
  auto it = requests_.find(info.TransferKey);
  if (it == requests_.end()) return nullptr;
  auto& r = it->second;
  if (r->rename != rename || r->conn->key != info.ConnectionKey.Internal ||
      r->outcome != Outcome::Pending) {
    return nullptr;
  }
  return r;
}

HRESULT CloudFilter::Transfer(
    const P::CF_OPERATION_INFO& info,
    const decltype(P::CF_OPERATION_PARAMETERS_TRANSFER_DATA::TransferData)& p) {
  std::shared_ptr<Request> req;
  {
    std::lock_guard<std::mutex> l(mu_);
    req = FindLocked(info, false);
    if (!req) return kInvalidRequest;
    if (p.CompletionStatus != kStatusSuccess) {
      FinishLocked(*req,
                   p.CompletionStatus == kStatusCancelled ? Outcome::Canceled : Outcome::Failed);
      return kHrOk;
    }
    if (p.Offset < 0 || p.Length < 0 || (p.Length > 0 && !p.Buffer)) return kHrInvalidArg;
    if (p.Offset > req->fileSize || p.Length > req->fileSize - p.Offset) return kInvalidRequest;
    // The platform moves data in whole 4 KiB blocks; only the piece that
    // ends the file may be shorter.
    if (p.Offset % kTransferAlign != 0 ||
        (p.Length % kTransferAlign != 0 && p.Offset + p.Length != req->fileSize)) {
      return kInvalidRequest;
    }
  }
  // The write runs outside the lock so that downloads proceed side by
  // side; the request keeps its descriptor open meanwhile. Only what is not
  // on disk yet is written: the blocks a transfer must cover whole may hold
  // bytes that are there already.
  std::vector<std::pair<int64_t, int64_t>> parts;
  {
    std::lock_guard<std::mutex> l(mu_);
    parts = req->covered.Missing(p.Offset, p.Offset + p.Length);
  }
  auto buf = static_cast<const char*>(p.Buffer);
  std::lock_guard<std::mutex> wl(req->wmu);
  if (req->wfd < 0) return kInvalidRequest;  // ended meanwhile
  for (auto [b, e] : parts) {
    for (int64_t pos = b; pos < e;) {
      ssize_t n = pwrite(req->wfd, buf + (pos - p.Offset), size_t(e - pos), pos);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno);
      }
      pos += n;
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  if (req->outcome != Outcome::Pending) return kInvalidRequest;
  req->covered.Add(p.Offset, p.Offset + p.Length);
  req->lastActivity = settings_.clock->Now();
  if (req->covered.Covers(req->start, req->end)) FinishLocked(*req, Outcome::Done);
  return kHrOk;
}

// Waits for the request's end, or for the provider to fall silent for the
// time-out. A time-out cancels the fetch on the provider's side.
Outcome CloudFilter::Wait(Request& r, const Settings& set) {
  Outcome out;
  for (;;) {
    syncx::Duration left;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (r.outcome != Outcome::Pending) {
        out = r.outcome;
        break;
      }
      left = set.requestTimeout - (set.clock->Now() - r.lastActivity);
      if (left <= syncx::Duration::zero()) {
        FinishLocked(r, Outcome::TimedOut);
        out = Outcome::TimedOut;
        break;
      }
    }
    syncx::Timer t(*set.clock, left);
    syncx::Select(syncx::OnEvent(r.done), syncx::OnEvent(t.C()));
  }
  // A fetch that timed out, or whose program gave up, is cancelled on the
  // provider's side.
  bool cancel = out == Outcome::TimedOut || out == Outcome::Aborted;
  if (cancel && !r.rename && r.conn->Callback(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA)) {
    P::CF_CALLBACK_PARAMETERS params{};
    params.ParamSize = sizeof params;
    params.Cancel.Flags = out == Outcome::TimedOut ? CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT
                                                   : CF_CALLBACK_CANCEL_FLAG_IO_ABORTED;
    params.Cancel.FileOffset = r.start;
    params.Cancel.Length = r.end - r.start;
    struct stat st {};
    stat(r.path.c_str(), &st);
    auto cancelReq = std::make_shared<Request>();
    cancelReq->conn = r.conn;
    cancelReq->transferKey = r.transferKey;
    cancelReq->requestKey = r.requestKey;
    Dispatch(cancelReq, CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, r.path, st, {}, params);
  }
  return out;
}

// Calls one of the root's callbacks on a stand-in thread, with records that
// live until the callback returns.
void CloudFilter::Dispatch(std::shared_ptr<Request> req, uint32_t type, const std::string& path,
                           const struct stat& st, const std::string& identity,
                           const P::CF_CALLBACK_PARAMETERS& params,
                           std::shared_ptr<std::u16string> keepAlive) {
  auto conn = req->conn;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (conn->closed) return;
    ++conn->inflight;
  }
  auto cb = conn->Callback(type);
  syncx::Go(threads_, [this, req, conn, cb, path, st, identity, params, keepAlive] {
    auto normalized = text::ToUTF16(path);
    std::u16string empty;
    std::u16string norm = normalized ? *normalized : std::u16string();
    P::CF_PROCESS_INFO pi{};
    std::u16string image, cmdline;
    if (conn->flags & CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO) {
      // The program that asked: another one for a read that waits, else the
      // one that called the stand-in (this one).
      std::string proc = req->requester > 0 ? "/proc/" + std::to_string(req->requester)
                                            : std::string("/proc/self");
      pi.StructSize = sizeof pi;
      pi.ProcessId = DWORD(ProcessIdOf(proc));
      if (auto u = text::ToUTF16(FdPathOf((proc + "/exe").c_str()))) image = *u;
      if (auto u = text::ToUTF16(CommandLine(proc))) cmdline = *u;
      pi.ImagePath = image.c_str();
      pi.PackageName = empty.c_str();
      pi.ApplicationId = empty.c_str();
      pi.CommandLine = cmdline.c_str();
      pi.SessionId = DWORD(getsid(0));
    }
    P::CF_CALLBACK_INFO info{};
    info.StructSize = sizeof info;
    info.ConnectionKey.Internal = conn->key;
    info.CallbackContext = conn->context;
    info.VolumeGuidName = empty.c_str();
    info.VolumeDosName = empty.c_str();
    info.VolumeSerialNumber = DWORD(st.st_dev);
    info.SyncRootFileId = conn->rootInode;
    info.FileId = int64_t(st.st_ino);
    info.FileSize = S_ISREG(st.st_mode) ? st.st_size : 0;
    info.FileIdentity = identity.empty() ? nullptr : identity.data();
    info.FileIdentityLength = DWORD(identity.size());
    info.NormalizedPath = norm.c_str();
    info.TransferKey = req->transferKey;
    info.PriorityHint = 15;
    info.CorrelationVector = &req->cv;
    info.ProcessInfo = pi.StructSize ? &pi : nullptr;
    info.RequestKey = req->requestKey;
    cb(&info, &params);
    std::lock_guard<std::mutex> l(mu_);
    if (--conn->inflight == 0) idle_.notify_all();
  });
}

pid_t CloudFilter::ProcessIdOf(const std::string& proc) {
  std::ifstream in(proc + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Tgid:")) return pid_t(std::atol(line.c_str() + 5));
  }
  return getpid();
}

std::string CloudFilter::FdPathOf(const char* link) {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(link, buf, PATH_MAX);
  return n < 0 ? std::string() : std::string(buf, size_t(n));
}

std::string CloudFilter::CommandLine(const std::string& proc) {
  std::ifstream in(proc + "/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto& c : s) {
    if (c == '\0') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Ends a connection: its pending requests fail, and it waits until none of
// its callbacks runs any more. mu_ held through `l`.
void CloudFilter::DropLocked(Conn& c, std::unique_lock<std::mutex>& l) {
  c.closed = true;
  std::vector<std::shared_ptr<Request>> mine;
  for (auto& [k, r] : requests_) {
    if (r->conn.get() == &c) mine.push_back(r);
  }
  for (auto& r : mine) FinishLocked(*r, Outcome::Disconnected);
  idle_.wait(l, [&] { return c.inflight == 0; });
}

}  // namespace cfapi::standin::impl
