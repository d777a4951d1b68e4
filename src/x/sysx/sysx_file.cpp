// What both sides share: built on the calls of sysx.h alone.
#include <cstdio>

#include "x/sysx/sysx.h"

namespace sysx {

errx::Error WriteFileReplacing(const std::string& path, std::string_view data, unsigned mode) {
  // A fixed temporary name could be taken first by a link into someone
  // else's file; an unpredictable one created exclusively cannot.
  unsigned char raw[12];
  if (auto err = RandomBytes(raw, sizeof raw)) return err;
  std::string tmp = path + ".";
  for (unsigned char b : raw) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    tmp += hex;
  }
  tmp += ".tmp";
  auto f = File::Open(tmp, File::ForWrite | File::Create | File::Exclusive | File::OwnFileOnly, mode);
  if (!f) return f.error();
  errx::Error err = f->WriteAll(data.data(), data.size());
  if (!err) err = f->Sync();
  if (auto cerr = f->Close(); cerr && !err) err = cerr;
  if (!err) {
    // rename() would replace a link, not follow it; refusing it tells the
    // user something is wrong instead of dropping what they put there.
    auto link = IsLink(path);
    if (!link) {
      err = link.error();
    } else if (*link) {
      err = errx::Error::New("write " + path + ": refusing to replace a link");
    }
  }
  if (!err) err = Rename(tmp, path);
  if (err) {
    (void)RemoveFile(tmp);
    return err;
  }
  auto slash = path.find_last_of(
#ifdef _WIN32
      "\\/"
#else
      "/"
#endif
  );
  SyncDir(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
  return {};
}

}  // namespace sysx
