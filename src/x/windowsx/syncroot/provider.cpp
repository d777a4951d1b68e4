#include <cctype>

#include "x/windowsx/sys/sys.h"
#include "x/windowsx/syncroot/syncroot.h"

namespace windowsx {
namespace {

const std::vector<std::string> kSyncRootManager = {"Software", "Microsoft", "Windows", "CurrentVersion",
                                                   "Explorer", "SyncRootManager"};
const std::vector<std::string> kCLSID = {"Software", "Classes", "CLSID"};
const std::vector<std::string> kDesktopNamespace = {"Software", "Microsoft", "Windows", "CurrentVersion",
                                                    "Explorer", "Desktop", "Namespace"};
const std::vector<std::string> kNewStartPanel = {"Software", "Microsoft", "Windows", "CurrentVersion",
                                                 "Explorer", "HideDesktopIcons", "NewStartPanel"};
constexpr char kFolderShellObject[] = "{0E5AAE11-A475-4c5b-AB00-C66DE400274E}";
constexpr char kShell32[] = "%systemroot%\\system32\\shell32.dll";

std::vector<std::string> Plus(std::vector<std::string> p, std::initializer_list<std::string> more) {
  p.insert(p.end(), more);
  return p;
}
std::string JoinKey(const std::vector<std::string>& p) {
  std::string s;
  for (auto& e : p) {
    if (!s.empty()) s += '\\';
    s += e;
  }
  return s;
}

Registry& Reg(const ProviderEnv& env) { return env.registry ? *env.registry : SystemRegistry(); }
errx::Result<std::string> UserSID(const ProviderEnv& env) { return env.userSID ? env.userSID() : CurrentUserSID(); }
errx::Result<std::string> ExePath(const ProviderEnv& env) {
  return env.executablePath ? env.executablePath() : ExecutablePath();
}

// "HKCU\<path>:<platform text>".
errx::Error DeleteError(RootKey root, const std::string& path, const errx::Error& err) {
  return errx::Error::WithCause(err, std::string(RootShortName(root)) + "\\" + path + ":" + err.Text());
}

}  // namespace

errx::Result<std::string> AccountIdForRegistry(std::string_view id) {
  static const int groups[] = {8, 4, 4, 4, 12};
  std::string up;
  size_t pos = 0;
  bool ok = true;
  for (int g = 0; g < 5 && ok; ++g) {
    if (g) {
      ok = pos < id.size() && id[pos] == '-';
      up += '-';
      ++pos;
    }
    for (int i = 0; i < groups[g] && ok; ++i, ++pos) {
      ok = pos < id.size() && std::isxdigit(static_cast<unsigned char>(id[pos]));
      if (ok) up += static_cast<char>(std::toupper(static_cast<unsigned char>(id[pos])));
    }
  }
  if (!ok || pos != id.size()) return errx::Error::New("invalid account id: \"" + std::string(id) + "\"");
  return up;
}

std::string SyncRootID(std::string_view sid, std::string_view id) {
  return std::string(ProviderName) + "!" + std::string(sid) + "!" + std::string(id);
}

errx::Error CreateUserCloudProvider(std::string_view accountId, std::string_view targetPath,
                                    const ProviderEnv& env) {
  auto id = AccountIdForRegistry(accountId);
  if (!id) return id.error();
  auto exe = ExePath(env);
  if (!exe) return exe.error();
  auto sid = UserSID(env);
  if (!sid) return sid.error();
  Registry& reg = Reg(env);
  const std::string braced = "{" + *id + "}";
  const std::string rootId = SyncRootID(*sid, *id);
  const std::string icon = *exe + ",0";
  const std::string target(targetPath);
  const auto k1 = Plus(kSyncRootManager, {rootId});
  const auto k2 = Plus(kCLSID, {braced});
  const auto k3 = Plus(kDesktopNamespace, {braced});
  constexpr RootKey LM = RootKey::LocalMachine, CU = RootKey::CurrentUser;
  constexpr uint32_t A = KEY_ALL_ACCESS;

  // In this order; the first failure ends it.
  const std::vector<std::function<errx::Error()>> steps = {
      [&] { return ensureRegistryString(reg, LM, k1, A, "DisplayNameResource", ProviderName); },
      [&] { return ensureRegistryDWord(reg, LM, k1, A, "Flags", 34); },
      [&] { return ensureRegistryString(reg, LM, k1, A, "IconResource", icon); },
      [&] { return ensureRegistryString(reg, LM, Plus(k1, {"UserSyncRoots"}), A, *sid, target); },
      [&] { return ensureRegistryString(reg, CU, k2, A, "", ProviderName); },
      [&] { return ensureRegistryDWord(reg, CU, k2, A, "SortOrderIndex", 66); },
      [&] { return ensureRegistryDWord(reg, CU, k2, A, "System.IsPinnedToNamespaceTree", 1); },
      [&] { return ensureRegistryExpandString(reg, CU, Plus(k2, {"DefaultIcon"}), A, "", icon); },
      [&] { return ensureRegistryExpandString(reg, CU, Plus(k2, {"InProcServer32"}), A, "", kShell32); },
      [&] { return ensureRegistryString(reg, CU, Plus(k2, {"Instance"}), A, "CLSID", kFolderShellObject); },
      [&] { return ensureRegistryDWord(reg, CU, Plus(k2, {"Instance", "InitPropertyBag"}), A, "Attributes", 17); },
      [&] {
        return ensureRegistryExpandString(reg, CU, Plus(k2, {"Instance", "InitPropertyBag"}), A,
                                          "TargetFolderPath", target);
      },
      [&] { return ensureRegistryDWord(reg, CU, Plus(k2, {"ShellFolder"}), A, "Attributes", 0xF080004D); },
      [&] { return ensureRegistryDWord(reg, CU, Plus(k2, {"ShellFolder"}), A, "FolderValueFlags", 40); },
      [&] { return ensureRegistryString(reg, CU, k3, A, "", rootId); },
      [&] { return ensureRegistryDWord(reg, CU, kNewStartPanel, A, braced, 1); },
  };
  for (auto& step : steps) {
    if (auto err = step()) return err;
  }
  return {};
}

std::vector<errx::Error> DeleteUserCloudProvider(std::string_view accountId, const ProviderEnv& env) {
  std::vector<errx::Error> errs;
  auto id = AccountIdForRegistry(accountId);
  if (!id) return {id.error()};
  Registry& reg = Reg(env);
  const std::string braced = "{" + *id + "}";

  auto deleteTree = [&](RootKey root, const std::vector<std::string>& path) {
    const std::string p = JoinKey(path);
    auto err = deleteRegitryKeyRecursively(reg, root, p);
    if (err && !err.Is(ErrFileNotFound())) errs.push_back(DeleteError(root, p, err));
  };

  if (auto sid = UserSID(env); !sid) {
    errs.push_back(sid.error());
  } else {
    deleteTree(RootKey::LocalMachine, Plus(kSyncRootManager, {SyncRootID(*sid, *id)}));
  }
  deleteTree(RootKey::CurrentUser, Plus(kCLSID, {braced}));
  deleteTree(RootKey::CurrentUser, Plus(kDesktopNamespace, {braced}));

  const std::string panel = JoinKey(kNewStartPanel);
  errx::Error err;
  if (auto root = reg.Root(RootKey::CurrentUser); !root) {
    err = root.error();
  } else if (auto key = (*root)->OpenKey(panel, KEY_ALL_ACCESS); !key) {
    err = key.error();
  } else {
    err = (*key)->DeleteValue(braced);
  }
  if (err && !err.Is(ErrFileNotFound())) errs.push_back(DeleteError(RootKey::CurrentUser, panel, err));
  return errs;
}

}  // namespace windowsx
