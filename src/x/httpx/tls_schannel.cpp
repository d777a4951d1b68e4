// Schannel verifies against the Windows certificate store by itself, with
// the system's root updates. libcurl's CA bundle option makes its chain
// engine trust that bundle *only*, so an extra bundle (VANTRY_CA_BUNDLE) is
// passed together with the roots of the store, exported once per process:
// with it set, a root Windows has not downloaded yet is not trusted.
#include <windows.h>
// windows.h first.
#include <wincrypt.h>

#include <fstream>
#include <sstream>
#include <string>

#include "x/httpx/tls.h"
#include "x/sysx/sysx.h"
#include "x/sysx/wide.h"

namespace httpx::tls {
namespace {

struct Config {
  CaBundleInfo info;
  std::string blob;  // PEM: the store's roots, then the extra bundle
};

// Every certificate of the user's and the machine's root stores as PEM.
std::string ExportRoots() {
  std::string out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return out;
  const CERT_CONTEXT* c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    DWORD n = 0;
    if (!CryptBinaryToStringA(c->pbCertEncoded, c->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr, &n)) {
      continue;
    }
    std::string pem(n, '\0');
    if (CryptBinaryToStringA(c->pbCertEncoded, c->cbCertEncoded, CRYPT_STRING_BASE64HEADER, pem.data(), &n)) {
      pem.resize(n);
      out += pem;
    }
  }
  CertCloseStore(store, 0);
  return out;
}

const Config& Ca() {
  static const Config cfg = [] {
    GlobalInit();
    Config c;
    c.info.systemBundle = "Windows certificate store";
    const wchar_t* extra = _wgetenv(L"VANTRY_CA_BUNDLE");
    if (!extra || !*extra) return c;
    c.info.extraBundle = sysx::Narrow(extra);
    std::ifstream in(sysx::Path(c.info.extraBundle), std::ios::binary);
    if (!in) {
      c.info.err = errx::Error::New("VANTRY_CA_BUNDLE: cannot open " + c.info.extraBundle);
      return c;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string pem = std::move(ss).str();
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      c.info.err = errx::Error::New("VANTRY_CA_BUNDLE: no usable certificate in " + c.info.extraBundle);
      return c;
    }
    c.blob = ExportRoots();
    c.blob += '\n';
    c.blob += pem;
    return c;
  }();
  return cfg;
}

}  // namespace

const CaBundleInfo& Roots() { return Ca().info; }

void Apply(CURL* e) {
  const Config& c = Ca();
  if (!c.blob.empty()) {
    curl_blob b{const_cast<char*>(c.blob.data()), c.blob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &b);
  }
  // A revoked certificate fails; one whose revocation list cannot be had
  // (a private CA without one, an offline distribution point) does not, as
  // on the OpenSSL side, which checks no revocation.
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

}  // namespace httpx::tls
