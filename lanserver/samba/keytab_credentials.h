// The service's own Kerberos credentials for the directory's GSSAPI bind,
// taken from its keytab into a ticket cache that lives in this process
// only, and named for GSSAPI in the calling thread only: nothing is put in
// the process's environment, and no other thread or library sees them.
// Part of the LDAP module (ldap_module.h).
#pragma once

#include <string>

namespace gravelock::lanserver::samba {

class KeytabCredentials {
 public:
  // Gets a fresh ticket-granting ticket for the keytab's first principal
  // into the memory cache `cache` ("MEMORY:name") and makes that cache
  // GSSAPI's for this thread until the object ends. ok() is false (with
  // error()) when the keytab cannot be read or the KDC refuses.
  KeytabCredentials(const std::string& keytab, const std::string& cache);
  ~KeytabCredentials();
  KeytabCredentials(const KeytabCredentials&) = delete;
  KeytabCredentials& operator=(const KeytabCredentials&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  bool ok_ = false;
  bool named_ = false;
  std::string previous_;  // the thread's cache name before
  std::string error_;
};

}  // namespace gravelock::lanserver::samba
