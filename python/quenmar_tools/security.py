"""TLS between a study, its Dask scheduler and the scheduler's workers.

Whoever can reach a Dask scheduler can run any code on its workers, so a
cluster beyond one machine is reached over tls:// with mutual certificates:
a CA file that vouches for the scheduler, and this client's certificate and
key, which the scheduler checks against its own CA (Dask's --tls-ca-file,
--tls-cert and --tls-key). This module checks those three files before any
connection (readable, PEM, the key that of the certificate, the certificate
within its validity and not a CA's), builds the distributed.security.Security
that requires encryption, decides from the address alone whether a plain
tcp:// scheduler is on the loopback (and warns when it is not), and tries the
TLS handshake once, so that a scheduler refusing the certificate is said in
one line. DaskRunner uses it. A command line adds the options with
add_tls_options and reads them with tls_files_of, as the study's does.

Dask checks only that a certificate is signed by the CA: any holder of any
certificate of the CA could stand in for the scheduler. So the scheduler's
certificate must also name the host the study connects to (a DNS or IP
subject alternative name, checked by the ssl module's own host name check),
both in the handshake tried here and in Distributed's own connections (the
Security built here, ClusterSecurity, turns Dask's check_hostname = False
back on), and neither side's certificate may be a CA certificate. The host
check can be turned off (--tls-no-host-check, check_host=False) for a
cluster addressed by bare IP addresses without IP SANs, with a warning.
"""

from __future__ import annotations

import argparse
import datetime
import ipaddress
import socket
import ssl
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Any, Union

from . import StrPath, ToolError

if TYPE_CHECKING:
    import distributed.security
    from cryptography import x509

# The options, Dask's own names, with what each file holds.
OPTIONS = (("--tls-ca-file", "CA.pem", "the CA certificate that vouches for the scheduler (PEM)"),
           ("--tls-cert", "CERT.pem", "this client's certificate, signed by the cluster's CA (PEM)"),
           ("--tls-key", "KEY.pem", "the private key of --tls-cert (PEM, not encrypted)"))
# The option that turns the scheduler's host name check off.
NO_HOST_CHECK = "--tls-no-host-check"
# The seconds the handshake with the scheduler may take.
HANDSHAKE_SECONDS = 15
# What the scheduler's TLS alerts mean, in words.
ALERTS = {
    "SSLV3_ALERT_CERTIFICATE_EXPIRED": "it has expired",
    "TLSV1_ALERT_UNKNOWN_CA": "it is not signed by a CA the scheduler trusts",
    "SSLV3_ALERT_BAD_CERTIFICATE": "it is not a certificate the scheduler accepts",
    "SSLV3_ALERT_CERTIFICATE_UNKNOWN": "it is not a certificate the scheduler accepts",
    "TLSV1_ALERT_ACCESS_DENIED": "access denied",
    "SSLV3_ALERT_CERTIFICATE_REVOKED": "it has been revoked",
}
# The alerts of a scheduler that speaks no TLS 1.2: the probe is skipped and
# the client's own connection says what goes wrong.
NO_TLS_1_2 = ("UNSUPPORTED_PROTOCOL", "TLSV1_ALERT_PROTOCOL_VERSION")
# The errors of a handshake with a server that does not speak TLS.
NOT_TLS = ("WRONG_VERSION_NUMBER", "UNEXPECTED_EOF_WHILE_READING", "RECORD_LAYER_FAILURE")
# OpenSSL's verify codes of a certificate that does not name the host:
# X509_V_ERR_HOSTNAME_MISMATCH and X509_V_ERR_IP_ADDRESS_MISMATCH.
HOST_MISMATCH = (62, 64)


