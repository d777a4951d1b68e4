#include <windows.h>
// windows.h first: the others need its types.
#include <bcrypt.h>
#include <shlobj.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "x/sysx/sysx.h"
#include "x/sysx/wide.h"

namespace sysx {
namespace {

constexpr int64_t kFiletimeUnixEpoch = 116444736000000000;  // 100 ns units

errx::Error Win32Error(std::string_view what, DWORD code) {
  std::string s(what);
  s += ": ";
  s += ErrorText(code);
  return errx::Error::New(std::move(s));
}

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// ---- UTF-16 ----

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string ErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = Narrow(std::wstring_view(buf, n));
    LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (text.empty()) {
    char b[32];
    std::snprintf(b, sizeof b, "Windows error %lu", static_cast<unsigned long>(code));
    text = b;
  }
  return text;
}

int64_t FiletimeToUnixNanos(uint64_t ft) {
  return (static_cast<int64_t>(ft) - kFiletimeUnixEpoch) * 100;
}

// ---- time, random, stack ----

LocalTime ToLocalTime(int64_t unixSeconds) {
  LocalTime out;
  __time64_t t = unixSeconds;
  struct tm tm {};
  if (_localtime64_s(&tm, &t) != 0) return out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  // The zone's offset then: the local calendar time read back as UTC.
  struct tm copy = tm;
  __time64_t asUtc = _mkgmtime64(&copy);
  if (asUtc != -1) out.offsetSeconds = static_cast<int32_t>(asUtc - t);
  return out;
}

errx::Error RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
    NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      char b[64];
      std::snprintf(b, sizeof b, "BCryptGenRandom: NTSTATUS 0x%lx", static_cast<unsigned long>(st));
      return errx::Error::New(b);
    }
    p += chunk;
    n -= chunk;
  }
  return {};
}

// One MD5 provider per process; a hash object duplicates cheaply for Sum().
namespace {
BCRYPT_ALG_HANDLE MD5Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0) h = nullptr;
    return h;
  }();
  return alg;
}
}  // namespace

MD5::MD5() : ctx_(nullptr) { Reset(); }
MD5::~MD5() {
  if (ctx_) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_));
}
void MD5::Reset() {
  if (ctx_) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_));
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!MD5Provider() || BCryptCreateHash(MD5Provider(), &h, nullptr, 0, nullptr, 0, 0) < 0) h = nullptr;
  ctx_ = h;
}
void MD5::Update(const void* data, size_t n) {
  if (!ctx_) return;
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (n > 0) {
    ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(ctx_), p, chunk, 0);
    p += chunk;
    n -= chunk;
  }
}
std::array<uint8_t, 16> MD5::Sum() const {
  std::array<uint8_t, 16> out{};
  BCRYPT_HASH_HANDLE copy = nullptr;
  if (!ctx_ || BCryptDuplicateHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_), &copy, nullptr, 0, 0) < 0) return out;
  BCryptFinishHash(copy, out.data(), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(copy);
  return out;
}

std::array<uint8_t, 32> SHA256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return out;
  BCRYPT_HASH_HANDLE h = nullptr;
  if (BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0) >= 0) {
    BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
    BCryptFinishHash(h, out.data(), static_cast<ULONG>(out.size()), 0);
    BCryptDestroyHash(h);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

std::string StackTrace(int skip) {
  void* frames[48];
  USHORT n = CaptureStackBackTrace(static_cast<DWORD>(skip + 1), 48, frames, nullptr);
  std::string out;
  // Addresses relative to their module: symbolised offline against the
  // program's map, as Windows builds carry no symbols.
  for (USHORT i = 0; i < n; ++i) {
    HMODULE mod = nullptr;
    char line[MAX_PATH + 64];
    wchar_t name[MAX_PATH];
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &mod) &&
        GetModuleFileNameW(mod, name, MAX_PATH)) {
      std::string file = Narrow(name);
      auto slash = file.find_last_of("\\/");
      if (slash != std::string::npos) file.erase(0, slash + 1);
      std::snprintf(line, sizeof line, "\t%s+0x%llx\n", file.c_str(),
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) -
                                                    reinterpret_cast<uintptr_t>(mod)));
    } else {
      std::snprintf(line, sizeof line, "\t0x%llx\n",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i])));
    }
    out += line;
  }
  return out;
}

errx::Error LastError(std::string_view what) { return Win32Error(what, GetLastError()); }

std::string SystemErrorText(int code) { return ErrorText(static_cast<uint32_t>(code)); }

size_t PageSize() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwPageSize;
}

errx::Result<std::string> HomeDir() {
  PWSTR p = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &p);
  if (SUCCEEDED(hr) && p) {
    std::string out = Narrow(p);
    CoTaskMemFree(p);
    if (!out.empty()) return out;
  } else if (p) {
    CoTaskMemFree(p);
  }
  if (const wchar_t* h = _wgetenv(L"USERPROFILE"); h && *h) return Narrow(h);
  return errx::Error::New("user: Current not implemented on this system: no home directory");
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring w(buf, n);
  if (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return Narrow(w);
}

