"""The login password cipher: AES-128-ECB with PKCS#7 padding, upper-case hex text.

The key is a 16-, 24- or 32-character text of which only the first 16 bytes are used.
Uses the `cryptography` package when the interpreter has it, else `openssl enc`.
"""

import shutil
import subprocess

DEFAULT_KEY = "wembalt_4_zbnw_8"
_BLOCK = 16

try:  # Debian's python3-cryptography
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    BACKEND = "cryptography"
except ImportError:  # pragma: no cover - depends on the machine
    Cipher = None
    BACKEND = "openssl" if shutil.which("openssl") else None


def _key_bytes(key):
    raw = key.encode("utf-8") if isinstance(key, str) else bytes(key)
    if len(raw) < _BLOCK:
        raise ValueError("cipher key shorter than 16 bytes")
    return raw[:_BLOCK]


def _openssl(args, data):
    result = subprocess.run(["openssl", "enc"] + args, input=data, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=10, check=False)
    if result.returncode != 0:
        raise ValueError("openssl enc failed: " + result.stderr.decode(errors="replace"))
    return result.stdout


def encrypt(plain, key=DEFAULT_KEY):
    """Cipher bytes of `plain` (bytes or text)."""
    data = plain.encode("utf-8") if isinstance(plain, str) else bytes(plain)
    k = _key_bytes(key)
    if BACKEND == "cryptography":
        pad = _BLOCK - len(data) % _BLOCK
        enc = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
        return enc.update(data + bytes([pad]) * pad) + enc.finalize()
    return _openssl(["-aes-128-ecb", "-K", k.hex()], data)


def decrypt(cipher, key=DEFAULT_KEY):
    """Plain bytes, or None when the cipher text is not a whole number of blocks
    or its padding is wrong (a wrong key, as a rule)."""
    if not cipher or len(cipher) % _BLOCK:
        return None
    k = _key_bytes(key)
    if BACKEND == "cryptography":
        dec = Cipher(algorithms.AES(k), modes.ECB()).decryptor()
        padded = dec.update(bytes(cipher)) + dec.finalize()
        pad = padded[-1]
        if not 1 <= pad <= _BLOCK or padded[-pad:] != bytes([pad]) * pad:
            return None
        return padded[:-pad]
    try:
        return _openssl(["-d", "-aes-128-ecb", "-K", k.hex()], bytes(cipher))
    except ValueError:
        return None


def encode_password(password, key=DEFAULT_KEY):
    """The password as the client sends it: upper-case hex of its cipher."""
    return encrypt(password, key).hex().upper()


def decode_password(text, key=DEFAULT_KEY):
    """(plain text or None, reason). Accepts only upper-case hex digits, as sent."""
    if not text:
        return None, "empty"
    if len(text) % 2 or any(c not in "0123456789ABCDEF" for c in text):
        return None, "not_upper_hex"
    plain = decrypt(bytes.fromhex(text), key)
    if plain is None:
        return None, "undecipherable"
    try:
        return plain.decode("utf-8"), "ok"
    except UnicodeDecodeError:
        return None, "not_utf8"
