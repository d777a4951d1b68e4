// The six operations over HTTPS, with the 401 loop.
#include <algorithm>
#include <vector>

#include "api/api.h"
#include "x/sysx/sysx.h"
#include "x/syncx/chan.h"

#ifndef VANTRY_VERSION
#define VANTRY_VERSION "v0.0.0"
#endif

namespace api {

namespace {

#ifdef _WIN32
constexpr const char* kPathSeparators = "\\/";
#else
constexpr const char* kPathSeparators = "/";
#endif

// Refreshed tokens one call may try after 401 answers.
constexpr int kMaxRefreshesPerCall = 3;

errx::Error BadStatus(long status) { return errx::Error::New("Bad status " + std::to_string(status)); }

// Metadata answers in memory at once: those up to kSmallAnswer are read
// freely (a check runs at most 80 fetches, so they hold at most 80 MiB); a
// larger one first takes one of the process's kLargeAnswerPermits and keeps
// it until it is decoded and its text freed. So the answers in flight hold at
// most 80 MiB per check plus 2 x 256 MiB, instead of 80 x 256 MiB.
constexpr size_t kSmallAnswer = 1u << 20;
constexpr size_t kLargeAnswerPermits = 2;

class LargeAnswerPermit {
 public:
  ~LargeAnswerPermit() {
    if (held_) Permits().TrySend(0);
  }
  bool Held() const { return held_; }
  errx::Error Take(const contextx::Context& ctx) {
    errx::Error err;
    if (!Permits().Recv(ctx, &err)) return err ? err : ctx.Err();
    held_ = true;
    return {};
  }

 private:
  static syncx::Chan<char>& Permits() {
    static syncx::Chan<char>* ch = [] {
      auto* c = new syncx::Chan<char>(kLargeAnswerPermits);
      for (size_t i = 0; i < kLargeAnswerPermits; ++i) c->TrySend(0);
      return c;
    }();
    return *ch;
  }
  bool held_ = false;
};

// Reads a metadata answer, taking a large-answer permit before the text
// grows past kSmallAnswer (or at once, when the answer declares more).
errx::Result<std::string> ReadMetadata(const contextx::Context& ctx, httpx::Response& r,
                                       LargeAnswerPermit& permit) {
  auto tooLong = [] {
    return errx::Error::New("answer body longer than " + std::to_string(kMaxMetadataBytes) + " bytes");
  };
  std::string out;
  if (auto declared = r.ContentLength()) {
    if (*declared > kMaxMetadataBytes) return tooLong();
    if (*declared > kSmallAnswer) {
      if (auto err = permit.Take(ctx)) return err;
    }
    out.reserve(*declared);
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return out;
    if (out.size() + *n > kMaxMetadataBytes) return tooLong();
    if (out.size() + *n > kSmallAnswer && !permit.Held()) {
      if (auto err = permit.Take(ctx)) return err;
    }
    out.append(buf.data(), *n);
  }
}

class OSFile : public File {
 public:
  OSFile(sysx::File f, std::string name) : f_(std::move(f)), name_(std::move(name)) {}

  errx::Result<Info> Stat() override {
    auto st = f_.Stat();
    if (!st) return st.error();
    Info i;
    i.size = static_cast<uint64_t>(st->size);
    i.name = name_;
    int64_t secs = st->modUnixNanos / 1000000000;
    if (st->modUnixNanos % 1000000000 < 0) secs -= 1;
    i.modTime = Time::FromUnixNanos(st->modUnixNanos, sysx::ToLocalTime(secs).offsetSeconds);
    return i;
  }
  errx::Result<size_t> Read(char* buf, size_t n) override { return f_.Read(buf, n); }
  errx::Error Rewind() override { return f_.Rewind(); }

 private:
  sysx::File f_;
  std::string name_;
};

// The open file as a body source for the wrappers.
class FileSource : public httpx::BodySource {
 public:
  explicit FileSource(File& f) : f_(f) {}
  errx::Result<size_t> Read(char* buf, size_t n) override { return f_.Read(buf, n); }
  errx::Error Rewind() override { return f_.Rewind(); }

