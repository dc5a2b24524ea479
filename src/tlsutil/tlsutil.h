// Certificates for the game servers' TLS port.
//
// A Certificate is an immutable value: the chain (leaf first) in DER and parsed form, and
// its private key. Handshakes share it through a shared_ptr, so a renewed certificate can
// replace the one in use while earlier handshakes still hold theirs.
//
// Two sources exist. SelfSigned makes a fresh ECDSA P-256 certificate at every start
// (development only). FileCert serves a PEM pair from disk and looks at the files'
// modification times at every handshake: renewed files are picked up without a restart,
// and broken files never stop the port, which keeps serving the last good certificate
// and tries the files again only once they change again.
//
// useCertificates installs a source as the context's certificate callback, so the
// certificate is chosen per handshake.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/system/result.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::tlsutil {

// An error of this component: a message for the operator, already naming the file.
struct Error {
  std::string message;
};

// Lets boost::system::result report an Error when value() is called on a failure.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <typename T>
using Result = boost::system::result<T, Error>;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct Certificate {
  std::vector<std::vector<unsigned char>> der;  // the chain, leaf first, encoded
  std::vector<X509Ptr> chain;                   // the same chain, parsed
  PKeyPtr key;
};
using CertPtr = std::shared_ptr<const Certificate>;

// A fresh self-signed certificate on a new ECDSA P-256 key: a random 63-bit serial, common
// name "velmora development", valid from an hour ago for 365 days, a certificate authority
// for server authentication, with each name as an IP or DNS subject alternative name.
Result<CertPtr> SelfSigned(const std::vector<std::string>& names);

// The SHA-256 digest of the leaf's DER bytes as 32 upper-case hex pairs joined by ':'.
std::string Fingerprint(const Certificate& cert);

// Reads a PEM certificate chain and its private key, which must belong to the leaf.
Result<CertPtr> LoadKeyPair(const std::string& certFile, const std::string& keyFile);

// A certificate read from files and reloaded when they change on disk.
class FileCert {
 public:
  using Time = std::filesystem::file_time_type;

  // Records the paths and loads the pair once; a failure is returned.
  static Result<std::shared_ptr<FileCert>> NewFileCert(std::string certFile, std::string keyFile);

  // The certificate for a handshake. Never fails: when the files changed but no longer
  // load, the last good certificate stays in use.
  CertPtr GetCertificate();

 private:
  FileCert(std::string certFile, std::string keyFile) : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}
  // Reads both modification times, then the pair; on success replaces the certificate and
  // the recorded times; on failure changes nothing.
  Result<CertPtr> load();

  const std::string certFile_, keyFile_;
  std::mutex mu_;
  CertPtr cert_;
  Time certMod_, keyMod_;  // Time::min() stands for a file whose time was unreadable
};

// A file's modification time, or Time::min() when it cannot be read.
FileCert::Time modTime(const std::string& path);

// Makes `source` choose the certificate of every handshake on `ctx`. The source is owned
// by the context from then on and may be called from several threads at once.
void useCertificates(SSL_CTX* ctx, std::function<CertPtr()> source);

}  // namespace velmora::tlsutil
