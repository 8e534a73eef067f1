"""Which CAs HTTPS trusts is found at run time, not at a path compiled into the
bundled libcurl: with Debian's CA file and directory hidden (a private mount
namespace with empty ones bound over them), a child interpreter reaches a
loopback HTTPS server signed by a test CA given through SSL_CERT_FILE,
CURL_CA_BUNDLE or SSL_CERT_DIR, or through certifi as the last resort; with
nothing given it gets an error that says what to set."""
import pytest

pytest.importorskip("cryptography")
from tls_loopback import DEBIAN_CA_FILE, FETCHED, https_server, make_pki, run_hidden, unshare_unavailable  # noqa: E402

_why_not = unshare_unavailable()
pytestmark = pytest.mark.skipif(_why_not is not None, reason=_why_not or "")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def server(pki):
    with https_server(pki) as url:
        yield url


@pytest.mark.parametrize("variable, target", [
    ("SSL_CERT_FILE", "ca.pem"),
    ("CURL_CA_BUNDLE", "ca.pem"),
    ("SSL_CERT_DIR", "hashed.d"),
])
def test_the_environment_names_the_ca(pki, server, variable, target):
    if target == "hashed.d" and not any((pki / target).iterdir()):
        pytest.skip("no openssl command to name the CA by its hash")
    out = run_hidden(pki, server, {variable: str(pki / target)})
    assert out == FETCHED, out


def test_certifi_is_the_last_resort(pki, server, tmp_path):
    # A stand-in certifi whose bundle is the test CA, so only the fallback can verify.
    (tmp_path / "certifi.py").write_text(f"def where():\n    return {str(pki / 'ca.pem')!r}\n")
    out = run_hidden(pki, server, {}, certifi=True, extra_path=tmp_path)
    assert out == FETCHED, out


# {missing}: a path under the test's own temporary directory that does not exist.
@pytest.mark.parametrize("env_extra, text", [
    ({}, "no trusted CA certificates found: set SSL_CERT_FILE (or CURL_CA_BUNDLE) to a PEM bundle or "
         "SSL_CERT_DIR to a certificate directory, or install certifi (looked in " + DEBIAN_CA_FILE),
    ({"SSL_CERT_FILE": "{missing}/ca.pem"},
     "SSL_CERT_FILE names {missing}/ca.pem, which is not a readable certificate file"),
    ({"CURL_CA_BUNDLE": "{missing}/ca.pem"},
     "CURL_CA_BUNDLE names {missing}/ca.pem, which is not a readable certificate file"),
    ({"SSL_CERT_DIR": "{missing}"}, "SSL_CERT_DIR names {missing}, which is not a readable directory"),
])
def test_nothing_usable_is_a_clear_error(pki, server, env_extra, text, tmp_path):
    missing = str(tmp_path / "missing")
    env_extra = {k: v.format(missing=missing) for k, v in env_extra.items()}
    out = run_hidden(pki, server, env_extra)
    assert out.startswith("ERROR RuntimeError request failed: " + text.format(missing=missing)), out


def test_a_store_without_the_ca_is_refused(pki, server):
    # Trust is set up, but not for this server: verification fails.
    certifi = pytest.importorskip("certifi")
    out = run_hidden(pki, server, {"SSL_CERT_FILE": certifi.where()})
    assert out.startswith("ERROR RuntimeError request failed: ") and "certificate" in out, out
