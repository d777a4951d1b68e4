// Upload bodies: the hand-built multipart stream with a length known in
// advance, the running MD5 and the progress count, all rewindable.

#include <condition_variable>
#include <deque>
#include <vector>
#include <cstring>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "x/randx/randx.h"
#include "x/sysx/sysx.h"

namespace api::detail {

namespace {
const errx::Error& ErrUnsupportedSeek() {
  static const errx::Error e = errx::Error::New("Unsupported seek");
  return e;
}
std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}
}  // namespace

// The wrappers rewind only: a relative seek elsewhere than to where we stand
// is refused, anything else goes back to the start.
errx::Result<int64_t> ReadSeeker::Seek(int64_t offset, int whence) {
  // An offset of 0 with any whence, or any offset with whence 0, goes through Rewind and reports
  // position 0.
  if (offset != 0 && whence != 0) return ErrUnsupportedSeek();
  if (auto err = Rewind()) return err;
  return int64_t{0};
}

errx::Result<size_t> BytesReader::Read(char* buf, size_t n) {
  // Returns 0 at the end and never copies more than what is left.
  size_t k = std::min(n, b_.size() - pos_);
  std::memcpy(buf, b_.data() + pos_, k);
  pos_ += k;
  return k;
}

errx::Result<int64_t> BytesReader::Seek(int64_t offset, int whence) {
  // whence 0, 1 and 2 measure from the start, the current position and the end. A position past
  // the end is clamped for reading, but the unclamped value is returned.
  int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(pos_) : static_cast<int64_t>(b_.size());
  int64_t np = base + offset;
  if (np < 0) return errx::Error::New("BytesReader.Seek: negative position");
  pos_ = std::min<size_t>(static_cast<size_t>(np), b_.size());
  return np;
}

// Hashes on a worker thread fed with copied chunks, so reading and hashing overlap. Add blocks
// while kMaxQueued bytes are waiting. Up to 8 emptied buffers are kept in spare for reuse. busy
// marks a chunk being hashed outside the lock, so that Drain also waits for it.
struct EtagUploader::Digest {
  static constexpr size_t kMaxQueued = 8 << 20;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<char>> chunks;
  std::vector<std::vector<char>> spare;
  size_t queued = 0;
  bool busy = false, stop = false;
  sysx::MD5 md;
  std::thread th;

  ~Digest() {
    {
      std::lock_guard<std::mutex> l(mu);
      // Run leaves only when the queue is empty, so chunks already added are hashed before the
      // join returns.
      stop = true;
    }
    cv.notify_all();
    if (th.joinable()) th.join();
  }
  void Add(const char* p, size_t n) {
    std::unique_lock<std::mutex> l(mu);
    // The limit is checked before the chunk is added, so one large chunk can push queued past it.
    cv.wait(l, [&] { return queued < kMaxQueued; });
    std::vector<char> b;
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    }
    b.assign(p, p + n);
    queued += n;
    chunks.push_back(std::move(b));
    // The worker starts with the first chunk; a reader that never read anything has no thread to
    // join.
    if (!th.joinable()) th = std::thread([this] { Run(); });
    cv.notify_all();
  }
  void Run() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      cv.wait(l, [&] { return !chunks.empty() || stop; });
      if (chunks.empty()) return;
      std::vector<char> b = std::move(chunks.front());
      chunks.pop_front();
      busy = true;
      // Unlocked while hashing, so Add can queue the next chunk meanwhile.
      l.unlock();
      md.Update(b.data(), b.size());
      l.lock();
      busy = false;
      queued -= b.size();
      if (spare.size() < 8) spare.push_back(std::move(b));
      cv.notify_all();
    }
  }
  // Waits until every queued byte is in the digest.
  void Drain(std::unique_lock<std::mutex>& l) {
    cv.wait(l, [&] { return chunks.empty() && !busy; });
  }
};

EtagUploader::EtagUploader(httpx::BodySource& src) : src_(src), d_(std::make_unique<Digest>()) {}
EtagUploader::~EtagUploader() = default;

errx::Result<size_t> EtagUploader::Read(char* buf, size_t n) {
  auto r = src_.Read(buf, n);
  // A failed read adds nothing, so the digest covers exactly the bytes handed out.
  if (!r) return r;  // the digest is left alone
  if (*r) d_->Add(buf, *r);
  return r;
}

errx::Error EtagUploader::Rewind() {
  {
    std::unique_lock<std::mutex> l(d_->mu);
    // Draining before Reset matters: a chunk from before the rewind that is still being hashed
    // would otherwise land in the fresh digest.
    d_->Drain(l);
    d_->md.Reset();
  }
  return src_.Rewind();
}

