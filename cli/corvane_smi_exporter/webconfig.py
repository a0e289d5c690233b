"""--web-config FILE: TLS and basic authentication, in the YAML layout Prometheus's own exporters
read (tls_server_config, http_server_config, basic_auth_users). Keys this exporter cannot honour
are refused rather than ignored, so that no one believes a setting is in force when it is not."""

from __future__ import annotations

import hashlib
import hmac
import os
import re
import ssl
import threading
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Any, Optional


class WebConfigError(Exception):
    """A web configuration file that cannot be used; the text names the problem."""


TLS_VERSIONS = {
    "TLS10": ssl.TLSVersion.TLSv1,
    "TLS11": ssl.TLSVersion.TLSv1_1,
    "TLS12": ssl.TLSVersion.TLSv1_2,
    "TLS13": ssl.TLSVersion.TLSv1_3,
}
# Go's names; "request without verifying" has no counterpart in Python's ssl module.
CLIENT_AUTH = {
    "NoClientCert": ssl.CERT_NONE,
    "VerifyClientCertIfGiven": ssl.CERT_OPTIONAL,
    "RequireAndVerifyClientCert": ssl.CERT_REQUIRED,
}
UNSUPPORTED_CLIENT_AUTH = ("RequestClientCert", "RequireAnyClientCert")
TLS_KEYS = {
    "cert_file",
    "key_file",
    "client_ca_file",
    "client_auth_type",
    "min_version",
    "max_version",
}
UNSUPPORTED_TLS_KEYS = {
    "cipher_suites",
    "curve_preferences",
    "prefer_server_cipher_suites",
    "client_allowed_sans",
    "cert",
    "key",
}
HTTP_KEYS = {"http2", "headers"}
TOP_KEYS = {"tls_server_config", "http_server_config", "basic_auth_users"}
# The response headers Prometheus's exporters let a web configuration set.
HEADERS = {
    "strict-transport-security": "Strict-Transport-Security",
    "x-content-type-options": "X-Content-Type-Options",
    "x-frame-options": "X-Frame-Options",
    "x-xss-protection": "X-XSS-Protection",
    "content-security-policy": "Content-Security-Policy",
}
BCRYPT_PREFIXES = ("$2a$", "$2b$", "$2y$")
# $2y$, a two-digit cost, $, then 22 characters of salt and 31 of hash.
BCRYPT_HASH = re.compile(r"\$2[aby]\$(\d\d)\$[./A-Za-z0-9]{53}")
MIN_COST, MAX_COST = 4, 31


def _cost(hashed: bytes) -> int:
    return int(hashed[4:6])


@dataclass
class WebConfig:
    tls: Optional[ssl.SSLContext] = None
    users: dict[str, bytes] = field(default_factory=dict)
    headers: list[tuple[str, str]] = field(default_factory=list)

    def __post_init__(self) -> None:
        self._verified: OrderedDict[bytes, None] = OrderedDict()
        self._lock = threading.Lock()
        # Hashes of random passwords, one per cost from the lowest configured to the highest:
        # check() pads with them so that every check costs the same.
        self._dummies: dict[int, bytes] = {}
        if self.users:
            import bcrypt

            costs = [_cost(hashed) for hashed in self.users.values()]
            for cost in range(min(costs), max(costs) + 1):
                secret = os.urandom(16).hex().encode()
                self._dummies[cost] = bcrypt.hashpw(secret, bcrypt.gensalt(cost))

    @property
    def needs_auth(self) -> bool:
        return bool(self.users)

    def check(self, user: str, password: str) -> bool:
        """bcrypt costs tens of milliseconds a check; Prometheus sends the same credentials
        every scrape, so pairs that passed are remembered by a keyed digest, never in clear.

        Any other check costs what one at the highest configured cost does, so its time tells
        nothing about which users exist: an unknown user is checked against a dummy hash of that
        cost, and a known user's check at cost c is followed by dummy checks at c, c+1, ... up to
        below the highest (bcrypt's work doubles with each step, and 2^c + 2^c + ... + 2^(top-1)
        is 2^top)."""
        import bcrypt

        digest = hmac.new(_KEY, f"{user}\0{password}".encode(), hashlib.sha256).digest()
        with self._lock:
            if digest in self._verified:
                self._verified.move_to_end(digest)
                return True
        hashed = self.users.get(user)
        top = max(self._dummies)
        if hashed is None:
            plan = [(self._dummies[top], False)]
        else:
            plan = [(hashed, True)]
            plan += [(self._dummies[cost], False) for cost in range(_cost(hashed), top)]
        ok = False
        for candidate, real in plan:
            try:
                matched = bcrypt.checkpw(password.encode(), candidate)
            except ValueError:
                matched = False
            if real:
                ok = matched
        if ok:
            with self._lock:
                self._verified[digest] = None
                while len(self._verified) > 64:
                    self._verified.popitem(last=False)
        return ok


