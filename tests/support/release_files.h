// Release files for the updater's tests: zips with any entry a release (or
// an attacker) could put in one, and a signing key of the test's own.
//
//   support::ReleaseZip zip;
//   zip.file("pelmora", bin, 0755).dir("webapp").file("webapp/index.php", "<?php");
//   zip.link("webapp/up", "/etc");
//   std::string bytes = zip.bytes();
//   support::SigningKey key;  // key.publicKey(): the raw 32 bytes
//   std::string sig = key.signatureFile("pelmora", "0.3.25", sha256Hex);
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <string>
#include <utility>
#include <vector>

#include "core/secret/base64.h"
#include "core/selfupdate/selfupdate.h"

namespace pelmora::support {

class ReleaseZip {
 public:
  ReleaseZip& file(std::string name, std::string content, int mode = 0644) {
    entries_.push_back({std::move(name), std::move(content), AE_IFREG, mode, ""});
    return *this;
  }
  ReleaseZip& dir(std::string name, int mode = 0755) {
    entries_.push_back({std::move(name), "", AE_IFDIR, mode, ""});
    return *this;
  }
  ReleaseZip& link(std::string name, std::string target) {
    entries_.push_back({std::move(name), "", AE_IFLNK, 0777, std::move(target)});
    return *this;
  }

  std::string bytes() const {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open(a, &out, nullptr, &ReleaseZip::append, nullptr);
    for (const Entry& e : entries_) {
      archive_entry* ae = archive_entry_new();
      archive_entry_set_pathname(ae, e.name.c_str());
      archive_entry_set_filetype(ae, static_cast<unsigned>(e.type));
      archive_entry_set_perm(ae, static_cast<mode_t>(e.mode));
      if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.target.c_str());
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.type == AE_IFREG ? e.content.size() : 0));
      archive_write_header(a, ae);
      if (e.type == AE_IFREG && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
      archive_entry_free(ae);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
  }

 private:
  struct Entry {
    std::string name, content;
    int type, mode;
    std::string target;
  };
  static la_ssize_t append(archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
  std::vector<Entry> entries_;
};

// An Ed25519 key pair made for the test.
class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string publicKey() const {
    std::string raw(32, '\0');
    size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &n);
    return raw;
  }
  std::string publicKeyBase64() const { return secret::EncodeStdBase64(publicKey()); }

  std::string sign(const std::string& message) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  // The .sig file of a release: base64 of the signature and a line feed.
  std::string signatureFile(std::string_view product, std::string_view version, std::string_view sha256Hex) const {
    return secret::EncodeStdBase64(sign(selfupdate::signedMessage(product, version, sha256Hex))) + "\n";
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace pelmora::support