 private:
  File& f_;
};

// A 206 is taken only for the range asked: "bytes first-last/size" with
// first the offset and last at most offset + length (less when the file
// ends sooner), and a body of that many bytes. Anything else would put the
// bytes at the wrong place in the file.
errx::Error CheckContentRange(const httpx::Response& r, int64_t offset, int64_t length) {
  const std::string asked = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length);
  auto cr = r.Header("Content-Range");
  auto wrong = [&](const std::string& got) {
    return errx::Error::New("the service answered " + got + " for the range " + asked);
  };
  if (!cr) return wrong("206 without Content-Range");
  auto number = [](std::string_view t, uint64_t& v) {
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string_view::npos) return false;
    v = std::stoull(std::string(t));
    return true;
  };
  std::string_view t = *cr;
  uint64_t first = 0, last = 0, size = 0;
  bool known = false;
  size_t dash = t.find('-'), slash = t.find('/');
  bool ok = t.rfind("bytes ", 0) == 0 && dash != std::string_view::npos && slash != std::string_view::npos &&
            dash < slash && number(t.substr(6, dash - 6), first) && number(t.substr(dash + 1, slash - dash - 1), last);
  if (ok && t.substr(slash + 1) != "*") ok = known = number(t.substr(slash + 1), size);
  if (!ok || first != static_cast<uint64_t>(offset) || last < first ||
      last > static_cast<uint64_t>(offset + length) || (known && last >= size)) {
    return wrong("\"" + std::string(t) + "\"");
  }
  if (auto n = r.ContentLength(); n && *n != last - first + 1) {
    return wrong("\"" + std::string(t) + "\" with " + std::to_string(*n) + " bytes");
  }
  return {};
}

// The body of a whole-file answer, starting `skip` bytes in.
class SkippingBody : public httpx::Response {
 public:
  SkippingBody(std::unique_ptr<httpx::Response> r, int64_t skip) : r_(std::move(r)), skip_(static_cast<uint64_t>(skip)) {}
  long Status() const override { return r_->Status(); }
  std::optional<std::string> Header(std::string_view n) const override { return r_->Header(n); }
  const httpx::Headers& AllHeaders() const override { return r_->AllHeaders(); }
  std::optional<uint64_t> ContentLength() const override {
    auto n = r_->ContentLength();
    if (!n) return n;
    return *n > skip_ ? *n - skip_ : 0;
  }
  errx::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    while (skip_ > 0) {
      auto got = r_->Read(buf, static_cast<size_t>(std::min<uint64_t>(n, skip_)));
      if (!got || *got == 0) return got;  // a body that ends before the range is empty
      skip_ -= *got;
    }
    return r_->Read(buf, n);
  }
  void LimitTime(syncx::Duration d) override { r_->LimitTime(d); }
  void Close() override { r_->Close(); }

 private:
  std::unique_ptr<httpx::Response> r_;
  uint64_t skip_;
};

class handle : public Handle {
 public:
  handle(TokenSource ts, std::shared_ptr<httpx::Client> c) : tokens_(std::move(ts)), client_(std::move(c)) {}

  errx::Result<std::shared_ptr<IFileSystemItem>> GetMetadata(const contextx::Context& ctx,
                                                             std::string_view path) override {
    const std::string p = CleanPath(path);
    auto resp = doWithRetryOnUnauthorized(ctx, "GET", p, {}, {}, nullptr, std::nullopt, kMetadataStall);
    if (!resp) return resp.error();
    auto& r = **resp;
    if (r.Status() == 404) {
      r.Discard();
      return ErrFileNotFound();
    }
    if (r.Status() != 200) {
      r.Discard();
      return BadStatus(r.Status());
    }
    LargeAnswerPermit permit;  // released after the text below is freed
    auto body = ReadMetadata(ctx, r, permit);
    r.Close();
    if (!body) return body.error();
    auto item = DecodeMetadata(*body);
    if (!item) return item.error();
    // Nothing below the first level of the trash is ever listed.
    if (p.rfind("/trash/", 0) == 0) {
      if (auto* f = dynamic_cast<Folder*>(item->get())) f->Children.clear();
    }
    return item;
  }

