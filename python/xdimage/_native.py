"""The C interface of libxdimage (xdimage/xdimage_c.h) through ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys

OK = 0
DONE = 1
E_INVALID = -1
E_NOMEM = -2
E_OS = -3
E_NOT_IMAGE = -4
E_CORRUPT = -5
E_NOT_FOUND = -6
E_IS_DIR = -7
E_CANCELLED = -8
E_REFUSED = -9

FINDING = 0
FINDING_PART = 1
FINDING_MISSING_PART = 2
FINDING_NOT_SHOWN = 3

FORMAT_ISO = 0
FORMAT_CCI = 1

c_size = ctypes.c_size_t
c_u64 = ctypes.c_uint64
c_u32 = ctypes.c_uint32
c_i64 = ctypes.c_int64
c_int = ctypes.c_int
c_void_p = ctypes.c_void_p
c_char_p = ctypes.c_char_p


class OpenOptions(ctypes.Structure):
    _fields_ = [("struct_size", c_size), ("acceptance", c_int)]


READ_FN = ctypes.CFUNCTYPE(c_int, c_void_p, c_u64, c_void_p, c_size, ctypes.POINTER(c_size))
CLOSE_FN = ctypes.CFUNCTYPE(None, c_void_p)


class Reader(ctypes.Structure):
    _fields_ = [
        ("struct_size", c_size),
        ("size", c_u64),
        ("read", READ_FN),
        ("close", CLOSE_FN),
        ("context", c_void_p),
        ("name", c_char_p),
    ]


class InfoStruct(ctypes.Structure):
    _fields_ = [
        ("struct_size", c_size),
        ("kind", c_char_p),
        ("container", c_char_p),
        ("parts", c_u64),
        ("stored_bytes", c_u64),
        ("image_bytes", c_u64),
        ("filesystem_offset", c_u64),
        ("root_sector", c_u32),
        ("root_size", c_u32),
        ("created", c_u64),
        ("created_unix", c_i64),
        ("created_text", c_char_p),
        ("files", c_u64),
        ("directories", c_u64),
        ("data_bytes", c_u64),
        ("missing_part", c_char_p),
        ("title_known", c_int),
        ("title_reason", c_char_p),
        ("title_name", c_char_p),
        ("title_id", c_u32),
        ("title_id_text", c_char_p),
        ("title_id_hex", c_char_p),
        ("title_regions", c_u32),
        ("title_regions_text", c_char_p),
        ("title_disc", c_u32),
        ("title_version", c_u32),
    ]


class EntryStruct(ctypes.Structure):
    _fields_ = [
        ("struct_size", c_size),
        ("path", c_void_p),
        ("path_len", c_size),
        ("is_dir", c_int),
        ("size", c_u64),
        ("sector", c_u32),
    ]


PROGRESS_FN = ctypes.CFUNCTYPE(c_int, c_void_p, c_u64, c_u64, c_u64, c_u64)
FAILURE_FN = ctypes.CFUNCTYPE(None, c_void_p, c_void_p, c_size, c_char_p)


class ExtractOptions(ctypes.Structure):
    _fields_ = [
        ("struct_size", c_size),
        ("only", ctypes.POINTER(c_char_p)),
        ("only_count", c_size),
        ("progress", PROGRESS_FN),
        ("failure", FAILURE_FN),
        ("context", c_void_p),
    ]


class ExtractResultStruct(ctypes.Structure):
    _fields_ = [("struct_size", c_size), ("files", c_u64), ("bytes", c_u64), ("failures", c_u64)]


class FindingStruct(ctypes.Structure):
    _fields_ = [
        ("struct_size", c_size),
        ("kind", c_int),
        ("where", c_void_p),
        ("where_len", c_size),
        ("what", c_char_p),
        ("byte", c_u64),
        ("sector", c_u64),
        ("count", c_u64),
    ]


FINDING_FN = ctypes.CFUNCTYPE(c_int, c_void_p, ctypes.POINTER(FindingStruct))
WRITTEN_FN = ctypes.CFUNCTYPE(None, c_void_p, c_char_p)
DATA_FN = ctypes.CFUNCTYPE(c_int, c_void_p, c_u64, c_void_p, c_size)


class WriteOptions(ctypes.Structure):
    _fields_ = [
        ("struct_size", c_size),
        ("format", c_int),
        ("split_bytes", c_u64),
        ("level", c_int),
        ("threads", ctypes.c_uint),
        ("has_created", c_int),
        ("created_unix", c_i64),
        ("progress", PROGRESS_FN),
        ("written", WRITTEN_FN),
        ("context", c_void_p),
    ]


def _candidates() -> list[str]:
    given = os.environ.get("XDIMAGE_LIBRARY")
    if given:
        return [given]
    if sys.platform == "win32":
        # Beside the package first (a copy shipped with it), then where
        # Windows looks for a DLL.
        here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xdimage.dll")
        names = ([here] if os.path.exists(here) else []) + ["xdimage.dll", "libxdimage.dll"]
    elif sys.platform == "darwin":
        names = ["libxdimage.0.dylib", "libxdimage.dylib"]
    else:
        names = ["libxdimage.so.0"]
    found = ctypes.util.find_library("xdimage")
    if found:
        names.append(found)
    return names


def _load() -> ctypes.CDLL:
    errors = []
    for name in _candidates():
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            errors.append(f"{name}: {e}")
    raise ImportError(
        "libxdimage's shared library could not be loaded (set XDIMAGE_LIBRARY to its path): "
        + "; ".join(errors)
    )


lib = _load()

_P = ctypes.POINTER
_image_p = c_void_p

_signatures = {
    "xdimage_version": (c_char_p, []),
    "xdimage_errmsg": (c_char_p, []),
    "xdimage_errno": (c_int, []),
    "xdimage_open": (c_int, [c_char_p, _P(OpenOptions), _P(c_void_p)]),
    "xdimage_open_parts": (c_int, [_P(c_char_p), c_size, _P(OpenOptions), _P(c_void_p)]),
    "xdimage_open_reader": (c_int, [_P(Reader), _P(OpenOptions), _P(c_void_p)]),
    "xdimage_close": (None, [_image_p]),
    "xdimage_get_info": (c_int, [_image_p, _P(InfoStruct)]),
    "xdimage_walk_start": (c_int, [_image_p, _P(c_void_p)]),
    "xdimage_walk_next": (c_int, [c_void_p, _P(EntryStruct)]),
    "xdimage_walk_free": (None, [c_void_p]),
    "xdimage_find": (c_int, [_image_p, c_char_p, c_size, _P(EntryStruct)]),
    "xdimage_read": (c_int, [_image_p, _P(EntryStruct), c_u64, c_void_p, c_size, _P(c_size)]),
    "xdimage_extract": (c_int, [_image_p, c_char_p, _P(ExtractOptions), _P(ExtractResultStruct)]),
    "xdimage_check": (c_int, [_image_p, FINDING_FN, c_void_p, _P(c_u64)]),
    "xdimage_digest": (c_int, [_image_p, c_char_p]),
    "xdimage_pack_directory": (c_int, [c_char_p, c_char_p, _P(WriteOptions)]),
    "xdimage_writer_new": (c_int, [_P(c_void_p)]),
    "xdimage_writer_free": (None, [c_void_p]),
    "xdimage_writer_add_dir": (c_int, [c_void_p, c_char_p, c_size]),
    "xdimage_writer_add_file": (c_int, [c_void_p, c_char_p, c_size, c_u64, DATA_FN, c_void_p]),
    "xdimage_writer_write": (c_int, [c_void_p, c_char_p, _P(WriteOptions)]),
}

for _name, (_res, _args) in _signatures.items():
    _f = getattr(lib, _name)
    _f.restype = _res
    _f.argtypes = _args


def errmsg() -> str:
    raw = lib.xdimage_errmsg()
    return raw.decode("utf-8", "replace") if raw else ""
