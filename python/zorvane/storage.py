"""Where a dataset lives: a local directory, or a URL or file system read
through pyarrow's file systems (S3 and anything fsspec reaches).

    loc = zorvane.storage.locate("market-data/")                      # the local disk: plain os calls
    loc = zorvane.storage.locate("s3://bucket/market-data")           # the AWS environment's keys and endpoint
    loc = zorvane.storage.locate("s3://bucket/market-data?endpoint_override=127.0.0.1:9000&scheme=http")
    loc = zorvane.storage.locate("bucket/market-data", filesystem=fs)  # a pyarrow or fsspec file system

An ``s3://`` URL takes the query options ``pyarrow.fs.FileSystem.from_uri``
takes (``endpoint_override``, ``scheme``, ``region``, ``allow_bucket_creation``,
``allow_bucket_deletion``, ``tls_ca_file_path``), keys as
``s3://KEY:SECRET@bucket/...`` (a secret may hold ``/``: everything before the
authority's last ``@`` is the keys) or, better, from the standard AWS
environment (``AWS_ACCESS_KEY_ID``, ``AWS_SECRET_ACCESS_KEY``,
``AWS_ENDPOINT_URL``, ``AWS_REGION``, profiles). Keys never appear in a
:class:`Location`'s ``url``, its repr or an error raised here (:func:`redact`).

Every remote request is bounded, so a dataset out of reach fails soon with an
error instead of waiting on the library's retries (a quarter of an hour for
``gs://``): ``ZORVANE_REMOTE_ATTEMPTS`` (default 3) tries of each request,
each given ``ZORVANE_REMOTE_TIMEOUT`` seconds (default 10) to connect and to
get an answer; ``gs://`` retries a request for at most attempts x timeout
seconds. Both are read when a URL is located. Ctrl-C stops a remote read at
once (KeyboardInterrupt), whatever the server does.

A remote location lists each table's prefix once, recursively (one listing
request per thousand objects on S3), and keeps the listing: partitions are
found from the key names, and a file opened with the size the listing gave
costs no extra request for its size.
"""

from __future__ import annotations

import math
import os
import queue
import re
import threading
from concurrent.futures import Future
from collections.abc import Callable, Iterator
from typing import Any
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

__all__ = ["Location", "locate", "redact", "is_url", "arrow_filesystem", "remote_limits"]

#: Requests to a remote file system at a time (footers, files fetched ahead).
_PARALLEL = 16
#: Column chunks of a row group this close together are read in one request (remote).
_HOLE_BYTES = 4 << 20
_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
#: A scheme's start anywhere in a text.
_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
_SECRET_WORDS = ("secret", "password", "token", "credential", "signature", "access_key", "session", "key")
#: name=value pairs of a query whose name says it holds a secret.
_QUERY_SECRET = re.compile(r"(?P<name>[?&](?:[^=&\s#]*(?:" + "|".join(_SECRET_WORDS) + r")[^=&\s#]*))=[^&\s#]*",
                           re.IGNORECASE)
#: What ends a URL written in a text.
_URL_END = re.compile(r"[\s'\"<>]")
#: Keys seen in URLs located here, hidden in every text redact() gives back
#: (a library's message may quote one apart from its URL, or decoded).
_KNOWN_SECRETS: set[str] = set()
_MAX_KNOWN = 256

ATTEMPTS_ENV = "ZORVANE_REMOTE_ATTEMPTS"
TIMEOUT_ENV = "ZORVANE_REMOTE_TIMEOUT"
_DEFAULT_ATTEMPTS, _DEFAULT_TIMEOUT = 3, 10.0


def is_url(path: Any) -> bool:
    """Whether ``path`` is a URL (``scheme://...``) rather than a local path."""
    return isinstance(path, str) and bool(_URL.match(path))


