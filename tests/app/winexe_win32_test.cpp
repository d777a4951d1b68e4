// The Windows executables as Windows sees them: subsystem, icon, version
// information and manifest read back from the files with the system's own
// calls, and the desktop program's output when started from a console.
// Pseudo consoles came with Windows 10 1809.
#define NTDDI_VERSION 0x0A000006
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "x/windowsx/support/wine.h"

namespace {

// The build names the executables by their path on the build machine; under
// Wine that is a Unix path, which drive Z: maps.
std::wstring ExePath(const char* built) {
  std::string p = built;
  if (!p.empty() && p[0] == '/') {
    for (auto& c : p) c = c == '/' ? '\\' : c;
    p = "Z:" + p;
  }
  return std::wstring(p.begin(), p.end());
}

const std::wstring kDesktop = ExePath(VANTRY_DESKTOP_EXE);
const std::wstring kCtl = ExePath(VANTRYCTL_EXE);

std::string Narrow(const std::wstring& w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// IMAGE_OPTIONAL_HEADER's Subsystem, read from the file.
int Subsystem(const std::wstring& exe) {
  std::ifstream f(std::filesystem::path(exe), std::ios::binary);
  std::vector<char> head(4096);
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  auto u16 = [&](size_t at) {
    return static_cast<int>(static_cast<uint8_t>(head[at]) | static_cast<uint8_t>(head[at + 1]) << 8);
  };
  if (f.gcount() < 512 || head[0] != 'M' || head[1] != 'Z') return -1;
  size_t pe = static_cast<size_t>(u16(0x3c));
  if (pe + 24 + 70 > static_cast<size_t>(f.gcount()) || std::memcmp(&head[pe], "PE\0\0", 4) != 0) return -1;
  // The optional header follows the 4-byte signature and the 20-byte file
  // header; Subsystem sits at 68 in both PE32 and PE32+.
  return u16(pe + 24 + 68);
}

struct Ran {
  DWORD exit = 0;
  std::string out, err;
};

// Reads a pipe to its end on a thread of its own.
class Drain {
 public:
  explicit Drain(HANDLE h) : h_(h), t_([this] {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(h_, buf, sizeof buf, &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> l(mu_);
      text_.append(buf, n);
      grew_.notify_all();
    }
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    grew_.notify_all();
  }) {}
  // Whether `needle` came before the pipe's end (or the time-out).
  bool WaitFor(const std::string& needle, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    return grew_.wait_for(l, timeout, [&] { return ended_ || text_.find(needle) != std::string::npos; }) &&
           text_.find(needle) != std::string::npos;
  }
  std::string Take() {
    t_.join();
    ::CloseHandle(h_);
    return text_;
  }

 private:
  HANDLE h_;
  std::mutex mu_;
  std::condition_variable grew_;
  bool ended_ = false;
  std::string text_;
  std::thread t_;
};

// Runs `cmd` with its output and error on pipes; `env` (a Unicode
// environment block) replaces the environment when given. `meanwhile` runs
// while the child does, with its process and error output.
Ran RunChild(const std::wstring& cmd, const std::wstring* env = nullptr,
             const std::function<void(HANDLE process, Drain& err)>& meanwhile = nullptr) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE outR, outW, errR, errW;
  EXPECT_TRUE(::CreatePipe(&outR, &outW, &sa, 0));
  EXPECT_TRUE(::CreatePipe(&errR, &errW, &sa, 0));
  ::SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = outW;
  si.hStdError = errW;
  PROCESS_INFORMATION pi{};
  std::wstring line = cmd;
  BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                             env ? CREATE_UNICODE_ENVIRONMENT : 0,
                             env ? const_cast<wchar_t*>(env->c_str()) : nullptr, nullptr, &si, &pi);
  ::CloseHandle(outW);
  ::CloseHandle(errW);
  Drain out(outR), err(errR);
  Ran r;
  if (!ok) {
    ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
  } else {
    if (meanwhile) meanwhile(pi.hProcess, err);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::GetExitCodeProcess(pi.hProcess, &r.exit);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  r.out = out.Take();
  r.err = err.Take();
  return r;
}

std::wstring Quoted(const std::wstring& exe) { return L"\"" + exe + L"\""; }

// "vantry-desktop v1.1.5\n" -> "v1.1.5"
std::string PrintedVersion() {
  Ran r = RunChild(Quoted(kDesktop) + L" -version");
  EXPECT_EQ(r.exit, 0u);
  const std::string prefix = "vantry-desktop ";
  EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  std::string v = r.out.substr(std::min(prefix.size(), r.out.size()));
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

class Image {
 public:
  explicit Image(const std::wstring& exe)
      : m_(::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Image() {
    if (m_) ::FreeLibrary(m_);
  }
  explicit operator bool() const { return m_ != nullptr; }
  // The bytes of one resource; empty when there is none.
  std::string Resource(LPCWSTR type, LPCWSTR name) const {
    HRSRC r = ::FindResourceW(m_, name, type);
    if (!r) return {};
    HGLOBAL g = ::LoadResource(m_, r);
    auto* p = static_cast<const char*>(::LockResource(g));
    return p ? std::string(p, ::SizeofResource(m_, r)) : std::string();
  }
  std::vector<std::wstring> Names(LPCWSTR type) const {
    std::vector<std::wstring> names;
    ::EnumResourceNamesW(
        m_, type,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list) -> BOOL {
          auto* v = reinterpret_cast<std::vector<std::wstring>*>(list);
          v->push_back(IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<uintptr_t>(name)) : name);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&names));
    return names;
  }

 private:
  HMODULE m_;
};

struct Pixel {
  int r, g, b, a;
};

// The icon Windows picks from the group for `size`, drawn into a top-down
// 32-bit bitmap of that size.
std::vector<Pixel> IconPixels(const Image& img, const std::string& group, int size) {
  std::vector<Pixel> px;
  int id = ::LookupIconIdFromDirectoryEx(
      reinterpret_cast<PBYTE>(const_cast<char*>(group.data())), TRUE, size, size, LR_DEFAULTCOLOR);
  std::string bits = img.Resource(RT_ICON, MAKEINTRESOURCEW(id));
  if (id == 0 || bits.empty()) return px;
  HICON icon = ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(bits.data()), static_cast<DWORD>(bits.size()),
                                          TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
  if (!icon) return px;
  ICONINFO info{};
  if (::GetIconInfo(icon, &info)) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = size;
    bi.bmiHeader.biHeight = -size;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<uint32_t> raw(static_cast<size_t>(size * size));
    HDC dc = ::GetDC(nullptr);
    BITMAP bm{};
    ::GetObjectW(info.hbmColor, sizeof bm, &bm);
    if (bm.bmWidth == size && bm.bmHeight == size &&
        ::GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(size), raw.data(), &bi, DIB_RGB_COLORS) == size) {
      for (uint32_t v : raw) {
        px.push_back({int(v >> 16 & 0xff), int(v >> 8 & 0xff), int(v & 0xff), int(v >> 24)});
      }
    }
    ::ReleaseDC(nullptr, dc);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
  }
  ::DestroyIcon(icon);
  return px;
}

