"""Renders many audio files at many knob settings into one folder, with a manifest.

    from kestrovaine import dataset
    rows = dataset.render(["a.wav", "b.wav"], {"gain": range(0, 101, 10)}, "out")

Each (input, setting) pair becomes one file in out_dir and one manifest row. With client=None the
work goes to a local pool of processes; with a dask.distributed Client it runs as Dask tasks on
that cluster's workers; inputs may also be a dask.bag of paths. Each process holds its own Amps,
and the files have the same bytes whichever way they were made. A render that fails is a row with
its error; the others go on.
"""

import concurrent.futures
import csv
import io
import itertools
import json
import os
import sys
import tempfile
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Union

from . import Amp, knobs

__all__ = ["render", "render_input", "expand_settings", "output_name"]

_KNOB_NAMES = tuple(k.name for k in knobs)
_KNOBS = {k.name: k for k in knobs}
MANIFEST_FIELDS = ("input", "settings", "output", "peak", "clipped", "error")

# This process's Amps, one per engine configuration, kept between tasks.
_amps: Dict[tuple, Amp] = {}


def expand_settings(settings: Union[Mapping[str, Iterable[float]], Sequence[Mapping[str, float]]]
                    ) -> List[Dict[str, float]]:
    """A list of knob dicts from a list of dicts, or from a grid such as {"gain": range(0, 101, 10),
    "treble": [40, 60]} (every combination, the first knob varying slowest). Raises ValueError for
    an unknown knob or a value outside its range."""
    if isinstance(settings, Mapping):
        names = list(settings)
        values = [list(settings[n]) if _iterable(settings[n]) else [settings[n]] for n in names]
        expanded = [dict(zip(names, combo)) for combo in itertools.product(*values)]
    else:
        expanded = [dict(s) for s in settings]
    if not expanded:
        raise ValueError("settings: no knob settings to render")
    for index, setting in enumerate(expanded):
        for name, value in setting.items():
            knob = _KNOBS.get(name)
            if knob is None:
                raise ValueError(f"settings[{index}]: unknown knob '{name}' "
                                 f"(the knobs: {', '.join(_KNOB_NAMES)})")
            if not isinstance(value, (int, float)) or not knob.minimum <= value <= knob.maximum:
                raise ValueError(f"settings[{index}]: {name}: {value!r} is outside "
                                 f"{knob.minimum:g}-{knob.maximum:g}")
            setting[name] = float(value)
    return expanded


def output_name(input: str, setting: Mapping[str, float], container: str = "wav") -> str:
    """The file name an input gets at a setting: its stem, then each knob set, e.g.
    di_gain60_treble40.wav."""
    stem = os.path.splitext(os.path.basename(input))[0]
    parts = [stem] + [f"{name}{setting[name]:g}" for name in _KNOB_NAMES if name in setting]
    return "_".join(parts) + "." + container


def _amp(engine: str, image: Optional[str], block: int) -> Amp:
    key = (engine, image, block)
    amp = _amps.get(key)
    if amp is None:
        amp = _amps[key] = Amp(engine=engine, image=image, block=block)
    return amp


def render_input(input: str, settings: Sequence[Mapping[str, float]], out_dir: str,
                 options: Optional[Mapping[str, Any]] = None) -> List[Dict[str, Any]]:
    """Renders one input at every setting into out_dir and returns its manifest rows. The task
    render() runs in each process; usable on its own, e.g. with dask.bag's map."""
    options = dict(options or {})
    engine = options.pop("engine", "native")
    image = options.pop("image", None)
    block = options.pop("block", 64)
    container = options.pop("container", "wav")
    rows = []
    for setting in settings:
        output = os.path.join(out_dir, output_name(input, setting, container))
        row = {"input": input, "settings": dict(setting), "output": output, "peak": None,
               "clipped": None, "error": None}
        try:
            amp = _amp(engine, image, block)
            for knob in knobs:
                setattr(amp, knob.name, setting.get(knob.name, knob.default))
            report = amp.render_file(input, output, **options)
            row["peak"] = report["peak"]
            row["clipped"] = report["clipped"]
        except (OSError, ValueError, RuntimeError) as error:
            row["output"] = ""
            row["error"] = str(error)
        rows.append(row)
    return rows


class _Progress:
    def __init__(self, total: int, quiet: bool):
        self.total, self.done, self.quiet, self.shown = total, 0, quiet, -1

    def step(self, count: int = 1) -> None:
        self.done += count
        percent = 100 * self.done // self.total if self.total else 100
        if self.quiet or percent == self.shown:
            return
        self.shown = percent
        filled = percent * 40 // 100
        sys.stderr.write(f"\rrendering [{'#' * filled}{'.' * (40 - filled)}] {percent}%")
        if self.done >= self.total:
            sys.stderr.write("\n")
        sys.stderr.flush()


