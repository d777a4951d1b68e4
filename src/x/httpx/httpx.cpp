/*
 * Runs HTTPS requests through libcurl on the caller's thread. Each pooled slot has one easy handle
 * with its own multi handle, and the transfer is driven step by step. A request first takes one of
 * its host's connection permits, a channel filled with maxConnsPerHost tokens. It then takes an
 * idle slot opened on the same host and proxy route, or a new slot. Start drives the transfer
 * until the final headers arrive; Read drives it on demand and copies the body into the caller's
 * buffer or a buffer that pauses the transfer at 1 MiB. Close returns a reusable slot to the idle
 * list, then gives the permit back.
 */
#include "x/httpx/httpx.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "x/httpx/tls.h"
#include "x/syncx/chan.h"

namespace httpx {

namespace {

// How long one wait for socket activity lasts before the context is looked
// at again: the bound on how late a cancellation is noticed while idle.
constexpr int kPollMs = 20;
// Answer bytes buffered for a reader before the transfer is paused.
constexpr size_t kMaxBuffered = 1 << 20;
// Both the receive and the send buffer libcurl is asked to use per transfer: 256 KiB.
constexpr long kBufferSize = 256 * 1024;

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  // call_once runs libcurl's global setup exactly once, even when pools are created from several
  // threads at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// Case-insensitive ASCII comparison, used for header names; different lengths fail before any
// character is looked at.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Leading spaces and tabs are removed, and trailing spaces, tabs, CR and LF, which a raw header
// line can still carry.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// One connection's worth of libcurl state: the easy handle and its own multi
// handle, whose connection cache keeps the idle connection between requests.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string host;        // the pool's key: the target and the route
  std::string permitHost;  // the target alone (the connection limit's key)
  ~Slot() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // The DNS cache and TLS sessions are shared by every slot of the pool; libcurl calls Lock and
  // Unlock with the kind of data, and each kind has its own mutex.
  explicit Pool(Options o) : opt_(o) {
    GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    // The idle slots' easy handles were set to use share_, so they are destroyed before share_ is
    // cleaned up.
    idle_.clear();  // every slot is back (a Response holds the pool)
    curl_share_cleanup(share_);
  }

  const Options& opt() const { return opt_; }
  CURLSH* share() const { return share_; }

  // Takes one of the host's connection permits, waiting for one to free up.
  errx::Error AcquirePermit(const contextx::Context& ctx, const std::string& host) {
    std::shared_ptr<syncx::Chan<char>> ch;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto& p = permits_[host];
      if (!p) {
        // The channel's capacity equals the permit count and it starts full; each Recv takes a
        // token and ReleasePermit sends one back. NewClient raises a count of 0 to 1, so the
        // channel never starts empty.
        p = std::make_shared<syncx::Chan<char>>(opt_.maxConnsPerHost);
        for (size_t i = 0; i < opt_.maxConnsPerHost; ++i) p->TrySend(0);
      }
      ch = p;
    }
    errx::Error err;
    // Recv fails when the context ends (err is then its error) or when the channel is closed.
    if (!ch->Recv(ctx, &err)) return err ? err : errx::Error::New("connection pool closed");
    return {};
  }
  void ReleasePermit(const std::string& host) {
    std::shared_ptr<syncx::Chan<char>> ch;
    {
      std::lock_guard<std::mutex> l(mu_);
      // operator[] leaves a null entry for a host that never acquired a permit; then nothing is
      // sent.
      ch = permits_[host];
    }
    if (ch) ch->TrySend(0);
  }

