/*
 * Convenience operations on the Registry and Key interfaces. The three ensure functions wrap a
 * name and value into a RegValue and hand it to ensureValue, which walks the path creating missing
 * keys and sets the value on the last one. The deletion pair opens a key with full access and
 * empties it depth first, since DeleteKey refuses a key that still has subkeys.
 */
#include "x/windowsx/registry/registry.h"
#include "x/windowsx/sys/sys.h"

namespace windowsx {

std::string_view RootShortName(RootKey root) {
  return root == RootKey::LocalMachine ? "HKLM" : "HKCU";
}

namespace {

errx::Error ensureValue(Registry& reg, RootKey root, const std::vector<std::string>& path,
                        uint32_t access, const RegValue& v) {
  auto cur = reg.Root(root);
  if (!cur) return cur.error();
  std::unique_ptr<Key> key = std::move(*cur);
  for (size_t i = 0; i < path.size(); ++i) {
    // Only the last key needs the caller's access; the ones above are opened just to reach it.
    auto next = key->CreateKey(path[i], i + 1 == path.size() ? access : KEY_READ);
    if (!next) return next.error();
    key = std::move(*next);  // the previous key is closed here
  }
  return key->SetValue(v);
}

}  // namespace

errx::Error ensureRegistryString(Registry& reg, RootKey root, const std::vector<std::string>& path,
                                 uint32_t access, std::string_view name, std::string_view value) {
  // The field the type does not use is left empty: empty text for DWORDs, a dword of 0 for
  // strings.
  return ensureValue(reg, root, path, access, RegValue{std::string(name), REG_SZ, std::string(value), 0});
}

errx::Error ensureRegistryExpandString(Registry& reg, RootKey root,
                                       const std::vector<std::string>& path, uint32_t access,
                                       std::string_view name, std::string_view value) {
  return ensureValue(reg, root, path, access,
                     RegValue{std::string(name), REG_EXPAND_SZ, std::string(value), 0});
}

errx::Error ensureRegistryDWord(Registry& reg, RootKey root, const std::vector<std::string>& path,
                                uint32_t access, std::string_view name, uint32_t value) {
  return ensureValue(reg, root, path, access, RegValue{std::string(name), REG_DWORD, {}, value});
}

errx::Error deleteRegitryKeyRecursively(Registry& reg, RootKey root, std::string_view path) {
  auto r = reg.Root(root);
  if (!r) return r.error();
  auto key = (*r)->OpenKey(path, KEY_ALL_ACCESS);
  if (!key) return key.error();
  return deleteRegistryKey(**key);
}

errx::Error deleteRegistryKey(Key& key) {
  constexpr int kMaxNames = 1000;
  auto values = key.ReadValueNames(kMaxNames);
  if (!values) return values.error();
  for (auto& name : *values) {
    if (auto err = key.DeleteValue(name)) return err;
  }
  auto subkeys = key.ReadSubKeyNames(kMaxNames);
  if (!subkeys) return subkeys.error();
  for (auto& name : *subkeys) {
    auto sub = key.OpenKey(name, KEY_ALL_ACCESS);
    if (!sub) return sub.error();
    if (auto err = deleteRegistryKey(**sub)) return err;
  }
  // An empty path deletes the key itself, which by now has no values or subkeys.
  return key.DeleteKey("");
}

}  // namespace windowsx