class TLSFiles(tuple[StrPath, StrPath, StrPath]):
    """The paths of the CA file, this client's certificate and its key, as
    run_study's security takes them, and whether the scheduler's
    certificate has to name the host the study connects to.

    It is the tuple (ca_file, cert_file, key_file), so it goes wherever the
    three paths go; TLSFiles(..., check_host=False) turns the host check
    off (see cluster_security).

    Attributes:
        check_host: whether the host name check is on (the default).
    """

    check_host: bool

    def __new__(cls, ca_file: StrPath, cert_file: StrPath, key_file: StrPath, *,
                check_host: bool = True) -> TLSFiles:
        """The three paths and the host check."""
        files = super().__new__(cls, (ca_file, cert_file, key_file))
        files.check_host = check_host
        return files

    def __getnewargs_ex__(self) -> tuple[tuple[StrPath, ...], dict[str, bool]]:
        """What a copy or pickle makes it again from."""
        return tuple(self), {"check_host": self.check_host}

    def __repr__(self) -> str:
        """TLSFiles('ca.pem', 'cert.pem', 'key.pem', check_host=True)."""
        return f"TLSFiles({', '.join(map(repr, self))}, check_host={self.check_host})"


# What run_study and DaskRunner take: None, a Security, or the paths of the
# CA file, the certificate and the key (a TLSFiles, or a plain tuple, which
# checks the host).
SecuritySetting = Union["distributed.security.Security", TLSFiles, tuple[StrPath, StrPath, StrPath], None]


def add_tls_options(parser: argparse.ArgumentParser) -> None:
    """Adds --tls-ca-file, --tls-cert, --tls-key and --tls-no-host-check to a
    command line (attributes tls_ca_file, tls_cert, tls_key, None when not
    given; tls_no_host_check, False when not given).

    Args:
        parser: the command's parser.
    """
    for option, metavar, meaning in OPTIONS:
        parser.add_argument(option, metavar=metavar, help=f"with a tls:// --scheduler: {meaning}")
    parser.add_argument(NO_HOST_CHECK, action="store_true",
                        help="with the TLS files: do not check that the scheduler's certificate names the host "
                             "of --scheduler (for a cluster addressed by IP addresses its certificates do not "
                             "name); warned about")


def tls_files_of(arguments: argparse.Namespace) -> TLSFiles | None:
    """The TLS files of parsed options (see add_tls_options), as run_study's
    security takes them.

    Args:
        arguments: the parsed command line.

    Returns:
        (CA file, certificate, key) as TLSFiles, checking the host unless
        --tls-no-host-check is given; None when none of the three is given.

    Raises:
        ToolError: status 2 when only some of them are given, or
            --tls-no-host-check without them.
    """
    files = (arguments.tls_ca_file, arguments.tls_cert, arguments.tls_key)
    no_host_check = getattr(arguments, "tls_no_host_check", False)
    if all(path is None for path in files):
        if no_host_check:
            raise ToolError(f"{NO_HOST_CHECK} goes with --tls-ca-file, --tls-cert and --tls-key", 2)
        return None
    missing = [option for (option, _, _), path in zip(OPTIONS, files) if path is None]
    if missing:
        raise ToolError(f"--tls-ca-file, --tls-cert and --tls-key go together; {' and '.join(missing)} "
                        f"{'is' if len(missing) == 1 else 'are'} missing", 2)
    return TLSFiles(*files, check_host=not no_host_check)


def scheme_of(address: str) -> str:
    """The scheme of a scheduler address.

    Args:
        address: SCHEME://HOST:PORT.

    Returns:
        "tcp" for tcp://HOST:PORT; "" for an address without a scheme.
    """
    return address.partition("://")[0] if "://" in address else ""


def is_loopback(host: str) -> bool:
    """Whether a host, as written in an address, is this machine's loopback,
    decided from the text alone (no name is looked up).

    Args:
        host: an IP address (IPv6 with or without brackets) or a name.

    Returns:
        True for localhost and for an address in 127.0.0.0/8 or ::1 (also
        IPv4-mapped); False for any other name or address.
    """
    host = host.strip("[]").rstrip(".").lower()
    if host == "localhost" or host.endswith(".localhost"):
        return True
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    return address.is_loopback