  errx::Result<std::unique_ptr<Slot>> TakeSlot(const std::string& host) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // The idle list is ordered most recently used first, so the freshest connection to the key
      // is reused.
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if ((*it)->host == host) {
          auto s = std::move(*it);
          idle_.erase(it);
          return s;
        }
      }
    }
    auto s = std::make_unique<Slot>();
    s->host = host;
    s->easy = curl_easy_init();
    s->multi = curl_multi_init();
    // The slot's destructor frees whichever of the two handles was created.
    if (!s->easy || !s->multi) return errx::Error::New("cannot create an HTTP handle");
    // One connection per slot: the slot is the pool's unit.
    curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 1L);
    return s;
  }

  void PutSlot(std::unique_ptr<Slot> s, bool reusable) {
    std::vector<std::unique_ptr<Slot>> drop;
    // A connection that cannot be reused, or any connection when keep-alive is off, is closed
    // rather than kept.
    if (!reusable || !opt_.keepAlive) {
      drop.push_back(std::move(s));
    } else {
      std::lock_guard<std::mutex> l(mu_);
      size_t sameHost = 0;
      for (auto& x : idle_) sameHost += x->host == s->host;
      // With maxIdleConnsPerHost 2 and two idle slots for the key already, the older one is
      // dropped and the new one goes to the front, so the key keeps 2.
      if (sameHost >= opt_.maxIdleConnsPerHost) {
        // Drop the host's oldest idle slot.
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
          if ((*it)->host == s->host) {
            drop.push_back(std::move(*it));
            // std::next(it).base() is the forward iterator to the element the reverse iterator
            // points at.
            idle_.erase(std::next(it).base());
            break;
          }
        }
      }
      idle_.push_front(std::move(s));
      // The overall limit evicts from the back, which holds the least recently used slot of any
      // key.
      while (idle_.size() > opt_.maxIdleConns) {
        drop.push_back(std::move(idle_.back()));
        idle_.pop_back();
      }
    }
    drop.clear();  // closes connections outside the lock
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    // The modulo keeps any value libcurl passes within the array's bounds.
    static_cast<Pool*>(ud)->locks_[data % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* ud) {
    static_cast<Pool*>(ud)->locks_[data % CURL_LOCK_DATA_LAST].unlock();
  }

  const Options opt_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mu_;
  std::list<std::unique_ptr<Slot>> idle_;  // most recently used first
  std::unordered_map<std::string, std::shared_ptr<syncx::Chan<char>>> permits_;
};

class Transfer : public Response {
 public:
  // The stall timer counts from construction, so a peer that is slow to answer the request is
  // measured from here.
  Transfer(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot, contextx::Context ctx,
           const Request& req, std::shared_ptr<ProxyRouter> router, Proxy proxy)
      : pool_(std::move(pool)), slot_(std::move(slot)), ctx_(std::move(ctx)),
        router_(std::move(router)), proxy_(std::move(proxy)),
        method_(req.method), url_(req.url), body_(req.body),
        clock_(pool_->opt().clock ? *pool_->opt().clock : syncx::RealClock()),
        stall_(req.stallTimeout), lastActivity_(clock_.Now()) {}

  ~Transfer() override { Close(); }

