"""The web configuration file: TLS, client certificates and basic
authentication, their errors at start, their rotation on disk without a
restart, and a real Prometheus server scraping through them."""

from __future__ import annotations

import base64
import http.client
import json
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import time
from pathlib import Path

import pytest
from conftest import TIMEOUT, Exporter, basic, bcrypt, installed, stop, wait_for
from exposition import parse, value
from tarvina_sim import Npu, PciFunction

DEVICE = PciFunction("0000:51:00.0", npu=Npu(0, soc_peak_mc=61_250))


@pytest.fixture(scope="module")
def certs(tmp_path_factory) -> Path:
    """A directory of EC P-256 keys and certificates, NAME.pem and NAME.key:
    "ca" signed "server" and "server2" (for 127.0.0.1 and localhost) and
    "client"; the unrelated "other-ca" signed "other-client"."""
    directory = tmp_path_factory.mktemp("certs")

    def make(name: str, ca: str | None = None, *extensions: str) -> None:
        command = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc",
                   "-days", "2", "-subj", f"/CN={name}",
                   "-keyout", directory / f"{name}.key", "-out", directory / f"{name}.pem"]
        if ca:
            command += ["-CA", directory / f"{ca}.pem", "-CAkey", directory / f"{ca}.key",
                        "-addext", "basicConstraints=critical,CA:FALSE"]
        for extension in extensions:
            command += ["-addext", extension]
        subprocess.run(command, check=True, capture_output=True, timeout=TIMEOUT)

    make("ca")
    make("other-ca")
    for server in ("server", "server2"):
        make(server, "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost", "extendedKeyUsage=serverAuth")
    make("client", "ca", "extendedKeyUsage=clientAuth")
    make("other-client", "other-ca", "extendedKeyUsage=clientAuth")
    return directory


def put(path: Path, content: str | dict) -> Path:
    """Replaces the file whole, as a new inode: a rewrite in place could keep
    its size and, within the clock's granularity, its times."""
    staged = path.with_name(path.name + ".new")
    staged.write_text(content if isinstance(content, str) else json.dumps(content))  # JSON is YAML
    os.replace(staged, path)
    return path


@pytest.fixture
def config_dir(tmp_path, certs) -> Path:
    """tmp_path with copies of the certificates, which a config there names
    relative to itself while the exporter runs elsewhere."""
    for file in certs.iterdir():
        shutil.copy(file, tmp_path)
    return tmp_path


@pytest.fixture
def web(config_dir, exporter):
    """web(config): write config to config_dir/web.yml and start the
    exporter with it."""
    def start(config: str | dict) -> Exporter:
        return exporter("--web.config.file", str(put(config_dir / "web.yml", config)))
    return start


def tls(**settings: str) -> dict:
    return {"cert_file": "server.pem", "key_file": "server.key", **settings}


def client(certs: Path, cert: str | None = None, **settings) -> ssl.SSLContext:
    """A client that trusts "ca", presents `cert` if given, and has the
    given attributes (maximum_version=...)."""
    context = ssl.create_default_context(cafile=certs / "ca.pem")
    if cert:
        context.load_cert_chain(certs / f"{cert}.pem", certs / f"{cert}.key")
    for name, setting in settings.items():
        setattr(context, name, setting)
    return context



def fetch(port: int, path: str = "/metrics", context: ssl.SSLContext | None = None,
          authorization: str | None = None) -> tuple[int, http.client.HTTPMessage, str]:
    """Status, headers and body of a GET, over TLS when given a context."""
    if context:
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=TIMEOUT, context=context)
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        connection.request("GET", path, headers={"Authorization": authorization} if authorization else {})
        response = connection.getresponse()
        return response.status, response.headers, response.read().decode()
    finally:
        connection.close()


