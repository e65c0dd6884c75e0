"""`tevla login` over HTTPS (a certificate made trusted through SSL_CERT_FILE, one not trusted, no
CA certificates at all) and the shipped `tevla` with its built-in address through a proxy."""

import os
import subprocess
import shutil
import tempfile
import unittest

from device_api_fake import FakeDeviceApi
from login_e2e import KEY, LoginTestCase
from tevla_e2e import build_dir, run, tevla


def make_certificates(folder):
    """A throwaway CA and a server certificate for 127.0.0.1 that it signed; returns (ca, cert, key)."""
    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in ("ca.key", "ca.pem", "srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(folder, "srv.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for argv in (["openssl", "req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-days", "2",
                  "-subj", "/CN=tevla test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                 ["openssl", "req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
                 ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                  "-out", cert, "-days", "2", "-extfile", ext]):
        subprocess.run(argv, check=True, capture_output=True)
    return ca, cert, key


def built_in_web_base_url():
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("TEVLA_WEB_BASE_URL:"):
                return line.split("=", 1)[1].strip()
    return None


class LoginNetwork(LoginTestCase):

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="tevla-login-certs-")
        cls.ca, cls.cert, cls.key = make_certificates(cls.certs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, True)

    def https_fake(self, **kwargs):
        api = FakeDeviceApi(tls=(self.cert, self.key), **kwargs)
        self.addCleanup(api.close)
        return api

    def test_https_with_a_trusted_certificate(self):
        api = self.https_fake(polls=[(200, {"status": "approved", "api_key": KEY})])
        self.assertTrue(api.url.startswith("https://"))
        result = self.login(api.url, extra_env={"SSL_CERT_FILE": self.ca})
        self.assertEqual(result.status, 0, result)
        self.assertIn("  ✓ Signed in.\n", result.err)
        self.assertEqual(self.read_config(), ("api_key: %s\n" % KEY).encode())
        self.assertEqual(len(api.polls()), 1)

    def test_https_with_an_untrusted_certificate_fails_clearly(self):
        api = self.https_fake(polls=[(200, {"status": "approved", "api_key": KEY})])
        result = self.login(api.url)  # the system store does not know the test CA
        self.assertEqual(result.status, 1, result)
        self.assertRegex(result.err, r"^  ✗ Could not start the login: .*certificate.*\n$")
        self.assertEqual(api.requests, [])
        self.assertFalse(os.path.exists(self.config_file()))

    def test_no_ca_certificates_at_all(self):
        empty = os.path.join(self.home, "empty.pem")
        open(empty, "w").close()
        api = self.fake()
        result = self.login(api.url, extra_env={"SSL_CERT_FILE": empty, "SSL_CERT_DIR": os.path.join(self.home, "none")})
        self.assertEqual(result.status, 1, result)
        self.assertTrue(result.err.startswith(
            "  ✗ Could not start the login: could not set up HTTPS (no CA certificates could be read: %s" % empty),
            result.err)
        self.assertTrue(result.err.endswith(
            "). This machine may have no CA certificates installed, which minimal container images often lack: "
            "install your system's ca-certificates package and try again\n"), result.err)
        self.assertEqual(api.requests, [])

    def test_shipped_binary_speaks_to_its_built_in_address_through_the_proxy_variable(self):
        base = built_in_web_base_url()
        if not base or not base.startswith("http://"):
            self.skipTest("the built-in web address is not plain http")
        api = self.fake(polls=[(200, {"status": "approved", "api_key": KEY})])
        env = self.login_env(api.url, {"http_proxy": api.url, "no_proxy": None, "NO_PROXY": None})
        result = run([tevla(), "login"], env=env, timeout=60)
        self.assertEqual(result.status, 0, result)
        self.assertEqual([r["target"] for r in api.requests],
                         [base.rstrip("/") + "/api/cli/device", base.rstrip("/") + "/api/cli/token"])
        self.assertEqual(self.read_config(), ("api_key: %s\n" % KEY).encode())


if __name__ == "__main__":
    unittest.main()
