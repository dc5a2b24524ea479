/*
 * Builds and loads the TLS certificates a server presents and chooses one at each handshake.
 * SelfSigned makes a P-256 certificate for the given names, LoadKeyPair reads a PEM chain and its
 * private key, and both return a Certificate whose der list runs parallel to chain, with the leaf
 * first. FileCert keeps a loaded pair and reloads it under its mutex when either file's
 * modification time changes. useCertificates hands any such source to an SSL_CTX, whose
 * certificate callback asks it for the current certificate at every handshake. Failures come back
 * as Error values carrying OpenSSL's newest error text.
 */
#include "tlsutil/tlsutil.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <boost/throw_exception.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace velmora::tlsutil {

// Lets boost's exception machinery turn an Error into a std::runtime_error carrying its message,
// at the caller's source location.
void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

namespace {

// The newest OpenSSL error as text, clearing the thread's error queue.
std::string sslError(std::string_view what) {
  // Only the newest error's text is used, but the whole queue is cleared so a later call does not
  // report stale entries.
  unsigned long code = ERR_peek_last_error();
  std::string out(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

Error fail(std::string_view what) { return Error{sslError(what)}; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::vector<unsigned char> derOf(X509* x) {
  // The first call only measures the length. The second writes the bytes and advances p. A failure
  // gives an empty vector, which SelfSigned checks.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

bool addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both x, since the certificate signs itself; the "hash" subject key
  // identifier is computed from x's key.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores its own copy, so the local extension is freed whatever the outcome.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The subject alternative names built one by one, so that no name can be read as a
// list separator or a type prefix.
bool addAltNames(X509* x, const std::vector<std::string>& names) {
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  if (gens == nullptr) return false;
  bool ok = true;
  for (const auto& name : names) {
    GENERAL_NAME* gen = nullptr;
    // A text that parses as an IPv4 or IPv6 address becomes an IP name. Anything else becomes a
    // DNS name, after clearing the errors the failed parse queued.
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
      gen = GENERAL_NAME_new();
      if (gen != nullptr) {
        // set0 hands ip or dns over to gen. Before that hand-over they are freed here on failure.
        GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
      } else {
        ASN1_OCTET_STRING_free(ip);
      }
    } else {
      ERR_clear_error();
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns != nullptr && ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) == 1) {
        gen = GENERAL_NAME_new();
        if (gen != nullptr) GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
      }
      if (gen == nullptr) ASN1_IA5STRING_free(dns);
    }
    if (gen == nullptr || sk_GENERAL_NAME_push(gens, gen) == 0) {
      GENERAL_NAME_free(gen);
      ok = false;
      break;
    }
  }
  // With no names no extension is added. X509_add1_ext_i2d encodes its own copy, so gens is freed
  // in every case.
  if (ok && !names.empty()) ok = X509_add1_ext_i2d(x, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(gens);
  return ok;
}

// Reads errno right after the failed BIO_new_file, before any other call can change it.
std::string fileError(const std::string& path) { return "open " + path + ": " + std::strerror(errno); }

}  // namespace

Result<CertPtr> SelfSigned(const std::vector<std::string>& names) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("generating the key");

  X509Ptr x(X509_new());
  if (!x) return fail("making the certificate");

  // A random serial number from 0 to 2^63 - 1.
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return fail("random serial number");
  uint64_t serial = 0;
  for (unsigned char b : rnd) serial = (serial << 8) | b;
  // Clearing the top bit keeps the serial positive. Eight random bytes give a value below 2^63.
  serial &= 0x7fffffffffffffffULL;
  ASN1_INTEGER* sn = X509_get_serialNumber(x.get());
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 || ASN1_INTEGER_set_uint64(sn, serial) != 1) {
    return fail("making the certificate");
  }

