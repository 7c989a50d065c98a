import ast
import os
import shutil
import subprocess
import sys

import numpy as np

import kestrovaine
from conftest import guitar

SOURCE = os.environ["KESTROVAINE_SOURCE"]
BUILD = os.environ["KESTROVAINE_BUILD"]
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# Run from a folder of its own, with nothing of the build on the path: the installed package
# must find its library and the installed image by itself.
CHECK = """
import sys, numpy as np, kestrovaine
print(kestrovaine.__file__)
print(kestrovaine.Amp(engine="image").image)
x = np.load(sys.argv[1])
for engine in ("native", "image"):
    np.save(f"{engine}.npy", kestrovaine.Amp(gain=80, engine=engine).process(x, sample_rate=44100))
"""


def run_installed(python, tmp_path, env):
    np.save(tmp_path / "x.npy", guitar(20000, 44100))
    (tmp_path / "check.py").write_text(CHECK)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)} | env
    done = subprocess.run([python, "check.py", "x.npy"], cwd=tmp_path, env=env, check=True,
                          capture_output=True, text=True)
    package, image = done.stdout.split()
    expected = kestrovaine.Amp(gain=80).process(guitar(20000, 44100), sample_rate=44100)
    for engine in ("native", "image"):
        np.testing.assert_array_equal(np.load(tmp_path / f"{engine}.npy"), expected)
    return package, image


def test_cmake_install_puts_the_package_where_debians_python_finds_it(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    site = prefix / "lib" / "python3" / "dist-packages"
    package, image = run_installed(PYTHON, tmp_path, {"PYTHONPATH": str(site)})
    assert package == str(site / "kestrovaine" / "__init__.py")
    assert image == str(prefix / "share" / "kestrovaine" / "Algorithm.axf")
    assert {"libkestrovaine.so", "__init__.pyi", "py.typed", "dataset.py"} <= set(
        os.listdir(site / "kestrovaine"))


def test_pip_installs_it_into_a_virtual_environment_offline(tmp_path):
    # pip builds in the folder it is given, so it gets a copy of the package's sources; the
    # extension comes from this build instead of a build of its own.
    shutil.copytree(os.path.join(SOURCE, "python"), tmp_path / "src",
                    ignore=shutil.ignore_patterns("tests", "__pycache__"))
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", str(tmp_path / "venv")],
                   check=True)
    python = str(tmp_path / "venv" / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index",
                    str(tmp_path / "src")], check=True, env={**os.environ,
                                                           "KESTROVAINE_CMAKE_BUILD": BUILD})
    package, image = run_installed(python, tmp_path, {})
    assert package.startswith(str(tmp_path / "venv"))
    assert image == os.path.join(os.path.dirname(package), "Algorithm.axf")


def stub_names(node):
    names = set()
    for item in node.body:
        if isinstance(item, (ast.FunctionDef, ast.ClassDef)):
            names.add(item.name)
        elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
            names.add(item.target.id)
    return {n for n in names if not n.startswith("_") or n == "__version__"}


def test_the_stub_names_what_the_package_has():
    with open(os.path.join(os.path.dirname(kestrovaine.__file__), "__init__.pyi")) as file:
        stub = ast.parse(file.read())
    assert all(hasattr(kestrovaine, n) for n in kestrovaine.__all__)
    assert stub_names(stub) - {"FileReport"} == set(kestrovaine.__all__)
    amp = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "Amp")
    assert stub_names(amp) - {"__init__"} == {n for n in dir(kestrovaine.Amp)
                                              if not n.startswith("_")}
