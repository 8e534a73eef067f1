"""GET requests to a venue's public REST API: paced to the venue's published
rate, retried on 429 (after its Retry-After, else a growing wait) and on 5xx
or a dropped connection (a bounded number of times)."""

from __future__ import annotations

import email.utils
import json
import logging
import random
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Callable, Mapping
from typing import Any

_log = logging.getLogger("zorvane.data")

#: What a request may carry back, at most: a page of a thousand trades is
#: some 300 KB; a larger answer is not a page of history.
_MAX_BODY = 64 << 20


class HistoryError(RuntimeError):
    """A venue's history could not be read: what was asked and what came back."""


class NotFound(HistoryError):
    """The venue answered 404 (a market it does not hold at that endpoint)."""


def endpoint(name: str) -> str:
    """The base URL of the fixed host ``name``: its ZORVANE_ENDPOINTS entry
    (checked by the same rules as every client's), else its default."""
    import _zorvane

    return str(getattr(_zorvane, "_endpoint")(name)).rstrip("/")


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    """Refuses every redirect: a venue's answer comes from its configured host
    or not at all (the 3xx is handed back as an error, its Location named)."""

    def redirect_request(self, req: Any, fp: Any, code: int, msg: str, headers: Any, newurl: str) -> None:
        return None


#: What every request goes through: urllib's own handlers, but no redirect followed.
_OPENER = urllib.request.build_opener(_NoRedirect())


class Pacer:
    """Spaces requests ``1 / rate`` seconds apart (``rate`` per second), and
    holds every request back after a 429 until the venue's wait is over."""

    def __init__(self, rate: float) -> None:
        if not (isinstance(rate, (int, float)) and not isinstance(rate, bool) and 0 < rate < float("inf")):
            raise ValueError(f"rate must be a positive number of requests a second, not {rate!r}")
        self.interval = 1.0 / float(rate)
        self._next = 0.0
        self._mu = threading.Lock()

    def wait(self, sleep: Callable[[float], None]) -> None:
        with self._mu:
            now = time.monotonic()
            at = max(now, self._next)
            self._next = at + self.interval
        if at > now:
            sleep(at - now)

    def hold(self, seconds: float) -> None:
        with self._mu:
            self._next = max(self._next, time.monotonic() + seconds)


def _retry_after(value: str | None) -> float | None:
    """Seconds a Retry-After header asks for (a number or an HTTP date), or None."""
    if not value:
        return None
    text = value.strip()
    try:
        secs = float(text)
    except ValueError:
        try:
            when = email.utils.parsedate_to_datetime(text)
        except (TypeError, ValueError):
            return None
        if when is None:
            return None
        secs = when.timestamp() - time.time()
    if secs != secs:  # NaN
        return None
    return min(max(secs, 0.0), 600.0)


class Client:
    """JSON GETs against one base URL, paced by ``pacer``.

    ``retries_429``: waits on 429 before giving up; ``retries_5xx``: retries
    of a 5xx answer, a timeout or a dropped connection. ``backoff``: the first
    wait (seconds) when the venue names none, doubled each time up to
    ``max_backoff``. ``on_wait(reason, seconds)`` hears each wait."""

    def __init__(self, base: str, pacer: Pacer, *, timeout: float = 30.0, retries_429: int = 12,
                 retries_5xx: int = 6, backoff: float = 0.5, max_backoff: float = 30.0,
                 on_wait: Callable[[str, float], None] | None = None,
                 sleep: Callable[[float], None] = time.sleep) -> None:
        self.base = base.rstrip("/")
        self.pacer = pacer
        self.timeout = timeout
        self.retries_429 = retries_429
        self.retries_5xx = retries_5xx
        self.backoff = backoff
        self.max_backoff = max_backoff
        self.on_wait = on_wait
        self.sleep = sleep
        self.requests = 0
        self.waits = {"429": 0, "5xx": 0}

    def url(self, path: str, params: Mapping[str, Any] | None = None) -> str:
        query = urllib.parse.urlencode([(k, v) for k, v in (params or {}).items() if v is not None and v != ""])
        return self.base + path + (f"?{query}" if query else "")

    def get(self, path: str, params: Mapping[str, Any] | None = None) -> Any:
        """The JSON answer of GET base+path?params; NotFound on 404,
        HistoryError when the venue refuses or keeps failing."""
        url = self.url(path, params)
        n429 = n5xx = 0
        while True:
            self.pacer.wait(self.sleep)
            self.requests += 1
            status, headers, body, failure = self._fetch(url)
            if status == 200:
                try:
                    return json.loads(body)
                except ValueError:
                    failure = f"an answer that is not JSON ({body[:80]!r})"
                    status = 0
            if status == 404:
                raise NotFound(f"GET {url}: 404 (not found)")
            if 300 <= status < 400:
                where = (headers.get("Location") if headers else None) or "no Location"
                raise HistoryError(f"GET {url}: {status}: the server redirects to {where[:300]}; redirects are "
                                   "never followed (point ZORVANE_ENDPOINTS at the host that answers)")
            if status == 429:
                n429 += 1
                if n429 > self.retries_429:
                    raise HistoryError(f"GET {url}: still 429 (too many requests) after {self.retries_429} waits")
                said = _retry_after(headers.get("Retry-After") if headers else None)
                wait = said if said is not None else self._backoff(n429)
                self.waits["429"] += 1
                self.pacer.hold(wait)
                self._told("429", wait)
                continue
            if status >= 500 or status == 0:
                n5xx += 1
                what = failure or f"{status}"
                if n5xx > self.retries_5xx:
                    raise HistoryError(f"GET {url}: {what}, {self.retries_5xx} retries failed")
                wait = self._backoff(n5xx)
                self.waits["5xx"] += 1
                self._told(what, wait)
                self.sleep(wait)
                continue
            raise HistoryError(f"GET {url}: {status} ({body[:200].decode('utf-8', 'replace')})")

    def _backoff(self, n: int) -> float:
        base = min(float(self.backoff) * (2 ** (n - 1)), float(self.max_backoff))
        return float(base * (0.75 + 0.5 * random.random()))

    def _told(self, reason: str, wait: float) -> None:
        _log.info("history: %s from %s, waiting %.2f s", reason, self.base, wait)
        if self.on_wait is not None:
            self.on_wait(reason, wait)

    def _fetch(self, url: str) -> tuple[int, Any, bytes, str]:
        req = urllib.request.Request(url, headers={"Accept": "application/json", "User-Agent": "zorvane-history"})
        try:
            with _OPENER.open(req, timeout=self.timeout) as resp:  # noqa: S310 - https or loopback
                body = resp.read(_MAX_BODY + 1)
                if len(body) > _MAX_BODY:
                    return 0, resp.headers, b"", f"an answer over {_MAX_BODY} bytes"
                return int(resp.status), resp.headers, body, ""
        except urllib.error.HTTPError as exc:
            try:
                body = exc.read(4096)
            except OSError:
                body = b""
            return int(exc.code), exc.headers, body, ""
        except (urllib.error.URLError, OSError, TimeoutError) as exc:
            reason = getattr(exc, "reason", exc)
            return 0, None, b"", f"no answer ({reason})"