def handshake(port: int, context: ssl.SSLContext) -> tuple[str, bytes]:
    """The protocol version and the server's certificate (DER) of a TLS
    handshake."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as connection:
            return connection.version(), connection.getpeercert(binary_form=True)


def der(pem: Path) -> bytes:
    return ssl.PEM_cert_to_DER_cert(pem.read_text())


def admitted(port: int, context: ssl.SSLContext) -> bool:
    """Whether a TLS client gets the metrics; a failed handshake, a closed
    connection or no answer is a refusal."""
    try:
        status, _, _ = fetch(port, context=context)
    except OSError:  # ssl.SSLError, ConnectionError, TimeoutError
        return False
    assert status == 200
    return True


@pytest.mark.parametrize(("config", "reason"), [
    (None, "No such file or directory"),
    ("tls_server_config: [\n", "line "),
    ("- tls_server_config\n", "expected a mapping at the top"),
    ({"tls_server_config": tls(), "bogus": 1}, "unknown key bogus"),
    ({"tls_server_config": tls(cipher_suites="x")}, "tls_server_config: unknown key cipher_suites"),
    ({"tls_server_config": tls(client_auth_type="RequireClientCert")},
     "tls_server_config: unknown client_auth_type RequireClientCert"),
    ({"tls_server_config": tls(min_version="TLS14")}, "tls_server_config: unknown min_version TLS14"),
    ({"tls_server_config": tls(min_version="TLS13", max_version="TLS12")},
     "tls_server_config: min_version is above max_version"),
    ({"tls_server_config": {"cert_file": "server.pem"}}, "tls_server_config: key_file is missing"),
    ({"tls_server_config": tls(cert_file="missing.pem")}, "cannot load {dir}/missing.pem with {dir}/server.key: "),
    ({"tls_server_config": tls(key_file="client.key")}, "cannot load {dir}/server.pem with {dir}/client.key: "),
    ({"tls_server_config": tls(client_auth_type="VerifyClientCertIfGiven")},
     "tls_server_config: client_ca_file is needed to verify client certificates"),
    ({"tls_server_config": tls(client_auth_type="RequireAndVerifyClientCert")},
     "tls_server_config: client_ca_file is needed to verify client certificates"),
    ({"tls_server_config": tls(client_ca_file="missing.pem")}, "cannot load client_ca_file {dir}/missing.pem: "),
    ({"tls_server_config": tls(client_ca_file="server.key")}, "cannot load client_ca_file {dir}/server.key: "),
    ({"basic_auth_users": {"alice": "right"}}, "basic_auth_users: the password of alice is not a bcrypt hash"),
    ({"basic_auth_users": {"alice": "$6$salt$" + "x" * 86}},
     "basic_auth_users: the password of alice is not a bcrypt hash"),
    ({"basic_auth_users": ["alice"]}, "basic_auth_users: expected a mapping"),
    pytest.param("#" * (1 << 20) + "\n", "larger than 1 MiB", id="huge"),
])
def test_a_config_it_cannot_use_stops_it_before_it_listens(config_dir, config, reason):
    path = config_dir / "web.yml"
    if config is not None:
        put(path, config)
    result = subprocess.run([installed("tarvina-exporter"), "--listen", "127.0.0.1:0", "--web.config.file", path],
                            capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == 2
    line, = result.stderr.splitlines()
    assert line.startswith(f"tarvina-exporter: web config {path}: ")
    assert reason.format(dir=config_dir) in line
    assert result.stdout == ""


@pytest.mark.parametrize("config", ["", "# nothing yet\n", "tls_server_config:\nbasic_auth_users:\n",
                                    {"basic_auth_users": {}}])
def test_a_config_without_settings_serves_plain_http_to_all(web, config):
    running = web(config)
    assert running.log().startswith(f"tarvina-exporter: listening on http://127.0.0.1:{running.port}/metrics\n")
    assert fetch(running.port)[0] == 200


def test_a_client_that_trusts_the_ca_gets_the_metrics_over_tls(sim, certs, web):
    sim(DEVICE)
    running = web({"tls_server_config": tls()})
    assert running.log() == f"tarvina-exporter: listening on https://127.0.0.1:{running.port}/metrics\n"
    status, _, body = fetch(running.port, context=client(certs))
    assert status == 200
    assert value(parse(body), "tarvina_temperature_celsius", bdf="0000:51:00.0", sensor="soc_peak") == 61.25


def test_plain_http_to_the_tls_port_gets_nothing_and_tls_goes_on(certs, web):
    running = web({"tls_server_config": tls()})
    for _ in range(3):
        with socket.create_connection(("127.0.0.1", running.port), timeout=TIMEOUT) as connection:
            connection.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer = b""
            try:
                while chunk := connection.recv(65536):
                    answer += chunk
            except ConnectionError:
                pass
        assert b"tarvina_" not in answer and not answer.startswith(b"HTTP/1.1 200")
    assert fetch(running.port, context=client(certs))[0] == 200


CLIENT_CERTS = [None, "client", "other-client", "server"]  # "server" is not meant for clients


@pytest.mark.parametrize(("client_auth", "expected"), [
    ("NoClientCert", {None, "client", "other-client", "server"}),
    ("RequestClientCert", {None, "client", "other-client", "server"}),
    ("RequireAnyClientCert", {"client", "other-client", "server"}),
    ("VerifyClientCertIfGiven", {None, "client"}),
    ("RequireAndVerifyClientCert", {"client"}),
])
def test_client_certificates_admitted_by_client_auth_type(certs, web, client_auth, expected):
    running = web({"tls_server_config": tls(client_auth_type=client_auth, client_ca_file="ca.pem")})
    assert {cert for cert in CLIENT_CERTS if admitted(running.port, client(certs, cert))} == expected
    assert running.process.poll() is None


V12, V13 = ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3


@pytest.mark.parametrize(("versions", "client_versions", "negotiated"), [
    ({}, {}, "TLSv1.3"),
    ({}, {"maximum_version": V12}, "TLSv1.2"),
    ({"min_version": "TLS13"}, {}, "TLSv1.3"),
    ({"min_version": "TLS13"}, {"maximum_version": V12}, None),
    ({"max_version": "TLS12"}, {}, "TLSv1.2"),
    ({"max_version": "TLS12"}, {"minimum_version": V13}, None),
])
def test_tls_versions(certs, web, versions, client_versions, negotiated):
    running = web({"tls_server_config": tls(**versions)})
    context = client(certs, **client_versions)
    if negotiated is None:
        with pytest.raises(ssl.SSLError):
            handshake(running.port, context)
    else:
        assert handshake(running.port, context)[0] == negotiated


PASSWORDS = {"alice": "right", "bob": "pa:ss", "jürgen": "grüße"}


@pytest.fixture(scope="module")
def users() -> dict[str, str]:
    return {user: bcrypt(password) for user, password in PASSWORDS.items()}


@pytest.mark.parametrize(("authorization", "admits"), [
    (None, False),
    (basic("alice", "wrong"), False),
    (basic("alice", ""), False),
    (basic("mallory", "right"), False),
    (basic("bob", "pa"), False),
    ("Basic " + base64.b64encode(b"alice").decode(), False),  # no colon
    ("Basic !!!", False),
    ("Bearer right", False),
    (basic("alice", "right"), True),
    (basic("bob", "pa:ss"), True),  # the password is all after the first colon
    (basic("jürgen", "grüße"), True),  # UTF-8
])
def test_basic_authentication_guards_every_path(web, users, authorization, admits):
    running = web({"basic_auth_users": users})
    for path, found in [("/", 200), ("/metrics", 200), ("/nope", 404)]:
        status, headers, body = fetch(running.port, path, authorization=authorization)
        if admits:
            assert status == found
        else:
            assert status == 401
            assert headers.get_all("WWW-Authenticate") == ['Basic realm="tarvina-exporter"']
            assert "tarvina_" not in body


@pytest.mark.parametrize("prefix", ["2a", "2b", "2y"])
def test_bcrypt_prefixes(web, prefix):
    running = web({"basic_auth_users": {"alice": bcrypt("right", prefix=prefix)}})
    assert fetch(running.port, "/", authorization=basic("alice", "right"))[0] == 200
    assert fetch(running.port, "/", authorization=basic("alice", "wrong"))[0] == 401


def test_unknown_users_cost_a_bcrypt_and_a_verified_password_is_remembered(web):
    """bcrypt at cost 10 takes tens of milliseconds: an unknown user must
    take about as long as a wrong password (the time must not tell which
    users exist), and a password once verified must not pay it again."""
    running = web({"basic_auth_users": {"alice": bcrypt("right", cost=10)}})

    def median_seconds(user: str, password: str, status: int) -> float:
        times = []
        for _ in range(5):
            start = time.perf_counter()
            assert fetch(running.port, "/", authorization=basic(user, password))[0] == status
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    wrong = median_seconds("alice", "wrong", 401)
    unknown = median_seconds("mallory", "wrong", 401)
    assert fetch(running.port, "/", authorization=basic("alice", "right"))[0] == 200
    remembered = median_seconds("alice", "right", 200)
    assert unknown > wrong / 2, (unknown, wrong)
    assert remembered < wrong / 4, (remembered, wrong)


def test_certificate_and_users_rotate_without_a_restart(certs, web, config_dir):
    old, new = bcrypt("old"), bcrypt("new")
    running = web({"tls_server_config": tls(), "basic_auth_users": {"alice": old}})
    context = client(certs)
    assert handshake(running.port, context)[1] == der(certs / "server.pem")
    assert fetch(running.port, context=context, authorization=basic("alice", "old"))[0] == 200  # now remembered

    put(config_dir / "server.key", (certs / "server2.key").read_text())
    put(config_dir / "server.pem", (certs / "server2.pem").read_text())
    assert handshake(running.port, context)[1] == der(certs / "server2.pem")

    put(config_dir / "web.yml", {"tls_server_config": tls(), "basic_auth_users": {"alice": new}})
    assert fetch(running.port, context=context, authorization=basic("alice", "old"))[0] == 401
    assert fetch(running.port, context=context, authorization=basic("alice", "new"))[0] == 200
    assert running.log().count("\n") == 1  # only the listening line


def test_client_ca_rotates_without_a_restart(certs, web, config_dir):
    running = web({"tls_server_config": tls(client_auth_type="RequireAndVerifyClientCert", client_ca_file="ca.pem")})
    assert admitted(running.port, client(certs, "client"))
    put(config_dir / "ca.pem", (certs / "other-ca.pem").read_text())
    assert not admitted(running.port, client(certs, "client"))
    assert admitted(running.port, client(certs, "other-client"))


def rewrite(config: str | dict):
    return lambda directory: put(directory / "web.yml", config)


def install_server2(cert: str, key: str):
    """Puts server2's certificate and key at the given names."""
    def install(directory: Path) -> None:
        put(directory / key, (directory / "server2.key").read_text())
        put(directory / cert, (directory / "server2.pem").read_text())
    return install


