// OpenSSH public keys as the system keeps them, and the key pairs it makes.
//
// A stored key is normalised: the key type, one space and the base64 of the
// key's canonical wire form; no options, no comment, no line break. Its
// fingerprint is OpenSSH's: "SHA256:" and the unpadded base64 of the SHA-256
// of that wire form.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace pelmora::sshkey {

// The names owners give their keys.
inline constexpr std::string_view LabelRe = "^[A-Za-z0-9 ._@-]{1,64}$";
bool validLabel(std::string_view label);

// Why Normalize refuses a text; each failure's text is the sentinel's.
inline constexpr Sentinel ErrNotAKey{"not a valid SSH public key"};
inline constexpr Sentinel ErrKeyOptions{"key options are not allowed"};
inline constexpr Sentinel ErrSeveralKeys{"exactly one key is expected"};
inline constexpr Sentinel ErrDSA{"DSA keys are not accepted"};
inline constexpr Sentinel ErrShortRSA{"RSA keys must be at least 2048 bits"};

struct PublicKey {
  std::string line;         // "ssh-ed25519 AAAA..."
  std::string fingerprint;  // "SHA256:..."
};

// Reads the text as authorized_keys content and returns its one key.
// Blank lines, "#" lines and lines without a parsable key are passed over;
// the first key line is taken and must carry no options, and nothing but
// white space may follow it. Accepted types: ssh-ed25519, ecdsa-sha2-nistp256,
// -nistp384 and -nistp521, ssh-rsa of 2048 bits or more, and the security-key
// forms sk-ssh-ed25519@openssh.com and sk-ecdsa-sha2-nistp256@openssh.com.
// Certificates are not keys here: an authorized_keys line can only trust one
// through a cert-authority option, which stored keys never carry.
Result<PublicKey> Normalize(std::string_view text);

// The OpenSSH fingerprint of a key's wire form.
std::string Fingerprint(std::string_view blob);

struct KeyPair {
  std::string privateKey;  // PEM-armoured openssh-key-v1, unencrypted
  std::string publicKey;   // normalised line
  std::string fingerprint;
};

// A new Ed25519 pair from the secure random source. The private half is the
// unencrypted OpenSSH format (no cipher, no key derivation) carrying the
// comment, armoured with base64 lines of 64 characters.
Result<KeyPair> Generate(std::string_view comment);

}  // namespace pelmora::sshkey
