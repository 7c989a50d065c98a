"""Builds the package with the project's CMake build (the extension, its module library and, where
the arm preset has built it, the pedal's image) and installs what that lays out.

KESTROVAINE_CMAKE_BUILD names a configured build folder of the project to take the package from
instead of configuring one of its own."""

import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.dirname(here)
existing = os.environ.get("KESTROVAINE_CMAKE_BUILD")


def cache_value(build: str, name: str) -> str:
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as file:
        found = re.search(rf"^{name}:[A-Z]+=(.*)$", file.read(), re.MULTILINE)
    if not found:
        raise RuntimeError(f"no {name} in {build}/CMakeCache.txt")
    return found.group(1)


def project_version() -> str:
    if existing:
        return cache_value(existing, "CMAKE_PROJECT_VERSION")
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as file:
        found = re.search(r"project\(kestrovaine VERSION ([0-9.]+)", file.read())
    if not found:
        raise RuntimeError("no project version in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build = os.path.abspath(existing or os.path.join(self.build_temp, "cmake"))
        if not existing:
            subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                            f"-DPython_EXECUTABLE={sys.executable}", "-DKESTROVAINE_TESTS=OFF",
                            "-DKESTROVAINE_LV2=OFF", "-DKESTROVAINE_BENCH=OFF"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", build, "--target", "kestrovaine_python_package",
                        "-j", jobs], check=True)
        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(target, exist_ok=True)
        built = os.path.join(build, "python", "kestrovaine")
        for name in os.listdir(built):
            if name.endswith(".so"):
                shutil.copy2(os.path.join(built, name), target)
        image = os.path.join(cache_value(build, "KESTROVAINE_IMAGE_DIR"), "Algorithm.axf")
        if os.path.isfile(image):
            shutil.copy2(image, target)


setup(
    version=project_version(),
    packages=["kestrovaine"],
    package_data={"kestrovaine": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("kestrovaine._kestrovaine", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