SERVING_SERVER2 = rewrite({"tls_server_config": tls(cert_file="server2.pem", key_file="server2.key")})


@pytest.mark.parametrize(("edit", "reason", "repair"), [
    pytest.param(rewrite("tls_server_config: [\n"), "line ", SERVING_SERVER2, id="malformed"),
    pytest.param(rewrite({"tls_server_config": tls(), "bogus": 1}), "unknown key bogus", SERVING_SERVER2,
                 id="unknown key"),
    pytest.param(rewrite({"basic_auth_users": {"bob": bcrypt("x")}}), "turning TLS on or off needs a restart",
                 SERVING_SERVER2, id="tls off"),
    pytest.param(lambda directory: os.remove(directory / "web.yml"), "No such file or directory", SERVING_SERVER2,
                 id="removed"),
    pytest.param(lambda directory: put(directory / "server.pem", "not a certificate\n"), "cannot load",
                 install_server2("server.pem", "server.key"), id="certificate garbled"),
    pytest.param(rewrite({"tls_server_config": tls(cert_file="next.pem", key_file="next.key")}), "cannot load",
                 install_server2("next.pem", "next.key"), id="certificate yet to come"),
])
def test_a_broken_edit_keeps_the_earlier_config_until_repaired(certs, web, config_dir, edit, reason, repair):
    running = web({"tls_server_config": tls(), "basic_auth_users": {"alice": bcrypt("right")}})
    context = client(certs)
    config = config_dir / "web.yml"

    edit(config_dir)
    for _ in range(3):
        assert handshake(running.port, context)[1] == der(certs / "server.pem")
        assert fetch(running.port, context=context, authorization=basic("alice", "right"))[0] == 200
    _, broken = running.log().splitlines()  # logged once, however many connections come
    assert broken.startswith(f"tarvina-exporter: web config {config}: ")
    assert reason in broken and broken.endswith("; the earlier configuration stays in force")

    repair(config_dir)
    assert handshake(running.port, context)[1] == der(certs / "server2.pem")
    assert running.log().splitlines()[2:] == [f"tarvina-exporter: web config {config}: read again"]


