// Login-password cipher: AES-128-ECB with PKCS#7 padding (OpenSSL EVP) written as upper-case
// hex, its process-wide key with set_key, and the decoding twin. Entered by the thread that
// logs in (the caller's, or the heartbeat thread during a re-login) and by set_key's caller.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/base_define_internal.h"
#include "base/base_utilities.h"
#include "base/never_destroyed.h"
#include "log_define.h"

namespace com::tazq::wyq::gateway {

namespace {

constexpr std::size_t kAesKeyBytes = 16;  // AES-128: only the key's first 16 bytes count
constexpr std::size_t kAesBlockBytes = 16;
constexpr char kDefaultKey[] = "wembalt_4_zbnw_8";
static_assert(sizeof(kDefaultKey) - 1 == kAesKeyBytes, "the built-in key has 16 characters");

// The hex text is kept within 1024 characters including its NUL, so the cipher text has at
// most 511 / 2 rounded down to whole blocks = 496 bytes, the password at most 495.
constexpr std::size_t kHexBufferChars = 1024;
constexpr std::size_t kMaxCipherBytes = (kHexBufferChars - 1) / 2 / kAesBlockBytes * kAesBlockBytes;
static_assert(kMaxCipherBytes == 496, "cipher text limit");
static_assert(MAX_ENCODABLE_PASSWORD_BYTES == kMaxCipherBytes - 1, "password limit");

// The key as set_key stored it (NUL-terminated, 16, 24 or 32 characters).
struct KeyStore {
  std::mutex mutex;
  unsigned char text[TAZQ_GRPC_KEY_MAX_LENGTH] = {};
  KeyStore() { std::memcpy(text, kDefaultKey, sizeof(kDefaultKey)); }
};

// Never destroyed: a login on the heartbeat thread may still encipher while the process exits.
KeyStore& key_store() {
  static NeverDestroyed<KeyStore> store;
  return *store;
}

// The 16 bytes that encipher under the current key.
ustring current_cipher_key() {
  KeyStore& store = key_store();
  std::lock_guard<std::mutex> lock(store.mutex);
  return ustring(store.text, kAesKeyBytes);
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Ciphertext length of PKCS#7-padded data: the next whole block, a full block when aligned.
constexpr std::size_t PaddedLength(std::size_t plain_bytes) {
  return (plain_bytes / kAesBlockBytes + 1) * kAesBlockBytes;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case letters are not digits of this text
}

}  // namespace

ustring encode(const ustring& key, const ustring& data) {
  if (key.size() < kAesKeyBytes) return ustring();
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1) {
    return ustring();
  }
  ustring out(PaddedLength(data.size()), 0);
  int written = 0;
  int final_bytes = 0;
  if (EVP_EncryptUpdate(context.get(), &out[0], &written, data.data(),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), &out[0] + written, &final_bytes) != 1) {
    return ustring();
  }
  out.resize(static_cast<std::size_t>(written + final_bytes));
  return out;
}

ustring decode(const ustring& key, const ustring& data) {
  if (key.size() < kAesKeyBytes) return ustring();
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1) {
    return ustring();
  }
  ustring out(data.size() + kAesBlockBytes, 0);
  int written = 0;
  if (EVP_DecryptUpdate(context.get(), &out[0], &written, data.data(),
                        static_cast<int>(data.size())) != 1) {
    return ustring();
  }
  int final_bytes = 0;
  // A wrong key or bad padding fails here; what was deciphered before the last block stands.
  if (EVP_DecryptFinal_ex(context.get(), &out[0] + written, &final_bytes) != 1) final_bytes = 0;
  out.resize(static_cast<std::size_t>(written + final_bytes));
  return out;
}

std::string encode(const std::string& key, const std::string& data) {
  return u_string_to_string(encode(string_to_u_string(key), string_to_u_string(data)));
}

std::string decode(const std::string& key, const std::string& data) {
  return u_string_to_string(decode(string_to_u_string(key), string_to_u_string(data)));
}

ustring string_to_u_string(const std::string& text) {
  return ustring(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string u_string_to_string(const ustring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

int set_key(const unsigned char* text) {
  if (text == nullptr) return 0;
  // Looks no further than one character past the longest accepted key.
  const std::size_t length = strnlen(reinterpret_cast<const char*>(text), 33);
  if (length != 16 && length != 24 && length != 32) return 0;
  KeyStore& store = key_store();
  std::lock_guard<std::mutex> lock(store.mutex);
  std::memcpy(store.text, text, length);
  store.text[length] = '\0';
  return 1;
}

std::string encode_by_aes_ecb_pkcs5padding(const std::string& password) {
  // Checked before enciphering: no password can outgrow the hex text.
  if (password.size() > MAX_ENCODABLE_PASSWORD_BYTES) {
    debug_print("invalid encoding data len[%zu] cipher len[%zu]", password.size(),
                PaddedLength(password.size()));
    return std::string();
  }
  const ustring cipher = encode(current_cipher_key(), string_to_u_string(password));
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(cipher.size() * 2);
  for (unsigned char byte : cipher) {
    hex.push_back(kUpperHex[byte >> 4]);
    hex.push_back(kUpperHex[byte & 0x0F]);
  }
  return hex;
}

std::string decode_by_aes_ecb_pkcs5padding(const std::string& hex) {
  if (hex.size() % 2 != 0) {
    debug_print("invalid decoding data len[%zu]", hex.size());
    return std::string();
  }
  ustring cipher;
  cipher.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigitValue(hex[i]);
    const int low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      debug_print("invalid decoding data len[%zu] index[%zu]", hex.size(), high < 0 ? i : i + 1);
      return std::string();
    }
    cipher.push_back(static_cast<unsigned char>((high << 4) | low));
  }
  return u_string_to_string(decode(current_cipher_key(), cipher));
}

}  // namespace com::tazq::wyq::gateway