// Lowercase hex MD5 of every byte read since construction or the last rewind, taken after all
// queued chunks are hashed.
std::string EtagUploader::ETag() const {
  std::unique_lock<std::mutex> l(d_->mu);
  d_->Drain(l);
  auto sum = d_->md.Sum();
  return Hex(sum.data(), sum.size());
}

}  // namespace api::detail

namespace api {

namespace {
// An open local file as a body source.
class fileBody final : public httpx::BodySource {
 public:
  explicit fileBody(File& f) : f_(f) {}
  errx::Result<size_t> Read(char* buf, size_t n) override { return f_.Read(buf, n); }
  errx::Error Rewind() override { return f_.Rewind(); }

 private:
  File& f_;
};
}  // namespace

// Reads the whole file through an EtagUploader in 1 MiB blocks, only to compute its MD5.
errx::Result<std::string> FileETag(const std::string& path) {
  auto f = OpenFile(path);
  if (!f) return f.error();
  fileBody body(**f);
  detail::EtagUploader md5(body);
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = md5.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
  }
  return md5.ETag();
}

}  // namespace api

namespace api::detail {

// One task per upload hands the latest total to the callback, so that a
// slow callback never holds up the transfer; totals it had no time for are
// skipped, and the last one is always delivered.
struct ProgressUploader::Reporter {
  explicit Reporter(ProgressCallback c) : cb(std::move(c)) {}
  ProgressCallback cb;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t latest = 0;
  bool pending = false, stop = false;
  std::thread th;

  void Report(uint64_t v) {
    {
      std::lock_guard<std::mutex> l(mu);
      latest = v;
      pending = true;
      // The thread starts with the first report; Finish joins it only if it exists.
      if (!th.joinable()) th = std::thread([this] { Run(); });
    }
    cv.notify_one();
  }
  void Run() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      cv.wait(l, [&] { return pending || stop; });
      // Several Reports made while cb runs collapse into one call carrying the newest total.
      if (pending) {
        uint64_t v = latest;
        pending = false;
        l.unlock();
        cb(v);
        l.lock();
        continue;
      }
      // Returns only when nothing is pending, so the final total reaches cb before Finish's join
      // ends.
      return;
    }
  }
  void Finish() {
    {
      std::lock_guard<std::mutex> l(mu);
      stop = true;
    }
    cv.notify_one();
    if (th.joinable()) th.join();
  }
};

ProgressUploader::ProgressUploader(httpx::BodySource& src, ProgressCallback cb) : src_(src) {
  // Without a callback there is no Reporter and no thread.
  if (cb) rep_ = std::make_shared<Reporter>(std::move(cb));
}
ProgressUploader::~ProgressUploader() {
  // Finish joins the thread, so destruction waits for the last callback to finish.
  if (rep_) rep_->Finish();
}

errx::Result<size_t> ProgressUploader::Read(char* buf, size_t n) {
  auto r = src_.Read(buf, n);
  if (!r) return r;
  uploaded_ += *r;
  if (rep_ && *r) rep_->Report(uploaded_);
  return r;
}

errx::Error ProgressUploader::Rewind() {
  // The count restarts at 0, so reports after a rewind begin again from small totals.
  uploaded_ = 0;
  return src_.Rewind();
}

MultipartPart NewMultipartReader(ReadSeeker& body, std::string_view partName) {
  // size is left unset, so Setup measures the body by seeking.
  return MultipartPart{"Content-Disposition: form-data; name=\"" + std::string(partName) + "\"", &body,
                       std::nullopt};
}

MultipartPart NewMultipartReader2(ReadSeeker& body, std::string_view partName,
                                  std::string_view fileName, uint64_t size) {
  // The declared size is used as given, and the body is not measured.
  return MultipartPart{"Content-Disposition: form-data; name=\"" + std::string(partName) +
                           "\"; filename=\"" + std::string(fileName) +
                           "\"\r\nContent-Type: application/octet-stream",
                       &body, size};
}

errx::Result<std::string> RandomBoundary() {
  // 30 random bytes give a boundary of 60 hex characters.
  unsigned char b[30];
  if (auto err = randx::Bytes(b, sizeof b)) return err;
  return Hex(b, sizeof b);
}

errx::Result<std::unique_ptr<MultipartUploader>> MultipartUploader::New(std::vector<MultipartPart> parts) {
  auto b = RandomBoundary();
  if (!b) return b.error();
  return WithBoundary(std::move(*b), std::move(parts));
}

errx::Result<std::unique_ptr<MultipartUploader>> MultipartUploader::WithBoundary(
    std::string boundary, std::vector<MultipartPart> parts) {
  std::unique_ptr<MultipartUploader> m(new MultipartUploader());
  m->boundary_ = std::move(boundary);
  m->parts_ = std::move(parts);
  if (auto err = m->Setup()) return err;
  return m;
}

