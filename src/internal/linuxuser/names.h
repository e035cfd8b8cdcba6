// The names and fixed texts of storage Linux users.
#pragma once

#include <string>
#include <string_view>

namespace pelmora::linuxuser {

// Account usernames: 3 to 32 characters, a lowercase letter first, then
// lowercase letters, digits, "_" or "-". A whole access login obeys it too.
inline constexpr std::string_view UsernameRe = "^[a-z][a-z0-9_-]{2,31}$";

// Whether name matches UsernameRe.
bool validUsername(std::string_view name);

// Whether a name a person typed may find an account or an access login:
// UsernameRe with case compared as the database compares it ("Alice" finds
// "alice"). The columns' collation ignores accents and trailing blanks, so a
// name that breaks the rule ("alïce", "alice ") would find another name's
// row: it finds none.
bool findableName(std::string_view name);

// The login shell of accounts and of sftp, scp and rsync accesses (installed
// outside the system; it hands the SSH command line to `pelmora shell`).
inline constexpr std::string_view LoginShell = "/usr/local/bin/pelmora-shell";
// The shell of smb accesses, which never log in over SSH.
inline constexpr std::string_view NoLoginShell = "/usr/sbin/nologin";
// The supplementary group of every storage user (made by the installer).
inline constexpr std::string_view UsersGroup = "pelmora-users";

// The user comments the login shell reads back to tell accounts from
// accesses: exactly these texts.
inline constexpr std::string_view AccountComment = "pelmora account";
// "pelmora access proto=<protocol> ro=<1|0>".
std::string accessComment(std::string_view protocol, bool readOnly);

// The protocols whose accesses are Linux users.
bool hasLinuxUser(std::string_view protocol);

}  // namespace pelmora::linuxuser
