// The structured logger. One line per entry:
//   <local ISO 8601 time, ms, numeric offset> TAB <LEVEL> TAB <dir/file:line>
//   TAB <message> TAB <fields as one compact JSON object>
// A disabled level costs one integer compare: keep field arguments cheap
// (string_view, integers) so building them costs next to nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "x/errx/errx.h"
#include "x/syncx/clock.h"

namespace logx {

enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };
std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

class Field {
 public:
  enum class Kind : uint8_t { Str, Int, Uint, Bool, Double, Json };
  std::string_view key;
  Kind kind;
  std::string_view s;  // Str, Json
  union {
    int64_t i;
    uint64_t u;
    bool b;
    double d;
  };
};

inline Field Str(std::string_view k, std::string_view v) {
  Field f{k, Field::Kind::Str, v, {}};
  return f;
}
inline Field Int(std::string_view k, int64_t v) {
  Field f{k, Field::Kind::Int, {}, {}};
  f.i = v;
  return f;
}
inline Field Uint(std::string_view k, uint64_t v) {
  Field f{k, Field::Kind::Uint, {}, {}};
  f.u = v;
  return f;
}
inline Field Bool(std::string_view k, bool v) {
  Field f{k, Field::Kind::Bool, {}, {}};
  f.b = v;
  return f;
}
inline Field Double(std::string_view k, double v) {
  Field f{k, Field::Kind::Double, {}, {}};
  f.d = v;
  return f;
}
// A value that is already JSON text (e.g. "why"); written as is.
inline Field Json(std::string_view k, std::string_view json) {
  Field f{k, Field::Kind::Json, json, {}};
  return f;
}
// The error's text under "error" (or another key); a null error writes null.
Field Err(const errx::Error& e);
Field Err(std::string_view k, const errx::Error& e);

// A destination for finished lines; Write gets whole lines ending in '\n'.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

std::shared_ptr<Sink> StderrSink();
// Opens `path` write-only, created with `mode` if missing, appended to. The
// file must be the current user's own and not reached through a final
// symbolic link: a log in a shared folder cannot be redirected or read.
errx::Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path, unsigned mode = 0644);

// Keeps lines in memory (tests).
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // True if some line's message column equals msg.
  bool HasMessage(std::string_view msg) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Config {
  Level level = Level::Info;
  bool stacktraces = false;  // on Warn and above
  std::vector<std::shared_ptr<Sink>> sinks;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  explicit Logger(Config cfg);

  bool Enabled(Level l) const { return static_cast<int>(l) >= level_; }

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::Debug)) Write(Level::Debug, msg, fields, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::Info)) Write(Level::Info, msg, fields, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::Warn)) Write(Level::Warn, msg, fields, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::Error)) Write(Level::Error, msg, fields, loc);
  }
  void Log(Level l, std::string_view msg, std::initializer_list<Field> fields = {},
           std::source_location loc = std::source_location::current()) const {
    if (Enabled(l)) Write(l, msg, fields, loc);
  }

  // A logger that adds these fields (first) to every entry, e.g. the account.
  Logger With(std::initializer_list<Field> fields) const;

  // Formats one line without writing it (exposed for tests).
  static std::string Format(Level l, std::string_view msg, std::string_view preset,
                            std::initializer_list<Field> fields, const std::source_location& loc);

 private:
  struct Core;
  void Write(Level l, std::string_view msg, std::initializer_list<Field> fields,
             const std::source_location& loc) const;
  int level_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<const std::string> preset_;  // rendered "k":v pairs of With
};

// Keeps a failure that comes back every few seconds (an item that cannot be
// made, a service that is down) from filling the log: per key, the first
// occurrence is written, then at most one per interval, which says how many
// were held back since. Driven by the given clock, so tests use a fake one.
class Limiter {
 public:
  static constexpr std::chrono::hours kOncePerHour{1};

  explicit Limiter(syncx::Clock* clock = nullptr, syncx::Duration every = kOncePerHour);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Whether to write this occurrence of key; when it is, *held gets the
  // number of occurrences held back since the last one written.
  bool Allow(std::string_view key, uint64_t* held = nullptr);
  // The key's trouble is over: its next occurrence is written at once.
  void Forget(std::string_view key);
  // Forgets every key.
  void Reset();
  // Keys remembered (tests).
  size_t Size() const;

 private:
  static constexpr size_t kPruneAt = 4096;
  struct Seen {
    syncx::TimePoint written;
    uint64_t held = 0;
  };
  syncx::Clock& clock_;
  const syncx::Duration every_;
  mutable std::mutex mu_;
  std::map<std::string, Seen, std::less<>> seen_;
};

// The plain logger: each line prefixed with the local date and time
// ("2006/01/02 15:04:05 "), a line feed added when the text has none. For
// the few places that speak before or beside the structured logger.
class PlainLogger {
 public:
  explicit PlainLogger(std::shared_ptr<Sink> sink = nullptr);
  void Print(std::string_view text) const;

 private:
  std::shared_ptr<Sink> sink_;
};

// "syncx/chan.cpp:42" from a full path.
std::string ShortCaller(const std::source_location& loc);
// Appends s as a JSON string literal (quoted, escaped).
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace logx
