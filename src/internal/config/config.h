// The installation's settings file, pelmora.conf: KEY=VALUE lines written by
// the installer. The database settings, the installation secret key and the
// values the dump and client tools need all come from here.
//
// Format: each line is trimmed of white space at both ends; an empty line or
// one starting with "#" is ignored; any other line is split at its first "="
// with key and value kept exactly as they stand (spaces around the "=" and
// quotes stay); a line without "=" is ignored; a later line for a key replaces
// an earlier one. A line may hold at most 65,535 bytes before its line feed (a
// longer one fails the whole read); a carriage return before the line feed is
// dropped.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/error.h"

namespace pelmora::config {

inline constexpr const char* ConfPath = "/tarnvale/pelmora/config/pelmora.conf";

// The longest line (bytes before its line feed) the file may hold.
inline constexpr size_t MaxLineBytes = 65535;

// What ReadConf gives: the keys read and, when the read failed, why. After a
// failure part-way through the file the keys read so far are still there.
struct ConfFile {
  std::map<std::string, std::string> values;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
  // The value of a key; empty when absent.
  std::string get(const std::string& key) const;
};

ConfFile ReadConf(const std::string& path);

// The 32-byte installation secret key from SECRET_KEY of pelmora.conf, read at
// each call; raw bytes, as secretbox takes its keys.
using Key = std::string;
Result<Key> SecretKey();
// The same from a given settings file.
Result<Key> SecretKeyFrom(const std::string& path);

// The database settings as the external tools need them.
struct Config {
  std::string DBHost;  // always "127.0.0.1"
  std::string DBPort;  // always "3306"
  std::string DBUser;  // DB_USER, "pelmora" when absent or empty
  std::string DBPass;  // DB_PASS, empty when absent
  std::string DBName;  // DB_NAME, "pelmora" when absent or empty
};

// Never fails: an unreadable file gives the defaults and an empty password.
Config Load();
Config LoadFrom(const std::string& path);

// The release service of the self-update: RELEASE_URL (its HTTPS base
// address) and RELEASE_PUBLIC_KEYS (the trusted Ed25519 keys in standard
// base64, comma-separated), each empty when absent or unreadable (the
// updater's built-in values then hold).
struct Release {
  std::string URL;
  std::string PublicKeys;
};
Release LoadRelease(const std::string& path = ConfPath);

}  // namespace pelmora::config
