"""Finding and loading the VELK shared library."""

import ctypes
import os
import sys
import threading
from pathlib import Path

ENV_VAR = "VELK_LIBRARY"

if sys.platform == "darwin":
    _FILE_NAMES = ("libVELK.0.dylib", "libVELK.dylib")
elif sys.platform == "win32":
    _FILE_NAMES = ("VELK.dll", "libVELK.dll")
else:
    _FILE_NAMES = ("libVELK.so.0", "libVELK.so")

# Values the library's header (velk.h) defines, under its names; a test
# checks them against the header.
VELK_RULE_MEAN = 1
VELK_RULE_MIN = 2
VELK_RULE_MAX = 3
VELK_LIST_PIECE = 32

F32P = ctypes.POINTER(ctypes.c_float)
I32P = ctypes.POINTER(ctypes.c_int32)

# Every argument is passed by address, scalars included (see velk.h).
_SIGNATURES = {
    "tolerance_": ([F32P, F32P, F32P, I32P], ctypes.c_float),
    "velk_": ([F32P, F32P, I32P, I32P, I32P, I32P], None),
    "getedgelist_": ([F32P, I32P, I32P, I32P, F32P], None),
    "localcc_": ([F32P, I32P, F32P, F32P, I32P], None),
}


class LibraryNotFoundError(OSError):
    """The VELK shared library could not be found or loaded."""


class _Library:
    def __init__(self, cdll, path):
        self.path = path
        for name, (argtypes, restype) in _SIGNATURES.items():
            try:
                function = getattr(cdll, name)
            except AttributeError:
                raise LibraryNotFoundError(
                    f"{path} was loaded but does not export {name}: is it the VELK library?"
                ) from None
            function.argtypes = argtypes
            function.restype = restype
            # ctypes releases the GIL for the duration of each call, which is
            # what lets prune() run pieces of one job on several threads.
            setattr(self, name.rstrip("_"), function)
        self._cdll = cdll


_lock = threading.Lock()
_library = None


def _beside_package():
    here = Path(__file__).resolve().parent
    return [here / name for name in _FILE_NAMES]


def _load():
    tried = []
    explicit = os.environ.get(ENV_VAR)
    if explicit:
        # An explicit choice is honoured or reported, never silently replaced.
        try:
            return _Library(ctypes.CDLL(explicit), explicit)
        except OSError as error:
            raise LibraryNotFoundError(
                f"{ENV_VAR}={explicit!r} could not be loaded: {error}"
            ) from None
    tried.append(f"{ENV_VAR}: not set")

    for path in _beside_package():
        if not path.exists():
            tried.append(f"{path}: no such file")
            continue
        try:
            return _Library(ctypes.CDLL(str(path)), str(path))
        except OSError as error:
            tried.append(f"{path}: {error}")

    for name in _FILE_NAMES:
        try:
            return _Library(ctypes.CDLL(name), name)
        except OSError as error:
            tried.append(f"system loader, {name}: {error}")

    raise LibraryNotFoundError(
        "could not load the VELK library. Looked at:\n  "
        + "\n  ".join(tried)
        + f"\nSet {ENV_VAR} to the path of {_FILE_NAMES[-1]}, place the library beside the"
        " velk package, or install it where the system loader finds it."
    )


def library():
    """The loaded library, loading it on first use."""
    global _library
    with _lock:
        if _library is None:
            _library = _load()
        return _library
