"""A minimal PEP 517 build backend: builds the extension module with CMake and packs it into a wheel.

Only the standard library is used, so `pip install --no-build-isolation .` works offline.
"""

import base64
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

NAME = "ploven"
VERSION = "0.6.74"
ROOT = pathlib.Path(__file__).resolve().parent.parent


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def _tag():
    impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{impl}-{impl}-{plat}"


def _metadata():
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {VERSION}\nRequires-Python: >=3.11\n"
            "Classifier: Typing :: Typed\n")


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def _progress_stream():
    """Where the build shows its progress: pip keeps a backend's output to itself unless run with -v, so the
    build writes to the terminal pip runs in when there is one; otherwise (CI, a pipe) pip's log has it."""
    try:
        return open("/dev/tty", "w")
    except OSError:
        return None


def _wheel_build_dir():
    """A build folder kept inside the source tree (ignored by git), so that a second `pip install .` only
    builds what changed and compiler-cache hits do not depend on where the tree is; a temporary one when
    the tree is read-only."""
    kept = ROOT / "build-wheel"
    try:
        kept.mkdir(exist_ok=True)
        probe = kept / ".writable"
        probe.touch()
        probe.unlink()
        return kept, False
    except OSError:
        return pathlib.Path(tempfile.mkdtemp(prefix="ploven-build-")), True


def _build_module(build_dir):
    """The built extension module and its type stubs (written by the build's stub generator): a Release
    module without the C++ tests and without the test hooks."""
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    tty = _progress_stream()
    try:
        if tty is not None:
            tty.write("\nploven: building the extension module (Release, no tests); progress below\n")
            tty.flush()
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release", "-DPLOVEN_BUILD_TESTS=OFF", "-DPLOVEN_TEST_HOOKS=OFF",
            "-DPLOVEN_BUILD_BENCH=OFF", "-DPLOVEN_BUILD_FUZZ=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
        ], stdout=tty)
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "ploven", "ploven_stubs", "-j", jobs],
                              stdout=tty)
        if tty is not None:
            tty.write("ploven: built\n")
    finally:
        if tty is not None:
            tty.close()
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    module = build_dir / "python" / f"{NAME}{suffix}"
    stubs = build_dir / "python" / f"{NAME}.pyi"
    for built in (module, stubs):
        if not built.is_file():
            raise RuntimeError(f"the build produced no {built}")
    return module, stubs


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    wheel_name = f"{NAME}-{VERSION}-{_tag()}.whl"
    dist_info = f"{NAME}-{VERSION}.dist-info"
    build_dir, temporary = _wheel_build_dir()
    try:
        module, stubs = _build_module(build_dir)
        stub_text = stubs.read_bytes()
        files = {
            module.name: module.read_bytes(),
            # Type checkers find a single-module distribution's stubs in a PEP 561 stub package, marked
            # with py.typed; editors that look beside the binary find the same file there.
            f"{NAME}-stubs/__init__.pyi": stub_text,
            f"{NAME}-stubs/py.typed": b"",
            f"{NAME}.pyi": stub_text,
            f"{dist_info}/METADATA": _metadata().encode(),
            f"{dist_info}/WHEEL": (
                f"Wheel-Version: 1.0\nGenerator: cmake_wheel\nRoot-Is-Purelib: false\nTag: {_tag()}\n"
            ).encode(),
        }
        # The libtorch backend, opened on first use from beside the module, when this machine built it.
        backend = module.parent / "libploven_torch.so"
        if backend.is_file():
            files[backend.name] = backend.read_bytes()
        record = [_record_line(name, data) for name, data in files.items()]
        record.append(f"{dist_info}/RECORD,,")
        files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
        path = pathlib.Path(wheel_directory) / wheel_name
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
            for name, data in files.items():
                wheel.writestr(name, data)
        return wheel_name
    finally:
        if temporary:
            shutil.rmtree(build_dir, ignore_errors=True)


def build_sdist(sdist_directory, config_settings=None):
    raise RuntimeError("ploven is installed from its source tree: pip install --no-build-isolation .")
