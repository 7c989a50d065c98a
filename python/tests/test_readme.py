import os
import re
import subprocess
import sys

import pytest

from conftest import guitar, write_wav

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def examples():
    with open(os.path.join(os.environ["KESTROVAINE_SOURCE"], "README.md")) as file:
        section = file.read().split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.DOTALL)


def test_the_readme_has_its_three_examples():
    assert len(examples()) == 3


@pytest.mark.parametrize("number", range(3))
def test_each_readme_example_runs_as_written(tmp_path, number):
    write_wav(tmp_path / "di.wav", guitar(30000, 44100), 44100)
    (tmp_path / "example.py").write_text(examples()[number])
    subprocess.run([PYTHON, "example.py"], cwd=tmp_path, check=True, timeout=120)
