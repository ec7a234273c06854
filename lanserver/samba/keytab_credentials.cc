// Credentials from a keytab for one thread's GSSAPI (keytab_credentials.h).
#include "lanserver/samba/keytab_credentials.h"

#include <gssapi/gssapi_krb5.h>
#include <krb5.h>

namespace gravelock::lanserver::samba {
namespace {

// A Kerberos call's message, or "" for success.
std::string Failure(krb5_context context, krb5_error_code code, const char* what) {
  // GetTicket goes on only while its error string is empty, so success has to give "".
  if (code == 0) return {};
  const char* text = krb5_get_error_message(context, code);
  std::string out = std::string(what) + ": " + (text != nullptr ? text : "error");
  krb5_free_error_message(context, text);
  return out;
}

// The keytab's first principal's ticket-granting ticket into the cache.
std::string GetTicket(krb5_context context, const std::string& keytab, const std::string& cache) {
  // The handles start null so that the cleanup at the end can run after a failure at any step.
  // Each step runs only while error is empty, which also keeps the first failure's message.
  krb5_keytab kt = nullptr;
  krb5_ccache cc = nullptr;
  krb5_principal client = nullptr;
  krb5_creds creds{};
  bool haveCreds = false;
  krb5_kt_cursor cursor;
  krb5_keytab_entry entry;
  std::string error = Failure(context, krb5_kt_resolve(context, keytab.c_str(), &kt), "keytab");
  if (error.empty())
    error = Failure(context, krb5_kt_start_seq_get(context, kt, &cursor), "keytab");
  if (error.empty()) {
    // Only one entry is read; a keytab with no entries fails here.
    error = Failure(context, krb5_kt_next_entry(context, kt, &entry, &cursor), "keytab entry");
    if (error.empty()) {
      // The principal is copied because the entry that holds it is freed on the next line, while
      // the ticket request and the cache still need it.
      error = Failure(context, krb5_copy_principal(context, entry.principal, &client), "principal");
      krb5_free_keytab_entry_contents(context, &entry);
    }
    // The cursor was opened, so it is closed whether or not an entry came.
    krb5_kt_end_seq_get(context, kt, &cursor);
  }
  if (error.empty()) {
    error = Failure(context,
                    krb5_get_init_creds_keytab(context, &creds, client, kt, 0, nullptr, nullptr),
                    "ticket");
    haveCreds = error.empty();
  }
  if (error.empty())
    error = Failure(context, krb5_cc_resolve(context, cache.c_str(), &cc), "cache");
  // Initializing empties the cache and sets its owner, so it has to come before the ticket is
  // stored.
  if (error.empty()) error = Failure(context, krb5_cc_initialize(context, cc, client), "cache");
  if (error.empty()) error = Failure(context, krb5_cc_store_cred(context, cc, &creds), "cache");
  if (haveCreds) krb5_free_cred_contents(context, &creds);
  if (cc != nullptr) krb5_cc_close(context, cc);
  if (client != nullptr) krb5_free_principal(context, client);
  if (kt != nullptr) krb5_kt_close(context, kt);
  return error;
}

}  // namespace

KeytabCredentials::KeytabCredentials(const std::string& keytab, const std::string& cache) {
  krb5_context context = nullptr;
  if (krb5_init_context(&context) != 0) {
    error_ = "no Kerberos context";
    return;
  }
  error_ = GetTicket(context, keytab, cache);
  // A MEMORY cache belongs to the process, not to this context, so GSSAPI can still find it by
  // name afterwards.
  krb5_free_context(context);
  if (!error_.empty()) return;
  OM_uint32 minor = 0;
  const char* previous = nullptr;
  if (gss_krb5_ccache_name(&minor, cache.c_str(), &previous) != GSS_S_COMPLETE) {
    error_ = "cannot name the ticket cache for GSSAPI";
    return;
  }
  previous_ = previous != nullptr ? previous : "";
  named_ = true;
  ok_ = true;
}

KeytabCredentials::~KeytabCredentials() {
  // Nothing is restored unless the constructor got as far as naming the cache. The name is per
  // thread, so the object must end in the thread that made it.
  if (!named_) return;
  OM_uint32 minor = 0;
  (void)gss_krb5_ccache_name(&minor, previous_.empty() ? nullptr : previous_.c_str(), nullptr);
}

}  // namespace gravelock::lanserver::samba
