"""A study on a Dask cluster over TLS: a scheduler and workers started on
127.0.0.1 as `dask scheduler` and `dask worker` with certificates made here
by the README's openssl commands; the summary equals the local one (from the
command line and from run_study with the three paths or a Security); each
refusal is one line with nothing written (the files missing, unreadable or
not PEM, a key of another certificate, TLS files with a tcp:// address, a
certificate of another CA, an expired one, a scheduler not vouched for by
the CA file, a tls:// address of a plain scheduler); and the warning for a
plain tcp:// scheduler off the loopback, decided from the address alone."""

import datetime
import json
import os
import signal
import subprocess
import sys

import pytest

from conftest import run_script, summary_of, wait_for
from quenmar_tools import ToolError, run_study
from quenmar_tools import runners
from quenmar_tools.security import cluster_security, plain_address_warning

GRID = ["--set", "pulse.width=10:50:20", "--set", "trapezoid.period=1,1.5"]
NODE_EXTENSIONS = ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=serverAuth,clientAuth\n")


def openssl(folder, *arguments):
    subprocess.run(["openssl", *arguments], cwd=folder, check=True, capture_output=True)


def make_ca(folder, name):
    """A CA as the README makes it: NAME.pem and NAME-key.pem."""
    openssl(folder, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", "3650", "-subj", f"/CN={name}", "-keyout", f"{name}-key.pem", "-out", f"{name}.pem")


def make_node(folder, ca, name):
    """A node's key and certificate signed by the CA, as the README makes
    them: NAME.pem and NAME-key.pem."""
    (folder / "node.ext").write_text(NODE_EXTENSIONS)
    openssl(folder, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
            f"/CN={name}", "-keyout", f"{name}-key.pem", "-out", f"{name}.csr")
    openssl(folder, "x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}-key.pem",
            "-CAcreateserial", "-days", "365", "-extfile", "node.ext", "-out", f"{name}.pem")


def make_expired_node(folder, ca, name):
    """A node certificate of the CA whose validity ended yesterday
    (openssl x509 cannot date one back)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    ca_certificate = x509.load_pem_x509_certificate((folder / f"{ca}.pem").read_bytes())
    ca_key = serialization.load_pem_private_key((folder / f"{ca}-key.pem").read_bytes(), password=None)
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    certificate = (x509.CertificateBuilder()
                   .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
                   .issuer_name(ca_certificate.subject).public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=30))
                   .not_valid_after(now - datetime.timedelta(days=1))
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                   .sign(ca_key, hashes.SHA256()))
    (folder / f"{name}.pem").write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    (folder / f"{name}-key.pem").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """The cluster's CA with certificates for the scheduler, the workers and
    the client; another CA with a client certificate; an expired client
    certificate of the cluster's CA."""
    folder = tmp_path_factory.mktemp("pki")
    make_ca(folder, "ca")
    for name in ("scheduler", "worker", "client"):
        make_node(folder, "ca", name)
    make_ca(folder, "other-ca")
    make_node(folder, "other-ca", "foreign")
    make_expired_node(folder, "ca", "expired")
    for name in ("not-pem.pem", "not-pem-key.pem"):
        (folder / name).write_text("basicConstraints=CA:FALSE\n")
    return folder


def tls_files(pki, cert="client", ca="ca", key=None):
    """The study's three TLS options."""
    return ["--tls-ca-file", pki / f"{ca}.pem", "--tls-cert", pki / f"{cert}.pem",
            "--tls-key", pki / f"{key or cert}-key.pem"]


def role_files(pki, name):
    return ["--tls-ca-file", str(pki / "ca.pem"), "--tls-cert", str(pki / f"{name}.pem"),
            "--tls-key", str(pki / f"{name}-key.pem")]


def dask_command(name, *arguments):
    """`dask scheduler` or `dask worker` in a session of its own."""
    return subprocess.Popen([sys.executable, "-m", f"distributed.cli.dask_{name}", *arguments],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


@pytest.fixture(scope="module")
def tls_cluster(pki, tmp_path_factory):
    """A TLS scheduler on 127.0.0.1 with two single-thread workers, started
    as the README starts them; its tls:// address. Every process is ended
    afterwards."""
    from distributed import Client
    from distributed.security import Security

    scheduler_file = tmp_path_factory.mktemp("scheduler") / "scheduler.json"
    processes = [dask_command("scheduler", "--protocol", "tls", "--host", "127.0.0.1", "--port", "0",
                              "--no-dashboard", "--scheduler-file", str(scheduler_file), *role_files(pki, "scheduler"))]
    try:
        assert wait_for(lambda: scheduler_file.exists() and scheduler_file.read_text().strip().endswith("}"))
        address = json.loads(scheduler_file.read_text())["address"]
        assert address.startswith("tls://127.0.0.1:")
        processes += [dask_command("worker", address, "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard",
                                   *role_files(pki, "worker")) for _ in range(2)]
        security = Security(require_encryption=True, tls_ca_file=str(pki / "ca.pem"),
                            tls_client_cert=str(pki / "client.pem"), tls_client_key=str(pki / "client-key.pem"))
        with Client(address, security=security, timeout="30s") as client:
            client.wait_for_workers(2, timeout=60)
        yield address
    finally:
        for process in processes:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for process in processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def study(base, out, *arguments):
    return run_script("study", base, "--out", out, *arguments)


def messages(stderr):
    """The lines of standard error other than the progress bar's."""
    return [line for line in stderr.replace("\r", "\n").splitlines() if line.strip() and "%|" not in line]


def test_a_study_over_tls_gives_the_local_summary(program, short_base, tmp_path, pki, tls_cluster):
    local, remote = tmp_path / "local", tmp_path / "tls"
    assert study(short_base, local, *GRID).returncode == 0
    done = study(short_base, remote, *GRID, "--scheduler", tls_cluster, *tls_files(pki))
    assert done.returncode == 0, done.stderr
    assert messages(done.stderr) == []
    assert summary_of(remote) == summary_of(local)
    for index in range(6):
        folder = f"runs/{index:05d}"
        assert (remote / folder / "result.plt").read_bytes() == (local / folder / "result.plt").read_bytes()


@pytest.mark.parametrize("form", ["paths", "Security"])
def test_run_study_takes_the_three_paths_or_a_security(program, short_base, tmp_path, pki, tls_cluster, form):
    from distributed.security import Security

    paths = (pki / "ca.pem", pki / "client.pem", pki / "client-key.pem")
    security = paths if form == "paths" else Security(require_encryption=True, tls_ca_file=str(paths[0]),
                                                      tls_client_cert=str(paths[1]), tls_client_key=str(paths[2]))
    grid = {"pulse.width": "10,30"}
    local = run_study(short_base, grid=grid, out=tmp_path / "local", progress=False)
    remote = run_study(short_base, grid=grid, out=tmp_path / "tls", scheduler=tls_cluster, security=security,
                       progress=False)
    assert remote.drop(columns="seconds").equals(local.drop(columns="seconds"))


REFUSALS = [
    # (what, the study's options after --scheduler ADDRESS (the cluster's tls:// one, its port over tcp://
    # when the case names tcp, none without a scheduler), exit status, text of the one line)
    ("tls without the files", lambda pki: [], 2, "a tls:// scheduler needs --tls-ca-file, --tls-cert and --tls-key"),
    ("two of the three files", lambda pki: tls_files(pki)[:4], 2, "go together; --tls-key is missing"),
    ("tcp with the files", lambda pki: tls_files(pki), 2, "TLS files go with a tls://HOST:PORT scheduler"),
    ("the files without a scheduler", lambda pki: tls_files(pki), 2, "security settings go with a Dask scheduler"),
    ("an unreadable file", lambda pki: tls_files(pki, ca="missing"), 1, "cannot be read (No such file or directory)"),
    ("a CA file that is not PEM", lambda pki: tls_files(pki, ca="not-pem"), 2, "not a PEM certificate"),
    ("a key that is not PEM", lambda pki: tls_files(pki, key="not-pem"), 2, "not an unencrypted PEM private key"),
    ("the key of another certificate", lambda pki: tls_files(pki, key="worker"), 2, "not the key of the certificate"),
    ("a certificate of another CA", lambda pki: tls_files(pki, cert="foreign"), 1,
     "refuses this study's certificate --tls-cert: it is not signed by a CA the scheduler trusts"),
    ("an expired certificate", lambda pki: tls_files(pki, cert="expired"), 1, "the certificate expired on"),
    ("a CA file that does not vouch for the scheduler", lambda pki: tls_files(pki, ca="other-ca"), 1,
     "presents a certificate that --tls-ca-file does not vouch for ("),
]


@pytest.mark.parametrize("what, options, status, text", REFUSALS, ids=[case[0] for case in REFUSALS])
def test_a_refused_tls_setting_is_one_line_and_no_study(program, short_base, tmp_path, pki, tls_cluster, what,
                                                        options, status, text):
    address = tls_cluster.replace("tls://", "tcp://") if "tcp" in what else tls_cluster
    scheduler = [] if "without a scheduler" in what else ["--scheduler", address]
    out = tmp_path / "study"
    done = study(short_base, out, "--set", "pulse.width=10", *scheduler, *options(pki))
    assert done.returncode == status
    assert done.stderr.count("\n") == 1 and text in done.stderr, done.stderr
    assert not out.exists()


def test_a_plain_scheduler_at_a_tls_address_is_one_line(program, short_base, tmp_path, pki, local_cluster):
    out = tmp_path / "study"
    done = study(short_base, out, "--set", "pulse.width=10", "--scheduler",
                 local_cluster.replace("tcp://", "tls://"), *tls_files(pki))
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and "no TLS handshake with the Dask scheduler" in done.stderr, done.stderr
    assert not out.exists()


def test_a_scheduler_refuses_an_expired_certificate_in_one_line(program, short_base, tmp_path, pki, tls_cluster):
    # A Security is used as it is given: the scheduler itself refuses the
    # expired certificate in the handshake.
    from distributed.security import Security

    security = Security(require_encryption=True, tls_ca_file=str(pki / "ca.pem"),
                        tls_client_cert=str(pki / "expired.pem"), tls_client_key=str(pki / "expired-key.pem"))
    out = tmp_path / "study"
    with pytest.raises(ToolError) as refusal:
        run_study(short_base, grid={"pulse.width": "10"}, out=out, scheduler=tls_cluster, security=security,
                  progress=False)
    assert str(refusal.value) == (f"the Dask scheduler at {tls_cluster} refuses this study's certificate "
                                  "--tls-cert: it has expired")
    assert refusal.value.status == 1 and not out.exists()


@pytest.mark.parametrize("address, warned", [
    ("tcp://127.0.0.1:8786", False),
    ("tcp://127.8.9.10:8786", False),
    ("tcp://localhost:8786", False),
    ("tcp://[::1]:8786", False),
    ("tcp://[::ffff:127.0.0.1]:8786", False),
    ("tcp://10.0.0.1:8786", True),
    ("tcp://[2001:db8::1]:8786", True),
    ("tcp://scheduler.example.org:8786", True),
    ("tcp://localhost.example.org:8786", True),
    ("tls://10.0.0.1:8786", False),
])
def test_a_plain_scheduler_off_the_loopback_is_warned_about(address, warned):
    warning = plain_address_warning(address)
    assert (warning is not None) == warned
    if warned:
        assert "anyone who can reach the scheduler can run any code on its workers" in warning
        assert "--tls-ca-file, --tls-cert and --tls-key" in warning and "\n" not in warning


def test_the_warning_comes_before_any_connection(monkeypatch, capsys):
    # The first connection would be the check that the scheduler is
    # reachable: here it ends the runner's start instead.
    def no_connection(address, security=None):
        raise ToolError("not connected")

    monkeypatch.setattr(runners, "reachable", no_connection)
    with pytest.raises(ToolError, match="not connected"):
        runners.DaskRunner("tcp://10.0.0.1:8786")
    [line] = capsys.readouterr().err.splitlines()
    assert line.endswith(plain_address_warning("tcp://10.0.0.1:8786"))


@pytest.mark.parametrize("security", ["ca.pem", ("ca.pem", "cert.pem")], ids=["one path", "two paths"])
def test_a_security_of_another_form_is_refused(security):
    with pytest.raises(ToolError, match="give a distributed.security.Security or the paths") as refusal:
        cluster_security("tls://127.0.0.1:8786", security)
    assert refusal.value.status == 2