struct ExeCase {
  const wchar_t* name;
  const std::wstring* path;
  int subsystem;  // IMAGE_SUBSYSTEM_WINDOWS_GUI 2, _CUI 3
  bool gui;
};

const ExeCase kExes[] = {
    {L"vantry-desktop", &kDesktop, IMAGE_SUBSYSTEM_WINDOWS_GUI, true},
    {L"vantryctl", &kCtl, IMAGE_SUBSYSTEM_WINDOWS_CUI, false},
};

// The desktop program opens no console window at start; the companion is a
// terminal's program.
TEST(WindowsExecutable, Subsystem) {
  for (const auto& c : kExes) {
    SCOPED_TRACE(Narrow(c.name));
    EXPECT_EQ(Subsystem(*c.path), c.subsystem);
  }
}

// The navigation pane and the sync roots show "<exe>,0": the first icon
// group, which must carry every size Explorer and the taskbar ask for, drawn
// the right way up with a transparent outside.
TEST(WindowsExecutable, IconAtIndexZero) {
  for (const auto& c : kExes) {
    SCOPED_TRACE(Narrow(c.name));
    EXPECT_EQ(::ExtractIconExW(c.path->c_str(), -1, nullptr, nullptr, 0), 1u);
    HICON large = nullptr, small = nullptr;
    EXPECT_EQ(::ExtractIconExW(c.path->c_str(), 0, &large, &small, 1), 2u);
    EXPECT_NE(large, nullptr);
    EXPECT_NE(small, nullptr);
    if (large) ::DestroyIcon(large);
    if (small) ::DestroyIcon(small);

    Image img(*c.path);
    ASSERT_TRUE(img);
    EXPECT_EQ(img.Names(RT_GROUP_ICON), std::vector<std::wstring>{L"#1"});
    std::string group = img.Resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
    ASSERT_GE(group.size(), 6u);
    // GRPICONDIR: reserved, type 1, count; then 14-byte entries, width first
    // (0 stands for 256).
    size_t count = static_cast<uint8_t>(group[4]) | static_cast<uint8_t>(group[5]) << 8;
    ASSERT_EQ(group.size(), 6 + 14 * count);
    std::vector<int> sizes;
    for (size_t i = 0; i < count; ++i) {
      int w = static_cast<uint8_t>(group[6 + 14 * i]);
      sizes.push_back(w == 0 ? 256 : w);
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

    for (int size : sizes) {
      SCOPED_TRACE(size);
      auto px = IconPixels(img, group, size);
      ASSERT_EQ(px.size(), static_cast<size_t>(size * size)) << "Windows could not read the image";
      auto at = [&](int x, int y) { return px[static_cast<size_t>(y * size + x)]; };
      EXPECT_EQ(at(0, 0).a, 0) << "rounded corner";
      EXPECT_EQ(at(size / 2, size / 2).a, 255);
      // The background's gradient is lighter at the top.
      Pixel top = at(size / 2, size / 10), bottom = at(size / 2, size - 1 - size / 10);
      EXPECT_EQ(top.a, 255);
      EXPECT_GT(top.r, bottom.r) << "upside down";
    }
  }
}

TEST(WindowsExecutable, VersionIsThePrintedOne) {
  const std::string printed = PrintedVersion();
  ASSERT_EQ(printed.rfind('v', 0), 0u) << printed;
  int major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(printed.c_str(), "v%d.%d.%d", &major, &minor, &patch), 3) << printed;
  for (const auto& c : kExes) {
    SCOPED_TRACE(Narrow(c.name));
    DWORD ignored = 0;
    DWORD n = ::GetFileVersionInfoSizeW(c.path->c_str(), &ignored);
    ASSERT_GT(n, 0u);
    std::vector<char> data(n);
    ASSERT_TRUE(::GetFileVersionInfoW(c.path->c_str(), 0, n, data.data()));
    auto text = [&](const wchar_t* key) {
      wchar_t* v = nullptr;
      UINT len = 0;
      std::wstring q = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
      if (!::VerQueryValueW(data.data(), q.c_str(), reinterpret_cast<void**>(&v), &len) || !v) return std::string();
      return Narrow(std::wstring(v, len && v[len - 1] == 0 ? len - 1 : len));
    };
    EXPECT_EQ(text(L"ProductVersion"), printed);
    EXPECT_EQ(text(L"FileVersion"), printed.substr(1));
    EXPECT_EQ(text(L"ProductName"), "Vantry-Desktop");
    EXPECT_EQ(text(L"OriginalFilename"), Narrow(c.name) + ".exe");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwProductVersionMS, static_cast<DWORD>(major << 16 | minor));
    EXPECT_EQ(fixed->dwProductVersionLS, static_cast<DWORD>(patch << 16));
    EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
    EXPECT_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  }
}

