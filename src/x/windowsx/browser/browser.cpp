#include <mutex>

#include "x/windowsx/browser/browser.h"

namespace browser {

namespace {

std::mutex g_mu;
Opener g_opener;

}  // namespace

Opener SetOpener(Opener o) {
  std::lock_guard<std::mutex> l(g_mu);
  Opener old = std::move(g_opener);
  g_opener = std::move(o);
  return old;
}

errx::Error Open(const std::string& url) {
  Opener o;
  {
    std::lock_guard<std::mutex> l(g_mu);
    o = g_opener;
  }
  if (o) return o(url);
  return OpenWithPlatform(url);
}

}  // namespace browser
