import os
import struct
import subprocess

import numpy as np
import pytest

import kestrovaine

CLI = os.environ.get("KESTROVAINE_CLI", "kestrovaine")


def write_wav(path, samples, rate=48000):
    """A 32-bit float WAV of samples shaped (n,) or (n, channels), every value kept."""
    data = np.asarray(samples, dtype="<f4")
    channels = 1 if data.ndim == 1 else data.shape[1]
    body = data.tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * channels * 4,
                                    channels * 4, 32)
    header += b"data" + struct.pack("<I", len(body))
    with open(path, "wb") as file:
        file.write(header + body)
    return str(path)


def render_cli(tmp_path, samples, rate=48000, *args, automation=None):
    """What `kestrovaine render` makes of samples: its mono output, as float32."""
    source = write_wav(tmp_path / "cli-in.wav", samples, rate)
    out = tmp_path / "cli-out.raw"
    command = [CLI, "render", "-q", source, "-o", str(out), "--container", "raw",
               "--channels", "1", *map(str, args)]
    if automation is not None:
        (tmp_path / "cli-automation.csv").write_text(automation)
        command += ["--automation", str(tmp_path / "cli-automation.csv")]
    subprocess.run(command, check=True)
    return np.fromfile(out, dtype="<f4")


def guitar(frames, rate=48000, channels=None, seed=1):
    """A decaying, detuned chord with some noise: enough to drive every stage."""
    t = np.arange(frames) / rate
    rng = np.random.default_rng(seed)
    tone = sum(np.sin(2 * np.pi * f * t) for f in (82.4, 123.5, 164.8, 207.7))
    mono = (0.2 * tone * np.exp(-t) + 0.01 * rng.standard_normal(frames)).astype(np.float32)
    if channels is None:
        return mono
    return np.stack([mono * (0.5 + c) for c in range(channels)], axis=1).astype(np.float32)


@pytest.fixture
def image():
    path = kestrovaine.Amp(engine="image").image
    if not os.path.isfile(path):
        pytest.fail(f"no module image at {path}: build the arm preset first")
    return path