  errx::Error Start(const Request& req) {
    CURL* e = slot_->easy;
    // Reset clears options left over from the slot's previous request; the multi handle's cache
    // keeps the open connection.
    curl_easy_reset(e);
    errbuf_[0] = 0;
    const Options& o = pool_->opt();
    curl_easy_setopt(e, CURLOPT_SHARE, pool_->share());
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Only https is allowed, for the request itself and for any redirect libcurl follows.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    tls::Apply(e);
    std::string noProxy;
    if (router_) {
      // The router has decided, loopback included: libcurl's own reading of
      // the environment must not overrule it ("" is direct).
      curl_easy_setopt(e, CURLOPT_PROXY, proxy_.url.c_str());
      // Credentials are set only when a proxy is actually used and a user name is known.
      if (!proxy_.url.empty() && !proxy_.user.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy_.user.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy_.password.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
      }
    } else {
      // Loopback is never proxied, whatever the environment says.
      noProxy = "localhost,127.0.0.1,::1";
      for (const char* v : {"no_proxy", "NO_PROXY"}) {
        if (const char* np = std::getenv(v); np && *np) {
          noProxy = std::string(np) + "," + noProxy;
          break;
        }
      }
    }
    // With a router this stays empty, and an explicitly set empty list keeps libcurl from reading
    // no_proxy from the environment.
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // A cached connection idle for more than 90 s is not reused.
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
    if (!o.keepAlive) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::WriteCb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    const std::string& m = req.method;
    if (body_) {
      // The read callback streams the body. The seek callback lets libcurl go back to its start
      // when the body must be sent again, for example after a redirect.
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::ReadCb);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::SeekCb);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      if (m == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // -1 tells libcurl that the size is unknown.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         req.contentLength ? static_cast<curl_off_t>(*req.contentLength) : -1);
      } else {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                         req.contentLength ? static_cast<curl_off_t>(*req.contentLength) : -1);
        // Any other method with a body, for example PATCH, is sent as an upload with the method's
        // name.
        if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      }
    } else if (m == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    bool hasExpect = false, hasTE = false;
    for (auto& [k, v] : req.headers) {
      // "Name;" is libcurl's form for a header with an empty value; "Name:" would remove the
      // header instead.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      hasExpect |= IEquals(k, "Expect");
      hasTE |= IEquals(k, "Transfer-Encoding");
      slist_ = curl_slist_append(slist_, line.c_str());
    }
    // Never wait for "100 Continue" before sending a body.
    if (!hasExpect) slist_ = curl_slist_append(slist_, "Expect:");
    // A POST body of unknown length is sent chunked, unless the caller set Transfer-Encoding.
    if (body_ && !req.contentLength && !hasTE && m == "POST")
      slist_ = curl_slist_append(slist_, "Transfer-Encoding: chunked");
    // The list must stay valid for the whole transfer, so it is kept in slist_ and freed only in
    // Close.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);

    if (CURLMcode mc = curl_multi_add_handle(slot_->multi, e); mc != CURLM_OK)
      return Fail(curl_multi_strerror(mc));
    attached_ = true;
    // Start returns once the final headers are in; the body is left in the connection for Read.
    if (auto err = Pump([this] { return headersDone_; })) return err;
    if (!headersDone_) {
      // Finished without a body (or never got an answer).
      if (result_ != CURLE_OK) return TransportError();
      headersDone_ = true;
    }
    // Covers an answer whose status neither callback recorded.
    if (!status_) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status_);
    return {};
  }

  long Status() const override { return status_; }
  std::optional<std::string> Header(std::string_view name) const override {
    std::optional<std::string> v;
    // For a repeated header, the last value wins.
    for (auto& [k, val] : headers_)
      if (IEquals(k, name)) v = val;
    return v;
  }
  const Headers& AllHeaders() const override { return headers_; }
  std::optional<uint64_t> ContentLength() const override {
    curl_off_t n = -1;
    // libcurl reports -1 while the length is unknown, and that is returned as no value.
    if (slot_ && curl_easy_getinfo(slot_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n) == CURLE_OK &&
        n >= 0)
      return static_cast<uint64_t>(n);
    return std::nullopt;
  }

  errx::Result<size_t> Read(char* buf, size_t n) override {
    // A zero-byte request returns at once, without driving the transfer.
    if (n == 0) return size_t{0};
    for (;;) {
      if (bufPos_ < buf_.size()) {
        size_t k = std::min(n, buf_.size() - bufPos_);
        std::memcpy(buf, buf_.data() + bufPos_, k);
        bufPos_ += k;
        // Once drained, the buffer is emptied so later data starts at offset 0.
        if (bufPos_ == buf_.size()) {
          buf_.clear();
          bufPos_ = 0;
        }
        return k;
      }
      // Buffered bytes are always handed out before an error or the end is reported.
      if (finalErr_) return finalErr_;
      if (done_) {
        if (result_ != CURLE_OK) return TransportError();
        return size_t{0};
      }
      if (!attached_) return errx::Error::New("read on a closed answer");
      if (paused_) {
        // Resuming can call WriteCb at once and refill buf_, so the loop checks the buffer again.
        paused_ = false;
        curl_easy_pause(slot_->easy, CURLPAUSE_CONT);  // may deliver data at once
        continue;
      }
      // While the buffer is empty the answer goes straight to the caller.
      dst_ = buf;
      dstCap_ = n;
      dstLen_ = 0;
      // Stops as soon as the caller's buffer received bytes, an overflow went to buf_, or the
      // transfer paused.
      auto err = Pump([this] { return dstLen_ > 0 || bufPos_ < buf_.size() || paused_; });
      dst_ = nullptr;
      if (dstLen_ > 0) return dstLen_;
      if (err) return err;
    }
  }

  // The deadline counts from now; TimeLimit checks it on each round of Pump.
  void LimitTime(syncx::Duration d) override { deadline_ = clock_.Now() + d; }

  void Close() override {
    if (!slot_) return;
    // After an error answer to a request with a body the peer may not have
    // read all of the body: its connection is not trusted with another request.
    bool reusable = done_ && result_ == CURLE_OK && !finalErr_ &&
                    !(body_ && (status_ < 200 || status_ >= 300));
    if (attached_) {
      // Removing an unfinished transfer closes its connection.
      curl_multi_remove_handle(slot_->multi, slot_->easy);
      attached_ = false;
    }
    if (slist_) {
      curl_easy_setopt(slot_->easy, CURLOPT_HTTPHEADER, nullptr);
      curl_slist_free_all(slist_);
      slist_ = nullptr;
    }
    // Copied before the slot is moved away.
    std::string host = slot_->permitHost;
    pool_->PutSlot(std::move(slot_), reusable);
    // The slot goes back to the idle list before the permit is freed, so a caller woken by the
    // permit can find it there.
    pool_->ReleasePermit(host);
  }

 private:
  // The time limits: the answer's deadline, and how long the peer may stay
  // silent while this call waits (silence while nobody read does not count).
  errx::Error TimeLimit(syncx::TimePoint waitStart) {
    // With no limit set, the clock is not read.
    if (!deadline_ && stall_ <= syncx::Duration::zero()) return {};
    auto now = clock_.Now();
    if (deadline_ && now >= *deadline_) return errx::Error::New("answer body not read within its time limit");
    // Silence is measured from the later of this call's start and the last activity. With stall 30
    // s, activity 2 min ago and a call begun 10 s ago, 10 s count and no error is returned.
    if (stall_ > syncx::Duration::zero() && now - std::max(waitStart, lastActivity_) >= stall_) {
      return Fail("the service sent nothing for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall_).count()) + "s");
    }
    return {};
  }

  // Drives the transfer until ready() holds or it ends.
  errx::Error Pump(const std::function<bool()>& ready) {
    const syncx::TimePoint waitStart = clock_.Now();
    while (!done_ && !ready()) {
      // The context is checked before and after each perform round, so at most one poll of kPollMs
      // passes unnoticed.
      if (ctx_.IsDone()) return Abort(ctx_.Err());
      if (auto err = TimeLimit(waitStart)) return Abort(err);
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot_->multi, &running);
      if (mc != CURLM_OK) return Abort(Fail(curl_multi_strerror(mc)));
      int left = 0;
      // The multi handle holds only this transfer, so a DONE message is always its own.
      while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (done_) break;
      if (ready()) break;
      if (ctx_.IsDone()) return Abort(ctx_.Err());
      // Waits up to kPollMs for socket activity, then loops to check the context and the time
      // limits again.
      curl_multi_poll(slot_->multi, nullptr, 0, kPollMs, nullptr);
    }
    if (done_ && result_ != CURLE_OK) return TransportError();
    return {};
  }

  errx::Error Abort(errx::Error err) {
    // Kept so that every later Read returns the same error; removing the unfinished handle closes
    // its connection.
    finalErr_ = err;
    if (attached_) {
      curl_multi_remove_handle(slot_->multi, slot_->easy);
      attached_ = false;
    }
    return err;
  }

  errx::Error Fail(std::string_view what) {
    return errx::Error::New(method_ + " " + url_ + ": " + std::string(what));
  }

  // Picks the most specific cause in this order: an error already recorded, the ended context, the
  // body source's error, a proxy refusing credentials, and then libcurl's own message. Each choice
  // is stored in finalErr_.
  errx::Error TransportError() {
    if (finalErr_) return finalErr_;
    if (ctx_.IsDone()) return finalErr_ = ctx_.Err();
    if (bodyErr_) return finalErr_ = bodyErr_;
    if (ProxyRefusedAuth()) {
      // The refusal is reported to the router that chose this proxy.
      if (router_) router_->AuthRequired(proxy_);
      // WithCause keeps ErrProxyAuth() findable with Is, while the text names the request.
      return finalErr_ = errx::Error::WithCause(
                 ErrProxyAuth(), method_ + " " + url_ + ": " +
                                     (proxy_.user.empty() ? ErrProxyAuth().Text()
                                                          : "The proxy refused its user name and password"));
    }
    // errbuf_ holds libcurl's detailed message for this transfer when it wrote one; otherwise the
    // generic text of the code is used.
    std::string text = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    if (result_ == CURLE_COULDNT_RESOLVE_HOST) text += " (no such host)";
    return finalErr_ = Fail(text);
  }

  // A tunnel's 407, or a SOCKS proxy that wants a user or refused it.
  bool ProxyRefusedAuth() const {
    long connectCode = 0;
    curl_easy_getinfo(slot_->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode == 407) return true;
    long px = CURLPX_OK;
    curl_easy_getinfo(slot_->easy, CURLINFO_PROXY_ERROR, &px);
    return px == CURLPX_NO_AUTH || px == CURLPX_USER_REJECTED;
  }

  static size_t HeaderCb(char* p, size_t sz, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = sz * n;
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    t->lastActivity_ = t->clock_.Now();
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line, after an interim answer or a followed redirect, discards the headers
      // gathered so far.
      t->headers_.clear();
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->slot_->easy, CURLINFO_RESPONSE_CODE, &code);
      // The blank line ends a header block. 100 is interim; a 302 with Location while redirects
      // are followed continues; a 304, or a 302 when redirects are not followed, is final.
      bool redirect = code / 100 == 3 && t->pool_->opt().followRedirects && t->Header("Location");
      if (code >= 200 && !redirect) {
        t->headersDone_ = true;
        t->status_ = code;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers_.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return len;
  }

  static size_t WriteCb(char* p, size_t sz, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = sz * n;
    // Returning fewer bytes than offered makes libcurl stop with a write error, which
    // TransportError reports as the context's error.
    if (t->ctx_.IsDone()) return 0;  // not len: aborts the transfer
    t->lastActivity_ = t->clock_.Now();
    // A body byte means the headers are over, even if HeaderCb never saw a final status.
    if (!t->headersDone_) {
      t->headersDone_ = true;
      curl_easy_getinfo(t->slot_->easy, CURLINFO_RESPONSE_CODE, &t->status_);
    }
    // Data goes straight to the caller only while buf_ is empty, so bytes are never delivered out
    // of order.
    if (t->dst_ && t->bufPos_ == t->buf_.size() && t->dstLen_ < t->dstCap_) {
      size_t k = std::min(len, t->dstCap_ - t->dstLen_);
      std::memcpy(t->dst_ + t->dstLen_, p, k);
      t->dstLen_ += k;
      if (k == len) return len;
      t->buf_.clear();
      t->bufPos_ = 0;
      t->buf_.append(p + k, len - k);  // part of it is taken: no pause now
      return len;
    }
    // On a pause libcurl keeps this chunk and delivers it again after the resume in Read, so
    // nothing is lost.
    if (t->buf_.size() - t->bufPos_ >= kMaxBuffered) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // The consumed prefix is dropped before appending, so buf_ does not grow by the bytes already
    // read.
    if (t->bufPos_ > 0) {
      t->buf_.erase(0, t->bufPos_);
      t->bufPos_ = 0;
    }
    t->buf_.append(p, len);
    return len;
  }

  static size_t ReadCb(char* p, size_t sz, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->ctx_.IsDone()) return CURL_READFUNC_ABORT;
    auto r = t->body_->Read(p, sz * n);
    if (!r) {
      t->bodyErr_ = r.error();
      return CURL_READFUNC_ABORT;
    }
    t->lastActivity_ = t->clock_.Now();
    // A count of 0 tells libcurl that the body has ended.
    return *r;
  }

  static int SeekCb(void* ud, curl_off_t off, int origin) {
    auto* t = static_cast<Transfer*>(ud);
    // Only a rewind to the very start is supported, through the body source's Rewind.
    if (off != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (auto err = t->body_->Rewind()) {
      t->bodyErr_ = err;
      return CURL_SEEKFUNC_FAIL;
    }
    return CURL_SEEKFUNC_OK;
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Slot> slot_;
  contextx::Context ctx_;
  std::shared_ptr<ProxyRouter> router_;  // null: libcurl's own choice
  Proxy proxy_;
  std::string method_, url_;
  // The request's body source is not owned; it must stay valid for as long as the Transfer uses
  // it.
  BodySource* body_;
  // A reference to the pool's clock when one is set, or to the process-wide real clock.
  syncx::Clock& clock_;
  const syncx::Duration stall_;
  syncx::TimePoint lastActivity_;
  std::optional<syncx::TimePoint> deadline_;
  errx::Error bodyErr_, finalErr_;
  curl_slist* slist_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  Headers headers_;
  bool headersDone_ = false;
  long status_ = 0;
  std::string buf_;
  size_t bufPos_ = 0;
  char* dst_ = nullptr;  // the caller's buffer during a Read
  size_t dstCap_ = 0, dstLen_ = 0;
  bool paused_ = false;
  bool attached_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

class ClientImpl : public Client {
 public:
  explicit ClientImpl(Options o) : pool_(std::make_shared<Pool>(o)) {}

  errx::Result<std::unique_ptr<Response>> Do(const contextx::Context& ctx,
                                             const Request& req) override {
    auto prefix = req.method + " " + req.url + ": ";
    // If the certificate roots could not be loaded, every request fails here before anything is
    // sent.
    if (const auto& ca = tls::Roots(); ca.err) return errx::Error::Wrap(ca.err, prefix + "TLS roots");
    if (ctx.IsDone()) return ctx.Err();
    auto host = HostKey(req.url);
    // The trailing ": " is cut because Wrap adds its own, giving "GET <url>: <reason>".
    if (!host) return errx::Error::Wrap(host.error(), prefix.substr(0, prefix.size() - 2));
    // The client's router is used if set, else the process default; with none, libcurl picks the
    // proxy itself.
    auto router = pool_->opt().proxy ? pool_->opt().proxy : DefaultProxyRouter();
    Proxy proxy;
    if (router) {
      auto r = router->Route(req.url);
      // Proxy authentication errors pass through unchanged so that their text reads exactly as
      // made.
      if (!r) return r.error().Is(ErrProxyAuth()) ? r.error() : errx::Error::Wrap(r.error(), prefix + "proxy");
      proxy = std::move(*r);
    }
    // A connection is reused only on the route it was opened on.
    std::string slotKey = *host;
    // For example, "h:443 via <proxy url> as <user>"; a direct route is just "h:443".
    if (!proxy.url.empty()) slotKey += " via " + proxy.url + " as " + proxy.user;
    // Permits count per target host, whatever the route, so proxied and direct requests share the
    // limit.
    if (auto err = pool_->AcquirePermit(ctx, *host)) return err;
    auto slot = pool_->TakeSlot(slotKey);
    if (!slot) {
      // The permit is given back, because no Transfer exists to release it on Close.
      pool_->ReleasePermit(*host);
      return slot.error();
    }
    (*slot)->permitHost = *host;
    auto t = std::make_unique<Transfer>(pool_, std::move(*slot), ctx, req, std::move(router), std::move(proxy));
    if (auto err = t->Start(req)) return err;  // t's destructor gives the slot back
    return std::unique_ptr<Response>(std::move(t));
  }

 private:
  // "host:port" of an https URL; anything else is refused.
  static errx::Result<std::string> HostKey(const std::string& url) {
    CURLU* u = curl_url();
    struct Free {
      CURLU* u;
      ~Free() { curl_url_cleanup(u); }
    } f{u};
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
      return errx::Error::New("invalid URL");
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    // CURLU_DEFAULT_PORT fills in 443 when the URL has no port, so "h" and "h:443" map to the same
    // key.
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    std::string s = scheme ? scheme : "", h = host ? host : "", p = port ? port : "";
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    if (!IEquals(s, "https")) return errx::Error::New("unsupported protocol scheme \"" + s + "\"");
    // The host is lowercased, so case variants of one host share permits and slots.
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h + ":" + p;
  }

  std::shared_ptr<Pool> pool_;
};

}  // namespace

const errx::Error& ErrProxyAuth() {
  static const errx::Error e = errx::Error::New("The proxy asks for a user name and password");
  return e;
}

namespace {
std::mutex routerMu;
std::shared_ptr<ProxyRouter> defaultRouter;
}  // namespace

void SetDefaultProxyRouter(std::shared_ptr<ProxyRouter> r) {
  std::lock_guard<std::mutex> l(routerMu);
  defaultRouter = std::move(r);
}

std::shared_ptr<ProxyRouter> DefaultProxyRouter() {
  std::lock_guard<std::mutex> l(routerMu);
  return defaultRouter;
}

errx::Result<size_t> StringBody::Read(char* buf, size_t n) {
  // Returns 0 once every byte has been read, which ends the body.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

errx::Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto r = Read(buf, sizeof buf);
    if (!r) return r.error();
    if (*r == 0) return out;
    // A body of exactly limit bytes is accepted; one more byte fails before it is appended.
    if (out.size() + *r > limit)
      return errx::Error::New("answer body longer than " + std::to_string(limit) + " bytes");
    out.append(buf, *r);
  }
}

