"""Builds the compiled module with the project's CMake build and installs it
with the two shared libraries it loads from its own folder (libtesk_api.so,
libtesk.so) and the pure-Python files.

Settings from the environment: CMAKE_BUILD_PARALLEL_LEVEL (jobs, default
the number of cores), TESK_CMAKE_ARGS (more -D options for CMake).
"""
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
PROJECT = HERE.parent  # the checkout: python/ sits at its top


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures the project with only what the module needs, builds the
    module's target and installs the `python` component into the package."""

    def build_extension(self, ext):
        if not (PROJECT / "CMakeLists.txt").exists():
            raise RuntimeError(f"no CMakeLists.txt in {PROJECT}: install from a "
                               "checkout of tesk (pip install ./python)")
        build = Path(self.build_temp).resolve() / "cmake"
        package = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        configure = [
            "cmake", "-S", str(PROJECT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DTESK_BUILD_PYTHON=ON", "-DTESK_BUILD_CLI=OFF",
            "-DTESK_BUILD_TESTS=OFF", "-DTESK_BUILD_BENCH=OFF",
        ] + shlex.split(os.environ.get("TESK_CMAKE_ARGS", ""))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", str(build), "--target",
                               "tesk_python", "-j", jobs])
        staging = build / "staging"
        # Stripped: the debug information would make the module 16 MB.
        subprocess.check_call(["cmake", "--install", str(build), "--component",
                               "python", "--prefix", str(staging), "--strip"])
        package.mkdir(parents=True, exist_ok=True)
        # The module and each library under its SONAME (libtesk.so.0), the
        # name the loader looks for: a wheel keeps no symbolic links, so the
        # .so and .so.0.2.0 names would be two more copies.
        for item in (staging / "tesk").iterdir():
            if (item.suffix == ".so" and not item.name.startswith("lib")) or \
                    re.fullmatch(r"lib.+\.so\.[0-9]+", item.name):
                self.copy_file(str(item), str(package / item.name))


def project_version():
    """The version of the project, from the top CMakeLists.txt."""
    text = (PROJECT / "CMakeLists.txt").read_text()
    found = re.search(r"^project\(tesk VERSION ([0-9.]+)", text, re.MULTILINE)
    if not found:
        raise RuntimeError(f"no project version in {PROJECT / 'CMakeLists.txt'}")
    return found.group(1)


setup(version=project_version(), ext_modules=[CMakeExtension("tesk._core")],
      cmdclass={"build_ext": CMakeBuild})