def plain_address_warning(address: str) -> str | None:
    """The warning for a plain tcp:// scheduler that is not on the loopback.

    Args:
        address: the scheduler's address, tcp://HOST:PORT.

    Returns:
        One line, or None for a loopback address or another scheme.
    """
    if scheme_of(address) != "tcp":
        return None
    host = address.partition("://")[2].rpartition(":")[0]
    if is_loopback(host):
        return None
    return (f"warning: {address} is not a loopback address, and over plain tcp:// anyone who can reach the "
            "scheduler can run any code on its workers; run the cluster with TLS (tls://HOST:PORT with "
            "--tls-ca-file, --tls-cert and --tls-key, see the README's \"A study across machines\")")


def read_file(path: StrPath, option: str) -> bytes:
    """The bytes of a TLS file.

    Raises:
        ToolError: status 1 when it cannot be read.
    """
    try:
        return Path(path).read_bytes()
    except OSError as error:
        raise ToolError(f"{option} {path}: cannot be read ({error.strerror or error})")


def is_ca_certificate(certificate: x509.Certificate) -> bool:
    """Whether a certificate is a CA's: its basicConstraints say CA:TRUE.

    Args:
        certificate: the certificate.

    Returns:
        True for CA:TRUE; False for CA:FALSE or without basicConstraints.
    """
    from cryptography import x509

    try:
        return bool(certificate.extensions.get_extension_for_class(x509.BasicConstraints).value.ca)
    except x509.ExtensionNotFound:
        return False


def ca_refusal(what: str) -> ToolError:
    """The refusal of a CA certificate given as this client's identity.

    Args:
        what: the option and path, or the setting, that names it.

    Returns:
        A ToolError of status 2.
    """
    return ToolError(f"{what}: a CA certificate (basicConstraints CA:TRUE), not a node's: give the certificate "
                     "that the cluster's CA signed for this user", 2)


def checked_files(files: tuple[StrPath, StrPath, StrPath]) -> tuple[str, str, str]:
    """Checks the CA file, the certificate and the key.

    Args:
        files: the paths of the CA file, the certificate and its key.

    Returns:
        Their absolute paths.

    Raises:
        ToolError: status 1 when a file cannot be read, or the certificate
            is not valid now (expired, or not yet valid); status 2 when a file
            is not PEM (a certificate, an unencrypted private key), the
            certificate is a CA certificate, or the key is not the
            certificate's.
    """
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization

    ca_file, cert_file, key_file = (str(Path(path).resolve()) for path in files)
    certificates = {}
    for (option, _, _), path in zip(OPTIONS[:2], (ca_file, cert_file)):
        try:
            certificates[option] = x509.load_pem_x509_certificate(read_file(path, option))
        except ValueError:
            raise ToolError(f"{option} {path}: not a PEM certificate", 2) from None
    try:
        key = serialization.load_pem_private_key(read_file(key_file, "--tls-key"), password=None)
    except (ValueError, TypeError):  # TypeError: an encrypted key
        raise ToolError(f"--tls-key {key_file}: not an unencrypted PEM private key", 2) from None
    certificate = certificates["--tls-cert"]
    if is_ca_certificate(certificate):
        raise ca_refusal(f"--tls-cert {cert_file}")
    now = datetime.datetime.utcnow()
    if now > certificate.not_valid_after:
        raise ToolError(f"--tls-cert {cert_file}: the certificate expired on "
                        f"{certificate.not_valid_after:%Y-%m-%d %H:%M} UTC; the cluster's CA has to sign a new one")
    if now < certificate.not_valid_before:
        raise ToolError(f"--tls-cert {cert_file}: the certificate is valid only from "
                        f"{certificate.not_valid_before:%Y-%m-%d %H:%M} UTC")
    public = serialization.PublicFormat.SubjectPublicKeyInfo
    if (key.public_key().public_bytes(serialization.Encoding.DER, public)
            != certificate.public_key().public_bytes(serialization.Encoding.DER, public)):
        raise ToolError(f"--tls-key {key_file}: not the key of the certificate --tls-cert {cert_file}", 2)
    return ca_file, cert_file, key_file


