"""kelp_v2 package: arrays in and out, info, compare, progress and cancellation."""
import math
import multiprocessing
import signal
import threading
import time

import numpy as np
import pytest

import kelp_v2
from kelp_v2_samples import photo


def squeezed(shape):
    return shape[:2] if len(shape) == 3 and shape[2] == 1 else shape


ROUND_TRIPS = [
    # shape, dtype, bit_depth asked for, bit depth stored
    ((17, 23), np.uint8, None, 8),
    ((17, 23, 1), np.uint8, 8, 8),
    ((40, 33, 2), np.uint8, None, 8),
    ((33, 70, 3), np.uint8, None, 8),
    ((20, 18, 4), np.uint8, None, 8),
    ((9, 5, 16), np.uint16, None, 16),
    ((31, 40), np.uint16, 16, 16),
    ((31, 40, 3), np.uint16, 10, 10),
]


@pytest.mark.parametrize("shape,dtype,asked,stored", ROUND_TRIPS)
def test_lossless_round_trip_keeps_values_shape_and_dtype(shape, dtype, asked, stored):
    channels = shape[2] if len(shape) == 3 else 0
    top = 1023 if stored == 10 else None
    image = photo(shape[0], shape[1], channels, dtype, top=top).reshape(shape)
    data = kelp_v2.encode(image, bit_depth=asked, tile_size=16)
    assert isinstance(data, bytes)
    out = kelp_v2.decode(data)
    assert out.dtype == dtype
    assert out.shape == squeezed(shape)
    assert np.array_equal(out, image.reshape(out.shape))
    assert kelp_v2.info(data).bit_depth == stored