def _userinfo_end(rest: str) -> int:
    """Where the user information of ``rest`` (a URL after ``scheme://``)
    ends: the index of the authority's last ``@``, or -1 for none. A secret
    may hold ``/`` (AWS secret keys often do), so the keys run to the last
    ``@`` when what comes before the first ``/`` is ``KEY:SECRET``-shaped
    (a bucket or host name holds no ``:`` before a path that has an ``@``)."""
    at = rest.rfind("@")
    if at < 0:
        return -1
    head = rest[:at]
    slash = head.find("/")
    return at if slash < 0 or ":" in head[:slash] else -1


def _remember(*secrets: str) -> None:
    from urllib.parse import quote, unquote

    for s in secrets:
        for form in {s, unquote(s), quote(unquote(s), safe="")}:
            if len(form) >= 4 and len(_KNOWN_SECRETS) < _MAX_KNOWN:
                _KNOWN_SECRETS.add(form)


def redact(text: str) -> str:
    """``text`` with any URL's user information (``KEY:SECRET@``: whatever
    precedes the authority's last ``@``), any query value whose name says it
    is a secret, and any key of a URL located here replaced by ``***``."""
    text = str(text)
    out: list[str] = []
    pos = 0
    starts = [m.end() for m in _SCHEME.finditer(text)]
    for i, start in enumerate(starts):
        if start < pos:
            continue
        stop = _URL_END.search(text, start)
        end = stop.start() if stop else len(text)
        if i + 1 < len(starts):  # the next URL's scheme ends this one
            nxt = _SCHEME.search(text, start, end)
            if nxt is not None:
                end = nxt.start()
        at = _userinfo_end(text[start:end])
        if at >= 0:
            out.append(text[pos:start] + "***")
            pos = start + at
    out.append(text[pos:])
    text = _QUERY_SECRET.sub(lambda m: m.group("name") + "=***", "".join(out))
    for secret in sorted(_KNOWN_SECRETS, key=len, reverse=True):
        if secret in text:
            text = text.replace(secret, "***")
    return text


def _split(url: str) -> tuple[str, str | None, str, str]:
    """A URL as (scheme, user information or None, the rest up to the query, the query)."""
    scheme, _, rest = url.partition("://")
    user = None
    at = _userinfo_end(rest.split("?", 1)[0].split("#", 1)[0]) if "@" in rest else -1
    if at < 0 and "@" in rest:
        at = _userinfo_end(rest)  # a secret holding '?' or '#'
    if at >= 0:
        user, rest = rest[:at], rest[at + 1:]
    rest = rest.split("#", 1)[0]
    body, _, query = rest.partition("?")
    return scheme, user, body, query


def _shown(url: str) -> str:
    """A URL as messages show it: no user information, secret query values hidden."""
    scheme, _, body, query = _split(url)
    pairs = [(k, "***" if any(w in k.lower() for w in _SECRET_WORDS) else v)
             for k, v in parse_qsl(query, keep_blank_values=True)]
    shown = f"{scheme}://{body}" + (f"?{urlencode(pairs, safe=':/*')}" if pairs else "")
    return redact(shown)


def remote_limits() -> tuple[int, float]:
    """How remote requests are bounded: (tries of each request, seconds each
    try has to connect and to be answered), from ``ZORVANE_REMOTE_ATTEMPTS``
    and ``ZORVANE_REMOTE_TIMEOUT`` (defaults 3 and 10)."""
    raw = os.environ.get(ATTEMPTS_ENV, "").strip()
    attempts = _DEFAULT_ATTEMPTS
    if raw:
        try:
            attempts = int(raw)
        except ValueError:
            raise ValueError(f"{ATTEMPTS_ENV} must be a whole number of tries (1 to 100), not {raw!r}") from None
        if not 1 <= attempts <= 100:
            raise ValueError(f"{ATTEMPTS_ENV} must be a whole number of tries (1 to 100), not {raw!r}")
    raw = os.environ.get(TIMEOUT_ENV, "").strip()
    timeout = _DEFAULT_TIMEOUT
    if raw:
        try:
            timeout = float(raw)
        except ValueError:
            timeout = math.nan
        if not 0.1 <= timeout <= 3600:  # NaN fails too
            raise ValueError(f"{TIMEOUT_ENV} must be seconds from 0.1 to 3600, not {raw!r}")
    return attempts, timeout