def cluster_security(address: str, security: SecuritySetting,
                     check_host: bool | None = None) -> distributed.security.Security | None:
    """The Security of a scheduler address, checked before any connection:
    a tls:// address needs the TLS files, a tcp:// one takes none (and is
    warned about on standard error when it is not a loopback address).

    Args:
        address: the scheduler's address.
        security: None, a Security (its settings taken as they are), or the
            paths of the CA file, the certificate and the key (TLSFiles or a
            plain tuple).
        check_host: whether the scheduler's certificate has to name the
            address's host; None takes the setting's own (TLSFiles's or
            ClusterSecurity's check_host; on for any other). Turned off, a
            warning says so on standard error.

    Returns:
        None for tcp://; for tls://, a ClusterSecurity that requires
        encryption, checks the scheduler against the CA file (and its host
        name, unless turned off) and presents the certificate. A Security of
        Dask's own class is taken over as a ClusterSecurity of the same
        settings; one of another class is used as it is (the handshake of
        check_handshake still checks the host).

    Raises:
        ToolError: status 2 for a tls:// address without TLS files, TLS files
            with another scheme, a security of another form, a client
            certificate that is a CA certificate, or files refused by
            checked_files (status 1 for those that cannot be read or are not
            valid now).
    """
    from distributed.security import Security

    scheme = scheme_of(address)
    if security is None:
        if scheme == "tls":
            raise ToolError(f"--scheduler {address}: a tls:// scheduler needs --tls-ca-file, --tls-cert and "
                            "--tls-key", 2)
        warning = plain_address_warning(address)
        if warning:
            print(f"{command_name()}: {warning}", file=sys.stderr)
        return None
    if scheme != "tls":
        raise ToolError(f"--scheduler {address}: TLS files go with a tls://HOST:PORT scheduler, not a "
                        f"{scheme or 'plain'} one", 2)
    check = host_check_of(security) if check_host is None else check_host
    if isinstance(security, Security):
        check_security_certificate(security)
        built = taken_over(security, check)
    elif isinstance(security, (str, bytes)) or len(security) != 3:
        raise ToolError("security: give a distributed.security.Security or the paths (CA file, certificate, key)", 2)
    else:
        ca_file, cert_file, key_file = checked_files(tuple(security))
        built = cluster_security_class()(require_encryption=True, tls_ca_file=ca_file, tls_client_cert=cert_file,
                                         tls_client_key=key_file, check_host=check)
    if not check:
        print(f"{command_name()}: {host_check_warning(address)}", file=sys.stderr)
    return built


def host_check_of(security: Any) -> bool:
    """Whether a security setting checks the scheduler's host: its
    check_host (TLSFiles, ClusterSecurity), True for any other."""
    return bool(getattr(security, "check_host", True))


def taken_over(security: distributed.security.Security, check_host: bool) -> distributed.security.Security:
    """A Security given by the caller as the study uses it: one of Dask's own
    class becomes a ClusterSecurity of the same settings, so that
    Distributed's connections check the host too; a ClusterSecurity that
    checks as asked, or one of another class that checks, is used as it is.

    Raises:
        ToolError: status 2 for the host check turned off on a Security of
            another class (its connections are its own).
    """
    from distributed.security import Security

    made = cluster_security_class()
    if type(security) in (Security, made):
        if isinstance(security, made) and security.check_host == check_host:
            return security
        settings = {name: getattr(security, name) for name in Security.__slots__}
        return made(**settings, check_host=check_host)
    if not check_host:
        raise ToolError(f"security: the host check cannot be turned off for a {type(security).__name__}; give a "
                        "distributed.security.Security or the paths", 2)
    return security