  X509_NAME* subject = X509_get_subject_name(x.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("velmora development");
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), subject) != 1) {
    return fail("naming the certificate");
  }
  // Valid from one hour before now until 365 days after.
  if (X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600) == nullptr) {
    return fail("certificate validity");
  }
  if (X509_set_pubkey(x.get(), key.get()) != 1) return fail("certificate key");
  if (!addExtension(x.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExtension(x.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(x.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(x.get(), NID_subject_key_identifier, "hash") || !addAltNames(x.get(), names)) {
    return fail("certificate extensions");
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail("signing the certificate");

  // der[0] and chain[0] hold the same certificate; Fingerprint reads der.
  auto cert = std::make_shared<Certificate>();
  cert->der.push_back(derOf(x.get()));
  if (cert->der.back().empty()) return fail("encoding the certificate");
  cert->chain.push_back(std::move(x));
  cert->key = std::move(key);
  return CertPtr(std::move(cert));
}

std::string Fingerprint(const Certificate& cert) {
  if (cert.der.empty()) return "";
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(cert.der.front().data(), cert.der.front().size(), sum);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // 32 bytes as two hex digits each, with 31 colons between them, make 95 characters.
  out.reserve(3 * sizeof sum - 1);
  for (size_t i = 0; i < sizeof sum; ++i) {
    if (i > 0) out += ':';
    out += hex[sum[i] >> 4];
    out += hex[sum[i] & 15];
  }
  return out;
}

Result<CertPtr> LoadKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto cert = std::make_shared<Certificate>();
  {
    BioPtr bio(BIO_new_file(certFile.c_str(), "r"));
    if (!bio) {
      ERR_clear_error();
      return Error{fileError(certFile)};
    }
    // Every certificate in the file is read, in order; the first is the one matched against the
    // key.
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      cert->der.push_back(derOf(x));
      cert->chain.emplace_back(x);
    }
    // Reading stops with "no start line" at the end of the file; anything else is a
    // broken certificate.
    unsigned long err = ERR_peek_last_error();
    // An end-of-input "no start line" error is expected after the last certificate. Any other
    // queued error means a broken file.
    if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
      return Error{sslError(certFile)};
    }
    ERR_clear_error();
    if (cert->chain.empty()) return Error{certFile + ": no certificate found"};
  }
  {
    BioPtr bio(BIO_new_file(keyFile.c_str(), "r"));
    if (!bio) {
      ERR_clear_error();
      return Error{fileError(keyFile)};
    }
    cert->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!cert->key) return Error{sslError(keyFile + ": no private key found")};
  }
  // Only the first certificate must match the key; the rest are sent as its chain.
  if (X509_check_private_key(cert->chain.front().get(), cert->key.get()) != 1) {
    return Error{sslError(keyFile + ": the private key does not match the certificate " + certFile)};
  }
  return CertPtr(std::move(cert));
}

FileCert::Time modTime(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  // An unreadable time becomes min, so a file that vanishes or appears also counts as a change.
  return ec ? FileCert::Time::min() : t;
}

Result<std::shared_ptr<FileCert>> FileCert::NewFileCert(std::string certFile, std::string keyFile) {
  std::shared_ptr<FileCert> fc(new FileCert(std::move(certFile), std::move(keyFile)));
  // load expects mu_ to be held, as it is in GetCertificate.
  std::lock_guard lk(fc->mu_);
  auto r = fc->load();
  if (!r) return r.error();
  return fc;
}

Result<CertPtr> FileCert::load() {
  // The times are read before loading, so a file rewritten during the read differs on the next
  // check and is loaded again.
  Time certMod = modTime(certFile_);
  Time keyMod = modTime(keyFile_);
  auto r = LoadKeyPair(certFile_, keyFile_);
  // On failure cert_ and the stored times are left as they were.
  if (!r) return r;
  cert_ = *r;
  certMod_ = certMod;
  keyMod_ = keyMod;
  return r;
}

CertPtr FileCert::GetCertificate() {
  std::lock_guard lk(mu_);
  Time certMod = modTime(certFile_);
  Time keyMod = modTime(keyFile_);
  // Each call reads both files' times and reloads only when one differs. After a failed reload the
  // previous certificate keeps being served.
  if (certMod != certMod_ || keyMod != keyMod_) {
    if (!load()) {
      // Broken files are tried again only after they change again.
      certMod_ = certMod;
      keyMod_ = keyMod;
    }
  }
  // Callers get a shared pointer, so a certificate in use outlives a later reload.
  return cert_;
}

namespace {

using Source = std::function<CertPtr()>;

void freeSource(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Source*>(ptr); }

int sourceIndex() {
  // The index is taken once, on first use, and freeSource is registered with it to run when a
  // context is freed.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSource);
  return index;
}

// The certificate callback: runs at every handshake, before the certificate is sent.
int chooseCertificate(SSL* ssl, void* arg) {
  auto* source = static_cast<Source*>(arg);
  CertPtr cert = (*source)();
  // Returning 0 makes OpenSSL fail the handshake.
  if (!cert || cert->chain.empty() || !cert->key) return 0;
  if (SSL_use_certificate(ssl, cert->chain.front().get()) != 1 || SSL_use_PrivateKey(ssl, cert->key.get()) != 1 ||
      SSL_clear_chain_certs(ssl) != 1) {
    return 0;
  }
  for (size_t i = 1; i < cert->chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, cert->chain[i].get()) != 1) return 0;
  }
  return 1;
}

}  // namespace

void useCertificates(SSL_CTX* ctx, std::function<CertPtr()> source) {
  auto* owned = new Source(std::move(source));
  int index = sourceIndex();
  // The context frees the source when it is freed itself (freeSource), so the callback's
  // argument lives exactly as long as the context. A second call replaces the first.
  if (auto* old = static_cast<Source*>(SSL_CTX_get_ex_data(ctx, index))) delete old;
  SSL_CTX_set_ex_data(ctx, index, owned);
  SSL_CTX_set_cert_cb(ctx, chooseCertificate, owned);
}

}  // namespace velmora::tlsutil
