#include "certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace testserver {
namespace {

errx::Error SslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return errx::Error::New(std::string(what) + ": " + buf);
}

PkeyPtr NewKey() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509Ptr NewCert(EVP_PKEY* key, const std::string& cn) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Back-dated a little so that clock skew between test processes never matters.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Vantry test service"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

bool IsIp(const std::string& h) {
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

errx::Result<CertBundle> MakeCerts(const std::vector<std::string>& hosts) {
  CertBundle b;
  b.ca_key = NewKey();
  if (!b.ca_key) return SslError("generating keys");

  b.ca_cert = NewCert(b.ca_key.get(), "Vantry throwaway test CA");
  if (!b.ca_cert) return SslError("making the CA certificate");
  X509_set_issuer_name(b.ca_cert.get(), X509_get_subject_name(b.ca_cert.get()));
  if (!AddExt(b.ca_cert.get(), b.ca_cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(b.ca_cert.get(), b.ca_cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(b.ca_cert.get(), b.ca_cert.get(), NID_subject_key_identifier, "hash"))
    return SslError("CA extensions");
  if (X509_sign(b.ca_cert.get(), b.ca_key.get(), EVP_sha256()) <= 0) return SslError("signing the CA");
  b.ca_pem = ToPem(b.ca_cert.get());
  return MakeLeaf(b, hosts);
}

errx::Result<CertBundle> MakeLeaf(const CertBundle& ca, const std::vector<std::string>& hosts) {
  CertBundle b;
  X509_up_ref(ca.ca_cert.get());
  b.ca_cert.reset(ca.ca_cert.get());
  EVP_PKEY_up_ref(ca.ca_key.get());
  b.ca_key.reset(ca.ca_key.get());
  b.ca_pem = ca.ca_pem;
  b.key = NewKey();
  if (!b.key) return SslError("generating keys");
  b.cert = NewCert(b.key.get(), hosts.empty() ? "localhost" : hosts.front());
  if (!b.cert) return SslError("making the server certificate");
  X509_set_issuer_name(b.cert.get(), X509_get_subject_name(b.ca_cert.get()));
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    san += (IsIp(h) ? "IP:" : "DNS:") + h;
  }
  if (!AddExt(b.cert.get(), b.ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(b.cert.get(), b.ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExt(b.cert.get(), b.ca_cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(b.cert.get(), b.ca_cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExt(b.cert.get(), b.ca_cert.get(), NID_authority_key_identifier, "keyid:always") ||
      (!san.empty() && !AddExt(b.cert.get(), b.ca_cert.get(), NID_subject_alt_name, san)))
    return SslError("server certificate extensions");
  if (X509_sign(b.cert.get(), b.ca_key.get(), EVP_sha256()) <= 0)
    return SslError("signing the server certificate");

  b.cert_pem = ToPem(b.cert.get());
  return b;
}

}  // namespace testserver
