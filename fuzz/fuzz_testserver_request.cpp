// Requests to the reference file service as any peer could send them: the
// request line and headers, Range, forms, JSON move requests and multipart
// uploads, one connection's bytes at a time. "{token}" in the input stands
// for a valid bearer token of the account, so that the fuzzer reaches the
// handlers behind the sign-in check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "testserver/testserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Destroyed at exit, which removes its data folder.
  static std::unique_ptr<testserver::Loopback> lb = [] {
    auto made = testserver::Loopback::Make();
    if (!made) abort();
    return std::move(made.value());
  }();
  static const std::string token = lb->Service().IssueTokens("").access_token;
  // The same tree before every input, so that a crash replays from its input
  // alone.
  lb->Reset();
  auto& srv = lb->Service();
  if (srv.PutFile("/home/a.txt", "hello world") || srv.MakeFolder("/home/d") ||
      srv.PutFile("/home/d/b.bin", std::string(5000, 'b')))
    abort();

  std::string raw(reinterpret_cast<const char*>(data), size);
  for (size_t at = raw.find("{token}"); at != std::string::npos; at = raw.find("{token}", at + token.size()))
    raw.replace(at, 7, token);
  std::string answer = lb->Answer(raw);
  // Every answer starts with a status line.
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  return 0;
}