_KEY = os.urandom(32)


def _mapping(value: Any, where: str) -> dict[str, Any]:
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise WebConfigError(f"{where} must be a mapping, not {type(value).__name__}")
    return value


def _keys(section: dict[str, Any], known: set[str], unsupported: set[str], where: str) -> None:
    for key in section:
        if key in unsupported:
            raise WebConfigError(f"{where}.{key} is not supported by this exporter")
        if key not in known:
            raise WebConfigError(f"unknown key {where + '.' if where else ''}{key}")


def _text(section: dict[str, Any], key: str, where: str) -> Optional[str]:
    value = section.get(key)
    if value is None or value == "":
        return None
    if not isinstance(value, str):
        raise WebConfigError(f"{where}.{key} must be a string")
    return value


def _path(value: str, base: str) -> str:
    # Relative paths are taken from the file's own folder, as Prometheus's exporters do.
    return value if os.path.isabs(value) else os.path.join(base, value)


def _regular(path: str) -> str:
    """`path`, once it is known to be a regular file: ssl opens files itself, and would wait
    forever on a FIFO."""
    from corvane_smi_tools import files

    try:
        files.read(path, limit=1 << 20)
    except files.ReadError as error:
        raise OSError(str(error)) from None
    return path


def _tls(section: dict[str, Any], base: str) -> Optional[ssl.SSLContext]:
    where = "tls_server_config"
    _keys(section, TLS_KEYS, UNSUPPORTED_TLS_KEYS, where)
    if not section:
        return None
    cert = _text(section, "cert_file", where)
    key = _text(section, "key_file", where)
    if cert is None or key is None:
        raise WebConfigError(f"{where} needs both cert_file and key_file")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    try:
        context.load_cert_chain(_regular(_path(cert, base)), _regular(_path(key, base)))
    except (OSError, ssl.SSLError) as error:
        raise WebConfigError(
            f"{where}: cannot load cert_file {cert!r} with key_file {key!r}: {error}"
        ) from None
    versions = {}
    for bound in ("min_version", "max_version"):
        name = _text(section, bound, where)
        if name is None:
            continue
        if name not in TLS_VERSIONS:
            raise WebConfigError(
                f"{where}.{bound}: unknown TLS version {name!r} (one of {', '.join(TLS_VERSIONS)})"
            )
        versions[bound] = TLS_VERSIONS[name]
    try:
        if "min_version" in versions:
            context.minimum_version = versions["min_version"]
        if "max_version" in versions:
            context.maximum_version = versions["max_version"]
    except (ValueError, ssl.SSLError) as error:
        raise WebConfigError(f"{where}: cannot use these TLS versions: {error}") from None
    if "min_version" in versions and "max_version" in versions:
        if versions["min_version"] > versions["max_version"]:
            raise WebConfigError(f"{where}: min_version is above max_version")
    auth = _text(section, "client_auth_type", where) or "NoClientCert"
    if auth in UNSUPPORTED_CLIENT_AUTH:
        raise WebConfigError(
            f"{where}.client_auth_type {auth} is not supported (use "
            "VerifyClientCertIfGiven or RequireAndVerifyClientCert with a client_ca_file)"
        )
    if auth not in CLIENT_AUTH:
        raise WebConfigError(
            f"{where}.client_auth_type: unknown {auth!r} (one of {', '.join(CLIENT_AUTH)})"
        )
    context.verify_mode = CLIENT_AUTH[auth]
    ca = _text(section, "client_ca_file", where)
    if auth != "NoClientCert" and ca is None:
        raise WebConfigError(f"{where}.client_auth_type {auth} needs a client_ca_file")
    if ca is not None:
        try:
            context.load_verify_locations(cafile=_regular(_path(ca, base)))
        except (OSError, ssl.SSLError) as error:
            raise WebConfigError(f"{where}: cannot load client_ca_file {ca!r}: {error}") from None
    return context


