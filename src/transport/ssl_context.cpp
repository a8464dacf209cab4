// The process-wide TLS context: client certificate and key, trusted CAs, peer verification and
// the settings that steer them, and new client sessions for ConnectionWrapper. Any thread; the
// ACE context object and its SSL_CTX are touched only under g_context_mutex.
#include "transport/ssl_context.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ace/SSL/SSL_Context.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base_define.h"
#include "log_define.h"

namespace com::tazq::wyq::gateway {

namespace {

std::mutex g_context_mutex;             // guards the ACE context and its SSL_CTX
std::atomic<bool> g_verify_peer{true};  // peer verification of new sessions
std::mutex g_passphrase_mutex;          // guards g_passphrase
std::string g_passphrase;               // decrypts an encrypted private key file

// OpenSSL is set up when the library is loaded, without its clean-up at exit: that clean-up
// frees what a TLS session of another thread still uses (a login on the heartbeat thread, a
// query connection) while the process exits. A process that set up OpenSSL before loading the
// library keeps its own choice.
[[maybe_unused]] const bool g_openssl_set_up =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string InFolder(const char* folder, const char* name) {
  if (folder == nullptr || folder[0] == '\0') return name;
  return std::string(folder) + "/" + name;
}

std::string Passphrase() {
  std::lock_guard<std::mutex> lock(g_passphrase_mutex);
  return g_passphrase;
}

// The context, or null with the error line logged. Caller holds g_context_mutex.
ACE_SSL_Context* ContextOrLog(int line) {
  ACE_SSL_Context* context = ACE_SSL_Context::instance();
  if (context == nullptr || context->context() == nullptr) {
    error_print("ACE_SSL_Context::instance failed! %s(%d)", "src/base_define", line);
    return nullptr;
  }
  return context;
}

// Loads the certificate (PEM) into the context, replacing one loaded before. 0 or -1.
// Caller holds g_context_mutex.
int LoadCertificate(ACE_SSL_Context* context, const std::string& cert_file) {
  return SSL_CTX_use_certificate_file(context->context(), cert_file.c_str(), SSL_FILETYPE_PEM) == 1
             ? 0
             : -1;
}

// Password callback of key loading: hands out the pass phrase setting, and never asks on a
// terminal (an encrypted key without a pass phrase simply fails to load).
int PassphraseCallback(char* buffer, int size, int rwflag, void* userdata) {
  (void)rwflag;
  const auto* passphrase = static_cast<const std::string*>(userdata);
  if (passphrase == nullptr || passphrase->empty() || size <= 0) return 0;
  const int length =
      static_cast<int>(std::min<std::size_t>(passphrase->size(), static_cast<std::size_t>(size)));
  std::memcpy(buffer, passphrase->data(), static_cast<std::size_t>(length));
  return length;
}

// Loads the private key (PEM), replacing one loaded before, with the pass phrase setting as the
// password (the copy lives only while the key is read), and checks it against the certificate.
// 0 or -1. Caller holds g_context_mutex.
int LoadPrivateKey(ACE_SSL_Context* context, const std::string& key_file) {
  std::string passphrase = Passphrase();
  SSL_CTX* ctx = context->context();
  SSL_CTX_set_default_passwd_cb(ctx, PassphraseCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &passphrase);
  const bool loaded = SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) == 1;
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  return loaded && SSL_CTX_check_private_key(ctx) == 1 ? 0 : -1;
}

// Trusted CAs: the CA file when present, then the system trust store. Caller holds the lock.
int LoadTrustedCas(ACE_SSL_Context* context, const std::string& ca_file) {
  SSL_CTX* ctx = context->context();
  if (FileExists(ca_file)) {
    const int loaded = SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
    debug_print("load trusted ca[%s] result=%d", ca_file.c_str(), loaded);
    if (loaded != 1) {
      error_print("load trusted ca[%s] failed: %s", ca_file.c_str(),
                  TlsFailureText(nullptr, "unreadable CA file").c_str());
      return INIT_SSL_CONTEXT_FAILED;
    }
  } else {
    debug_print("no trusted ca file [%s], using the system trust store only", ca_file.c_str());
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    warning_print("system trust store could not be loaded");
    ERR_clear_error();
  }
  return 0;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

void set_tls_verify_peer(bool verify) {
  g_verify_peer.store(verify);
}
bool is_tls_verify_peer() {
  return g_verify_peer.load();
}

void set_tls_key_passphrase(const std::string& passphrase) {
  std::lock_guard<std::mutex> lock(g_passphrase_mutex);
  OPENSSL_cleanse(g_passphrase.data(), g_passphrase.size());
  g_passphrase = passphrase;
}

int InitSslContext(const char* folder) {
  std::lock_guard<std::mutex> lock(g_context_mutex);
  ACE_SSL_Context* context = ContextOrLog(__LINE__);
  if (context == nullptr) return INIT_SSL_CONTEXT_FAILED;

  const std::string cert_file = InFolder(folder, CERTIFICATE_FILE_NAME);
  const std::string key_file = InFolder(folder, PRIVATE_KEY_FILE_NAME);

  int result = LoadCertificate(context, cert_file);
  debug_print("set certificate[%s] result=%d", cert_file.c_str(), result);
  if (result < 0) {
    error_print("load certificate[%s] failed: %s", cert_file.c_str(),
                TlsFailureText(nullptr, "unreadable file").c_str());
    return result;
  }

  result = LoadPrivateKey(context, key_file);
  debug_print("set private_key[%s] result=%d", key_file.c_str(), result);
  if (result < 0) {
    error_print("load private_key[%s] failed: %s", key_file.c_str(),
                TlsFailureText(nullptr, "unreadable file, wrong pass phrase or no match").c_str());
    return result;
  }

  result = LoadTrustedCas(context, InFolder(folder, TRUSTED_CA_FILE_NAME));
  if (result < 0) return result;
  // Sessions set their own mode from the verification setting; the context default matches it.
  context->default_verify_mode(is_tls_verify_peer() ? SSL_VERIFY_PEER : SSL_VERIFY_NONE);
  ERR_clear_error();
  return 0;
}

int InitSslContextDetail() {
  std::lock_guard<std::mutex> lock(g_context_mutex);
  ACE_SSL_Context* context = ContextOrLog(__LINE__);
  if (context == nullptr) return INIT_SSL_CONTEXT_FAILED;

  // As in the basic set-up the individual steps are not checked: the key check below tells.
  LoadCertificate(context, CERTIFICATE_FILE_NAME);
  SSL_CTX_load_verify_locations(context->context(), TRUSTED_CA_FILE_NAME, nullptr);
  LoadPrivateKey(context, PRIVATE_KEY_FILE_NAME);
  context->default_verify_mode(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT |
                               SSL_VERIFY_CLIENT_ONCE);

  const int result = SSL_CTX_check_private_key(context->context());
  ERR_clear_error();
  if (result != 1) {
    error_print("ssl verify private key failed! ret=%d! %s(%d)", result, "src/ssl_context",
                __LINE__);
    return SSL_VERIFY_PRIVATE_KEY_FAILED;
  }
  debug_print("ssl verify private key success!");
  return 0;
}

ssl_st* NewTlsClientSession(int fd, const std::string& host, bool* verified, std::string* error) {
  const bool verify = is_tls_verify_peer();
  *verified = verify;
  std::lock_guard<std::mutex> lock(g_context_mutex);
  ACE_SSL_Context* context = ContextOrLog(__LINE__);
  if (context == nullptr) {
    *error = TlsFailureText(nullptr, "cannot create a TLS session");
    return nullptr;
  }
  return NewTlsClientSessionIn(context->context(), fd, host, verify, error);
}

ssl_st* NewTlsClientSessionIn(ssl_ctx_st* ctx, int fd, const std::string& host, bool verify,
                              std::string* error) {
  SSL* session = SSL_new(ctx);
  if (session == nullptr) {
    *error = TlsFailureText(nullptr, "cannot create a TLS session");
    return nullptr;
  }
  // A peer that closes without close_notify reads as an ordinary end of stream; writes may
  // complete in parts, so progress is counted per chunk.
  SSL_set_options(session, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_mode(session, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  bool ok = SSL_set_fd(session, fd) == 1;
  if (ok && verify) {
    SSL_set_verify(session, SSL_VERIFY_PEER, nullptr);
    if (IsIpAddress(host)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) == 1;
    } else {
      SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(session, host.c_str()) == 1;
    }
  } else if (ok) {
    SSL_set_verify(session, SSL_VERIFY_NONE, nullptr);
  }
  if (ok && !IsIpAddress(host)) SSL_set_tlsext_host_name(session, host.c_str());
  if (!ok) {
    *error = TlsFailureText(nullptr, "cannot set up the TLS session for " + host);
    SSL_free(session);
    return nullptr;
  }
  return session;
}

std::string TlsFailureText(ssl_st* session, const std::string& fallback) {
  std::string text;
  if (session != nullptr) {
    const long verify_result = SSL_get_verify_result(session);
    if (verify_result != X509_V_OK) {
      text = std::string("certificate verification failed: ") +
             X509_verify_cert_error_string(verify_result);
    }
  }
  const unsigned long queued = ERR_get_error();
  if (text.empty() && queued != 0) {
    char buffer[256] = {};
    ERR_error_string_n(queued, buffer, sizeof(buffer));
    text = buffer;
  }
  ERR_clear_error();
  return text.empty() ? fallback : text;
}

}  // namespace com::tazq::wyq::gateway