LAYOUTS = {
    "fortran order": lambda a: np.asfortranarray(a),
    "strided slice": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "negative strides": lambda a: a[::-1].copy()[::-1],
    "big-endian": lambda a: a.astype(">u2"),
    "read-only": lambda a: np.frombuffer(a.tobytes(), a.dtype).reshape(a.shape),
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_any_memory_layout_encodes_the_same_values(layout):
    image = photo(21, 30, 3, np.uint16, seed=4)
    strange = LAYOUTS[layout](image)
    assert np.array_equal(strange, image)
    assert kelp_v2.encode(strange) == kelp_v2.encode(image)


BAD_IMAGES = [
    (np.zeros((4, 4), np.float32), TypeError, "uint8 or uint16 array, got shape (4, 4) and dtype float32"),
    (np.zeros((4, 4), np.int16), TypeError, "uint8 or uint16"),
    (np.zeros((4, 4), np.uint32), TypeError, "uint8 or uint16"),
    (np.zeros((4, 4), bool), TypeError, "uint8 or uint16"),
    ([[1, 2], [3, 4]], TypeError, "dtype int64"),
    (np.zeros(16, np.uint8), ValueError, "shape (height, width) or (height, width, channels)"),
    (np.zeros((2, 2, 2, 2), np.uint8), ValueError, "got shape (2, 2, 2, 2)"),
    (np.zeros((0, 5), np.uint8), ValueError, "empty"),
    (np.zeros((4, 4, 17), np.uint8), ValueError, "1 to 16 channels"),
    (np.zeros((4, 4, 0), np.uint8), ValueError, "1 to 16 channels"),
    (np.zeros((65536, 1), np.uint8), ValueError, "at most 65535 x 65535"),
]


@pytest.mark.parametrize("image,error,message", BAD_IMAGES)
def test_arrays_it_cannot_take_are_refused_clearly(image, error, message):
    with pytest.raises(error) as caught:
        kelp_v2.encode(image)
    assert message in str(caught.value)


BAD_OPTIONS = [
    (dict(bit_depth=16), ValueError, "bit_depth=16 needs a uint16 image"),
    (dict(quality=0), ValueError, "quality must be an integer from 1 to 10, got 0"),
    (dict(quality=11, lossless=True), ValueError, "quality"),
    (dict(tile_size=15), ValueError, "tile_size must be an integer from 16 to 256"),
    (dict(tile_size=257), ValueError, "tile_size"),
    (dict(tile_size=64.0), TypeError, "tile_size must be an integer"),
    (dict(preset="fastest"), ValueError, "preset must be one of 'Fast', 'Balanced', 'Extreme'"),
    (dict(codec="rawest"), ValueError, "codec must be one of"),
    (dict(threads=-1), ValueError, "threads must be an integer from 0 to 4294967295, got -1"),
    (dict(threads=2**40), ValueError, "threads must be an integer from 0 to 4294967295"),
    (dict(metadata="text"), TypeError, "metadata must be bytes"),
    (dict(token=3), TypeError, "token must be a kelp_v2.OperationToken or None, got int"),
]


@pytest.mark.parametrize("options,error,message", BAD_OPTIONS)
def test_bad_options_name_the_option(options, error, message):
    with pytest.raises(error, match=None) as caught:
        kelp_v2.encode(np.zeros((8, 8), np.uint8), **options)
    assert message in str(caught.value)


@pytest.mark.parametrize("bit_depth,message", [
    (12, "bit_depth must be 10 or 16 for a uint16 image, got 12"),
    (10, "bit_depth=10 needs sample values of at most 1023, image holds 1024"),
])
def test_uint16_bit_depths(bit_depth, message):
    image = np.full((4, 4), 1024, np.uint16)
    with pytest.raises(ValueError) as caught:
        kelp_v2.encode(image, bit_depth=bit_depth)
    assert message in str(caught.value)


def test_lossy_encode_is_smaller_and_close():
    image = photo(96, 128, 0, seed=3)
    lossless = kelp_v2.encode(image)
    lossy = kelp_v2.encode(image, lossless=False, quality=4, codec="wavelet")
    assert len(lossy) < len(lossless)
    result = kelp_v2.compare(image, kelp_v2.decode(lossy))
    assert 40.0 < result.psnr < math.inf
    assert not kelp_v2.info(lossy).lossless


def test_lossy_colour_errors_stay_small_near_black_and_white():
    image = photo(96, 128, 3, seed=3)  # its flat block has channel 0 at 0
    lossy = kelp_v2.encode(image, lossless=False, quality=4, codec="wavelet")
    assert kelp_v2.compare(image, kelp_v2.decode(lossy)).maximum_error < 64


def test_region_of_interest_is_the_same_slice():
    image = photo(50, 70, 3, seed=5)
    data = kelp_v2.encode(image, tile_size=16)
    out = kelp_v2.decode(data, roi=[5, 3, 40, 21])
    assert np.array_equal(out, image[3:24, 5:45])
    assert np.array_equal(kelp_v2.decode(data, roi=np.array([5, 3, 40, 21])), out)


@pytest.mark.parametrize("roi,error,message", [
    ((1, 2, 3), ValueError, "roi must be four integers"),
    ((0, 0, -1, 4), ValueError, "roi value must be an integer from 0"),
    ((0, 0, 1.5, 4), TypeError, "roi value must be an integer"),
    ((60, 0, 20, 4), ValueError, "ROI is outside image"),
])
def test_bad_regions(roi, error, message):
    data = kelp_v2.encode(photo(10, 70, 1))
    with pytest.raises(error) as caught:
        kelp_v2.decode(data, roi=roi)
    assert message in str(caught.value)


def test_decode_takes_any_contiguous_bytes():
    image = photo(12, 9, 2)
    data = kelp_v2.encode(image)
    as_array = np.frombuffer(data, np.uint8)
    for candidate in (bytearray(data), memoryview(data), as_array, as_array.reshape(1, -1)):
        assert np.array_equal(kelp_v2.decode(candidate), image)


@pytest.mark.parametrize("data,error,message", [
    ("picture.kel2", TypeError, "not a str; read the file first"),
    (12, TypeError, "bytes-like"),
    (np.frombuffer(bytes(8), np.uint8)[::2], ValueError, "contiguous"),
    (b"KEL2", ValueError, "not a supported KEL2 container"),
])
def test_decode_refuses_what_is_not_a_container(data, error, message):
    with pytest.raises(error) as caught:
        kelp_v2.decode(data)
    assert message in str(caught.value)


@pytest.mark.parametrize("sealed", [True, False], ids=["sealed", "unsealed"])
def test_damaged_payload_is_a_value_error_and_info_reads_an_unsealed_index(sealed):
    image = photo(20, 20, 1)
    data = bytearray(kelp_v2.encode(image, codec="raw"))
    if not sealed:
        del data[-12:]
    data[-13 if sealed else -1] ^= 0xFF  # the last payload byte
    with pytest.raises(kelp_v2.DamagedDataError, match="KELP v2 tile checksum mismatch"):
        kelp_v2.decode(data)
    if sealed:  # the seal fails, so not even the header is trusted
        with pytest.raises(ValueError, match="KELP v2 tile checksum mismatch: tile at x 0, y 0"):
            kelp_v2.info(data)
    else:
        assert kelp_v2.info(data).tiles == 1


def test_info_reports_header_tile_modes_and_sizes():
    image = photo(70, 100, 3)
    data = kelp_v2.encode(image, tile_size=32, metadata=b"camera=1")
    summary = kelp_v2.info(data)
    assert (summary.width, summary.height, summary.channels, summary.bit_depth) == (100, 70, 3, 8)
    assert summary.shape == image.shape
    assert summary.tile_size == 32 and summary.tiles == 4 * 3
    assert summary.lossless and summary.color_decorrelated
    assert summary.metadata == b"camera=1"
    assert list(summary.tile_modes) == list(kelp_v2.MODES)
    assert sum(summary.tile_modes.values()) == summary.tiles
    # The writer lays the payloads out back to back after the index.
    assert summary.overhead_bytes + sum(summary.stored_bytes.values()) == len(data)
    assert summary.container_bytes == len(data)

    raw = kelp_v2.info(kelp_v2.encode(image[..., 0], codec="raw", tile_size=32))
    assert raw.tile_modes["raw"] == raw.tiles and not raw.color_decorrelated
    assert raw.payload_bytes == 70 * 100 == raw.stored_bytes["raw"]


@pytest.mark.parametrize("keep_seal,message", [
    (True, "KELP v2 header or index damaged: the container's seal does not match"),
    (False, "invalid KEL2 properties"),
])
def test_info_refuses_a_damaged_header_with_value_error(keep_seal, message):
    data = bytearray(kelp_v2.encode(photo(8, 8, 1)))
    if not keep_seal:
        del data[-12:]
    data[16] = 8  # tile size 8
    with pytest.raises(kelp_v2.DamagedDataError, match=message):
        kelp_v2.info(data)
    with pytest.raises(ValueError, match=message):
        kelp_v2.decode(data)


def test_compare_measures_differences():
    a = photo(10, 12, 3, np.uint16)
    b = a.copy()
    b[4, 5, 1] += 3
    same = kelp_v2.compare(a, a)
    assert same.identical and same.mse == 0 and same.psnr == math.inf
    result = kelp_v2.compare(a, b)
    assert result.maximum_error == 3
    assert result.mse == pytest.approx(9 / a.size)
    assert result.difference.shape == a.shape and result.difference.dtype == np.uint16
    assert result.difference[4, 5, 1] == 3 and result.difference.sum() == 3
    ten = a >> 6
    ten_b = ten.copy()
    ten_b[0, 0, 0] ^= 1
    ten_bit = kelp_v2.compare(ten, ten_b, bit_depth=10)
    assert ten_bit.psnr == pytest.approx(10 * math.log10(1023**2 / ten_bit.mse))


@pytest.mark.parametrize("b,message", [
    (np.zeros((4, 5), np.uint8), "same shape and dtype"),
    (np.zeros((4, 4), np.uint16), "same shape and dtype"),
    (np.zeros((4, 4), np.float64), "b must be a uint8 or uint16 array"),
])
def test_compare_needs_matching_arrays(b, message):
    with pytest.raises((TypeError, ValueError)) as caught:
        kelp_v2.compare(np.zeros((4, 4), np.uint8), b)
    assert message in str(caught.value)


def record_progress():
    calls = []

    def progress(stage, completed, total):
        calls.append((stage, completed, total, threading.get_ident()))

    return calls, progress


def check_progress(calls, stages, last):
    assert calls, "progress was never called"
    assert {c[3] for c in calls} == {threading.get_ident()}
    assert [c[0] for c in calls if c[0] not in stages] == []
    for stage in stages:
        counts = [c[1] for c in calls if c[0] == stage]
        assert counts == sorted(counts)
    assert calls[-1][:3] == last


def test_progress_is_fed_on_the_calling_thread_and_ends_full():
    image = photo(256, 256, 3)
    calls, progress = record_progress()
    data = kelp_v2.encode(image, tile_size=16, progress=progress)
    check_progress(calls, ("encode", "container"), ("container", 256, 256))

    calls, progress = record_progress()
    out = kelp_v2.decode(data, progress=progress)
    assert np.array_equal(out, image)
    check_progress(calls, ("decode",), ("decode", 256, 256))

    calls, progress = record_progress()
    kelp_v2.decode(data, roi=(0, 0, 20, 20), progress=progress)
    assert calls[-1][:3] == ("decode", 4, 4)


@pytest.fixture(scope="module")
def long_encode():
    """An encode that runs for seconds, so that a cancellation lands while tiles are coded."""
    image = photo(1024, 1024, 3, seed=9)

    def run(**options):
        return kelp_v2.encode(image, preset="Extreme", tile_size=16, threads=1, **options)

    return run


def test_an_exception_in_progress_cancels_the_operation(long_encode):
    token = kelp_v2.OperationToken()

    def progress(stage, completed, total):
        raise LookupError("enough")

    with pytest.raises(LookupError, match="enough"):
        long_encode(progress=progress, token=token)
    assert token.cancelled
    assert token.completed < token.total


def test_ctrl_c_cancels_through_the_token_and_reraises(long_encode):
    token = kelp_v2.OperationToken()
    main = threading.main_thread().ident

    def interrupt_once_tiles_are_done():
        while token.completed == 0 and not token.cancelled:
            time.sleep(0.01)
        signal.pthread_kill(main, signal.SIGINT)

    watcher = threading.Thread(target=interrupt_once_tiles_are_done)
    watcher.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            long_encode(token=token)
        cancelled_by_the_call = token.cancelled
    finally:
        token.cancel()  # ends the watcher whatever happened
        watcher.join()
    assert cancelled_by_the_call
    # The call returned only after the encode had stopped, part way through.
    assert token.stage == "encode" and 0 < token.completed < token.total


def test_a_cancelled_token_stops_the_call_before_any_work():
    token = kelp_v2.OperationToken()
    token.cancel()
    with pytest.raises(kelp_v2.CancelledError, match="operation cancelled") as caught:
        kelp_v2.encode(photo(8, 8, 1), token=token)
    assert not isinstance(caught.value, ValueError)  # not mistaken for damaged data
    with pytest.raises(kelp_v2.CancelledError):
        kelp_v2.decode(kelp_v2.encode(photo(8, 8, 1)), token=token)


def test_calls_from_other_threads_run_in_place():
    image = photo(40, 40, 3)
    results = {}

    def work():
        results["data"] = kelp_v2.encode(image)
        results["out"] = kelp_v2.decode(results["data"])

    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    assert np.array_equal(results["out"], image)


def encode_in_child(image):
    return kelp_v2.decode(kelp_v2.encode(image, progress=lambda *report: None)).tolist()


def test_forked_children_encode_after_the_parent_has():
    image = photo(16, 16, 3)
    kelp_v2.encode(image)  # leaves an idle pooled thread behind, which children do not have
    with multiprocessing.get_context("fork").Pool(1) as pool:
        result = pool.apply_async(encode_in_child, (image,))
        assert np.array_equal(result.get(timeout=60), image)