def check_security_certificate(security: distributed.security.Security) -> None:
    """Refuses a Security whose client certificate is a CA certificate. A
    certificate that cannot be read or is not PEM is left to Distributed,
    which says so when it loads it.

    Raises:
        ToolError: status 2 for a CA certificate.
    """
    from cryptography import x509

    value = security.tls_client_cert
    if not value:
        return
    try:
        data = value.encode() if "\n" in value else Path(value).read_bytes()
        certificate = x509.load_pem_x509_certificate(data)
    except (OSError, ValueError):
        return
    if is_ca_certificate(certificate):
        raise ca_refusal("security: the client certificate" + ("" if "\n" in value else f" {value}"))


def host_check_warning(address: str) -> str:
    """The warning for a tls:// scheduler whose host is not checked."""
    return (f"warning: the host name check is off ({NO_HOST_CHECK}): the certificate of the Dask scheduler at "
            f"{address} is not checked to name its host, so any holder of a certificate of the cluster's CA can "
            "stand in for the scheduler")


def cluster_security_class() -> type:
    """The class ClusterSecurity, made at its first use, when Distributed is
    imported (this module is imported by every command, most of which never
    use Distributed); the module's attribute ClusterSecurity from then on."""
    made = globals().get("ClusterSecurity")
    if made is not None:
        return made

    from distributed.security import Security

    class ClusterSecurity(Security):
        """A distributed.security.Security whose outgoing connections check
        that the peer's certificate names the host connected to: Dask's own
        contexts set check_hostname = False, here it is on (unless
        check_host is off), and the subject's common name does not count,
        only the subject alternative names (DNS names, IP addresses).
        Tornado gives each connection the host of its address as
        server_hostname.

        Attributes:
            check_host: whether the host name check is on.
        """

        # No __slots__ of its own: Security checks its settings against
        # self.__slots__, which would then be this class's.
        check_host: bool

        def __init__(self, require_encryption: bool | None = None, *, check_host: bool = True,
                     **settings: Any) -> None:
            """Security's settings, and the host check."""
            super().__init__(require_encryption, **settings)
            self.check_host = check_host

        def get_connection_args(self, role: str) -> dict[str, Any]:
            """Security's connection arguments, its TLS context checking the
            host name."""
            arguments: dict[str, Any] = super().get_connection_args(role)
            checking(arguments["ssl_context"], self.check_host)
            return arguments

        def __repr__(self) -> str:
            """Security's, and the host check."""
            settings = super().__repr__().partition("(")[2][:-1]
            return f"ClusterSecurity({settings}{', ' if settings else ''}check_host={self.check_host})"

    ClusterSecurity.__module__ = __name__
    ClusterSecurity.__qualname__ = "ClusterSecurity"
    globals()["ClusterSecurity"] = ClusterSecurity
    return ClusterSecurity


def __getattr__(name: str) -> Any:
    """ClusterSecurity, made at its first use (see cluster_security_class).

    Raises:
        AttributeError: for any other name.
    """
    if name == "ClusterSecurity":
        return cluster_security_class()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def checking(context: ssl.SSLContext | None, check_host: bool) -> ssl.SSLContext | None:
    """A client's TLS context made to check the peer's host name against its
    subject alternative names only (or not at all, check_host False).

    Args:
        context: the context (None for no TLS: left as it is).
        check_host: whether to check the host name.

    Returns:
        The same context.
    """
    if context is not None:
        context.check_hostname = check_host
        if check_host:
            context.hostname_checks_common_name = False
    return context


def command_name() -> str:
    """The name of the running command (study, sensitivity, ...), which
    begins the lines it prints."""
    name = Path(sys.argv[0]).stem if sys.argv and sys.argv[0] not in ("", "-c") else ""
    return name or "quenmar_tools"


