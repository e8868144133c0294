#include "engine/http/tls_roots.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kelp::engine {
namespace {

// The full encoding (tag, length, contents) of the DER element at the front
// of `in`; `in` is left after it. Nothing when the encoding is cut short or
// longer than the rest.
std::optional<std::span<const std::uint8_t>> take_element(std::span<const std::uint8_t>& in, std::uint8_t& tag) {
  if (in.size() < 2) return std::nullopt;
  tag = in[0];
  std::size_t length = in[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 3 || in.size() < 2 + bytes) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | in[2 + i];
    header += bytes;
  }
  if (in.size() - header < length) return std::nullopt;
  auto element = in.first(header + length);
  in = in.subspan(header + length);
  return element;
}

// The contents of a constructed element.
std::span<const std::uint8_t> contents(std::span<const std::uint8_t> element) {
  const std::size_t header = (element[1] & 0x80) ? 2 + (element[1] & 0x7f) : 2;
  return element.subspan(header);
}

// The subject Name of a DER certificate: Certificate is a SEQUENCE whose
// first element, tbsCertificate, holds an optional [0] version, the serial
// number, the signature algorithm, the issuer, the validity and then the
// subject.
std::optional<std::span<const std::uint8_t>> subject_of(std::span<const std::uint8_t> der) {
  constexpr std::uint8_t kSequence = 0x30;
  std::uint8_t tag = 0;
  auto cert = take_element(der, tag);
  if (!cert || tag != kSequence) return std::nullopt;
  auto body = contents(*cert);
  auto tbs = take_element(body, tag);
  if (!tbs || tag != kSequence) return std::nullopt;
  auto fields = contents(*tbs);
  if (!fields.empty() && fields[0] == 0xa0 && !take_element(fields, tag)) return std::nullopt;
  for (int skip = 0; skip < 4; ++skip) {  // serial, signature, issuer, validity
    if (!take_element(fields, tag)) return std::nullopt;
  }
  auto subject = take_element(fields, tag);
  if (!subject || tag != kSequence) return std::nullopt;
  return subject;
}

struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};

struct Root {
  std::vector<std::uint8_t> der;
  std::unique_ptr<X509_NAME, NameFree> subject;
};

// The roots' certificates and subject names, decoded once per process. A
// root that does not decode is left out here; it could not be added to a
// store either.
// Never freed: a verification on another thread may still read it while the
// process exits.
const std::vector<Root>& roots() {
  static const std::vector<Root>* table = [] {
    auto* out = new std::vector<Root>;
    for (std::string_view pem : builtin_root_pems()) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      if (bio == nullptr) continue;
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
        Root root;
        root.der.assign(data, data + len);
        if (auto subject = subject_of(root.der)) {
          const unsigned char* p = subject->data();
          root.subject.reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size())));
        }
        if (root.subject) out->push_back(std::move(root));
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      BIO_free(bio);
    }
    ERR_clear_error();
    return out;
  }();
  return *table;
}

// One load at a time, so that two verifications asking for the same name at
// once parse its roots once.
std::mutex load_mutex;

// Adds to `store` every root named `name`; whether there was one.
bool add_roots_named(X509_STORE* store, const X509_NAME* name) {
  bool found = false;
  for (const Root& root : roots()) {
    if (X509_NAME_cmp(root.subject.get(), name) != 0) continue;
    const unsigned char* p = root.der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(root.der.size()));
    if (cert == nullptr) continue;
    // The store keeps a reference of its own; one it holds already is kept.
    if (X509_STORE_add_cert(store, cert) == 1) found = true;
    X509_free(cert);
  }
  return found;
}

// Whether the store holds a certificate named `name`; the first one goes to
// `ret` (when given) lent: the store keeps the only reference, which is what
// OpenSSL expects of a lookup's answer (it takes its own for its caller).
bool lend_from_store(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
  if (X509_STORE_lock(store) != 1) return false;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = held ? X509_OBJECT_get0_X509(held) : nullptr;
  bool found = cert != nullptr;
  bool lent = found && ret != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
  X509_STORE_unlock(store);
  if (lent) X509_free(cert);  // the reference set1 took: the answer is only lent
  return found && (ret == nullptr || lent);
}

int by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  std::lock_guard lock(load_mutex);
  // Another verification may have loaded this name while we waited.
  if (lend_from_store(store, name, ret)) return 1;
  if (!add_roots_named(store, name)) return 0;
  return lend_from_store(store, name, ret) ? 1 : 0;
}

X509_LOOKUP_METHOD* lookup_method() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("kelp built-in roots");
    if (m != nullptr && X509_LOOKUP_meth_set_get_by_subject(m, by_subject) != 1) {
      X509_LOOKUP_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

}  // namespace

bool trust_builtin_roots(X509_STORE* store) {
  X509_LOOKUP_METHOD* method = lookup_method();
  if (method == nullptr || X509_STORE_add_lookup(store, method) == nullptr) return false;
  // A name the store holds already never reaches the lookup.
  std::vector<X509_NAME*> held;
  if (X509_STORE_lock(store) != 1) return false;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      held.push_back(X509_get_subject_name(cert));
    }
  }
  X509_STORE_unlock(store);
  std::lock_guard lock(load_mutex);
  for (X509_NAME* name : held) add_roots_named(store, name);
  return true;
}

}  // namespace kelp::engine
