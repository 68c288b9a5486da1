"""Xbox DVD filesystem (XDVDFS) images from Python, through libxdimage.

    import xdimage
    with xdimage.open("game.iso") as image:
        print(image.info.title)
        for entry in image.entries():
            print(entry.path, entry.size)
        data = image.read("default.xbe")

An image may be a path, the list of a split set's parts (in any order), or
a binary file object with ``readinto`` and ``seek``. Bare images, full-disc
dumps, split sets, CCI and CSO are all read; the kind is told by the
content. Names inside an image are bytes; they come out as ``str`` decoded
as UTF-8 with ``surrogateescape``, so that any name can be given back.
"""

from __future__ import annotations

import ctypes
import datetime as _dt
import errno as _errno
import io
import os
import sys
import threading
from dataclasses import dataclass, field
from typing import IO, Callable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _native as _n

__all__ = [
    "open",
    "pack",
    "Image",
    "ImageFile",
    "Info",
    "Title",
    "Entry",
    "Finding",
    "ExtractResult",
    "Error",
    "CorruptImageError",
    "NotAnImageError",
    "EntryNotFoundError",
    "library_version",
]

__version__ = "0.4.0"

StrPath = Union[str, "os.PathLike[str]"]
Progress = Callable[[int, int, int, int], object]


# ---- errors -----------------------------------------------------------------


class Error(Exception):
    """A failure the library reports; str(e) is its message."""


class CorruptImageError(Error):
    """The image is damaged where it was read."""


class NotAnImageError(Error):
    """The file holds no XDVDFS filesystem."""


class EntryNotFoundError(Error, FileNotFoundError):
    """No entry at that path inside the image."""

    def __init__(self, message: str) -> None:
        FileNotFoundError.__init__(self, _errno.ENOENT, message)

    def __str__(self) -> str:
        return str(self.strerror)


def _host_path(path: StrPath) -> bytes:
    p = os.fspath(path)
    if isinstance(p, bytes):
        return p
    if sys.platform == "win32":
        return p.encode("utf-8")
    return os.fsencode(p)


def _image_path(path: Union[str, bytes]) -> bytes:
    if isinstance(path, bytes):
        return path
    return path.encode("utf-8", "surrogateescape")


