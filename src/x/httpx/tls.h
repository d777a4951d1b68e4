// The TLS roots of every connection, one side per TLS stack: OpenSSL with
// the system bundle (tls_openssl.cpp), Schannel with the Windows certificate
// store (tls_schannel.cpp). Both add the bundle named by VANTRY_CA_BUNDLE.
// Private to httpx.
#pragma once

#include <curl/curl.h>

#include "x/httpx/httpx.h"

namespace httpx {

// curl_global_init, once per process.
void GlobalInit();

namespace tls {

// The roots, loaded once per process; err says why none can be trusted.
const CaBundleInfo& Roots();
// Points a new easy handle at them. Verification of the peer and its name
// stays on.
void Apply(CURL* e);

}  // namespace tls
}  // namespace httpx