@pytest.mark.parametrize("by", ["basic_auth", "client_cert"])
def test_prometheus_scrapes_through_tls(sim, certs, web, prometheus, by):
    sim(DEVICE)
    if by == "basic_auth":
        running = web({"tls_server_config": tls(), "basic_auth_users": {"prometheus": bcrypt("s3cret")}})
        scrape = {"tls_config": {"ca_file": str(certs / "ca.pem")},
                  "basic_auth": {"username": "prometheus", "password": "s3cret"}}
    else:
        running = web({"tls_server_config": tls(client_auth_type="RequireAndVerifyClientCert",
                                                client_ca_file="ca.pem")})
        scrape = {"tls_config": {"ca_file": str(certs / "ca.pem"), "cert_file": str(certs / "client.pem"),
                                 "key_file": str(certs / "client.key"), "server_name": "localhost"}}
    server = prometheus([f"127.0.0.1:{running.port}"], scheme="https", **scrape)
    up = wait_for("the target to be up", lambda: server.query('up{job="tarvina"} == 1'))
    assert len(up) == 1
    temperature, = wait_for("a reading", lambda: server.query('tarvina_temperature_celsius{sensor="soc_peak"}'))
    assert float(temperature["value"][1]) == 61.25
    assert stop(server.process) == 0
