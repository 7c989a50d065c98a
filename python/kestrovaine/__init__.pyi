import os
from typing import Any, Dict, List, Literal, NamedTuple, Optional, Sequence, Tuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

__version__: str
design_rate: float

_Path = Union[str, os.PathLike[str]]
_Automation = Union[Sequence[Tuple[float, Dict[str, float]]], _Path, None]

class Knob(NamedTuple):
    name: str
    label: str
    default: float
    minimum: float
    maximum: float
    unit: str
    description: str

knobs: Tuple[Knob, ...]
presets: Dict[str, Dict[str, float]]

class FileReport(TypedDict):
    frames: int
    peak: float
    clipped: int
    samples: int
    format: str
    notices: List[str]

class Amp:
    gain: float
    master: float
    bass: float
    middle: float
    treble: float
    def __init__(
        self,
        gain: Optional[float] = None,
        master: Optional[float] = None,
        bass: Optional[float] = None,
        middle: Optional[float] = None,
        treble: Optional[float] = None,
        *,
        preset: Optional[str] = None,
        engine: Literal["native", "image"] = "native",
        image: Optional[_Path] = None,
        block: int = 64,
        flush_denormals: bool = False,
    ) -> None: ...
    @property
    def knobs(self) -> Dict[str, float]: ...
    @property
    def engine(self) -> str: ...
    @property
    def image(self) -> str: ...
    @property
    def block(self) -> int: ...
    @property
    def flush_denormals(self) -> bool: ...
    def reset(self) -> None: ...
    def flush(self) -> npt.NDArray[np.float32]: ...
    def process(
        self,
        x: npt.NDArray[Union[np.float32, np.float64]],
        sample_rate: int = 48000,
        automation: _Automation = None,
        ramp: bool = False,
        channel: Optional[int] = None,
        downmix: bool = False,
        stream: bool = False,
    ) -> npt.NDArray[np.float32]: ...
    def render_file(
        self,
        input: _Path,
        output: _Path,
        *,
        automation: _Automation = None,
        ramp: bool = False,
        channel: Optional[int] = None,
        downmix: bool = False,
        channels: int = 2,
        format: Optional[Literal["float", "pcm16", "pcm24", "pcm32"]] = None,
        container: Optional[str] = None,
        input_gain: float = 0.0,
        output_gain: float = 0.0,
        output_rate: Optional[int] = None,
        quality: Optional[float] = None,
        force: bool = False,
        no_overwrite: bool = False,
    ) -> FileReport: ...

def render_file(
    input: _Path,
    output: _Path,
    *,
    gain: Optional[float] = None,
    master: Optional[float] = None,
    bass: Optional[float] = None,
    middle: Optional[float] = None,
    treble: Optional[float] = None,
    preset: Optional[str] = None,
    engine: Literal["native", "image"] = "native",
    image: Optional[_Path] = None,
    block: int = 64,
    flush_denormals: bool = False,
    quiet: bool = False,
    automation: _Automation = None,
    ramp: bool = False,
    channel: Optional[int] = None,
    downmix: bool = False,
    channels: int = 2,
    format: Optional[Literal["float", "pcm16", "pcm24", "pcm32"]] = None,
    container: Optional[str] = None,
    input_gain: float = 0.0,
    output_gain: float = 0.0,
    output_rate: Optional[int] = None,
    quality: Optional[float] = None,
    force: bool = False,
    no_overwrite: bool = False,
) -> FileReport: ...
