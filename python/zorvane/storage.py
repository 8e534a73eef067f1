"""Where a dataset lives: a local directory, or a URL or file system read
through pyarrow's file systems (S3 and anything fsspec reaches).

    loc = zorvane.storage.locate("market-data/")                      # the local disk: plain os calls
    loc = zorvane.storage.locate("s3://bucket/market-data")           # the AWS environment's keys and endpoint
    loc = zorvane.storage.locate("s3://bucket/market-data?endpoint_override=127.0.0.1:9000&scheme=http")
    loc = zorvane.storage.locate("bucket/market-data", filesystem=fs)  # a pyarrow or fsspec file system

An ``s3://`` URL takes what ``pyarrow.fs.FileSystem.from_uri`` takes: the
endpoint, scheme and region in the query, keys as ``s3://KEY:SECRET@bucket/...``
or, better, from the standard AWS environment (``AWS_ACCESS_KEY_ID``,
``AWS_SECRET_ACCESS_KEY``, ``AWS_ENDPOINT_URL``, ``AWS_REGION``, profiles).
Keys never appear in a :class:`Location`'s ``url``, its repr or an error
raised here (:func:`redact`).

A remote location lists each table's prefix once, recursively (one listing
request per thousand objects on S3), and keeps the listing: partitions are
found from the key names, and a file opened with the size the listing gave
costs no extra request for its size.
"""

from __future__ import annotations

import os
import re
import threading
from collections.abc import Iterator
from typing import Any
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

__all__ = ["Location", "locate", "redact", "is_url", "arrow_filesystem"]

#: Requests to a remote file system at a time (footers, files fetched ahead).
_PARALLEL = 16
#: Column chunks of a row group this close together are read in one request (remote).
_HOLE_BYTES = 4 << 20
_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
_SECRET_WORDS = ("secret", "password", "token", "credential", "signature", "access_key", "session", "key")
#: user:password@ after a scheme, anywhere in a text.
_USERINFO = re.compile(r"(?P<scheme>[A-Za-z][A-Za-z0-9+.-]*://)[^/@\s?#]*@")
#: name=value pairs of a query whose name says it holds a secret.
_QUERY_SECRET = re.compile(r"(?P<name>[?&](?:[^=&\s#]*(?:" + "|".join(_SECRET_WORDS) + r")[^=&\s#]*))=[^&\s#]*",
                           re.IGNORECASE)


def is_url(path: Any) -> bool:
    """Whether ``path`` is a URL (``scheme://...``) rather than a local path."""
    return isinstance(path, str) and bool(_URL.match(path))


def redact(text: str) -> str:
    """``text`` with any URL's user information (``KEY:SECRET@``) and any
    query value whose name says it is a secret replaced by ``***``."""
    text = _USERINFO.sub(lambda m: m.group("scheme") + "***@", text)
    return _QUERY_SECRET.sub(lambda m: m.group("name") + "=***", text)


def _shown(url: str) -> str:
    """A URL as messages show it: no user information, secret query values hidden."""
    try:
        parts = urlsplit(url)
    except ValueError:
        return redact(url)
    host = parts.netloc.rsplit("@", 1)[-1]
    query = [(k, "***" if any(w in k.lower() for w in _SECRET_WORDS) else v)
             for k, v in parse_qsl(parts.query, keep_blank_values=True)]
    return urlunsplit((parts.scheme, host, parts.path, urlencode(query, safe=":/*"), ""))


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
                from concurrent.futures import ThreadPoolExecutor

                self._pool = ThreadPoolExecutor(_PARALLEL, thread_name_prefix="zorvane-storage")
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
            infos = self.filesystem.get_file_info(pafs.FileSelector(base, recursive=True, allow_not_found=True))
        except (OSError, ValueError) as exc:
            raise OSError(f"cannot list {self.url}/{table}: {redact(str(exc))}") from None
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
            return self.filesystem.open_input_file(path)
        import pyarrow.dataset as ds  # type: ignore[import-untyped]

        # Opened with the listing's size: no request asks the server for it.
        return ds.ParquetFileFormat().make_fragment(path, self.filesystem, file_size=size).open()

    def parquet(self, path: str, **kw: Any) -> Any:
        """``pyarrow.parquet.ParquetFile`` of ``path``; remote, its footer is
        read once while this Location lives."""
        import pyarrow.parquet as pq  # type: ignore[import-untyped]

        if self.is_local:
            return pq.ParquetFile(path, **kw)
        if path not in self._sizes:
            return pq.ParquetFile(path, filesystem=self.filesystem, **kw)
        pf = _RemoteParquet(self, path, kw.get("read_dictionary"))
        return pf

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
            self._frag.ensure_complete_metadata()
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

    def read_row_group(self, i: int, columns: Any = None) -> Any:
        return self._frag.subset(row_group_ids=[i]).to_table(columns=columns, use_threads=False)

    def read(self, columns: Any = None) -> Any:
        return self._frag.to_table(columns=columns, use_threads=False)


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
            parts = urlsplit(text)
            inner = parts.netloc.rsplit("@", 1)[-1] + parts.path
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
    shown = _shown(text)
    try:
        fs, inner = pafs.FileSystem.from_uri(text)
    except (ValueError, OSError, TypeError) as exc:
        # The library's message may quote the URL: only its redacted form goes on.
        raise ValueError(f"cannot open the dataset at {shown}: {redact(str(exc))}") from None
    return Location(fs, inner.rstrip("/"), shown)
