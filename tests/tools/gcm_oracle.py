#!/usr/bin/env python3
"""Independent decoder (and encoder) of the "aes256-gcm" password form.

    gcm_oracle.py MASTER FORM            prints the secret, exit 1 on failure
    gcm_oracle.py --encode MASTER SECRET prints a form

Fields: scheme $ prf $ iterations $ salt $ iv $ tag $ ciphertext, base64 without
padding; PBKDF2-HMAC (64 bytes, the first 32 are the key), AES-256-GCM with the
first 12 IV bytes.
"""
import base64
import hashlib
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

DIGESTS = {"hmac-sha1": "sha1", "hmac-sha2-256": "sha256", "hmac-sha2-512": "sha512"}
ALPHABET = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")


def b64d(text):
    s = "".join(c for c in text if c in ALPHABET)
    if len(s) % 4 == 1:  # a lone character carries fewer than 8 bits
        s = s[:-1]
    return base64.b64decode(s + "=" * (-len(s) % 4))


def b64e(data):
    return base64.b64encode(data).decode().rstrip("=")


def strtoul0(text):
    """The count as C's strtoul reads it in base 0 (the whole field)."""
    t = text.lower()
    if t.startswith("0x"):
        return int(t[2:], 16)
    if t.startswith("0") and len(t) > 1:
        return int(t[1:], 8)
    return int(t, 10)


def decode(master, form):
    fields = form.split("$", 6)
    if len(fields) != 7 or fields[0] != "aes256-gcm":
        raise ValueError("not an aes256-gcm form")
    scheme, prf, count, salt, iv, tag, cipher = fields
    if prf not in DIGESTS:  # a name is taken whole
        raise ValueError("unknown prf")
    name = prf
    iterations = strtoul0(count)
    key = hashlib.pbkdf2_hmac(DIGESTS[name], master.encode(), b64d(salt)[:8], iterations, 64)[:32]
    nonce = b64d(iv)[:12]
    return AESGCM(key).decrypt(nonce, b64d(cipher) + b64d(tag)[:16], None).decode()


def encode(master, secret, iterations=100, prf="hmac-sha2-256"):
    salt, iv = os.urandom(8), os.urandom(16)
    key = hashlib.pbkdf2_hmac(DIGESTS[prf], master.encode(), salt, iterations, 64)[:32]
    sealed = AESGCM(key).encrypt(iv[:12], secret.encode(), None)
    cipher, tag = sealed[:-16], sealed[-16:]
    return "$".join(["aes256-gcm", prf, str(iterations), b64e(salt), b64e(iv), b64e(tag),
                     b64e(cipher)])


def main(argv):
    if len(argv) == 4 and argv[1] == "--encode":
        print(encode(argv[2], argv[3]))
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        print(decode(argv[1], argv[2]))
    except Exception as e:  # noqa: BLE001 - any failure is a failed decode
        print(f"gcm_oracle: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
