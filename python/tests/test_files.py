import os
import subprocess

import numpy as np
import pytest

import kestrovaine
from conftest import CLI, guitar, write_wav


@pytest.mark.parametrize("name, rate, options, cli", [
    ("out.wav", 48000, {}, []),
    ("out.flac", 44100, {"gain": 80, "treble": 30}, ["--gain", 80, "--treble", 30]),
    ("out.aiff", 48000, {"preset": "clean", "channels": 1, "format": "pcm16"},
     ["--gain", 0, "--master", 70, "--bass", 55, "--treble", 55, "--channels", 1,
      "--format", "pcm16"]),
    ("out.w64", 96000, {"downmix": True, "output_gain": -6, "block": 128},
     ["--downmix", "--output-gain", -6, "--block", 128]),
    ("out.ogg", 44100, {"quality": 3, "output_rate": 48000},
     ["--quality", 3, "--output-rate", 48000]),
    ("out.caf", 48000, {"channel": 1, "input_gain": 3, "engine": "image"},
     ["--input-channel", 2, "--input-gain", 3, "--engine", "image"]),
])
def test_render_file_writes_the_commands_bytes(tmp_path, image, name, rate, options, cli):
    source = write_wav(tmp_path / "di.wav", guitar(rate // 3, rate, channels=2), rate)
    expected = tmp_path / ("cli-" + name)
    subprocess.run([CLI, "render", "-q", source, "-o", str(expected), *map(str, cli)], check=True)
    report = kestrovaine.render_file(tmp_path / "di.wav", tmp_path / name, quiet=True, **options)
    assert (tmp_path / name).read_bytes() == expected.read_bytes()
    assert report["frames"] == rate // 3 and report["clipped"] == 0 and 0 < report["peak"] < 1


def test_clipping_and_notices_are_reported(tmp_path, capsys):
    source = write_wav(tmp_path / "loud.wav", guitar(20000, 44100) * 4, 44100)
    report = kestrovaine.render_file(source, tmp_path / "out.wav", gain=100, master=100,
                                     output_gain=24)
    assert report["clipped"] > 0 and report["peak"] > 1
    assert "converting to the design rate" in report["notices"][0]
    assert "kestrovaine: the input is at 44100 Hz" in capsys.readouterr().err


def test_force_replaces_a_write_protected_output(tmp_path):
    source = write_wav(tmp_path / "di.wav", guitar(4800))
    (tmp_path / "locked.wav").write_text("old")
    os.chmod(tmp_path / "locked.wav", 0o444)
    kestrovaine.render_file(source, tmp_path / "locked.wav", force=True, quiet=True)
    assert (tmp_path / "locked.wav").read_bytes()[:4] == b"RIFF"


def leftovers(folder, keep):
    return sorted(set(os.listdir(folder)) - set(keep))


@pytest.mark.parametrize("input_name, output_name, options, error, message", [
    ("missing.wav", "out.wav", {}, OSError, "does not exist"),
    ("text.wav", "out.wav", {}, OSError, "not an audio format"),
    ("di.wav", "out.nosuch", {}, ValueError, "nosuch"),
    ("di.wav", "di.wav", {}, ValueError, "is the input file"),
    ("di.wav", "no/such/folder/out.wav", {}, OSError, "folder"),
    ("di.wav", "out.wav", {"format": "pcm8"}, ValueError, "format: unknown sample format"),
    ("di.wav", "out.wav", {"channels": 3}, ValueError, "channels: 3"),
    ("di.wav", "out.wav", {"channel": 1}, ValueError, "there is no channel 1"),
    ("di.wav", "out.wav", {"input_gain": 60}, ValueError, "input_gain: 60 is outside"),
    ("di.wav", "out.wav", {"output_rate": 10}, ValueError, "output_rate: 10 is outside"),
    ("di.wav", "out.wav", {"quality": 3}, OSError, "lossy"),
    ("di.wav", "out.wav", {"bass": 200}, ValueError, "bass: 200 is outside 0-100"),
    ("di.wav", "out.wav", {"automation": "bad.csv"}, ValueError, "malformed automation file"),
    ("short.wav", "out.wav", {}, OSError, "ends early"),
    ("di.wav", "taken.wav", {"no_overwrite": True}, OSError, "taken.wav"),
    ("di.wav", "locked.wav", {}, OSError, "locked.wav"),
    ("di.wav", "out.wav", {"force": True, "no_overwrite": True}, ValueError, "exclude each other"),
])
def test_bad_files_are_clear_errors_that_lose_nothing(tmp_path, input_name, output_name, options,
                                                      error, message):
    os.chdir(tmp_path)
    write_wav("di.wav", guitar(4800))
    with open("short.wav", "wb") as file:
        file.write(open("di.wav", "rb").read()[:-4000])
    open("text.wav", "w").write("not audio\n")
    open("bad.csv", "w").write("time_s,gain\n0,500\n")
    open("taken.wav", "w").write("mine\n")
    open("locked.wav", "w").write("mine too\n")
    os.chmod("locked.wav", 0o444)
    before = {name: open(name, "rb").read() for name in os.listdir(".")}
    with pytest.raises(error) as raised:
        kestrovaine.render_file(input_name, output_name, quiet=True, **options)
    assert message in str(raised.value)
    for name, content in before.items():
        assert open(name, "rb").read() == content
    # A file that ends early is rendered as far as it goes, as the command does.
    assert leftovers(".", before) == (["out.wav"] if input_name == "short.wav" else [])