TEST(WindowsExecutable, Manifest) {
  for (const auto& c : kExes) {
    SCOPED_TRACE(Narrow(c.name));
    Image img(*c.path);
    ASSERT_TRUE(img);
    // CREATEPROCESS_MANIFEST_RESOURCE_ID, the one the loader reads.
    std::string m = img.Resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(img.Names(RT_MANIFEST), std::vector<std::wstring>{L"#1"});
    struct Want {
      const char* text;
      bool inGui, inConsole;
    };
    const Want wants[] = {
        {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>", true, true},
        // Windows 10 and 11 share one identifier.
        {"<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>", true, true},
        {"<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
         true, true},
        {"<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>",
         true, false},
        {"name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"", true, false},
    };
    for (const auto& w : wants) {
      EXPECT_EQ(m.find(w.text) != std::string::npos, c.gui ? w.inGui : w.inConsole) << w.text << "\n" << m;
    }
  }
}

// What a terminal's user sees: the desktop program, started from a console
// program with no standard handles (as a terminal starts a GUI program),
// attaches to that console and writes its help there. The console is a
// pseudo console, whose screen comes back on a pipe.
TEST(WindowsExecutable, HelpReachesTheParentConsole) {
  HANDLE inR, inW, outR, outW;
  ASSERT_TRUE(::CreatePipe(&inR, &inW, nullptr, 0));
  ASSERT_TRUE(::CreatePipe(&outR, &outW, nullptr, 0));
  HPCON pc = nullptr;
  HRESULT hr = ::CreatePseudoConsole(COORD{200, 50}, inR, outW, 0, &pc);
  ASSERT_EQ(hr, S_OK);
  ::CloseHandle(inR);
  ::CloseHandle(outW);
  Drain screen(outR);

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  ASSERT_TRUE(::InitializeProcThreadAttributeList(list, 1, 0, &size));
  ASSERT_TRUE(::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, pc, sizeof pc, nullptr,
                                          nullptr));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  std::wstring line = Quoted(ExePath(CONSOLE_PARENT_EXE)) + L" " + Quoted(kDesktop) + L" -h";
  BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT,
                                  nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD exit = 1;
  if (started) {
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::GetExitCodeProcess(pi.hProcess, &exit);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  ::DeleteProcThreadAttributeList(list);
  ::ClosePseudoConsole(pc);
  ::CloseHandle(inW);
  std::string shown = screen.Take();
  ASSERT_TRUE(started) << ::GetLastError();
  EXPECT_EQ(exit, 0u);
  // The screen comes as terminal sequences, runs of blanks as cursor moves:
  // compare without them.
  std::string text;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '\x1b' && i + 1 < shown.size() && shown[i + 1] == '[') {
      i += 2;
      while (i < shown.size() && !(shown[i] >= 0x40 && shown[i] <= 0x7e)) ++i;
    } else if (shown[i] == '\x1b' && i + 1 < shown.size() && shown[i + 1] == ']') {
      while (i < shown.size() && shown[i] != '\a') ++i;
    } else if (!std::isspace(static_cast<unsigned char>(shown[i]))) {
      text += shown[i];
    }
  }
  EXPECT_NE(text.find("Printthishelpandexit"), std::string::npos) << shown;
  EXPECT_NE(text.find("-cpu-profile"), std::string::npos) << shown;
}

