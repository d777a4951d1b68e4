// The registry as the platform layer uses it: keys opened below a predefined
// root, string/expand-string/DWORD values, enumeration and deletion, with the
// Windows access rights and error values. On Linux it is served by a hive file
// (see hive.cpp); the Win32 side wraps the Reg* calls behind the same classes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "x/errx/errx.h"

namespace windowsx {

// Predefined roots, with their HKEY values.
enum class RootKey : uint32_t { CurrentUser = 0x80000001, LocalMachine = 0x80000002 };
// "HKCU" / "HKLM".
std::string_view RootShortName(RootKey root);

inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

enum RegType : uint32_t { REG_SZ = 1, REG_EXPAND_SZ = 2, REG_DWORD = 4 };

struct RegValue {
  std::string name;
  RegType type = REG_SZ;
  std::string text;     // REG_SZ, REG_EXPAND_SZ
  uint32_t dword = 0;   // REG_DWORD
  bool operator==(const RegValue&) const = default;
};

// An open key; closed when destroyed. Paths below a key are backslash
// separated, like RegOpenKeyEx/RegCreateKeyEx take them; names compare
// without regard to letter case and keep the case they were created with.
class Key {
 public:
  virtual ~Key() = default;

  // RegOpenKeyEx: ErrFileNotFound() when a key of the path is missing.
  virtual errx::Result<std::unique_ptr<Key>> OpenKey(std::string_view path, uint32_t access) = 0;
  // RegCreateKeyEx: opens the key, creating the missing ones of the path.
  virtual errx::Result<std::unique_ptr<Key>> CreateKey(std::string_view path, uint32_t access) = 0;

  // RegSetValueEx; an empty name is the key's default value. Needs KEY_SET_VALUE.
  virtual errx::Error SetValue(const RegValue& v) = 0;
  // RegQueryValueEx; ErrFileNotFound() when absent. Needs KEY_QUERY_VALUE.
  virtual errx::Result<RegValue> GetValue(std::string_view name) = 0;
  // RegDeleteValue; ErrFileNotFound() when absent. Needs KEY_SET_VALUE.
  virtual errx::Error DeleteValue(std::string_view name) = 0;
  // Up to n value names / subkey names (RegEnumValue / RegEnumKeyEx), in
  // the key's order.
  virtual errx::Result<std::vector<std::string>> ReadValueNames(int n) = 0;
  virtual errx::Result<std::vector<std::string>> ReadSubKeyNames(int n) = 0;
  // RegDeleteKey: deletes the subkey `path` (this key itself when empty); a
  // key that still has subkeys is refused with ErrAccessDenied().
  virtual errx::Error DeleteKey(std::string_view path) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // A handle on a predefined root.
  virtual errx::Result<std::unique_ptr<Key>> Root(RootKey root) = 0;
};

// The registry of this machine. On Linux: the hive file named by the
// environment variable VANTRY_REGISTRY_HIVE, else
// $XDG_CONFIG_HOME/vantry-desktop/registry.json (~/.config when unset).
Registry& SystemRegistry();
// The hive file stand-in on the given file (created when first written).
std::shared_ptr<Registry> OpenHive(std::string path);

// Opens each key of `path` below `root` in turn, creating missing ones, the
// intermediate keys with KEY_READ and the last with `access`, then sets the
// value. Every key opened is closed on return.
errx::Error ensureRegistryString(Registry& reg, RootKey root, const std::vector<std::string>& path,
                                 uint32_t access, std::string_view name, std::string_view value);
errx::Error ensureRegistryExpandString(Registry& reg, RootKey root,
                                       const std::vector<std::string>& path, uint32_t access,
                                       std::string_view name, std::string_view value);
errx::Error ensureRegistryDWord(Registry& reg, RootKey root, const std::vector<std::string>& path,
                                uint32_t access, std::string_view name, uint32_t value);
// Opens root\path with KEY_ALL_ACCESS and deletes it with deleteRegistryKey.
errx::Error deleteRegitryKeyRecursively(Registry& reg, RootKey root, std::string_view path);
// Deletes the key's values, then its subkeys recursively, then the key
// itself; at most 1000 value and 1000 subkey names are read per key.
errx::Error deleteRegistryKey(Key& key);

}  // namespace windowsx