def check_handshake(address: str, place: tuple[str, int], security: distributed.security.Security,
                    check_host: bool | None = None) -> None:
    """Makes one TLS handshake with the scheduler as the client will, so
    that a certificate refused on either side is said in one line at once,
    and checks the scheduler's certificate: it names the host (unless the
    check is off) and is not a CA certificate. The handshake is made in TLS
    1.2, in which the scheduler answers a certificate it refuses within the
    handshake itself; a scheduler that speaks only TLS 1.3 gets a TLS 1.3
    handshake, which checks its certificate (the scheduler's answer to this
    one comes after, when the client connects).

    Args:
        address: the scheduler's address, for the refusals.
        place: its host and port.
        security: the client's Security.
        check_host: whether the scheduler's certificate has to name the
            host; None takes the Security's own (see host_check_of).

    Raises:
        ToolError: status 1 when no connection is made, the scheduler's
            certificate is not one the CA file vouches for, does not name
            the host or is a CA certificate, or the scheduler refuses this
            client's certificate.
    """
    from cryptography import x509

    check = host_check_of(security) if check_host is None else check_host
    presented = b""
    for in_tls_1_2 in (True, False):
        context = checking(security.get_connection_args("client")["ssl_context"], check)
        if context is None:
            return
        if in_tls_1_2:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        try:
            presented = handshake(address, place, context)
            break
        except VersionRefused:
            if not in_tls_1_2:
                # No version in common: the client's own connection says what goes wrong.
                return
    if presented and is_ca_certificate(x509.load_der_x509_certificate(presented)):
        raise ToolError(f"the Dask scheduler at {address} presents a CA certificate (basicConstraints CA:TRUE), "
                        "not a node's: whoever holds it can stand in for any node; the scheduler needs a node "
                        "certificate signed by the CA")


class VersionRefused(Exception):
    """A scheduler that speaks none of the TLS versions of a handshake."""


def handshake(address: str, place: tuple[str, int], context: ssl.SSLContext) -> bytes:
    """One TLS handshake with the scheduler at place (see check_handshake),
    its host the server_hostname, which the context checks when its
    check_hostname is on.

    Returns:
        The scheduler's certificate (DER).

    Raises:
        VersionRefused: when the scheduler speaks none of the context's TLS
            versions.
        ToolError: as check_handshake raises it, but for a CA certificate.
    """
    host = place[0]
    try:
        with socket.create_connection(place, timeout=HANDSHAKE_SECONDS) as plain:
            with context.wrap_socket(plain, server_hostname=host) as tls:
                return tls.getpeercert(binary_form=True) or b""
    except ssl.SSLCertVerificationError as error:
        if error.verify_code in HOST_MISMATCH:
            raise ToolError(f"the Dask scheduler at {address} presents a certificate that does not name {host} "
                            f"(no subject alternative name {'IP' if is_address(host) else 'DNS'}:{host}); it "
                            f"needs a certificate that names the host it is reached at, or give {NO_HOST_CHECK} "
                            "(check_host=False) for a cluster whose certificates name no address")
        raise ToolError(f"the Dask scheduler at {address} presents a certificate that --tls-ca-file does not "
                        f"vouch for ({error.verify_message})")
    except ssl.SSLError as error:
        if error.reason in NO_TLS_1_2:
            raise VersionRefused() from error
        if error.reason in NOT_TLS or isinstance(error, ssl.SSLEOFError):
            raise ToolError(f"no TLS handshake with the Dask scheduler at {address} ({error.reason or error}); "
                            "is it a plain tcp:// scheduler?")
        why = ALERTS.get(error.reason or "", (error.reason or str(error)).lower().replace("_", " "))
        raise ToolError(f"the Dask scheduler at {address} refuses this study's certificate --tls-cert: {why}")
    except OSError as error:
        raise ToolError(f"cannot reach the Dask scheduler at {address}: {error.strerror or error}")


def is_address(host: str) -> bool:
    """Whether a host is an IP address rather than a name."""
    try:
        ipaddress.ip_address(host.strip("[]"))
    except ValueError:
        return False
    return True
