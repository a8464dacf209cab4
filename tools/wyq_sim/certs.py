"""Test certificates, made at run time with the `openssl` command (RSA 2048, SHA-256).

Layout of a certificate folder:

    cacert.pem, ca_key.pem                  test CA
    server_cert.pem, server_key.pem         discovery server (SAN DNS:localhost, IP:127.0.0.1)
    NembrixClientCert.pem                   client certificate, signed by the test CA
    NembrixClientKeyPkcs8.pem               its private key, PKCS#8 PEM
    untrusted/cacert.pem, ca_key.pem        another CA
    untrusted/server_cert.pem, server_key.pem      server certificate of that CA
    untrusted/NembrixClientCert.pem, NembrixClientKeyPkcs8.pem   client of that CA

Nothing here is ever written into the repository: folders are temporary.
"""

import atexit
import os
import shutil
import subprocess
import tempfile
import threading

CLIENT_CERT = "NembrixClientCert.pem"
CLIENT_KEY = "NembrixClientKeyPkcs8.pem"
CA_CERT = "cacert.pem"
_COMPLETE = ".complete"
_TIMEOUT = 60
_DAYS = "3"


def _run(args, cwd):
    result = subprocess.run(["openssl"] + args, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=_TIMEOUT, check=False)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], result.stderr.decode(errors="replace")))


def _genkeys(paths):
    """Generates RSA 2048 keys (PKCS#8 PEM) in parallel."""
    procs = [subprocess.Popen(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                               "rsa_keygen_bits:2048", "-out", p],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for p in paths]
    for p, path in zip(procs, paths):
        _, err = p.communicate(timeout=_TIMEOUT)
        if p.returncode != 0:
            raise RuntimeError("openssl genpkey failed: " + err.decode(errors="replace"))
        os.chmod(path, 0o600)


def _make_ca(folder, name):
    _run(["req", "-x509", "-new", "-key", "ca_key.pem", "-sha256", "-days", _DAYS,
          "-subj", "/O=wyq-sim/CN=" + name, "-out", CA_CERT,
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"], folder)


def _make_leaf(folder, key, cert, cn, extensions, serial):
    ext_path = os.path.join(folder, cert + ".ext")
    with open(ext_path, "w", encoding="ascii") as f:
        f.write(extensions)
    csr = cert + ".csr"
    _run(["req", "-new", "-key", key, "-sha256", "-subj", "/O=wyq-sim/CN=" + cn, "-out", csr], folder)
    _run(["x509", "-req", "-in", csr, "-CA", CA_CERT, "-CAkey", "ca_key.pem", "-set_serial",
          str(serial), "-days", _DAYS, "-sha256", "-extfile", ext_path, "-out", cert], folder)
    os.remove(os.path.join(folder, csr))
    os.remove(ext_path)


_SERVER_EXT = ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
_CLIENT_EXT = ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=clientAuth\n")


def _make_set(folder, label):
    _make_ca(folder, label + " test CA")
    _make_leaf(folder, "server_key.pem", "server_cert.pem", "localhost", _SERVER_EXT, 2)
    _make_leaf(folder, CLIENT_KEY, CLIENT_CERT, label + " client", _CLIENT_EXT, 3)


class CertSet:
    """Paths of one generated certificate folder."""

    def __init__(self, folder):
        self.folder = folder
        self.ca = os.path.join(folder, CA_CERT)
        self.server_cert = os.path.join(folder, "server_cert.pem")
        self.server_key = os.path.join(folder, "server_key.pem")
        self.client_cert = os.path.join(folder, CLIENT_CERT)
        self.client_key = os.path.join(folder, CLIENT_KEY)
        self.untrusted_folder = os.path.join(folder, "untrusted")
        self.untrusted_ca = os.path.join(self.untrusted_folder, CA_CERT)
        self.untrusted_server_cert = os.path.join(self.untrusted_folder, "server_cert.pem")
        self.untrusted_server_key = os.path.join(self.untrusted_folder, "server_key.pem")
        self.untrusted_client_cert = os.path.join(self.untrusted_folder, CLIENT_CERT)
        self.untrusted_client_key = os.path.join(self.untrusted_folder, CLIENT_KEY)

    @staticmethod
    def complete(folder):
        return os.path.exists(os.path.join(folder, _COMPLETE))

    @classmethod
    def create(cls, folder):
        """Generates every file into `folder` (made if missing); reuses a complete one."""
        if cls.complete(folder):
            return cls(folder)
        untrusted = os.path.join(folder, "untrusted")
        os.makedirs(untrusted, exist_ok=True)
        _genkeys([os.path.join(d, k) for d in (folder, untrusted)
                  for k in ("ca_key.pem", "server_key.pem", CLIENT_KEY)])
        _make_set(folder, "wyq-sim")
        _make_set(untrusted, "wyq-sim untrusted")
        with open(os.path.join(folder, _COMPLETE), "w", encoding="ascii") as f:
            f.write("ok\n")
        return cls(folder)


_shared_lock = threading.Lock()
_shared = None


def shared_test_certs():
    """One certificate folder per process, made on first use, removed at exit."""
    global _shared
    with _shared_lock:
        if _shared is None:
            folder = tempfile.mkdtemp(prefix="wyq_sim_certs_")
            atexit.register(shutil.rmtree, folder, True)
            _shared = CertSet.create(folder)
        return _shared