def _name(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def _raise(status: int, pending: Optional[BaseException] = None) -> None:
    """Raises the exception of a failed call (the message is this thread's)."""
    if pending is not None:
        raise pending
    message = _n.errmsg()
    if status == _n.E_OS:
        code = _n.lib.xdimage_errno() or _errno.EIO
        raise OSError(code, message)
    if status == _n.E_NOMEM:
        raise MemoryError(message)
    if status == _n.E_CORRUPT:
        raise CorruptImageError(message)
    if status == _n.E_NOT_IMAGE:
        raise NotAnImageError(message)
    if status == _n.E_NOT_FOUND:
        raise EntryNotFoundError(message)
    if status == _n.E_IS_DIR:
        raise IsADirectoryError(_errno.EISDIR, message)
    raise Error(message or f"status {status}")


# ---- what an image is ----------------------------------------------------------


@dataclass(frozen=True)
class Title:
    """The title, from the header of the default.xbe in the image's root."""

    name: str
    id: int
    id_text: str
    regions: int
    regions_text: str
    disc: int
    version: int

    @property
    def id_hex(self) -> str:
        return f"{self.id:08X}"


@dataclass(frozen=True)
class Info:
    """What an image is and holds (the names of xdunpack --info --json)."""

    kind: str
    container: str
    parts: int
    stored_bytes: int
    image_bytes: int
    filesystem_offset: int
    created: Optional[_dt.datetime]
    title: Optional[Title]
    files: int = 0
    directories: int = 0
    data_bytes: int = 0
    root_sector: int = 0
    root_size: int = 0
    missing_part: Optional[str] = None
    title_unknown: Optional[str] = None


class Entry(NamedTuple):
    """One file or directory: its path from the root ('/' between names)."""

    path: str
    is_dir: bool
    size: int
    sector: int


class Finding(NamedTuple):
    """One finding of a check, as xdunpack --check gives it."""

    severity: str  # "error", or "info" for a count of findings not given one by one
    message: str
    path: Optional[str]  # the entry's path, a container part's, or None (the descriptor)
    byte: Optional[int] = None  # an offset in the image file to look at
    sector: Optional[int] = None  # a container's logical sector
    kind: str = "finding"  # "finding", "part", "missing_part" or "not_shown"


@dataclass
class ExtractResult:
    files: int = 0
    bytes: int = 0
    failures: List[Tuple[str, str]] = field(default_factory=list)


_FILETIME_START = _dt.datetime(1601, 1, 1, tzinfo=_dt.timezone.utc)


def _created(filetime: int) -> Optional[_dt.datetime]:
    if filetime == 0:
        return None
    try:
        return _FILETIME_START + _dt.timedelta(microseconds=filetime // 10)
    except OverflowError:
        return None


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "replace") if raw else ""


# ---- the image ------------------------------------------------------------------


def _entry_struct(path: bytes, is_dir: bool, size: int, sector: int) -> Tuple[_n.EntryStruct, ctypes.Array]:
    keep = ctypes.create_string_buffer(path, len(path))
    e = _n.EntryStruct()
    e.struct_size = ctypes.sizeof(_n.EntryStruct)
    e.path = ctypes.cast(keep, ctypes.c_void_p)
    e.path_len = len(path)
    e.is_dir = 1 if is_dir else 0
    e.size = size
    e.sector = sector
    return e, keep


class _FileReader:
    """A Python file object as the library's reader callback."""

    def __init__(self, f: IO[bytes]) -> None:
        self.f = f
        self.error: Optional[BaseException] = None
        self.callback = _n.READ_FN(self._read)
        self.close_callback = _n.CLOSE_FN(lambda context: None)

    def _read(self, context: int, offset: int, buf: int, n: int, got) -> int:  # noqa: ANN001
        try:
            self.f.seek(offset)
            view = memoryview((ctypes.c_char * n).from_address(buf)).cast("B")
            done = 0
            while done < n:
                k = self.f.readinto(view[done:])
                if not k:
                    break
                done += k
            got[0] = done
            return 0
        except OSError as e:
            self.error = e
            return e.errno or _errno.EIO
        except BaseException as e:  # noqa: BLE001 - handed back to the caller
            self.error = e
            return _errno.EIO


def _progress_relay(progress: "Optional[Progress]", pending: "List[BaseException]"):  # noqa: ANN202
    """The C progress callback around the caller's: an exception it raises
    is kept in `pending` (and raised again once the call returns) and the
    call is cancelled."""

    def on_progress(context, files, files_total, done, total):  # noqa: ANN001
        try:
            if progress is not None:
                progress(files, files_total, done, total)
            return 0
        except BaseException as e:  # noqa: BLE001 - raised again by the caller
            pending.append(e)
            return 1

    return on_progress


class Image:
    """An open image. Use as a context manager, or call close().

    One image may be used from several threads at once: the library takes
    its calls one at a time (a long read in pieces, so that others get their
    turns).
    """

    def __init__(self, handle: int, keep: object = None, name: str = "") -> None:
        self._h: Optional[int] = handle
        self._keep = keep  # what the library calls back into (a reader)
        self._name = name
        self._info: Optional[Info] = None
        self._busy = 0
        self._walks: set = set()
        self._cond = threading.Condition(threading.Lock())

    # Every call holds the image open: close() waits for calls under way.
    def _enter(self) -> int:
        with self._cond:
            if self._h is None:
                raise ValueError("the image is closed")
            self._busy += 1
            return self._h

    def _leave(self) -> None:
        with self._cond:
            self._busy -= 1
            if self._busy == 0:
                self._cond.notify_all()

    def close(self) -> None:
        with self._cond:
            while self._busy:
                self._cond.wait()
            h, self._h = self._h, None
            walks, self._walks = self._walks, set()
        if h is not None:
            for w in walks:
                _n.lib.xdimage_walk_free(w)
            _n.lib.xdimage_close(h)
        self._keep = None

    @property
    def closed(self) -> bool:
        return self._h is None

    def __enter__(self) -> "Image":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001
            pass

    def __repr__(self) -> str:
        return f"<xdimage.Image {self._name!r}{' closed' if self.closed else ''}>"

    # ---- info ----

    @property
    def info(self) -> Info:
        if self._info is not None:
            return self._info
        h = self._enter()
        try:
            s = _n.InfoStruct()
            s.struct_size = ctypes.sizeof(s)
            status = _n.lib.xdimage_get_info(h, ctypes.byref(s))
            if status != _n.OK:
                _raise(status)
            title = None
            if s.title_known:
                title = Title(
                    name=_text(s.title_name),
                    id=s.title_id,
                    id_text=_text(s.title_id_text),
                    regions=s.title_regions,
                    regions_text=_text(s.title_regions_text),
                    disc=s.title_disc,
                    version=s.title_version,
                )
            self._info = Info(
                kind=_text(s.kind),
                container=_text(s.container),
                parts=s.parts,
                stored_bytes=s.stored_bytes,
                image_bytes=s.image_bytes,
                filesystem_offset=s.filesystem_offset,
                created=_created(s.created),
                title=title,
                files=s.files,
                directories=s.directories,
                data_bytes=s.data_bytes,
                root_sector=s.root_sector,
                root_size=s.root_size,
                missing_part=os.fsdecode(s.missing_part) if s.missing_part else None,
                title_unknown=None if s.title_known else _text(s.title_reason),
            )
            return self._info
        finally:
            self._leave()

    # ---- entries ----

    def entries(self) -> Iterator[Entry]:
        """Every entry, depth first, each directory's in the order they lie.

        A damaged part of the tree raises CorruptImageError once the entries
        read before it were given.
        """
        h = self._enter()
        try:
            w = ctypes.c_void_p()
            status = _n.lib.xdimage_walk_start(h, ctypes.byref(w))
            if status != _n.OK:
                _raise(status)
            walk = w.value
            with self._cond:
                self._walks.add(walk)
        finally:
            self._leave()
        return self._walk(walk)

    def _walk(self, walk: int) -> Iterator[Entry]:
        e = _n.EntryStruct()
        e.struct_size = ctypes.sizeof(e)
        ref = ctypes.byref(e)
        step = _n.lib.xdimage_walk_next
        string_at = ctypes.string_at
        make = Entry
        ok = _n.OK
        try:
            while True:
                self._enter()
                try:
                    status = step(walk, ref)
                    if status == ok:
                        item = make(
                            string_at(e.path, e.path_len).decode("utf-8", "surrogateescape"),
                            e.is_dir != 0,
                            e.size,
                            e.sector,
                        )
                    elif status == _n.DONE:
                        return
                    else:
                        _raise(status)
                finally:
                    self._leave()
                yield item
        finally:
            with self._cond:
                live = walk in self._walks
                self._walks.discard(walk)
            if live:
                _n.lib.xdimage_walk_free(walk)

    def __iter__(self) -> Iterator[Entry]:
        return self.entries()

    def _find(self, h: int, path: Union[str, bytes]) -> Tuple[bytes, bool, int, int]:
        raw = _image_path(path)
        e = _n.EntryStruct()
        e.struct_size = ctypes.sizeof(e)
        status = _n.lib.xdimage_find(h, raw, len(raw), ctypes.byref(e))
        if status != _n.OK:
            _raise(status)
        return ctypes.string_at(e.path, e.path_len), e.is_dir != 0, e.size, e.sector

    def find(self, path: Union[str, bytes]) -> Entry:
        """The entry at path ('/' or '\\' between names, ASCII case ignored)."""
        h = self._enter()
        try:
            raw, is_dir, size, sector = self._find(h, path)
        finally:
            self._leave()
        return Entry(_name(raw), is_dir, size, sector)

    def exists(self, path: Union[str, bytes]) -> bool:
        try:
            self.find(path)
            return True
        except EntryNotFoundError:
            return False

    # ---- reading ----

    def read(self, path: Union[str, bytes, Entry]) -> bytes:
        """The whole of a file's data."""
        h = self._enter()
        try:
            if isinstance(path, Entry):
                raw, is_dir, size, sector = _image_path(path.path), path.is_dir, path.size, path.sector
            else:
                raw, is_dir, size, sector = self._find(h, path)
            entry, keep = _entry_struct(raw, is_dir, size, sector)
            got = ctypes.c_size_t(0)
            if is_dir:
                status = _n.lib.xdimage_read(h, ctypes.byref(entry), 0, None, 0, ctypes.byref(got))
                _raise(status)
            out, address = _new_bytes(size)
            status = _n.lib.xdimage_read(h, ctypes.byref(entry), 0, address, size, ctypes.byref(got))
            del keep
            if status != _n.OK:
                _raise(status)
            if isinstance(out, bytearray):
                return bytes(out)
            return out
        finally:
            self._leave()

    def open_file(self, path: Union[str, bytes, Entry]) -> "ImageFile":
        """A read-only binary file object over one file of the image."""
        if isinstance(path, Entry):
            raw, is_dir, size, sector = _image_path(path.path), path.is_dir, path.size, path.sector
        else:
            h = self._enter()
            try:
                raw, is_dir, size, sector = self._find(h, path)
            finally:
                self._leave()
        if is_dir:
            raise IsADirectoryError(_errno.EISDIR, f"{_name(raw)} is a directory")
        return ImageFile(self, raw, size, sector)

    # ---- extracting, checking, digests ----

    def extract(
        self,
        dest: StrPath,
        only: Optional[Sequence[Union[str, bytes]]] = None,
        progress: Optional[Progress] = None,
    ) -> ExtractResult:
        """Extracts the tree (or the `only` paths) below dest, made if missing.

        progress(files, files_total, bytes, bytes_total) is called as it goes;
        an exception it raises stops the extraction, leaves no partial file
        and propagates. Entries that cannot be extracted are in `failures`.
        """
        result = ExtractResult()
        pending: List[BaseException] = []

        on_progress = _progress_relay(progress, pending)

        def on_failure(context, path, path_len, message):  # noqa: ANN001
            result.failures.append((_name(ctypes.string_at(path, path_len)), _text(message)))

        o = _n.ExtractOptions()
        o.struct_size = ctypes.sizeof(o)
        paths = [_image_path(p) for p in (only or [])]
        if only is not None and not paths:
            return result
        array = (ctypes.c_char_p * max(1, len(paths)))(*paths)
        if paths:
            o.only = array
            o.only_count = len(paths)
        progress_cb = _n.PROGRESS_FN(on_progress)
        failure_cb = _n.FAILURE_FN(on_failure)
        o.progress = progress_cb
        o.failure = failure_cb
        r = _n.ExtractResultStruct()
        r.struct_size = ctypes.sizeof(r)
        h = self._enter()
        try:
            status = _n.lib.xdimage_extract(h, _host_path(dest), ctypes.byref(o), ctypes.byref(r))
        finally:
            self._leave()
        if status != _n.OK:
            _raise(status, pending[0] if pending else None)
        result.files = r.files
        result.bytes = r.bytes
        return result

    def check(self) -> List[Finding]:
        """The findings of xdunpack --check: an empty list for a sound image."""
        found: List[Finding] = []
        kinds = {
            _n.FINDING: "finding",
            _n.FINDING_PART: "part",
            _n.FINDING_MISSING_PART: "missing_part",
            _n.FINDING_NOT_SHOWN: "not_shown",
        }

        def on_finding(context, p):  # noqa: ANN001
            f = p.contents
            where = _name(ctypes.string_at(f.where, f.where_len))
            kind = kinds.get(f.kind, "finding")
            found.append(
                Finding(
                    severity="info" if f.kind == _n.FINDING_NOT_SHOWN else "error",
                    message=_text(f.what),
                    path=None if where in ("", "volume descriptor") else where,
                    byte=None if f.byte == 0xFFFFFFFFFFFFFFFF else f.byte,
                    sector=None if f.sector == 0xFFFFFFFFFFFFFFFF else f.sector,
                    kind=kind,
                )
            )
            return 0

        cb = _n.FINDING_FN(on_finding)
        h = self._enter()
        try:
            status = _n.lib.xdimage_check(h, cb, None, None)
        finally:
            self._leave()
        if status != _n.OK:
            _raise(status)
        return found

    def digest(self) -> str:
        """The hex digest of the tree's content, as xdunpack --digest."""
        hexbuf = ctypes.create_string_buffer(65)
        h = self._enter()
        try:
            status = _n.lib.xdimage_digest(h, hexbuf)
        finally:
            self._leave()
        if status != _n.OK:
            _raise(status)
        return hexbuf.value.decode("ascii")


def _bytes_maker():
    """A way to make a bytes object of n bytes to read into, without first
    filling it (CPython); otherwise a bytearray copied once at the end."""
    try:
        api = ctypes.pythonapi
        make = api.PyBytes_FromStringAndSize
        make.restype = ctypes.py_object
        make.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
        address = api.PyBytes_AsString
        address.restype = ctypes.c_void_p
        address.argtypes = [ctypes.py_object]
    except (AttributeError, OSError):
        return None

    advise = _huge_pages()

    def new(n: int) -> Tuple[bytes, int]:
        b = make(None, n)
        at = address(b)
        if advise is not None and n >= _HUGE:
            advise(at, n)
        return b, at

    return new


_HUGE = 2 << 20


def _huge_pages():
    """On Linux, a large buffer about to be filled is asked to be backed by
    huge pages: the kernel then makes its memory 512 times fewer times, which
    is most of the cost of reading a large file into new memory."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        madvise = libc.madvise
    except (OSError, AttributeError):
        return None
    madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    madvise.restype = ctypes.c_int
    MADV_HUGEPAGE = 14

    def advise(at: int, n: int) -> None:
        start = (at + _HUGE - 1) & ~(_HUGE - 1)
        end = (at + n) & ~(_HUGE - 1)
        if end > start:
            madvise(start, end - start, MADV_HUGEPAGE)  # a hint: its failure changes nothing

    return advise


_bytes_new = _bytes_maker()


def _new_bytes(n: int):  # noqa: ANN202
    if n == 0:
        return b"", None
    if _bytes_new is not None:
        return _bytes_new(n)
    ba = bytearray(n)
    return ba, ctypes.addressof((ctypes.c_char * n).from_buffer(ba))


class ImageFile(io.RawIOBase):
    """One file of an image, read-only, with readinto, seek and tell."""

    def __init__(self, image: Image, raw_path: bytes, size: int, sector: int) -> None:
        super().__init__()
        self._image = image
        self._entry, self._keep = _entry_struct(raw_path, False, size, sector)
        self._size = size
        self._pos = 0
        self.name = _name(raw_path)

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        self._checkClosed()
        return self._pos

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._checkClosed()
        if whence == io.SEEK_SET:
            pos = offset
        elif whence == io.SEEK_CUR:
            pos = self._pos + offset
        elif whence == io.SEEK_END:
            pos = self._size + offset
        else:
            raise ValueError(f"invalid whence ({whence})")
        if pos < 0:
            raise OSError(_errno.EINVAL, "negative seek position")
        self._pos = pos
        return pos

    @property
    def size(self) -> int:
        return self._size

    def readinto(self, b) -> int:  # noqa: ANN001
        self._checkClosed()
        view = memoryview(b).cast("B")
        n = min(len(view), max(0, self._size - self._pos))
        if n == 0:
            return 0
        target = (ctypes.c_char * len(view)).from_buffer(view)
        got = ctypes.c_size_t(0)
        h = self._image._enter()
        try:
            status = _n.lib.xdimage_read(h, ctypes.byref(self._entry), self._pos, target, n, ctypes.byref(got))
        finally:
            self._image._leave()
        if status != _n.OK:
            _raise(status)
        self._pos += got.value
        return got.value

    def readall(self) -> bytes:
        n = max(0, self._size - self._pos)
        out = bytearray(n)
        done = self.readinto(out) if n else 0
        return bytes(out[:done])


# ---- opening ------------------------------------------------------------------------


def open(source: Union[StrPath, Sequence[StrPath], IO[bytes]]) -> Image:  # noqa: A001
    """Opens an image: a path, the parts of a split set, or a binary file
    object with readinto and seek."""
    out = ctypes.c_void_p()
    if hasattr(source, "readinto") and hasattr(source, "seek"):
        f = source  # type: ignore[assignment]
        size = f.seek(0, io.SEEK_END)  # type: ignore[union-attr]
        reader = _FileReader(f)  # type: ignore[arg-type]
        r = _n.Reader()
        r.struct_size = ctypes.sizeof(r)
        r.size = size
        r.read = reader.callback
        r.close = reader.close_callback
        name = getattr(f, "name", None)
        label = name if isinstance(name, str) else "<file object>"
        r.name = label.encode("utf-8", "surrogateescape")
        status = _n.lib.xdimage_open_reader(ctypes.byref(r), None, ctypes.byref(out))
        if status != _n.OK:
            _raise(status, reader.error if isinstance(reader.error, (KeyboardInterrupt, SystemExit)) else None)
        return Image(out.value, reader, label)
    if isinstance(source, (str, bytes, os.PathLike)):
        status = _n.lib.xdimage_open(_host_path(source), None, ctypes.byref(out))
        if status != _n.OK:
            _raise(status)
        return Image(out.value, None, os.fsdecode(source))
    parts = [_host_path(p) for p in source]  # type: ignore[union-attr]
    if not parts:
        raise ValueError("no parts to open")
    array = (ctypes.c_char_p * len(parts))(*parts)
    status = _n.lib.xdimage_open_parts(array, len(parts), None, ctypes.byref(out))
    if status != _n.OK:
        _raise(status)
    return Image(out.value, None, os.fsdecode(parts[0]))


def pack(
    source_dir: StrPath,
    output: StrPath,
    format: str = "iso",  # noqa: A002
    split_size: Optional[int] = None,
    created: Optional[_dt.datetime] = None,
    progress: Optional[Progress] = None,
) -> List[str]:
    """Writes an image of the tree below source_dir, as xdpack does: a bare
    image ("iso") or a CCI ("cci"), whole or in parts of at most split_size
    bytes. With the same `created`, the bytes equal xdpack's with
    SOURCE_DATE_EPOCH. Returns the files written."""
    if format not in ("iso", "cci"):
        raise ValueError(f"format must be 'iso' or 'cci', not {format!r}")
    written: List[str] = []
    pending: List[BaseException] = []

    on_progress = _progress_relay(progress, pending)

    def on_written(context, path):  # noqa: ANN001
        written.append(os.fsdecode(path) if sys.platform != "win32" else path.decode("utf-8"))

    o = _n.WriteOptions()
    o.struct_size = ctypes.sizeof(o)
    o.format = _n.FORMAT_CCI if format == "cci" else _n.FORMAT_ISO
    o.split_bytes = int(split_size or 0)
    o.level = 12
    o.threads = 1
    if created is not None:
        if created.tzinfo is None:
            raise ValueError("created must be an aware datetime")
        o.has_created = 1
        o.created_unix = int(created.timestamp() // 1)
    progress_cb = _n.PROGRESS_FN(on_progress)
    written_cb = _n.WRITTEN_FN(on_written)
    o.progress = progress_cb
    o.written = written_cb
    status = _n.lib.xdimage_pack_directory(_host_path(source_dir), _host_path(output), ctypes.byref(o))
    if status != _n.OK:
        _raise(status, pending[0] if pending else None)
    return written


def library_version() -> str:
    """The version of the libxdimage loaded."""
    return _n.lib.xdimage_version().decode("ascii")
