// The registry hive file of the Linux stand-in: read the file the input
// makes, walk the keys the program uses, write it back and read it again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "x/windowsx/registry/registry.h"

namespace {

std::string hivePath() {
  static const std::string path = [] {
    char dir[] = "/tmp/vantry-fuzz-hive.XXXXXX";
    if (mkdtemp(dir) == nullptr) __builtin_trap();
    return std::string(dir) + "/registry.json";
  }();
  return path;
}

void walk(windowsx::Key& key, int depth) {
  if (auto names = key.ReadValueNames(16)) {
    for (const auto& n : *names) (void)key.GetValue(n);
  }
  if (depth == 0) return;
  if (auto subs = key.ReadSubKeyNames(16)) {
    for (const auto& s : *subs) {
      if (auto sub = key.OpenKey(s, windowsx::KEY_READ)) walk(**sub, depth - 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = hivePath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto hive = windowsx::OpenHive(path);
  for (auto root : {windowsx::RootKey::CurrentUser, windowsx::RootKey::LocalMachine}) {
    auto key = hive->Root(root);
    if (!key) continue;
    walk(**key, 3);
    if (auto k = (*key)->CreateKey("Software\\Vantry", windowsx::KEY_ALL_ACCESS)) {
      windowsx::RegValue v;
      v.name = "fuzz";
      v.type = windowsx::REG_DWORD;
      v.dword = 1;
      (void)(*k)->SetValue(v);
    }
  }
  return 0;
}
