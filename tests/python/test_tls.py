"""A study on a Dask cluster over TLS: a scheduler and workers started on
127.0.0.1 as `dask scheduler` and `dask worker` with certificates made here
by the README's openssl recipe; the summary equals the local one (from the
command line and from run_study with the three paths or a Security, with the
scheduler named by address and by name); each refusal is one line with
nothing written (the files missing, unreadable or not PEM, a key of another
certificate, TLS files with a tcp:// address, a certificate of another CA,
an expired one, a CA certificate as the client's, a scheduler not vouched
for by the CA file, a tls:// address of a plain scheduler); a scheduler
whose certificate does not name the host, or is a CA certificate, refused
(the host check off: warned about, and the first accepted), also by
Distributed's own connections; and the warning for a plain tcp:// scheduler
off the loopback, decided from the address alone."""

import contextlib
import datetime
import json
import os
import signal
import subprocess
import sys

import pytest

from conftest import run_script, summary_of, wait_for
from quenmar_tools import ToolError, run_study
from quenmar_tools import cluster as cluster_module
from quenmar_tools.security import TLSFiles, cluster_security, host_check_warning, plain_address_warning

GRID = ["--set", "pulse.width=10:50:20", "--set", "trapezoid.period=1,1.5"]

# The README's recipe ("A study across machines"), run by sh in a folder:
# the CA, then node NAME SANS for each node of NODES.
README_RECIPE = r"""
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=Quenmar cluster CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout ca-key.pem -out ca.pem
node() {
    { printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n'
      printf 'extendedKeyUsage=serverAuth,clientAuth\n'
      if [ -n "$2" ]; then printf 'subjectAltName=%s\n' "$2"; fi; } > "$1.ext"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
        -keyout "$1-key.pem" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 365 \
        -extfile "$1.ext" -out "$1.pem"
}
NODES
chmod 600 *-key.pem
"""
# A certificate of the cluster's CA that is itself a CA's, naming this host.
CA_EXTENSIONS = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature,keyCertSign\n" \
    "subjectAltName=IP:127.0.0.1\n"
# A node's certificate as the earlier recipe made them: no name, no key usage
# for its CA.
OLD_NODE_EXTENSIONS = ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                       "extendedKeyUsage=serverAuth,clientAuth\n")


def openssl(folder, *arguments):
    subprocess.run(["openssl", *arguments], cwd=folder, check=True, capture_output=True)


def make_pki(folder, *nodes):
    """A CA and node certificates made by the README's recipe in folder:
    ca.pem, ca-key.pem, NAME.pem and NAME-key.pem for each (NAME, SANS)."""
    folder.mkdir(exist_ok=True)
    lines = "\n".join(f"node {name} {sans}".rstrip() for name, sans in nodes)
    subprocess.run(["sh", "-e", "-c", README_RECIPE.replace("NODES", lines)], cwd=folder, check=True,
                   capture_output=True)


def make_ca_signed(folder, name, extensions):
    """A key and a certificate of folder's CA with the given extensions."""
    (folder / f"{name}.ext").write_text(extensions)
    openssl(folder, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
            f"/CN={name}", "-keyout", f"{name}-key.pem", "-out", f"{name}.csr")
    openssl(folder, "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
            "-CAcreateserial", "-days", "365", "-extfile", f"{name}.ext", "-out", f"{name}.pem")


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
    """The cluster's CA by the README's recipe, with certificates for the
    scheduler (naming localhost and 127.0.0.1), the workers and the client;
    a scheduler certificate naming another host; a CA certificate of the CA
    naming 127.0.0.1; another CA (other/) with a client certificate; a CA
    made as the earlier recipe made it (old/, without key usage, so that it
    can serve as a node's certificate) with a client's and a worker's; an
    expired client certificate of the cluster's CA."""
    folder = tmp_path_factory.mktemp("pki")
    make_pki(folder, ("scheduler", "DNS:localhost,IP:127.0.0.1"), ("worker", "IP:127.0.0.1"), ("client", ""),
             ("elsewhere", "DNS:scheduler.example.org,IP:10.0.0.1"))
    make_ca_signed(folder, "sub-ca", CA_EXTENSIONS)
    old = folder / "old"
    old.mkdir()
    openssl(old, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
            "3650", "-subj", "/CN=Quenmar cluster CA", "-keyout", "ca-key.pem", "-out", "ca.pem")
    for name in ("client", "worker"):
        make_ca_signed(old, name, OLD_NODE_EXTENSIONS)
    make_pki(folder / "other", ("foreign", ""))
    make_expired_node(folder, "ca", "expired")
    for name in ("not-pem.pem", "not-pem-key.pem"):
        (folder / name).write_text("basicConstraints=CA:FALSE\n")
    return folder