def _users(section: dict[str, Any]) -> dict[str, bytes]:
    if not section:
        return {}
    try:
        import bcrypt
    except ImportError:
        from corvane_smi_tools.package import install_command

        raise WebConfigError(
            f"basic_auth_users needs bcrypt: {install_command('exporter')}"
        ) from None
    users = {}
    for user, hashed in section.items():
        if not isinstance(user, str) or not user:
            raise WebConfigError(f"basic_auth_users: user names must be text, not {user!r}")
        if ":" in user:
            raise WebConfigError(f"basic_auth_users: user name {user!r} may not contain ':'")
        if not isinstance(hashed, str) or not hashed.startswith(BCRYPT_PREFIXES):
            raise WebConfigError(
                f"basic_auth_users.{user}: the password must be a bcrypt hash ($2y$...), "
                "not a clear password"
            )
        if not _well_formed(bcrypt, hashed):
            # Refused here, or every login of the user would fail without a word.
            raise WebConfigError(
                f"basic_auth_users.{user}: not a valid bcrypt hash (expected $2y$, a cost from "
                f"{MIN_COST:02d} to {MAX_COST}, $, and 53 characters of ./A-Za-z0-9)"
            )
        users[user] = hashed.encode()
    return users


def _well_formed(bcrypt: Any, hashed: str) -> bool:
    match = BCRYPT_HASH.fullmatch(hashed)
    if match is None or not MIN_COST <= int(match[1]) <= MAX_COST:
        return False
    # bcrypt's own reading of the salt, at the lowest cost so that loading stays quick.
    try:
        bcrypt.hashpw(b"", f"{hashed[:4]}{MIN_COST:02d}{hashed[6:29]}".encode())
    except ValueError:
        return False
    return True


def _headers(section: dict[str, Any]) -> list[tuple[str, str]]:
    headers = []
    for name, value in _mapping(section.get("headers"), "http_server_config.headers").items():
        canonical = HEADERS.get(str(name).lower())
        if canonical is None:
            raise WebConfigError(
                f"http_server_config.headers: {name!r} cannot be set (only "
                f"{', '.join(HEADERS.values())})"
            )
        if not isinstance(value, str) or "\n" in value or "\r" in value:
            raise WebConfigError(f"http_server_config.headers.{name} must be one line of text")
        headers.append((canonical, value))
    return headers


def load(path: str) -> WebConfig:
    """Reads and checks the file; raises WebConfigError naming the problem."""
    try:
        import yaml
    except ImportError:
        from corvane_smi_tools.package import install_command

        raise WebConfigError(f"reading it needs PyYAML: {install_command('exporter')}") from None
    from corvane_smi_tools import files

    try:
        document = yaml.safe_load(files.read(path, limit=1 << 20).decode("utf-8"))
    except files.ReadError as error:
        raise WebConfigError(f"cannot read it: {error}") from None
    except UnicodeDecodeError as error:
        raise WebConfigError(f"not UTF-8 text: {error}") from None
    except yaml.YAMLError as error:
        raise WebConfigError(f"not valid YAML: {' '.join(str(error).split())}") from None
    top = _mapping(document, "the file")
    _keys(top, TOP_KEYS, set(), "")
    base = os.path.dirname(os.path.abspath(path))
    http = _mapping(top.get("http_server_config"), "http_server_config")
    _keys(http, HTTP_KEYS, set(), "http_server_config")
    http2 = http.get("http2", True)
    if not isinstance(http2, bool):
        raise WebConfigError("http_server_config.http2 must be true or false")
    return WebConfig(
        tls=_tls(_mapping(top.get("tls_server_config"), "tls_server_config"), base),
        users=_users(_mapping(top.get("basic_auth_users"), "basic_auth_users")),
        headers=_headers(http),
    )