def _write_manifest(path: str, rows: List[Dict[str, Any]]) -> None:
    text = io.StringIO()
    if path.endswith((".jsonl", ".json")):
        for row in rows:
            text.write(json.dumps(row, sort_keys=False) + "\n")
    else:
        writer = csv.DictWriter(text, fieldnames=MANIFEST_FIELDS, lineterminator="\n")
        writer.writeheader()
        for row in rows:
            writer.writerow({**row, "settings": json.dumps(row["settings"]),
                             "peak": "" if row["peak"] is None else repr(row["peak"]),
                             "clipped": "" if row["clipped"] is None else row["clipped"],
                             "error": row["error"] or ""})
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".manifest-", dir=folder)
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as file:
            file.write(text.getvalue())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def _iterable(value: Any) -> bool:
    return not isinstance(value, (str, bytes)) and hasattr(value, "__iter__")


def _is_bag(inputs: Any) -> bool:
    bag = sys.modules.get("dask.bag")
    return bag is not None and isinstance(inputs, bag.Bag)


def render(inputs: Union[Iterable[Union[str, os.PathLike]], Any],
           settings: Union[Mapping[str, Iterable[float]], Sequence[Mapping[str, float]]],
           out_dir: Union[str, os.PathLike], client: Any = None, *,
           manifest: str = "manifest.csv", workers: Optional[int] = None, quiet: bool = False,
           engine: str = "native", image: Optional[str] = None, block: int = 64,
           container: str = "wav", **render_options: Any) -> List[Dict[str, Any]]:
    """Renders every input at every setting into out_dir and writes the manifest there.

    inputs: audio file paths, or a dask.bag of them. settings: a list of knob dicts, or a grid
    {knob: values} (see expand_settings); knobs a setting leaves out keep their defaults.
    client: None for a local pool of `workers` processes (default: one per processor), or a
    dask.distributed Client whose workers run the tasks. manifest: its file name in out_dir, CSV
    or, ending in .jsonl, JSON lines; each row gives the input, the setting, the output's path,
    its peak and clipped samples, or the error that stopped it. A progress bar goes to standard
    error unless quiet. engine, image, block and the other options are Amp's and
    Amp.render_file's (format, channels, input_gain, output_gain...). Returns the rows, in the
    order of the inputs and then the settings.

    Each worker opens the paths as given, so on a cluster of several machines give paths that
    every worker reaches (a shared folder). A dask.bag's inputs are not known beforehand, so two
    of them that would write one file are not refused, and there is no progress bar.
    """
    expanded = expand_settings(settings)
    out_dir = os.fspath(out_dir)
    if os.path.basename(manifest) != manifest or manifest in ("", ".", ".."):
        raise ValueError(f"manifest: '{manifest}' is not a file name")
    options = {"engine": engine, "image": image, "block": block, "container": container,
               **render_options}
    Amp(engine=engine, image=image, block=block)
    bag = _is_bag(inputs)
    if not bag:
        paths = [os.fspath(p) for p in inputs]
        _check_names(paths, expanded, container)
    os.makedirs(out_dir, exist_ok=True)

    if bag:
        tasks = inputs.map(os.fspath).map(render_input, settings=expanded, out_dir=out_dir,
                                          options=options)
        parts = client.compute(tasks).result() if client is not None else tasks.compute()
        rows = [row for part in parts for row in part]
    else:
        progress = _Progress(len(paths), quiet)
        results: List[Optional[List[Dict[str, Any]]]] = [None] * len(paths)
        if client is not None:
            from distributed import as_completed

            futures = client.map(render_input, paths, settings=expanded, out_dir=out_dir,
                                 options=options, pure=False)
            index = {future.key: i for i, future in enumerate(futures)}
            for future in as_completed(futures):
                results[index[future.key]] = _result_or_rows(future, paths[index[future.key]],
                                                             expanded, out_dir, container)
                progress.step()
        else:
            with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
                futures = {pool.submit(render_input, path, expanded, out_dir, options): i
                           for i, path in enumerate(paths)}
                for future in concurrent.futures.as_completed(futures):
                    i = futures[future]
                    results[i] = _result_or_rows(future, paths[i], expanded, out_dir, container)
                    progress.step()
        rows = [row for part in results for row in part]
    _write_manifest(os.path.join(out_dir, manifest), rows)
    return rows


def _check_names(paths: List[str], settings: List[Dict[str, float]], container: str) -> None:
    taken: Dict[str, tuple] = {}
    for path in paths:
        for setting in settings:
            name = output_name(path, setting, container)
            if name in taken:
                other, other_setting = taken[name]
                raise ValueError(f"'{path}' at {setting} and '{other}' at {other_setting} "
                                 f"would both be written to '{name}'")
            taken[name] = (path, setting)


def _result_or_rows(future: Any, path: str, settings: List[Dict[str, float]], out_dir: str,
                    container: str) -> List[Dict[str, Any]]:
    try:
        return future.result()
    except Exception as error:  # a worker that died or could not run the task at all
        return [{"input": path, "settings": dict(s), "output": "", "peak": None, "clipped": None,
                 "error": f"{type(error).__name__}: {error}"} for s in settings]
