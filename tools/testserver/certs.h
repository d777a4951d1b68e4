// A throwaway certificate authority and a server certificate signed by it,
// made in memory each time the service starts.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "x/errx/errx.h"

namespace testserver {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct CertBundle {
  X509Ptr ca_cert;
  PkeyPtr ca_key;
  X509Ptr cert;
  PkeyPtr key;
  std::string ca_pem;    // the CA certificate, PEM
  std::string cert_pem;  // the server certificate, PEM
};

// Makes a CA and a certificate for the given host names (DNS or IP literals).
errx::Result<CertBundle> MakeCerts(const std::vector<std::string>& hosts);
// A certificate for the hosts signed by the CA of `ca` (whose cert/key are
// left empty in the result's leaf fields until filled here).
errx::Result<CertBundle> MakeLeaf(const CertBundle& ca, const std::vector<std::string>& hosts);

}  // namespace testserver