// ---- File ----

errx::Result<File> File::Open(const std::string& path, unsigned flags, unsigned) {
  DWORD access = 0;
  if (flags & ForRead) access |= GENERIC_READ;
  if (flags & ForWrite) access |= GENERIC_WRITE;
  if (flags & Append) access |= FILE_APPEND_DATA | SYNCHRONIZE;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & Create) && (flags & Exclusive))
    disposition = CREATE_NEW;
  else if ((flags & Create) && (flags & Truncate))
    disposition = CREATE_ALWAYS;
  else if (flags & Create)
    disposition = OPEN_ALWAYS;
  else if (flags & Truncate)
    disposition = TRUNCATE_EXISTING;
  // Others may read, rename or delete the file while it is open, as POSIX
  // allows; they may not write into it.
  DWORD attrs = FILE_ATTRIBUTE_NORMAL | ((flags & OwnFileOnly) ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Win32Error("open " + path, GetLastError());
  if (flags & OwnFileOnly) {
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h, &fi) ||
        (fi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
      CloseHandle(h);
      return errx::Error::New("open " + path + ": not a file of the current user");
    }
  }
  return File(reinterpret_cast<intptr_t>(h), true, path);
}

File File::Stdout() {
  return File(reinterpret_cast<intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE)), false, "stdout");
}

File File::Stderr() {
  return File(reinterpret_cast<intptr_t>(GetStdHandle(STD_ERROR_HANDLE)), false, "stderr");
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_ = o.h_;
    owned_ = o.owned_;
    path_ = std::move(o.path_);
    o.h_ = kNone;
  }
  return *this;
}

File::~File() { (void)Close(); }

errx::Result<size_t> File::Read(void* buf, size_t n) {
  DWORD got = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!ReadFile(H(h_), buf, want, &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t{0};
    return Win32Error("read " + path_, e);
  }
  return static_cast<size_t>(got);
}

errx::Error File::WriteAll(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD put = 0;
    if (!WriteFile(H(h_), p, want, &put, nullptr)) return Win32Error("write " + path_, GetLastError());
    p += put;
    n -= put;
  }
  return {};
}

errx::Error File::Rewind() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(H(h_), zero, nullptr, FILE_BEGIN)) return Win32Error("seek " + path_, GetLastError());
  return {};
}

errx::Result<File::Info> File::Stat() {
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(H(h_), &fi)) return Win32Error("stat " + path_, GetLastError());
  Info i;
  i.size = static_cast<int64_t>((uint64_t(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
  uint64_t ft = (uint64_t(fi.ftLastWriteTime.dwHighDateTime) << 32) | fi.ftLastWriteTime.dwLowDateTime;
  i.modUnixNanos = FiletimeToUnixNanos(ft);
  return i;
}

errx::Error File::Sync() {
  if (!FlushFileBuffers(H(h_))) return Win32Error("fsync " + path_, GetLastError());
  return {};
}

errx::Error File::Close() {
  if (h_ == kNone) return {};
  HANDLE h = H(h_);
  h_ = kNone;
  if (!owned_) return {};
  if (!CloseHandle(h)) return Win32Error("close " + path_, GetLastError());
  return {};
}

// ---- FileLock ----

const errx::Error& ErrLockBusy() {
  static const errx::Error e = errx::Error::New("the file is locked by another holder");
  return e;
}

errx::Result<std::unique_ptr<FileLock>> FileLock::TryLock(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Win32Error("open " + path, GetLastError());
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return ErrLockBusy();
    return Win32Error("LockFileEx " + path, e);
  }
  return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<intptr_t>(h)));
}

// Closing the handle releases the lock.
FileLock::~FileLock() { CloseHandle(H(h_)); }

// ---- names ----

errx::Error Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Win32Error("rename " + from, GetLastError());
  }
  return {};
}

errx::Result<bool> IsLink(const std::string& path) {
  DWORD a = GetFileAttributesW(Widen(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return false;
    return Win32Error("stat " + path, e);
  }
  return (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

errx::Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return Win32Error("remove " + path, e);
  }
  return {};
}

void SyncDir(const std::string&) {}

// ---- threads ----

namespace {
DWORD WINAPI runThreadFn(LPVOID arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}
}  // namespace

errx::Error RunOnThreadWithStack(size_t stackBytes, const std::function<void()>& fn) {
  // The reservation, not the commit: the thread gets exactly this much address space.
  HANDLE h = CreateThread(nullptr, stackBytes, runThreadFn,
                          const_cast<std::function<void()>*>(&fn),
                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == nullptr) return Win32Error("CreateThread", GetLastError());
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  return {};
}

}  // namespace sysx