def blocking(fn: Callable[..., Any], *args: Any, **kw: Any) -> Any:
    """``fn(*args, **kw)``, a call that may wait on a remote server, made so
    that Ctrl-C still works: on the main thread the call runs on a thread of
    its own and is waited for here, where a signal is seen at once (a call
    blocked in a library's C++ sees none until it returns). Left to end on
    its own after KeyboardInterrupt; it is bounded (:func:`remote_limits`)."""
    if threading.current_thread() is not threading.main_thread():
        return fn(*args, **kw)  # signals reach the main thread only
    done = threading.Event()
    box: list[Any] = []

    def run() -> None:
        try:
            box.append((True, fn(*args, **kw)))
        except BaseException as exc:  # noqa: BLE001 - handed to the caller
            box.append((False, exc))
        finally:
            done.set()

    threading.Thread(target=run, name="zorvane-remote", daemon=True).start()
    done.wait()
    ok, value = box.pop()
    if ok:
        return value
    try:
        raise value
    finally:
        del value


def arrow_filesystem(filesystem: Any) -> Any:
    """``filesystem`` as a pyarrow FileSystem: a pyarrow one as it is, an
    fsspec one wrapped (``PyFileSystem(FSSpecHandler(fs))``)."""
    from pyarrow import fs as pafs  # type: ignore[import-untyped]

    if isinstance(filesystem, pafs.FileSystem):
        return filesystem
    # An fsspec file system (fsspec is imported by whoever made it, not here).
    if any(c.__module__.split(".")[0] == "fsspec" and c.__name__ == "AbstractFileSystem"
           for c in type(filesystem).__mro__):
        return pafs.PyFileSystem(pafs.FSSpecHandler(filesystem))
    raise TypeError(f"filesystem must be a pyarrow.fs.FileSystem or an fsspec file system, "
                    f"not {type(filesystem).__name__}")


class _Pool:
    """A Location's fetching threads (``submit``, ``map``, ``shutdown`` as a
    ThreadPoolExecutor's). Daemon threads: one blocked on a server that
    stopped answering never holds the interpreter's exit (after Ctrl-C)."""

    def __init__(self, size: int, name: str) -> None:
        self._queue: Any = queue.SimpleQueue()
        self._size, self._name = size, name
        self._threads: list[threading.Thread] = []
        self._mu = threading.Lock()
        self._closed = False

    def submit(self, fn: Callable[..., Any], *args: Any) -> Any:
        future: Future[Any] = Future()
        with self._mu:
            if self._closed:
                raise RuntimeError("the Location's fetching threads were stopped")
            if len(self._threads) < self._size:
                t = threading.Thread(target=self._work, name=f"{self._name}-{len(self._threads)}", daemon=True)
                self._threads.append(t)
                t.start()
            self._queue.put((future, fn, args))
        return future

    def _work(self) -> None:
        while True:
            item = self._queue.get()
            if item is None:
                return
            future, fn, args = item
            if not future.set_running_or_notify_cancel():
                continue
            try:
                future.set_result(fn(*args))
            except BaseException as exc:  # noqa: BLE001 - handed to whoever waits on it
                future.set_exception(exc)
            del future, fn, args, item

    def map(self, fn: Callable[..., Any], items: Any) -> Iterator[Any]:
        futures = [self.submit(fn, x) for x in items]

        def results() -> Iterator[Any]:
            try:
                for f in futures:
                    yield f.result()
            finally:
                for f in futures:
                    f.cancel()
        return results()

    def shutdown(self, wait: bool = True, cancel_futures: bool = False) -> None:
        with self._mu:
            self._closed = True
            threads, self._threads = self._threads, []
        if cancel_futures:
            while True:
                try:
                    item = self._queue.get_nowait()
                except queue.Empty:
                    break
                if item is not None:
                    item[0].cancel()
        for _ in threads:
            self._queue.put(None)
        if wait:
            for t in threads:
                if t is not threading.current_thread():
                    t.join()


