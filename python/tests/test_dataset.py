import csv
import json
import os

import dask.bag
import distributed
import pytest

from conftest import guitar, write_wav
from kestrovaine import dataset

GRID = {"gain": range(0, 101, 50), "treble": [20, 80]}


@pytest.fixture
def inputs(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    paths = [write_wav(folder / f"take{i}.wav", guitar(6000 + 500 * i, 44100 if i else 48000,
                                                       seed=i), 44100 if i else 48000)
             for i in range(3)]
    (folder / "broken.wav").write_text("not audio")
    return paths[:2] + [str(folder / "broken.wav")] + paths[2:]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, host="127.0.0.1") as cluster, \
            distributed.Client(cluster) as client:
        yield client


def files(folder):
    return {name: (folder / name).read_bytes() for name in sorted(os.listdir(folder))
            if name.endswith(".wav")}


def without_folder(rows, folder):
    return [{**row, "output": row["output"].replace(str(folder), "")} for row in rows]


def test_dask_and_bag_render_what_the_local_pool_renders(tmp_path, inputs, client):
    local = dataset.render(inputs, GRID, tmp_path / "local", quiet=True, workers=2)
    remote = dataset.render(inputs, GRID, tmp_path / "dask", client, quiet=True,
                            manifest="manifest.jsonl")
    bagged = dataset.render(dask.bag.from_sequence(inputs, npartitions=2), GRID,
                            tmp_path / "bag", client, quiet=True)
    assert len(local) == len(inputs) * 6
    assert len(files(tmp_path / "local")) == 3 * 6
    for other, folder in ((remote, "dask"), (bagged, "bag")):
        assert files(tmp_path / folder) == files(tmp_path / "local")
        assert without_folder(other, tmp_path / folder) == without_folder(local, tmp_path / "local")
    lines = (tmp_path / "dask" / "manifest.jsonl").read_text().splitlines()
    assert [json.loads(line) for line in lines] == remote


def test_manifest_has_a_row_per_render_and_failures_do_not_stop_the_rest(tmp_path, inputs):
    rows = dataset.render(inputs, [{"gain": 10}, {"master": 90, "bass": 0}], tmp_path / "out",
                          quiet=True)
    with open(tmp_path / "out" / "manifest.csv", newline="") as file:
        table = list(csv.DictReader(file))
    assert [r["input"] for r in table] == [p for p in inputs for _ in range(2)]
    assert [json.loads(r["settings"]) for r in table[:2]] == [{"gain": 10}, {"master": 90, "bass": 0}]
    broken = [r for r in table if r["input"].endswith("broken.wav")]
    assert len(broken) == 2 and all("not an audio format" in r["error"] and not r["output"]
                                    for r in broken)
    good = [r for r in table if not r["error"]]
    assert len(good) == 6 and all(os.path.isfile(r["output"]) for r in good)
    assert all(float(r["peak"]) == row["peak"] and int(r["clipped"]) == row["clipped"] == 0
               for r, row in zip(table, rows) if not r["error"])
    assert os.path.basename(good[1]["output"]) == "take0_master90_bass0.wav"
    assert sorted(os.listdir(tmp_path / "out")) == sorted(
        [os.path.basename(r["output"]) for r in good] + ["manifest.csv"])


def test_a_clipping_render_counts_its_samples(tmp_path):
    loud = write_wav(tmp_path / "loud.wav", guitar(4000) * 8)
    [row] = dataset.render([loud], [{"gain": 100, "master": 100}], tmp_path / "out", quiet=True,
                           workers=1, output_gain=20)
    assert row["clipped"] > 0 and row["peak"] > 1


@pytest.mark.parametrize("inputs, settings, message", [
    (["a.wav"], {"gian": [1]}, "unknown knob 'gian'"),
    (["a.wav"], [{"gain": 150}], "settings[0]: gain: 150 is outside 0-100"),
    (["a.wav"], [], "no knob settings"),
    (["x/a.wav", "y/a.wav"], {"gain": [1]}, "would both be written to 'a_gain1.wav'"),
    (["a.wav"], [{"gain": 1}, {"gain": 1.0}], "would both be written"),
])
def test_bad_settings_and_names_are_refused_before_anything_runs(tmp_path, inputs, settings,
                                                                 message):
    with pytest.raises(ValueError) as raised:
        dataset.render(inputs, settings, tmp_path / "out", quiet=True)
    assert message in str(raised.value)
    assert not (tmp_path / "out").exists()


def test_grid_expands_every_combination():
    assert dataset.expand_settings({"gain": range(0, 101, 50), "bass": [1, 2]}) == [
        {"gain": g, "bass": b} for g in (0, 50, 100) for b in (1, 2)]
    assert len(dataset.expand_settings({"gain": range(0, 101, 10)})) == 11


def test_progress_goes_to_standard_error(tmp_path, capsys):
    source = write_wav(tmp_path / "a.wav", guitar(2000))
    dataset.render([source], [{"gain": 1}], tmp_path / "out", workers=1)
    assert "100%" in capsys.readouterr().err
    dataset.render([source], [{"gain": 1}], tmp_path / "out", workers=1, quiet=True)
    assert capsys.readouterr().err == ""
