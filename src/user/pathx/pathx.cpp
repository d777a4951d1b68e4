#include "user/pathx/pathx.h"

#include <array>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "user/tools/tools.h"
#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/sysfile/sysfile.h"

namespace pathx {
namespace {

constexpr char kSep = static_cast<char>(std::filesystem::path::preferred_separator);
constexpr size_t kMaxNameUnits = 255;    // UTF-16 units in one name
constexpr size_t kMaxPathUnits = 32767;  // UTF-16 units in a whole path

errx::Error Refused(std::string_view why) { return errx::Error::New("unsafe account path: " + std::string(why)); }

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// Windows opens a device, not a file, for these names, with or without an
// extension (Windows 11 narrowed that, earlier versions did not).
bool IsDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualFold(base, d)) return true;
  }
  for (std::string_view d : {"COM", "LPT"}) {
    if (base.size() < 4 || !EqualFold(base.substr(0, 3), d)) continue;
    std::string_view digit = base.substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    // Superscript one, two and three.
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at s[i]; false on malformed input.
bool NextCodePoint(std::string_view s, size_t& i, uint32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  } else if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + n >= s.size()) return false;
  for (size_t k = 1; k <= n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += n + 1;
  return true;
}

// UTF-16 units of a UTF-8 text, or an error.
errx::Result<size_t> UTF16Units(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    if (!NextCodePoint(s, i, cp)) return Refused("malformed UTF-8");
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

errx::Error ValidateName(std::string_view name) {
  if (name.empty()) return Refused("empty path element");
  if (name == "." || name == "..") return Refused("relative path element \"" + std::string(name) + "\"");
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20) return Refused(c == 0 ? "NUL character" : "control character");
    if (ch == '\\') return Refused("backslash");
    switch (ch) {
      case '<': case '>': case ':': case '"': case '|': case '?': case '*':
        return Refused(std::string("character '") + ch + "' in a name");
      default:
        break;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return Refused("name ending in a dot or a space");
  if (IsDeviceName(name)) return Refused("device name \"" + std::string(name) + "\"");
  auto units = UTF16Units(name);
  if (!units) return units.error();
  if (*units > kMaxNameUnits) return Refused("name longer than 255 characters");
  return {};
}

class handle final : public Handle {
 public:
  handle(logx::Logger log, ChildLookup lookup, std::string userPath, std::string sub)
      : log_(std::move(log)), lookup_(std::move(lookup)), userPath_(std::move(userPath)), sub_(std::move(sub)) {
    while (userPath_.size() > 1 && (userPath_.back() == kSep || userPath_.back() == '/')) userPath_.pop_back();
  }

  errx::Result<std::string> RPathToOsPath(std::string_view rpath) const override {
    if (rpath.empty() || rpath == "/") return userPath_;
    if (auto err = ValidateRPath(rpath)) {
      log_.Warn("Refusing unsafe path", {logx::Str("user", sub_), logx::Str("relative_path", rpath), logx::Err(err)});
      return err;
    }
    std::string out = userPath_;
    out.reserve(userPath_.size() + rpath.size());
    for (char c : rpath) out.push_back(c == '/' ? kSep : c);
    return out;
  }

  errx::Result<std::string> OsPathToRPath(std::string_view osPath) const override {
    if (osPath == userPath_) return std::string();
    errx::Error err;
    if (osPath.size() <= userPath_.size() || !HasPrefix(osPath, userPath_) || !IsSep(osPath[userPath_.size()])) {
      err = errx::Error::New("path outside the account folder");
    } else {
      std::string out(osPath.substr(userPath_.size()));
      for (char& c : out) {
        if (IsSep(c)) c = '/';
      }
      err = ValidateRPath(out);
      if (!err) return out;
    }
    log_.Warn("Refusing unsafe path", {logx::Str("user", sub_), logx::Str("os_path", osPath), logx::Err(err)});
    return err;
  }

  bool SkipPath(std::string_view rpath) const override {
    if (!InHome(rpath) && !InShares(rpath) && !InTrash(rpath)) return true;
    if (rpath.find(kLocalConflict) != std::string_view::npos) return true;
    return static_cast<bool>(ValidateRPath(rpath));
  }
  bool IgnoreDecisionActionPath(std::string_view rpath) const override {
    return tools::BaseRPath(rpath) == kDesktopIni;
  }
  bool InHome(std::string_view rpath) const override { return HasPrefix(rpath, kHome); }
  bool InTrash(std::string_view rpath) const override { return HasPrefix(rpath, kTrash); }
  bool InShares(std::string_view rpath) const override { return HasPrefix(rpath, kShares); }
  const std::string& GetUserPath() const override { return userPath_; }

  void HandleItem(std::string_view rpath) override {
    if (rpath == kHome) return createDesktopIni(rpath, kDesktopIniHome);
    if (rpath == kTrash) return createDesktopIni(rpath, kDesktopIniTrash);
    if (rpath == kShares) return createDesktopIni(rpath, kDesktopIniShares);
    if (tools::ParentRPath(rpath) == kShares && rpath != kShares) createDesktopIniSharesItem(rpath);
  }

  void SetShell(std::shared_ptr<shell::Handle> s) override {
    std::lock_guard<std::mutex> l(mu_);
    shell_ = s;
  }

 private:
  static bool IsSep(char c) { return c == kSep || c == '/'; }

  std::shared_ptr<shell::Handle> Shell() const {
    std::lock_guard<std::mutex> l(mu_);
    return shell_.lock();
  }

  void createDesktopIniSharesItem(std::string_view rpath) {
    if (!lookup_) return;
    auto child = lookup_(rpath);
    if (!child) return;  // the cache does not know it yet: a later listing tries again
    createDesktopIni(rpath, DesktopIniSharesItem(child->Name));
  }

  void createDesktopIni(std::string_view folder, std::string_view text) {
    namespace fs = std::filesystem;
    const logx::Field user = logx::Str("user", sub_);
    auto encoded = EncodeUTF16LE(text);
    auto f = RPathToOsPath(folder);
    if (!encoded || !f) return;
    const std::string& F = *f;
    const std::string D = F + kSep + std::string(kDesktopIni);
    const std::string I = tools::JoinRPath(folder, kDesktopIni);

    // Links are not followed: what they point at may lie outside the
    // account's folder.
    std::error_code ec;
    fs::file_status st = fs::symlink_status(F, ec);
    if (st.type() == fs::file_type::not_found) return;
    if (ec) {
      log_.Warn("Unable to stat folder", {user, logx::Str("relative_path", folder), logx::Str("os_path", F),
                                          logx::Err(errx::Error::New(ec.message()))});
      return;
    }
    if (!fs::is_directory(st)) return;

    auto attrs = windowsx::GetFileAttributesValue(F);
    if (!attrs || *attrs != windowsx::kReadOnlySystemAttributes) {
      if (auto err = windowsx::SetFileAttributesValue(F, windowsx::kReadOnlySystemAttributes)) {
        log_.Warn("Unable to set folder attributes",
                  {user, logx::Str("relative_path", folder), logx::Str("os_path", F), logx::Err(err)});
      }
    }

    fs::file_status dst = fs::symlink_status(D, ec);
    const bool exists = dst.type() != fs::file_type::not_found;
    if (ec && exists) {
      log_.Warn("Unable to stat desktop.ini", {user, logx::Str("relative_path", I), logx::Str("os_path", D),
                                               logx::Err(errx::Error::New(ec.message()))});
      return;
    }

    if (fs::is_symlink(dst)) return;
    if (!exists || HasPrefix(folder, std::string(kShares) + "/")) {
      auto file = windowsx::OpenExclusive(D, windowsx::kHiddenSystemAttributes);
      if (!file) {
        log_.Warn("Unable to create file",
                  {user, logx::Str("relative_path", I), logx::Str("os_path", D), logx::Err(file.error())});
        return;
      }
      if (auto err = (*file)->SeekStart()) {
        log_.Error("Unable to seek start", {user, logx::Str("relative_path", I), logx::Str("os_path", D), logx::Err(err)});
      } else if (auto err2 = (*file)->Truncate()) {
        log_.Error("Unable truncate", {user, logx::Str("relative_path", I), logx::Str("os_path", D), logx::Err(err2)});
      } else if (auto err3 = (*file)->Write(encoded->data(), encoded->size())) {
        log_.Warn("Unable to write file", {user, logx::Str("relative_path", I), logx::Str("os_path", D), logx::Err(err3)});
      }
      (void)(*file)->Close();
      markInSync(D, I);
    }

    auto s = Shell();
    if (!s) return;
    if (auto err = s->UpdateOsUiStatus2(F, shell::OsUiStatusOk)) {
      log_.Warn("Unable to create shell status", {user, logx::Str("relative_path", folder), logx::Err(err)});
    }
    std::string parent(tools::ParentRPath(folder));
    auto pf = RPathToOsPath(parent);
    if (!pf) return;
    if (auto err = s->UpdateOsUiStatus2(*pf, shell::OsUiStatusOk)) {
      log_.Warn("Unable to create shell status", {user, logx::Str("relative_path", parent), logx::Err(err)});
    }
  }

  // The desktop.ini becomes part of the sync root, in sync and always full.
  void markInSync(const std::string& D, const std::string& I) {
    const logx::Field user = logx::Str("user", sub_);
    cfapi::CfProtectedHandle h;
    cfapi::HRESULT hr =
        cfapi::CfOpenFileWithOplock(D, cfapi::CF_OPEN_FILE_FLAG_EXCLUSIVE | cfapi::CF_OPEN_FILE_FLAG_WRITE_ACCESS, h);
    if (hr != cfapi::kHrOk) {
      log_.Warn("Unable to open file", {user, logx::Str("relative_path", I), logx::Str("os_path", D),
                                        logx::Err(cfapi::CfOpenFileWithOplockHResultToError(hr))});
      return;
    }
    if (!cfapi::CfSetInSyncState(h, cfapi::CF_IN_SYNC_STATE_IN_SYNC, cfapi::CF_SET_IN_SYNC_FLAG_NONE)) return;
    if (auto err = cfapi::CfConvertToPlaceholder(h, I, cfapi::CF_CONVERT_FLAG_MARK_IN_SYNC | cfapi::CF_CONVERT_FLAG_ALWAYS_FULL)) {
      log_.Warn("Unable to convert file to placeholder",
                {user, logx::Str("relative_path", I), logx::Str("os_path", D), logx::Err(err)});
    }
  }

  const logx::Logger log_;
  const ChildLookup lookup_;
  std::string userPath_;
  const std::string sub_;
  mutable std::mutex mu_;
  // Weak: the updater holds these rules, the session holds both.
  std::weak_ptr<shell::Handle> shell_;
};

}  // namespace

