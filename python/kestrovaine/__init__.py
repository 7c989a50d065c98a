"""Kestrovaine, the amplifier-style guitar distortion, for numpy.

    import numpy as np, kestrovaine
    amp = kestrovaine.Amp(gain=70, treble=60)
    y = amp.process(x, sample_rate=44100)      # float32 (n,)

Amp runs audio held in arrays, with a private copy of the module per object; render_file renders
files as `kestrovaine render` does; kestrovaine.dataset renders many files at many settings, on
this machine or across a Dask cluster. The outputs have the same bits as the command's.
"""

import os
from typing import NamedTuple, Optional, Union

from ._kestrovaine import Amp, __version__

from . import _kestrovaine

Amp.__module__ = __name__

__all__ = ["Amp", "Knob", "knobs", "presets", "render_file", "design_rate", "__version__"]


class Knob(NamedTuple):
    """One of the five knobs, from the knob table the command and the plugin are made from."""

    name: str
    label: str
    default: float
    minimum: float
    maximum: float
    unit: str
    description: str


knobs = tuple(Knob(**k) for k in _kestrovaine.knob_table)
"""The five knobs in the module's order: gain, master, bass, middle, treble."""

presets = {symbol: dict(values) for symbol, _label, values in _kestrovaine.preset_table}
"""The factory settings by name, each a dict of the five knobs: Amp(**presets["crunch"])."""

design_rate = _kestrovaine.design_rate
"""The rate the module was voiced for, in Hz; audio at other rates is converted to it and back."""


def render_file(
    input: Union[str, os.PathLike],
    output: Union[str, os.PathLike],
    *,
    gain: Optional[float] = None,
    master: Optional[float] = None,
    bass: Optional[float] = None,
    middle: Optional[float] = None,
    treble: Optional[float] = None,
    preset: Optional[str] = None,
    engine: str = "native",
    image: Optional[str] = None,
    block: int = 64,
    flush_denormals: bool = False,
    quiet: bool = False,
    **options,
) -> dict:
    """Renders one audio file into another, as `kestrovaine render INPUT -o OUTPUT` does.

    The knobs, preset, engine, image, block and flush_denormals are Amp's; the other options are
    Amp.render_file's (automation, ramp, channel, downmix, channels, format, container,
    input_gain, output_gain, output_rate, quality, force, no_overwrite). Notices go to standard error unless quiet. Raises ValueError for a
    bad option, OSError for a file that cannot be read or written.
    """
    amp = Amp(gain, master, bass, middle, treble, preset=preset, engine=engine,
              image=None if image is None else os.fspath(image), block=block,
              flush_denormals=flush_denormals)
    report = amp.render_file(os.fspath(input), os.fspath(output), **options)
    if not quiet:
        import sys

        for notice in report["notices"]:
            print(f"kestrovaine: {notice}", file=sys.stderr)
    return report
