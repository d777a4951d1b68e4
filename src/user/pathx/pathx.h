// The account's authority on paths: converts between account paths (RPath,
// "/"-separated with a leading "/") and OS paths under the account's folder,
// says which paths take part in synchronisation, and keeps Explorer's look
// of the three top-level folders and of every share entry through their
// desktop.ini files.
//
// No RPath converts to an OS path outside the account's folder, whatever
// the service or a peer sends: an RPath with an empty, "." or ".." element,
// a backslash, a control character, a name Windows cannot hold (reserved
// characters, a device name, a trailing dot or space, more than 255 UTF-16
// units) or malformed UTF-8 is refused with an error and a log line, and
// such paths are skipped by the sync.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "remotefs/remotefs.h"
#include "user/shell/shell.h"
#include "x/errx/errx.h"
#include "x/logx/logx.h"

namespace pathx {

inline constexpr std::string_view kHome = "/home";
inline constexpr std::string_view kShares = "/shares";
inline constexpr std::string_view kTrash = "/trash";
inline constexpr std::string_view kLocalConflict = "(Local Conflict)";
inline constexpr std::string_view kDesktopIni = "desktop.ini";

// The desktop.ini texts (UTF-8 here; written as UTF-16LE without a BOM).
inline constexpr std::string_view kDesktopIniHome =
    "[.ShellClassInfo]\r\nIconResource=C:\\WINDOWS\\System32\\SHELL32.dll,1\r\n"
    "LocalizedResourceName=Mes dossiers\r\n";
inline constexpr std::string_view kDesktopIniTrash =
    "[.ShellClassInfo]\r\nIconResource=C:\\WINDOWS\\System32\\SHELL32.dll,32\r\n"
    "LocalizedResourceName=El\xC3\xA9ments supprim\xC3\xA9s\r\n";
inline constexpr std::string_view kDesktopIniShares =
    "[.ShellClassInfo]\r\nIconResource=C:\\WINDOWS\\System32\\SHELL32.dll,275\r\n"
    "LocalizedResourceName=Partag\xC3\xA9s avec moi\r\n";
// The share entry's text with its display name after the last "=".
std::string DesktopIniSharesItem(std::string_view displayName);

// Nothing when rpath is "/" (or empty, the root too) or a path of names
// Windows can hold; otherwise the reason it is refused.
errx::Error ValidateRPath(std::string_view rpath);

// UTF-8 to UTF-16 little-endian bytes, without a byte-order mark.
errx::Result<std::string> EncodeUTF16LE(std::string_view utf8);

class Handle : public shell::PathRules {
 public:
  // "/" (or the empty text) gives the account's folder itself.
  errx::Result<std::string> RPathToOsPath(std::string_view rpath) const override = 0;
  // The account's folder itself gives the empty text; a path outside it is
  // refused (never mistaken for an account path).
  virtual errx::Result<std::string> OsPathToRPath(std::string_view osPath) const = 0;
  // True for paths outside "/home", "/shares" and "/trash" (plain text
  // prefixes, so "/homework" counts as inside), for conflict copies, and for
  // paths ValidateRPath refuses.
  virtual bool SkipPath(std::string_view rpath) const = 0;
  // The last element is exactly "desktop.ini".
  virtual bool IgnoreDecisionActionPath(std::string_view rpath) const = 0;
  virtual bool InHome(std::string_view rpath) const = 0;
  virtual bool InTrash(std::string_view rpath) const = 0;
  virtual bool InShares(std::string_view rpath) const = 0;
  virtual const std::string& GetUserPath() const = 0;
  // Writes the desktop.ini the path calls for, if any; failures are logged.
  virtual void HandleItem(std::string_view rpath) = 0;
  // Completes the rules once the account's shell status updater exists.
  virtual void SetShell(std::shared_ptr<shell::Handle> shell) = 0;
};

// What HandleItem needs of the remote tree cache: a share entry's record.
using ChildLookup = std::function<errx::Result<api::FolderChild>(std::string_view rpath)>;

std::shared_ptr<Handle> New(logx::Logger log, std::shared_ptr<remotefs::Handle> rfs,
                            std::string userPath, std::string sub);
// As above with the share lookup given directly (tests, tools).
std::shared_ptr<Handle> New(logx::Logger log, ChildLookup lookup, std::string userPath,
                            std::string sub);

}  // namespace pathx
