"""Build hooks of the velk package (the metadata is in pyproject.toml).

Two things setuptools does not do by itself:

* Bundle the library. The wheel carries a copy of libVELK.so (and of the host
  engine beside it, libvelk_host.so) inside the velk package, where velk finds it first, so that the installed package needs no
  VELK_LIBRARY. The copy is taken from VELK_LIBRARY at build time if it is
  set, else from the build tree of the project this package sits in
  (build/demo, which the quick start makes, else build/release). Without
  either, nothing is bundled and velk finds the library through the system
  loader at run time (for example after `cmake --install` and `ldconfig`).
* Keep the source tree clean. Intermediate files (build/, velk.egg-info) go
  to a temporary directory that is removed afterwards, not beside this file.
"""

import atexit
import os
import shutil
import tempfile
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
NAMES = ("libVELK.so.0", "libVELK.so")


def library_to_bundle():
    explicit = os.environ.get("VELK_LIBRARY")
    if explicit:
        path = Path(explicit)
        if not path.is_file():
            raise SystemExit(f"VELK_LIBRARY={explicit!r} is not a file")
        return path
    for build in ("demo", "release"):
        for name in NAMES:
            path = HERE.parent.parent / "build" / build / name
            if path.is_file():
                return path
    return None


LIBRARY = library_to_bundle()
# The host engine (libvelk_host.so: pruning on threads, p- and q-values) is
# built beside the library.
HOST = None
if os.environ.get("VELK_HOST_LIBRARY"):
    HOST = Path(os.environ["VELK_HOST_LIBRARY"])
elif LIBRARY is not None:
    for name in ("libvelk_host.so.0", "libvelk_host.so"):
        if (LIBRARY.parent / name).is_file():
            HOST = LIBRARY.parent / name
            break


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        if LIBRARY is not None:
            target = Path(self.build_lib) / "velk" / "libVELK.so.0"
            shutil.copyfile(LIBRARY.resolve(), target)
            print(f"velk: bundling {LIBRARY} as velk/libVELK.so.0")
            if HOST is not None:
                shutil.copyfile(HOST.resolve(), Path(self.build_lib) / "velk" / "libvelk_host.so.0")
                print(f"velk: bundling {HOST} as velk/libvelk_host.so.0")
        else:
            print("velk: no library to bundle; the system loader will be asked at run time")


class PlatformDistribution(Distribution):
    """With a bundled shared library the wheel is specific to the platform."""

    def has_ext_modules(self):
        return LIBRARY is not None


scratch = tempfile.mkdtemp(prefix="velk-build-")
atexit.register(shutil.rmtree, scratch, ignore_errors=True)

setup(
    cmdclass={"build_py": BuildWithLibrary},
    distclass=PlatformDistribution,
    options={"build": {"build_base": os.path.join(scratch, "build")},
             "egg_info": {"egg_base": scratch}},
)
