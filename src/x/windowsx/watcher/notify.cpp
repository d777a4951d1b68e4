// Windows' FILE_NOTIFY_INFORMATION records and what a watch makes of them.
// Pure bookkeeping, kept apart from the OS calls so that every build tests it.
#include <cstring>

#include "x/windowsx/cfapi/text.h"
#include "x/windowsx/watcher/internal.h"

namespace windowsx::watch {

namespace {

uint32_t Dword(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);  // records are little-endian, as is every target
  return v;
}

}  // namespace

ParsedRecords ParseNotifyRecords(const void* buf, size_t n) {
  ParsedRecords out;
  if (n == 0) {
    out.err = errx::Error::New(ErrTextShortRead);
    return out;
  }
  const auto* b = static_cast<const unsigned char*>(buf);
  const errx::Error bad = errx::Error::New(ErrTextBadBuffer);
  for (size_t off = 0;;) {
    if (n - off < kRecordHeader) {
      out.err = bad;
      return out;
    }
    const uint32_t next = Dword(b + off);
    const uint32_t action = Dword(b + off + 4);
    const uint32_t bytes = Dword(b + off + 8);
    if (bytes > n - off - kRecordHeader) {
      out.err = bad;
      return out;
    }
    std::u16string name(bytes / 2, u'\0');
    if (!name.empty()) std::memcpy(name.data(), b + off + kRecordHeader, name.size() * 2);
    if (auto nul = name.find(u'\0'); nul != std::u16string::npos) name.resize(nul);
    out.records.push_back(NotifyRecord{action, cfapi::text::FromUTF16(name)});
    if (next == 0) return out;
    if (next >= n - off) {
      out.err = bad;
      return out;
    }
    off += next;
  }
}

void HandleRecord(WatchState& w, const NotifyRecord& r,
                  const std::function<void(const std::string&, const std::string&)>& renamed,
                  std::vector<RawEvent>& out) {
  const std::string full = Join(w.path, r.name);
  auto emit = [&](const std::string& name, uint64_t bits) {
    if (bits != 0) out.push_back(RawEvent{name, bits});
  };
  // A single-file watch on the name sees its own event first.
  auto nameBits = [&](uint64_t m) -> uint64_t {
    auto it = w.names.find(r.name);
    return it == w.names.end() ? 0 : it->second & m;
  };
  switch (r.action) {
    case kActionAdded:
      emit(full, kCreate & w.mask);
      break;
    case kActionRemoved:
      emit(full, nameBits(kDeleteSelf));
      w.names.erase(r.name);
      emit(full, kDelete & w.mask);
      break;
    case kActionModified:
      emit(full, nameBits(kModify));
      emit(full, kModify & w.mask);
      break;
    case kActionRenamedOldName:
      w.rename = r.name;
      emit(full, kMovedFrom & w.mask);
      break;
    case kActionRenamedNewName: {
      if (w.rename.empty()) {
        // The first half was lost (it overflowed a read): no old path to
        // move anything from, only the new name to report.
        emit(full, kMovedTo & w.mask);
        break;
      }
      const std::string old = Join(w.path, w.rename);
      renamed(old, full);
      uint64_t moved = 0;
      if (auto it = w.names.find(w.rename); it != w.names.end()) {
        moved = it->second;
        w.names.erase(it);
        w.names[r.name] |= moved;
      }
      w.rename.clear();
      emit(full, kMovedTo & w.mask);
      emit(old, moved & kMoveSelf);
      break;
    }
    default:
      break;  // an action this program does not know
  }
}

uint32_t NotifyFilter(const WatchState& w) {
  uint64_t all = w.mask;
  for (auto& [name, flags] : w.names) all |= flags;
  uint32_t filter = 0;
  if (all & kModify) filter |= 0x10;                    // FILE_NOTIFY_CHANGE_LAST_WRITE
  if (all & kAttrib) filter |= 0x4;                     // FILE_NOTIFY_CHANGE_ATTRIBUTES
  if (all & (kMove | kCreate | kDelete)) filter |= 0x3;  // FILE_NOTIFY_CHANGE_FILE_NAME, _DIR_NAME
  return filter;
}

}  // namespace windowsx::watch
