"""The benchmark corpus: scikit-image's bundled photographs, few-colour images, two 16-bit images
and the PNG/PPM/PGM files of a directory, each as an interleaved height x width x channels array."""
import dataclasses
import pathlib
import sys

import numpy as np
import skimage
import skimage.data

PHOTO, FEW_COLOUR, DEEP = "photo", "few-colour", "16-bit"
CLASSES = (PHOTO, FEW_COLOUR, DEEP)

PHOTOS = ("astronaut", "coffee", "chelsea", "rocket", "camera", "moon", "hubble_deep_field")
QUICK_PHOTOS = ("astronaut",)
FEW_COLOUR_IMAGES = ("logo", "text", "page", "horse")
QUICK_FEW_COLOUR = ("logo",)
DIRECTORY_SUFFIXES = (".png", ".ppm", ".pgm", ".pnm")
# A directory image with at most this many distinct colours (grey: levels) counts as few-colour.
FEW_COLOUR_LIMIT = {1: 32, 2: 64}
FEW_COLOUR_LIMIT_COLOUR = 256
DISPARITY_SCALE = 256  # disparity maps are commonly stored as uint16 = round(disparity * 256)


@dataclasses.dataclass
class Image:
    name: str
    klass: str
    pixels: np.ndarray  # height x width x channels, uint8 or little-endian uint16
    source: str

    @property
    def height(self):
        return self.pixels.shape[0]

    @property
    def width(self):
        return self.pixels.shape[1]

    @property
    def channels(self):
        return self.pixels.shape[2]

    @property
    def bit_depth(self):
        return 8 if self.pixels.dtype == np.uint8 else 16

    @property
    def pixel_count(self):
        return self.width * self.height

    @property
    def raw_bytes(self):
        return self.pixels.nbytes

    def describe(self):
        return {"name": self.name, "class": self.klass, "width": self.width,
                "height": self.height, "channels": self.channels,
                "bit_depth": self.bit_depth, "raw_bytes": self.raw_bytes, "source": self.source}


def interleaved(array):
    """height x width x channels, C-contiguous; 16-bit samples little-endian, as the codec
    takes them."""
    array = np.asarray(array)
    if array.dtype == bool:
        array = array.astype(np.uint8) * 255
    if array.ndim == 2:
        array = array[:, :, None]
    if array.ndim != 3:
        raise ValueError(f"cannot use an array of shape {array.shape} as an image")
    if array.dtype == np.uint8:
        return np.ascontiguousarray(array)
    if array.dtype.kind == "u" and array.dtype.itemsize == 2:
        return np.ascontiguousarray(array.astype("<u2"))
    raise ValueError(f"samples of type {array.dtype} are neither 8 nor 16 bits")


def bundled(name, klass):
    return Image(name, klass, interleaved(getattr(skimage.data, name)()),
                 f"scikit-image {skimage.__version__} `data.{name}`")


def chart():
    """A rendered line chart: antialiased text and lines on flat colour, typical screen content."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 4.8), dpi=100)
    x = np.linspace(0, 10, 400)
    for k in range(1, 5):
        ax.plot(x, np.sin(x * k / 2) / k, label=f"harmonic {k}")
    ax.set_title("Frequency response")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("amplitude")
    ax.grid(True)
    ax.legend(loc="upper right")
    fig.canvas.draw()
    rgb = np.asarray(fig.canvas.buffer_rgba())[:, :, :3]
    plt.close(fig)
    return Image("chart", FEW_COLOUR, interleaved(rgb),
                 "made: a matplotlib line chart rendered at 640x480")


def disparity():
    """Middlebury ground-truth disparities (measured, sub-pixel) stored as 16-bit samples."""
    path = pathlib.Path(skimage.__file__).parent / "data" / "motorcycle_disp.npz"
    with np.load(path) as archive:
        disp = archive["arr_0"]
    known = np.isfinite(disp)
    samples = np.where(known, np.round(disp * DISPARITY_SCALE), 0).astype(np.uint16)
    return Image("motorcycle disparity", DEEP, interleaved(samples),
                 "made from real data: scikit-image's Middlebury motorcycle disparity map, "
                 f"round(disparity x {DISPARITY_SCALE}) as uint16, unknown = 0")


def linear_light(photo_name="hubble_deep_field"):
    """A photo taken to linear light and 2x2 area-averaged there, kept at 16 bits: the averaging
    fills the low bits the 8-bit source never had, as a linear-light downscale does."""
    srgb = getattr(skimage.data, photo_name)().astype(np.float64) / 255.0
    height, width = (srgb.shape[0] // 2) * 2, (srgb.shape[1] // 2) * 2
    srgb = srgb[:height, :width]
    linear = np.where(srgb <= 0.04045, srgb / 12.92, ((srgb + 0.055) / 1.055) ** 2.4)
    linear = linear.reshape(height // 2, 2, width // 2, 2, -1).mean(axis=(1, 3))
    samples = np.round(linear * 65535).astype(np.uint16)
    return Image(f"{photo_name.split('_')[0]} linear 16-bit", DEEP, interleaved(samples),
                 f"made: scikit-image `data.{photo_name}` decoded from sRGB to linear light, "
                 "2x2 area mean, x 65535")


def colour_count(pixels):
    flat = pixels.reshape(-1, pixels.shape[2])
    if flat.shape[1] * flat.dtype.itemsize <= 8:
        packed = np.zeros(flat.shape[0], np.uint64)
        for c in range(flat.shape[1]):
            packed = (packed << np.uint64(8 * flat.dtype.itemsize)) | flat[:, c].astype(np.uint64)
        return len(np.unique(packed))
    return len(np.unique(flat, axis=0))


def classify(pixels):
    if pixels.dtype != np.uint8:
        return DEEP
    limit = FEW_COLOUR_LIMIT.get(pixels.shape[2], FEW_COLOUR_LIMIT_COLOUR)
    return FEW_COLOUR if colour_count(pixels) <= limit else PHOTO


def read_file(path):
    if path.suffix.lower() == ".png":
        import imagecodecs
        return imagecodecs.png_decode(path.read_bytes())
    # Binary PGM/PPM: the demo's reader keeps 16-bit samples.
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
    from demo import read_pnm
    return read_pnm(path)


def from_directory(directory):
    images = []
    for path in sorted(pathlib.Path(directory).iterdir()):
        if path.suffix.lower() not in DIRECTORY_SUFFIXES or not path.is_file():
            continue
        try:
            pixels = interleaved(read_file(path))
        except Exception as exc:  # one unreadable file should not end the run
            print(f"skipping {path}: {exc}", file=sys.stderr)
            continue
        images.append(Image(path.name, classify(pixels), pixels, f"file `{path}`"))
    return images


def load(quick=False, directory=None):
    photos = QUICK_PHOTOS if quick else PHOTOS
    few = QUICK_FEW_COLOUR if quick else FEW_COLOUR_IMAGES
    images = [bundled(name, PHOTO) for name in photos]
    images += [bundled(name, FEW_COLOUR) for name in few]
    if not quick:
        images.append(chart())
    images.append(disparity())
    if not quick:
        images.append(linear_light())
    if directory is not None:
        images += from_directory(directory)
    return images
