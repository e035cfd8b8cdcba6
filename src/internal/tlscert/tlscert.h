// The server's own certificate: one pair tls/cert.pem and key.pem serves
// nginx and every TLS listener of the gateway. A self-signed certificate
// that names its host only in the subject's common name is refused by
// current clients, so `tlsMigrate` reissues such a certificate with the
// host as a subject alternative name, and publishes the public part of a
// self-signed certificate in the panels' public folders (users download it
// to trust it), or withdraws those copies when the certificate comes from a
// public authority.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/netutil/ip.h"
#include "core/runner/runner.h"

namespace pelmora::tlscert {

// The addresses of the host's network interfaces, in the order the kernel
// lists them.
std::vector<netutil::IP> interfaceAddresses();

// Where the pair and its published copies live, and what the step asks of
// the host. The defaults are the host's; tests point every path at a
// scratch folder.
struct Layout {
  std::filesystem::path tlsDir = "/tarnvale/pelmora/tls";
  // The user panel's first, then the admin panel's.
  std::vector<std::filesystem::path> publicDirs = {"/tarnvale/pelmora/webapp/user/public",
                                                   "/tarnvale/pelmora/webapp/admin/public"};
  // nginx is reloaded after a reissue only when this program is installed.
  std::string nginx = "nginx";
  std::function<std::vector<netutil::IP>()> hostAddresses = interfaceAddresses;
  WallClock now = [] { return std::chrono::system_clock::now(); };
};

inline constexpr std::string_view PublishedName = "server-certificate.pem";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// Reads the file, decodes its first PEM block whatever its type, and parses
// it as an X.509 certificate. A file without a PEM block, or a block that is
// not a whole certificate, is an error.
Result<Certificate> readCert(const std::filesystem::path& path);

// True when the certificate's signature verifies with its own public key
// (SHA-1 signatures included) and the text forms of its subject and issuer
// are equal.
bool selfSigned(const X509* cert);

// The subject's common name (the last one when there are several; empty
// when there is none).
std::string commonName(const X509* cert);

// Whether the certificate names a DNS name or an IP address among its
// subject alternative names.
bool namesHost(const X509* cert);

// Replaces the pair in the layout's TLS folder by a new self-signed ECDSA
// P-256 certificate for the common name (and the host's public addresses).
// Answers whether a new pair is in place; on any failure the old pair stays.
// A pair either of whose files is a symbolic link is never replaced.
bool reissueSelfSigned(const std::string& commonName, const Layout& layout = {});

// The system-configuration step: reissue a self-signed certificate that
// names no host, reload the services that serve it, publish a self-signed
// certificate or withdraw the published copies of any other. Best effort:
// every failure ends the step silently.
void tlsMigrate(const Layout& layout = {}, runner::Runner& run = runner::system());

}  // namespace pelmora::tlscert
