"""Rate-distortion plot: bits per pixel against PSNR, one line per lossy codec, one panel per
image class."""
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen first)

from .contenders import OURS  # noqa: E402
from .report import plural  # noqa: E402

PANEL_INCHES = 5.0


def series_points(rows):
    """{series: [(bpp, psnr), ...]} sorted by rate; exact results have no finite PSNR to plot."""
    series = {}
    for row in rows:
        if row["rd_series"] is None or math.isinf(row["psnr"]):
            continue
        series.setdefault(row["rd_series"], []).append((row["bpp"], row["psnr"]))
    return {name: sorted(points) for name, points in series.items()}


def write_plot(classes, path):
    panels = [(klass, summary) for klass, summary in classes.items()
              if series_points(summary["rows"])]
    if not panels:
        return False
    fig, axes = plt.subplots(1, len(panels), figsize=(PANEL_INCHES * len(panels), PANEL_INCHES),
                             squeeze=False)
    for ax, (klass, summary) in zip(axes[0], panels):
        for name, points in sorted(series_points(summary["rows"]).items()):
            ours = name.startswith(OURS)
            ax.plot([p[0] for p in points], [p[1] for p in points], marker="o",
                    linewidth=2.5 if ours else 1.5, markersize=4, label=name)
        ax.set_title(f"{klass} ({plural(summary['images'], 'image')})")
        ax.set_xlabel("bits per pixel")
        ax.set_ylabel("PSNR (dB)")
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize="small", loc="lower right")
    fig.suptitle("Rate-distortion: class totals, PSNR of the pooled squared error")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True
