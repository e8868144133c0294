#pragma once
// The trust anchors compiled into the program (generated at build time from
// the Mozilla roots of Debian's ca-certificates by cmake/gen_tls_roots.cmake).

#include <span>
#include <string_view>

typedef struct x509_store_st X509_STORE;

namespace kelp::engine {

// One PEM certificate per entry, in file-name order.
std::span<const std::string_view> builtin_root_pems();

// Makes `store` trust the built-in roots. A root is parsed and added to the
// store the first time a verification asks for an issuer of its subject name,
// as a directory of hashed certificates would be read: parsing every root up
// front costs more than most runs ever verify. Roots of a name the store
// holds already (a certificate added by hand) are added at once, so that they
// are never hidden behind it. False when OpenSSL cannot allocate.
bool trust_builtin_roots(X509_STORE* store);

}  // namespace kelp::engine