def tls_files(pki, cert="client", ca="ca", key=None):
    """The study's three TLS options."""
    return ["--tls-ca-file", pki / f"{ca}.pem", "--tls-cert", pki / f"{cert}.pem",
            "--tls-key", pki / f"{key or cert}-key.pem"]


def client_paths(pki, cert="client"):
    """The three paths of run_study's security."""
    return pki / "ca.pem", pki / f"{cert}.pem", pki / f"{cert}-key.pem"


def role_files(pki, name):
    return ["--tls-ca-file", str(pki / "ca.pem"), "--tls-cert", str(pki / f"{name}.pem"),
            "--tls-key", str(pki / f"{name}-key.pem")]


def dask_command(name, *arguments, environment=None):
    """`dask scheduler` or `dask worker` in a session of its own, with
    environment added to this one's."""
    return subprocess.Popen([sys.executable, "-m", f"distributed.cli.dask_{name}", *arguments],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                            env={**os.environ, **(environment or {})})


@contextlib.contextmanager
def dask_cluster(pki, folder, scheduler, workers, environment=None):
    """A TLS scheduler on 127.0.0.1 presenting the certificate named
    scheduler, with single-thread workers, started as the README starts
    them (the scheduler with environment added); its tls:// address. Every
    process is ended afterwards."""
    from distributed import Client
    from distributed.security import Security

    scheduler_file = folder / "scheduler.json"
    # Without a dashboard a scheduler or worker still serves HTTP (its health), by default on every address.
    local_http = ["--no-dashboard", "--dashboard-address", "127.0.0.1:0"]
    processes = [dask_command("scheduler", "--protocol", "tls", "--host", "127.0.0.1", "--port", "0", *local_http,
                              "--scheduler-file", str(scheduler_file),
                              *role_files(pki, scheduler), environment=environment)]
    try:
        assert wait_for(lambda: scheduler_file.exists() and scheduler_file.read_text().strip().endswith("}"))
        address = json.loads(scheduler_file.read_text())["address"]
        assert address.startswith("tls://127.0.0.1:")
        processes += [dask_command("worker", address, "--nthreads", "1", "--host", "127.0.0.1", *local_http,
                                   *role_files(pki, "worker")) for _ in range(workers)]
        if workers:
            # Dask's own Security, which checks no host name.
            security = Security(require_encryption=True, tls_ca_file=str(pki / "ca.pem"),
                                tls_client_cert=str(pki / "client.pem"), tls_client_key=str(pki / "client-key.pem"))
            with Client(address, security=security, timeout="30s") as client:
                client.wait_for_workers(workers, timeout=60)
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


@pytest.fixture(scope="module")
def tls_cluster(pki, tmp_path_factory):
    """The cluster of the README's certificates: two workers."""
    with dask_cluster(pki, tmp_path_factory.mktemp("scheduler"), "scheduler", 2) as address:
        yield address


@pytest.fixture(scope="module")
def elsewhere_cluster(pki, tmp_path_factory):
    """A scheduler whose certificate of the cluster's CA names another host,
    with one worker."""
    with dask_cluster(pki, tmp_path_factory.mktemp("elsewhere"), "elsewhere", 1) as address:
        yield address


# Schedulers without workers: the folder of their CA in pki, what each
# presents, and the environment it is started with.
IMPOSTORS = {
    "the CA": ("old", "ca", None),  # the CA's own certificate
    "a CA of the CA": (".", "sub-ca", None),  # a CA certificate of the CA that names 127.0.0.1
    "elsewhere in TLS 1.3": (".", "elsewhere", {"DASK_DISTRIBUTED__COMM__TLS__MIN_VERSION": "1.3"}),
}


@pytest.fixture(scope="module")
def impostors(pki, tmp_path_factory):
    """The schedulers of IMPOSTORS: their addresses by name."""
    with contextlib.ExitStack() as stack:
        yield {name: stack.enter_context(dask_cluster(pki / folder, tmp_path_factory.mktemp("impostor"),
                                                      certificate, 0, environment))
               for name, (folder, certificate, environment) in IMPOSTORS.items()}


def study(base, out, *arguments):
    return run_script("study", base, "--out", out, *arguments)


def messages(stderr):
    """The lines of standard error other than the progress bar's."""
    return [line for line in stderr.replace("\r", "\n").splitlines() if line.strip() and "%|" not in line]


