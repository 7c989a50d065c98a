import threading

import numpy as np
import pytest

import kestrovaine
from conftest import guitar, render_cli

KNOBS = {"gain": 70, "master": 45, "bass": 60, "middle": 40, "treble": 65}


def cli_knobs(knobs):
    return [a for name, value in knobs.items() for a in (f"--{name}", value)]


@pytest.mark.parametrize("rate, channels, choice, cli_choice", [
    (48000, None, {}, []),
    (44100, None, {}, []),
    (96000, 2, {"channel": 1}, ["--input-channel", 2]),
    (48000, 3, {"downmix": True}, ["--downmix"]),
])
def test_equals_the_command(tmp_path, rate, channels, choice, cli_choice):
    x = guitar(rate // 2 + 77, rate, channels)
    expected = render_cli(tmp_path, x, rate, "--block", 64, *cli_knobs(KNOBS), *cli_choice)
    y = kestrovaine.Amp(**KNOBS).process(x, sample_rate=rate, **choice)
    assert y.dtype == np.float32 and y.shape == (len(x),)
    np.testing.assert_array_equal(y, expected)
    np.testing.assert_array_equal(kestrovaine.Amp(**KNOBS).process(x.astype(np.float64),
                                                                  sample_rate=rate, **choice),
                                  expected)


@pytest.mark.parametrize("view, choice", [
    (lambda x: x[:, 1], {}),
    (lambda x: np.asfortranarray(x), {"channel": 1}),
    (lambda x: x[::-1][::-1], {"channel": 1}),
    (lambda x: x.astype(">f8"), {"channel": 1}),
])
def test_any_layout_of_the_samples_gives_the_same_output(view, choice):
    x = guitar(3000, channels=2)
    expected = kestrovaine.Amp(**KNOBS).process(np.ascontiguousarray(x[:, 1]))
    np.testing.assert_array_equal(kestrovaine.Amp(**KNOBS).process(view(x), **choice), expected)


def test_image_engine_and_block_equal_the_command(tmp_path, image):
    x = guitar(9000)
    expected = render_cli(tmp_path, x, 48000, "--block", 17,
                          *cli_knobs(kestrovaine.presets["crunch"]))
    for engine in ("native", "image"):
        amp = kestrovaine.Amp(preset="crunch", engine=engine, block=17)
        np.testing.assert_array_equal(amp.process(x), expected)


def test_nan_input_gives_what_the_module_gives(tmp_path):
    x = guitar(4000)
    x[100:300] = np.nan
    x[1000] = np.inf
    np.testing.assert_array_equal(kestrovaine.Amp(**KNOBS).process(x),
                                  render_cli(tmp_path, x, 48000, *cli_knobs(KNOBS)))


@pytest.mark.parametrize("pieces", [[1, 63, 64, 65, 1000], [4096, 5], [777] * 9])
def test_streaming_in_pieces_equals_one_call(pieces):
    x = guitar(sum(pieces) + 3000)
    amp = kestrovaine.Amp(**KNOBS)
    whole = amp.process(x)
    amp.reset()
    edges = np.cumsum([0] + pieces)
    out = [amp.process(x[a:b]) for a, b in zip(edges[:-1], edges[1:])]
    out.append(amp.process(x[edges[-1]:]))
    np.testing.assert_array_equal(np.concatenate(out), whole)


@pytest.mark.parametrize("rate", [44100, 48000, 96000])
def test_a_stream_in_pieces_at_any_rate_is_the_commands_render(tmp_path, rate):
    x = guitar(rate + 333, rate, channels=2)
    rng = np.random.default_rng(rate)
    edges = np.unique(np.concatenate([[0], rng.integers(0, len(x), 40), [len(x)]]))
    amp = kestrovaine.Amp(**KNOBS)
    parts = [amp.process(x[a:b], sample_rate=rate, channel=1, stream=True)
             for a, b in zip(edges[:-1], edges[1:])]
    parts.append(amp.flush())
    expected = render_cli(tmp_path, x, rate, *cli_knobs(KNOBS), "--input-channel", 2)
    np.testing.assert_array_equal(np.concatenate(parts), expected)
    assert amp.flush().shape == (0,)


def test_a_stream_refuses_what_would_break_it():
    x = guitar(2000, 44100)
    amp = kestrovaine.Amp()
    amp.process(x, sample_rate=44100)
    with pytest.warns(RuntimeWarning, match="converted on its own"):
        amp.process(x, sample_rate=44100)
    amp.process(x, sample_rate=44100, stream=True)
    for call, message in [
        (lambda: amp.process(x, sample_rate=44100), "a stream at 44100 Hz is open"),
        (lambda: amp.process(x, sample_rate=48000, stream=True), "the open stream is at 44100 Hz"),
        (lambda: amp.process(np.stack([x, x], 1), sample_rate=44100, stream=True),
         "from 1 channel"),
        (lambda: amp.process(x, sample_rate=44100, stream=True, automation=[(0, {"gain": 1})]),
         "automation is for whole calls"),
    ]:
        with pytest.raises(ValueError, match=message):
            call()
    assert len(amp.process(x, sample_rate=44100, stream=True)) > 0
    amp.reset()
    assert amp.flush().shape == (0,)


def test_empty_input_gives_empty_output_and_keeps_the_stream():
    amp = kestrovaine.Amp()
    x = guitar(1000)
    first = amp.process(x[:500])
    assert amp.process(np.zeros(0, np.float32)).shape == (0,)
    np.testing.assert_array_equal(np.concatenate([first, amp.process(x[500:])]),
                                  kestrovaine.Amp().process(x))


def test_a_knob_set_between_calls_equals_automation_at_that_frame(tmp_path):
    x = guitar(24000)
    amp = kestrovaine.Amp(gain=20)
    first = amp.process(x[:6400])
    amp.gain = 90
    amp.treble = 10
    out = np.concatenate([first, amp.process(x[6400:])])
    expected = render_cli(tmp_path, x, 48000, "--gain", 20,
                          automation=f"time_s,gain,treble\n{6400 / 48000!r},90,10\n")
    np.testing.assert_array_equal(out, expected)
    assert amp.knobs == {**dict.fromkeys(KNOBS, 50.0), "gain": 90.0, "treble": 10.0}


@pytest.mark.parametrize("ramp", [False, True])
def test_automation_equals_the_command(tmp_path, ramp):
    csv = "time_s,gain,master\n0,10,70\n0.05,,40\n0.1,95,\n0.2,30,60\n"
    entries = [(0, {"gain": 10, "master": 70}), (0.05, {"master": 40}), (0.1, {"gain": 95}),
               (0.2, {"gain": 30, "master": 60})]
    x = guitar(14400, 44100)
    flags = ["--ramp"] if ramp else []
    expected = render_cli(tmp_path, x, 44100, *flags, automation=csv)
    (tmp_path / "knobs.csv").write_text(csv)
    for automation in (entries, tmp_path / "knobs.csv", str(tmp_path / "knobs.csv")):
        y = kestrovaine.Amp().process(x, sample_rate=44100, automation=automation, ramp=ramp)
        np.testing.assert_array_equal(y, expected)


def test_reset_starts_the_stream_again():
    x = guitar(5000)
    amp = kestrovaine.Amp(**KNOBS)
    first = amp.process(x)
    amp.process(guitar(3000, seed=2))
    amp.reset()
    np.testing.assert_array_equal(amp.process(x), first)


def test_two_threads_give_what_one_gives():
    inputs = [guitar(200000, seed=s) for s in (1, 2)]
    alone = [kestrovaine.Amp(**KNOBS).process(x) for x in inputs]
    amps = [kestrovaine.Amp(**KNOBS) for _ in inputs]
    results = [None, None]

    def work(i):
        results[i] = np.concatenate([amps[i].process(inputs[i][a:a + 10000])
                                     for a in range(0, len(inputs[i]), 10000)])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, expected in zip(results, alone):
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("call, error, message", [
    (lambda a: a.process(np.zeros(10, np.int16)), ValueError, "expected float32 or float64"),
    (lambda a: a.process(np.zeros(10, np.complex64)), ValueError, "expected float32 or float64"),
    (lambda a: a.process(np.zeros(10, np.float16)), ValueError, "expected float32 or float64"),
    (lambda a: a.process([0.0, 0.5]), TypeError, "numpy.ndarray"),
    (lambda a: a.process(np.zeros((4, 2, 2), np.float32)), ValueError, "not (4, 2, 2)"),
    (lambda a: a.process(np.zeros((4, 0), np.float32)), ValueError, "no channels"),
    (lambda a: a.process(np.zeros((4, 2), np.float32), channel=2), ValueError,
     "there is no channel 2"),
    (lambda a: a.process(np.zeros(4, np.float32), channel=-1), ValueError,
     "there is no channel -1"),
    (lambda a: a.process(np.zeros((4, 2), np.float32), channel=0, downmix=True), ValueError,
     "exclude each other"),
    (lambda a: a.process(np.zeros(4, np.float32), sample_rate=0), ValueError,
     "sample_rate: 0 is outside"),
    (lambda a: a.process(np.zeros(4, np.float32), automation=[(0, {"gian": 1})]), ValueError,
     "automation[0]: unknown knob 'gian'"),
    (lambda a: a.process(np.zeros(4, np.float32), automation=[(0, {"gain": 1}), (-1, {})]),
     ValueError, "automation[1]"),
    (lambda a: a.process(np.zeros(4, np.float32), automation=[(0, {"gain": 101})]), ValueError,
     "automation[0]"),
    (lambda a: a.process(np.zeros(4, np.float32), automation=[(0, 5)]), ValueError,
     "expected (time_s, {knob: value})"),
    (lambda a: a.process(np.zeros(4, np.float32), automation="/no/such.csv"), OSError,
     "does not exist"),
    (lambda a: setattr(a, "gain", 101), ValueError, "gain: 101 is outside 0-100"),
    (lambda a: setattr(a, "treble", float("nan")), ValueError, "treble: nan is outside 0-100"),
    (lambda a: kestrovaine.Amp(master=-1), ValueError, "master: -1 is outside 0-100"),
    (lambda a: kestrovaine.Amp(preset="metal"), ValueError, "'metal' is none of clean"),
    (lambda a: kestrovaine.Amp(block=0), ValueError, "block: 0 is outside 1-65536"),
    (lambda a: kestrovaine.Amp(engine="fpga"), ValueError, "engine: 'fpga'"),
    (lambda a: kestrovaine.Amp(image="x.axf"), ValueError, "image is for engine='image'"),
    (lambda a: kestrovaine.Amp(engine="image", image="/no/such.axf"), OSError,
     "no module image at /no/such.axf"),
])
def test_bad_input_is_a_clear_error(call, error, message):
    amp = kestrovaine.Amp()
    with pytest.raises(error) as raised:
        call(amp)
    assert message in str(raised.value)
    assert amp.gain == 50


def test_a_file_that_is_no_image_is_an_os_error(tmp_path):
    (tmp_path / "fake.axf").write_bytes(b"\x7fELF not really")
    with pytest.raises(OSError):
        kestrovaine.Amp(engine="image", image=tmp_path / "fake.axf")


def test_tables_and_help_come_from_the_knob_table():
    assert [k.name for k in kestrovaine.knobs] == ["gain", "master", "bass", "middle", "treble"]
    assert all(k.minimum == 0 and k.maximum == 100 and k.description for k in kestrovaine.knobs)
    assert set(kestrovaine.presets) == {"clean", "crunch", "full-gain"}
    amp = kestrovaine.Amp(preset="full-gain", master=30)
    assert amp.knobs == {**kestrovaine.presets["full-gain"], "master": 30}
    text = kestrovaine.Amp.__doc__
    for word in [k.name for k in kestrovaine.knobs] + ["preset", "engine", "block", "Examples"]:
        assert word in text
    assert kestrovaine.__version__.count(".") == 2
