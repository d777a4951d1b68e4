#include "x/logx/logx.h"

#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "x/sysx/sysx.h"

namespace logx {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "UNKNOWN";
}

Field Err(const errx::Error& e) { return Err("error", e); }

Field Err(std::string_view k, const errx::Error& e) {
  if (!e) return Json(k, "null");
  return Str(k, e.Text());
}

namespace {

// Writes whole lines to a file; one lock per sink keeps lines whole.
class FileSink : public Sink {
 public:
  explicit FileSink(sysx::File f) : f_(std::move(f)) {}
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    if (auto err = f_.WriteAll(line.data(), line.size()); err && !reported_) {
      reported_ = true;
      std::fprintf(stderr, "logger: write failed: %s\n", err.Text().c_str());
    }
  }

 private:
  std::mutex mu_;
  sysx::File f_;
  bool reported_ = false;
};

void AppendTime(std::string& out) {
  using namespace std::chrono;
  auto now = system_clock::now();
  int64_t msTotal = duration_cast<milliseconds>(now.time_since_epoch()).count();
  int64_t secs = msTotal / 1000;
  int ms = static_cast<int>(msTotal % 1000);
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  sysx::LocalTime t = sysx::ToLocalTime(secs);
  long off = t.offsetSeconds / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld%02ld", t.year, t.month, t.day,
                t.hour, t.minute, t.second, ms, sign, off / 60, off % 60);
  out.append(buf);
}

void AppendField(std::string& out, const Field& f) {
  AppendJSONString(out, f.key);
  out.push_back(':');
  char buf[32];
  switch (f.kind) {
    case Field::Kind::Str: AppendJSONString(out, f.s); break;
    case Field::Kind::Json: out.append(f.s.empty() ? std::string_view("null") : f.s); break;
    case Field::Kind::Int: out.append(buf, std::snprintf(buf, sizeof buf, "%lld", (long long)f.i)); break;
    case Field::Kind::Uint: out.append(buf, std::snprintf(buf, sizeof buf, "%llu", (unsigned long long)f.u)); break;
    case Field::Kind::Bool: out.append(f.b ? "true" : "false"); break;
    case Field::Kind::Double:
      // JSON has no literal for these: quote them so the object stays readable.
      if (std::isnan(f.d)) {
        out.append("\"NaN\"");
      } else if (std::isinf(f.d)) {
        out.append(f.d > 0 ? "\"+Inf\"" : "\"-Inf\"");
      } else {
        out.append(buf, std::snprintf(buf, sizeof buf, "%.17g", f.d));
      }
      break;
  }
}

// Skips the logger's own frames.
void AppendStack(std::string& out) { out += sysx::StackTrace(3); }

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string ShortCaller(const std::source_location& loc) {
  std::string_view f = loc.file_name();
  auto last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = f.rfind('/', last - 1);
    f = f.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  std::string out(f);
  out.push_back(':');
  out.append(std::to_string(loc.line()));
  return out;
}

std::shared_ptr<Sink> StderrSink() {
  static const std::shared_ptr<Sink> s = std::make_shared<FileSink>(sysx::File::Stderr());
  return s;
}

errx::Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path, unsigned mode) {
  // The log lives in a shared temporary folder: a link or someone else's
  // file planted under its name is refused.
  auto f = sysx::File::Open(path, sysx::File::Append | sysx::File::Create | sysx::File::OwnFileOnly, mode);
  if (!f) return f.error();
  return std::shared_ptr<Sink>(std::make_shared<FileSink>(std::move(*f)));
}

Limiter::Limiter(syncx::Clock* clock, syncx::Duration every)
    : clock_(clock ? *clock : syncx::RealClock()), every_(every) {}

bool Limiter::Allow(std::string_view key, uint64_t* held) {
  const syncx::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> l(mu_);
  auto it = seen_.find(key);
  if (it == seen_.end()) {
    // Keys whose interval ran out would be written at once anyway: a long
    // session does not keep every key it ever saw.
    if (seen_.size() >= kPruneAt) {
      std::erase_if(seen_, [&](const auto& kv) { return now - kv.second.written >= every_; });
    }
    seen_.emplace(std::string(key), Seen{now, 0});
    if (held) *held = 0;
    return true;
  }
  if (now - it->second.written < every_) {
    ++it->second.held;
    return false;
  }
  if (held) *held = it->second.held;
  it->second = Seen{now, 0};
  return true;
}

void Limiter::Forget(std::string_view key) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = seen_.find(key); it != seen_.end()) seen_.erase(it);
}

void Limiter::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  seen_.clear();
}

size_t Limiter::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return seen_.size();
}

PlainLogger::PlainLogger(std::shared_ptr<Sink> sink) : sink_(sink ? std::move(sink) : StderrSink()) {}

void PlainLogger::Print(std::string_view text) const {
  sysx::LocalTime t = sysx::ToLocalTime(static_cast<int64_t>(std::time(nullptr)));
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                        t.minute, t.second);
  std::string line(buf, static_cast<size_t>(n));
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  sink_->Write(line);
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard<std::mutex> l(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard<std::mutex> l(mu_);
  return lines_;
}

bool MemorySink::HasMessage(std::string_view msg) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& line : lines_) {
    // time, level, caller, message
    size_t p = 0;
    for (int i = 0; i < 3 && p != std::string::npos; ++i) {
      p = line.find('\t', p);
      if (p != std::string::npos) ++p;
    }
    if (p == std::string::npos) continue;
    auto end = line.find('\t', p);
    if (std::string_view(line).substr(p, end - p) == msg) return true;
  }
  return false;
}

struct Logger::Core {
  Config cfg;
};

Logger::Logger() : level_(1000) {}

Logger::Logger(Config cfg)
    : level_(static_cast<int>(cfg.level)), core_(std::make_shared<Core>(Core{std::move(cfg)})) {}

Logger Logger::With(std::initializer_list<Field> fields) const {
  Logger l = *this;
  std::string p = preset_ ? *preset_ : std::string();
  for (const auto& f : fields) {
    if (!p.empty()) p.push_back(',');
    AppendField(p, f);
  }
  l.preset_ = std::make_shared<const std::string>(std::move(p));
  return l;
}

std::string Logger::Format(Level l, std::string_view msg, std::string_view preset,
                           std::initializer_list<Field> fields, const std::source_location& loc) {
  std::string out;
  out.reserve(128 + msg.size());
  AppendTime(out);
  out.push_back('\t');
  out.append(LevelName(l));
  out.push_back('\t');
  out.append(ShortCaller(loc));
  out.push_back('\t');
  // The message must stay on its line.
  for (char c : msg) out.push_back(c == '\n' || c == '\t' ? ' ' : c);
  out.append("\t{");
  out.append(preset);
  bool first = preset.empty();
  for (const auto& f : fields) {
    if (!first) out.push_back(',');
    first = false;
    AppendField(out, f);
  }
  out.append("}\n");
  return out;
}

void Logger::Write(Level l, std::string_view msg, std::initializer_list<Field> fields,
                   const std::source_location& loc) const {
  if (!core_) return;
  std::string line = Format(l, msg, preset_ ? std::string_view(*preset_) : std::string_view(),
                            fields, loc);
  if (core_->cfg.stacktraces && l >= Level::Warn) AppendStack(line);
  for (const auto& s : core_->cfg.sinks) s->Write(line);
}

}  // namespace logx