// Builds each part's prefix (the first has no leading CRLF) and sums prefixes, body sizes and the
// closing text into contentLength_. With boundary "b", a 5-byte body and header H, the total is 9
// + len(H) + 5 + 9. A measured size is stored, so later Setup calls do not seek again.
errx::Error MultipartUploader::Setup() {
  prefixes_.clear();
  contentLength_ = 0;
  for (size_t i = 0; i < parts_.size(); ++i) {
    auto& p = parts_[i];
    prefixes_.push_back((i == 0 ? "--" : "\r\n--") + boundary_ + "\r\n" + p.header + "\r\n\r\n");
    contentLength_ += prefixes_.back().size();
    if (p.size) {
      contentLength_ += *p.size;
    } else {
      auto end = p.body->Seek(0, 2);
      if (!end) return end.error();
      auto start = p.body->Seek(0, 0);
      if (!start) return start.error();
      contentLength_ += static_cast<uint64_t>(*end);
      p.size = static_cast<uint64_t>(*end);
    }
  }
  closing_ = "\r\n--" + boundary_ + "--\r\n";
  contentLength_ += closing_.size();
  // Resetting here puts the stream back at its first byte.
  seg_ = 0;
  segPos_ = 0;
  return {};
}

errx::Error MultipartUploader::Rewind() {
  for (auto& p : parts_) {
    if (auto err = p.body->Rewind()) return err;
  }
  // Bodies are rewound first; Setup then keeps the stored sizes and resets the read position.
  return Setup();
}

// Segments: 2k is part k's prefix, 2k+1 its body, 2n the closing text. A
// body is cut at its declared size and must reach it, so the stream always
// has exactly the length announced.
errx::Result<size_t> MultipartUploader::Read(char* buf, size_t n) {
  size_t got = 0;
  const size_t last = parts_.size() * 2;
  // After the closing text seg_ is last + 1, so further reads return 0.
  while (got < n && seg_ <= last) {
    if (seg_ == last || seg_ % 2 == 0) {
      const std::string& s = seg_ == last ? closing_ : prefixes_[seg_ / 2];
      size_t k = std::min(n - got, s.size() - segPos_);
      std::memcpy(buf + got, s.data() + segPos_, k);
      got += k;
      segPos_ += k;
      if (segPos_ == s.size()) {
        ++seg_;
        segPos_ = 0;
      }
      continue;
    }
    auto& p = parts_[seg_ / 2];
    uint64_t left = *p.size - segPos_;
    if (left == 0) {
      // The body must end where announced.
      char probe;
      auto r = p.body->Read(&probe, 1);
      if (!r) return r.error();
      if (*r) return errx::Error::New("Upload body longer than its announced size (file changed?)");
      ++seg_;
      segPos_ = 0;
      continue;
    }
    // Never asks past the declared size, so the stream length matches contentLength_.
    auto r = p.body->Read(buf + got, static_cast<size_t>(std::min<uint64_t>(n - got, left)));
    if (!r) return r.error();
    if (*r == 0) return errx::Error::New("Upload body shorter than its announced size (file changed?)");
    got += *r;
    segPos_ += *r;
  }
  return got;
}

std::string MultipartUploader::ContentType() const {
  std::string b = boundary_;
  // Quoted when the boundary holds a character that would end an unquoted token; a hex boundary
  // from RandomBoundary holds none.
  if (b.find_first_of("()<>@,;:\\\"/[]?= ") != std::string::npos) b = "\"" + b + "\"";
  return "multipart/form-data; boundary=" + b;
}

namespace {
// JSON text as Go writes it (no spaces).
std::string JSONString(std::string_view s) {
  // With error_handler_t::replace, invalid UTF-8 is replaced instead of throwing, and ensure_ascii
  // false keeps other characters as they are.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string CreateFilePayloadJSON(std::optional<std::string_view> type, uint64_t size,
                                  const Time& modifiedAt) {
  // Members come in a fixed order, and type is omitted when absent: size 3 with no type gives
  // {"size":3,"modifiedAt":"..."}.
  std::string out = "{";
  if (type) out += "\"type\":" + JSONString(*type) + ",";
  out += "\"size\":" + std::to_string(size) + ",\"modifiedAt\":" + JSONString(modifiedAt.Format()) + "}";
  return out;
}

std::string DeletePayloadJSON(std::string_view path, std::string_view name) {
  // Both texts go through JSONString, so quotes and control characters are escaped.
  return "{\"path\":" + JSONString(path) + ",\"name\":" + JSONString(name) + "}";
}

}  // namespace api::detail
