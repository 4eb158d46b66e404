"""TLS between a study, its Dask scheduler and the scheduler's workers.

Whoever can reach a Dask scheduler can run any code on its workers, so a
cluster beyond one machine is reached over tls:// with mutual certificates:
a CA file that vouches for the scheduler, and this client's certificate and
key, which the scheduler checks against its own CA (Dask's --tls-ca-file,
--tls-cert and --tls-key). This module checks those three files before any
connection (readable, PEM, the key that of the certificate, the certificate
within its validity), builds the distributed.security.Security that
requires encryption, decides from the address alone whether a plain tcp://
scheduler is on the loopback (and warns when it is not), and tries the TLS
handshake once, so that a scheduler refusing the certificate is said in one
line. DaskRunner uses it. A command line adds the three options with
add_tls_options and reads them with tls_files_of, as the study's does.
"""

from __future__ import annotations

import argparse
import datetime
import ipaddress
import socket
import ssl
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Union

from . import StrPath, ToolError

if TYPE_CHECKING:
    import distributed.security

# The options, Dask's own names, with what each file holds.
OPTIONS = (("--tls-ca-file", "CA.pem", "the CA certificate that vouches for the scheduler (PEM)"),
           ("--tls-cert", "CERT.pem", "this client's certificate, signed by the cluster's CA (PEM)"),
           ("--tls-key", "KEY.pem", "the private key of --tls-cert (PEM, not encrypted)"))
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

# What run_study and DaskRunner take: None, a Security, or the paths of the
# CA file, the certificate and the key.
SecuritySetting = Union["distributed.security.Security", tuple[StrPath, StrPath, StrPath], None]


def add_tls_options(parser: argparse.ArgumentParser) -> None:
    """Adds --tls-ca-file, --tls-cert and --tls-key to a command line
    (attributes tls_ca_file, tls_cert, tls_key; None when not given).

    Args:
        parser: the command's parser.
    """
    for option, metavar, meaning in OPTIONS:
        parser.add_argument(option, metavar=metavar, help=f"with a tls:// --scheduler: {meaning}")


def tls_files_of(arguments: argparse.Namespace) -> tuple[str, str, str] | None:
    """The TLS files of parsed options (see add_tls_options), as run_study's
    security takes them.

    Args:
        arguments: the parsed command line.

    Returns:
        (CA file, certificate, key), or None when none of the three is given.

    Raises:
        ToolError: status 2 when only some of them are given.
    """
    files = (arguments.tls_ca_file, arguments.tls_cert, arguments.tls_key)
    if all(path is None for path in files):
        return None
    missing = [option for (option, _, _), path in zip(OPTIONS, files) if path is None]
    if missing:
        raise ToolError(f"--tls-ca-file, --tls-cert and --tls-key go together; {' and '.join(missing)} "
                        f"{'is' if len(missing) == 1 else 'are'} missing", 2)
    return arguments.tls_ca_file, arguments.tls_cert, arguments.tls_key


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


def checked_files(files: tuple[StrPath, StrPath, StrPath]) -> tuple[str, str, str]:
    """Checks the CA file, the certificate and the key.

    Args:
        files: the paths of the CA file, the certificate and its key.

    Returns:
        Their absolute paths.

    Raises:
        ToolError: status 1 when a file cannot be read, or the certificate
            is not valid now (expired, or not yet valid); status 2 when a file
            is not PEM (a certificate, an unencrypted private key) or the key
            is not the certificate's.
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


def cluster_security(address: str, security: SecuritySetting) -> distributed.security.Security | None:
    """The Security of a scheduler address, checked before any connection:
    a tls:// address needs the TLS files, a tcp:// one takes none (and is
    warned about on standard error when it is not a loopback address).

    Args:
        address: the scheduler's address.
        security: None, a Security (used as it is), or the paths of the CA
            file, the certificate and the key.

    Returns:
        None for tcp://; for tls://, a Security that requires encryption,
        checks the scheduler against the CA file and presents the
        certificate.

    Raises:
        ToolError: status 2 for a tls:// address without TLS files, TLS files
            with another scheme, a security of another form, or files
            refused by checked_files (status 1 for those that cannot be read
            or are not valid now).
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
    if isinstance(security, Security):
        return security
    if isinstance(security, (str, bytes)) or len(security) != 3:
        raise ToolError("security: give a distributed.security.Security or the paths (CA file, certificate, key)", 2)
    ca_file, cert_file, key_file = checked_files(tuple(security))
    return Security(require_encryption=True, tls_ca_file=ca_file, tls_client_cert=cert_file,
                    tls_client_key=key_file)


def command_name() -> str:
    """The name of the running command (study, sensitivity, ...), which
    begins the lines it prints."""
    name = Path(sys.argv[0]).stem if sys.argv and sys.argv[0] not in ("", "-c") else ""
    return name or "quenmar_tools"


def check_handshake(address: str, place: tuple[str, int], security: distributed.security.Security) -> None:
    """Makes one TLS handshake with the scheduler as the client will, so
    that a certificate refused on either side is said in one line at once.
    The handshake is made in TLS 1.2, in which the scheduler answers a
    certificate it refuses within the handshake itself.

    Args:
        address: the scheduler's address, for the refusals.
        place: its host and port.
        security: the client's Security.

    Raises:
        ToolError: status 1 when no connection is made, the scheduler's
            certificate is not one the CA file vouches for, or the scheduler
            refuses this client's certificate.
    """
    context = security.get_connection_args("client")["ssl_context"]
    if context is None:
        return
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    try:
        with socket.create_connection(place, timeout=HANDSHAKE_SECONDS) as plain:
            with context.wrap_socket(plain):
                pass
    except ssl.SSLCertVerificationError as error:
        raise ToolError(f"the Dask scheduler at {address} presents a certificate that --tls-ca-file does not "
                        f"vouch for ({error.verify_message})")
    except ssl.SSLError as error:
        if error.reason in NO_TLS_1_2:
            return
        if error.reason in NOT_TLS or isinstance(error, ssl.SSLEOFError):
            raise ToolError(f"no TLS handshake with the Dask scheduler at {address} ({error.reason or error}); "
                            "is it a plain tcp:// scheduler?")
        why = ALERTS.get(error.reason or "", (error.reason or str(error)).lower().replace("_", " "))
        raise ToolError(f"the Dask scheduler at {address} refuses this study's certificate --tls-cert: {why}")
    except OSError as error:
        raise ToolError(f"cannot reach the Dask scheduler at {address}: {error.strerror or error}")
