// The process-wide TLS context of the client (ACE_SSL_Context::instance()): client certificate
// and key, trusted CAs, peer verification and its settings, and the creation of one verified TLS
// client session over a connected socket. Every function may run on any thread; the context is
// changed and read under one process-wide lock.
#pragma once

#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace com::tazq::wyq::gateway {

constexpr char CERTIFICATE_FILE_NAME[] = "NembrixClientCert.pem";
constexpr char PRIVATE_KEY_FILE_NAME[] = "NembrixClientKeyPkcs8.pem";
constexpr char TRUSTED_CA_FILE_NAME[] = "cacert.pem";

// Loads the client certificate and private key from `folder` (or the working directory when
// null or empty) into the process-wide TLS context, then the trusted CAs: "cacert.pem" of the
// same folder when present, and the system trust store. Returns 0, INIT_SSL_CONTEXT_FAILED
// (-2400) or the negative result of the TLS library. Called by the client factories for a
// client created with TLS.
int InitSslContext(const char* folder);

// The detailed set-up from the working directory: certificate, "cacert.pem" as trusted CA,
// the key pass phrase setting, private key, peer verification, then a check that key and
// certificate match. 0, INIT_SSL_CONTEXT_FAILED (-2400) or SSL_VERIFY_PRIVATE_KEY_FAILED
// (-2401).
int InitSslContextDetail();

// Peer verification of every TLS connection made from now on: on (the default) the server must
// present a certificate that chains to a trusted CA and names the host or IP address connected
// to, else the connection fails. Off: any server is accepted and every such connection logs a
// warning. Process-wide.
void set_tls_verify_peer(bool verify);
bool is_tls_verify_peer();

// The pass phrase that decrypts an encrypted private key file, used by the next
// InitSslContext / InitSslContextDetail. Process-wide; never logged. Empty by default (an
// unencrypted key file loads whatever the setting says).
void set_tls_key_passphrase(const std::string& passphrase);

// ---- used by ConnectionWrapper ------------------------------------------------------------------

// A new TLS client session over the connected socket `fd`, in the process-wide context, set up
// for the current verification setting: with verification on, the peer must chain to a trusted
// CA and its certificate must name `host` (DNS name or IP address). `verified` receives whether
// verification is on for it. Null (with `error` set) when the session cannot be created. The
// caller owns the session (SSL_free) and runs the handshake.
ssl_st* NewTlsClientSession(int fd, const std::string& host, bool* verified, std::string* error);

// The same over a caller's own context `ctx` (not the process-wide one), with peer verification
// (chain to the context's trusted CAs, certificate naming `host`) on when `verify` is true.
// Null (with `error` set) when the session cannot be created. The caller owns the session.
ssl_st* NewTlsClientSessionIn(ssl_ctx_st* ctx, int fd, const std::string& host, bool verify,
                              std::string* error);

// Why the handshake of `session` failed, as text: the certificate verification error when there
// is one, else the first queued TLS library error, else `fallback`. Clears the error queue.
std::string TlsFailureText(ssl_st* session, const std::string& fallback);

}  // namespace com::tazq::wyq::gateway
