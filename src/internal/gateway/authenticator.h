// Who a request belongs to: the Session every protocol of the gateway works
// with once a request is authenticated, and the seam that gives it.
//
// Each protocol turns its own credentials into a Session through an
// Authenticator: the login store for passwords (WebDAV's Basic, FTP); S3's
// signatures and REST's tokens have stores of their own that give the same
// Session. Everything after that (the
// account-request path of request.h) sees only the Session, so it is tested
// with a stand-in Authenticator and no database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelmora::gateway {

// The one failure of a refused login; callers test for it with is().
inline constexpr Sentinel ErrUnauthorized{"invalid credentials"};

// One authenticated protocol login.
struct Session {
  // The access's login as stored (the database matches names without regard
  // to case, so the client's spelling may differ).
  std::string Login;
  // The account's username: the Linux user that owns the storage.
  std::string Username;
  bool Encrypted = false;
  // The uid of the accounts row.
  int64_t UID = 0;
  // The primary group of the account's Linux user.
  int64_t GID = 0;
  // <homeRoot>/<username>/storage; the files are reached only beneath it
  // (fsaccess::OpenAccessSpace).
  std::string Storage;
  // The access's folder inside the storage, cleaned; "" for all of it.
  std::string Folder;
  // Storage joined with Folder, for messages.
  std::string Dir;
  bool ReadOnly = false;
};

// What a client presents: an access's login and what proves it (the
// password of a password protocol).
struct Credentials {
  std::string login;
  std::string password;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // remote is the client's "host:port". ErrUnauthorized when the credentials
  // prove no enabled access (the refusal is already logged and counted); any
  // other failure means the answer could not be found (database, user
  // database) and is not a failed login.
  virtual Result<Session> Authenticate(const Credentials& c, std::string_view remote) = 0;
  // The session as its access stands now, for a protocol whose client
  // proves itself once per connection (FTP) and whose session must not
  // outlive its access: ErrUnauthorized when the access or its account was
  // disabled or deleted since the login (or now belongs to another user or
  // folder); a read-only change is in the answer. Any other failure means the
  // answer could not be found (the account's Linux user gone, the database).
  // A store that cannot check again answers ErrUnauthorized, so it never
  // keeps a session open.
  virtual Result<Session> Recheck(const Session& s) {
    (void)s;
    return fail(Error(ErrUnauthorized));
  }
};

}  // namespace pelmora::gateway
