#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "x/httpx/tls.h"
#include "x/sysx/sysx.h"

namespace httpx::tls {
namespace {

std::string ReadFile(const std::string& path, errx::Error* err) {
  std::ifstream in(sysx::Path(path), std::ios::binary);
  if (!in) {
    *err = errx::Error::New("cannot open " + path + ": " + std::strerror(errno));
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    *err = errx::Error::New("cannot read " + path);
    return {};
  }
  return std::move(ss).str();
}

struct CaConfig {
  CaBundleInfo info;
  X509_STORE* store = nullptr;  // built once, shared by every TLS context
};

// The trusted roots are parsed once per process into one certificate store
// that every connection's TLS context shares (parsing the system bundle for
// each new connection costs more than the handshake). The store holds the
// system bundle (libcurl's default file and directory) plus the extra bundle.
const CaConfig& Ca() {
  static const CaConfig cfg = [] {
    GlobalInit();
    CaConfig c;
    std::string capath;
    if (CURL* e = curl_easy_init()) {
      char* def = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAINFO, &def) == CURLE_OK && def) c.info.systemBundle = def;
      def = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAPATH, &def) == CURLE_OK && def) capath = def;
      curl_easy_cleanup(e);
    }
    c.store = X509_STORE_new();
    if (!c.store) {
      c.info.err = errx::Error::New("cannot create a certificate store");
      return c;
    }
    // A missing system bundle leaves the directory and the extra bundle.
    if (!c.info.systemBundle.empty()) X509_STORE_load_file(c.store, c.info.systemBundle.c_str());
    if (!capath.empty()) X509_STORE_load_path(c.store, capath.c_str());
    ERR_clear_error();
    const char* extra = std::getenv("VANTRY_CA_BUNDLE");
    if (!extra || !*extra) return c;
    c.info.extraBundle = extra;
    errx::Error err;
    std::string extraPem = ReadFile(extra, &err);
    if (err) {
      c.info.err = errx::Error::Wrap(err, "VANTRY_CA_BUNDLE");
      return c;
    }
    if (extraPem.find("-----BEGIN CERTIFICATE-----") == std::string::npos ||
        X509_STORE_load_file(c.store, extra) != 1) {
      ERR_clear_error();
      c.info.err = errx::Error::New(std::string("VANTRY_CA_BUNDLE: no usable certificate in ") + extra);
    }
    return c;
  }();
  return cfg;
}

CURLcode SslCtxCb(CURL*, void* sslctx, void* store) {
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

const CaBundleInfo& Roots() { return Ca().info; }

void Apply(CURL* e) {
  // libcurl loads no roots itself: the shared store goes into every TLS
  // context it makes. Verification stays on; without the store it fails.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &SslCtxCb);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, Ca().store);
}

}  // namespace httpx::tls
