// The program's one HTTP layer, on libcurl. A Client owns a pool of
// connections that its requests share; a request runs on the calling thread
// and ends promptly when its context is cancelled.
//
// TLS: peer and host verification are always on. The trusted roots are the
// system's bundle plus, when the environment variable VANTRY_CA_BUNDLE names a
// PEM file, the certificates of that file (both are handed to libcurl as one
// in-memory bundle, see CaBundleInfo). Only https URLs are accepted, also
// when following redirects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/syncx/clock.h"

namespace httpx {

// A request body that can be read more than once.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes into buf; 0 means the end of the body.
  virtual errx::Result<size_t> Read(char* buf, size_t n) = 0;
  // Goes back to the first byte.
  virtual errx::Error Rewind() = 0;
};

// A body held in memory.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  errx::Result<size_t> Read(char* buf, size_t n) override;
  errx::Error Rewind() override {
    pos_ = 0;
    return {};
  }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // https only
  Headers headers;  // sent as given; a header given here replaces libcurl's own
  // Not owned; must outlive the Response. It is read from where it stands:
  // rewinding before a new attempt is the caller's job.
  BodySource* body = nullptr;
  // The declared length of the body; without one the body goes chunked.
  std::optional<uint64_t> contentLength;
  // When not zero: the request fails once no byte has moved either way for
  // this long while it is being waited for (a peer that stalled).
  syncx::Duration stallTimeout{0};
};

// How long an answer that nobody needs (Discard) is read before its
// connection is dropped instead.
inline constexpr std::chrono::seconds kDrainTime{1};

// An answer whose status and headers have arrived; the body is read as a
// stream. Closing it (or destroying it) gives the connection back to the
// pool when the body was read to its end, and drops it otherwise.
class Response {
 public:
  virtual ~Response() = default;
  virtual long Status() const = 0;
  // Last value of a header of the final answer (name without case).
  virtual std::optional<std::string> Header(std::string_view name) const = 0;
  virtual const Headers& AllHeaders() const = 0;
  // The answer's Content-Length, when it declared one.
  virtual std::optional<uint64_t> ContentLength() const = 0;
  // Reads up to n body bytes; 0 at the end of the body. Fails on transport
  // errors and with the request context's error once it is cancelled.
  virtual errx::Result<size_t> Read(char* buf, size_t n) = 0;
  // Reads the rest of the body; fails when it is longer than limit bytes.
  errx::Result<std::string> ReadAll(size_t limit);
  // Reads that have not finished d from now fail (the answer is then
  // dropped): for bodies nobody waits long for.
  virtual void LimitTime(syncx::Duration d) = 0;
  // Reads and drops the rest of the body (at most limit bytes within
  // kDrainTime, so that the connection can be reused), then closes. A
  // longer or slower body costs the connection, never the caller's time.
  void Discard(size_t limit = 64 * 1024);
  virtual void Close() = 0;
};

// Where a request goes: straight to its host, or through a proxy.
struct Proxy {
  // Empty: direct. Otherwise "http://host:port" (a CONNECT tunnel) or
  // "socks5h://host:port" (the proxy resolves the name).
  std::string url;
  std::string user, password;  // empty user: no credentials
  bool operator==(const Proxy&) const = default;
};

// The route of each request, chosen from its URL (the sign-in and the files
// service may be on hosts the proxy settings treat differently).
class ProxyRouter {
 public:
  virtual ~ProxyRouter() = default;
  // May take a while (a PAC file is fetched and run); an error fails the
  // request before anything is sent.
  virtual errx::Result<Proxy> Route(const std::string& url) = 0;
  // The proxy answered a tunnel with 407: it wants credentials it did not
  // get, or refused the ones it got.
  virtual void AuthRequired(const Proxy& p) { (void)p; }
};

// Requests through a proxy that wants credentials fail with an error that
// Is() this one: "The proxy asks for a user name and password".
const errx::Error& ErrProxyAuth();

// The router of clients whose options name none; null (the default) leaves
// the choice to libcurl, which reads the proxy variables of the environment
// and never proxies loopback.
void SetDefaultProxyRouter(std::shared_ptr<ProxyRouter> r);
std::shared_ptr<ProxyRouter> DefaultProxyRouter();

struct Options {
  // Chooses each request's route; null takes DefaultProxyRouter() as it is
  // when the request starts.
  std::shared_ptr<ProxyRouter> proxy;
  // Connections to one host in use at a time; a further request waits.
  size_t maxConnsPerHost = 100;
  // Idle connections kept (over all hosts) and per host.
  size_t maxIdleConns = 100;
  size_t maxIdleConnsPerHost = 100;
  // False: every connection is closed after its request (nothing idle).
  bool keepAlive = true;
  bool followRedirects = true;
  // The clock of the time limits (stallTimeout, LimitTime); the real one when null.
  syncx::Clock* clock = nullptr;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and returns once the final answer's status and headers
  // are in (redirects are followed when the options say so). Transport
  // failures are errors whose text starts with "<METHOD> <url>: "; a host
  // that cannot be resolved has "no such host" in its text. A cancelled
  // context ends the call with the context's error.
  virtual errx::Result<std::unique_ptr<Response>> Do(const contextx::Context& ctx,
                                                     const Request& req) = 0;
};

std::shared_ptr<Client> NewClient(Options opt = {});

// Where the trusted roots come from, for logs and tests: the system bundle
// path and the extra bundle path (empty when VANTRY_CA_BUNDLE is unset), or
// the error that makes every request fail (an unreadable extra bundle is
// never skipped silently).
struct CaBundleInfo {
  std::string systemBundle;
  std::string extraBundle;
  errx::Error err;
};
CaBundleInfo CaBundle();

// Percent-encoding as URL path segments and query components use it.
// EscapePathSegment keeps letters, digits and - _ . ~ $ & + : = @ ;
// EscapeQuery keeps letters, digits and - _ . ~ and writes a space as "+".
std::string EscapePathSegment(std::string_view s);
std::string EscapeQuery(std::string_view s);
// "k1=v1&k2=v2" with keys sorted, both sides query-escaped.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);

}  // namespace httpx
