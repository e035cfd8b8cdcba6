/*
 * Turns the root access operations into reports and errors a command can print. Each report
 * function checks its arguments where it has any, calls one operation on the given Layout, and
 * maps the outcome either to result items with an optional text or to an error with a category, a
 * stable key and a message. Known causes are matched by their marker error before the general
 * system_error is used. Nothing is kept between calls; the state lives in the files and the SSH
 * service behind the Layout.
 */
#include "core/rootaccess/commands.h"

#include <array>
#include <utility>

namespace pelmora::rootaccess {

// permit_root_login and password_authentication are sshd's own words, while password_login_enabled
// is the verdict drawn from both. Without an SSH server these stay as a fresh Status has them, and
// ssh_installed tells the reader why.
json::Record statusItem(const Status& s) {
  return json::Record{{"ssh_installed", s.SSHInstalled},
                      {"permit_root_login", s.PermitRootLogin},
                      {"password_authentication", s.PasswordAuth},
                      {"password_login_enabled", s.PasswordLoginEnabled},
                      {"key_count", s.KeyCount},
                      {"used_key_count", s.UsedKeyCount}};
}

// last_used and last_ip are filled by ListKeys when a login was found; the item of a key just
// added comes without that lookup.
json::Record keyItem(const Key& k) {
  return json::Record{{"fingerprint", k.Fingerprint}, {"comment", k.Comment},   {"type", k.Type},
                      {"public_key", k.PublicKey},    {"managed", k.Managed},   {"last_used", k.LastUsed},
                      {"last_ip", k.LastIP}};
}

// exists and private_exists can differ: a private key file whose public half cannot be obtained
// gives private_exists true and exists false.
json::Record identityItem(const Identity& id) {
  return json::Record{{"exists", id.Exists},
                      {"public_key", id.PublicKey},
                      {"fingerprint", id.Fingerprint},
                      {"private_exists", id.PrivateExists},
                      {"path", id.Path}};
}

// The match is exact, without trimming or case folding, so "tRUE" or "yes" gives nullopt and the
// caller can refuse it instead of taking it for false.
std::optional<bool> parseBoolWord(std::string_view word) {
  constexpr std::array<std::string_view, 6> yes = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> no = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : yes)
    if (word == w) return true;
  for (auto w : no)
    if (word == w) return false;
  return std::nullopt;
}

namespace {

// The key names the operation that failed, and the message of the underlying error is passed on
// unchanged.
std::unexpected<Error> systemError(std::string key, const Error& e) {
  return fail("system_error", std::move(key), e.message());
}

}  // namespace

Result<Report> StatusReport(const Layout& l) {
  auto s = GetStatus(l);
  if (!s) return systemError("root_status_failed", s.error());
  return Report{.items = {statusItem(*s)}};
}

// No keys is a success with an empty item list, not an error.
Result<Report> KeyListReport(const Layout& l) {
  auto keys = ListKeys(l);
  if (!keys) return systemError("root_keys_failed", keys.error());
  Report r;
  for (const auto& k : *keys) r.items.emplace_back(keyItem(k));
  return r;
}

Result<Report> KeyAddReport(const std::string& key, const Layout& l) {
  if (key.empty())
    return fail("validation_error", "key_required", "--key is required, e.g. \"ssh-ed25519 AAAA... comment\"");
  auto k = AddKey(key, l);
  if (!k) return fail("validation_error", "invalid_key", k.error().message());
  return Report{.items = {keyItem(*k)}, .text = "key " + k->Fingerprint + " authorized for root"};
}

Result<Report> KeyDeleteReport(const std::string& fingerprint, const Layout& l) {
  if (fingerprint.empty()) return fail("validation_error", "fingerprint_required", "--fingerprint is required");
  // The two causes the user can act on get their own keys; what is left, such as an unreadable
  // file or a lock that was not obtained, is a system error.
  if (auto st = DeleteKey(fingerprint, l); !st) {
    if (st.error().is(ErrKeyNotFound))
      return fail("not_found", "root_key_not_found", "no root key with this fingerprint");
    if (st.error().is(ErrLastKey))
      return fail("validation_error", "last_key_password_disabled",
                  "this is the last root key and root has no password login: removing it would lock you out "
                  "\u2014 allow the password login first");
    return systemError("root_key_delete_failed", st.error());
  }
  return Report{.items = {json::Fields{{"fingerprint", fingerprint}}}, .text = "key removed"};
}

// The password enters the report only after SetPassword succeeded, so a failed chpasswd does not
// hand out a password as if it were set.
Result<Report> SetPasswordReport(const Layout& l, const secret::RandomSource& random) {
  auto pw = secret::GeneratePassword(random);
  if (!pw) return fail("internal_error", "secret_generation_failed", pw.error().message());
  if (auto st = SetPassword(*pw, l); !st) return systemError("chpasswd_failed", st.error());
  return Report{.items = {json::Fields{{"password", *pw}}},
                .text = "root password changed \u2014 new password: " + *pw + " (shown once, store it now)"};
}

Result<Report> SetPasswordLoginReport(const std::string& enabledText, bool acknowledgeUntested, const Layout& l) {
  // The word is checked before anything is touched, so a typing error changes no setting.
  auto enabled = parseBoolWord(enabledText);
  if (!enabled) return fail("validation_error", "invalid_enabled", "--enabled must be true or false");
  if (auto st = SetPasswordLogin(*enabled, acknowledgeUntested, l); !st) {
    const Error& e = st.error();
    // This refusal is the one acknowledgeUntested lifts. A missing key, checked below, is refused
    // with or without it.
    if (e.is(ErrKeyNeverUsed))
      return fail("validation_error", "key_never_used",
                  "no root key has opened a session yet: connect once with your key (ssh root@server) to prove it "
                  "works, or acknowledge the risk");
    if (e.is(ErrNoKey))
      return fail("validation_error", "no_root_key", "add at least one root SSH key before forbidding the password login");
    if (e.is(ErrNotEffective))
      return fail("system_error", "setting_not_effective",
                  "sshd does not apply the change (another setting overrides it, or password authentication is "
                  "off): nothing was changed");
    if (e.is(ErrSSHNotPresent)) return fail("system_error", "sshd_not_installed", "no SSH server on this machine");
    return systemError("password_login_failed", e);
  }
  // The answer is read anew after the change, so it shows what sshd reports and not merely what
  // was asked for.
  return StatusReport(l);
}

// A missing key pair is a normal answer with exists false; only a failure to read is an error.
Result<Report> IdentityReport(const Layout& l) {
  auto id = GetIdentity(l);
  if (!id) return systemError("root_identity_failed", id.error());
  return Report{.items = {identityItem(*id)}};
}

Result<Report> GenerateReport(const Layout& l) {
  auto id = GenerateIdentity(l);
  if (!id) return systemError("root_key_generation_failed", id.error());
  return Report{.items = {identityItem(*id)}, .text = "root key generated (" + id->Fingerprint + ")"};
}

}  // namespace pelmora::rootaccess