void Response::Discard(size_t limit) {
  // Draining lets Close keep the connection when the body ends in time. The drain is bounded by
  // kDrainTime, and reading stops once more than limit bytes were read (up to one buffer past it).
  LimitTime(kDrainTime);
  char buf[16 * 1024];
  size_t total = 0;
  while (total <= limit) {
    auto r = Read(buf, sizeof buf);
    if (!r || *r == 0) break;
    total += *r;
  }
  Close();
}

std::shared_ptr<Client> NewClient(Options opt) {
  // A limit of 0 would create a permit channel with no tokens, so it is raised to 1.
  if (opt.maxConnsPerHost == 0) opt.maxConnsPerHost = 1;
  return std::make_shared<ClientImpl>(opt);
}

CaBundleInfo CaBundle() { return tls::Roots(); }

namespace {
// ASCII only: std::isalnum follows the process locale, which the UI sets,
// and a single-byte locale would leave bytes from 0x80 unescaped.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}
void Hex(std::string& out, unsigned char c) {
  static const char* d = "0123456789ABCDEF";
  out += '%';
  out += d[c >> 4];
  out += d[c & 15];
}
}  // namespace

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A slash is escaped, so a value can never split into two path segments; a space becomes %20.
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')
      out += static_cast<char>(c);
    else
      Hex(out, c);
  }
  return out;
}

std::string EscapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      Hex(out, c);
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // Keys are sorted so that the output does not depend on input order; the stable sort keeps
  // repeated keys in their given order.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += EscapeQuery(k);
    out += '=';
    out += EscapeQuery(v);
  }
  return out;
}

}  // namespace httpx