// Profiling is not in the Windows build: asking for it is a warning, and the
// program goes on to start. It is stopped once it has started (its home and
// temporary folders are the test's own).
TEST(WindowsExecutable, CpuProfileWarnsAndGoesOn) {
  wchar_t tmpBase[MAX_PATH + 1];
  ASSERT_GT(::GetTempPathW(MAX_PATH + 1, tmpBase), 0u);
  std::filesystem::path dir = std::filesystem::path(tmpBase) / wintest::Unique("vantry-winexe-");
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directories(dir / "home");

  std::wstring env;
  const std::pair<const wchar_t*, std::wstring> overrides[] = {
      {L"TMP", (dir / "tmp").wstring()},
      {L"TEMP", (dir / "tmp").wstring()},
      {L"USERPROFILE", (dir / "home").wstring()},
  };
  for (const auto& [k, v] : overrides) env += std::wstring(k) + L"=" + v + L'\0';
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
    std::wstring kv = p;
    bool replaced = false;
    for (const auto& o : overrides) {
      std::wstring k = std::wstring(o.first) + L"=";
      replaced = replaced || ::CompareStringOrdinal(kv.c_str(), static_cast<int>(k.size()), k.c_str(),
                                                    static_cast<int>(k.size()), TRUE) == CSTR_EQUAL;
    }
    if (!replaced) env += kv + L'\0';
  }
  ::FreeEnvironmentStringsW(block);

  bool started = false, running = false;
  Ran r = RunChild(Quoted(kDesktop) + L" -cpu-profile", &env, [&](HANDLE process, Drain& err) {
    started = err.WaitFor("Starting the APP", std::chrono::seconds(120));
    running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::TerminateProcess(process, 0);
  });
  EXPECT_TRUE(started) << r.err;
  EXPECT_TRUE(running) << "it ended by itself\n" << r.err;
  size_t warn = r.err.find("CPU profiling is not available in this build");
  EXPECT_NE(warn, std::string::npos) << r.err;
  if (warn != std::string::npos) {
    EXPECT_EQ(r.err.find("CPU profiling", warn + 1), std::string::npos) << "one warning only\n" << r.err;
    size_t from = r.err.rfind('\n', warn);
    from = from == std::string::npos ? 0 : from + 1;
    EXPECT_NE(r.err.substr(from, warn - from).find("\tWARN\t"), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.err.find("Error creating cpu profile file"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "tmp" / "vantry-desktop-profile.log"));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