class _Tree:
    """One table's listing: the files of each directory (relative to the
    table) with their sizes, and each directory's subdirectories."""

    def __init__(self) -> None:
        self.files: dict[str, list[tuple[str, int]]] = {}
        self.dirs: dict[str, set[str]] = {}

    def add(self, rel: str, size: int) -> None:
        head, _, name = rel.rpartition("/")
        self.files.setdefault(head, []).append((name, size))
        while head:  # every directory on the way knows its child
            parent, _, child = head.rpartition("/")
            kids = self.dirs.setdefault(parent, set())
            if child in kids:
                break
            kids.add(child)
            head = parent


class Location:
    """A dataset's root: ``filesystem`` (a pyarrow FileSystem; None for the
    local disk, read with plain os calls), ``path`` (the root within it) and
    ``url`` (how messages name it: no keys). Listings and Parquet footers are
    kept while the Location lives (files never change once named); ``refresh()``
    forgets them."""

    def __init__(self, filesystem: Any, path: str, url: str) -> None:
        self.filesystem = filesystem
        self.path = path
        self.url = url
        self._mu = threading.Lock()
        self._trees: dict[str, _Tree] = {}
        self._sizes: dict[str, int] = {}
        self._mtimes: dict[str, int] = {}
        #: What zorvane.data read of the market events, by the markets asked for.
        self._event_memo: dict[Any, list[dict[str, Any]]] = {}
        self._footers: dict[str, Any] = {}
        self._pool: Any = None

    def name(self, rel: str) -> str:
        """How messages name ``rel`` under the root: its path in the URL, before the query."""
        if self.is_local or not is_url(self.url):
            return f"{self.url.rstrip('/')}/{rel}"
        head, sep, query = self.url.partition("?")
        return f"{head.rstrip('/')}/{rel}{sep}{query}"

    @property
    def is_local(self) -> bool:
        """Whether this is a directory of the local disk (read with os calls)."""
        return self.filesystem is None

    def __repr__(self) -> str:
        kind = "local" if self.is_local else getattr(self.filesystem, "type_name", "filesystem")
        return f"Location({self.url!r}, {kind})"

    def refresh(self) -> None:
        """Forgets the listings and footers kept (new files show on the next look)."""
        with self._mu:
            self._trees.clear()
            self._sizes.clear()
            self._mtimes.clear()
            self._footers.clear()
            self._event_memo.clear()

    def _executor(self) -> Any:
        with self._mu:
            if self._pool is None:
                self._pool = _Pool(_PARALLEL, "zorvane-storage")
            return self._pool

    def close(self) -> None:
        """Stops the threads fetching ahead (a Location stays usable)."""
        with self._mu:
            pool, self._pool = self._pool, None
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)

    def __del__(self) -> None:
        pool = getattr(self, "_pool", None)
        if pool is not None:
            pool.shutdown(wait=False, cancel_futures=True)

    def read_footers(self, paths: list[str]) -> None:
        """Reads the footers of the Parquet files at ``paths`` (remote, not yet
        read) several at a time: each costs a round trip to the server."""
        if self.is_local:
            return
        todo = [p for p in paths if p not in self._footers]
        if len(todo) > 1:
            list(self._executor().map(lambda p: self.parquet(p).metadata, todo))

    # -- paths ------------------------------------------------------------------
    def join(self, *parts: str) -> str:
        """The path of ``parts`` under the root (an os path when local)."""
        if self.is_local:
            return os.path.join(self.path, *parts)
        return "/".join([self.path.rstrip("/"), *(p.strip("/") for p in parts if p)]) if self.path else \
            "/".join(p.strip("/") for p in parts if p)

    def _tree(self, table: str) -> _Tree:
        with self._mu:
            tree = self._trees.get(table)
        if tree is not None:
            return tree
        from pyarrow import fs as pafs

        base = self.join(table)
        tree = _Tree()
        try:
            infos = blocking(self.filesystem.get_file_info,
                             pafs.FileSelector(base, recursive=True, allow_not_found=True))
        except (OSError, ValueError) as exc:
            raise OSError(f"cannot list {self.name(table)}: {redact(str(exc))}") from None
        sizes, mtimes = {}, {}
        for info in infos:
            if info.type != pafs.FileType.File:
                continue
            rel = info.path[len(base):].lstrip("/") if info.path.startswith(base) else info.path
            tree.add(rel, int(info.size or 0))
            sizes[info.path] = int(info.size or 0)
            mtimes[info.path] = int(info.mtime_ns or 0)
        with self._mu:
            self._trees[table] = tree
            self._sizes.update(sizes)
            self._mtimes.update(mtimes)
        return tree

    @staticmethod
    def _split(rel: str) -> tuple[str, str]:
        table, _, rest = rel.strip("/").partition("/")
        return table, rest

    def isdir(self, rel: str) -> bool:
        """Whether the directory ``rel`` (under the root; a table first) holds
        anything (remote: any object under it)."""
        if self.is_local:
            return os.path.isdir(self.join(rel))
        table, rest = self._split(rel)
        tree = self._tree(table)
        return bool(tree.files.get(rest) or tree.dirs.get(rest))

    def subdirs(self, rel: str) -> list[str]:
        """The names of the directories in ``rel``, sorted (none if it is missing)."""
        if self.is_local:
            try:
                return sorted(e.name for e in os.scandir(self.join(rel)) if e.is_dir())
            except (FileNotFoundError, NotADirectoryError):
                return []
        table, rest = self._split(rel)
        return sorted(self._tree(table).dirs.get(rest, ()))

    def parquet_files(self, rel: str) -> list[str]:
        """The finished Parquet files in ``rel`` (not hidden, not underscored), sorted, as paths to open."""
        if self.is_local:
            directory = self.join(rel)
            try:
                return sorted(os.path.join(directory, e.name) for e in os.scandir(directory)
                              if e.name.endswith(".parquet") and not e.name.startswith((".", "_")) and e.is_file())
            except (FileNotFoundError, NotADirectoryError):
                return []
        table, rest = self._split(rel)
        names = self._tree(table).files.get(rest, ())
        directory = self.join(rel)
        return sorted(f"{directory}/{n}" for n, _ in names if n.endswith(".parquet") and not n.startswith((".", "_")))

    def version(self, path: str) -> tuple[Any, ...] | None:
        """What tells this file's contents from another's at the same path:
        the file's identity, size and modification time (remote: as listed;
        None: not known)."""
        if self.is_local:
            try:
                st = os.stat(path)
            except OSError:
                return None
            return (os.path.realpath(path), st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
        size = self._sizes.get(path)
        mtime = self._mtimes.get(path)
        if size is None or not mtime:
            return None
        return (self.url, path, size, mtime)

    def size(self, path: str) -> int | None:
        """A listed file's size (None: not listed)."""
        if self.is_local:
            try:
                return os.stat(path).st_size
            except OSError:
                return None
        return self._sizes.get(path)

    # -- reading ----------------------------------------------------------------
    def open(self, path: str) -> Any:
        """A random-access file at ``path`` (a pyarrow NativeFile; local: the os path's file)."""
        import pyarrow as pa

        if self.is_local:
            return pa.OSFile(path)
        size = self._sizes.get(path)
        if size is None:
            return blocking(self.filesystem.open_input_file, path)
        import pyarrow.dataset as ds  # type: ignore[import-untyped]

        # Opened with the listing's size: no request asks the server for it.
        return blocking(ds.ParquetFileFormat().make_fragment(path, self.filesystem, file_size=size).open)

    def parquet(self, path: str, **kw: Any) -> Any:
        """``pyarrow.parquet.ParquetFile`` of ``path``; remote, its footer is
        read once while this Location lives."""
        import pyarrow.parquet as pq  # type: ignore[import-untyped]

        if self.is_local:
            return pq.ParquetFile(path, **kw)
        if path not in self._sizes:
            return blocking(pq.ParquetFile, path, filesystem=self.filesystem, **kw)
        return _RemoteParquet(self, path, kw.get("read_dictionary"))

    def fragment(self, path: str, partition_expression: Any = None, fmt: Any = None) -> Any:
        """A pyarrow dataset fragment of the Parquet file at ``path`` (with
        its listed size: no request asks for it; a row group's columns read
        in one request where they lie close)."""
        fmt = fmt if fmt is not None else parquet_format()
        size = self.size(path)
        if self.is_local:
            return fmt.make_fragment(path, partition_expression=partition_expression)
        return fmt.make_fragment(path, self.filesystem, partition_expression=partition_expression, file_size=size)


def parquet_format(dictionary_columns: Any = None) -> Any:
    """pyarrow's Parquet format for remote reads: column chunks up to
    ``_HOLE_BYTES`` apart read in one request (each request costs a round trip)."""
    import pyarrow as pa
    import pyarrow.dataset as ds

    scan = ds.ParquetFragmentScanOptions(pre_buffer=True, cache_options=pa.CacheOptions(
        hole_size_limit=_HOLE_BYTES, range_size_limit=64 << 20, lazy=False))
    read = ds.ParquetReadOptions(dictionary_columns=list(dictionary_columns or []))
    return ds.ParquetFileFormat(read_options=read, default_fragment_scan_options=scan)


class _RemoteParquet:
    """What the backtest reads of a ``pyarrow.parquet.ParquetFile``
    (``metadata``, ``schema_arrow``, ``read_row_group``, ``read``) for a
    listed remote file, through a dataset fragment: the size comes from the
    listing and the footer is read once per Location, so a file costs its
    footer (once) and a request per row group."""

    def __init__(self, loc: Location, path: str, read_dictionary: Any = None) -> None:
        self._loc, self._path = loc, path
        self._frag = loc.fragment(path, fmt=parquet_format(read_dictionary))
        footer = loc._footers.get(path)
        if footer is None:
            blocking(self._frag.ensure_complete_metadata)
            footer = self._frag.metadata
            with loc._mu:
                if len(loc._footers) < 100_000:
                    loc._footers[path] = footer
        self._footer = footer

    @property
    def metadata(self) -> Any:
        return self._footer

    @property
    def schema_arrow(self) -> Any:
        return self._footer.schema.to_arrow_schema()

    # The arguments of pyarrow.parquet.ParquetFile's methods: callers read
    # local and remote files alike. One thread decodes (the fetches of a file
    # run side by side on the Location's threads already).
    def read_row_group(self, i: int, columns: Any = None, use_threads: bool = False,
                       use_pandas_metadata: bool = False) -> Any:
        return blocking(self._frag.subset(row_group_ids=[i]).to_table, columns=columns, use_threads=False)

    def read_row_groups(self, row_groups: Any, columns: Any = None, use_threads: bool = False,
                        use_pandas_metadata: bool = False) -> Any:
        return blocking(self._frag.subset(row_group_ids=list(row_groups)).to_table, columns=columns,
                        use_threads=False)

    def read(self, columns: Any = None, use_threads: bool = False, use_pandas_metadata: bool = False) -> Any:
        return blocking(self._frag.to_table, columns=columns, use_threads=False)

    @property
    def num_row_groups(self) -> int:
        return int(self._footer.num_row_groups)


_S3_TEXT_OPTIONS = ("region", "scheme", "endpoint_override", "tls_ca_file_path")
_S3_FLAG_OPTIONS = ("allow_bucket_creation", "allow_bucket_deletion")


def _s3(user: str | None, body: str, query: str, attempts: int, timeout: float) -> tuple[Any, str]:
    """The S3 file system and the path in it of an ``s3://`` URL's parts,
    built here rather than by ``FileSystem.from_uri``: keys whose secret
    holds ``/`` are not a URL pyarrow can parse, and its retries are bounded."""
    from urllib.parse import unquote

    from pyarrow import fs as pafs

    kw: dict[str, Any] = {}
    for name, value in parse_qsl(query, keep_blank_values=True):
        if name in _S3_TEXT_OPTIONS:
            kw[name] = value
        elif name in _S3_FLAG_OPTIONS:
            flag = value.strip().lower()
            if flag not in ("true", "false", "1", "0", "yes", "no"):
                raise ValueError(f"{name} must be true or false, not {value!r}")
            kw[name] = flag in ("true", "1", "yes")
        else:
            known = ", ".join(_S3_TEXT_OPTIONS + _S3_FLAG_OPTIONS)
            raise ValueError(f"unexpected option {name!r} in the URL's query (an s3:// URL takes {known})")
    if user is not None:
        key, sep, secret = user.partition(":")
        if not key or not sep or not secret:
            raise ValueError("keys in an s3:// URL are written KEY:SECRET@ before the bucket")
        kw["access_key"], kw["secret_key"] = unquote(key), unquote(secret)
    if "endpoint_override" not in kw:
        # The standard AWS environment's endpoint, as from_uri takes it.
        env = os.environ.get("AWS_ENDPOINT_URL_S3") or os.environ.get("AWS_ENDPOINT_URL")
        if env:
            scheme, sep, host = env.strip().partition("://")
            kw["endpoint_override"] = host.rstrip("/") if sep else scheme.rstrip("/")
            if sep:
                kw.setdefault("scheme", scheme)
    bucket = body.split("/", 1)[0]
    if ("region" not in kw and bucket and "endpoint_override" not in kw
            and not any(os.environ.get(v) for v in ("AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL",
                                                     "AWS_ENDPOINT_URL_S3"))):
        kw["region"] = blocking(pafs.resolve_s3_region, bucket)  # where the bucket lives, as from_uri finds it
    fs = pafs.S3FileSystem(**kw, connect_timeout=timeout, request_timeout=timeout,
                           retry_strategy=pafs.AwsStandardS3RetryStrategy(max_attempts=attempts))
    return fs, unquote(body)


def locate(path: Any, filesystem: Any = None) -> Location:
    """The :class:`Location` of a dataset root: a local path, a URL
    (``s3://bucket/prefix``, ``gs://...``, anything pyarrow's
    ``FileSystem.from_uri`` takes; ``file://`` is the local disk), or a path
    within ``filesystem`` (a pyarrow FileSystem or an fsspec one). A
    Location is returned as it is."""
    if isinstance(path, Location):
        if filesystem is not None:
            raise ValueError("filesystem= goes with a path, not with a Location")
        return path
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"a dataset is a path, a URL or a Location, not {type(path).__name__}")
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError("a dataset path must be text, not bytes")
    if filesystem is not None:
        fs = arrow_filesystem(filesystem)
        inner = text
        if is_url(text):
            _, user, body, _ = _split(text)
            if user:
                _remember(*user.split(":", 1))
            inner = body
        inner = inner.rstrip("/") or inner
        return Location(fs, inner, _shown(text) if is_url(text) else inner)
    if not is_url(text):
        return Location(None, text, text)
    if text.lower().startswith("file://"):
        local = urlsplit(text).path
        return Location(None, local, local)
    try:
        from pyarrow import fs as pafs
    except ImportError as exc:  # pragma: no cover - depends on the install
        raise ImportError("reading a dataset from a URL needs pyarrow: pip install pyarrow") from exc
    scheme, user, body, query = _split(text)
    if user:
        _remember(*user.split(":", 1))
    shown = _shown(text)
    attempts, timeout = remote_limits()
    try:
        if scheme.lower() == "s3":
            fs, inner = _s3(user, body, query, attempts, timeout)
        else:
            if scheme.lower() in ("gs", "gcs") and "retry_limit_seconds" not in query:
                # The client's own limit is a quarter of an hour of retries.
                text += ("&" if "?" in text else "?") + f"retry_limit_seconds={attempts * timeout:g}"
            fs, inner = blocking(pafs.FileSystem.from_uri, text)
    except (ValueError, OSError, TypeError) as exc:
        # The library's message may quote the URL: only its redacted form goes on.
        raise ValueError(f"cannot open the dataset at {shown}: {redact(str(exc))}") from None
    return Location(fs, inner.rstrip("/"), shown)