  errx::Result<std::unique_ptr<ReadCloser>> DownloadFile(const contextx::Context& ctx,
                                                         std::string_view path, int64_t offset,
                                                         int64_t length) override {
    const std::string p = CleanPath(path);
    httpx::Headers h{{"Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length)}};
    auto resp = doWithRetryOnUnauthorized(ctx, "GET", p, h, {{"download", "true"}}, nullptr, std::nullopt);
    if (!resp) return resp.error();
    long st = (*resp)->Status();
    if (st != 200 && st != 206) {
      (*resp)->Discard();
      return BadStatus(st);
    }
    if (st == 206) {
      if (auto err = CheckContentRange(**resp, offset, length)) {
        (*resp)->Close();  // the body is not the range asked: the connection goes
        return err;
      }
      return std::move(*resp);
    }
    // A 200 is the whole file, which a service or proxy that ignores Range
    // sends from its first byte: the bytes before the range are skipped.
    if (offset == 0) return std::move(*resp);
    return std::unique_ptr<ReadCloser>(std::make_unique<SkippingBody>(std::move(*resp), offset));
  }

  errx::Result<std::string> UploadFile(const contextx::Context& ctx, std::string_view path, File& file,
                                       ProgressCallback cb) override {
    auto info = file.Stat();
    if (!info) return info.error();
    const std::string p = CleanPath(path);
    auto tag = sendFile(ctx, "POST", p, file, *info, cb);
    if (tag) return tag;
    if (auto err = file.Rewind()) return err;
    return sendFile(ctx, "PUT", p, file, *info, cb);
  }

  errx::Error CreateDirectory(const contextx::Context& ctx, std::string_view path) override {
    const std::string p = CleanPath(path);
    detail::BytesReader json("{\"type\": \"folder\"}");
    auto mp = detail::MultipartUploader::New({detail::NewMultipartReader(json, "json")});
    if (!mp) return mp.error();
    auto resp = doWithRetryOnUnauthorized(ctx, "POST", p, {{"Content-Type", (*mp)->ContentType()}}, {},
                                          mp->get(), (*mp)->ContentLength());
    return Expect200(resp);
  }

  errx::Error MoveRenameTo(const contextx::Context& ctx, std::string_view path, std::string_view newParent,
                           std::string_view newName) override {
    const std::string p = CleanPath(path);
    const std::string parent = newParent.empty() ? std::string() : CleanPath(newParent);
    detail::BytesReader body(detail::DeletePayloadJSON(parent, newName));
    auto resp = doWithRetryOnUnauthorized(ctx, "PATCH", p, {}, {}, &body, std::nullopt);
    return Expect200(resp);
  }

  errx::Error DeleteItem(const contextx::Context& ctx, std::string_view path) override {
    const std::string p = CleanPath(path);
    // Only the trash and what lies in it is deleted for good ("/trashy" is
    // not inside the trash).
    if (p == "/trash" || p.rfind("/trash/", 0) == 0) {
      auto resp = doWithRetryOnUnauthorized(ctx, "DELETE", p, {}, {}, nullptr, std::nullopt);
      if (!resp) return resp.error();
      long st = (*resp)->Status();
      (*resp)->Discard();
      if (st == 200 || st == 404) return {};
      return BadStatus(st);
    }
    return MoveRenameTo(ctx, p, "/trash", "");
  }

 private:
  static errx::Error Expect200(errx::Result<std::unique_ptr<httpx::Response>>& resp) {
    if (!resp) return resp.error();
    long st = (*resp)->Status();
    (*resp)->Discard();
    return st == 200 ? errx::Error{} : BadStatus(st);
  }

  errx::Result<std::string> sendFile(const contextx::Context& ctx, const char* method, const std::string& p,
                                     File& file, const File::Info& info, const ProgressCallback& cb) {
    FileSource src(file);
    detail::EtagUploader etag(src);
    detail::ProgressUploader progress(etag, cb);
    std::optional<std::string_view> type;
    if (std::string_view(method) == "POST") type = kFile;
    detail::BytesReader json(detail::CreateFilePayloadJSON(type, info.size, info.modTime));
    auto mp = detail::MultipartUploader::New({detail::NewMultipartReader(json, "json"),
                                              detail::NewMultipartReader2(progress, "file", info.name, info.size)});
    if (!mp) return mp.error();
    auto resp = doWithRetryOnUnauthorized(ctx, method, p, {{"Content-Type", (*mp)->ContentType()}}, {},
                                          mp->get(), (*mp)->ContentLength());
    if (!resp) return resp.error();
    long st = (*resp)->Status();
    (*resp)->Discard();
    if (st == 200) return etag.ETag();
    if (st == 500) return ErrFileAlreadyExist();
    return BadStatus(st);
  }

  errx::Result<std::unique_ptr<httpx::Response>> doWithRetryOnUnauthorized(
      const contextx::Context& ctx, const char* method, const std::string& cleaned, const httpx::Headers& extra,
      std::vector<std::pair<std::string, std::string>> query, detail::ReadSeeker* body,
      std::optional<uint64_t> contentLength, syncx::Duration stall = {}) {
    const std::string encoded = EncodePath(cleaned);
    const std::string q = query.empty() ? std::string() : "?" + httpx::EncodeQuery(std::move(query));
    bool force = false;
    for (int refreshes = 0;; refreshes++) {
      if (body) {
        if (auto err = body->Rewind()) return err;
      }
      auto tok = tokens_(ctx, force);
      if (!tok) return tok.error();
      httpx::Request req;
      req.method = method;
      req.url = "https://api." + tok->Domain + "/vantry/v1/files" + encoded + q;
      for (auto& [k, v] : extra) {
        if (!EqualsNoCase(k, "Authorization") && !EqualsNoCase(k, "User-Agent")) req.headers.emplace_back(k, v);
      }
      req.headers.emplace_back("Authorization", "Bearer " + tok->AccessToken);
      req.headers.emplace_back("User-Agent", UserAgent());
      req.body = body;
      req.contentLength = contentLength;
      req.stallTimeout = stall;
      auto resp = client_->Do(ctx, req);
      if (!resp) return resp.error();
      if ((*resp)->Status() != 401) return resp;
      (*resp)->Discard();
      // A service that refuses every fresh token would otherwise be asked
      // for one without end.
      if (refreshes == kMaxRefreshesPerCall) return BadStatus(401);
      force = true;
    }
  }

  static bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }

  TokenSource tokens_;
  std::shared_ptr<httpx::Client> client_;
};

}  // namespace

errx::Result<std::unique_ptr<File>> OpenFile(const std::string& path) {
  auto f = sysx::File::Open(path, sysx::File::ForRead);
  if (!f) return f.error();
  auto slash = path.find_last_of(kPathSeparators);
  return std::unique_ptr<File>(
      std::make_unique<OSFile>(std::move(*f), slash == std::string::npos ? path : path.substr(slash + 1)));
}

const std::string& UserAgent() {
  static const std::string ua = std::string("Vantry-Desktop/") + VANTRY_VERSION;
  return ua;
}

std::shared_ptr<Handle> New(TokenSource tokens, std::shared_ptr<httpx::Client> client) {
  if (!client) {
    httpx::Options o;
    o.maxConnsPerHost = 100;
    o.maxIdleConns = 100;
    o.maxIdleConnsPerHost = 100;
    client = httpx::NewClient(o);
  }
  return std::make_shared<handle>(std::move(tokens), std::move(client));
}

}  // namespace api
