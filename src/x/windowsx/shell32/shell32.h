// The few shell calls behind Explorer's transfer status and progress of an
// item. Windows: the shell's property system through COM (shell32_win32.cpp;
// the calling thread must have initialised COM). Linux stand-in: the property store of an item is a set of extended
// attributes on it ("user.vantry.shell.status" holds the transfer status and
// "user.vantry.shell.progress" the progress as "completed/total", both in
// decimal), written on Commit; change notifications do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "x/errx/errx.h"

namespace shell32 {

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
  bool operator==(const GUID&) const = default;
  auto operator<=>(const GUID&) const = default;
};
static_assert(sizeof(GUID) == 16);

struct PropertyKey {
  GUID fmtid;
  uint32_t pid;
  bool operator==(const PropertyKey&) const = default;
  auto operator<=>(const PropertyKey&) const = default;
};

inline constexpr GUID iid_IShellItem2 = {0x7e9fb0d3, 0x919f, 0x4307, {0xab, 0x2e, 0x9b, 0x18, 0x60, 0x31, 0x0c, 0x93}};
inline constexpr GUID iid_IPropertyStore = {0x886d8eeb, 0x8cf2, 0x4446, {0x8d, 0x02, 0xcd, 0xba, 0x1d, 0xbd, 0xcf, 0x99}};
inline constexpr PropertyKey pkey_SyncTransferStatus = {
    {0xFCEFF153, 0xE839, 0x4CF3, {0xA9, 0xE7, 0xEA, 0x22, 0x83, 0x20, 0x94, 0xB8}}, 103};
inline constexpr PropertyKey pkey_StorageProviderTransferProgress = {
    {0xE77E90DF, 0x6271, 0x4F5B, {0x83, 0x4F, 0x2D, 0xD1, 0xF2, 0x45, 0xDD, 0xA4}}, 4};

inline constexpr uint16_t VT_EMPTY = 0;
inline constexpr uint16_t VT_UI4 = 19;
inline constexpr uint16_t VT_UI8 = 21;
inline constexpr uint16_t VT_VECTOR = 0x1000;

inline constexpr uint32_t GPS_READWRITE = 0x2;
inline constexpr uint32_t GPS_VOLATILEPROPERTIESONLY = 0x1000;
inline constexpr uint32_t SHCNE_UPDATEITEM = 0x2000;
inline constexpr uint32_t SHCNE_UPDATEDIR = 0x1000;
inline constexpr uint32_t SHCNF_PATH = 0x5;
inline constexpr uint32_t SHCNF_FLUSHNOWAIT = 0x3000;

// PROPVARIANT: the variant type, three reserved words, the value area.
struct PropVariant {
  uint16_t vt = VT_EMPTY;
  uint16_t wReserved1 = 0, wReserved2 = 0, wReserved3 = 0;
  union {
    uint32_t ulVal;
    uint64_t uhVal;
    struct {
      uint32_t cElems;
      uint64_t* pElems;
    } cauh;
    uint8_t raw[16];
  };
  PropVariant() : raw{} {}
};
static_assert(sizeof(PropVariant) == 24);

inline constexpr char XattrStatus[] = "user.vantry.shell.status";
inline constexpr char XattrProgress[] = "user.vantry.shell.progress";

class IPropertyStore {
 public:
  IPropertyStore() = default;
  errx::Error SetValue(const PropVariant& v, const PropertyKey& key);
  errx::Error Commit();
  // "BUG: release of IPropertyStore returned %#x\n" when the count does not
  // drop to zero.
  errx::Error Release();

 private:
  friend class IShellItem2;
  std::string path_;
#ifdef _WIN32
  void* com_ = nullptr;  // ::IPropertyStore*
#else
  std::map<PropertyKey, std::string> pending_;  // attribute text per key
  uint32_t refs_ = 0;
#endif
};

class IShellItem2 {
 public:
  IShellItem2() = default;
  // "Error GetPropertyStore result %#x".
  errx::Result<IPropertyStore> GetPropertyStore(uint32_t flags);
  // "BUG: release of IShellItem2 returned %#x\n".
  errx::Error Release();
  const std::string& Path() const { return path_; }

 private:
  friend errx::Result<IShellItem2> SHCreateShellItem2FromParsingName(const std::string& path);
  std::string path_;
#ifdef _WIN32
  void* com_ = nullptr;  // ::IShellItem2*
#else
  uint32_t refs_ = 0;
#endif
};

// "Error SHCreateItemFromParsingName result %#x" (0x80070002 for a missing item).
errx::Result<IShellItem2> SHCreateShellItem2FromParsingName(const std::string& path);
// "Error InitPropVariantFromUInt64Vector result %#x".
errx::Result<PropVariant> InitPropVariantFromUInt64Vector(std::span<const uint64_t> values);
// "Error PropVarianClear result %#x".
errx::Error PropvariantClear(PropVariant& v);
// Fails only when a text cannot be passed (it holds a NUL).
errx::Error ShChangeNotify(uint32_t event, uint32_t flags, const std::string* item1,
                           const std::string* item2);

// Readers of what Commit stored (tests, diagnostics): the item's property
// store on Windows, the attributes on Linux.
errx::Result<std::optional<uint32_t>> ReadTransferStatus(const std::string& path);
errx::Result<std::optional<std::pair<uint64_t, uint64_t>>> ReadTransferProgress(const std::string& path);
// Observes change notifications (tests); pass nullptr to stop.
void SetChangeNotifyHook(std::function<void(uint32_t event, uint32_t flags, const std::string& item)> hook);

}  // namespace shell32
