"""Finding and loading the VELK shared library and the host engine beside it.

libVELK holds the four routines; libvelk_host, the engine that the velk tool
shares, prunes on threads with progress and stop, and computes the p- and
q-values of the filters. Each is found through its environment variable (a
path), then beside this package, then through the system loader.
"""

import ctypes
import os
import sys
import threading
from pathlib import Path

ENV_VAR = "VELK_LIBRARY"
HOST_ENV_VAR = "VELK_HOST_LIBRARY"

if sys.platform == "darwin":
    _FILE_NAMES = ("libVELK.0.dylib", "libVELK.dylib")
    _HOST_FILE_NAMES = ("libvelk_host.0.dylib", "libvelk_host.dylib")
elif sys.platform == "win32":
    _FILE_NAMES = ("VELK.dll", "libVELK.dll")
    _HOST_FILE_NAMES = ("velk_host.dll", "libvelk_host.dll")
else:
    _FILE_NAMES = ("libVELK.so.0", "libVELK.so")
    _HOST_FILE_NAMES = ("libvelk_host.so.0", "libvelk_host.so")

# Values the library's header (velk.h) defines, under its names; a test
# checks them against the header.
VELK_RULE_MEAN = 1
VELK_RULE_MIN = 2
VELK_RULE_MAX = 3
VELK_LIST_PIECE = 32

F32P = ctypes.POINTER(ctypes.c_float)
F64P = ctypes.POINTER(ctypes.c_double)
I32P = ctypes.POINTER(ctypes.c_int32)
U64P = ctypes.POINTER(ctypes.c_uint64)

# Every argument is passed by address, scalars included (see velk.h).
_SIGNATURES = {
    "tolerance_": ([F32P, F32P, F32P, I32P], ctypes.c_float),
    "velk_": ([F32P, F32P, I32P, I32P, I32P, I32P], None),
    "getedgelist_": ([F32P, I32P, I32P, I32P, F32P], None),
    "localcc_": ([F32P, I32P, F32P, F32P, I32P], None),
}

# The engine's statuses and limits (velk_host.h); a test checks them against
# the header.
VELK_HOST_OK = 0
VELK_HOST_STOPPED = 1
VELK_HOST_INVALID = 2
VELK_HOST_NO_MEMORY = 3
VELK_HOST_UNAVAILABLE = 4
VELK_HOST_MAX_THREADS = 4096

# velk_host_progress: int (*)(void* context, uint64_t done, uint64_t total).
PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64)


class PruneFacts(ctypes.Structure):
    """velk_host_prune_facts."""

    _fields_ = [
        ("triplets", ctypes.c_uint64),
        ("threads_asked", ctypes.c_uint32),
        ("threads_started", ctypes.c_uint32),
        ("thread_error", ctypes.c_int32),
        ("linkwise", ctypes.c_int32),
    ]


_HOST_SIGNATURES = {
    "velk_host_prune_list": (
        [F32P, F32P, ctypes.c_int32, I32P, ctypes.c_int32, ctypes.c_int32, ctypes.c_uint32,
         PROGRESS, ctypes.c_void_p, ctypes.POINTER(PruneFacts)],
        ctypes.c_int,
    ),
    "velk_host_significance_p": ([F32P, ctypes.c_int64, ctypes.c_int64, F64P], None),
    "velk_host_significance_q": (
        [F32P, ctypes.c_int64, ctypes.c_int64, F64P, ctypes.c_int64, ctypes.c_double, F64P, F64P,
         U64P],
        ctypes.c_int,
    ),
    "velk_host_fdr_filter": (
        [F32P, F32P, ctypes.c_int32, ctypes.c_int64, ctypes.c_double, ctypes.c_uint32, F64P,
         U64P, U64P],
        ctypes.c_int,
    ),
    "velk_host_modules": (
        [F32P, ctypes.c_int32, ctypes.c_double, ctypes.c_uint64, I32P, I32P, F64P],
        ctypes.c_int,
    ),
    "velk_host_select": (
        [F32P, F32P, ctypes.c_int32, ctypes.c_int64, ctypes.c_double, ctypes.c_int32,
         ctypes.c_uint32, U64P, U64P],
        ctypes.c_int,
    ),
    "velk_host_top_k": ([F32P, ctypes.c_int32, ctypes.c_int64, U64P], ctypes.c_int),
    "velk_host_usable_cores": ([], ctypes.c_uint32),
}


class LibraryNotFoundError(OSError):
    """The VELK shared library could not be found or loaded."""


class _Library:
    def __init__(self, cdll, path, signatures, what):
        self.path = path
        for name, (argtypes, restype) in signatures.items():
            try:
                function = getattr(cdll, name)
            except AttributeError:
                raise LibraryNotFoundError(
                    f"{path} was loaded but does not export {name}: is it {what}?"
                ) from None
            function.argtypes = argtypes
            function.restype = restype
            # ctypes releases the GIL for the duration of each call.
            setattr(self, name.rstrip("_"), function)
        self._cdll = cdll


class _Loader:
    """Loads one shared library on first use: from the path in env_var, else
    beside this package, else through the system loader."""

    def __init__(self, env_var, file_names, signatures, what):
        self.env_var = env_var
        self.file_names = file_names
        self.signatures = signatures
        self.what = what
        self.lock = threading.Lock()
        self.library = None

    def _open(self, path):
        return _Library(ctypes.CDLL(path), path, self.signatures, self.what)

    def _load(self):
        tried = []
        explicit = os.environ.get(self.env_var)
        if explicit:
            # An explicit choice is honoured or reported, never silently replaced.
            try:
                return self._open(explicit)
            except OSError as error:
                raise LibraryNotFoundError(
                    f"{self.env_var}={explicit!r} could not be loaded: {error}"
                ) from None
        tried.append(f"{self.env_var}: not set")

        here = Path(__file__).resolve().parent
        for path in (here / name for name in self.file_names):
            if not path.exists():
                tried.append(f"{path}: no such file")
                continue
            try:
                return self._open(str(path))
            except OSError as error:
                tried.append(f"{path}: {error}")

        for name in self.file_names:
            try:
                return self._open(name)
            except OSError as error:
                tried.append(f"system loader, {name}: {error}")

        raise LibraryNotFoundError(
            f"could not load {self.what}. Looked at:\n  "
            + "\n  ".join(tried)
            + f"\nSet {self.env_var} to the path of {self.file_names[-1]}, place the library"
            " beside the velk package, or install it where the system loader finds it."
        )

    def get(self):
        with self.lock:
            if self.library is None:
                self.library = self._load()
            return self.library


_routines = _Loader(ENV_VAR, _FILE_NAMES, _SIGNATURES, "the VELK library")
_engine = _Loader(HOST_ENV_VAR, _HOST_FILE_NAMES, _HOST_SIGNATURES, "the velk host engine")


def library():
    """The loaded library, loading it on first use."""
    return _routines.get()


def host_library():
    """The loaded host engine, loading it on first use."""
    return _engine.get()