std::string DesktopIniSharesItem(std::string_view displayName) {
  std::string out =
      "[.ShellClassInfo]\r\nIconResource=C:\\WINDOWS\\System32\\SHELL32.dll,275\r\nLocalizedResourceName=";
  out.append(displayName);
  out.append("\r\n");
  return out;
}

errx::Error ValidateRPath(std::string_view rpath) {
  if (rpath.empty() || rpath == "/") return {};
  if (rpath[0] != '/') return Refused("no leading \"/\"");
  auto units = UTF16Units(rpath);
  if (!units) return units.error();
  if (*units > kMaxPathUnits) return Refused("path longer than 32767 characters");
  size_t start = 1;
  for (;;) {
    size_t end = rpath.find('/', start);
    if (end == std::string_view::npos) end = rpath.size();
    if (auto err = ValidateName(rpath.substr(start, end - start))) return err;
    if (end == rpath.size()) return {};
    start = end + 1;
  }
}

errx::Result<std::string> EncodeUTF16LE(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp;
    if (!NextCodePoint(utf8, i, cp)) return errx::Error::New("malformed UTF-8");
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::shared_ptr<Handle> New(logx::Logger log, ChildLookup lookup, std::string userPath, std::string sub) {
  return std::make_shared<handle>(std::move(log), std::move(lookup), std::move(userPath), std::move(sub));
}

std::shared_ptr<Handle> New(logx::Logger log, std::shared_ptr<remotefs::Handle> rfs, std::string userPath,
                            std::string sub) {
  ChildLookup lookup;
  if (rfs) {
    lookup = [rfs](std::string_view rpath) { return rfs->GetChild(rpath); };
  }
  return New(std::move(log), std::move(lookup), std::move(userPath), std::move(sub));
}

}  // namespace pathx
