"""Builds the compiled module quorbin._quorbin with the project's CMake build,
so that the package links the very library the command is built from."""

import os
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    """The version of the project() call in CMakeLists.txt, the one place it is kept."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        found = re.search(r"project\(\s*quorbin\s+VERSION\s+([0-9][0-9.]*)", cmake.read())
    if not found:
        raise RuntimeError("no project(quorbin VERSION ...) in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        package_dir = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build_dir, exist_ok=True)
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
            "-DQUORBIN_PYTHON=ON", "-DQUORBIN_TESTS=OFF",
            "-DPYTHON_EXECUTABLE=" + sys.executable,
            "-DQUORBIN_PYTHON_PACKAGE_DIR=" + package_dir,
        ])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "_quorbin", "-j", jobs])


setup(version=project_version(), ext_modules=[Extension("quorbin._quorbin", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