def test_a_study_over_tls_gives_the_local_summary(program, short_base, tmp_path, pki, tls_cluster):
    local, remote = tmp_path / "local", tmp_path / "tls"
    assert study(short_base, local, *GRID, "--keep", "results").returncode == 0
    done = study(short_base, remote, *GRID, "--keep", "results", "--scheduler", tls_cluster, *tls_files(pki))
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
    ("a certificate of another CA", lambda pki: tls_files(pki, cert="other/foreign"), 1,
     "refuses this study's certificate --tls-cert: it is not signed by a CA the scheduler trusts"),
    ("an expired certificate", lambda pki: tls_files(pki, cert="expired"), 1, "the certificate expired on"),
    ("the CA's certificate as the client's", lambda pki: tls_files(pki, cert="ca"), 2,
     "ca.pem: a CA certificate (basicConstraints CA:TRUE), not a node's"),
    ("a CA certificate of the CA as the client's", lambda pki: tls_files(pki, cert="sub-ca"), 2,
     "sub-ca.pem: a CA certificate (basicConstraints CA:TRUE), not a node's"),
    ("the host check option without the files", lambda pki: ["--tls-no-host-check"], 2,
     "--tls-no-host-check goes with --tls-ca-file, --tls-cert and --tls-key"),
    ("a CA file that does not vouch for the scheduler", lambda pki: tls_files(pki, ca="other/ca"), 1,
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

    monkeypatch.setattr(cluster_module, "reachable", no_connection)
    with pytest.raises(ToolError, match="not connected"):
        cluster_module.DaskRunner("tcp://10.0.0.1:8786")
    [line] = capsys.readouterr().err.splitlines()
    assert line.endswith(plain_address_warning("tcp://10.0.0.1:8786"))


@pytest.mark.parametrize("security", ["ca.pem", ("ca.pem", "cert.pem")], ids=["one path", "two paths"])
def test_a_security_of_another_form_is_refused(security):
    with pytest.raises(ToolError, match="give a distributed.security.Security or the paths") as refusal:
        cluster_security("tls://127.0.0.1:8786", security)
    assert refusal.value.status == 2


def test_the_readme_certificates_pass_by_name_too(program, short_base, tmp_path, pki, tls_cluster):
    # The recipe's scheduler certificate names localhost beside 127.0.0.1.
    done = study(short_base, tmp_path / "study", "--set", "pulse.width=10,30", "--scheduler",
                 tls_cluster.replace("127.0.0.1", "localhost"), *tls_files(pki))
    assert done.returncode == 0, done.stderr
    assert messages(done.stderr) == [] and len(summary_of(tmp_path / "study")) == 2


SCHEDULER_REFUSALS = [
    # (what, the scheduler (elsewhere: the cluster whose certificate names another host; else one of
    # IMPOSTORS), the study's options after the TLS files, text of the refusal)
    ("a certificate naming another host", "elsewhere", [],
     "presents a certificate that does not name 127.0.0.1 (no subject alternative name IP:127.0.0.1)"),
    ("another host, a scheduler of TLS 1.3 only", "elsewhere in TLS 1.3", [], "does not name 127.0.0.1"),
    ("the CA's own certificate", "the CA", [], "does not name 127.0.0.1"),
    ("the CA's own certificate, the host check off", "the CA", ["--tls-no-host-check"],
     "presents a CA certificate (basicConstraints CA:TRUE), not a node's"),
    ("a CA certificate naming the host", "a CA of the CA", [],
     "presents a CA certificate (basicConstraints CA:TRUE), not a node's"),
    ("a CA certificate naming the host, the host check off", "a CA of the CA", ["--tls-no-host-check"],
     "presents a CA certificate (basicConstraints CA:TRUE), not a node's"),
]


@pytest.mark.parametrize("what, scheduler, options, text", SCHEDULER_REFUSALS,
                         ids=[case[0] for case in SCHEDULER_REFUSALS])
def test_a_scheduler_that_is_not_a_node_of_its_host_is_refused(program, short_base, tmp_path, pki, elsewhere_cluster,
                                                               impostors, what, scheduler, options, text):
    address = elsewhere_cluster if scheduler == "elsewhere" else impostors[scheduler]
    folder = pki / IMPOSTORS[scheduler][0] if scheduler in IMPOSTORS else pki
    out = tmp_path / "study"
    done = study(short_base, out, "--set", "pulse.width=10", "--scheduler", address, *tls_files(folder), *options)
    assert done.returncode == 1, done.stderr
    lines = messages(done.stderr)
    warned = [f"study: {host_check_warning(address)}"] if options else []
    assert lines[:-1] == warned and len(lines) == len(warned) + 1, done.stderr
    assert lines[-1].startswith(f"study: the Dask scheduler at {address} ") and text in lines[-1], done.stderr
    assert not out.exists()


def test_the_host_check_off_takes_a_scheduler_of_another_name_with_a_warning(program, short_base, tmp_path, pki,
                                                                             elsewhere_cluster):
    local, remote = tmp_path / "local", tmp_path / "remote"
    assert study(short_base, local, "--set", "pulse.width=10,30").returncode == 0
    done = study(short_base, remote, "--set", "pulse.width=10,30", "--scheduler", elsewhere_cluster,
                 *tls_files(pki), "--tls-no-host-check")
    assert done.returncode == 0, done.stderr
    assert messages(done.stderr) == [f"study: {host_check_warning(elsewhere_cluster)}"]
    assert "any holder of a certificate of the cluster's CA can stand in for the scheduler" in done.stderr
    assert summary_of(remote) == summary_of(local)


def own_security(pki, cert="client"):
    from distributed.security import Security

    ca, cert_file, key = client_paths(pki, cert)
    return Security(require_encryption=True, tls_ca_file=str(ca), tls_client_cert=str(cert_file),
                    tls_client_key=str(key))


@pytest.mark.parametrize("form", ["paths", "TLSFiles", "Security"])
def test_from_python_the_host_is_checked_unless_turned_off(program, short_base, tmp_path, pki, elsewhere_cluster,
                                                           capsys, form):
    from quenmar_tools.security import ClusterSecurity

    paths = client_paths(pki)
    checked = {"paths": paths, "TLSFiles": TLSFiles(*paths), "Security": own_security(pki)}[form]
    grid = {"pulse.width": "10,30"}
    with pytest.raises(ToolError, match="presents a certificate that does not name 127.0.0.1") as refusal:
        run_study(short_base, grid=grid, out=tmp_path / "refused", scheduler=elsewhere_cluster, security=checked,
                  progress=False)
    assert refusal.value.status == 1 and not (tmp_path / "refused").exists()
    assert capsys.readouterr().err == ""

    # Off: TLSFiles(..., check_host=False), or a ClusterSecurity's check_host.
    unchecked = TLSFiles(*paths, check_host=False) if form != "Security" else ClusterSecurity(
        require_encryption=True, tls_ca_file=str(paths[0]), tls_client_cert=str(paths[1]),
        tls_client_key=str(paths[2]), check_host=False)
    summary = run_study(short_base, grid=grid, out=tmp_path / "taken", scheduler=elsewhere_cluster,
                        security=unchecked, progress=False)
    assert list(summary["status"]) == [0, 0]
    [line] = capsys.readouterr().err.splitlines()
    assert line.endswith(host_check_warning(elsewhere_cluster))


@pytest.mark.parametrize("cluster, check_host, connects", [
    ("tls_cluster", True, True),
    ("elsewhere_cluster", True, False),
    ("elsewhere_cluster", False, True),
])
def test_distributeds_own_connection_checks_the_host(request, pki, cluster, check_host, connects):
    # Dask's contexts check no host name; the study's Security turns the
    # check on in every connection the client makes, without the study's
    # own handshake before it.
    from distributed import Client

    address = request.getfixturevalue(cluster)
    security = cluster_security(address, TLSFiles(*client_paths(pki), check_host=check_host))
    assert security.get_connection_args("client")["ssl_context"].check_hostname is check_host
    if connects:
        with Client(address, security=security, timeout="10s") as client:
            assert client.scheduler_info()["address"] == address
    else:
        with pytest.raises(OSError, match="TLS certificate does not match"):
            Client(address, security=security, timeout="5s")


@pytest.mark.parametrize("form", ["paths", "Security"])
def test_a_ca_certificate_as_the_clients_is_refused_before_any_connection(pki, monkeypatch, form):
    def no_connection(address, security=None):
        raise AssertionError(f"{address} reached")

    monkeypatch.setattr(cluster_module, "reachable", no_connection)
    security = client_paths(pki, "ca") if form == "paths" else own_security(pki, "ca")
    with pytest.raises(ToolError, match=r"ca\.pem: a CA certificate \(basicConstraints CA:TRUE\)") as refusal:
        cluster_module.DaskRunner("tls://127.0.0.1:8786", security=security)
    assert refusal.value.status == 2
