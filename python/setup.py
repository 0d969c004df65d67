"""Builds the corvafit package: CMake compiles the core from the project's sources with the
project's own flags, so that the module gives the command line's bits."""

import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        match = re.search(r"project\(corvafit\s+VERSION\s+([0-9.]+)", f.read())
    return match.group(1) if match else "0"


class cmake_build_ext(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        configure = [
            "cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
            "-DCORVAFIT_PYTHON=ON", "-DCORVAFIT_TESTS=OFF", "-DCORVAFIT_BENCH=OFF",
            "-DCORVAFIT_MPI=OFF", f"-DPython_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "_core", "--parallel"])
        name = os.path.basename(self.get_ext_filename(ext.name))
        built = os.path.join(build_dir, "python", "corvafit", name)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="corvafit",
    version=project_version(),
    description="Support vector machines on numpy arrays, bit for bit the corvafit programs",
    packages=["corvafit"],
    ext_modules=[Extension("corvafit._core", sources=[])],
    cmdclass={"build_ext": cmake_build_ext},
    python_requires=">=3.9",
    install_requires=["numpy"],
    zip_safe=False,
)
